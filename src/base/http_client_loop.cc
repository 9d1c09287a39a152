/*
 * Runs the exchanges: one thread drives the curl multi handle, and curl calls the callbacks on
 * that thread. Each round of run applies posted commands, lets curl work, collects finished
 * transfers, enforces deadlines, then sleeps until a timer, a socket or a wakeup. An exchange
 * enters active_ in apply and leaves it in abort or drainDone, where its easy handle is freed;
 * finish then records the outcome and wakes the waiters. onHeader and onWrite fill what Do and
 * Read wait for, and onRead drains what PumpUpload supplies.
 */
#include <algorithm>
#include <cstring>

#include "base/http_client_internal.h"

namespace zuvo::http::internal {
namespace {

// Idle connections kept for reuse, over all hosts.
constexpr long kMaxCachedConnections = 100;
// Longest sleep of the loop while exchanges run: a safety net, since deadlines and
// cancellations wake it themselves.
constexpr int kMaxLoopWaitMs = 1000;
constexpr int kIdleLoopWaitMs = 60 * 1000;

std::string_view trimHeaderValue(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Anything but 1 to 18 plain digits in the first value counts as unknown, -1: a sign, a list such
// as "5, 5", or 19 digits. The cap keeps stoll inside int64_t, whose largest value has 19 digits.
int64_t parseContentLength(const std::vector<std::string>& values) {
  if (values.empty()) return -1;
  std::string_view v = trimHeaderValue(values.front());
  if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string_view::npos) {
    return -1;
  }
  return std::stoll(std::string(v));
}

// "HTTP/1.1 404 Not Found" gives proto "HTTP/1.1", status 404 and text "404 Not Found". A code
// that is not three digits leaves status 0.
void parseStatusLine(Transfer* t, std::string_view line) {
  t->raw_header.clear();
  size_t sp = line.find(' ');
  std::string_view proto = line.substr(0, sp);
  std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  std::string_view code = rest.substr(0, rest.find(' '));
  t->status = 0;
  if (code.size() == 3 && code.find_first_not_of("0123456789") == std::string_view::npos) {
    t->status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  }
  if (proto == "HTTP/2" || proto == "HTTP/3") {
    // Go's HTTP/2 transport has no reason phrase; it writes the standard one.
    t->proto = std::string(proto) + ".0";
    t->status_text = fmt::format("{} {}", t->status, StatusText(t->status));
  } else {
    t->proto = std::string(proto);
    t->status_text = std::string(rest);
  }
}

// The final response header is complete: build what Do hands back, with Go's fix-ups.
void finalizeHeader(Transfer* t) {
  ClientResponse r;
  r.status = t->status;
  r.status_text = t->status_text;
  r.proto = t->proto;
  for (auto& [name, value] : t->raw_header) r.header.Add(name, value);
  t->raw_header.clear();

  bool chunked = false;
  if (r.proto.starts_with("HTTP/1") && r.header.Has("Transfer-Encoding")) {
    chunked = equalFold(trimHeaderValue(r.header.Get("Transfer-Encoding")), "chunked");
    if (chunked) r.header.Del("Transfer-Encoding");
  }
  const auto& lens = r.header.Values("Content-Length");
  if (lens.size() > 1) {
    std::string first(trimHeaderValue(lens.front()));
    r.header.Set("Content-Length", first);
  }
  // HEAD comes first because its Content-Length describes the body a GET would have had, although
  // none follows; it is reported as sent.
  if (t->head) {
    r.content_length = parseContentLength(r.header.Values("Content-Length"));
  } else if (r.status / 100 == 1 || r.status == 204 || r.status == 304) {
    r.content_length = 0;
  } else if (chunked) {
    r.header.Del("Content-Length");
    r.content_length = -1;
  } else {
    r.content_length = parseContentLength(r.header.Values("Content-Length"));
  }

  bool gunzip = false;
  // Decoding happens only when the client asked for gzip itself; otherwise the caller gets the
  // encoded bytes with this header kept. The length goes because it counts compressed bytes.
  if (t->want_gzip && equalFold(r.header.Get("Content-Encoding"), "gzip")) {
    r.header.Del("Content-Encoding");
    r.header.Del("Content-Length");
    r.content_length = -1;
    gunzip = true;
  }
  t->got_header = true;
  {
    std::lock_guard lock(t->mu);
    t->response = std::move(r);
    t->gunzip = gunzip;
    t->header_ready = true;
  }
  t->cv.notify_all();
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->got_header) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // Every status line starts a new response: interim ones and proxy answers are dropped.
    parseStatusLine(t, line);
    return len;
  }
  if (line.empty()) {
    // An interim answer such as 100 is dropped and the next status line starts over, while 101
    // switches protocols and counts as the final response.
    if (t->status / 100 == 1 && t->status != 101) {
      t->raw_header.clear();
      return len;
    }
    finalizeHeader(t);
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous field.
    if (!t->raw_header.empty()) {
      // A value "a" followed by the line "  b" becomes "a b".
      auto& v = t->raw_header.back().second;
      std::string_view more = trimHeaderValue(line);
      if (!v.empty() && !more.empty()) v += ' ';
      v += more;
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  t->raw_header.emplace_back(std::string(line.substr(0, colon)),
                             std::string(trimHeaderValue(line.substr(colon + 1))));
  return len;
}

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  {
    std::lock_guard lock(t->mu);
    if (t->closed) return 0;  // fails the transfer; the loop removes it anyway
    // The limit is checked before appending, so a chunk is taken whole or not at all and the
    // buffer may end slightly above 1 MiB.
    if (t->bufferedLocked() >= kMaxBufferedBody) {
      t->recv_paused = true;
      return CURL_WRITEFUNC_PAUSE;  // curl keeps the bytes and offers them again on resume
    }
    // Read bytes are dropped only once they make up about half the buffer: with 600 of 1000 read,
    // the other 400 move to the front. Erasing after every small Read would move the remainder far
    // more often.
    if (t->buf_pos > 0 && t->buf_pos >= t->buf.size() / 2) {
      t->buf.erase(0, t->buf_pos);
      t->buf_pos = 0;
    }
    t->buf.append(data, len);
  }
  t->cv.notify_all();
  return len;
}

// Starts the response header timeout once the request is out. Repeated calls do nothing, so extra
// read callbacks cannot push the deadline back; onSeek re-arms it for a resend.
void markUploadDone(Transfer* t) {
  if (t->upload_done) return;
  t->upload_done = true;
  if (t->header_timeout.count() > 0) {
    t->header_deadline = SteadyClock::now() + t->header_timeout;
    t->engine->DeadlinesChanged();
  }
}

// Answers curl in one of four ways: bytes, 0 for the end, a pause when the pump has nothing yet,
// or an abort when the stream failed and its queued bytes are gone.
size_t onRead(char* out, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t room = size * n;
  if (!t->stream_upload) {
    size_t k = std::min(room, t->body.size() - t->body_pos);
    std::memcpy(out, t->body.data() + t->body_pos, k);
    t->body_pos += k;
    if (t->body_pos == t->body.size()) markUploadDone(t);
    return k;
  }
  size_t k = 0;
  {
    std::lock_guard lock(t->mu);
    size_t avail = t->up_buf.size() - t->up_pos;
    if (avail > 0) {
      k = std::min(room, avail);
      std::memcpy(out, t->up_buf.data() + t->up_pos, k);
      t->up_pos += k;
      if (t->up_pos == t->up_buf.size()) {
        t->up_buf.clear();
        t->up_pos = 0;
      }
    } else if (t->up_error) {
      // curl reports only that the callback aborted; drainDone swaps in up_error, the real reason.
      return CURL_READFUNC_ABORT;
    } else if (!t->up_eof) {
      t->send_paused = true;
      return CURL_READFUNC_PAUSE;
    }
  }
  if (k == 0) {
    markUploadDone(t);
    return 0;
  }
  t->up_sent += static_cast<int64_t>(k);
  // curl asks no further once a known length has been sent.
  if (t->upload_size >= 0 && t->up_sent >= t->upload_size) markUploadDone(t);
  t->up_cv.notify_all();
  return k;
}

// curl rewinds when it resends a request on a fresh connection (a reused one had died).
int onSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stream_upload || origin != SEEK_SET || offset < 0 ||
      static_cast<size_t>(offset) > t->body.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->body_pos = static_cast<size_t>(offset);
  t->upload_done = false;
  t->header_deadline.reset();
  return CURL_SEEKFUNC_OK;
}

