/*
 * Checks the Time type, its formatters and its parsers against fixed instants and exact texts,
 * then against generated input. Most tests walk a table of rows, with a trace that names the
 * failing row, and stop at a failed parse before its value is read. Expected values follow Go's
 * time package, down to the wording of parse errors. The zone test changes the process-wide TZ
 * variable and puts it back. The sweep at the end joins random field texts and requires that
 * whatever parses also formats back to the same instant and offset.
 */
#include "base/time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace zuvo {
namespace {

// The int64_t factor makes the product 64-bit: 3600 * 1000000000 is 3.6e12, far beyond a 32-bit
// int.
constexpr int64_t kHourNs = 3600 * int64_t{1000000000};

// A default Time is midnight UTC on 1 January of year 1, not the Unix epoch. That is about 62
// billion seconds before 1970, or 6.2e19 nanoseconds, which exceeds the int64_t range of about
// 9.2e18, so UnixNano clamps to the minimum.
TEST(TimeTest, ZeroTimeIsGoZero) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.UnixNano(), std::numeric_limits<int64_t>::min());  // saturated
  EXPECT_TRUE(zero.In(3600).IsZero());                              // the instant, not the zone
  EXPECT_FALSE(Time::Unix(0).IsZero());
  CivilTime c = zero.Civil();
  EXPECT_EQ(c.year, 1);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(c.weekday, 1);  // a Monday
  auto parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->IsZero());
}

// Seconds round down and the nanosecond part stays in 0 to 999999999, also before the epoch. So -1
// ns is second -1 plus 999999999 ns, and -1500 ms is second -2 plus 500000000 ns.
TEST(TimeTest, UnixConversions) {
  Time t = Time::FromUnixNano(-1);
  EXPECT_EQ(t.Unix(), -1);
  EXPECT_EQ(t.Nanosecond(), 999999999);
  EXPECT_EQ(t.UnixNano(), -1);
  EXPECT_EQ(FormatRFC3339Nano(t), "1969-12-31T23:59:59.999999999Z");
  Time m = Time::FromUnixMilli(-1500);
  EXPECT_EQ(m.Unix(), -2);
  EXPECT_EQ(m.Nanosecond(), 500000000);
  EXPECT_EQ(m.UnixMilli(), -1500);
  // Nanoseconds of a full second or more carry over: 2500000000 adds 2 to the 5 seconds and leaves
  // 500000000.
  EXPECT_EQ(Time::Unix(5, 2500000000).Unix(), 7);
  EXPECT_EQ(Time::Unix(5, 2500000000).Nanosecond(), 500000000);
}

TEST(TimeTest, AddSubTruncateAndCompare) {
  // The sum has to carry: 900 ms plus 200 ms is 1100 ms, so the second goes from 1000 to 1001 and
  // 100000000 ns remain.
  Time a = Time::Unix(1000, 900000000);
  Time b = a.Add(std::chrono::milliseconds(200));
  EXPECT_EQ(b.Unix(), 1001);
  EXPECT_EQ(b.Nanosecond(), 100000000);
  EXPECT_EQ(b.Sub(a), 200000000);
  EXPECT_EQ(a.Sub(b), -200000000);
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  // A plain integer passed to Add counts nanoseconds. 1000.9 s less 1000 s leaves 0.9 s, whose
  // whole second is 0.
  EXPECT_EQ(a.Add(-1000 * int64_t{1000000000}).Unix(), 0);
  // Sub saturates like Go's.
  EXPECT_EQ(Time::Unix(0).Sub(Time()), std::numeric_limits<int64_t>::max());
  // With the operands swapped the difference is negative, so it clamps at the other end of the
  // range.
  EXPECT_EQ(Time().Sub(Time::Unix(0)), std::numeric_limits<int64_t>::min());
  // The same instant in two zones is equal.
  EXPECT_EQ(a, a.In(7200));
  // Truncate counts from the zero time, not from the zone's midnight.
  Time t = *ParseRFC3339("2026-03-04T05:06:07.5+01:00");
  // The instant is 04:06:07.5 UTC, cut to 04:00 UTC and shown as 05:00 because the result keeps
  // its +01:00 offset.
  EXPECT_EQ(FormatRFC3339Nano(t.Truncate(kHourNs)), "2026-03-04T05:00:00+01:00");
  // A 24-hour step lands on midnight UTC. Without the UTC() call the same instant would print as
  // 01:00:00+01:00.
  EXPECT_EQ(FormatRFC3339Nano(t.Truncate(24 * kHourNs).UTC()), "2026-03-04T00:00:00Z");
  // A zero step leaves the time as it is, fraction included, rather than dividing by zero.
  EXPECT_EQ(FormatRFC3339Nano(t.Truncate(0)), FormatRFC3339Nano(t));
  // This is half a second before the epoch. Truncation goes to the earlier second, -1, where
  // rounding toward the epoch would give 0.
  Time before_epoch = Time::Unix(-1, 500000000);
  EXPECT_EQ(before_epoch.Truncate(1000000000).Unix(), -1);
  EXPECT_EQ(before_epoch.Truncate(1000000000).Nanosecond(), 0);
}

