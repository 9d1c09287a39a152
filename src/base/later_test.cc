#include "base/later.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace zuvo {
namespace {

// A gate the making function waits at, and what it saw.
class Gate {
 public:
  void Open() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    open_ = true;
    cv_.NotifyAll();
  }
  // Called by the making function: says it started, then waits for Open.
  void Pass() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    started_++;
    maker_ = std::this_thread::get_id();
    cv_.NotifyAll();
    cv_.Wait(mu_, [&]() REQUIRES(mu_) { return open_; });
  }
  void WaitStarted() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    cv_.Wait(mu_, [&]() REQUIRES(mu_) { return started_ > 0; });
  }
  int started() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return started_;
  }
  std::thread::id maker() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return maker_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
  int started_ GUARDED_BY(mu_) = 0;
  std::thread::id maker_ GUARDED_BY(mu_);
};

TEST(LaterTextTest, TakeMakesTheTextInPlaceOnceAndLetsItsFunctionGo) {
  auto held = std::make_shared<int>(1);
  int made = 0;
  LaterText t([held, &made] {
    made++;
    return std::string("text");
  });
  held.reset();
  std::weak_ptr<int> watch;
  {
    auto again = std::make_shared<int>(2);
    watch = again;
    LaterText u([again] { return std::string("u"); });
    again.reset();
    u.Run();
    EXPECT_TRUE(watch.expired()) << "what the function held outlived its run";
    u.Run();  // made already: nothing more
    EXPECT_EQ(u.Take(), "u");
  }
  EXPECT_EQ(t.Take(), "text");
  EXPECT_EQ(t.Take(), "");
  t.Run();
  EXPECT_EQ(made, 1);
}

TEST(LaterTextTest, TheHelperMakesItAndATakerWaitsForIt) {
  Gate gate;
  LaterRunner runner;
  auto t = std::make_shared<LaterText>([&gate] {
    gate.Pass();
    return std::string("made by the helper");
  });
  ASSERT_TRUE(runner.Post(t));
  gate.WaitStarted();
  std::string got;
  std::thread taker([&] { got = t->Take(); });
  gate.Open();
  taker.join();
  EXPECT_EQ(got, "made by the helper");
  EXPECT_EQ(gate.started(), 1);
  EXPECT_NE(gate.maker(), std::this_thread::get_id());
}

TEST(LaterTextTest, WhatTheFunctionThrowsReachesTheTaker) {
  LaterText here([]() -> std::string { throw std::runtime_error("no room"); });
  EXPECT_THROW(here.Take(), std::runtime_error);

  Gate gate;
  LaterRunner runner;
  auto there = std::make_shared<LaterText>([&gate]() -> std::string {
    gate.Pass();
    throw std::runtime_error("no room");
  });
  ASSERT_TRUE(runner.Post(there));
  gate.WaitStarted();
  gate.Open();
  EXPECT_THROW(there->Take(), std::runtime_error);
}

TEST(LaterTextTest, AFullQueueRefusesAndTakersMakeWhatWaitsOrWasRefused) {
  Gate gate;
  std::vector<std::shared_ptr<LaterText>> texts;
  {
    LaterRunner runner;
    auto first = std::make_shared<LaterText>([&gate] {
      gate.Pass();
      return std::string("first");
    });
    ASSERT_TRUE(runner.Post(first));
    gate.WaitStarted();  // the helper is busy with it: what follows waits in the queue
    for (size_t i = 0; i < LaterRunner::kQueueRoom + 3; ++i) {
      texts.push_back(std::make_shared<LaterText>([i] { return std::to_string(i); }));
    }
    size_t posted = 0;
    for (const auto& t : texts) posted += runner.Post(t) ? 1 : 0;
    EXPECT_EQ(posted, LaterRunner::kQueueRoom);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(texts[i]->Take(), std::to_string(i));
    gate.Open();
    EXPECT_EQ(first->Take(), "first");
    // The runner stops with texts still queued: they are dropped, not made.
  }
  for (size_t i = 5; i < texts.size(); ++i) EXPECT_EQ(texts[i]->Take(), std::to_string(i));
}

}  // namespace
}  // namespace zuvo
