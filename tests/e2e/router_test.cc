// Routing through the real binary: model aliases on the models endpoints and on calls, the
// wrong-protocol refusal, match, decision and auto rules against a loopback selector, sticky
// pins kept across a restart, and the route management API.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "base/http/http_server.h"
#include "base/json/json.h"
#include "support/eventually.h"
#include "support/gateway_process.h"
#include "support/mock_upstream.h"
#include "support/result_assertions.h"

namespace zuvo::testing {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A Quillmark backend on 127.0.0.1: "decision" questions get the choice "code", "route"
// questions the choice "strong".
class Selector {
 public:
  Selector() {
    auto s = http::Server::Listen(
        "127.0.0.1:0", [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); });
    EXPECT_TRUE(s) << s.error().message;
    if (s) {
      server_ = std::move(*s);
      server_->Start();
    }
  }
  ~Selector() {
    if (server_) server_->Close();
  }
  std::string url() const { return "http://" + server_->Addr(); }
  int calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    std::string body = r.ReadBody(-1).value_or("");
    std::string answers;
    if (auto doc = json::Parse(body); doc) {
      for (auto [k, q] : doc->Root()["questions"].Members()) {
        if (!answers.empty()) answers += ",";
        answers += fmt::format(R"("{}":{{"type":"choice","choice":"{}","confidence":0.9}})", k,
                               k == "decision" ? "code" : "strong");
      }
    }
    {
      std::lock_guard l(mu_);
      ++calls_;
    }
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(R"({"model":"sel","answers":{)" + answers + "}}");
  }

  std::unique_ptr<http::Server> server_;
  mutable std::mutex mu_;
  int calls_ = 0;
};

std::string Config(const MockUpstream& mock, const MockUpstream& strong, const Selector& sel,
                   std::string_view router) {
  return fmt::format(R"({{"listen": "127.0.0.1:4777", "active_route": "mock",
  "passthrough_base_url": "{0}",
  "selector": {{"backend": "open-zuvo-local", "base_url": "{2}", "model": "sel-1"}},
  "sections": {{"resilience": {{"openrouter_catalog": false}}, "router": {3}}},
  "routes": {{
    "mock": {{"kind": "anthropic", "auth": "passthrough", "base_url": "{0}"}},
    "strong": {{"kind": "anthropic", "auth": "passthrough", "base_url": "{1}"}},
    "oai": {{"kind": "openai", "auth": "key", "api_key": "sk-test", "base_url": "{0}/v1"}}}}}})",
                     mock.base_url(), strong.base_url(), sel.url(), router);
}

http::Header Headers(std::string_view session) {
  http::Header h;
  h.Set("Content-Type", "application/json");
  h.Set("X-Api-Key", "sk-ant-client");
  h.Set("Anthropic-Version", "2023-06-01");
  h.Set("X-Claude-Code-Session-Id", session);
  return h;
}

// A Claude-Code-like turn: tools defined, so it is never taken for a background request.
std::string Body(std::string_view model, int messages = 1, std::string_view text = "hello") {
  std::string msgs;
  for (int i = 0; i < messages; ++i) {
    if (i) msgs += ",";
    msgs +=
        fmt::format(R"({{"role":"{}","content":"{} {}"}})", i % 2 ? "assistant" : "user", text, i);
  }
  return fmt::format(
      R"({{"model":"{}","max_tokens":100,"tools":[{{"name":"t","input_schema":{{}}}}],)"
      R"("messages":[{}]}})",
      model, msgs);
}

// The route and route reason the request log recorded for a call.
struct Logged {
  std::string route, reason;
};
Logged RecordOf(const GatewayProcess& gw, const CallResult& res) {
  const std::string id = res.header.Get("X-Zuvo-Request-Id");
  Logged out;
  Eventually([&] {
    auto r = Call("GET", gw.Url("/api/requests/" + id));
    if (!r || r->status != 200) return false;
    auto doc = json::Parse(r->body);
    if (!doc) return false;
    out.route = std::string(doc->Root()["route"].Str());
    out.reason = std::string(doc->Root()["route_reason"].Str());
    return true;
  });
  return out;
}

struct Running {
  std::unique_ptr<MockUpstream> mock, strong;
  std::unique_ptr<Selector> sel;
  std::unique_ptr<GatewayProcess> gw;
};

