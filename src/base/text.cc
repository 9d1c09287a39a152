#include "base/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/text_unicode_tables.h"

namespace zuvo::text {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr unsigned char kRuneSelf = 0x80;

// ---- UTF-8 ----

// The valid range of a sequence's second byte, which depends on its first byte (this is what
// rules out overlong forms, surrogates and runes above U+10FFFF).
struct LeadInfo {
  int size;  // 0: not a valid first byte
  unsigned char lo, hi;
};

LeadInfo leadInfo(unsigned char b) {
  if (b < 0xC2) return {0, 0, 0};
  if (b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

void appendHexByte(std::string& out, std::string_view prefix, unsigned char b) {
  out.append(prefix);
  out.push_back(kLowerHex[b >> 4]);
  out.push_back(kLowerHex[b & 0xF]);
}

// ---- Unicode tables ----

template <typename Range>
const Range* findRange(const Range* table, size_t size, char32_t r) {
  const Range* end = table + size;
  const Range* it =
      std::upper_bound(table, end, r, [](char32_t v, const Range& x) { return v < x.lo; });
  if (it == table) return nullptr;
  --it;
  return r <= it->hi ? it : nullptr;
}

// The canonical member of r's simple case-folding class.
char32_t foldCanonical(char32_t r) {
  if (r < kRuneSelf) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  const internal::FoldRange* fr = findRange(internal::kFoldRanges, internal::kFoldRangesSize, r);
  if (fr == nullptr || (r - fr->lo) % fr->stride != 0) return r;
  return static_cast<char32_t>(static_cast<int64_t>(r) + fr->delta);
}

enum class CaseKind { kUpper, kLower };

char32_t mapCase(char32_t r, CaseKind kind) {
  if (r < kRuneSelf) {
    if (kind == CaseKind::kLower) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
    return (r >= 'a' && r <= 'z') ? r - 32 : r;
  }
  const internal::CaseRange* cr = findRange(internal::kCaseRanges, internal::kCaseRangesSize, r);
  if (cr == nullptr) return r;
  if (cr->stride == 0) {  // alternating pairs: even offsets upper case, odd lower case
    bool upper = (r - cr->lo) % 2 == 0;
    if (kind == CaseKind::kLower) return upper ? r + 1 : r;
    return upper ? r : r - 1;
  }
  if ((r - cr->lo) % cr->stride != 0) return r;
  int32_t delta = kind == CaseKind::kLower ? cr->lower : cr->upper;
  return static_cast<char32_t>(static_cast<int64_t>(r) + delta);
}

std::string mapRunes(std::string_view s, CaseKind kind) {
  bool ascii = std::all_of(s.begin(), s.end(),
                           [](char c) { return static_cast<unsigned char>(c) < kRuneSelf; });
  std::string out;
  out.reserve(s.size());
  if (ascii) {
    for (char c : s) out.push_back(static_cast<char>(mapCase(static_cast<unsigned char>(c), kind)));
    return out;
  }
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    AppendRune(out, mapCase(d.rune, kind));
    i += d.width;
  }
  return out;
}

// Escapes one rune inside a literal delimited by `quote`, as strconv's appendEscapedRune.
void appendEscapedRune(std::string& out, char32_t r, char quote) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    appendHexByte(out, "\\x", static_cast<unsigned char>(r));
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  int digits = r < 0x10000 ? 4 : 8;
  out += r < 0x10000 ? "\\u" : "\\U";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kLowerHex[(r >> shift) & 0xF]);
}

// ---- Numbers ----

