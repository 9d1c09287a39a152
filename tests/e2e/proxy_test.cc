// The proxy road through the real binary: retries, fallbacks, the stream peek, what is recorded
// and what never reaches the provider.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/gzip.h"
#include "base/json/json.h"
#include "support/eventually.h"
#include "support/gateway_process.h"
#include "support/mock_upstream.h"
#include "support/result_assertions.h"

namespace zuvo::testing {
namespace {

using std::chrono::milliseconds;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kAnthropicBody[] =
    R"({"model":"claude-mock-1","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";
constexpr char kAnthropicStreamBody[] = R"({"model":"claude-mock-1","max_tokens":16,"stream":true,)"
                                        R"("messages":[{"role":"user","content":"hi"}]})";
constexpr char kChatBody[] =
    R"({"model":"gpt-mock-1","messages":[{"role":"user","content":"hi"}]})";

// The catalogue would be fetched from the internet, so it stays off; backoffs are short so the
// retries take milliseconds. "mock" falls back on "backup".
constexpr char kResilience[] =
    R"("resilience": {"openrouter_catalog": false, "backoff": {"base_ms": 10, "max_ms": 20},
       "routes": {"mock": {"fallbacks": ["backup"]}}})";

// The Anthropic routes "mock" (active) at `mock` and "backup" at `backup`, both with the client's
// own login, and the OpenAI route "oai" (a route key) at `mock`; other /v1/ paths pass through
// to `mock` as well.
std::string ProxyConfig(const MockUpstream& mock, const MockUpstream& backup,
                        bool require_keys = false) {
  return R"({"listen": "127.0.0.1:4777", "active_route": "mock", "default_openai_route": "oai",
  "passthrough_base_url": ")" +
         mock.base_url() + R"(", "require_keys": )" + std::string(require_keys ? "true" : "false") +
         R"(, "sections": {)" + kResilience +
         R"(}, "routes": {
    "mock": {"kind": "anthropic", "auth": "passthrough", "base_url": ")" +
         mock.base_url() + R"("},
    "backup": {"kind": "anthropic", "auth": "passthrough", "base_url": ")" +
         backup.base_url() + R"("},
    "oai": {"kind": "openai", "auth": "key", "api_key": "sk-test", "base_url": ")" +
         mock.Url("/v1") + R"("}}})";
}

struct Running {
  std::unique_ptr<MockUpstream> mock;
  std::unique_ptr<MockUpstream> backup;
  std::unique_ptr<GatewayProcess> gw;

  // A fault the sanitizers find in the child, leaks at its exit included, shows on its stderr.
  ~Running() {
    if (!gw) return;
    gw->Stop();
    EXPECT_THAT(gw->Stderr(), Not(HasSubstr("Sanitizer")));
  }
  Running() = default;
  Running(Running&&) = default;
};

// `before_start` runs in the home before serve starts (keys are made there).
template <typename Setup>
Result<Running> StartGateway(bool require_keys, Setup before_start) {
  Running run;
  ZUVO_ASSIGN_OR_RETURN(run.mock, MockUpstream::Start());
  ZUVO_ASSIGN_OR_RETURN(run.backup, MockUpstream::Start());
  ZUVO_ASSIGN_OR_RETURN(run.gw, GatewayProcess::New());
  ZUVO_TRY(run.gw->WriteConfig(ProxyConfig(*run.mock, *run.backup, require_keys)));
  ZUVO_TRY(before_start(*run.gw));
  ZUVO_TRY(run.gw->Start());
  return run;
}

Result<Running> StartGateway() {
  return StartGateway(false, [](GatewayProcess&) -> Result<void> { return {}; });
}

http::Header OpenAIHeader() {
  http::Header h;
  h.Set("Content-Type", "application/json");
  return h;
}

std::string Str(json::Value v) { return v.Exists() ? std::string(v.Raw()) : "<missing>"; }

// `s` as a JSON string, for texts without characters to escape.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  out.append(s);
  out += '"';
  return out;
}

std::string RecordPath(const GatewayProcess& gw, const std::string& id) {
  return gw.home() + "/requests/" + id + ".json.gz";
}

// The ids of the record files under requests/.
std::set<std::string> RecordIds(const GatewayProcess& gw) {
  std::set<std::string> ids;
  auto entries = fs::ListDir(gw.home() + "/requests");
  if (!entries) return ids;
  constexpr std::string_view kSuffix = ".json.gz";
  for (const fs::DirEntry& e : *entries) {
    if (e.name.ends_with(kSuffix)) ids.insert(e.name.substr(0, e.name.size() - kSuffix.size()));
  }
  return ids;
}