// Called once the connection is ready and the request is about to go out.
int onPrereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  bool has_body = t->stream_upload || t->upload_size > 0;
  // Without a body onRead may not be called at all, so the header timeout has to start here.
  if (!has_body) markUploadDone(t);
  return CURL_PREREQFUNC_OK;
}

}  // namespace

// curl holds t as a raw pointer, so the Transfer must outlive its use by the easy handle; the
// entry in active_ sees to that while the exchange runs.
void InstallCallbacks(Transfer* t, bool upload) {
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t);
  if (upload) {
    curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, t);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, t);
  }
}

Engine::Engine() {
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
  // The thread starts last: run uses multi_ and the members declared after thread_, which are all
  // initialised before the constructor body.
  thread_ = std::thread([this] { run(); });
}

Engine::~Engine() {
  Stop();
  curl_multi_cleanup(multi_);
}

void Engine::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  if (thread_.joinable()) thread_.join();
}

// After Stop only an Add still needs work: it carries a handle to free and an exchange that would
// otherwise not be ended. Exchanges the loop already had are ended by run on its way out.
void Engine::post(Command c) {
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      commands_.push_back(c);
      queued = true;
    }
  }
  if (queued) {
    curl_multi_wakeup(multi_);
  } else if (c.kind == Command::kAdd) {
    // Too late: the loop is gone, so the handle is still ours.
    curl_easy_cleanup(c.t->easy);
    c.t->easy = nullptr;
    finish(c.t, Error(Code::kUnavailable, "http: client closed"), true);
  }
}