Error numError(std::string_view fn, std::string_view num, std::string_view what) {
  return Error(Code::kInvalid, fmt::format("strconv.{}: parsing {}: {}", fn, Quote(num), what));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// strconv's underscoreOK: underscores only between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lowerASCII(s[1]) == 'b' || lowerASCII(s[1]) == 'o' || lowerASCII(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lowerASCII(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = lowerASCII(s[i]);
    if (isDigit(c) || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

size_t commonPrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  size_t n = 0;
  while (n < s.size() && n < prefix.size() && lowerASCII(s[n]) == prefix[n]) n++;
  return n;
}

// strconv's special(): "inf", "infinity" (signed) and "nan", any case; consumed length or 0.
size_t specialFloat(std::string_view s, double* out) {
  if (s.empty()) return 0;
  double sign = 1;
  size_t nsign = 0;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    nsign = 1;
    s.remove_prefix(1);
  } else if (lowerASCII(s[0]) == 'n') {
    if (commonPrefixLenIgnoreCase(s, "nan") == 3) {
      *out = std::numeric_limits<double>::quiet_NaN();
      return 3;
    }
    return 0;
  }
  size_t n = commonPrefixLenIgnoreCase(s, "infinity");
  if (n > 3 && n < 8) n = 3;
  if (n == 3 || n == 8) {
    *out = sign * std::numeric_limits<double>::infinity();
    return nsign + n;
  }
  return 0;
}

// A float's syntax as strconv's readFloat reads it, with underscores removed.
struct FloatSyntax {
  bool ok = false;
  bool hex = false;
  bool neg = false;
  std::string clean;      // without sign, prefix and underscores, for from_chars
  int64_t magnitude = 0;  // exponent of the leading digit, roughly: > 0 for huge values
};

FloatSyntax readFloat(std::string_view s) {
  FloatSyntax f;
  size_t i = 0;
  bool underscores = false;
  if (i >= s.size()) return f;
  if (s[i] == '+') {
    i++;
  } else if (s[i] == '-') {
    f.neg = true;
    i++;
  }
  char exp_char = 'e';
  if (i + 2 < s.size() && s[i] == '0' && lowerASCII(s[i + 1]) == 'x') {
    f.hex = true;
    exp_char = 'p';
    i += 2;
  }
  bool saw_dot = false, saw_digits = false, saw_nonzero = false;
  int64_t int_digits = 0, lead_zeros = 0;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
      f.clean.push_back('.');
      continue;
    }
    bool hex_digit = f.hex && lowerASCII(c) >= 'a' && lowerASCII(c) <= 'f';
    if (!isDigit(c) && !hex_digit) break;
    saw_digits = true;
    f.clean.push_back(c);
    if (c != '0') saw_nonzero = true;
    if (!saw_dot && saw_nonzero) int_digits++;
    if (saw_dot && !saw_nonzero) lead_zeros++;
  }
  if (!saw_digits) return f;
  int64_t e = 0;
  if (i < s.size() && lowerASCII(s[i]) == exp_char) {
    i++;
    if (i >= s.size()) return f;
    f.clean.push_back(exp_char);
    int64_t esign = 1;
    if (s[i] == '+') {
      i++;
    } else if (s[i] == '-') {
      i++;
      esign = -1;
      f.clean.push_back('-');
    }
    if (i >= s.size() || !isDigit(s[i])) return f;
    for (; i < s.size() && (isDigit(s[i]) || s[i] == '_'); i++) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      f.clean.push_back(s[i]);
      if (e < 1000000) e = e * 10 + (s[i] - '0');
    }
    e *= esign;
  } else if (f.hex) {
    return f;  // a hexadecimal float needs its exponent
  }
  if (i != s.size()) return f;
  if (underscores && !underscoreOK(s)) return f;
  int64_t digit_bits = f.hex ? 4 : 1;  // a hex digit moves a binary exponent by 4
  f.magnitude = (int_digits > 0 ? int_digits : -lead_zeros) * digit_bits + e;
  f.ok = true;
  return f;
}

// ---- Durations ----

