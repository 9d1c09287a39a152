/*
 * Runs the recovery settings through their life cycle: JSON text goes in through Parse, and the
 * result is resolved, validated or written back as JSON. Most tests are tables whose rows run
 * under SCOPED_TRACE, so a failure names its row. Several compare whole settings through their
 * encoded text, which makes member order and number format part of what is pinned. Parsing and
 * validation are separate steps: max_attempts 0 parses without error and is refused by Validate.
 * Validation also needs the routes and aliases of a config, which testConfig supplies, while
 * resolving works from the parsed section alone.
 */
#include "resilience/settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"

namespace zuvo::resilience {
namespace {

// Uses EXPECT rather than ASSERT because a gtest ASSERT cannot be used in a function that returns
// a value. A writer failure is therefore recorded and the text so far still goes back to the
// caller's comparison.
std::string encode(const Settings& s) {
  std::string out;
  json::Writer w(&out);
  s.WriteJSON(w);
  EXPECT_TRUE(w.ok());
  return out;
}

// The same for the effective policy. EffectivePolicyJSON searches this text for the members at its
// end.
std::string encode(const Resolved& r) {
  std::string out;
  json::Writer w(&out);
  r.WriteJSON(w);
  EXPECT_TRUE(w.ok());
  return out;
}

// For input that must decode. Despite its name, err is true on success; its error() is read only
// when the expectation fails, because gtest evaluates the streamed part just then. A failure does
// not stop the caller, which goes on with the settings Parse handed back.
Settings parseOK(std::string_view raw) {
  auto [s, err] = Parse(raw);
  EXPECT_TRUE(err) << err.error().message;
  return s;
}

// Routes made here differ in kind alone, so a protocol mismatch in the validation cases comes from
// the kind and not from the URL or the auth mode.
config::Route route(std::string kind) {
  config::Route r;
  r.kind = std::move(kind);
  r.base_url = "https://example.test";
  r.auth = std::string(config::kAuthKey);
  return r;
}

// Routes: main, backup and openrouter speak Anthropic; gpt speaks OpenAI. Aliases: fast ->
// main, smart -> gpt.
config::Config testConfig() {
  config::Config cfg;
  cfg.routes["main"] = route("anthropic");
  cfg.routes["backup"] = route("anthropic");
  cfg.routes["openrouter"] = route("openrouter");
  cfg.routes["gpt"] = route("openai");
  // The alias ghost points at a route that is not in the config. The validation cases use it to
  // show which checks still run when an alias has no route to compare with.
  cfg.sections["router"] = std::make_shared<const std::string>(
      R"({"rules":[],"aliases":[{"name":"fast","route":"main","model":"m"},)"
      R"({"name":"smart","route":"gpt"},{"name":"ghost","route":"nowhere"}]})");
  return cfg;
}

// The exact encoding of untouched settings. The models, routes and aliases members do not appear
// while they are empty, so adding a setting, changing a default or moving a member means changing
// this text too.
constexpr std::string_view kDefaultsJSON =
    R"({"enabled":true,"max_attempts":4,"time_budget_ms":30000,)"
    R"("backoff":{"base_ms":500,"max_ms":8000,"jitter":0.3,"retries":2},)"
    R"("max_tokens_guard":{"enabled":true,"fill_missing":"auto","default_max_tokens":4096,)"
    R"("clamp":true,"safety_margin_tokens":256},)"
    R"("emergency_prune":{"enabled":true,"keep_threshold":0.5},"ignore_provider":true,)"
    R"("openrouter_catalog":true,"catalog_ttl_hours":24})";

// Empty text, white space and a JSON null all count as "no settings" and must succeed, not report
// a syntax error.
TEST(SettingsParseTest, NothingGivesDefaults) {
  for (std::string_view raw : {"", "  \n\t", "null", " null "}) {
    SCOPED_TRACE(raw);
    auto [s, err] = Parse(raw);
    EXPECT_TRUE(err);
    EXPECT_EQ(encode(s), kDefaultsJSON);
  }
  // A config without the section takes the FromConfig path and must end in the same defaults as
  // parsing nothing.
  EXPECT_EQ(encode(FromConfig(config::Config{})), kDefaultsJSON);
}

// Each member given replaces its own default and leaves its neighbours. Setting retries to 0 keeps
// base_ms at 500, "Max_Attempts" is matched without regard to letter case, the null budget keeps
// 30000, and the unknown member is passed over.
TEST(SettingsParseTest, MergesKeyByKey) {
  Settings s = parseOK(R"({"backoff":{"retries":0},"Max_Attempts":7,"time_budget_ms":null,)"
                       R"("max_tokens_guard":{"fill_missing":"never"},"unknown":[1,2],)"
                       R"("catalog_ttl_hours":1.5,"models":{"acme/x":{"context_window":1000}},)"
                       R"("routes":{"main": {"max_attempts" : 2}}})");
  // Zero is a value like another here: it must replace the default of 2 and not be taken for "not
  // given".
  EXPECT_EQ(s.policy.backoff.retries, 0);
  EXPECT_EQ(s.policy.backoff.base_ms, 500);
  EXPECT_EQ(s.policy.backoff.max_ms, 8000);
  EXPECT_EQ(s.policy.backoff.jitter, 0.3);
  EXPECT_EQ(s.policy.max_attempts, 7);
  EXPECT_EQ(s.policy.time_budget_ms, 30000);
  EXPECT_EQ(s.policy.max_tokens_guard.fill_missing, "never");
  EXPECT_EQ(s.policy.max_tokens_guard.default_max_tokens, 4096);
  EXPECT_EQ(s.catalog_ttl_hours, 1.5);
  // Stops the test if the entry is absent, because the indexing below would insert an empty one
  // and then report a misleading zero.
  ASSERT_EQ(s.models.count("acme/x"), 1u);
  EXPECT_EQ(s.models["acme/x"].context_window, 1000);
  // Overrides keep the stored text; the section's encoding compacts them.
  EXPECT_EQ(s.routes["main"], R"({"max_attempts" : 2})");
  EXPECT_NE(encode(s).find(R"("routes":{"main":{"max_attempts":2}})"), std::string::npos);
}

// A failed decode must leave nothing half applied. In the "float for an int" row max_attempts 2 is
// read before the bad retries value, yet the settings that come back must encode with the default
// of 4.
TEST(SettingsParseTest, DecodeErrorGivesAllDefaults) {
  struct Case {
    const char* name;
    const char* raw;
    const char* error;  // a part of the error text
  };
  // Numbers are refused, not rounded or clamped: 1.0 is no int although its value is whole,
  // 9223372036854775808 is one past the largest int64, and 1e400 is beyond a double.
  const std::vector<Case> cases = {
      {"syntax", R"({"max_attempts":2,)", ""},
      {"not an object", R"([1])", "cannot unmarshal array"},
      {"float for an int", R"({"max_attempts":2,"backoff":{"retries":1.0}})",
       "number 1.0 into Go struct field Backoff.backoff.retries of type int"},
      {"string for an int", R"({"max_attempts":"2"})", "cannot unmarshal string"},
      {"beyond int64", R"({"time_budget_ms":9223372036854775808})", "number 9223372036854775808"},
      {"bool for an object", R"({"max_tokens_guard":true})", "resilience.Guard"},
      {"float beyond range", R"({"catalog_ttl_hours":1e400})", "number 1e400"},
      {"models not a map", R"({"models":[]})", "cannot unmarshal array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [s, err] = Parse(c.raw);
    // Must be an ASSERT: the next line reads err.error(), which exists only when the parse failed.
    ASSERT_FALSE(err);
    EXPECT_NE(err.error().message.find(c.error), std::string::npos) << err.error().message;
    EXPECT_EQ(encode(s), kDefaultsJSON);
  }
}

// Resolve applies the global policy, then the route's override, then the alias's. For main with
// fast, the global 3 attempts become 2 through the route, the alias sets retries to 0, and the
// route's fallback list stays.
TEST(SettingsResolveTest, RouteThenAlias) {
  Settings s = parseOK(R"({"max_attempts":3,"routes":{)"
                       R"("main":{"max_attempts":2,"fallbacks":["backup"],"context_window":9000},)"
                       R"("gpt":{"backoff":{"base_ms":100}},"num":5,"list":["backup"]},)"
                       R"("aliases":{"fast":{"backoff":{"retries":0}},"clear":{"fallbacks":[]},)"
                       R"("keep":{"fallbacks":null,"max_output_tokens":77},)"
                       R"("broken":{"max_attempts":9,"fallbacks":["x"],"context_window":"big"}}})");
  struct Case {
    const char* name;
    const char* route;
    const char* alias;
    int64_t attempts;
    int64_t retries;
    std::vector<std::string> fallbacks;
    int64_t window, max_out;
    // Names the last layer that set a context window or an output limit, not the last one that
    // changed the policy. With main and fast it stays "override:route" because fast sets retries
    // alone; with keep it becomes "override:alias" because of the 77 output tokens.
    const char* source;
  };
  // An empty fallback list and a null differ: "clear" replaces the inherited list with nothing,
  // while "keep" leaves backup in place. Overrides that are not objects, such as 5 or an array,
  // are passed over, so the global 3 attempts and 2 retries remain.
  const std::vector<Case> cases = {
      {"global only", "other", "", 3, 2, {}, 0, 0, ""},
      {"route", "main", "", 2, 2, {"backup"}, 9000, 0, "override:route"},
      {"route and alias", "main", "fast", 2, 0, {"backup"}, 9000, 0, "override:route"},
      {"alias clears fallbacks", "main", "clear", 2, 2, {}, 9000, 0, "override:route"},
      {"null keeps fallbacks", "main", "keep", 2, 2, {"backup"}, 9000, 77, "override:alias"},
      {"alias without route override", "other", "fast", 3, 0, {}, 0, 0, ""},
      {"override not an object", "num", "", 3, 2, {}, 0, 0, ""},
      {"override an array", "list", "", 3, 2, {}, 0, 0, ""},
      {"unknown alias", "main", "nope", 2, 2, {"backup"}, 9000, 0, "override:route"},
      // The policy keys that decode still land; fallbacks and limits do not.
      {"alias that does not decode", "main", "broken", 9, 2, {"backup"}, 9000, 0, "override:route"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Resolved r = s.Resolve(c.route, c.alias);
    EXPECT_EQ(r.policy.max_attempts, c.attempts);
    EXPECT_EQ(r.policy.backoff.retries, c.retries);
    // Holds for every row because the one override that touches base_ms is gpt's, and no row
    // resolves gpt.
    EXPECT_EQ(r.policy.backoff.base_ms, 500);
    EXPECT_EQ(r.fallbacks, c.fallbacks);
    EXPECT_EQ(r.window_override, c.window);
    EXPECT_EQ(r.max_out_override, c.max_out);
    EXPECT_EQ(r.override_source, c.source);
  }
  // Nested objects in an override merge member by member as well: gpt changes base_ms to 100 and
  // keeps the global max_ms of 8000.
  EXPECT_EQ(s.Resolve("gpt", "").policy.backoff.base_ms, 100);
  EXPECT_EQ(s.Resolve("gpt", "").policy.backoff.max_ms, 8000);
}

// The 0.5 hours used here lie below the range that Validate accepts. Encoding and parsing must
// carry such a value unchanged all the same.
TEST(SettingsParseTest, EncodingReadsBack) {
  Settings s = parseOK(R"({"enabled":false,"backoff":{"jitter":0.25},"catalog_ttl_hours":0.5,)"
                       R"("models":{"m":{"context_window":10,"source":"x"}},)"
                       R"("routes":{"r":{"fallbacks":["a<b"]}},"aliases":{"a":{}}})");
  std::string text = encode(s);
  // Encoding, parsing and encoding again must reach the same text; otherwise each load and save
  // could alter the stored section a little more.
  EXPECT_EQ(encode(parseOK(text)), text);
  EXPECT_NE(text.find(R"("catalog_ttl_hours":0.5,"models":{"m":{"context_window":10,)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("routes":{"r":{"fallbacks":["a\u003cb"]}},"aliases":{"a":{}}})"),
            std::string::npos)
      << text;
}

// The fallbacks member is written even when the list is empty, whereas limits of 0 are left out.
// The closing brace in the searched text proves that no limit follows the empty list.
TEST(SettingsResolveTest, EffectivePolicyJSON) {
  Resolved r;
  std::string plain = encode(r);
  EXPECT_NE(plain.find(R"("ignore_provider":true,"fallbacks":[]})"), std::string::npos) << plain;
  r.fallbacks = {"a", "b:c"};
  r.max_out_override = 5;
  // With a maximum output of 5 and the window still 0, the output limit follows the list directly
  // and no window member comes between them.
  std::string with = encode(r);
  EXPECT_NE(with.find(R"("fallbacks":["a","b:c"],"max_output_tokens":5})"), std::string::npos)
      << with;
}

// Three layers supply limits, and each number is taken from the last layer that gives it. For
// claude-sonnet-4-5 on main, the registry offers 200000 and 64000, the models entry changes the
// output to 32000, and the route changes the window to 150000.
TEST(SettingsLimitsTest, LaterLayersWinNumberByNumber) {
  // The test does not create this directory; the rows expect the registry to answer from its
  // built-in figures.
  Registry reg(fs::Join(fs::TempDir(), "resilience-no-such-dir-4f1e"));
  // The second key differs from the first in letter case alone. Its window of 5 must not reach the
  // lower-case model, because models entries are matched exactly.
  Settings s = parseOK(R"({"models":{"claude-sonnet-4-5":{"max_output_tokens":32000},)"
                       R"("Claude-Sonnet-4-5":{"context_window":5},"acme/zero":{}},)"
                       R"("routes":{"main":{"context_window":150000}}})");
  struct Case {
    const char* name;
    const char* model;
    const char* route;
    int64_t window, max_out;
    const char* source;
  };
  // The registry ignores letter case and the models entries do not, so "CLAUDE-sonnet-4-5" keeps
  // the built-in 64000. An empty entry gives no number and hence no source, and a route override
  // can supply a window for a model nothing else knows.
  const std::vector<Case> cases = {
      {"registry only", "claude-opus-4-5", "other", 200000, 64000, "builtin"},
      {"models entry", "claude-sonnet-4-5", "other", 200000, 32000, "override:model"},
      {"route beats models", "claude-sonnet-4-5", "main", 150000, 32000, "override:route"},
      {"model case matters", "CLAUDE-sonnet-4-5", "other", 200000, 64000, "builtin"},
      {"empty models entry", "acme/zero", "other", 0, 0, ""},
      {"nothing known, hop override", "acme/zero", "main", 150000, 0, "override:route"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The route's limits reach LimitsFor inside the resolved value, so Resolve has to run first
    // for the same route.
    LookupResult l = s.LimitsFor(reg, c.model, false, false, s.Resolve(c.route, ""));
    EXPECT_EQ(l.window, c.window);
    EXPECT_EQ(l.max_output, c.max_out);
    EXPECT_EQ(l.source, c.source);
  }
}

// The entry is cut at its first colon, which lets a model id contain colons: "local:qwen:7b" gives
// "local" and "qwen:7b". Without a colon the model is empty. An empty route part is returned as it
// is, and it is Validate that reports it.
TEST(SettingsTest, SplitFallback) {
  struct Case {
    const char* entry;
    const char* route;
    const char* model;
  };
  const std::vector<Case> cases = {
      {"openrouter:anthropic/claude-sonnet-4", "openrouter", "anthropic/claude-sonnet-4"},
      {"  main  ", "main", ""},
      {"local:qwen:7b", "local", "qwen:7b"},
      {":model", "", "model"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    auto [r, m] = SplitFallback(c.entry);
    EXPECT_EQ(r, c.route);
    EXPECT_EQ(m, c.model);
  }
}

// Reads the alias list out of the router section without needing the rest of it. A config with no
// such section gives an empty map.
TEST(SettingsTest, AliasRoutes) {
  config::Config cfg;
  EXPECT_TRUE(AliasRoutes(cfg).empty());
  // Member names match in any letter case, and a later alias of the same name wins, so "a" ends at
  // r2. The number given as b's route yields no route name and does not keep c from being read.
  cfg.sections["router"] = std::make_shared<const std::string>(
      R"({"Aliases":[{"name":"a","route":"r1"},{"NAME":"a","route":"r2"},)"
      R"({"name":"b","route":7},{"name":"c","route":"r3","extra":1}]})");
  auto m = AliasRoutes(cfg);
  EXPECT_EQ(m["a"], "r2");
  EXPECT_EQ(m["b"], "");
  EXPECT_EQ(m["c"], "r3");
  // An aliases member of the wrong shape gives an empty map, not an error.
  cfg.sections["router"] = std::make_shared<const std::string>(R"({"aliases":{"a":1}})");
  EXPECT_TRUE(AliasRoutes(cfg).empty());
}

// A route named as a fallback by another override must stay: deleting it would leave a section
// that no later save can pass.
TEST(SettingsTest, FallbackUsers) {
  // Both "backup:m2" and " backup " name the route backup, since the model part and the white
  // space around it do not count. The 7 in place of a list is passed over.
  const Settings s = parseOK(
      R"({"routes":{"main":{"fallbacks":["backup:m2","main:other"]},"openrouter":{"fallbacks":)"
      R"([" backup "]},"backup":{"fallbacks":["main"]},"gpt":{"fallbacks":7}},)"
      R"("aliases":{"fast":{"fallbacks":["backup"]},"smart":{"max_attempts":2}}})");
  struct Case {
    const char* route;
    std::vector<std::string> want;
  };
  // Users come back with routes ahead of aliases, in wording that the router shows to the client
  // as it is.
  const std::vector<Case> cases = {
      {"backup",
       {"recovery of route main", "recovery of route openrouter", "recovery of alias fast"}},
      {"main", {"recovery of route backup"}},  // main's own "main:other" goes with it
      {"gpt", {}},
      {"nope", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    EXPECT_EQ(FallbackUsers(s, c.route), c.want);
  }
}

// The function returns new section text and leaves the config alone; saving the text is up to the
// caller. No value means there is nothing to save.
TEST(SettingsTest, WithoutRouteOverride) {
  config::Config cfg = testConfig();
  EXPECT_EQ(WithoutRouteOverride(cfg, "main"), std::nullopt);  // no section
  cfg.sections[std::string(kSectionName)] = std::make_shared<const std::string>(
      R"({"max_attempts":3,"routes":{"main":{"max_attempts":2},"backup":{"fallbacks":["main"]}}})");
  auto out = WithoutRouteOverride(cfg, "main");
  ASSERT_TRUE(out.has_value());
  const Settings s = parseOK(*out);
  // The rest of the section survives. The backup override stays too, although its fallback list
  // names main: just the override stored under the given name is taken out.
  EXPECT_EQ(s.policy.max_attempts, 3);
  EXPECT_EQ(s.routes.count("main"), 0u);
  EXPECT_EQ(s.routes.count("backup"), 1u);
  EXPECT_EQ(WithoutRouteOverride(cfg, "gpt"), std::nullopt);
  // A section that does not read is left alone.
  cfg.sections[std::string(kSectionName)] =
      std::make_shared<const std::string>(R"({"routes":{"main":{}},"max_attempts":"x"})");
  EXPECT_EQ(WithoutRouteOverride(cfg, "main"), std::nullopt);
}

// Validate stops at the first problem, so the order of its checks is part of the contract. With 11
// attempts and a budget of -1, the attempts are reported. Overrides are checked in name order,
// which is why backup is reported although main is written first.
TEST(SettingsValidateTest, FirstErrorWins) {
  const config::Config cfg = testConfig();
  struct Case {
    const char* name;
    const char* raw;
    const char* error;  // "" when valid
  };
  // Bounds are inclusive: 720 hours pass and 600001 ms do not. Overrides are judged after merging,
  // so a max_ms of 100 fails against the inherited base of 500. Each fallback is checked before
  // the list's length, so nine entries on a missing route report the route. Duplicates are
  // compared as written, so "backup" and " backup " may stand together. For an alias whose route
  // is missing, the fallback checks are skipped but 99 attempts are still refused.
  const std::vector<Case> cases = {
      {"defaults", "{}", ""},
      {"zero budget is valid", R"({"time_budget_ms":0})", ""},
      {"attempts", R"({"max_attempts":0})", "max_attempts must be between 1 and 10"},
      {"attempts before budget", R"({"max_attempts":11,"time_budget_ms":-1})",
       "max_attempts must be between 1 and 10"},
      {"budget", R"({"time_budget_ms":600001})", "time_budget_ms must be between 0 and 600000"},
      {"base", R"({"backoff":{"base_ms":60001,"max_ms":70000}})",
       "backoff.base_ms must be between 0 and 60000"},
      {"max below base", R"({"backoff":{"base_ms":600,"max_ms":500}})",
       "backoff.max_ms must be between backoff.base_ms and 120000"},
      {"jitter", R"({"backoff":{"jitter":1.01}})", "backoff.jitter must be between 0 and 1"},
      {"retries", R"({"backoff":{"retries":6}})", "backoff.retries must be between 0 and 5"},
      {"fill", R"({"max_tokens_guard":{"fill_missing":"Auto"}})",
       R"(max_tokens_guard.fill_missing must be "auto", "always" or "never")"},
      {"default tokens, guard off",
       R"({"max_tokens_guard":{"enabled":false,"default_max_tokens":0}})",
       "max_tokens_guard.default_max_tokens must be between 1 and 1000000"},
      {"margin", R"({"max_tokens_guard":{"safety_margin_tokens":100001}})",
       "max_tokens_guard.safety_margin_tokens must be between 0 and 100000"},
      {"keep", R"({"emergency_prune":{"enabled":false,"keep_threshold":-0.1}})",
       "emergency_prune.keep_threshold must be between 0 and 1"},
      {"ttl", R"({"catalog_ttl_hours":0.5})", "catalog_ttl_hours must be between 1 and 720"},
      {"ttl top", R"({"catalog_ttl_hours":720})", ""},
      {"empty model id", R"({"models":{" ":{}}})", "models: empty model id"},
      {"model window", R"({"models":{"m":{"context_window":100000001}}})",
       "models[m]: context_window must be between 0 and 100000000"},
      {"model max equal to window",
       R"({"models":{"m":{"context_window":10,"max_output_tokens":10}}})", ""},
      {"model max above window", R"({"models":{"m":{"context_window":10,"max_output_tokens":11}}})",
       "models[m]: max_output_tokens must not exceed context_window"},
      {"unknown route, valid override", R"({"routes":{"nope":{}}})",
       "routes[nope]: route does not exist"},
      {"route override not an object", R"({"routes":{"main":[1]}})",
       "routes[main]: must be an object"},
      {"unknown member", R"({"routes":{"main":{"backoff":{"retry":1}}}})",
       R"(routes[main]: json: unknown field "retry")"},
      {"wrong type", R"({"routes":{"main":{"max_attempts":"3"}}})",
       "routes[main]: json: cannot unmarshal string"},
      {"override policy", R"({"routes":{"main":{"backoff":{"max_ms":100}}}})",
       "routes[main]: backoff.max_ms must be between backoff.base_ms and 120000"},
      {"override limits", R"({"routes":{"main":{"max_output_tokens":-1}}})",
       "routes[main]: max_output_tokens must be between 0 and 100000000"},
      {"routes in order", R"({"routes":{"main":{"max_attempts":0},"backup":{"max_attempts":0}}})",
       "routes[backup]: max_attempts must be between 1 and 10"},
      {"same route, other model", R"({"routes":{"main":{"fallbacks":["main:other-model"]}}})", ""},
      {"self", R"({"routes":{"main":{"fallbacks":["backup","main"]}}})",
       "routes[main]: fallbacks: a route cannot fall back to itself"},
      {"empty route name", R"({"routes":{"main":{"fallbacks":[" :m"]}}})",
       "routes[main]: fallbacks: empty route name"},
      {"missing route", R"({"routes":{"main":{"fallbacks":["gone:m"]}}})",
       R"(routes[main]: fallbacks: route "gone" does not exist)"},
      {"twice", R"({"routes":{"main":{"fallbacks":["backup","openrouter","backup"]}}})",
       R"(routes[main]: fallbacks: "backup" is listed twice)"},
      {"white space is not twice", R"({"routes":{"main":{"fallbacks":["backup"," backup "]}}})",
       ""},
      {"protocols", R"({"routes":{"main":{"fallbacks":["gpt"]}}})",
       "routes[main]: fallbacks: route \"gpt\" speaks openai-chat / openai-responses, not "
       "anthropic-messages (no translation between protocols)"},
      {"nine",
       R"({"routes":{"main":{"fallbacks":["a:1","a:2","a:3","a:4","a:5","a:6","a:7",)"
       R"("a:8","a:9"]}}})",
       R"(routes[main]: fallbacks: route "a" does not exist)"},
      {"nine valid",
       R"({"routes":{"main":{"fallbacks":["main:1","main:2","main:3","main:4","main:5",)"
       R"("main:6","main:7","main:8","backup"]}}})",
       "routes[main]: at most 8 fallbacks"},
      {"unknown alias", R"({"aliases":{"slow":{}}})", "aliases[slow]: alias does not exist"},
      {"alias self", R"({"aliases":{"smart":{"fallbacks":["gpt"]}}})",
       "aliases[smart]: fallbacks: a route cannot fall back to itself"},
      {"alias protocols", R"({"aliases":{"fast":{"fallbacks":["gpt:x"]}}})",
       "aliases[fast]: fallbacks: route \"gpt\" speaks openai-chat / openai-responses, not "
       "anthropic-messages (no translation between protocols)"},
      {"alias of a missing route skips fallbacks",
       R"({"aliases":{"ghost":{"fallbacks":["ghost","ghost"]}}})", ""},
      {"alias policy still checked", R"({"aliases":{"ghost":{"max_attempts":99}}})",
       "aliases[ghost]: max_attempts must be between 1 and 10"},
      {"routes before aliases", R"({"aliases":{"slow":{}},"routes":{"nope":{}}})",
       "routes[nope]: route does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row must get through Parse, even the invalid ones, so that the error seen below comes
    // from Validate.
    Settings s = parseOK(c.raw);
    auto r = s.Validate(cfg);
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, Code::kInvalid);
      // Messages that pass on a JSON decoding error are compared by their beginning, since the
      // decoder adds more text after it. rfind with position 0 can match at the start alone.
      if (std::string_view(c.error).find("json:") != std::string_view::npos) {
        EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << r.error().message;
      } else {
        EXPECT_EQ(r.error().message, c.error);
      }
    }
  }
}

TEST(SettingsValidateTest, OverrideIsDecodedOverGlobalPolicy) {
  // The global base 3000 makes an override's max_ms 2000 invalid though the override alone is
  // fine with the default base.
  auto o = StrictOverride(R"({"backoff":{"max_ms":2000},"Fallbacks":["x"]})",
                          parseOK(R"({"backoff":{"base_ms":3000,"max_ms":9000}})").policy);
  // StrictOverride merges and decodes but does not check ranges: it returns base 3000 and max 2000
  // together without an error, and refusing that pair is left to validation.
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_EQ(o->policy.backoff.base_ms, 3000);
  EXPECT_EQ(o->policy.backoff.max_ms, 2000);
  EXPECT_EQ(o->fallbacks, std::vector<std::string>{"x"});
  // A null section means defaults to Parse, but a null override is refused here like any other
  // value that is not an object.
  EXPECT_EQ(StrictOverride("null", Policy{}).error().message, "must be an object");
}

}  // namespace
}  // namespace zuvo::resilience
