/*
 * Builds small sets of store records, turns them into insights JSON through ParseWindow and
 * BuildInsights, and checks fields of the parsed result. Record ages are counted back from one
 * fixed time, so bucket counts don't depend on when the tests run. The cases cover windows,
 * buckets, totals with their groups, and the rounding helpers.
 */
#include "api/insights.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace zuvo::api {
namespace {

constexpr int64_t kHour = text::kHour;
const Time kNow = Time::Unix(1767605400);  // 2026-01-05T09:30:00Z

json::Document build(const std::vector<store::Record>& records, std::string_view label) {
  auto window = ParseWindow(label);
  EXPECT_TRUE(window) << label;
  auto doc = json::Parse(BuildInsights(records, label, window.value_or(0), kNow));
  EXPECT_TRUE(doc);
  return std::move(*doc);
}

store::Record rec(int64_t ago_ns, int status = 200) {
  store::Record r;
  r.time = kNow.Add(-ago_ns);
  r.status = status;
  r.duration_ms = 100;
  return r;
}

TEST(InsightsTest, WindowsGiveTheirStepsAndBuckets) {
  // An empty label reads as 24h. Each count is one more than the window divided by its step: 6h is
  // 21600 s, and 21600 / 600 + 1 = 37. With no records, "all" gets the same buckets as 1h.
  struct Case {
    const char* window;
    int64_t seconds;
    size_t buckets;
  } cases[] = {
      {"", 3600, 25}, {"1h", 120, 31}, {"6h", 600, 37}, {"7d", 21600, 29}, {"all", 120, 31}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    auto doc = build({}, c.window);
    EXPECT_EQ(*doc.Root()["bucket_seconds"].AsInt64(), c.seconds);
    EXPECT_EQ(doc.Root()["buckets"].size(), c.buckets);
  }
  EXPECT_EQ(build({}, "").Root()["window"].Str(), "24h");
  // With a record to reach back to, "all" spans its 100 days in steps of a day, plus one bucket.
  auto old = build({rec(100 * 24 * kHour)}, "all");
  EXPECT_EQ(*old.Root()["bucket_seconds"].AsInt64(), 86400);
  EXPECT_EQ(old.Root()["buckets"].size(), 101u);
}

TEST(InsightsTest, RefusedWindows) {
  for (const char* w : {"0d", "-1h", "7D", "d", "week", "9999999999999d", "0"}) {
    SCOPED_TRACE(w);
    EXPECT_FALSE(ParseWindow(w));
  }
  EXPECT_EQ(*ParseWindow("1.5d"), 36 * kHour);
}

TEST(InsightsTest, ZeroTimesAndHugeWindowsStayBounded) {
  // This record keeps its default time. It neither stretches the "all" window, which still gets
  // the 31 buckets of one hour, nor counts in the totals.
  store::Record zero;
  zero.status = 200;
  auto doc = build({zero, rec(kHour)}, "all");
  EXPECT_EQ(doc.Root()["buckets"].size(), 31u);
  EXPECT_EQ(*doc.Root()["totals"]["requests"].AsInt64(), 1);
  // 2000000 hours is 7.2e18 ns, which still fits in int64_t, so the label parses and the bucket
  // limit must hold.
  auto wide = build({}, "2000000h");
  EXPECT_LE(wide.Root()["buckets"].size(), size_t(kMaxInsightBuckets));
}

TEST(InsightsTest, CountsGroupsAndPruning) {
  store::Record a = rec(kHour);
  a.usage = store::Usage{100, 50, 20, 10};
  a.model = "m1";
  a.client = store::Client{"claude-code", "Claude Code", "", "agent", ""};
  a.key_name = "laptop";
  a.conversation_id = "c1";
  a.est_cost_usd = 0.1;
  // No applied flag here, so the 30 tokens and 0.5 - 0.2 = 0.3 dollars count as shadow savings; b
  // sets it, and its 5 tokens count as saved.
  a.stages["prune"] = R"({"mode":"enforce","warning":"w","saved_tokens":30,"est_cost_before":0.5,)"
                      R"("est_cost_after":0.2,"epoch_ran":true,"selector_ms":40,"dropped":2})";
  store::Record b = rec(2 * kHour);
  b.error = "boom";
  b.path = "/v1/embeddings";
  b.stages["prune"] = R"({"applied":true,"saved_tokens":5,"selector_error":"down"})";
  store::Record gone = rec(kHour, 0);
  gone.model = "m1";
  store::Record bad = rec(kHour);
  bad.model = "m1";
  bad.stages["prune"] = R"({"saved_tokens":"many"})";
  auto doc = build({a, b, gone, bad}, "24h");
  json::Value root = doc.Root();
  EXPECT_EQ(*root["totals"]["requests"].AsInt64(), 4);
  EXPECT_EQ(*root["totals"]["errors"].AsInt64(), 1);
  EXPECT_EQ(*root["totals"]["saved_tokens"].AsInt64(), 5);
  EXPECT_EQ(*root["totals"]["shadow_saved_tokens"].AsInt64(), 30);
  EXPECT_EQ(root["totals"]["shadow_saved_usd"].NumberText(), "0.3");
  EXPECT_EQ(*root["totals"]["pruned_requests"].AsInt64(), 1);
  EXPECT_EQ(*root["totals"]["conversations"].AsInt64(), 1);
  EXPECT_EQ(*root["by_model"][0]["requests"].AsInt64(), 3);
  EXPECT_EQ(root["by_model"][1]["name"].Str(), "/v1/embeddings");
  EXPECT_EQ(*root["by_model"][0]["tokens"].AsInt64(), 130);
  // Three of the four records have no client, so "unknown" comes before the single Claude Code
  // call.
  EXPECT_EQ(root["by_client"][0]["name"].Str(), "unknown");
  EXPECT_EQ(root["by_client"][1]["label"].Str(), "Claude Code");
  EXPECT_EQ(root["by_key"].size(), 1u);
  EXPECT_EQ(root["by_protocol"][0]["name"].Str(), "anthropic-messages");
  EXPECT_EQ(*root["selector"]["epochs"].AsInt64(), 1);
  EXPECT_EQ(root["selector"]["last_error"].Str(), "down");
  // The call that ended with status 0 adds no latency sample: three samples of 100 ms.
  EXPECT_EQ(*root["latency"]["p50_ms"].AsInt64(), 100);
}

TEST(InsightsTest, PercentileIsNearestRank) {
  EXPECT_EQ(Percentile({}, 50), 0);
  // Sorted, the samples are 1, 2, 3, 4: rank 0.5 * 4 = 2 gives 2, and 0.95 * 4 = 3.8 goes up to
  // rank 4.
  EXPECT_EQ(Percentile({4, 1, 3, 2}, 50), 2);
  EXPECT_EQ(Percentile({4, 1, 3, 2}, 95), 4);
  EXPECT_EQ(Round6(-0.0000005), -0.000001);
  EXPECT_EQ(Round6(1e300), 1e300);
}

}  // namespace
}  // namespace zuvo::api
