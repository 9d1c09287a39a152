/*
 * Tests the statistics, the settings patch and the admin routes. The statistics tests feed
 * hand-built records through an in-memory scan with a fixed present time, so each expected count
 * can be worked out from the records. The route tests build a real config store, log and engine in
 * a temporary directory and send requests straight to the mux, without a socket.
 */
#include "resilience/admin.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/fs.h"
#include "base/http/http_testing.h"

namespace zuvo::resilience {
namespace {

using store::Attempt;
using store::Record;

// Captures the vector by reference, so it must outlive the returned function. Stops when visit
// returns false, as a real scan may.
ScanFunc over(const std::vector<Record>& records) {
  return [&records](const std::function<bool(const Record&)>& visit) -> Result<void> {
    for (const auto& r : records) {
      if (!visit(r)) break;
    }
    return {};
  };
}

// Has a model and a countable protocol, so a record is counted unless the test changes one of them
// or its time.
Record rec(const Time& t, int status = 200) {
  Record r;
  r.time = t;
  r.model = "claude-sonnet-4-5";
  r.protocol = "anthropic-messages";
  r.status = status;
  return r;
}

// An empty klass marks an attempt that did not fail.
Attempt attempt(std::string klass, std::string action, std::string provider = "anthropic",
                std::string upstream = "") {
  Attempt a;
  a.klass = std::move(klass);
  a.action = std::move(action);
  a.provider = std::move(provider);
  a.upstream_provider = std::move(upstream);
  a.model = "claude-sonnet-4-5";
  return a;
}

std::string encode(const Stats& s) {
  std::string out;
  json::Writer w(&out);
  Write(w, s);
  return out;
}

// Fixed, so that the window's edges do not depend on when the test runs.
const Time kNow = Time::Unix(1767605400);

// Of the six records, three count in a 30-day window: ok, twice and guarded. The others are left
// out by protocol, missing model and age.
TEST(ComputeStatsTest, RetriedRecoveredCallAndWhatIsNotCounted) {
  Record ok = rec(kNow.Add(-text::kHour));
  ok.attempts = {attempt("rate_limited", "backoff"), attempt("", "")};
  ok.retried = true;
  ok.recovered = true;
  // Retried with recovered left false, so it lands in failed_after_retry. Its three failed
  // attempts cover a repeated class and an upstream provider.
  Record twice = rec(kNow.Add(-2 * text::kHour), 529);
  twice.error_class = "overloaded";
  twice.attempts = {attempt("overloaded", "fallback", "openrouter", "DeepInfra"),
                    attempt("overloaded", "give_up"), attempt("auth", "")};
  twice.retried = true;
  twice.fallback_route = "backup";
  twice.primary_route = "main";
  Record quill = rec(kNow);
  quill.protocol = "quillmark";
  Record nomodel = rec(kNow);
  nomodel.model.clear();
  // Ten days beyond the 30-day window; it comes back only when days is 0.
  Record old = rec(kNow.Add(-40 * text::kDay));
  // Has no attempts, so it adds to requests and to the guard count but not to engaged.
  Record guarded = rec(kNow);
  guarded.max_tokens_guard = store::MaxTokensChange{};
  guarded.max_tokens_guard->reason = "filled_missing";
  std::vector<Record> all = {ok, twice, quill, nomodel, old, guarded};

  auto s = ComputeStats(over(all), 30, kNow);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->requests, 3);
  EXPECT_EQ(s->engaged, 2);
  EXPECT_EQ(s->first_attempt_failed, 2);
  EXPECT_EQ(s->retried, 2);
  EXPECT_EQ(s->recovered, 1);
  EXPECT_EQ(s->failed_after_retry, 1);
  // One recovered out of two retried.
  EXPECT_EQ(s->recovery_rate, 0.5);
  EXPECT_EQ(s->guard_filled_missing, 1);
  EXPECT_EQ(s->by_class["rate_limited"].requests, 1);
  EXPECT_EQ(s->by_class["rate_limited"].recovered, 1);
  EXPECT_EQ(s->by_class["overloaded"].failures, 2);
  // The class occurs in two attempts of the same record, hence one request against two failures.
  EXPECT_EQ(s->by_class["overloaded"].requests, 1);
  EXPECT_EQ(s->by_class["overloaded"].recovered, 0);
  EXPECT_EQ(s->by_class["auth"].requests, 1);
  EXPECT_EQ(s->by_action["backoff"].count, 1);
  EXPECT_EQ(s->by_action["backoff"].succeeded, 1);
  // The attempt after the fallback failed as well, so the action is counted without a success.
  EXPECT_EQ(s->by_action["fallback"].succeeded, 0);
  // Only the seeded names are present: the records use no class or action outside the known lists.
  EXPECT_EQ(s->by_class.size(), 9u);
  EXPECT_EQ(s->by_action.size(), 7u);
  ASSERT_EQ(s->top_failing_providers.size(), 2u);
  EXPECT_EQ(s->top_failing_providers[0].name, "anthropic");  // 2 failures, ties by name
  EXPECT_EQ(s->top_failing_providers[1].name, "openrouter/DeepInfra");
  // All attempts share one model: one failure from ok and three from twice. Only the one from ok
  // ended well.
  EXPECT_EQ(s->top_failing_models[0].failures, 4);
  EXPECT_EQ(s->top_failing_models[0].recovered, 1);
  ASSERT_EQ(s->fallback_routes.size(), 1u);
  EXPECT_EQ(s->fallback_routes[0].from, "main");
  // The earliest counted record, two hours back; the older one outside the window must not move
  // it.
  EXPECT_EQ(*s->since, twice.time);

