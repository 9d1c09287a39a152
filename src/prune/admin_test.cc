/*
 * Drives the administration routes end to end: requests go through a real mux into a Pruner that
 * works on a config store and a request log in a temporary directory. Only the selector, the clock
 * and the recall log are faked. The fake selector gives one settable score to all questions, so a
 * test decides whether blocks are dropped or kept by changing that score between calls. Tests that
 * need a logged request first run a pruning pass and save its summary and detail under the "prune"
 * stage, where the routes look for them.
 */
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/http/http_testing.h"
#include "config/config.h"
#include "prune/prune.h"
#include "prune/testing.h"
#include "store/store.h"

namespace zuvo::prune {
namespace {

// Shared by the logged request and the recall events, which is how AllFeedback can join a recall
// to the block it concerns.
constexpr char kReq[] = "20260101T000000-00000000000000aa";

// Hands out whatever events holds at the time of the call, in place of a recall log on disk.
class FakeRecalls : public pipeline::RecallLog {
 public:
  std::vector<pipeline::RecallEvent> events;
  std::vector<pipeline::RecallEvent> Recalls() const override { return events; }
};

class PruneAdminTest : public ::testing::Test {
 protected:
  // The stores are opened first because the Pruner is built on references to them.
  void SetUp() override {
    config_ = std::move(*config::Load(tmp_.path()));
    log_ = std::move(*store::Store::Open(fs::Join(tmp_.path(), "log")));
    Options o;
    o.dir = tmp_.path();
    o.clock = &clock_;
    // Captures the fixture and not its values, so a change to score_ or fail_ takes effect at the
    // next selector call without rebuilding the Pruner.
    o.ask = [this](const config::Selector&) -> AskFunc {
      return [this](const ContextPtr&, const selector::TextState&,
                    const std::map<std::string, selector::Question>& qs)
                 -> Result<std::map<std::string, double>> {
        // Counted before the failure check, so failing calls count too.
        ++calls_;
        if (fail_) return Fail(Code::kUnavailable, "selector down");
        std::map<std::string, double> out;
        for (const auto& [k, q] : qs) out[k] = score_;
        return out;
      };
    };
    pruner_ = Pruner::New(*config_, *log_, o);
    pruner_->Register(mux_);
  }

  // Runs a shadow pass over an agent body and logs its record under kReq.
  void logPrunedRequest() {
    pipeline::Request r;
    r.id = kReq;
    r.body = testing::AgentBody(3, 4000);
    // A copy: the settings below hold for this request alone, and the stored section stays empty.
    // A later replay therefore runs under the default settings.
    config::Config cfg = config_->Get();
    cfg.sections["prune"] = std::make_shared<const std::string>(
        R"({"floor_tokens":1000,"keep_last_n_turns":1,"min_block_tokens":50})");
    r.config = std::make_shared<const config::Config>(std::move(cfg));
    r.bodies = "full";
    r.conversation_id = "conv";
    // Low enough for the selector to have blocks dropped. The value stays set afterwards, so a
    // test that wants blocks kept must raise it again.
    score_ = 0.1;
    auto res = pruner_->Transform(nullptr, r, r.body);
    // A failed ASSERT leaves just this helper, and the calling test runs on.
    ASSERT_TRUE(res && res->has_value());
    store::Detail d;
    d.record.id = kReq;
    d.record.time = clock_.Now();
    d.record.conversation_id = "conv";
    d.record.stages["prune"] = (*res)->summary;
    d.stage_details["prune"] = (*res)->detail;
    ASSERT_TRUE(log_->Save(d));
  }

  // Holds copies, because the RecordingWriter it is filled from ends with call().
  struct Answer {
    int code;
    std::string text;
    int status() const { return code; }
    const std::string& body() const { return text; }
  };
  // Goes through the mux and not straight to a handler, so method, path and the {id} part of the
  // pattern are tested as well.
  Answer call(std::string_view method, std::string_view target, std::string body = "") {
    http::Request r = http::MakeRequest(method, target, std::move(body));
    // postReplay hands this context on to the selector calls.
    r.ctx = Context::Background();
    http::RecordingWriter w;
    mux_.ServeHTTP(w, r);
    return Answer{w.status(), w.body()};
  }

