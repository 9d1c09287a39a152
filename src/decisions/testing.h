// The decisions tests' harness: a scratch home with config.json, the request log, loopback decision
// backends that record what they receive, and the component's routes behind a real HTTP server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/http/http_client.h"
#include "base/http/http_server.h"
#include "base/mutex.h"
#include "config/config.h"
#include "decisions/decisions.h"
#include "keys/keys.h"
#include "store/store.h"
#include "support/gateway_home.h"
#include "support/http_call.h"
#include "support/result_assertions.h"

namespace zuvo::decisions::testing {

// A header the test server turns into a gateway key identity, as the access guard would.
inline constexpr std::string_view kTestIdentityHeader = "X-Test-Identity";

// What Backend answers when no handler is set. It answers the question "keep" that kNoulRequest
// asks, so the two fit together in a test.
inline constexpr std::string_view kNoulReply =
    R"({"model":"qox-1","answers":{"keep":{"type":"noul","noul":0.8}},"usage":{"input_tokens":10,)"
    R"("output_tokens":2}})";
inline constexpr std::string_view kNoulRequest =
    R"({"model":"qox-1","state":{"goal":"g"},"questions":{"keep":{"type":"noul",)"
    R"("instructions":"keep?"}}})";

// A copy of a received request, which stays readable after the server has finished with the
// original.
struct Seen {
  std::string method, target;
  http::Header header;
  std::string body;
};

using Answer = zuvo::testing::Answer;

// A loopback decision backend: answers with `reply` (status, headers, body) or a handler.
class Backend {
 public:
  using Handler = std::function<void(http::ResponseWriter&, const Seen&)>;
  // Port 0 lets the system pick a free port, so tests can run side by side; url() gives the
  // address chosen. The server's callback holds `this`, so the object must stay where it was
  // built.
  Backend() {
    auto s = http::Server::Listen("127.0.0.1:0", [this](http::ResponseWriter& w, http::Request& r) {
      Seen seen{r.method, r.target, r.header, r.ReadBody(-1).value_or("")};
      Handler h;
      {
        // The lock covers just the recording and the copy of the handler. The handler runs outside
        // it, so it may block, or call seen() or Set(), without a deadlock. As the request is
        // recorded before it is answered, a caller that has its reply will find it in seen().
        MutexLock lock(mu_);
        seen_.push_back(seen);
        h = handler_;
      }
      if (h) return h(w, seen);
      w.header().Set("Content-Type", "application/json");
      w.header().Set("X-Zuvo-Forward-Ms", "12.5");
      w.header().Set("X-Zuvo-Total-Ms", "20");
      w.WriteHeader(200);
      (void)w.Write(kNoulReply);
    });
    EXPECT_TRUE(s) << s.error().message;
    server_ = std::move(*s);
    server_->Start();
  }
  std::string url() const { return "http://" + server_->Addr(); }
  // Takes effect for requests recorded after it. An empty handler brings back the standard reply.
  void Set(Handler h) {
    MutexLock lock(mu_);
    handler_ = std::move(h);
  }
  // Returns a copy, since the server may add requests while the test is still reading.
  std::vector<Seen> seen() const {
    MutexLock lock(mu_);
    return seen_;
  }

