// Writing: Go's string escaping and float64 layout, the streaming Writer, Compact.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json/json.h"
#include "base/json/json_internal.h"

namespace zuvo::json {

using internal::Node;

namespace {

constexpr char kHex[] = "0123456789abcdef";

template <bool kHtml>
inline bool needsEscape(unsigned char c) {
  // Bytes from 0x80 up are included not because they are all escaped, but to stop the plain copy
  // so that they can be checked as UTF-8. 0x7F passes unescaped.
  return c == '"' || c == '\\' || c < 0x20 || c >= 0x80 ||
         (kHtml && (c == '<' || c == '>' || c == '&'));
}

char* putU(char* dst, unsigned c) {
  dst[0] = '\\';
  dst[1] = 'u';
  dst[2] = kHex[(c >> 12) & 0xF];
  dst[3] = kHex[(c >> 8) & 0xF];
  dst[4] = kHex[(c >> 4) & 0xF];
  dst[5] = kHex[c & 0xF];
  return dst + 6;
}

void appendU(std::string* out, unsigned c) {
  char buf[6];
  putU(buf, c);
  out->append(buf, 6);
}

// Escapes into a buffer on the stack, appended to the string whenever it fills (growing the
// string by resize would zero-fill room only to overwrite it): whole 16-byte chunks are stored
// and the output advanced by the part before the first byte that needs attention.
template <bool kHtml>
void appendQuotedImpl(std::string* out, std::string_view s) {
  constexpr size_t kRoom = 32;  // the most one step writes: a chunk, or a few escapes
  constexpr size_t kBuffer = 2048;
  char buf[kBuffer];
  // One allocation for a string without escapes; reserve's own growth keeps this amortised.
  if (out->capacity() - out->size() < s.size() + 2) out->reserve(out->size() + s.size() + 2);
  char* dst = buf;
  char* const limit = buf + kBuffer;
  const char* p = s.data();
  const char* end = p + s.size();
  auto ensure = [&] {
    // Runs at the top of every round, so a round starts with at least 32 free bytes: enough for a
    // 16-byte store followed by an escape.
    if (static_cast<size_t>(limit - dst) >= kRoom) return;
    out->append(buf, static_cast<size_t>(dst - buf));
    dst = buf;
  };
  *dst++ = '"';
  for (;;) {
    ensure();
#if defined(__SSE2__)
    if (end - p >= 16) {
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // All 16 bytes are stored before it is known how many are plain. dst then moves past the
      // plain ones only, and later output overwrites the rest.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), b);
      // Signed compare: catches controls and bytes >= 0x80 at once.
      __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('"')),
                                            _mm_cmpeq_epi8(b, _mm_set1_epi8('\\'))),
                               _mm_cmplt_epi8(b, _mm_set1_epi8(0x20)));
      if constexpr (kHtml) {
        m = _mm_or_si128(m, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('<')),
                                                      _mm_cmpeq_epi8(b, _mm_set1_epi8('>'))),
                                         _mm_cmpeq_epi8(b, _mm_set1_epi8('&'))));
      }
      int mask = _mm_movemask_epi8(m);
      if (mask == 0) {
        p += 16;
        dst += 16;
        continue;
      }
      // The lowest set bit is the first byte needing attention: for a chunk starting abc" the mask
      // has bit 3 set, so three bytes are kept. mask is not zero here, which __builtin_ctz
      // requires.
      unsigned k = static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(mask)));
      p += k;
      dst += k;
    } else
