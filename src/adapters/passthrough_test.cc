/*
 * These tests pin how an OpenAI passthrough call is turned into an upstream URL or a refusal. The
 * tables go in the order a call takes: EndpointOf strips the gateway's prefix, JoinUpstreamURL
 * puts the rest under a base, and PlanPassthrough picks the upstream, the credentials and the
 * limits around both. The join cases feed the output of EndpointOf into the join, so the two are
 * checked as a pair. Configurations are built in memory and no call is sent anywhere.
 */
#include "adapters/passthrough.h"

#include <gtest/gtest.h>

#include <string>

#include "base/http/url_parse.h"
#include "config/config.h"

namespace zuvo::adapters {
namespace {

// Three dot-separated parts after "Bearer " make this count as a ChatGPT login in the Plan cases,
// while "Bearer sk-client" counts as an ordinary API key.
constexpr char kJWT[] = "Bearer eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ4In0.c2ln";

// The near misses matter as much as the hits: a prefix goes just when '/' or the end of the path
// follows it.
TEST(PassthroughTest, EndpointOfStripsWholeSegments) {
  struct Case {
    std::string path;
    std::string want;
  };
  // Each prefix is taken off once, "/openai" first: "/openai/v1/v1/x" loses "/openai" and one
  // "/v1" and keeps "/v1/x". In "/openai/" the slash belongs to the rest, so "/" remains, and
  // "/openaiv1/x" stays whole because no segment ends after "/openai".
  const Case cases[] = {
      {"/openai/v1/files/abc", "/files/abc"},
      {"/v1/embeddings", "/embeddings"},
      {"/openai/v1", ""},
      {"/openai/", "/"},
      {"/openai/files", "/files"},
      {"/openai/v1/", "/"},
      {"/openai/v1.evil.example/x", "/v1.evil.example/x"},
      {"/openai/v1@evil.example/x", "/v1@evil.example/x"},
      {"/openai/v10/x", "/v10/x"},
      {"/openaiv1/x", "/openaiv1/x"},
      {"/openai/v1/v1/x", "/v1/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(EndpointOf(c.path), c.want);
  }
}

// Paths that look like a host, user info or a port once "/v1" is cut must stay in the path of the
// base. Decoded '?', '#' and space must be escaped again, or "a?b#c" would turn into a query and a
// fragment.
TEST(PassthroughTest, JoinStaysOnTheBaseHost) {
  struct Case {
    std::string name;
    std::string base;
    std::string path;  // the request path, as the mux hands it over (decoded)
    std::string want;  // "" when refused
  };
  const Case cases[] = {
      {"files", "https://api.openai.com/v1", "/openai/v1/files", "https://api.openai.com/v1/files"},
      {"bare prefix", "https://api.openai.com/v1", "/openai/v1", "https://api.openai.com/v1"},
      {"base slashes", "http://127.0.0.1:9000/v1//", "/v1/embeddings",
       "http://127.0.0.1:9000/v1/embeddings"},
      {"dotted host after v1", "http://127.0.0.1:9000", "/openai/v1.evil.example/x",
       "http://127.0.0.1:9000/v1.evil.example/x"},
      {"userinfo after v1", "http://127.0.0.1:9000", "/openai/v1@evil.example/x",
       "http://127.0.0.1:9000/v1@evil.example/x"},
      {"port after v1", "http://127.0.0.1:9000", "/openai/v1:80/x",
       "http://127.0.0.1:9000/v1:80/x"},
      {"no prefix at all", "http://127.0.0.1:9000", "/openai.evil.example/x",
       "http://127.0.0.1:9000/openai.evil.example/x"},
      {"decoded question mark", "http://127.0.0.1:9000", "/openai/v1/files/a?b#c",
       "http://127.0.0.1:9000/files/a%3Fb%23c"},
      {"decoded space", "http://127.0.0.1:9000/v1", "/openai/v1/files/a b",
       "http://127.0.0.1:9000/v1/files/a%20b"},
      {"dot dot", "http://127.0.0.1:9000/v1", "/openai/v1/../admin", ""},
      {"dot", "http://127.0.0.1:9000/v1", "/openai/v1/./x", ""},
      {"base without host", "/just/a/path", "/openai/v1/files", ""},
      {"base that does not parse", "http://h:x/", "/openai/v1/files", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The join gets what EndpointOf leaves, so "/openai/v1/files" reaches it as "/files" and the
    // base supplies its own "/v1".
    auto got = JoinUpstreamURL(c.base, EndpointOf(c.path));
    if (c.want.empty()) {
      // gtest evaluates the streamed part just on failure, which here means that a URL exists to
      // print.
      EXPECT_FALSE(got) << *got;
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
    // Parsing the result again checks the host as a URL parser sees it, beyond the equal text.
    auto u = url::ParseURL(*got);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->host, url::ParseURL(c.base)->host);
  }
}

TEST(PassthroughTest, JoinRefusesARestThatIsNotAPath) {
  EXPECT_FALSE(JoinUpstreamURL("http://127.0.0.1:9000", ".evil.example/x"));
  EXPECT_FALSE(JoinUpstreamURL("http://127.0.0.1:9000", "@evil.example/x"));
}

// A default configuration plus the route "work", made the default OpenAI route. `auth` is the one
// thing the cases vary.
config::Config withDefaultRoute(std::string auth) {
  config::Config cfg = config::Default();
  config::Route r;
  r.kind = "openai";
  // The trailing '/' is deliberate: the plan's base_url keeps it as configured, while its url has
  // a single slash before the rest.
  r.base_url = "http://127.0.0.1:9100/v1/";
  r.auth = auth;
  // Set for both kinds of auth, so the passthrough case proves that a configured key is left out
  // of the target.
  r.api_key = "sk-route";
  r.headers = {{"X-Team", "blue"}};
  cfg.routes["work"] = r;
  cfg.default_openai_route = "work";
  return cfg;
}

// One row per decision: which upstream wins, whose credentials go along and which refusal applies.
// Rows with a refusal leave `want` empty, since the target is not compared then.
TEST(PassthroughTest, Plan) {
  // Without limits this key may use "work", so its 401 rows come from the missing provider
  // credentials and not from the route.
  keys::Identity any{"key_000000000001", "any", {}};
  keys::Identity only_work{"key_000000000002", "work-only", {}};
  // A list of routes admits what it names: "work" passes, the built-in "openai" gives 403.
  only_work.limits.routes = {"work"};
  struct Case {
    std::string name;
    config::Config cfg;
    http::Header headers;
    std::string path;
    const keys::Identity* identity;
    int refusal;  // 0: goes upstream
    PassthroughTarget want;
    std::string message;  // of the refusal
  };
  http::Header none;
  http::Header api_key;
  api_key.Set("Authorization", "Bearer sk-client");
  http::Header chatgpt;
  chatgpt.Set("Authorization", kJWT);
  // The account header alone, without Authorization, is enough to choose the ChatGPT backend.
  http::Header account;
  account.Set("Chatgpt-Account-Id", "acc");
  const config::Config plain = config::Default();
  // The 403 row sends a client API key on purpose: with a gateway key alone the built-in upstream
  // answers 401, and the route limit would not be what the row shows.
  const Case cases[] = {
      {"no credentials, no section",
       plain,
       none,
       "/openai/v1/files",
       nullptr,
       0,
       {"openai", "https://api.openai.com/v1", "https://api.openai.com/v1/files", "passthrough", "",
        std::nullopt},
       ""},
      {"chatgpt login beats the default route",
       withDefaultRoute("key"),
       chatgpt,
       "/openai/v1/responses/resp_1",
       nullptr,
       0,
       {"chatgpt", "https://chatgpt.com/backend-api/codex",
        "https://chatgpt.com/backend-api/codex/responses/resp_1", "passthrough", "", std::nullopt},
       ""},
      {"chatgpt account header",
       plain,
       account,
       "/openai/v1/models",
       nullptr,
       0,
       {"chatgpt", "https://chatgpt.com/backend-api/codex",
        "https://chatgpt.com/backend-api/codex/models", "passthrough", "", std::nullopt},
       ""},
      {"default route with key",
       withDefaultRoute("key"),
       api_key,
       "/v1/embeddings",
       nullptr,
       0,
       {"work", "http://127.0.0.1:9100/v1/", "http://127.0.0.1:9100/v1/embeddings", "key",
        "sk-route", config::Headers{{"X-Team", "blue"}}},
       ""},
      {"default route passthrough keeps no key",
       withDefaultRoute("passthrough"),
       api_key,
       "/openai/v1/files",
       nullptr,
       0,
       {"work", "http://127.0.0.1:9100/v1/", "http://127.0.0.1:9100/v1/files", "passthrough", "",
        config::Headers{{"X-Team", "blue"}}},
       ""},
      {"gateway key alone, no default route",
       plain,
       none,
       "/openai/v1/files",
       &any,
       401,
       {},
       std::string(kGatewayKeyOnlyMessage)},
      {"gateway key alone, default route with key",
       withDefaultRoute("key"),
       none,
       "/openai/v1/files",
       &any,
       0,
       {"work", "http://127.0.0.1:9100/v1/", "http://127.0.0.1:9100/v1/files", "key", "sk-route",
        config::Headers{{"X-Team", "blue"}}},
       ""},
      {"gateway key alone, default route passthrough",
       withDefaultRoute("passthrough"),
       none,
       "/openai/v1/files",
       &any,
       401,
       {},
       std::string(kGatewayKeyOnlyMessage)},
      {"key limited to work, built-in upstream",
       plain,
       api_key,
       "/openai/v1/files",
       &only_work,
       403,
       {},
       "this gateway key may not use route openai"},
      {"key limited to work, default route work",
       withDefaultRoute("key"),
       none,
       "/openai/v1/files",
       &only_work,
       0,
       {"work", "http://127.0.0.1:9100/v1/", "http://127.0.0.1:9100/v1/files", "key", "sk-route",
        config::Headers{{"X-Team", "blue"}}},
       ""},
      {"dot segment", plain, api_key, "/openai/v1/../x", nullptr, 400, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PassthroughPlan got = PlanPassthrough(c.cfg, c.headers, c.path, c.identity);
    if (c.refusal != 0) {
      ASSERT_TRUE(got.refusal);
      EXPECT_EQ(got.refusal->status, c.refusal);
      // The dot segment row leaves its message empty, so just its status 400 is pinned.
      if (!c.message.empty()) {
        EXPECT_EQ(got.refusal->message, c.message);
      }
      continue;
    }
    ASSERT_FALSE(got.refusal) << got.refusal->message;
    EXPECT_EQ(got.target.route, c.want.route);
    EXPECT_EQ(got.target.base_url, c.want.base_url);
    EXPECT_EQ(got.target.url, c.want.url);
    EXPECT_EQ(got.target.auth, c.want.auth);
    EXPECT_EQ(got.target.key, c.want.key);
    // Compares optionals, so a built-in upstream must carry no header list at all, which differs
    // from an empty one.
    EXPECT_EQ(got.target.headers, c.want.headers);
  }
}

// The built-in upstreams come from the stored section of the configuration passed in, not from
// constants alone.
TEST(PassthroughTest, PlanUsesTheStoredUpstreams) {
  config::Config cfg = config::Default();
  cfg.sections[std::string(kSectionName)] = std::make_shared<const std::string>(
      R"({"openai_base_url":"http://127.0.0.1:9200","chatgpt_base_url":""})");
  PassthroughPlan got = PlanPassthrough(cfg, {}, "/openai/v1/files", nullptr);
  ASSERT_FALSE(got.refusal);
  // The stored base has no "/v1" and EndpointOf has removed the one in the path, so none is left:
  // a base must bring its own version segment.
  EXPECT_EQ(got.target.url, "http://127.0.0.1:9200/files");

  // A default route that names no configured route leaves the built-in upstream.
  cfg.default_openai_route = "gone";
  got = PlanPassthrough(cfg, {}, "/openai/v1/files", nullptr);
  ASSERT_FALSE(got.refusal);
  EXPECT_EQ(got.target.route, "openai");
}

}  // namespace
}  // namespace zuvo::adapters
