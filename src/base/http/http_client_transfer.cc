#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "base/http/http_client_h1.h"
#include "base/http/http_client_internal.h"
#include "base/text.h"

namespace zuvo::http::internal {
namespace {

// Idle handles (each with at most one connection) kept for reuse, over all origins.
constexpr size_t kMaxIdleHandles = 100;
// Longest sleep of a driver: a safety net, since deadlines are timed and aborts wake it.
constexpr int kMaxWaitMs = 1000;

std::string_view trimHeaderValue(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void parseStatusLine(Transfer* t, std::string_view line) REQUIRES(t->drive_mu) {
  t->drv.raw_header.clear();
  size_t sp = line.find(' ');
  std::string_view proto = line.substr(0, sp);
  std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  std::string_view code = rest.substr(0, rest.find(' '));
  t->drv.status = 0;
  if (code.size() == 3 && code.find_first_not_of("0123456789") == std::string_view::npos) {
    t->drv.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  }
  if (proto == "HTTP/2" || proto == "HTTP/3") {
    // Go's HTTP/2 transport has no reason phrase; it writes the standard one.
    t->drv.proto = std::string(proto) + ".0";
    t->drv.status_text = fmt::format("{} {}", t->drv.status, StatusText(t->drv.status));
  } else {
    t->drv.proto = std::string(proto);
    t->drv.status_text = std::string(rest);
  }
}

// The final response header is complete: build what Do hands back, with Go's fix-ups.
void finalizeHeader(Transfer* t) REQUIRES(t->drive_mu) {
  ClientResponse r;
  r.status = t->drv.status;
  r.status_text = t->drv.status_text;
  r.proto = t->drv.proto;
  for (auto& [name, value] : t->drv.raw_header) r.header.Add(name, value);
  t->drv.raw_header.clear();

  const bool gunzip = FixUpFinalHeader(r, t->req.head, t->req.want_gzip);
  t->drv.got_header = true;
  t->drv.response = std::move(r);
  t->drv.gunzip = gunzip;
  t->drv.header_ready = true;
}

// Curl calls back only inside the driver's curl_multi_perform (Step), so with the drive lock
// held, where the analysis cannot see it: each callback says so first (AssertHeld).
//
// Curl's callbacks run inside curl's C frames, where no exception may pass: each one catches
// and fails the transfer instead. `f` says that it needs the drive lock, which the analysis
// cannot match to `t`'s here (as with CondVar's predicates), so this body is left out of it.
template <typename R, typename F>
R guarded(Transfer* t, R failed, F&& f) noexcept REQUIRES(t->drive_mu) NO_THREAD_SAFETY_ANALYSIS {
  try {
    return f();
  } catch (const std::exception& e) {
    t->drv.callback_error = Error(Code::kUnavailable, fmt::format("http client: {}", e.what()));
  } catch (...) {
    t->drv.callback_error = Error(Code::kUnavailable, "http client: unknown failure");
  }
  return failed;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->drive_mu.AssertHeld();
  return guarded(t, size_t{0}, [&]() REQUIRES(t->drive_mu) -> size_t {
    size_t len = size * n;
    if (t->drv.got_header) return len;  // trailers
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // Every status line starts a new response: interim ones and proxy answers are dropped.
      parseStatusLine(t, line);
      return len;
    }
    if (line.empty()) {
      if (t->drv.status / 100 == 1 && t->drv.status != 101) {
        t->drv.raw_header.clear();
        return len;
      }
      finalizeHeader(t);
      return len;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete folded continuation of the previous field.
      if (!t->drv.raw_header.empty()) {
        auto& v = t->drv.raw_header.back().second;
        std::string_view more = trimHeaderValue(line);
        if (!v.empty() && !more.empty()) v += ' ';
        v += more;
      }
      return len;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return len;
    t->drv.raw_header.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(trimHeaderValue(line.substr(colon + 1))));
    return len;
  });
}

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->drive_mu.AssertHeld();
  return guarded(t, size_t{0}, [&]() REQUIRES(t->drive_mu) -> size_t {
    size_t len = size * n;
    if (t->drv.buffered() >= kMaxBufferedBody) {
      t->drv.recv_paused = true;
      return CURL_WRITEFUNC_PAUSE;  // curl keeps the bytes and offers them again on resume
    }
    if (t->drv.buf_pos > 0 && t->drv.buf_pos >= t->drv.buf.size() / 2) {
      t->drv.buf.erase(0, t->drv.buf_pos);
      t->drv.buf_pos = 0;
    }
    t->drv.buf.append(data, len);
    return len;
  });
}

void markUploadDone(Transfer* t) REQUIRES(t->drive_mu) {
  if (t->drv.upload_done) return;
  t->drv.upload_done = true;
  if (t->req.header_timeout.count() > 0)
    t->drv.header_deadline = SteadyClock::now() + t->req.header_timeout;
}

size_t onRead(char* out, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->drive_mu.AssertHeld();
  return guarded(t, size_t{CURL_READFUNC_ABORT}, [&]() REQUIRES(t->drive_mu) -> size_t {
    size_t room = size * n;
    if (!t->req.stream_upload) {
      size_t k = std::min(room, t->req.body.size() - t->drv.body_pos);
      std::memcpy(out, t->req.body.data() + t->drv.body_pos, k);
      t->drv.body_pos += k;
      if (t->drv.body_pos == t->req.body.size()) markUploadDone(t);
      return k;
    }
    size_t k = 0;
    {
      MutexLock lock(t->mu);
      size_t avail = t->shared.up_buf.size() - t->shared.up_pos;
      if (avail > 0) {
        k = std::min(room, avail);
        std::memcpy(out, t->shared.up_buf.data() + t->shared.up_pos, k);
        t->shared.up_pos += k;
        if (t->shared.up_pos == t->shared.up_buf.size()) {
          t->shared.up_buf.clear();
          t->shared.up_pos = 0;
        }
      } else if (t->shared.up_error) {
        return CURL_READFUNC_ABORT;
      } else if (!t->shared.up_eof) {
        t->shared.send_paused = true;
        return CURL_READFUNC_PAUSE;
      }
    }
    if (k == 0) {
      markUploadDone(t);
      return 0;
    }
    t->drv.up_sent += static_cast<int64_t>(k);
    // curl asks no further once a known length has been sent.
    if (t->req.upload_size >= 0 && t->drv.up_sent >= t->req.upload_size) markUploadDone(t);
    t->up_cv.NotifyAll();
    return k;
  });
}

// curl rewinds when it resends a request on a fresh connection (a reused one had died).
int onSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  t->drive_mu.AssertHeld();
  if (t->req.stream_upload || origin != SEEK_SET || offset < 0 ||
      static_cast<size_t>(offset) > t->req.body.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->drv.body_pos = static_cast<size_t>(offset);
  t->drv.upload_done = false;
  t->drv.header_deadline.reset();
  return CURL_SEEKFUNC_OK;
}

// Called once the connection is ready and the request is about to go out: a request without a
// body, or with one that rides in the header's write, is then as good as sent.
int onPrereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->drive_mu.AssertHeld();
  t->drv.upload_done = false;
  t->drv.header_deadline.reset();
  bool has_body = t->req.stream_upload || (t->req.upload_size > 0 && !t->req.inline_body);
  // A resend on a fresh connection starts the upload's clock afresh.
  t->drv.upload_begun = has_body;
  t->drv.upload_seen = -1;
  t->drv.upload_deadline.reset();
  if (!has_body) markUploadDone(t);
  return CURL_PREREQFUNC_OK;
}

