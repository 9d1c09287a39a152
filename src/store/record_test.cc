/*
 * Pins the JSON text of request records, their sub-records, details and tombstones, and the
 * wording of the purged error. Values built by hand go through Marshal or Write and are compared
 * with literal text, so a change in member order, omission, number format or escaping shows up
 * here. Reading is covered by ParseRecord, ParseDetail and ParseTombstone, on handwritten input or
 * on what Marshal has just produced. The tests share no state and can run in any order; only the
 * golden one needs a file from the test data.
 */
#include "store/record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "store/testing.h"

namespace zuvo::store {
namespace {

TEST(RecordJSONTest, MinimalRecordWritesOnlyTheAlwaysWrittenMembers) {
  Record r;
  r.id = "20260105T093000-00112233aabbccdd";
  auto got = Marshal(r);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, R"({"id":"20260105T093000-00112233aabbccdd","time":"0001-01-01T00:00:00Z",)"
                  R"("method":"","path":"","route":"","upstream":"","auth_mode":"","stream":false,)"
                  R"("status":0,"ttfb_ms":0,"duration_ms":0,"est_tokens":0})");
}

TEST(RecordJSONTest, DetailWritesRecordFirstThenNullHeaders) {
  // The record's members are written at the top level beside request_headers, not nested under a
  // name of their own; headers that were never set come out as null.
  Detail d;
  d.record.id = "x";
  d.record.status = 200;
  auto got = Marshal(d);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, R"({"id":"x","time":"0001-01-01T00:00:00Z","method":"","path":"","route":"",)"
                  R"("upstream":"","auth_mode":"","stream":false,"status":200,"ttfb_ms":0,)"
                  R"("duration_ms":0,"est_tokens":0,"request_headers":null})");
}

TEST(RecordJSONTest, SubRecordsFollowTheirOmitRules) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  // `from` is left unset on purpose: it has to appear as null, not disappear as an empty optional
  // member would.
  MaxTokensChange no_limit;
  no_limit.field = "max_tokens";
  no_limit.to = 8192;
  no_limit.reason = "clamp";
  Decisions no_questions;
  no_questions.backend = "b";
  no_questions.source = "gateway";
  DecisionQuestion zero_score;
  zero_score.id = "q";
  zero_score.type = "keep";
  // Assigning 0.0 makes the score present, and presence decides whether it is written. The cost of
  // a record differs: there a plain 0 is omitted.
  zero_score.score = 0.0;
  EmergencyPruneChange prune;
  prune.keep_threshold = 0.5;
  Attempt bare;
  bare.n = 1;
  bare.route = "r";
  // Calls the Write overload for each type directly, so a sub-record is tested without a Record
  // around it.
  auto w = [](const auto& v) {
    std::string out;
    json::Writer writer(&out);
    Write(writer, v);
    return out;
  };
  Case cases[] = {
      {"max tokens without a former limit writes from as null", w(no_limit),
       R"({"field":"max_tokens","from":null,"to":8192,"reason":"clamp"})"},
      {"decisions without questions write an empty list", w(no_questions),
       R"({"backend":"b","source":"gateway","state_bytes":0,"questions":[]})"},
      {"a present zero score is written", w(zero_score), R"({"id":"q","type":"keep","score":0})"},
      {"emergency prune writes every member", w(prune),
       R"({"dropped":0,"saved_tokens":0,"tokens_before":0,"tokens_after":0,"keep_threshold":0.5})"},
      {"attempt writes n, route, status and duration", w(bare),
       R"({"n":1,"route":"r","status":0,"duration_ms":0})"},
      {"empty changes are an empty object", w(AttemptChanges{}), "{}"},
      {"client omits version and key name", w(Client{"c", "C", "", "sdk", ""}),
       R"({"id":"c","name":"C","kind":"sdk"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(RecordJSONTest, CostFloatsAndTimes) {
  struct Case {
    const char* name;
    double cost;
    Time time;
    const char* want_cost;  // nullptr: omitted
    const char* want_time;
  };
  // The same instant, 09:30:00 UTC, is shown at different offsets: -2 h gives 07:30 and +1 h gives
  // 10:30. Fractions lose their trailing zeros, so 500000000 ns becomes ".5". The costs sit on
  // both sides of the switch to exponent form: 0.000001 stays plain, 1e-7 does not.
  Case cases[] = {
      {"zero cost omitted, zero time", 0, Time(), nullptr, "0001-01-01T00:00:00Z"},
      {"smallest cost plain", 0.000001, Time::Unix(1767605400).In(-2 * 3600), "0.000001",
       "2026-01-05T07:30:00-02:00"},
      {"tiny float in exponent form", 1e-7, Time::Unix(1767605400, 500000000).In(3600), "1e-7",
       "2026-01-05T10:30:00.5+01:00"},
      {"large float", 2.5e21, Time::Unix(1767605400, 123456789), "2.5e+21",
       "2026-01-05T09:30:00.123456789Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    r.est_cost_usd = c.cost;
    r.time = c.time;
    auto got = Marshal(r);
    ASSERT_TRUE(got);
    auto doc = json::Parse(*got);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->Root()["time"].Str(), c.want_time);
    if (c.want_cost) {
      // Compares the literal digits in the document; a numeric comparison would accept 0.0000001
      // for 1e-7.
      EXPECT_EQ(doc->Root()["est_cost_usd"].NumberText(), c.want_cost);
    } else {
      EXPECT_FALSE(doc->Root()["est_cost_usd"].Exists());
    }
    auto back = ParseRecord(*got);
    ASSERT_TRUE(back) << back.error().message;
    // Checked apart from the whole record, so a lost offset is reported by itself, whatever
    // equality of times takes into account.
    EXPECT_EQ(back->time.Offset(), c.time.Offset());
    EXPECT_EQ(*back, r);
  }
}

TEST(RecordJSONTest, NonFiniteCostFailsTheSerialisation) {
  Record r;
  // JSON has no notation for NaN, so Marshal has to return an error instead of text no reader
  // could parse.
  r.est_cost_usd = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(Marshal(r));
}

TEST(RecordJSONTest, IndexFormEscapesHTMLCharactersRecordFileFormDoesNot) {
  Record r;
  r.id = "a";
  r.error = "<b> & </b>";
  // A stage holds raw JSON. The space after its colon is missing from both expected forms, so the
  // writer compacts the value, and escapes inside it only when asked to.
  r.stages["prune"] = R"({"note": "a<b"})";
  auto escaped = Marshal(r, true);
  auto plain = Marshal(r, false);
  ASSERT_TRUE(escaped && plain);
  EXPECT_NE(escaped->find(R"("error":"\u003cb\u003e \u0026 \u003c/b\u003e")"), std::string::npos);
  EXPECT_NE(escaped->find(R"("stages":{"prune":{"note":"a\u003cb"}})"), std::string::npos);
  EXPECT_NE(plain->find(R"("error":"<b> & </b>")"), std::string::npos);
  EXPECT_NE(plain->find(R"("stages":{"prune":{"note":"a<b"}})"), std::string::npos);
}

TEST(RecordJSONTest, GoldenDetailRoundTripsByteForByte) {
  auto text = fs::ReadFile(testing::TestdataPath("detail.json"));
  ASSERT_TRUE(text) << text.error().message;
  // Marshal ends its text without a newline, so the file's own must go before the byte comparison.
  std::string want(testing::TrimNewline(*text));
  auto d = ParseDetail(want);
  ASSERT_TRUE(d) << d.error().message;
  auto again = Marshal(*d, false);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, want);
  // The golden file holds every kind of member, so it also pins the whole member order.
  EXPECT_EQ(*d, testing::FullDetail());
}

