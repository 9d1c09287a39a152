/*
 * Checks proxy selection at two levels. Two tests run a real Client against local servers that
 * play the proxy and the origin, and read from the recorded requests which way a call went and
 * what the proxy got to see. The third feeds ProxySettings a made-up environment through its
 * Getenv hook, so the table of rules needs neither sockets nor the process's own variables.
 */
#include "base/http/http_client_proxy.h"

#include <map>
#include <string>
#include <vector>

#include "base/http/http_client.h"
#include "base/http/http_client_test_server.h"
#include "gtest/gtest.h"

namespace zuvo::http {
namespace {

using testutil::get;
using testutil::okResponse;
using testutil::readAll;
using testutil::Received;
using testutil::ScopedEnv;
using testutil::TestServer;

TEST(HttpClientTest, ProxiesFromTheEnvironmentButNeverLoopback) {
  // The bodies differ so that the answer alone tells which server was reached.
  TestServer proxy(TestServer::Respond([](const Received&) { return okResponse("via proxy"); }));
  TestServer direct(TestServer::Respond([](const Received&) { return okResponse("direct"); }));
  ScopedEnv env({{"HTTP_PROXY", fmt::format("http://127.0.0.1:{}", proxy.port())}});
  Client client;

  // The .invalid top-level domain is reserved and does not resolve, so an answer can only come
  // through the proxy, which is given the name as it stands.
  ClientRequest req = get("http://example.invalid/x?y=1");
  req.header.Set("X-Api-Key", "k");
  auto resp = client.Do(std::move(req));
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(*readAll(*resp), "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A plain http request to a proxy carries the absolute URL as its target; a direct one, as with
  // "/y" below, carries the path alone.
  EXPECT_EQ(proxy.requests()[0].target, "http://example.invalid/x?y=1");
  EXPECT_EQ(proxy.requests()[0].Get("Host"), "example.invalid");
  EXPECT_EQ(proxy.requests()[0].Get("X-Api-Key"), "k");
  // curl adds this header to proxied requests by default, so its absence shows that the client
  // keeps it out.
  EXPECT_FALSE(proxy.requests()[0].Get("Proxy-Connection"));

  auto local = client.Do(get(direct.Url("/y")));
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_EQ(*readAll(*local), "direct");
  EXPECT_EQ(direct.requests().at(0).target, "/y");
  // Still one: HTTP_PROXY was in force, yet the loopback request left no trace at the proxy.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(HttpClientTest, HttpsGoesThroughAConnectTunnel) {
  // Refusing the tunnel ends the call before any TLS handshake, so the test needs no certificate
  // and sees the CONNECT alone.
  TestServer proxy(TestServer::Respond([](const Received&) {
    return std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  }));
  ScopedEnv env({{"https_proxy", fmt::format("127.0.0.1:{}", proxy.port())}});
  Client client;
  ClientRequest req = get("https://example.invalid/x");
  req.header.Set("X-Api-Key", "secret");
  auto resp = client.Do(std::move(req));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message, "Get \"https://example.invalid/x\": Forbidden");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
  // CONNECT names both host and port, so the https default 443 is filled in though the URL has
  // none.
  EXPECT_EQ(proxy.requests()[0].target, "example.invalid:443");
  EXPECT_FALSE(proxy.requests()[0].Get("X-Api-Key")) << "request headers leaked to the proxy";
  EXPECT_FALSE(proxy.requests()[0].Get("Proxy-Connection"));
}

TEST(ProxySettingsTest, FollowsGoRules) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* scheme;
    const char* host;
    const char* port;
    // Empty means a direct connection.
    const char* want;
  };
  const std::map<std::string, std::string> kHttp = {{"HTTP_PROXY", "http://p:1"}};
  auto with = [&](std::string no_proxy) {
    auto env = kHttp;
    env["NO_PROXY"] = std::move(no_proxy);
    return env;
  };
  // Several cases sit on both sides of one boundary: with "example.com:8080", port 80 still gets
  // the proxy and port 8080 goes direct, so a rule that matches too much or too little shows up.
  const Case cases[] = {
      {"http proxy for http", kHttp, "http", "api.example.com", "80", "http://p:1"},
      {"not for https", kHttp, "https", "api.example.com", "443", ""},
      {"https proxy for https",
       {{"HTTPS_PROXY", "http://s:2"}},
       "https",
       "a.com",
       "443",
       "http://s:2"},
      {"lower case read", {{"http_proxy", "http://l:3"}}, "http", "a.com", "80", "http://l:3"},
      {"upper case wins",
       {{"HTTP_PROXY", "http://u:4"}, {"http_proxy", "http://l:3"}},
       "http",
       "a.com",
       "80",
       "http://u:4"},
      {"empty upper falls back",
       {{"HTTP_PROXY", ""}, {"http_proxy", "http://l:3"}},
       "http",
       "a.com",
       "80",
       "http://l:3"},
      {"no scheme means http", {{"HTTP_PROXY", "p:3128"}}, "http", "a.com", "80", "http://p:3128"},
      {"socks5 resolves remotely",
       {{"HTTP_PROXY", "socks5://s:1080"}},
       "http",
       "a.com",
       "80",
       "socks5h://s:1080"},
      {"localhost direct", kHttp, "http", "localhost", "80", ""},
      {"LOCALHOST direct", kHttp, "http", "LOCALHOST", "80", ""},
      {"127/8 direct", kHttp, "http", "127.8.9.10", "80", ""},
      {"::1 direct", kHttp, "http", "::1", "80", ""},
      {"mapped loopback direct", kHttp, "http", "::ffff:127.0.0.1", "80", ""},
      {"star", with("*"), "http", "a.com", "80", ""},
      {"domain matches itself", with("example.com"), "http", "example.com", "80", ""},
      {"domain matches subdomains", with("example.com"), "http", "api.example.com", "80", ""},
      {"domain is not a bare suffix", with("example.com"), "http", "notexample.com", "80",
       "http://p:1"},
      {"leading dot skips the domain", with(".example.com"), "http", "example.com", "80",
       "http://p:1"},
      {"leading dot matches subdomains", with(".example.com"), "http", "a.example.com", "80", ""},
      {"star dot", with("*.example.com"), "http", "a.example.com", "80", ""},
      {"port must match", with("example.com:8080"), "http", "example.com", "80", "http://p:1"},
      {"port matches", with("example.com:8080"), "http", "example.com", "8080", ""},
      {"list with blanks and case", with(" foo.org , Example.COM "), "http", "example.com", "80",
       ""},
      {"cidr inside", with("10.0.0.0/8"), "http", "10.1.2.3", "80", ""},
      {"cidr outside", with("10.0.0.0/8"), "http", "11.1.2.3", "80", "http://p:1"},
      {"ip", with("192.168.1.1"), "http", "192.168.1.1", "80", ""},
      {"ip with other port", with("192.168.1.1:443"), "http", "192.168.1.1", "80", "http://p:1"},
      {"ipv6 with port", with("[2001:db8::1]:80"), "http", "2001:db8::1", "80", ""},
      {"ipv6 cidr", with("2001:db8::/32"), "http", "2001:db8:1::5", "80", ""},
      {"lower-case no_proxy",
       {{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "a.com"}},
       "http",
       "a.com",
       "80",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = c.env;
    auto s = internal::ProxySettings::FromEnvironment([&](const char* name) -> const char* {
      auto it = env.find(name);
      // Null for a missing name and "" for an empty one keep the two apart; envAny falls back to
      // the lower-case name on both. The pointer stays valid because env outlives the call.
      return it == env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(s.ProxyFor(c.scheme, c.host, c.port), c.want);
  }
}

}  // namespace
}  // namespace zuvo::http
