#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/http/http_testing.h"
#include "base/json/json.h"
#include "proxy/call.h"
#include "proxy/proxy.h"
#include "proxy/testing.h"
#include "relay/relay.h"
#include "store/settings.h"
#include "support/eventually.h"

namespace zuvo::proxy {
namespace {

using testing::Answer;
using testing::AnthropicBody;
using testing::kRouteKey;
using testing::ProxyTest;

TEST(ProxySecretsTest, StripsGatewayKeyAndAdminCookie) {
  struct Case {
    const char* name;
    std::vector<std::string> cookies;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"admin cookie among others", {"a=1; zuvo_admin=secret; b=2"}, {"a=1; b=2"}},
      {"only the admin cookie", {"zuvo_admin=secret"}, {}},
      {"several values", {"zuvo_admin=s", "c=3"}, {"c=3"}},
      {"a cookie of a similar name stays", {"zuvo_admin2=x"}, {"zuvo_admin2=x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Header h;
    h.Set("X-Zuvo-Key", "zuvo-abc");
    for (const auto& v : c.cookies) h.Add("Cookie", v);
    internal::StripGatewaySecrets(h);
    EXPECT_FALSE(h.Has("X-Zuvo-Key"));
    EXPECT_EQ(h.Values("Cookie"), c.want);
  }
}

TEST(ProxyEndpointTest, PathRest) {
  EXPECT_EQ(internal::EndpointFor("/openai/v1/chat/completions"), "/chat/completions");
  EXPECT_EQ(internal::EndpointFor("/v1/responses/compact"), "/responses/compact");
  EXPECT_EQ(internal::EndpointFor("/openai/v1/responses"), "/responses");
}

TEST(ProxyRedactURLTest, DropsUserinfoAndQuery) {
  EXPECT_EQ(internal::RedactURL("https://u:p@host:1/a/b?key=s#f"), "https://host:1/a/b");
  EXPECT_EQ(internal::RedactURL("http://host/a@b"), "http://host/a@b");
  EXPECT_EQ(internal::RedactURL("http://host"), "http://host");
}

TEST(ProxyShapeBodyTest, ModelAndThinking) {
  const std::string thinking =
      R"({"model":"m","messages":[{"role":"assistant","content":[)"
      R"({"type":"thinking","thinking":"x","signature":"s"},{"type":"text","text":"a<b"}]}],)"
      R"("max_tokens":1.50})";
  struct Case {
    const char* name;
    std::string body;
    const char* kind;
    const char* model;
    std::string want;  // "" : unchanged
    int64_t stripped;
  };
  const Case cases[] = {
      {"thinking removed for a non-anthropic kind", thinking, "openrouter", "m",
       R"({"max_tokens":1.50,"messages":[{"content":[{"text":"a\u003cb","type":"text"}],)"
       R"("role":"assistant"}],"model":"m"})",
       1},
      {"anthropic kind with the same model keeps the bytes", thinking, "anthropic", "m", "", 0},
      {"model replaced", R"({"b":1, "model":"a"})", "anthropic", "z", R"({"b":1,"model":"z"})", 0},
      {"empty upstream model keeps the body", R"({"model":"a"} trailing)", "anthropic", "", "", 0},
      {"empty content only rewritten with another change",
       R"({"model":"a","messages":[{"content":[]}]})", "openrouter", "b",
       R"j({"messages":[{"content":[{"text":"(reasoning omitted)","type":"text"}]}],"model":"b"})j",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ShapeBody(c.body, "anthropic-messages", c.kind, c.model);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->body, c.want.empty() ? c.body : c.want);
    EXPECT_EQ(got->stripped, c.stripped);
  }
  EXPECT_FALSE(ShapeBody("[1,2]", "anthropic-messages", "anthropic", "m"));
  EXPECT_FALSE(ShapeBody("not json", "anthropic-messages", "anthropic", "m"));
}

TEST_F(ProxyTest, AnthropicThroughActiveRouteWithRouteKey) {
  http::Header h;
  h.Set("Authorization", "Bearer client-login");
  h.Set("X-Zuvo-Key", "zuvo-gateway-secret");
  h.Set("Cookie", "zuvo_admin=session; theme=dark");
  h.Set("Anthropic-Beta", "oauth-2025-04-20, context-1m-2025-08-07");
  Answer a = Post("/v1/messages?beta=true", AnthropicBody(false, "claude-x"), h);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header.Get("X-Zuvo-Route"), "mock");
  EXPECT_FALSE(a.header.Has("X-Zuvo-Attempts"));
  EXPECT_NE(a.body.find("Hello from the mock."), std::string::npos);

  auto reqs = mock_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& up = reqs[0];
  EXPECT_EQ(up.target, "/v1/messages?beta=true");
  EXPECT_EQ(up.header.Get("X-Api-Key"), kRouteKey);
  EXPECT_FALSE(up.header.Has("Authorization"));
  EXPECT_FALSE(up.header.Has("X-Zuvo-Key"));
  EXPECT_EQ(up.header.Get("Cookie"), "theme=dark");
  EXPECT_EQ(up.header.Get("Anthropic-Beta"), "context-1m-2025-08-07");
  EXPECT_EQ(up.body, AnthropicBody(false, "claude-x"));

  store::Detail d = Record(a);
  EXPECT_EQ(d.record.status, 200);
  EXPECT_EQ(d.record.route, "mock");
  EXPECT_EQ(d.record.client_model, "claude-x");
  EXPECT_EQ(d.record.model, "claude-x");
  EXPECT_EQ(d.record.path, "/v1/messages");
  ASSERT_TRUE(d.record.usage);
  EXPECT_EQ(d.record.usage->input_tokens, 12);
  EXPECT_EQ(d.record.usage->output_tokens, 7);
  EXPECT_EQ(d.response_body, a.body);
  ASSERT_TRUE(d.request_headers);
  EXPECT_EQ(d.request_headers->count("X-Zuvo-Key"), 1u);
  EXPECT_EQ(d.request_headers->at("X-Zuvo-Key").find("secret"), std::string::npos);
}

TEST_F(ProxyTest, StreamIsRelayedChunkByChunk) {
  // The upstream holds the rest of its stream until the client has seen the first event, so a
  // proxy that buffered the answer would never deliver it.
  std::mutex mu;
  std::condition_variable cv;
  bool seen = false;
  zuvo::testing::Script s;
  s.handler = [&](http::ResponseWriter& w, const zuvo::testing::RecordedRequest&) {
    w.header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    (void)w.Write(
        "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"model\":"
        "\"claude-stream\",\"usage\":{\"input_tokens\":5,\"output_tokens\":1}}}\n\n");
    (void)w.Flush();
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(3), [&] { return seen; });
    (void)w.Write(
        "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":"
        "9}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
  };
  mock_->Enqueue(s);
  http::ClientRequest req;
  req.method = "POST";
  req.url = url("/v1/messages");
  req.body = AnthropicBody(true);
  auto resp = client_.Do(std::move(req));
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_TRUE(relay::IsSSE(resp->header));
  char buf[4096];
  auto n = resp->body->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  bool released_before_first_chunk;
  {
    std::lock_guard lock(mu);
    released_before_first_chunk = seen;
    seen = true;
  }
  cv.notify_all();
  EXPECT_FALSE(released_before_first_chunk);
  EXPECT_NE(std::string(buf, *n).find("message_start"), std::string::npos);
  auto rest = http::ReadAll(*resp->body);
  ASSERT_TRUE(rest);
  EXPECT_NE(rest->find("message_stop"), std::string::npos);
  std::string id = resp->header.Get("X-Zuvo-Request-Id");
  resp->body->Close();
  ASSERT_TRUE(WaitForRecords(1));
  auto d = log_->Get(id);
  ASSERT_TRUE(d) << d.error().message;
  // The model the call was prepared with wins over the one the stream names.
  EXPECT_EQ(d->record.model, "claude-x");
  ASSERT_TRUE(d->record.usage);
  EXPECT_EQ(d->record.usage->input_tokens, 5);
  EXPECT_EQ(d->record.usage->output_tokens, 9);
}

TEST_F(ProxyTest, UpstreamErrorIsRelayedAndClassified) {
  mock_->Enqueue(zuvo::testing::RateLimitedScript(zuvo::testing::MockProtocol::kAnthropic));
  Answer a = Post("/v1/messages", AnthropicBody());
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.header.Get("X-Zuvo-Route"), "mock");
  store::Detail d = Record(a);
  EXPECT_EQ(d.record.status, 429);
  EXPECT_FALSE(d.record.error.empty());
  EXPECT_NE(a.body.find(d.record.error), std::string::npos);
  EXPECT_EQ(d.record.error_class, "rate_limited");
}

TEST_F(ProxyTest, ClientHangUpCancelsUpstream) {
  zuvo::testing::Script s;
  s.header_delay = std::chrono::seconds(20);
  mock_->Enqueue(s);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread caller([&, ctx = ctx] {
    http::ClientRequest req;
    req.method = "POST";
    req.url = url("/v1/messages");
    req.body = AnthropicBody();
    req.ctx = ctx;
    (void)client_.Do(std::move(req));
  });
  ASSERT_TRUE(mock_->WaitForRequests(1, zuvo::testing::kEventuallyTimeout));
  cancel();
  caller.join();
  auto rec = WaitForRecords(1);
  ASSERT_TRUE(rec) << "no record saved after the client left";
  EXPECT_EQ(rec->error, "client cancelled");
  EXPECT_EQ(rec->status, 0);
}

TEST_F(ProxyTest, TransportErrorHidesUserinfoAndQuery) {
  config::Route dead{.kind = "anthropic",
                     .base_url = "http://user:hunter2@127.0.0.1:1",
                     .auth = "key",
                     .api_key = "k"};
  ASSERT_TRUE(config_->UpsertRoute("dead", dead));
  ASSERT_TRUE(config_->SetActiveRoute("dead"));
  Answer a = Post("/v1/messages?token=qsecret", AnthropicBody());
  EXPECT_EQ(a.status, 502);
  EXPECT_NE(a.body.find("zuvo-gateway: upstream: "), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("api_error"), std::string::npos);
  auto rec = WaitForRecords(1);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, 502);
  EXPECT_NE(rec->error.find("127.0.0.1:1"), std::string::npos) << rec->error;
  for (const std::string& text : {a.body, rec->error}) {
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("qsecret"), std::string::npos) << text;
  }
}

