// Internals shared by the json_*.cc files: the arena, the document state and the tokenizer.
// Not for use outside the json module.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zuvo::json::internal {

// Node::flags
inline constexpr uint8_t kFlagTrue = 1;       // kBool
inline constexpr uint8_t kFlagNonFinite = 2;  // kNumber from SetDouble(NaN/Inf): unwritable

// Bump allocator; everything is freed with the arena.
class Arena {
 public:
  static constexpr size_t kFirstBlock = 4096;
  static constexpr size_t kMaxBlock = size_t{1} << 20;

  void* Allocate(size_t n) {
    n = (n + 7) & ~size_t{7};
    if (static_cast<size_t>(end_ - cur_) < n) grow(n);
    void* p = cur_;
    cur_ += n;
    return p;
  }
  // Sizes the next block for an input of `bytes`, so one parse needs few blocks.
  void Reserve(size_t bytes) {
    if (static_cast<size_t>(end_ - cur_) < bytes) grow(bytes);
  }
  // In-place writing of a text whose length is known only at its end: Room gives the free bytes
  // of the current block (at least `n`), Move carries `len` bytes written there to a fresh
  // block with `n` more free, Commit hands out everything before `p`.
  char* Room(size_t n) {
    if (static_cast<size_t>(end_ - cur_) < n) grow(n);
    return cur_;
  }
  char* Move(const char* p, size_t len, size_t n) {
    grow(len + n);
    std::memcpy(cur_, p, len);
    return cur_;
  }
  void Commit(const char* p) {
    cur_ += (static_cast<size_t>(p - cur_) + 7) & ~size_t{7};  // blocks are whole words
  }
  char* end() const { return end_; }
  // The bytes handed out so far (the blocks' untouched room is not counted).
  size_t Used() const {
    return used_ + (blocks_.empty() ? 0 : static_cast<size_t>(cur_ - blocks_.back().get()));
  }

 private:
  void grow(size_t n) {
    size_t size = (std::max(n, next_) + 7) & ~size_t{7};
    next_ = std::min(next_ * 2, kMaxBlock);
    if (!blocks_.empty()) used_ += static_cast<size_t>(cur_ - blocks_.back().get());
    blocks_.emplace_back(new char[size]);
    cur_ = blocks_.back().get();
    end_ = cur_ + size;
  }
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  size_t next_ = kFirstBlock;
  size_t used_ = 0;  // in the blocks before the last
};

struct DocState {
  std::string source;
  Arena arena;
  Node* root = nullptr;

  DocState() { root = NewNode(Kind::kNull); }

  Node* NewNode(Kind kind) {
    Node* n = static_cast<Node*>(arena.Allocate(sizeof(Node)));
    n->items = nullptr;
    n->key = nullptr;
    n->raw = nullptr;
    n->size = 0;
    n->cap = 0;
    n->key_len = 0;
    n->raw_len = 0;
    n->kind = kind;
    n->flags = 0;
    return n;
  }
  const char* Copy(std::string_view s) {
    if (s.empty()) return "";
    char* p = static_cast<char*>(arena.Allocate(s.size()));
    std::memcpy(p, s.data(), s.size());
    return p;
  }
  Node** NewItems(size_t n) { return static_cast<Node**>(arena.Allocate(n * sizeof(Node*))); }

  static Document Wrap(std::unique_ptr<DocState> st) { return Document(std::move(st)); }
  static Value Handle(Node* n, DocState* st) { return Value(n, st); }
  static Node* NodeOf(const Value& v) { return v.node_; }
  static DocState* StateOf(const Value& v) { return v.doc_; }
};

// Parses one value of [begin, end) into nodes of `st`. `first`: Decoder rules (stop after the
// value, "EOF"/"unexpected EOF"); else Unmarshal rules (whole text). Offsets in errors count
// from `begin`. `*consumed` gets the offset after the value.
Result<Node*> ParseInto(DocState* st, const char* begin, const char* end, bool first,
                        size_t* consumed);

// ---- Character classes and UTF-8 ----

inline bool isSpace(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool isDigit(unsigned char c) { return static_cast<unsigned>(c - '0') < 10u; }

// Length of the valid UTF-8 sequence starting at p (p < end, *p >= 0x80), or 0 when the byte
// starts no valid sequence (Go's utf8.DecodeRune would give RuneError, 1).
inline size_t utf8Len(const unsigned char* p, const unsigned char* end) {
  unsigned char c = *p;
  size_t avail = static_cast<size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

// First byte in [p, end) that is '"', '\\' or a control byte (< 0x20).
inline const char* findStringSpecial(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i ctl = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, slash)),
                             _mm_cmpeq_epi8(_mm_max_epu8(b, ctl), ctl));
    int mask = _mm_movemask_epi8(m);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
  }
  return end;
}

