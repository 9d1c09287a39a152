// The client runs every transfer on one curl multi handle driven by one thread per Client (the
// loop). Callers never touch curl handles after handing them over: they post commands (add,
// abort, resume) and wait on the transfer's condition variable. Response bytes land in a
// per-transfer buffer that ResponseBody::Read drains; a full buffer pauses the transfer so a
// slow reader holds at most ~1 MiB. Streamed request bodies are pulled from the caller's Reader
// by a helper thread, since that Reader may block and the loop must not.
#include "base/http_client.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/http_client_internal.h"
#include "base/http_client_proxy.h"

namespace zuvo::http {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Above this many unread response bytes the transfer is paused, and resumed once the reader
// has brought it down to half.
constexpr size_t kMaxBufferedBody = 1 << 20;
constexpr size_t kResumeBufferedBody = kMaxBufferedBody / 2;
// Bytes of a streamed request body read ahead of what curl has sent.
constexpr size_t kMaxBufferedUpload = 1 << 20;
constexpr size_t kUploadChunk = 64 << 10;
// Compressed bytes taken from the transfer per inflate round.
constexpr size_t kInflateChunk = 64 << 10;
// Idle connections kept for reuse, over all hosts.
constexpr long kMaxCachedConnections = 100;
// Longest sleep of the loop while transfers are active, so a context that is done without a
// callback (a parent's deadline) is still noticed.
constexpr int kMaxLoopWaitMs = 1000;
constexpr int kIdleLoopWaitMs = 60 * 1000;

void globalInit() {
  // Function-local statics initialise once, thread-safely.
  static const CURLcode kInit = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)kInit;
}

class Engine;

// One request/response exchange. Fields are grouped by who may touch them.
struct Transfer {
  // Fixed before the transfer is handed to the loop.
  std::string method;
  std::string url;
  std::string error_prefix;  // `Post "http://..."`
  std::string host;          // without IPv6 brackets, for error texts
  std::string port;
  bool via_proxy = false;
  bool want_gzip = false;  // we asked for gzip, so we decode it
  bool head = false;
  bool stream_upload = false;
  int64_t upload_size = -1;  // -1: unknown (chunked)
  std::chrono::milliseconds header_timeout{0};
  std::optional<SteadyClock::time_point> overall_deadline;
  ContextPtr ctx;
  std::shared_ptr<Engine> engine;
  std::unique_ptr<Reader> body_stream;  // the pump thread's only

  // Loop thread only (curl callbacks run there).
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* proxy_headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string body;  // a request body held in memory
  size_t body_pos = 0;
  bool upload_done = false;
  int64_t up_sent = 0;  // streamed bytes handed to curl
  std::optional<SteadyClock::time_point> header_deadline;
  bool got_header = false;
  // The response being received; reset on every status line.
  int status = 0;
  std::string status_text;
  std::string proto;
  std::vector<std::pair<std::string, std::string>> raw_header;

  std::mutex mu;
  std::condition_variable cv;     // header, body bytes, end: for Do and Read
  std::condition_variable up_cv;  // room in the upload buffer: for the pump
  // Guarded by mu.
  bool header_ready = false;
  ClientResponse response;  // moved out by Do
  bool gunzip = false;
  bool finished = false;
  std::optional<Error> error;  // why it ended early; bare, without the request prefix
  bool discard = false;        // the error wins over bytes still buffered
  std::string buf;
  size_t buf_pos = 0;
  bool recv_paused = false;
  bool closed = false;
  uint64_t ctx_callback = 0;
  // The upload pipe between the pump thread and curl's read callback.
  std::string up_buf;
  size_t up_pos = 0;
  bool up_eof = false;
  std::optional<Error> up_error;
  bool send_paused = false;

  ~Transfer() {
    curl_slist_free_all(headers);
    curl_slist_free_all(proxy_headers);
  }
  size_t bufferedLocked() const { return buf.size() - buf_pos; }
};

using TransferPtr = std::shared_ptr<Transfer>;

// The loop: owns the multi handle and every easy handle that was added to it.
class Engine {
 public:
  explicit Engine(const ClientOptions& options) : options_(options) {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
    thread_ = std::thread([this] { run(); });
  }
  ~Engine() { curl_multi_cleanup(multi_); }

  const ClientOptions& options() const { return options_; }

  // A transfer's deadline appeared or moved. Loop thread only.
  void DeadlinesChanged() { recheck_ = true; }

