// Test doubles for handlers: a ResponseWriter that records what a handler sends, and a helper
// to build requests by hand. Header-only; for tests.
#pragma once

#include <dirent.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/http/http_server.h"
#include "base/http/url.h"
#include "base/mutex.h"

namespace zuvo::http {

// Records the status, the header as it stood when it was written, the body and the number of
// flushes, like Go's httptest.ResponseRecorder.
//
// The handler side (header(), WriteHeader, Write, Flush) runs on one thread at a time; the
// observers (status, body, flushes, written_header) may be called from another thread while
// the handler runs, e.g. to watch a stream arrive.
class RecordingWriter : public ResponseWriter {
 public:
  Header& header() override { return header_; }

  void WriteHeader(int status) override {
    MutexLock lock(mu_);
    if (status_ != 0) return;
    status_ = status;
    written_header_ = header_;
  }

  Result<void> Write(std::string_view data) override {
    WriteHeader(200);
    MutexLock lock(mu_);
    if (write_error_) return Fail(*write_error_);
    body_.append(data);
    ++writes_;
    return {};
  }

  Result<void> Flush() override {
    WriteHeader(200);
    MutexLock lock(mu_);
    if (write_error_) return Fail(*write_error_);
    ++flushes_;
    return {};
  }

  bool header_written() const override {
    MutexLock lock(mu_);
    return status_ != 0;
  }
  int status() const override {
    MutexLock lock(mu_);
    return status_;
  }

  void Abort() override {
    MutexLock lock(mu_);
    aborted_ = true;
    write_error_ = zuvo::Error(zuvo::Code::kCanceled, "http: response aborted");
  }
  // Whether the handler ended the answer as incomplete.
  bool aborted() const {
    MutexLock lock(mu_);
    return aborted_;
  }

  // Every later Write and Flush fails with `err`, as when the client has gone away.
  void FailWrites(zuvo::Error err) {
    MutexLock lock(mu_);
    write_error_ = std::move(err);
  }

  std::string body() const {
    MutexLock lock(mu_);
    return body_;
  }
  int flushes() const {
    MutexLock lock(mu_);
    return flushes_;
  }
  int writes() const {
    MutexLock lock(mu_);
    return writes_;
  }
  // The header as sent with the status; empty before WriteHeader.
  Header written_header() const {
    MutexLock lock(mu_);
    return written_header_;
  }

 private:
  Header header_;
  mutable Mutex mu_;
  int status_ GUARDED_BY(mu_) = 0;
  Header written_header_ GUARDED_BY(mu_);
  std::string body_ GUARDED_BY(mu_);
  int writes_ GUARDED_BY(mu_) = 0;
  int flushes_ GUARDED_BY(mu_) = 0;
  bool aborted_ GUARDED_BY(mu_) = false;
  std::optional<zuvo::Error> write_error_ GUARDED_BY(mu_);
};

// A request for `method` and `target` ("/v1/messages?beta=true") as the server would build it:
// path decoded, raw path and raw query kept. A target whose path fails to decode keeps it as
// sent in `path`.
inline Request MakeRequest(std::string_view method, std::string_view target,
                           std::string body = "") {
  Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  std::string_view path = target;
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    r.raw_query = std::string(target.substr(q + 1));
  }
  r.raw_path = std::string(path);
  auto decoded = url::PathUnescape(path);
  r.path = decoded ? *decoded : std::string(path);
  r.host = "127.0.0.1";
  r.remote_addr = "127.0.0.1:40000";
  r.content_length = static_cast<int64_t>(body.size());
  r.SetBody(std::make_unique<StringReader>(std::move(body)));
  r.ctx = Context::Background();
  return r;
}

// Waiting for what a server does on its own threads: polls `pred` every 20 ms until it holds
// (true) or `timeout` passes (false). The default is a deadline only a fault reaches, so a busy
// machine never fails a test that waits.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Threads of this process now.
inline size_t ThreadCount() {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return 0;
  size_t n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
  ::closedir(d);
  return n;
}

}  // namespace zuvo::http
