/*
 * These tests fix the two ways settings are read and the checks on new ones. ParseSettings
 * forgives what it cannot use, while DecodeSettingsBody reports it, so similar inputs appear in
 * both tables with different results. The rest covers defaults, the exact JSON written, and the
 * URL check with its order and trimming.
 */
#include "adapters/settings.h"

#include <gtest/gtest.h>

#include <string>

#include "config/config.h"

namespace zuvo::adapters {
namespace {

// Bad input has no error to report here; it shows as empty members.
TEST(SettingsTest, ParseTakesTextsAndSkipsTheRest) {
  struct Case {
    std::string name;
    std::string raw;
    Settings want;
  };
  const Case cases[] = {
      {"empty text", "", {}},
      {"not JSON", "{nope", {}},
      {"array", R"(["http://a"])", {}},
      {"null", "null", {}},
      {"both",
       R"({"openai_base_url":"http://a","chatgpt_base_url":"http://b"})",
       {"http://a", "http://b"}},
      {"wrong types", R"({"openai_base_url":5,"chatgpt_base_url":{"x":1}})", {}},
      {"one wrong type",
       R"({"openai_base_url":true,"chatgpt_base_url":"http://b"})",
       {"", "http://b"}},
      {"any letter case", R"({"OpenAI_Base_URL":"http://a"})", {"http://a", ""}},
      {"last text wins",
       R"({"openai_base_url":"http://a","OPENAI_BASE_URL":"http://c"})",
       {"http://c", ""}},
      {"later wrong type keeps text",
       R"({"openai_base_url":"http://a","openai_base_url":1})",
       {"http://a", ""}},
      {"later null keeps text",
       R"({"openai_base_url":"http://a","openai_base_url":null})",
       {"http://a", ""}},
      {"unknown members", R"({"x":"y","chatgpt_base_url":"http://b"})", {"", "http://b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseSettings(c.raw), c.want);
  }
}

TEST(SettingsTest, DefaultsFillEmptyMembers) {
  config::Config cfg = config::Default();
  // Erased so that the missing section is tested whatever Default() puts there.
  cfg.sections.erase(std::string(kSectionName));
  Settings got = EffectiveSettings(cfg);
  EXPECT_EQ(got.openai_base_url, "https://api.openai.com/v1");
  EXPECT_EQ(got.chatgpt_base_url, "https://chatgpt.com/backend-api/codex");

  // A stored empty text must act like an absent member, while its neighbour keeps its own value.
  cfg.sections[std::string(kSectionName)] = std::make_shared<const std::string>(
      R"({"openai_base_url":"","chatgpt_base_url":"http://127.0.0.1:9/c"})");
  got = EffectiveSettings(cfg);
  EXPECT_EQ(got.openai_base_url, kDefaultOpenAIBaseURL);
  EXPECT_EQ(got.chatgpt_base_url, "http://127.0.0.1:9/c");
}

TEST(SettingsTest, ToJSONWritesBothMembersInOrder) {
  EXPECT_EQ(Settings{}.ToJSON(), R"({"openai_base_url":"","chatgpt_base_url":""})");
  EXPECT_EQ(
      (Settings{"http://a/?x=1&y=<2>", "http://b"}.ToJSON()),
      R"({"openai_base_url":"http://a/?x=1\u0026y=\u003c2\u003e","chatgpt_base_url":"http://b"})");
}

TEST(SettingsTest, DecodeBody) {
  struct Case {
    std::string name;
    std::string body;
    bool ok;
    Settings want;
    std::string error;  // expected error text, "" to skip the check
  };
  // The number 5 that ParseSettings skips is an error here. Text after the first complete value is
  // ignored, but an object cut short fails.
  const Case cases[] = {
      {"both", R"({"openai_base_url":"a","chatgpt_base_url":"b"})", true, {"a", "b"}, ""},
      {"one sent", R"({"chatgpt_base_url":"b"})", true, {"", "b"}, ""},
      {"unknown ignored", R"({"foo":1,"openai_base_url":"a"})", true, {"a", ""}, ""},
      {"null body", "null", true, {}, ""},
      {"trailing data ignored", R"({"openai_base_url":"a"} garbage)", true, {"a", ""}, ""},
      {"empty body", "", false, {}, "EOF"},
      {"not JSON", "hello", false, {}, ""},
      {"cut short", R"({"openai_base_url":"a")", false, {}, ""},
      {"wrong type", R"({"openai_base_url":5})", false, {}, ""},
      {"array", "[]", false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeSettingsBody(c.body);
    // Asserted before either branch, because the value exists on success alone and the error on
    // failure alone.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else if (!c.error.empty()) {
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(SettingsTest, CheckBaseURL) {
  struct Case {
    std::string value;
    bool ok;
  };
  // Refusals cover another or missing scheme, a missing host, a control character, and a port that
  // is empty, not a number, 0 or above 65535, such as 70000.
  const Case cases[] = {
      {"", true},
      {"http://127.0.0.1:8080", true},
      {"https://api.example.com/v1/", true},
      {"HTTPS://API.EXAMPLE.COM", true},
      {"HtTp://h", true},
      {"ftp://example.com", false},
      {"/v1", false},
      {"localhost:8080", false},
      {"http://", false},
      {"http:///path", false},
      {"http://h:port/", false},
      {"http://h/\x01", false},
      {"api.example.com", false},
      {"http://127.0.0.1:", false},
      {"http://127.0.0.1:0", false},
      {"http://h:70000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = CheckBaseURL(c.value);
    EXPECT_EQ(got.has_value(), c.ok);
    if (!got) {
      // The message repeats the value unchanged, so the caller sees what was sent.
      EXPECT_EQ(got.error().message, "not an http(s) URL: " + c.value);
    }
  }
}

TEST(SettingsTest, CleanChecksInOrderAndTrimsSlashes) {
  auto got = CleanSettings({"http://a//", "https://b/x/"});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (Settings{"http://a", "https://b/x"}));

  auto both_bad = CleanSettings({"ftp://a", "/b"});
  ASSERT_FALSE(both_bad);
  EXPECT_EQ(both_bad.error().message, "not an http(s) URL: ftp://a");
  auto second_bad = CleanSettings({"http://a", "ftp://b/"});
  ASSERT_FALSE(second_bad);
  EXPECT_EQ(second_bad.error().message, "not an http(s) URL: ftp://b/");
}

}  // namespace
}  // namespace zuvo::adapters