// Restarts the upload's clock whenever curl sent more of the body, and stops it while nothing
// waits on the server: Do no longer waits, the request has not gone out, the body is sent, or a
// streamed body waits for its own source (the caller's side times that).
void watchUpload(Transfer* t) REQUIRES(t->drive_mu) {
  bool waits_on_server = t->drv.upload_watched && t->drv.upload_begun && !t->drv.upload_done;
  if (waits_on_server && t->req.stream_upload) {
    MutexLock lock(t->mu);
    waits_on_server = !t->shared.send_paused;
  }
  curl_off_t sent = 0;
  if (!waits_on_server ||
      curl_easy_getinfo(t->drv.handle->easy, CURLINFO_SIZE_UPLOAD_T, &sent) != CURLE_OK) {
    t->drv.upload_deadline.reset();
    return;
  }
  if (!t->drv.upload_deadline || sent != t->drv.upload_seen) {
    t->drv.upload_seen = sent;
    t->drv.upload_deadline = SteadyClock::now() + t->req.upload_idle_timeout;
  }
}

void finish(Transfer* t, std::optional<Error> err, bool discard) REQUIRES(t->drive_mu) {
  if (t->drv.finished) return;
  t->drv.finished = true;
  t->drv.error = std::move(err);
  t->drv.discard = discard;
  {
    // Before curl may close the socket: its number may be another's by the time of an abort.
    MutexLock lock(t->mu);
    t->shared.watched_fd = -1;
  }
  if (t->drv.handle) t->drv.handle->watcher = nullptr;
  std::unique_ptr<Handle> h = std::move(t->drv.handle);
  if (h) {
    // A transfer removed before its end closes its connection; a complete one leaves it cached.
    curl_multi_remove_handle(h->multi, h->easy);
  }
  {
    MutexLock lock(t->mu);
    t->shared.wake = nullptr;
    t->shared.done = true;
  }
  t->up_cv.NotifyAll();
  StopPump(t);
  if (t->drv.ctx_callback != 0) {
    t->req.ctx->RemoveCallback(t->drv.ctx_callback);
    t->drv.ctx_callback = 0;
  }
  t->req.pool->Unregister(t);
  if (h) t->req.pool->Put(std::move(h));
}