// A saved record, as the administration interface gives it and as its file holds it (the
// detail, beside the file's own bookkeeping).
struct Saved {
  json::Document api;
  json::Document file;
};

Result<Saved> LoadRecord(const GatewayProcess& gw, const std::string& id) {
  const std::string path = RecordPath(gw, id);
  if (!Eventually([&] { return fs::Exists(path); })) {
    return Fail(Error{Code::kNotFound, "no record file " + path});
  }
  ZUVO_ASSIGN_OR_RETURN(std::string packed, fs::ReadFile(path));
  ZUVO_ASSIGN_OR_RETURN(std::string text, gzip::Decompress(packed));
  ZUVO_ASSIGN_OR_RETURN(json::Document file, json::Parse(text));
  ZUVO_ASSIGN_OR_RETURN(CallResult res, Call("GET", gw.Url("/api/requests/" + id)));
  if (res.status != 200) {
    return Fail(Error{Code::kUnknown, "GET /api/requests/" + id + ": " + res.body});
  }
  ZUVO_ASSIGN_OR_RETURN(json::Document api, json::Parse(res.body));
  return Saved{std::move(api), std::move(file)};
}

// Checks `check` on both views of a saved record.
template <typename Check>
void OnBoth(const Saved& saved, Check check) {
  {
    SCOPED_TRACE("GET /api/requests/{id}");
    check(saved.api.Root());
  }
  {
    SCOPED_TRACE("requests/{id}.json.gz");
    json::Value detail = saved.file.Root()["detail"];
    ASSERT_TRUE(detail.IsObject()) << saved.file.Root().Raw();
    check(detail);
  }
}

TEST(ProxyE2ETest, RetriedAttemptsAreRecorded) {
  ZUVO_ASSERT_OK_AND_ASSIGN(Running run, StartGateway());
  GatewayProcess& gw = *run.gw;
  struct Case {
    const char* name;
    const char* path;
    http::Header header;
    const char* body;
    Script failure;
    const char* route;
    const char* failure_status;
    const char* failure_class;
  };
  const Case cases[] = {
      {"anthropic 529 overloaded", "/v1/messages", AnthropicClientHeader(), kAnthropicBody,
       OverloadedScript(MockProtocol::kAnthropic), "mock", "529", "\"overloaded\""},
      {"anthropic 429 with retry-after 0", "/v1/messages", AnthropicClientHeader(), kAnthropicBody,
       RateLimitedScript(MockProtocol::kAnthropic, "0"), "mock", "429", "\"rate_limited\""},
      {"openai 429 with retry-after 1", "/v1/chat/completions", OpenAIHeader(), kChatBody,
       RateLimitedScript(MockProtocol::kOpenAIChat, "1"), "oai", "429", "\"rate_limited\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run.mock->Reset();
    run.mock->Enqueue(c.failure);
    ZUVO_ASSERT_OK_AND_ASSIGN(CallResult res, Call("POST", gw.Url(c.path), c.header, c.body));
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.header.Get("X-Zuvo-Attempts"), "2");
    EXPECT_EQ(res.header.Get("X-Zuvo-Route"), c.route);
    EXPECT_EQ(run.mock->request_count(), 2u);
    EXPECT_EQ(run.backup->request_count(), 0u);
    const std::string id = res.header.Get("X-Zuvo-Request-Id");
    ZUVO_ASSERT_OK_AND_ASSIGN(Saved saved, LoadRecord(gw, id));
    OnBoth(saved, [&](json::Value r) {
      EXPECT_EQ(Str(r["status"]), "200");
      EXPECT_EQ(Str(r["retried"]), "true");
      EXPECT_EQ(Str(r["recovered"]), "true");
      EXPECT_EQ(Str(r["route"]), Quoted(std::string(c.route)));
      EXPECT_FALSE(r["fallback_route"].Exists());
      EXPECT_FALSE(r["error_class"].Exists());
      json::Value attempts = r["attempts"];
      ASSERT_EQ(attempts.size(), 2u) << r.Raw();
      EXPECT_EQ(Str(attempts[0]["n"]), "1");
      EXPECT_EQ(Str(attempts[0]["status"]), c.failure_status);
      EXPECT_EQ(Str(attempts[0]["class"]), c.failure_class);
      EXPECT_EQ(Str(attempts[0]["action"]), "\"backoff\"");
      EXPECT_EQ(Str(attempts[1]["n"]), "2");
      EXPECT_EQ(Str(attempts[1]["status"]), "200");
      EXPECT_FALSE(attempts[1]["class"].Exists());
      EXPECT_FALSE(attempts[1]["action"].Exists());
    });
  }
  // A Retry-After of one second is honoured, the other waits are the short backoffs.
  std::vector<RecordedRequest> oai = run.mock->Requests();
  ASSERT_EQ(oai.size(), 2u);
  EXPECT_GE(oai[1].time - oai[0].time, milliseconds(1000));

  // A clean first answer carries no attempt count and no attempt list.
  run.mock->Reset();
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult once, Call("POST", gw.Url("/v1/messages"),
                                                  AnthropicClientHeader(), kAnthropicBody));
  EXPECT_EQ(once.status, 200) << once.body;
  EXPECT_FALSE(once.header.Has("X-Zuvo-Attempts"));
  ZUVO_ASSERT_OK_AND_ASSIGN(Saved saved, LoadRecord(gw, once.header.Get("X-Zuvo-Request-Id")));
  OnBoth(saved, [](json::Value r) {
    EXPECT_FALSE(r["attempts"].Exists()) << r.Raw();
    EXPECT_FALSE(r["retried"].Exists());
  });
}

