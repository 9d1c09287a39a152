/*
 * Tests the two text functions on fixed inputs and the assembled gateway through its handler. The
 * fixture prepares a temporary home, a mock upstream named in its config.json, and the
 * configuration and log stores opened from that home; build runs New over them. Requests are
 * handed straight to Handler with a recording writer, so guard, mux and components all take part
 * without a client connection. A test that needs other settings rewrites config.json and reloads
 * cfg_ before it calls build, because New works from the loaded store.
 */
#include "server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/fs.h"
#include "base/http/http_server.h"
#include "base/http/http_testing.h"
#include "config/config.h"
#include "decisions/decisions.h"
#include "ir/ir.h"
#include "keys/keys.h"
#include "selector/selector.h"
#include "store/store.h"
#include "store/testing.h"
#include "support/mock_upstream.h"

namespace zuvo::server {
namespace {

using ::testing::HasSubstr;

// The expected texts are spelt out again instead of shared with server.cc, so an accidental change
// of wording fails here.
TEST(AccessTextTest, EveryMode) {
  struct Case {
    const char* name;
    bool exposed;
    size_t active;
    bool token;
    bool require_keys;
    std::string want;
  };
  const std::string exposed = "EXPOSED: gateway key required on every proxy path";
  const std::string no_key =
      "; there is no key yet, so every call is refused (create one: zuvo-gateway keys create "
      "<name>)";
  const std::string local = "; dashboard served to this machine only";
  // The second row sets 3 keys and a token on loopback to show that neither matters there. The row
  // "exposed, a key" turns require_keys on to show that the flag leaves the exposed text alone.
  const Case cases[] = {
      {"loopback, keys optional", false, 0, false, false, "loopback only; gateway keys optional"},
      {"loopback ignores keys and token", false, 3, true, false,
       "loopback only; gateway keys optional"},
      {"loopback, keys required", false, 0, false, true, "loopback only; gateway keys required"},
      {"exposed, nothing set", true, 0, false, false, exposed + no_key + local},
      {"exposed, a key", true, 1, false, true, exposed + local},
      {"exposed, a token", true, 0, true, false, exposed + no_key},
      {"exposed, key and token", true, 2, true, false, exposed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AccessText(c.exposed, c.active, c.token, c.require_keys), c.want);
  }
}

// All five arguments are string views, so the compiler would accept two of them swapped. Each
// value here is different, which makes such a swap visible.
TEST(BannerTest, LayoutAndOrder) {
  EXPECT_EQ(Banner("v1.2.3", "127.0.0.1:4777", "/h/config.json", "claude-sub", "ACCESS"),
            "zuvo-gateway v1.2.3\n"
            "  proxy      http://127.0.0.1:4777  (Anthropic /v1/messages, OpenAI "
            "/v1/chat/completions and /v1/responses, Quillmark /v1/quillmark)\n"
            "  dashboard  http://127.0.0.1:4777/ui/\n"
            "  config     /h/config.json\n"
            "  route      claude-sub\n"
            "  access     ACCESS\n");
}

// A gateway from build refers to *cfg_ and *log_. Each test keeps it in a local or a temporary, so
// it is gone before the fixture's members are destroyed.
class GatewayTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes the test framework skip the test body, which is why the tests
  // use mock_, cfg_ and log_ without checking them.
  void SetUp() override {
    auto mock = testing::MockUpstream::Start();
    ASSERT_TRUE(mock) << mock.error().message;
    mock_ = std::move(*mock);
    // The mock has to be running by now, since its address is pasted into the route.
    ASSERT_TRUE(fs::WriteFile(home_.path() + "/config.json",
                              R"({"listen": "127.0.0.1:4777", "active_route": "mock",
                                  "routes": {"mock": {"kind": "anthropic", "auth": "passthrough",
                                  "base_url": ")" +
                                  mock_->base_url() + R"("}}})"));
    auto cfg = config::Load(home_.path());
    ASSERT_TRUE(cfg) << cfg.error().message;
    cfg_ = std::move(*cfg);
    auto log = store::Store::Open(home_.path());
    ASSERT_TRUE(log) << log.error().message;
    log_ = std::move(*log);
  }