#endif
    {
      // Stopping with 8 bytes free leaves room for a six-byte escape or the closing quote without
      // another flush.
      while (p < end && limit - dst > 8 && !needsEscape<kHtml>(static_cast<unsigned char>(*p))) {
        *dst++ = *p++;
      }
    }
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      if (!needsEscape<kHtml>(c)) continue;  // stopped for room only
      ++p;
      switch (c) {
        case '"':
          *dst++ = '\\';
          *dst++ = '"';
          break;
        case '\\':
          *dst++ = '\\';
          *dst++ = '\\';
          break;
        case '\n':
          *dst++ = '\\';
          *dst++ = 'n';
          break;
        case '\r':
          *dst++ = '\\';
          *dst++ = 'r';
          break;
        case '\t':
          *dst++ = '\\';
          *dst++ = 't';
          break;
        case '\b':
          *dst++ = '\\';
          *dst++ = 'b';
          break;
        case '\f':
          *dst++ = '\\';
          *dst++ = 'f';
          break;
        default:
          dst = putU(dst, c);
          break;  // other controls and <>&
      }
      continue;
    }
    // A run of non-ASCII bytes.
    auto* u = reinterpret_cast<const unsigned char*>(p);
    auto* ue = reinterpret_cast<const unsigned char*>(end);
    // One step writes at most six bytes, so 8 free are enough. When room runs out, u stands
    // between characters and the outer loop flushes and resumes there.
    while (u < ue && *u >= 0x80 && limit - dst >= 8) {
      size_t n = internal::utf8Len(u, ue);
      if (n == 0) {
        // One replacement escape for each bad byte: advancing by a single byte lets decoding pick
        // up again at the next valid character.
        dst = putU(dst, 0xFFFD);
        ++u;
      } else if (n == 3 && u[0] == 0xE2 && u[1] == 0x80 && (u[2] & 0xFE) == 0xA8) {
        // The mask ignores the lowest bit, so E2 80 A8 and E2 80 A9 both get here. They are
        // escaped whether or not kHtml is set.
        dst = putU(dst, u[2] == 0xA8 ? 0x2028 : 0x2029);
        u += 3;
      } else {
        std::memcpy(dst, u, n);
        dst += n;
        u += n;
      }
    }
    p = reinterpret_cast<const char*>(u);
  }
  *dst++ = '"';  // the step that reached the end left room
  out->append(buf, static_cast<size_t>(dst - buf));
}

// A string token copied as it stood; in HTML mode `<>&` and U+2028/U+2029 escaped (Go's
// compact with escaping).
void appendRawToken(std::string* out, const char* p, const char* end, bool html) {
  if (!html) {
    out->append(p, static_cast<size_t>(end - p));
    return;
  }
  // run marks the first byte not yet copied; plain stretches are appended in one piece when an
  // escape interrupts them or the token ends.
  const char* run = p;
  for (; p < end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '<' || c == '>' || c == '&') {
      out->append(run, static_cast<size_t>(p - run));
      appendU(out, c);
      run = p + 1;
    } else if (c == 0xE2 && end - p >= 3 && static_cast<unsigned char>(p[1]) == 0x80 &&
               (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8) {
      out->append(run, static_cast<size_t>(p - run));
      out->append(static_cast<unsigned char>(p[2]) == 0xA8 ? "\\u2028" : "\\u2029");
      // Together with the loop's own ++p this passes the three bytes of the character, and run
      // starts just after them.
      p += 2;
      run = p + 1;
    }
  }
  out->append(run, static_cast<size_t>(end - run));
}

}  // namespace

void AppendQuoted(std::string* out, std::string_view s, bool escape_html) {
  if (escape_html) {
    // The option is settled once here as a template argument, so the byte loops do not test it.
    appendQuotedImpl<true>(out, s);
  } else {
    appendQuotedImpl<false>(out, s);
  }
}

bool AppendDouble(std::string* out, double d) {
  // Nothing has been appended at this point, so callers can put their own text or error in place
  // of the number.
  if (!std::isfinite(d)) return false;
  // The shortest round-trip digits come from to_chars' scientific form; the plain layout is
  // built from them, since to_chars' own fixed form prints every digit of large integers
  // (12345678901234567168 where Go writes 12345678901234567000).
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  size_t n = static_cast<size_t>(r.ptr - buf);
  double a = std::fabs(d);
  // Zero is below 1e-6 but must take the plain layout, hence the separate test. 1e21 is the first
  // large value to keep its exponent and comes out as 1e+21.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Go trims one leading zero of a two-digit negative exponent: e-07 -> e-7.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      // For 1e-07 the 7 moves over the 0 and the length drops from 5 to 4. Exponents with three
      // digits, or with a plus sign, do not match the test and stay as they are.
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out->append(buf, n);
    return true;
  }
  const char* p = buf;
  if (*p == '-') out->push_back(*p++);
  char digits[24];
  size_t nd = 0;
  // Collects the digits without the point: 1.2345e+03 gives 12345. A double needs at most 17
  // shortest digits, so the array is large enough.
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  int exp = 0;
  // from_chars accepts a minus but not a plus, so the plus is stepped over.
  std::from_chars(p[1] == '+' ? p + 2 : p + 1, buf + n, exp);
  if (exp >= 0) {
    // The number of digits before the point. For 1234.5 the exponent is 3, so four digits go
    // before the point and one after; for 1e20 one digit is followed by 20 zeros.
    size_t whole = static_cast<size_t>(exp) + 1;
    if (nd <= whole) {
      out->append(digits, nd);
      out->append(whole - nd, '0');
    } else {
      out->append(digits, whole);
      out->push_back('.');
      out->append(digits + whole, nd - whole);
    }
  } else {
    out->append("0.");
    // 1.5e-04 has exponent -4, so three zeros follow the point and the result is 0.00015.
    out->append(static_cast<size_t>(-exp - 1), '0');
    out->append(digits, nd);
  }
  return true;
}

