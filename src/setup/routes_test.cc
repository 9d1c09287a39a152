/*
 * Sends requests through a mux with the agent routes registered and checks the reply, and for
 * setup also the settings file that was written. One test covers which Host headers end up in the
 * configured URL, the other which Content-Type values are accepted. Both use the config store that
 * SetUp loads from a file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/http_testing.h"
#include "config/config.h"
#include "setup/setup.h"
#include "setup/testing.h"

namespace zuvo::setup {
namespace {

using ::testing::HasSubstr;
using testing::readFile;
using testing::writeFile;

class RoutesTest : public testing::SetupTest {
 protected:
  void SetUp() override {
    SetupTest::SetUp();
    writeFile(fs::Join(root_, "cfg/config.json"), R"({"listen": "0.0.0.0:4999"})");
    auto cfg = config::Load(fs::Join(root_, "cfg"));
    ASSERT_TRUE(cfg) << cfg.error().message;
    cfg_ = std::move(*cfg);
    Register(mux_, *cfg_, opts_);
  }
  // The status and body of a confirmed setup of Claude Code sent with `host`.
  std::pair<int, std::string> post(std::string_view host) {
    http::Request r = http::MakeRequest("POST", "/api/agents/claude/setup", R"({"confirm": true})");
    r.host = std::string(host);
    r.header.Set("Content-Type", "application/json");
    http::RecordingWriter w;
    mux_.ServeHTTP(w, r);
    return {w.status(), w.body()};
  }

  // Declared before mux_ so that it is destroyed after it; the registered handlers keep a
  // reference to this store.
  std::unique_ptr<config::Store> cfg_;
  http::Mux mux_;
};

TEST_F(RoutesTest, GatewayURLFromHostOnlyForLoopbackWithNumericPort) {
  struct Case {
    const char* host;
    const char* url;
  };
  // The first three hosts are loopback with a numeric port and are kept. The others fall back for
  // a missing, empty, malformed or out-of-range port, or for a host that is not loopback.
  const Case cases[] = {
      {"localhost:5000", "http://localhost:5000"},
      {"127.0.0.7:5000", "http://127.0.0.7:5000"},
      {"[::1]:5000", "http://[::1]:5000"},
      {"localhost", "http://127.0.0.1:4999"},
      {"localhost:", "http://127.0.0.1:4999"},
      {"localhost:1';touch x;'", "http://127.0.0.1:4999"},
      {"localhost:70000", "http://127.0.0.1:4999"},
      {"192.168.1.2:5000", "http://127.0.0.1:4999"},
      {"example.com:5000", "http://127.0.0.1:4999"},
  };
  const std::string settings = home(".claude/settings.json");
  // All cases write the same settings file, so each setup also has to replace the URL of the one
  // before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto [status, body] = post(c.host);
    EXPECT_EQ(status, 200) << body;
    EXPECT_THAT(readFile(settings),
                HasSubstr("\"ANTHROPIC_BASE_URL\": \"" + std::string(c.url) + "\""));
  }
}

TEST_F(RoutesTest, MediaTypes) {
  for (std::string_view ct : {"application/json", "APPLICATION/JSON ; charset=UTF-8"}) {
    http::Request r = http::MakeRequest("POST", "/api/agents/codex/undo", R"({"confirm": true})");
    r.header.Set("Content-Type", ct);
    http::RecordingWriter w;
    mux_.ServeHTTP(w, r);
    EXPECT_EQ(w.status(), 200) << ct;
  }
  // One failure of each kind: a longer subtype, a parameter without "=", and another main type.
  for (std::string_view ct : {"application/jsonx", "application/json; charset", "text/json"}) {
    http::Request r = http::MakeRequest("POST", "/api/agents/codex/undo", R"({"confirm": true})");
    r.header.Set("Content-Type", ct);
    http::RecordingWriter w;
    mux_.ServeHTTP(w, r);
    EXPECT_EQ(w.status(), 415) << ct;
  }
}

}  // namespace
}  // namespace zuvo::setup
