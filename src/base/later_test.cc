/*
 * Checks that the function runs once, is destroyed by the first Take, and that its exception
 * reaches the taker.
 */
#include "base/later.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace zuvo {
namespace {

TEST(LaterTextTest, TakeMakesTheTextOnceAndLetsItsFunctionGo) {
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  int made = 0;
  LaterText t([held, &made] {
    made++;
    return std::string("text");
  });
  // From here the lambda's copy is the only owner, so watch expires exactly when the function is
  // destroyed.
  held.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(t.Take(), "text");
  EXPECT_TRUE(watch.expired()) << "what the function held outlived its run";
  EXPECT_EQ(t.Take(), "");
  EXPECT_EQ(made, 1);

  LaterText failing([]() -> std::string { throw std::runtime_error("no room"); });
  EXPECT_THROW(failing.Take(), std::runtime_error);
  EXPECT_EQ(failing.Take(), "");
}

}  // namespace
}  // namespace zuvo
