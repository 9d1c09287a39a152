// Parsing: text to Document, Valid and OrderedMembers.
#include <fmt/format.h>

#include "base/json.h"
#include "base/json_internal.h"

namespace zuvo::json {
namespace internal {

// Takes one byte, so a multi-byte character is shown by its first byte alone: é gives '\xc3'.
// Quotes get their own forms to stay legible inside the surrounding single quotes, and a newline
// becomes '\x0a'.
std::string describeChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c);
}

// The flag first changes the wording for input that ends early, not the code: kEOF is returned
// both ways. With first set, "EOF" means no value had begun and "unexpected EOF" means one was cut
// off; otherwise both share one message.
Error ScanErrorToError(const ScanError& e, bool first) {
  switch (e.kind) {
    case ScanFail::kEmpty:
      return Error(Code::kEOF, first ? "EOF" : "unexpected end of JSON input");
    case ScanFail::kTruncated:
      return Error(Code::kEOF, first ? "unexpected EOF" : "unexpected end of JSON input");
    default:
      return Error(Code::kInvalid, fmt::format("{} at offset {}", e.message, e.offset));
  }
}

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Encodes by range: 0xE9 becomes C3 A9 and 0x20AC becomes E2 82 AC. Nothing is checked here, so
// the caller must have replaced surrogates and kept r at or below 0x10FFFF, as DecodeString does.
void appendRune(std::string* out, uint32_t r) {
  char buf[4];
  size_t n;
  if (r < 0x80) {
    buf[0] = static_cast<char>(r);
    n = 1;
  } else if (r < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (r >> 6));
    buf[1] = static_cast<char>(0x80 | (r & 0x3F));
    n = 2;
  } else if (r < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (r >> 12));
    buf[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (r & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (r >> 18));
    buf[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (r & 0x3F));
    n = 4;
  }
  out->append(buf, n);
}

