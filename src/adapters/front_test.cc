// The OpenAI front routes end to end: a loopback server with the adapters and the proxy in
// front of a mock upstream.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "adapters/adapters.h"
#include "base/http/http_client.h"
#include "base/http/http_server.h"
#include "base/http/http_testing.h"
#include "config/config.h"
#include "keys/keys.h"
#include "proxy/proxy.h"
#include "store/store.h"
#include "support/gateway_home.h"
#include "support/http_call.h"
#include "support/mock_upstream.h"
#include "support/result_assertions.h"

namespace zuvo::adapters {
namespace {

constexpr char kRouteKey[] = "sk-route-secret";
constexpr char kJWT[] = "Bearer eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ4In0.c2ln";
// Turned into a gateway key identity by the test server, as the access guard would.
constexpr char kIdentityHeader[] = "X-Test-Identity";

using zuvo::testing::Answer;

class FrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto mock = zuvo::testing::MockUpstream::Start();
    ASSERT_TRUE(mock) << mock.error().message;
    mock_ = std::move(*mock);
    ZUVO_ASSERT_OK_AND_ASSIGN(cfg_, home_.Config());
    ZUVO_ASSERT_OK_AND_ASSIGN(log_, store::Store::Open(home_.path()));
    ZUVO_ASSERT_OK_AND_ASSIGN(keys_, keys::Store::Open(home_.path()));
    // Both built-in upstreams point at the mock.
    ASSERT_TRUE(cfg_->SetSection(
        kSectionName,
        Settings{mock_->base_url() + "/v1", mock_->base_url() + "/backend-api/codex"}.ToJSON()));
    px_ = proxy::Proxy::New(*cfg_, *log_);
    px_->SetKeys(keys_.get());
    adapters_ = Adapters::New(*cfg_);
    adapters_->UseEngine(px_.get());
    adapters_->Register(mux_);
    auto server =
        http::Server::Listen("127.0.0.1:0", [this](http::ResponseWriter& w, http::Request& r) {
          std::string who = r.header.Get(kIdentityHeader);
          if (!who.empty()) {
            r.header.Del(kIdentityHeader);
            r.ctx = keys::WithIdentity(r.ctx, identities_[who]);
          }
          mux_.ServeHTTP(w, r);
        });
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
    server_->Start();
  }

  void TearDown() override {
    server_.reset();
    mock_.reset();
  }

  // A default OpenAI route "oai" at the mock (with `path` after its address).
  void setDefaultRoute(std::string auth, std::string path = "/v1") {
    config::Route r{.kind = "openai",
                    .base_url = mock_->base_url() + path,
                    .auth = std::move(auth),
                    .api_key = kRouteKey,
                    .headers = {{"X-Team", "blue"}}};
    ASSERT_TRUE(cfg_->UpsertRoute("oai", r));
    ASSERT_TRUE(cfg_->SetDefaultOpenAIRoute("oai"));
  }

  Answer call(std::string method, std::string_view path, http::Header header = {},
              std::string body = "") {
    http::ClientRequest req;
    req.method = std::move(method);
    req.url = "http://127.0.0.1:" + std::to_string(server_->Port()) + std::string(path);
    req.header = std::move(header);
    req.body = std::move(body);
    return zuvo::testing::Call(client_, std::move(req));
  }

  // The saved record of an answer.
  store::Detail record(const Answer& a) { return zuvo::testing::Record(*log_, a); }

  // The one request the mock received.
  zuvo::testing::RecordedRequest only() {
    auto reqs = mock_->Requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? zuvo::testing::RecordedRequest{} : reqs.front();
  }

  zuvo::testing::GatewayHome home_{"zuvo-adapters-front-"};  // first: the last to go
  std::unique_ptr<zuvo::testing::MockUpstream> mock_;
  std::unique_ptr<config::Store> cfg_;
  std::unique_ptr<store::Store> log_;
  std::unique_ptr<keys::Store> keys_;
  std::unique_ptr<proxy::Proxy> px_;
  std::unique_ptr<Adapters> adapters_;
  std::map<std::string, keys::Identity> identities_;
  http::Mux mux_;
  std::unique_ptr<http::Server> server_;
  http::Client client_;
};

http::Header bearer(std::string_view value) {
  http::Header h;
  h.Set("Authorization", value);
  return h;
}

