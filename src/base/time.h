// Points in time as Go's time.Time holds them: an instant with nanoseconds and a zone offset,
// formatted and parsed with Go's layouts ("2006-01-02T15:04:05Z07:00").
//
// Only base/clock reads the system time; this file converts and formats. Everything here is a
// value type or a pure function, safe on any thread. Local() consults the process's zone
// (localtime_r).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zuvo {

// A date and time of day as read on a clock in some zone.
struct CivilTime {
  int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nanosecond = 0;
  int weekday = 1;  // 0 = Sunday
  int yearday = 1;  // 1..366
};

// An instant (seconds since the Unix epoch plus nanoseconds) and the zone offset it is presented
// in. The default value is Go's zero time, 0001-01-01T00:00:00Z. Comparisons (==, <, ...) are of
// instants, as Go's Equal and Before: the same instant in two zones compares equal.
class Time {
 public:
  // Unix seconds of 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnix = -62135596800;

  Time() = default;
  // The instant sec + nsec (nsec may be outside 0..1e9; it is carried into the seconds).
  static Time Unix(int64_t sec, int64_t nsec = 0);
  static Time FromUnixNano(int64_t ns);
  static Time FromUnixMilli(int64_t ms);
  // The instant at which a clock `offset` seconds east of UTC shows `c` (weekday and yearday are
  // ignored). Fields are taken as given; month and day must be in range.
  static Time FromCivil(const CivilTime& c, int32_t offset = 0);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  // Seconds east of UTC.
  int32_t Offset() const { return offset_; }
  // Nanoseconds / milliseconds since the epoch; saturated outside the int64 range (Go's zero
  // time gives INT64_MIN).
  int64_t UnixNano() const;
  int64_t UnixMilli() const;

  Time UTC() const { return In(0); }
  // The same instant in the process's local zone.
  Time Local() const;
  Time In(int32_t offset) const {
    Time t = *this;
    t.offset_ = offset;
    return t;
  }
  // Go's Add and Sub: saturating at the ends of the range.
  Time Add(int64_t ns) const;
  Time Add(std::chrono::nanoseconds d) const { return Add(static_cast<int64_t>(d.count())); }
  int64_t Sub(const Time& u) const;
  // Go's Truncate: rounded down to a multiple of d since the zero time (d <= 0: unchanged).
  Time Truncate(int64_t d) const;
  // The date and time shown in this time's zone.
  CivilTime Civil() const;

  bool Equal(const Time& u) const { return sec_ == u.sec_ && nsec_ == u.nsec_; }
  bool Before(const Time& u) const { return *this < u; }
  bool After(const Time& u) const { return u < *this; }
  friend bool operator==(const Time& a, const Time& b) { return a.Equal(b); }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (a.sec_ != b.sec_) return a.sec_ <=> b.sec_;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// Go's layouts.
inline constexpr std::string_view kLayoutRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kLayoutRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view kLayoutHTTP = "Mon, 02 Jan 2006 15:04:05 GMT";
inline constexpr std::string_view kLayoutRFC850 = "Monday, 02-Jan-06 15:04:05 MST";
inline constexpr std::string_view kLayoutANSIC = "Mon Jan _2 15:04:05 2006";
inline constexpr std::string_view kLayoutLog = "2006/01/02 15:04:05";
inline constexpr std::string_view kLayoutDate = "2006-01-02";
inline constexpr std::string_view kLayoutIDTime = "20060102T150405";

// Go's Time.Format and time.Parse for the layout elements 2006 06 01 1 Jan January 02 2 _2 Mon
// Monday 15 03 3 04 4 05 5 PM pm MST, the -0700 / Z07:00 families and fractions (.000, .999,
// also with a comma). Parse takes UTC when the layout has no zone; a zone abbreviation (MST)
// reads as offset 0, "GMT+3" as +3h, and formats as "UTC" or "+0100" since names are not kept.
// Day-of-year elements are not supported. Parse errors (kInvalid) read as Go's: `parsing time
// "x" as "2006-01-02": cannot parse "x" as "2006"`, `parsing time "...": month out of range`.
std::string FormatTime(const Time& t, std::string_view layout);
Result<Time> ParseTime(std::string_view layout, std::string_view value);

// RFC 3339 with the fraction's trailing zeros dropped (none when zero) and the time's own
// offset, "Z" when it is 0: 2026-01-02T15:04:05.5+02:00.
std::string FormatRFC3339Nano(const Time& t);
// The same without the fraction.
std::string FormatRFC3339(const Time& t);
// time.Parse(time.RFC3339, s): a fraction of any length (beyond nine digits ignored), "Z" or
// +hh:mm, the offset kept; ranges checked (Feb 30 and month 13 are errors).
Result<Time> ParseRFC3339(std::string_view s);
// "2006/01/02 15:04:05" in the time's own zone, as the logger writes it.
std::string FormatLogTime(const Time& t);
// "2006-01-02" of the UTC date.
std::string FormatDateUTC(const Time& t);
// "20060102T150405" in UTC, the time layout of request ids, and its reading (exactly that
// layout; ranges checked).
std::string FormatIDTimeUTC(const Time& t);
Result<Time> ParseIDTimeUTC(std::string_view s);
// An HTTP date in any of the three forms HTTP allows, tried in this order as Go's
// http.ParseTime does: IMF-fixdate, RFC 850 (two-digit years 69-99 are 19xx, 00-68 20xx),
// asctime. The error is the last form's.
Result<Time> ParseHTTPDate(std::string_view s);
// IMF-fixdate in UTC ("Mon, 02 Jan 2006 15:04:05 GMT"), for Date and Last-Modified.
std::string FormatHTTPDate(const Time& t);

// Writes FormatRFC3339Nano(t), so test failures show readable times.
std::ostream& operator<<(std::ostream& os, const Time& t);

}  // namespace zuvo