inline int hexVal(unsigned char c) {
  if (static_cast<unsigned>(c - '0') < 10u) return c - '0';
  c |= 0x20;
  if (static_cast<unsigned>(c - 'a') < 6u) return c - 'a' + 10;
  return -1;
}

// ---- Tokenizer ----

// How a scan failed; the caller words the error (Parse and ParseFirst differ for the end).
enum class ScanFail { kNone, kEmpty, kTruncated, kSyntax, kDepth };

struct ScanError {
  ScanFail kind = ScanFail::kNone;
  size_t offset = 0;
  std::string message;  // for kSyntax and kDepth
};

std::string describeChar(unsigned char c);

// The widest vectors the string decoder may use (2 AVX-512, 1 AVX2, 0 the SSE2 baseline), so
// tests cover the narrower paths where wider ones run.
extern int g_simd_cap;

// Turns a scan failure into an Error. `first`: Decoder wording, else Unmarshal wording.
Error ScanErrorToError(const ScanError& e, bool first);

struct StringScan {
  const char* end = nullptr;  // just past the closing quote
};

// Scans the string whose opening quote is at p without decoding it: escapes and control bytes
// are checked, UTF-8 is not (raw text is copied as it stands).
inline bool scanString(const char* base, const char* p, const char* end, StringScan* out,
                       ScanError* err) {
  const char* q = p + 1;
  for (;;) {
    q = findStringSpecial(q, end);
    if (q == end) {
      err->kind = ScanFail::kTruncated;
      err->offset = static_cast<size_t>(end - base);
      return false;
    }
    unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"') {
      out->end = q + 1;
      return true;
    }
    if (c == '\\') {
      if (++q == end) continue;  // reported as truncated above
      unsigned char e = static_cast<unsigned char>(*q);
      switch (e) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++q;
          continue;
        case 'u':
          ++q;
          for (int i = 0; i < 4; ++i, ++q) {
            if (q == end) break;
            if (hexVal(static_cast<unsigned char>(*q)) < 0) {
              err->kind = ScanFail::kSyntax;
              err->offset = static_cast<size_t>(q - base);
              err->message = "invalid character " + describeChar(static_cast<unsigned char>(*q)) +
                             " in \\u hexadecimal character escape";
              return false;
            }
          }
          continue;
        default:
          err->kind = ScanFail::kSyntax;
          err->offset = static_cast<size_t>(q - base);
          err->message = "invalid character " + describeChar(e) + " in string escape code";
          return false;
      }
    }
    err->kind = ScanFail::kSyntax;
    err->offset = static_cast<size_t>(q - base);
    err->message = "invalid character " + describeChar(c) + " in string literal";
    return false;
  }
}

// Scans a number literal at p; sets *out to its end.
inline bool scanNumber(const char* base, const char* p, const char* end, const char** out,
                       ScanError* err) {
  const char* q = p;
  auto truncated = [&] {
    err->kind = ScanFail::kTruncated;
    err->offset = static_cast<size_t>(end - base);
    return false;
  };
  auto bad = [&](const char* what) {
    err->kind = ScanFail::kSyntax;
    err->offset = static_cast<size_t>(q - base);
    err->message = "invalid character " + describeChar(static_cast<unsigned char>(*q)) + " " + what;
    return false;
  };
  if (*q == '-') {
    if (++q == end) return truncated();
  }
  if (*q == '0') {
    ++q;
  } else if (*q >= '1' && *q <= '9') {
    ++q;
    while (q < end && isDigit(*q)) ++q;
  } else {
    return bad("in numeric literal");
  }
  if (q < end && *q == '.') {
    if (++q == end) return truncated();
    if (!isDigit(*q)) return bad("after decimal point in numeric literal");
    while (q < end && isDigit(*q)) ++q;
  }
  if (q < end && (*q == 'e' || *q == 'E')) {
    if (++q == end) return truncated();
    if (*q == '+' || *q == '-') {
      if (++q == end) return truncated();
    }
    if (!isDigit(*q)) return bad("in exponent of numeric literal");
    while (q < end && isDigit(*q)) ++q;
  }
  *out = q;
  return true;
}

// Whether `s` is exactly one JSON number literal.
inline bool isNumberLiteral(std::string_view s) {
  if (s.empty()) return false;
  const char* out = nullptr;
  ScanError err;
  return scanNumber(s.data(), s.data(), s.data() + s.size(), &out, &err) &&
         out == s.data() + s.size();
}