// Writes the fraction v / 10^prec before `w` without trailing zeros (and without the dot when
// it is zero); returns v / 10^prec. As the time package's fmtFrac.
uint64_t fmtFrac(char* buf, size_t& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void fmtInt(char* buf, size_t& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

constexpr uint64_t kDurationLimit = uint64_t{1} << 63;

Error invalidDuration(std::string_view orig) {
  return Error(Code::kInvalid, "time: invalid duration " + internal::QuoteTimeText(orig));
}

int64_t unitOf(std::string_view u) {
  if (u == "ns") return kNanosecond;
  // "µs" with U+00B5 (micro sign) or U+03BC (Greek mu).
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return kMicrosecond;
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return 0;
}

// Consumes leading digits; false on overflow past 2^63.
bool leadingInt(std::string_view& s, uint64_t* x) {
  size_t i = 0;
  *x = 0;
  for (; i < s.size() && isDigit(s[i]); i++) {
    if (*x > kDurationLimit / 10) return false;
    *x = *x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (*x > kDurationLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading fraction digits; precision stops growing once it would overflow.
uint64_t leadingFraction(std::string_view& s, double* scale) {
  size_t i = 0;
  uint64_t x = 0;
  *scale = 1;
  bool overflow = false;
  for (; i < s.size() && isDigit(s[i]); i++) {
    if (overflow) continue;
    if (x > (kDurationLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kDurationLimit) {
      overflow = true;
      continue;
    }
    x = y;
    *scale *= 10;
  }
  s.remove_prefix(i);
  return x;
}

constexpr std::string_view kSettingHint = " (use e.g. \"14d\", \"36h\")";

}  // namespace

// ---- UTF-8 ----

DecodedRune DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < kRuneSelf) return {b0, 1};
  LeadInfo li = leadInfo(b0);
  if (li.size == 0 || s.size() - pos < static_cast<size_t>(li.size)) {
    // A truncated sequence is still one invalid byte.
    return {kRuneError, 1};
  }
  auto b1 = static_cast<unsigned char>(s[pos + 1]);
  if (b1 < li.lo || b1 > li.hi) return {kRuneError, 1};
  if (li.size == 2) return {static_cast<char32_t>((b0 & 0x1F) << 6 | (b1 & 0x3F)), 2};
  auto b2 = static_cast<unsigned char>(s[pos + 2]);
  if (!isContinuation(b2)) return {kRuneError, 1};
  if (li.size == 3) {
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F)), 3};
  }
  auto b3 = static_cast<unsigned char>(s[pos + 3]);
  if (!isContinuation(b3)) return {kRuneError, 1};
  return {
      static_cast<char32_t>((b0 & 0x07) << 18 | (b1 & 0x3F) << 12 | (b2 & 0x3F) << 6 | (b3 & 0x3F)),
      4};
}

DecodedRune DecodeLastRune(std::string_view s, size_t end) {
  end = std::min(end, s.size());
  if (end == 0) return {kRuneError, 0};
  size_t start = end - 1;
  auto last = static_cast<unsigned char>(s[start]);
  if (last < kRuneSelf) return {last, 1};
  size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && isContinuation(static_cast<unsigned char>(s[start]))) start--;
  DecodedRune d = DecodeRune(s.substr(0, end), start);
  if (start + d.width != end) return {kRuneError, 1};
  return d;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < kRuneSelf) {
      i++;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.width == 1) return false;
    i += d.width;
  }
  return true;
}

bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) i += DecodeRune(s, i).width;
  return n;
}

void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string EncodeRune(char32_t r) {
  std::string out;
  AppendRune(out, r);
  return out;
}

std::string ReplaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.width == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  return out;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_invalid = false;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.width == 1) {
      if (!in_invalid) out.append(replacement);
      in_invalid = true;
    } else {
      out.append(s.substr(i, d.width));
      in_invalid = false;
    }
    i += d.width;
  }
  return out;
}

// ---- Quoting ----

bool IsPrint(char32_t r) {
  if (r < kRuneSelf) return r >= 0x20 && r < 0x7F;
  return findRange(internal::kPrintRanges, internal::kPrintRangesSize, r) != nullptr;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (d.width == 1 && d.rune == kRuneError) {
      appendHexByte(out, "\\x", static_cast<unsigned char>(s[i]));
    } else {
      appendEscapedRune(out, d.rune, '"');
    }
    i += d.width;
  }
  out.push_back('"');
  return out;
}

std::string QuoteRune(char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  std::string out = "'";
  appendEscapedRune(out, r, '\'');
  out.push_back('\'');
  return out;
}

