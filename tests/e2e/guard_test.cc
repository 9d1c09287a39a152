// The access guard seen from outside: the real binary in loopback and in exposed mode, called
// with Host and Origin headers of our choosing. Every connection goes to 127.0.0.1; the Host
// header alone says which name the caller used.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/http.h"
#include "base/result.h"
#include "base/text.h"
#include "support/gateway_process.h"
#include "support/mock_upstream.h"
#include "support/result_assertions.h"

namespace zuvo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr char kAnthropicBody[] =
    R"({"model":"claude-mock-1","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";
constexpr char kChatBody[] =
    R"({"model":"gpt-mock-1","messages":[{"role":"user","content":"hi"}]})";
// 32 characters: long enough for the guard.
constexpr char kAdminToken[] = "e2e-admin-token-0123456789abcdef";
// A site the gateway has never heard of.
constexpr char kForeignOrigin[] = "https://evil.example";
// How long one raw exchange may take before the test gives up on it.
constexpr int kRawTimeoutSeconds = 10;
// How long the banner may take to arrive once the port accepts.
constexpr std::chrono::milliseconds kBannerWait{2000};

constexpr char kHostRefused[] = "zuvo-gateway only accepts requests addressed to itself\n";
constexpr char kCrossOrigin[] = "zuvo-gateway: cross-origin request refused\n";
constexpr char kDashboardRefused[] =
    "zuvo-gateway: the dashboard is only served to this machine. Set ZUVO_GATEWAY_ADMIN_TOKEN to "
    "open it from elsewhere.\n";
constexpr char kAdminLogin[] =
    R"~({"admin_login":true,"error":"the dashboard API needs the admin token )~"
    R"~((ZUVO_GATEWAY_ADMIN_TOKEN)"})~"
    "\n";
constexpr char kAnthropicKeyRequired[] =
    R"~({"error":{"message":"zuvo-gateway: a gateway key is required: send it as the API key )~"
    R"~((Authorization: Bearer zuvo-…, x-api-key or X-Zuvo-Key)","type":"authentication_error"},)~"
    R"~("type":"error"})~"
    "\n";
constexpr char kOpenAIKeyRequired[] =
    R"~({"error":{"code":"invalid_api_key","message":"zuvo-gateway: a gateway key is required: )~"
    R"~(send it as the API key (Authorization: Bearer zuvo-…, x-api-key or X-Zuvo-Key)",)~"
    R"~("type":"invalid_request_error"}})~"
    "\n";
constexpr char kAnthropicBrowserRefused[] =
    R"~({"error":{"message":"zuvo-gateway: cross-origin request refused: a web page may only )~"
    R"~(call the gateway with a gateway key","type":"permission_error"},"type":"error"})~"
    "\n";
constexpr char kAnthropicRateLimited[] =
    R"~({"error":{"message":"zuvo-gateway: gateway key rate limit reached (requests per minute)",)~"
    R"~("type":"rate_limit_error"},"type":"error"})~"
    "\n";
constexpr char kOpenAIRateLimited[] =
    R"~({"error":{"code":"rate_limit_exceeded","message":"zuvo-gateway: gateway key rate limit )~"
    R"~(reached (requests per minute)","type":"invalid_request_error"}})~"
    "\n";

// One request written by hand, so that Host says what the test wants (the HTTP client always
// derives it from the URL).
struct RawRequest {
  std::string method = "GET";
  std::string path = "/";
  std::string host{};  // the Host header's value; "" the gateway's own, "-" sends none
  http::Header header{};
  std::string body{};
};

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

Error sysError(std::string_view what) {
  return Error{Code::kIO, std::string(what) + ": " + std::strerror(errno)};
}

// A whole number in `base`; false unless all of `s` is one.
bool parseNumber(std::string_view s, int base, size_t* out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, base);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// Decodes a chunked body; false while it is incomplete (or malformed).
bool dechunk(std::string_view in, std::string* out) {
  out->clear();
  for (;;) {
    size_t eol = in.find("\r\n");
    size_t size = 0;
    if (eol == std::string_view::npos || !parseNumber(in.substr(0, eol), 16, &size)) return false;
    in.remove_prefix(eol + 2);
    if (size == 0) return in.find("\r\n") != std::string_view::npos;
    if (in.size() < size + 2) return false;
    out->append(in.substr(0, size));
    in.remove_prefix(size + 2);
  }
}

