/*
 * Checks the request-body edits by decoding small JSON literals, applying an edit, and comparing
 * the reported change and the re-encoded text. Encoding sorts members and keeps number text, so an
 * exact string comparison also shows that nothing else moved. The expected limits rest on the
 * guard's default settings, which work out as a margin of 256 and a default limit of 4096. The
 * view test runs the same edits on a GuardView and on the whole body and expects equal results.
 */
#include "resilience/guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zuvo::resilience {
namespace {

// ASSERT macros need a function that returns void, so a failed decode is recorded with EXPECT and
// the test goes on with an empty Body. The message after << is evaluated only on failure, when
// there is an error to read.
Body decode(std::string_view text) {
  auto b = DecodeBody(text);
  EXPECT_TRUE(b) << b.error().message;
  return b ? std::move(*b) : Body();
}

std::string encodeValue(json::Value v) {
  auto s = json::Write(v, {.escape_html = false, .sort_keys = true});
  return s ? *s : "";
}

std::string encode(const Body& b) {
  auto s = b.Encode();
  EXPECT_TRUE(s) << s.error().message;
  return s ? *s : "";
}

TEST(BodyTest, DecodeTakesTheFirstObject) {
  struct Case {
    const char* name;
    const char* bytes;
    bool ok;
    const char* encoded;
  };
  // Only the first value counts, so the second row ignores the further object and the junk behind
  // it. An array or a string parses but is refused by fromDocument, while the last three rows fail
  // in the parser.
  const std::vector<Case> cases = {
      {"null is empty", "null", true, "{}"},
      {"trailing bytes ignored", R"( {"b":1,"a":2} {"c":3} junk)", true, R"({"a":2,"b":1})"},
      {"array refused", "[1,2]", false, ""},
      {"string refused", R"("x")", false, ""},
      {"not JSON", "{nope", false, ""},
      {"empty", "", false, ""},
      {"cut short", R"({"a":)", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = DecodeBody(c.bytes);
    ASSERT_EQ(b.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(encode(*b), c.encoded);
    }
  }
  EXPECT_EQ(DecodeBody("[1]").error().message,
            "json: cannot unmarshal array into Go value of type map[string]interface {}");
}

// Number text such as 1.50, 1E5 and -0 survives the round trip, while strings are rewritten: an
// escaped letter or slash comes out as the plain character. Of a duplicated member the last value,
// 2, is written.
TEST(BodyTest, EncodeSortsAndKeepsNumberText) {
  Body b = decode(R"({"z":"<a & b>","max_tokens":100000,"temperature":1.50,"m":{"y":1E5,"x":-0},)"
                  R"("k":"\u00e9\/","dup":1,"dup":2,"arr":[3,1.0]})");
  EXPECT_EQ(encode(b), R"({"arr":[3,1.0],"dup":2,"k":"é/","m":{"x":-0,"y":1E5},)"
                       R"("max_tokens":100000,"temperature":1.50,"z":"<a & b>"})");
  b.SetInt("max_tokens", 64000);
  EXPECT_EQ(encode(b), R"({"arr":[3,1.0],"dup":2,"k":"é/","m":{"x":-0,"y":1E5},)"
                       R"("max_tokens":64000,"temperature":1.50,"z":"<a & b>"})");
}

TEST(BodyTest, IntField) {
  Body b = decode(R"({"a":4096,"b":4096.0,"c":"4096","d":null,"e":true,"f":{},"g":1e3,"h":-7.9,)"
                  R"("i":1e30,"j":-1e30,"k":1e400,"l":9223372036854775808,"a2":1,"a2":2})");
  struct Case {
    const char* name;
    std::optional<int64_t> want;
  };
  // -7.9 is truncated toward zero, not floored to -8. 1e30 and -1e30 saturate, and so does
  // 9223372036854775808, one above the int64 maximum. 1e400 is beyond a double, so it has no value
  // at all. A numeric string is not converted, and the duplicated a2 reads as its last value.
  const std::vector<Case> cases = {
      {"a", 4096},         {"b", 4096},
      {"c", std::nullopt}, {"d", std::nullopt},
      {"e", std::nullopt}, {"f", std::nullopt},
      {"g", 1000},         {"h", -7},
      {"i", INT64_MAX},    {"j", INT64_MIN},
      {"k", std::nullopt}, {"l", INT64_MAX},
      {"a2", 2},           {"missing", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(b.IntField(c.name), c.want);
  }
}

TEST(BodyTest, LimitFieldsAndOutputLimit) {
  // The members stand in another order than the protocol's, which shows that LimitFields follows
  // the protocol and not the body. OutputLimit must pick 5000 although 9000 is listed first, and
  // the 1 belongs to another protocol.
  Body chat = decode(R"({"max_tokens":5000,"max_completion_tokens":9000,"max_output_tokens":1})");
  EXPECT_EQ(chat.LimitFields("openai-chat"),
            (std::vector<std::string_view>{"max_completion_tokens", "max_tokens"}));
  EXPECT_EQ(chat.LimitFields("openai-responses"),
            std::vector<std::string_view>{"max_output_tokens"});
  EXPECT_EQ(chat.LimitFields("anthropic-messages"), std::vector<std::string_view>{"max_tokens"});
  auto l = chat.OutputLimit("openai-chat");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->field, "max_tokens");
  EXPECT_EQ(l->value, 5000);

  Body tie = decode(R"({"max_tokens":7,"max_completion_tokens":7.9})");
  EXPECT_EQ(tie.OutputLimit("openai-chat")->field, "max_completion_tokens");
  EXPECT_FALSE(decode(R"({"max_tokens":"8"})").OutputLimit("openai-chat"));
}

// The room here is 128000 - 1000 - 100 - 256 = 126644, well above the maximum of 16384. The rows
// of the fill test change a few fields each to bring one rule to bear.
GuardInput chatInput() {
  GuardInput in;
  in.protocol = "openai-chat";
  in.window = 128000;
  in.max_output = 16384;
  in.limit_source = "openrouter";
  in.est_input = 1000;
  return in;
}

TEST(GuardTest, Fill) {
  struct Case {
    const char* name;
    GuardInput in;
    std::optional<int64_t> want;  // the value set, nullopt for no change
    const char* field;
  };
  auto with = [](auto edit) {
    GuardInput in = chatInput();
    edit(in);
    return in;
  };
  // By default 4096 fits under both the maximum and the room, so it stays. An input of 113000
  // leaves 128000 - 113000 - 11300 - 256 = 3444 and caps it. With 127000 the sum is negative and
  // Fit gives -1; with 116123 it is 265 - 256 = 9, below kMinOutputLimit, so nothing is set.
  const std::vector<Case> cases = {
      {"default", chatInput(), 4096, "max_tokens"},
      {"agent takes the max output", with([](GuardInput& in) { in.agent = true; }), 16384,
       "max_tokens"},
      {"first party, auto", with([](GuardInput& in) { in.first_party = in.open_ai = true; }),
       std::nullopt, ""},
      {"first party, always", with([](GuardInput& in) {
         in.first_party = in.open_ai = true;
         in.guard.fill_missing = "always";
       }),
       4096, "max_completion_tokens"},
      {"unvalidated mode fills", with([](GuardInput& in) {
         in.first_party = true;
         // This is not a known mode, yet it acts like "always", because fill tests only for never
         // and auto.
         in.guard.fill_missing = "sometimes";
       }),
       4096, "max_tokens"},
      {"never", with([](GuardInput& in) { in.guard.fill_missing = "never"; }), std::nullopt, ""},
      {"default above max output", with([](GuardInput& in) { in.max_output = 2000; }), 2000,
       "max_tokens"},
      {"capped by room", with([](GuardInput& in) { in.est_input = 113000; }), 3444, "max_tokens"},
      {"no room", with([](GuardInput& in) { in.est_input = 127000; }), std::nullopt, ""},
      {"room below 16", with([](GuardInput& in) { in.est_input = 116123; }), std::nullopt, ""},
      {"agent without max output takes the room", with([](GuardInput& in) {
         in.agent = true;
         // The agent's starting value is then 0, which the room of 126644 replaces.
         in.max_output = 0;
       }),
       126644, "max_tokens"},
      {"nothing known", with([](GuardInput& in) { in.window = in.max_output = 0; }), std::nullopt,
       ""},
      {"guard off", with([](GuardInput& in) { in.guard.enabled = false; }), std::nullopt, ""},
      {"responses", with([](GuardInput& in) { in.protocol = "openai-responses"; }), 4096,
       "max_output_tokens"},
      {"anthropic never filled", with([](GuardInput& in) { in.protocol = "anthropic-messages"; }),
       std::nullopt, ""},
      {"empty protocol never filled", with([](GuardInput& in) { in.protocol = ""; }), std::nullopt,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Body b = decode(R"({"model":"m","messages":[]})");
    auto ch = ApplyGuard(b, c.in);
    ASSERT_EQ(ch.has_value(), c.want.has_value());
    if (!ch) {
      EXPECT_EQ(encode(b), R"({"messages":[],"model":"m"})");
      continue;
    }
    EXPECT_EQ(ch->field, c.field);
    EXPECT_EQ(ch->from, std::nullopt);
    EXPECT_EQ(ch->to, *c.want);
    EXPECT_EQ(ch->reason, "filled_missing");
    EXPECT_EQ(ch->limit_source, "openrouter");
    EXPECT_EQ(ch->context_window, c.in.window);
    EXPECT_EQ(ch->max_output_tokens, c.in.max_output);
    EXPECT_EQ(ch->est_input_tokens, c.in.est_input);
    EXPECT_EQ(b.IntField(c.field), *c.want);
  }
}

TEST(GuardTest, ClampAnthropic) {
  struct Case {
    const char* name;
    const char* body;
    int64_t window, max_output, est_input;
    const char* want;  // the body after the guard
    const char* reason;
    int64_t budget_from, budget_to;
  };
  const char* kThinking =
      R"({"max_tokens":64000,"thinking":{"type":"enabled","budget_tokens":10000},"top_p":0.90})";
  // An input of 180000 leaves 200000 - 180000 - 18000 - 256 = 1744, so the budget drops to 1743.
  // 677 tokens more leave 1000, where 999 is under the minimum of 1024 and both numbers stay. An
  // existing budget of 1000 already lies below 1744 and is not raised. With a window of 0 only the
  // maximum applies, and 1e300 is read as the int64 maximum before it is lowered.
  const std::vector<Case> cases = {
      {"room with thinking", kThinking, 200000, 64000, 180000,
       R"({"max_tokens":1744,"thinking":{"budget_tokens":1743,"type":"enabled"},"top_p":0.90})",
       "exceeds_context_window", 10000, 1743},
      {"thinking cannot fit", kThinking, 200000, 64000, 180677,
       R"({"max_tokens":64000,"thinking":{"budget_tokens":10000,"type":"enabled"},"top_p":0.90})",
       "", 0, 0},
      {"budget below the target stays", R"({"max_tokens":64000,"thinking":{"budget_tokens":1000}})",
       200000, 64000, 180000, R"({"max_tokens":1744,"thinking":{"budget_tokens":1000}})",
       "exceeds_context_window", 0, 0},
      {"within max output", R"({"max_tokens":8000})", 0, 64000, 0, R"({"max_tokens":8000})", "", 0,
       0},
      {"above max output", R"({"max_tokens":100000})", 0, 64000, 0, R"({"max_tokens":64000})",
       "above_max_output", 0, 0},
      {"room above max output", R"({"max_tokens":100000})", 200000, 64000, 1000,
       R"({"max_tokens":64000})", "above_max_output", 0, 0},
      {"no room and no max output", R"({"max_tokens":100000})", 1000, 0, 5000,
       R"({"max_tokens":100000})", "", 0, 0},
      {"hostile limit", R"({"max_tokens":1e300})", 0, 64000, 0, R"({"max_tokens":64000})",
       "above_max_output", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Body b = decode(c.body);
    GuardInput in;
    in.protocol = "anthropic-messages";
    in.window = c.window;
    in.max_output = c.max_output;
    in.est_input = c.est_input;
    auto ch = ApplyGuard(b, in);
    EXPECT_EQ(encode(b), c.want);
    // An empty reason in the row stands for no change.
    ASSERT_EQ(ch.has_value(), *c.reason != '\0');
    if (!ch) continue;
    EXPECT_EQ(ch->field, "max_tokens");
    EXPECT_EQ(ch->reason, c.reason);
    EXPECT_EQ(ch->thinking_budget_from, c.budget_from);
    EXPECT_EQ(ch->thinking_budget_to, c.budget_to);
  }
}

TEST(GuardTest, ClampOffAndHostileSettings) {
  Body b = decode(R"({"max_tokens":100000})");
  GuardInput in;
  in.protocol = "anthropic-messages";
  in.max_output = 64000;
  in.guard.clamp = false;
  EXPECT_FALSE(ApplyGuard(b, in));
  // A margin no validation stopped must not wrap the room around to a huge number.
  in.guard.clamp = true;
  in.window = 200000;
  // Subtracting the int64 minimum saturates to the int64 maximum. That room is not tighter than
  // 64000, so the model's maximum decides.
  in.guard.safety_margin_tokens = INT64_MIN;
  auto ch = ApplyGuard(b, in);
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->to, 64000);
  EXPECT_EQ(Fit(200000, 0, INT64_MIN), INT64_MAX);
  // 10 minus the int64 maximum is already deeply negative, and taking off another tenth would
  // overflow without saturation. The next call shows that an unknown window gives 0 whatever the
  // input.
  EXPECT_EQ(Fit(10, INT64_MAX, 0), -1);
  EXPECT_EQ(Fit(0, 5, 5), 0);
}

TEST(GuardTest, ClampOutput) {
  Body chat = decode(R"({"max_tokens":5000,"max_completion_tokens":9000})");
  // Both fields are lowered, but the change returned describes the first in protocol order, 9000
  // to 4000.
  auto ch = ClampOutput(chat, "openai-chat", true, 4000);
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->field, "max_completion_tokens");
  EXPECT_EQ(ch->from, 9000);
  EXPECT_EQ(ch->to, 4000);
  EXPECT_EQ(ch->reason, "provider_error");
  EXPECT_EQ(encode(chat), R"({"max_completion_tokens":4000,"max_tokens":4000})");

  Body low = decode(R"({"max_tokens":3000})");
  EXPECT_FALSE(ClampOutput(low, "openai-chat", false, 4000));

  struct Case {
    const char* name;
    const char* protocol;
    bool open_ai;
    const char* field;
  };
  const std::vector<Case> fills = {
      {"chat to openai", "openai-chat", true, "max_completion_tokens"},
      {"chat elsewhere", "openai-chat", false, "max_tokens"},
      {"responses", "openai-responses", false, "max_output_tokens"},
      {"anthropic", "anthropic-messages", false, "max_tokens"},
  };
  for (const Case& c : fills) {
    SCOPED_TRACE(c.name);
    Body b = decode(R"({"thinking":{"budget_tokens":8000}})");
    auto f = ClampOutput(b, c.protocol, c.open_ai, 4000);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->field, c.field);
    EXPECT_EQ(f->from, std::nullopt);
    EXPECT_EQ(f->to, 4000);
    EXPECT_EQ(b.IntField(c.field), 4000);
    EXPECT_EQ(b.Root()["thinking"]["budget_tokens"].NumberText(), "8000");
  }
}

TEST(GuardTest, ClampOutputThatChangesNothingSaysSo) {
  const char* text = R"({"max_tokens":4000,"thinking":{"budget_tokens":3000}})";
  Body b = decode(text);
  // A target of 1000 would need a budget of 999, so the limit stays as well.
  EXPECT_FALSE(ClampOutput(b, "anthropic-messages", false, 1000));
  EXPECT_EQ(encode(b), R"({"max_tokens":4000,"thinking":{"budget_tokens":3000}})");
  EXPECT_FALSE(ClampOutput(b, "anthropic-messages", false, 0));
  // A target of 2000 allows a budget of 1999, which is at least 1024, so the body that was refused
  // above can now be changed.
  auto ch = ClampOutput(b, "anthropic-messages", false, 2000);
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->thinking_budget_from, 3000);
  EXPECT_EQ(ch->thinking_budget_to, 1999);
}