inline const char* skipSpace(const char* p, const char* end) {
  while (p < end && isSpace(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// Walks one JSON value, validating it and reporting tokens to a sink:
//   BeginObject(const char* at) BeginArray(at) EndObject(const char* after) EndArray(after)
//   Number(begin, end)   Literal(Kind, bool, begin, end)
//   bool StringToken(base, const char* at, end, bool is_key, const char** after, ScanError*)
// StringToken scans (and checks) the string token at `at` itself, so each sink reads strings
// in one pass its own way. No recursion: the open containers are
// a byte stack bounded by kMaxDepth.
template <class Sink>
bool ScanValue(const char* base, const char* p, const char* end, Sink& sink, const char** out,
               ScanError* err) {
  std::vector<uint8_t> stack;  // 1: object, 0: array
  auto syntax = [&](const char* at, const char* what) {
    err->kind = ScanFail::kSyntax;
    err->offset = static_cast<size_t>(at - base);
    err->message =
        "invalid character " + describeChar(static_cast<unsigned char>(*at)) + " " + what;
    return false;
  };
  auto truncated = [&] {
    err->kind = ScanFail::kTruncated;
    err->offset = static_cast<size_t>(end - base);
    return false;
  };
  p = skipSpace(p, end);
  if (p == end) {
    err->kind = ScanFail::kEmpty;
    err->offset = static_cast<size_t>(end - base);
    return false;
  }
  for (;;) {
    // A value is expected at p (white space skipped).
    if (p == end) return truncated();
    switch (*p) {
      case '{':
      case '[': {
        bool obj = *p == '{';
        if (stack.size() >= static_cast<size_t>(kMaxDepth)) {
          err->kind = ScanFail::kDepth;
          err->offset = static_cast<size_t>(p - base);
          err->message = "exceeded max depth";
          return false;
        }
        if (obj)
          sink.BeginObject(p);
        else
          sink.BeginArray(p);
        stack.push_back(obj);
        p = skipSpace(p + 1, end);
        if (p == end) return truncated();
        if (*p == (obj ? '}' : ']')) {
          ++p;
          if (obj)
            sink.EndObject(p);
          else
            sink.EndArray(p);
          stack.pop_back();
          break;  // to "after a value"
        }
        if (!obj) continue;  // first item
        goto key;
      }
      case '"': {
        const char* after = nullptr;
        if (!sink.StringToken(base, p, end, false, &after, err)) return false;
        p = after;
        break;
      }
      case 't':
      case 'f':
      case 'n': {
        const char* lit = *p == 't' ? "true" : *p == 'f' ? "false" : "null";
        size_t n = std::strlen(lit);
        for (size_t i = 1; i < n; ++i) {
          if (p + i == end) return truncated();
          if (p[i] != lit[i]) {
            std::string what = std::string("in literal ") + lit + " (expecting '" + lit[i] + "')";
            return syntax(p + i, what.c_str());
          }
        }
        sink.Literal(*p == 'n' ? Kind::kNull : Kind::kBool, *p == 't', p, p + n);
        p += n;
        break;
      }
      default: {
        if (*p == '-' || isDigit(*p)) {
          const char* e = nullptr;
          if (!scanNumber(base, p, end, &e, err)) return false;
          sink.Number(p, e);
          p = e;
          break;
        }
        return syntax(p, "looking for beginning of value");
      }
    }
    // After a value.
    for (;;) {
      if (stack.empty()) {
        *out = p;
        return true;
      }
      p = skipSpace(p, end);
      if (p == end) return truncated();
      bool obj = stack.back();
      if (*p == ',') {
        p = skipSpace(p + 1, end);
        if (obj) goto key;
        goto value;
      }
      if (*p == (obj ? '}' : ']')) {
        ++p;
        if (obj)
          sink.EndObject(p);
        else
          sink.EndArray(p);
        stack.pop_back();
        continue;
      }
      return syntax(p, obj ? "after object key:value pair" : "after array element");
    }
  key:
    // A member name is expected at p (white space skipped).
    {
      if (p == end) return truncated();
      if (*p != '"') return syntax(p, "looking for beginning of object key string");
      const char* after = nullptr;
      if (!sink.StringToken(base, p, end, true, &after, err)) return false;
      p = skipSpace(after, end);
      if (p == end) return truncated();
      if (*p != ':') return syntax(p, "after object key");
      p = skipSpace(p + 1, end);
    }
  value:
    continue;
  }
}

// Scans the string token at p and decodes it in the same pass: escapes resolved, invalid
// UTF-8 bytes and lone surrogates as U+FFFD. *text is a view into the source when nothing
// needed decoding, else into *buf. *after: just past the closing quote.
bool scanDecode(const char* base, const char* p, const char* end, const char** after,
                std::string_view* text, std::string* buf, ScanError* err);

}  // namespace zuvo::json::internal
