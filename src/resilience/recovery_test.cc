/*
 * Exercises the recovery decisions, the wait and clamp arithmetic, the sleep and the engine. The
 * pure functions are driven by tables and fixed random values, so expected waits and limits are
 * exact numbers. SleepFor is tested against real contexts and real time. The engine tests combine
 * a temporary home, a fake clock and a loopback model list, so catalogue age is moved by hand
 * while the fetch itself runs over HTTP. Settings are written before Start, which reads them once.
 */
#include "resilience/recovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/http/http_server.h"

namespace zuvo::resilience {
namespace {

constexpr int64_t kMs = 1000 * 1000;
constexpr int64_t kSec = 1000 * kMs;

Failure failure(FailureClass c, std::string provider = {}, int64_t retry_after_ns = 0) {
  Failure f;
  f.failure_class = c;
  f.upstream_provider = std::move(provider);
  f.retry_after_ns = retry_after_ns;
  return f;
}

// A first failed attempt with no fallbacks, no backoffs used and no time elapsed; a case edits
// only what it is about. The rest comes from the default Policy, which the expected results rely
// on: 500 ms base wait, two backoff retries and a 30 s budget.
DecisionInput input(FailureClass c) {
  DecisionInput in;
  in.failure = failure(c);
  in.attempt = 1;
  in.policy.backoff.jitter = 0;  // fixed waits
  return in;
}

TEST(DecideTest, Rules) {
  struct Case {
    const char* name;
    DecisionInput in;
    Decision want;
  };
  // The edit is a generic parameter so that each case can pass its own lambda; it works on a fresh
  // input, so cases cannot affect one another.
  auto with = [](FailureClass c, auto edit) {
    DecisionInput in = input(c);
    edit(in);
    return in;
  };
  using FC = FailureClass;
  // Listed roughly in the order Decide checks its rules. Reasons are compared word for word, so a
  // change to a message in Decide has to be made here too.
  const std::vector<Case> cases = {
      {"auth passes through",
       with(FC::kAuth, [](DecisionInput& in) { in.fallbacks_left = 2; }),
       {"none", "auth is never retried: passed through untouched", 0}},
      {"bad request even when disabled",
       with(FC::kBadRequest, [](DecisionInput& in) { in.policy.enabled = false; }),
       {"none", "bad_request is never retried: passed through untouched", 0}},
      {"unknown",
       input(FC::kUnknown),
       {"none", "unknown is never retried: passed through untouched", 0}},
      {"disabled",
       with(FC::kRateLimited, [](DecisionInput& in) { in.policy.enabled = false; }),
       {"give_up", "recovery is disabled", 0}},
      {"one attempt",
       with(FC::kOverloaded, [](DecisionInput& in) { in.policy.max_attempts = 1; }),
       {"give_up", "max_attempts (1) reached", 0}},
      {"zero budget",
       with(FC::kProviderError, [](DecisionInput& in) { in.policy.time_budget_ms = 0; }),
       {"give_up", "time budget (0 ms) spent", 0}},
      {"overflow prunes", input(FC::kContextOverflow), {"emergency_prune", "", 0}},
      {"overflow after prune",
       with(FC::kContextOverflow,
            [](DecisionInput& in) {
              // Spare fallbacks are set to show that they do not rescue an overflow that survived
              // the prune.
              in.pruned = true;
              in.fallbacks_left = 3;
            }),
       {"give_up", "the context still does not fit after the emergency prune", 0}},
      {"prune disabled",
       with(FC::kContextOverflow,
            [](DecisionInput& in) { in.policy.emergency_prune.enabled = false; }),
       {"give_up", "emergency_prune is disabled", 0}},
      {"clamp",
       with(FC::kOutputTooLarge, [](DecisionInput& in) { in.can_clamp = true; }),
       {"clamp_max_tokens", "", 0}},
      {"nothing to clamp",
       input(FC::kOutputTooLarge),
       {"give_up", "no smaller output limit to try", 0}},
      {"model gone, fallback",
       with(FC::kModelUnavailable, [](DecisionInput& in) { in.fallbacks_left = 1; }),
       {"fallback", "", 0}},
      {"model gone, none left",
       input(FC::kModelUnavailable),
       {"give_up", "the model is unavailable and no fallback route is left", 0}},
      {"ignore provider",
       with(FC::kRateLimited,
            [](DecisionInput& in) {
              // The list already holds a different name, so the lookup has to compare names and
              // not just test for an empty list.
              in.open_router = true;
              in.failure.upstream_provider = "Fireworks";
              in.ignored_providers = {"Other"};
            }),
       {"ignore_provider", "retry without provider Fireworks", 0}},
      {"provider already ignored",
       with(FC::kRateLimited,
            [](DecisionInput& in) {
              // With the provider excluded already, the decision drops through to the first
              // backoff: 500 ms times 2^0.
              in.open_router = true;
              in.failure.upstream_provider = "Fireworks";
              in.ignored_providers = {"Fireworks"};
            }),
       {"backoff", "wait 500 ms", 500 * kMs}},
      {"ignore off",
       with(FC::kOverloaded,
            [](DecisionInput& in) {
              // Everything else favours exclusion, so the policy switch alone sends this case to
              // backoff.
              in.open_router = true;
              in.failure.upstream_provider = "Fireworks";
              in.policy.ignore_provider = false;
            }),
       {"backoff", "wait 500 ms", 500 * kMs}},
      {"provider named off OpenRouter",
       with(FC::kOverloaded, [](DecisionInput& in) { in.failure.upstream_provider = "X"; }),
       {"backoff", "wait 500 ms", 500 * kMs}},
      {"second backoff",
       with(FC::kOverloaded, [](DecisionInput& in) { in.backoffs_used = 1; }),
       {"backoff", "wait 1000 ms", 1000 * kMs}},
      {"retry-after raises the wait",
       with(FC::kRateLimited, [](DecisionInput& in) { in.failure.retry_after_ns = 5 * kSec; }),
       {"backoff", "wait 5000 ms (Retry-After 5000 ms)", 5 * kSec}},
      {"wait beyond budget, fallback",
       with(FC::kRateLimited,
            [](DecisionInput& in) {
              // 40 s from the provider exceeds the 30 s budget even with nothing elapsed, so the
              // fallback is taken although backoff retries remain.
              in.failure.retry_after_ns = 40 * kSec;
              in.fallbacks_left = 1;
            }),
       {"fallback", "a 40000 ms wait would exceed the time budget", 0}},
      {"wait beyond budget, none left",
       with(FC::kRateLimited, [](DecisionInput& in) { in.failure.retry_after_ns = 40 * kSec; }),
       {"give_up", "a 40000 ms wait would exceed the time budget; no fallback route is left", 0}},
      {"wait just fits",
       with(FC::kOverloaded, [](DecisionInput& in) { in.elapsed_ns = 29500 * kMs; }),
       {"backoff", "wait 500 ms", 500 * kMs}},
      {"wait one ns too long",
       with(FC::kOverloaded, [](DecisionInput& in) { in.elapsed_ns = 29500 * kMs + 1; }),
       {"give_up", "a 500 ms wait would exceed the time budget; no fallback route is left", 0}},
      {"backoffs used up",
       with(FC::kProviderError, [](DecisionInput& in) { in.backoffs_used = 2; }),
       {"give_up", "2 backoff retries used; no fallback route is left", 0}},
      {"backoffs used up, fallback",
       with(FC::kProviderError,
            [](DecisionInput& in) {
              // Two used is no longer below the default of two retries, so no wait is computed and
              // the reason names the count instead.
              in.backoffs_used = 2;
              in.fallbacks_left = 1;
            }),
       {"fallback", "2 backoff retries used", 0}},
      {"hostile budget",
       with(FC::kOverloaded,
            [](DecisionInput& in) {
              // The budget saturates at INT64_MAX ns, and elapsed is one below it, so the budget
              // check passes. The wait saturates as well, and the saturated sum equals the budget,
              // which still counts as fitting. INT64_MAX / 1000000 gives the 9223372036854 ms in
              // the reason.
              in.policy.time_budget_ms = INT64_MAX;
              in.elapsed_ns = INT64_MAX - 1;
              in.policy.backoff.base_ms = INT64_MAX;
              in.policy.backoff.max_ms = INT64_MAX;
            }),
       {"backoff", "wait 9223372036854 ms", INT64_MAX}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 0.5 is the midpoint of the jitter range, where the factor is exactly 1.
    Decision d = Decide(0.5, c.in);
    EXPECT_EQ(d.action, c.want.action);
    EXPECT_EQ(d.reason, c.want.reason);
    EXPECT_EQ(d.wait_ns, c.want.wait_ns);
    EXPECT_EQ(d.Retries(), c.want.action != "none" && c.want.action != "give_up");
  }
}

TEST(DecideTest, NoClampMatchesTheGiveUpWithoutTarget) {
  // Compares action, reason and wait together, so the two paths to this outcome cannot drift
  // apart.
  EXPECT_EQ(NoClampDecision(), Decide(0.5, input(FailureClass::kOutputTooLarge)));
  EXPECT_FALSE(NoClampDecision().Retries());
}

TEST(BackoffWaitTest, DoublesUpToTheCap) {
  // 500 * 2^4 is exactly 8000, so the fifth entry meets the cap and the later ones are held by it.
  const int64_t want[] = {500, 1000, 2000, 4000, 8000, 8000, 8000};
  for (int used = 0; used < 7; ++used) {
    SCOPED_TRACE(used);
    EXPECT_EQ(BackoffWait(500, 8000, 2, used, 0, 0, 0.3), want[used] * kMs);
  }
  // 2^100000 is infinite as a double; the cap has to bring it back to 8000 ms.
  EXPECT_EQ(BackoffWait(500, 8000, 2, 100000, 0, 0, 0.3), 8000 * kMs);
  // The jittered wait is 500 * (1 + 0.98 * 0.3) = 647 ms, so the 5 s Retry-After wins and is not
  // jittered itself.
  EXPECT_EQ(BackoffWait(500, 8000, 2, 0, 5 * kSec, 0.3, 0.99), 5 * kSec);
}

TEST(BackoffWaitTest, JitterBoundsAndHostileSettings) {
  // Random 0 gives the lowest factor, 1 - 0.3 = 0.7, hence 350 ms.
  EXPECT_EQ(BackoffWait(500, 8000, 2, 0, 0, 0.3, 0), 350 * kMs);
  EXPECT_EQ(BackoffWait(500, 8000, 2, 0, 0, 0.3, 0.5), 500 * kMs);
  // The largest double below 1 comes as near to the upper factor of 1.3 as the random source can,
  // and the wait must still stay under 650 ms.
  EXPECT_LT(BackoffWait(500, 8000, 2, 0, 0, 0.3, 0x1.fffffffffffffp-1), 650 * kMs);
  // One backoff used doubles the base to 1000 ms, so real random values must land in [700, 1300)
  // ms.
  for (int i = 0; i < 1000; ++i) {
    int64_t w = BackoffWait(500, 8000, 2, 1, 0, 0.3, crypto::RandomFloat());
    ASSERT_GE(w, 700 * kMs);
    ASSERT_LT(w, 1300 * kMs);
  }
  EXPECT_EQ(BackoffWait(-500, 8000, 2, 0, 0, 0.3, 0.5), 0);
  // The factor is 1 + (0 - 1) * 5 = -4, which would make the wait -2000 ms.
  EXPECT_EQ(BackoffWait(500, 8000, 2, 0, 0, 5, 0), 0);  // a factor below 0
  // The product is capped at INT64_MAX ms, then grows by 1.8 and by the change to nanoseconds, so
  // the conversion back to an integer must saturate.
  EXPECT_EQ(BackoffWait(INT64_MAX, INT64_MAX, 2, 62, 0, 1, 0.9), INT64_MAX);
}

TEST(ClampTargetTest, Table) {
  struct Case {
    const char* name;
    int64_t window, max_output, est_input, margin, current;
    // What the provider's error reported; 0 stands for a number it did not give. The fields above
    // are the hop's own limits and the request's values.
    int64_t f_window, f_input, f_max_output;
    int64_t want;
  };
  // The first rows use 200000 - 128000 - 1280 - 16 = 70704, which is refused when the current
  // limit is 64000. An input of 199000 leaves 1000 - 1990 - 16, below zero, so the reported 8192
  // is used. The registry fit is 200000 - 150000 - 15000 - 256 = 34744. Half of 31 is 15, under
  // the minimum of 16, so that row gives 0. The last row's room is negative, which leaves half of
  // the current limit.
  const std::vector<Case> cases = {
      {"failure numbers", 0, 0, 0, 256, 100000, 200000, 128000, 0, 70704},
      {"failure numbers not below current", 0, 0, 0, 256, 64000, 200000, 128000, 0, 0},
      {"failure max output smaller", 0, 0, 0, 256, 100000, 200000, 128000, 32000, 32000},
      {"failure max output larger", 0, 0, 0, 256, 100000, 200000, 128000, 90000, 70704},
      {"failure input fills the window", 0, 0, 0, 256, 100000, 200000, 199000, 8192, 8192},
      {"failure max output only", 0, 0, 0, 256, 100000, 0, 0, 4096, 4096},
      {"registry fit", 200000, 64000, 150000, 256, 100000, 0, 0, 0, 34744},
      {"registry max output smaller", 200000, 20000, 150000, 256, 100000, 0, 0, 0, 20000},
      {"no room, max output", 200000, 20000, 199000, 256, 100000, 0, 0, 0, 20000},
      {"nothing known, half", 0, 0, 0, 256, 8192, 0, 0, 0, 4096},
      {"nothing known, no current", 0, 0, 0, 256, 0, 0, 0, 0, 0},
      {"half below 16", 0, 0, 0, 256, 31, 0, 0, 0, 0},
      {"hostile numbers", 0, 0, 0, 256, 100000, 1, INT64_MAX, 0, 50000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Failure f;
    f.window = c.f_window;
    f.input = c.f_input;
    f.max_output = c.f_max_output;
    EXPECT_EQ(ClampTarget(c.window, c.max_output, "builtin", c.est_input, c.margin, c.current, f),
              c.want);
  }
}

TEST(SleepForTest, EndsWithTheContext) {
  auto [cancelled, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // Zero and negative durations take the branch that only checks the context, while 10 s takes the
  // waiting branch; both must report the cancel.
  for (int64_t ns : {int64_t{0}, int64_t{-5}, 10 * kSec}) {
    SCOPED_TRACE(ns);
    auto r = SleepFor(cancelled, ns);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::kCanceled);
  }
  // The background context never ends, so both calls succeed, the second after a real wait.
  EXPECT_TRUE(SleepFor(Context::Background(), 0));
  EXPECT_TRUE(SleepFor(Context::Background(), 5 * kMs));

  auto [ctx, stop] = Context::WithCancel(Context::Background());
  // The cancel has to come from another thread because SleepFor blocks this one. The init capture
  // gives the thread its own copy of the function.
  std::thread t([stop = stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop();
  });
  auto r = SleepFor(ctx, INT64_MAX);  // cut to the longest sleep, ended by the cancel
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::kCanceled);

  // A deadline must be told apart from a cancel, so the expected code differs from the one above.
  auto [timed, unused] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  r = SleepFor(timed, 10 * kSec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::kTimeout);
}

// A loopback model list that counts its requests.
class ModelList {
 public:
  // Port 0 lets the system pick a free port, so parallel runs do not collide; URL() reads back the
  // one chosen. The reply holds a single model, enough for the registry's count to rise above 0.
  ModelList() {
    auto s = http::Server::Listen("127.0.0.1:0", [this](http::ResponseWriter& w, http::Request&) {
      ++requests_;
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      (void)w.Write(R"({"data":[{"id":"acme/m","context_length":1000}]})");
    });
    EXPECT_TRUE(s) << s.error().message;
    server_ = std::move(*s);
    server_->Start();
  }
  // The handler uses `this`, so the server is closed before the members go away.
  ~ModelList() { server_->Close(); }
  std::string URL() const { return "http://" + server_->Addr() + "/api/v1/models"; }
  int requests() const { return requests_.load(); }

 private:
  std::unique_ptr<http::Server> server_;
  // Atomic because the handler may count on a server thread while the test reads.
  std::atomic<int> requests_{0};
};

// Gives each test its own home directory and config, so neither settings nor a cached catalogue
// carry over from one test to the next.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = fs::MkdirTemp("", "resilience-engine-");
    ASSERT_TRUE(tmp);
    home_ = *tmp;
    auto cfg = config::Load(home_);
    ASSERT_TRUE(cfg) << cfg.error().message;
    cfg_ = std::move(*cfg);
  }
  void TearDown() override { (void)fs::RemoveAll(home_); }