void drainDone(Transfer* t) REQUIRES(t->drive_mu) {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(t->drv.handle->multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURLcode rc = msg->data.result;
    std::optional<Error> err;
    if (t->drv.callback_error) {
      err = t->drv.callback_error;
    } else if (rc != CURLE_OK) {
      err = TransferError(t->drv.handle->easy, rc, t->drv.errbuf, t->req.host, t->req.port,
                          t->req.via_proxy);
      MutexLock lock(t->mu);
      if (t->shared.up_error && (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_READ_ERROR)) {
        err = *t->shared.up_error;
      }
    } else if (!t->drv.got_header) {
      err = Error(Code::kUnavailable, "malformed HTTP response");
    }
    finish(t, std::move(err), false);
    return;
  }
}

// The deadline that has passed, if any, as the error that ends the exchange.
std::optional<Error> expired(Transfer* t, SteadyClock::time_point now) REQUIRES(t->drive_mu) {
  if (t->req.ctx_deadline && now >= *t->req.ctx_deadline) return t->req.ctx->Err();
  if (!t->drv.got_header && t->drv.header_deadline && now >= *t->drv.header_deadline) {
    return Error(Code::kTimeout, "net/http: timeout awaiting response headers");
  }
  if (t->drv.upload_deadline && now >= *t->drv.upload_deadline) {
    // A broken connection rather than a time-out of the call's own: the server stopped reading.
    return Error(Code::kUnavailable,
                 fmt::format("net/http: server took no byte of the request body for {}",
                             text::FormatDuration(
                                 std::chrono::nanoseconds(t->req.upload_idle_timeout).count())));
  }
  if (t->req.overall_deadline && now >= *t->req.overall_deadline) {
    return t->drv.got_header
               ? Error(Code::kTimeout,
                       "context deadline exceeded (Client.Timeout or context cancellation while "
                       "reading body)")
               : Error(Code::kTimeout,
                       "context deadline exceeded (Client.Timeout exceeded while awaiting "
                       "headers)");
  }
  return std::nullopt;
}

}  // namespace

// The last owner: no other thread can hold either lock.
Transfer::~Transfer() {
  StopPump(this);
  if (drv.handle) {
    drv.handle->watcher = nullptr;
    curl_multi_remove_handle(drv.handle->multi, drv.handle->easy);
    curl_easy_reset(drv.handle->easy);
    req.pool->Unregister(this);
    drv.handle.reset();
  }
  curl_slist_free_all(req.headers);
}

void Transfer::RequestAbort(Error err) noexcept {
  try {
    MutexLock lock(mu);
    if (!shared.abort) shared.abort = std::move(err);
    if (shared.wake != nullptr) curl_multi_wakeup(shared.wake);
    // A loop waiting on the socket itself hears of it only through the socket.
    if (shared.watched_fd >= 0) ::shutdown(shared.watched_fd, SHUT_RDWR);
  } catch (...) {
    // Only a failing mutex can get here; the driver's deadlines still end the exchange.
  }
}

void InstallCallbacks(Transfer* t, bool upload) {
  CURL* e = t->drv.handle->easy;
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t);
  if (upload && !t->req.inline_body) {
    curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, t);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, t);
  }
}

Result<void> Start(Transfer* t) {
  if (!t->req.pool->Register(t)) return Fail(Code::kUnavailable, "http: client closed");
  if (CURLMcode rc = curl_multi_add_handle(t->drv.handle->multi, t->drv.handle->easy);
      rc != CURLM_OK) {
    t->req.pool->Unregister(t);
    return Fail(Code::kUnavailable, curl_multi_strerror(rc));
  }
  MutexLock lock(t->mu);
  t->shared.wake = t->drv.handle->multi;
  return {};
}