// ---- Writer ----

Writer::Writer(std::string* out, WriteOptions options) : out_(out), options_(options) {}

Result<void> Writer::status() const {
  if (failed_) return Fail(error_);
  return {};
}

void Writer::fail(Error e) {
  // Only the first error is kept. The public methods return early from then on, and what was
  // already written stays in the output.
  if (failed_) return;
  failed_ = true;
  error_ = std::move(e);
}

void Writer::newline(size_t depth) {
  out_->push_back('\n');
  out_->append(depth * static_cast<size_t>(options_.indent), ' ');
}

void Writer::beforeValue() {
  // The comma belonged before the key, so the value after it only clears the flag. In
  // {"a":1,"b":2} the comma is written when Key("b") arrives, not before the 2.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has no container to separate it from others.
  if (levels_.empty()) return;
  Level& l = levels_.back();
  if (l.has_items) out_->push_back(',');
  l.has_items = true;
  if (options_.indent > 0) newline(levels_.size());
}

void Writer::BeginObject() {
  if (failed_) return;
  // Must run before the push, so that the comma and has_items are settled in the parent's level
  // and not in the new one.
  beforeValue();
  out_->push_back('{');
  levels_.push_back(Level{true, false});
}

void Writer::BeginArray() {
  if (failed_) return;
  beforeValue();
  out_->push_back('[');
  levels_.push_back(Level{false, false});
}

void Writer::EndObject() {
  if (failed_) return;
  // Each End call needs an open container: levels_ must not be empty here.
  bool items = levels_.back().has_items;
  levels_.pop_back();
  // The level is already popped, so the closing brace lines up with the parent's depth. An empty
  // object stays {} on one line.
  if (items && options_.indent > 0) newline(levels_.size());
  out_->push_back('}');
}

void Writer::EndArray() {
  if (failed_) return;
  bool items = levels_.back().has_items;
  levels_.pop_back();
  if (items && options_.indent > 0) newline(levels_.size());
  out_->push_back(']');
}

void Writer::Key(std::string_view key) {
  if (failed_) return;
  beforeValue();
  AppendQuoted(out_, key, options_.escape_html);
  out_->push_back(':');
  if (options_.indent > 0) out_->push_back(' ');
  after_key_ = true;
}

void Writer::rawKey(const char* begin, const char* end) {
  // The key is a token that already has its quotes and escapes, so it is copied instead of being
  // quoted again. Raw has tested failed_ before the scan starts.
  beforeValue();
  appendRawToken(out_, begin, end, options_.escape_html);
  out_->push_back(':');
  if (options_.indent > 0) out_->push_back(' ');
  after_key_ = true;
}

void Writer::Null() {
  if (failed_) return;
  beforeValue();
  out_->append("null");
}

void Writer::Bool(bool b) {
  if (failed_) return;
  beforeValue();
  out_->append(b ? "true" : "false");
}

void Writer::Int(int64_t n) {
  if (failed_) return;
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_->append(buf, static_cast<size_t>(r.ptr - buf));
}

void Writer::Uint(uint64_t n) {
  if (failed_) return;
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_->append(buf, static_cast<size_t>(r.ptr - buf));
}

void Writer::Double(double d) {
  if (failed_) return;
  beforeValue();
  // The separator is already written by now, so a failure leaves an incomplete document; status
  // reports it.
  if (!AppendDouble(out_, d)) {
    fail(Error(Code::kInvalid, std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN"
                                                                           : d > 0       ? "+Inf"
                                                                                   : "-Inf")));
  }
}

void Writer::Number(std::string_view literal) {
  if (failed_) return;
  // Checked before beforeValue, so a bad literal does not even add a comma.
  if (!internal::isNumberLiteral(literal)) {
    fail(Error(Code::kInvalid, "json: invalid number literal \"" + std::string(literal) + "\""));
    return;
  }
  beforeValue();
  out_->append(literal);
}

void Writer::String(std::string_view s) {
  if (failed_) return;
  beforeValue();
  AppendQuoted(out_, s, options_.escape_html);
}

