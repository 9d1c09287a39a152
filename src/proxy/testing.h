// The proxy tests' harness: a scratch home with config.json pointing at a loopback mock upstream,
// the request log, the proxy behind a real HTTP server, and a client to call it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/http/http_client.h"
#include "base/http/http_server.h"
#include "config/config.h"
#include "keys/keys.h"
#include "proxy/proxy.h"
#include "store/store.h"
#include "support/eventually.h"
#include "support/gateway_home.h"
#include "support/http_call.h"
#include "support/mock_upstream.h"
#include "support/result_assertions.h"

namespace zuvo::proxy::testing {

// Set on the "mock" and "oai" routes but not on "mockpass", so a test can tell a substituted key
// from the client's own credentials.
inline constexpr std::string_view kRouteKey = "sk-route-secret";
// A header the test server turns into a gateway key identity, as the access guard would.
inline constexpr std::string_view kTestIdentityHeader = "X-Test-Identity";

using Answer = zuvo::testing::Answer;

// SetUp builds a whole gateway for each test. Subclasses adjust it through the virtual methods,
// and a test body can still set serve_ and limits_, which are read as requests arrive.
class ProxyTest : public ::testing::Test {
 protected:
  // The order follows the dependencies: the mock's address goes into the routes, the stores open
  // in the scratch home, the proxy takes the stores, and the server starts last. A failed
  // assertion here makes GoogleTest skip the test body, but TearDown still runs.
  void SetUp() override {
    auto mock = zuvo::testing::MockUpstream::Start();
    ASSERT_TRUE(mock) << mock.error().message;
    mock_ = std::move(*mock);
    config::Config cfg = config::Default();
    cfg.routes.clear();
    // This base URL ends in a slash, unlike that of "mockpass", so a join that did not trim it
    // would send a double slash upstream.
    cfg.routes["mock"] = config::Route{.kind = "anthropic",
                                       .base_url = mock_->base_url() + "/",
                                       .auth = "key",
                                       .api_key = std::string(kRouteKey)};
    cfg.routes["mockpass"] =
        config::Route{.kind = "anthropic", .base_url = mock_->base_url(), .auth = "passthrough"};
    // The base already holds "/v1", so the client's own "/v1" must be dropped when the upstream
    // URL is made.
    cfg.routes["oai"] = config::Route{.kind = "openai",
                                      .base_url = mock_->base_url() + "/v1",
                                      .auth = "key",
                                      .api_key = std::string(kRouteKey)};
    cfg.active_route = "mock";
    cfg.passthrough_base_url = mock_->base_url();
    // Runs before the configuration is written, so whatever a subclass changes here is what the
    // proxy sees.
    Customize(cfg);
    ZUVO_ASSERT_OK_AND_ASSIGN(config_, home_.Config(cfg));
    ZUVO_ASSERT_OK_AND_ASSIGN(log_, store::Store::Open(home_.path()));
    ZUVO_ASSERT_OK_AND_ASSIGN(keys_, keys::Store::Open(home_.path()));
    proxy_ = Proxy::New(*config_, *log_);
    proxy_->SetKeys(keys_.get());
    // Comes after SetKeys, so a subclass may replace the key store, and before the server listens,
    // as the proxy's setters require.
    SetUpProxy(*proxy_);
    Proxy* p = proxy_.get();
    // Port 0 lets the system pick a free port, so tests can run side by side; url() reads back the
    // one chosen.
    auto server =
        http::Server::Listen("127.0.0.1:0", [this, p](http::ResponseWriter& w, http::Request& r) {
          std::string who = r.header.Get(kTestIdentityHeader);
          if (!who.empty()) {
            // Removed so that the test-only header is not forwarded to the mock with the client's
            // other headers.
            r.header.Del(kTestIdentityHeader);
            r.ctx = keys::WithIdentity(r.ctx, identity_for(who));
          }
          // With serve_ set, a test can drive one proxy method directly, such as Serve with a
          // chosen protocol, instead of the routes.
          if (serve_) {
            serve_(*p, w, r);
          } else {
            p->ServeHTTP(w, r);
          }
        });
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
    server_->Start();
  }

  void TearDown() override {
    // The server goes first because its handler holds a raw pointer to the proxy, and the mock
    // last because the proxy may still be calling it. Resetting a pointer that SetUp never filled
    // does nothing.
    server_.reset();
    proxy_.reset();
    mock_.reset();
  }

  virtual void Customize(config::Config&) {}
  virtual void SetUpProxy(Proxy&) {}
  // An id without an entry in limits_ gets default limits, so a test fills the map only for the
  // keys it wants to restrict.
  virtual keys::Identity identity_for(const std::string& id) {
    auto it = limits_.find(id);
    return keys::Identity{
        .id = id, .name = "test key", .limits = it == limits_.end() ? keys::Limits{} : it->second};
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + std::string(path);
  }

  Answer Call(std::string method, std::string_view path, std::string body, http::Header header = {},
              ContextPtr ctx = nullptr) {
    http::ClientRequest req;
    req.method = std::move(method);
    req.url = url(path);
    req.header = std::move(header);
    req.body = std::move(body);
    req.ctx = std::move(ctx);
    Answer a = zuvo::testing::Call(client_, std::move(req));
    // A failed exchange marks the test as failed but does not stop it, so the caller still
    // receives the answer.
    EXPECT_FALSE(a.failed) << a.body_error;
    return a;
  }

  Answer Post(std::string_view path, std::string body, http::Header header = {}) {
    // Replaces any Content-Type the caller passed in.
    header.Set("Content-Type", "application/json");
    return Call("POST", path, std::move(body), std::move(header));
  }

  // The saved record of an answer.
  store::Detail Record(const Answer& a) { return zuvo::testing::Record(*log_, a); }

  // Waits until `n` records were saved and returns the newest; nullopt only past a deadline no
  // busy machine reaches.
  std::optional<store::Record> WaitForRecords(size_t n) {
    std::optional<store::Record> newest;
    (void)zuvo::testing::Eventually([&] {
      std::vector<store::Record> recent = log_->Recent();
      // Recent() lists the newest record first. `n` must be at least 1, since front() needs an
      // element.
      if (recent.size() >= n) newest = recent.front();
      return newest.has_value();
    });
    // The result of the wait is dropped above because an empty `newest` already tells of the
    // timeout.
    return newest;
  }

  zuvo::testing::GatewayHome home_{"zuvo-proxy-test-"};  // first: the last to go
  std::unique_ptr<zuvo::testing::MockUpstream> mock_;
  std::unique_ptr<config::Store> config_;
  std::unique_ptr<store::Store> log_;
  std::unique_ptr<keys::Store> keys_;
  std::unique_ptr<Proxy> proxy_;
  std::unique_ptr<http::Server> server_;
  std::function<void(Proxy&, http::ResponseWriter&, http::Request&)> serve_;
  http::Client client_;
  std::map<std::string, keys::Limits> limits_;  // per identity id, read by identity_for
};

// The model is pasted in unescaped, so it must not contain quotes or backslashes.
// AnthropicBody(true, "m") begins {"model":"m","max_tokens":100,"stream":true.
inline std::string AnthropicBody(bool stream = false, std::string_view model = "claude-x") {
  return std::string(R"({"model":")") + std::string(model) + R"(","max_tokens":100,"stream":)" +
         (stream ? "true" : "false") + R"(,"messages":[{"role":"user","content":"hi"}]})";
}

}  // namespace zuvo::proxy::testing