// An upstream body that gives its pieces, then ends with `end` (or cleanly).
class PiecesThen : public http::Reader {
 public:
  PiecesThen(std::vector<std::string> pieces, std::optional<Error> end)
      : pieces_(pieces.begin(), pieces.end()), end_(std::move(end)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (pieces_.empty()) {
      if (end_) return Fail(*end_);
      return size_t{0};
    }
    std::string p = std::move(pieces_.front());
    pieces_.pop_front();
    size_t k = std::min(n, p.size());
    std::memcpy(buf, p.data(), k);
    return k;
  }

 private:
  std::deque<std::string> pieces_;
  std::optional<Error> end_;
};

TEST_F(ProxyTest, RelayEndingsAreRecordedAndCutAnswersStayIncomplete) {
  const Error cancelled(Code::kCanceled, "context canceled");
  const Error broken(Code::kUnavailable, "write tcp 127.0.0.1:1->127.0.0.1:2: write: broken pipe");
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::optional<Error> end;
    std::optional<Error> write_error;   // writes to the client fail so
    std::optional<CancelCause> cut_by;  // the request's context was cancelled so
    std::string want_error;
    bool want_aborted;
  };
  const Case cases[] = {
      {"clean end", {"data: {}\n\n"}, std::nullopt, std::nullopt, std::nullopt, "", false},
      {"upstream cut short",
       {"data: {}\n\n"},
       Error(Code::kUnavailable, "unexpected EOF"),
       std::nullopt,
       std::nullopt,
       "upstream read: unexpected EOF",
       true},
      {"client left mid-stream",
       {"data: {}\n\n"},
       cancelled,
       std::nullopt,
       CancelCause::kCaller,
       "client went away: context canceled",
       true},
      {"client left before the answer started",
       {},
       cancelled,
       std::nullopt,
       CancelCause::kCaller,
       "client cancelled",
       true},
      {"client's socket broke",
       {"data: {}\n\n"},
       std::nullopt,
       broken,
       CancelCause::kCaller,
       "client went away: " + broken.message,
       false},
      {"stop mid-stream",
       {"data: {}\n\n"},
       cancelled,
       std::nullopt,
       CancelCause::kShutdown,
       "gateway stopped mid-stream",
       true},
      {"stop before the answer started",
       {},
       cancelled,
       std::nullopt,
       CancelCause::kShutdown,
       "gateway stopped",
       true},
      {"stop closed the client's socket",
       {"data: {}\n\n"},
       std::nullopt,
       broken,
       CancelCause::kShutdown,
       "gateway stopped",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::RecordingWriter w;
    if (c.write_error) w.FailWrites(*c.write_error);
    auto [ctx, cancel] = Context::WithCancelCause(Context::Background());
    if (c.cut_by) cancel(*c.cut_by);
    store::Detail d;
    http::ClientResponse resp;
    resp.status = 200;
    resp.header.Set("Content-Type", "text/event-stream");
    PiecesThen body(c.pieces, c.end);
    ForwardTarget t;
    t.protocol = "anthropic-messages";
    t.route = "mock";
    proxy_->Deliver(w, ctx, d, resp, body, nullptr, t, proxy_->clock().Monotonic(),
                    *proxy_->Settings());
    EXPECT_EQ(d.record.status, 200);
    EXPECT_EQ(d.record.error, c.want_error);
    EXPECT_EQ(w.aborted(), c.want_aborted);
  }
}

