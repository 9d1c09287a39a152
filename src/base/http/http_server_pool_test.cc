// The worker pool: a burst gets a thread a task, however many are busy; workers made, reused
// and ended from several callers at once run every task once; the pool's end waits for all.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "base/http/http_server_internal.h"

namespace zuvo::http::internal {
namespace {

TEST(WorkerPoolTest, ABurstRunsEveryTaskAtOnceAndTheEndWaitsForThem) {
  constexpr int kTasks = 200;
  std::atomic<int> done{0};
  // Each task waits for all the others to start: it passes only if each has a thread. The
  // latch outlives the pool, whose end waits for every worker.
  std::latch all_running(kTasks);
  {
    WorkerPool pool;
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_TRUE(pool.Run([&] {
        all_running.arrive_and_wait();
        done.fetch_add(1);
      }));
    }
  }
  EXPECT_EQ(done.load(), kTasks);
}

TEST(WorkerPoolTest, TasksGivenFromManyThreadsWhileWorkersComeAndGoAllRun) {
  // Several callers at once, with tasks short enough that workers go idle, are taken again,
  // and (past the idle ones kept) end, some perhaps before their maker has stored their thread.
  constexpr int kCallers = 4, kPerCaller = 500;
  std::atomic<int> done{0};
  {
    WorkerPool pool;
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&] {
        for (int i = 0; i < kPerCaller; ++i) {
          ASSERT_TRUE(pool.Run([&] { done.fetch_add(1); }));
        }
      });
    }
    for (auto& t : callers) t.join();
  }
  EXPECT_EQ(done.load(), kCallers * kPerCaller);
}

}  // namespace
}  // namespace zuvo::http::internal