  // Members are destroyed in reverse order, so mux_ and pruner_ go before the stores and the clock
  // they refer to, and the directory goes last. Keep that order when adding members.
  testing::TempDir tmp_;
  FakeClock clock_;
  std::unique_ptr<config::Store> config_;
  std::unique_ptr<store::Store> log_;
  std::shared_ptr<Pruner> pruner_;
  http::Mux mux_;
  double score_ = 0.9;
  bool fail_ = false;
  int calls_ = 0;
};

TEST_F(PruneAdminTest, ConfigRoutes) {
  auto got = call("GET", "/api/prune/config");
  EXPECT_EQ(got.status(), 200);
  auto doc = json::Parse(got.body());
  ASSERT_TRUE(doc) << got.body();
  // Nothing is stored yet, so the settings are empty while the effective ones are already filled
  // in.
  EXPECT_EQ(doc->Root()["settings"].Raw(), "{}");
  EXPECT_EQ(doc->Root()["effective"]["preset"].Str(), "balanced");
  EXPECT_EQ(doc->Root()["prices_as_of"].Str(), "2026-06");
  EXPECT_EQ(doc->Root()["presets"].size(), 3u);
  EXPECT_TRUE(got.body().ends_with("}\n"));

  auto put = call("PUT", "/api/prune/config",
                  R"({"mode":"enforce","bogus":1,"prices":{"x":{"input":1}}})");
  EXPECT_EQ(put.status(), 200) << put.body();
  // The stored text is the settings written out again: "bogus" is gone and the missing prices have
  // become 0.
  EXPECT_EQ(
      *config_->Get().Section("prune"),
      R"({"mode":"enforce","prices":{"x":{"input":1,"output":0,"cache_read":0,"cache_write":0}}})");
  // An empty object resets the section, which shows that a PUT replaces and doesn't merge.
  EXPECT_EQ(call("PUT", "/api/prune/config", "{}").status(), 200);
  EXPECT_EQ(*config_->Get().Section("prune"), "{}");

  auto bad = call("PUT", "/api/prune/config", R"({"mode":"loud"})");
  EXPECT_EQ(bad.status(), 400);
  EXPECT_EQ(bad.body(), R"({"error":"mode must be \"shadow\" or \"enforce\""})"
                        "\n");
  // An empty body fails in decoding, unlike "{}", which is a valid reset.
  auto notjson = call("PUT", "/api/prune/config", "");
  EXPECT_EQ(notjson.status(), 400);
  EXPECT_EQ(notjson.body(), R"({"error":"invalid JSON: EOF"})"
                            "\n");
  EXPECT_EQ(call("GET", "/api/prune/presets").status(), 200);
}

TEST_F(PruneAdminTest, FeedbackRoutes) {
  logPrunedRequest();
  // A well-formed id that was never logged.
  auto missing = call(
      "POST", "/api/prune/feedback",
      R"({"request_id":"20260101T000000-00000000000000bb","key":"t0","verdict":"should_keep"})");
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body(), R"({"error":"no such request"})"
                            "\n");
  // The request and the block exist here, so the 400 can come from the verdict alone.
  auto verdict =
      call("POST", "/api/prune/feedback",
           std::string(R"({"request_id":")") + kReq + R"(","key":"t0","verdict":"maybe"})");
  EXPECT_EQ(verdict.status(), 400);
  auto noblock =
      call("POST", "/api/prune/feedback",
           std::string(R"({"request_id":")") + kReq + R"(","key":"zz","verdict":"should_keep"})");
  EXPECT_EQ(noblock.status(), 404);
  EXPECT_EQ(noblock.body(), R"({"error":"no block zz in that request"})"
                            "\n");

  // By marker key, x-ray key or item id: the same block, stored under its marker key.
  for (std::string key : {"t0", "m2.b0", "tr:t0"}) {
    SCOPED_TRACE(key);
    auto w = call("POST", "/api/prune/feedback",
                  std::string(R"({"request_id":")") + kReq + R"(","key":")" + key +
                      R"(","verdict":"should_keep","note":"n"})");
    EXPECT_EQ(w.status(), 201) << w.body();
    auto f = json::Parse(w.body());
    EXPECT_EQ(f->Root()["key"].Str(), "t0");
    // The decision is copied from the logged report, where the score of 0.1 had the block dropped.
    EXPECT_EQ(f->Root()["decision"].Str(), "drop");
    EXPECT_EQ(f->Root()["conversation_id"].Str(), "conv");
  }
  auto list = pruner_->feedback().List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);  // each verdict replaced the one before
  const std::string id = list->front().id;
  EXPECT_EQ(id.size(), 12u);
  auto text = fs::ReadFile(fs::Join(tmp_.path(), "prune", "feedback.json"));
  // Pins the layout on disk: an indented array whose objects start with the id.
  EXPECT_TRUE(text->starts_with("[\n  {\n    \"id\": "));

  // Refused for its prefix, though no such case exists; without the prefix check this would be a
  // 404.
  EXPECT_EQ(call("DELETE", "/api/prune/feedback/recall-abc").status(), 400);
  EXPECT_EQ(call("DELETE", "/api/prune/feedback/" + id).body(), R"({"deleted":true})"
                                                                "\n");
  // The first DELETE removed the case, so the same id is now unknown.
  EXPECT_EQ(call("DELETE", "/api/prune/feedback/" + id).status(), 404);
}