Result<Running> Start(std::string_view router) {
  Running run;
  ZUVO_ASSIGN_OR_RETURN(run.mock, MockUpstream::Start());
  ZUVO_ASSIGN_OR_RETURN(run.strong, MockUpstream::Start());
  run.sel = std::make_unique<Selector>();
  ZUVO_ASSIGN_OR_RETURN(run.gw, GatewayProcess::New());
  ZUVO_TRY(run.gw->WriteConfig(Config(*run.mock, *run.strong, *run.sel, router)));
  ZUVO_TRY(run.gw->Start());
  return run;
}

TEST(RouterE2ETest, AliasesOnModelsAndCalls) {
  ZUVO_ASSERT_OK_AND_ASSIGN(
      Running run,
      Start(R"({"aliases":[{"name":"fast","route":"strong","model":"up-1","description":"quick"},
                            {"name":"gpt","route":"oai"}]})"));
  GatewayProcess& gw = *run.gw;
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult models, Call("GET", gw.Url("/v1/models")));
  EXPECT_EQ(models.status, 200) << models.body;
  EXPECT_THAT(models.body, HasSubstr("\"fast\""));
  EXPECT_THAT(models.body, HasSubstr("\"gpt\""));

  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult res,
                            Call("POST", gw.Url("/v1/messages"), Headers("s1"), Body("fast")));
  EXPECT_EQ(res.status, 200) << res.body;
  ASSERT_EQ(run.strong->request_count(), 1u);
  EXPECT_THAT(run.strong->Requests()[0].body, HasSubstr("\"up-1\""));
  Logged rec = RecordOf(gw, res);
  EXPECT_EQ(rec.route, "strong");
  EXPECT_EQ(rec.reason, "alias 'fast' → route 'strong', model 'up-1'");

  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult wrong,
                            Call("POST", gw.Url("/v1/messages"), Headers("s2"), Body("gpt")));
  EXPECT_EQ(wrong.status, 400);
  EXPECT_THAT(wrong.body, HasSubstr("model alias \\\"gpt\\\": "));
  EXPECT_EQ(run.mock->request_count(), 0u);
}

TEST(RouterE2ETest, MatchRulePinSurvivesRestart) {
  ZUVO_ASSERT_OK_AND_ASSIGN(Running run,
                            Start(R"({"rules":[{"name":"big","enabled":true,"route":"strong",)"
                                  R"("when":{"model":"(?i)opus"}}]})"));
  GatewayProcess& gw = *run.gw;
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult first, Call("POST", gw.Url("/v1/messages"), Headers("pin-1"),
                                                   Body("claude-opus-4")));
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(RecordOf(gw, first).reason, "rule 'big' matched: model claude-opus-4");

  gw.Stop();
  ZUVO_ASSERT_OK(gw.Start());
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult later, Call("POST", gw.Url("/v1/messages"), Headers("pin-1"),
                                                   Body("claude-sonnet-4", 3)));
  EXPECT_EQ(later.status, 200) << later.body;
  Logged rec = RecordOf(gw, later);
  EXPECT_EQ(rec.route, "strong");
  EXPECT_EQ(rec.reason, "sticky: conversation started on 'strong' (rule 'big')");
  EXPECT_EQ(run.strong->request_count(), 2u);

  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult pins, Call("GET", gw.Url("/api/router/conversations")));
  EXPECT_THAT(pins.body, HasSubstr("\"turns\":2"));
}