TEST(GuardTest, IgnoreProviders) {
  struct Case {
    const char* name;
    const char* body;
    std::vector<std::string> names;
    const char* want;
  };
  // The B given twice lands once, because the list is searched again for each name. A member of
  // the wrong type gives way to a fresh object or array, but items of a proper array stay. With no
  // names even the string "x" is left in place.
  const std::vector<Case> cases = {
      {"adds once",
       R"({"provider":{"ignore":["A"],"sort":"price"}})",
       {"A", "B", "B"},
       R"({"provider":{"ignore":["A","B"],"sort":"price"}})"},
      {"no provider", R"({"model":"m"})", {"A"}, R"({"model":"m","provider":{"ignore":["A"]}})"},
      {"provider of another type",
       R"({"provider":"x"})",
       {"A"},
       R"({"provider":{"ignore":["A"]}})"},
      {"ignore of another type",
       R"({"provider":{"ignore":{"A":1}}})",
       {"A"},
       R"({"provider":{"ignore":["A"]}})"},
      {"non-strings kept",
       R"({"provider":{"ignore":[1,null]}})",
       {"A"},
       R"({"provider":{"ignore":[1,null,"A"]}})"},
      {"no names", R"({"provider":"x"})", {}, R"({"provider":"x"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Body b = decode(c.body);
    IgnoreProviders(b, c.names);
    EXPECT_EQ(encode(b), c.want);
  }
}

TEST(GuardTest, HostileBodies) {
  // Deep nesting, invalid UTF-8 and odd members survive a guard edit without a crash.
  std::string deep = R"({"max_tokens":100000,"tools":)" + std::string(5000, '[') +
                     std::string(5000, ']') + R"(,"s":"a)" + std::string("\xff") + R"(b"})";
  Body b = decode(deep);
  GuardInput in;
  in.protocol = "anthropic-messages";
  in.max_output = 64000;
  ASSERT_TRUE(ApplyGuard(b, in));
  std::string out = encode(b);
  // The byte 0xff is not valid UTF-8 and comes out as U+FFFD, the bytes ef bf bd. The literal is
  // split before b because a hex escape takes in every hex digit that follows, and b is one.
  EXPECT_NE(out.find("\"max_tokens\":64000,\"s\":\"a\xef\xbf\xbd"
                     "b\""),
            std::string::npos);

  EXPECT_FALSE(DecodeBody(std::string(json::kMaxDepth + 1, '[')));
  // thinking is not an object, so there is no budget to weigh and only the limit changes.
  Body thinking = decode(R"({"max_tokens":5000,"thinking":"on"})");
  EXPECT_TRUE(ClampOutput(thinking, "anthropic-messages", false, 2000));
  EXPECT_EQ(encode(thinking), R"({"max_tokens":2000,"thinking":"on"})");
}

// The view stands in for the whole body: every edit reports on it what it does to the body, and
// the members it edits read the same afterwards.
TEST(GuardViewTest, EditsReportAsOnTheWholeBody) {
  struct Case {
    const char* name;
    const char* body;
    const char* protocol;
    // A clamp of 0 makes ClampOutput return nullopt, so rows with it test the other edits.
    int64_t window, max_output, est_input, clamp;
    std::vector<std::string> ignore;
  };
  // Of the two max_tokens members the later one, 70000, counts, in the view as in the whole body.
  const char* kThinking =
      R"({"model":"m","max_tokens":64000,"messages":[{"role":"user","content":"hi"}],)"
      R"("thinking":{"type":"enabled","budget_tokens":10000},"max_tokens":70000})";
  // The row with two chat limits runs both edits in turn: the guard lowers 20000 to 16384, then
  // the clamp lowers 9000 and 16384 to 4000. In the providers row neither window nor maximum is
  // known, so only the ignore list changes, and b is not added again.
  const std::vector<Case> cases = {
      {"clamp with thinking, duplicate limit",
       kThinking,
       "anthropic-messages",
       200000,
       64000,
       180000,
       0,
       {}},
      {"thinking cannot fit", kThinking, "anthropic-messages", 200000, 64000, 180677, 0, {}},
      {"fill chat", R"({"model":"m","messages":[]})", "openai-chat", 128000, 16384, 1000, 0, {}},
      {"two chat limits then a clamp",
       R"({"max_completion_tokens":9000,"max_tokens":20000,"messages":[]})",
       "openai-chat",
       0,
       16384,
       0,
       4000,
       {}},
      {"responses",
       R"({"input":"x","max_output_tokens":100000})",
       "openai-responses",
       0,
       64000,
       0,
       0,
       {}},
      {"providers",
       R"({"provider":{"order":["a"],"ignore":["b"]},"messages":[]})",
       "openai-chat",
       0,
       0,
       0,
       0,
       {"b", "c"}},
      {"provider of the wrong type", R"({"provider":7})", "openai-chat", 0, 0, 0, 0, {"c"}},
      {"null body", "null", "openai-chat", 128000, 16384, 1000, 0, {}},
      {"nothing to do",
       R"({"max_tokens":10,"messages":[]})",
       "anthropic-messages",
       0,
       64000,
       0,
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = json::ParseFirst(std::string_view(c.body));
    ASSERT_TRUE(doc);
    auto view = GuardView(doc->Root());
    ASSERT_TRUE(view) << view.error().message;
    Body whole = decode(c.body);
    GuardInput in;
    in.protocol = c.protocol;
    in.window = c.window;
    in.max_output = c.max_output;
    in.est_input = c.est_input;
    // The edits build on each other, so they must run in the same order on both bodies; a later
    // one sees what an earlier one wrote.
    EXPECT_EQ(ApplyGuard(*view, in), ApplyGuard(whole, in));
    EXPECT_EQ(ClampOutput(*view, c.protocol, false, c.clamp),
              ClampOutput(whole, c.protocol, false, c.clamp));
    IgnoreProviders(*view, c.ignore);
    IgnoreProviders(whole, c.ignore);
    auto limit = view->OutputLimit(c.protocol);
    auto whole_limit = whole.OutputLimit(c.protocol);
    ASSERT_EQ(limit.has_value(), whole_limit.has_value());
    if (limit) {
      EXPECT_EQ(limit->value, whole_limit->value);
    }
    for (std::string_view name :
         {"max_tokens", "max_completion_tokens", "max_output_tokens", "thinking", "provider"}) {
      EXPECT_EQ(encodeValue(view->Root().Find(name)), encodeValue(whole.Root().Find(name))) << name;
    }
  }
  // The source is never changed, and a root that is no object fails as a decode would.
  auto doc = json::ParseFirst(std::string_view(kThinking));
  auto view = GuardView(doc->Root());
  ASSERT_TRUE(view);
  GuardInput low;
  low.protocol = "anthropic-messages";
  // 20000 is above the budget of 10000, so just the limit is lowered, and only in the view's copy.
  low.max_output = 20000;
  ASSERT_TRUE(ApplyGuard(*view, low));
  EXPECT_EQ(doc->Root().Find("max_tokens").Raw(), "70000");
  auto array = json::ParseFirst(std::string_view("[1]"));
  auto refused = GuardView(array->Root());
  ASSERT_FALSE(refused);
  // GuardView rebuilds a value of the same kind and passes it to fromDocument, so both errors
  // carry the same text.
  EXPECT_EQ(refused.error().message, DecodeBody("[1]").error().message);
}

}  // namespace
}  // namespace zuvo::resilience
