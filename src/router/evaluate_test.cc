/*
 * Checks how a request becomes a routing decision, from rounding a pin lifetime up to complete
 * evaluations. The table tests call the internal helpers directly with hand-filled values. The
 * RouterTest cases install a JSON router section, often script the selector's reply, then read the
 * decision, the pin action and the per-rule trace. Evaluate only reports what it would do to a
 * pin, while Route applies it, and Commit applies an evaluation made earlier. Pins outlive a
 * single call, so within a test the order of Put, Evaluate, Route and Commit decides what the next
 * call sees.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "base/text.h"
#include "router/internal.h"
#include "router/router.h"
#include "router/testing.h"

namespace zuvo::router {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RouterTest;
using ::testing::StartsWith;

// Sets only the conversation, the route and a filler reason, leaving model and rule at their
// defaults. An empty route is meaningful: it pins the conversation to whatever route is active.
// The filler never shows up in expected texts, because a sticky decision words its own reason.
Assignment Pin(std::string id, std::string route, std::string reason = std::string(1, 'x')) {
  Assignment a;
  a.conversation_id = std::move(id);
  a.route = std::move(route);
  a.reason = std::move(reason);
  return a;
}

// Reduces a trace to its result words in order, so a test can check the fate of the whole rule
// list in one comparison.
std::vector<std::string> results(const Evaluation& e) {
  std::vector<std::string> out;
  for (const auto& t : e.trace) out.push_back(t.result);
  return out;
}

// Leaves min, max and the label fields unset, so the branch is judged by op and value alone.
BranchWhen compare(std::string op, double value) {
  BranchWhen w;
  w.op = std::move(op);
  w.value = value;
  return w;
}
// Both bounds count as inside: the table below expects index 3 to pass between(2, 3).
BranchWhen between(double min, double max) {
  BranchWhen w;
  w.op = "between";
  w.min = min;
  w.max = max;
  return w;
}
// A single label goes into equals and any other count into in, so the choice table exercises both
// ways of matching a label. An empty list would also land in in.
BranchWhen oneOf(std::vector<std::string> labels) {
  BranchWhen w;
  if (labels.size() == 1) {
    w.equals = labels[0];
  } else {
    w.in = std::move(labels);
  }
  return w;
}
// With a model the target prints as "b:m", without one just as "b"; the expected target strings in
// the tables rely on this.
Target route(std::string name, std::string model = "") {
  Target t;
  t.route = std::move(name);
  t.model = std::move(model);
  return t;
}
Target alias(std::string name) {
  Target t;
  t.alias = std::move(name);
  return t;
}

// Zero is the result that stands for no expiry, so a positive lifetime must never round down to
// it. Otherwise a very short setting would turn into a pin that lasts forever.
TEST(TTLNanosTest, PositiveHoursNeverMeanNoExpiry) {
  struct Case {
    const char* name;
    double hours;
    int64_t want;
  };
  // One hour is 3.6e12 ns, so 2e-13 hours comes to 0.72 ns and has to become 1 rather than 0. At
  // the other end 1e300 hours does not fit in an int64_t and is held at INT64_MAX. NaN gets that
  // same maximum, so it does not read as "never expires".
  const Case cases[] = {
      {"zero never expires", 0, 0},
      {"negative never expires", -5, 0},
      {"NaN bounded", std::numeric_limits<double>::quiet_NaN(), INT64_MAX},
      {"one hour", 1, 3600'000'000'000},
      {"below a nanosecond", 2e-13, 1},
      {"smallest positive double", std::numeric_limits<double>::denorm_min(), 1},
      {"huge saturates", 1e300, INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::TTLNanos(c.hours), c.want);
  }
}

// Runs one rule against one recorded answer per case. The first passing branch wins, then else,
// and with neither usable the outcome is fall_through, which reports branch -1 and no target.
TEST(ChooseOutcomeTest, FirstPassedBranchThenElseThenFallThrough) {
  // These branches leave index 4 uncovered on purpose: it is above 1, outside 2 to 3 and not equal
  // to 5. The cases using 4 therefore reach the else handling.
  const std::vector<Branch> score_branches = {{"low", compare("<=", 1), route("a")},
                                              {"mid", between(2, 3), route("b", "m")},
                                              {"top", compare("==", 5), alias("fast")}};
  const std::vector<Branch> choice_branches = {{"code", oneOf({"code"}), route("b")},
                                               {"talk", oneOf({"chat", "poem"}), route("a")}};
  // The two conditions meet at 0.5 without overlapping, so an answer of exactly 0.5 must take
  // "yes".
  const std::vector<Branch> noul_branches = {{"no", compare("<", 0.5), route("a")},
                                             {"yes", compare(">=", 0.5), route("b")}};
  const Target else_c = route("c");
  // An else that points to the next rule has to behave like a missing else, and so does a
  // default-constructed Target. All three end in fall_through with no target.
  Target next_rule;
  next_rule.next_rule = true;
  struct Case {
    // The type field decides which answer is read. The "other type" case fills in index, choice
    // and noul together and still expects no branch, although 0.3 would pass the "no" branch of a
    // noul question.
    std::string name;
    std::string type;
    std::optional<int64_t> index;
    std::string choice;
    std::optional<double> noul;
    // A non-empty error outranks the answer: index 0 would pass the "low" branch, yet both
    // failed-call cases skip the branches and go to else or fall through.
    std::string error;
    std::vector<Branch> branches;
    std::optional<Target> else_;
    std::string outcome;
    int64_t branch;
    std::string label;
    std::string target;  // "" for none
  };
  const std::vector<Case> cases = {
      {"first branch", "score", 0, "", {}, "", score_branches, else_c, "branch", 0, "low", "a"},
      {"between", "score", 3, "", {}, "", score_branches, else_c, "branch", 1, "mid", "b:m"},
      {"alias target",
       "score",
       5,
       "",
       {},
       "",
       score_branches,
       {},
       "branch",
       2,
       "top",
       "alias 'fast'"},
      {"no branch: else", "score", 4, "", {}, "", score_branches, else_c, "else", -1, "", "c"},
      {"no answer: else", "score", {}, "", {}, "", score_branches, else_c, "else", -1, "", "c"},
      {"no branch, no else",
       "score",
       4,
       "",
       {},
       "",
       score_branches,
       {},
       "fall_through",
       -1,
       "",
       ""},
      {"else is next rule",
       "score",
       4,
       "",
       {},
       "",
       score_branches,
       next_rule,
       "fall_through",
       -1,
       "",
       ""},
      {"else is empty",
       "score",
       4,
       "",
       {},
       "",
       score_branches,
       Target{},
       "fall_through",
       -1,
       "",
       ""},
      {"failed call passes no branch",
       "score",
       0,
       "",
       {},
       "timed out after 2s",
       score_branches,
       else_c,
       "else",
       -1,
       "",
       "c"},
      {"failed call, no else",
       "score",
       0,
       "",
       {},
       "the backend returned no score",
       score_branches,
       {},
       "fall_through",
       -1,
       "",
       ""},
      {"choice equals",
       "choice",
       {},
       "code",
       {},
       "",
       choice_branches,
       else_c,
       "branch",
       0,
       "code",
       "b"},
      {"choice in",
       "choice",
       {},
       "poem",
       {},
       "",
       choice_branches,
       else_c,
       "branch",
       1,
       "talk",
       "a"},
      {"choice in neither",
       "choice",
       {},
       "CODE",
       {},
       "",
       choice_branches,
       else_c,
       "else",
       -1,
       "",
       "c"},
      {"noul below", "noul", {}, "", 0.3, "", noul_branches, {}, "branch", 0, "no", "a"},
      {"noul at", "noul", {}, "", 0.5, "", noul_branches, {}, "branch", 1, "yes", "b"},
      {"other type", "other", 0, "code", 0.3, "", noul_branches, {}, "fall_through", -1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rule rule;
    rule.branches = c.branches;
    rule.else_ = c.else_;
    DecisionTrace t;
    t.question_type = c.type;
    t.index = c.index;
    t.choice = c.choice;
    t.noul = c.noul;
    t.error = c.error;
    internal::ChooseOutcome(rule, t);
    EXPECT_EQ(t.outcome, c.outcome);
    EXPECT_EQ(t.branch, c.branch);
    EXPECT_EQ(t.branch_label, c.label);
    // An unset target is compared as "", which keeps the check from dereferencing an empty
    // optional.
    EXPECT_EQ(t.target ? t.target->String() : "", c.target);
  }
}

// Covers the last step, where a rule's decision, an existing pin or the active route is turned
// into the final source, reason and pin action. A deciding rule beats a pin, and a pin beats the
// active route.
TEST(SettleTest, PinAndActiveRouteWhenNoRuleDecided) {
  Assignment full = Pin("c1", "b");
  full.model = "m";
  full.rule = "big";
  const Assignment bare = Pin("c1", "b");
  // The empty route makes this a pin on the active route. Settling on it gives source "sticky" and
  // action "use" but leaves ok false, since no specific route was chosen.
  const Assignment active = Pin("c1", "");
  struct Case {
    std::string name;
    bool sticky;
    std::string conversation;
    bool background;
    bool decided;
    std::optional<Assignment> pin;
    bool ok;
    std::string source;
    std::string action;
    std::string rule;
    std::string route;
    std::string reason;
  };
  const std::string kRuleReason = "rule 'r' matched: model x";
  // A pin is written only when stickiness is on, the conversation has an id and the request is not
  // background; failing one of these gives action "none" even when a rule decided. When all hold,
  // a deciding rule yields "create", or "replace" if a pin exists. Finding no rule also yields
  // "create", so the conversation stays on the active route from then on.
  const std::vector<Case> cases = {
      {"rule decides a new conversation",
       true,
       "c1",
       false,
       true,
       {},
       true,
       "rule",
       "create",
       "r",
       "a",
       kRuleReason},
      {"rule decides over a pin", true, "c1", false, true, bare, true, "rule", "replace", "r", "a",
       kRuleReason},
      {"rule decides a background request",
       true,
       "c1",
       true,
       true,
       {},
       true,
       "rule",
       "none",
       "r",
       "a",
       kRuleReason},
      {"rule decides without stickiness",
       false,
       "c1",
       false,
       true,
       {},
       true,
       "rule",
       "none",
       "r",
       "a",
       kRuleReason},
      {"rule decides without a conversation",
       true,
       "",
       false,
       true,
       {},
       true,
       "rule",
       "none",
       "r",
       "a",
       kRuleReason},
      {"pin with model and rule", true, "c1", false, false, full, true, "sticky", "use", "big", "b",
       "sticky: conversation started on 'b:m' (rule 'big')"},
      {"pin with its route alone", true, "c1", false, false, bare, true, "sticky", "use", "", "b",
       "sticky: conversation started on 'b'"},
      {"pin on the active route", true, "c1", false, false, active, false, "sticky", "use", "", "",
       "sticky: conversation started on the active route (no rule matched)"},
      {"nothing: active route, pinned from now",
       true,
       "c1",
       false,
       false,
       {},
       false,
       "none",
       "create",
       "",
       "",
       "no rule matched: active route"},
      {"nothing, background",
       true,
       "c1",
       true,
       false,
       {},
       false,
       "none",
       "none",
       "",
       "",
       "no rule matched: active route"},
      {"nothing, no conversation",
       true,
       "",
       false,
       false,
       {},
       false,
       "none",
       "none",
       "",
       "",
       "no rule matched: active route"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.sticky = c.sticky;
    Evaluation e;
    e.facts.conversation_id = c.conversation;
    e.facts.background = c.background;
    // The pin must be in place before Settle runs, as it selects between "create", "replace" and
    // "use".
    e.sticky = c.pin;
    if (c.decided) {  // as the deciding rule leaves it
      e.rule = "r";
      e.source = "rule";
      e.decision.route = "a";
      e.decision.reason = kRuleReason;
    }
    internal::Settle(s, c.decided, e);
    EXPECT_EQ(e.ok, c.ok);
    EXPECT_EQ(e.source, c.source);
    EXPECT_EQ(e.sticky_action, c.action);
    EXPECT_EQ(e.rule, c.rule);
    EXPECT_EQ(e.decision.route, c.route);
    EXPECT_EQ(e.decision.reason, c.reason);
  }
}

// An alias named as the request's model is resolved before the rules: the catch-all rule to "a" is
// not consulted, which is why the trace is empty. The conversation id does not lead to a pin
// either.
TEST_F(RouterTest, AliasRoutesWithoutPin) {
  SetSection(R"({"aliases":[{"name":"fast","route":"b","model":"m1"},{"name":"gpt","route":"o"}],
                 "rules":[{"name":"r","enabled":true,"route":"a"}]})");
  auto e = router_->Evaluate(nullptr, Req(Body("fast"), "c1"));
  EXPECT_TRUE(e.ok);
  EXPECT_EQ(e.source, "alias");
  EXPECT_EQ(e.decision.route, "b");
  EXPECT_EQ(e.decision.model, "m1");
  EXPECT_EQ(e.decision.alias, "fast");
  EXPECT_EQ(e.decision.reason, "alias 'fast' → route 'b', model 'm1'");
  EXPECT_TRUE(e.trace.empty());
  EXPECT_EQ(e.sticky_action, "none");

  // Route "o" speaks another protocol than the request, so the alias fails with an error instead
  // of dropping through to the catch-all rule. Even the live path then leaves the pin store empty.
  auto bad = router_->Route(nullptr, Req(Body("gpt"), "c1"));
  EXPECT_FALSE(bad.decision.error.empty());
  EXPECT_THAT(bad.decision.error, StartsWith("model alias \"gpt\": "));
  EXPECT_EQ(bad.decision.reason, "alias 'gpt': route speaks another protocol");
  EXPECT_TRUE(router_->sticky().All().empty());
}

TEST_F(RouterTest, StickyPinCreatedThenUsed) {
  SetSection(
      R"({"rules":[{"name":"big","enabled":true,"route":"b","when":{"model":"(?i)OPUS"}}]})");
  // Route stores the pin as it decides, so the next evaluation of "c1" finds it. The (?i) pattern
  // matches "OPUS" within "claude-opus" regardless of case.
  auto first = router_->Route(nullptr, Req(Body("claude-opus"), "c1"));
  EXPECT_TRUE(first.chosen);
  EXPECT_EQ(first.decision.route, "b");
  EXPECT_EQ(first.decision.reason, "rule 'big' matched: model claude-opus");
  // The model no longer matches rule "big", so only the pin can explain route "b". The rule is
  // recorded as skipped because the pin settles the request.
  auto second = router_->Evaluate(nullptr, Req(Body("claude-sonnet", 3), "c1"));
  EXPECT_EQ(second.source, "sticky");
  EXPECT_EQ(second.sticky_action, "use");
  EXPECT_EQ(second.decision.reason, "sticky: conversation started on 'b' (rule 'big')");
  EXPECT_THAT(results(second), ElementsAre("skipped"));
  // Committing a "use" result counts another turn on the existing pin, which brings it from 1 to
  // 2.
  router_->Commit("c1", second);
  EXPECT_EQ(router_->sticky().Get("c1", 0)->turns, 2);
}

// Having no matching rule is itself remembered. The stored pin has an empty route, and the second
// request reports the sticky reason rather than "no rule matched", while chosen stays false both
// times.
TEST_F(RouterTest, NoRuleMatchedPinsTheDefaultRoute) {
  auto e = router_->Route(nullptr, Req(Body("x"), "c1"));
  EXPECT_FALSE(e.chosen);
  EXPECT_EQ(e.decision.reason, "no rule matched: active route");
  auto pin = router_->sticky().Get("c1", 0);
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->route, "");
  auto again = router_->Route(nullptr, Req(Body("x", 3), "c1"));
  EXPECT_FALSE(again.chosen);
  EXPECT_EQ(again.decision.reason,
            "sticky: conversation started on the active route (no rule matched)");
}

TEST_F(RouterTest, StickyOffNeverPins) {
  SetSection(R"({"sticky":false,"rules":[{"name":"r","enabled":true,"route":"b"}]})");
  router_->Route(nullptr, Req(Body("x"), "c1"));
  EXPECT_TRUE(router_->sticky().All().empty());
}

TEST_F(RouterTest, BackgroundBypassesPin) {
  SetSection(R"({"rules":[{"name":"r","enabled":true,"route":"b","when":{"background":true}}]})");
  // The pin on "a" has to exist first; without it, reaching "b" would not show that the pin was
  // bypassed.
  router_->sticky().Put(false, Pin("c1", "a"));
  std::string bg = R"({"model":"haiku","max_tokens":1,"messages":[{"role":"user","content":"q"}]})";
  auto e = router_->Evaluate(nullptr, Req(bg, "c1"));
  EXPECT_EQ(e.decision.route, "b");
  EXPECT_THAT(e.notes, ElementsAre("background request: bypasses stickiness"));
  EXPECT_EQ(e.sticky_action, "none");

  // With the bypass off, the background request does see the pin, so the rule needs
  // override_sticky to win and the source becomes "override". The action is still "none": a
  // background request does not rewrite the conversation's pin.
  SetSection(R"({"background_bypass":false,"rules":[{"name":"r","enabled":true,"route":"b",)"
             R"("override_sticky":true}]})");
  e = router_->Evaluate(nullptr, Req(bg, "c1"));
  EXPECT_EQ(e.source, "override");
  EXPECT_EQ(e.sticky_action, "none");
}

TEST_F(RouterTest, DeletedPinnedRouteReevaluates) {
  SetSection(R"({"rules":[{"name":"r","enabled":true,"route":"b"}]})");
  // "gone" is not a configured route, so the pin cannot be honoured. It is noted and treated as
  // absent, which is why the action is "create" and not "replace".
  router_->sticky().Put(false, Pin("c1", "gone"));
  auto e = router_->Evaluate(nullptr, Req(Body("x", 2), "c1"));
  EXPECT_THAT(e.notes, ElementsAre("sticky route \"gone\" no longer exists; re-evaluating"));
  EXPECT_EQ(e.source, "rule");
  EXPECT_EQ(e.sticky_action, "create");
  // The stale pin is no longer returned, and the new one is not there yet because Evaluate only
  // announced the "create"; a Commit would store it.
  EXPECT_FALSE(router_->sticky().Get("c1", 0));
}

TEST_F(RouterTest, OverrideReplacesPinKeepingCreated) {
  SetSection(R"({"rules":[{"name":"r","enabled":true,"route":"b","override_sticky":true}]})");
  router_->sticky().Put(false, Pin("c1", "a"));
  Time created = router_->sticky().Get("c1", 0)->created;
  // Moving the clock makes a fresh creation time differ from the old one. Without it the last
  // check would pass even if replacing the pin reset created.
  clock_.Advance(text::kHour);
  auto e = router_->Evaluate(nullptr, Req(Body("x", 2), "c1"));
  EXPECT_EQ(e.source, "override");
  EXPECT_EQ(e.decision.reason, "rule 'r' overrode sticky route: no conditions (catch-all)");
  router_->Commit("c1", e);
  auto pin = router_->sticky().Get("c1", 0);
  EXPECT_EQ(pin->route, "b");
  EXPECT_EQ(pin->created, created);
}

TEST_F(RouterTest, TraceResults) {
  // Each rule is placed to end differently. "nomatch" fails because the test body carries one
  // tool, and "missing" names an unknown route, yet neither stops the walk. After "hit" decides,
  // an enabled rule is "not_reached" while a disabled one still reads "disabled".
  SetSection(R"({"rules":[
    {"name":"oai","enabled":true,"route":"o"},
    {"name":"missing","enabled":true,"route":"zz"},
    {"name":"nomatch","enabled":true,"route":"a","when":{"has_tools":false}},
    {"name":"off","enabled":false,"route":"a"},
    {"name":"hit","enabled":true,"route":"b"},
    {"name":"later","enabled":true,"route":"a"},
    {"name":"off2","enabled":false,"route":"a"}]})");
  auto e = router_->Evaluate(nullptr, Req(Body("x")));
  EXPECT_EQ(results(e), (std::vector<std::string>{"skipped", "error", "no_match", "disabled",
                                                  "matched", "not_reached", "disabled"}));
  EXPECT_EQ(e.trace[0].reason,
            "route \"o\" speaks openai-chat / openai-responses, not anthropic-messages (no "
            "translation between protocols)");
  EXPECT_EQ(e.trace[2].reason, "has tools = no failed: 1 tools");
  EXPECT_EQ(e.decision.route, "b");
  // The live path reaches the same decision without building the trace.
  auto live = router_->Route(nullptr, Req(Body("x")));
  EXPECT_EQ(live.decision, e.decision);
}

TEST_F(RouterTest, InvalidSectionNotedAndIgnored) {
  // The string "yes" is not valid for sticky, and one bad value discards the whole section. The
  // well-formed alias "m" is therefore not applied and the source is "none".
  SetSection(R"({"sticky":"yes","aliases":[{"name":"m","route":"b"}]})");
  auto e = router_->Evaluate(nullptr, Req(Body("m")));
  EXPECT_EQ(e.source, "none");
  ASSERT_EQ(e.notes.size(), 1u);
  EXPECT_THAT(e.notes[0], StartsWith("router section is invalid: "));
}

TEST_F(RouterTest, ModelsListsAliasesWithRoutes) {
  SetSection(
      R"({"aliases":[{"name":"x","route":"a","description":"d"},{"name":"y","route":"gone"},)"
      R"({"name":"z","route":"o","model":"gpt"}]})");
  // Alias "y" is left out because its route does not exist. Alias "z" is listed although its route
  // does not speak anthropic-messages, since each entry carries the protocols of its route.
  auto models = router_->Models(cfg_->Get());
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].id, "x");
  EXPECT_EQ(models[0].description, "d");
  EXPECT_EQ(models[1].id, "z");
  EXPECT_EQ(*models[1].protocols, (std::vector<std::string>{"openai-chat", "openai-responses"}));
}

// A template rather than valid JSON: %TIMEOUT% must be replaced before use, which decision() does.
constexpr std::string_view kDecision = R"({"rules":[{"name":"kind","enabled":true,"kind":"decision",
  "question":{"type":"choice","instructions":"what?","criteria":{"code":"c","chat":"t"}},
  "timeout_ms":%TIMEOUT%,"branches":[{"label":"code","when":{"equals":"code"},"then":{"route":"b",)"
                                       R"("model":"big"}}],
  "else":{"route":"a"}}]})";

std::string decision(int timeout) {
  std::string s(kDecision);
  // The 9 is the length of "%TIMEOUT%" and has to change with the placeholder. If the placeholder
  // were not found, replace would throw std::out_of_range.
  s.replace(s.find("%TIMEOUT%"), 9, std::to_string(timeout));
  return s;
}

TEST_F(RouterTest, DecisionRuleTakesBranch) {
  SetSection(decision(2000));
  selector_.Set(R"({"decision":{"type":"choice","choice":"code","confidence":0.91}})");
  auto e = router_->Evaluate(nullptr, Req(Body("x", 1, "fix the bug")));
  EXPECT_EQ(e.source, "decision");
  EXPECT_EQ(e.decision.route, "b");
  EXPECT_EQ(e.decision.model, "big");
  ASSERT_TRUE(e.trace[0].decision);
  const DecisionTrace& t = *e.trace[0].decision;
  EXPECT_EQ(t.outcome, "branch");
  EXPECT_THAT(t.summary, StartsWith("choice 'code' (conf 0.91, economy "));
  EXPECT_THAT(t.summary, HasSubstr(" ms) → b:big"));
  // The trailing 0 is added by the Body helper, not by the router.
  EXPECT_THAT(selector_.last_body(), HasSubstr(R"("user_message":"fix the bug 0")"));
  EXPECT_THAT(e.decision.reason, StartsWith("decision rule 'kind': choice 'code'"));
}

TEST_F(RouterTest, DecisionTimeoutTakesElse) {
  SetSection(decision(300));
  // The reply takes 1500 ms against a limit of 300 ms. Its answer "code" would have led to route
  // "b", so landing on "a" shows that a late answer is ignored and else is taken.
  selector_.Set(R"({"decision":{"type":"choice","choice":"code"}})",
                std::chrono::milliseconds(1500));
  auto e = router_->Evaluate(nullptr, Req(Body("x")));
  EXPECT_EQ(e.decision.route, "a");
  const DecisionTrace& t = *e.trace[0].decision;
  EXPECT_EQ(t.outcome, "else");
  EXPECT_EQ(t.error, "timed out after 300ms");
  EXPECT_THAT(t.summary, StartsWith("timed out after 300ms (economy "));
  EXPECT_THAT(t.summary, HasSubstr(" → else a"));
}

TEST_F(RouterTest, DecisionUnknownLabelAndScore) {
  SetSection(decision(2000));
  // "poem" is not among the criteria "code" and "chat", so it is recorded as an error. The summary
  // still quotes the answer, with a prefix that marks the dry run.
  selector_.Set(R"({"decision":{"type":"choice","choice":"poem"}})");
  auto e = router_->Evaluate(nullptr, Req(Body("x")), {.dry_run = true});
  const DecisionTrace& t = *e.trace[0].decision;
  EXPECT_EQ(t.error, "the backend chose unknown label \"poem\"");
  EXPECT_THAT(t.summary, StartsWith("[dry run] choice 'poem' ("));

  SetSection(R"({"rules":[{"name":"s","enabled":true,"kind":"decision",
    "question":{"type":"score","instructions":"how hard?","criteria":["a","b","c",)"
             R"("hard: deep multi-step reasoning"]},
    "branches":[{"when":{"op":">=","value":3},"then":{"route":"b"}}]}]})");
  // Four criteria give indexes 0 to 3, so a score of 9 is clamped to 3 and then passes the ">= 3"
  // branch. The reply has no confidence of its own; 0.8 is taken from the probability listed for
  // index 3. The summary shortens the criterion to "hard", the text before its colon.
  selector_.Set(R"({"decision":{"type":"score","score":9,"probabilities":{"3":0.8}}})");
  e = router_->Evaluate(nullptr, Req(Body("x")));
  const DecisionTrace& s = *e.trace[0].decision;
  EXPECT_EQ(*s.index, 3);
  EXPECT_EQ(s.max_index, 3);
  EXPECT_EQ(*s.confidence, 0.8);
  EXPECT_THAT(s.summary, StartsWith("score 3/3 'hard' (conf 0.80"));
}

// Three evaluations share one pin and one rule: below the limit, past it, and past it again. Only
// the middle one may ask the selector, which the final call count of 1 confirms.
TEST_F(RouterTest, ContextOverRedecidesOnce) {
  SetSection(
      R"({"rules":[{"name":"grow","enabled":true,"kind":"decision","evaluate":"when_context_over",)"
      R"("context_over_tokens":50,
    "question":{"type":"noul","instructions":"big?"},
    "branches":[{"when":{"op":">=","value":0.5},"then":{"route":"b"}}]}]})");
  selector_.Set(R"({"decision":{"type":"noul","noul":0.3}})");
  router_->sticky().Put(false, Pin("c1", "a"));
  auto small = router_->Evaluate(nullptr, Req(Body("x", 2), "c1"));
  EXPECT_THAT(small.trace[0].reason, HasSubstr("re-decides once the conversation grows past it"));
  std::string big = Body("x", 2, std::string(400, 'w'));
  auto past = router_->Evaluate(nullptr, Req(big, "c1"));
  EXPECT_EQ(past.trace[0].result, "fallback");
  EXPECT_EQ(past.trace[0].decision->answer, "0.30");
  // Confidence is derived from the distance to the nearer end: 0.3 leans towards no, giving 1 -
  // 0.3 = 0.7. As 0.3 is also below the branch's 0.5 and there is no else, the rule falls back and
  // the pin stays in use.
  EXPECT_EQ(*past.trace[0].decision->confidence, 0.7);
  EXPECT_EQ(past.sticky_action, "use");
  // Commit records on the pin that "grow" has had its one re-decision, even though it changed
  // nothing. Skipping this step would let the next large request call the selector again.
  router_->Commit("c1", past);
  EXPECT_TRUE(router_->sticky().Get("c1", 0)->Redecided("grow"));
  auto again = router_->Evaluate(nullptr, Req(big, "c1"));
  EXPECT_EQ(again.trace[0].reason, "already re-decided once past 50 tokens");
  EXPECT_EQ(selector_.calls(), 1);
}

TEST_F(RouterTest, AutoRule) {
  SetSection(R"({"rules":[{"name":"auto","enabled":true,"kind":"auto","min_confidence":0.5}],
                 "routes":{"a":{"description":"cheap"},"b":{"description":"strong"},)"
             R"("o":{"description":"other"}}})");
  selector_.Set(R"({"route":{"type":"choice","choice":"b","confidence":0.9}})");
  auto e = router_->Evaluate(nullptr, Req(Body("x")));
  EXPECT_EQ(e.source, "auto");
  EXPECT_EQ(e.decision.route, "b");
  EXPECT_THAT(e.decision.reason, StartsWith("auto rule 'auto' chose 'b' (confidence 0.90, "));
  // Route "o" has a description too but speaks another protocol, so it is not offered as a
  // candidate.
  EXPECT_THAT(selector_.last_body(), HasSubstr(R"("criteria":{"a":"cheap","b":"strong"})"));

  selector_.Set(R"({"route":{"type":"choice","choice":"b","confidence":0.42}})");
  e = router_->Evaluate(nullptr, Req(Body("x")));
  EXPECT_EQ(e.trace[0].result, "fallback");
  EXPECT_EQ(e.trace[0].reason, "selector chose \"b\" with confidence 0.42 < 0.50");
  // Keys are compared with case, so "B" is not route "b". The error lists the candidates that were
  // offered.
  selector_.Set(R"({"route":{"type":"choice","choice":"B"}})");
  e = router_->Evaluate(nullptr, Req(Body("x")));
  EXPECT_EQ(e.trace[0].reason, "selector chose unknown key \"B\" (candidates: [a b])");

  SetSection(R"({"rules":[{"name":"auto","enabled":true,"kind":"auto"}],"routes":{"a":{)"
             R"("description":"cheap"},"o":{"description":"x"}}})");
  // Only "a" counts here, since "o" is ruled out by its protocol, and one candidate leaves nothing
  // to choose between. The rule falls back with that reason.
  e = router_->Evaluate(nullptr, Req(Body("x")));
  EXPECT_EQ(e.trace[0].reason, "needs at least two routes with a description (has 1)");
}

}  // namespace
}  // namespace zuvo::router

namespace zuvo::router {
namespace {

TEST_F(RouterTest, DecisionStateNeverCarriesCredentials) {
  // Hand-edited, so never checked: the credential header is still never sent.
  SetSection(R"({"rules":[{"name":"h","enabled":true,"kind":"decision",
    "question":{"type":"noul","instructions":"urgent?"},
    "inputs":{"facts":["context_tokens","protocol"],"headers":["Authorization","x-team"]},
    "branches":[{"when":{"op":">=","value":0.5},"then":{"route":"b"}}]}]})");
  selector_.Set(R"({"decision":{"type":"noul","noul":0.9}})");
  pipeline::Request r = Req(Body("x"));
  // The value is a recognisable marker, so the check below can search the whole sent body for it
  // rather than one field.
  r.headers.Add("Authorization", "Bearer sk-secret");
  r.headers.Add("X-Team", "one");
  r.headers.Add("X-Team", "two");
  auto e = router_->Evaluate(nullptr, r);
  EXPECT_EQ(e.decision.route, "b");
  std::string sent = selector_.last_body();
  EXPECT_THAT(sent, ::testing::Not(HasSubstr("sk-secret")));
  // Matching the complete headers object also proves that no Authorization key was sent with an
  // empty value. The two X-Team values are joined with a comma under the name as the rule spells
  // it.
  EXPECT_THAT(sent, HasSubstr(R"("headers":{"x-team":"one, two"})"));
  EXPECT_THAT(sent, HasSubstr(R"("protocol":"anthropic-messages")"));
  EXPECT_THAT(e.trace[0].decision->summary, StartsWith("noul 0.90 (conf 0.90, economy "));
}

TEST_F(RouterTest, AutoRuleWithoutUserText) {
  SetSection(R"({"rules":[{"name":"auto","enabled":true,"kind":"auto"}],
                 "routes":{"a":{"description":"cheap"},"b":{"description":"strong"}}})");
  // The only user message holds a tool result and no text of its own. An auto rule then has
  // nothing to judge, so it falls back before calling the selector, and the call count stays 0.
  std::string body =
      R"({"model":"m","tools":[{"name":"t","input_schema":{}}],"messages":[{"role":"user",)"
      R"("content":[{"type":"tool_result","tool_use_id":"x","content":"r"}]}]})";
  auto e = router_->Evaluate(nullptr, Req(body));
  EXPECT_EQ(e.trace[0].result, "fallback");
  EXPECT_EQ(e.trace[0].reason, "no user text to judge");
  EXPECT_EQ(selector_.calls(), 0);
}

}  // namespace
}  // namespace zuvo::router
