// `serve` as a user runs it: the real binary in a scratch home in front of a mock provider.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/http/http_client.h"
#include "base/http/http_server.h"
#include "base/json/json.h"
#include "support/event_watcher.h"
#include "support/eventually.h"
#include "support/gateway_process.h"
#include "support/mock_upstream.h"
#include "support/result_assertions.h"

namespace zuvo::testing {
namespace {

using std::chrono::milliseconds;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kAnthropicBody[] =
    R"({"model":"claude-mock-1","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";
constexpr char kAnthropicStreamBody[] = R"({"model":"claude-mock-1","max_tokens":16,"stream":true,)"
                                        R"("messages":[{"role":"user","content":"hi"}]})";
constexpr char kChatBody[] =
    R"({"model":"gpt-mock-1","messages":[{"role":"user","content":"hi"}]})";
constexpr char kResponsesBody[] = R"({"model":"gpt-mock-1","input":"hi"})";

// The model catalogue would be fetched from the internet; tests stay on loopback.
constexpr char kNoCatalog[] = R"("sections": {"resilience": {"openrouter_catalog": false}})";

// A config whose active route "mock" (Anthropic) and default OpenAI route "oai" point at
// `mock`; "other" points at `other` when given.
std::string MockConfig(const MockUpstream& mock, const MockUpstream* other = nullptr,
                       bool require_keys = false) {
  std::string routes = R"("mock": {"kind": "anthropic", "auth": "passthrough", "base_url": ")" +
                       mock.base_url() + R"("},
    "oai": {"kind": "openai", "auth": "key", "api_key": "sk-test", "base_url": ")" +
                       mock.Url("/v1") + R"("})";
  if (other != nullptr) {
    routes += R"(, "other": {"kind": "anthropic", "auth": "passthrough", "base_url": ")" +
              other->base_url() + R"("})";
  }
  return R"({"listen": "127.0.0.1:4777", "active_route": "mock", "default_openai_route": "oai", )" +
         std::string(kNoCatalog) + R"(, "require_keys": )" +
         std::string(require_keys ? "true" : "false") + R"(, "routes": {)" + routes + "}}";
}

json::Document Parse(const std::string& text) {
  auto doc = json::Parse(text);
  EXPECT_TRUE(doc) << text;
  return doc ? std::move(*doc) : *json::Parse("null");
}

std::string Str(json::Value v) { return v.Exists() ? std::string(v.Raw()) : "<missing>"; }

bool RecordOnDisk(const GatewayProcess& gw, const std::string& id) {
  return fs::Exists(gw.home() + "/requests/" + id + ".json.gz");
}

// Starts a gateway in front of a fresh mock with MockConfig.
struct Running {
  std::unique_ptr<MockUpstream> mock;
  std::unique_ptr<GatewayProcess> gw;
};

Result<Running> StartGateway(bool require_keys = false) {
  Running run;
  ZUVO_ASSIGN_OR_RETURN(run.mock, MockUpstream::Start());
  ZUVO_ASSIGN_OR_RETURN(run.gw, GatewayProcess::New());
  ZUVO_TRY(run.gw->WriteConfig(MockConfig(*run.mock, nullptr, require_keys)));
  ZUVO_TRY(run.gw->Start());
  return run;
}

