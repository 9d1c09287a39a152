#include "relay/record.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/text.h"

namespace zuvo::relay {
namespace {

// Every text an upstream gives a record is kept to its bound, at a character boundary, whichever
// front made the record: the rule is applied where every record is sealed.
TEST(SealRecordTest, BoundsEveryUpstreamText) {
  struct Case {
    const char* name;
    std::function<std::string&(store::Record&)> text;
    size_t max;
  };
  auto attempt = [](store::Record& r) -> store::Attempt& {
    if (r.attempts.empty()) r.attempts.emplace_back();
    return r.attempts.back();
  };
  const Case cases[] = {
      {"error", [](store::Record& r) -> std::string& { return r.error; }, kMaxRecordedTextBytes},
      {"model", [](store::Record& r) -> std::string& { return r.model; }, kMaxRecordedNameBytes},
      {"attempt message", [&](store::Record& r) -> std::string& { return attempt(r).message; },
       kMaxRecordedTextBytes},
      {"attempt action detail",
       [&](store::Record& r) -> std::string& { return attempt(r).action_detail; },
       kMaxRecordedTextBytes},
      {"attempt upstream provider",
       [&](store::Record& r) -> std::string& { return attempt(r).upstream_provider; },
       kMaxRecordedNameBytes},
      {"provider the retry left out",
       [&](store::Record& r) -> std::string& {
         store::Attempt& a = attempt(r);
         if (!a.changes) a.changes.emplace();
         if (a.changes->ignored_providers.empty()) a.changes->ignored_providers.emplace_back();
         return a.changes->ignored_providers.back();
       },
       kMaxRecordedNameBytes},
  };
  // "é" takes two bytes: an odd bound falls inside one.
  auto huge = [](size_t max) {
    std::string s = "x";
    while (s.size() < 3 * max) s += "\xC3\xA9";
    return s;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.max, 256u);
    {
      store::Detail d;
      c.text(d.record) = huge(c.max);
      SealRecord(d, "full");
      const std::string& got = c.text(d.record);
      EXPECT_EQ(got, huge(c.max).substr(0, c.max - (c.max % 2 == 0 ? 1 : 0)));
      EXPECT_TRUE(text::ValidUTF8(got));
    }
    {
      store::Detail d;
      const std::string within(c.max, 'w');
      c.text(d.record) = within;
      SealRecord(d, "full");
      EXPECT_EQ(c.text(d.record), within);
    }
  }
}

// The body policy the record is sealed under is the one it is given, whatever its bodies.
TEST(SealRecordTest, AppliesTheBodyPolicyAndLetsTheDroppedParsesGo) {
  store::Detail d;
  d.record.status = 200;
  d.request_body = SharedText(std::string(R"({"a":1})"));
  d.sent_body = R"({"b":2})";
  d.response_body = "ok";
  d.request_doc = std::make_shared<const json::Document>(*json::Parse(R"({"a":1})"));
  d.sent_doc = std::make_shared<const json::Document>(*json::Parse(R"({"b":2})"));
  SealRecord(d, "none");
  EXPECT_TRUE(d.request_body.empty());
  EXPECT_TRUE(d.sent_body.empty());
  EXPECT_TRUE(d.response_body.empty());
  EXPECT_FALSE(d.request_doc);
  EXPECT_FALSE(d.sent_doc);
}

}  // namespace
}  // namespace zuvo::relay
