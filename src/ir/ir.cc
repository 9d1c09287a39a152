// Shared rules of the x-ray: counting, previews, dispatch, Go-style field reads and the builder.
#include "ir/ir.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <utility>

#include "ir/ir_internal.h"

namespace zuvo::ir {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";     // U+2026
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The kinds in a fixed order, so the builder sums by_kind in an array.
constexpr std::array<std::string_view, 10> kKinds = {
    kKindSystem,     kKindTool,     kKindText,  kKindImage, kKindToolUse,
    kKindToolResult, kKindThinking, kKindOther, kKindState, kKindQuestion};

// Width of the UTF-8 sequence at s[i], or 0 when the byte there does not start a valid one
// (Go's utf8.DecodeRune then yields RuneError of width 1).
size_t runeWidth(std::string_view s, size_t i) {
  // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
  // checks below.
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  size_t left = s.size() - i;
  // The bound k < left is tested before the byte is read, so a sequence cut off by the end of the
  // text counts as invalid. The lo and hi limits narrow the second byte where the lead byte
  // demands it.
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < left && at(i + k) >= lo && at(i + k) <= hi;
  };
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall through to 0, as does a
  // stray continuation byte.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // After 0xE0 a second byte below 0xA0 would be overlong, and after 0xED one above 0x9F would
    // encode a surrogate: ED A0 80 gives 0.
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would pass
    // U+10FFFF.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Length of the run of ASCII bytes in s[pos, pos + limit).
size_t asciiRun(std::string_view s, size_t pos, size_t limit) {
  // The caller must keep pos + limit within the text, as nothing here checks it against s.size().
  const char* p = s.data() + pos;
  size_t i = 0;
  for (; i + 8 <= limit; i += 8) {
    uint64_t w;
    // memcpy allows a load from an unaligned address, which a pointer cast would not.
    std::memcpy(&w, p + i, 8);
    // Keeps the top bit of each byte; zero means all eight are ASCII.
    uint64_t high = w & 0x8080808080808080u;
    if (high == 0) continue;
    // Words break between every few letters in most texts: find the byte, do not walk to it.
    if constexpr (std::endian::native == std::endian::little) {
      // On little-endian the first byte is the lowest, so the trailing zeros lead to the first
      // non-ASCII byte. If that is the third byte, its top bit is bit 23, and 23 / 8 = 2 ASCII
      // bytes precede it.
      return i + static_cast<size_t>(std::countr_zero(high)) / 8;
    }
    // On other byte orders the byte loop below finds the exact spot inside this word; it also
    // handles a tail shorter than eight bytes.
    break;
  }
  while (i < limit && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

}  // namespace

// Written without `bytes + 3` so that no size can overflow.
int64_t EstimateTokensForBytes(int64_t bytes) {
  // Rounds up: 8 bytes give 2 and 9 give 2 + 1 = 3. Zero and negative sizes give 0.
  return bytes <= 0 ? 0 : bytes / 4 + (bytes % 4 != 0 ? 1 : 0);
}

int64_t EstimateTokens(std::string_view text) {
  return EstimateTokensForBytes(static_cast<int64_t>(text.size()));
}

std::string Preview(std::string_view text) {
  std::string out;
  internal::SetPreview(&out, text);
  return out;
}

std::string TooManyBlocks() { return fmt::format("more than {} blocks", kMaxBlocks); }

bool IsOpenAI(std::string_view protocol) {
  return protocol == kOpenAIChat || protocol == kOpenAIResponses;
}

Result<Request> Parse(json::Value body) {
  auto r = internal::ReadMessages(body);
  // A kTooLarge error passes through without the prefix, so its message reaches the caller
  // unchanged. The other readers below follow the same rule.
  if (!r && !r.error().Is(Code::kTooLarge)) return Fail(r.error().Wrap("parse request"));
  return r;
}

Result<Request> ParseChat(json::Value body) {
  auto r = internal::ReadChat(body);
  if (!r && !r.error().Is(Code::kTooLarge)) return Fail(r.error().Wrap("parse chat request"));
  return r;
}

Result<Request> ParseResponses(json::Value body) {
  // The reader sets this flag through the pointer, and it picks which of the two prefixes an error
  // gets.
  bool input_error = false;
  auto r = internal::ReadResponses(body, &input_error);
  if (!r && !r.error().Is(Code::kTooLarge)) {
    return Fail(r.error().Wrap(input_error ? "parse responses input" : "parse responses request"));
  }
  return r;
}

Result<Request> ParseQuillmark(json::Value body) {
  auto r = internal::ReadQuillmark(body);
  if (!r && !r.error().Is(Code::kTooLarge)) return Fail(r.error().Wrap("parse request"));
  return r;
}

Result<Request> ParseFor(std::string_view protocol, json::Value body) {
  if (protocol == kOpenAIChat) return ParseChat(body);
  if (protocol == kOpenAIResponses) return ParseResponses(body);
  if (protocol == kQuillmark) return ParseQuillmark(body);
  return Parse(body);
}

namespace {

// Parses the whole body once, then reads it; a syntax error gets the reader's prefix.
template <typename F>
Result<Request> parseText(std::string_view body, std::string_view prefix, F&& read) {
  auto doc = json::Parse(body);
  // Only syntax errors are wrapped here. The read step adds its own prefix, so wrapping its result
  // as well would double it.
  if (!doc) return Fail(doc.error().Wrap(prefix));
  return read(doc->Root());
}

}  // namespace

Result<Request> ParseFor(std::string_view protocol, std::string_view body) {
  std::string_view prefix = protocol == kOpenAIChat        ? "parse chat request"
                            : protocol == kOpenAIResponses ? "parse responses request"
                                                           : "parse request";
  // The lambda passes a json::Value, which selects the overload above; passing text would call
  // this function again.
  return parseText(body, prefix, [&](json::Value v) { return ParseFor(protocol, v); });
}

Result<Request> Parse(std::string_view body) {
  return parseText(body, "parse request", [](json::Value v) { return Parse(v); });
}
Result<Request> ParseChat(std::string_view body) {
  return parseText(body, "parse chat request", [](json::Value v) { return ParseChat(v); });
}
Result<Request> ParseResponses(std::string_view body) {
  return parseText(body, "parse responses request",
                   [](json::Value v) { return ParseResponses(v); });
}
Result<Request> ParseQuillmark(std::string_view body) {
  return parseText(body, "parse request", [](json::Value v) { return ParseQuillmark(v); });
}

namespace internal {

bool FieldNameMatches(std::string_view key, std::string_view field) {
  return json::FoldEqual(key, field);
}

// True when no byte is an ASCII capital or outside ASCII; digits, underscores and the empty name
// pass. Two such names are equal under case folding only if their bytes are equal.
bool PlainName(std::string_view key) {
  for (char ch : key) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

Error FieldMismatch(json::Value v, std::string_view path, std::string_view type) {
  return Error(Code::kInvalid,
               fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}",
                           json::KindName(v.kind()), path, type));
}

Error ValueMismatch(json::Value v, std::string_view type) {
  return Error(Code::kInvalid, fmt::format("json: cannot unmarshal {} into Go value of type {}",
                                           json::KindName(v.kind()), type));
}

// Null succeeds and leaves *out as it was, so the caller must set its default first; StrictBool
// and StrictInt do the same. The result is a view, so the text has to outlive its use.
Result<void> StrictString(json::Value v, std::string_view path, std::string_view* out) {
  if (v.IsNull()) return {};
  if (!v.IsString()) return Fail(FieldMismatch(v, path, "string"));
  *out = v.Str();
  return {};
}

Result<void> StrictBool(json::Value v, std::string_view path, bool* out) {
  if (v.IsNull()) return {};
  if (!v.IsBool()) return Fail(FieldMismatch(v, path, "bool"));
  *out = v.Bool();
  return {};
}

Result<void> StrictInt(json::Value v, std::string_view path, int64_t* out) {
  if (v.IsNull()) return {};
  if (!v.IsNumber()) return Fail(FieldMismatch(v, path, "int"));
  auto n = v.AsInt64();
  // A number such as 1.0 or 1e2 lands here, and the message quotes it as written in the body.
  if (!n) {
    return Failf(Code::kInvalid,
                 "json: cannot unmarshal number {} into Go struct field {} of type int",
                 v.NumberText(), path);
  }
  *out = *n;
  return {};
}

// Checks the shape and nothing else. Null passes too, so a caller can't assume an array after
// success; StrictObject works alike.
Result<void> StrictArray(json::Value v, std::string_view path, std::string_view type) {
  if (v.IsNull() || v.IsArray()) return {};
  return Fail(FieldMismatch(v, path, type));
}

Result<void> StrictObject(json::Value v, std::string_view path, std::string_view type) {
  if (v.IsNull() || v.IsObject()) return {};
  return Fail(FieldMismatch(v, path, type));
}

Result<void> CheckTop(json::Value body, std::string_view type) {
  // An absent value gets its own code and the message for empty input, while an explicit null
  // passes on the next line like an empty object.
  if (!body.Exists()) return Fail(Code::kEOF, "unexpected end of JSON input");
  if (body.IsNull() || body.IsObject()) return {};
  return Fail(ValueMismatch(body, type));
}

// Message 0 and index 1 give "m0.b1". The buffer needs room for three letters and two numbers of
// up to 20 characters each; len_ marks the end, as no terminator is written.
KeyText MessageKey(int64_t msg, int64_t index) {
  KeyText k;
  char* p = k.buf_;
  char* end = k.buf_ + sizeof k.buf_;
  *p++ = 'm';
  p = std::to_chars(p, end, msg).ptr;
  *p++ = '.';
  *p++ = 'b';
  p = std::to_chars(p, end, index).ptr;
  k.len_ = static_cast<size_t>(p - k.buf_);
  return k;
}

KeyText IndexedKey(std::string_view prefix, int64_t index) {
  KeyText k;
  // A long prefix is cut so that 24 bytes stay free, enough for any int64 with its sign. The
  // buffer must be at least 24 bytes, or this unsigned subtraction would wrap.
  size_t n = std::min(prefix.size(), sizeof k.buf_ - 24);
  std::memcpy(k.buf_, prefix.data(), n);
  char* p = std::to_chars(k.buf_ + n, k.buf_ + sizeof k.buf_, index).ptr;
  k.len_ = static_cast<size_t>(p - k.buf_);
  return k;
}

// Appends without clearing, so markers can follow other text, as in "ok[image]". An empty type
// gives "[]".
void AppendMarker(std::string* out, std::string_view type) {
  out->push_back('[');
  out->append(type);
  out->push_back(']');
}

void SetMarker(std::string* out, std::string_view type) {
  out->clear();
  out->reserve(type.size() + 2);
  AppendMarker(out, type);
}

void SetPreview(std::string* out, std::string_view text) {
  // Fewer bytes than the limit means fewer code points too.
  if (text.size() <= kPreviewChars) {
    out->assign(text);
    return;
  }
  // pos counts bytes and count counts code points; both are needed because the limit is in code
  // points but the cut is made at a byte.
  size_t pos = 0;
  size_t count = 0;
  bool invalid = false;
  while (pos < text.size() && count < kPreviewChars) {
    // An ASCII byte is one code point, so the run may use up the smaller of the bytes left and the
    // code points left.
    size_t run = asciiRun(text, pos, std::min(text.size() - pos, kPreviewChars - count));
    pos += run;
    count += run;
    // Has to come before runeWidth, which reads the byte at pos and needs one to be there.
    if (pos >= text.size() || count >= kPreviewChars) break;
    size_t w = runeWidth(text, pos);
    if (w == 0) {
      invalid = true;
      w = 1;
    }
    pos += w;
    ++count;
  }
  // More bytes than the limit can still be few enough code points, as with two-byte letters, so
  // the text is kept whole with no ellipsis.
  if (pos >= text.size()) {
    out->assign(text);
    return;
  }
  // With valid input pos lies on a code point boundary, so one copy can't split a character.
  if (!invalid) {
    out->reserve(pos + kEllipsis.size());
    out->assign(text.data(), pos);
    out->append(kEllipsis);
    return;
  }
  out->clear();
  // Each invalid byte grows from one to three, and at most count bytes are invalid, so 2 * count
  // covers the growth.
  out->reserve(pos + 2 * count + kEllipsis.size());
  for (size_t i = 0; i < pos;) {
    size_t w = runeWidth(text, i);
    if (w == 0) {
      out->append(kReplacement);
      ++i;
    } else {
      out->append(text.substr(i, w));
      i += w;
    }
  }
  out->append(kEllipsis);
}

Builder::Builder(std::string_view model, bool stream, int64_t max_tokens, int64_t messages) {
  request_.model = std::string(model);
  request_.stream = stream;
  request_.max_tokens = max_tokens;
  request_.messages = messages;
}

// Sets the position, size and token fields and leaves the preview and flags to the caller. Fill
// them in before the next Add, which may move the blocks or reset scratch_.
Block& Builder::Add(std::string_view key, std::string_view kind, std::string_view role, int64_t msg,
                    int64_t index, int64_t chars) {
  // Block number kMaxBlocks is still accepted; the next one sets full_ for good. Later calls
  // return a fresh scratch block, so callers can write to it without a check and Finish reports
  // the overflow.
  if (full_ || request_.blocks.size() >= kMaxBlocks) {
    full_ = true;
    scratch_ = Block();
    return scratch_;
  }
  Block& b = request_.blocks.emplace_back();
  b.key.assign(key);
  b.kind.assign(kind);
  b.role.assign(role);
  b.msg = msg;
  b.index = index;
  b.chars = chars;
  b.tokens = EstimateTokensForBytes(chars);
  // Sums rounded counts: two blocks of 5 bytes add 2 + 2 = 4, although 10 bytes at once would give
  // 3.
  request_.tokens += b.tokens;
  size_t k = 0;
  while (k < kKinds.size() && kKinds[k] != kind) ++k;
  if (k < kKinds.size()) {
    by_kind_[k] += b.tokens;
    seen_[k] = true;
  } else {
    // A kind outside the fixed list goes straight into the map, so its tokens aren't lost.
    request_.by_kind[b.kind] += b.tokens;
  }
  return b;
}

// Moves the request out, so the builder is spent afterwards. An overflow fails the whole request
// instead of returning the blocks that fit.
Result<Request> Builder::Finish() && {
  if (full_) return Fail(Code::kTooLarge, TooManyBlocks());
  for (size_t k = 0; k < kKinds.size(); ++k) {
    // Tests seen_ rather than the sum, so a kind whose blocks all have 0 tokens still gets an
    // entry.
    if (seen_[k]) request_.by_kind[std::string(kKinds[k])] += by_kind_[k];
  }
  return std::move(request_);
}

}  // namespace internal
}  // namespace zuvo::ir