TEST(ServeE2ETest, StartupFailures) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK(gw->WriteConfig(MockConfig(*mock)));

  ZUVO_ASSERT_OK_AND_ASSIGN(RunResult bad, gw->Run({"serve", "-listen"}));
  EXPECT_EQ(bad.status.code, 2);
  EXPECT_THAT(bad.err, StartsWith("flag needs an argument: -listen\nUsage of serve:\n"));
  EXPECT_EQ(bad.out, "");

  {
    GatewayOptions o;
    o.env = {{"ZUVO_GATEWAY_ADMIN_TOKEN", "short-token"}};
    ZUVO_ASSERT_OK_AND_ASSIGN(auto short_token, GatewayProcess::New(o));
    ZUVO_ASSERT_OK_AND_ASSIGN(RunResult r, short_token->Run(short_token->ServeArgs()));
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.out, "");  // no banner
    EXPECT_THAT(r.err, MatchesRegex("[0-9/]{10} [0-9:]{8} ZUVO_GATEWAY_ADMIN_TOKEN must be at "
                                    "least 24 characters\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("short-token")));
  }

  // A port in use: the banner first, then the listener's error.
  ZUVO_ASSERT_OK_AND_ASSIGN(auto taken, http::Server::Listen("127.0.0.1:0", [](auto&, auto&) {}));
  const std::string addr = "127.0.0.1:" + std::to_string(taken->Port());
  ZUVO_ASSERT_OK_AND_ASSIGN(RunResult in_use, gw->Run({"serve", "-listen", addr}));
  EXPECT_EQ(in_use.status.code, 1);
  EXPECT_THAT(in_use.out, StartsWith("zuvo-gateway v"));
  EXPECT_THAT(in_use.out, HasSubstr("  access     loopback only; gateway keys optional\n"));
  EXPECT_THAT(
      WithoutJanitorLines(in_use.err),
      MatchesRegex("[0-9/]{10} [0-9:]{8} listen tcp " + addr + ": bind: address already in use\n"));
}

TEST(ServeE2ETest, BannerAndLandingPaths) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK_AND_ASSIGN(RunResult version, gw->Run({"version"}));
  ZUVO_ASSERT_OK(gw->WriteConfig(MockConfig(*mock)));
  ZUVO_ASSERT_OK(gw->Start());
  ASSERT_TRUE(gw->WaitForOutput("  access", milliseconds(2000)));
  const std::string listen = gw->listen_addr();
  EXPECT_EQ(gw->Stdout(), "zuvo-gateway " + version.out + "  proxy      http://" + listen +
                              "  (Anthropic /v1/messages, OpenAI /v1/chat/completions and "
                              "/v1/responses, Quillmark /v1/quillmark)\n"
                              "  dashboard  http://" +
                              listen +
                              "/ui/\n"
                              "  config     " +
                              gw->home() +
                              "/config.json\n"
                              "  route      mock\n"
                              "  access     loopback only; gateway keys optional\n");

  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult root, Call("GET", gw->Url("/")));
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.header.Get("Location"), "/ui/");
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult ui, Call("GET", gw->Url("/ui/")));
  EXPECT_EQ(ui.status, 200);
  // No other page may frame the dashboard.
  EXPECT_EQ(ui.header.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(ui.header.Get("Content-Security-Policy"), "frame-ancestors 'none'");
  EXPECT_EQ(ui.header.Get("X-Content-Type-Options"), "nosniff");
  // A Range header that is no valid byte range is ignored: the whole page.
  for (const char* range :
       {"items=0-10", "bytes=abc", "bytes=0-1234567890123456789012345678901234567890"}) {
    SCOPED_TRACE(range);
    http::Header h;
    h.Set("Range", range);
    ZUVO_ASSERT_OK_AND_ASSIGN(CallResult ranged, Call("GET", gw->Url("/ui/"), h));
    EXPECT_EQ(ranged.status, 200);
    EXPECT_EQ(ranged.body, ui.body);
  }
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult nothing, Call("GET", gw->Url("/api/nothing")));
  EXPECT_EQ(nothing.status, 404);
  EXPECT_EQ(nothing.body, "404 page not found\n");
}

