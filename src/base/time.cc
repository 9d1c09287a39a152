/*
 * Converts between instants, held as Unix seconds plus nanoseconds, and calendar fields, and does
 * saturating arithmetic on them. Unix() carries nanoseconds into 0..999999999 and the other
 * factories go through it; Add() restores that range itself, and the comparisons in the header
 * depend on it. FromCivil() and Civil() are opposite paths through the day-number helpers, the
 * zone offset subtracted on the way in and added on the way out.
 */
#include "base/time.h"

#include <time.h>

#include <limits>
#include <ostream>

namespace zuvo {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int32_t kNanosPerSecond32 = 1000000000;

// Rounds toward negative infinity where / truncates toward zero, so instants before 1970 fall in
// the right day: floorDiv(-1, 86400) is -1, not 0.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last. 1970-01-01 becomes y 1969, era 4,
  // yoe 369, mp 10, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  int64_t era = floorDiv(y, 400);
  int64_t yoe = y - era * 400;
  int64_t mp = (m + 9) % 12;
  int64_t doy = (153 * mp + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  int64_t era = floorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term keeps day 146096, the final one
  // of an era, in year 399 instead of 400.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) {
    // Addition overflows only when both operands have the same sign, so b's sign tells which end
    // was passed.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

int64_t clampToInt64(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

// ---- Time ----

Time Time::Unix(int64_t sec, int64_t nsec) {
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    int64_t carry = floorDiv(nsec, kNanosPerSecond);
    sec = saturatingAdd(sec, carry);
    nsec -= carry * kNanosPerSecond;
  }
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.offset_ = 0;
  return t;
}

Time Time::FromUnixNano(int64_t ns) { return Unix(0, ns); }

Time Time::FromUnixMilli(int64_t ms) {
  return Unix(floorDiv(ms, 1000), (ms - floorDiv(ms, 1000) * 1000) * 1000000);
}

Time Time::FromCivil(const CivilTime& c, int32_t offset) {
  int64_t days = daysFromCivil(c.year, c.month, c.day);
  int64_t secs = days * kSecondsPerDay + c.hour * 3600 + c.minute * 60 + c.second - offset;
  Time t = Unix(secs, c.nanosecond);
  t.offset_ = offset;
  return t;
}

int64_t Time::UnixNano() const {
  return clampToInt64(static_cast<__int128>(sec_) * kNanosPerSecond + nsec_);
}

int64_t Time::UnixMilli() const {
  return clampToInt64(static_cast<__int128>(sec_) * 1000 + nsec_ / 1000000);
}

Time Time::Local() const {
  time_t tt = static_cast<time_t>(sec_);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return UTC();
  return In(static_cast<int32_t>(tm.tm_gmtoff));
}

Time Time::Add(int64_t ns) const {
  // Quotient and remainder share ns's sign, so the nanosecond sum lies between -999999999 and
  // 1999999998: it fits int32_t, and one carry or borrow is enough.
  int64_t dsec = ns / kNanosPerSecond;
  int32_t nsec = nsec_ + static_cast<int32_t>(ns % kNanosPerSecond);
  if (nsec >= kNanosPerSecond32) {
    dsec++;
    nsec -= kNanosPerSecond32;
  } else if (nsec < 0) {
    dsec--;
    nsec += kNanosPerSecond32;
  }
  Time t = *this;
  t.nsec_ = nsec;
  t.sec_ = saturatingAdd(sec_, dsec);
  return t;
}

int64_t Time::Sub(const Time& u) const {
  __int128 d = (static_cast<__int128>(sec_) - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
  return clampToInt64(d);
}

Time Time::Truncate(int64_t d) const {
  if (d <= 0) return *this;
  __int128 since_zero = (static_cast<__int128>(sec_) - kZeroUnix) * kNanosPerSecond + nsec_;
  __int128 r = since_zero % d;
  if (r < 0) r += d;
  return Add(-static_cast<int64_t>(r));
}

CivilTime Time::Civil() const {
  // A zone offset cannot push an in-range time past int64 seconds.
  int64_t local = saturatingAdd(sec_, offset_);
  int64_t days = floorDiv(local, kSecondsPerDay);
  int64_t secs = local - days * kSecondsPerDay;
  CivilTime c;
  civilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs % 3600 / 60);
  c.second = static_cast<int>(secs % 60);
  c.nanosecond = nsec_;
  // % keeps the sign of a negative day, hence the second reduction: day -5 gives -1, then 6,
  // Saturday.
  c.weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  c.yearday = static_cast<int>(days - daysFromCivil(c.year, 1, 1) + 1);
  return c;
}

std::ostream& operator<<(std::ostream& os, const Time& t) { return os << FormatRFC3339Nano(t); }

}  // namespace zuvo