  // The address is the one the requests below put in r.host, so the guard lets them through. The
  // version is an unusual one that the configuration view can be searched for.
  Result<std::unique_ptr<Gateway>> build(const std::string& token = "") {
    return New(*cfg_, *log_, "127.0.0.1:4777", token, {}, home_.path(), "v9.8.7");
  }

  // Declared first and so destroyed last, after the stores that were opened in it.
  store::testing::TempDir home_;
  std::unique_ptr<testing::MockUpstream> mock_;
  std::unique_ptr<config::Store> cfg_;
  std::unique_ptr<store::Store> log_;
};

TEST_F(GatewayTest, LastPatternsAndGuard) {
  auto g = build();
  ASSERT_TRUE(g) << g.error().message;
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    int status;
    std::string body;  // a part of the body
    std::string location;
  };
  const Case cases[] = {
      {"root redirects to the dashboard", "GET", "/", 302, "", "/ui/"},
      {"the dashboard", "GET", "/ui/", 200, "<div id=\"root\"></div>", ""},
      {"bare /ui", "GET", "/ui", 301, "", "/ui/"},
      {"unknown admin path", "GET", "/api/nothing", 404, "404 page not found\n", ""},
      {"admin path with a method nobody serves", "DELETE", "/api/config", 404,
       "404 page not found\n", ""},
      // Only GET is redirected; other methods on the root fall to the proxy, not a 405.
      {"POST / reaches the proxy", "POST", "/", 404, "404 page not found\n", ""},
      {"an API route", "GET", "/api/requests", 200, "", ""},
      {"a key route", "GET", "/api/keys", 200, "", ""},
      {"the configuration view names the version", "GET", "/api/config", 200,
       R"("version":"v9.8.7"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::RecordingWriter w;
    http::Request r = http::MakeRequest(c.method, c.target);
    r.host = "127.0.0.1:4777";
    (*g)->Handler(w, r);
    EXPECT_EQ(w.status(), c.status);
    // An empty expected body is part of any text, so those rows check only the status and the
    // location.
    EXPECT_THAT(w.body(), HasSubstr(c.body));
    // Compared exactly, so an empty value also asserts that no redirect was sent.
    EXPECT_EQ(w.written_header().Get("Location"), c.location);
  }

  // The guard stands in front of everything: a foreign Host is refused before any route.
  http::RecordingWriter w;
  // The same request gave 302 in the table above. Only the host differs, so the 403 is the guard's
  // doing.
  http::Request r = http::MakeRequest("GET", "/");
  r.host = "evil.example:4777";
  (*g)->Handler(w, r);
  EXPECT_EQ(w.status(), 403);
}

TEST_F(GatewayTest, OtherPathsReachTheProxy) {
  auto g = build();
  ASSERT_TRUE(g) << g.error().message;
  http::RecordingWriter w;
  http::Request r = http::MakeRequest(
      "POST", "/v1/messages",
      R"({"model":"claude-mock-1","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})");
  r.host = "127.0.0.1:4777";
  r.header.Set("Content-Type", "application/json");
  (*g)->Handler(w, r);
  EXPECT_EQ(w.status(), 200) << w.body();
  // The status alone would not tell who answered. The header shows that the active route was
  // taken, and the count that exactly one call reached the mock.
  EXPECT_EQ(w.written_header().Get("X-Zuvo-Route"), "mock");
  EXPECT_EQ(mock_->request_count(), 1u);
}

