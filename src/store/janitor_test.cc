/*
 * Runs the janitor against a real config store and request log in a temporary folder, with fake
 * sources and a fake clock, so ages and cutoffs are exact. The first tests call Run directly and
 * check the report, what the sources were asked and what is left in the log. One test starts the
 * background thread and watches its log output. The route tests send requests through a mux and
 * compare the JSON. Ages are chosen around the default settings: conversations expire after 7
 * days, details after 14.
 */
#include "store/janitor.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/http/http_testing.h"
#include "base/log.h"
#include "store/testing.h"

namespace zuvo::store {
namespace {

// In nanoseconds, the unit Time::Add takes.
constexpr int64_t kDay = text::kDay;

// A source with fixed conversations that records what it was asked to expire.
class FakeSource : public ConversationSource {
 public:
  explicit FakeSource(std::string name) : name_(std::move(name)) {}
  Expired ExpireConversations(const std::vector<std::string>& ids, const Time& cutoff) override {
    asked = ids;
    asked_cutoff = cutoff;
    // The count comes along with the error, so a test can check that the report keeps both.
    if (fail) return {count, Error(Code::kIO, "disk full")};
    return {count, std::nullopt};
  }
  std::vector<Conversation> StorageConversations() override { return conversations; }
  std::string StorageName() const override { return name_; }

  std::vector<Conversation> conversations;
  // Empty until the first expiry call, which tells "never asked" from "asked with an empty list".
  std::optional<std::vector<std::string>> asked;
  Time asked_cutoff;
  int64_t count = 0;
  bool fail = false;

 private:
  std::string name_;
};

// Members are destroyed in reverse order, so the log and the config go before the clock and the
// folder they were opened with.
class JanitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = config::Load(home_.path());
    ASSERT_TRUE(cfg) << cfg.error().message;
    config_ = std::move(*cfg);
    // The log gets the same clock as the janitor, so both agree on how old a record is.
    auto s = Store::Open(home_.path(), clock_);
    ASSERT_TRUE(s);
    log_ = std::move(*s);
  }

  // The janitor keeps the pointers, so a test declares its sources before the janitor and they
  // outlive it.
  std::unique_ptr<Janitor> janitor(std::vector<ConversationSource*> sources) {
    return std::make_unique<Janitor>(*config_, *log_, std::move(sources),
                                     JanitorOptions{.clock = &clock_});
  }

  // Saves a finished record of the given age and returns it, so that a test can pin it or look it
  // up by id.
  Record saveIn(std::string conversation, int days_ago, std::string tag) {
    Time t = clock_.Now().Add(-days_ago * kDay);
    Detail d;
    // The tag is padded with zeros to 16 characters: "1" becomes "0000000000000001". It must not
    // be longer, as the subtraction is unsigned. Records of the same age need different tags to
    // get different ids.
    d.record.id = FormatIDTimeUTC(t) + "-" + std::string(16 - tag.size(), '0') + tag;
    d.record.time = t;
    d.record.status = 200;
    d.record.conversation_id = std::move(conversation);
    EXPECT_TRUE(log_->Save(d));
    return d.record;
  }

  testing::TempDir home_;
  FakeClock clock_{Time::Unix(1767605400)};
  std::unique_ptr<config::Store> config_;
  std::unique_ptr<Store> log_;
};

TEST_F(JanitorTest, LatestActivityOverAllSourcesDecides) {
  saveIn("cc-a", 8, "1");
  FakeSource prune("prune");
  // The log alone, at 8 days, would expire the conversation; the 2 days reported here keep it, in
  // the log's map too.
  prune.conversations = {{"cc-a", clock_.Now().Add(-2 * kDay), {}}};
  auto j = janitor({&prune});
  JanitorReport r = j->Run(false, "api");
  EXPECT_EQ(r.conversations_active, 1);
  EXPECT_EQ(r.conversations_expired, 0);
  EXPECT_EQ(log_->LastSeen().count("cc-a"), 1u);
}