// Settings the gateway does not read are named in one line at start, and the file still loads.
TEST(ServeE2ETest, IgnoredConfigKeysLoggedOnceAtStart) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  std::string cfg = MockConfig(*mock);
  cfg.pop_back();  // the closing brace
  cfg += R"(, "log_bodys": false, "Require_Keys": false, "router": {"sticky": false},
    "sections": {"resilience": {"openrouter_catalog": false},
                 "router": {"aliases": [{"name": "fast", "route": "mock", "modle": "m"}]}}})";
  ZUVO_ASSERT_OK(gw->WriteConfig(cfg));
  ZUVO_ASSERT_OK(gw->Start());
  ASSERT_TRUE(gw->WaitForOutput("  access", milliseconds(2000)));
  const std::string want = "config: " + gw->home() +
                           "/config.json: unknown keys ignored: \"log_bodys\", \"router\", "
                           "\"sections.router.aliases[0].modle\"\n";
  EXPECT_TRUE(Eventually([&] { return gw->Stderr().find(want) != std::string::npos; }))
      << gw->Stderr();
  EXPECT_EQ(WithoutJanitorLines(gw->Stderr()).find("config:"),
            WithoutJanitorLines(gw->Stderr()).rfind("config:"));  // one line
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult res, Call("POST", gw->Url("/v1/messages"),
                                                 AnthropicClientHeader(), kAnthropicBody));
  EXPECT_EQ(res.status, 200) << res.body;
}

// Memory a burst freed goes back to the system while the gateway idles: jemalloc runs with the
// binary's own settings and its purging thread.
TEST(ServeE2ETest, AllocatorReturnsFreedMemoryInTheBackground) {
  if (std::string_view(ZUVO_GATEWAY_MALLOC) != "jemalloc") {
    GTEST_SKIP() << "the gateway links " << ZUVO_GATEWAY_MALLOC;
  }
  GatewayOptions options;
  options.env = {{"MALLOC_CONF", "stats_print:true"}};  // jemalloc's settings on stderr at exit
  ZUVO_ASSERT_OK_AND_ASSIGN(auto version, GatewayProcess::New(options));
  ZUVO_ASSERT_OK_AND_ASSIGN(RunResult run, version->Run({"version"}));
  EXPECT_EQ(run.status.code, 0);
  EXPECT_THAT(run.err, HasSubstr("opt.background_thread: true"));
  EXPECT_THAT(run.err, HasSubstr("opt.muzzy_decay_ms: 0"));

  ZUVO_ASSERT_OK_AND_ASSIGN(Running serving, StartGateway());
  EXPECT_TRUE(Eventually([&] {
    return ::testing::Value(ThreadNames(serving.gw->pid()), Contains("jemalloc_bg_thd"));
  })) << ::testing::PrintToString(ThreadNames(serving.gw->pid()));
}

TEST(ServeE2ETest, AnthropicCallsThroughTheActiveRoute) {
  ZUVO_ASSERT_OK_AND_ASSIGN(Running run, StartGateway());
  GatewayProcess& gw = *run.gw;
  std::vector<std::string> ids;
  for (const char* body : {kAnthropicBody, kAnthropicStreamBody}) {
    SCOPED_TRACE(body);
    ZUVO_ASSERT_OK_AND_ASSIGN(CallResult res,
                              Call("POST", gw.Url("/v1/messages"), AnthropicClientHeader(), body));
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.header.Get("X-Zuvo-Route"), "mock");
    std::string id = res.header.Get("X-Zuvo-Request-Id");
    EXPECT_THAT(id, MatchesRegex("[0-9]{8}T[0-9]{6}-[0-9a-f]{16}"));
    EXPECT_THAT(res.body, HasSubstr("Hello"));
    ids.push_back(id);
  }
  EXPECT_THAT(ids[1], Not(ids[0]));
  ASSERT_EQ(run.mock->request_count(), 2u);
  // The client's own login reaches the provider on a passthrough route.
  EXPECT_EQ(run.mock->Requests()[0].header.Get("X-Api-Key"), "sk-ant-client");
  EXPECT_THAT(run.mock->Requests()[1].body, HasSubstr("\"stream\":true"));
  for (const std::string& id : ids) EXPECT_TRUE(Eventually([&] { return RecordOnDisk(gw, id); }));
  EXPECT_EQ(WithoutJanitorLines(gw.Stderr()),
            "");  // nothing else to log, and no catalogue fetch from the internet
}