TEST_F(FrontTest, PassthroughKeepsMethodPathAndQuery) {
  Answer a = call("GET", "/openai/v1/files?purpose=batch&limit=2", bearer("Bearer sk-client"));
  auto got = only();
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, "/v1/files?purpose=batch&limit=2");
  EXPECT_EQ(got.header.Get("Authorization"), "Bearer sk-client");
  EXPECT_EQ(a.header.Get("X-Zuvo-Route"), "openai");
  store::Detail d = record(a);
  EXPECT_EQ(d.record.route, "openai");
  EXPECT_EQ(d.record.protocol, "openai-responses");
  EXPECT_EQ(d.record.path, "/openai/v1/files");
}

TEST_F(FrontTest, EmbeddingsStreamTheClientBody) {
  const std::string body = R"({"model":"text-embedding-3-small","input":"hi"})";
  call("POST", "/v1/embeddings", bearer("Bearer sk-client"), body);
  auto got = only();
  EXPECT_EQ(got.target, "/v1/embeddings");
  EXPECT_EQ(got.body, body);
}

TEST_F(FrontTest, ChatGPTLoginGoesToTheBackendWhateverTheDefaultRoute) {
  setDefaultRoute("key");
  Answer a = call("GET", "/openai/v1/responses/resp_1", bearer(kJWT));
  auto got = only();
  EXPECT_EQ(got.target, "/backend-api/codex/responses/resp_1");
  EXPECT_EQ(got.header.Get("Authorization"), kJWT);
  EXPECT_EQ(a.header.Get("X-Zuvo-Route"), "chatgpt");
}

TEST_F(FrontTest, GatewayKeyAloneNeedsARouteKey) {
  identities_["k1"] = keys::Identity{.id = "key_000000000001", .name = "k1", .limits = {}};
  http::Header h;
  h.Set(kIdentityHeader, "k1");
  Answer a = call("GET", "/openai/v1/files", h);
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(
      a.body,
      R"({"error":{"code":"invalid_api_key","message":"zuvo-gateway: this request carried only a )"
      R"(gateway key, and no default OpenAI route holds a provider key for )"
      R"(it","type":"invalid_request_error"}})"
      "\n");
  EXPECT_EQ(mock_->request_count(), 0u);

  setDefaultRoute("key");
  a = call("GET", "/openai/v1/files", h);
  auto got = only();
  EXPECT_EQ(got.target, "/v1/files");
  EXPECT_EQ(got.header.Get("Authorization"), std::string("Bearer ") + kRouteKey);
  EXPECT_EQ(got.header.Get("X-Team"), "blue");
  EXPECT_EQ(a.header.Get("X-Zuvo-Route"), "oai");
}

TEST_F(FrontTest, KeyLimitedToAnotherRouteIsRefused) {
  identities_["k2"] = keys::Identity{.id = "key_000000000002", .name = "k2", .limits = {}};
  identities_["k2"].limits.routes = {"work"};
  http::Header h = bearer("Bearer sk-client");
  h.Set(kIdentityHeader, "k2");
  Answer a = call("GET", "/openai/v1/files", h);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(
      a.body,
      R"({"error":{"code":"model_not_allowed","message":"zuvo-gateway: this gateway key may not )"
      R"(use route openai","type":"invalid_request_error"}})"
      "\n");
  EXPECT_EQ(mock_->request_count(), 0u);
}

TEST_F(FrontTest, DailyQuotaHoldsOnThePassthrough) {
  keys::Limits limits;
  limits.tokens_per_day = 10;
  auto created = keys_->Create("capped", limits);
  ASSERT_TRUE(created) << created.error().message;
  const std::string id = created->view.id;
  store::Usage used;
  used.input_tokens = 8;
  used.output_tokens = 5;
  keys_->Record(id, &used, false, 0);
  identities_["capped"] = keys::Identity{.id = id, .name = "capped", .limits = limits};
  setDefaultRoute("key");
  http::Header h;
  h.Set(kIdentityHeader, "capped");

  Answer a = call("POST", "/v1/embeddings", h, R"({"input":"x"})");
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(
      a.body,
      R"({"error":{"code":"rate_limit_exceeded","message":"zuvo-gateway: gateway key daily token )"
      R"(limit reached","type":"requests"}})"
      "\n");
  EXPECT_EQ(mock_->request_count(), 0u);
  // Recorded and counted like a refused proxied call.
  auto recent = log_->Recent();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent.front().status, 429);
  EXPECT_EQ(recent.front().key_id, id);
}