// The code unit of the \uXXXX escape at p (p[0] == '\\'), or -1 when p holds none.
int escapedUnit(const char* p, const char* end) {
  // The length test must come first: DecodeString also calls this right after an escape, where p
  // may already equal end.
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  int v = 0;
  for (int i = 2; i < 6; ++i) {
    int h = hexVal(static_cast<unsigned char>(p[i]));
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

// The string must already have passed the scanner: begin is its opening quote and s.end is one
// past the closing quote. Escapes are therefore read without checking again that they are
// complete. The output is cleared first, which lets the Builder reuse one buffer.
void DecodeString(const char* begin, const StringScan& s, std::string* out) {
  out->clear();
  const char* p = begin + 1;
  const char* end = s.end - 1;  // the closing quote
  // Escapes shrink when decoded, but an invalid byte grows to three, so this is a starting size
  // and not a bound.
  out->reserve(static_cast<size_t>(end - p) + 8);
  while (p < end) {
    // Plain runs are copied in one go up to the next byte that needs a decision.
    const char* q = findStringSpecial<true>(p, end);
    out->append(p, static_cast<size_t>(q - p));
    p = q;
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\\') {
      char e = p[1];
      switch (e) {
        case 'b': out->push_back('\b'); p += 2; continue;
        case 'f': out->push_back('\f'); p += 2; continue;
        case 'n': out->push_back('\n'); p += 2; continue;
        case 'r': out->push_back('\r'); p += 2; continue;
        case 't': out->push_back('\t'); p += 2; continue;
        case 'u': break;
        default: out->push_back(e); p += 2; continue;  // " \ /
      }
      uint32_t r = static_cast<uint32_t>(escapedUnit(p, end));
      p += 6;
      if (r >= 0xD800 && r < 0xE000) {
        // A valid pair is one rune; anything else is U+FFFD, and a following escape is read
        // on its own.
        int lo = escapedUnit(p, end);
        if (r < 0xDC00 && lo >= 0xDC00 && lo < 0xE000) {
          r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
          p += 6;
        } else {
          r = 0xFFFD;
        }
      }
      appendRune(out, r);
      continue;
    }
    // c >= 0x80 (controls and quotes were refused by the scan).
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    // The limit is the closing quote, so a sequence cut short by it counts as invalid and cannot
    // swallow the quote.
    size_t n = utf8Len(u, reinterpret_cast<const unsigned char*>(end));
    if (n == 0) {
      out->append(kReplacement, 3);
      // Skips one byte, so a valid character right after a bad byte is still found.
      ++p;
    } else {
      out->append(p, n);
      p += n;
    }
  }
}

namespace {

// Builds nodes from the tokenizer's events. Children collect on one scratch stack and move
// into the arena when their container closes, so each container's items are contiguous.
class Builder {
 public:
  // Key and String choose between pointing into the source and decoding by looking at s.invalid,
  // so this sink asks for UTF-8 checking.
  static constexpr bool kValidateUtf8 = true;

  explicit Builder(DocState* st) : st_(st) {
    // Starting capacity for both stacks, not a limit on children or depth.
    scratch_.reserve(256);
    frames_.reserve(64);
  }

  void BeginObject(const char* at) { open(Kind::kObject, at); }
  void BeginArray(const char* at) { open(Kind::kArray, at); }
  void EndObject(const char* after) { close(after); }
  void EndArray(const char* after) { close(after); }
  // Holds the key until attach gives it to the next value. A key without escapes or invalid bytes
  // points straight into the source, which must outlive the nodes; a decoded one is copied into
  // the state because buf_ is overwritten by the next decode. The 2 taken off are the quotes.
  void Key(const char* begin, const StringScan& s) {
    if (!s.escaped && !s.invalid) {
      key_ = begin + 1;
      key_len_ = static_cast<uint32_t>(s.end - begin - 2);
    } else {
      DecodeString(begin, s, &buf_);
      key_ = st_->Copy(buf_);
      key_len_ = static_cast<uint32_t>(buf_.size());
    }
  }
  // raw spans the quotes and str does not: "ab" has raw_len 4 and size 2.
  void String(const char* begin, const StringScan& s) {
    Node* n = st_->NewNode(Kind::kString);
    n->raw = begin;
    n->raw_len = static_cast<uint32_t>(s.end - begin);
    if (!s.escaped && !s.invalid) {
      n->str = begin + 1;
      n->size = n->raw_len - 2;
    } else {
      DecodeString(begin, s, &buf_);
      n->str = st_->Copy(buf_);
      n->size = static_cast<uint32_t>(buf_.size());
    }
    attach(n);
  }
  // Keeps the digits as text without converting, so 1.50 keeps its zero and a number too large for
  // a double is no error here.
  void Number(const char* begin, const char* end) {
    Node* n = st_->NewNode(Kind::kNumber);
    n->raw = n->str = begin;
    n->raw_len = n->size = static_cast<uint32_t>(end - begin);
    attach(n);
  }
  void Literal(Kind kind, bool b, const char* begin, const char* end) {
    Node* n = st_->NewNode(kind);
    n->raw = begin;
    n->raw_len = static_cast<uint32_t>(end - begin);
    if (b) n->flags = kFlagTrue;
    attach(n);
  }

  Node* root() const { return root_; }

 private:
  // One open container. Its children are the scratch_ entries from first up to the current top.
  struct Frame {
    Node* node;
    size_t first;  // index in scratch_ of its first child
  };

  // With no container open the node is the document's root. The pending key is copied only inside
  // an object, so array elements are left without one.
  void attach(Node* n) {
    if (frames_.empty()) {
      root_ = n;
      return;
    }
    if (frames_.back().node->kind == Kind::kObject) {
      n->key = key_;
      n->key_len = key_len_;
    }
    scratch_.push_back(n);
  }
  // The node is attached before its frame is pushed, so it takes the pending key and lands in its
  // parent's list; first then points past it. In [1,[2]] the 1 sits at index 0, the inner array at
  // 1 with first 2, and the 2 at index 2.
  void open(Kind kind, const char* at) {
    Node* n = st_->NewNode(kind);
    n->raw = at;
    attach(n);
    frames_.push_back(Frame{n, scratch_.size()});
  }
  void close(const char* after) {
    Frame f = frames_.back();
    frames_.pop_back();
    size_t count = scratch_.size() - f.first;
    Node* n = f.node;
    // An empty container gets no item array, so readers must go by size.
    if (count > 0) {
      n->items = st_->NewItems(count);
      std::memcpy(n->items, scratch_.data() + f.first, count * sizeof(Node*));
    }
    n->size = n->cap = static_cast<uint32_t>(count);
    // after points just past the closing bracket, so the raw text includes both brackets.
    n->raw_len = static_cast<uint32_t>(after - n->raw);
    // Drops the children but keeps the container's own entry just below first, which its parent
    // still has to collect.
    scratch_.resize(f.first);
  }

  // Not owned. Nodes and copied strings live there, so they outlast the Builder.
  DocState* st_;
  Node* root_ = nullptr;
  std::vector<Node*> scratch_;
  std::vector<Frame> frames_;
  const char* key_ = nullptr;
  uint32_t key_len_ = 0;
  std::string buf_;
};

// Validates without building anything.
struct NullSink {
  // Strings are ignored by this sink, so UTF-8 checking would be wasted work.
  static constexpr bool kValidateUtf8 = false;
  void BeginObject(const char*) {}
  void BeginArray(const char*) {}
  void EndObject(const char*) {}
  void EndArray(const char*) {}
  void Key(const char*, const StringScan&) {}
  void String(const char*, const StringScan&) {}
  void Number(const char*, const char*) {}
  void Literal(Kind, bool, const char*, const char*) {}
};

// An input of exactly kMaxInputBytes passes. The Builder narrows lengths to 32 bits without checks
// of its own, so raising the limit means looking at those casts too.
Result<void> checkSize(size_t n) {
  if (n > kMaxInputBytes) {
    return Failf(Code::kTooLarge, "json: input of {} bytes is over the limit of {}", n,
                 kMaxInputBytes);
  }
  return {};
}

Result<Document> parseOwned(std::string&& text, bool first, size_t* consumed) {
  ZUVO_TRY(checkSize(text.size()));
  auto st = std::make_unique<DocState>();
  // The text has to be in its final place before parsing, since nodes point into it. Moving a
  // short string can change its address, so b is taken after this line; later only the pointer to
  // the state moves.
  st->source = std::move(text);
  // About one node per 40 bytes of a typical body; reserving avoids a chain of small blocks.
  st->arena.Reserve(std::min(st->source.size() * 2, size_t{64} << 20));
  const char* b = st->source.data();
  ZUVO_ASSIGN_OR_RETURN(Node * root, ParseInto(st.get(), b, b + st->source.size(), first,
                                               consumed));
  st->root = root;
  return DocState::Wrap(std::move(st));
}

}  // namespace

// Nodes go into st and point into the text from begin to end, so the caller must keep both alive.
// On failure st may already hold nodes of the unfinished tree.
Result<Node*> ParseInto(DocState* st, const char* begin, const char* end, bool first,
                        size_t* consumed) {
  Builder builder(st);
  ScanError err;
  const char* after = nullptr;
  if (!ScanValue(begin, begin, end, builder, &after, &err)) {
    return Fail(ScanErrorToError(err, first));
  }
  // Without first, nothing but white space may follow the value: "{} {}" fails at offset 3. With
  // it, the rest is left for the caller.
  if (!first) {
    const char* rest = skipSpace(after, end);
    if (rest != end) {
      return Failf(Code::kInvalid, "invalid character {} after top-level value at offset {}",
                   describeChar(static_cast<unsigned char>(*rest)), rest - begin);
    }
  }
  // Written on success alone. Leading white space is counted and trailing is not, so "  1 2" gives
  // 3.
  if (consumed) *consumed = static_cast<size_t>(after - begin);
  return builder.root();
}

}  // namespace internal

