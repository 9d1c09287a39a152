// Go's layout-driven time formatting and parsing.
#include <algorithm>
#include <array>

#include "base/text.h"
#include "base/time.h"

namespace zuvo {
namespace {

// The index is the month less one: appendStd subtracts 1 and parseStd adds it back.
constexpr std::array<std::string_view, 12> kLongMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 12> kShortMonthNames = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Index 0 is Sunday, to match CivilTime::weekday.
constexpr std::array<std::string_view, 7> kLongDayNames = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 7> kShortDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                            "Thu", "Fri", "Sat"};

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// A month outside 1..12 yields 0 instead of an index outside kDays. ParseTime uses the result as
// the upper bound for the day.
int daysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && isLeap(year)) return 29;
  return kDays[month - 1];
}

// ---- Layout elements, as Go's nextStdChunk splits a layout ----

enum class Std {
  // No element left; the chunk is literal text to its end.
  kNone,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  // The ISO8601 elements, spelled with a Z in the layout, write "Z" for offset 0; the Num ones
  // below write a sign and digits for that too.
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTZ,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  // kFracSecond0 writes a fixed number of digits, kFracSecond9 drops trailing zeros and may write
  // nothing.
  kFracSecond0,
  kFracSecond9,
};

// One step through a layout: literal text, the element that follows it, and the rest still to be
// split. The views point into the layout string, so a chunk must not outlive it.
struct Chunk {
  std::string_view prefix;
  Std std = Std::kNone;
  std::string_view suffix;
  // Length of the digit run without the separator, set for the two fraction elements alone: .000
  // gives 3.
  int frac_digits = 0;
  char frac_sep = '.';
};

