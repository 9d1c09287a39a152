#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "base/fs.h"
#include "base/gzip.h"
#include "decisions/decisions.h"
#include "decisions/testing.h"

namespace zuvo::decisions {
namespace {

using testing::Answer;
using ::testing::HasSubstr;
using testing::Seen;

class MirrorTest : public testing::DecisionsTest {
 protected:
  void Mirror(std::string_view extra = "") {
    SetSettings(R"({"backends":{"m":{"base_url":")" + mirror_.url() +
                R"(","auth":"key","token":"m-token"}},"mirror":{"backend":"m","sample_rate":1)" +
                std::string(extra) + "}}");
  }
  testing::Backend mirror_;
};

TEST_F(MirrorTest, MirrorsAfterTheAnswerAndCompares) {
  Mirror(R"(,"model":"other")");
  mirror_.Set([](http::ResponseWriter& w, const Seen&) {
    w.header().Set("X-Zuvo-Forward-Ms", "3");
    (void)w.Write(
        R"({"model":"other-1","answers":{"keep":{"noul":0.3},"x":{"noul":1}},"usage":{"input_tokens":4,"output_tokens":1}})");
  });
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

TEST_F(MirrorTest, NoMirrorForFailuresOwnBackendOrZeroRate) {
  Mirror();
  economy_.Set([](http::ResponseWriter& w, const Seen&) {
    w.WriteHeader(429);
    (void)w.Write("busy");
  });
  EXPECT_EQ(Ask().status, 429);
  SetSettings(R"({"mirror":{"backend":"economy","sample_rate":1}})");
  economy_.Set(nullptr);
  EXPECT_EQ(Ask().status, 200);
  SetSettings(R"({"backends":{"m":{"base_url":")" + mirror_.url() +
              R"(","auth":"key"}},"mirror":{"backend":"m","sample_rate":0.5}})");
  draw_ = 0.7;  // above the rate: not sampled
  EXPECT_EQ(Ask().status, 200);
  ASSERT_TRUE(d_->WaitIdle(std::chrono::seconds(10)));
  EXPECT_TRUE(mirror_.seen().empty());
  EXPECT_EQ(d_->mirrors().size(), 0u);
  draw_ = 0.2;
  EXPECT_EQ(Ask().status, 200);
  ASSERT_TRUE(d_->WaitIdle(std::chrono::seconds(10)));
  ASSERT_EQ(mirror_.seen().size(), 1u);
  EXPECT_FALSE(mirror_.seen()[0].header.Has("Authorization"));
}

TEST_F(MirrorTest, ErrorsAreRecordedAndBusySlotsSkip) {
  Mirror();
  std::latch release(1);
  std::atomic<int> arrived{0};
  mirror_.Set([&](http::ResponseWriter& w, const Seen&) {
    ++arrived;
    release.wait();
    w.WriteHeader(500);
    (void)w.Write(R"({"error":{"message":"mirror down"}})");
  });
  for (int i = 0; i < kMirrorSlots + 1; ++i) ASSERT_EQ(Ask().status, 200);
  EXPECT_EQ(d_->counters().mirror_skipped, 1u);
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
  Answer stats = Call("GET", "/api/decisions/stats");
  EXPECT_THAT(stats.body, HasSubstr(R"("skipped":1,"save_failed":0)"));
  EXPECT_THAT(stats.body, HasSubstr(R"("mirror":{"calls":8,"errors":8,)"));
}

// A mirror log of many calls: memory holds only the newest results, and those as written.
TEST_F(MirrorTest, MemoryHoldsTheNewestResults) {
  std::string lines;
  const size_t n = kMirrorResultsHeld + 10;
  for (size_t i = 0; i < n; ++i) {
    MirrorResult m;
    m.request_id = fmt::format("r{}", i);
    m.backend = "mirror";
    m.status = 502;
    m.error = "mirror down";
    lines += *EncodeMirrorResult(m) + "\n";
  }
  ASSERT_TRUE(fs::MkdirAll(fs::Join(home_, "log", kDirName)));
  ASSERT_TRUE(fs::WriteFile(fs::Join(home_, "log", kDirName, kMirrorFile), lines));
  EXPECT_EQ(d_->mirrors().size(), kMirrorResultsHeld);
  EXPECT_FALSE(d_->mirrors().Get("r9"));
  auto newest = d_->mirrors().Get(fmt::format("r{}", n - 1));
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->error, "mirror down");
  EXPECT_TRUE(d_->mirrors().Get("r10"));
}

TEST_F(MirrorTest, CompressedBodyIsMirroredDecoded) {
  Mirror();
  http::Header h;
  h.Set("Content-Encoding", "gzip");
  ASSERT_EQ(Ask(gzip::Compress(testing::kNoulRequest), h).status, 200);
  ASSERT_TRUE(d_->WaitIdle(std::chrono::seconds(10)));
  ASSERT_EQ(mirror_.seen().size(), 1u);
  EXPECT_EQ(mirror_.seen()[0].body, testing::kNoulRequest);
  EXPECT_FALSE(mirror_.seen()[0].header.Has("Content-Encoding"));
  EXPECT_EQ(economy_.seen().at(0).header.Get("Content-Encoding"), "gzip");
}

TEST(MirrorHelpersTest, WithModelAndCompare) {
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
  p.questions = {q("a", "yes"), q("b", "Yes"), q("c", "x"), q("d", "")};
  m.questions = {q("a", "yes"), q("b", "yes"), q("d", "no")};
  auto got = Compare(p, m);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].agree);
  EXPECT_FALSE(got[1].agree);
}

}  // namespace
}  // namespace zuvo::decisions