// Runs each instant through both formatters. The nano form prints just the fraction digits that
// matter and none for a whole second, while the plain form cuts the fraction without rounding.
TEST(TimeTest, FormatRFC3339) {
  struct Case {
    const char* name;
    Time t;
    const char* nano;
    const char* plain;
  };
  // 1136214245 is 2006-01-02T15:04:05Z. At +07:00 it reads 22:04:05, and at -(5 * 3600 + 1800)
  // seconds, which is -05:30, it reads 09:34:05.
  const Case cases[] = {
      {"epoch", Time::Unix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"nine digits", Time::Unix(1136214245, 123456789).In(7 * 3600),
       "2006-01-02T22:04:05.123456789+07:00", "2006-01-02T22:04:05+07:00"},
      {"trailing zeros dropped", Time::Unix(1136214245, 500000000).In(-(5 * 3600 + 1800)),
       "2006-01-02T09:34:05.5-05:30", "2006-01-02T09:34:05-05:30"},
      {"one nanosecond", Time::Unix(1136214245, 1), "2006-01-02T15:04:05.000000001Z",
       "2006-01-02T15:04:05Z"},
      // Minutes truncate toward zero, so the sign of a sub-minute offset is lost, as in Go.
      {"offset under a minute", Time::Unix(0).In(-30), "1969-12-31T23:59:30+00:00",
       "1969-12-31T23:59:30+00:00"},
      {"year 9999", *ParseRFC3339("9999-12-31T23:59:59Z"), "9999-12-31T23:59:59Z",
       "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, since the expectations in the loop share their
    // source lines.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatRFC3339(c.t), c.plain);
  }
}

// Accepted input is wider than strict RFC 3339. Each row checks the instant, the nanoseconds and
// the offset separately, because a wrong offset can hide behind a right instant.
TEST(TimeTest, ParseRFC3339Accepts) {
  struct Case {
    const char* in;
    int64_t unix;
    int32_t nsec;
    int32_t offset;
  };
  // The local reading minus the offset gives the instant: 22:04:05 at +07:00 and 10:04:05 at
  // -05:00 are both 15:04:05 UTC. An offset of 24 hours is still allowed, so 3 January
  // 00:04:05+24:00 is 2 January 00:04:05 UTC, or 1136160245.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", 1136214245, 0, 0},
      {"2006-01-02T22:04:05.123456789+07:00", 1136214245, 123456789, 25200},
      {"2006-01-02T10:04:05.5-05:00", 1136214245, 500000000, -18000},
      {"2006-01-02T15:04:05.1Z", 1136214245, 100000000, 0},
      {"2006-01-02T15:04:05,25Z", 1136214245, 250000000, 0},          // comma too
      {"2006-01-02T15:04:05.1234567891Z", 1136214245, 123456789, 0},  // extra digits cut
      {"2006-01-02T15:04:05+00:00", 1136214245, 0, 0},
      {"2006-01-02T15:04:05-00:00", 1136214245, 0, 0},
      {"2006-01-02T5:04:05Z", 1136178245, 0, 0},  // one-digit hour
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0},
      {"2006-01-03T00:04:05+24:00", 1136160245, 0, 86400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    // The assertion ends the test on failure, so the lines below never dereference an empty
    // result.
    ASSERT_TRUE(t.has_value()) << t.error().message;
    EXPECT_EQ(t->Unix(), c.unix);
    EXPECT_EQ(t->Nanosecond(), c.nsec);
    EXPECT_EQ(t->Offset(), c.offset);
  }
  // The offset is kept, so the text comes back as it was.
  EXPECT_EQ(FormatRFC3339Nano(*ParseRFC3339("2026-07-01T12:00:00.25+02:00")),
            "2026-07-01T12:00:00.25+02:00");
}