// Splits a whole response; false while it is incomplete.
bool parseResponse(const std::string& raw, bool head, CallResult* res) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string_view lines(raw.data(), end);
  size_t eol = lines.find("\r\n");
  std::string_view status_line = lines.substr(0, eol);
  lines.remove_prefix(eol == std::string_view::npos ? lines.size() : eol + 2);
  *res = CallResult{};
  size_t status = 0;
  if (status_line.size() < 12 || !parseNumber(status_line.substr(9, 3), 10, &status)) return false;
  res->status = static_cast<int>(status);
  while (!lines.empty()) {
    eol = lines.find("\r\n");
    std::string_view line = lines.substr(0, eol);
    lines.remove_prefix(eol == std::string_view::npos ? lines.size() : eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    res->header.Add(line.substr(0, colon), text::TrimSpace(line.substr(colon + 1)));
  }
  std::string_view body(raw.data() + end + 4, raw.size() - end - 4);
  if (head || res->status == 204 || res->status == 304) return true;
  if (text::EqualFold(res->header.Get("Transfer-Encoding"), "chunked")) {
    return dechunk(body, &res->body);
  }
  if (res->header.Has("Content-Length")) {
    size_t want = 0;
    if (!parseNumber(res->header.Get("Content-Length"), 10, &want) || body.size() < want) {
      return false;
    }
    res->body = std::string(body.substr(0, want));
    return true;
  }
  return false;  // read to the end of the connection
}

// One exchange on a fresh connection to 127.0.0.1:<port>, asking the server to close it.
Result<CallResult> RawCall(uint16_t port, const RawRequest& req) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return Fail(sysError("socket"));
  timeval tv{.tv_sec = kRawTimeoutSeconds, .tv_usec = 0};
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(sysError("connect"));
  }
  std::string out = req.method + " " + req.path + " HTTP/1.1\r\n";
  if (req.host != "-") out += "Host: " + req.host + "\r\n";
  for (const auto& [name, values] : req.header.entries()) {
    for (const std::string& v : values) out += name + ": " + v + "\r\n";
  }
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  out += "Connection: close\r\n\r\n" + req.body;
  for (size_t sent = 0; sent < out.size();) {
    ssize_t n = ::send(s.fd(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return Fail(sysError("send"));
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  CallResult res;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n < 0) return Fail(sysError("recv"));
    if (n == 0) break;
    raw.append(buf, static_cast<size_t>(n));
    if (parseResponse(raw, req.method == "HEAD", &res)) return res;
  }
  if (raw.find("\r\n\r\n") == std::string::npos) {
    return Fail(Error{Code::kEOF, "connection closed before a whole response: " + raw});
  }
  parseResponse(raw, req.method == "HEAD", &res);
  res.body = raw.substr(raw.find("\r\n\r\n") + 4);
  return res;
}

// Runs `keys create <name> [-rpm N]` in the gateway's home and gives the secret.
Result<std::string> CreateKey(GatewayProcess& gw, const std::string& name, int rpm = 0) {
  std::vector<std::string> args = {"keys", "create", name};
  if (rpm > 0) args.insert(args.end(), {"-rpm", std::to_string(rpm)});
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

// The route "mock" (Anthropic, the client's own login) and the OpenAI route "oai", both at
// `mock`; "other" is a second Anthropic route to switch to. The model catalogue stays off, so
// nothing leaves the machine.
std::string GuardConfig(const MockUpstream& mock) {
  return R"({"listen": "127.0.0.1:4777", "active_route": "mock", "default_openai_route": "oai",
  "sections": {"resilience": {"openrouter_catalog": false}},
  "routes": {
    "mock": {"kind": "anthropic", "auth": "passthrough", "base_url": ")" +
         mock.base_url() + R"("},
    "other": {"kind": "anthropic", "auth": "passthrough", "base_url": ")" +
         mock.base_url() + R"("},
    "oai": {"kind": "openai", "auth": "key", "api_key": "sk-test", "base_url": ")" +
         mock.Url("/v1") + R"("}}})";
}

// Headers of an OpenAI client; the route "oai" holds the provider key.
http::Header OpenAIHeader() {
  http::Header h;
  h.Set("Content-Type", "application/json");
  return h;
}

