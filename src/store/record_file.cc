#include "store/record_file.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/gzip.h"
#include "base/http.h"
#include "ir/ir.h"
#include "store/index_lines.h"

namespace zuvo::store::internal {
namespace {

using json::Value;

// The per-record state while encoding: distinct pieces in first-use order. Each split writes
// the skeleton node and checks, as it goes, whether the body as the node reassembles (compact,
// names re-encoded) is the body itself; only when it is not is that text kept, for the x-ray
// check. Buffers belong to the caller and keep their capacity from record to record.
class Splitter {
 public:
  Splitter(std::string_view protocol, std::vector<Blob>* blobs)
      : protocol_(protocol), blobs_(blobs) {}

  // The root node of `body` appended to *node. *assembled receives the reassembled body when
  // it differs from `body` (then *same is false). `doc` is the body's parse when the caller
  // holds one (else it is parsed here); the parse used comes back when the body is an object.
  std::shared_ptr<const json::Document> SplitBody(std::string_view body,
                                                  std::shared_ptr<const json::Document> doc,
                                                  std::string* node, std::string* assembled,
                                                  bool* same) {
    node_ = node;
    echo_ = Echo{body, assembled};
    assembled->clear();
    // The call's parse has usually adopted this very buffer: then there is nothing to compare.
    const auto sameText = [](std::string_view a, std::string_view b) {
      return a.size() == b.size() && (a.data() == b.data() || a == b);
    };
    if (!doc || !sameText(doc->Source(), body)) {
      doc.reset();
      if (auto parsed = json::Parse(body)) {
        doc = std::make_shared<const json::Document>(std::move(*parsed));
      }
    }
    if (!doc || !doc->Root().IsObject() || doc->Root().empty()) {
      wholeBlob(body);
      doc.reset();
    } else {
      Value root = doc->Root();
      *node_ += R"({"o":[)";
      echo_.emit("{");
      bool first = true;
      for (auto [key, value] : root.Members()) {
        if (!first) {
          *node_ += ',';
          echo_.emit(",");
        }
        first = false;
        member(key);
        field(key, value);
        *node_ += '}';
      }
      *node_ += "]}";
      echo_.emit("}");
    }
    *same = echo_.finish();
    return doc;
  }

 private:
  enum class Rule { kLeaf, kLeaves, kMessages };

  // Compares the reassembled body with the original as it is produced; from the first
  // difference on it is written out instead.
  struct Echo {
    std::string_view body;
    std::string* out = nullptr;
    size_t at = 0;
    bool diverged = false;

    void emit(std::string_view chunk) {
      if (!diverged) {
        if (body.substr(at, chunk.size()) == chunk) {
          at += chunk.size();
          return;
        }
        diverged = true;
        out->assign(body.substr(0, at));
      }
      out->append(chunk);
    }
    // True when the reassembled body is the body.
    bool finish() {
      if (!diverged && at != body.size()) {
        diverged = true;
        out->assign(body.substr(0, at));
      }
      return !diverged;
    }
  };

  Rule ruleFor(std::string_view name) const {
    if (protocol_ == ir::kOpenAIChat) {
      if (name == "tools" || name == "messages" || name == "functions") return Rule::kLeaves;
    } else if (protocol_ == ir::kOpenAIResponses) {
      if (name == "input" || name == "tools") return Rule::kLeaves;
    } else if (protocol_ == ir::kAnthropicMessages || protocol_.empty()) {
      if (name == "system" || name == "tools") return Rule::kLeaves;
      if (name == "messages") return Rule::kMessages;
    }
    return Rule::kLeaf;
  }

  // Opens a member: `{"k":<name>,"v":` in the skeleton, `<name>:` in the body.
  void member(std::string_view key) {
    *node_ += R"({"k":)";
    size_t at = node_->size();
    json::AppendQuoted(node_, key, false);
    echo_.emit(std::string_view(*node_).substr(at));
    echo_.emit(":");
    *node_ += R"(,"v":)";
  }