  void Add(TransferPtr t) { post({Command::kAdd, std::move(t), {}}); }
  // Ends the transfer with `err`, or with its context's error.
  void Abort(TransferPtr t, Error err) { post({Command::kAbort, std::move(t), std::move(err)}); }
  void AbortFromContext(TransferPtr t) { post({Command::kAbortCtx, std::move(t), {}}); }
  void Resume(TransferPtr t) { post({Command::kResume, std::move(t), {}}); }

  // Fails every transfer still running and ends the loop. Commands posted later are dropped.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Command {
    enum Kind { kAdd, kAbort, kAbortCtx, kResume } kind;
    TransferPtr t;
    Error err;
  };

  void post(Command c) {
    {
      std::lock_guard lock(mu_);
      if (!stopping_) {
        commands_.push_back(std::move(c));
        c.t = nullptr;
      }
    }
    if (c.t == nullptr) {
      curl_multi_wakeup(multi_);
    } else if (c.kind == Command::kAdd) {
      // Too late: the loop is gone, so the handle is still ours.
      curl_easy_cleanup(c.t->easy);
      c.t->easy = nullptr;
      finish(c.t, Error(Code::kUnavailable, "http: client closed"), true);
    }
  }

  void run();
  void apply(Command& c);
  void drainDone();
  int checkDeadlines();
  void abort(const TransferPtr& t, Error err);
  void finish(const TransferPtr& t, std::optional<Error> err, bool discard);

  const ClientOptions options_;
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Command> commands_;  // guarded by mu_
  bool stopping_ = false;          // guarded by mu_
  // Loop thread only.
  std::unordered_map<CURL*, TransferPtr> active_;
  bool recheck_ = true;  // scan deadlines before next_check_
  SteadyClock::time_point next_check_{};
};

// ---- curl callbacks (loop thread) ----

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

int64_t parseContentLength(const std::vector<std::string>& values) {
  if (values.empty()) return -1;
  std::string_view v = trimHeaderValue(values.front());
  if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string_view::npos) {
    return -1;
  }
  return std::stoll(std::string(v));
}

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
    if (t->bufferedLocked() >= kMaxBufferedBody) {
      t->recv_paused = true;
      return CURL_WRITEFUNC_PAUSE;  // curl keeps the bytes and offers them again on resume
    }
    if (t->buf_pos > 0 && t->buf_pos >= t->buf.size() / 2) {
      t->buf.erase(0, t->buf_pos);
      t->buf_pos = 0;
    }
    t->buf.append(data, len);
  }
  t->cv.notify_all();
  return len;
}

void markUploadDone(Transfer* t) {
  if (t->upload_done) return;
  t->upload_done = true;
  if (t->header_timeout.count() > 0) {
    t->header_deadline = SteadyClock::now() + t->header_timeout;
    t->engine->DeadlinesChanged();
  }
}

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
  if (!has_body) markUploadDone(t);
  return CURL_PREREQFUNC_OK;
}

// ---- the loop ----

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
    curl_multi_perform(multi_, &running);
    drainDone();
    int wait_ms = checkDeadlines();
    long curl_ms = -1;
    curl_multi_timeout(multi_, &curl_ms);
    if (curl_ms >= 0 && curl_ms < wait_ms) wait_ms = static_cast<int>(curl_ms);
    if (wait_ms > 0) curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
  }
  std::vector<TransferPtr> left;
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
      int mask = CURLPAUSE_CONT;
      {
        std::lock_guard lock(t->mu);
        if (t->recv_paused) mask |= CURLPAUSE_RECV;
        if (t->send_paused) mask |= CURLPAUSE_SEND;
      }
      curl_easy_pause(t->easy, mask);
      return;
    }
  }
}

void Engine::abort(const TransferPtr& t, Error err) {
  if (t->easy != nullptr && active_.count(t->easy)) {
    curl_multi_remove_handle(multi_, t->easy);
    active_.erase(t->easy);
    curl_easy_cleanup(t->easy);
    t->easy = nullptr;
  }
  finish(t, std::move(err), true);
}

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
    finish(t, std::move(err), false);
  }
}

// Aborts transfers past a deadline; returns how long the loop may sleep. Cancellation arrives
// as a command, so contexts are only polled when a deadline is due.
int Engine::checkDeadlines() {
  if (active_.empty()) return kIdleLoopWaitMs;
  auto now = SteadyClock::now();
  auto untilMs = [&](SteadyClock::time_point at) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count() + 1;
    return static_cast<int>(std::clamp<int64_t>(ms, 0, kMaxLoopWaitMs));
  };
  if (!recheck_ && now < next_check_) return untilMs(next_check_);
  recheck_ = false;
  auto next = now + std::chrono::milliseconds(kMaxLoopWaitMs);
  std::vector<std::pair<TransferPtr, Error>> expired;
  for (auto& [easy, t] : active_) {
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
  for (auto& [t, err] : expired) abort(t, std::move(err));
  next_check_ = next;
  return untilMs(next);
}