TEST(ServeE2ETest, OpenAIFrontRoutes) {
  ZUVO_ASSERT_OK_AND_ASSIGN(Running run, StartGateway());
  GatewayProcess& gw = *run.gw;
  struct Case {
    const char* name;
    const char* path;
    const char* body;
    const char* upstream_path;
    const char* answer;  // a part of the answer
  };
  const Case cases[] = {
      {"chat on /v1", "/v1/chat/completions", kChatBody, "/v1/chat/completions", "chat.completion"},
      {"chat on /openai/v1", "/openai/v1/chat/completions", kChatBody, "/v1/chat/completions",
       "chat.completion"},
      {"responses on /v1", "/v1/responses", kResponsesBody, "/v1/responses", "\"response\""},
      {"responses on /openai/v1", "/openai/v1/responses", kResponsesBody, "/v1/responses",
       "\"response\""},
  };
  http::Header h;
  h.Set("Content-Type", "application/json");
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZUVO_ASSERT_OK_AND_ASSIGN(CallResult res, Call("POST", gw.Url(c.path), h, c.body));
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.header.Get("X-Zuvo-Route"), "oai");
    EXPECT_THAT(res.body, HasSubstr(c.answer));
    ASSERT_EQ(run.mock->request_count(), ++n);
    RecordedRequest up = run.mock->Requests().back();
    EXPECT_EQ(up.path, c.upstream_path);
    EXPECT_EQ(up.header.Get("Authorization"), "Bearer sk-test");
    std::string id = res.header.Get("X-Zuvo-Request-Id");
    EXPECT_TRUE(Eventually([&] { return RecordOnDisk(gw, id); })) << id;
  }
}

TEST(ServeE2ETest, AdministrationSeesEveryCall) {
  ZUVO_ASSERT_OK_AND_ASSIGN(Running run, StartGateway());
  GatewayProcess& gw = *run.gw;
  EventWatcher events(gw.Url("/api/events"));
  ASSERT_EQ(events.status(), 200);

  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult res, Call("POST", gw.Url("/v1/messages"),
                                                 AnthropicClientHeader(), kAnthropicBody));
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string id = res.header.Get("X-Zuvo-Request-Id");
  EXPECT_TRUE(events.WaitFor("event: request\ndata: {\"id\":\"" + id + "\""));
  EXPECT_TRUE(Eventually([&] { return RecordOnDisk(gw, id); })) << id;

  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult list, Call("GET", gw.Url("/api/requests")));
  EXPECT_EQ(list.status, 200);
  json::Document listed = Parse(list.body);
  ASSERT_EQ(listed.Root().size(), 1u) << list.body;
  EXPECT_EQ(Str(listed.Root().At(0).Find("id")), "\"" + id + "\"");
  EXPECT_EQ(Str(listed.Root().At(0).Find("route")), "\"mock\"");

  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult detail, Call("GET", gw.Url("/api/requests/" + id)));
  EXPECT_EQ(detail.status, 200);
  json::Document d = Parse(detail.body);
  EXPECT_EQ(Str(d.Root().Find("id")), "\"" + id + "\"");
  EXPECT_THAT(detail.body, HasSubstr("claude-mock-1"));

  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult stats, Call("GET", gw.Url("/api/stats")));
  EXPECT_EQ(stats.status, 200);
  json::Document st = Parse(stats.body);
  EXPECT_EQ(Str(st.Root().Find("total").Find("requests")), "1") << stats.body;
  EXPECT_EQ(Str(st.Root().Find("by_route").Find("mock").Find("requests")), "1");
}