void ExpectPlainText(const CallResult& res, int status, const std::string& body) {
  EXPECT_EQ(res.status, status) << res.body;
  EXPECT_EQ(res.body, body);
  EXPECT_EQ(res.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.header.Get("X-Content-Type-Options"), "nosniff");
}

void ExpectJSON(const CallResult& res, int status, const std::string& body) {
  EXPECT_EQ(res.status, status) << res.body;
  EXPECT_EQ(res.body, body);
  EXPECT_EQ(res.header.Get("Content-Type"), "application/json");
}

struct Gateway {
  std::unique_ptr<MockUpstream> mock;
  std::unique_ptr<GatewayProcess> gw;
  std::string key;       // no limits
  std::string slow_key;  // one request per minute

  std::string host() const { return "127.0.0.1:" + std::to_string(gw->port()); }
  Result<CallResult> Raw(RawRequest req) const {
    if (req.host.empty()) req.host = host();
    return RawCall(gw->port(), req);
  }
};

// A gateway with two keys, started with `args` after "serve"; `exposed` listens on every
// interface (it is still only called on 127.0.0.1) with the admin token set.
Result<Gateway> StartGateway(bool exposed, std::vector<std::string> args = {}) {
  Gateway g;
  ZUVO_ASSIGN_OR_RETURN(g.mock, MockUpstream::Start());
  GatewayOptions options;
  if (exposed) options.env = {{"ZUVO_GATEWAY_ADMIN_TOKEN", kAdminToken}};
  ZUVO_ASSIGN_OR_RETURN(g.gw, GatewayProcess::New(options));
  ZUVO_TRY(g.gw->WriteConfig(GuardConfig(*g.mock)));
  ZUVO_ASSIGN_OR_RETURN(g.key, CreateKey(*g.gw, "ci"));
  ZUVO_ASSIGN_OR_RETURN(g.slow_key, CreateKey(*g.gw, "slow", 1));
  std::vector<std::string> serve = {
      "serve", "-listen", (exposed ? "0.0.0.0:" : "127.0.0.1:") + std::to_string(g.gw->port())};
  serve.insert(serve.end(), args.begin(), args.end());
  ZUVO_TRY(g.gw->Start(serve));
  // The port may accept before the banner has come through the pipe; the checks on what the
  // gateway printed want all of it.
  if (!g.gw->WaitForOutput("  access", kBannerWait)) {
    return Fail(Error{Code::kTimeout, "no banner: " + g.gw->Stdout() + g.gw->Stderr()});
  }
  return g;
}

TEST(GuardE2ETest, LoopbackModeAnswersOnlyItsOwnHostAndPort) {
  ZUVO_ASSERT_OK_AND_ASSIGN(Gateway g, StartGateway(/*exposed=*/false));
  const std::string port = std::to_string(g.gw->port());
  const std::string other_port = std::to_string(g.gw->port() == 65535 ? 1 : g.gw->port() + 1);
  struct Case {
    const char* name;
    std::string host;
    bool allowed;
  };
  const Case cases[] = {
      {"loopback address", "127.0.0.1:" + port, true},
      {"localhost", "localhost:" + port, true},
      {"other loopback address", "127.0.0.2:" + port, true},
      {"IPv6 loopback", "[::1]:" + port, true},
      {"no port", "localhost", false},
      {"address without port", "127.0.0.1", false},
      {"other port", "localhost:" + other_port, false},
      {"name resolving to loopback", "localtest.me:" + port, false},
      {"capitalised localhost", "LOCALHOST:" + port, false},
      {"network address", "192.168.1.20:" + port, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The administration interface, and a proxy call that must not reach the provider.
    ZUVO_ASSERT_OK_AND_ASSIGN(CallResult api, g.Raw({.path = "/api/stats", .host = c.host}));
    ZUVO_ASSERT_OK_AND_ASSIGN(CallResult call, g.Raw({.method = "POST",
                                                      .path = "/v1/messages",
                                                      .host = c.host,
                                                      .header = AnthropicClientHeader(),
                                                      .body = kAnthropicBody}));
    if (c.allowed) {
      EXPECT_EQ(api.status, 200) << api.body;
      EXPECT_EQ(call.status, 200) << call.body;
    } else {
      ExpectPlainText(api, 403, kHostRefused);
      ExpectPlainText(call, 403, kHostRefused);
    }
  }
  // Without any Host the server refuses the request before the guard sees it.
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult no_host, g.Raw({.method = "POST",
                                                       .path = "/v1/messages",
                                                       .host = "-",
                                                       .header = AnthropicClientHeader(),
                                                       .body = kAnthropicBody}));
  EXPECT_EQ(no_host.status, 400) << no_host.body;
  EXPECT_EQ(g.mock->request_count(), 4u);
}