bool startsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
bool isDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Finds the leftmost element and splits the layout around it. Inside a case a longer spelling is
// tried before a shorter one it begins with; with "2" tested before "2006", a year would split
// into a day and the literal "006".
Chunk nextStdChunk(std::string_view layout) {
  // substr stops at the end of the layout, so a word that would run past it compares unequal and
  // needs no length check.
  auto at = [&](size_t i, std::string_view word) { return layout.substr(i, word.size()) == word; };
  auto chunk = [&](size_t i, Std std, size_t len) {
    return Chunk{layout.substr(0, i), std, layout.substr(i + len)};
  };
  for (size_t i = 0; i < layout.size(); i++) {
    switch (layout[i]) {
      case 'J':
        if (at(i, "Jan")) {
          if (at(i, "January")) return chunk(i, Std::kLongMonth, 7);
          // A lowercase letter after the three makes it part of a word: "Janet" stays literal. The
          // weekday test below does the same for "Month".
          if (!startsWithLower(layout.substr(i + 3))) return chunk(i, Std::kMonth, 3);
        }
        break;
      case 'M':
        if (at(i, "Mon")) {
          if (at(i, "Monday")) return chunk(i, Std::kLongWeekDay, 6);
          if (!startsWithLower(layout.substr(i + 3))) return chunk(i, Std::kWeekDay, 3);
        }
        if (at(i, "MST")) return chunk(i, Std::kTZ, 3);
        break;
      case '0':
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr Std kStd0x[] = {Std::kZeroMonth,  Std::kZeroDay,    Std::kZeroHour12,
                                           Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
          // The second digit picks the element: "03" is index 2, kZeroHour12. A 0 followed by
          // anything but 1 to 6 is literal.
          return chunk(i, kStd0x[layout[i + 1] - '1'], 2);
        }
        break;
      case '1':
        if (at(i, "15")) return chunk(i, Std::kHour, 2);
        // A 1 without a 5 after it is the month wherever it stands, so "10" in a layout is a month
        // followed by a literal 0.
        return chunk(i, Std::kNumMonth, 1);
      case '2':
        if (at(i, "2006")) return chunk(i, Std::kLongYear, 4);
        return chunk(i, Std::kDay, 1);
      case '_':
        if (at(i, "_2")) {
          // "_2006" is a literal underscore and a year.
          if (at(i + 1, "2006"))
            return Chunk{layout.substr(0, i + 1), Std::kLongYear, layout.substr(i + 5)};
          return chunk(i, Std::kUnderDay, 2);
        }
        break;
      case '3':
        return chunk(i, Std::kHour12, 1);
      case '4':
        return chunk(i, Std::kMinute, 1);
      case '5':
        return chunk(i, Std::kSecond, 1);
      case 'P':
        if (at(i, "PM")) return chunk(i, Std::kPM, 2);
        break;
      case 'p':
        if (at(i, "pm")) return chunk(i, Std::kpm, 2);
        break;
      case '-':
        // The forms with seconds come before the ones they extend, and "-07" is last because the
        // other four begin with it. The Z forms follow the same order.
        if (at(i, "-070000")) return chunk(i, Std::kNumSecondsTZ, 7);
        if (at(i, "-07:00:00")) return chunk(i, Std::kNumColonSecondsTZ, 9);
        if (at(i, "-0700")) return chunk(i, Std::kNumTZ, 5);
        if (at(i, "-07:00")) return chunk(i, Std::kNumColonTZ, 6);
        if (at(i, "-07")) return chunk(i, Std::kNumShortTZ, 3);
        break;
      case 'Z':
        if (at(i, "Z070000")) return chunk(i, Std::kISO8601SecondsTZ, 7);
        if (at(i, "Z07:00:00")) return chunk(i, Std::kISO8601ColonSecondsTZ, 9);
        if (at(i, "Z0700")) return chunk(i, Std::kISO8601TZ, 5);
        if (at(i, "Z07:00")) return chunk(i, Std::kISO8601ColonTZ, 6);
        if (at(i, "Z07")) return chunk(i, Std::kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        // The fraction is a run of one repeated digit. In ".002" a digit follows the zeros, so the
        // dot is literal and the scan goes on to find the day element "02".
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) j++;
          // Only a fraction when the run of digits ends here.
          if (!isDigitAt(layout, j)) {
            Chunk c{layout.substr(0, i), ch == '0' ? Std::kFracSecond0 : Std::kFracSecond9,
                    layout.substr(j)};
            c.frac_digits = static_cast<int>(j - (i + 1));
            c.frac_sep = layout[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  // The prefix is the whole remaining layout, and kNone is what ends the loops in FormatTime and
  // ParseTime.
  return Chunk{layout, Std::kNone, {}};
}

// ---- Formatting ----

void appendInt(std::string& b, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    b.push_back('-');
    // Negated as unsigned, because INT64_MIN has no positive counterpart in int64_t.
    u = 0 - u;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  for (int i = n; i < width; i++) b.push_back('0');
  while (n > 0) b.push_back(buf[--n]);
}

void appendNano(std::string& b, int32_t nanosec, const Chunk& c) {
  bool trim = c.std == Std::kFracSecond9;
  size_t n = static_cast<size_t>(std::clamp(c.frac_digits, 0, 9));
  // With a trimmed fraction, zero nanoseconds write nothing at all, the separator included.
  if (trim && (n == 0 || nanosec == 0)) return;
  char digits[9];
  // Fills all nine places from the right, so leading zeros survive: 5000000 becomes "005000000",
  // and a layout of three places shows .005.
  for (int i = 8; i >= 0; i--) {
    digits[i] = static_cast<char>('0' + nanosec % 10);
    nanosec /= 10;
  }
  if (trim) {
    while (n > 0 && digits[n - 1] == '0') n--;
    // Places beyond the layout's are cut, not rounded, so 400000 ns under .999 leaves no digit,
    // and the separator must be dropped as well.
    if (n == 0) return;
  }
  b.push_back(c.frac_sep);
  b.append(digits, n);
}

void appendZone(std::string& b, int32_t offset, Std std) {
  // Hours and minutes are split from the absolute minute count: offset -19800 gives -330, then
  // "-", 330 / 60 = 5 and 330 % 60 = 30.
  int32_t zone = offset / 60;  // minutes
  int32_t abs_offset = offset;
  if (zone < 0) {
    b.push_back('-');
    zone = -zone;
    abs_offset = -abs_offset;
  } else {
    b.push_back('+');
  }
  appendInt(b, zone / 60, 2);
  bool colon = std == Std::kISO8601ColonTZ || std == Std::kNumColonTZ ||
               std == Std::kISO8601ColonSecondsTZ || std == Std::kNumColonSecondsTZ;
  if (colon) b.push_back(':');
  // The short forms show hours alone, so an offset of +05:30 appears as +05.
  if (std != Std::kNumShortTZ && std != Std::kISO8601ShortTZ) appendInt(b, zone % 60, 2);
  bool seconds = std == Std::kISO8601SecondsTZ || std == Std::kNumSecondsTZ ||
                 std == Std::kNumColonSecondsTZ || std == Std::kISO8601ColonSecondsTZ;
  if (seconds) {
    if (colon) b.push_back(':');
    appendInt(b, abs_offset % 60, 2);
  }
}

// Writes the element of c. The fields in ct are already shifted to the zone, so offset serves just
// the zone elements. The name lookups index without a check and need month in 1..12 and weekday in
// 0..6, as Civil() delivers them.
void appendStd(std::string& b, const Chunk& c, const CivilTime& ct, int32_t offset) {
  switch (c.std) {
    case Std::kNone:
      break;
    case Std::kYear:
      appendInt(b, ct.year % 100, 2);
      break;
    case Std::kLongYear:
      appendInt(b, ct.year, 4);
      break;
    case Std::kMonth:
      b += kShortMonthNames[ct.month - 1];
      break;
    case Std::kLongMonth:
      b += kLongMonthNames[ct.month - 1];
      break;
    case Std::kNumMonth:
      appendInt(b, ct.month, 0);
      break;
    case Std::kZeroMonth:
      appendInt(b, ct.month, 2);
      break;
    case Std::kWeekDay:
      b += kShortDayNames[ct.weekday];
      break;
    case Std::kLongWeekDay:
      b += kLongDayNames[ct.weekday];
      break;
    case Std::kDay:
      appendInt(b, ct.day, 0);
      break;
    case Std::kUnderDay:
      if (ct.day < 10) b.push_back(' ');
      appendInt(b, ct.day, 0);
      break;
    case Std::kZeroDay:
      appendInt(b, ct.day, 2);
      break;
    case Std::kHour:
      appendInt(b, ct.hour, 2);
      break;
    case Std::kHour12:
    case Std::kZeroHour12: {
      // Midnight and noon both leave 0 and are shown as 12; hour 13 shows as 1.
      int hr = ct.hour % 12;
      if (hr == 0) hr = 12;
      appendInt(b, hr, c.std == Std::kZeroHour12 ? 2 : 0);
      break;
    }
    case Std::kMinute:
      appendInt(b, ct.minute, 0);
      break;
    case Std::kZeroMinute:
      appendInt(b, ct.minute, 2);
      break;
    case Std::kSecond:
      appendInt(b, ct.second, 0);
      break;
    case Std::kZeroSecond:
      appendInt(b, ct.second, 2);
      break;
    case Std::kPM:
      b += ct.hour >= 12 ? "PM" : "AM";
      break;
    case Std::kpm:
      b += ct.hour >= 12 ? "pm" : "am";
      break;
    case Std::kISO8601TZ:
    case Std::kISO8601SecondsTZ:
    case Std::kISO8601ShortTZ:
    case Std::kISO8601ColonTZ:
    case Std::kISO8601ColonSecondsTZ:
      if (offset == 0) {
        b.push_back('Z');
        break;
      }
      appendZone(b, offset, c.std);
      break;
    case Std::kNumTZ:
    case Std::kNumSecondsTZ:
    case Std::kNumShortTZ:
    case Std::kNumColonTZ:
    case Std::kNumColonSecondsTZ:
      appendZone(b, offset, c.std);
      break;
    case Std::kTZ:
      // Zone names are not kept: UTC by name, any other zone by its offset.
      if (offset == 0) {
        b += "UTC";
      } else {
        appendZone(b, offset, Std::kNumTZ);
      }
      break;
    case Std::kFracSecond0:
    case Std::kFracSecond9:
      appendNano(b, ct.nanosecond, c);
      break;
  }
}

// ---- Parsing ----

Error parseError(std::string_view layout, std::string_view value, std::string_view layout_elem,
                 std::string_view value_elem, std::string_view message) {
  using text::internal::QuoteTimeText;
  // An empty message selects the long form, which quotes the element and the text that failed to
  // match. A given message ignores both and is put right after the quoted value, so it has to
  // bring its own colon.
  if (message.empty()) {
    return Error(
        Code::kInvalid,
        fmt::format("parsing time {} as {}: cannot parse {} as {}", QuoteTimeText(value),
                    QuoteTimeText(layout), QuoteTimeText(value_elem), QuoteTimeText(layout_elem)));
  }
  return Error(Code::kInvalid, fmt::format("parsing time {}{}", QuoteTimeText(value), message));
}

// The time package's leadingInt: leading digits, false past 2^63.
bool leadingInt(std::string_view& s, uint64_t* x) {
  *x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    // Tested before multiplying, which keeps the product within uint64_t. On failure s is not
    // advanced, since the digits are removed after the whole run has been read.
    if (*x > (uint64_t{1} << 63) / 10) return false;
    *x = *x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (*x > (uint64_t{1} << 63)) return false;
  }
  s.remove_prefix(i);
  return true;
}

// The time package's atoi: an optional sign and digits, nothing else ("" and "+" read as 0).
bool timeAtoi(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t q = 0;
  // Text left after the digits fails the conversion, so "12a" is rejected and not read as 12.
  if (!leadingInt(s, &q) || !s.empty()) return false;
  *out = neg ? -static_cast<int64_t>(q) : static_cast<int64_t>(q);
  return true;
}

// One or two digits (exactly two when fixed).
bool getnum(std::string_view& s, bool fixed, int* out) {
  // Takes two digits whenever two are there, so a layout "1" also reads "07". A third digit stays
  // in s for whatever the layout has next. The result is within 0..99.
  if (!isDigitAt(s, 0)) return false;
  if (!isDigitAt(s, 1)) {
    if (fixed) return false;
    *out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  *out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// Compares letters without regard to ASCII case by setting the bit in which the cases differ. b
// must be at least as long as a. The check for a..z rejects other pairs that differ in that bit
// alone, such as '[' and '{'.
bool matchFold(std::string_view a, std::string_view b) {
  for (size_t i = 0; i < a.size(); i++) {
    char c1 = a[i], c2 = b[i];
    if (c1 != c2) {
      c1 |= 'a' - 'A';
      c2 |= 'a' - 'A';
      if (c1 != c2 || c1 < 'a' || c1 > 'z') return false;
    }
  }
  return true;
}

// Returns the index of the name that value starts with and removes it; -1 leaves value as it was.
// The first match is enough, because no name in a table is the beginning of another in the same
// table.
template <size_t N>
int lookupName(const std::array<std::string_view, N>& tab, std::string_view& value) {
  for (size_t i = 0; i < N; i++) {
    if (value.size() >= tab[i].size() && matchFold(value.substr(0, tab[i].size()), tab[i])) {
      value.remove_prefix(tab[i].size());
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::string_view cutSpace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

// Matches the literal `prefix`; a space in it matches any run of spaces (at least one).
bool skipLiteral(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // A value that is used up also satisfies a space, so spaces at the end of the layout need
      // nothing in the value. Any other literal after them then fails below.
      if (!value.empty() && value[0] != ' ') return false;
      prefix = cutSpace(prefix);
      value = cutSpace(value);
      continue;
    }
    // On a mismatch value stays at the differing character, and ParseTime quotes the text from
    // there in its error.
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// Reads ".ddd" (nbytes including the separator) as nanoseconds; beyond nine digits ignored.
bool parseNanoseconds(std::string_view value, size_t nbytes, int32_t* ns, bool* range_err) {
  if (value.empty() || (value[0] != '.' && value[0] != ',')) return false;
  // The separator and nine digits make ten bytes; digits after them are dropped, not rounded.
  if (nbytes > 10) nbytes = 10;
  int64_t v = 0;
  if (!timeAtoi(value.substr(1, nbytes - 1), &v)) return false;
  // timeAtoi accepts a sign, so ".-50" read under the layout ".000" arrives here as -50 and
  // becomes a range error.
  if (v < 0) {
    *range_err = true;
    return true;
  }
  // Scales by the missing places: ".5" has nbytes 2, so 5 is multiplied by 10 eight times and
  // gives 500000000.
  for (size_t i = nbytes; i < 10; i++) v *= 10;
  *ns = static_cast<int32_t>(v);
  return true;
}

// Returns the length of a sign and hour count at the start of value, such as the "+3" in "GMT+3",
// or 0 when there is no usable one.
size_t parseSignedOffset(std::string_view value) {
  if (value.empty() || (value[0] != '-' && value[0] != '+')) return 0;
  std::string_view rest = value.substr(1);
  uint64_t x = 0;
  // leadingInt also succeeds without reading a digit; the size comparison catches such a bare
  // sign.
  if (!leadingInt(rest, &x) || rest.size() == value.size() - 1) return 0;
  // Above 12 the count is not taken as part of the zone: "GMT+13" reads as "GMT", and "+13" is
  // left for the rest of the layout to match.
  if (x > 12) return 0;
  return value.size() - rest.size();
}

// Go's parseTimeZone: the length of a zone abbreviation at the start of value, or 0.
size_t parseTimeZone(std::string_view value) {
  if (value.size() < 3) return 0;
  // These contain a lowercase letter, so the count of capitals below would miss them.
  if (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST") return 4;
  if (value.substr(0, 3) == "GMT")
    return 3 + (value.size() > 3 ? parseSignedOffset(value.substr(3)) : 0);
  if (value[0] == '+' || value[0] == '-') return parseSignedOffset(value);
  // Counting goes up to six, one more than the longest name accepted, so a longer word is rejected
  // instead of being cut to five letters.
  size_t upper = 0;
  while (upper < 6 && upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') upper++;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      // Three capitals pass as they are, but four must end in T or be WITA, and five must end in
      // T: "CEST" is a zone, "ABCD" is not.
      return (value[3] == 'T' || value.substr(0, 4) == "WITA") ? 4 : 0;
    case 5:
      return value[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

// What parseStd has gathered so far. Elements may come in any order, so checks and adjustments
// that involve several fields wait until ParseTime has read the whole value.
struct ParseState {
  int64_t year = 0;
  // -1 means the layout had no such element, and ParseTime then puts 1. A day read as 0 stays
  // distinct from that and is rejected.
  int month = -1, day = -1, hour = 0, minute = 0, second = 0;
  int32_t nsec = 0;
  bool pm_set = false, am_set = false;
  bool utc = false;          // "Z" or "UTC" seen
  int32_t zone_offset = -1;  // a numeric offset; -1: none
  // This flag, not the value, tells whether an offset was read, since "-00:00:01" is itself the
  // offset -1.
  bool zone_offset_set = false;
  // A view into the value being parsed, so it lasts no longer than the caller's string.
  std::string_view zone_name;
};

// Reads one layout element from value. Returns false for a malformed value; sets `range` to
// the name of a field that is out of range.
bool parseStd(const Chunk& c, std::string_view layout_rest, std::string_view& value, ParseState& st,
              std::string_view* range) {
  // Elements consume what they match from the front of value. An out of range field can still
  // return true, so the caller has to look at range as well as the result.
  switch (c.std) {
    case Std::kNone:
      return true;
    case Std::kYear: {
      if (value.size() < 2) return false;
      int64_t y = 0;
      if (!timeAtoi(value.substr(0, 2), &y)) return false;
      value.remove_prefix(2);
      st.year = y >= 69 ? y + 1900 : y + 2000;
      return true;
    }
    case Std::kLongYear: {
      // The digit test keeps out a sign, which timeAtoi would accept: "-123" is not a year.
      if (value.size() < 4 || !isDigitAt(value, 0)) return false;
      int64_t y = 0;
      bool ok = timeAtoi(value.substr(0, 4), &y);
      value.remove_prefix(4);
      st.year = y;
      return ok;
    }
    case Std::kMonth:
    case Std::kLongMonth: {
      int m = c.std == Std::kMonth ? lookupName(kShortMonthNames, value)
                                   : lookupName(kLongMonthNames, value);
      if (m < 0) return false;
      st.month = m + 1;
      return true;
    }
    case Std::kNumMonth:
    case Std::kZeroMonth:
      if (!getnum(value, c.std == Std::kZeroMonth, &st.month)) return false;
      if (st.month <= 0 || st.month > 12) *range = "month";
      return true;
    case Std::kWeekDay:
      return lookupName(kShortDayNames, value) >= 0;  // read but not checked against the date
    case Std::kLongWeekDay:
      return lookupName(kLongDayNames, value) >= 0;
    case Std::kDay:
    case Std::kUnderDay:
    case Std::kZeroDay:
      // The padding space may already be gone: in "Jan _2" the literal space before the element
      // matches a whole run of spaces in skipLiteral.
      if (c.std == Std::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
      // Any one- or two-digit day; checked against the month at the end.
      return getnum(value, c.std == Std::kZeroDay, &st.day);
    case Std::kHour:
      // Unlike the zero-padded elements, "15" also reads a single digit, so "7:04" fits the layout
      // "15:04".
      if (!getnum(value, false, &st.hour)) return false;
      if (st.hour < 0 || st.hour >= 24) *range = "hour";
      return true;
    case Std::kHour12:
    case Std::kZeroHour12:
      if (!getnum(value, c.std == Std::kZeroHour12, &st.hour)) return false;
      // Hour 0 is accepted here; ParseTime makes it 12 if a PM was read.
      if (st.hour < 0 || st.hour > 12) *range = "hour";
      return true;
    case Std::kMinute:
    case Std::kZeroMinute:
      if (!getnum(value, c.std == Std::kZeroMinute, &st.minute)) return false;
      if (st.minute < 0 || st.minute >= 60) *range = "minute";
      return true;
    case Std::kSecond:
    case Std::kZeroSecond: {
      if (!getnum(value, c.std == Std::kZeroSecond, &st.second)) return false;
      if (st.second < 0 || st.second >= 60) {
        *range = "second";
        return true;
      }
      // A fraction the layout does not ask for is still read.
      if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && isDigitAt(value, 1)) {
        // When the layout's next element is a fraction, the digits are left for it. Otherwise they
        // are consumed here, which is how ParseRFC3339 accepts "05.5" although its layout names no
        // fraction.
        Std next = nextStdChunk(layout_rest).std;
        if (next == Std::kFracSecond0 || next == Std::kFracSecond9) return true;
        // Counts bytes from the separator; it and the first digit were checked above.
        size_t n = 2;
        while (isDigitAt(value, n)) n++;
        bool range_err = false;
        bool ok = parseNanoseconds(value, n, &st.nsec, &range_err);
        if (range_err) *range = "fractional second";
        value.remove_prefix(n);
        return ok;
      }
      return true;
    }
    case Std::kPM:
    case Std::kpm: {
      if (value.size() < 2) return false;
      std::string_view p = value.substr(0, 2);
      value.remove_prefix(2);
      // The case has to agree with the layout: "PM" takes PM or AM, "pm" takes pm or am, and "Pm"
      // matches neither.
      bool upper = c.std == Std::kPM;
      if (p == (upper ? "PM" : "pm")) {
        st.pm_set = true;
      } else if (p == (upper ? "AM" : "am")) {
        st.am_set = true;
      } else {
        return false;
      }
      return true;
    }
    case Std::kISO8601TZ:
    case Std::kISO8601SecondsTZ:
    case Std::kISO8601ShortTZ:
    case Std::kISO8601ColonTZ:
    case Std::kISO8601ColonSecondsTZ:
      // "Z" is accepted for this family alone. Without it the text is read like the numeric forms,
      // which is why the case falls through.
      if (!value.empty() && value[0] == 'Z') {
        value.remove_prefix(1);
        st.utc = true;
        return true;
      }
      [[fallthrough]];
    case Std::kNumTZ:
    case Std::kNumShortTZ:
    case Std::kNumColonTZ:
    case Std::kNumSecondsTZ:
    case Std::kNumColonSecondsTZ: {
      std::string_view sign, hh, mm, ss = "00";
      switch (c.std) {
        case Std::kISO8601ColonTZ:
        case Std::kNumColonTZ:
          // Positions are fixed: in "+05:30" the sign is at 0, the hours at 1, the colon at 3 and
          // the minutes at 4.
          if (value.size() < 6 || value[3] != ':') return false;
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2);
          value.remove_prefix(6);
          break;
        case Std::kNumShortTZ:
        case Std::kISO8601ShortTZ:
          if (value.size() < 3) return false;
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = "00";
          value.remove_prefix(3);
          break;
        case Std::kISO8601ColonSecondsTZ:
        case Std::kNumColonSecondsTZ:
          if (value.size() < 9 || value[3] != ':' || value[6] != ':') return false;
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2),
          ss = value.substr(7, 2);
          value.remove_prefix(9);
          break;
        case Std::kISO8601SecondsTZ:
        case Std::kNumSecondsTZ:
          if (value.size() < 7) return false;
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2),
          ss = value.substr(5, 2);
          value.remove_prefix(7);
          break;
        default:
          if (value.size() < 5) return false;
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2);
          value.remove_prefix(5);
          break;
      }
      int hr = 0, mi = 0, se = 0;
      // Each part must be two digits. Parts the shape lacks were set to "00", so they pass the
      // same test and add nothing.
      bool ok = getnum(hh, true, &hr) && getnum(mm, true, &mi) && getnum(ss, true, &se);
      // Offsets of 24 hours or 60 minutes occur in the wild, so the bounds are inclusive.
      if (hr > 24) *range = "time zone offset hour";
      if (mi > 60) *range = "time zone offset minute";
      if (se > 60) *range = "time zone offset second";
      // "+05:30" gives (5 * 60 + 30) * 60 = 19800 seconds; a minus sign then negates the whole
      // sum, seconds included.
      int32_t off = (hr * 60 + mi) * 60 + se;
      if (sign[0] == '-') {
        off = -off;
      } else if (sign[0] != '+') {
        ok = false;
      }
      st.zone_offset = off;
      st.zone_offset_set = true;
      return ok;
    }
    case Std::kTZ: {
      // Sets utc and not zone_name, so it takes precedence over a numeric offset that the layout
      // may also contain.
      if (value.substr(0, 3) == "UTC") {
        value.remove_prefix(3);
        st.utc = true;
        return true;
      }
      size_t n = parseTimeZone(value);
      if (n == 0) return false;
      st.zone_name = value.substr(0, n);
      value.remove_prefix(n);
      return true;
    }
    case Std::kFracSecond0: {
      // The fixed form takes as many digits as the layout shows: ".000" needs four bytes with the
      // separator, and ".5" at the end of the value is too short.
      size_t ndigit = 1 + static_cast<size_t>(c.frac_digits);
      if (value.size() < ndigit) return false;
      bool range_err = false;
      bool ok = parseNanoseconds(value, ndigit, &st.nsec, &range_err);
      if (range_err) *range = "fractional second";
      value.remove_prefix(ndigit);
      return ok;
    }
    case Std::kFracSecond9: {
      if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !isDigitAt(value, 1)) {
        return true;  // the fraction is optional
      }
      // Takes every digit present, however many 9s the layout has.
      size_t i = 0;
      while (isDigitAt(value, i + 1)) i++;
      bool range_err = false;
      bool ok = parseNanoseconds(value, 1 + i, &st.nsec, &range_err);
      if (range_err) *range = "fractional second";
      value.remove_prefix(1 + i);
      return ok;
    }
  }
  return false;
}

}  // namespace

// ---- Layouts ----

std::string FormatTime(const Time& t, std::string_view layout) {
  // The fields are computed once, in t's own zone. Each round of the loop then writes a literal
  // and an element and goes on with the rest of the layout.
  CivilTime ct = t.Civil();
  std::string b;
  b.reserve(layout.size() + 10);
  while (!layout.empty()) {
    Chunk c = nextStdChunk(layout);
    b += c.prefix;
    if (c.std == Std::kNone) break;
    appendStd(b, c, ct, t.Offset());
    layout = c.suffix;
  }
  return b;
}

Result<Time> ParseTime(std::string_view layout, std::string_view value) {
  // The loop eats its way through layout and value, while errors quote both in full.
  const std::string_view alayout = layout, avalue = value;
  ParseState st;
  while (true) {
    Chunk c = nextStdChunk(layout);
    // The element's own spelling is what lies between prefix and suffix: "-01-02" splits into "-",
    // "01" and "-02". Errors name it.
    std::string_view std_str =
        layout.substr(c.prefix.size(), layout.size() - c.prefix.size() - c.suffix.size());
    if (!skipLiteral(value, c.prefix))
      return Fail(parseError(alayout, avalue, c.prefix, value, ""));
    if (c.std == Std::kNone) {
      if (!value.empty()) {
        return Fail(parseError(alayout, avalue, "", value,
                               ": extra text: " + text::internal::QuoteTimeText(value)));
      }
      break;
    }
    layout = c.suffix;
    // parseStd may advance value before it finds a fault, so the start of the element is kept for
    // the error text.
    std::string_view hold = value;
    std::string_view range;
    bool ok = parseStd(c, layout, value, st, &range);
    // Looked at before ok, so for an offset like "x25:00", wrong in sign and in hours, the range
    // message is the one returned.
    if (!range.empty()) {
      return Fail(
          parseError(alayout, avalue, std_str, value, fmt::format(": {} out of range", range)));
    }
    if (!ok) return Fail(parseError(alayout, avalue, std_str, hold, ""));
  }
  // Done after the loop because the marker may come before the hour. 3 PM becomes 15, 12 PM stays
  // 12 and 12 AM becomes 0.
  if (st.pm_set && st.hour < 12) {
    st.hour += 12;
  } else if (st.am_set && st.hour == 12) {
    st.hour = 0;
  }
  if (st.month < 0) st.month = 1;
  if (st.day < 0) st.day = 1;
  // Has to wait for month and year: February 29 passes for 2024 and fails for 2023. A year missing
  // from the layout counts as 0, which isLeap treats as a leap year.
  if (st.day < 1 || st.day > daysIn(st.month, st.year)) {
    return Fail(parseError(alayout, avalue, "", value, ": day out of range"));
  }
  CivilTime ct;
  ct.year = st.year;
  ct.month = st.month;
  ct.day = st.day;
  ct.hour = st.hour;
  ct.minute = st.minute;
  ct.second = st.second;
  ct.nanosecond = st.nsec;
  // The zone is settled in order of preference: "Z" or "UTC", then a numeric offset, then an
  // abbreviation, and UTC if none was read.
  if (st.utc) return Time::FromCivil(ct, 0);
  if (st.zone_offset_set) return Time::FromCivil(ct, st.zone_offset);
  if (!st.zone_name.empty()) {
    // An abbreviation's offset is unknown here; "GMT+3" carries its own.
    int32_t offset = 0;
    if (st.zone_name.size() > 3 && st.zone_name.substr(0, 3) == "GMT") {
      int64_t h = 0;
      // parseSignedOffset has limited the count to 12 hours, so the product fits: "GMT+3" gives
      // 10800.
      if (timeAtoi(st.zone_name.substr(3), &h)) offset = static_cast<int32_t>(h * 3600);
    }
    return Time::FromCivil(ct, offset);
  }
  return Time::FromCivil(ct, 0);
}

std::string FormatRFC3339Nano(const Time& t) { return FormatTime(t, kLayoutRFC3339Nano); }
std::string FormatRFC3339(const Time& t) { return FormatTime(t, kLayoutRFC3339); }
Result<Time> ParseRFC3339(std::string_view s) { return ParseTime(kLayoutRFC3339, s); }
std::string FormatLogTime(const Time& t) { return FormatTime(t, kLayoutLog); }
// Shifted to offset 0 first, which can change the day: 2026-01-02T00:30:00+02:00 gives 2026-01-01.
std::string FormatDateUTC(const Time& t) { return FormatTime(t.UTC(), kLayoutDate); }
std::string FormatIDTimeUTC(const Time& t) { return FormatTime(t.UTC(), kLayoutIDTime); }
// The layout has no zone element, so the result has offset 0, in agreement with what
// FormatIDTimeUTC writes.
Result<Time> ParseIDTimeUTC(std::string_view s) { return ParseTime(kLayoutIDTime, s); }
// "GMT" is literal text in this layout and would be written for any offset; the shift to UTC is
// what makes it true.
std::string FormatHTTPDate(const Time& t) { return FormatTime(t.UTC(), kLayoutHTTP); }

Result<Time> ParseHTTPDate(std::string_view s) {
  // Each attempt starts again from the whole of s. This layout demands a literal "GMT", while the
  // RFC 850 one reads a zone abbreviation and the last has no zone, which means UTC.
  Result<Time> t = ParseTime(kLayoutHTTP, s);
  if (t) return t;
  t = ParseTime(kLayoutRFC850, s);
  if (t) return t;
  return ParseTime(kLayoutANSIC, s);
}
}  // namespace zuvo
