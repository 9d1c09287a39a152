// Locks that clang's thread-safety analysis understands (base/thread_annotations.h): fields say
// which lock guards them (GUARDED_BY), helpers which lock they need (REQUIRES), and clang checks
// every access. Thin inline wrappers: the same std::mutex, condition variable and pthread
// reader-writer lock underneath, nothing allocated, nothing virtual.
//
// Code that the analysis checks takes them through the scoped types (MutexLock, MutexTryLock,
// WriterLock, ReaderLock). The std-style lock(), unlock(), lock_shared() members keep
// std::unique_lock and std::shared_lock usable (tests), but the analysis cannot follow those.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/thread_annotations.h"

namespace zuvo {

// An exclusive lock. Not recursive.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis that the caller holds the lock where it cannot see so (a callback run
  // under it); checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction; Unlock and Lock let go of it and take it
// again in between.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Takes a Mutex only if it is free, for work that can be skipped while another thread holds
// it: TryLock says whether it took it, and then it is held until destruction.
//   MutexTryLock lock(mu);
//   if (!lock.TryLock()) return false;
class SCOPED_CAPABILITY MutexTryLock {
 public:
  explicit MutexTryLock(Mutex& mu) EXCLUDES(mu) : mu_(mu) {}
  ~MutexTryLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexTryLock(const MutexTryLock&) = delete;
  MutexTryLock& operator=(const MutexTryLock&) = delete;

  bool TryLock() TRY_ACQUIRE(true) {
    if (!held_) held_ = mu_.try_lock();
    return held_;
  }

 private:
  Mutex& mu_;
  bool held_ = false;
};

// A condition variable over a Mutex, which the caller holds around every wait. Waits may wake
// spuriously; the forms with a predicate loop until it holds. A predicate that reads guarded
// fields says so: [this]() REQUIRES(mu_) { return done_; }.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False when the deadline passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  template <typename Rep, typename Period>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    bool woken = cv_.wait_for(lock, timeout) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }

  // The predicate forms. The analysis sees only that the caller holds `mu`; the predicate's own
  // REQUIRES is what checks its body, so these bodies are left out of it.
  template <typename Pred>
  void Wait(Mutex& mu, Pred pred) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) Wait(mu);
  }
  // The predicate's value at the end: false when the deadline passed without it.
  template <typename Clock, typename Duration, typename Pred>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline, Pred pred)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    bool met = cv_.wait_until(lock, deadline, std::move(pred));
    lock.release();
    return met;
  }
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout, Pred pred)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    bool met = cv_.wait_for(lock, timeout, std::move(pred));
    lock.release();
    return met;
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// A reader-writer lock over pthread_rwlock_t. By default a waiting writer goes before new
// readers (PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP), so steady readers cannot starve it;
// kPreferReaders is the pthread default, the lock std::shared_mutex is. Not recursive, not even
// for readers: with writers preferred, a second read lock waits behind a waiting writer.
class CAPABILITY("mutex") RWLock {
 public:
  enum Preference { kPreferWriters, kPreferReaders };

  explicit RWLock(Preference p = kPreferWriters) {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, p == kPreferWriters
                                             ? PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP
                                             : PTHREAD_RWLOCK_PREFER_READER_NP);
    pthread_rwlock_init(&rw_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~RWLock() { pthread_rwlock_destroy(&rw_); }
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  void lock() ACQUIRE() { pthread_rwlock_wrlock(&rw_); }
  void unlock() RELEASE() { pthread_rwlock_unlock(&rw_); }
  void lock_shared() ACQUIRE_SHARED() { pthread_rwlock_rdlock(&rw_); }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return pthread_rwlock_tryrdlock(&rw_) == 0; }
  void unlock_shared() RELEASE_SHARED() { pthread_rwlock_unlock(&rw_); }

  // As Mutex::AssertHeld: for the analysis only.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  pthread_rwlock_t rw_;
};

// Holds an RWLock exclusively from construction to destruction.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(RWLock& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  void Unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }

 private:
  RWLock& mu_;
  bool held_ = true;
};

// Holds an RWLock shared from construction to destruction.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(RWLock& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() {
    if (held_) mu_.unlock_shared();
  }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

  void Unlock() RELEASE() {
    mu_.unlock_shared();
    held_ = false;
  }

 private:
  RWLock& mu_;
  bool held_ = true;
};

}  // namespace zuvo
