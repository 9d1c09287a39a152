/*
 * Checks how the decisions section of the config is parsed, validated, merged, encoded and turned
 * into the backend that serves a model. The direct tests pass JSON through ParseSettings or a
 * Config built by configWith, then compare exact error texts and resolved fields. Parsing and
 * validation are separate steps: settings can parse and still fail Validate, and the tests rely on
 * both. The name "economy" stands for the config's own selector, so it can be a target but not a
 * configured backend name. The last test drives the same rules through the HTTP settings route,
 * using the shared harness.
 */
#include "decisions/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "decisions/testing.h"

namespace zuvo::decisions {
namespace {

using ::testing::HasSubstr;

// Builds a default config with a known economy selector and `section` stored as the raw decisions
// text. The text is not parsed here, so a test can also store an empty or broken section and see
// how the readers cope.
config::Config configWith(std::string_view section) {
  config::Config cfg = config::Default();
  cfg.selector =
      config::Selector{.backend = "qox", .base_url = "https://sel.example/", .token = "t"};
  cfg.sections[std::string(kSection)] = std::make_shared<const std::string>(section);
  return cfg;
}

// Each case must parse first, so a failure here comes from Validate and not from the JSON reader.
// The texts are compared whole because they tell the user which backend, model or field to
// correct.
TEST(DecisionSettingsTest, ValidationMessages) {
  struct Case {
    const char* name;
    const char* section;
    const char* error;  // "" when valid
  };
  // Cases differ from a valid section in the one thing their name states, so that the expected
  // message is the one reported. Model cases can map to "economy" without listing any backends, as
  // that target exists without being configured. A pattern needs some text before a single final
  // '*': "a*" passes, while "*", "a**", "*a" and "a*b" do not. A name of spaces alone fails, but "
  // a" is accepted.
  const Case cases[] = {
      {"valid", R"({"backends":{"a":{"base_url":"http://x","auth":"key"}},"models":{"a*":"a"}})",
       ""},
      {"bad name", R"({"backends":{"-a":{"base_url":"http://x","auth":"key"}}})",
       "backend name \"-a\": use letters, digits, '.', '_' or '-' (at most 64)"},
      {"reserved", R"({"backends":{"economy":{"base_url":"http://x","auth":"key"}}})",
       "backend name \"economy\" is reserved for the economy-model selector"},
      {"no url", R"({"backends":{"a":{"base_url":"ftp://x","auth":"key"}}})",
       "backend \"a\": base_url must be an http(s) URL"},
      {"empty port", R"({"backends":{"a":{"base_url":"http://127.0.0.1:","auth":"key"}}})",
       "backend \"a\": base_url must be an http(s) URL"},
      {"port 0", R"({"backends":{"a":{"base_url":"http://127.0.0.1:0/v1","auth":"key"}}})",
       "backend \"a\": base_url must be an http(s) URL"},
      {"query", R"({"backends":{"a":{"base_url":"http://x/?q=1","auth":"key"}}})",
       "backend \"a\": base_url must not carry a query or fragment"},
      {"auth", R"({"backends":{"a":{"base_url":"http://x"}}})",
       "backend \"a\": auth must be \"key\" or \"passthrough\""},
      {"passthrough token",
       R"({"backends":{"a":{"base_url":"http://x","auth":"passthrough","token_env":"T"}}})",
       "backend \"a\": a passthrough backend forwards the client's credentials and takes no token"},
      {"env", R"({"backends":{"a":{"base_url":"http://x","auth":"key","token_env":"1X"}}})",
       "backend \"a\": token_env \"1X\" is not an environment variable name"},
      {"token break", R"({"backends":{"a":{"base_url":"http://x","auth":"key","token":"a\nb"}}})",
       "backend \"a\": token contains a line break"},
      {"provider", R"({"backends":{"a":{"base_url":"http://x","auth":"key","provider":"a b"}}})",
       "backend \"a\": provider \"a b\" is not a valid name"},
      {"default", R"({"default_backend":"nope"})", "default_backend \"nope\" is not a backend"},
      {"lone star", R"({"models":{"*":"economy"}})",
       "model \"*\": use an exact name or a prefix ending in '*'"},
      {"inner star", R"({"models":{"a*b":"economy"}})",
       "model \"a*b\": use an exact name or a prefix ending in '*'"},
      {"two stars", R"({"models":{"a**":"economy"}})",
       "model \"a**\": use an exact name or a prefix ending in '*'"},
      {"leading star", R"({"models":{"*a":"economy"}})",
       "model \"*a\": use an exact name or a prefix ending in '*'"},
      {"spaces", R"({"models":{"  ":"economy"}})",
       "model \"  \": use an exact name or a prefix ending in '*'"},
      {"leading space ok", R"({"models":{" a":"economy","a*":"economy"}})", ""},
      {"model target", R"({"models":{"m":"b"}})",
       "model \"m\" maps to \"b\", which is not a backend"},
      {"rate", R"({"mirror":{"backend":"economy","sample_rate":1.5}})",
       "mirror.sample_rate must be between 0 and 1"},
      {"mirror backend required", R"({"mirror":{"backend":"","sample_rate":0.5}})",
       "mirror.backend is required when mirror.sample_rate > 0"},
      {"mirror unknown", R"({"mirror":{"backend":"x","sample_rate":0.5}})",
       "mirror.backend \"x\" is not a backend"},
      {"mirror passthrough",
       R"({"backends":{"p":{"base_url":"http://x","auth":"passthrough"}},"mirror":{"backend":"p",)"
       R"("sample_rate":1}})",
       "mirror.backend \"p\" forwards the client's own credentials (auth passthrough); a mirror "
       "needs a backend with auth \"key\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ParseSettings(c.section);
    // ASSERT leaves the test here on a parse failure, because the next line dereferences the
    // result.
    ASSERT_TRUE(s) << s.error().message;
    auto v = s->Validate();
    if (*c.error == '\0') {
      EXPECT_TRUE(v) << v.error().message;
    } else {
      // The error may be read only once validation is known to have failed, hence ASSERT before
      // the comparison.
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message, c.error);
    }
  }
  // One character over the limit of 64. The Settings value is filled in directly, which shows that
  // the limit is enforced by Validate itself and does not depend on the text having come through
  // ParseSettings.
  std::string long_name(65, 'a');
  Settings s;
  s.backends[long_name] = Backend{.base_url = "http://x", .auth = "key"};
  EXPECT_THAT(s.Validate().error().message, HasSubstr("(at most 64)"));
}

// Covers the order of choice: an exact model name beats a prefix, a longer prefix beats a shorter
// one, and the default backend takes what is left. The reason string names the rule that matched.
TEST(DecisionSettingsTest, ResolvePicksExactThenLongestPrefixThenDefault) {
  // The patterns overlap on purpose. "gpt-4o-mini" fits all three entries and must go to "c" by
  // its exact name; "gpt-4o-2024" fits both prefixes and must go to "b" through the longer
  // "gpt-4o*"; "gpt-4.1" fits only "gpt-4*" and goes to "a".
  config::Config cfg = configWith(R"({"backends":{
      "a":{"base_url":"http://a","auth":"key"},"b":{"base_url":"http://b","auth":"key"},
      "c":{"base_url":"http://c","auth":"key"},"d":{"base_url":"http://d","auth":"key"}},
      "default_backend":"d","models":{"gpt-4*":"a","gpt-4o*":"b","gpt-4o-mini":"c"}})");
  auto s = SettingsFrom(cfg);
  ASSERT_TRUE(s) << s.error().message;
  struct Case {
    const char* model;
    const char* backend;
    const char* reason;
  };
  const Case cases[] = {
      {"gpt-4o-mini", "c", "model \"gpt-4o-mini\""},
      {"gpt-4o-2024", "b", "model prefix \"gpt-4o*\""},
      {"gpt-4.1", "a", "model prefix \"gpt-4*\""},
      {"claude", "d", "default backend"},
      {"", "d", "default backend"},
  };
  // The empty model name is a case too: it matches no entry and must fall to the default backend
  // without an error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    Resolution r = Resolve(*s, c.model, cfg);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.name, c.backend);
    EXPECT_EQ(r.reason, c.reason);
  }

  // With no backends and no default set, resolution falls back to the economy selector. Clearing
  // its base_url makes that choice unusable, and the result must then carry both the error and the
  // reason, so a caller can still tell how the backend was picked.
  config::Config empty = configWith("");
  empty.selector.base_url.clear();
  Resolution r = Resolve(Settings{}, "m", empty);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message,
            "decision backend \"economy\" has no base_url (set the economy model, or add a "
            "decisions backend)");
  EXPECT_EQ(r.reason, "default backend (the economy-model selector)");
}

