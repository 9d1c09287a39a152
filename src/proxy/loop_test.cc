/*
 * Runs the proxy's retry loop end to end: queued scripts make the mock upstream fail in a chosen
 * way, and the tests check whether the call then waits, prunes, clamps, drops a provider, falls
 * back or gives up. Scripts are used up in order, one per request, and an empty queue means a
 * normal answer, so the number queued decides which attempt recovers. The engine's random source
 * and sleep are replaced, so a wait is noted in waits_ and takes no time unless real_sleep_ is
 * set. In a saved record, attempts[i] tells what failed and what was decided, while the edit that
 * followed stands in the changes of attempts[i + 1].
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/gzip.h"
#include "proxy/proxy.h"
#include "proxy/testing.h"
#include "resilience/resilience.h"
#include "support/eventually.h"

namespace zuvo::proxy {
namespace {

using testing::Answer;
using testing::AnthropicBody;
using ::testing::HasSubstr;
using testing::ProxyTest;
using zuvo::testing::MockProtocol;
using zuvo::testing::OverloadedScript;

// An emergency pruner that always gives the same smaller body.
class FixedPruner : public pipeline::EmergencyPruner {
 public:
  explicit FixedPruner(std::string body) : body_(std::move(body)) {}
  // Notes what it was asked and returns the fixed body without checking that it is smaller or
  // fits. That check is the caller's, which EmergencyPruneStillOverTheWindowGivesUp makes use of.
  zuvo::Result<pipeline::EmergencyResult> EmergencyPrune(
      const ContextPtr&, const pipeline::Request& req,
      const pipeline::EmergencyOptions& o) override {
    seen_body = req.body;
    threshold = o.keep_threshold;
    pipeline::EmergencyResult r;
    r.body = body_;
    // This count comes back in the record, as "dropped 3 blocks" in the action detail and as the
    // dropped number of the change.
    r.new_drops = 3;
    r.summary = R"({"dropped":3})";
    return r;
  }
  std::string seen_body;
  double threshold = 0;

 private:
  std::string body_;
};

class ProxyLoopTest : public ProxyTest {
 protected:
  void Customize(config::Config& cfg) override {
    // The backup route is a copy of the mock route and leads to the same server. One script queue
    // thus serves the primary and the fallback, in the order the loop tries them.
    cfg.routes["backup"] = cfg.routes["mock"];
    cfg.routes["backup"].base_url = mock_->base_url();
  }
  // Builds a new engine on each call, so a test that calls it again after setting pruner_ starts
  // with nothing learned. The proxy gets a bare pointer, so engine_ has to live as long as the
  // proxy uses it.
  void SetUpProxy(Proxy& p) override {
    engine_ = resilience::Engine::New(config_.get(), log_.get(), home_.path());
    // A constant draw makes the computed waits the same on each run.
    engine_->Rand = [] { return 0.5; };
    engine_->Sleep = [this](const ContextPtr& ctx, int64_t ns) -> Result<void> {
      {
        // The lock covers only the note and is released before any real sleep. Held longer, it
        // would block a test that polls waits_ until the backoff was over.
        std::lock_guard lock(mu_);
        waits_.push_back(ns);
      }
      if (real_sleep_) return resilience::SleepFor(ctx, ns);
      // Without sleeping, the replacement still reports a finished context as an error, as an
      // interrupted wait would.
      if (ctx->Done()) return Fail(ctx->Err());
      return {};
    };
    p.SetResilience(engine_.get());
    // The hook is installed only when a test supplies a pruner; the others run with pruning
    // unavailable.
    if (pruner_) {
      pipeline::Hooks hooks;
      hooks.emergency = pruner_;
      p.SetHooks(hooks);
    }
  }
  // A failed ASSERT leaves only this helper, not the test that called it, so the test goes on with
  // the old section.
  void SetSection(std::string_view raw) { ASSERT_TRUE(config_->SetSection("resilience", raw)); }

  std::unique_ptr<resilience::Engine> engine_;
  std::mutex mu_;
  std::vector<int64_t> waits_;
  // Set by the test and read in the engine's Sleep, which may run on a handler's thread.
  std::atomic<bool> real_sleep_{false};
  std::shared_ptr<FixedPruner> pruner_;
};

TEST_F(ProxyLoopTest, EmergencyPruneRetriesWithTheSmallerBody) {
  const std::string small = AnthropicBody(false, "claude-x");
  std::string big = small;
  // The client's body is the small one with "hi" blown up to 4000 characters, so the pruner's
  // answer is clearly shorter and still valid.
  big.replace(big.find("hi"), 2, std::string(4000, 'x'));
  pruner_ = std::make_shared<FixedPruner>(small);
  // Run again, since pruner_ was still empty when the fixture first set up the proxy.
  SetUpProxy(*proxy_);
  // The upstream reports 250000 input tokens against a window of 200000. Only this one failure is
  // queued, so the retry succeeds.
  mock_->Enqueue(zuvo::testing::ContextOverflowScript(MockProtocol::kAnthropic, 250000, 200000));
  Answer a = Post("/v1/messages", big);
  ASSERT_EQ(a.status, 200) << a.body;
  // The pruner is given the client's full body to work on.
  EXPECT_EQ(pruner_->seen_body, big);
  EXPECT_EQ(pruner_->threshold, 0.5);
  auto reqs = mock_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, small);
  store::Detail d = Record(a);
  ASSERT_EQ(d.record.attempts.size(), 2u);
  EXPECT_EQ(d.record.attempts[0].action, "emergency_prune");
  EXPECT_TRUE(d.record.attempts[0].action_detail.starts_with("dropped 3 blocks, ~"))
      << d.record.attempts[0].action_detail;
  // The detail says that the prompt cache is lost, because the pruned body no longer matches the
  // text the provider had cached.
  EXPECT_TRUE(d.record.attempts[0].action_detail.ends_with("); prompt cache invalidated"));
  ASSERT_TRUE(d.record.attempts[1].changes);
  ASSERT_TRUE(d.record.attempts[1].changes->emergency_prune);
  EXPECT_EQ(d.record.attempts[1].changes->emergency_prune->dropped, 3);
  EXPECT_TRUE(d.record.attempts[1].changes->cache_invalidated);
  EXPECT_EQ(d.record.stages["prune_emergency"], R"({"dropped":3})");
}

// The pruned body is measured before it is sent. If it is still over the window the upstream
// named, the call ends there instead of spending a try that is bound to fail.
TEST_F(ProxyLoopTest, EmergencyPruneStillOverTheWindowGivesUp) {
  std::string still_big = AnthropicBody();
  // At about four characters a token, 900000 characters are still some 25000 tokens over the
  // 200000 limit.
  still_big.replace(still_big.find("hi"), 2, std::string(900000, 'x'));  // ~225k tokens
  pruner_ = std::make_shared<FixedPruner>(still_big);
  SetUpProxy(*proxy_);
  mock_->Enqueue(zuvo::testing::ContextOverflowScript(MockProtocol::kAnthropic, 250000, 200000));
  Answer a = Post("/v1/messages", AnthropicBody());
  EXPECT_EQ(a.status, 400);
  // Only the first try went out; the pruned body was never sent.
  EXPECT_EQ(mock_->request_count(), 1u);
  store::Detail d = Record(a);
  ASSERT_EQ(d.record.attempts.size(), 1u);
  EXPECT_EQ(d.record.attempts[0].action, "give_up");
  EXPECT_TRUE(d.record.attempts[0].action_detail.starts_with("emergency prune: dropped 3"));
  EXPECT_TRUE(d.record.attempts[0].action_detail.ends_with(" tokens over the 200000-token window"))
      << d.record.attempts[0].action_detail;
  // The saved error carries the gateway's explanation, with the window and input size taken from
  // the upstream's own message.
  EXPECT_NE(d.record.error.find("[zuvo-gateway: the model's context window is 200000 tokens; the "
                                "input is ~250000 tokens"),
            std::string::npos)
      << d.record.error;
}

// Two overloads are queued, so the third try meets the mock's normal answer. Each failed try is
// followed by one wait.
TEST_F(ProxyLoopTest, RetriesAfterOverloadAndRecovers) {
  mock_->Enqueue(OverloadedScript(MockProtocol::kAnthropic));
  mock_->Enqueue(OverloadedScript(MockProtocol::kAnthropic));
  Answer a = Post("/v1/messages", AnthropicBody());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header.Get("X-Zuvo-Attempts"), "3");
  store::Detail d = Record(a);
  ASSERT_EQ(d.record.attempts.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(d.record.attempts[i].action, "backoff");
    EXPECT_EQ(d.record.attempts[i].klass, "overloaded");
    EXPECT_GT(d.record.attempts[i].wait_ms, 0);
  }
  EXPECT_EQ(d.record.attempts[2].status, 200);
  EXPECT_TRUE(d.record.retried);
  EXPECT_TRUE(d.record.recovered);
  // The class describes how the call ended, so a recovered call has none, although its attempts
  // keep theirs.
  EXPECT_EQ(d.record.error_class, "");
  EXPECT_EQ(waits_.size(), 2u);
}

// The first try and two backoff retries use up all three failures. With no fallback configured,
// the client gets the upstream's last status and body.
TEST_F(ProxyLoopTest, GivesUpWithTheUpstreamAnswer) {
  for (int i = 0; i < 3; ++i) mock_->Enqueue(OverloadedScript(MockProtocol::kAnthropic));
  Answer a = Post("/v1/messages", AnthropicBody());
  EXPECT_EQ(a.status, 529);
  EXPECT_EQ(a.header.Get("X-Zuvo-Attempts"), "3");
  EXPECT_NE(a.body.find("overloaded_error"), std::string::npos) << a.body;
  store::Detail d = Record(a);
  ASSERT_EQ(d.record.attempts.size(), 3u);
  EXPECT_EQ(d.record.attempts[2].action, "give_up");
  EXPECT_EQ(d.record.attempts[2].action_detail,
            "2 backoff retries used; no fallback route is left");
  EXPECT_EQ(d.record.error_class, "overloaded");
  EXPECT_FALSE(d.record.recovered);
}

// A rejected key would be rejected again, so the loop does not retry. The single attempt is
// recorded, but the attempts header is left out.
TEST_F(ProxyLoopTest, AuthFailureIsPassedThrough) {
  mock_->Enqueue(zuvo::testing::ErrorScript(MockProtocol::kAnthropic, 401, "authentication_error",
                                            "invalid x-api-key"));
  Answer a = Post("/v1/messages", AnthropicBody());
  EXPECT_EQ(a.status, 401);
  EXPECT_FALSE(a.header.Has("X-Zuvo-Attempts"));
  store::Detail d = Record(a);
  ASSERT_EQ(d.record.attempts.size(), 1u);
  EXPECT_EQ(d.record.attempts[0].action, "none");
  EXPECT_EQ(d.record.attempts[0].klass, "auth");
  EXPECT_FALSE(d.record.retried);
  EXPECT_EQ(d.record.error, "invalid x-api-key");
}

TEST_F(ProxyLoopTest, FallsBackToAnotherRoute) {
  // An entry names a route and, after the colon, the model to ask for there.
  SetSection(R"({"routes":{"mock":{"fallbacks":["backup:model-b"]}}})");
  // Three failures spend the first try and both retries on "mock", so the fourth request is the
  // first one to go to "backup".
  for (int i = 0; i < 3; ++i) mock_->Enqueue(OverloadedScript(MockProtocol::kAnthropic));
  Answer a = Post("/v1/messages", AnthropicBody());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header.Get("X-Zuvo-Route"), "backup");
  EXPECT_EQ(a.header.Get("X-Zuvo-Attempts"), "4");
  auto reqs = mock_->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // The fallback's model is written into the body in place of the client's.
  EXPECT_NE(reqs[3].body.find(R"("model":"model-b")"), std::string::npos) << reqs[3].body;
  store::Detail d = Record(a);
  EXPECT_EQ(d.record.route, "backup");
  // The route field names the route that answered in the end; primary_route keeps the one the call
  // began with.
  EXPECT_EQ(d.record.primary_route, "mock");
  EXPECT_EQ(d.record.fallback_route, "backup");
  EXPECT_EQ(d.record.model, "model-b");
  EXPECT_TRUE(d.record.route_reason.ends_with("fallback from mock to backup"))
      << d.record.route_reason;
  ASSERT_EQ(d.record.attempts.size(), 4u);
  EXPECT_EQ(d.record.attempts[2].action, "fallback");
  EXPECT_TRUE(
      d.record.attempts[2].action_detail.ends_with("fall back to route backup (model model-b)"))
      << d.record.attempts[2].action_detail;
}

// Here the failure arrives as an event inside the stream. The loop looks at the start of the
// stream before passing anything on, so it can still retry without the client noticing.
TEST_F(ProxyLoopTest, PeekCatchesErrorEventAtStreamStart) {
  zuvo::testing::Script broken;
  // The error comes before any regular event; once events had been relayed, a second answer could
  // no longer replace the first.
  broken.error_after_events = 0;
  mock_->Enqueue(broken);
  Answer a = Post("/v1/messages", AnthropicBody(true));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header.Get("X-Zuvo-Attempts"), "2");
  // The client must see only the second stream, complete to its message_stop and with no trace of
  // the error.
  EXPECT_EQ(a.body.find("\"error\""), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("message_stop"), std::string::npos) << a.body;
  store::Detail d = Record(a);
  ASSERT_EQ(d.record.attempts.size(), 2u);
  EXPECT_FALSE(d.record.attempts[0].klass.empty());
  EXPECT_TRUE(d.record.recovered);
  ASSERT_TRUE(d.record.usage);
  EXPECT_EQ(d.record.usage->output_tokens, 7);
}

// With no way to prune, the overflow cannot be repaired, and the gateway writes its own error
// naming what it tried. That answer carries no X-Zuvo-Route header.
TEST_F(ProxyLoopTest, OverflowWithoutPrunerGetsTheGatewaysAnswer) {
  mock_->Enqueue(zuvo::testing::ContextOverflowScript(MockProtocol::kAnthropic));
  Answer a = Post("/v1/messages", AnthropicBody());
  EXPECT_EQ(a.status, 400);
  EXPECT_FALSE(a.header.Has("X-Zuvo-Route"));
  EXPECT_TRUE(a.body.starts_with(R"({"error":{"message":")")) << a.body;
  EXPECT_TRUE(a.body.ends_with(R"(","type":"invalid_request_error"},"type":"error"})"
                               "\n"))
      << a.body;
  EXPECT_NE(a.body.find("tried: emergency prune (pruning is not available)"), std::string::npos);
  store::Detail d = Record(a);
  ASSERT_EQ(d.record.attempts.size(), 1u);
  EXPECT_EQ(d.record.attempts[0].action, "give_up");
  EXPECT_EQ(d.record.attempts[0].action_detail, "emergency prune: pruning is not available");
  EXPECT_EQ(d.record.status, 400);
  EXPECT_NE(d.record.error.find("the model's context window is 200000 tokens"), std::string::npos)
      << d.record.error;
}

// An error body of 2097152 bytes is too long to be examined, so it counts as "unknown" and is not
// retried. It must still reach the client in full.
TEST_F(ProxyLoopTest, HugeErrorBodyIsRelayedWholeUnclassified) {
  zuvo::testing::Script s;
  s.status = 500;
  s.body = std::string(2 << 20, 'e');
  mock_->Enqueue(s);
  Answer a = Post("/v1/messages", AnthropicBody());
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body.size(), size_t{2 << 20});
  EXPECT_EQ(mock_->request_count(), 1u);
  store::Detail d = Record(a);
  ASSERT_EQ(d.record.attempts.size(), 1u);
  EXPECT_EQ(d.record.attempts[0].klass, "unknown");
  EXPECT_EQ(d.record.attempts[0].action, "none");
}

// Relaying and recording have separate limits: the client receives all 10485760 bytes, while the
// saved response holds 4194304.
TEST_F(ProxyLoopTest, LargeAnswerIsRelayedWholeAndCapturedCapped) {
  zuvo::testing::Script s;
  s.body = std::string(10 << 20, 'a');
  mock_->Enqueue(s);
  Answer a = Post("/v1/messages", AnthropicBody());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body.size(), size_t{10 << 20});
  EXPECT_EQ(Record(a).response_body.size(), size_t{4 << 20});
}

// With the policy off the loop neither retries nor keeps an attempts list, and the overload goes
// straight to the client.
TEST_F(ProxyLoopTest, DisabledPolicyMakesOneTry) {
  SetSection(R"({"enabled":false})");
  mock_->Enqueue(OverloadedScript(MockProtocol::kAnthropic));
  Answer a = Post("/v1/messages", AnthropicBody());
  EXPECT_EQ(a.status, 529);
  EXPECT_FALSE(a.header.Has("X-Zuvo-Attempts"));
  EXPECT_EQ(mock_->request_count(), 1u);
  EXPECT_TRUE(Record(a).record.attempts.empty());
}

TEST_F(ProxyLoopTest, ClientHangUpEndsBackoffAtOnce) {
  // A real wait is needed here, since the test is about cutting one short.
  real_sleep_ = true;
  mock_->Enqueue(zuvo::testing::RateLimitedScript(MockProtocol::kAnthropic, "20"));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The call blocks until it is cancelled, so it runs on its own thread and leaves the test free
  // to hang up. The init-capture gives the thread its own copy of ctx.
  std::thread caller([&, ctx = ctx] {
    http::ClientRequest req;
    req.method = "POST";
    req.url = url("/v1/messages");
    req.body = AnthropicBody();
    req.ctx = ctx;
    (void)client_.Do(std::move(req));
  });
  (void)zuvo::testing::Eventually([&] {
    // The waits are written from the proxy's side, so they are read under the same mutex.
    std::lock_guard lock(mu_);
    return !waits_.empty();
  });
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(waits_.size(), 1u);
  }
  // Cancelled only once a wait has been noted, so the hang-up falls into the backoff and not into
  // the upstream call.
  cancel();
  caller.join();
  auto rec = WaitForRecords(1);
  ASSERT_TRUE(rec) << "the backoff did not end when the client left";
  EXPECT_EQ(rec->error, "client cancelled");
  ASSERT_EQ(rec->attempts.size(), 1u);
  // The decision stays recorded as "backoff" although no retry followed it; the request count of 1
  // shows that none was sent.
  EXPECT_EQ(rec->attempts[0].action, "backoff");
  EXPECT_EQ(mock_->request_count(), 1u);
}

// An Anthropic body with the given output limit and, when above 0, a thinking budget. Each case
// names its own model, as the engine learns limits per model for the whole test.
std::string limitedBody(std::string_view model, int64_t max_tokens, int64_t budget = 0) {
  std::string thinking;
  // A budget of 0 leaves the thinking object out altogether.
  if (budget > 0) {
    thinking = R"("thinking":{"type":"enabled","budget_tokens":)" + std::to_string(budget) + "},";
  }
  // The keys are not in sorted order, so a body edited by the gateway can be told from one
  // forwarded untouched.
  return R"({"model":")" + std::string(model) + R"(","max_tokens":)" + std::to_string(max_tokens) +
         "," + thinking + R"("messages":[{"role":"user","content":"hi"}]})";
}

// Anthropic's answer when input plus output limit do not fit: the output limit is the problem.
constexpr std::string_view kOutputDoesNotFit =
    "input length and `max_tokens` exceed context limit: 150000 + 100000 > 200000, decrease "
    "input length or `max_tokens` and try again";

// Status and error type are the general ones for an invalid request; only the message says that
// the output limit is at fault, and with which numbers.
zuvo::testing::Script outputTooLarge(std::string_view message) {
  return zuvo::testing::ErrorScript(MockProtocol::kAnthropic, 400, "invalid_request_error",
                                    message);
}

// When the upstream says how much room is left, the loop works out a limit that fits, writes it
// into the body and tries once more. A thinking budget that no longer fits is lowered as well.
TEST_F(ProxyLoopTest, OutputTooLargeRetriesWithTheClampedLimit) {
  // 200000 - 150000 - 1500 - 16: the room the provider's own numbers leave.
  constexpr int64_t kClamped = 48484;
  struct Case {
    const char* name;
    std::string body;
    std::string sent;
    // The thinking budget before and after the clamp; both stay 0 when the body has none.
    int64_t budget_from;
    int64_t budget_to;
  };
  // In the second case the budget of 60000 would exceed the new limit of 48484. It becomes 48483,
  // one below, because a thinking budget has to be smaller than max_tokens.
  const Case cases[] = {
      {"limit only", limitedBody("model-a", 100000),
       R"({"max_tokens":48484,"messages":[{"content":"hi","role":"user"}],"model":"model-a"})", 0,
       0},
      {"thinking budget lowered below the limit", limitedBody("model-b", 100000, 60000),
       R"({"max_tokens":48484,"messages":[{"content":"hi","role":"user"}],"model":"model-b",)"
       R"("thinking":{"budget_tokens":48483,"type":"enabled"}})",
       60000, 48483},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the previous case's requests, so the count of 2 below is this case's own.
    mock_->Reset();
    mock_->Enqueue(outputTooLarge(kOutputDoesNotFit));
    Answer a = Post("/v1/messages", c.body);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.header.Get("X-Zuvo-Attempts"), "2");
    auto reqs = mock_->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].body, c.body);
    EXPECT_EQ(reqs[1].body, c.sent);
    store::Detail d = Record(a);
    ASSERT_EQ(d.record.attempts.size(), 2u);
    const store::Attempt& first = d.record.attempts[0];
    EXPECT_EQ(first.klass, "output_too_large");
    EXPECT_EQ(first.action, "clamp_max_tokens");
    EXPECT_EQ(first.action_detail, "retry with an output limit of 48484");
    // The first try went out as the client wrote it. The clamp belongs to the second attempt, the
    // one that was sent with it.
    EXPECT_FALSE(first.changes);
    ASSERT_TRUE(d.record.attempts[1].changes);
    ASSERT_TRUE(d.xray);
    store::MaxTokensChange want;
    want.field = "max_tokens";
    want.from = 100000;
    want.to = kClamped;
    want.reason = "provider_error";
    // The estimate comes from the gateway's own analysis of the body, not from the 150000 in the
    // provider's message, so it is read from the same record.
    want.est_input_tokens = d.xray->tokens;
    want.thinking_budget_from = c.budget_from;
    want.thinking_budget_to = c.budget_to;
    EXPECT_EQ(d.record.attempts[1].changes->max_tokens, want);
    EXPECT_FALSE(d.record.max_tokens_guard);
    EXPECT_TRUE(d.record.recovered);
  }
}

// A clamp must never resend the body that just failed: when no smaller limit can be written
// into it, the call gives up with the upstream's answer.
TEST_F(ProxyLoopTest, ClampWithoutASmallerBodyGivesUp) {
  struct Case {
    const char* name;
    std::string body;
    // The messages the upstream answers with, in order. The list's length is also the number of
    // requests expected.
    std::vector<std::string> failures;
  };
  // The second case clamps 100000 to 48484 and fails with the same numbers, which lead to 48484
  // again. That is no smaller than what was just sent, so a third try would repeat the second.
  const Case cases[] = {
      // The provider allows 1000 output tokens, and no thinking budget of at least 1024 fits
      // below that, so the body cannot be clamped at all.
      {"thinking budget leaves no room",
       limitedBody("model-a", 100000, 50000),
       {"max_tokens: 100000 > 1000, which is the maximum allowed number of output tokens for "
        "model-a"}},
      // The retry names the same numbers again: the clamped limit is already the candidate.
      {"same failure after a clamp",
       limitedBody("model-b", 100000),
       {std::string(kOutputDoesNotFit), std::string(kOutputDoesNotFit)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mock_->Reset();
    for (const std::string& f : c.failures) mock_->Enqueue(outputTooLarge(f));
    Answer a = Post("/v1/messages", c.body);
    EXPECT_EQ(a.status, 400);
    // The client gets the upstream's own bytes, with nothing from the gateway added.
    EXPECT_EQ(a.body, *outputTooLarge(c.failures.back()).body);
    auto reqs = mock_->Requests();
    // Giving up sends nothing further, so there is one request for each queued failure.
    ASSERT_EQ(reqs.size(), c.failures.size());
    // Only the second case gets as far as a retry, and that retry must have carried a changed
    // body.
    if (reqs.size() == 2) {
      EXPECT_NE(reqs[0].body, reqs[1].body);
    }
    store::Detail d = Record(a);
    ASSERT_EQ(d.record.attempts.size(), c.failures.size());
    const store::Attempt& last = d.record.attempts.back();
    EXPECT_EQ(last.klass, "output_too_large");
    EXPECT_EQ(last.action, "give_up");
    EXPECT_EQ(last.action_detail, "no smaller output limit to try");
    EXPECT_EQ(d.record.error_class, "output_too_large");
    EXPECT_EQ(d.record.status, 400);
  }
}

// OpenRouter's wrapper of a failure at one of its upstream providers.
zuvo::testing::Script providerFailure(int status, std::string_view provider) {
  zuvo::testing::Script s;
  s.status = status;
  // The status is repeated as "code" inside the body, and provider_name tells which upstream
  // provider failed. That name is what the loop adds to the ignore list.
  s.body = std::string(R"({"error":{"message":"Provider returned error","code":)") +
           std::to_string(status) +
           R"(,"metadata":{"raw":"{\"error\":{\"message\":\"busy\"}}","provider_name":")" +
           std::string(provider) + R"("}},"user_id":"u1"})";
  return s;
}

// When the failure names a provider, the loop retries at once without it, by extending the ignore
// list in the body. This works once for each provider; a repeat is handled as an ordinary overload
// with a wait.
TEST_F(ProxyLoopTest, OpenRouterRetriesWithoutTheFailingProvider) {
  ASSERT_TRUE(config_->UpsertRoute("or", config::Route{.kind = "openrouter",
                                                       .base_url = mock_->base_url(),
                                                       .auth = "key",
                                                       .api_key = "sk-or",
                                                       .provider = "openrouter"}));
  ASSERT_TRUE(config_->SetActiveRoute("or"));
  // The client's own provider preferences are kept; its ignore list is extended.
  const std::string body =
      R"({"model":"claude-x","max_tokens":100,"provider":{"sort":"price","ignore":["Old"]},)"
      R"("messages":[{"role":"user","content":"hi"}]})";
  // Builds the expected retry body, with keys sorted, so "ignore" comes before "sort". The names
  // are passed with their quotes and commas, ready to be placed in the array.
  auto sentIgnoring = [](std::string_view names) {
    return R"({"max_tokens":100,"messages":[{"content":"hi","role":"user"}],"model":"claude-x",)"
           R"("provider":{"ignore":[)" +
           std::string(names) + R"(],"sort":"price"}})";
  };
  // One upstream failure, followed by what the record must say about the attempt that met it.
  struct Failure {
    int status;
    std::string provider;
    std::string action;
    std::string detail_prefix;
  };
  struct Case {
    const char* name;
    std::vector<Failure> failures;
    // The ignore list sent with each retry, and the providers recorded as its change.
    std::vector<std::string> sent_ignore;
    // The providers the gateway has added so far. The client's own "Old" appears in the body sent
    // but not here.
    std::vector<std::vector<std::string>> changes;
  };
  // In the second case DeepInfra fails although it is already ignored. Adding it again would
  // change nothing, so the loop waits and resends the same body, and the recorded change stays the
  // one name.
  const Case cases[] = {
      {"each failing provider is excluded in turn",
       {{429, "DeepInfra", "ignore_provider", "retry without provider DeepInfra"},
        {503, "Together", "ignore_provider", "retry without provider Together"}},
       {R"("Old","DeepInfra")", R"("Old","DeepInfra","Together")"},
       {{"DeepInfra"}, {"DeepInfra", "Together"}}},
      {"an excluded provider failing again backs off",
       {{429, "DeepInfra", "ignore_provider", "retry without provider DeepInfra"},
        {429, "DeepInfra", "backoff", "wait "}},
       {R"("Old","DeepInfra")", R"("Old","DeepInfra")"},
       {{"DeepInfra"}, {"DeepInfra"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mock_->Reset();
    for (const Failure& f : c.failures) mock_->Enqueue(providerFailure(f.status, f.provider));
    Answer a = Post("/v1/messages", body);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.header.Get("X-Zuvo-Route"), "or");
    auto reqs = mock_->Requests();
    ASSERT_EQ(reqs.size(), c.failures.size() + 1);
    // The first try is the client's text byte for byte; re-encoding begins with the first edit.
    EXPECT_EQ(reqs[0].body, body);
    for (size_t i = 0; i < c.sent_ignore.size(); ++i) {
      SCOPED_TRACE(i);
      // The request at index 0 is the first try, so retry i is found at i + 1.
      EXPECT_EQ(reqs[i + 1].body, sentIgnoring(c.sent_ignore[i]));
      EXPECT_EQ(reqs[i + 1].header.Get("Authorization"), "Bearer sk-or");
    }
    store::Detail d = Record(a);
    ASSERT_EQ(d.record.attempts.size(), c.failures.size() + 1);
    EXPECT_FALSE(d.record.attempts[0].changes);
    for (size_t i = 0; i < c.failures.size(); ++i) {
      SCOPED_TRACE(i);
      const store::Attempt& at = d.record.attempts[i];
      EXPECT_EQ(at.provider, "openrouter");
      EXPECT_EQ(at.upstream_provider, c.failures[i].provider);
      EXPECT_EQ(at.action, c.failures[i].action);
      EXPECT_TRUE(at.action_detail.starts_with(c.failures[i].detail_prefix)) << at.action_detail;
      // The edit caused by failure i is recorded on the attempt after it. That attempt exists,
      // because the size was checked to be one more than the failures.
      const auto& next = d.record.attempts[i + 1].changes;
      ASSERT_TRUE(next);
      EXPECT_EQ(next->ignored_providers, c.changes[i]);
      EXPECT_FALSE(next->max_tokens);
    }
    EXPECT_TRUE(d.record.recovered);
  }
}

// A retry whose provider edit leaves the body as it was sends what the client sent: a
// compressed body goes on compressed, with the client's Content-Encoding.
TEST_F(ProxyLoopTest, ProviderEditThatChangesNothingSendsTheClientsBytes) {
  // The kind is "openai" here; it is the provider field that marks the route as OpenRouter and
  // allows the ignore edit.
  ASSERT_TRUE(config_->UpsertRoute("oro", config::Route{.kind = "openai",
                                                        .base_url = mock_->base_url() + "/v1",
                                                        .auth = "key",
                                                        .api_key = "sk-or",
                                                        .provider = "openrouter"}));
  ASSERT_TRUE(config_->SetDefaultOpenAIRoute("oro"));
  // The body is in chat format, so the call has to be served under that protocol.
  serve_ = [](Proxy& p, http::ResponseWriter& w, http::Request& r) {
    p.Serve(w, r, "openai-chat");
  };
  // Already ignoring the provider that fails, in the edits' own encoding.
  const std::string body =
      R"({"max_tokens":100,"messages":[{"content":"hi","role":"user"}],"model":"gpt-x",)"
      R"("provider":{"ignore":["DeepInfra"]}})";
  const std::string gz = gzip::Compress(body);
  mock_->Enqueue(providerFailure(429, "DeepInfra"));
  zuvo::testing::Script ok;
  // The success is scripted because the mock cannot read a gzip body and would answer 400 by
  // itself.
  ok.body =
      R"({"id":"chatcmpl-1","object":"chat.completion","model":"gpt-x","choices":[{"index":0,)"
      R"("message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
  mock_->Enqueue(ok);
  http::Header h;
  h.Set("Content-Encoding", "gzip");
  Answer a = Post("/v1/chat/completions", gz, h);
  ASSERT_EQ(a.status, 200) << a.body;
  auto reqs = mock_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i].header.Get("Content-Encoding"), "gzip");
    // The edited JSON equals the inflated original, so both tries must carry the compressed bytes
    // and not a plain copy.
    EXPECT_EQ(reqs[i].body, gz);
  }
  store::Detail d = Record(a);
  ASSERT_EQ(d.record.attempts.size(), 2u);
  EXPECT_EQ(d.record.attempts[0].action, "ignore_provider");
  ASSERT_TRUE(d.record.attempts[1].changes);
  // The ignored provider is recorded as a change of the retry even though the bytes are the same;
  // the empty sent_body shows that nothing different was sent.
  EXPECT_EQ(d.record.attempts[1].changes->ignored_providers, std::vector<std::string>{"DeepInfra"});
  EXPECT_EQ(d.sent_body, "");
}

// Whichever attempt first succeeds, the call is saved exactly once with every attempt.
TEST_F(ProxyLoopTest, FailureSweepSavesEachCallOnce) {
  for (int failures = 0; failures <= 3; ++failures) {
    SCOPED_TRACE(failures);
    for (int i = 0; i < failures; ++i) mock_->Enqueue(OverloadedScript(MockProtocol::kAnthropic));
    size_t before = log_->Recent().size();
    Answer a = Post("/v1/messages", AnthropicBody());
    // No failure gives 1 try, one gives 2, and two or three give 3, as the loop stops after the
    // first try and two retries.
    const size_t tries = std::min(failures + 1, 3);
    EXPECT_EQ(a.status, failures < 3 ? 200 : 529);
    EXPECT_EQ(log_->Recent().size(), before + 1);
    store::Detail d = Record(a);
    // A call that succeeds at once keeps no attempts list and gets no attempts header; for a
    // missing header Get gives an empty string.
    EXPECT_EQ(d.record.attempts.size(), tries == 1 ? 0u : tries);
    EXPECT_EQ(a.header.Get("X-Zuvo-Attempts"), tries == 1 ? "" : std::to_string(tries));
    // Clears the mock before the next round, so each round begins with an empty queue.
    mock_->Reset();
  }
}

// An upload the upstream never takes ends the try as a broken connection does: recorded as an
// upstream failure, and the call goes on to its fallback.
TEST_F(ProxyLoopTest, UploadTheUpstreamNeverTakesIsAnUpstreamFailure) {
  // Takes the request's header and never reads its body, until the test ends.
  auto silent = http::Server::Listen("127.0.0.1:0", [](http::ResponseWriter&, http::Request& r) {
    r.ctx->WaitFor(std::chrono::minutes(2));
  });
  ASSERT_TRUE(silent) << silent.error().message;
  (*silent)->Start();
  ASSERT_TRUE(
      config_->UpsertRoute("silent", config::Route{.kind = "anthropic",
                                                   .base_url = "http://" + (*silent)->Addr(),
                                                   .auth = "key",
                                                   .api_key = "k"}));
  ASSERT_TRUE(config_->SetActiveRoute("silent"));
  // With no backoff retries allowed on "silent", its first failure leads straight to the backup
  // route.
  SetSection(R"({"routes":{"silent":{"backoff":{"retries":0},"fallbacks":["backup:model-b"]}}})");
  // Short, yet long enough that the fallback's own upload of the same body never stalls so
  // long on a busy machine.
  http::ClientOptions options;
  // The idle limit belongs to the HTTP client, so the test needs a proxy of its own, built around
  // a client with these options.
  options.upload_idle_timeout = std::chrono::seconds(3);
  // Held by the server's hook, so it outlives the handlers still running.
  std::shared_ptr<Proxy> px = Proxy::New(*config_, *log_, std::make_shared<http::Client>(options));
  // The new proxy did not pass through SetUpProxy, so it is given the fixture's keys and engine by
  // hand. Sharing the engine also applies the section set above.
  px->SetKeys(keys_.get());
  px->SetResilience(engine_.get());
  // The lambda ignores the fixture's proxy and sends each request to the new one, which it keeps
  // alive by holding the shared pointer.
  serve_ = [px](Proxy&, http::ResponseWriter& w, http::Request& r) { px->ServeHTTP(w, r); };

  // Far more than the socket buffers take.
  const std::string content(16 << 20, 'x');
  http::Header header;
  header.Set("Content-Type", "application/json");
  // A generous bound: a try that never ends fails the test instead of hanging it.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
  Answer a = Call("POST", "/v1/messages",
                  R"({"model":"claude-x","max_tokens":100,"messages":[{"role":"user","content":")" +
                      content + R"("}]})",
                  header, ctx);
  cancel();
  // The failure text is cut short, since the body could be very long.
  ASSERT_EQ(a.status, 200) << a.body.substr(0, 1000);
  EXPECT_EQ(a.header.Get("X-Zuvo-Route"), "backup");
  store::Detail d = Record(a);
  ASSERT_EQ(d.record.attempts.size(), 2u);
  const store::Attempt& first = d.record.attempts.front();
  EXPECT_EQ(first.route, "silent");
  // No HTTP answer ever came from the silent server, so the attempt has no status to record.
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.klass, "provider_error");
  // Only this part of the message is fixed; the 3s in it is the idle limit set above.
  EXPECT_THAT(first.message,
              HasSubstr(": net/http: server took no byte of the request body for 3s"));
  EXPECT_EQ(first.action, "fallback");
  EXPECT_EQ(d.record.attempts.back().route, "backup");
  EXPECT_EQ(d.record.attempts.back().status, 200);
  EXPECT_EQ(d.record.primary_route, "silent");
  EXPECT_EQ(d.record.fallback_route, "backup");
  ASSERT_FALSE(mock_->Requests().empty());
  // The fallback received the entire upload again: its body is longer than the content alone,
  // because the JSON around it is included.
  EXPECT_GT(mock_->Requests().back().body.size(), content.size());
}

}  // namespace
}  // namespace zuvo::proxy