TEST(RouterE2ETest, DecisionAndAutoRulesAndRouteManagement) {
  ZUVO_ASSERT_OK_AND_ASSIGN(Running run, Start("{}"));
  GatewayProcess& gw = *run.gw;
  // Describe two routes through the route management API, so an auto rule can choose.
  for (auto [name, url, desc] : {std::tuple{"mock", run.mock->base_url(), "everyday chat"},
                                 std::tuple{"strong", run.strong->base_url(), "hard coding"}}) {
    ZUVO_ASSERT_OK_AND_ASSIGN(
        CallResult put,
        Call(
            "PUT", gw.Url(std::string("/api/router/routes/") + name), {},
            fmt::format(
                R"({{"kind":"anthropic","auth":"passthrough","base_url":"{}","description":"{}"}})",
                url, desc)));
    ASSERT_EQ(put.status, 200) << put.body;
  }
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult routes, Call("GET", gw.Url("/api/router/routes")));
  EXPECT_THAT(routes.body, HasSubstr(R"("description":"hard coding")"));
  EXPECT_THAT(routes.body, ::testing::Not(HasSubstr("sk-test")));

  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult rules,
                            Call("PUT", gw.Url("/api/router/rules"), {},
                                 R"({"sticky":true,"background_bypass":true,"rules":[
             {"name":"kind","enabled":true,"kind":"decision","when":{"model":"decide"},
              "question":{"type":"choice","instructions":"what task?","criteria":{"code":"coding",)"
                                 R"("chat":"talk"}},
              "branches":[{"when":{"equals":"code"},"then":{"route":"strong","model":"coder-1"}}],
              "else":{"route":"mock"}},
             {"name":"pick","enabled":true,"kind":"auto","when":{"model":"auto"}}]})"));
  ASSERT_EQ(rules.status, 200) << rules.body;

  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult dec, Call("POST", gw.Url("/v1/messages"), Headers("d-1"),
                                                 Body("decide-me", 1, "fix my code")));
  EXPECT_EQ(dec.status, 200) << dec.body;
  Logged rec = RecordOf(gw, dec);
  EXPECT_EQ(rec.route, "strong");
  EXPECT_THAT(rec.reason, StartsWith("decision rule 'kind': choice 'code' (conf 0.90, economy "));
  EXPECT_THAT(rec.reason, HasSubstr("→ strong:coder-1"));
  ASSERT_EQ(run.strong->request_count(), 1u);
  EXPECT_THAT(run.strong->Requests()[0].body, HasSubstr("\"coder-1\""));

  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult au, Call("POST", gw.Url("/v1/messages"), Headers("a-1"),
                                                Body("auto-me", 1, "design a system")));
  EXPECT_EQ(au.status, 200) << au.body;
  rec = RecordOf(gw, au);
  EXPECT_EQ(rec.route, "strong");
  EXPECT_THAT(rec.reason, StartsWith("auto rule 'pick' chose 'strong' (confidence 0.90, "));
  EXPECT_EQ(run.sel->calls(), 2);

  // The pinned conversation asks no model again.
  ZUVO_ASSERT_OK_AND_ASSIGN(
      CallResult again, Call("POST", gw.Url("/v1/messages"), Headers("a-1"), Body("auto-me", 3)));
  EXPECT_EQ(RecordOf(gw, again).reason, "sticky: conversation started on 'strong' (rule 'pick')");
  EXPECT_EQ(run.sel->calls(), 2);

  // A route in use cannot be deleted; the rule names it.
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult del, Call("DELETE", gw.Url("/api/router/routes/strong")));
  EXPECT_EQ(del.status, 409);
  EXPECT_THAT(del.body, HasSubstr("is used by: kind"));
}

