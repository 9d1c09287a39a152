/*
 * Sends decision calls through a gateway fixture whose settings name a second backend as mirror,
 * then checks what that backend received, what the mirror log holds, and what the audit list, the
 * exports and the statistics show of it. The mirror call is made after the client has its answer,
 * so a test waits with WaitIdle before it reads the log or the requests the mirror saw. One test
 * writes the log files itself to check reading at volume; the last calls the body rewriting and
 * answer comparison directly, without a gateway.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <latch>

#include "base/fs.h"
#include "base/gzip.h"
#include "base/json/json.h"
#include "decisions/decisions.h"
#include "decisions/testing.h"
#include "relay/relay.h"

namespace zuvo::decisions {
namespace {

using testing::Answer;
using ::testing::HasSubstr;
using testing::Seen;

// The lines of a text; the text after the last line feed is the last entry.
std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> out;
  // The only way out is the return once no line feed is left, so there is one entry more than
  // there are line feeds: "a\nb\n" gives "a", "b" and "", and an empty text gives one empty entry.
  for (size_t at = 0;;) {
    size_t nl = s.find('\n', at);
    out.emplace_back(s.substr(at, nl == std::string_view::npos ? nl : nl - at));
    if (nl == std::string_view::npos) return out;
    at = nl + 1;
  }
}

class MirrorTest : public testing::DecisionsTest {
 protected:
  // `extra` lands inside the "mirror" object, right after sample_rate, so it must begin with a
  // comma. The backend is called "m" because a call is not mirrored to the backend that served it,
  // which here is "economy".
  void Mirror(std::string_view extra = "") {
    SetSettings(R"({"backends":{"m":{"base_url":")" + mirror_.url() +
                R"(","auth":"key","token":"m-token"}},"mirror":{"backend":"m","sample_rate":1)" +
                std::string(extra) + "}}");
  }
  testing::Backend mirror_;
};

TEST_F(MirrorTest, MirrorsAfterTheAnswerAndCompares) {
  Mirror(R"(,"model":"other")");
  // The reply also answers "x", which the request never asked. Only ids both sides answered are
  // compared, so "keep" is the single comparison: 0.3 reads as "no" against the primary's "yes",
  // hence compared 1 and agreed 0.
  mirror_.Set([](http::ResponseWriter& w, const Seen&) {
    w.header().Set("X-Zuvo-Forward-Ms", "3");
    (void)w.Write(
        R"({"model":"other-1","answers":{"keep":{"noul":0.3},"x":{"noul":1}},"usage":{"input_tokens":4,"output_tokens":1}})");
  });
  // The client's own credentials must stop at the gateway: the mirror is to see its configured
  // token in their place, and no cookie at all.
  http::Header h;
  h.Set("Authorization", "Bearer client-secret");
  h.Set("Cookie", "zuvo_admin=s; theme=dark");
  Answer a = Ask(std::string(testing::kNoulRequest), h);
  ASSERT_EQ(a.status, 200);
  ASSERT_TRUE(d_->WaitIdle(std::chrono::seconds(10)));
  auto seen = mirror_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/quillmark");
  EXPECT_EQ(seen[0].header.Get("User-Agent"), "zuvo-gateway-mirror");
  EXPECT_EQ(seen[0].header.Get("Authorization"), "Bearer m-token");
  EXPECT_FALSE(seen[0].header.Has("Cookie"));
  EXPECT_EQ(seen[0].body,
            R"({"model":"other","questions":{"keep":{"type":"noul","instructions":"keep?"}},)"
            R"("state":{"goal":"g"}})");

  std::string id = a.header.Get("X-Zuvo-Request-Id");
  auto m = d_->mirrors().Get(id);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->backend, "m");
  EXPECT_EQ(m->model, "other-1");
  EXPECT_EQ(m->status, 200);
  EXPECT_EQ(m->primary_backend, "economy");
  EXPECT_EQ(m->primary_model, "qox-1");
  EXPECT_EQ(m->primary_forward_ms, 12.5);
  // Taken from the X-Zuvo-Forward-Ms header the mirror set on its reply.
  EXPECT_EQ(m->forward_ms, 3.0);
  ASSERT_TRUE(m->usage);
  EXPECT_EQ(m->compared, 1);
  EXPECT_EQ(m->agreed, 0);
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0].answer, "no");
  EXPECT_EQ(m->questions[0].primary_answer, "yes");

  Answer list = Call("GET", "/api/decisions");
  EXPECT_THAT(list.body, HasSubstr(R"("mirror":{"request_id":")" + id));
  Answer stats = Call("GET", "/api/decisions/stats");
  EXPECT_THAT(stats.body, HasSubstr(R"("mirror":{"calls":1,"errors":0,"compared":1,"agreed":0,)"
                                    R"("agreement_rate":0,)"));
}

TEST_F(MirrorTest, MirrorsHugeModelIsKeptBounded) {
  Mirror();
  // Four times the cap, so a name stored whole would fail the last check, which expects exactly
  // the first kMaxModelBytes bytes.
  const std::string model(relay::kMaxModelBytes * 4, 'o');
  mirror_.Set([&model](http::ResponseWriter& w, const Seen&) {
    (void)w.Write(R"({"model":")" + model + R"(","answers":{}})");
  });
  Answer a = Ask();
  ASSERT_EQ(a.status, 200);
  ASSERT_TRUE(d_->WaitIdle(std::chrono::seconds(60)));
  auto m = d_->mirrors().Get(a.header.Get("X-Zuvo-Request-Id"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->model, model.substr(0, relay::kMaxModelBytes));
}

TEST_F(MirrorTest, NoMirrorForFailuresOwnBackendOrZeroRate) {
  Mirror();
  // Only a primary answer below 300 is mirrored, so this 429 must leave the mirror untouched.
  economy_.Set([](http::ResponseWriter& w, const Seen&) {
    w.WriteHeader(429);
    (void)w.Write("busy");
  });
  EXPECT_EQ(Ask().status, 429);
  // The mirror now names the backend that serves the call, which rules it out before any draw.
  SetSettings(R"({"mirror":{"backend":"economy","sample_rate":1}})");
  economy_.Set(nullptr);
  EXPECT_EQ(Ask().status, 200);
  SetSettings(R"({"backends":{"m":{"base_url":")" + mirror_.url() +
              R"(","auth":"key"}},"mirror":{"backend":"m","sample_rate":0.5}})");
  draw_ = 0.7;  // above the rate: not sampled
  EXPECT_EQ(Ask().status, 200);
  // Waiting first makes the emptiness below mean something: a mirror call still under way would
  // otherwise be missed.
  ASSERT_TRUE(d_->WaitIdle(std::chrono::seconds(10)));
  EXPECT_TRUE(mirror_.seen().empty());
  EXPECT_EQ(d_->mirrors().size(), 0u);
  // Below the 0.5 rate, so the same settings now do mirror. This shows that the draw, not a broken
  // setup, held back the call before.
  draw_ = 0.2;
  EXPECT_EQ(Ask().status, 200);
  ASSERT_TRUE(d_->WaitIdle(std::chrono::seconds(10)));
  ASSERT_EQ(mirror_.seen().size(), 1u);
  EXPECT_FALSE(mirror_.seen()[0].header.Has("Authorization"));
}

TEST_F(MirrorTest, ErrorsAreRecordedAndBusySlotsSkip) {
  Mirror();
  // Holds each mirror call inside its handler, so the slots stay taken while further calls come
  // in.
  std::latch release(1);
  std::atomic<int> arrived{0};
  mirror_.Set([&](http::ResponseWriter& w, const Seen&) {
    ++arrived;
    release.wait();
    w.WriteHeader(500);
    (void)w.Write(R"({"error":{"message":"mirror down"}})");
  });
  // Every call is answered 200 although no mirror call has finished, so clients don't wait for the
  // mirror. The one call beyond kMirrorSlots finds no free slot and is counted as skipped, not
  // queued.
  for (int i = 0; i < kMirrorSlots + 1; ++i) ASSERT_EQ(Ask().status, 200);
  EXPECT_EQ(d_->counters().mirror_skipped, 1u);
  // Has to come before WaitIdle: the handlers can't return until the latch opens, and the wait
  // would run out.
  release.count_down();
  ASSERT_TRUE(d_->WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(arrived.load(), kMirrorSlots);
  EXPECT_EQ(d_->mirrors().size(), static_cast<size_t>(kMirrorSlots));
  d_->mirrors().Each([](const MirrorResult& m) {
    EXPECT_EQ(m.status, 500);
    EXPECT_EQ(m.error, "mirror down");
    EXPECT_TRUE(m.questions.empty());
    EXPECT_EQ(m.compared, 0);
  });
  // A skipped call leaves no record, so it counts under "skipped" and not under "calls". The 8
  // written out below is kMirrorSlots and has to change with it.
  Answer stats = Call("GET", "/api/decisions/stats");
  EXPECT_THAT(stats.body, HasSubstr(R"("skipped":1,"save_failed":0)"));
  EXPECT_THAT(stats.body, HasSubstr(R"("mirror":{"calls":8,"errors":8,)"));
}

// More mirrored calls than memory ever held: every record shows in the audit, both exports and
// the statistics, as written, and one mirrored afterwards joins them.
TEST_F(MirrorTest, EveryRecordIsShownBeyondFiveThousand) {
  const int n = 5400;
  std::string index, lines;
  // The expected end of each exported item: its mirror record byte for byte, then the brace that
  // closes the item.
  std::vector<std::string> mirror_json(n);
  std::vector<int64_t> durations;  // of the mirror records that are not errors
  int64_t agreed = 0;
  const Time start = Time::Unix(1767225600);
  for (int i = 0; i < n; ++i) {
    store::Record r;
    r.id = fmt::format("20260101T000000-{:016x}", i);
    r.time = start.Add(int64_t{i} * 1'000'000);
    r.method = "POST";
    r.path = "/v1/quillmark";
    r.protocol = "quillmark";
    r.status = 200;
    r.model = "qox-1";
    r.duration_ms = 10;
    r.decisions = store::Decisions{};
    r.decisions->backend = "economy";
    r.decisions->source = "client";
    store::DecisionQuestion q;
    q.id = "keep";
    q.type = "noul";
    q.noul = 0.9;
    q.answer = "yes";
    q.confidence = 0.9;
    r.decisions->questions = {q};
    auto line = store::Marshal(r);
    ASSERT_TRUE(line);
    index += *line + "\n";

    MirrorResult m;
    m.request_id = r.id;
    // A zone offset unlike the call record's own, so a time rewritten on the way to the export
    // would show.
    m.time = r.time.In(3600);
    // Odd records go to "m", even ones to "n". Errors fall on multiples of 10, which are even, so
    // all 540 belong to "n" and "m" must report none.
    m.backend = i % 2 ? "m" : "n";
    m.model = "local-1";
    m.primary_backend = "economy";
    m.primary_model = "qox-1";
    m.primary_duration_ms = 10;
    m.duration_ms = 1 + i % 997;
    if (i % 10 == 0) {
      m.status = 502;
      m.error = "mirror <down>";
    } else {
      m.status = 200;
      // Of the 4860 records without an error, the 1620 whose index divides by 3 disagree. That
      // leaves 3240 agreed and a rate of 0.6667.
      const bool agree = i % 3 != 0;
      m.questions = {MirrorQuestion{"keep", agree ? "yes" : "no", 0.75, "yes", 0.9, agree}};
      m.compared = 1;
      m.agreed = agree ? 1 : 0;
      agreed += m.agreed;
      durations.push_back(m.duration_ms);
    }
    auto encoded = EncodeMirrorResult(m);
    ASSERT_TRUE(encoded);
    lines += *encoded + "\n";
    mirror_json[i] = R"("mirror":)" + *encoded + "}";
  }
  const std::string log_dir = fs::Join(home_.path(), "log");
  // Both files are written directly, past Append, so the log can only find these records by
  // indexing the lines in the file.
  ASSERT_TRUE(fs::WriteFile(fs::Join(log_dir, store::Store::IndexName(start)), index));
  ASSERT_TRUE(fs::MkdirAll(fs::Join(log_dir, kDirName)));
  ASSERT_TRUE(fs::WriteFile(fs::Join(log_dir, kDirName, kMirrorFile), lines));

  // Every page of the audit, each item with its record as written.
  int listed = 0;
  // An empty cursor asks for the first page, and an empty next_cursor ends the loop. 5400 records
  // at 500 a page take eleven pages, the last with 400.
  std::string cursor;
  do {
    Answer page =
        Call("GET", "/api/decisions?limit=500" + (cursor.empty() ? "" : "&cursor=" + cursor));
    ASSERT_EQ(page.status, 200) << page.body;
    auto doc = json::Parse(page.body);
    ASSERT_TRUE(doc);
    for (json::Value item : doc->Root()["items"].Items()) {
      ++listed;
      ASSERT_TRUE(item["mirror"].Exists()) << item["request_id"].Str();
      EXPECT_EQ(item["mirror"]["request_id"].Str(), item["request_id"].Str());
    }
    cursor = std::string(doc->Root()["next_cursor"].Str());
  } while (!cursor.empty());
  EXPECT_EQ(listed, n);

  Answer jsonl = Call("GET", "/api/decisions/export?format=jsonl");
  ASSERT_EQ(jsonl.status, 200);
  std::vector<std::string> items = splitLines(jsonl.body);
  ASSERT_EQ(items.size(), static_cast<size_t>(n) + 1);  // and the empty text after the last
  // Compares by position, so the export must keep the order of the index file and put "mirror"
  // last in each item.
  for (int i = 0; i < n; ++i) ASSERT_TRUE(items[i].ends_with(mirror_json[i])) << items[i];

  Answer csv = Call("GET", "/api/decisions/export");
  ASSERT_EQ(csv.status, 200);
  std::vector<std::string> rows = splitLines(csv.body);
  ASSERT_EQ(rows.size(), static_cast<size_t>(n) + 2);  // the header row and the empty end
  for (int i = 0; i < n; ++i) {
    // An errored mirror leaves its answer and agreement columns empty: record 10 ends in ",n,,",
    // record 3 in ",m,no,false" and record 4 in ",n,yes,true".
    const std::string want = i % 10 == 0
                                 ? (i % 2 ? ",m,," : ",n,,")
                                 : fmt::format(",{},{},{}", i % 2 ? "m" : "n", i % 3 ? "yes" : "no",
                                               i % 3 ? "true" : "false");
    ASSERT_TRUE(rows[i + 1].ends_with(want)) << rows[i + 1];
  }

  std::sort(durations.begin(), durations.end());
  // Nearest rank over the sorted durations, errors left out: for 0.5 of 4860 values the rank is
  // 2430, so index 2429.
  auto pct = [&](double f) {
    return durations[static_cast<size_t>(std::ceil(static_cast<double>(durations.size()) * f)) - 1];
  };
  Answer stats = Call("GET", "/api/decisions/stats");
  ASSERT_EQ(stats.status, 200);
  const int64_t compared = n - n / 10;
  EXPECT_THAT(stats.body,
              HasSubstr(fmt::format(
                  R"("mirror":{{"calls":{},"errors":{},"compared":{},"agreed":{},)"
                  R"("agreement_rate":{},"primary_p50_ms":10,"mirror_p50_ms":{},)"
                  R"("primary_p95_ms":10,"mirror_p95_ms":{},"by_backend":{{"m":{{"calls":{},)"
                  R"("errors":0,)",
                  n, n / 10, compared, agreed,
                  std::round(static_cast<double>(agreed) / compared * 10000) / 10000, pct(0.5),
                  pct(0.95), n / 2)));
  EXPECT_THAT(stats.body,
              HasSubstr(fmt::format(R"("n":{{"calls":{},"errors":{},)", n / 2, n / 10)));
  EXPECT_THAT(stats.body,
              HasSubstr(fmt::format(R"("mirror":{{"compared":{},"agreed":{},)", compared, agreed)));

  // A call mirrored now is indexed as it is appended.
  Mirror();
  // The index was already built from the file by the requests above, so this record can only be
  // found if appending extends that index.
  Answer a = Ask();
  ASSERT_EQ(a.status, 200);
  ASSERT_TRUE(d_->WaitIdle(std::chrono::seconds(10)));
  EXPECT_TRUE(d_->mirrors().Get(a.header.Get("X-Zuvo-Request-Id")));
  EXPECT_EQ(d_->mirrors().size(), static_cast<size_t>(n) + 1);
  EXPECT_THAT(Call("GET", "/api/decisions/stats").body,
              HasSubstr(fmt::format(R"("mirror":{{"calls":{},)", n + 1)));
}

TEST_F(MirrorTest, CompressedBodyIsMirroredDecoded) {
  Mirror();
  http::Header h;
  h.Set("Content-Encoding", "gzip");
  // The primary gets the gzip bytes as the client sent them. The mirror gets the decoded body, so
  // the Content-Encoding header has to go as well; with no mirror model set, the body is otherwise
  // unchanged.
  ASSERT_EQ(Ask(gzip::Compress(testing::kNoulRequest), h).status, 200);
  ASSERT_TRUE(d_->WaitIdle(std::chrono::seconds(10)));
  ASSERT_EQ(mirror_.seen().size(), 1u);
  EXPECT_EQ(mirror_.seen()[0].body, testing::kNoulRequest);
  EXPECT_FALSE(mirror_.seen()[0].header.Has("Content-Encoding"));
  EXPECT_EQ(economy_.seen().at(0).header.Get("Content-Encoding"), "gzip");
}

TEST(MirrorHelpersTest, WithModelAndCompare) {
  // The object is written anew: members sorted by key, the later of two "b" members kept, and "<"
  // escaped. A body that is not an object has no model to replace and comes back as it was.
  EXPECT_EQ(WithModel(R"({"z":1,"model":"a","b":{"y": 2, "x":"<"},"b":[3]})", "m<"),
            R"({"b":[3],"model":"m\u003c","z":1})");
  EXPECT_EQ(WithModel("[1]", "m"), "[1]");
  store::Decisions p, m;
  auto q = [](std::string id, std::string answer) {
    store::DecisionQuestion x;
    x.id = std::move(id);
    x.answer = std::move(answer);
    return x;
  };
  // "c" has no counterpart and "d" has an empty primary answer, so neither is compared. "Yes"
  // against "yes" is compared and disagrees, since case counts.
  p.questions = {q("a", "yes"), q("b", "Yes"), q("c", "x"), q("d", "")};
  m.questions = {q("a", "yes"), q("b", "yes"), q("d", "no")};
  auto got = Compare(p, m);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].agree);
  EXPECT_FALSE(got[1].agree);
}

}  // namespace
}  // namespace zuvo::decisions