// Feeds the tokens of raw JSON through the writer, so raw text is laid out (compact or
// indented) like everything else.
struct Writer::RawSink {
  // ScanValue calls these methods in the order of the text, and the writer's own levels_ supplies
  // commas and indentation, so the spacing of the input is lost.
  Writer* w;
  void BeginObject(const char*) { w->BeginObject(); }
  void BeginArray(const char*) { w->BeginArray(); }
  void EndObject(const char*) { w->EndObject(); }
  void EndArray(const char*) { w->EndArray(); }
  bool StringToken(const char* base, const char* at, const char* end, bool is_key,
                   const char** after, internal::ScanError* err) {
    internal::StringScan s;
    if (!internal::scanString(base, at, end, &s, err)) return false;
    *after = s.end;
    if (is_key) {
      w->rawKey(at, s.end);
    } else {
      w->beforeValue();
      appendRawToken(w->out_, at, s.end, w->options_.escape_html);
    }
    return true;
  }
  void Number(const char* begin, const char* end) {
    w->beforeValue();
    w->out_->append(begin, static_cast<size_t>(end - begin));
  }
  void Literal(Kind, bool, const char* begin, const char* end) { Number(begin, end); }
};

void Writer::Raw(std::string_view json) {
  if (failed_) return;
  const char* b = json.data();
  const char* e = b + json.size();
  RawSink sink{this};
  internal::ScanError err;
  const char* after = nullptr;
  // Output is produced while scanning, so an error late in the text leaves the earlier tokens in
  // the output.
  if (!internal::ScanValue(b, b, e, sink, &after, &err)) {
    fail(internal::ScanErrorToError(err, false));
    return;
  }
  // Whitespace may follow the value; anything else is an error whose offset counts from the start
  // of the raw text.
  const char* rest = internal::skipSpace(after, e);
  if (rest != e) {
    fail(Error(Code::kInvalid, "invalid character " +
                                   internal::describeChar(static_cast<unsigned char>(*rest)) +
                                   " after top-level value at offset " + std::to_string(rest - b)));
  }
}

namespace {

std::string_view keyOf(const Node* n) { return std::string_view(n->key, n->key_len); }

}  // namespace

void Writer::writeNode(const Node* root) {
  // One open container. The explicit stack replaces recursion, so deep nesting does not use up the
  // call stack.
  struct Frame {
    const Node* node;
    uint32_t next;
    uint32_t count;
    size_t order;  // start of this object's sorted members in `sorted`, or SIZE_MAX
  };
  std::vector<Frame> stack;
  // Shared by all open objects: a nested object puts its members behind its parent's and removes
  // them when it closes. Frames keep an index rather than an iterator because the vector may
  // reallocate.
  std::vector<const Node*> sorted;
  // Writes a scalar, or opens a container and returns true when it has children to visit.
  auto open = [&](const Node* n) -> bool {
    switch (n->kind) {
      case Kind::kNull:
        Null();
        return false;
      case Kind::kBool:
        Bool(n->flags & internal::kFlagTrue);
        return false;
      case Kind::kString:
        String(std::string_view(n->str, n->size));
        return false;
      case Kind::kNumber: {
        std::string_view text(n->str, n->size);
        if (n->flags & internal::kFlagNonFinite) {
          fail(Error(Code::kInvalid, "json: unsupported value: " + std::string(text)));
        } else if (options_.float_numbers) {
          // The literal is re-read as a float64, so 1.50 becomes 1.5 and 1e2 becomes 100. The cast
          // only serves to make a handle; AsDouble does not change the node.
          auto d = internal::DocState::Handle(const_cast<Node*>(n), nullptr).AsDouble();
          if (!d) {
            fail(d.error());
          } else {
            Double(*d);
          }
        } else {
          // This branch writes to out_ directly, so it has to make the check that Null, String and
          // the others do themselves.
          if (failed_) return false;
          beforeValue();
          out_->append(text);
        }
        return false;
      }
      case Kind::kArray:
        BeginArray();
        if (n->size == 0) {
          EndArray();
          return false;
        }
        stack.push_back(Frame{n, 0, n->size, SIZE_MAX});
        return true;
      case Kind::kObject: {
        BeginObject();
        if (n->size == 0) {
          EndObject();
          return false;
        }
        Frame f{n, 0, n->size, SIZE_MAX};
        if (options_.sort_keys) {
          // A Go map: byte order, the last of duplicate keys written once.
          f.order = sorted.size();
          sorted.insert(sorted.end(), n->items, n->items + n->size);
          auto first = sorted.begin() + static_cast<std::ptrdiff_t>(f.order);
          // The sort must be stable: equal keys stay in document order, so the last of a run is
          // the last member in the document.
          std::stable_sort(first, sorted.end(),
                           [](const Node* a, const Node* b) { return keyOf(a) < keyOf(b); });
          size_t w = f.order;
          for (size_t i = f.order; i < sorted.size(); ++i) {
            // Skips a member when the next has the same key. For {"b":1,"a":2,"b":3} the sorted
            // list is a:2, b:1, b:3, and b:1 is dropped.
            if (i + 1 < sorted.size() && keyOf(sorted[i]) == keyOf(sorted[i + 1])) continue;
            sorted[w++] = sorted[i];
          }
          sorted.resize(w);
          // Taken after duplicates are removed, so it can be smaller than the node's size.
          f.count = static_cast<uint32_t>(w - f.order);
        }
        stack.push_back(f);
        return true;
      }
    }
    return false;
  };
  open(root);
  while (!stack.empty() && !failed_) {
    Frame& f = stack.back();
    if (f.next == f.count) {
      bool object = f.node->kind == Kind::kObject;
      // Nested objects have closed by now and removed their members, so the tail being cut off
      // belongs to this object.
      if (f.order != SIZE_MAX) sorted.resize(f.order);
      stack.pop_back();
      if (object)
        EndObject();
      else
        EndArray();
      continue;
    }
    const Node* child = f.order != SIZE_MAX ? sorted[f.order + f.next] : f.node->items[f.next];
    bool object = f.node->kind == Kind::kObject;
    ++f.next;  // before open(), which may grow the stack
    if (object) Key(keyOf(child));
    // f must not be used after this call, since a push may have moved the frames.
    open(child);
  }
}