TEST_F(ProxyTest, AnthropicErrorEventIsTheRecordedFailure) {
  http::RecordingWriter w;
  store::Detail d;
  http::ClientResponse resp;
  resp.status = 200;
  resp.header.Set("Content-Type", "text/event-stream");
  PiecesThen body({"event: message_start\ndata: {\"type\":\"message_start\",\"message\":"
                   "{\"model\":\"claude-x\",\"usage\":{\"input_tokens\":3}}}\n\n",
                   "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":"
                   "\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n"},
                  std::nullopt);
  ForwardTarget t;
  t.protocol = "anthropic-messages";
  proxy_->Deliver(w, nullptr, d, resp, body, nullptr, t, proxy_->clock().Monotonic(),
                  *proxy_->Settings());
  EXPECT_EQ(d.record.error, "Overloaded");
  EXPECT_EQ(d.record.model, "claude-x");
  ASSERT_TRUE(d.record.usage);
  EXPECT_EQ(d.record.usage->input_tokens, 3);
  EXPECT_FALSE(w.aborted());
}

TEST_F(ProxyTest, AnUpstreamsModelIsBoundedAsAClientsIs) {
  // Three bytes a character: the bound falls inside one, which the record leaves out.
  std::string huge;
  for (int i = 0; i < 1'200'000; ++i) huge += "\u20ac";
  std::string want;
  for (size_t i = 0; i < kMaxModelBytes / 3; ++i) want += "\u20ac";
  struct Case {
    const char* name;
    const char* content_type;
    std::string body;
  };
  const Case cases[] = {
      {"answer", "application/json",
       R"({"type":"message","model":")" + huge + R"(","usage":{"input_tokens":3}})"},
      {"stream", "text/event-stream",
       "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"model\":\"" + huge +
           "\",\"usage\":{\"input_tokens\":3}}}\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> pieces;  // of the size the relay reads
    for (size_t at = 0; at < c.body.size(); at += relay::kPumpBufferBytes) {
      pieces.push_back(c.body.substr(at, relay::kPumpBufferBytes));
    }
    http::RecordingWriter w;
    store::Detail d;  // the call named no model
    const std::string id = std::string("model-") + c.name;
    d.record.id = id;
    http::ClientResponse resp;
    resp.status = 200;
    resp.header.Set("Content-Type", c.content_type);
    PiecesThen body(std::move(pieces), std::nullopt);
    ForwardTarget t;
    t.protocol = "anthropic-messages";
    const auto settings = proxy_->Settings();
    proxy_->Deliver(w, nullptr, d, resp, body, nullptr, t, proxy_->clock().Monotonic(), *settings);
    proxy_->Save(std::move(d), nullptr, *settings);
    log_->Flush();
    auto saved = log_->Get(id);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(saved->record.model, want);
    ASSERT_TRUE(saved->record.usage);
    EXPECT_EQ(saved->record.usage->input_tokens, 3);
  }
}

TEST_F(ProxyTest, SettingsAreDecodedOncePerSnapshot) {
  relay::SnapshotCache<internal::CallSettings> cache(*config_);
  auto first = cache.Current();
  EXPECT_EQ(cache.Current(), first);
  EXPECT_EQ(first->cfg, config_->Snapshot());
  ASSERT_TRUE(config_->SetSection("resilience", R"({"max_attempts": 2})"));
  auto next = cache.Current();
  EXPECT_NE(next, first);
  EXPECT_EQ(next->cfg, config_->Snapshot());
  EXPECT_EQ(next->resilience.Resolve("mock", "").policy.max_attempts, 2);
  EXPECT_EQ(cache.Current(), next);
}

// An upstream that changes the storage settings while it answers: between the call's intake and
// its save.
class ProxyMidCallSettingsTest : public ProxyTest {
 protected:
  static constexpr std::string_view kAnswerBody =
      R"({"type":"message","model":"claude-x","usage":{"input_tokens":3,"output_tokens":1}})";

  void Customize(config::Config& cfg) override {
    auto up =
        http::Server::Listen("127.0.0.1:0", [this](http::ResponseWriter& w, http::Request& r) {
          (void)r.ReadBody(int64_t{1} << 20);
          EXPECT_TRUE(config_->SetSection("storage", mid_call_));
          w.header().Set("Content-Type", "application/json");
          w.WriteHeader(200);
          (void)w.Write(kAnswerBody);
        });
    ASSERT_TRUE(up) << up.error().message;
    upstream_ = std::move(*up);
    upstream_->Start();
    const std::string base = "http://" + upstream_->Addr();
    cfg.routes["changing"] =
        config::Route{.kind = "anthropic", .base_url = base, .auth = "key", .api_key = "k"};
    cfg.active_route = "changing";
    cfg.passthrough_base_url = base;
  }

  std::unique_ptr<http::Server> upstream_;
  std::string mid_call_;  // the storage section the upstream sets
};

// A record is saved under the body policy in force when it is saved, whichever front took the
// call: turned off while the call runs, nothing of it is kept; turned on, what the call logged.
TEST_F(ProxyMidCallSettingsTest, BodyPolicyIsTheOneInForceAtTheSave) {
  struct Case {
    const char* name;
    const char* path;
    const char* at_intake;  // the body policy when the call comes in
    const char* mid_call;   // and once the upstream has it
    bool logged;
  };
  const Case cases[] = {
      {"model call, dropped mid-call", "/v1/messages", "full", "none", false},
      {"model call, kept mid-call", "/v1/messages", "none", "full", true},
      {"passthrough, dropped mid-call", "/v1/messages/count_tokens", "full", "none", false},
      {"passthrough, kept mid-call", "/v1/messages/count_tokens", "none", "full", true},
  };
  auto section = [](std::string_view bodies) {
    return std::string(R"({"bodies":")") + std::string(bodies) + "\"}";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(config_->SetSection("storage", section(c.at_intake)));
    mid_call_ = section(c.mid_call);
    Answer a = Post(c.path, AnthropicBody());
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(store::EffectiveBodies(*config_->Snapshot()), c.mid_call);
    store::Detail d = Record(a);
    EXPECT_EQ(d.response_body, c.logged ? std::string(kAnswerBody) : "");
    if (std::string_view(c.path) == "/v1/messages") {
      EXPECT_EQ(d.request_body, c.logged ? AnthropicBody() : "");
    }
  }
}

}  // namespace
}  // namespace zuvo::proxy