// The route listing masks extra headers; a route written back as listed keeps sending the
// stored values, a header left out of the write is gone, and names that differ only in case
// are refused.
TEST(RouterE2ETest, RouteHeadersAreTheOnesWritten) {
  ZUVO_ASSERT_OK_AND_ASSIGN(Running run, Start("{}"));
  GatewayProcess& gw = *run.gw;
  const std::string secret = "title-token-0123456789";
  const std::string with_secret = fmt::format(R"(,"headers":{{"X-Title":"{}"}})", secret);
  auto put = [&](std::string_view headers) {
    return Call("PUT", gw.Url("/api/router/routes/mock"), {},
                fmt::format(R"({{"kind":"anthropic","auth":"passthrough","base_url":"{}"{}}})",
                            run.mock->base_url(), headers));
  };
  auto sent = [&](std::string_view session) -> Result<std::string> {
    run.mock->Reset();
    ZUVO_ASSIGN_OR_RETURN(CallResult res, Call("POST", gw.Url("/v1/messages"), Headers(session),
                                               Body("claude-mock-1")));
    if (res.status != 200 || run.mock->request_count() != 1) {
      return Fail(Error{Code::kUnknown, fmt::format("{}: {}", res.status, res.body)});
    }
    return run.mock->Requests()[0].header.Get("X-Title");
  };
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult first, put(with_secret));
  ASSERT_EQ(first.status, 200) << first.body;

  // What the dashboard reads and sends back: the masked value.
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult listed, Call("GET", gw.Url("/api/router/routes")));
  ZUVO_ASSERT_OK_AND_ASSIGN(json::Document routes, json::Parse(listed.body));
  std::string masked;
  for (json::Value r : routes.Root().Items()) {
    if (r["name"].Str() == "mock") masked = std::string(r["headers"]["X-Title"].Str());
  }
  ASSERT_FALSE(masked.empty()) << listed.body;
  EXPECT_NE(masked, secret);
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult back,
                            put(fmt::format(R"(,"headers":{{"X-Title":"{}"}})", masked)));
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_THAT(back.body, Not(HasSubstr(secret)));
  ZUVO_ASSERT_OK_AND_ASSIGN(std::string after_edit, sent("h-1"));
  EXPECT_EQ(after_edit, secret);

  // Two spellings of one name: refused, and the stored header still goes.
  ZUVO_ASSERT_OK_AND_ASSIGN(
      CallResult twice,
      put(fmt::format(R"(,"headers":{{"X-Title":"{}","x-title":"other"}})", masked)));
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(
      twice.body,
      R"x({"error":"header \"x-title\": same name as \"X-Title\" (letter case does not count)"})x"
      "\n");
  ZUVO_ASSERT_OK_AND_ASSIGN(std::string after_refusal, sent("h-2"));
  EXPECT_EQ(after_refusal, secret);

  // Left out, a header is gone: with no headers member as with an empty list.
  const struct {
    const char* name;
    const char* headers;
  } removals[] = {{"no headers member", ""}, {"empty list", R"(,"headers":{})"}};
  for (const auto& c : removals) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(put(with_secret)->status, 200);
    ZUVO_ASSERT_OK_AND_ASSIGN(CallResult without, put(c.headers));
    ASSERT_EQ(without.status, 200) << without.body;
    ZUVO_ASSERT_OK_AND_ASSIGN(std::string removed, sent(std::string("h-3-") + c.name));
    EXPECT_EQ(removed, "");
  }
}

// A pin lifetime of any size that is not negative is taken, and one stored by hand does not
// block other writes of the router section.
TEST(RouterE2ETest, LargeTTLHoursAreTaken) {
  ZUVO_ASSERT_OK_AND_ASSIGN(Running run, Start(R"({"ttl_hours":100000})"));
  GatewayProcess& gw = *run.gw;
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult aliases, Call("PUT", gw.Url("/api/router/aliases"), {},
                                                     R"([{"name":"fast","route":"strong"}])"));
  EXPECT_EQ(aliases.status, 200) << aliases.body;
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult rules, Call("PUT", gw.Url("/api/router/rules"), {},
                                                   R"({"sticky":true,"ttl_hours":1e308})"));
  ASSERT_EQ(rules.status, 200) << rules.body;
  EXPECT_THAT(rules.body, HasSubstr(R"("ttl_hours":1e+308,)"));
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult negative, Call("PUT", gw.Url("/api/router/rules"), {},
                                                      R"({"sticky":true,"ttl_hours":-1})"));
  EXPECT_EQ(negative.status, 400);
  EXPECT_EQ(negative.body, R"({"error":"ttl_hours cannot be negative"})"
                           "\n");
  // Pins are made, used and listed under the huge lifetime.
  for (int turn = 1; turn <= 2; ++turn) {
    SCOPED_TRACE(turn);
    ZUVO_ASSERT_OK_AND_ASSIGN(CallResult res, Call("POST", gw.Url("/v1/messages"), Headers("ttl-1"),
                                                   Body("claude-mock-1", turn)));
    EXPECT_EQ(res.status, 200) << res.body;
  }
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult pins, Call("GET", gw.Url("/api/router/conversations")));
  ASSERT_EQ(pins.status, 200);
  EXPECT_THAT(pins.body, HasSubstr(R"("conversation_id":"cc-ttl-1")"));
  EXPECT_THAT(pins.body, HasSubstr(R"("turns":2)"));
}

}  // namespace
}  // namespace zuvo::testing
