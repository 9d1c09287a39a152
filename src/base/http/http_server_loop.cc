// The worker pool and the loop that holds waiting connections without a thread.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/http/http_server_internal.h"

// jemalloc's control call, when the program links jemalloc (the gateway does; tests may not).
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace zuvo::http::internal {
namespace {

// Idle workers kept for reuse. Past this, a worker that finishes ends: a burst's threads do
// not all stay, while a steady load of a hundred requests at once keeps its threads rather
// than making one per request (the last idle is the first reused, so the rest age out).
constexpr size_t kMaxIdleWorkers = 128;
// An idle worker unused this long hands its allocator cache back, so idle threads hold no
// freed memory; it keeps its thread.
constexpr auto kWorkerFlushAfter = std::chrono::seconds(1);
// An idle worker unused this long (in all) ends.
constexpr auto kWorkerIdleExit = std::chrono::seconds(10);
// Readiness reports taken per wait.
constexpr int kLoopEvents = 256;
// The loop sleeps at most this long; a park with a sooner deadline wakes it. Parks with the
// usual long time-outs (a keep-alive wait) then never need to.
constexpr auto kLoopMaxSleep = std::chrono::seconds(1);

// Frees what the calling thread's allocator keeps cached (jemalloc only).
void flushThreadCache() {
  if (mallctl != nullptr) (void)mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
}

}  // namespace

WorkerPool::~WorkerPool() {
  std::vector<std::thread> exited;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    for (Worker* w : idle_) w->cv.NotifyOne();
    exited_cv_.Wait(mu_, [this]() REQUIRES(mu_) { return workers_.empty(); });
    exited.swap(exited_);
  }
  for (auto& t : exited) t.join();
}

size_t WorkerPool::Size() {
  MutexLock lock(mu_);
  return workers_.size();
}

bool WorkerPool::Run(std::function<void()> task) {
  std::vector<std::thread> exited;
  Worker* fresh = nullptr;
  bool ran = false;
  {
    MutexLock lock(mu_);
    exited.swap(exited_);
    if (!stopping_ && !idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->task = std::move(task);
      w->cv.NotifyOne();
      ran = true;
    } else if (!stopping_) {
      try {
        workers_.emplace_back();
        fresh = &workers_.back();
        fresh->self = std::prev(workers_.end());
        fresh->starting = true;
      } catch (const std::exception&) {
        fresh = nullptr;
      }
    }
  }
  // Threads that ended are joined here, off the lock, so none is left unjoined for long.
  for (auto& t : exited) t.join();
  if (fresh == nullptr) return ran;
  // The thread is made off the lock: in a burst of new connections, making threads one after
  // another under it kept every worker that finished from going idle meanwhile.
  std::thread thread;
  try {
    thread = std::thread(
        [this, fresh, first = std::move(task)]() mutable { work(fresh, std::move(first)); });
  } catch (const std::exception&) {
    MutexLock lock(mu_);
    workers_.erase(fresh->self);
    exited_cv_.NotifyAll();
    return false;
  }
  MutexLock lock(mu_);
  fresh->thread = std::move(thread);
  fresh->starting = false;
  fresh->cv.NotifyOne();  // a worker ending already waits for its handle
  return true;
}

void WorkerPool::work(Worker* w, std::function<void()> first) {
  std::function<void()> task = std::move(first);
  for (;;) {
    task();
    task = nullptr;  // what it holds goes before the worker waits
    std::vector<std::thread> ended;
    {
      MutexLock lock(mu_);
      if (waitForTask(w)) {
        task = std::move(w->task);
        w->task = nullptr;
        continue;
      }
      // Ending: this thread is joined by the next to end, or to be given a task; nothing of `w`
      // is touched after. It joins those that ended before it, so a burst's threads do not
      // linger unjoined, each holding its stack.
      w->cv.Wait(mu_, [this, w]() REQUIRES(mu_) { return !w->starting; });
      ended.swap(exited_);
      exited_.push_back(std::move(w->thread));
      workers_.erase(w->self);
      exited_cv_.NotifyAll();
    }
    for (auto& t : ended) t.join();
    return;
  }
}