TEST_F(JanitorTest, ManyIdleConversationsAreAllExpiredButTheReportListsTwoHundred) {
  FakeSource prune("prune");
  prune.count = 3;
  FakeSource router("router");
  router.count = 1;
  for (int i = 0; i < 250; ++i) {
    // Three digits with leading zeros make byte order equal number order, so the 200 listed ids
    // must be c000 to c199.
    prune.conversations.push_back({fmt::format("c{:03}", i), clock_.Now().Add(-9 * kDay), {}});
  }
  auto j = janitor({&prune, &router});
  JanitorReport r = j->Run(false, "api");
  EXPECT_EQ(r.conversations_expired, 250);
  ASSERT_EQ(r.expired_ids.size(), 200u);
  EXPECT_EQ(r.expired_ids.front(), "c000");
  EXPECT_EQ(r.expired_ids.back(), "c199");
  ASSERT_TRUE(router.asked);
  // This source reported no conversation itself, yet gets the full list, not the shortened one of
  // the report.
  EXPECT_EQ(router.asked->size(), 250u);
  EXPECT_EQ(router.asked_cutoff, clock_.Now().Add(-7 * kDay));
  // The log was asked as well, but its count of 0 leaves no entry.
  EXPECT_EQ(r.expired_state, (std::map<std::string, int64_t>{{"prune", 3}, {"router", 1}}));
  auto lines = JanitorLogLines(r);
  EXPECT_NE(lines[0].find("expired 250 idle conversations map[prune:3 router:1];"),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(j->Last());
}

TEST_F(JanitorTest, DryRunExpiresNothingAndKeepsTheLastReport) {
  FakeSource prune("prune");
  prune.conversations = {{"old", clock_.Now().Add(-30 * kDay), {}}};
  auto j = janitor({&prune});
  EXPECT_FALSE(j->Last());
  JanitorReport real = j->Run(false, "startup");
  // Forgets the call made by the real run, so that a value found below could only come from the
  // dry one.
  prune.asked.reset();
  JanitorReport dry = j->Run(true, "api");
  EXPECT_FALSE(prune.asked);
  EXPECT_TRUE(dry.expired_state.empty());
  // The dry run came later, yet the remembered report is still the real one.
  EXPECT_EQ(j->Last()->trigger, "startup");
  std::string out;
  json::Writer w(&out);
  Write(w, dry);
  // An empty expired_state is still written, while "errors" is missing altogether.
  EXPECT_NE(out.find(R"("expired_state":{},"purge":{"dry_run":true,"details":[])"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("errors"), std::string::npos);
  EXPECT_NE(JanitorLogLines(dry)[0].find(" map[]; "), std::string::npos);
}

TEST_F(JanitorTest, FailingSourceIsReportedAndThePurgeStillRuns) {
  saveIn("cc-x", 20, "1");
  FakeSource prune("prune");
  prune.fail = true;
  prune.count = 2;
  // 20 days is beyond both limits: the conversation expires and its detail is due for deletion,
  // which must happen although the source fails first.
  prune.conversations = {{"cc-x", clock_.Now().Add(-20 * kDay), {}}};
  auto j = janitor({&prune});
  JanitorReport r = j->Run(false, "api");
  EXPECT_EQ(r.errors, std::vector<std::string>{"prune: disk full"});
  // The 2 that went before the failure still count.
  EXPECT_EQ(r.expired_state, (std::map<std::string, int64_t>{{"prune", 2}}));
  EXPECT_EQ(r.purge.details_deleted, 1);
}

TEST_F(JanitorTest, PinsOfActiveConversationsProtectAndThoseOfIdleOnesDoNot) {
  // Both records are past the 14 days for details, so only a pin can save one.
  Record kept = saveIn("cc-active", 20, "1");
  Record gone = saveIn("cc-idle", 20, "2");
  FakeSource prune("prune");
  // The id is pinned twice on purpose: it must count as one request. The other conversation is
  // idle by both the log (20 days) and this source (10 days), so its pin protects nothing.
  prune.conversations = {{"cc-active", clock_.Now().Add(-kDay), {kept.id, kept.id}},
                         {"cc-idle", clock_.Now().Add(-10 * kDay), {gone.id}}};
  auto j = janitor({&prune});
  // One active conversation with pins, one distinct request; asking changes nothing, so the run
  // that follows finds the same.
  EXPECT_EQ(j->Pinned(), (std::pair<int64_t, int64_t>{1, 1}));
  JanitorReport r = j->Run(false, "api");
  EXPECT_EQ(r.pinned_requests, 1);
  EXPECT_EQ(r.purge.pinned_kept, 1);
  EXPECT_TRUE(log_->Get(kept.id));
  EXPECT_TRUE(log_->Purged(gone.id));
}

TEST_F(JanitorTest, StartRunsAtOnceAndStopTwiceIsHarmless) {
  std::vector<std::string> lines;
  // The lines arrive on the janitor's thread while the test runs on its own.
  std::mutex mu;
  auto old = log::SetOutput([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  {
    // The inner scope destroys the janitor, and so joins its thread, before the output is put
    // back. This matters for the check at the end too: Last is set inside Run, before the report
    // is logged, so seeing it doesn't mean the line has arrived.
    auto j = janitor({});
    auto stop = j->Start();
    // Up to a minute: the start-up run waits for nothing, but a busy machine may be slow to it.
    for (int i = 0; i < 6000 && !j->Last(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(j->Last());
    EXPECT_EQ(j->Last()->trigger, "startup");
    stop();
    stop();
  }
  log::SetOutput(old);
  std::lock_guard lock(mu);
  ASSERT_FALSE(lines.empty());
  // The start-up repair comes before the run but logs nothing for an empty log, so the run's
  // summary is the first line.
  EXPECT_NE(lines[0].find("storage: janitor (startup): deleted 0 details"), std::string::npos);
}

// ---- Routes ----

class StorageRoutesTest : public JanitorTest {
 protected:
  // Holds a copy of the body, as the recording writer is gone when call returns.
  struct Answer {
    int code;
    std::string text;
    int status() const { return code; }
    const std::string& body() const { return text; }
  };
  Answer call(std::string_view method, std::string_view target, std::string body = "") {
    // A new mux for each call, but the same janitor, so the last report and the settings carry
    // over from one call to the next. Going through the mux tests the route patterns as well.
    http::Mux mux;
    j_->Register(mux);
    auto r = http::MakeRequest(method, target, std::move(body));
    http::RecordingWriter w;
    mux.ServeHTTP(w, r);
    return Answer{w.status(), std::string(w.body())};
  }
  std::unique_ptr<Janitor> j_;
};

TEST_F(StorageRoutesTest, PutStoresAllFiveSettings) {
  j_ = janitor({});
  // Only one member is sent; the other four must come back with their defaults.
  auto w = call("PUT", "/api/storage/settings", R"({"bodies":"errors_only"})");
  EXPECT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(),
            R"({"detail_max_age":"14d","summary_max_age":"90d","max_total_bytes":2147483648,)"
            R"("bodies":"errors_only","conversation_ttl":"7d","effective_bodies":"errors_only",)"
            R"("log_bodies":true,"defaults":{"detail_max_age":"14d","summary_max_age":"90d",)"
            R"("max_total_bytes":2147483648,"bodies":"full","conversation_ttl":"7d"}})"
            "\n");
  auto section = config_->Get().sections.at("storage");
  // The cap was not in the request, so finding it here shows that the whole section is stored.
  EXPECT_NE(section->find(R"("max_total_bytes":2147483648)"), std::string::npos);
}

TEST_F(StorageRoutesTest, PutRefusals) {
  j_ = janitor({});
  struct Case {
    const char* name;
    const char* body;
    const char* want;
  } cases[] = {
      {"unknown member", R"({"colour":1})", R"({"error":"json: unknown field \"colour\""})"},
      {"cap too small", R"({"max_total_bytes":1000})",
       R"x({"error":"max_total_bytes must be 0 (no cap) or at least 67108864 (64 MB)"})x"},
      {"empty", "", R"({"error":"EOF"})"},
  };
  // Each case fails at a different step: decoding the patch, applying it (the minimum is 64 *
  // 1048576 = 67108864), and reading the body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = call("PUT", "/api/storage/settings", c.body);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), std::string(c.want) + "\n");
  }
  // No refused request may leave a section behind, not even a partial one.
  EXPECT_EQ(config_->Get().sections.count("storage"), 0u);
}

TEST_F(StorageRoutesTest, PurgeRouteRunsForRealOrDry) {
  j_ = janitor({});
  // Unlike the settings route, this one accepts an unknown member.
  auto dry = call("POST", "/api/storage/purge", R"({"dry_run":true,"other":1})");
  EXPECT_EQ(dry.status(), 200);
  EXPECT_NE(dry.body().find(R"("dry_run":true,"trigger":"api")"), std::string::npos);
  EXPECT_FALSE(j_->Last());
  // Refused while the body is read, before any run begins.
  auto bad = call("POST", "/api/storage/purge", "{");
  EXPECT_EQ(bad.status(), 400);
  // Without a body the purge is real, so from here on there is a last report, and the storage view
  // shows it in place of null.
  auto real = call("POST", "/api/storage/purge");
  EXPECT_EQ(real.status(), 200);
  EXPECT_TRUE(j_->Last());
  auto view = call("GET", "/api/storage");
  EXPECT_EQ(view.status(), 200);
  EXPECT_TRUE(view.body().starts_with(R"({"bytes":{"blobs":0,)")) << view.body();
  EXPECT_NE(view.body().find(R"("pinned":{"conversations":0,"requests":0},"settings":{)"),
            std::string::npos);
  EXPECT_NE(view.body().find(R"("last_janitor_run":{"time":)"), std::string::npos);
  EXPECT_TRUE(view.body().ends_with(",\"janitor_interval_seconds\":3600}\n"));
}

}  // namespace
}  // namespace zuvo::store