TEST(GuardE2ETest, LoopbackModeRefusesForeignOriginsOnStateChanges) {
  ZUVO_ASSERT_OK_AND_ASSIGN(Gateway g, StartGateway(/*exposed=*/false));
  const std::string config_path = g.gw->home() + "/config.json";
  auto activeRoute = [&]() -> std::string {
    auto saved = fs::ReadFile(config_path);
    if (!saved) return "<unreadable>";
    for (const char* name : {"mock", "other"}) {
      if (saved->find(std::string("\"active_route\": \"") + name + "\"") != std::string::npos) {
        return name;
      }
    }
    return "<none>";
  };
  http::Header json;
  json.Set("Content-Type", "application/json");
  struct Case {
    const char* name;
    std::string method;
    std::string origin;  // "" sends none
    const char* route;   // the route asked for
    int status;
  };
  const Case cases[] = {
      {"foreign site", "PUT", kForeignOrigin, "other", 403},
      {"foreign site with our port", "PUT", "http://evil.example:" + std::to_string(g.gw->port()),
       "other", 403},
      {"opaque origin", "PUT", "null", "other", 403},
      {"foreign site may read", "GET", kForeignOrigin, "", 200},
      {"no Origin", "PUT", "", "other", 200},
      {"the gateway's own page", "PUT", "http://" + g.host(), "mock", 200},
      {"local development server", "PUT", "http://localhost:5173", "other", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = activeRoute();
    http::Header h = json;
    if (!c.origin.empty()) h.Set("Origin", c.origin);
    RawRequest req{.method = c.method, .path = "/api/route", .header = h};
    if (c.method == "GET") req.path = "/api/stats";
    if (c.method == "PUT") req.body = std::string(R"({"name":")") + c.route + "\"}";
    ZUVO_ASSERT_OK_AND_ASSIGN(CallResult res, g.Raw(req));
    if (c.status == 403) {
      ExpectPlainText(res, 403, kCrossOrigin);
      EXPECT_EQ(activeRoute(), before);  // refused before the route ran
    } else {
      EXPECT_EQ(res.status, c.status) << res.body;
      if (c.method == "PUT") {
        EXPECT_EQ(activeRoute(), c.route);
      }
    }
  }
}

TEST(GuardE2ETest, LoopbackModeRefusesKeylessCallsFromForeignPages) {
  ZUVO_ASSERT_OK_AND_ASSIGN(Gateway g, StartGateway(/*exposed=*/false));
  struct Case {
    const char* name;
    std::string path;
    std::string origin;
    std::string key;  // sent as X-Zuvo-Key when not empty
    int status;
    std::string body;  // expected exactly when not empty
  };
  const std::string bad_key = "zuvo-" + std::string(64, '0');
  const Case cases[] = {
      {"foreign page", "/v1/messages", kForeignOrigin, "", 403, kAnthropicBrowserRefused},
      {"foreign page, invalid key", "/v1/messages", kForeignOrigin, bad_key, 401,
       R"({"error":{"message":"zuvo-gateway: invalid gateway key","type":"authentication_error"},)"
       R"("type":"error"})"
       "\n"},
      {"foreign page on an OpenAI path", "/v1/chat/completions", kForeignOrigin, "", 403,
       R"({"error":{"code":"invalid_api_key","message":"zuvo-gateway: cross-origin request )"
       R"(refused: a web page may only call the gateway with a gateway key",)"
       R"("type":"invalid_request_error"}})"
       "\n"},
      {"foreign page with a key", "/v1/messages", kForeignOrigin, g.key, 200, ""},
      {"the gateway's own page", "/v1/messages", "http://" + g.host(), "", 200, ""},
      {"local development server", "/v1/messages", "http://localhost:3000", "", 200, ""},
      {"no Origin", "/v1/messages", "", "", 200, ""},
  };
  size_t served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool chat = c.path == "/v1/chat/completions";
    http::Header h = chat ? OpenAIHeader() : AnthropicClientHeader();
    if (!c.origin.empty()) h.Set("Origin", c.origin);
    if (!c.key.empty()) h.Set("X-Zuvo-Key", c.key);
    ZUVO_ASSERT_OK_AND_ASSIGN(CallResult res, g.Raw({.method = "POST",
                                                     .path = c.path,
                                                     .header = h,
                                                     .body = chat ? kChatBody : kAnthropicBody}));
    if (c.status == 200) {
      EXPECT_EQ(res.status, 200) << res.body;
      ++served;
    } else {
      ExpectJSON(res, c.status, c.body);
    }
    EXPECT_EQ(g.mock->request_count(), served);
  }
}

