// The one place that reads the system's clocks, behind an interface so that time-based logic
// (limits, expiry, retention) is tested with a FakeClock instead of sleeping.
#pragma once

#include <chrono>

#include "base/mutex.h"
#include "base/time.h"

namespace zuvo {

// Implementations are safe to call from any thread.
class Clock {
 public:
  using MonotonicTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // The wall-clock time, in the local zone.
  virtual Time Now() const = 0;
  // A clock that never jumps, for measuring elapsed time.
  virtual MonotonicTime Monotonic() const = 0;
};

// The process's real clock; lives for the whole process.
Clock& SystemClock();

// A clock that moves only when told to. Thread-safe.
class FakeClock : public Clock {
 public:
  // Starts at `start` (2026-01-01T00:00:00Z by default).
  explicit FakeClock(Time start = Time::Unix(1767225600));

  Time Now() const override;
  MonotonicTime Monotonic() const override;

  // Moves the wall clock only, as a clock adjustment would; Monotonic stays.
  void Set(Time t);
  // Moves both clocks forward by d (a negative d moves the wall clock back and leaves
  // Monotonic alone, as a monotonic clock never goes back).
  void Advance(int64_t ns);
  void Advance(std::chrono::nanoseconds d) { Advance(static_cast<int64_t>(d.count())); }

 private:
  mutable Mutex mu_;
  Time now_ GUARDED_BY(mu_);
  MonotonicTime mono_ GUARDED_BY(mu_);
};

}  // namespace zuvo