// The proxy's own patterns on the mux keep the answers of a catch-all proxy.
TEST_F(GatewayTest, ProxyRoutesOnTheMux) {
  // Adds passthrough_base_url to the fixture's settings. Route and passthrough both lead to the
  // one mock, so only the X-Zuvo-Route header can tell them apart.
  ASSERT_TRUE(fs::WriteFile(home_.path() + "/config.json",
                            R"({"listen": "127.0.0.1:4777", "active_route": "mock",
                                "passthrough_base_url": ")" +
                                mock_->base_url() + R"(", "routes": {"mock": {"kind": "anthropic",
                                "auth": "passthrough", "base_url": ")" +
                                mock_->base_url() + R"("}}})"));
  auto cfg = config::Load(home_.path());
  ASSERT_TRUE(cfg) << cfg.error().message;
  // Destroys the store from SetUp, so it must happen before build: a gateway made earlier would be
  // left with references to the old one.
  cfg_ = std::move(*cfg);
  auto g = build();
  ASSERT_TRUE(g) << g.error().message;
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    int status;
    std::string body;  // the whole body; "*" for any
    std::string location;
    bool upstream;  // reached the upstream
  };
  const std::string not_found = "404 page not found\n";
  const Case cases[] = {
      {"bare /v1 is no redirect", "GET", "/v1", 404, not_found, "", false},
      {"bare /v1 with another method", "POST", "/v1", 404, not_found, "", false},
      {"unknown path", "GET", "/nothing", 404, not_found, "", false},
      {"unknown path, another method", "PUT", "/nothing/x", 404, not_found, "", false},
      {"DELETE / is no 405", "DELETE", "/", 404, not_found, "", false},
      {"/v10 is no proxy path", "GET", "/v10", 404, not_found, "", false},
      {"/mcp/x is no recall path", "GET", "/mcp/x", 404, not_found, "", false},
      {"bare /openai goes to its tree", "GET", "/openai", 301, "*", "/openai/", false},
      {"unclean proxy path", "POST", "//v1/messages", 301, "*", "/v1/messages", false},
      {"HEAD of the model list passes through", "HEAD", "/v1/models", 200, "*", "", true},
      // The upstream's own 404s.
      {"other /v1 paths pass through", "GET", "/v1/messages/x", 404, "*", "", true},
      {"POST /v1/models passes through", "POST", "/v1/models", 404, "*", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mock's counter runs on over all rows, so each row looks at the difference: 1 when the
    // request was passed on, 0 when the gateway answered by itself.
    const size_t before = mock_->request_count();
    http::RecordingWriter w;
    http::Request r = http::MakeRequest(c.method, c.target);
    r.host = "127.0.0.1:4777";
    (*g)->Handler(w, r);
    EXPECT_EQ(w.status(), c.status) << w.body();
    if (c.body != "*") {
      EXPECT_EQ(w.body(), c.body);
    }
    EXPECT_EQ(w.written_header().Get("Location"), c.location);
    EXPECT_EQ(mock_->request_count() - before, c.upstream ? 1u : 0u);
    if (c.upstream) {
      EXPECT_EQ(w.written_header().Get("X-Zuvo-Route"), "passthrough");
    }
  }
}

