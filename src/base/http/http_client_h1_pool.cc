#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "base/http/http_client_h1.h"

namespace zuvo::http::internal {

// --- H1Buffer ---

std::pair<char*, size_t> H1Buffer::Room(size_t limit) {
  if (begin_ == end_) begin_ = end_ = 0;
  const size_t pending = end_ - begin_;
  if (cap_ < kH1ReadChunk) {
    // None yet, or the small one Release left: the pending bytes go to a full-size buffer.
    auto full = std::make_unique_for_overwrite<char[]>(kH1ReadChunk);
    if (pending > 0) std::memcpy(full.get(), buf_.get() + begin_, pending);
    buf_ = std::move(full);
    cap_ = kH1ReadChunk;
    begin_ = 0;
    end_ = pending;
  }
  if (end_ == cap_ && begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, pending);
    begin_ = 0;
    end_ = pending;
  }
  if (end_ == cap_ && cap_ < limit) {
    // Only a header longer than the buffer gets here: the body's bytes are taken as they come.
    size_t cap = std::min(limit, cap_ * 2);
    auto grown = std::make_unique_for_overwrite<char[]>(cap);
    std::memcpy(grown.get(), buf_.get() + begin_, pending);
    buf_ = std::move(grown);
    cap_ = cap;
    begin_ = 0;
    end_ = pending;
  }
  return {buf_.get() + end_, cap_ - end_};
}

void H1Buffer::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    auto [at, room] = Room(SIZE_MAX);
    size_t k = std::min(room, bytes.size());
    std::memcpy(at, bytes.data(), k);
    Added(k);
    bytes.remove_prefix(k);
  }
}

void H1Buffer::Insert(size_t at, char c) {
  Room(SIZE_MAX);  // leaves at least one free byte at the end
  ++end_;
  char* p = buf_.get() + begin_ + at;
  std::memmove(p + 1, p, end_ - begin_ - at - 1);
  *p = c;
}

void H1Buffer::Release() {
  const size_t pending = end_ - begin_;
  if (pending == 0) {
    buf_.reset();
    cap_ = begin_ = end_ = 0;
    return;
  }
  if (pending > kMaxKeptOnRelease || cap_ == pending) return;
  auto kept = std::make_unique_for_overwrite<char[]>(pending);
  std::memcpy(kept.get(), buf_.get() + begin_, pending);
  buf_ = std::move(kept);
  cap_ = pending;
  begin_ = 0;
  end_ = pending;
}

// --- H1Conn ---

ssize_t H1Conn::Fill(size_t limit, bool block) {
  auto [at, room] = in.Room(limit);
  if (room == 0) {
    errno = ENOBUFS;
    return -1;
  }
  ssize_t n =
      ssl_ != nullptr ? tlsRead(at, room, block) : ::recv(fd_, at, room, block ? 0 : MSG_DONTWAIT);
  if (n > 0) in.Added(static_cast<size_t>(n));
  return n;
}

// --- H1Pool ---

H1Pool::~H1Pool() { stopReaper(); }

std::unique_ptr<H1Conn> H1Pool::TakeIdle(const std::string& origin) {
  Queue stale;  // closed outside the lock
  MutexLock lock(mu_);
  auto it = idle_.find(origin);
  if (it == idle_.end() || it->second.empty()) return nullptr;
  std::unique_ptr<H1Conn> c = std::move(it->second.back());
  it->second.pop_back();
  --idle_count_;
  if (!expired(*c, H1Clock::now())) return c;
  // The newest is too old, so all of them are.
  stale = std::move(it->second);
  idle_count_ -= stale.size();
  idle_.erase(it);
  stale.push_back(std::move(c));
  lock.Unlock();
  return nullptr;
}

void H1Pool::Put(std::unique_ptr<H1Conn> c) {
  auto now = H1Clock::now();
  c->idle_since = now;
  c->reused = true;
  c->in.Release();  // an idle connection holds no buffer; the next call takes one
  std::vector<std::unique_ptr<H1Conn>> drop;  // closed after the lock is released
  MutexLock lock(mu_);
  if (closed_ || idle_count_ >= kMaxIdleH1Conns) {
    drop.push_back(std::move(c));
    return;
  }
  auto& q = idle_[c->origin()];
  while (!q.empty() && expired(*q.front(), now)) {
    drop.push_back(std::move(q.front()));
    q.pop_front();
    --idle_count_;
  }
  q.push_back(std::move(c));
  ++idle_count_;
  startReaperLocked();
  // A reaper with a deadline already wakes before this one expires: later ones expire later.
  // Only one sleeping without a deadline is told, so a busy pool costs no wake-up per call.
  if (reaper_idle_) {
    reaper_idle_ = false;
    reap_cv_.NotifyAll();
  }
}

void H1Pool::startReaperLocked() {
  if (reaper_.joinable() || idle_timeout_.count() <= 0) return;
  try {
    reaper_ = std::thread([this] { reapLoop(); });
  } catch (const std::system_error&) {
    // No thread: expired connections are then closed when their origin is next used.
  }
}

void H1Pool::reapLoop() {
  for (;;) {
    std::vector<std::unique_ptr<H1Conn>> expired;  // closed outside the lock
    MutexLock lock(mu_);
    if (closed_) return;
    std::optional<H1Clock::time_point> next = takeExpiredLocked(H1Clock::now(), &expired);
    if (!expired.empty()) continue;  // closes them, unlocked, then looks again
    if (next) {
      reap_cv_.WaitUntil(mu_, *next);
    } else {
      reaper_idle_ = true;
      reap_cv_.Wait(mu_);
      reaper_idle_ = false;
    }
  }
}

std::optional<H1Clock::time_point> H1Pool::takeExpiredLocked(
    H1Clock::time_point now, std::vector<std::unique_ptr<H1Conn>>* out) {
  std::optional<H1Clock::time_point> next;
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& q = it->second;
    while (!q.empty() && expired(*q.front(), now)) {
      out->push_back(std::move(q.front()));
      q.pop_front();
      --idle_count_;
    }
    if (q.empty()) {
      it = idle_.erase(it);
      continue;
    }
    H1Clock::time_point at = q.front()->idle_since + idle_timeout_;
    if (!next || at < *next) next = at;
    ++it;
  }
  return next;
}

void H1Pool::stopReaper() {
  std::thread reaper;
  {
    MutexLock lock(mu_);
    closed_ = true;
    reaper = std::move(reaper_);
    reap_cv_.NotifyAll();
  }
  if (reaper.joinable()) reaper.join();
}

bool H1Pool::Register(H1Exchange* x) {
  MutexLock lock(mu_);
  if (closed_) return false;
  running_.insert(x);
  return true;
}

void H1Pool::Unregister(H1Exchange* x) {
  MutexLock lock(mu_);
  running_.erase(x);
}

}  // namespace zuvo::http::internal
