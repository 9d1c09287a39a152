// Go's time.Duration text and the storage setting durations.
#include <limits>

#include "base/text.h"

namespace zuvo::text {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Writes the fraction v / 10^prec before `w` without trailing zeros (and without the dot when
// it is zero); returns v / 10^prec. As the time package's fmtFrac.
uint64_t fmtFrac(char* buf, size_t& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    // The buffer is filled from its end towards its start, with w at the first byte written, so
    // the lowest digits come first and trailing zeros are skipped until a nonzero one. For v =
    // 1500 and prec = 3 the two zeros are dropped, ".5" is written and 1 is returned.
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void fmtInt(char* buf, size_t& w, uint64_t v) {
  // The loop below writes no digit for zero, yet the "0" in "2h0m0s" is needed.
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// The size of the lowest int64, one more than the highest. Parsing allows it as a magnitude, and
// ParseDuration accepts it only with a minus sign.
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
  // No unit is zero nanoseconds long, so 0 can stand for an unknown unit.
  return 0;
}

// Consumes leading digits; false on overflow past 2^63.
bool leadingInt(std::string_view& s, uint64_t* x) {
  size_t i = 0;
  *x = 0;
  for (; i < s.size() && isDigit(s[i]); i++) {
    // Checked before multiplying: x * 10 then stays within 2^63, and adding a digit cannot wrap
    // the uint64_t before the second check.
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
    // Digits beyond the precision are still consumed, so that the unit is found right after them.
    // They leave both x and scale alone, which keeps x / scale the value of the fraction: ".25"
    // gives 25 and 100.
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

std::string FormatDuration(int64_t ns) {
  // Enough for the longest text, "-2562047h47m16.854775808s", which has 25 characters.
  char buf[32];
  size_t w = sizeof(buf);
  uint64_t u = static_cast<uint64_t>(ns);
  bool neg = ns < 0;
  // Negating as unsigned gives the right magnitude even for the lowest int64, which has no
  // positive counterpart.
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
      // The two bytes go in reversed, because the buffer is filled backwards; they read C2 B5 in
      // the result.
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
    // For 90.5 seconds this writes ".5" and leaves 90, which becomes 30 seconds and 1 minute:
    // "1m30.5s".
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
  // A lone zero needs no unit, and the sign is already gone, so "+0" and "-0" pass too.
  if (s == "0") return 0;
  if (s.empty()) return Fail(invalidDuration(orig));
  // Each round takes one number and its unit and adds them to d, so "1h30m" takes two rounds.
  // Units may come in any order and repeat.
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
    // Digits are required on at least one side of the dot: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return Fail(invalidDuration(orig));
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) i++;
    // The unit runs up to the next digit or dot, so an empty one means the number ended the text
    // or met a second dot, as in "1.5.2s".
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
    // Dividing the limit first keeps the multiplication below from wrapping.
    if (v > kDurationLimit / uu) return Fail(invalidDuration(orig));
    v *= uu;
    // For ".5h", frac is 5 and scale 10, so 5 * (3.6e12 / 10) adds 1.8e12 ns, half an hour.
    // Anything below a nanosecond is cut off.
    if (frac > 0) {
      // Double precision keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kDurationLimit) return Fail(invalidDuration(orig));
    }
    d += v;
    if (d > kDurationLimit) return Fail(invalidDuration(orig));
  }
  // Negated while unsigned, so that a magnitude of exactly 2^63 becomes the lowest int64 without
  // signed overflow.
  if (neg) return static_cast<int64_t>(0 - d);
  if (d > kDurationLimit - 1) return Fail(invalidDuration(orig));
  return static_cast<int64_t>(d);
}

// ---- Setting durations ----

std::string FormatSettingDuration(int64_t ns) {
  // Zero divides evenly by every unit and would otherwise come out as "0d".
  if (ns == 0) return "0";
  // Units are tried from the largest down, and the first that divides evenly wins: 48 hours give
  // "2d", 36 hours give "36h", and 90 seconds fall through to "1m30s".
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
  // No Go unit contains a 'd', so the first one ends the day count. A text that starts with 'd'
  // has no count and goes on to ParseDuration, which refuses it.
  if (dpos != std::string_view::npos && dpos > 0) {
    auto days = ParseFloat(t.substr(0, dpos));
    if (!days || !(*days >= 0 && *days <= kMaxSettingDays)) {
      return Failf(Code::kInvalid, "invalid duration {}", Quote(t));
    }
    // At the limit of 36500 days this is about 3.15e18 ns, which fits in an int64. Fractions
    // count: "1.5d" is 36 hours.
    days_ns = static_cast<int64_t>(*days * (86400.0 * 1e9));
    if (dpos == t.size() - 1) return days_ns;
    // For "1d12h" days_ns holds one day and "12h" remains to be parsed.
    rest = t.substr(dpos + 1);
  }
  auto d = ParseDuration(rest);
  // The sign is checked on the part after the days as well, so "1d-2h" is refused; the message
  // quotes that part only.
  if (!d || *d < 0)
    return Failf(Code::kInvalid, "invalid duration {}{}", Quote(rest), kSettingHint);
  // Compared by subtraction because days_ns + *d could itself overflow; days_ns is never negative
  // here.
  if (*d > std::numeric_limits<int64_t>::max() - days_ns) {
    return Fail(Code::kInvalid, "duration out of range");
  }
  return days_ns + *d;
}

Result<int64_t> SettingDurationFromSeconds(double seconds) {
  // Written as a negated range test because comparisons with NaN are false; testing for below or
  // above the range would let NaN through.
  if (!(seconds >= 0 && seconds <= kMaxSettingSeconds)) {
    return Fail(Code::kInvalid, "duration out of range");
  }
  double ns = seconds * 1e9;
  // The top of the range rounds to 2^63, one past int64; keep it at the largest value.
  constexpr double kTwo63 = 9223372036854775808.0;
  // Must come before the cast, since converting a double of 2^63 or more to int64_t is undefined.
  if (ns >= kTwo63) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(ns);
}

}  // namespace zuvo::text
