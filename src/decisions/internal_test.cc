#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/log.h"
#include "decisions/decisions.h"
#include "decisions/testing.h"
#include "selector/selector.h"
#include "store/writer.h"

namespace zuvo::decisions {
namespace {

using ::testing::HasSubstr;
using testing::Seen;

class InternalTest : public testing::DecisionsTest {
 protected:
  // One selector call made inside proxied request "R1" with the source tag `source`.
  void AskTraced(const config::Selector& sel, std::string_view source, std::string name = "",
                 ContextPtr ctx = nullptr) {
    auto client = selector::Client::NewNamed(sel, std::move(name));
    ContextPtr traced = selector::WithTrace(
        ctx, selector::Trace{[this](const selector::Call& c) { d_->ObserveInternal(c); }, "R1",
                             "cx-conv"});
    if (!source.empty()) traced = selector::WithSource(traced, std::string(source));
    std::map<std::string, selector::Question> qs = {{"keep", {"noul", "keep?", std::nullopt}}};
    (void)client->Ask(traced, selector::TextState{{"goal", "g"}}, qs);
  }
};

TEST_F(InternalTest, OffLogsNothing) {
  AskTraced(config_->Get().selector, "prune");
  ASSERT_TRUE(d_->WaitIdle(std::chrono::seconds(5)));
  EXPECT_TRUE(Records().empty());
  Counters c = d_->counters();
  EXPECT_EQ(c.internal_logged + c.internal_dropped + c.internal_failed, 0u);
}

TEST_F(InternalTest, OnLogsARecordLinkedToItsParent) {
  SetSettings(R"({"log_internal":true})");
  AskTraced(config_->Get().selector, "prune");
  ASSERT_TRUE(d_->WaitIdle(std::chrono::seconds(5)));
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  auto d = log_->Get(records[0].id);
  ASSERT_TRUE(d);
  const store::Record& r = d->record;
  EXPECT_EQ(r.path, "/v1/quillmark");
  EXPECT_EQ(r.protocol, "quillmark");
  EXPECT_EQ(r.route, "economy");
  EXPECT_EQ(r.route_reason, "the gateway's own decision call (prune)");
  EXPECT_EQ(r.conversation_id, "cx-conv");
  ASSERT_TRUE(r.client);
  EXPECT_EQ(r.client->kind, "internal");
  EXPECT_EQ(r.auth_mode, "bearer");
  EXPECT_EQ(d->request_headers->at("Authorization"), "Bearer •••");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.model, "qox-1");
  ASSERT_TRUE(r.usage);
  ASSERT_TRUE(r.decisions);
  EXPECT_EQ(r.decisions->source, "prune");
  EXPECT_EQ(r.decisions->parent_id, "R1");
  EXPECT_EQ(r.decisions->forward_ms, 12.5);
  ASSERT_EQ(r.decisions->questions.size(), 1u);
  EXPECT_EQ(r.decisions->questions[0].answer, "yes");
  EXPECT_EQ(d->request_body.find("sel-token"), std::string::npos);
  EXPECT_EQ(d_->counters().internal_logged, 1u);
}

TEST_F(InternalTest, FailuresAndNamedBackends) {
  SetSettings(R"({"log_internal":true,"backends":{"local":{"base_url":")" + economy_.url() +
              R"(","auth":"key","provider":"mine"}}})");
  economy_.Set([](http::ResponseWriter& w, const Seen&) {
    w.WriteHeader(500);
    (void)w.Write("broken");
  });
  config::Selector local{.backend = "local", .base_url = economy_.url(), .model = "m-local"};
  AskTraced(local, "router", "local");
  AskTraced(config_->Get().selector, "");
  ASSERT_TRUE(d_->WaitIdle(std::chrono::seconds(5)));
  auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].route, "local");
  EXPECT_EQ(records[0].provider, "mine");
  EXPECT_EQ(records[0].status, 500);
  EXPECT_EQ(records[0].error, "selector 500: broken");
  EXPECT_EQ(records[0].model, "m-local");
  EXPECT_FALSE(records[0].usage);
  EXPECT_EQ(records[0].auth_mode, "none");
  EXPECT_EQ(records[1].decisions->source, "gateway");

  // A deadline that passes while the backend stalls.
  economy_.Set([](http::ResponseWriter& w, const Seen&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    w.WriteHeader(200);
  });
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  AskTraced(config_->Get().selector, "prune", "", ctx);
  cancel();
  ASSERT_TRUE(d_->WaitIdle(std::chrono::seconds(5)));
  store::Record timed = Records().back();
  EXPECT_EQ(timed.status, 0);
  EXPECT_THAT(timed.error, ::testing::StartsWith("selector timed out: "));
}

TEST_F(InternalTest, UnreadableSettingsCountAsOn) {
  SetSettings(R"({"log_internal":false,"default_backend":"ghost"})");
  AskTraced(config_->Get().selector, "router");
  ASSERT_TRUE(d_->WaitIdle(std::chrono::seconds(5)));
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records()[0].route_reason, "the gateway's own decision call (router)");
}

// While the request log's writer is stalled (the purge's hold of the blob lock), 256 own calls
// wait and the rest drop, counted, without the callers waiting; each call is counted once, the
// taken ones once written.
TEST_F(InternalTest, FullQueueDropsAndCounts) {
  SetSettings(R"({"log_internal":true})");
  selector::Call call;
  call.source = "prune";
  call.base_url = economy_.url();
  call.body = std::string(testing::kNoulRequest);
  call.status = 200;
  constexpr int kCalls = static_cast<int>(kInternalWaiting) + 100;
  {
    // No record gets written meanwhile: at most kInternalWaiting wait, the rest drop. (The
    // request log's writer may refuse sooner: a record stuck at an encoder tells it the disk is
    // slow, and how soon depends on how long the loop takes on a busy machine.)
    store::BlobStore::Collection stall(log_->Blobs());
    for (int i = 0; i < kCalls; ++i) d_->ObserveInternal(call);
    EXPECT_GE(d_->counters().internal_dropped, 100u);
  }
  ASSERT_TRUE(d_->WaitIdle(std::chrono::seconds(60)));
  Counters c = d_->counters();
  EXPECT_EQ(c.internal_failed, 0u);
  EXPECT_EQ(c.internal_logged + c.internal_dropped, uint64_t{kCalls});
  EXPECT_EQ(Records().size(), c.internal_logged);
}

// A record the writer cannot write is counted failed, and not logged: the counters have it.
TEST_F(InternalTest, AFailedWriteIsCountedNotLogged) {
  SetSettings(R"({"log_internal":true})");
  ASSERT_TRUE(fs::RemoveAll(fs::Join(log_->Dir(), "requests")));
  ASSERT_TRUE(fs::WriteFile(fs::Join(log_->Dir(), "requests"), "not a folder"));
  log::Capture logged;
  AskTraced(config_->Get().selector, "prune");
  ASSERT_TRUE(d_->WaitIdle(std::chrono::seconds(5)));
  Counters c = d_->counters();
  EXPECT_EQ(c.internal_failed, 1u);
  EXPECT_EQ(c.internal_logged, 0u);
  EXPECT_EQ(logged.Text().find("store: "), std::string::npos) << logged.Text();
}

}  // namespace
}  // namespace zuvo::decisions
