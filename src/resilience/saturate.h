// Saturating int64 arithmetic for token counts and durations that come from settings, bodies
// and providers' messages: hostile values clamp at the ends instead of overflowing.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace zuvo::resilience::internal {

inline constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

inline int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kInt64Max : kInt64Min;
  return r;
}

inline int64_t SatSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kInt64Max : kInt64Min;
  return r;
}

inline int64_t SatMul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? kInt64Min : kInt64Max;
  return r;
}

// Truncates toward zero, clamping to the int64 range first (NaN gives 0).
inline int64_t SatTrunc(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return kInt64Max;  // 2^63: the first double out of range
  if (d <= -9223372036854775808.0) return kInt64Min;
  return static_cast<int64_t>(d);
}

}  // namespace zuvo::resilience::internal