// The economy backend is derived from cfg.selector: URL and token are taken over and auth is
// "key".
TEST(DecisionSettingsTest, EconomyAndProviders) {
  config::Config cfg = configWith("");
  Backend e = Economy(cfg);
  EXPECT_EQ(e.base_url, "https://sel.example/");
  EXPECT_EQ(e.token, "t");
  EXPECT_EQ(e.auth, "key");
  EXPECT_EQ(e.ProviderName(), "quenfold");
  // The provider follows the selector's backend kind, so changing that field changes the name on
  // the next call to Economy. A provider set on the backend itself wins, as "mine" shows.
  cfg.selector.backend = "open-zuvo-local";
  EXPECT_EQ(Economy(cfg).ProviderName(), "open-zuvo");
  EXPECT_EQ((Backend{.base_url = "http://x", .provider = "mine"}.ProviderName()), "mine");
}

// Covers turning a backend name into a selector that can be called: where its token comes from,
// which model it uses, and which backends are refused.
TEST(DecisionSettingsTest, SelectorForBackends) {
  // The last argument makes setenv replace a value already in the environment, so the test does
  // not depend on how it was started.
  setenv("ZUVO_DECISIONS_TEST_TOKEN", "from-env", 1);
  config::Config cfg = configWith(R"({"backends":{
      "local":{"base_url":"http://127.0.0.1:9","auth":"key","token":"x",
               "token_env":"ZUVO_DECISIONS_TEST_TOKEN"},
      "hosted":{"base_url":"http://h","auth":"key","provider":"quenfold"},
      "pass":{"base_url":"http://p","auth":"passthrough"}},
      "models":{"z-model":"local","a-model":"local","p*":"local"}})");
  auto local = SelectorFor("local", "", cfg);
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_EQ(local->selector.backend, "local");
  // "local" has both a stored token "x" and a token_env. The variable wins, and the selector gets
  // the resolved value with token_env emptied, so nothing later has to look it up again.
  EXPECT_EQ(local->selector.token, "from-env");
  EXPECT_EQ(local->selector.token_env, "");
  // No model was passed in, so one is taken from the models mapped to this backend. "a-model" is
  // expected although "z-model" is listed first in the JSON, and the pattern "p*" is no model name
  // that could be sent.
  EXPECT_EQ(local->selector.model, "a-model");
  EXPECT_EQ(local->provider, "open-zuvo");
  // No model maps to "hosted", so the model falls back to a default that depends on the provider:
  // "qox-latest" for "quenfold", and "Open-ZUVO-text" for backend "n", which names no provider.
  auto hosted = SelectorFor("hosted", "", cfg);
  ASSERT_TRUE(hosted);
  EXPECT_EQ(hosted->selector.model, "qox-latest");
  auto none = configWith(R"({"backends":{"n":{"base_url":"http://n","auth":"key"}}})");
  EXPECT_EQ(SelectorFor("n", "", none)->selector.model, "Open-ZUVO-text");

  // An empty backend name means the economy selector, and a model passed by the caller is used as
  // given.
  auto economy = SelectorFor("", "m2", cfg);
  ASSERT_TRUE(economy);
  EXPECT_EQ(economy->selector.model, "m2");
  EXPECT_EQ(economy->selector.backend, "qox");
  // The message lists the usable names in sorted order, with "economy" among them although it is
  // not in the section.
  EXPECT_EQ(SelectorFor("missing", "", cfg).error().message,
            "decisions backend \"missing\" does not exist (known: economy, hosted, local, pass)");
  // A passthrough backend relies on the client's own credentials, which a call made through a
  // selector does not have, so both SelectorFor and CheckBackend must refuse it.
  EXPECT_THAT(SelectorFor("pass", "", cfg).error().message,
              HasSubstr("forwards the client's own credentials (auth passthrough)"));
  EXPECT_TRUE(CheckBackend("economy", cfg));
  EXPECT_TRUE(CheckBackend("local", cfg));
  EXPECT_FALSE(CheckBackend("pass", cfg));
  // A section that cannot be parsed must still leave the economy backend listed.
  EXPECT_THAT(BackendNames(configWith("{bad")), ::testing::ElementsAre("economy"));
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run.
  unsetenv("ZUVO_DECISIONS_TEST_TOKEN");
}