// Pins the full error text and the code for refused input. Callers may show these messages, so a
// change of wording counts as a failure here.
TEST(TimeTest, ParseRFC3339Refuses) {
  struct Case {
    const char* in;
    const char* err;
  };
  // Messages come in two shapes. Text that matches the layout but holds an impossible value names
  // the field, as in "day out of range". Text that departs from the layout quotes the layout, the
  // unread rest of the input and the element expected there. Leftover text after a complete time
  // is reported as extra. In the last row the input holds the single byte 0xff, while the raw
  // string expects the four characters of its escaped form.
  const Case cases[] = {
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2006-02-30T00:00:00Z", R"(parsing time "2006-02-30T00:00:00Z": day out of range)"},
      {"2006-04-31T00:00:00Z", R"(parsing time "2006-04-31T00:00:00Z": day out of range)"},
      {"2006-13-01T00:00:00Z", R"(parsing time "2006-13-01T00:00:00Z": month out of range)"},
      {"2006-00-01T00:00:00Z", R"(parsing time "2006-00-01T00:00:00Z": month out of range)"},
      {"2006-01-02T24:00:00Z", R"(parsing time "2006-01-02T24:00:00Z": hour out of range)"},
      {"2006-01-02T15:60:00Z", R"(parsing time "2006-01-02T15:60:00Z": minute out of range)"},
      {"2006-01-02T15:04:60Z", R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
      {"2006-01-02 15:04:05Z",
       R"(parsing time "2006-01-02 15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " )"
       R"(15:04:05Z" as "T")"},
      {"2006-01-02T15:04:05",
       R"(parsing time "2006-01-02T15:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse )"
       R"("" as "Z07:00")"},
      {"2006-01-02T15:04:05+0700",
       R"(parsing time "2006-01-02T15:04:05+0700" as "2006-01-02T15:04:05Z07:00": cannot parse )"
       R"("+0700" as "Z07:00")"},
      {"2006-01-02T15:04:05z",
       R"(parsing time "2006-01-02T15:04:05z" as "2006-01-02T15:04:05Z07:00": cannot parse )"
       R"("z" as "Z07:00")"},
      {"2006-1-02T15:04:05Z",
       R"(parsing time "2006-1-02T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse )"
       R"("1-02T15:04:05Z" as "01")"},
      {"206-01-02T15:04:05Z",
       R"(parsing time "206-01-02T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse )"
       R"("206-01-02T15:04:05Z" as "2006")"},
      {"2006-01-02T15:04:05Zjunk",
       R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2006-01-02T15:04:05+25:00",
       R"(parsing time "2006-01-02T15:04:05+25:00": time zone offset hour out of range)"},
      {"2006-01-02T15:04:05.Z",
       R"(parsing time "2006-01-02T15:04:05.Z" as "2006-01-02T15:04:05Z07:00": cannot parse )"
       R"(".Z" as "Z07:00")"},
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2006-01-02T15:04:05\xff",
       R"(parsing time "2006-01-02T15:04:05\xff" as "2006-01-02T15:04:05Z07:00": cannot parse )"
       R"("\xff" as "Z07:00")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    // error() may be read once the result is known to hold no value.
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message, c.err);
    EXPECT_EQ(t.error().code, Code::kInvalid);
  }
}

