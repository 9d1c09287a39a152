#include "guard/guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "base/http/http_testing.h"
#include "config/config.h"
#include "keys/keys.h"

namespace zuvo::guard {
namespace {

using http::MakeRequest;
using http::RecordingWriter;
using http::Request;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";  // 32 bytes
constexpr std::string_view kLoopbackListen = "127.0.0.1:4777";
constexpr std::string_view kExposedListen = "0.0.0.0:4777";
constexpr std::string_view kRemotePeer = "192.0.2.20:51000";
constexpr std::string_view kRemoteHost = "192.0.2.10:4777";

class TempDir {
 public:
  TempDir() : path_(fs::MkdirTemp("", "zuvo-guard-test-").value_or("")) {}
  ~TempDir() { (void)fs::RemoveAll(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What reached the client and what the wrapped handler saw.
struct Outcome {
  int status = 0;
  std::string body;
  http::Header header;
  bool served = false;                             // the wrapped handler ran
  std::shared_ptr<const keys::Identity> identity;  // as the wrapped handler found it
  http::Header seen;                               // the request header the handler got
};

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::WriteFile(fs::Join(home_.path(), "config.json"),
                              R"({"allowed_hosts":[" gw.example.com:4777 ",""]})"));
    auto cfg = config::Load(home_.path());
    ASSERT_TRUE(cfg) << cfg.error().message;
    config_ = std::move(*cfg);
    auto ks = keys::Store::Open(home_.path(), clock_);
    ASSERT_TRUE(ks) << ks.error().message;
    keys_ = std::move(*ks);
  }

  std::unique_ptr<Guard> makeGuard(std::string_view listen, std::string_view token = "",
                                   bool with_keys = true) {
    auto g =
        std::make_unique<Guard>(std::string(listen), *config_, with_keys ? keys_.get() : nullptr,
                                std::string(token), std::vector<std::string>{"Extra.Example"});
    g->set_login_failure_delay(std::chrono::milliseconds(0));
    return g;
  }

  static Outcome run(const Guard& g, Request r) {
    Outcome out;
    http::Handler h = g.Wrap([&out](http::ResponseWriter& w, Request& req) {
      out.served = true;
      out.identity = keys::FromContext(req.ctx);
      out.seen = req.header;
      (void)w.Write("next");
    });
    RecordingWriter w;
    h(w, r);
    out.status = w.status();
    out.body = w.body();
    out.header = w.written_header();
    return out;
  }

  // A request as it arrives: Host header, peer and extra headers.
  static Request req(std::string_view method, std::string_view target, std::string_view host,
                     std::string_view peer = "127.0.0.1:40000",
                     std::vector<std::pair<std::string, std::string>> headers = {},
                     std::string body = "") {
    Request r = MakeRequest(method, target, std::move(body));
    r.host = std::string(host);
    r.remote_addr = std::string(peer);
    for (auto& [k, v] : headers) r.header.Add(k, v);
    return r;
  }

  keys::Created mustCreate(std::string_view name, keys::Limits limits = {}) {
    auto c = keys_->Create(name, std::move(limits));
    EXPECT_TRUE(c) << c.error().message;
    return c ? *c : keys::Created{};
  }

  TempDir home_;
  FakeClock clock_;
  std::unique_ptr<config::Store> config_;
  std::unique_ptr<keys::Store> keys_;
};

std::string plain(std::string_view text) { return std::string(text) + "\n"; }

std::string apiRefusal(bool admin_login) {
  return std::string(R"({"admin_login":)") + (admin_login ? "true" : "false") +
         ",\"error\":\"the dashboard API needs the admin token (ZUVO_GATEWAY_ADMIN_TOKEN)\"}\n";
}

std::string anthropicError(std::string_view type, std::string_view text) {
  return R"({"error":{"message":"zuvo-gateway: )" + std::string(text) + R"(","type":")" +
         std::string(type) + R"("},"type":"error"})" + "\n";
}

std::string openAIError(std::string_view code, std::string_view text) {
  return R"({"error":{"code":")" + std::string(code) + R"(","message":"zuvo-gateway: )" +
         std::string(text) + R"(","type":"invalid_request_error"}})" + "\n";
}