// ---- the response body ----

class Body final : public ResponseBody {
 public:
  Body(TransferPtr t, bool gunzip) : t_(std::move(t)), gunzip_(gunzip) {
    if (gunzip_) {
      std::memset(&zs_, 0, sizeof(zs_));
      inflateInit2(&zs_, 16 + MAX_WBITS);
    }
  }
  ~Body() override {
    Close();
    if (gunzip_) inflateEnd(&zs_);
  }

  Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return 0;
    return gunzip_ ? readGunzip(buf, n) : readRaw(buf, n);
  }

  void Close() override {
    bool running;
    {
      std::lock_guard lock(t_->mu);
      if (t_->closed) return;
      t_->closed = true;
      running = !t_->finished;
    }
    t_->cv.notify_all();
    if (running) t_->engine->Abort(t_, Error(Code::kCanceled, "http: response body closed"));
  }

 private:
  Result<size_t> readRaw(char* out, size_t n) {
    bool resume = false;
    size_t k = 0;
    {
      std::unique_lock lock(t_->mu);
      t_->cv.wait(lock, [&] { return t_->closed || t_->finished || t_->bufferedLocked() > 0; });
      if (t_->closed) return Fail(Code::kIO, "http: read on closed response body");
      size_t avail = t_->bufferedLocked();
      if (t_->error && (t_->discard || avail == 0)) return Fail(*t_->error);
      if (avail == 0) return 0;
      k = std::min(n, avail);
      std::memcpy(out, t_->buf.data() + t_->buf_pos, k);
      t_->buf_pos += k;
      if (t_->recv_paused && t_->bufferedLocked() <= kResumeBufferedBody) {
        t_->recv_paused = false;
        resume = true;
      }
    }
    if (resume) t_->engine->Resume(t_);
    return k;
  }

  // Go's transport decodes gzip lazily on the reader's side, members back to back.
  Result<size_t> readGunzip(char* out, size_t n) {
    for (;;) {
      if (in_pos_ == in_.size() && !pending_out_ && !raw_eof_) {
        in_.resize(kInflateChunk);
        auto r = readRaw(in_.data(), in_.size());
        if (!r) {
          in_.clear();
          return r;
        }
        in_.resize(*r);
        in_pos_ = 0;
        if (*r == 0) raw_eof_ = true;
      }
      if (in_pos_ == in_.size() && !pending_out_ && raw_eof_) {
        if (in_member_) return Fail(Code::kUnavailable, "unexpected EOF");
        return 0;
      }
      if (member_done_) {
        inflateReset(&zs_);
        member_done_ = false;
      }
      zs_.next_in = reinterpret_cast<Bytef*>(in_.data() + in_pos_);
      zs_.avail_in = static_cast<uInt>(in_.size() - in_pos_);
      zs_.next_out = reinterpret_cast<Bytef*>(out);
      zs_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
      uInt out_room = zs_.avail_out;
      int rc = inflate(&zs_, Z_NO_FLUSH);
      size_t used = (in_.size() - in_pos_) - zs_.avail_in;
      size_t made = out_room - zs_.avail_out;
      in_pos_ += used;
      if (used > 0) in_member_ = true;
      pending_out_ = zs_.avail_out == 0;
      if (rc == Z_STREAM_END) {
        in_member_ = false;
        member_done_ = true;
        pending_out_ = false;
      } else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
        std::string_view msg = zs_.msg != nullptr ? zs_.msg : "";
        if (msg == "incorrect header check" || msg == "unknown compression method") {
          return Fail(Code::kIO, "gzip: invalid header");
        }
        if (msg == "incorrect data check" || msg == "incorrect length check") {
          return Fail(Code::kIO, "gzip: invalid checksum");
        }
        return Fail(Code::kIO, "flate: corrupt input");
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Fail(Code::kIO, "gzip: decode failed");
      }
      if (made > 0) return made;
    }
  }

  TransferPtr t_;
  const bool gunzip_;
  z_stream zs_;
  std::string in_;
  size_t in_pos_ = 0;
  bool raw_eof_ = false;
  bool in_member_ = false;    // bytes of the current member were consumed
  bool member_done_ = false;  // a member ended; the next bytes start another
  bool pending_out_ = false;  // inflate filled the output; it may hold more
};