  // One fake clock drives both the registry and Now, so advancing it ages the catalogue and the
  // engine's time together. The engine is a local of the test and therefore ends before the
  // fixture's clock and config, which it does not own.
  std::unique_ptr<Engine> make() {
    EngineOptions opts;
    opts.registry = RegistryOptions{.url = list_.URL(), .clock = &clock_};
    opts.clock = &clock_;
    return Engine::New(cfg_.get(), nullptr, home_, opts);
  }
  // Waits (at most ~1.5 s) for the registry to hold a catalogue.
  static bool waitCatalog(const Registry& reg) {
    // Polls in real time because the catalogue arrives from a background fetch, which the fake
    // clock does not drive.
    for (int i = 0; i < 150 && reg.Status().models == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return reg.Status().models > 0;
  }

  FakeClock clock_;
  ModelList list_;
  std::string home_;
  std::unique_ptr<config::Store> cfg_;
};

TEST_F(EngineTest, FunctionsAndRegistry) {
  auto e = make();
  EXPECT_EQ(e->config(), cfg_.get());
  EXPECT_EQ(e->Now(), clock_.Now());
  // Advanced after the engine was built, to show that Now reads the clock on each call and keeps
  // no start value.
  clock_.Advance(std::chrono::seconds(90));
  EXPECT_EQ(e->Now(), clock_.Now());
  EXPECT_EQ(e->registry().CachePath(), fs::Join(home_, "resilience", "openrouter-models.json"));

  std::atomic<bool> in_range{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads share one Rand, as concurrent requests would. They only clear a flag, and the
    // check is made once after the joins. The negated range test also catches NaN.
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        double r = e->Rand();
        if (!(r >= 0 && r < 1)) in_range = false;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(in_range);

  // The attempt loop sleeps through the engine, so a fake sleep moves the fake clock.
  e->Sleep = [this](const ContextPtr&, int64_t ns) -> Result<void> {
    clock_.Advance(ns);
    return {};
  };
  // With the fake in place a 4 s sleep returns at once, yet Now shows the full 4 s as passed.
  Time before = e->Now();
  ASSERT_TRUE(e->Sleep(Context::Background(), 4 * kSec));
  EXPECT_EQ(e->Now(), before.Add(4 * kSec));
}

TEST_F(EngineTest, StartRefreshesWithTheConfiguredTTL) {
  // Must precede Start, since a later change to the section would not reach the registry.
  ASSERT_TRUE(cfg_->SetSection("resilience", R"({"catalog_ttl_hours":2})"));
  auto e = make();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  e->Start(ctx);
  ASSERT_TRUE(waitCatalog(e->registry()));
  EXPECT_FALSE(e->registry().Status().stale);
  // 119 minutes is just inside the two-hour TTL; two more make 121 and cross it.
  clock_.Advance(std::chrono::minutes(119));
  EXPECT_FALSE(e->registry().Status().stale);
  clock_.Advance(std::chrono::minutes(2));
  EXPECT_TRUE(e->registry().Status().stale);
  cancel();
}

TEST_F(EngineTest, HostileTTLSaturates) {
  ASSERT_TRUE(cfg_->SetSection("resilience", R"({"catalog_ttl_hours":1e300})"));
  auto e = make();
  e->Start(Context::Background());
  ASSERT_TRUE(waitCatalog(e->registry()));
  // An int64 holds about 292 years of nanoseconds, so a saturated TTL outlasts these 100 years. A
  // wrapped or zero TTL would show as stale.
  clock_.Advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_FALSE(e->registry().Status().stale);
}

TEST_F(EngineTest, StartDoesNothingWithTheCatalogOff) {
  ASSERT_TRUE(cfg_->SetSection("resilience", R"({"openrouter_catalog":false})"));
  auto e = make();
  e->Start(Context::Background());
  // Gives an unwanted background fetch time to reach the server; without the pause the count could
  // be 0 merely because it was read too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(list_.requests(), 0);
  EXPECT_EQ(e->registry().Status().models, 0);
}

}  // namespace
}  // namespace zuvo::resilience
