/*
 * Builds small context trees and checks what passes between parent and child: cancellation and its
 * cause go down, never up, and values are found from below. The timing cases use short deadlines
 * under much longer waits, so a missed wake-up shows as a failure, not as a slow pass. One case
 * makes and drops many children to exercise their removal from the parent.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zuvo {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  std::atomic<int> fired{0};
  // Registered on the child but fired by the parent's cancel, which runs the child's cancel, and
  // so this callback, before it returns.
  child->OnCancel([&] { ++fired; });
  EXPECT_FALSE(child->Done());
  cancel();
  EXPECT_TRUE(parent->Done());
  EXPECT_TRUE(child->Done());
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(child->Err().code, Code::kCanceled);
  EXPECT_EQ(child->Err().message, "context canceled");
  // Registering on a cancelled context runs the callback at once.
  child->OnCancel([&] { ++fired; });
  EXPECT_EQ(fired.load(), 2);
}

TEST(ContextTest, CancellingAChildLeavesTheParent) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child->Done());
  EXPECT_FALSE(parent->Done());
}

TEST(ContextTest, TheFirstCancelsCauseReachesChildren) {
  struct Case {
    const char* name;
    std::vector<CancelCause> cancels;  // in order
    CancelCause want;
  };
  const Case cases[] = {
      {"not cancelled", {}, CancelCause::kCaller},
      {"by the caller", {CancelCause::kCaller}, CancelCause::kCaller},
      {"by the stop", {CancelCause::kShutdown}, CancelCause::kShutdown},
      {"the stop after the caller",
       {CancelCause::kCaller, CancelCause::kShutdown},
       CancelCause::kCaller},
      {"the caller after the stop",
       {CancelCause::kShutdown, CancelCause::kCaller},
       CancelCause::kShutdown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [root, cancel] = Context::WithCancelCause(Context::Background());
    static const ContextKey<int> kKey;
    // A value context has no cancel function of its own. Placed between root and child, it shows
    // that the cause passes through it.
    auto valued = Context::WithValue(root, kKey, std::make_shared<const int>(1));
    auto [child, cancel_child] = Context::WithCancel(valued);
    for (CancelCause cause : c.cancels) cancel(cause);
    EXPECT_EQ(root->Done(), !c.cancels.empty());
    EXPECT_EQ(child->Done(), !c.cancels.empty());
    EXPECT_EQ(root->Cause(), c.want);
    EXPECT_EQ(child->Cause(), c.want);
  }
  // A child cancelled on its own is its caller's, whatever cancels the parent later.
  auto [root, cancel] = Context::WithCancelCause(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(root);
  cancel_child();
  // The child is already cancelled and keeps its own cause: its cancelled flag makes the cancel
  // arriving from the root return early.
  cancel(CancelCause::kShutdown);
  EXPECT_EQ(child->Cause(), CancelCause::kCaller);
  EXPECT_EQ(root->Cause(), CancelCause::kShutdown);
  // A deadline is the caller's.
  auto [timed, cancel_timed] = Context::WithTimeout(Context::Background(), 1ms);
  // True after about 1 ms, when the deadline ends the wait. No cancel ran, so Cause() finds no
  // cancelled context and falls back to kCaller.
  EXPECT_TRUE(timed->WaitFor(5s));
  EXPECT_EQ(timed->Cause(), CancelCause::kCaller);
}

TEST(ContextTest, DeadlinePassesAndTheEarlierOneHolds) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  // Asks for 10 s but gets the parent's 30 ms, since the earlier deadline is taken when the child
  // is made.
  auto [later, cancel_later] = Context::WithTimeout(ctx, 10s);
  ASSERT_TRUE(later->Deadline().has_value());
  EXPECT_EQ(*later->Deadline(), *ctx->Deadline());
  EXPECT_TRUE(later->WaitFor(5s));
  EXPECT_EQ(later->Err().code, Code::kTimeout);
  EXPECT_EQ(later->Err().message, "context deadline exceeded");
}

TEST(ContextTest, WaitForWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The thread gets its own copy of the cancel function. That copy refers to the context weakly,
  // so ctx must stay alive here until the join.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ctx->WaitFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
  // A root has no deadline and nothing cancels it, so the wait lasts its full 1 ms and reports
  // false.
  EXPECT_FALSE(Context::Background()->WaitFor(1ms));
}

TEST(ContextTest, ValuesAreFoundThroughParents) {
  // Keys are told apart by address, not by content, so they are static and the same object must be
  // used to store and to look up.
  static const ContextKey<std::string> kName;
  static const ContextKey<int> kOther;
  auto ctx =
      Context::WithValue(Context::Background(), kName, std::make_shared<const std::string>("k1"));
  auto [child, cancel] = Context::WithCancel(ctx);
  ASSERT_NE(child->Value(kName), nullptr);
  EXPECT_EQ(*child->Value(kName), "k1");
  EXPECT_EQ(child->Value(kOther), nullptr);
}

TEST(ContextTest, DestroyedChildUnregistersFromParent) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  for (int i = 0; i < 1000; ++i) {
    // The child dies at the end of each pass, as its cancel function does not own it. Its
    // destructor takes its callback off the parent, so the list does not grow to 1000 entries.
    auto [child, cancel_child] = Context::WithCancel(parent);
  }
  cancel();  // no dangling callbacks to run
  EXPECT_TRUE(parent->Done());
}

}  // namespace
}  // namespace zuvo