void Writer::Write(Value v) {
  if (failed_) return;
  const Node* n = internal::DocState::NodeOf(v);
  // A missing value has no node and is written as null.
  if (!n) {
    Null();
    return;
  }
  writeNode(n);
}

Result<void> AppendJSON(std::string* out, Value v, const WriteOptions& options) {
  Writer w(out, options);
  w.Write(v);
  // On failure the text written so far stays in *out; the caller decides what to do with it. Write
  // below drops it along with its local string.
  return w.status();
}

Result<std::string> Write(Value v, const WriteOptions& options) {
  std::string out;
  ZUVO_TRY(AppendJSON(&out, v, options));
  return out;
}

Result<std::string> Compact(std::string_view raw, bool escape_html) {
  std::string out;
  // Enough for most input in one allocation; escaping for HTML can still exceed it, as each '<'
  // grows from one byte to six.
  out.reserve(raw.size());
  Writer w(&out, WriteOptions{.escape_html = escape_html});
  w.Raw(raw);
  ZUVO_TRY(w.status());
  return out;
}

namespace {

inline bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The closing quote of the string whose body starts at p (just past its opening quote).
const char* stringEnd(const char* p, const char* end) {
  for (;;) {
#if defined(__SSE2__)
    while (end - p >= 16) {
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('"')),
                                                _mm_cmpeq_epi8(b, _mm_set1_epi8('\\'))));
      if (mask != 0) {
        // p now stands on a quote or a backslash, so the byte loop below stops at once and the
        // tests after it decide which one it is.
        p += __builtin_ctz(static_cast<unsigned>(mask));
        break;
      }
      p += 16;
    }
#endif
    while (p < end && *p != '"' && *p != '\\') ++p;
    // Also reached when a backslash is the last byte and the skip of two went past it, so the
    // result stays within the text.
    if (p >= end) return end;
    if (*p == '"') return p;
    p += 2;  // an escape: the next byte is never the end of the string
  }
}

}  // namespace

void AppendCompactValid(std::string* out, std::string_view raw) {
  const char* p = raw.data();
  const char* end = p + raw.size();
  // The input is not validated here: it must already be well-formed JSON, because strings are told
  // from the rest only by their quotes.
  const char* run = p;  // start of the bytes not yet copied
  while (p < end) {
    char c = *p;
    if (c == '"') {
      // The whole string is stepped over, so spaces inside it stay in the current run.
      p = stringEnd(p + 1, end);
      if (p < end) ++p;
    } else if (isSpace(c)) {
      // For {"a b": 1} the run {"a b": is copied here, the space is passed over, and 1} is copied
      // by the append after the loop.
      out->append(run, static_cast<size_t>(p - run));
      while (p < end && isSpace(*p)) ++p;
      run = p;
    } else {
      ++p;
    }
  }
  out->append(run, static_cast<size_t>(end - run));
}

}  // namespace zuvo::json