TEST(GuardHelpersTest, SplitHostPortAsGo) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"localhost:4777", true, "localhost", "4777"},
      {"[::1]:4777", true, "::1", "4777"},
      {":4777", true, "", "4777"},
      {"localhost:", true, "localhost", ""},
      {"localhost", false, "", ""},
      {"::1", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]x:80", false, "", ""},
      {"a:b:c", false, "", ""},
      {"a[b]:80", false, "", ""},
      {"[a]:80]", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string host, port;
    ASSERT_EQ(internal::SplitHostPort(c.in, &host, &port), c.ok);
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

TEST(GuardHelpersTest, LoopbackHosts) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"LOCALHOST", false},
      {"localhost.", false},
      {"127.1", false},
      {"::1%lo", false},
      {"128.0.0.1", false},
      {"", false},
      {"localhost.evil.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(internal::IsLoopback(c.host), c.loopback);
  }
  EXPECT_TRUE(internal::IsLoopbackAddr("[::1]:5000"));
  EXPECT_FALSE(internal::IsLoopbackAddr("127.0.0.1")) << "an address without a port";
  EXPECT_TRUE(internal::IsLoopbackHostHeader("[::1]"));
  EXPECT_TRUE(internal::IsLoopbackHostHeader("localhost:80"));
  EXPECT_FALSE(internal::IsLoopbackHostHeader("192.0.2.10:4777"));
}

TEST(GuardHelpersTest, CookieTakesFirstValidValue) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<std::string> want;
  } cases[] = {
      {"plain", {"zuvo_admin=abc"}, "abc"},
      {"among others", {"a=1; zuvo_admin=abc ; b=2"}, "abc"},
      {"quoted", {"zuvo_admin=\"abc\""}, "abc"},
      {"first of two lines", {"x=1", "zuvo_admin=one; zuvo_admin=two"}, "one"},
      {"invalid value skipped", {"zuvo_admin=a\\b; zuvo_admin=good"}, "good"},
      {"other name only", {"zuvo_admin2=abc; Zuvo_admin=abc"}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Header h;
    for (const std::string& l : c.lines) h.Add("Cookie", l);
    EXPECT_EQ(internal::Cookie(h, "zuvo_admin"), c.want);
  }
}

