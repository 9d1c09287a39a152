/*
 * Drives the logger through Capture and fixed clocks, so whole lines can be compared exactly. It
 * covers the line format, the restoring of an earlier sink, lines from several threads at once,
 * and the exit status and stderr text of a fatal message.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace zuvo::log {
namespace {

TEST(LogTest, LineFormat) {
  // 2026-01-01T00:00:00Z shown one hour east of UTC.
  FakeClock clock(Time::Unix(1767225600).In(3600));
  Capture capture(&clock);
  Print("hello");
  Print("kept newline\n");
  Print("");
  Printf("{} requests in {}", 3, "2h0m0s");
  // Only the end of a message is checked for a newline, so an inner one stays and its second part
  // carries no stamp.
  Print("two\nlines");
  EXPECT_EQ(capture.Text(),
            "2026/01/01 01:00:00 hello\n"
            "2026/01/01 01:00:00 kept newline\n"
            "2026/01/01 01:00:00 \n"
            "2026/01/01 01:00:00 3 requests in 2h0m0s\n"
            "2026/01/01 01:00:00 two\nlines\n");
}

TEST(LogTest, CaptureRestoresPreviousOutput) {
  std::string outer;
  Sink previous = SetOutput([&outer](std::string_view line) { outer.append(line); });
  {
    Capture inner;
    Print("inside");
    EXPECT_NE(inner.Text().find(" inside\n"), std::string::npos);
  }
  Print("after");
  // The installed sink refers to the local outer, so it has to be replaced before outer goes out
  // of scope.
  SetOutput(std::move(previous));
  EXPECT_EQ(outer.find("inside"), std::string::npos);
  EXPECT_NE(outer.find(" after\n"), std::string::npos);
}

TEST(LogTest, ConcurrentLinesStayWhole) {
  FakeClock clock(Time::Unix(0));
  Capture capture(&clock);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([i] {
      for (int j = 0; j < kLines; j++) Printf("thread {} line {} {}", i, j, std::string(50, 'x'));
    });
  }
  for (auto& t : threads) t.join();
  std::string text = capture.Text();
  const std::string stamp = "1970/01/01 00:00:00 thread ";
  // One space and 50 x's, the end of each thread's line; a torn or mixed line would fail this or
  // the stamp check.
  std::string tail(51, 'x');
  tail[0] = ' ';
  int lines = 0;
  for (size_t pos = 0; pos < text.size(); lines++) {
    size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(pos, end - pos);
    ASSERT_EQ(line.rfind(stamp, 0), 0u) << line;
    ASSERT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    pos = end + 1;
  }
  // 8 threads with 200 lines each make 1600, so a lost line shows as well as a broken one.
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST(LogDeathTest, FatalPrintsToStderrAndExitsWithOne) {
  EXPECT_EXIT(
      Fatalf("cannot start: {}", "port in use"), testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} cannot start: port in use\n$");
}

}  // namespace
}  // namespace zuvo::log
