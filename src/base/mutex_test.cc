#include "base/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/thread_annotations.h"

namespace zuvo {
namespace {

// Every annotation in use, so a compiler that does not know them (g++) still builds them.
class Annotated {
 public:
  void Put(int v) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    putLocked(v);
    cv_.NotifyAll();
  }
  // Waits until some value is there and takes it.
  int Take() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    cv_.Wait(mu_, [this]() REQUIRES(mu_) { return has_; });
    has_ = false;
    return value_;
  }
  bool TakeWithin(std::chrono::milliseconds d) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return cv_.WaitFor(mu_, d, [this]() REQUIRES(mu_) { return has_; });
  }
  int Read() const EXCLUDES(rw_) {
    ReaderLock lock(rw_);
    return shared_;
  }
  void Write(int v) EXCLUDES(rw_) {
    WriterLock lock(rw_);
    shared_ = v;
  }
  RWLock& lock() RETURN_CAPABILITY(rw_) { return rw_; }

 private:
  void putLocked(int v) REQUIRES(mu_) {
    value_ = v;
    has_ = true;
  }

  Mutex mu_ ACQUIRED_BEFORE(rw_);
  CondVar cv_;
  int value_ GUARDED_BY(mu_) = 0;
  bool has_ GUARDED_BY(mu_) = false;
  mutable RWLock rw_;
  int shared_ GUARDED_BY(rw_) = 0;
};

TEST(MutexTest, WaitWakesWhenAnotherThreadChangesTheState) {
  Annotated a;
  std::thread producer([&] { a.Put(7); });
  EXPECT_EQ(a.Take(), 7);
  producer.join();
  EXPECT_FALSE(a.TakeWithin(std::chrono::milliseconds(0)));  // taken: nothing left
  a.Put(8);
  EXPECT_TRUE(a.TakeWithin(std::chrono::milliseconds(0)));
}

TEST(MutexTest, ReadersShareAndAWriterExcludesThem) {
  Annotated a;
  a.Write(3);
  {
    ReaderLock held(a.lock());
    bool shared = false;
    std::thread other([&] {
      shared = a.lock().try_lock_shared();
      if (shared) a.lock().unlock_shared();
    });
    other.join();
    EXPECT_TRUE(shared);
  }
  {
    WriterLock held(a.lock());
    bool shared = true;
    std::thread other([&] {
      shared = a.lock().try_lock_shared();
      if (shared) a.lock().unlock_shared();
    });
    other.join();
    EXPECT_FALSE(shared);
  }
  EXPECT_EQ(a.Read(), 3);
}

// The store relies on it: a writer waiting behind readers holds new readers out, so a steady
// stream of readers cannot starve it.
TEST(MutexTest, AWaitingWriterHoldsNewReadersOut) {
  RWLock rw;
  rw.lock_shared();
  std::atomic<bool> written{false};
  std::thread writer([&] {
    rw.lock();
    written = true;
    rw.unlock();
  });
  // Once the writer waits, a new reader is refused; until then it gets in and lets go.
  bool refused = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    if (rw.try_lock_shared()) {
      rw.unlock_shared();
      std::this_thread::yield();
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(written);
  rw.unlock_shared();
  writer.join();
  EXPECT_TRUE(written);
  ASSERT_TRUE(rw.try_lock_shared());  // the writer is gone: readers share again
  rw.unlock_shared();
}

TEST(MutexTest, ScopedLocksLetGoAndRetake) {
  Mutex mu;
  MutexLock lock(mu);
  lock.Unlock();
  ASSERT_TRUE(mu.try_lock());
  mu.unlock();
  lock.Lock();
  bool free = true;
  std::thread other([&] {
    free = mu.try_lock();
    if (free) mu.unlock();
  });
  other.join();
  EXPECT_FALSE(free);
}

TEST(MutexTest, TryLockTakesOnlyAFreeMutexAndHoldsItToTheEnd) {
  Mutex mu;
  std::atomic<bool> taken{true};
  {
    MutexLock held(mu);
    std::thread other([&] {
      MutexTryLock lock(mu);
      taken = lock.TryLock();
    });
    other.join();
    EXPECT_FALSE(taken);  // held here: the other thread goes without
  }
  {
    MutexTryLock lock(mu);
    ASSERT_TRUE(lock.TryLock());
    EXPECT_TRUE(lock.TryLock());  // already held: still true, not taken twice
    std::thread other([&] {
      MutexTryLock again(mu);
      taken = again.TryLock();
    });
    other.join();
    EXPECT_FALSE(taken);
  }
  MutexTryLock after(mu);
  EXPECT_TRUE(after.TryLock());  // let go at the end of its scope
}

}  // namespace
}  // namespace zuvo