bool WorkerPool::waitForTask(Worker* w) {
  if (stopping_ || idle_.size() >= kMaxIdleWorkers) return false;
  idle_.push_back(w);
  auto taken = [&]() REQUIRES(mu_) { return w->task != nullptr || stopping_; };
  if (!w->cv.WaitFor(mu_, kWorkerFlushAfter, taken)) {
    mu_.unlock();
    flushThreadCache();
    mu_.lock();
    w->cv.WaitFor(mu_, kWorkerIdleExit - kWorkerFlushAfter, taken);
  }
  if (w->task != nullptr) return true;  // Run took it off the idle list
  std::erase(idle_, w);
  return false;
}

Result<std::unique_ptr<ConnLoop>> ConnLoop::New(WorkerPool& pool) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return Failf(Code::kUnavailable, "epoll_create1: {}", std::strerror(errno));
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(ep);
    return Failf(Code::kUnavailable, "eventfd: {}", std::strerror(err));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up; connections carry their own pointer
  epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev);
  return std::unique_ptr<ConnLoop>(new ConnLoop(pool, ep, wake));
}

ConnLoop::ConnLoop(WorkerPool& pool, int epoll_fd, int wake_fd)
    : pool_(pool), epoll_fd_(epoll_fd), wake_fd_(wake_fd), thread_([this] { run(); }) {}

ConnLoop::~ConnLoop() {
  stop_ = true;
  (void)eventfd_write(wake_fd_, 1);
  thread_.join();
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

bool ConnLoop::Park(Conn& conn, Deadline deadline) {
  bool wake = false;
  {
    MutexLock lock(mu_);
    conn.parked_ = true;
    conn.park_deadline_ = deadline;
    if (deadline != Deadline::max()) {
      timers_.emplace(deadline, &conn);
      wake = deadline < wait_until_;
    }
    parked_count_.fetch_add(1, std::memory_order_relaxed);
    // One report per park: the connection is the loop's until it hands it on, and no second
    // report can name it once a worker runs it or it ended. Under the lock, so the report that
    // may come at once finds it parked.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = &conn;
    if (epoll_ctl(epoll_fd_, conn.in_epoll_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, conn.fd_, &ev) != 0) {
      unparkLocked(conn);
      return false;
    }
    conn.in_epoll_ = true;
  }
  if (wake) (void)eventfd_write(wake_fd_, 1);
  return true;
}

bool ConnLoop::unparkLocked(Conn& conn) {
  if (!conn.parked_) return false;
  conn.parked_ = false;
  if (conn.park_deadline_ != Deadline::max()) timers_.erase({conn.park_deadline_, &conn});
  parked_count_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

int ConnLoop::nextTimeoutLocked() {
  const auto now = std::chrono::steady_clock::now();
  wait_until_ = now + kLoopMaxSleep;
  if (!timers_.empty() && timers_.begin()->first < wait_until_)
    wait_until_ = timers_.begin()->first;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(wait_until_ - now);
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

void ConnLoop::run() {
  epoll_event events[kLoopEvents];
  std::vector<std::pair<Conn*, bool>> woken;  // with whether the peer hung up
  std::vector<Conn*> expired;
  for (;;) {
    int timeout = 0;
    {
      MutexLock lock(mu_);
      timeout = nextTimeoutLocked();
    }
    int n = epoll_wait(epoll_fd_, events, kLoopEvents, timeout);
    if (stop_) return;
    woken.clear();
    expired.clear();
    {
      MutexLock lock(mu_);
      for (int i = 0; i < n; ++i) {
        auto* conn = static_cast<Conn*>(events[i].data.ptr);
        if (conn == nullptr) {
          eventfd_t ignored;
          (void)eventfd_read(wake_fd_, &ignored);
          continue;
        }
        if (!unparkLocked(*conn)) continue;
        woken.emplace_back(conn, (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
      }
      const auto now = std::chrono::steady_clock::now();
      while (!timers_.empty() && timers_.begin()->first <= now) {
        Conn* conn = timers_.begin()->second;
        unparkLocked(*conn);
        expired.push_back(conn);
      }
    }
    for (auto [conn, hung_up] : woken) {
      // A peer gone from an idle connection needs no worker; anything else (bytes, a header
      // cut short) is read as a connection's thread reads it.
      if (hung_up && conn->IdleWithNothingToRead()) {
        conn->End();
      } else if (!pool_.Run([conn] { conn->Resume(); })) {
        conn->End();  // no thread to be had: this client is dropped
      }
    }
    // Their time-out passed: closed without an answer, as a connection's thread would.
    for (Conn* conn : expired) conn->End();
  }
}

}  // namespace zuvo::http::internal
