/*
 * Sends whole requests through the proxy to a mock upstream and checks what happens around a
 * call's first send: route choice, refusals, plug-in edits and the exact bytes forwarded. A test
 * prepares routes, key limits or hooks, posts a body, then compares up to three views of the call:
 * the client's Answer, the requests the mock kept, and the saved record. The router_ and
 * transformers_ members reach the proxy only through SetUpProxy, so a test that fills them must
 * call it again before posting. The mock and the log both accumulate, so tests that send more than
 * once reset the mock, count from a baseline or look at the newest entry.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "base/gzip.h"
#include "proxy/proxy.h"
#include "proxy/testing.h"

namespace zuvo::proxy {
namespace {

using testing::Answer;
using testing::AnthropicBody;
using testing::kRouteKey;
using testing::kTestIdentityHeader;
using testing::ProxyTest;

// The keys are deliberately easy to tell from a re-encoded body: JSON written by the gateway has
// its keys sorted, which would put "messages" before "model".
constexpr std::string_view kChatBody =
    R"({"model":"gpt-x","messages":[{"role":"user","content":"hi"}]})";

// A route chooser that answers with a fixed choice.
class FixedRouter : public pipeline::Router {
 public:
  explicit FixedRouter(pipeline::RouteChoice c) : choice_(std::move(c)) {}
  // Returns a copy, so one instance gives the same choice for each request it is asked about.
  pipeline::RouteChoice Route(const ContextPtr&, const pipeline::Request&) override {
    return choice_;
  }

 private:
  pipeline::RouteChoice choice_;
};

// The chosen flag follows from the route alone. choose("oai") is a real choice, choose("") leaves
// the call to the active route, and choose("", "", "no such alias") carries only an error.
pipeline::RouteChoice choose(std::string route, std::string reason = "", std::string error = "") {
  pipeline::RouteChoice c;
  c.decision.route = std::move(route);
  c.decision.reason = std::move(reason);
  c.decision.error = std::move(error);
  c.chosen = !c.decision.route.empty();
  return c;
}

// The other limits keep their defaults, so a refusal in a test comes from the route list and not
// from a quota.
keys::Limits onlyRoutes(std::vector<std::string> routes) {
  keys::Limits l;
  l.routes = std::move(routes);
  return l;
}

keys::Limits onlyAliases(std::vector<std::string> aliases) {
  keys::Limits l;
  l.aliases = std::move(aliases);
  return l;
}

// A plug-in with a fixed outcome: it either fails or hands back a fixed body with a summary. Its
// name is the key under which the record keeps the result, in stages on success and in
// stage_errors on failure.
class Rewriter : public pipeline::Transformer {
 public:
  // When fail is true the body is not looked at, so such a plug-in can be built with std::nullopt.
  Rewriter(std::string name, std::optional<std::string> body, bool fail)
      : name_(std::move(name)), body_(std::move(body)), fail_(fail) {}
  std::string Name() const override { return name_; }
  zuvo::Result<std::optional<pipeline::Result>> Transform(const ContextPtr&,
                                                          const pipeline::Request&,
                                                          std::string_view) override {
    // The failure is an ordinary error result. The tests expect its message in stage_errors and
    // the call to go on without this plug-in's edit.
    if (fail_) return Fail(Code::kInvalid, "prune apply: broken");
    pipeline::Result r;
    // Copied rather than moved out, so the same instance can answer a later call with the same
    // body.
    r.body = body_;
    r.summary = R"({"applied":true})";
    r.keep_body = true;
    return std::optional<pipeline::Result>(r);
  }

 private:
  std::string name_;
  std::optional<std::string> body_;
  bool fail_;
};

// Notes how the body reaches the plug-ins.
class BodyWatcher : public pipeline::Transformer {
 public:
  std::string Name() const override { return "watch"; }
  zuvo::Result<std::optional<pipeline::Result>> Transform(const ContextPtr&,
                                                          const pipeline::Request& req,
                                                          std::string_view body) override {
    // Takes a copy of the text, because the test reads it after the call has ended. The buffer
    // addresses, by contrast, must be compared here while the request is still alive.
    seen_text = std::string(req.body);
    // A request carries no doc when its body did not parse as JSON.
    parsed = req.doc != nullptr;
    // One buffer: the parse's text is the request's body and the body handed on.
    one_buffer = req.doc
                     ? req.doc->Source().data() == req.body.data() && body.data() == req.body.data()
                     : body.data() == req.body.data();
    // An empty optional means there is no edit, so the body goes on as it came.
    return std::optional<pipeline::Result>();
  }
  std::string seen_text;
  bool parsed = false;
  bool one_buffer = false;
};

// Installs router_ and transformers_ as hooks. The pointers are copied into a Hooks value, so
// assigning a member afterwards changes nothing in the proxy until SetUpProxy(*proxy_) runs again.
class ProxyIntakeTest : public ProxyTest {
 protected:
  void SetUpProxy(Proxy& p) override {
    pipeline::Hooks hooks;
    hooks.router = router_;
    hooks.transformers = transformers_;
    p.SetHooks(hooks);
  }
  std::shared_ptr<pipeline::Router> router_;
  std::vector<std::shared_ptr<pipeline::Transformer>> transformers_;
};

// Gives OpenAI-format calls a built-in upstream that points at the mock, and picks the protocol
// from the request path.
class ProxyOpenAITest : public ProxyTest {
 protected:
  void SetUpProxy(Proxy& p) override {
    std::string base = mock_->base_url() + "/v1";
    // This upstream serves only while no default OpenAI route is configured; once a test calls
    // SetDefaultOpenAIRoute("oai"), that route is used instead. The lambda holds its own copy of
    // base, as the local is gone when it runs.
    p.SetOpenAIDefault([base](const config::Config&, const http::Header&) {
      return Upstream{"openai-mock", base};
    });
    serve_ = [](Proxy& p, http::ResponseWriter& w, http::Request& r) {
      // Matching on the suffix lets prefixed paths such as /openai/v1/responses work too. A path
      // with neither ending is treated as chat.
      if (r.path.ends_with("/responses") || r.path.ends_with("/responses/compact")) {
        p.Serve(w, r, "openai-responses");
      } else {
        p.Serve(w, r, "openai-chat");
      }
    };
  }
};

// With no gateway key and no configured OpenAI route, the call goes to the built-in upstream and
// the client's own login must arrive unchanged.
TEST_F(ProxyOpenAITest, ChatThroughDefaultUpstreamForwardsClientLogin) {
  http::Header h;
  h.Set("Authorization", "Bearer sk-client");
  Answer a = Post("/openai/v1/chat/completions", std::string(kChatBody), h);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header.Get("X-Zuvo-Route"), "openai-mock");
  auto reqs = mock_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The /openai prefix is dropped and the rest is joined to a base that already ends in /v1, so
  // /v1 must not appear twice.
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header.Get("Authorization"), "Bearer sk-client");
  store::Detail d = Record(a);
  EXPECT_EQ(d.record.protocol, "openai-chat");
  EXPECT_EQ(d.record.route, "openai-mock");
  EXPECT_EQ(d.record.client_model, "gpt-x");
  // The attempt path reads the usage of a JSON answer for OpenAI too.
  ASSERT_TRUE(d.record.usage);
  // The mock's unscripted answer reports 7 output tokens.
  EXPECT_EQ(d.record.usage->output_tokens, 7);
}

// A configured default route wins over the built-in upstream and supplies its own key, so the
// client needs to send no login.
TEST_F(ProxyOpenAITest, ResponsesThroughDefaultRouteWithKey) {
  ASSERT_TRUE(config_->SetDefaultOpenAIRoute("oai"));
  Answer a = Post("/v1/responses", R"({"model":"gpt-y","input":"hi"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header.Get("X-Zuvo-Route"), "oai");
  auto reqs = mock_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/responses");
  EXPECT_EQ(reqs[0].header.Get("Authorization"), "Bearer " + std::string(kRouteKey));
  EXPECT_EQ(Record(a).record.protocol, "openai-responses");
}

// The gateway has to inflate the body to read the model, but must still forward the client's
// compressed bytes as long as nothing in them changes.
TEST_F(ProxyOpenAITest, CompressedBodySentAsReceivedUnlessChanged) {
  const std::string gz = gzip::Compress(kChatBody);
  http::Header h;
  h.Set("Content-Encoding", "gzip");
  h.Set("Authorization", "Bearer sk-client");
  Answer a = Post("/v1/chat/completions", gz, h);
  auto reqs = mock_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(reqs[0].body, gz);
  // Finding the model proves that the body was inflated for reading, although the bytes sent on
  // were the compressed ones.
  EXPECT_EQ(Record(a).record.client_model, "gpt-x");

  // A route model replaces the body's, so the new body goes uncompressed.
  config::Route oai = config_->Get().routes.at("oai");
  // Only the model is changed on a copy of the stored route, so its URL and key stay valid when it
  // is saved again under the same name.
  oai.model = "gpt-routed";
  ASSERT_TRUE(config_->UpsertRoute("oai", oai));
  ASSERT_TRUE(config_->SetDefaultOpenAIRoute("oai"));
  // Drops the first request, so that reqs[0] below is the second one.
  mock_->Reset();
  a = Post("/v1/chat/completions", gz, h);
  ASSERT_EQ(a.status, 200) << a.body;
  reqs = mock_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The header has to go together with the compression, or the upstream would try to inflate plain
  // JSON.
  EXPECT_FALSE(reqs[0].header.Has("Content-Encoding"));
  // Re-encoding sorts the keys at each level: "content" now precedes "role", and "model" comes
  // last with the route's value.
  EXPECT_EQ(reqs[0].body, R"({"messages":[{"content":"hi","role":"user"}],"model":"gpt-routed"})");
  store::Detail d = Record(a);
  EXPECT_EQ(d.record.model, "gpt-routed");
  EXPECT_EQ(d.sent_body, reqs[0].body);
}

// A plug-in that hands back the client's own bytes changed nothing: the call goes on with the
// client's body, sent as received (compressed) and not logged a second time as sent.
TEST_F(ProxyOpenAITest, PluginBodyEqualToTheClientsIsTheClientsBody) {
  pipeline::Hooks hooks;
  // The plug-in's body is a separate string equal to the inflated text, so sameness has to be
  // judged by content, not by address or against the gzip bytes.
  hooks.transformers = {std::make_shared<Rewriter>("prune", std::string(kChatBody), false)};
  proxy_->SetHooks(hooks);
  const std::string gz = gzip::Compress(kChatBody);
  http::Header h;
  h.Set("Content-Encoding", "gzip");
  h.Set("Authorization", "Bearer sk-client");
  Answer a = Post("/v1/chat/completions", gz, h);  // the mock reads no gzip: it answers 400
  auto reqs = mock_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(reqs[0].body, gz);
  store::Detail d = Record(a);
  // The plug-in's summary is kept even though its body made no difference.
  EXPECT_EQ(d.record.stages["prune"], R"({"applied":true})");
  // The record holds the readable, inflated text, not the gzip bytes that travelled. An empty
  // sent_body means that what was sent is what the client sent.
  EXPECT_EQ(d.request_body, kChatBody);
  EXPECT_EQ(d.sent_body, "");
}

// A body the gateway cannot decode costs the call its analysis, not its delivery: the xray stage
// records an error and the bytes go upstream untouched.
TEST_F(ProxyOpenAITest, UnknownEncodingIsForwardedWithoutXray) {
  http::Header h;
  h.Set("Content-Encoding", "br");
  h.Set("Authorization", "Bearer sk-client");
  Answer a = Post("/v1/chat/completions", "\x01\x02 not brotli", h);
  store::Detail d = Record(a);
  // Asserted before the lookup below, because operator[] would quietly insert an empty entry for a
  // missing stage.
  ASSERT_EQ(d.record.stage_errors.count("xray"), 1u);
  EXPECT_NE(d.record.stage_errors["xray"].find("br"), std::string::npos);
  EXPECT_FALSE(d.xray);
  auto reqs = mock_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "\x01\x02 not brotli");
}

// Neither key comes with a provider login, yet the answers differ. The route permission is checked
// first, so key_work gets 403; key_any passes that check and then fails with 401, as the built-in
// upstream has no key of its own.
TEST_F(ProxyOpenAITest, GatewayKeyOnlyOnBuiltinUpstreamIsRefused) {
  // The test header's value names the key, and limits_ is looked up by that same id.
  limits_["key_work"] = onlyRoutes({"work"});
  http::Header h;
  h.Set(kTestIdentityHeader, "key_work");
  Answer a = Post("/v1/chat/completions", std::string(kChatBody), h);
  EXPECT_EQ(a.status, 403);
  EXPECT_NE(a.body.find("this gateway key may not use route openai-mock"), std::string::npos)
      << a.body;
  // Set replaces the earlier value, so the second call carries key_any alone.
  h.Set(kTestIdentityHeader, "key_any");
  a = Post("/v1/chat/completions", std::string(kChatBody), h);
  EXPECT_EQ(a.status, 401);
  EXPECT_NE(a.body.find("no route holds a provider key for OpenAI-format requests"),
            std::string::npos)
      << a.body;
  EXPECT_EQ(mock_->request_count(), 0u);
  EXPECT_EQ(log_->Recent().size(), 2u);  // refusals are saved
}

// Counts the bodies it is shown.
class CountingTransformer : public pipeline::Transformer {
 public:
  std::string Name() const override { return "count"; }
  zuvo::Result<std::optional<pipeline::Result>> Transform(const ContextPtr&,
                                                          const pipeline::Request&,
                                                          std::string_view) override {
    // Returns no edit, so counting does not alter the request that later steps see.
    ++calls;
    return std::optional<pipeline::Result>();
  }
  // Atomic, since the handler that counts may run on another thread than the test that reads.
  std::atomic<int> calls{0};
};

// Each kind of refusal must do the same four things: answer with the gateway's prefix, save one
// record, attribute it to the key if there was one, and return Verdict::kRefused without reaching
// the upstream.
TEST_F(ProxyIntakeTest, RefusalsAreSaved) {
  struct Case {
    const char* name;
    // Empty for a call that brings no gateway key; the key fields of the record are then not
    // checked.
    std::string identity;
    keys::Limits limits;
    pipeline::RouteChoice choice;
    int status;
    // The text the saved error must begin with, not necessarily the whole of it.
    std::string message;
  };
  // The body asks for claude-x on the Anthropic protocol. So an alias list holding only "fast"
  // refuses it, "oai" is a route of the wrong protocol, and choose("") lands on the active route
  // "mock", which key_r's list lacks. Route mockpass relays the client's login, and key_p brings
  // none.
  const Case cases[] = {
      {"chooser error", "", {}, choose("", "", "no such alias"), 400, "no such alias"},
      {"cross protocol",
       "",
       {},
       choose("oai"),
       400,
       pipeline::CrossProtocolError("oai", "anthropic-messages")},
      {"alias not allowed", "key_a", onlyAliases({"fast"}), choose(""), 403,
       "this gateway key may only use the models fast (asked for \"claude-x\")"},
      {"route not allowed", "key_r", onlyRoutes({"work"}), choose(""), 403,
       "this gateway key may not use route mock"},
      {"passthrough route with only a gateway key",
       "key_p",
       {},
       choose("mockpass"),
       401,
       "route mockpass forwards the client's own provider login"},
  };
  auto counter = std::make_shared<CountingTransformer>();
  transformers_ = {counter};
  std::atomic<int> verdict{-1};
  serve_ = [&verdict](Proxy& p, http::ResponseWriter& w, http::Request& r) {
    verdict = static_cast<int>(p.Serve(w, r, "anthropic-messages"));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    router_ = std::make_shared<FixedRouter>(c.choice);
    // Hands the new router to the proxy that is already running. The shared counter goes along
    // each time, so its total covers the whole table.
    SetUpProxy(*proxy_);
    limits_[c.identity] = c.limits;
    // Cleared so that the previous case's verdict cannot satisfy the check below.
    verdict = -1;
    // Records pile up from case to case, so each case checks the growth by one and not a fixed
    // size.
    size_t before = log_->Recent().size();
    http::Header h;
    if (!c.identity.empty()) h.Set(kTestIdentityHeader, c.identity);
    Answer a = Post("/v1/messages", AnthropicBody(), h);
    EXPECT_EQ(a.status, c.status);
    EXPECT_NE(a.body.find("zuvo-gateway: "), std::string::npos) << a.body;
    auto recent = log_->Recent();
    ASSERT_EQ(recent.size(), before + 1);
    EXPECT_EQ(recent.front().status, c.status);
    // rfind with position 0 can only match at the start, so a result of 0 means "begins with". The
    // newest record is at the front.
    EXPECT_EQ(recent.front().error.rfind(c.message, 0), 0u) << recent.front().error;
    if (!c.identity.empty()) {
      EXPECT_EQ(recent.front().key_id, c.identity);
      // Conversation ids of keyed calls begin with the key's id and a colon, for instance
      // "key_a:".
      EXPECT_EQ(recent.front().conversation_id.rfind(c.identity + ":", 0), 0u);
      EXPECT_EQ(recent.front().auth_mode, "gateway-key");
    }
    EXPECT_EQ(verdict, static_cast<int>(Verdict::kRefused));
  }
  // Intake's refusals end it before the transformers; the credential refusal comes after them,
  // when the try is prepared.
  EXPECT_EQ(counter->calls, 1);
  EXPECT_EQ(mock_->request_count(), 0u);
}

// A route chooser that asks an unreachable selector, as a real one would ask its model.
class AskingRouter : public pipeline::Router {
 public:
  // The request's ctx is the only argument to Ask that can link the selector call to this request,
  // so a router has to pass it on. The empty choice returned afterwards sends the call to the
  // active route.
  pipeline::RouteChoice Route(const ContextPtr& ctx, const pipeline::Request&) override {
    config::Selector cfg;
    cfg.base_url = "http://127.0.0.1:1";
    cfg.model = "m";
    (void)selector::Client::New(cfg)->Ask(ctx, selector::TextState{}, {});
    return {};
  }
};

TEST_F(ProxyIntakeTest, SelectorCallsAreReportedWithTheRequest) {
  std::vector<selector::Call> calls;
  router_ = std::make_shared<AskingRouter>();
  SetUpProxy(*proxy_);
  // The observer must be in place before the request, because the router asks its selector while
  // the request is being handled.
  proxy_->SetSelectorObserver([&](const selector::Call& c) { calls.push_back(c); });
  Answer a = Post("/v1/messages", AnthropicBody());
  ASSERT_EQ(a.status, 200) << a.body;
  store::Detail d = Record(a);
  // The selector could not be reached, so this also shows that a failed call is reported.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].parent_id, d.record.id);
  EXPECT_EQ(calls[0].conversation_id, d.record.conversation_id);
}

// A chosen route that is not configured does not fail the call. The active route takes over, and
// the saved reason explains the switch in place of the chooser's "alias x".
TEST_F(ProxyIntakeTest, UnknownChosenRouteFallsBackToActive) {
  router_ = std::make_shared<FixedRouter>(choose("ghost", "alias x"));
  SetUpProxy(*proxy_);
  Answer a = Post("/v1/messages", AnthropicBody());
  ASSERT_EQ(a.status, 200) << a.body;
  store::Detail d = Record(a);
  EXPECT_EQ(d.record.route, "mock");
  EXPECT_EQ(d.record.route_reason, "router chose unknown route ghost; using active route");
}

TEST_F(ProxyIntakeTest, TransformersRewriteTheBodyAndRecordErrors) {
  std::string pruned = AnthropicBody(false, "claude-x");
  // Swaps the message text in place, so the plug-in's body stays valid JSON and differs from the
  // client's in this one spot.
  pruned.replace(pruned.find("hi"), 2, "pruned");
  // The failing plug-in comes first, to show that its error does not keep the next one from
  // running.
  transformers_ = {std::make_shared<Rewriter>("broken", std::nullopt, true),
                   std::make_shared<Rewriter>("prune", pruned, false)};
  SetUpProxy(*proxy_);
  Answer a = Post("/v1/messages", AnthropicBody());
  ASSERT_EQ(a.status, 200) << a.body;
  auto reqs = mock_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, pruned);
  store::Detail d = Record(a);
  EXPECT_EQ(d.record.stage_errors["broken"], "prune apply: broken");
  EXPECT_EQ(d.record.stages["prune"], R"({"applied":true})");
  // Both bodies are saved when they differ: what the client sent and what went upstream.
  EXPECT_EQ(d.request_body, AnthropicBody());
  EXPECT_EQ(d.sent_body, pruned);
}

// The call holds the client's body once: its parse adopted it, the plug-ins read it there, and a
// body that is not JSON is kept whole all the same.
TEST_F(ProxyIntakeTest, TheBodyIsHeldOnce) {
  struct Case {
    const char* name;
    std::string body;
    bool parsed;
  };
  const Case cases[] = {
      {"JSON", AnthropicBody(), true},
      {"not JSON", "not json " + std::string(2000, 'x'), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh watcher for each case, so nothing seen in the first can pass for the second.
    auto watch = std::make_shared<BodyWatcher>();
    transformers_ = {watch};
    SetUpProxy(*proxy_);
    Answer a = Post("/v1/messages", tc.body);  // the mock answers 400 to a body not JSON
    EXPECT_EQ(watch->seen_text, tc.body);
    EXPECT_EQ(watch->parsed, tc.parsed);
    EXPECT_TRUE(watch->one_buffer);
    store::Detail d = Record(a);
    EXPECT_EQ(d.request_body, tc.body);
    ASSERT_FALSE(mock_->Requests().empty());
    // The mock is not reset between cases, so the last request is the one that belongs to this
    // case.
    EXPECT_EQ(mock_->Requests().back().body, tc.body);
  }
}

// Thinking blocks in the history are dropped when the chosen route is not of the Anthropic kind,
// and the record counts how many went.
TEST_F(ProxyIntakeTest, ThinkingRemovedForNonAnthropicKind) {
  config::Route r{
      .kind = "openrouter", .base_url = mock_->base_url(), .auth = "key", .api_key = "k"};
  ASSERT_TRUE(config_->UpsertRoute("or", r));
  router_ = std::make_shared<FixedRouter>(choose("or"));
  SetUpProxy(*proxy_);
  // One thinking block beside one text block: the count must be 1, and the message still has
  // content after the removal.
  const std::string body =
      R"({"model":"claude-x","max_tokens":10,"messages":[{"role":"assistant","content":[)"
      R"({"type":"thinking","thinking":"t","signature":"s"},{"type":"text","text":"ok"}]}]})";
  Answer a = Post("/v1/messages", body);
  ASSERT_EQ(a.status, 200) << a.body;
  auto reqs = mock_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The word occurs in the body both as a block type and as a field name, so finding neither shows
  // that the whole block is gone.
  EXPECT_EQ(reqs[0].body.find("thinking"), std::string::npos) << reqs[0].body;
  EXPECT_EQ(reqs[0].header.Get("Authorization"), "Bearer k");
  store::Detail d = Record(a);
  EXPECT_EQ(d.record.stripped_thinking, 1);
  EXPECT_EQ(d.sent_body, reqs[0].body);
}

// A route may be saved and activated while the variable that should hold its key is unset; the
// lack only shows when a call needs the key. The test therefore relies on that variable not being
// set where it runs.
TEST_F(ProxyTest, RouteWithoutKeyIsRefused) {
  config::Route r{.kind = "anthropic",
                  .base_url = mock_->base_url(),
                  .auth = "key",
                  .api_key_env = "ZUVO_PROXY_TEST_UNSET_KEY"};
  auto up = config_->UpsertRoute("nokey", r);
  ASSERT_TRUE(up) << up.error().message;
  ASSERT_TRUE(config_->SetActiveRoute("nokey"));
  Answer a = Post("/v1/messages", AnthropicBody());
  EXPECT_EQ(a.status, 502);
  EXPECT_NE(a.body.find("route nokey needs a key (api_key or env ZUVO_PROXY_TEST_UNSET_KEY)"),
            std::string::npos)
      << a.body;
  EXPECT_EQ(mock_->request_count(), 0u);
}

// Paths under /v1/ that the gateway does not handle itself are relayed with method, path and query
// intact. The record's path leaves out the query.
TEST_F(ProxyTest, PassthroughKeepsPathMethodAndQuery) {
  Answer a = Call("GET", "/v1/messages/batches?limit=2", "");
  auto reqs = mock_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/v1/messages/batches?limit=2");
  EXPECT_EQ(a.header.Get("X-Zuvo-Route"), "passthrough");
  store::Detail d = Record(a);
  EXPECT_EQ(d.record.route, "passthrough");
  EXPECT_EQ(d.record.path, "/v1/messages/batches");
  // An escaped "?" stays part of the path upstream.
  mock_->Reset();
  Call("GET", "/v1/files/a%3Fb", "");
  reqs = mock_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Decoding %3F on the way would turn this into path /v1/files/a with query b, which is a
  // different resource.
  EXPECT_EQ(reqs[0].target, "/v1/files/a%3Fb");
  // Neither path lies under /v1/: the first lacks the trailing slash, the second has another
  // version.
  for (const char* path : {"/v1", "/v2/models"}) {
    SCOPED_TRACE(path);
    Answer nf = Call("GET", path, "");
    EXPECT_EQ(nf.status, 404);
    EXPECT_EQ(nf.body, "404 page not found\n");
  }
}

TEST_F(ProxyTest, PassthroughWithOnlyGatewayKeyUsesActiveRouteKeyWithinQuota) {
  // The lambda is called on the spot, to build the limits inside the argument.
  auto created = keys_->Create("ci", [] {
    keys::Limits l;
    l.tokens_per_day = 10;
    return l;
  }());
  ASSERT_TRUE(created) << created.error().message;
  const std::string id = created->view.id;
  http::Header h;
  h.Set(kTestIdentityHeader, id);
  // The client has a gateway key but no provider login to pass on, so the active route's key is
  // used and the route header says "mock" instead of "passthrough".
  Answer a = Post("/v1/messages/count_tokens", AnthropicBody(), h);
  auto reqs = mock_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header.Get("X-Api-Key"), kRouteKey);
  EXPECT_EQ(a.header.Get("X-Zuvo-Route"), "mock");

  store::Usage used;
  used.input_tokens = 50;
  // Books 50 tokens against a daily limit of 10, so the next call is over quota.
  keys_->Record(id, &used, false, 0);
  a = Post("/v1/messages/count_tokens", AnthropicBody(), h);
  EXPECT_EQ(a.status, 429);
  EXPECT_NE(a.body.find("gateway key daily token limit reached"), std::string::npos) << a.body;
  // Still the one request from before: the refused call never reached the mock, though it was
  // saved as the second record.
  EXPECT_EQ(mock_->request_count(), 1u);
  auto recent = log_->Recent();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent.front().status, 429);
  EXPECT_EQ(recent.front().key_id, id);
}

// One byte over the limit is refused while the body is being read. Unlike the other refusals, this
// one leaves no record.
TEST_F(ProxyTest, OversizedBodyIsRefusedAsPlainText) {
  Answer a = Post("/v1/messages", std::string(kMaxBodyBytes + 1, 'x'));
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.body, "request body too large or unreadable\n");
  EXPECT_EQ(mock_->request_count(), 0u);
  EXPECT_TRUE(log_->Recent().empty());
}

TEST_F(ProxyTest, BodyOfExactlyTheLimitIsAccepted) {
  const std::string head =
      R"({"model":"claude-x","max_tokens":100,"messages":[{"role":"user","content":")";
  const std::string tail = R"("}]})";
  std::string body = head;
  // Reserving the full size up front spares copies of a very large string while it grows.
  body.reserve(kMaxBodyBytes);
  // The filler is what remains after head and tail, so the three parts add up to exactly
  // kMaxBodyBytes and the JSON stays valid.
  body.append(kMaxBodyBytes - head.size() - tail.size(), 'x');
  body += tail;
  ASSERT_EQ(body.size(), size_t{kMaxBodyBytes});
  // The upstream's handler only measures, so the test holds no second copy of the body.
  std::atomic<size_t> received{0};
  zuvo::testing::Script s;
  s.handler = [&received](http::ResponseWriter& w, const zuvo::testing::RecordedRequest& r) {
    received = r.body.size();
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(
        R"({"type":"message","content":[],"usage":{"input_tokens":1,"output_tokens":1}})");
  };
  mock_->Enqueue(std::move(s));
  // Moved, so the test does not keep a copy of its own while the proxy holds the body.
  Answer a = Post("/v1/messages", std::move(body));
  // Only the first 200 characters are printed, to keep a failure readable.
  EXPECT_EQ(a.status, 200) << a.body.substr(0, 200);
  EXPECT_EQ(received, size_t{kMaxBodyBytes});
  auto rec = WaitForRecords(1);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, 200);
  EXPECT_EQ(rec->client_model, "claude-x");
}

}  // namespace
}  // namespace zuvo::proxy