namespace internal {
std::string QuoteTimeText(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= kRuneSelf || c < ' ') {
      // Every byte of the rune (or the one invalid byte) in hex.
      size_t width = c < kRuneSelf ? 1 : std::max<size_t>(DecodeRune(s, i).width, 1);
      for (size_t j = 0; j < width; j++) {
        appendHexByte(out, "\\x", static_cast<unsigned char>(s[i + j]));
      }
      i += width;
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
    i++;
  }
  out.push_back('"');
  return out;
}
}  // namespace internal

// ---- Case and space ----

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    DecodedRune d = DecodeRune(s, start);
    if (!IsSpace(d.rune)) break;
    start += d.width;
  }
  size_t end = s.size();
  while (end > start) {
    DecodedRune d = DecodeLastRune(s, end);
    if (!IsSpace(d.rune)) break;
    end -= d.width;
  }
  return s.substr(start, end - start);
}

char32_t ToLower(char32_t r) { return mapCase(r, CaseKind::kLower); }
char32_t ToUpper(char32_t r) { return mapCase(r, CaseKind::kUpper); }
std::string ToLower(std::string_view s) { return mapRunes(s, CaseKind::kLower); }
std::string ToUpper(std::string_view s) { return mapRunes(s, CaseKind::kUpper); }

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    DecodedRune ra = DecodeRune(a, i);
    DecodedRune rb = DecodeRune(b, j);
    if (ra.rune != rb.rune && foldCanonical(ra.rune) != foldCanonical(rb.rune)) return false;
    i += ra.width;
    j += rb.width;
  }
  return i == a.size() && j == b.size();
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  size_t i = 0, j = 0;
  while (j < prefix.size()) {
    if (i >= s.size()) return false;
    DecodedRune rs = DecodeRune(s, i);
    DecodedRune rp = DecodeRune(prefix, j);
    if (rs.rune != rp.rune && foldCanonical(rs.rune) != foldCanonical(rp.rune)) return false;
    i += rs.width;
    j += rp.width;
  }
  return true;
}

// ---- Numbers ----

Result<int64_t> ParseInt(std::string_view s) {
  constexpr std::string_view kFn = "Atoi";
  if (s.empty()) return Fail(numError(kFn, s, "invalid syntax"));
  std::string_view digits = s;
  bool neg = false;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Fail(numError(kFn, s, "invalid syntax"));
  // As strconv: the magnitude is read as unsigned and the first overflow ends the reading, so an
  // over-long text with a bad byte after the overflow is a range error.
  constexpr uint64_t kCutoff = std::numeric_limits<uint64_t>::max() / 10 + 1;
  const uint64_t max_val = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  for (char c : digits) {
    if (!isDigit(c)) return Fail(numError(kFn, s, "invalid syntax"));
    if (n >= kCutoff) return Fail(numError(kFn, s, "value out of range"));
    uint64_t n1 = n * 10 + static_cast<uint64_t>(c - '0');
    if (n1 < n * 10) return Fail(numError(kFn, s, "value out of range"));
    n = n1;
  }
  if (n > max_val) return Fail(numError(kFn, s, "value out of range"));
  if (neg)
    return n == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                    : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

Result<double> ParseFloat(std::string_view s, ParseFloatOptions opts) {
  constexpr std::string_view kFn = "ParseFloat";
  double special = 0;
  size_t n = specialFloat(s, &special);
  if (n > 0) {
    if (n != s.size() || !opts.allow_non_finite) return Fail(numError(kFn, s, "invalid syntax"));
    return special;
  }
  FloatSyntax f = readFloat(s);
  if (!f.ok || (f.hex && !opts.allow_hex)) return Fail(numError(kFn, s, "invalid syntax"));
  double v = 0;
  const char* begin = f.clean.data();
  const char* end = begin + f.clean.size();
  auto [ptr, ec] =
      std::from_chars(begin, end, v, f.hex ? std::chars_format::hex : std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large is Go's range error; too small rounds to zero without one.
    if (f.magnitude > 0) return Fail(numError(kFn, s, "value out of range"));
    v = 0;
  } else if (ec != std::errc() || ptr != end) {
    return Fail(numError(kFn, s, "invalid syntax"));
  }
  return f.neg ? -v : v;
}

// ---- Durations ----

std::string FormatDuration(int64_t ns) {
  char buf[32];
  size_t w = sizeof(buf);
  uint64_t u = static_cast<uint64_t>(ns);
  bool neg = ns < 0;
  if (neg) u = 0 - u;
  if (u < static_cast<uint64_t>(kSecond)) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof(buf) - w);
    }
    if (u < static_cast<uint64_t>(kMicrosecond)) {
      buf[--w] = 'n';
    } else if (u < static_cast<uint64_t>(kMillisecond)) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 micro sign
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(buf, w, u, prec);
    fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = fmtFrac(buf, w, u, 9);
    fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

