#include "relay/record.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/text.h"
#include "ir/ir.h"
#include "store/record.h"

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

// Under a body policy that keeps no bodies, nothing taken from the prompt is kept beside them:
// the x-ray's previews are emptied, keys, kinds, names and sizes stay; a stage's report stays
// unless it was made under a policy that let it show the prompt (bodies turned off while the
// call ran). Any other policy keeps the record as it came.
TEST(SealRecordTest, KeepsNoPromptTextWhereThePolicyKeepsNoBodies) {
  const std::string secret = "the password is hunter2";
  // `later`: the report left for the end of the call, as a pruning pass leaves it; sealing makes
  // it first and keeps it by the same rules.
  auto made = [&](bool later = false) {
    store::Detail d;
    d.record.status = 200;
    d.record.protocol = "anthropic-messages";
    const std::string body =
        R"({"model":"m","system":")" + secret + R"(","tools":[{"name":"Bash","description":")" +
        secret + R"("}],"messages":[{"role":"user","content":")" + secret +
        R"("},{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Bash",)"
        R"("input":{"command":")" +
        secret + R"("}},{"type":"image"}]}]})";
    auto x = ir::Parse(std::string_view(body));
    EXPECT_TRUE(x) << x.error().message;
    d.xray = std::move(*x);
    d.record.stages["prune"] = R"({"mode":"shadow"})";
    std::string report = R"({"goal":")" + secret + R"("})";
    if (later) {
      d.later_stage_details["prune"] = std::make_shared<LaterText>([report] { return report; });
    } else {
      d.stage_details["prune"] = report;
    }
    return d;
  };
  struct Case {
    const char* name;
    std::string bodies;          // the policy in force at the save
    std::string reported_under;  // the call's, under which its stages reported
    bool previews;               // the x-ray keeps its previews
    bool reports;                // the stages' detailed reports stay
  };
  const Case cases[] = {
      {"full", "full", "full", true, true},
      {"errors_only", "errors_only", "errors_only", true, true},
      {"bodies turned on while the call ran", "full", "none", true, true},
      {"none", "none", "none", false, true},
      {"bodies turned off while the call ran", "none", "full", false, false},
      {"turned off from errors_only", "none", "errors_only", false, false},
      {"any other policy keeps nothing", "None", "full", false, false},
  };
  for (const Case& c : cases) {
    for (bool later : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (later ? ", report made later" : ""));
      const store::Detail before = made();
      store::Detail d = made(later);
      SealRecord(d, c.bodies, c.reported_under);
      EXPECT_TRUE(d.later_stage_details.empty());
      ASSERT_TRUE(d.xray);
      ASSERT_EQ(d.xray->blocks.size(), before.xray->blocks.size());
      for (size_t i = 0; i < d.xray->blocks.size(); ++i) {
        const ir::Block& got = d.xray->blocks[i];
        ir::Block want = before.xray->blocks[i];
        ASSERT_FALSE(want.preview.empty()) << want.key;
        if (!c.previews) want.preview.clear();
        EXPECT_EQ(got, want) << want.key;
      }
      EXPECT_EQ(d.xray->tokens, before.xray->tokens);
      EXPECT_EQ(d.xray->by_kind, before.xray->by_kind);
      EXPECT_EQ(d.record.stages, before.record.stages);
      EXPECT_EQ(d.stage_details, c.reports ? before.stage_details : store::RawMap{});
      auto text = store::Marshal(d, false);
      ASSERT_TRUE(text) << text.error().message;
      EXPECT_EQ(text->find(secret) != std::string::npos, c.previews || c.reports) << *text;
    }
  }
}

}  // namespace
}  // namespace zuvo::relay
