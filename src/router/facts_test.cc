/*
 * Builds small requests from a protocol and a JSON body, runs ExtractFacts on them and compares
 * the resulting facts, then feeds such facts to MatchRule. Table cases cover the thinking and
 * prompt rules for the Anthropic and OpenAI body shapes. The condition checks also pin the exact
 * trace texts and their order, so rewording a condition or moving an entry in the condition table
 * breaks them. The tests share no state.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "router/router.h"

namespace zuvo::router {
namespace {

using ::testing::ElementsAre;

// Sets only protocol and body, so ExtractFacts has to parse the body itself, as it does for a
// replay.
pipeline::Request req(std::string protocol, std::string body) {
  pipeline::Request r;
  r.protocol = std::move(protocol);
  r.body = std::move(body);
  return r;
}

TEST(FactsTest, Background) {
  // With max_tokens 50 the one-token test does not apply; the four missing features decide, and
  // the model name adds the fifth signal.
  Facts f = ExtractFacts(req(
      "",
      R"({"model":"claude-haiku-4","max_tokens":50,"messages":[{"role":"user","content":"t"}]})"));
  EXPECT_TRUE(f.background);
  EXPECT_THAT(f.background_signals, ElementsAre("no tools", "no thinking", "1 message",
                                                "no cache_control", "small model"));
  EXPECT_EQ(f.protocol, "anthropic-messages");

  // The second message alone prevents the verdict, although the model is still a small one.
  f = ExtractFacts(req(
      "",
      R"({"model":"claude-haiku-4","messages":[{"role":"user","content":"a"},{"role":"assistant",)"
      R"("content":"b"}]})"));
  EXPECT_FALSE(f.background);

  // The tool would rule out the second test, but max_tokens 1 is judged first and leaves its
  // single signal.
  f = ExtractFacts(req("anthropic-messages",
                       R"({"model":"m","max_tokens":1,"tools":[{"name":"x","input_schema":{}}],)"
                       R"("messages":[{"role":"user","content":"t"}]})"));
  EXPECT_TRUE(f.background);
  EXPECT_THAT(f.background_signals, ElementsAre("max_tokens 1: quota or token-count probe"));

  // The same limit under an OpenAI protocol is not background, because that path never reaches the
  // detection.
  f = ExtractFacts(req(
      "openai-chat", R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":"t"}]})"));
  EXPECT_FALSE(f.background);
}

TEST(FactsTest, Thinking) {
  struct Case {
    std::string protocol, body;
    bool thinking;
    std::string param;
  } cases[] = {
      {"openai-chat", R"({"reasoning_effort":"minimal","messages":[]})", false, "minimal"},
      {"openai-chat", R"({"reasoning_effort":"none","messages":[]})", false, "none"},
      {"openai-chat", R"({"reasoning_effort":"low","messages":[]})", true, "low"},
      {"openai-responses", R"({"reasoning_effort":"none","reasoning":{"effort":"high"}})", true,
       "high"},
      {"anthropic-messages", R"({"thinking":{"type":"disabled"},"messages":[]})", false,
       "disabled"},
      {"anthropic-messages", R"({"thinking":{"type":"enabled"},"messages":[]})", true, "enabled"},
  };
  // The Responses case gives both efforts to show that the nested one wins.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Facts f = ExtractFacts(req(c.protocol, c.body));
    EXPECT_EQ(f.has_thinking, c.thinking);
    EXPECT_EQ(f.thinking_param, c.param);
  }
}

TEST(FactsTest, Prompt) {
  struct Case {
    std::string protocol, body, prompt;
  } cases[] = {
      {"",
       R"({"messages":[{"role":"user","content":"first"},{"role":"user",)"
       R"("content":[{"type":"tool_result","tool_use_id":"x","content":"r"}]}]})",
       ""},
      {"",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"  )"
       R"(<system-reminder>x"},{"type":"text","text":"keep <system-reminder>"},{"type":"text",)"
       R"("text":"b"}]}]})",
       "keep <system-reminder>\nb"},
      {"openai-responses", R"({"input":"plain"})", "plain"},
      {"openai-chat",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url"},)"
       R"({"type":"text","text":"b"}]},{"role":"assistant","content":"x"}]})",
       "a\nb"},
  };
  // The first case expects an empty prompt: the latest user message holds only a tool result, and
  // "first" is not fallen back to. The second drops the indented reminder but keeps a part that
  // names the tag later.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ExtractFacts(req(c.protocol, c.body)).prompt, c.prompt);
  }
}

TEST(FactsTest, Conditions) {
  pipeline::Request r = req("", R"({"messages":[{"role":"user","content":"x"}]})");
  // Two values under one name are joined to 103 characters, "v" a hundred times and then ", w",
  // which is long enough to test the cut at 60.
  r.headers.Add("X-Team", std::string(100, 'v'));
  r.headers.Add("X-Team", "w");
  Facts f = ExtractFacts(r);
  std::vector<Check> checks;
  Match m;
  m.model = "opus";
  m.max_tokens_lte = 10;
  // The members are name, equals, contains: the first condition looks for a substring, the second
  // only for presence.
  m.headers = {HeaderCond{"x-team", "", "v"}, HeaderCond{"x-none", "", ""}};
  m.protocol = "openai";
  auto re = CompilePattern(m.model);
  ASSERT_TRUE(re);
  // Passing `checks` keeps the matching going after the model condition fails, so the later checks
  // can be inspected.
  EXPECT_FALSE(MatchRule(re->get(), f, m, &checks));
  // One check each for model, max_tokens and protocol, and two for the headers; unset conditions
  // add none.
  ASSERT_EQ(checks.size(), 5u);
  EXPECT_EQ(checks[0].condition, "model ~ opus");
  EXPECT_EQ(checks[0].detail, "model (none)");
  EXPECT_EQ(checks[1].condition, "max_tokens ≤ 10");
  // The body gives no max_tokens, and the resulting 0 must not pass as being under the limit.
  EXPECT_FALSE(checks[1].ok);
  EXPECT_EQ(checks[2].condition, "header x-team contains \"v\"");
  EXPECT_TRUE(checks[2].ok);
  EXPECT_EQ(checks[2].detail, "header x-team \"" + std::string(60, 'v') + "…\"");
  EXPECT_EQ(checks[3].detail, "header x-none absent");
  EXPECT_EQ(checks[4].detail, "protocol anthropic-messages");

  checks.clear();
  Match bad;
  bad.model = "(";
  // A null pattern beside a non-empty model text stands for one that did not compile.
  EXPECT_FALSE(MatchRule(nullptr, f, bad, &checks));
  EXPECT_EQ(checks[0].detail, "invalid regex");
  EXPECT_EQ(Passed({}), "no conditions (catch-all)");
  // Null is harmless here because an empty model text returns before the pattern is read.
  EXPECT_TRUE(MatchRule(nullptr, f, Match{}, nullptr));

  Match oai;
  oai.protocol = "openai";
  EXPECT_TRUE(MatchRule(nullptr, ExtractFacts(req("openai-responses", "{}")), oai, nullptr));
  EXPECT_TRUE(MatchRule(nullptr, ExtractFacts(req("openai-chat", "{}")), oai, nullptr));
}

}  // namespace
}  // namespace zuvo::router