  // With no cutoff the 40-day-old record joins the other three, while the protocol and model
  // filters still apply.
  auto everything = ComputeStats(over(all), 0, kNow);
  EXPECT_EQ(everything->requests, 4);
}

// The exact text matters here: known classes appear with zeros and the lists as [], not null or
// left out.
TEST(ComputeStatsTest, EmptyWindowWritesZerosAndEmptyLists) {
  std::vector<Record> none;
  auto s = ComputeStats(over(none), 30, kNow);
  ASSERT_TRUE(s);
  std::string out = encode(*s);
  EXPECT_TRUE(out.starts_with(R"({"days":30,"since":null,"requests":0,)")) << out;
  EXPECT_NE(out.find(R"("by_class":{"auth":{"failures":0,"requests":0,"recovered":0},)"),
            std::string::npos);
  EXPECT_TRUE(
      out.ends_with(R"("top_failing_providers":[],"top_failing_models":[],"fallback_routes":[]})"));
}

TEST(ApplyPatchTest, MergesAndRefuses) {
  Settings base = DefaultSettings();
  base.models["m"] = Limits{200000, 8000, ""};
  base.routes["openrouter"] = R"({"max_attempts":2})";
  base.routes["main"] = R"({"max_attempts":3})";

  // Only the named fields change, at both levels: retries becomes 0 while base_ms keeps its 500.
  // The base passed in stays as it was.
  auto one = ApplyPatch(R"({"max_attempts": 2, "backoff": {"retries": 0}})", base);
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->policy.max_attempts, 2);
  EXPECT_EQ(one->policy.backoff.retries, 0);
  EXPECT_EQ(one->policy.backoff.base_ms, 500);
  EXPECT_EQ(base.policy.max_attempts, 4);

  // Null for one key removes that entry; null for the whole map, further down, empties it.
  auto drop = ApplyPatch(R"({"routes": {"openrouter": null}})", base);
  ASSERT_TRUE(drop);
  EXPECT_EQ(drop->routes.count("openrouter"), 0u);
  EXPECT_EQ(drop->routes.count("main"), 1u);
  auto clear = ApplyPatch(R"({"routes": null})", base);
  EXPECT_TRUE(clear->routes.empty());
  // A model entry is replaced, not merged: the old window of 200000 is gone because the patch does
  // not repeat it.
  auto model = ApplyPatch(R"({"models": {"m": {"max_output_tokens": 8000}}})", base);
  EXPECT_EQ(model->models["m"].context_window, 0);
  // A patch of plain null changes nothing.
  EXPECT_EQ(ApplyPatch("null", base)->policy, base.policy);