using internal::DocState;
using internal::ScanError;
using internal::StringScan;

// Copies the text because the Document keeps its source; the overload below takes over the
// caller's buffer instead.
Result<Document> Parse(std::string_view text) {
  return internal::parseOwned(std::string(text), false, nullptr);
}
Result<Document> Parse(std::string&& text) {
  return internal::parseOwned(std::move(text), false, nullptr);
}
// Without this overload a string literal would convert equally well to string_view and to
// std::string, and the call would be ambiguous. The pointer must not be null, since its length is
// measured.
Result<Document> Parse(const char* text) { return Parse(std::string_view(text)); }

// Reads one value and ignores what follows: for {"a":1} x it sets consumed to 7. A null consumed
// is accepted.
Result<Document> ParseFirst(std::string_view text, size_t* consumed) {
  return internal::parseOwned(std::string(text), true, consumed);
}
Result<Document> ParseFirst(std::string&& text, size_t* consumed) {
  return internal::parseOwned(std::move(text), true, consumed);
}
Result<Document> ParseFirst(const char* text, size_t* consumed) {
  return ParseFirst(std::string_view(text), consumed);
}

// Builds no nodes and copies nothing, and it does not apply the size limit that Parse has.
bool Valid(std::string_view text) {
  internal::NullSink sink;
  ScanError err;
  const char* b = text.data();
  const char* e = b + text.size();
  const char* after = nullptr;
  if (!internal::ScanValue(b, b, e, sink, &after, &err)) return false;
  return internal::skipSpace(after, e) == e;
}