TEST_F(PruneAdminTest, RecallFeedbackAndReplay) {
  logPrunedRequest();
  auto recalls = std::make_shared<FakeRecalls>();
  // Three recalls of the same block in the same request.
  for (int i = 0; i < 3; ++i) {
    pipeline::RecallEvent e;
    e.conversation_id = "conv";
    e.req = kReq;
    e.key = "t1";
    e.kind = "tool_result";
    e.tokens = 5;
    recalls->events.push_back(e);
  }
  // Names a request that isn't in the log, so its case has to be built from the event alone: the
  // name comes from the tool, and there is no preview.
  pipeline::RecallEvent unknown;
  unknown.req = "20260101T000000-00000000000000cc";
  unknown.key = "k";
  unknown.kind = "text";
  unknown.tool = "Bash";
  unknown.tokens = 9;
  recalls->events.push_back(unknown);
  pruner_->SetRecalls(recalls);
  auto all = pruner_->AllFeedback();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);  // three recalls of one block give one case
  // The id is derived from request and key, so it stays the same however often the cases are
  // built.
  EXPECT_EQ((*all)[0].id, "recall-" + HashID("", {kReq, "t1"}).substr(0, 12));
  EXPECT_EQ((*all)[0].verdict, "should_keep");
  EXPECT_EQ((*all)[0].reason, "selector");
  EXPECT_EQ((*all)[0].decision, "drop");
  EXPECT_FALSE((*all)[0].preview.empty());
  EXPECT_EQ((*all)[1].name, "Bash");
  EXPECT_EQ((*all)[1].preview, "");

  // The user's case on the same block shares the question with the recall case.
  ASSERT_EQ(
      call("POST", "/api/prune/feedback",
           std::string(R"({"request_id":")") + kReq + R"(","key":"t1","verdict":"should_keep"})")
          .status(),
      201);
  // The pass in logPrunedRequest has already asked the selector, so the count starts afresh.
  calls_ = 0;
  score_ = 0.9;
  auto rep = call("POST", "/api/prune/replay");
  ASSERT_EQ(rep.status(), 200) << rep.body();
  auto doc = json::Parse(rep.body());
  json::Value cases = doc->Root()["cases"];
  // The user's case and the recall case on "t1", plus the one for the unlogged request.
  ASSERT_EQ(cases.size(), 3u);
  EXPECT_EQ(cases[0]["score"].NumberText(), "0.9");
  EXPECT_EQ(cases[1]["score"].NumberText(), "0.9");
  EXPECT_TRUE(cases[0]["agrees"].Bool());
  EXPECT_EQ(doc->Root()["fixed"].NumberText(), "3");  // dropped then, kept now
  EXPECT_EQ(doc->Root()["errors"].NumberText(), "0");
  EXPECT_EQ(calls_, 1);  // one per request put to the selector
  // With 9 tokens the block falls to the size rule and is decided without the selector, which is
  // why one call was enough for three cases.
  EXPECT_EQ(cases[2]["reason"].Str(), "min_block_tokens");

  fail_ = true;
  auto failed = json::Parse(call("POST", "/api/prune/replay").body());
  // The third case never reaches the selector, so its failure can't touch it.
  EXPECT_EQ(failed->Root()["errors"].NumberText(), "2");  // the group's two cases
  EXPECT_EQ(failed->Root()["cases"][0]["error"].Str(), "selector down");
}

TEST_F(PruneAdminTest, Stats) {
  auto empty = call("GET", "/api/prune/stats");
  EXPECT_EQ(
      empty.body(),
      R"({"requests":0,"epochs":0,"selector_errors":0,"avg_selector_ms":0,)"
      R"("enforce":{"requests":0,"pruned":0,"saved_tokens":0,"saved_usd":0,"cache_invalidations":0},)"
      R"("shadow":{"requests":0,"pruned":0,"saved_tokens":0,"saved_usd":0,"cache_invalidations":0},)"
      R"("feedback":0,"recall_feedback":0,"window":0})"
      "\n");
  logPrunedRequest();
  // Written by hand to reach a mix the helper doesn't produce: enforce mode, not applied, with a
  // warning and a selector error.
  store::Detail warned;
  warned.record.id = "20260101T000001-00000000000000ab";
  warned.record.time = clock_.Now();
  warned.record.stages["prune"] =
      R"({"mode":"enforce","applied":false,"epoch_ran":true,"selector_ms":10,"dropped":1,)"
      R"("saved_tokens":100,"est_cost_before":0.5,"est_cost_after":0.2,"warning":"w","selector_error":"x"})";
  // Would count as an enforced request if it were read. The expected 0 below shows that just the
  // "prune" stage is tallied.
  warned.record.stages["prune_emergency"] = R"({"mode":"enforce","applied":true})";
  ASSERT_TRUE(log_->Save(warned));
  auto doc = json::Parse(call("GET", "/api/prune/stats").body());
  EXPECT_EQ(doc->Root()["requests"].NumberText(), "2");
  EXPECT_EQ(doc->Root()["epochs"].NumberText(), "2");
  EXPECT_EQ(doc->Root()["selector_errors"].NumberText(), "1");
  // One request ran in shadow mode, and the other asked for enforce but carries a warning, so
  // Enforced() is false for both.
  EXPECT_EQ(doc->Root()["shadow"]["requests"].NumberText(), "2");
  EXPECT_EQ(doc->Root()["enforce"]["requests"].NumberText(), "0");
  EXPECT_EQ(doc->Root()["window"].NumberText(), "2");
}

}  // namespace
}  // namespace zuvo::prune
