/*
 * Sends requests to the decision routes through Call and compares the answers with calls written
 * straight into the log by Save. Save gives each call the same two questions and the same costs,
 * so the expected totals follow from the number of calls saved. Outcomes are posted through the
 * route itself, after which the list, export and stats routes are asked what they make of them.
 * Many checks compare number text or raw body text, so they also fix member order and number
 * format.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "base/json/json.h"
#include "decisions/decisions.h"
#include "decisions/testing.h"

namespace zuvo::decisions {
namespace {

using testing::Answer;
using ::testing::HasSubstr;

class RoutesTest : public testing::DecisionsTest {
 protected:
  // Saves a decision call with one question of each kind.
  std::string Save(std::string id, Time t, int status = 200, std::string model = "qox-1") {
    // The fixed figures feed the totals expected later: three calls of 100 input tokens and 0.0001
    // dollars give 300 and 0.0003 in StatsAddUp.
    store::Detail d;
    store::Record& r = d.record;
    r.id = std::move(id);
    r.time = t;
    r.method = "POST";
    r.path = "/v1/quillmark";
    r.protocol = "quillmark";
    r.status = status;
    r.model = std::move(model);
    r.duration_ms = 10;
    r.client = store::Client{"curl", "curl", "", "cli", ""};
    r.usage = store::Usage{100, 5, 0, 0};
    r.est_cost_usd = 0.0001;
    r.decisions = store::Decisions{};
    r.decisions->backend = "economy";
    r.decisions->source = "client";
    store::DecisionQuestion n;
    n.id = "keep";
    n.type = "noul";
    n.noul = 0.9;
    // The answer is the word an outcome is scored against, while noul keeps the number behind it.
    n.answer = "yes";
    n.confidence = 0.9;
    store::DecisionQuestion c;
    c.id = "pick";
    c.type = "choice";
    // The comma inside the second label makes the CSV writer quote it, and it shows up inside the
    // joined list of criteria in an error message.
    c.labels = {"Red", "Blue, dark"};
    c.choice = c.answer = "Blue, dark";
    // Lies under the below=0.3 filter used in the list test, while the 0.9 of the other question
    // lies above it.
    c.confidence = 0.25;
    r.decisions->questions = {n, c};
    EXPECT_TRUE(log_->Save(d));
    return d.record.id;
  }
  // The base is the first second of 2026 in UTC: at(1, 500000000) is exported as
  // 2026-01-01T00:00:01.5Z.
  static Time at(int64_t s, int64_t ns = 0) { return Time::Unix(1767225600 + s, ns); }
  // A body that does not parse is reported here and yields an empty document, so the caller's
  // checks go on and fail instead of dereferencing nothing.
  json::Document Parse(const Answer& a) {
    auto doc = json::Parse(a.body);
    EXPECT_TRUE(doc) << a.body;
    return doc ? std::move(*doc) : json::Document();
  }
};

TEST_F(RoutesTest, ListPagesNewestFirstWithCursors) {
  Save("20260101T000001-0000000000000001", at(1));
  // These three share one instant down to the nanosecond, so only the id can order them: c, then
  // b, then a.
  Save("20260101T000002-000000000000000a", at(2, 5));
  Save("20260101T000002-000000000000000b", at(2, 5));
  Save("20260101T000002-000000000000000c", at(2, 5));
  Save("20260101T000003-0000000000000003", at(3));
  std::vector<std::string> seen;
  std::string cursor;
  int pages = 0;
  do {
    // The first request carries no cursor; each later one sends back the next_cursor of the page
    // before.
    Answer a = Call("GET", "/api/decisions?limit=2" + (cursor.empty() ? "" : "&cursor=" + cursor));
    ASSERT_EQ(a.status, 200) << a.body;
    json::Document doc = Parse(a);
    // The total counts all matching calls, not the two on the page.
    EXPECT_EQ(doc.Root()["total"].NumberText(), "5");
    for (json::Value it : doc.Root()["items"].Items()) {
      seen.push_back(std::string(it["request_id"].Str()));
    }
    cursor = std::string(doc.Root()["next_cursor"].Str());
    // The limit of ten pages ends the loop should the cursor never run empty.
    ++pages;
  } while (!cursor.empty() && pages < 10);
  // Five calls at two a page make pages of 2, 2 and 1. The first break falls between c and b,
  // inside the group of equal times.
  EXPECT_EQ(pages, 3);
  EXPECT_THAT(seen, ::testing::ElementsAre(
                        "20260101T000003-0000000000000003", "20260101T000002-000000000000000c",
                        "20260101T000002-000000000000000b", "20260101T000002-000000000000000a",
                        "20260101T000001-0000000000000001"));
  // A cursor of a call that is gone starts where that call would have stood.
  Answer gone = Call("GET", "/api/decisions?limit=1&cursor=" + std::to_string(at(2, 5).UnixNano()) +
                                "_20260101T000002-000000000000000bb");
  // The cursor is the time in nanoseconds, an underscore and the id. The id ending in bb sorts
  // after the one ending in b and before the one ending in c, so in descending order b comes next.
  EXPECT_THAT(gone.body, HasSubstr(R"("request_id":"20260101T000002-000000000000000b")"));
  EXPECT_THAT(gone.body, HasSubstr(R"("total":5,"next_cursor")"));
  // 0 and 501 lie just outside the accepted range, and abc is no number.
  for (const char* bad : {"limit=0", "limit=501", "limit=abc"}) {
    Answer a = Call("GET", std::string("/api/decisions?") + bad);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "{\"error\":\"limit must be 1 to 500\"}\n");
  }
  // In turn: no underscore, a time that is not a number, and an empty id.
  for (const char* bad : {"cursor=abc", "cursor=x_y", "cursor=12_"}) {
    EXPECT_THAT(Call("GET", std::string("/api/decisions?") + bad).body,
                HasSubstr("cursor is not one this API returned"));
  }
  Answer q = Call("GET", "/api/decisions?question=pick&below=0.3");
  json::Document doc = Parse(q);
  EXPECT_EQ(doc.Root()["total"].NumberText(), "5");
  json::Value first = doc.Root()["items"][0];
  // The filter selects whole calls, so both questions are still listed; matched tells which one
  // met it. Here 0.25 is below 0.3 and 0.9 is not.
  EXPECT_EQ(first["questions"][0]["matched"].Bool(), false);
  EXPECT_EQ(first["questions"][1]["matched"].Bool(), true);
  EXPECT_EQ(first["est_cost_usd"].NumberText(), "0.0001");
  EXPECT_EQ(Call("GET", "/api/decisions?status=bad").status, 400);
}

TEST_F(RoutesTest, OutcomesAreScoredStoredAndCleared) {
  std::string id = Save("20260101T000001-0000000000000001", at(1));
  Answer a =
      Call("POST", "/api/decisions/" + id + "/outcome", R"({"question":"keep","outcome":"YES"})");
  ASSERT_EQ(a.status, 200) << a.body;
  json::Document doc = Parse(a);
  json::Value keep = doc.Root()["questions"][0];
  // The outcome is kept as sent, though it is compared with the answer "yes" without regard to
  // case.
  EXPECT_EQ(keep["outcome"].Str(), "YES");
  EXPECT_TRUE(keep["correct"].Bool());
  EXPECT_TRUE(keep["outcome_time"].IsString());
  EXPECT_EQ(Parse(Call("GET", "/api/decisions?outcome=with")).Root()["total"].NumberText(), "1");

  struct Case {
    std::string path, body;
    int status;
    const char* message;
  };
  // Messages are looked for in the raw JSON body, where a quote inside a string is escaped; hence
  // the backslash before each quote in them.
  const Case cases[] = {
      {id, R"({"question":"keep","note":1})", 400, "invalid JSON: "},
      {id, R"({"outcome":true})", 400, "question is required"},
      {"nope", R"({"question":"keep","outcome":true})", 404, "no decision call with id nope"},
      {id, R"({"question":"x","outcome":true})", 400,
       "call 20260101T000001-0000000000000001 has no question \\\"x\\\""},
      {id, R"({"question":"pick","outcome":"Green"})", 400,
       "\\\"Green\\\" is not one of the criteria (Red, Blue, dark)"},
      {id, R"({"question":"keep","outcome":0.7})", 400, "a noul outcome is true/false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer r = Call("POST", "/api/decisions/" + c.path + "/outcome", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.body, HasSubstr(c.message));
  }

  // A body without an outcome member removes the stored outcome, and the call then counts under
  // outcome=without.
  Answer cleared = Call("POST", "/api/decisions/" + id + "/outcome", R"({"question":"keep"})");
  ASSERT_EQ(cleared.status, 200);
  EXPECT_FALSE(Parse(cleared).Root()["questions"][0]["outcome"].Exists());
  EXPECT_EQ(Parse(Call("GET", "/api/decisions?outcome=without")).Root()["total"].NumberText(), "1");
}

TEST_F(RoutesTest, ExportCSVAndJSONLines) {
  std::string id = Save("20260101T000001-0000000000000001", at(1, 500000000));
  ASSERT_EQ(
      Call("POST", "/api/decisions/" + id + "/outcome", R"({"question":"pick","outcome":"Red"})")
          .status,
      200);
  Answer csv = Call("GET", "/api/decisions/export");
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.header.Get("Content-Type"), "text/csv; charset=utf-8");
  // The file name holds a time stamp that changes from run to run, so only its shape is checked.
  EXPECT_THAT(
      csv.header.Get("Content-Disposition"),
      ::testing::MatchesRegex("attachment; filename=\"decisions-[0-9]{8}T[0-9]{6}\\.csv\""));
  // The 18 columns that describe the call, from request_id to est_cost_usd, repeated at the start
  // of each question's row.
  const std::string call =
      "20260101T000001-0000000000000001,2026-01-01T00:00:01.5Z,client,,economy,,qox-1,curl,,,200,,"
      "10,,,100,5,0.0001,";
  // One row for each question. The pick row is false under correct because its outcome Red differs
  // from the answer "Blue, dark"; the keep row has no outcome and leaves both columns empty.
  EXPECT_EQ(csv.body,
            "request_id,time,source,parent_id,backend,provider,model,client,key,conversation_id,"
            "status,error,duration_ms,forward_ms,total_ms,input_tokens,output_tokens,est_cost_usd,"
            "question,type,answer,choice,score,noul,confidence,top_prob,outcome,correct,"
            "mirror_backend,mirror_answer,mirror_agree\n" +
                call + "keep,noul,yes,,,0.9,0.9,,,,,,\n" + call +
                "pick,choice,\"Blue, dark\",\"Blue, dark\",,,0.25,,Red,false,,,\n");
  Answer filtered = Call("GET", "/api/decisions/export?question=keep");
  // The header and the row for keep; the row for pick is filtered out.
  EXPECT_EQ(std::count(filtered.body.begin(), filtered.body.end(), '\n'), 2);

  Answer jsonl = Call("GET", "/api/decisions/export?format=jsonl");
  EXPECT_EQ(jsonl.header.Get("Content-Type"), "application/x-ndjson");
  // JSON lines hold one line for each call, with its questions inside, where CSV has one row for
  // each question.
  EXPECT_EQ(std::count(jsonl.body.begin(), jsonl.body.end(), '\n'), 1);
  EXPECT_THAT(jsonl.body, HasSubstr(R"("outcome":"Red","outcome_time")"));
  EXPECT_EQ(Call("GET", "/api/decisions/export?format=xml").body,
            "{\"error\":\"format must be csv or jsonl\"}\n");
}

TEST_F(RoutesTest, FailedExportEndsWithoutItsLastChunk) {
  // The index padded to 16 hex digits keeps the ids distinct although the calls share one time.
  for (int i = 0; i < 150; ++i) Save(fmt::format("20260101T000001-{:016x}", i), at(1));
  // An index file that cannot be read: the scan fails after the good file.
  std::string dir = fs::Join(home_.path(), "not-a-file");
  ASSERT_TRUE(fs::MkdirAll(dir));
  // The link leads to a directory, which opens by name but cannot be read as a file.
  ASSERT_EQ(symlink(dir.c_str(), fs::Join(log_->Dir(), "index-2099-01.jsonl").c_str()), 0);
  Answer a = Call("GET", "/api/decisions/export?format=jsonl");
  // The status stays 200 even though the scan breaks off; only the unfinished body tells the
  // client of the failure.
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.failed);
}

TEST_F(RoutesTest, StatsAddUp) {
  Answer empty = Call("GET", "/api/decisions/stats");
  ASSERT_EQ(empty.status, 200);
  // With no calls, percentiles and the agreement rate are null, but error_rate is 0.
  EXPECT_EQ(empty.body,
            R"({"total":{"requests":0,"errors":0,"error_rate":0,"p50_ms":null,"p95_ms":null,)"
            R"("forward_p50_ms":null,"forward_p95_ms":null,"input_tokens":0,"output_tokens":0,)"
            R"("est_cost_usd":0},"by_backend":{},"by_model":{},"by_source":{},"questions":{},)"
            R"("confidence_histogram":[0,0,0,0,0,0,0,0,0,0],"mirror":{"calls":0,"errors":0,)"
            R"("compared":0,"agreed":0,"agreement_rate":null,"primary_p50_ms":null,)"
            R"("mirror_p50_ms":null,"primary_p95_ms":null,"mirror_p95_ms":null,"by_backend":{},)"
            R"("skipped":0,"save_failed":0},"internal":{"logged":0,"dropped":0,"failed":0}})"
            "\n");

  std::string a = Save("20260101T000001-0000000000000001", at(1));
  std::string b = Save("20260101T000002-0000000000000002", at(2));
  // Counts as the one error, and its empty model is grouped under "(none)".
  Save("20260101T000003-0000000000000003", at(3), 500, "");
  ASSERT_EQ(
      Call("POST", "/api/decisions/" + a + "/outcome", R"({"question":"keep","outcome":true})")
          .status,
      200);
  ASSERT_EQ(
      Call("POST", "/api/decisions/" + b + "/outcome", R"({"question":"keep","outcome":false})")
          .status,
      200);
  Answer s = Call("GET", "/api/decisions/stats?question=keep");
  ASSERT_EQ(s.status, 200) << s.body;
  json::Document doc = Parse(s);
  json::Value total = doc.Root()["total"];
  EXPECT_EQ(total["requests"].NumberText(), "3");
  EXPECT_EQ(total["errors"].NumberText(), "1");
  // One error in three requests, rounded to four decimals.
  EXPECT_EQ(total["error_rate"].NumberText(), "0.3333");
  EXPECT_EQ(total["p50_ms"].NumberText(), "10");
  EXPECT_EQ(total["input_tokens"].NumberText(), "300");
  EXPECT_EQ(total["est_cost_usd"].NumberText(), "0.0003");
  EXPECT_TRUE(doc.Root()["by_model"]["(none)"].Exists());
  json::Value keep = doc.Root()["questions"]["keep"];
  EXPECT_FALSE(doc.Root()["questions"]["pick"].Exists());
  EXPECT_EQ(keep["count"].NumberText(), "3");
  EXPECT_EQ(keep["outcomes"].NumberText(), "2");
  EXPECT_EQ(keep["correct"].NumberText(), "1");
  EXPECT_EQ(keep["accuracy"].NumberText(), "0.5");
  // Both scored answers have confidence 0.9 and one of the two is correct, so the gap is 0.9 - 0.5
  // = 0.4.
  EXPECT_EQ(keep["ece"].NumberText(), "0.4");
  // Bins count just the answers that have an outcome, two of three here, while the confidence
  // histogram below counts all three.
  EXPECT_EQ(keep["bins"][9]["n"].NumberText(), "2");
  EXPECT_EQ(keep["bins"][9]["mean_confidence"].NumberText(), "0.9");
  EXPECT_FALSE(keep["bins"][0]["mean_confidence"].Exists());
  EXPECT_EQ(doc.Root()["confidence_histogram"][9].NumberText(), "3");
  EXPECT_EQ(Call("GET", "/api/decisions/stats?since=0s").status, 400);
}

}  // namespace
}  // namespace zuvo::decisions
