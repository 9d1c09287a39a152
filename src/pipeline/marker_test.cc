/*
 * Checks that markers written by Marker can be found again by ParseMarker, and that the
 * cross-protocol refusal texts stay exact. The writer and the parser spell out the wording
 * separately, so the tests fix the literal text first, then round trips, then near misses that
 * must not parse. The refusal test compares whole messages, including how the route name is
 * quoted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/conversation.h"

namespace zuvo::pipeline {
namespace {

// Each \xC2\xB7 pair is one middle dot in UTF-8. The pattern in ParseMarker holds the same words,
// so a change of wording has to be made in both places.
TEST(MarkerTest, ExactText) {
  EXPECT_EQ(Marker(1234, "m3.b1", "20260101-abc"),
            "[zuvo: ~1234 tokens omitted \xC2\xB7 key m3.b1 \xC2\xB7 req 20260101-abc \xC2\xB7 "
            "call zuvo_recall to restore]");
}

TEST(MarkerTest, RoundTrip) {
  struct Case {
    std::string name;
    int64_t tokens;
    std::string key, req;
  };
  // The values most likely to break one side. Braces must come through as data and not as format
  // fields, \xFF is not valid UTF-8 and needs byte-wise matching, and a middle dot inside an id is
  // accepted because it is not white space.
  const std::vector<Case> cases = {
      {"block key", 12, "m3.b1", "r1"},
      {"tool call id", 0, "toolu_01ABC", "0193-ffee"},
      {"braces and percent signs", 7, "{}%s", "{0}"},
      {"non-ASCII and invalid UTF-8 key", 9, "cl\xC3\xA9\xFF", "r\xC2\xB7x"},
      {"huge count", INT64_MAX, "k", "r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text on both sides shows that a marker is found inside longer content.
    auto ref = ParseMarker("before " + Marker(c.tokens, c.key, c.req) + " after");
    ASSERT_TRUE(ref.has_value());
    EXPECT_EQ(ref->key, c.key);
    EXPECT_EQ(ref->request_id, c.req);
  }
}

// Keys and ids stop at white space, so a match cannot run from the first marker into the second.
TEST(MarkerTest, ParseFindsTheFirstWellFormedMarker) {
  std::string two = "x " + Marker(1, "first", "r1") + "\n" + Marker(2, "second", "r2");
  auto ref = ParseMarker(two);
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->key, "first");
  EXPECT_EQ(ref->request_id, "r1");

  struct Case {
    std::string name;
    std::string text;
  };
  // Each text breaks one part of the pattern. The cut at 40 bytes falls right after "req", so the
  // id and the closing words are gone.
  const std::vector<Case> misses = {
      {"key with a blank", Marker(5, "a b", "r")},
      {"empty key", Marker(5, "", "r")},
      {"no digits",
       "[zuvo: ~x tokens omitted \xC2\xB7 key k \xC2\xB7 req r \xC2\xB7 call zuvo_recall "
       "to restore]"},
      {"plain dot instead of U+00B7",
       "[zuvo: ~5 tokens omitted . key k . req r . call zuvo_recall to restore]"},
      {"cut short", Marker(5, "k", "r").substr(0, 40)},
      {"empty", ""},
  };
  for (const Case& c : misses) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseMarker(c.text).has_value());
  }
  // A broken marker before a good one does not hide it.
  auto later = ParseMarker(Marker(5, "a b", "r") + Marker(6, "ok", "r2"));
  // In the first marker the key can only match "a", and the following " b" is not the separator,
  // so the search moves on to the second.
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->key, "ok");
}

TEST(CrossProtocolErrorTest, Texts) {
  const std::string openai =
      "route \"claude-sub\" speaks the Anthropic Messages API and this is an OpenAI-format request "
      "(openai-chat). The gateway does not translate between protocols: use a route of kind "
      "\"openai\" (OpenRouter serves Claude models over the OpenAI format at "
      "https://openrouter.ai/api/v1)";
  // Both OpenAI protocol names take the same branch, and the text repeats the name it was given.
  EXPECT_EQ(CrossProtocolError("claude-sub", "openai-chat"), openai);
  EXPECT_NE(CrossProtocolError("r", "openai-responses").find("request (openai-responses)."),
            std::string::npos);
  const std::string anthropic =
      "route \"my \\\"route\\\"\\n\" speaks the OpenAI format and this is an Anthropic Messages "
      "request. The gateway does not translate between protocols: use a route of kind "
      "\"anthropic\" or \"openrouter\"";
  // The quotes and the line feed in the route name come out escaped, which keeps the message on
  // one line.
  EXPECT_EQ(CrossProtocolError("my \"route\"\n", "anthropic-messages"), anthropic);
  // An empty protocol counts as Anthropic, so the text is identical.
  EXPECT_EQ(CrossProtocolError("my \"route\"\n", ""), anthropic);
}

}  // namespace
}  // namespace zuvo::pipeline
