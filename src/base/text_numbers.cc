// strconv's integer and float parsing.
#include <charconv>
#include <limits>

#include "base/text.h"

namespace zuvo::text {
namespace {

// Syntax and range failures both carry Code::kInvalid, so only the message tells them apart. The
// input passes through Quote, so a raw newline in it shows up as \n.
Error numError(std::string_view fn, std::string_view num, std::string_view what) {
  return Error(Code::kInvalid, fmt::format("strconv.{}: parsing {}: {}", fn, Quote(num), what));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// strconv's underscoreOK: underscores only between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  // saw holds the kind of the previous character: '^' at the start, '0' for a digit or base
  // prefix, '_' for an underscore, '!' for the rest. An underscore needs '0' on both sides, so
  // 1_000.5 passes while _1, 1__0 and 1_.5 fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lowerASCII(s[1]) == 'b' || lowerASCII(s[1]) == 'o' || lowerASCII(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit here, which is what lets 0x_1p0 through.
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

// Only s is folded, so prefix must already be lower case.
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
  // A signed text never reaches the nan branch: "+nan" is compared with "infinity", matches
  // nothing and gives 0.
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
  // A partly spelled "infinity" counts as "inf": "infin" matches 5 letters and n drops to 3, which
  // ParseFloat then refuses because 3 is not the whole length.
  if (n > 3 && n < 8) n = 3;
  if (n == 3 || n == 8) {
    *out = sign * std::numeric_limits<double>::infinity();
    return nsign + n;
  }
  return 0;
}

// A float's syntax as strconv's readFloat reads it, with underscores removed.
struct FloatSyntax {
  // Stays false on each early return of readFloat; the other fields count only once it is true.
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
  // int_digits counts from the first nonzero digit up to the point, lead_zeros the zeros between
  // the point and the first nonzero digit. For 0.001 they are 0 and 2, which makes the magnitude
  // -2.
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
      // The cap keeps e below ten million however many digits follow, so it cannot overflow; clean
      // still receives them all for from_chars.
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

}  // namespace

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
  // The negative side reaches one further: -9223372036854775808 is accepted, 9223372036854775808
  // is not.
  const uint64_t max_val = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  for (char c : digits) {
    if (!isDigit(c)) return Fail(numError(kFn, s, "invalid syntax"));
    // kCutoff is the smallest n whose tenfold no longer fits in 64 bits, so this test guards the
    // multiplication and the next one guards adding the digit.
    if (n >= kCutoff) return Fail(numError(kFn, s, "value out of range"));
    uint64_t n1 = n * 10 + static_cast<uint64_t>(c - '0');
    if (n1 < n * 10) return Fail(numError(kFn, s, "value out of range"));
    n = n1;
  }
  if (n > max_val) return Fail(numError(kFn, s, "value out of range"));
  // 2^63 has no positive int64_t counterpart, and negating its cast would overflow, so the minimum
  // is returned directly.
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
  // from_chars takes neither a leading plus nor a 0x prefix, which is why clean lacks both; the
  // sign is put back at the end.
  auto [ptr, ec] =
      std::from_chars(begin, end, v, f.hex ? std::chars_format::hex : std::chars_format::general);
  // from_chars reports too large and too small with the same code, so the sign of magnitude
  // decides: 1e400 gives 1 + 400 = 401 and fails, 1e-400 gives 1 - 400 = -399 and becomes 0.
  if (ec == std::errc::result_out_of_range) {
    // Too large is Go's range error; too small rounds to zero without one.
    if (f.magnitude > 0) return Fail(numError(kFn, s, "value out of range"));
    v = 0;
  } else if (ec != std::errc() || ptr != end) {
    return Fail(numError(kFn, s, "invalid syntax"));
  }
  return f.neg ? -v : v;
}

}  // namespace zuvo::text
