/*
 * Checks the router section from JSON text to validated settings. Most tests feed text to
 * ParseSettings and then look at the resulting Settings, at the text MarshalSettings gives back,
 * or at the message from Validate. Validation runs against a small config with one Anthropic and
 * one OpenAI route, built by a shared helper. Messages and output are mostly compared as whole
 * strings, so a change of wording, key order or omission rule shows up here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "router/router.h"
#include "router/testing.h"

namespace zuvo::router {
namespace {

using ::testing::HasSubstr;

// Two routes with different protocols are enough to test unknown routes, protocol mismatches and
// branches that mix formats. "a" speaks anthropic-messages; "o" speaks both OpenAI protocols.
config::Config Routes() {
  config::Config cfg = config::Default();
  // Dropping the default routes makes "a" and "o" the only known names, so a case using "zz" does
  // not depend on what the defaults contain.
  cfg.routes.clear();
  cfg.routes["a"] = config::Route{.kind = "anthropic", .base_url = "http://x", .auth = "key"};
  cfg.routes["o"] = config::Route{.kind = "openai", .base_url = "http://y", .auth = "key"};
  cfg.active_route = "a";
  return cfg;
}

// A ttl_hours of 0 or below reads as 72 and a fraction is kept. An unknown member does no harm,
// but a wrong type fails the whole parse.
TEST(SettingsTest, ReadsOverDefaults) {
  struct Case {
    std::string name, raw;
    double ttl;
    bool ok;
  } cases[] = {
      {"empty", "", 72, true},
      {"ttl zero", R"({"ttl_hours":0})", 72, true},
      {"ttl negative", R"({"ttl_hours":-5})", 72, true},
      {"fractional", R"({"ttl_hours":1.5,"unknown":1})", 1.5, true},
      {"type error", R"({"sticky":"yes","ttl_hours":3})", 72, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    auto r = ParseSettings(c.raw, &s);
    EXPECT_EQ(r.has_value(), c.ok);
    // The type error case is the telling one: its text says 3, yet 72 is expected, because the
    // failed parse resets the output. Exact comparison works since 1.5 and 72 have exact double
    // values.
    EXPECT_EQ(s.ttl_hours, c.ttl);
    // No case that succeeds sets these two, so they must hold their defaults throughout, after the
    // failure too.
    EXPECT_TRUE(s.sticky);
    EXPECT_TRUE(s.background_bypass);
  }
}

// The first case spells known keys in mixed case at both levels and expects nothing back, so
// matching must ignore case. The last two show that text which is not an object gives an empty
// list and no error.
TEST(SettingsTest, IgnoredKeysNamed) {
  struct Case {
    const char* name;
    const char* raw;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"known keys, any case",
       R"({"Sticky": true, "TTL_HOURS": 1, "rules": [{"NAME": "r", "When": {}}],
           "Aliases": [{"Name": "a", "ROUTE": "x", "model": "m", "description": "d"}],
           "routes": {}})",
       {}},
      {"misspelt section key", R"({"alias": [], "ttl": 3})", {"alias", "ttl"}},
      {"alias key",
       R"({"aliases": [{"name": "a"}, {"name": "b", "modle": "m"}]})",
       {"aliases[1].modle"}},
      {"rule key", R"({"rules": [{"name": "r", "wehn": {}}]})", {"rules[0].wehn"}},
      {"not an object", "[]", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Vectors compare in order, so for the misspelt section keys "alias" has to come before "ttl",
    // as in the text.
    EXPECT_EQ(IgnoredKeys(c.raw), c.want);
  }
}

// The rule and the alias are valid and come before the bad "sticky", so they may already be
// decoded when the error is found. Both lists must still end up empty.
TEST(SettingsTest, TypeErrorDropsRulesAndAliases) {
  Settings s;
  auto r =
      ParseSettings(R"({"rules":[{"name":"x","enabled":true,"route":"a"}],"aliases":[{"name":"m",)"
                    R"("route":"a"}],"sticky":1})",
                    &s);
  EXPECT_FALSE(r);
  EXPECT_TRUE(s.rules.empty());
  EXPECT_TRUE(s.aliases.empty());
}

// Null is accepted for the list, and writing turns it into [], so a reader of the saved text finds
// an array.
TEST(SettingsTest, NullRulesWrittenAsEmptyArray) {
  Settings s;
  ASSERT_TRUE(ParseSettings(R"({"rules":null})", &s));
  // This also fixes the key order, the form 72 without a decimal point, and the absence of empty
  // aliases and routes.
  EXPECT_EQ(MarshalSettings(s),
            R"({"sticky":true,"ttl_hours":72,"background_bypass":true,"rules":[]})");
}

// Values that look empty but carry meaning have to survive: has_tools false, a branch value of 0
// and a next_rule else. Members never given, such as the rule's route or the branch's label, must
// not appear in the output.
TEST(SettingsTest, RoundTripKeepsOmissionRules) {
  const std::string raw =
      R"({"sticky":false,"ttl_hours":1.5,"background_bypass":true,"rules":[{"name":"r",)"
      R"("enabled":true,"kind":"decision","when":{"has_tools":false,"headers":[{"name":"X-A",)"
      R"("contains":"b"}]},"question":{"type":"score","instructions":"i","criteria":["a","b"]},)"
      R"("inputs":{"facts":["goal"],"goal_turns":2},"branches":[{"when":{"op":"\u003e=",)"
      R"("value":0},"then":{"route":"a"}}],"else":{"next_rule":true},)"
      R"("evaluate":"when_context_over","context_over_tokens":5}],"aliases":[{"name":"m",)"
      R"("route":"a","model":"x"}],"routes":{"a":{"description":"d"}}})";
  Settings s;
  ASSERT_TRUE(ParseSettings(raw, &s));
  EXPECT_EQ(MarshalSettings(s), raw);
}

// Covers the object form and the refused string form; the array form is used in the round-trip
// test.
TEST(SettingsTest, CriteriaForms) {
  Settings s;
  ASSERT_TRUE(ParseSettings(
      R"({"rules":[{"name":"r","question":{"type":"choice","instructions":"i","criteria": )"
      R"({"b":"x","a":"y"}}}]})",
      &s));
  ASSERT_TRUE(s.rules[0].question->criteria->choices);
  // "b" comes first in the text, but choices is a sorted map, so "a" is the first entry.
  EXPECT_EQ(s.rules[0].question->criteria->choices->begin()->first, "a");
  auto bad = ParseSettings(
      R"({"rules":[{"name":"r","question":{"type":"choice","instructions":"i","criteria":"x"}}]})",
      &s);
  ASSERT_FALSE(bad);
  // The message is expected bare, without the path of the member that failed.
  EXPECT_EQ(bad.error().message, "criteria must be an object (choice) or an array (score)");
}

// `raw` must be text that ParseSettings accepts, since the test stops at a parse failure. `error`
// is the complete message, not a part of it.
struct ValidateCase {
  std::string name;
  std::string raw;
  std::string error;  // "" passes
};

TEST(SettingsTest, Validate) {
  // A valid two-label question shared by the decision cases, so that the part each case adds is
  // the only thing Validate can object to.
  const std::string q =
      R"("question":{"type":"choice","instructions":"pick","criteria":{"x":"1","y":"2"}})";
  // Limits are tested on both sides where it matters: a timeout_ms of 10000 passes and 10001
  // fails, an alias of 128 characters passes and 129 fails. In the score case a legend of four
  // entries has indexes 0 to 3, and 1.5 is refused because it lies in that range but is no index.
  ValidateCase cases[] = {
      {"blank name", R"({"rules":[{"name":"  ","route":"a"}]})", "rule 1 needs a name"},
      {"duplicate", R"({"rules":[{"name":"r","route":"a"},{"name":"r","route":"a"}]})",
       R"(rule "r": duplicate name)"},
      {"protocol", R"({"rules":[{"name":"r","route":"a","when":{"protocol":"x"}}]})",
       R"(rule "r": protocol must be "anthropic-messages", "openai-chat", )"
       R"("openai-responses" or "openai")"},
      {"auto timeout -1", R"({"rules":[{"name":"r","kind":"auto","timeout_ms":-1}]})",
       R"(rule "r": timeout_ms must be between 0 and 10000)"},
      {"auto timeout 10001", R"({"rules":[{"name":"r","kind":"auto","timeout_ms":10001}]})",
       R"(rule "r": timeout_ms must be between 0 and 10000)"},
      {"auto timeout 10000", R"({"rules":[{"name":"r","kind":"auto","timeout_ms":10000}]})", ""},
      {"auto override", R"({"rules":[{"name":"r","kind":"auto","override_sticky":true}]})",
       R"(rule "r": an auto rule only runs at conversation start, so it cannot )"
       R"(override stickiness)"},
      {"auto candidate", R"({"rules":[{"name":"r","kind":"auto","candidates":["zz"]}]})",
       R"(rule "r": unknown candidate route "zz")"},
      {"unknown route", R"({"rules":[{"name":"r"}]})", R"(rule "r": unknown route "")"},
      {"capital kind", R"({"rules":[{"name":"r","kind":"Match","route":"a"}]})",
       R"(rule "r": kind must be "match", "auto" or "decision")"},
      {"openai on openai", R"({"rules":[{"name":"r","route":"o","when":{"protocol":"openai"}}]})",
       ""},
      {"openai on anthropic",
       R"({"rules":[{"name":"r","route":"a","when":{"protocol":"openai"}}]})",
       R"(rule "r": route "a" speaks anthropic-messages, but the rule only matches openai )"
       R"(requests. The gateway does not translate between protocols)"},
      {"decision keys on match",
       R"({"rules":[{"name":"r","route":"a","evaluate":"every_request"}]})",
       R"(rule "r": question, branches, else and evaluate only apply to decision rules)"},
      {"bad regex", R"({"rules":[{"name":"r","route":"a","when":{"model":"("}}]})",
       R"(rule "r": model regex: missing ): ()"},
      {"negative limit", R"({"rules":[{"name":"r","route":"a","when":{"max_tokens_lte":-1}}]})",
       R"(rule "r": token limits cannot be negative)"},
      {"header name", R"({"rules":[{"name":"r","route":"a","when":{"headers":[{"name":" "}]}}]})",
       R"(rule "r": header condition needs a name)"},
      {"ttl", R"({"ttl_hours":-1})", ""},  // read as 72
      {"alias chars", R"({"aliases":[{"name":"a/b@c:d","route":"a"}]})", ""},
      {"alias dash", R"({"aliases":[{"name":"-x","route":"a"}]})",
       R"(alias 1: name "-x": letters, digits and . _ : / @ - (max 128))"},
      {"alias blank", R"({"aliases":[{"name":"a b","route":"a"}]})",
       R"(alias 1: name "a b": letters, digits and . _ : / @ - (max 128))"},
      {"alias 128", R"({"aliases":[{"name":")" + std::string(128, 'm') + R"(","route":"a"}]})", ""},
      {"alias 129", R"({"aliases":[{"name":")" + std::string(129, 'm') + R"(","route":"a"}]})",
       "alias 1: name \"" + std::string(129, 'm') +
           "\": letters, digits and . _ : / @ - (max 128)"},
      {"alias dup", R"({"aliases":[{"name":"m","route":"a"},{"name":"m","route":"a"}]})",
       R"(alias "m": duplicate name)"},
      {"alias route", R"({"aliases":[{"name":"m","route":"zz"}]})",
       R"(alias "m": unknown route "zz")"},
      {"decision ok",
       R"({"rules":[{"name":"d","kind":"decision",)" + q +
           R"(,"branches":[{"when":{"equals":"x"},"then":{"route":"a"}}],"else":{}}]})",
       ""},
      {"decision no branch target",
       R"({"rules":[{"name":"d","kind":"decision",)" + q +
           R"(,"branches":[{"label":"code","when":{"equals":"x"},"then":{}}]}]})",
       R"(rule "d": branch 1 (code) needs a route or an alias)"},
      {"decision one label",
       R"({"rules":[{"name":"d","kind":"decision","question":{"type":"choice","instructions":"i",)"
       R"("criteria":{"x":"1"}}}]})",
       R"(rule "d": a choice question needs criteria: an object of at least two labels and their )"
       R"(descriptions)"},
      {"noul empty array",
       R"({"rules":[{"name":"d","kind":"decision","question":{"type":"noul","instructions":"i",)"
       R"("criteria":[]}}]})",
       R"(rule "d": a noul question takes no criteria)"},
      {"goal turns",
       R"({"rules":[{"name":"d","kind":"decision",)" + q + R"(,"inputs":{"goal_turns":11}}]})",
       R"(rule "d": goal_turns must be between 0 and 10)"},
      {"credential header",
       R"({"rules":[{"name":"d","kind":"decision",)" + q +
           R"(,"inputs":{"headers":[" X-Zuvo-Key "]}}]})",
       R"(rule "d": header " X-Zuvo-Key " carries credentials and is never sent to a )"
       R"(decision model)"},
      {"score value",
       R"({"rules":[{"name":"d","kind":"decision","question":{"type":"score","instructions":"i",)"
       R"("criteria":["a","b","c","d"]},"branches":[{"when":{"op":">=","value":1.5},)"
       R"("then":{"route":"a"}}]}]})",
       R"(rule "d": branch 1: value must be a legend index from 0 to 3)"},
      {"alias with model",
       R"({"aliases":[{"name":"m","route":"a"}],"rules":[{"name":"d","kind":"decision",)" + q +
           R"(,"branches":[{"when":{"equals":"x"},"then":{"alias":"m","model":"q"}}]}]})",
       R"(rule "d": branch 1: an alias already names its model)"},
      {"else both",
       R"({"rules":[{"name":"d","kind":"decision",)" + q +
           R"(,"branches":[{"when":{"equals":"x"},"then":{"route":"a"}}],"else":{"next_rule":true,)"
           R"("route":"a"}}]})",
       R"(rule "d": else is either next_rule or a target, not both)"},
      {"mixed protocols",
       R"({"rules":[{"name":"d","kind":"decision",)" + q +
           R"(,"branches":[{"when":{"equals":"x"},"then":{"route":"o"}},{"when":{"equals":"y"},)"
           R"("then":{"route":"a"}}]}]})",
       R"(rule "d": branch 2 sends to route "a", which speaks anthropic-messages, but branch 1 )"
       R"(sends to route "o", which speaks openai-chat / openai-responses. An Anthropic-format )"
       R"(request can't go to an OpenAI-format route (the gateway does not translate between )"
       R"(protocols): use targets of one format, or one rule per format with when.protocol)"},
      {"evaluate over",
       R"({"rules":[{"name":"d","kind":"decision",)" + q + R"(,"evaluate":"when_context_over"}]})",
       R"(rule "d": evaluate "when_context_over" needs context_over_tokens > 0)"},
  };
  config::Config cfg = Routes();
  for (const ValidateCase& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    // Parsing has to succeed so that a refusal can only come from Validate. An ASSERT leaves the
    // whole test function, so a failure here also skips the cases after it.
    ASSERT_TRUE(ParseSettings(c.raw, &s));
    auto r = s.Validate(cfg);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

// The value is set directly because ParseSettings would turn -1 into 72 before Validate saw it,
// which is what the "ttl" case above passes on. Settings built in code get no such repair and must
// be refused.
TEST(SettingsTest, NegativeTTLRefusedWhenWritten) {
  Settings s;
  s.ttl_hours = -1;
  auto r = s.Validate(Routes());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "ttl_hours cannot be negative");
}

// 64 characters is the longest name allowed. The dot is refused in first place but accepted
// further on.
TEST(SettingsTest, RouteNames) {
  EXPECT_TRUE(ValidRouteName(std::string(64, 'r')));
  EXPECT_FALSE(ValidRouteName(std::string(65, 'r')));
  EXPECT_FALSE(ValidRouteName(".x"));
  EXPECT_TRUE(ValidRouteName("a.b_c-d"));
}

// A template used as it comes must decode cleanly and then fail only because its targets are not
// filled in. That way someone who saves it unchanged is told which branch needs a route.
TEST(SettingsTest, TemplatesSavedUnchangedFailAtFirstBranch) {
  auto doc = json::Parse(RuleTemplatesJSON());
  ASSERT_TRUE(doc);
  json::Value tpl = doc->Root()[0];
  EXPECT_EQ(tpl["id"].Str(), "task-type");
  // Raw gives the source text, so this checks that "chat" is the first label as written. The seven
  // characters are the brace, the two quotes and the four letters.
  EXPECT_EQ(tpl["rule"]["question"]["criteria"].Raw().substr(0, 7), R"({"chat")");
  EXPECT_EQ(tpl["rule"]["else"].Raw(), R"({"next_rule":true})");
  EXPECT_EQ(tpl["rule"]["branches"][0]["then"].Raw(), "{}");
  // Strict decoding makes a misspelt or outdated member in the template fail here.
  auto rule = DecodeRule(tpl["rule"], true);
  ASSERT_TRUE(rule);
  Settings s;
  s.rules = {*rule};
  auto r = s.Validate(Routes());
  ASSERT_FALSE(r);
  // Reaching this message means the name, question and criteria passed; the first branch's empty
  // "then" is what stops it.
  EXPECT_EQ(r.error().message, R"(rule "task type": branch 1 (code) needs a route or an alias)");
  // Two calls must give the same text.
  EXPECT_EQ(RuleTemplatesJSON(), RuleTemplatesJSON());
  EXPECT_THAT(std::string(doc->Root()[2]["slots"][0]["hint"].Str()),
              HasSubstr("a local route, e.g. "));
}

}  // namespace
}  // namespace zuvo::router