// Covers how an edit is merged over stored settings. Clients are not shown tokens, so an edit that
// leaves the token out must keep the stored one, and removing it takes an explicit clear_token.
TEST(DecisionSettingsTest, MergeKeepsClearsAndDropsTokens) {
  Settings stored;
  stored.backends["a"] = Backend{.base_url = "http://a", .token = "secret", .auth = "key"};
  stored.backends["b"] = Backend{.base_url = "http://b", .token = "old", .auth = "key"};
  auto merged = MergeSettingsInput(R"({"backends":{
      "a":{"base_url":"  http://a2// ","auth":""},
      "b":{"base_url":"http://b","clear_token":true},
      "c":{"base_url":"http://c","auth":"passthrough","token":"dropped"}},
      "default_backend":"economy","mirror":{"backend":"","sample_rate":0}})",
                                   stored);
  ASSERT_TRUE(merged) << merged.error().message;
  EXPECT_EQ(merged->backends["a"].base_url, "http://a2");
  EXPECT_EQ(merged->backends["a"].auth, "key");
  EXPECT_EQ(merged->backends["a"].token, "secret");
  EXPECT_EQ(merged->backends["b"].token, "");
  EXPECT_EQ(merged->backends["c"].token, "");
  // "economy" is what an unset default means, so it is stored as empty. In the same way, a mirror
  // with no backend and rate 0 is stored as no mirror at all.
  EXPECT_EQ(merged->default_backend, "");
  EXPECT_FALSE(merged->mirror);
  // The input gave no auth for "b", so validation passes only if the stored "key" was kept.
  EXPECT_TRUE(merged->Validate());

  // Unknown fields are refused at the top level and inside nested objects, so a misspelt name such
  // as "rate" for "sample_rate" is reported and not silently ignored.
  auto unknown = MergeSettingsInput(R"({"backends":{},"extra":1})", stored);
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message, HasSubstr("invalid JSON: "));
  auto nested = MergeSettingsInput(R"({"mirror":{"backend":"a","rate":1}})", stored);
  EXPECT_FALSE(nested);
}