TEST_F(FrontTest, HostilePrefixesStayOnTheRouteHost) {
  // A route without a path: a text-prefix strip would put the rest right after the port.
  setDefaultRoute("key", "");
  identities_["k1"] = keys::Identity{.id = "key_000000000001", .name = "k1", .limits = {}};
  http::Header h;
  h.Set(kIdentityHeader, "k1");
  for (std::string_view path : {"/openai/v1.evil.example/x", "/openai/v1@evil.example/x"}) {
    SCOPED_TRACE(path);
    mock_->Reset();
    call("GET", path, h);
    auto got = only();
    EXPECT_EQ(got.path, std::string(path.substr(7)));
    EXPECT_EQ(got.header.Get("Authorization"), std::string("Bearer ") + kRouteKey);
  }
}

TEST_F(FrontTest, ModelCallsGoToTheProxy) {
  setDefaultRoute("key");
  Answer a = call("POST", "/openai/v1/chat/completions", bearer("Bearer sk-client"),
                  R"({"model":"gpt-mock-1","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(only().target, "/v1/chat/completions");
  EXPECT_EQ(record(a).record.protocol, "openai-chat");

  mock_->Reset();
  a = call("POST", "/openai/v1/responses/compact", bearer("Bearer sk-client"),
           R"({"model":"gpt-mock-1","input":"hi"})");
  EXPECT_EQ(only().target, "/v1/responses/compact");
  EXPECT_EQ(record(a).record.protocol, "openai-responses");
}

// A route chooser that moves the built-in OpenAI upstream while it decides, and chooses nothing.
class MovingRouter : public pipeline::Router {
 public:
  MovingRouter(config::Store& cfg, std::string moved) : cfg_(cfg), moved_(std::move(moved)) {}
  pipeline::RouteChoice Route(const ContextPtr&, const pipeline::Request&) override {
    EXPECT_TRUE(cfg_.SetSection(kSectionName, moved_));
    return {};
  }

 private:
  config::Store& cfg_;
  const std::string moved_;
};

// A call that falls back to the built-in upstream goes where the configuration it came in under
// says, whatever changed while it was routed.
TEST_F(FrontTest, FallbackReadsTheCallsOwnConfiguration) {
  pipeline::Hooks hooks;
  hooks.router = std::make_shared<MovingRouter>(
      *cfg_,
      Settings{mock_->base_url() + "/moved/v1", mock_->base_url() + "/moved/codex"}.ToJSON());
  px_->SetHooks(std::move(hooks));
  Answer a = call("POST", "/openai/v1/chat/completions", bearer("Bearer sk-client"),
                  R"({"model":"gpt-mock-1","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(only().target, "/v1/chat/completions");
  store::Detail d = record(a);
  EXPECT_EQ(d.record.upstream, mock_->base_url() + "/v1");
  EXPECT_EQ(d.record.route, "openai");
}

TEST_F(FrontTest, ModelListOwnOrUpstream) {
  identities_["k1"] = keys::Identity{.id = "key_000000000001", .name = "k1", .limits = {}};
  http::Header h;
  h.Set(kIdentityHeader, "k1");
  Answer own = call("GET", "/openai/v1/models", h);
  EXPECT_EQ(own.status, 200);
  EXPECT_NE(own.body.find(R"("object":"list")"), std::string::npos) << own.body;
  EXPECT_EQ(mock_->request_count(), 0u);

  call("GET", "/openai/v1/models", bearer(kJWT));
  EXPECT_EQ(only().target, "/backend-api/codex/models");
}

TEST(FrontWithoutEngineTest, ProxyRoutesAnswer503) {
  zuvo::testing::GatewayHome home("zuvo-adapters-noengine-");
  ZUVO_ASSERT_OK_AND_ASSIGN(auto cfg, home.Config());
  ZUVO_ASSERT_OK_AND_ASSIGN(auto log, store::Store::Open(home.path()));
  auto a = Adapters::New(*cfg);
  http::Mux mux;
  a->Register(mux);
  for (std::string_view path : {"/v1/chat/completions", "/openai/v1/files"}) {
    SCOPED_TRACE(path);
    http::RecordingWriter w;
    http::Request r = http::MakeRequest("POST", path, "{}");
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.status(), 503);
  }
}

}  // namespace
}  // namespace zuvo::adapters