  // Unknown fields are refused at each depth, so a misspelt name cannot pass silently. The
  // messages are compared in full because the route hands them to the client.
  struct Case {
    const char* name;
    const char* patch;
    const char* error;
  } bad[] = {
      {"unknown top", R"({"colour": 1})", R"(json: unknown field "colour")"},
      {"unknown nested", R"({"backoff": {"wait": 1}})", R"(json: unknown field "wait")"},
      {"unknown in a model", R"({"models": {"m": {"x": 1}}})", R"(json: unknown field "x")"},
      {"array", "[]",
       "json: cannot unmarshal array into Go value of type map[string]json.RawMessage"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto r = ApplyPatch(c.patch, base);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

// Rebuilds the whole stack for each test, so a setting saved by one cannot leak into another.
class AdminRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = *fs::MkdirTemp("", "resilience-admin-");
    auto cfg = config::Load(home_);
    ASSERT_TRUE(cfg) << cfg.error().message;
    cfg_ = std::move(*cfg);
    auto log = store::Store::Open(home_);
    ASSERT_TRUE(log);
    log_ = std::move(*log);
    EngineOptions opts;
    opts.registry = RegistryOptions{.url = "http://127.0.0.1:1/none", .clock = &clock_};
    opts.clock = &clock_;
    // The engine gets raw pointers to the config and the log, which stay owned by the fixture.
    engine_ = Engine::New(cfg_.get(), log_.get(), home_, opts);
    Register(*engine_, mux_);
  }
  void TearDown() override { (void)fs::RemoveAll(home_); }

  std::pair<int, std::string> call(std::string_view method, std::string_view target,
                                   std::string body = "") {
    auto r = http::MakeRequest(method, target, std::move(body));
    http::RecordingWriter w;
    mux_.ServeHTTP(w, r);
    return {w.status(), std::string(w.body())};
  }

  // Order matters: members are destroyed in reverse, so the mux and the engine go before the log,
  // config and clock they point to.
  FakeClock clock_;
  std::string home_;
  std::unique_ptr<config::Store> cfg_;
  std::unique_ptr<store::Store> log_;
  std::unique_ptr<Engine> engine_;
  http::Mux mux_;
};

TEST_F(AdminRoutesTest, StatsDaysAreChecked) {
  // Just below and just above the allowed range, then text that is no number and a number with
  // trailing text.
  for (const char* q : {"-1", "3651", "week", "5x"}) {
    SCOPED_TRACE(q);
    auto [status, body] = call("GET", std::string("/api/resilience/stats?days=") + q);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body, "{\"error\":\"days must be a number of days (0 = everything)\"}\n");
  }
  auto [status, body] = call("GET", "/api/resilience/stats");
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(body.starts_with(R"({"days":30,)")) << body;
  EXPECT_TRUE(call("GET", "/api/resilience/stats?days=0").second.starts_with(R"({"days":0,)"));
}

TEST_F(AdminRoutesTest, SettingsViewPutAndLimits) {
  auto [status, view] = call("GET", "/api/resilience/settings");
  EXPECT_EQ(status, 200);
  EXPECT_NE(view.find(R"("classes":["context_overflow","output_too_large",)"), std::string::npos);
  EXPECT_TRUE(view.ends_with(R"("builtin_as_of":"2026-09"})"
                             "\n"));
  auto [put, after] = call("PUT", "/api/resilience/settings", R"({"max_attempts": 2})");
  EXPECT_EQ(put, 200) << after;
  EXPECT_NE(after.find(R"("settings":{"enabled":true,"max_attempts":2,)"), std::string::npos);
  // Looks into the config store itself, so an answer that merely echoes the patch would not pass.
  EXPECT_NE(cfg_->Get().Section("resilience")->find(R"("max_attempts":2)"), std::string::npos);
  // Well-formed JSON that only the range check refuses.
  auto [bad, err] = call("PUT", "/api/resilience/settings", R"({"max_attempts": 99})");
  EXPECT_EQ(bad, 400);
  EXPECT_EQ(err, "{\"error\":\"max_attempts must be between 1 and 10\"}\n");

  auto [missing, m] = call("GET", "/api/resilience/limits");
  EXPECT_EQ(missing, 400);
  EXPECT_EQ(m, "{\"error\":\"model is required\"}\n");
  // Sends neither route nor alias, so the answer must go straight from the model to the limits.
  auto [ok, limits] = call("GET", "/api/resilience/limits?model=claude-sonnet-4-5");
  EXPECT_EQ(ok, 200);
  EXPECT_TRUE(limits.starts_with(R"({"model":"claude-sonnet-4-5","limits":{"context_window":)"))
      << limits;
  EXPECT_TRUE(limits.ends_with("\"known\":true}\n"));
}

}  // namespace
}  // namespace zuvo::resilience