TEST(ProxyE2ETest, FallsBackToAnotherRoute) {
  ZUVO_ASSERT_OK_AND_ASSIGN(Running run, StartGateway());
  GatewayProcess& gw = *run.gw;
  struct Case {
    const char* name;
    std::vector<Script> failures;      // the primary's answers
    std::vector<std::string> actions;  // the actions recorded for them
  };
  const Case cases[] = {
      {"model unavailable falls back at once",
       {ErrorScript(MockProtocol::kAnthropic, 404, "not_found_error", "model: claude-mock-1")},
       {"fallback"}},
      {"overloaded falls back once the backoffs are used",
       {OverloadedScript(MockProtocol::kAnthropic), OverloadedScript(MockProtocol::kAnthropic),
        OverloadedScript(MockProtocol::kAnthropic)},
       {"backoff", "backoff", "fallback"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run.mock->Reset();
    run.backup->Reset();
    for (const Script& s : c.failures) run.mock->Enqueue(s);
    ZUVO_ASSERT_OK_AND_ASSIGN(CallResult res, Call("POST", gw.Url("/v1/messages"),
                                                   AnthropicClientHeader(), kAnthropicBody));
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.header.Get("X-Zuvo-Route"), "backup");
    const size_t total = c.failures.size() + 1;
    EXPECT_EQ(res.header.Get("X-Zuvo-Attempts"), std::to_string(total));
    EXPECT_EQ(run.mock->request_count(), c.failures.size());
    ASSERT_EQ(run.backup->request_count(), 1u);
    // The fallback carries the same call with the client's own login.
    RecordedRequest sent = run.backup->Requests()[0];
    EXPECT_EQ(sent.path, "/v1/messages");
    EXPECT_EQ(sent.header.Get("X-Api-Key"), "sk-ant-client");
    EXPECT_THAT(sent.body, HasSubstr("\"claude-mock-1\""));

    ZUVO_ASSERT_OK_AND_ASSIGN(Saved saved, LoadRecord(gw, res.header.Get("X-Zuvo-Request-Id")));
    OnBoth(saved, [&](json::Value r) {
      EXPECT_EQ(Str(r["route"]), "\"backup\"");
      EXPECT_EQ(Str(r["upstream"]), Quoted(run.backup->base_url()));
      EXPECT_EQ(Str(r["primary_route"]), "\"mock\"");
      EXPECT_EQ(Str(r["fallback_route"]), "\"backup\"");
      EXPECT_THAT(std::string(r["route_reason"].Str()), EndsWith("fallback from mock to backup"));
      EXPECT_EQ(Str(r["recovered"]), "true");
      json::Value attempts = r["attempts"];
      ASSERT_EQ(attempts.size(), total) << r.Raw();
      for (size_t i = 0; i < c.actions.size(); ++i) {
        EXPECT_EQ(Str(attempts[i]["route"]), "\"mock\"");
        EXPECT_EQ(Str(attempts[i]["action"]), Quoted(c.actions[i]));
      }
      EXPECT_THAT(std::string(attempts[c.actions.size() - 1]["action_detail"].Str()),
                  EndsWith("fall back to route backup (model claude-mock-1)"));
      EXPECT_EQ(Str(attempts[total - 1]["route"]), "\"backup\"");
      EXPECT_EQ(Str(attempts[total - 1]["status"]), "200");
    });
  }
}

// How often `needle` occurs in `hay`.
size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(ProxyE2ETest, StreamPeekRetriesAnEarlyErrorEvent) {
  ZUVO_ASSERT_OK_AND_ASSIGN(Running run, StartGateway());
  GatewayProcess& gw = *run.gw;

  // message_start, then an overloaded error event: nothing the client could use yet.
  Script early;
  early.error_after_events = 1;
  run.mock->Enqueue(early);
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult res, Call("POST", gw.Url("/v1/messages"),
                                                 AnthropicClientHeader(), kAnthropicStreamBody));
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header.Get("X-Zuvo-Attempts"), "2");
  EXPECT_EQ(run.mock->request_count(), 2u);
  EXPECT_THAT(res.header.Get("Content-Type"), StartsWith("text/event-stream"));
  // One clean stream: a single start and stop, the whole text, no trace of the failed try.
  EXPECT_THAT(res.body, StartsWith("event: message_start\n"));
  EXPECT_EQ(Count(res.body, "event: message_start\n"), 1u) << res.body;
  EXPECT_EQ(Count(res.body, "event: message_stop\n"), 1u) << res.body;
  EXPECT_THAT(res.body, Not(HasSubstr("error"))) << res.body;
  EXPECT_THAT(res.body, HasSubstr("the mock."));
  ZUVO_ASSERT_OK_AND_ASSIGN(Saved saved, LoadRecord(gw, res.header.Get("X-Zuvo-Request-Id")));
  OnBoth(saved, [](json::Value r) {
    EXPECT_EQ(Str(r["stream"]), "true");
    EXPECT_EQ(Str(r["recovered"]), "true");
    json::Value attempts = r["attempts"];
    ASSERT_EQ(attempts.size(), 2u) << r.Raw();
    // The status the error event stands for, not the stream's 200.
    EXPECT_EQ(Str(attempts[0]["status"]), "529");
    EXPECT_EQ(Str(attempts[0]["class"]), "\"overloaded\"");
    EXPECT_EQ(Str(attempts[0]["action"]), "\"backoff\"");
    EXPECT_FALSE(attempts[1]["class"].Exists());
  });

  // Once content has started the answer is the client's: a later error is relayed, not retried.
  run.mock->Reset();
  Script late;
  late.error_after_events = 3;
  run.mock->Enqueue(late);
  ZUVO_ASSERT_OK_AND_ASSIGN(
      CallResult relayed,
      Call("POST", gw.Url("/v1/messages"), AnthropicClientHeader(), kAnthropicStreamBody));
  EXPECT_EQ(relayed.status, 200) << relayed.body;
  EXPECT_EQ(run.mock->request_count(), 1u);
  EXPECT_FALSE(relayed.header.Has("X-Zuvo-Attempts"));
  EXPECT_THAT(relayed.body, HasSubstr("event: content_block_start\n"));
  EXPECT_THAT(relayed.body, EndsWith("overloaded_error\",\"message\":\"Overloaded\"}}\n\n"))
      << relayed.body;
}