TEST(TimeTest, OtherLayouts) {
  Time t = Time::Unix(1136214245, 7).In(3600);  // 2006-01-02 16:04:05 +01:00
  // The log format prints the time in its own offset, hence 16 hours. The date, ID and HTTP
  // formats convert to UTC first and give 15 hours or the UTC day.
  EXPECT_EQ(FormatLogTime(t), "2006/01/02 16:04:05");
  // 1136246399 is 23:59:59 UTC on 2 January, the last second of that day, so using the +01:00
  // offset would print the wrong date.
  EXPECT_EQ(FormatDateUTC(Time::Unix(1136246399).In(3600)), "2006-01-02");  // 01:00 next day local
  EXPECT_EQ(FormatIDTimeUTC(t), "20060102T150405");
  EXPECT_EQ(FormatHTTPDate(t), "Mon, 02 Jan 2006 15:04:05 GMT");
  // The "_2" pads a one-digit day with a space, and 7 ns shows as .000 because milliseconds are
  // cut. A zone known by offset alone has no abbreviation, so MST prints as +0100.
  EXPECT_EQ(FormatTime(t, "Jan _2 3:04PM .000 -0700 MST Monday"),
            "Jan  2 4:04PM .000 +0100 +0100 Monday");
  EXPECT_EQ(FormatTime(Time::Unix(1136214245), "MST 06 January"), "UTC 06 January");

  // The ID form carries no zone and is read as UTC. Month 13, 30 February and a trailing character
  // are each refused.
  auto id = ParseIDTimeUTC("20060102T150405");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->Unix(), 1136214245);
  EXPECT_FALSE(ParseIDTimeUTC("20061302T150405").has_value());
  EXPECT_FALSE(ParseIDTimeUTC("20060230T150405").has_value());
  EXPECT_FALSE(ParseIDTimeUTC("20060102T150405x").has_value());

  // Fields missing from the layout start at zero and a missing zone means UTC, so the seconds
  // below come back as 00 with a Z.
  auto minute = ParseTime("2006-01-02T15:04", "2026-01-31T23:59");
  ASSERT_TRUE(minute.has_value());
  EXPECT_EQ(FormatRFC3339(*minute), "2026-01-31T23:59:00Z");
  auto date = ParseTime(kLayoutDate, "2026-02-28");
  ASSERT_TRUE(date.has_value());
  EXPECT_EQ(FormatRFC3339(*date), "2026-02-28T00:00:00Z");
}

// Covers the three date forms that HTTP allows: IMF-fixdate, the older form with a two-digit year,
// and the C asctime form, which has no zone and is read as UTC.
TEST(TimeTest, ParseHTTPDateForms) {
  struct Case {
    const char* in;
    std::optional<int64_t> unix;
  };
  // The weekday must be a valid name but is not compared with the date: 16 November 1994 was a
  // Wednesday and the row saying Sun passes. GMT+1 moves the instant back by 3600 seconds, as a
  // local time ahead of UTC does.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 16 08:49:37 1994", 784111777 + 10 * 86400},
      {"Sunday, 06-Nov-05 08:49:37 GMT", 1131266977},  // 00-68: 20xx
      {"Thursday, 06-Nov-69 08:49:37 GMT", -4806623},  // 69-99: 19xx
      {"sun, 06 nov 1994 08:49:37 GMT", 784111777},    // names in any case
      {"Sunday, 06-Nov-94 08:49:37 GMT+1", 784111777 - 3600},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},  // IMF-fixdate says GMT
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseHTTPDate(c.in);
    // An empty optional in the row means the text must be refused.
    if (!c.unix) {
      EXPECT_FALSE(t.has_value());
      continue;
    }
    ASSERT_TRUE(t.has_value()) << t.error().message;
    EXPECT_EQ(t->Unix(), *c.unix);
  }
}

