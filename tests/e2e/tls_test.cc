// Upstreams over TLS whose certificate authority is the user's own (a local model server, a
// TLS-inspecting proxy), through the real binary: trusted once SSL_CERT_FILE or SSL_CERT_DIR
// names it, by the forwarded calls and by the selector's alike.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/http/tls_testing.h"
#include "base/json/json.h"
#include "support/gateway_process.h"
#include "support/result_assertions.h"

namespace zuvo::testing {
namespace {

using http::tlstest::TestCA;
using http::tlstest::TLSServer;
using ::testing::HasSubstr;

constexpr char kBody[] =
    R"({"model":"claude-mock-1","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";
// The words "over tls" are looked for in the forwarded call's body, so a trusted case needs this
// answer to come through, not just a 200.
constexpr char kAnswerBody[] =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-mock-1",)"
    R"("content":[{"type":"text","text":"over tls"}],"stop_reason":"end_turn",)"
    R"("usage":{"input_tokens":3,"output_tokens":2}})";
constexpr char kSelectorBody[] = R"({"model":"sel","answers":{"keep":{"type":"noul","noul":0.9}}})";
// OpenSSL's wording for an issuer it cannot find. Matching it in both failures keeps an unrelated
// error, such as a refused connection, from passing as the untrusted case.
constexpr std::string_view kUntrusted = "unable to get local issuer certificate";

// Content-Length is counted from the body in bytes, so the canned bodies can be edited without
// touching the header.
std::string JSONAnswer(std::string_view body) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      body.size(), body);
}

// Both URLs are spliced into the JSON unescaped, so they must hold no quotes or backslashes.
std::string Config(const std::string& upstream, const std::string& selector) {
  return R"({"listen": "127.0.0.1:4777", "active_route": "up",
  "selector": {"backend": "open-zuvo-local", "base_url": ")" +
         selector + R"(", "model": "sel-1"},
  "sections": {"resilience": {"openrouter_catalog": false}},
  "routes": {"up": {"kind": "anthropic", "auth": "passthrough", "base_url": ")" +
         upstream + R"("}}})";
}

TEST(TLSE2ETest, UpstreamsWithTheUsersOwnAuthorityAreTrustedThroughTheVariables) {
  TestCA ca("zuvo e2e CA");
  // Both servers share one authority and outlive the loop, so between cases only the gateway's
  // environment and scratch directory differ.
  TLSServer upstream(ca, {"127.0.0.1"}, JSONAnswer(kAnswerBody));
  TLSServer selector(ca, {"127.0.0.1"}, JSONAnswer(kSelectorBody));
  struct Case {
    const char* name;
    const char* variable;  // nullptr: none
    bool trusted;
  };
  // The first case is the control: it shows the authority is not trusted by default, so success in
  // the other two comes from the variable.
  const Case cases[] = {
      {"the system store alone", nullptr, false},
      {"SSL_CERT_FILE", "SSL_CERT_FILE", true},
      {"SSL_CERT_DIR", "SSL_CERT_DIR", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayOptions options;
    ZUVO_ASSERT_OK_AND_ASSIGN(auto scratch, fs::MkdirTemp("", "tls-e2e-"));
    const std::string file = fs::Join(scratch, "ca.pem");
    ZUVO_ASSERT_OK(fs::WriteFile(file, ca.PEM()));
    // OpenSSL finds certificates in a directory by a name hashed from the subject, so ca.pem alone
    // would be missed through SSL_CERT_DIR. The link's target is relative and resolves inside
    // scratch.
    ASSERT_EQ(::symlink("ca.pem", fs::Join(scratch, ca.HashedName()).c_str()), 0);
    if (c.variable != nullptr) {
      // SSL_CERT_DIR takes the directory holding the hashed link, SSL_CERT_FILE the PEM file
      // itself.
      options.env.emplace_back(c.variable,
                               std::string(c.variable) == "SSL_CERT_DIR" ? scratch : file);
    }
    ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New(options));
    ZUVO_ASSERT_OK(gw->WriteConfig(Config(upstream.Url(""), selector.Url(""))));
    ZUVO_ASSERT_OK(gw->Start());

    ZUVO_ASSERT_OK_AND_ASSIGN(
        CallResult call, Call("POST", gw->Url("/v1/messages"), AnthropicClientHeader(), kBody));
    ZUVO_ASSERT_OK_AND_ASSIGN(CallResult probe, Call("POST", gw->Url("/api/selector/test")));
    // The probe answers 200 even when the selector cannot be reached; its outcome is in "ok" and
    // "error", so the status is checked before the cases part.
    ASSERT_EQ(probe.status, 200) << probe.body;
    ZUVO_ASSERT_OK_AND_ASSIGN(json::Document tested, json::Parse(probe.body));
    if (c.trusted) {
      EXPECT_EQ(call.status, 200) << call.body;
      EXPECT_THAT(call.body, HasSubstr("over tls"));
      EXPECT_TRUE(tested.Root()["ok"].Bool()) << probe.body;
    } else {
      EXPECT_EQ(call.status, 502) << call.body;
      EXPECT_THAT(call.body, HasSubstr(kUntrusted));
      EXPECT_FALSE(tested.Root()["ok"].Bool()) << probe.body;
      EXPECT_THAT(tested.Root()["error"].Str(), HasSubstr(kUntrusted));
    }
    (void)fs::RemoveAll(scratch);
  }
}

}  // namespace
}  // namespace zuvo::testing