void Abort(Transfer* t, Error err) { finish(t, std::move(err), true); }

bool Step(Transfer* t) {
  std::optional<Error> asked;
  bool resume_send = false;
  {
    MutexLock lock(t->mu);
    asked = t->shared.abort;
    if (t->shared.send_paused &&
        (t->shared.up_pos < t->shared.up_buf.size() || t->shared.up_eof || t->shared.up_error)) {
      t->shared.send_paused = false;
      resume_send = true;
    }
  }
  if (asked) {
    Abort(t, std::move(*asked));
    return false;
  }
  if (auto err = expired(t, SteadyClock::now())) {
    Abort(t, std::move(*err));
    return false;
  }
  CURLM* multi = t->drv.handle->multi;
  if (resume_send) {
    curl_easy_pause(t->drv.handle->easy, t->drv.recv_paused ? CURLPAUSE_RECV : CURLPAUSE_CONT);
  }
  int running = 0;
  if (CURLMcode rc = curl_multi_perform(multi, &running); rc != CURLM_OK) {
    Abort(t, Error(Code::kUnavailable, curl_multi_strerror(rc)));
    return false;
  }
  drainDone(t);
  if (t->drv.finished) return false;
  watchUpload(t);
  return true;
}

bool Wait(Transfer* t, std::optional<SteadyClock::time_point> limit) {
  auto now = SteadyClock::now();
  if (limit && now >= *limit) return false;
  int wait_ms = kMaxWaitMs;
  auto until = [&](std::optional<SteadyClock::time_point> at) {
    if (!at) return;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(*at - now).count();
    int64_t ms = us <= 0 ? 0 : (us + 999) / 1000;
    wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, ms));
  };
  until(limit);
  until(t->req.ctx_deadline);
  if (!t->drv.got_header) until(t->drv.header_deadline);
  until(t->drv.upload_deadline);
  until(t->req.overall_deadline);
  long curl_ms = -1;
  curl_multi_timeout(t->drv.handle->multi, &curl_ms);
  if (curl_ms >= 0 && curl_ms < wait_ms) wait_ms = static_cast<int>(curl_ms);
  if (wait_ms > 0) curl_multi_poll(t->drv.handle->multi, nullptr, 0, wait_ms, nullptr);
  return true;
}

// --- Pool ---

Pool::Pool(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout) {
  share_ = curl_share_init();
  if (share_ != nullptr) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lockShare);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlockShare);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

Pool::~Pool() {
  stopReaper();
  idle_.clear();
  if (share_ != nullptr) curl_share_cleanup(share_);
}

void Pool::lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  auto* p = static_cast<Pool*>(user);
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) p->share_mu_[data].lock();
}

void Pool::unlockShare(CURL*, curl_lock_data data, void* user) {
  auto* p = static_cast<Pool*>(user);
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) p->share_mu_[data].unlock();
}

Result<std::unique_ptr<Handle>> Pool::Take(const std::string& origin) {
  std::deque<std::unique_ptr<Handle>> stale;  // closed outside the lock
  {
    MutexLock lock(mu_);
    if (closed_) return Fail(Code::kUnavailable, "http: client closed");
    if (auto it = idle_.find(origin); it != idle_.end() && !it->second.empty()) {
      std::unique_ptr<Handle> h = std::move(it->second.back());
      it->second.pop_back();
      --idle_count_;
      if (idle_timeout_.count() <= 0 || SteadyClock::now() - h->idle_since < idle_timeout_) {
        return h;
      }
      // The newest is too old, so all of them are.
      stale = std::move(it->second);
      it->second.clear();
      idle_count_ -= stale.size();
      stale.push_back(std::move(h));
    }
  }
  auto h = std::make_unique<Handle>();
  h->origin = origin;
  h->multi = curl_multi_init();
  h->easy = curl_easy_init();
  if (h->multi == nullptr || h->easy == nullptr) {
    return Fail(Code::kUnavailable, "curl: out of memory");
  }
  curl_multi_setopt(h->multi, CURLMOPT_MAXCONNECTS, 1L);
  return h;
}