void Engine::run() {
  for (;;) {
    std::vector<Command> cmds;
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      cmds.swap(commands_);
    }
    for (auto& c : cmds) apply(c);
    int running = 0;
    // The order matters: callbacks run here may set a header deadline, which checkDeadlines then
    // sees before the sleep, and drainDone first removes finished exchanges so that none of them
    // is timed out.
    curl_multi_perform(multi_, &running);
    drainDone();
    int wait_ms = checkDeadlines();
    long curl_ms = -1;
    curl_multi_timeout(multi_, &curl_ms);
    if (curl_ms >= 0 && curl_ms < wait_ms) wait_ms = static_cast<int>(curl_ms);
    // A wakeup sent since the swap makes this poll return at once, so a command posted meanwhile
    // is not left waiting. A wait of 0 goes straight into the next round.
    if (wait_ms > 0) curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
  }
  std::vector<TransferPtr> left;
  // The transfers are copied first because abort erases from active_.
  for (auto& [easy, t] : active_) left.push_back(t);
  for (auto& t : left) abort(t, Error(Code::kUnavailable, "http: client closed"));
  std::vector<Command> unapplied;
  {
    std::lock_guard lock(mu_);
    unapplied.swap(commands_);
  }
  for (auto& c : unapplied) {
    if (c.kind != Command::kAdd) continue;
    curl_easy_cleanup(c.t->easy);
    c.t->easy = nullptr;
    finish(c.t, Error(Code::kUnavailable, "http: client closed"), true);
  }
}

void Engine::apply(Command& c) {
  const TransferPtr& t = c.t;
  switch (c.kind) {
    case Command::kAdd: {
      bool finished;
      {
        std::lock_guard lock(t->mu);
        finished = t->finished;
      }
      if (finished) {  // aborted before it started
        curl_easy_cleanup(t->easy);
        t->easy = nullptr;
        return;
      }
      if (CURLMcode rc = curl_multi_add_handle(multi_, t->easy); rc != CURLM_OK) {
        curl_easy_cleanup(t->easy);
        t->easy = nullptr;
        finish(t, Error(Code::kUnavailable, curl_multi_strerror(rc)), true);
        return;
      }
      active_[t->easy] = t;
      recheck_ = true;
      return;
    }
    case Command::kAbort:
      abort(t, c.err);
      return;
    case Command::kAbortCtx:
      abort(t, t->ctx->Err());
      return;
    case Command::kResume: {
      if (t->easy == nullptr || !active_.count(t->easy)) return;
      // curl_easy_pause sets both directions at once. If the pump resumes sending while the reader
      // is still behind, CURLPAUSE_RECV must be kept, or receiving would restart too.
      int mask = CURLPAUSE_CONT;
      {
        std::lock_guard lock(t->mu);
        if (t->recv_paused) mask |= CURLPAUSE_RECV;
        if (t->send_paused) mask |= CURLPAUSE_SEND;
      }
      // This runs without mu, since curl may call onWrite from inside it and onWrite locks mu.
      curl_easy_pause(t->easy, mask);
      return;
    }
  }
}