  void field(std::string_view name, Value value) {
    switch (ruleFor(name)) {
      case Rule::kLeaf:
        leaf(value);
        return;
      case Rule::kLeaves:
        array(value, false);
        return;
      case Rule::kMessages:
        array(value, true);
        return;
    }
  }

  void array(Value value, bool messages) {
    if (!value.IsArray() || value.empty()) {
      leaf(value);
      return;
    }
    *node_ += R"({"a":[)";
    echo_.emit("[");
    bool first = true;
    for (Value item : value.Items()) {
      if (!first) {
        *node_ += ',';
        echo_.emit(",");
      }
      first = false;
      if (messages) {
        anthropicMessage(item);
      } else {
        leaf(item);
      }
    }
    *node_ += "]}";
    echo_.emit("]");
  }

  void anthropicMessage(Value value) {
    if (!value.IsObject() || value.empty()) {
      leaf(value);
      return;
    }
    *node_ += R"({"o":[)";
    echo_.emit("{");
    bool first = true;
    for (auto [key, v] : value.Members()) {
      if (!first) {
        *node_ += ',';
        echo_.emit(",");
      }
      first = false;
      member(key);
      if (key == "content") {
        array(v, false);
      } else {
        leaf(v);
      }
      *node_ += '}';
    }
    *node_ += "]}";
    echo_.emit("}");
  }

  // The value in compact form: inline as {"j":..} when short, else a blob {"r":n}. The piece is
  // compacted straight into the skeleton and moved out when it turns out long.
  void leaf(Value value) {
    *node_ += R"({"j":)";
    const size_t at = node_->size();
    json::AppendCompactValid(node_, value.Raw());
    std::string_view piece = std::string_view(*node_).substr(at);
    echo_.emit(piece);
    if (piece.size() >= kBlobMinBytes) {
      size_t ref = add(piece);
      node_->resize(at - 5);  // drop {"j":
      fmt::format_to(std::back_inserter(*node_), R"({{"r":{}}})", ref);
    } else {
      *node_ += '}';
    }
  }

  void wholeBlob(std::string_view body) {
    echo_.emit(body);
    fmt::format_to(std::back_inserter(*node_), R"({{"r":{},"raw":true}})", add(body));
  }

  // The piece's reference from 1; the same bytes added twice share one.
  size_t add(std::string_view data) {
    std::string hash = crypto::Sha256Hex(data);
    auto it = index_.find(hash);
    if (it != index_.end()) return it->second + 1;
    index_.emplace(hash, blobs_->size());
    blobs_->push_back(Blob{std::move(hash), std::string(data)});
    return blobs_->size();
  }

