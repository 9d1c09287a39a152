/*
 * Checks the storage settings from JSON text to effective values, mostly with tables whose case
 * names SCOPED_TRACE adds to a failure. The duration tests go through DurationFromJSON and back
 * out through String and Write; the settings tests go through DecodeSettingsPatch and Apply, alone
 * or by way of SettingsFromSection; the last test runs ApplyBodies over the policies. Error
 * messages are compared as whole strings, so rewording one in the code breaks a case here.
 */
#include "store/settings.h"

#include <gtest/gtest.h>

#include "store/record.h"

namespace zuvo::store {
namespace {

constexpr int64_t kH = text::kHour;
constexpr int64_t kD = text::kDay;

// A parse error is passed on, so a malformed table entry shows its JSON message instead of a
// duration error.
Result<Duration> fromJSON(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  return DurationFromJSON(doc->Root());
}

TEST(DurationTest, ReadsTextsAndSecondsAndWritesTheShortForm) {
  struct Case {
    const char* name;
    const char* json;
    int64_t want_ns;
    const char* want_text;
  };
  // The text written back uses the largest unit that divides the value evenly: "1.5d" is 36 hours,
  // not whole days, so it becomes "36h"; 90 minutes are not whole hours and stay "90m"; 90 seconds
  // are not whole minutes and take the general form "1m30s".
  Case cases[] = {
      {"days", R"("14d")", 14 * kD, "14d"},
      {"fractional days", R"("1.5d")", 36 * kH, "36h"},
      {"days and hours", R"("1d12h")", 36 * kH, "36h"},
      {"minutes to hours", R"("120m")", 2 * kH, "2h"},
      {"minutes", R"("90m")", 90 * text::kMinute, "90m"},
      {"1500 minutes are whole hours", R"("1500m")", 25 * kH, "25h"},
      {"seconds number", "3600", kH, "1h"},
      {"90 seconds", "90", 90 * text::kSecond, "1m30s"},
      {"fractional seconds", "90.5", 90 * text::kSecond + 500 * text::kMillisecond, "1m30.5s"},
      {"general form", R"("1h0m30s")", kH + 30 * text::kSecond, "1h0m30s"},
      {"zero text", R"("0")", 0, "0"},
      {"white space only", R"("  ")", 0, "0"},
      {"largest day count", R"("36500d")", 36500 * kD, "36500d"},
      {"trimmed", R"(" 7d ")", 7 * kD, "7d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = fromJSON(c.json);
    // ASSERT_TRUE leaves the whole test, so the cases after an unreadable one do not run; going on
    // would read a value that is not there.
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->ns, c.want_ns);
    EXPECT_EQ(d->String(), c.want_text);
    std::string out;
    json::Writer w(&out);
    Write(w, *d);
    EXPECT_EQ(out, fmt::format("\"{}\"", c.want_text));
  }
}

TEST(DurationTest, Refusals) {
  struct Case {
    const char* name;
    const char* json;
    const char* want;
  };
  // A bad rest after a day count is quoted alone: "1dxyz" reports "xyz". In the overflow case each
  // part fits an int64 by itself, since 36500 days are 876000 hours and the limit is a little over
  // 2562047 hours; only their sum is too large.
  Case cases[] = {
      {"day count too large", R"("36501d")", R"(invalid duration "36501d")"},
      {"non-finite day count", R"("NaNd")", R"(invalid duration "NaNd")"},
      {"infinite day count", R"("infd")", R"(invalid duration "infd")"},
      {"hexadecimal day count", R"("0x1p3d")", R"(invalid duration "0x1p3d")"},
      {"negative day count", R"("-1d")", R"(invalid duration "-1d")"},
      {"bad rest after days", R"("1dxyz")", R"(invalid duration "xyz" (use e.g. "14d", "36h"))"},
      {"d alone", R"("d")", R"(invalid duration "d" (use e.g. "14d", "36h"))"},
      {"seconds as text have no unit", R"("3600")",
       R"(invalid duration "3600" (use e.g. "14d", "36h"))"},
      {"negative general", R"("-1h")", R"(invalid duration "-1h" (use e.g. "14d", "36h"))"},
      {"days plus rest overflow", R"("36500d2562047h")", "duration out of range"},
      {"negative seconds", "-1", "duration out of range"},
      {"seconds at the int64 edge", "9223372036.854776", "duration out of range"},
      {"seconds beyond", "1e300", "duration out of range"},
      {"bool", "true", R"(duration must be a string like "14d" or a number of seconds)"},
      {"object", "{}", R"(duration must be a string like "14d" or a number of seconds)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = fromJSON(c.json);
    // The streamed d->ns is evaluated only when the assertion fails, which is when d holds a
    // value.
    ASSERT_FALSE(d) << d->ns;
    EXPECT_EQ(d.error().message, c.want);
  }
}

TEST(SettingsTest, SectionFallsBackToAllDefaultsOnAnyBadValue) {
  // The cases below compare with DefaultSettings itself and would pass with other defaults, so
  // these literals pin the values. 2147483648 is 2 << 30.
  const Settings defaults = DefaultSettings();
  EXPECT_EQ(defaults.detail_max_age.ns, 14 * kD);
  EXPECT_EQ(defaults.summary_max_age.ns, 90 * kD);
  EXPECT_EQ(defaults.max_total_bytes, 2147483648);
  EXPECT_EQ(defaults.bodies, "full");
  EXPECT_EQ(defaults.conversation_ttl.ns, 7 * kD);

  Settings errors_only = defaults;
  errors_only.bodies = "errors_only";
  Settings forever = defaults;
  forever.detail_max_age = Duration{0};
  // 64 << 20, the smallest cap that Apply accepts besides 0.
  forever.max_total_bytes = 67108864;
  struct Case {
    const char* name;
    const char* section;
    Settings want;
  };
  // The fallback is reached from each stage: "{" fails to parse, "big" fails to decode, and "30m"
  // decodes but is refused by Apply, which also discards the valid "none" beside it.
  Case cases[] = {
      {"absent", "", defaults},
      {"not JSON", "{", defaults},
      {"unknown member ignored", R"({"bodies":"errors_only","colour":"red"})", errors_only},
      {"names match any case", R"({"Bodies":"errors_only"})", errors_only},
      {"null keeps the default", R"({"bodies":"errors_only","detail_max_age":null})", errors_only},
      {"one invalid value drops all", R"({"detail_max_age":"30m","bodies":"none"})", defaults},
      {"zero age and the smallest cap", R"({"detail_max_age":"0","max_total_bytes":67108864})",
       forever},
      {"wrong type", R"({"max_total_bytes":"big"})", defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SettingsFromSection(c.section), c.want);
  }
}

TEST(SettingsTest, ApplyRefusesInTableOrder) {
  struct Case {
    const char* name;
    const char* patch;
    const char* want;  // nullptr: accepted
  };
  // The first patch has two bad values, and the message names the age because Apply checks it
  // before bodies. 67108863 is one byte under the smallest cap, and the number 1800 is seconds, so
  // half an hour.
  Case cases[] = {
      {"detail age below an hour", R"({"detail_max_age":"59m","bodies":"x"})",
       "detail_max_age must be 0 (keep forever) or at least 1h"},
      {"summary age below an hour", R"({"summary_max_age":1800})",
       "summary_max_age must be 0 (keep forever) or at least 1h"},
      {"cap below 64 MiB", R"({"max_total_bytes":67108863})",
       "max_total_bytes must be 0 (no cap) or at least 67108864 (64 MB)"},
      {"negative cap", R"({"max_total_bytes":-1})",
       "max_total_bytes must be 0 (no cap) or at least 67108864 (64 MB)"},
      {"bodies case matters", R"({"bodies":"Full"})",
       R"(bodies must be "full", "errors_only" or "none")"},
      {"ttl zero", R"({"conversation_ttl":"0"})", "conversation_ttl must be at least 1h"},
      {"cap zero", R"({"max_total_bytes":0})", nullptr},
      {"an hour exactly", R"({"detail_max_age":"1h","conversation_ttl":3600})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = json::Parse(c.patch);
    ASSERT_TRUE(doc);
    // Each patch here must decode, so that a refusal below can come only from Apply.
    auto patch = DecodeSettingsPatch(doc->Root());
    ASSERT_TRUE(patch) << patch.error().message;
    auto s = Apply(DefaultSettings(), *patch);
    if (c.want) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message, c.want);
    } else {
      EXPECT_TRUE(s) << s.error().message;
    }
  }
}

TEST(SettingsTest, PatchRefusesUnknownMembersWhenAsked) {
  auto doc = json::Parse(R"({"bodies":"none","extra":1})");
  ASSERT_TRUE(doc);
  // Both calls read the same document, so the flag alone makes the difference.
  EXPECT_TRUE(DecodeSettingsPatch(doc->Root(), false));
  auto strict = DecodeSettingsPatch(doc->Root(), true);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message, R"(json: unknown field "extra")");
}

TEST(SettingsTest, WritesAllFiveMembersInOrder) {
  std::string out;
  json::Writer w(&out);
  Write(w, DefaultSettings());
  // Compared as text, which pins the order of the members and their form: durations are strings,
  // the byte cap is a bare number.
  EXPECT_EQ(out, R"({"detail_max_age":"14d","summary_max_age":"90d","max_total_bytes":2147483648,)"
                 R"("bodies":"full","conversation_ttl":"7d"})");
}

TEST(SettingsTest, ReadsTheConfigurationsStorageSection) {
  config::Config cfg = config::Default();
  EXPECT_EQ(SettingsFrom(cfg), DefaultSettings());
  // A section is held as raw JSON text and parsed when SettingsFrom is called, so replacing the
  // text is enough to change the result.
  cfg.sections["storage"] =
      std::make_shared<const std::string>(R"({"bodies":"errors_only","detail_max_age":"2d"})");
  Settings want = DefaultSettings();
  want.bodies = "errors_only";
  want.detail_max_age = Duration{2 * kD};
  EXPECT_EQ(SettingsFrom(cfg), want);
  EXPECT_EQ(EffectiveBodies(cfg), "errors_only");
  // The section still says "errors_only"; the flag alone turns the policy to "none".
  cfg.log_bodies = false;
  EXPECT_EQ(EffectiveBodies(cfg), "none");
}

TEST(BodiesTest, EffectiveBodiesAndTheirApplication) {
  EXPECT_EQ(EffectiveBodies(false, R"({"bodies":"full"})"), "none");
  EXPECT_EQ(EffectiveBodies(true, R"({"bodies":"errors_only"})"), "errors_only");
  EXPECT_EQ(EffectiveBodies(true, ""), "full");

  struct Case {
    const char* name;
    const char* policy;
    int64_t status;
    const char* error;
    bool keep_body;
    bool want_request, want_sent, want_response;
  };
  // keep_body changes the outcome only for a successful request under "errors_only", where it
  // saves the request body and neither of the others. "Full" with a capital is an unknown policy
  // to ApplyBodies and drops everything.
  Case cases[] = {
      {"full keeps all", "full", 200, "", false, true, true, true},
      {"errors_only success drops all", "errors_only", 200, "", false, false, false, false},
      {"errors_only success keeps a held request body", "errors_only", 200, "", true, true, false,
       false},
      {"errors_only failed status keeps all", "errors_only", 502, "", false, true, true, true},
      {"errors_only error text keeps all", "errors_only", 200, "boom", false, true, true, true},
      {"none ignores the keep flag", "none", 500, "boom", true, false, false, false},
      {"unknown policy drops all", "Full", 200, "", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case because ApplyBodies clears in place. All three bodies start with
    // text, so an empty one afterwards was dropped by the call.
    Detail d;
    d.record.status = c.status;
    d.record.error = c.error;
    d.request_body = "req";
    d.sent_body = "sent";
    d.response_body = "resp";
    ApplyBodies(&d, c.policy, c.keep_body);
    EXPECT_EQ(!d.request_body.empty(), c.want_request);
    EXPECT_EQ(!d.sent_body.empty(), c.want_sent);
    EXPECT_EQ(!d.response_body.empty(), c.want_response);
  }
}

}  // namespace
}  // namespace zuvo::store
