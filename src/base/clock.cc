#include "base/clock.h"

#include <time.h>

namespace zuvo {
namespace {

class RealClock : public Clock {
 public:
  Time Now() const override {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return Time::Unix(ts.tv_sec, ts.tv_nsec).Local();
  }
  MonotonicTime Monotonic() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

Clock& SystemClock() {
  // Never destroyed, so threads still running at exit may keep reading it.
  static RealClock* clock = new RealClock();
  return *clock;
}

// The fake monotonic clock starts an arbitrary hour past the epoch of steady_clock, so that
// subtracting small durations from it stays meaningful.
FakeClock::FakeClock(Time start) : now_(start), mono_(MonotonicTime(std::chrono::hours(1))) {}

Time FakeClock::Now() const {
  MutexLock lock(mu_);
  return now_;
}

Clock::MonotonicTime FakeClock::Monotonic() const {
  MutexLock lock(mu_);
  return mono_;
}

void FakeClock::Set(Time t) {
  MutexLock lock(mu_);
  now_ = t;
}

void FakeClock::Advance(int64_t ns) {
  MutexLock lock(mu_);
  now_ = now_.Add(ns);
  if (ns > 0) mono_ += std::chrono::nanoseconds(ns);
}

}  // namespace zuvo