  std::string_view protocol_;
  std::vector<Blob>* blobs_;
  std::unordered_map<std::string, size_t> index_;
  std::string* node_ = nullptr;
  Echo echo_;
};

// What `WriteStoredDetail` adds in the escaping mode: each `<` `>` `&` becomes a six-character
// \u escape, and a U+2028/U+2029 that raw stage JSON carries unescaped becomes one too. Nothing
// else differs between the modes (strings escape line separators and invalid UTF-8 in both).
struct EscapeGrowth {
  size_t head = 0;   // in the first `split` bytes
  size_t total = 0;  // in all of them
};

// Whether the word holds byte `b` (exact as a whole, as the filter below needs).
inline bool hasByte(uint64_t word, uint8_t b) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  uint64_t v = word ^ (kOnes * b);
  return ((v - kOnes) & ~v & (kOnes << 7)) != 0;
}

// One pass over the detail for both the document's raw_bytes and the index line's check; words
// without a byte of interest (nearly all) are skipped eight bytes at a time.
EscapeGrowth escapeGrowth(std::string_view plain, size_t split) {
  EscapeGrowth g;
  const char* const begin = plain.data();
  const char* p = begin;
  const char* const end = p + plain.size();
  auto at = [](const char* q) { return static_cast<unsigned char>(*q); };
  auto grow = [&](const char* q, size_t n) {
    g.total += n;
    if (static_cast<size_t>(q - begin) < split) g.head += n;
  };
  while (p < end) {
    const char* stop = end;
    if (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if (!hasByte(word, '<') && !hasByte(word, '>') && !hasByte(word, '&') &&
          !hasByte(word, 0xE2)) {
        p += 8;
        continue;
      }
      stop = p + 8;
    }
    // Byte by byte through this word; a line separator may run past its end.
    while (p < stop) {
      unsigned char c = at(p);
      if (c == '<' || c == '>' || c == '&') {
        grow(p, 5);
      } else if (c == 0xE2 && end - p >= 3 && at(p + 1) == 0x80 && (at(p + 2) & 0xFE) == 0xA8) {
        grow(p, 3);
        p += 2;
      }
      ++p;
    }
  }
  return g;
}

Result<std::string> assembleInto(Value node, const RefSource& get, int depth, std::string* out) {
  if (depth > kMaxSkeletonDepth) return Fail(Code::kInvalid, "skeleton nested too deeply");
  if (!node.IsObject()) {
    return Fail(Code::kInvalid, "json: cannot unmarshal into Go value of type store.node");
  }
  if (Value r = node.FindFold("r"); !r.IsNull()) {
    ZUVO_ASSIGN_OR_RETURN(int64_t ref, r.AsInt64());
    ZUVO_ASSIGN_OR_RETURN(std::string_view bytes, get(ref));
    out->append(bytes);
    return {};
  }
  if (Value j = node.FindFold("j"); j.Exists()) {
    out->append(j.Raw());
    return {};
  }
  if (Value a = node.FindFold("a"); !a.IsNull()) {
    if (!a.IsArray()) return Fail(Code::kInvalid, "json: cannot unmarshal into []store.node");
    *out += '[';
    bool first = true;
    for (Value item : a.Items()) {
      if (!first) *out += ',';
      first = false;
      ZUVO_TRY(assembleInto(item, get, depth + 1, out));
    }
    *out += ']';
    return {};
  }
  if (Value o = node.FindFold("o"); !o.IsNull()) {
    if (!o.IsArray()) return Fail(Code::kInvalid, "json: cannot unmarshal into []store.member");
    *out += '{';
    bool first = true;
    for (Value m : o.Items()) {
      if (!first) *out += ',';
      first = false;
      json::AppendQuoted(out, m.FindFold("k").Str(), false);
      *out += ':';
      ZUVO_TRY(assembleInto(m.FindFold("v"), get, depth + 1, out));
    }
    *out += '}';
    return {};
  }
  return Fail(Code::kInvalid, "empty skeleton node");
}

Result<std::vector<std::string>> stringList(Value v) {
  std::vector<std::string> out;
  if (v.IsNull()) return out;
  ZUVO_TRY(json::ObjectDecoder::DecodeInto(v, &out));
  return out;
}

Result<std::vector<int64_t>> intList(Value v) {
  std::vector<int64_t> out;
  if (v.IsNull()) return out;
  ZUVO_TRY(json::ObjectDecoder::DecodeInto(v, &out));
  return out;
}

Result<int64_t> intOf(Value v) {
  if (v.IsNull()) return 0;
  int64_t n = 0;
  ZUVO_TRY(json::ObjectDecoder::DecodeInto(v, &n));
  return n;
}

// Reads the head from a decompressed stream, pulling more only while a member is incomplete.
class HeadReader {
 public:
  explicit HeadReader(http::Reader& src) : src_(src) {}

