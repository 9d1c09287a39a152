/*
 * Runs failing checks in a child process to match the logged line and the abort signal, then
 * counts evaluations to show what a passing or compiled-out check costs.
 */
#include "base/check.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace zuvo {
namespace {

TEST(CheckDeathTest, FailedCheckLogsWhereAndWhatThenAborts) {
  if (!ZUVO_CHECKS_ENABLED) GTEST_SKIP() << "checks are compiled out in this build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*fail)();
    const char* logged;
  };
  const Case cases[] = {
      {"bare", [] { ZUVO_CHECK(1 + 1 == 3); },
       "check_test\\.cc:[0-9]+: check failed: 1 \\+ 1 == 3\n"},
      {"with message", [] { ZUVO_CHECK_MSG(2 < 1, std::string("queue ") + "counts"); },
       "check_test\\.cc:[0-9]+: check failed: 2 < 1: queue counts\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(c.fail(), testing::KilledBySignal(SIGABRT), c.logged);
  }
}

TEST(CheckTest, ConditionEvaluatedOnlyWhereChecksAreOn) {
  int evaluated = 0;
  int formatted = 0;
  ZUVO_CHECK(++evaluated > 0);
  // The comma expression counts how often the message is built. With checks off, both arguments
  // are only operands of sizeof, so neither counter moves.
  ZUVO_CHECK_MSG(++evaluated > 0, (++formatted, "never shown"));
  EXPECT_EQ(evaluated, ZUVO_CHECKS_ENABLED ? 2 : 0);
  EXPECT_EQ(formatted, 0);  // a passing check builds no message
}

}  // namespace
}  // namespace zuvo