TEST(GuardE2ETest, ExposedModeHostNames) {
  ZUVO_ASSERT_OK_AND_ASSIGN(
      Gateway g, StartGateway(/*exposed=*/true, {"-allow-host", "gw.example, other.example:8080"}));
  EXPECT_TRUE(g.gw->WaitForOutput(
      "  access     EXPOSED: gateway key required on every proxy path\n", kBannerWait))
      << g.gw->Stdout();
  const std::string port = std::to_string(g.gw->port());
  struct Case {
    const char* name;
    std::string host;
    bool allowed;
  };
  const Case cases[] = {
      {"loopback address", "127.0.0.1:" + port, true},
      {"network address on any port", "192.0.2.7:9", true},
      {"IPv6 address", "[2001:db8::1]:" + port, true},
      {"IPv6 address without port", "[2001:db8::1]", true},
      {"localhost in capitals, trailing dot", "LOCALHOST.:" + port, true},
      {"allowed name", "gw.example:" + port, true},
      {"allowed name without port", "gw.example", true},
      {"allowed name in capitals", "GW.Example:" + port, true},
      {"name listed with a port, asked without", "other.example", true},
      {"name listed with a port, asked on another", "other.example:" + port, true},
      {"unlisted name", "evil.example:" + port, false},
      {"allowed name as a prefix", "gw.example.evil.example:" + port, false},
      {"empty host", ":" + port, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZUVO_ASSERT_OK_AND_ASSIGN(CallResult res, g.Raw({.method = "POST",
                                                     .path = "/v1/messages",
                                                     .host = c.host,
                                                     .header = AnthropicClientHeader(),
                                                     .body = kAnthropicBody}));
    if (c.allowed) {
      ExpectJSON(res, 401, kAnthropicKeyRequired);  // past the host check: the key check
    } else {
      ExpectPlainText(res, 403, kHostRefused);
    }
  }
  EXPECT_EQ(g.mock->request_count(), 0u);
}

TEST(GuardE2ETest, ExposedModeProxyNeedsAKey) {
  ZUVO_ASSERT_OK_AND_ASSIGN(Gateway g, StartGateway(/*exposed=*/true));
  struct Case {
    const char* name;
    std::string path;
    std::string header;  // carries the key; "" sends none
    std::string value;
    int status;
    std::string body;  // expected exactly when not empty
  };
  const Case cases[] = {
      {"only the provider login", "/v1/messages", "", "", 401, kAnthropicKeyRequired},
      {"no key, OpenAI path", "/v1/chat/completions", "", "", 401, kOpenAIKeyRequired},
      {"no key, /mcp", "/mcp", "", "", 401, kAnthropicKeyRequired},
      {"unknown key", "/v1/messages", "X-Zuvo-Key", "zuvo-" + std::string(64, 'f'), 401,
       R"({"error":{"message":"zuvo-gateway: invalid gateway key","type":"authentication_error"},)"
       R"("type":"error"})"
       "\n"},
      {"X-Zuvo-Key", "/v1/messages", "X-Zuvo-Key", g.key, 200, ""},
      {"x-api-key", "/v1/chat/completions", "x-api-key", g.key, 200, ""},
      {"Bearer", "/v1/chat/completions", "Authorization", "Bearer " + g.key, 200, ""},
  };
  size_t served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool chat = c.path == "/v1/chat/completions";
    http::Header h = chat ? OpenAIHeader() : AnthropicClientHeader();
    if (!c.header.empty()) h.Set(c.header, c.value);
    ZUVO_ASSERT_OK_AND_ASSIGN(CallResult res, g.Raw({.method = "POST",
                                                     .path = c.path,
                                                     .header = h,
                                                     .body = chat ? kChatBody : kAnthropicBody}));
    if (c.status != 200) {
      ExpectJSON(res, c.status, c.body);
      EXPECT_EQ(g.mock->request_count(), served);
      continue;
    }
    EXPECT_EQ(res.status, 200) << res.body;
    ASSERT_EQ(g.mock->request_count(), ++served);
    // The gateway key is the gateway's business, never the provider's.
    RecordedRequest up = g.mock->Requests().back();
    for (const char* name : {"X-Zuvo-Key", "X-Api-Key", "Authorization"}) {
      EXPECT_THAT(up.header.Get(name), Not(HasSubstr(g.key))) << name;
    }
  }
}