// Pulls a streamed request body into the transfer's upload buffer.
void pumpUpload(TransferPtr t) {
  std::vector<char> chunk(kUploadChunk);
  int64_t total = 0;
  for (;;) {
    {
      std::unique_lock lock(t->mu);
      t->up_cv.wait(
          lock, [&] { return t->finished || t->up_buf.size() - t->up_pos < kMaxBufferedUpload; });
      if (t->finished) return;
    }
    auto r = t->body_stream->Read(chunk.data(), chunk.size());
    bool resume = false;
    bool done = false;
    {
      std::lock_guard lock(t->mu);
      if (!r) {
        t->up_error = r.error();
        done = true;
      } else if (*r == 0) {
        if (t->upload_size >= 0 && total != t->upload_size) {
          t->up_error = Error(
              Code::kInvalid,
              fmt::format("http: ContentLength={} with Body length {}", t->upload_size, total));
        } else {
          t->up_eof = true;
        }
        done = true;
      } else {
        total += static_cast<int64_t>(*r);
        if (t->upload_size >= 0 && total > t->upload_size) {
          t->up_error = Error(
              Code::kInvalid,
              fmt::format("http: ContentLength={} with Body length {}", t->upload_size, total));
          done = true;
        } else {
          t->up_buf.append(chunk.data(), *r);
        }
      }
      resume = t->send_paused;
      t->send_paused = false;
    }
    if (resume) t->engine->Resume(t);
    if (done) return;
  }
}

// Go's url.Error operation: the method with only its first letter upper case.
std::string errorOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return op;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f || std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < ' ' && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

struct ParsedUrl {
  std::string scheme;
  std::string host;  // without brackets
  std::string port;
};

Result<ParsedUrl> parseUrl(const std::string& url, const std::string& op,
                           const std::string& quoted) {
  if (url.find("://") == std::string::npos) {
    return Failf(Code::kInvalid, "{} {}: unsupported protocol scheme \"\"", op, quoted);
  }
  CURLU* u = curl_url();
  ParsedUrl out;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  auto part = [&](CURLUPart p, unsigned flags) {
    char* v = nullptr;
    std::string s;
    if (curl_url_get(u, p, &v, flags) == CURLUE_OK && v != nullptr) s = v;
    curl_free(v);
    return s;
  };
  if (rc == CURLUE_OK) {
    out.scheme = part(CURLUPART_SCHEME, 0);
    out.host = part(CURLUPART_HOST, 0);
    out.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  }
  curl_url_cleanup(u);
  if (rc == CURLUE_NO_HOST) {
    return Failf(Code::kInvalid, "{} {}: http: no Host in request URL", op, quoted);
  }
  if (rc != CURLUE_OK) {
    return Failf(Code::kInvalid, "parse {}: {}", quoted, curl_url_strerror(rc));
  }
  if (out.scheme != "http" && out.scheme != "https") {
    return Failf(Code::kInvalid, "{} {}: unsupported protocol scheme \"{}\"", op, quoted,
                 out.scheme);
  }
  if (out.host.empty()) {
    return Failf(Code::kInvalid, "{} {}: http: no Host in request URL", op, quoted);
  }
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  return out;
}

void appendHeader(curl_slist** list, std::string_view name, std::string_view value) {
  // "Name;" is curl's way to send a header with an empty value; "Name:" would remove it.
  std::string line = value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value);
  *list = curl_slist_append(*list, line.c_str());
}

}  // namespace

// ---- Client ----

struct Client::Impl {
  ClientOptions options;
  internal::ProxySettings proxies;
  std::shared_ptr<Engine> engine;
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->options = options;
  impl_->proxies = internal::ProxySettings::FromEnvironment();
  impl_->engine = std::make_shared<Engine>(options);
}

Client::~Client() { impl_->engine->Stop(); }