TEST(TimeTest, LocalUsesProcessZone) {
  const char* old = getenv("TZ");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  // A POSIX rule needs no zone files: CET, with summer time from the last Sunday of March.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  // The C library rereads TZ here. Both Local() calls must come between this and the restore,
  // while the test zone is in force.
  tzset();
  Time winter = Time::Unix(1767225600).Local();  // 2026-01-01T00:00:00Z
  Time summer = Time::Unix(1782864000).Local();  // 2026-07-01T00:00:00Z
  // An unset TZ is different from an empty one, so the two cases are restored differently.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // The offsets were fixed when Local() ran, so restoring the zone does not disturb them. Midnight
  // UTC reads 01:00 in winter and 02:00 in summer.
  EXPECT_EQ(winter.Offset(), 3600);
  EXPECT_EQ(FormatRFC3339(winter), "2026-01-01T01:00:00+01:00");
  EXPECT_EQ(summer.Offset(), 7200);
  EXPECT_EQ(FormatLogTime(summer), "2026/07/01 02:00:00");
}

}  // namespace
}  // namespace zuvo

namespace zuvo {
namespace {

// Most generated strings have the right shape, yet enough are broken to reach the refusals as
// well.
TEST(TimeSweepTest, ParsedTimesFormatBack) {
  // Each field from a few right forms (the first `good`) and, one time in four, any form.
  struct Field {
    std::vector<std::string_view> options;
    // Counts the leading options that are well formed; it must not exceed the size of the list.
    size_t good;
  };
  // The fields stand in text order and are simply joined. Good forms can still combine into a date
  // that does not exist, such as 02 with 30, so a refusal is not a failure.
  const std::vector<Field> fields = {
      {{"2006", "0001", "9999", "2024", "0000", "20x6", "206"}, 4},
      {{"-", " ", "--"}, 1},
      {{"01", "02", "12", "13", "00", "1"}, 3},
      {{"-"}, 1},
      {{"01", "28", "29", "30", "31", "00", "1"}, 5},
      {{"T", "t", " "}, 1},
      {{"00", "23", "5", "24"}, 3},
      {{":"}, 1},
      {{"00", "59", "60"}, 2},
      {{":"}, 1},
      {{"00", "59", "60", "5"}, 2},
      {{"", ".5", ",5", ".123456789", ".1234567891", ".", ".x"}, 5},
      {{"Z", "+00:00", "-07:00", "+05:30", "+24:00", "+24:60", "+25:00", "z", "", "+0700", "Zx",
        "\xff"},
       6},
  };
  // The fixed seed yields the same 5000 strings on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  int parsed = 0;
  for (int i = 0; i < 5000; i++) {
    std::string s;
    for (const Field& f : fields) {
      size_t n = rng() % 4 == 0 ? f.options.size() : f.good;
      s += f.options[rng() % n];
    }
    (void)ParseHTTPDate(s);
    (void)ParseIDTimeUTC(s);
    // The HTTP and ID parsers above get the same text just to run on odd input; their results are
    // not checked.
    auto t = ParseRFC3339(s);
    if (!t) continue;
    parsed++;
    SCOPED_TRACE(s);
    // An offset of 24 hours and 60 minutes is 90000 seconds, more than the 86400 allowed here. It
    // would print as +25:00, which the parser refuses.
    if (std::abs(t->Offset()) > 24 * 3600) continue;  // "+24:60" has no RFC 3339 form
    auto again = ParseRFC3339(FormatRFC3339Nano(*t));
    ASSERT_TRUE(again.has_value()) << FormatRFC3339Nano(*t);
    EXPECT_EQ(*again, *t);
    // Equality compares instants alone, so the offset needs its own check.
    EXPECT_EQ(again->Offset(), t->Offset());
    CivilTime c = t->Civil();
    // Civil fields do not identify an instant without their offset, so both go back in.
    EXPECT_EQ(Time::FromCivil(c, t->Offset()), *t);
  }
  EXPECT_GT(parsed, 100);  // the sweep must exercise the success path
}

}  // namespace
}  // namespace zuvo