// A client may send its gateway key in two of the lookup headers at once; the route forwards
// the client's own headers, and no copy of a gateway key may reach the provider. Provider keys
// sent beside it still do.
TEST(GuardE2ETest, GatewayKeyInTwoHeadersNeverReachesTheUpstream) {
  ZUVO_ASSERT_OK_AND_ASSIGN(Gateway g, StartGateway(/*exposed=*/false));
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> sent;
    // What the upstream must get, header by header ("" means absent); none when nothing is left
    // to log in to the provider with, which the gateway then refuses itself.
    std::vector<std::pair<std::string, std::string>> forwarded;
  };
  const std::string bearer = "Bearer " + g.key;
  const Case cases[] = {
      {"X-Zuvo-Key and Bearer", {{"X-Zuvo-Key", g.key}, {"Authorization", bearer}}, {}},
      {"x-api-key and X-Zuvo-Key", {{"x-api-key", g.key}, {"X-Zuvo-Key", g.key}}, {}},
      {"Bearer and x-api-key", {{"Authorization", bearer}, {"x-api-key", g.key}}, {}},
      {"X-Zuvo-Key and Api-Key", {{"X-Zuvo-Key", g.key}, {"Api-Key", g.key}}, {}},
      {"another stored key beside it",
       {{"X-Zuvo-Key", g.key}, {"Authorization", "Bearer " + g.slow_key}},
       {}},
      {"provider key beside it in x-api-key",
       {{"X-Zuvo-Key", g.key}, {"x-api-key", "sk-ant-client"}},
       {{"X-Zuvo-Key", ""}, {"X-Api-Key", "sk-ant-client"}}},
      {"provider Bearer beside it",
       {{"x-api-key", g.key}, {"Authorization", "Bearer sk-ant-oat-client"}},
       {{"X-Api-Key", ""}, {"Authorization", "Bearer sk-ant-oat-client"}}},
      {"gateway key twice beside a provider key",
       {{"X-Zuvo-Key", g.key}, {"Authorization", bearer}, {"x-api-key", "sk-ant-client"}},
       {{"X-Zuvo-Key", ""}, {"Authorization", ""}, {"X-Api-Key", "sk-ant-client"}}},
  };
  size_t served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Header h;
    h.Set("Content-Type", "application/json");
    h.Set("Anthropic-Version", "2023-06-01");
    for (const auto& [name, value] : c.sent) h.Set(name, value);
    ZUVO_ASSERT_OK_AND_ASSIGN(
        CallResult res,
        g.Raw({.method = "POST", .path = "/v1/messages", .header = h, .body = kAnthropicBody}));
    if (c.forwarded.empty()) {
      EXPECT_EQ(res.status, 401) << res.body;
      EXPECT_THAT(res.body, HasSubstr("this request carried only a gateway key"));
      EXPECT_EQ(g.mock->request_count(), served);
      continue;
    }
    EXPECT_EQ(res.status, 200) << res.body;
    ASSERT_EQ(g.mock->request_count(), ++served);
    RecordedRequest up = g.mock->Requests().back();
    for (const auto& [name, value] : c.forwarded) {
      EXPECT_EQ(up.header.Get(name), value) << name;
    }
    for (const auto& [name, values] : up.header.entries()) {
      for (const std::string& v : values) {
        EXPECT_THAT(v, Not(HasSubstr(g.key))) << name;
        EXPECT_THAT(v, Not(HasSubstr(g.slow_key))) << name;
      }
    }
  }
}