Result<int64_t> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return Fail(invalidDuration(orig));
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return Fail(invalidDuration(orig));
    size_t before = s.size();
    uint64_t v = 0;
    if (!leadingInt(s, &v)) return Fail(invalidDuration(orig));
    bool pre = before != s.size();
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      frac = leadingFraction(s, &scale);
      post = at != s.size();
    }
    if (!pre && !post) return Fail(invalidDuration(orig));
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) i++;
    if (i == 0) {
      return Failf(Code::kInvalid, "time: missing unit in duration {}",
                   internal::QuoteTimeText(orig));
    }
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    int64_t unit = unitOf(u);
    if (unit == 0) {
      return Failf(Code::kInvalid, "time: unknown unit {} in duration {}",
                   internal::QuoteTimeText(u), internal::QuoteTimeText(orig));
    }
    auto uu = static_cast<uint64_t>(unit);
    if (v > kDurationLimit / uu) return Fail(invalidDuration(orig));
    v *= uu;
    if (frac > 0) {
      // Double precision keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kDurationLimit) return Fail(invalidDuration(orig));
    }
    d += v;
    if (d > kDurationLimit) return Fail(invalidDuration(orig));
  }
  if (neg) return static_cast<int64_t>(0 - d);
  if (d > kDurationLimit - 1) return Fail(invalidDuration(orig));
  return static_cast<int64_t>(d);
}

// ---- Setting durations ----

std::string FormatSettingDuration(int64_t ns) {
  if (ns == 0) return "0";
  if (ns % kDay == 0) return fmt::format("{}d", ns / kDay);
  if (ns % kHour == 0) return fmt::format("{}h", ns / kHour);
  if (ns % kMinute == 0) return fmt::format("{}m", ns / kMinute);
  return FormatDuration(ns);
}

Result<int64_t> ParseSettingDuration(std::string_view s) {
  std::string_view t = TrimSpace(s);
  if (t.empty() || t == "0") return 0;
  int64_t days_ns = 0;
  std::string_view rest = t;
  size_t dpos = t.find('d');
  if (dpos != std::string_view::npos && dpos > 0) {
    auto days = ParseFloat(t.substr(0, dpos));
    if (!days || !(*days >= 0 && *days <= kMaxSettingDays)) {
      return Failf(Code::kInvalid, "invalid duration {}", Quote(t));
    }
    days_ns = static_cast<int64_t>(*days * (86400.0 * 1e9));
    if (dpos == t.size() - 1) return days_ns;
    rest = t.substr(dpos + 1);
  }
  auto d = ParseDuration(rest);
  if (!d || *d < 0)
    return Failf(Code::kInvalid, "invalid duration {}{}", Quote(rest), kSettingHint);
  if (*d > std::numeric_limits<int64_t>::max() - days_ns) {
    return Fail(Code::kInvalid, "duration out of range");
  }
  return days_ns + *d;
}

Result<int64_t> SettingDurationFromSeconds(double seconds) {
  if (!(seconds >= 0 && seconds <= kMaxSettingSeconds)) {
    return Fail(Code::kInvalid, "duration out of range");
  }
  double ns = seconds * 1e9;
  // The top of the range rounds to 2^63, one past int64; keep it at the largest value.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (ns >= kTwo63) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(ns);
}

}  // namespace zuvo::text