// Lists members in text order and keeps duplicates: {"b":1,"a":2,"b":3} gives three entries. Keys
// are owned copies, but values are views into text, so the caller must keep it alive as long as
// the result.
Result<std::vector<RawMember>> OrderedMembers(std::string_view text) {
  using internal::skipSpace;
  const char* b = text.data();
  const char* e = b + text.size();
  // Reads the byte at the given position, so callers must rule out the end of the text first.
  auto syntax = [&](const char* at, std::string_view what) {
    return Failf(Code::kInvalid, "invalid character {} {} at offset {}",
                 internal::describeChar(static_cast<unsigned char>(*at)), what, at - b);
  };
  // Reading past the end between tokens is "EOF"; inside a token "unexpected EOF".
  auto eof = [] { return Fail(Code::kEOF, "EOF"); };
  const char* p = skipSpace(b, e);
  if (p == e) return eof();
  if (*p != '{') {
    if (*p == '}' || *p == ']' || *p == ',' || *p == ':') {
      return syntax(p, "looking for beginning of value");
    }
    // Other values are scanned before being turned down, so a malformed one reports its own syntax
    // error while a valid 12 gives "not a JSON object". An array gets that message without a scan.
    if (*p != '[') {
      internal::NullSink sink;
      ScanError err;
      const char* after = nullptr;
      if (!internal::ScanValue(b, p, e, sink, &after, &err)) {
        return Fail(internal::ScanErrorToError(err, true));
      }
    }
    return Fail(Code::kInvalid, "not a JSON object");
  }
  std::vector<RawMember> members;
  p = skipSpace(p + 1, e);
  for (;;) {
    // Another member can begin unless the text ends or a closing brace or bracket comes.
    if (p == e || *p == '}' || *p == ']') return members;
    // A comma is required from the second member on. After it a key must follow, so {"a":1,} fails
    // at offset 7, where the brace stands in place of a quote.
    if (!members.empty()) {
      if (*p != ',') return syntax(p, "after object key:value pair");
      p = skipSpace(p + 1, e);
      if (p == e) return eof();
    }
    if (*p != '"') return syntax(p, "looking for beginning of object key string");
    StringScan s;
    ScanError err;
    if (!internal::scanString<true>(b, p, e, &s, &err)) {
      return Fail(internal::ScanErrorToError(err, true));
    }
    RawMember m;
    // The same choice as in Builder::Key, except that the key is owned here, so decoding can write
    // straight into it.
    if (!s.escaped && !s.invalid) {
      m.key.assign(p + 1, static_cast<size_t>(s.end - p - 2));
    } else {
      internal::DecodeString(p, s, &m.key);
    }
    p = skipSpace(s.end, e);
    if (p == e) return eof();
    if (*p != ':') return syntax(p, "after object key");
    p = skipSpace(p + 1, e);
    internal::NullSink sink;
    const char* after = nullptr;
    // Scans from p but passes b as the base, so error offsets count from the start of the whole
    // text.
    if (!internal::ScanValue(b, p, e, sink, &after, &err)) {
      return Fail(internal::ScanErrorToError(err, true));
    }
    // The view starts after the skipped space and ends with the value; white space inside it, as
    // in [1, 2], stays.
    m.value = std::string_view(p, static_cast<size_t>(after - p));
    members.push_back(std::move(m));
    p = skipSpace(after, e);
  }
}

}  // namespace zuvo::json