TEST(GuardE2ETest, ExposedModeRateLimitedKey) {
  ZUVO_ASSERT_OK_AND_ASSIGN(Gateway g, StartGateway(/*exposed=*/true));
  http::Header h = AnthropicClientHeader();
  h.Set("X-Zuvo-Key", g.slow_key);
  RawRequest messages{
      .method = "POST", .path = "/v1/messages", .header = h, .body = kAnthropicBody};
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult first, g.Raw(messages));
  EXPECT_EQ(first.status, 200) << first.body;

  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult second, g.Raw(messages));
  ExpectJSON(second, 429, kAnthropicRateLimited);
  EXPECT_THAT(second.header.Get("Retry-After"), MatchesRegex("[1-9][0-9]*"));

  http::Header openai = OpenAIHeader();
  openai.Set("Authorization", "Bearer " + g.slow_key);
  RawRequest chat{
      .method = "POST", .path = "/v1/chat/completions", .header = openai, .body = kChatBody};
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult third, g.Raw(chat));
  ExpectJSON(third, 429, kOpenAIRateLimited);
  size_t retry_after = 0;
  ASSERT_TRUE(parseNumber(third.header.Get("Retry-After"), 10, &retry_after));
  EXPECT_GE(retry_after, 1u);
  EXPECT_LE(retry_after, 60u);  // within the per-minute window
  EXPECT_EQ(g.mock->request_count(), 1u);

  // Another key is not held back by this one's limit.
  h.Set("X-Zuvo-Key", g.key);
  ZUVO_ASSERT_OK_AND_ASSIGN(
      CallResult other,
      g.Raw({.method = "POST", .path = "/v1/messages", .header = h, .body = kAnthropicBody}));
  EXPECT_EQ(other.status, 200) << other.body;
}

TEST(GuardE2ETest, ExposedModeAdministration) {
  ZUVO_ASSERT_OK_AND_ASSIGN(Gateway g,
                            StartGateway(/*exposed=*/true, {"-allow-host", "gw.example"}));
  const std::string port = std::to_string(g.gw->port());
  const std::string named = "gw.example:" + port;   // the machine's name: not loopback
  const std::string network = "192.0.2.7:" + port;  // the machine's network address
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string host;
    std::string authorization;  // "" sends none
    int status;
    std::string body;  // expected exactly when not empty
  };
  const std::string bearer = std::string("Bearer ") + kAdminToken;
  const Case cases[] = {
      // Callers on the machine itself, through its loopback address, need no token.
      {"loopback caller", "GET", "/api/stats", g.host(), "", 200, ""},
      {"loopback caller by name", "GET", "/api/stats", "localhost:" + port, "", 200, ""},
      {"loopback caller, dashboard", "GET", "/ui/", g.host(), "", 200, ""},
      // Through any other name they are treated as remote.
      {"by name", "GET", "/api/stats", named, "", 401, kAdminLogin},
      {"by network address", "GET", "/api/config", network, "", 401, kAdminLogin},
      {"dashboard page loads for the login", "GET", "/ui/", named, "", 200, ""},
      {"root loads for the login", "GET", "/", named, "", 302, ""},
      {"dashboard HEAD", "HEAD", "/ui/", named, "", 403, ""},
      {"other administration path", "GET", "/mcp/x", named, "", 403, kDashboardRefused},
      {"admin token", "GET", "/api/stats", named, bearer, 200, ""},
      {"admin token, any case and spaces", "GET", "/api/stats", network,
       std::string("bearer   ") + kAdminToken + "  ", 200, ""},
      {"wrong token", "GET", "/api/stats", named, bearer + "x", 401, kAdminLogin},
      {"token as Basic", "GET", "/api/stats", named, std::string("Basic ") + kAdminToken, 401,
       kAdminLogin},
      {"gateway key is no admin token", "GET", "/api/stats", named, "Bearer " + g.key, 401,
       kAdminLogin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawRequest req{.method = c.method, .path = c.path, .host = c.host};
    if (!c.authorization.empty()) req.header.Set("Authorization", c.authorization);
    ZUVO_ASSERT_OK_AND_ASSIGN(CallResult res, g.Raw(req));
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 403 && c.method != "HEAD") ExpectPlainText(res, 403, c.body);
    if (c.status == 401) ExpectJSON(res, 401, c.body);
    if (c.status == 302) {
      EXPECT_EQ(res.header.Get("Location"), "/ui/");
    }
  }

  // With the token, state changes still need an Origin of the gateway itself; a development
  // server on another local port counts as foreign here.
  for (const auto& [origin, status] : std::vector<std::pair<std::string, int>>{
           {"http://localhost:5173", 403}, {kForeignOrigin, 403}, {"http://" + named, 200}}) {
    SCOPED_TRACE(origin);
    RawRequest put{
        .method = "PUT", .path = "/api/route", .host = named, .body = R"({"name":"other"})"};
    put.header.Set("Content-Type", "application/json");
    put.header.Set("Authorization", bearer);
    put.header.Set("Origin", origin);
    ZUVO_ASSERT_OK_AND_ASSIGN(CallResult res, g.Raw(put));
    if (status == 403) {
      ExpectPlainText(res, 403, kCrossOrigin);
    } else {
      EXPECT_EQ(res.status, status) << res.body;
    }
  }
  EXPECT_THAT(g.gw->Stdout() + g.gw->Stderr(), Not(HasSubstr(kAdminToken)));
}