// Also takes a transfer not added yet: it is only marked finished, and its later Add frees the
// handle.
void Engine::abort(const TransferPtr& t, Error err) {
  if (t->easy != nullptr && active_.count(t->easy)) {
    curl_multi_remove_handle(multi_, t->easy);
    active_.erase(t->easy);
    curl_easy_cleanup(t->easy);
    t->easy = nullptr;
  }
  finish(t, std::move(err), true);
}

// The first ending wins, so a cancel that arrives after completion changes nothing. Waking up_cv
// lets PumpUpload leave its wait.
void Engine::finish(const TransferPtr& t, std::optional<Error> err, bool discard) {
  uint64_t callback = 0;
  {
    std::lock_guard lock(t->mu);
    if (t->finished) return;
    t->finished = true;
    t->error = std::move(err);
    t->discard = discard;
    callback = t->ctx_callback;
    t->ctx_callback = 0;
  }
  t->cv.notify_all();
  t->up_cv.notify_all();
  if (callback != 0) t->ctx->RemoveCallback(callback);
}

void Engine::drainDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = active_.find(msg->easy_handle);
    if (it == active_.end()) continue;
    TransferPtr t = it->second;
    // The result is copied now because msg is invalid once the handle is removed.
    CURLcode rc = msg->data.result;
    std::optional<Error> err;
    if (rc != CURLE_OK) {
      err = internal::TransferError(t->easy, rc, t->errbuf, t->host, t->port, t->via_proxy);
      std::lock_guard lock(t->mu);
      if (t->up_error && (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_READ_ERROR)) {
        err = *t->up_error;
      }
    } else if (!t->got_header) {
      err = Error(Code::kUnavailable, "malformed HTTP response");
    }
    curl_multi_remove_handle(multi_, t->easy);
    active_.erase(it);
    curl_easy_cleanup(t->easy);
    t->easy = nullptr;
    // Without discard, bytes received before a failure can still be read.
    finish(t, std::move(err), false);
  }
}

// Aborts transfers past a deadline; returns how long the loop may sleep. Cancellation arrives
// as a command, so contexts are only polled when a deadline is due.
int Engine::checkDeadlines() {
  if (active_.empty()) return kIdleLoopWaitMs;
  auto now = SteadyClock::now();
  auto untilMs = [&](SteadyClock::time_point at) {
    // Adding 1 rounds up: with 2.4 ms left this gives 3, where 2 would wake the loop too early and
    // a remainder under 1 ms would make it spin.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count() + 1;
    return static_cast<int>(std::clamp<int64_t>(ms, 0, kMaxLoopWaitMs));
  };
  // Skips the scan over all transfers until the earliest known deadline, or a second at most,
  // unless an Add or markUploadDone set recheck_.
  if (!recheck_ && now < next_check_) return untilMs(next_check_);
  recheck_ = false;
  auto next = now + std::chrono::milliseconds(kMaxLoopWaitMs);
  std::vector<std::pair<TransferPtr, Error>> expired;
  for (auto& [easy, t] : active_) {
    // The context is asked first, so its error wins when a deadline has passed too.
    if (t->ctx && t->ctx->Done()) {
      expired.emplace_back(t, t->ctx->Err());
      continue;
    }
    if (!t->got_header && t->header_deadline) {
      if (now >= *t->header_deadline) {
        expired.emplace_back(t,
                             Error(Code::kTimeout, "net/http: timeout awaiting response headers"));
        continue;
      }
      next = std::min(next, *t->header_deadline);
    }
    if (t->overall_deadline) {
      if (now >= *t->overall_deadline) {
        expired.emplace_back(
            t, t->got_header
                   ? Error(Code::kTimeout,
                           "context deadline exceeded (Client.Timeout or context cancellation "
                           "while reading body)")
                   : Error(Code::kTimeout,
                           "context deadline exceeded (Client.Timeout exceeded while awaiting "
                           "headers)"));
        continue;
      }
      next = std::min(next, *t->overall_deadline);
    }
    if (t->ctx) {
      if (auto d = t->ctx->Deadline()) next = std::min(next, *d);
    }
  }
  // Aborting inside the scan would erase from active_ while it is being iterated.
  for (auto& [t, err] : expired) abort(t, std::move(err));
  next_check_ = next;
  return untilMs(next);
}

}  // namespace zuvo::http::internal