TEST(ServeE2ETest, SwitchingTheActiveRoute) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  ZUVO_ASSERT_OK_AND_ASSIGN(auto other, MockUpstream::Start());
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK(gw->WriteConfig(MockConfig(*mock, other.get())));
  ZUVO_ASSERT_OK(gw->Start());

  http::Header h;
  h.Set("Content-Type", "application/json");
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult put,
                            Call("PUT", gw->Url("/api/route"), h, R"({"name":"other"})"));
  EXPECT_EQ(put.status, 200) << put.body;
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult res, Call("POST", gw->Url("/v1/messages"),
                                                 AnthropicClientHeader(), kAnthropicBody));
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header.Get("X-Zuvo-Route"), "other");
  EXPECT_EQ(mock->request_count(), 0u);
  EXPECT_EQ(other->request_count(), 1u);
  const std::string id = res.header.Get("X-Zuvo-Request-Id");
  EXPECT_TRUE(Eventually([&] { return RecordOnDisk(*gw, id); })) << id;
  ZUVO_ASSERT_OK_AND_ASSIGN(std::string saved, fs::ReadFile(gw->home() + "/config.json"));
  EXPECT_THAT(saved, HasSubstr("\"active_route\": \"other\""));
}

TEST(ServeE2ETest, GatewayKeysAndTheirLimits) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK_AND_ASSIGN(RunResult created, gw->Run({"keys", "create", "ci", "-rpm", "1"}));
  ASSERT_EQ(created.status.code, 0) << created.err;
  size_t at = created.out.find("\n\n  zuvo-");
  ASSERT_NE(at, std::string::npos) << created.out;
  const std::string secret = created.out.substr(at + 4, 69);
  ZUVO_ASSERT_OK(gw->WriteConfig(MockConfig(*mock, nullptr, /*require_keys=*/true)));
  ZUVO_ASSERT_OK(gw->Start());
  // The banner may still be on its way through the pipe when the port accepts.
  EXPECT_TRUE(
      gw->WaitForOutput("  access     loopback only; gateway keys required\n", milliseconds(2000)))
      << gw->Stdout();

  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult keyless, Call("POST", gw->Url("/v1/messages"),
                                                     AnthropicClientHeader(), kAnthropicBody));
  EXPECT_EQ(keyless.status, 401) << keyless.body;

  http::Header keyed = AnthropicClientHeader();
  keyed.Set("X-Zuvo-Key", secret);
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult ok,
                            Call("POST", gw->Url("/v1/messages"), keyed, kAnthropicBody));
  EXPECT_EQ(ok.status, 200) << ok.body;
  ASSERT_EQ(mock->request_count(), 1u);
  // The gateway key never reaches the provider.
  EXPECT_EQ(mock->Requests()[0].header.Get("X-Zuvo-Key"), "");
  const std::string id = ok.header.Get("X-Zuvo-Request-Id");
  EXPECT_TRUE(Eventually([&] { return RecordOnDisk(*gw, id); })) << id;

  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult limited,
                            Call("POST", gw->Url("/v1/messages"), keyed, kAnthropicBody));
  EXPECT_EQ(limited.status, 429) << limited.body;
  EXPECT_THAT(limited.header.Get("Retry-After"), MatchesRegex("[0-9]+"));
  EXPECT_EQ(mock->request_count(), 1u);
  EXPECT_THAT(gw->Stdout() + gw->Stderr(), Not(HasSubstr(secret)));
}

TEST(ServeE2ETest, OverloadedUpstreamIsRetried) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  std::string config = MockConfig(*mock);
  // Short waits between tries keep the test quick.
  const std::string section =
      R"("resilience": {"openrouter_catalog": false, "backoff": {"base_ms": 10, "max_ms": 20}})";
  config.replace(config.find(R"("resilience": {"openrouter_catalog": false})"),
                 std::string_view(R"("resilience": {"openrouter_catalog": false})").size(),
                 section);
  ZUVO_ASSERT_OK(gw->WriteConfig(config));
  ZUVO_ASSERT_OK(gw->Start());
  mock->Enqueue(OverloadedScript(MockProtocol::kAnthropic));
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult res, Call("POST", gw->Url("/v1/messages"),
                                                 AnthropicClientHeader(), kAnthropicBody));
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(mock->request_count(), 2u);
}

}  // namespace
}  // namespace zuvo::testing