  Result<Head> Read() {
    ZUVO_TRY(skipSpace());
    if (pos_ >= buf_.size() || buf_[pos_] != '{') {
      return Fail(Code::kInvalid, "record head: not an object");
    }
    ++pos_;
    Head head;
    int64_t format = 0;
    bool first = true;
    for (;;) {
      ZUVO_TRY(skipSpace());
      if (pos_ >= buf_.size()) return Fail(Code::kEOF, "unexpected EOF");
      if (buf_[pos_] == '}') return head;
      if (!first) {
        if (buf_[pos_] != ',') return Fail(Code::kInvalid, "record head: expected comma");
        ++pos_;
        ZUVO_TRY(skipSpace());
      }
      first = false;
      ZUVO_ASSIGN_OR_RETURN(json::Document key, value());
      if (!key.Root().IsString()) return Fail(Code::kInvalid, "record head: expected a name");
      ZUVO_TRY(skipSpace());
      if (pos_ >= buf_.size() || buf_[pos_] != ':') {
        return Fail(Code::kInvalid, "record head: expected colon");
      }
      ++pos_;
      ZUVO_TRY(skipSpace());
      std::string_view name = key.Root().Str();
      if (name != "format" && name != "refs" && name != "ref_sizes" && name != "body_bytes" &&
          name != "raw_bytes") {
        if (format == kRecordFormat) return head;
        return Failf(Code::kInvalid, "unknown record format {}", format);
      }
      ZUVO_ASSIGN_OR_RETURN(json::Document doc, value());
      Value v = doc.Root();
      if (name == "format") {
        ZUVO_ASSIGN_OR_RETURN(format, intOf(v));
      } else if (name == "refs") {
        ZUVO_ASSIGN_OR_RETURN(head.refs, stringList(v));
      } else if (name == "ref_sizes") {
        ZUVO_ASSIGN_OR_RETURN(head.ref_sizes, intList(v));
      } else if (name == "body_bytes") {
        ZUVO_ASSIGN_OR_RETURN(head.body_bytes, intOf(v));
      } else {
        ZUVO_ASSIGN_OR_RETURN(head.raw_bytes, intOf(v));
      }
    }
  }

 private:
  // One more step of decompressed input; false at the end.
  Result<bool> fill() {
    if (eof_) return false;
    if (buf_.size() >= kMaxHeadBytes) return Fail(Code::kTooLarge, "record head: too large");
    size_t old = buf_.size();
    buf_.resize(old + kHeadReadChunk);
    auto n = src_.Read(buf_.data() + old, kHeadReadChunk);
    if (!n) {
      buf_.resize(old);
      return Fail(n.error());
    }
    buf_.resize(old + *n);
    if (*n == 0) eof_ = true;
    return *n > 0;
  }

  Result<void> skipSpace() {
    for (;;) {
      while (pos_ < buf_.size() && (buf_[pos_] == ' ' || buf_[pos_] == '\t' || buf_[pos_] == '\n' ||
                                    buf_[pos_] == '\r')) {
        ++pos_;
      }
      if (pos_ < buf_.size()) return {};
      ZUVO_ASSIGN_OR_RETURN(bool more, fill());
      if (!more) return {};
    }
  }

  // The JSON value at pos_. A value that reaches the end of what was read so far may go on
  // (a number's digits, a cut string), so it is read again with more input.
  Result<json::Document> value() {
    for (;;) {
      size_t consumed = 0;
      std::string_view rest(buf_.data() + pos_, buf_.size() - pos_);
      auto doc = json::ParseFirst(rest, &consumed);
      if (doc && (consumed < rest.size() || eof_)) {
        pos_ += consumed;
        return doc;
      }
      if (!doc && !doc.error().Is(Code::kEOF)) return Fail(doc.error());
      ZUVO_ASSIGN_OR_RETURN(bool more, fill());
      if (!more) {
        if (doc) {
          pos_ += consumed;
          return doc;
        }
        return Fail(doc.error());
      }
    }
  }

