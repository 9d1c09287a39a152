/*
 * Drives FakeClock by hand to show how its wall and monotonic times move together or apart, then
 * compares the system clock with the standard library's clocks.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace zuvo {
namespace {

TEST(ClockTest, FakeClockMovesOnlyWhenTold) {
  FakeClock clock(Time::Unix(1000));
  Clock::MonotonicTime m0 = clock.Monotonic();
  EXPECT_EQ(clock.Now().Unix(), 1000);

  clock.Advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.Now().Unix(), 1001);
  EXPECT_EQ(clock.Now().Nanosecond(), 500000000);
  EXPECT_EQ(clock.Monotonic() - m0, std::chrono::milliseconds(1500));

  // Setting the wall clock (even backwards) leaves elapsed time alone.
  clock.Set(Time::Unix(10));
  EXPECT_EQ(clock.Now().Unix(), 10);
  EXPECT_EQ(clock.Monotonic() - m0, std::chrono::milliseconds(1500));

  // A negative step takes the wall clock from 10 s to 5 s, while monotonic time keeps the 1.5 s
  // gained earlier.
  clock.Advance(-5 * int64_t{1000000000});
  EXPECT_EQ(clock.Now().Unix(), 5);
  EXPECT_EQ(clock.Monotonic() - m0, std::chrono::milliseconds(1500));
}

TEST(ClockTest, FakeClockKeepsTheZoneItWasGiven) {
  // The start reads 01:00 at an offset of 3600 s, so an hour later it must read 02:00 with the
  // same offset.
  FakeClock clock(Time::Unix(0).In(3600));
  clock.Advance(std::chrono::hours(1));
  EXPECT_EQ(FormatRFC3339(clock.Now()), "1970-01-01T02:00:00+01:00");
}

TEST(ClockTest, FakeClockIsSafeAcrossThreads) {
  FakeClock clock(Time::Unix(0));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&clock] {
      for (int j = 0; j < 1000; j++) {
        clock.Advance(std::chrono::nanoseconds(1));
        (void)clock.Now();
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 1000 steps of 1 ns; a lost update would leave the total below 4000.
  EXPECT_EQ(clock.Now().UnixNano(), 4000);
}

TEST(ClockTest, SystemClockIsLocalWallTime) {
  Clock& clock = SystemClock();
  EXPECT_EQ(&clock, &SystemClock());
  auto sys = std::chrono::system_clock::now();
  Time now = clock.Now();
  int64_t sys_sec =
      std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
  // The two clocks are read one after the other, so a few seconds' difference is allowed.
  EXPECT_LE(std::abs(now.Unix() - sys_sec), 5);
  EXPECT_EQ(now.Offset(), now.Local().Offset());
  auto m1 = clock.Monotonic();
  EXPECT_GE(clock.Monotonic(), m1);
}

}  // namespace
}  // namespace zuvo
