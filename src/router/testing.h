// The router tests' harness: a scratch home with three routes (a and b speak Anthropic Messages,
// o the OpenAI protocols), a request log, a fake clock, a router, and a loopback selector whose
// answer the test sets.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "base/http/http_server.h"
#include "base/mutex.h"
#include "config/config.h"
#include "router/router.h"
#include "store/store.h"
#include "support/gateway_home.h"
#include "support/result_assertions.h"

namespace zuvo::router::testing {

// A Quillmark backend on 127.0.0.1 answering every call with `answer` (the JSON of the
// "answers" object) after `delay`.
class FakeSelector {
 public:
  FakeSelector() {
    // Port 0 lets the system pick a free port, so tests can run side by side; url() gives the real
    // one. The handler captures this, so the object must stay where it was built.
    auto s = http::Server::Listen(
        "127.0.0.1:0", [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); });
    // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(s) << s.error().message;
    if (s) {
      server_ = std::move(*s);
      server_->Start();
    }
  }
  ~FakeSelector() {
    // The handler uses the mutex and the fields declared after server_, which are destroyed before
    // it. Closing here, in the destructor body, comes before any of them goes.
    if (server_) server_->Close();
  }
  std::string url() const { return "http://" + server_->Addr(); }
  // Applies to requests that arrive from now on. Leaving out the delay sets it back to zero rather
  // than keeping the last one.
  void Set(std::string answers, std::chrono::milliseconds delay = {}) {
    MutexLock l(mu_);
    answers_ = std::move(answers);
    delay_ = delay;
  }
  int calls() const {
    MutexLock l(mu_);
    return calls_;
  }
  std::string last_body() const {
    MutexLock l(mu_);
    return last_body_;
  }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    std::string body = r.ReadBody(-1).value_or("");
    std::string answers;
    std::chrono::milliseconds delay;
    {
      // The call is counted and the answer copied under the lock, but the sleep comes after it is
      // released, so a test can call Set, calls or last_body while a slow reply is pending. A call
      // whose client gives up waiting still counts.
      MutexLock l(mu_);
      ++calls_;
      last_body_ = body;
      answers = answers_;
      delay = delay_;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    w.header().Set("Content-Type", "application/json");
    // The status is 200 whatever the answer. The answers text is pasted in as it stands, so a test
    // that wants a valid reply must pass valid JSON.
    w.WriteHeader(200);
    (void)w.Write(R"({"model":"sel","answers":)" + answers + "}");
  }

  std::unique_ptr<http::Server> server_;
  mutable Mutex mu_;
  std::string answers_ GUARDED_BY(mu_) = "{}";
  std::chrono::milliseconds delay_ GUARDED_BY(mu_){0};
  int calls_ GUARDED_BY(mu_) = 0;
  std::string last_body_ GUARDED_BY(mu_);
};

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Config cfg = config::Default();
    // Drops the default routes so that the three below are the only ones a test can reach.
    cfg.routes.clear();
    cfg.routes["a"] =
        config::Route{.kind = "anthropic", .base_url = "http://127.0.0.1:9", .auth = "passthrough"};
    // Speaks the same protocol as a but has a different base URL, so the two can serve as targets
    // of one rule and still be told apart.
    cfg.routes["b"] = config::Route{
        .kind = "anthropic", .base_url = "http://127.0.0.1:9/b", .auth = "passthrough"};
    cfg.routes["o"] = config::Route{
        .kind = "openai", .base_url = "http://127.0.0.1:9/v1", .auth = "key", .api_key = "sk-o"};
    cfg.active_route = "a";
    cfg.selector.base_url = selector_.url();
    cfg.selector.model = "sel-model";
    ZUVO_ASSERT_OK_AND_ASSIGN(cfg_, home_.Config(cfg));
    ZUVO_ASSERT_OK_AND_ASSIGN(log_, store::Store::Open(fs::Join(home_.path(), "log"), clock_));
    // Comes last because it dereferences cfg_ and passes on the log pointer, both set just above.
    MakeRouter();
  }

  // Can be called again within a test: the new router works on the same directory, configuration,
  // log and clock as the one it replaces.
  void MakeRouter() {
    router_ = Router::New(*cfg_, log_.get(), Options{.dir = home_.path(), .clock = &clock_});
  }
  // A failed ASSERT here ends only this helper; the test body carries on with the failure
  // recorded.
  void SetSection(std::string_view raw) { ASSERT_TRUE(cfg_->SetSection("router", raw)); }

  pipeline::Request Req(std::string body, std::string conv = "",
                        std::string protocol = "anthropic-messages") {
    pipeline::Request r;
    r.id = "req-1";
    r.protocol = std::move(protocol);
    r.body = std::move(body);
    // The snapshot is taken when the request is built, so call SetSection before Req if the
    // request should carry the new rules.
    r.config = cfg_->Snapshot();
    r.conversation_id = std::move(conv);
    return r;
  }
  // An Anthropic body of `n` user messages with a tool (not a background request).
  static std::string Body(std::string_view model, int n = 1, std::string_view text = "hello") {
    std::string msgs;
    for (int i = 0; i < n; ++i) {
      if (i) msgs += ",";
      // The number makes each message distinct: with n = 2 they read "hello 0" and "hello 1". The
      // text is not escaped, so quotes or backslashes in it must already be in JSON form.
      msgs += fmt::format(R"({{"role":"user","content":"{} {}"}})", text, i);
    }
    return fmt::format(
        R"({{"model":"{}","max_tokens":100,"tools":[{{"name":"t","input_schema":{{}}}}],)"
        R"("messages":[{}]}})",
        model, msgs);
  }

  zuvo::testing::GatewayHome home_{"zuvo-router-test-"};  // first: the last to go
  FakeClock clock_;
  FakeSelector selector_;
  std::unique_ptr<config::Store> cfg_;
  std::unique_ptr<store::Store> log_;
  // Declared last and so destroyed first, while the clock and the log it was given pointers to
  // still exist.
  std::shared_ptr<Router> router_;
};

}  // namespace zuvo::router::testing