// Covers the two ways settings are written: EncodeSettings is the stored form, with tokens, and
// must read back to an equal value; SettingsViewJSON is the form for clients, without them.
TEST(DecisionSettingsTest, EncodeRoundTripsAndViewHidesTokens) {
  Settings s;
  s.backends["a"] = Backend{.base_url = "http://a", .token = "secret", .auth = "key"};
  s.models["m*"] = "a";
  s.mirror = Mirror{.backend = "a", .sample_rate = 0.25};
  s.log_internal = true;
  std::string text = EncodeSettings(s);
  // The exact text pins the field order and shows that unset members, here default_backend and the
  // backend's provider, are left out.
  EXPECT_EQ(
      text,
      R"({"backends":{"a":{"base_url":"http://a","token":"secret","auth":"key"}},)"
      R"("models":{"m*":"a"},"mirror":{"backend":"a","sample_rate":0.25},"log_internal":true})");
  auto back = ParseSettings(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);

  config::Config cfg = configWith("");
  std::string view = SettingsViewJSON(s, cfg, "");
  // The view puts the economy backend first and marks it implicit, replaces each token with
  // has_token, fills in the provider name, and writes the unset default as "economy".
  EXPECT_EQ(view,
            R"({"backends":[{"name":"economy","base_url":"https://sel.example/","auth":"key",)"
            R"("has_token":true,"provider":"quenfold","implicit":true},{"name":"a",)"
            R"("base_url":"http://a","auth":"key","has_token":true,"provider":"open-zuvo"}],)"
            R"("default_backend":"economy","models":{"m*":"a"},"mirror":{"backend":"a",)"
            R"("sample_rate":0.25},"log_internal":true})");
  EXPECT_EQ(view.find("secret"), std::string::npos);
}

using SettingsRouteTest = testing::DecisionsTest;

// Runs the settings through the HTTP route: a valid PUT, two refused ones, and a GET while the
// stored section is invalid.
TEST_F(SettingsRouteTest, PutThenGet) {
  auto put = Call("PUT", "/api/decisions/settings",
                  R"({"backends":{"b":{"base_url":"http://127.0.0.1:9/","token":"tok"}},)"
                  R"("default_backend":"economy","log_internal":true})");
  EXPECT_EQ(put.status, 200) << put.body;
  auto get = Call("GET", "/api/decisions/settings");
  EXPECT_EQ(get.status, 200);
  // PUT answers with the same view that GET gives, so a client need not read the settings again
  // after saving.
  EXPECT_EQ(get.body, put.body);
  // The PUT left auth out and ended the URL with a slash; the saved backend has auth "key" and no
  // slash.
  EXPECT_THAT(get.body, HasSubstr(R"("name":"b","base_url":"http://127.0.0.1:9","auth":"key")"));
  EXPECT_THAT(get.body, HasSubstr(R"("default_backend":"economy")"));
  // The closing quote is part of the search because "tok" alone would also match the "has_token"
  // member.
  EXPECT_EQ(get.body.find("tok\""), std::string::npos);
  auto s = d_->CurrentSettings();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->backends["b"].token, "tok");
  EXPECT_TRUE(s->LogInternal());

  auto reserved =
      Call("PUT", "/api/decisions/settings", R"({"backends":{"economy":{"base_url":"http://x"}}})");
  EXPECT_EQ(reserved.status, 400);
  EXPECT_THAT(reserved.body, HasSubstr("reserved for the economy-model selector"));
  auto bad = Call("PUT", "/api/decisions/settings", R"({"nope":1})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, HasSubstr("invalid JSON: "));

  // Writes the section straight into the config, past the checks of PUT. The text parses but its
  // URL is invalid, and GET must still answer 200 with the error in the body, so that the settings
  // can be seen and corrected.
  SetSettings(R"({"backends":{"x":{"base_url":"nope","auth":"key"}}})");
  auto broken = Call("GET", "/api/decisions/settings");
  EXPECT_EQ(broken.status, 200);
  EXPECT_THAT(broken.body, HasSubstr(R"("error":"decisions config: backend \"x\": base_url)"));
}

}  // namespace
}  // namespace zuvo::decisions