 private:
  mutable Mutex mu_;
  std::vector<Seen> seen_ GUARDED_BY(mu_);
  Handler handler_ GUARDED_BY(mu_);
  std::unique_ptr<http::Server> server_;
};

// Fixture that runs the decisions routes on a real server, with the economy selector pointing at
// the loopback backend economy_. Derived tests change the config through Customize and steer
// sampling through draw_.
class DecisionsTest : public ::testing::Test {
 protected:
  // The order counts: Customize must run before the config is written, the config and the log must
  // exist before Decisions is built on them, and the routes are registered before the server
  // starts taking requests.
  void SetUp() override {
    config::Config cfg = config::Default();
    cfg.selector.base_url = economy_.url();
    cfg.selector.token = "sel-token";
    cfg.selector.model = "qox-1";
    Customize(cfg);
    ZUVO_ASSERT_OK_AND_ASSIGN(config_, home_.Config(cfg));
    ZUVO_ASSERT_OK_AND_ASSIGN(log_, store::Store::Open(fs::Join(home_.path(), "log")));
    ZUVO_ASSERT_OK_AND_ASSIGN(keys_, keys::Store::Open(home_.path()));
    Options options;
    // Reads draw_ at each call, so a test can change the next random value at any time after
    // setup.
    options.random = [this] { return draw_; };
    d_ = Decisions::New(*config_, *log_, std::move(options));
    d_->SetKeys(keys_.get());
    mux_ = std::make_unique<http::Mux>();
    d_->Register(*mux_);
    auto server =
        http::Server::Listen("127.0.0.1:0", [this](http::ResponseWriter& w, http::Request& r) {
          std::string who = r.header.Get(kTestIdentityHeader);
          // Without the header the request carries no key identity. With it, the header is removed
          // before the routes run, so it cannot turn up in what they forward or log. An id missing
          // from limits_ gets default limits.
          if (!who.empty()) {
            r.header.Del(kTestIdentityHeader);
            auto it = limits_.find(who);
            r.ctx = keys::WithIdentity(
                r.ctx, keys::Identity{.id = who,
                                      .name = "test key",
                                      .limits = it == limits_.end() ? keys::Limits{} : it->second});
          }
          mux_->ServeHTTP(w, r);
        });
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
    server_->Start();
  }

  // The server goes first, because its callback reaches the routes of d_; then d_ goes, while the
  // config, log and keys it uses still exist.
  void TearDown() override {
    server_.reset();
    d_.reset();
  }

  // Hook for derived fixtures, called after the selector defaults are set so that it can override
  // them.
  virtual void Customize(config::Config&) {}

  // Writes the section directly into the config and not through the settings route, so a test can
  // also store settings that the route would refuse.
  void SetSettings(std::string_view json) { ASSERT_TRUE(config_->SetSection(kSection, json)); }

  std::string url(std::string_view path) const {
    return "http://" + server_->Addr() + std::string(path);
  }

  Answer Call(std::string method, std::string_view path, std::string body = "",
              http::Header header = {}) {
    http::ClientRequest req;
    req.method = std::move(method);
    req.url = url(path);
    req.header = std::move(header);
    req.body = std::move(body);
    return zuvo::testing::Call(client_, std::move(req));
  }

  // Posts a decision request, by default the standard one. It sets the content type itself,
  // replacing any the caller put in `header`.
  Answer Ask(std::string body = std::string(kNoulRequest), http::Header header = {},
             std::string_view path = "/v1/quillmark") {
    header.Set("Content-Type", "application/json");
    return Call("POST", path, std::move(body), std::move(header));
  }

  // The saved record of an answer.
  store::Detail Record(const Answer& a) { return zuvo::testing::Record(*log_, a); }
  // Every record in the index, oldest first, once the records queued for the writer are in it.
  std::vector<store::Record> Records() {
    log_->Flush();
    std::vector<store::Record> out;
    (void)log_->Scan([&](const store::Record& r) {
      out.push_back(r);
      return true;
    });
    return out;
  }

  zuvo::testing::GatewayHome home_{"zuvo-decisions-test-"};  // first: the last to go
  // Declared before d_ and the server, so it is destroyed after them and its address stays valid
  // for as long as they run.
  Backend economy_;
  std::unique_ptr<config::Store> config_;
  std::unique_ptr<store::Store> log_;
  std::unique_ptr<keys::Store> keys_;
  std::unique_ptr<Decisions> d_;
  std::unique_ptr<http::Mux> mux_;
  std::unique_ptr<http::Server> server_;
  // Limits by the id sent in the test identity header. Fill it before making the call it should
  // apply to.
  std::map<std::string, keys::Limits> limits_;
  double draw_ = 0.5;
  http::Client client_;
};

}  // namespace zuvo::decisions::testing