  http::Reader& src_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

Result<Head> readHeadFrom(http::Reader& compressed) {
  ZUVO_ASSIGN_OR_RETURN(auto gz, gzip::Reader::New(compressed));
  HeadReader reader(*gz);
  return reader.Read();
}

}  // namespace

namespace {

// WriteStoredDetail into `out` (the writer's string); *members_end receives the length of `out`
// once the Record's members are written.
void writeStoredDetail(json::Writer& w, const Detail& d, bool with_xray, const std::string* out,
                       size_t* members_end) {
  w.BeginObject();
  WriteMembers(w, d.record);
  if (members_end) *members_end = out->size();
  w.Key("request_headers");
  if (d.request_headers) {
    w.BeginObject();
    for (const auto& [k, v] : *d.request_headers) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
  } else {
    w.Null();
  }
  if (with_xray && d.xray) {
    w.Key("xray");
    ir::Write(w, *d.xray);
  }
  if (!d.stage_details.empty()) {
    w.Key("stage_details");
    w.BeginObject();
    for (const auto& [k, v] : d.stage_details) {
      w.Key(k);
      w.Raw(v);
    }
    w.EndObject();
  }
  if (!d.response_body.empty()) {
    w.Key("response_body");
    w.String(d.response_body);
  }
  w.EndObject();
}

}  // namespace

void WriteStoredDetail(json::Writer& w, const Detail& d, bool with_xray) {
  writeStoredDetail(w, d, with_xray, nullptr, nullptr);
}

Result<void> RecordEncoder::Encode(const Detail& d, EncodedRecord* out) {
  const int64_t body_bytes = static_cast<int64_t>(d.request_body.size() + d.sent_body.size());
  out->blobs.clear();
  Splitter splitter(d.record.protocol, &out->blobs);
  request_node_.clear();
  sent_node_.clear();
  bool request_same = true, sent_same = true;
  std::shared_ptr<const json::Document> parsed;
  if (!d.request_body.empty()) {
    parsed = splitter.SplitBody(d.request_body, d.request_doc, &request_node_, &assembled_,
                                &request_same);
  }
  if (!d.sent_body.empty()) {
    (void)splitter.SplitBody(d.sent_body, d.sent_doc, &sent_node_, &sent_assembled_, &sent_same);
  }

  // The x-ray is left out when re-reading the stored body gives it exactly.
  bool xray_from_body = false;
  if (d.xray && !d.request_body.empty()) {
    // A body already in compact form with plain names reassembles to itself; its parse serves.
    auto again = request_same && parsed
                     ? ir::ParseFor(d.record.protocol, parsed->Root())
                     : ir::ParseFor(d.record.protocol,
                                    request_same ? std::string_view(d.request_body) : assembled_);
    xray_from_body = again && *again == *d.xray;
  }

  // The detail is written once, unescaped as the document holds it; the size it would have
  // escaped (raw_bytes) is counted from that text.
  detail_.clear();
  json::Writer w(&detail_, json::WriteOptions{.escape_html = false});
  size_t members_end = 0;
  writeStoredDetail(w, d, !xray_from_body, &detail_, &members_end);
  ZUVO_TRY(w.status());
  const EscapeGrowth growth = escapeGrowth(detail_, members_end);
  const auto raw_bytes = static_cast<int64_t>(detail_.size() + growth.total) + body_bytes;

  // The index line is the Record's members escaped; without a byte the modes treat apart, that
  // is the detail's head as written.
  std::string_view members = std::string_view(detail_).substr(0, members_end);
  if (growth.head == 0) {
    out->index_line.assign(members).push_back('}');
  } else {
    ZUVO_ASSIGN_OR_RETURN(out->index_line, Marshal(d.record, true));
  }
  ZUVO_TRY(FitIndexLine(&out->index_line));

  const std::vector<Blob>& blobs = out->blobs;
  doc_.clear();
  doc_.reserve(detail_.size() + request_node_.size() + sent_node_.size() + blobs.size() * 80 + 128);
  doc_ += R"({"format":2,"refs":[)";
  for (size_t i = 0; i < blobs.size(); ++i) {
    if (i) doc_ += ',';
    doc_ += '"';
    doc_ += blobs[i].hash;
    doc_ += '"';
  }
  doc_ += R"(],"ref_sizes":[)";
  for (size_t i = 0; i < blobs.size(); ++i) {
    if (i) doc_ += ',';
    fmt::format_to(std::back_inserter(doc_), "{}", blobs[i].data.size());
  }
  fmt::format_to(std::back_inserter(doc_), R"(],"body_bytes":{},"raw_bytes":{})", body_bytes,
                 raw_bytes);
  if (xray_from_body) doc_ += R"(,"xray_from_body":true)";
  doc_ += R"(,"detail":)";
  doc_ += detail_;
  if (!request_node_.empty()) {
    doc_ += R"(,"request_body":)";
    doc_ += request_node_;
  }
  if (!sent_node_.empty()) {
    doc_ += R"(,"sent_body":)";
    doc_ += sent_node_;
  }
  doc_ += '}';
  gzip::CompressInto(doc_, &out->file);
  return {};
}

void RecordEncoder::Release(EncodedRecord* out, size_t keep) {
  for (std::string* buf : buffers(*this, *out)) {
    if (buf->capacity() > keep) std::string().swap(*buf);
  }
  out->blobs.clear();
  if (out->blobs.capacity() * sizeof(Blob) > keep) {
    std::vector<Blob>().swap(out->blobs);
  }
}

size_t RecordEncoder::BufferBytes(const EncodedRecord& out) const {
  size_t n = out.blobs.capacity() * sizeof(Blob);
  for (const Blob& b : out.blobs) n += b.hash.capacity() + b.data.capacity();
  for (const std::string* buf : buffers(*this, out)) n += buf->capacity();
  return n;
}

bool RecordEncoder::Holds(const EncodedRecord& out, size_t keep) const {
  for (const std::string* buf : buffers(*this, out)) {
    if (buf->capacity() > keep) return true;
  }
  return out.blobs.capacity() * sizeof(Blob) > keep;
}

Result<EncodedRecord> EncodeRecord(const Detail& d) {
  RecordEncoder enc;
  EncodedRecord out;
  ZUVO_TRY(enc.Encode(d, &out));
  return out;
}

Result<std::string> Assemble(Value node, const RefSource& get) {
  std::string out;
  if (!node.Exists() || node.IsNull()) return out;
  ZUVO_TRY(assembleInto(node, get, 0, &out));
  return out;
}

Result<Detail> DecodeRecordDocument(std::string text, const BlobSource& blobs) {
  ZUVO_ASSIGN_OR_RETURN(json::Document doc, json::Parse(std::move(text)));
  Value root = doc.Root();
  if (!root.IsNull() && !root.IsObject()) {
    return Fail(Code::kInvalid, "json: cannot unmarshal into Go value of type store.recordDoc");
  }
  ZUVO_ASSIGN_OR_RETURN(int64_t format, intOf(root.FindFold("format")));
  Value detail = root.FindFold("detail");
  if (format != kRecordFormat || detail.IsNull()) {
    return Failf(Code::kInvalid, "unknown record format {}", format);
  }
  ZUVO_ASSIGN_OR_RETURN(Detail d, DetailFromJSON(detail));
  ZUVO_ASSIGN_OR_RETURN(std::vector<std::string> refs, stringList(root.FindFold("refs")));
  bool xray_from_body = false;
  if (Value x = root.FindFold("xray_from_body"); !x.IsNull()) {
    ZUVO_TRY(json::ObjectDecoder::DecodeInto(x, &xray_from_body));
  }

  // Each blob is read once, even when the request and sent bodies share it.
  std::vector<std::optional<std::string>> loaded(refs.size());
  const std::string& id = d.record.id;
  RefSource get = [&](int64_t ref) -> Result<std::string_view> {
    if (ref < 1 || ref > static_cast<int64_t>(refs.size())) {
      return Failf(Code::kInvalid, "record {}: bad blob reference {}", id, ref);
    }
    auto& slot = loaded[static_cast<size_t>(ref - 1)];
    if (!slot) {
      ZUVO_ASSIGN_OR_RETURN(slot, blobs(refs[static_cast<size_t>(ref - 1)]));
    }
    return std::string_view(*slot);
  };
  ZUVO_ASSIGN_OR_RETURN(d.request_body, Assemble(root.FindFold("request_body"), get));
  ZUVO_ASSIGN_OR_RETURN(d.sent_body, Assemble(root.FindFold("sent_body"), get));
  if (xray_from_body) {
    ZUVO_ASSIGN_OR_RETURN(d.xray, ir::ParseFor(d.record.protocol, d.request_body));
  }
  return d;
}

Result<Head> ReadHead(const std::string& path) {
  ZUVO_ASSIGN_OR_RETURN(auto file, fs::FileReader::Open(path));
  return readHeadFrom(*file);
}

Result<Head> ReadHeadBytes(std::string_view gz) {
  http::StringReader src{std::string(gz)};
  return readHeadFrom(src);
}

}  // namespace zuvo::store::internal