TEST(RecordJSONTest, ReaderMatchesNamesAnyCaseIgnoresUnknownAndKeepsOnNull) {
  // The null in `attempts` still takes a slot, which is why the list has two elements and n = 2 is
  // found at index 1.
  auto r = ParseRecord(
      R"({"STATUS":502,"Id":"x","extra":{"a":[1]},"usage":null,"client":{"ID":"c","kind":"cli"},)"
      R"("by_kind":{"text":3},"attempts":[null,{"n":2}],"time":"2026-01-05T09:30:00+02:00"})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->id, "x");
  EXPECT_EQ(r->status, 502);
  EXPECT_FALSE(r->usage.has_value());
  ASSERT_TRUE(r->client.has_value());
  EXPECT_EQ(r->client->id, "c");
  EXPECT_EQ(r->by_kind.at("text"), 3);
  ASSERT_EQ(r->attempts.size(), 2u);
  EXPECT_EQ(r->attempts[1].n, 2);
  EXPECT_EQ(r->time.Offset(), 7200);
}

TEST(RecordJSONTest, ReaderRefusesWrongTypes) {
  // Each text is well-formed JSON, so the refusal comes from the type check and not from the
  // parser. 1.5 shows that an integer member takes no fraction, and the last text that the root
  // must be an object.
  const char* bad[] = {R"({"status":"200"})", R"({"status":1.5})", R"({"time":5})",
                       R"({"attempts":{}})", R"([1])"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseRecord(text));
  }
}

TEST(PurgedErrorTest, MessageNamesReasonAndUTCMinuteAndCountsAsNotFound) {
  PurgedError p;
  p.tombstone.id = "x";
  p.tombstone.reason = "14d (detail_max_age)";
  // At +5 h this instant already reads 04:59:59 on 1 February, so a message built from local time
  // would name the wrong day. The seconds are cut, not rounded: 23:59:59 gives 23:59.
  p.tombstone.at = Time::Unix(1769903999).In(5 * 3600);  // 2026-01-31 23:59:59 UTC
  EXPECT_EQ(p.Message(),
            "expired: the original was purged by retention after 14d (detail_max_age), on "
            "2026-01-31 23:59 UTC");
  EXPECT_TRUE(PurgedError::Is(p.ToError()));
  EXPECT_FALSE(PurgedError::Is(Error(Code::kIO, "x")));
}

TEST(TombstoneJSONTest, RoundTrips) {
  // One time has an offset and the other is UTC, so the line must show both "+01:00" and "Z"; the
  // "<" in the reason shows that tombstone lines are escaped without asking for it.
  Tombstone t{"a", Time::Unix(1767605400).In(3600), Time::Unix(1767700000), "r<"};
  auto line = Marshal(t);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"id":"a","time":"2026-01-05T10:30:00+01:00","at":"2026-01-06T11:46:40Z",)"
                   R"("reason":"r\u003c"})");
  auto back = ParseTombstone(*line);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
}

}  // namespace
}  // namespace zuvo::store
