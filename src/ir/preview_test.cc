/*
 * Checks how block text is shortened for display, how tokens are estimated from byte counts, and
 * which protocol names count as OpenAI ones. Previews are limited by code points while sizes and
 * tokens go by bytes, so many cases use characters of several bytes or invalid UTF-8, where the
 * two differ.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ir/ir.h"

namespace zuvo::ir {
namespace {

// The count is of copies, not bytes: 160 copies of "é" are 320 bytes.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// Spelled as UTF-8 bytes. The ellipsis comes on top of the 160 characters kept.
const std::string kEllipsis = "\xE2\x80\xA6";
const std::string kFFFD = "\xEF\xBF\xBD";

TEST(PreviewTest, KeepsAtMost160CodePoints) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // In "mixed widths" 1 + 158 + 1 characters make exactly 160, so nothing is cut. The truncated
  // sequence is two invalid bytes before 159 letters, 161 in all, so both bytes turn into U+FFFD
  // and 158 letters remain.
  const Case cases[] = {
      {"empty", "", ""},
      {"160 ASCII", repeat("a", 160), repeat("a", 160)},
      {"161 ASCII", repeat("a", 161), repeat("a", 160) + kEllipsis},
      {"160 two-byte characters", repeat("é", 160), repeat("é", 160)},
      {"161 two-byte characters", repeat("é", 161), repeat("é", 160) + kEllipsis},
      {"four-byte characters", repeat("😀", 170), repeat("😀", 160) + kEllipsis},
      {"mixed widths", std::string("日") + repeat("a", 158) + "本",
       std::string("日") + repeat("a", 158) + "本"},
      {"mixed widths cut", std::string("日") + repeat("a", 158) + "本x",
       std::string("日") + repeat("a", 158) + "本" + kEllipsis},
      // Each invalid byte is one character: kept as is when the text is short enough...
      {"160 invalid bytes", repeat("\xff", 160), repeat("\xff", 160)},
      // ...and U+FFFD once the preview is shortened.
      {"161 invalid bytes", repeat("\xff", 161), repeat(kFFFD, 160) + kEllipsis},
      {"truncated sequence is two characters", std::string("\xe2\x82") + repeat("a", 159),
       kFFFD + kFFFD + repeat("a", 158) + kEllipsis},
      {"encoded surrogate is three characters", std::string("\xed\xa0\x80") + repeat("a", 157),
       std::string("\xed\xa0\x80") + repeat("a", 157)},
      {"encoded surrogate cut", std::string("\xed\xa0\x80") + repeat("a", 158),
       kFFFD + kFFFD + kFFFD + repeat("a", 157) + kEllipsis},
      {"overlong encoding", std::string("\xc0\x80") + repeat("a", 159),
       kFFFD + kFFFD + repeat("a", 158) + kEllipsis},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Preview(c.text), c.want);
  }
}

// A marker made from a part's type is kept whole, however long the type is.
TEST(PreviewTest, BlocksUsePreviewButMarkersDoNot) {
  auto r = Parse(R"({"messages":[{"role":"user","content":[{"type":"text","text":")" +
                 repeat("é", 200) + R"("},{"type":")" + repeat("x", 200) + R"("}]}]})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->blocks.size(), 2u);
  EXPECT_EQ(r->blocks[0].preview, repeat("é", 160) + kEllipsis);
  // The size is that of the full text, 200 characters of 2 bytes, not of the cut preview.
  EXPECT_EQ(r->blocks[0].chars, 400);
  EXPECT_EQ(r->blocks[1].preview, std::string("[") + repeat("x", 200) + "]");
}

TEST(EstimateTokensTest, RoundsUpQuarters) {
  EXPECT_EQ(EstimateTokens(""), 0);
  EXPECT_EQ(EstimateTokens("a"), 1);
  EXPECT_EQ(EstimateTokens("abcd"), 1);
  EXPECT_EQ(EstimateTokens("abcde"), 2);
  EXPECT_EQ(EstimateTokens("é"), 1);
  EXPECT_EQ(EstimateTokensForBytes(6000), 1500);
  EXPECT_EQ(EstimateTokensForBytes(-5), 0);
  // Rounding up must not add 3 first, as that would overflow at this value. INT64_MAX leaves a
  // remainder of 3 when divided by 4, hence the extra 1.
  EXPECT_EQ(EstimateTokensForBytes(INT64_MAX), INT64_MAX / 4 + 1);
}

// Names must match in full and in case, so a bare "openai" or another casing is refused.
TEST(IsOpenAITest, OnlyTheTwoOpenAIProtocols) {
  EXPECT_TRUE(IsOpenAI("openai-chat"));
  EXPECT_TRUE(IsOpenAI("openai-responses"));
  EXPECT_FALSE(IsOpenAI("anthropic-messages"));
  EXPECT_FALSE(IsOpenAI("quillmark"));
  EXPECT_FALSE(IsOpenAI("openai"));
  EXPECT_FALSE(IsOpenAI("OpenAI-Chat"));
  EXPECT_FALSE(IsOpenAI(""));
}

}  // namespace
}  // namespace zuvo::ir
