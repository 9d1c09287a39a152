/*
 * Pins how a stored "prune" section becomes the settings a request runs with. JSON goes through
 * ParseSettings, then Validate or Resolve, and ForRequest adapts the resolved record to a client
 * kind and protocol. The tests check each step apart, since parsing accepts values that Validate
 * refuses and Resolve still returns a usable record for some of those. Expected numbers are
 * written out, so changing a preset or a default means changing them here too.
 */
#include "prune/settings.h"

#include <gtest/gtest.h>

namespace zuvo::prune {
namespace {

// Only present members are written, so the text shows which keys the parser set.
std::string write(const Settings& s) {
  std::string out;
  json::Writer w(&out);
  WriteSettings(w, s);
  return out;
}

// The first two texts are handled without an object to decode, and "{}" is an object with no
// members; all three must end in the same record.
TEST(PruneSettingsTest, AbsentEmptyAndNullResolveToBalancedDefaults) {
  for (std::string_view raw : {"", "null", "{}"}) {
    SCOPED_TRACE(raw);
    auto s = ParseSettings(raw);
    ASSERT_TRUE(s) << s.error().message;
    Effective e = Resolve(*s);
    EXPECT_TRUE(e.enabled);
    EXPECT_EQ(e.mode, "shadow");
    EXPECT_EQ(e.preset, "balanced");
    EXPECT_EQ(e.keep_last_n_turns, 4);
    EXPECT_EQ(e.min_block_tokens, 400);
    EXPECT_DOUBLE_EQ(e.keep_threshold, 0.25);
    EXPECT_EQ(e.epoch_tokens, 20000);
    EXPECT_EQ(e.floor_tokens, 30000);
    EXPECT_TRUE(e.keep_errors && e.keep_edits && e.always_keep_user_text &&
                e.drop_superseded_reads);
    EXPECT_EQ(e.goal_turns, 2);
    EXPECT_EQ(e.profile, "auto");
    EXPECT_EQ(e.selector_timeout_ms, 3000);
    EXPECT_EQ(e.edit_tools.size(), 6u);
    EXPECT_EQ(e.read_tools, (std::vector<std::string>{"Read", "read_file", "view"}));
    EXPECT_EQ(e.criteria, kDefaultCriteria);
    EXPECT_EQ(e.prices, pricing::Builtin());
  }
}

TEST(PruneSettingsTest, PresetWithOverrides) {
  // "x" is unknown and must vanish, while "Enabled" must land in `enabled`; the written form below
  // shows both.
  auto s = ParseSettings(R"({"preset":"aggressive","keep_errors":true,"Enabled":false,"x":1})");
  ASSERT_TRUE(s);
  Effective e = Resolve(*s);
  EXPECT_FALSE(e.enabled);  // names match in any letter case
  EXPECT_EQ(e.preset, "aggressive");
  EXPECT_EQ(e.keep_last_n_turns, 2);
  EXPECT_DOUBLE_EQ(e.keep_threshold, 0.4);
  // The stored key beats the preset, while keep_edits, which is not stored, stays at the preset's
  // false.
  EXPECT_TRUE(e.keep_errors);
  EXPECT_FALSE(e.keep_edits);
  EXPECT_FALSE(e.always_keep_user_text);
  EXPECT_EQ(write(*s), R"({"enabled":false,"preset":"aggressive","keep_errors":true})");
}

TEST(PruneSettingsTest, ValidationMessages) {
  struct Case {
    std::string raw;
    std::string want;  // "" = valid
  } cases[] = {
      {R"({"mode":"loud"})", R"(mode must be "shadow" or "enforce")"},
      {R"({"preset":"x\ny"})", R"(unknown preset "x\ny")"},
      {R"({"keep_threshold":1.5})", "keep_threshold must be between 0 and 1"},
      {R"({"keep_threshold":1})", ""},
      {R"({"min_block_tokens":-1})", "min_block_tokens must not be negative"},
      {R"({"selector_timeout_ms":-1})", "selector_timeout_ms must not be negative"},
      {R"({"profile":"robot"})", R"(profile must be "auto", "agent" or "chat")"},
      {R"({"goal_turns":0})", "goal_turns must be between 1 and 5"},
      {R"({"goal_turns":6})", "goal_turns must be between 1 and 5"},
      {R"({"selector_timeout_ms":30000})", ""},
      {R"({"selector_timeout_ms":30001})",
       "selector_timeout_ms must be at most 30000: the agent waits for it"},
      {R"({"selector_timeout_ms":0})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto s = ParseSettings(c.raw);
    // An out-of-range value is no decoding failure: goal_turns 6 parses, and only Validate refuses
    // it.
    ASSERT_TRUE(s);
    auto v = Validate(*s);
    if (c.want.empty()) {
      EXPECT_TRUE(v) << v.error().message;
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message, c.want);
    }
  }
  // Zero passes Validate but stands for "not set": it resolves to the default of 3000 ms, not to a
  // wait of no time.
  EXPECT_EQ(Resolve(*ParseSettings(R"({"selector_timeout_ms":0})")).selector_timeout_ms, 3000);
  // Resolve does not depend on Validate having passed: an unknown preset falls back to balanced.
  EXPECT_EQ(Resolve(*ParseSettings(R"({"preset":"nope"})")).preset, "balanced");
}

TEST(PruneSettingsTest, DecodingFailuresAreReturned) {
  // A fraction for an integer, a string for a bool and a text cut short each fail in the parser,
  // before any range is looked at.
  EXPECT_FALSE(ParseSettings(R"({"goal_turns":1.5})"));
  EXPECT_FALSE(ParseSettings(R"({"enabled":"yes"})"));
  EXPECT_FALSE(ParseSettings("{"));
}

TEST(PruneSettingsTest, ForRequestProfiles) {
  Settings none;
  Effective base = Resolve(none);
  // With nothing stored, "auto" becomes "chat" here, and goal_turns goes from the resolved 2 to 1.
  EXPECT_EQ(ForRequest(none, base, "sdk", "openai-chat").profile, "chat");
  EXPECT_EQ(ForRequest(none, base, "sdk", "openai-chat").goal_turns, 1);
  EXPECT_EQ(ForRequest(none, base, "sdk", "openai-chat").criteria, kChatCriteria);
  // Either sign is enough for "agent": the client kind with an OpenAI protocol, or the Anthropic
  // protocol with an SDK client.
  EXPECT_EQ(ForRequest(none, base, "agent", "openai-chat").profile, "agent");
  EXPECT_EQ(ForRequest(none, base, "sdk", "anthropic-messages").profile, "agent");

  // A stored profile wins over both agent signs, and stored goal_turns and criteria win over the
  // chat defaults; the leading spaces of the criteria are kept.
  Settings three = *ParseSettings(R"({"goal_turns":3,"criteria":"  mine","profile":"chat"})");
  Effective e = ForRequest(three, Resolve(three), "agent", "anthropic-messages");
  EXPECT_EQ(e.profile, "chat");
  EXPECT_EQ(e.goal_turns, 3);
  EXPECT_EQ(e.criteria, "  mine");

  // Criteria of blanks alone count as absent, so each profile's own default text applies.
  Settings blanks = *ParseSettings(R"({"criteria":"   "})");
  EXPECT_EQ(Resolve(blanks).criteria, kDefaultCriteria);
  EXPECT_EQ(ForRequest(blanks, Resolve(blanks), "sdk", "openai-chat").criteria, kChatCriteria);
}

TEST(PruneSettingsTest, ToolListsAndPrices) {
  Settings s =
      *ParseSettings(R"({"edit_tools":[],"read_tools":["cat"],"prices":{"my-model":{"input":1},)"
                     R"("claude-opus-4":{"input":2,"output":3}}})");
  Effective e = Resolve(s);
  // An empty list does not switch the tools off; the six defaults stay. A list with entries
  // replaces the defaults instead of adding to them.
  EXPECT_EQ(e.edit_tools.size(), 6u);
  EXPECT_EQ(e.read_tools, std::vector<std::string>{"cat"});
  // Two prices are stored but the table grows by one: "my-model" is new, and "claude-opus-4"
  // replaces a built-in entry.
  EXPECT_EQ(e.prices.size(), pricing::Builtin().size() + 1);
  EXPECT_DOUBLE_EQ(e.prices.at("my-model").input, 1);
  EXPECT_EQ(e.prices.at("claude-opus-4"), (pricing::Price{2, 3, 0, 0}));
}

TEST(PruneSettingsTest, PresetForms) {
  ASSERT_EQ(Presets().size(), 3u);
  std::string out;
  json::Writer w(&out);
  // Index 1 relies on the fixed order conservative, balanced, aggressive.
  WritePreset(w, Presets()[1]);
  EXPECT_EQ(
      out,
      R"({"name":"balanced","description":"Drops stale tool output the goal no longer needs.",)"
      R"("keep_errors":true,"keep_edits":true,"drop_superseded_reads":true,)"
      R"("keep_last_n_turns":4,"min_block_tokens":400,"always_keep_user_text":true,)"
      R"("keep_threshold":0.25,"epoch_tokens":20000,"floor_tokens":30000})");
  // Preset names are matched exactly, unlike the member names of the JSON.
  EXPECT_EQ(FindPreset("Balanced"), nullptr);
}

}  // namespace
}  // namespace zuvo::prune