// Every front hands its record to the one finisher: each record's cost, the gateway key's books,
// the body policy and the bounds of the upstream's texts come out alike, whoever made it; a
// policy that keeps no bodies keeps no prompt text in the x-ray's previews either. The upstreams
// name a model far past the bound, priced by its known beginning.
TEST_F(GatewayTest, EveryFrontFinishesItsRecordAlike) {
  // 17 characters of a real model name and 3000 of filler make 3017, well over the 1024 kept in a
  // record.
  const std::string huge = "claude-sonnet-4-5" + std::string(3000, 'x');
  const std::string message = R"({"id":"msg_1","type":"message","role":"assistant","model":")" +
                              huge +
                              R"(","content":[{"type":"text","text":"hi"}],)"
                              R"("stop_reason":"end_turn","usage":{"input_tokens":300,)"
                              R"("output_tokens":100}})";
  // The usage matches that of the message above, 300 in and 100 out, so one set of expectations
  // fits every front.
  const std::string reply = R"({"model":")" + huge +
                            R"(","answers":{"keep":{"noul":0.9}},)"
                            R"("usage":{"input_tokens":300,"output_tokens":100}})";
  // The passthrough's upstream and the decision backend: the backend's reply at its path, the
  // message everywhere else.
  auto other = http::Server::Listen("127.0.0.1:0", [&](http::ResponseWriter& w, http::Request& r) {
    (void)r.ReadBody(-1);
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(r.path == "/v1/quillmark" ? reply : message);
  });
  ASSERT_TRUE(other) << other.error().message;
  (*other)->Start();
  // Port 0 let the system choose a free port; Addr gives the one it chose.
  const std::string other_url = "http://" + (*other)->Addr();
  // One file serves all four fronts: the route goes to the mock, while passthrough and decision
  // backend share the second server. The setting "bodies": "none" is the policy the checks on
  // empty bodies and previews rely on.
  ASSERT_TRUE(fs::WriteFile(
      home_.path() + "/config.json",
      R"({"listen": "127.0.0.1:4777", "active_route": "mock", "passthrough_base_url": ")" +
          other_url + R"(", "routes": {"mock": {"kind": "anthropic", "auth": "passthrough",
          "base_url": ")" +
          mock_->base_url() + R"("}}, "selector": {"backend": "qox",
          "base_url": ")" +
          other_url + R"(", "model": "qox-1"},
          "sections": {"storage": {"bodies": "none"}, "decisions": {"log_internal": true},
          "resilience": {"openrouter_catalog": false}}})"));
  auto cfg = config::Load(home_.path());
  ASSERT_TRUE(cfg) << cfg.error().message;
  cfg_ = std::move(*cfg);
  auto g = build();
  ASSERT_TRUE(g) << g.error().message;
  auto key = (*g)->Keys->Create("fronts", {});
  ASSERT_TRUE(key) << key.error().message;
  // Looks the key up afresh on each call, because List is read before and after every front. A key
  // that is not listed counts as zero totals.
  auto books = [&] {
    for (const keys::View& v : (*g)->Keys->List()) {
      if (v.id == key->view.id) return v.usage;
    }
    return keys::Totals{};
  };

  // A marker that goes into every prompt sent below, as the goal and the instructions of the
  // question and as the user's message. The search near the end of the loop looks for a part of
  // it.
  const std::string secret = "my password is hunter2";
  const std::string question = R"({"model":"qox-1","state":{"goal":")" + secret +
                               R"("},"questions":{"keep":{"type":"noul","instructions":")" +
                               secret + R"("}}})";
  const std::string anthropic =
      R"({"model":"claude-sonnet-4-5","max_tokens":5,"messages":[{"role":"user","content":")" +
      secret + R"("}]})";
  // A call through the mux with the gateway key and the client's own login; its record's id.
  auto serve = [&](const std::string& target, const std::string& body) {
    http::RecordingWriter w;
    http::Request r = http::MakeRequest("POST", target, body);
    r.host = "127.0.0.1:4777";
    r.header.Set("Content-Type", "application/json");
    r.header.Set("X-Zuvo-Key", key->key);
    r.header.Set("X-Api-Key", "client-own");
    r.header.Set("Authorization", "Bearer client-own");
    (*g)->Handler(w, r);
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a lambda that returns a
    // value. After a failure the id may be empty, which the loop catches.
    EXPECT_EQ(w.status(), 200) << w.body();
    return w.written_header().Get("X-Zuvo-Request-Id");
  };
  struct Front {
    const char* name;
    std::function<std::string()> call;  // makes one call, gives its record's id
    bool keyed;                         // the call came with a gateway key
    std::string model;  // the record's: the asked model for a model call, else the upstream's
    size_t blocks;      // the x-ray's blocks; 0: no x-ray is kept
  };
  // The 17 characters of the name followed by 1007 of the filler.
  const std::string bounded = huge.substr(0, 1024);
  // The proxied call has a single user message and gives one block. The question has one state
  // member and one question and gives two, whether it came through the proxy or from the gateway
  // itself.
  const Front fronts[] = {
      {"proxy",
       [&] {
         // Without this script the mock would send its own default reply, and the usage checked
         // below comes from the message.
         testing::Script s;
         s.body = message;
         mock_->Enqueue(s);
         return serve("/v1/messages", anthropic);
       },
       true, "claude-sonnet-4-5", 1},
      {"passthrough", [&] { return serve("/v1/messages/count_tokens", anthropic); }, true, bounded,
       0},
      {"decision proxy", [&] { return serve("/v1/quillmark", question); }, true, bounded, 2},
      {"the gateway's own call",
       [&] {
         // No request is sent here. The call is filled in by hand as a finished exchange and goes
         // to ObserveInternal, the function that the observer installed by New calls.
         selector::Call call;
         call.source = "prune";
         call.parent_id = "R1";
         call.base_url = other_url;
         call.model = "qox-1";
         call.body = question;
         call.response = reply;
         call.status = 200;
         call.start = Time::Unix(1767605400);
         (*g)->Decisions->ObserveInternal(call);
         // Nothing hands back the id of this record, so the log is flushed and searched for it.
         // The other fronts have left records as well, hence the test on the client's kind; an
         // empty id means none was found.
         log_->Flush();
         for (const store::Record& r : log_->Recent()) {
           if (r.client && r.client->kind == "internal") return r.id;
         }
         return std::string();
       },
       false, bounded, 2},
  };
  for (const Front& f : fronts) {
    SCOPED_TRACE(f.name);
    // The key's totals add up over the fronts, so each front is judged by what it adds.
    const keys::Totals before = books();
    const std::string id = f.call();
    ASSERT_FALSE(id.empty());
    // Flushed before the read, so that the lookup finds the record just made.
    log_->Flush();
    auto d = log_->Get(id);
    ASSERT_TRUE(d) << d.error().message;
    const store::Record& rec = d->record;
    EXPECT_EQ(rec.model, f.model);
    EXPECT_EQ(rec.model_vendor, "anthropic");
    ASSERT_TRUE(rec.usage);
    EXPECT_EQ(rec.usage->input_tokens, 300);
    // The asked name and the cut one must both find a price: a lookup by the exact 1024 characters
    // would find none and leave the cost at 0.
    EXPECT_GT(rec.est_cost_usd, 0);
    EXPECT_TRUE(d->request_body.empty());
    EXPECT_TRUE(d->sent_body.empty());
    EXPECT_TRUE(d->response_body.empty());
    // Fatal on a mismatch, as the block checks below depend on it. The passthrough is the one
    // front that expects no x-ray.
    ASSERT_EQ(d->xray.has_value(), f.blocks > 0);
    if (d->xray) {
      ASSERT_EQ(d->xray->blocks.size(), f.blocks);
      for (const ir::Block& b : d->xray->blocks) {
        // The text is dropped but its size is still counted, so a block stays useful without
        // showing the prompt.
        EXPECT_EQ(b.preview, "") << b.key;
        EXPECT_GT(b.chars, 0) << b.key;
      }
    }
    // Searches the whole marshalled record, so prompt text left in a field that no check above
    // names is caught too.
    auto kept = store::Marshal(*d, false);
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(kept->find("hunter2"), std::string::npos) << *kept;
    const keys::Totals after = books();
    // The gateway's own call carries no key, so its record has a cost while the key's totals stay
    // as they were.
    EXPECT_EQ(after.requests - before.requests, f.keyed ? 1 : 0);
    EXPECT_EQ(after.input_tokens - before.input_tokens, f.keyed ? 300 : 0);
    // The cost is the difference of two floating-point sums, so it is compared with a small
    // tolerance.
    EXPECT_NEAR(after.est_cost_usd - before.est_cost_usd, f.keyed ? rec.est_cost_usd : 0, 1e-6);
  }
}

TEST_F(GatewayTest, ShortAdminTokenIsRefused) {
  // Lengths 1 and 23 are the two ends of the refused range. The nearest accepted cases follow
  // below: 24 characters, and an empty token, which means none is set.
  for (const std::string& token : {std::string("x"), std::string(23, 'a')}) {
    SCOPED_TRACE(token.size());
    auto g = build(token);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message, "ZUVO_GATEWAY_ADMIN_TOKEN must be at least 24 characters");
  }
  EXPECT_TRUE(build(std::string(24, 'a')));
  EXPECT_TRUE(build(""));
}

TEST_F(GatewayTest, UnreadableKeyFileStopsTheBuild) {
  // SetUp has already opened the configuration and the log, so the broken key file is the only
  // thing left that can stop New. The error has to name the file for the user to find it.
  ASSERT_TRUE(fs::WriteFile(home_.path() + "/keys.json", "{not json"));
  auto g = build();
  ASSERT_FALSE(g);
  EXPECT_THAT(g.error().message, HasSubstr("keys.json"));
}

}  // namespace
}  // namespace zuvo::server