// Makes a key in the home and gives its secret.
Result<std::string> CreateKey(GatewayProcess& gw, std::vector<std::string> args) {
  args.insert(args.begin(), {"keys", "create"});
  ZUVO_ASSIGN_OR_RETURN(RunResult r, gw.Run(args));
  const std::string marker = "\n\n  ";
  size_t at = r.out.find(marker);
  if (r.status.code != 0 || at == std::string::npos) {
    return Fail(Error{Code::kUnknown, "keys create: " + r.out + r.err});
  }
  std::string secret = r.out.substr(at + marker.size());
  while (!secret.empty() && secret.back() == '\n') secret.pop_back();
  return secret;
}

TEST(ProxyE2ETest, RefusalsAfterIntakeAreRecorded) {
  std::string open_key, route_key, alias_key, quota_key;
  ZUVO_ASSERT_OK_AND_ASSIGN(
      Running run, StartGateway(true, [&](GatewayProcess& gw) -> Result<void> {
        ZUVO_ASSIGN_OR_RETURN(open_key, CreateKey(gw, {"open"}));
        ZUVO_ASSIGN_OR_RETURN(route_key, CreateKey(gw, {"backup-only", "-routes", "backup"}));
        ZUVO_ASSIGN_OR_RETURN(alias_key, CreateKey(gw, {"fast-only", "-aliases", "fast"}));
        ZUVO_ASSIGN_OR_RETURN(quota_key, CreateKey(gw, {"tiny", "-tokens-per-day", "1"}));
        return {};
      }));
  GatewayProcess& gw = *run.gw;
  auto keyed = [](const std::string& secret) {
    http::Header h = AnthropicClientHeader();
    h.Set("X-Zuvo-Key", secret);
    return h;
  };

  // The quota key spends its day on a first call, which is recorded as any call is.
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult spent,
                            Call("POST", gw.Url("/v1/messages"), keyed(quota_key), kAnthropicBody));
  ASSERT_EQ(spent.status, 200) << spent.body;
  const std::string spent_id = spent.header.Get("X-Zuvo-Request-Id");
  ASSERT_TRUE(Eventually([&] { return RecordIds(gw).count(spent_id) == 1; })) << spent_id;
  run.mock->Reset();

  struct Refusal {
    const char* name;
    std::string key;
    int status;
    const char* type;
    const char* message;
  };
  const Refusal refusals[] = {
      {"route not allowed", route_key, 403, "permission_error",
       "zuvo-gateway: this gateway key may not use route mock"},
      {"alias not allowed", alias_key, 403, "permission_error",
       "zuvo-gateway: this gateway key may only use the models fast (asked for "
       "\\\"claude-mock-1\\\")"},
      {"daily tokens used up", quota_key, 429, "rate_limit_error",
       "zuvo-gateway: gateway key daily token limit reached"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.name);
    const std::set<std::string> before = RecordIds(gw);
    ZUVO_ASSERT_OK_AND_ASSIGN(CallResult res,
                              Call("POST", gw.Url("/v1/messages"), keyed(c.key), kAnthropicBody));
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_THAT(res.body, HasSubstr(std::string("\"type\":\"") + c.type + "\"")) << res.body;
    EXPECT_THAT(res.body, HasSubstr(c.message)) << res.body;
    std::string id;
    ASSERT_TRUE(Eventually([&] {
      for (const std::string& r : RecordIds(gw)) {
        if (!before.count(r)) id = r;
      }
      return !id.empty();
    }));
    ZUVO_ASSERT_OK_AND_ASSIGN(Saved saved, LoadRecord(gw, id));
    OnBoth(saved, [&](json::Value r) {
      EXPECT_EQ(Str(r["status"]), std::to_string(c.status));
      EXPECT_EQ(Str(r["route"]), "\"mock\"");
      EXPECT_EQ(Str(r["upstream"]), Quoted(run.mock->base_url()));
      EXPECT_THAT(Str(r["error"]), HasSubstr(std::string(c.message).substr(14)));
      EXPECT_EQ(Str(r["client_model"]), "\"claude-mock-1\"");
      EXPECT_FALSE(r["attempts"].Exists());
    });
  }
  EXPECT_EQ(run.mock->request_count(), 0u);

  // Answers before intake, or outside the model calls, leave no record.
  http::Header only_key;
  only_key.Set("X-Zuvo-Key", open_key);
  struct Unsaved {
    const char* name;
    const char* method;
    const char* path;
    http::Header header;
    std::string body;
    int status;
  };
  const Unsaved unsaved[] = {
      {"body over 64 MiB", "POST", "/v1/messages", keyed(open_key),
       std::string((64 << 20) + 1, 'x'), 413},
      {"passthrough with only a gateway key", "POST", "/v1/messages/count_tokens", only_key,
       kAnthropicBody, 401},
      {"no such path", "POST", "/v2/messages", keyed(open_key), kAnthropicBody, 404},
      {"no gateway key", "POST", "/v1/messages", AnthropicClientHeader(), kAnthropicBody, 401},
  };
  const std::set<std::string> before = RecordIds(gw);
  for (const Unsaved& c : unsaved) {
    SCOPED_TRACE(c.name);
    ZUVO_ASSERT_OK_AND_ASSIGN(CallResult res, Call(c.method, gw.Url(c.path), c.header, c.body));
    EXPECT_EQ(res.status, c.status) << res.body.substr(0, 200);
  }
  // A recorded call after them: once its file is there, nothing else was saved.
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult last,
                            Call("POST", gw.Url("/v1/messages"), keyed(open_key), kAnthropicBody));
  ASSERT_EQ(last.status, 200) << last.body;
  std::set<std::string> expected = before;
  expected.insert(last.header.Get("X-Zuvo-Request-Id"));
  EXPECT_TRUE(Eventually([&] { return RecordIds(gw) == expected; }));
  EXPECT_EQ(RecordIds(gw), expected);
  EXPECT_EQ(run.mock->request_count(), 1u);
}