// The dashboard's login from another machine: the token buys a session cookie that opens the
// administration interface until it is cleared.
TEST(GuardE2ETest, ExposedModeLoginCookie) {
  ZUVO_ASSERT_OK_AND_ASSIGN(Gateway g,
                            StartGateway(/*exposed=*/true, {"-allow-host", "gw.example"}));
  const std::string named = "gw.example:" + std::to_string(g.gw->port());
  auto stats = [&](const std::string& cookie) -> Result<CallResult> {
    RawRequest req{.path = "/api/stats", .host = named};
    if (!cookie.empty()) req.header.Set("Cookie", cookie);
    return g.Raw(req);
  };
  auto login = [&](const std::string& method, const std::string& body) {
    RawRequest req{.method = method, .path = "/auth/admin", .host = named, .body = body};
    req.header.Set("Content-Type", "application/json");
    return g.Raw(req);
  };

  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult wrong, login("POST", R"({"token":"not-the-token"})"));
  ExpectJSON(wrong, 401, "{\"error\":\"wrong admin token\"}\n");
  EXPECT_FALSE(wrong.header.Has("Set-Cookie"));
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult no_json, login("POST", "token=x"));
  ExpectJSON(no_json, 401, "{\"error\":\"wrong admin token\"}\n");
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult get, login("GET", ""));
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "");

  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult ok,
                            login("POST", std::string(R"({"token":" )") + kAdminToken + R"( "})"));
  ExpectJSON(ok, 200, "{\"ok\":true}\n");
  const std::string set_cookie = ok.header.Get("Set-Cookie");
  EXPECT_THAT(set_cookie, MatchesRegex("zuvo_admin=[0-9a-f]{64}; Path=/; Max-Age=2592000; "
                                       "HttpOnly; SameSite=Strict"));
  EXPECT_THAT(set_cookie, Not(HasSubstr(kAdminToken)));
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));

  struct Case {
    const char* name;
    std::string cookie;
    int status;
  };
  const Case cases[] = {
      {"the session", cookie, 200},
      {"the session among others", "theme=dark; " + cookie + "; lang=en", 200},
      {"a forged session", "zuvo_admin=" + std::string(64, 'a'), 401},
      {"the token as the cookie", std::string("zuvo_admin=") + kAdminToken, 401},
      {"no cookie", "", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZUVO_ASSERT_OK_AND_ASSIGN(CallResult res, stats(c.cookie));
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 401) ExpectJSON(res, 401, kAdminLogin);
  }

  // Logging out needs no token and tells the browser to drop the cookie at once.
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult out, login("DELETE", ""));
  ExpectJSON(out, 200, "{\"ok\":true}\n");
  EXPECT_EQ(out.header.Get("Set-Cookie"),
            "zuvo_admin=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_THAT(g.gw->Stdout() + g.gw->Stderr(), Not(HasSubstr(kAdminToken)));
}

}  // namespace
}  // namespace zuvo::testing