Result<ClientResponse> Client::Do(ClientRequest req) {
  const ClientOptions& opts = impl_->options;
  std::string method = req.method.empty() ? "GET" : req.method;
  std::string op = errorOp(method);
  std::string quoted = internal::QuoteUrl(req.url);
  auto fail = [&](const Error& e) { return Fail(e.Wrap(fmt::format("{} {}", op, quoted))); };

  if (!isToken(method)) {
    return fail(Error(Code::kInvalid,
                      fmt::format("net/http: invalid method {}", internal::QuoteUrl(method))));
  }
  ZUVO_ASSIGN_OR_RETURN(ParsedUrl url, parseUrl(req.url, op, quoted));
  if (req.body_stream && !req.body.empty()) {
    return fail(Error(Code::kInvalid, "http: request has both a body and a body stream"));
  }
  for (const auto& [name, values] : req.header.entries()) {
    if (!isToken(name)) {
      return fail(Error(Code::kInvalid, fmt::format("net/http: invalid header field name {}",
                                                    internal::QuoteUrl(name))));
    }
    for (const auto& v : values) {
      if (!validHeaderValue(v)) {
        return fail(Error(Code::kInvalid, fmt::format("net/http: invalid header field value for {}",
                                                      internal::QuoteUrl(name))));
      }
    }
  }
  if (req.ctx && req.ctx->Done()) return fail(req.ctx->Err());

  auto t = std::make_shared<Transfer>();
  t->method = method;
  t->url = req.url;
  t->error_prefix = fmt::format("{} {}", op, quoted);
  t->host = url.host;
  t->port = url.port;
  t->head = method == "HEAD";
  t->ctx = req.ctx;
  t->engine = impl_->engine;
  t->header_timeout = opts.response_header_timeout;
  if (opts.timeout.count() > 0) t->overall_deadline = SteadyClock::now() + opts.timeout;

  CURL* e = curl_easy_init();
  if (e == nullptr) return fail(Error(Code::kUnavailable, "curl: out of memory"));
  t->easy = e;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  if (opts.connect_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
  }
  if (opts.idle_conn_timeout.count() > 0) {
    long secs = static_cast<long>(std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(opts.idle_conn_timeout).count()));
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, secs);
  }

  // Proxies are decided here, never by curl's own reading of the environment.
  std::string proxy = impl_->proxies.ProxyFor(url.scheme, url.host, url.port);
  t->via_proxy = !proxy.empty();
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  t->proxy_headers = curl_slist_append(nullptr, "Proxy-Connection:");
  curl_easy_setopt(e, CURLOPT_PROXYHEADER, t->proxy_headers);

  // The request body.
  bool send_body = req.body_stream != nullptr || !req.body.empty() || method == "POST" ||
                   method == "PUT" || method == "PATCH";
  if (t->head) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (send_body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (req.body_stream) {
      t->stream_upload = true;
      t->upload_size = req.body_length;
      t->body_stream = std::move(req.body_stream);
    } else {
      t->body = std::move(req.body);
      t->upload_size = static_cast<int64_t>(t->body.size());
    }
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->upload_size));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Exactly the caller's headers; Host and the body framing are curl's, as they are Go's.
  for (const auto& [name, values] : req.header.entries()) {
    if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" ||
        name == "Trailer") {
      continue;
    }
    for (const auto& v : values) appendHeader(&t->headers, name, v);
  }
  if (!req.header.Has("Accept")) t->headers = curl_slist_append(t->headers, "Accept:");
  if (!req.header.Has("Expect")) t->headers = curl_slist_append(t->headers, "Expect:");
  if (send_body && !req.header.Has("Content-Type")) {
    t->headers = curl_slist_append(t->headers, "Content-Type:");
  }
  if (t->via_proxy && !req.header.Has("Proxy-Connection")) {
    t->headers = curl_slist_append(t->headers, "Proxy-Connection:");
  }
  // As Go's transport: ask for gzip ourselves, and then decode it ourselves.
  if (!req.header.Has("Accept-Encoding") && !req.header.Has("Range") && !t->head) {
    t->want_gzip = true;
    t->headers = curl_slist_append(t->headers, "Accept-Encoding: gzip");
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());

  impl_->engine->Add(t);
  if (t->ctx) {
    std::weak_ptr<Transfer> weak = t;
    uint64_t id = t->ctx->OnCancel([weak] {
      if (auto tp = weak.lock()) tp->engine->AbortFromContext(tp);
    });
    std::lock_guard lock(t->mu);
    if (t->finished) {
      if (id != 0) t->ctx->RemoveCallback(id);
    } else {
      t->ctx_callback = id;
    }
  }
  if (t->stream_upload) std::thread(pumpUpload, t).detach();

  std::unique_lock lock(t->mu);
  t->cv.wait(lock, [&] { return t->header_ready || t->finished; });
  if (!t->header_ready) {
    Error err = t->error.value_or(Error(Code::kUnavailable, "malformed HTTP response"));
    return Fail(err.Wrap(t->error_prefix));
  }
  ClientResponse resp = std::move(t->response);
  bool gunzip = t->gunzip;
  lock.unlock();
  resp.body = std::make_unique<Body>(t, gunzip);
  return resp;
}

}  // namespace zuvo::http