namespace {

// Curl's C frames call these: no exception may leave them.
int onSocketOpened(void* user, curl_socket_t fd, curlsocktype) noexcept {
  try {
    static_cast<Handle*>(user)->sockets.push_back(fd);
    return CURL_SOCKOPT_OK;
  } catch (...) {
    return CURL_SOCKOPT_ERROR;  // untracked, it could not be watched: the connection fails
  }
}

// Inside the driver's calls (drive_mu held), or when an idle handle is destroyed.
int onSocketClosing(void* user, curl_socket_t fd) noexcept {
  auto* h = static_cast<Handle*>(user);
  std::erase(h->sockets, fd);
  if (h->watcher != nullptr) {
    try {
      // Before the number is free for another socket, which an abort must not shut down.
      MutexLock lock(h->watcher->mu);
      if (h->watcher->shared.watched_fd == fd) h->watcher->shared.watched_fd = -1;
    } catch (...) {
      // Only a failing mutex gets here.
    }
  }
  return ::close(fd);
}

}  // namespace

void TrackSockets(Handle& h) {
  curl_easy_setopt(h.easy, CURLOPT_SOCKOPTFUNCTION, onSocketOpened);
  curl_easy_setopt(h.easy, CURLOPT_SOCKOPTDATA, &h);
  curl_easy_setopt(h.easy, CURLOPT_CLOSESOCKETFUNCTION, onSocketClosing);
  curl_easy_setopt(h.easy, CURLOPT_CLOSESOCKETDATA, &h);
}

void ClearCall(CURL* e) {
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_SEEKDATA, nullptr);
}

void Pool::Put(std::unique_ptr<Handle> h) {
  ClearCall(h->easy);
  auto now = SteadyClock::now();
  h->idle_since = now;
  std::vector<std::unique_ptr<Handle>> drop;  // closed outside the lock
  MutexLock lock(mu_);
  if (closed_ || idle_count_ >= kMaxIdleHandles) {
    drop.push_back(std::move(h));
  } else {
    auto& q = idle_[h->origin];
    while (idle_timeout_.count() > 0 && !q.empty() &&
           now - q.front()->idle_since >= idle_timeout_) {
      drop.push_back(std::move(q.front()));
      q.pop_front();
      --idle_count_;
    }
    q.push_back(std::move(h));
    ++idle_count_;
    startReaperLocked();
    // A reaper with a deadline already wakes before this handle expires: handles put later
    // expire later. Only one sleeping without a deadline is told, so a busy pool costs no
    // wake-up per call.
    if (reaper_idle_) {
      reaper_idle_ = false;
      reap_cv_.NotifyAll();
    }
  }
  // `drop` is destroyed after the lock is released: it is declared first.
}

void Pool::startReaperLocked() {
  if (reaper_.joinable() || idle_timeout_.count() <= 0) return;
  try {
    reaper_ = std::thread([this] { reapLoop(); });
  } catch (const std::system_error&) {
    // No thread: expired handles are then closed when their origin is next used.
  }
}

void Pool::reapLoop() {
  for (;;) {
    std::vector<std::unique_ptr<Handle>> expired;  // closed outside the lock
    MutexLock lock(mu_);
    if (closed_) return;
    std::optional<SteadyClock::time_point> next = takeExpiredLocked(SteadyClock::now(), &expired);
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

std::optional<SteadyClock::time_point> Pool::takeExpiredLocked(
    SteadyClock::time_point now, std::vector<std::unique_ptr<Handle>>* out) {
  std::optional<SteadyClock::time_point> next;
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& q = it->second;
    while (!q.empty() && now - q.front()->idle_since >= idle_timeout_) {
      out->push_back(std::move(q.front()));
      q.pop_front();
      --idle_count_;
    }
    if (q.empty()) {
      it = idle_.erase(it);
      continue;
    }
    SteadyClock::time_point at = q.front()->idle_since + idle_timeout_;
    if (!next || at < *next) next = at;
    ++it;
  }
  return next;
}

void Pool::stopReaper() {
  std::thread reaper;
  {
    MutexLock lock(mu_);
    closed_ = true;
    reaper = std::move(reaper_);
    reap_cv_.NotifyAll();
  }
  if (reaper.joinable()) reaper.join();
}

bool Pool::Register(Transfer* t) {
  MutexLock lock(mu_);
  if (closed_) return false;
  running_.insert(t);
  return true;
}

void Pool::Unregister(Transfer* t) {
  MutexLock lock(mu_);
  running_.erase(t);
}

void Pool::Shutdown() {
  std::unordered_map<std::string, std::deque<std::unique_ptr<Handle>>> idle;
  MutexLock lock(mu_);
  closed_ = true;
  for (Transfer* t : running_) t->RequestAbort(Error(Code::kUnavailable, "http: client closed"));
  idle.swap(idle_);
  idle_count_ = 0;
  lock.Unlock();
  stopReaper();
}

}  // namespace zuvo::http::internal