TEST(ProxyE2ETest, GatewayCredentialsNeverReachTheProvider) {
  std::string secret;
  ZUVO_ASSERT_OK_AND_ASSIGN(Running run,
                            StartGateway(true, [&](GatewayProcess& gw) -> Result<void> {
                              ZUVO_ASSIGN_OR_RETURN(secret, CreateKey(gw, {"ci"}));
                              return {};
                            }));
  GatewayProcess& gw = *run.gw;
  const std::string session = "zuvo_admin=" + std::string(64, 'a');
  struct Case {
    const char* name;
    const char* path;
    http::Header header;
    const char* body;
    const char* cookie;           // sent
    const char* upstream_cookie;  // what the provider may see
  };
  const Case cases[] = {
      {"anthropic, session cookie alone", "/v1/messages", AnthropicClientHeader(), kAnthropicBody,
       "", ""},
      {"anthropic, among other cookies", "/v1/messages", AnthropicClientHeader(), kAnthropicBody,
       "a=1; ", "a=1; b=2"},
      {"openai route with its own key", "/v1/chat/completions", OpenAIHeader(), kChatBody, "a=1; ",
       "a=1; b=2"},
      {"passthrough path", "/v1/messages/count_tokens", AnthropicClientHeader(), kAnthropicBody, "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run.mock->Reset();
    // The retry sends the call a second time; neither copy may carry them.
    if (std::string(c.path) != "/v1/messages/count_tokens") {
      run.mock->Enqueue(OverloadedScript(std::string(c.path) == "/v1/messages"
                                             ? MockProtocol::kAnthropic
                                             : MockProtocol::kOpenAIChat));
    }
    http::Header h = c.header;
    h.Set("X-Zuvo-Key", secret);
    std::string cookie = std::string(c.cookie) + session;
    if (*c.upstream_cookie != '\0') cookie += "; b=2";
    h.Set("Cookie", cookie);
    ZUVO_ASSERT_OK_AND_ASSIGN(CallResult res, Call("POST", gw.Url(c.path), h, c.body));
    EXPECT_LT(res.status, 500) << res.body;
    ASSERT_GE(run.mock->request_count(), 1u);
    for (const RecordedRequest& up : run.mock->Requests()) {
      EXPECT_FALSE(up.header.Has("X-Zuvo-Key"));
      EXPECT_EQ(up.header.Get("Cookie"), c.upstream_cookie);
      EXPECT_EQ(up.header.Has("Cookie"), *c.upstream_cookie != '\0');
      EXPECT_THAT(up.body, Not(HasSubstr(secret)));
    }
  }
  EXPECT_EQ(run.mock->request_count(), 1u);  // the last case, passthrough, is tried once
}

// A request's own texts reach its record, the index line, the newest-records list and the
// routing facts: an absurd model is refused, long sessions and versions are bounded, and every
// record answered is listed again after a restart.
TEST(ProxyE2ETest, RequestTextsStayBoundedInRecords) {
  ZUVO_ASSERT_OK_AND_ASSIGN(Running run, StartGateway());
  GatewayProcess& gw = *run.gw;
  const std::string huge(8 << 20, 'm');
  const std::string limit_model(1024, 'l');
  const std::string long_session(300, 's');
  auto anthropic = [](std::string_view model, std::string_view extra = "") {
    return fmt::format(
        R"({{"model":"{}","max_tokens":16,{}"messages":[{{"role":"user","content":"hi"}}]}})",
        model, extra);
  };
  struct Case {
    const char* name;
    const char* path;
    http::Header header;
    std::string body;
    int status;
    const char* want;  // in the answer
  };
  http::Header agent = AnthropicClientHeader();
  agent.Set("User-Agent", "claude-cli/2." + std::string(20000, '1'));
  agent.Set("X-Claude-Code-Session-Id", std::string(20000, 'c'));
  const Case cases[] = {
      {"anthropic, 8 MiB model", "/v1/messages", AnthropicClientHeader(), anthropic(huge), 400,
       R"x({"error":{"message":"zuvo-gateway: model name is too long (8388608 bytes; at most )x"
       R"x(1024)","type":"invalid_request_error"},"type":"error"})x"},
      {"openai, one byte over", "/v1/chat/completions", OpenAIHeader(),
       R"({"model":")" + limit_model + R"(x","messages":[{"role":"user","content":"hi"}]})", 400,
       R"x({"error":{"message":"zuvo-gateway: model name is too long (1025 bytes; at most )x"
       R"x(1024)","type":"invalid_request_error")x"},
      {"at the limit", "/v1/messages", AnthropicClientHeader(), anthropic(limit_model), 200, ""},
      {"long session in metadata", "/v1/messages", AnthropicClientHeader(),
       anthropic("claude-mock-1",
                 R"("metadata":{"user_id":"{\"session_id\":\")" + long_session + R"(\"}"},)"),
       200, ""},
      {"long agent headers", "/v1/messages", agent, anthropic("claude-mock-1"), 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run.mock->Reset();
    ZUVO_ASSERT_OK_AND_ASSIGN(CallResult res, Call("POST", gw.Url(c.path), c.header, c.body));
    EXPECT_EQ(res.status, c.status) << res.body.substr(0, 300);
    EXPECT_THAT(res.body, HasSubstr(c.want));
    EXPECT_EQ(run.mock->request_count(), c.status == 200 ? 1u : 0u);
  }
  gw.Stop();
  ZUVO_ASSERT_OK(gw.Start());

  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult list, Call("GET", gw.Url("/api/requests")));
  ASSERT_EQ(list.status, 200);
  EXPECT_LT(list.body.size(), size_t{64} << 10);
  ZUVO_ASSERT_OK_AND_ASSIGN(json::Document listed, json::Parse(list.body));
  ASSERT_EQ(listed.Root().size(), std::size(cases)) << list.body.substr(0, 2000);
  // Newest first.
  json::Value agent_rec = listed.Root().At(0), session_rec = listed.Root().At(1),
              at_limit = listed.Root().At(2), over = listed.Root().At(3),
              refused = listed.Root().At(4);
  EXPECT_EQ(refused["status"].Raw(), "400");
  EXPECT_EQ(refused["client_model"].Str(), std::string(1024, 'm'));
  EXPECT_THAT(refused["error"].Str(), HasSubstr("model name is too long"));
  EXPECT_EQ(over["client_model"].Str(), limit_model.substr(0, 1024));
  EXPECT_EQ(at_limit["client_model"].Str(), limit_model);
  EXPECT_EQ(at_limit["status"].Raw(), "200");
  EXPECT_THAT(std::string(session_rec["conversation_id"].Str()),
              ::testing::MatchesRegex("cc-h-[0-9a-f]{16}"));
  EXPECT_THAT(std::string(agent_rec["conversation_id"].Str()),
              ::testing::MatchesRegex("cc-h-[0-9a-f]{16}"));
  EXPECT_EQ(agent_rec["client"]["version"].Str(), "2." + std::string(62, '1'));
}

// A path is bounded only by the header limit; the record keeps a prefix of it, since the path
// goes into the index line and every listing.
TEST(ProxyE2ETest, LongPathIsRecordedAsAPrefix) {
  ZUVO_ASSERT_OK_AND_ASSIGN(Running run, StartGateway());
  const std::string path = "/v1/" + std::string(100000, 'p');
  ZUVO_ASSERT_OK_AND_ASSIGN(
      CallResult res, Call("POST", run.gw->Url(path), AnthropicClientHeader(),
                           R"({"model":"claude-mock-1","max_tokens":16,"messages":[{"role":"user",)"
                           R"("content":"hi"}]})"));
  EXPECT_LT(res.status, 500) << res.body.substr(0, 300);
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult list, Call("GET", run.gw->Url("/api/requests")));
  ASSERT_EQ(list.status, 200);
  ZUVO_ASSERT_OK_AND_ASSIGN(json::Document listed, json::Parse(list.body));
  ASSERT_EQ(listed.Root().size(), 1u) << list.body.substr(0, 500);
  EXPECT_EQ(listed.Root().At(0)["path"].Str(), path.substr(0, 2048));
}

}  // namespace
}  // namespace zuvo::testing