TEST_F(GuardTest, ExposedFollowsTheListenHost) {
  struct Case {
    const char* listen;
    bool exposed;
  } cases[] = {
      {"127.0.0.1:4777", false},
      {"localhost:4777", false},
      {"[::1]:4777", false},
      {"127.3.2.1:80", false},
      {":4777", true},
      {"0.0.0.0:4777", true},
      {"192.168.1.5:4777", true},
      {"LOCALHOST:4777", true},
      {"localhost", true},
      {"garbage", true},
      {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    EXPECT_EQ(makeGuard(c.listen)->Exposed(), c.exposed);
  }
}

TEST_F(GuardTest, CheckCountsTokenBytes) {
  struct Case {
    const char* name;
    std::string token;
    bool ok;
  } cases[] = {
      {"none", "", true},
      {"23 bytes", std::string(23, 'x'), false},
      {"24 bytes", std::string(24, 'x'), true},
      {"12 two-byte characters",
       [] {
         std::string s;
         for (int i = 0; i < 12; ++i) s += "é";
         return s;
       }(),
       true},
      {"23 bytes in 12 characters",
       [] {
         std::string s = "x";
         for (int i = 0; i < 11; ++i) s += "é";
         return s;
       }(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = makeGuard(kLoopbackListen, c.token)->Check();
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().message, "ZUVO_GATEWAY_ADMIN_TOKEN must be at least 24 characters");
    }
  }
}

TEST_F(GuardTest, HostCheck) {
  struct Case {
    const char* name;
    std::string_view listen;
    const char* host;
    bool allowed;
  } cases[] = {
      {"loopback: localhost with port", kLoopbackListen, "localhost:4777", true},
      {"loopback: IPv4", kLoopbackListen, "127.0.0.1:4777", true},
      {"loopback: other 127/8", kLoopbackListen, "127.9.8.7:4777", true},
      {"loopback: IPv6", kLoopbackListen, "[::1]:4777", true},
      {"loopback: no port", kLoopbackListen, "localhost", false},
      {"loopback: other port", kLoopbackListen, "localhost:8080", false},
      {"loopback: port spelled otherwise", kLoopbackListen, "localhost:04777", false},
      {"loopback: capitals", kLoopbackListen, "LOCALHOST:4777", false},
      {"loopback: rebinding name", kLoopbackListen, "evil.example:4777", false},
      {"loopback: allowed host does not count", kLoopbackListen, "gw.example.com:4777", false},
      {"loopback: empty", kLoopbackListen, "", false},
      {"exposed: IPv4 literal", kExposedListen, "192.0.2.10", true},
      {"exposed: IPv4 with any port", kExposedListen, "192.0.2.10:9999", true},
      {"exposed: IPv6 in brackets with port", kExposedListen, "[2001:db8::1]:4777", true},
      {"exposed: IPv6 bare", kExposedListen, "2001:db8::1", true},
      {"exposed: localhost in capitals with dot", kExposedListen, "LOCALHOST.", true},
      {"exposed: allowed host", kExposedListen, "gw.example.com", true},
      {"exposed: allowed host, port, case", kExposedListen, "GW.Example.com:4777", true},
      {"exposed: allowed host, trailing dot", kExposedListen, "gw.example.com.:80", true},
      {"exposed: -allow-host name", kExposedListen, "extra.example", true},
      {"exposed: unknown name", kExposedListen, "evil.example", false},
      {"exposed: suffix of allowed", kExposedListen, "gw.example.com.evil", false},
      {"exposed: empty", kExposedListen, "", false},
      {"exposed: brackets only", kExposedListen, "[]", false},
      {"exposed: dot only", kExposedListen, ".", false},
      {"every interface", ":4777", "192.0.2.10:4777", true},
      {"every interface names no host", ":4777", "evil.example:4777", false},
      {"listen name answers", "myhost:4777", "myhost:4777", true},
      {"listen name, case and dot", "myhost:4777", "MyHost.:4777", true},
      {"listen name, other port", "myhost:4777", "myhost:80", true},
      {"listen name does not open others", "myhost:4777", "evil.example:4777", false},
      {"listen IP adds no name", "192.0.2.1:4777", "evil.example:4777", false},
      {"wildcard listen host", "*:4777", "*:4777", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = makeGuard(c.listen);
    Outcome o = run(*g, req("GET", "/api/config", c.host));
    bool refused = o.status == 403 && o.body == plain(kHostRefusedMessage);
    EXPECT_EQ(!refused, c.allowed) << o.status << " " << o.body;
    if (refused) {
      EXPECT_FALSE(o.served);
      EXPECT_EQ(o.header.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(o.header.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(GuardTest, ProxyKeyCheck) {
  keys::Created good = mustCreate("ci");
  keys::Created gone = mustCreate("gone");
  ASSERT_TRUE(keys_->Revoke(gone.view.id));
  const std::string required(kKeyRequiredMessage);
  struct Case {
    const char* name;
    std::string_view listen;
    bool require_keys;
    bool with_store;
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;  // 200: served
    std::string body;
  } cases[] = {
      {"loopback, no key", kLoopbackListen, false, true, "POST", "/v1/messages", {}, 200, ""},
      {"loopback, provider key passes on",
       kLoopbackListen,
       false,
       true,
       "POST",
       "/v1/messages",
       {{"X-Api-Key", "sk-ant-provider"}},
       200,
       ""},
      {"loopback, require_keys",
       kLoopbackListen,
       true,
       true,
       "POST",
       "/v1/messages",
       {},
       401,
       anthropicError("authentication_error", required)},
      {"exposed, Anthropic shape",
       kExposedListen,
       false,
       true,
       "POST",
       "/v1/messages",
       {},
       401,
       anthropicError("authentication_error", required)},
      {"exposed, provider key is no gateway key",
       kExposedListen,
       false,
       true,
       "POST",
       "/v1/messages",
       {{"X-Api-Key", "sk-ant-provider"}},
       401,
       anthropicError("authentication_error", required)},
      {"exposed, chat completions",
       kExposedListen,
       false,
       true,
       "POST",
       "/v1/chat/completions",
       {},
       401,
       openAIError("invalid_api_key", required)},
      {"exposed, responses",
       kExposedListen,
       false,
       true,
       "POST",
       "/v1/responses",
       {},
       401,
       openAIError("invalid_api_key", required)},
      {"exposed, embeddings",
       kExposedListen,
       false,
       true,
       "POST",
       "/v1/embeddings",
       {},
       401,
       openAIError("invalid_api_key", required)},
      {"exposed, models",
       kExposedListen,
       false,
       true,
       "GET",
       "/v1/models",
       {},
       401,
       openAIError("invalid_api_key", required)},
      {"exposed, models for Anthropic",
       kExposedListen,
       false,
       true,
       "GET",
       "/v1/models",
       {{"Anthropic-Version", "2023-06-01"}},
       401,
       anthropicError("authentication_error", required)},
      {"exposed, /openai/ subtree",
       kExposedListen,
       false,
       true,
       "POST",
       "/openai/v1/chat/completions",
       {},
       401,
       openAIError("invalid_api_key", required)},
      {"exposed, bare /openai",
       kExposedListen,
       false,
       true,
       "GET",
       "/openai",
       {},
       401,
       anthropicError("authentication_error", required)},
      {"exposed, bare /v1",
       kExposedListen,
       false,
       true,
       "GET",
       "/v1",
       {},
       401,
       anthropicError("authentication_error", required)},
      {"exposed, /mcp",
       kExposedListen,
       false,
       true,
       "POST",
       "/mcp",
       {},
       401,
       anthropicError("authentication_error", required)},
      {"exposed, /mcp/x is administration",
       kExposedListen,
       false,
       true,
       "POST",
       "/mcp/x",
       {},
       403,
       plain(kDashboardRefusedMessage)},
      {"exposed, /v10 is administration",
       kExposedListen,
       false,
       true,
       "GET",
       "/v10",
       {},
       403,
       plain(kDashboardRefusedMessage)},
      {"unknown key",
       kLoopbackListen,
       false,
       true,
       "POST",
       "/v1/messages",
       {{"X-Api-Key", "zuvo-" + std::string(64, '0')}},
       401,
       anthropicError("authentication_error", "invalid gateway key")},
      {"revoked key",
       kExposedListen,
       false,
       true,
       "POST",
       "/v1/chat/completions",
       {{"Authorization", "Bearer " + gone.key}},
       401,
       openAIError("invalid_api_key", "this gateway key has been revoked")},
      {"no key store, key presented",
       kLoopbackListen,
       false,
       false,
       "POST",
       "/v1/messages",
       {{"X-Zuvo-Key", good.key}},
       401,
       anthropicError("authentication_error", "invalid gateway key")},
      {"no key store, no key", kLoopbackListen, false, false, "POST", "/v1/messages", {}, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(config_->SetRequireKeys(c.require_keys));
    auto g = makeGuard(c.listen, "", c.with_store);
    Outcome o = run(*g, req(c.method, c.path, "127.0.0.1:4777", kRemotePeer, c.headers));
    if (c.status == 200) {
      EXPECT_TRUE(o.served);
      EXPECT_EQ(o.identity, nullptr);
      for (auto& [k, v] : c.headers) EXPECT_EQ(o.seen.Get(k), v) << "left for the upstream";
      continue;
    }
    EXPECT_FALSE(o.served);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.body, c.body);
    if (c.body.starts_with("{")) {
      EXPECT_EQ(o.header.Get("Content-Type"), "application/json");
    }
  }
}

TEST_F(GuardTest, ValidKeyAttachesIdentityAndNeverReachesTheUpstream) {
  keys::Created good =
      mustCreate("ci", {.aliases = {"fast"}, .routes = {}, .rpm = 0, .tokens_per_day = 0});
  auto g = makeGuard(kExposedListen);
  struct Case {
    const char* header;
    std::string value;
  } cases[] = {
      {"X-Api-Key", good.key},
      {"Authorization", "Bearer " + good.key},
      {"X-Zuvo-Key", good.key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    Outcome o = run(*g, req("POST", "/v1/messages", kRemoteHost, kRemotePeer,
                            {{c.header, c.value}, {"Anthropic-Version", "2023-06-01"}}));
    ASSERT_TRUE(o.served) << o.body;
    ASSERT_NE(o.identity, nullptr);
    EXPECT_EQ(o.identity->id, good.view.id);
    EXPECT_EQ(o.identity->limits.aliases, std::vector<std::string>{"fast"});
    EXPECT_FALSE(o.seen.Has(c.header));
    EXPECT_EQ(o.seen.Get("Anthropic-Version"), "2023-06-01");
  }
}

TEST_F(GuardTest, RequireKeysIsReadPerRequest) {
  auto g = makeGuard(kLoopbackListen);
  EXPECT_TRUE(run(*g, req("POST", "/v1/messages", "localhost:4777")).served);
  ASSERT_TRUE(config_->SetRequireKeys(true));
  Outcome o = run(*g, req("POST", "/v1/messages", "localhost:4777"));
  EXPECT_FALSE(o.served);
  EXPECT_EQ(o.status, 401);
}

TEST_F(GuardTest, RateLimitedKeyGets429WithRetryAfter) {
  keys::Created k = mustCreate("ci", {.aliases = {}, .routes = {}, .rpm = 1, .tokens_per_day = 0});
  auto g = makeGuard(kLoopbackListen);
  auto call = [&](const char* path) {
    return run(*g, req("POST", path, "localhost:4777", "127.0.0.1:1", {{"X-Api-Key", k.key}}));
  };
  ASSERT_TRUE(call("/v1/chat/completions").served);
  clock_.Advance(std::chrono::seconds(20));
  struct Case {
    const char* path;
    std::string body;
  } cases[] = {
      {"/v1/chat/completions",
       openAIError("rate_limit_exceeded", "gateway key rate limit reached (requests per minute)")},
      {"/v1/messages",
       anthropicError("rate_limit_error", "gateway key rate limit reached (requests per minute)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Outcome o = call(c.path);
    EXPECT_FALSE(o.served);
    EXPECT_EQ(o.status, 429);
    EXPECT_EQ(o.body, c.body);
    EXPECT_EQ(o.header.Get("Retry-After"), std::to_string(keys_->RetryAfter(k.view.id)));
    EXPECT_GE(std::stoll(o.header.Get("Retry-After")), 1);
  }
}

TEST_F(GuardTest, BrowserOriginOnProxyPathsNeedsAKey) {
  keys::Created good = mustCreate("ci");
  auto g = makeGuard(kLoopbackListen);
  const std::string refused(kBrowserRefusedMessage);
  struct Case {
    const char* name;
    const char* path;
    std::string origin;
    std::string key;  // X-Api-Key; "" for none
    int status;       // 200: served
    std::string body;
  } cases[] = {
      {"foreign site", "/v1/messages", "https://evil.example", "", 403,
       anthropicError("permission_error", refused)},
      {"foreign site, OpenAI path", "/openai/v1/chat/completions", "https://evil.example", "", 403,
       openAIError("invalid_api_key", refused)},
      {"opaque origin", "/v1/messages", "null", "", 403,
       anthropicError("permission_error", refused)},
      {"loopback look-alike", "/v1/messages", "http://localhost.evil.example", "", 403,
       anthropicError("permission_error", refused)},
      {"unparsable", "/mcp", "http://a b", "", 403, anthropicError("permission_error", refused)},
      {"foreign site with a valid key", "/v1/messages", "https://evil.example", good.key, 200, ""},
      {"foreign site with a bad key", "/v1/messages", "https://evil.example",
       "zuvo-" + std::string(64, '1'), 401,
       anthropicError("authentication_error", "invalid gateway key")},
      {"the gateway's own page", "/v1/messages", "http://localhost:4777", "", 200, ""},
      {"local development server", "/v1/messages", "http://127.0.0.1:5173", "", 200, ""},
      {"IPv6 loopback", "/v1/messages", "http://[::1]:3000", "", 200, ""},
      {"allowed host", "/v1/messages", "https://GW.example.com", "", 200, ""},
      {"-allow-host name", "/v1/messages", "https://extra.example:8443", "", 200, ""},
      {"no origin", "/v1/messages", "", "", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.origin.empty()) h.emplace_back("Origin", c.origin);
    if (!c.key.empty()) h.emplace_back("X-Api-Key", c.key);
    Outcome o = run(*g, req("POST", c.path, "localhost:4777", "127.0.0.1:1", h));
    if (c.status == 200) {
      EXPECT_TRUE(o.served) << o.body;
      continue;
    }
    EXPECT_FALSE(o.served);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.body, c.body);
  }
}

TEST_F(GuardTest, AdminCheckWhenExposed) {
  const std::string session = internal::SessionValue(kToken);
  const std::string bearer = "Bearer " + std::string(kToken);
  struct Case {
    const char* name;
    std::string_view token;
    const char* method;
    const char* path;
    std::string_view peer;
    std::string_view host;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;  // 200: served
    std::string body;
  } cases[] = {
      {"no token, dashboard",
       "",
       "GET",
       "/ui/",
       kRemotePeer,
       kRemoteHost,
       {},
       403,
       plain(kDashboardRefusedMessage)},
      {"no token, API",
       "",
       "GET",
       "/api/config",
       kRemotePeer,
       kRemoteHost,
       {},
       401,
       apiRefusal(false)},
      {"no token, bearer is useless",
       "",
       "GET",
       "/api/config",
       kRemotePeer,
       kRemoteHost,
       {{"Authorization", "Bearer "}},
       401,
       apiRefusal(false)},
      {"token, dashboard page loads", kToken, "GET", "/ui/", kRemotePeer, kRemoteHost, {}, 200, ""},
      {"token, root loads", kToken, "GET", "/", kRemotePeer, kRemoteHost, {}, 200, ""},
      {"token, HEAD of the dashboard",
       kToken,
       "HEAD",
       "/ui/",
       kRemotePeer,
       kRemoteHost,
       {},
       403,
       plain(kDashboardRefusedMessage)},
      {"token, other page",
       kToken,
       "GET",
       "/favicon.ico",
       kRemotePeer,
       kRemoteHost,
       {},
       403,
       plain(kDashboardRefusedMessage)},
      {"token, API",
       kToken,
       "GET",
       "/api/config",
       kRemotePeer,
       kRemoteHost,
       {},
       401,
       apiRefusal(true)},
      {"bearer",
       kToken,
       "GET",
       "/api/config",
       kRemotePeer,
       kRemoteHost,
       {{"Authorization", bearer}},
       200,
       ""},
      {"bearer in other case, padded",
       kToken,
       "GET",
       "/api/config",
       kRemotePeer,
       kRemoteHost,
       {{"Authorization", "bEARER   " + std::string(kToken) + " "}},
       200,
       ""},
      {"bearer, token cut short",
       kToken,
       "GET",
       "/api/config",
       kRemotePeer,
       kRemoteHost,
       {{"Authorization", bearer.substr(0, bearer.size() - 1)}},
       401,
       ""},
      {"bearer, token extended",
       kToken,
       "GET",
       "/api/config",
       kRemotePeer,
       kRemoteHost,
       {{"Authorization", bearer + "x"}},
       401,
       ""},
      {"bearer, last byte differs",
       kToken,
       "GET",
       "/api/config",
       kRemotePeer,
       kRemoteHost,
       {{"Authorization", bearer.substr(0, bearer.size() - 1) + "g"}},
       401,
       ""},
      {"other scheme",
       kToken,
       "GET",
       "/api/config",
       kRemotePeer,
       kRemoteHost,
       {{"Authorization", "Basic " + std::string(kToken)}},
       401,
       ""},
      {"cookie",
       kToken,
       "POST",
       "/api/route",
       kRemotePeer,
       kRemoteHost,
       {{"Cookie", "theme=dark; zuvo_admin=" + session}},
       200,
       ""},
      {"cookie of another token",
       kToken,
       "GET",
       "/api/config",
       kRemotePeer,
       kRemoteHost,
       {{"Cookie", "zuvo_admin=" + internal::SessionValue(std::string(kToken) + "!")}},
       401,
       ""},
      {"the token itself as cookie",
       kToken,
       "GET",
       "/api/config",
       kRemotePeer,
       kRemoteHost,
       {{"Cookie", "zuvo_admin=" + std::string(kToken)}},
       401,
       ""},
      {"this machine through loopback",
       "",
       "POST",
       "/api/route",
       "127.0.0.1:5000",
       "127.0.0.1:4777",
       {},
       200,
       ""},
      {"this machine through IPv6 loopback",
       "",
       "GET",
       "/ui/",
       "[::1]:5000",
       "[::1]:4777",
       {},
       200,
       ""},
      {"this machine through its network address",
       "",
       "GET",
       "/api/config",
       "127.0.0.1:5000",
       kRemoteHost,
       {},
       401,
       ""},
      {"remote peer naming loopback",
       "",
       "GET",
       "/api/config",
       kRemotePeer,
       "127.0.0.1:4777",
       {},
       401,
       ""},
      {"bare /api",
       kToken,
       "GET",
       "/api",
       kRemotePeer,
       kRemoteHost,
       {},
       403,
       plain(kDashboardRefusedMessage)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = makeGuard(kExposedListen, c.token);
    Outcome o = run(*g, req(c.method, c.path, c.host, c.peer, c.headers));
    if (c.status == 200) {
      EXPECT_TRUE(o.served) << o.status << " " << o.body;
      continue;
    }
    EXPECT_FALSE(o.served);
    EXPECT_EQ(o.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(o.body, c.body);
    }
    if (c.status == 401) {
      EXPECT_EQ(o.header.Get("Content-Type"), "application/json");
    }
  }
}

TEST_F(GuardTest, OriginCheckOfStateChangingAdminRequests) {
  const std::string bearer = "Bearer " + std::string(kToken);
  struct Case {
    const char* name;
    std::string_view listen;
    const char* method;
    std::string_view host;
    const char* origin;
    bool allowed;
  } cases[] = {
      {"loopback: dev server on another port", kLoopbackListen, "PUT", "localhost:4777",
       "http://localhost:5173", true},
      {"loopback: IPv6 dev server", kLoopbackListen, "DELETE", "localhost:4777",
       "http://[::1]:3000", true},
      {"loopback: same origin", kLoopbackListen, "POST", "127.0.0.1:4777", "http://127.0.0.1:4777",
       true},
      {"loopback: other host", kLoopbackListen, "PUT", "localhost:4777", "https://evil.example",
       false},
      {"loopback: look-alike", kLoopbackListen, "PUT", "localhost:4777",
       "http://localhost.evil.example:4777", false},
      {"loopback: opaque origin", kLoopbackListen, "POST", "localhost:4777", "null", false},
      {"loopback: unparsable", kLoopbackListen, "POST", "localhost:4777", "http://a b", false},
      {"loopback: no origin", kLoopbackListen, "PUT", "localhost:4777", "", true},
      {"loopback: GET from anywhere", kLoopbackListen, "GET", "localhost:4777",
       "https://evil.example", true},
      {"loopback: OPTIONS from anywhere", kLoopbackListen, "OPTIONS", "localhost:4777",
       "https://evil.example", true},
      {"exposed: same origin", kExposedListen, "POST", kRemoteHost, "http://192.0.2.10:4777", true},
      {"exposed: loopback origin", kExposedListen, "POST", kRemoteHost, "http://localhost:5173",
       false},
      {"exposed: same host, other port", kExposedListen, "POST", kRemoteHost,
       "http://192.0.2.10:8080", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = makeGuard(c.listen, kToken);
    std::vector<std::pair<std::string, std::string>> h = {{"Authorization", bearer}};
    if (*c.origin) h.emplace_back("Origin", c.origin);
    Outcome o = run(*g, req(c.method, "/api/route", c.host, kRemotePeer, h));
    EXPECT_EQ(o.served, c.allowed) << o.status << " " << o.body;
    if (!c.allowed) {
      EXPECT_EQ(o.status, 403);
      EXPECT_EQ(o.body, plain(kCrossOriginMessage));
      EXPECT_EQ(o.header.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(GuardTest, UncleanPathsPassTheChecksOfBothForms) {
  keys::Created good = mustCreate("ci");
  const std::string bearer = "Bearer " + std::string(kToken);
  struct Case {
    const char* name;
    std::string_view listen;
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;  // 200: handed on (the mux redirects it)
  } cases[] = {
      {"dashboard spelling of an API path", kExposedListen, "GET", "/ui/../api/config", {}, 401},
      {"dashboard spelling, with the token",
       kExposedListen,
       "GET",
       "/ui/../api/config",
       {{"Authorization", bearer}},
       200},
      {"proxy spelling of an API path",
       kExposedListen,
       "GET",
       "/v1/../api/config",
       {{"X-Api-Key", good.key}},
       401},
      {"API spelling of a proxy path",
       kExposedListen,
       "POST",
       "/api/../v1/messages",
       {{"Authorization", bearer}},
       401},
      {"both checks passed",
       kExposedListen,
       "POST",
       "/api/../v1/messages",
       {{"Authorization", bearer}, {"X-Api-Key", good.key}},
       200},
      {"keyed proxy spelling dodging the admin Origin check",
       kLoopbackListen,
       "PUT",
       "/v1/../api/route",
       {{"X-Api-Key", good.key}, {"Origin", "https://evil.example"}},
       403},
      {"login spelled otherwise is no login", kExposedListen, "POST", "/auth//admin", {}, 403},
      {"doubled slash in a dashboard path", kExposedListen, "GET", "/ui//app.js", {}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = makeGuard(c.listen, kToken);
    std::string_view host = c.listen == kLoopbackListen ? "localhost:4777" : kRemoteHost;
    Outcome o = run(*g, req(c.method, c.path, host, kRemotePeer, c.headers,
                            R"({"token":")" + std::string(kToken) + R"("})"));
    if (c.status == 200) {
      EXPECT_TRUE(o.served) << o.status << " " << o.body;
      continue;
    }
    EXPECT_FALSE(o.served);
    EXPECT_EQ(o.status, c.status) << o.body;
    EXPECT_FALSE(o.header.Has("Set-Cookie"));
  }
}

TEST_F(GuardTest, MuxBehindTheGuardRedirectsUncleanPaths) {
  http::Mux mux;
  bool config_served = false;
  mux.Handle("GET /api/config", [&](http::ResponseWriter& w, Request&) {
    config_served = true;
    (void)w.Write("{}");
  });
  auto g = makeGuard(kExposedListen, kToken);
  http::Handler h = g->Wrap(mux.AsHandler());
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"refused without the token", {}, 401},
      {"redirected, never served, with it",
       {{"Authorization", "Bearer " + std::string(kToken)}},
       301},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter w;
    Request r = req("GET", "/ui/../api/config", kRemoteHost, kRemotePeer, c.headers);
    h(w, r);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_FALSE(config_served);
    if (c.status == 301) {
      EXPECT_EQ(w.written_header().Get("Location"), "/api/config");
    }
  }
}

TEST_F(GuardTest, Login) {
  const std::string tok(kToken);
  const std::string cookie = "zuvo_admin=" + internal::SessionValue(kToken) +
                             "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict";
  const std::string secure_cookie = "zuvo_admin=" + internal::SessionValue(kToken) +
                                    "; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Strict";
  const std::string cleared = "zuvo_admin=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";
  const std::string wrong = "{\"error\":\"wrong admin token\"}\n";
  const std::string ok = "{\"ok\":true}\n";
  struct Case {
    const char* name;
    std::string_view token;  // configured
    const char* method;
    std::string body;
    bool tls;
    int status;
    std::string want_body;
    std::string set_cookie;
  } cases[] = {
      {"right token", kToken, "POST", R"({"token":")" + tok + R"("})", false, 200, ok, cookie},
      {"over TLS", kToken, "POST", R"({"token":")" + tok + R"("})", true, 200, ok, secure_cookie},
      {"token padded", kToken, "POST", R"({"token":"  )" + tok + R"(\n"})", false, 200, ok, cookie},
      {"member name folded", kToken, "POST", R"({"TOKEN":")" + tok + R"("})", false, 200, ok,
       cookie},
      {"last duplicate wins", kToken, "POST", R"({"token":"x","token":")" + tok + R"("})", false,
       200, ok, cookie},
      {"trailing data after the object", kToken, "POST", R"({"token":")" + tok + R"("} junk)",
       false, 200, ok, cookie},
      {"wrong token", kToken, "POST", R"({"token":"nope"})", false, 401, wrong, ""},
      {"prefix of the token", kToken, "POST", R"({"token":")" + tok.substr(0, 31) + R"("})", false,
       401, wrong, ""},
      {"no token configured", "", "POST", R"({"token":""})", false, 401, wrong, ""},
      {"not JSON", kToken, "POST", "token=" + tok, false, 401, wrong, ""},
      {"empty body", kToken, "POST", "", false, 401, wrong, ""},
      {"array", kToken, "POST", "[]", false, 401, wrong, ""},
      {"token of wrong type", kToken, "POST", R"({"token":5})", false, 401, wrong, ""},
      {"over the size limit", kToken, "POST",
       R"({"pad":")" + std::string(4100, 'p') + R"(","token":")" + tok + R"("})", false, 401, wrong,
       ""},
      {"logout", kToken, "DELETE", "", false, 200, ok, cleared},
      {"logout without a token configured", "", "DELETE", "", false, 200, ok, cleared},
      {"logout over TLS", kToken, "DELETE", "", true, 200, ok,
       "zuvo_admin=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict"},
      {"GET", kToken, "GET", "", false, 405, "", ""},
      {"PUT", kToken, "PUT", R"({"token":")" + tok + R"("})", false, 405, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = makeGuard(kExposedListen, c.token);
    Request r = req(c.method, "/auth/admin", kRemoteHost, kRemotePeer, {}, c.body);
    r.tls = c.tls;
    Outcome o = run(*g, std::move(r));
    EXPECT_FALSE(o.served);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.body, c.want_body);
    EXPECT_EQ(o.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(o.header.Get("Set-Cookie"), c.set_cookie);
  }
}

TEST_F(GuardTest, LoginCookieOpensTheAdministration) {
  auto g = makeGuard(kExposedListen, kToken);
  Outcome login = run(*g, req("POST", "/auth/admin", kRemoteHost, kRemotePeer, {},
                              R"({"token":")" + std::string(kToken) + R"("})"));
  ASSERT_EQ(login.status, 200);
  std::string set = login.header.Get("Set-Cookie");
  std::string pair = set.substr(0, set.find(';'));
  std::string value = pair.substr(pair.find('=') + 1);
  EXPECT_EQ(value.size(), 64u);
  EXPECT_EQ(value.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(value.find(kToken), std::string::npos);

  EXPECT_EQ(run(*g, req("GET", "/api/config", kRemoteHost, kRemotePeer)).status, 401);
  EXPECT_TRUE(
      run(*g, req("GET", "/api/config", kRemoteHost, kRemotePeer, {{"Cookie", pair}})).served);
  // Another token ends every session.
  auto other = makeGuard(kExposedListen, std::string(kToken) + "-rotated");
  EXPECT_EQ(
      run(*other, req("GET", "/api/config", kRemoteHost, kRemotePeer, {{"Cookie", pair}})).status,
      401);
}

TEST_F(GuardTest, LoginNeedsAnAddressedHost) {
  auto g = makeGuard(kExposedListen, kToken);
  Outcome o = run(*g, req("POST", "/auth/admin", "evil.example", kRemotePeer, {},
                          R"({"token":")" + std::string(kToken) + R"("})"));
  EXPECT_EQ(o.status, 403);
  EXPECT_EQ(o.body, plain(kHostRefusedMessage));
  EXPECT_FALSE(o.header.Has("Set-Cookie"));
}

TEST_F(GuardTest, FailedLoginWaits) {
  auto g = makeGuard(kExposedListen, kToken);
  g->set_login_failure_delay(kLoginFailureDelay);
  auto start = std::chrono::steady_clock::now();
  Outcome o = run(*g, req("POST", "/auth/admin", kRemoteHost, kRemotePeer, {}, "{}"));
  EXPECT_EQ(o.status, 401);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kLoginFailureDelay);
}

}  // namespace
}  // namespace zuvo::guard
