// Reads a server-sent event stream (the gateway's /api/events) on a thread of its own, keeping
// everything it saw, so a test can wait for an event or look at them all afterwards.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/http/http_client.h"
#include "base/mutex.h"
#include "support/eventually.h"

namespace zuvo::testing {

class EventWatcher {
 public:
  explicit EventWatcher(const std::string& url) {
    http::ClientRequest req;
    req.url = url;
    auto res = client_.Do(std::move(req));
    if (!res) return;
    status_ = res->status;
    body_ = std::move(res->body);
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        auto n = body_->Read(buf, sizeof buf);
        if (!n || *n == 0) return;
        MutexLock lock(mu_);
        seen_.append(buf, *n);
      }
    });
  }
  ~EventWatcher() {
    if (body_) body_->Close();
    if (reader_.joinable()) reader_.join();
  }
  EventWatcher(const EventWatcher&) = delete;
  EventWatcher& operator=(const EventWatcher&) = delete;

  int status() const { return status_; }
  std::string seen() const {
    MutexLock lock(mu_);
    return seen_;
  }
  // Waits until the stream holds `needle`.
  bool WaitFor(const std::string& needle) {
    return Eventually([&] { return seen().find(needle) != std::string::npos; });
  }

 private:
  http::Client client_;
  int status_ = 0;
  std::unique_ptr<http::ResponseBody> body_;
  std::thread reader_;
  mutable Mutex mu_;
  std::string seen_ GUARDED_BY(mu_);
};

}  // namespace zuvo::testing
