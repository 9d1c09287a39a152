/*
 * Maps one failed attempt to the next step of the attempt loop and computes the numbers that step
 * needs. Decide runs its checks in a fixed order: classes that are never retried, then the switch
 * and limits of the policy, then class-specific cures, then provider exclusion, and last
 * backoffOrFallback, which gets its wait from BackoffWait. ClampTarget is not called from Decide,
 * which sees only the can_clamp flag in its input. Arithmetic on settings and provider numbers
 * goes through saturating helpers, so extreme values end at a limit instead of wrapping. Engine
 * ties the registry, random source, sleep and clock together for the loop.
 */
#include "resilience/recovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/crypto.h"
#include "base/fs.h"
#include "resilience/guard.h"
#include "resilience/saturate.h"

namespace zuvo::resilience {
namespace {

using internal::SatAdd;
using internal::SatMul;
using internal::SatSub;
using internal::SatTrunc;

constexpr int64_t kNsPerMs = 1000 * 1000;
constexpr double kNsPerHour = 3600.0 * 1000 * 1000 * 1000;
// Slack left below a provider's own count of the input.
constexpr int64_t kClampSlackTokens = 16;

// Leaves wait_ns at 0, so a decision that carries a wait has to be built directly, as the backoff
// branch does.
Decision decision(std::string_view action, std::string reason = {}) {
  return Decision{std::string(action), std::move(reason), 0};
}

// Rules 9 and 10: wait and retry on this hop while backoff retries are left and the wait fits
// the budget, else move on to a fallback, else give up.
Decision backoffOrFallback(double random, const DecisionInput& in, int64_t budget_ns) {
  const Backoff& b = in.policy.backoff;
  const int64_t retry_after = in.failure.retry_after_ns;
  std::string reason;
  if (in.backoffs_used < b.retries) {
    int64_t wait = BackoffWait(b.base_ms, b.max_ms, b.retries, in.backoffs_used, retry_after,
                               b.jitter, random);
    // A wait that ends exactly on the budget is allowed: with 30000 ms, 29500 elapsed plus 500
    // fits, and one nanosecond more does not. The saturating sum keeps a huge wait from wrapping
    // negative and passing the test.
    if (SatAdd(in.elapsed_ns, wait) <= budget_ns) {
      reason = fmt::format("wait {} ms", wait / kNsPerMs);
      if (retry_after > 0) reason += fmt::format(" (Retry-After {} ms)", retry_after / kNsPerMs);
      return Decision{std::string(kActionBackoff), std::move(reason), wait};
    }
    reason = fmt::format("a {} ms wait would exceed the time budget", wait / kNsPerMs);
  } else {
    reason = fmt::format("{} backoff retries used", in.backoffs_used);
  }
  if (in.fallbacks_left > 0) return decision(kActionFallback, std::move(reason));
  return decision(kActionGiveUp, reason + "; no fallback route is left");
}

}  // namespace

Decision Decide(double random, const DecisionInput& in) {
  const Policy& p = in.policy;
  const Failure& f = in.failure;
  // Runs before the enabled check, so these classes yield "none" and not "give_up" even with
  // recovery switched off.
  switch (f.failure_class) {
    case FailureClass::kAuth:
    case FailureClass::kUnknown:
    case FailureClass::kBadRequest:
      return decision(kActionNone,
                      fmt::format("{} is never retried: passed through untouched", f.class_name()));
    default:
      break;
  }
  if (!p.enabled) return decision(kActionGiveUp, "recovery is disabled");
  // Attempts count from 1, so max_attempts of 1 means the first failure is final.
  if (in.attempt >= p.max_attempts) {
    return decision(kActionGiveUp, fmt::format("max_attempts ({}) reached", p.max_attempts));
  }
  const int64_t budget_ns = SatMul(p.time_budget_ms, kNsPerMs);
  if (in.elapsed_ns >= budget_ns) {
    return decision(kActionGiveUp, fmt::format("time budget ({} ms) spent", p.time_budget_ms));
  }
  switch (f.failure_class) {
    case FailureClass::kContextOverflow:
      // Checked before the policy switch, so one request gets a single prune; remaining fallbacks
      // are not consulted for an overflow.
      if (in.pruned) {
        return decision(kActionGiveUp, "the context still does not fit after the emergency prune");
      }
      if (p.emergency_prune.enabled) return decision(kActionEmergencyPrune);
      return decision(kActionGiveUp, "emergency_prune is disabled");
    case FailureClass::kOutputTooLarge:
      if (in.can_clamp) return decision(kActionClampMaxTokens);
      return NoClampDecision();
    case FailureClass::kModelUnavailable:
      if (in.fallbacks_left > 0) return decision(kActionFallback);
      return decision(kActionGiveUp, "the model is unavailable and no fallback route is left");
    default:
      break;
  }
  // Comes before backoff because dropping the provider needs no wait. A provider already in the
  // list falls through to backoff, which keeps the same exclusion from being chosen again.
  if (p.ignore_provider && in.open_router && !f.upstream_provider.empty() &&
      std::find(in.ignored_providers.begin(), in.ignored_providers.end(), f.upstream_provider) ==
          in.ignored_providers.end()) {
    return decision(kActionIgnoreProvider, "retry without provider " + f.upstream_provider);
  }
  return backoffOrFallback(random, in, budget_ns);
}

int64_t BackoffWait(int64_t base_ms, int64_t max_ms, int64_t /*retries*/, int64_t used,
                    int64_t retry_after_ns, double jitter, double random) {
  // Worked out in double, where a large `used` gives infinity and the cap below still applies; an
  // integer shift would overflow.
  const double exponential =
      static_cast<double>(base_ms) * std::pow(2.0, static_cast<double>(used));
  const double max = static_cast<double>(max_ms);
  const double capped = exponential > max ? max : exponential;
  const double factor = 1 + (2 * random - 1) * jitter;
  double ms = factor * capped;
  if (!(ms >= 0)) ms = 0;  // negative, or NaN from infinite jitter times zero
  const int64_t ns = SatTrunc(ms * static_cast<double>(kNsPerMs));
  // Retry-After is a floor applied after cap and jitter, so it may exceed max_ms.
  return std::max(ns, retry_after_ns);
}

int64_t ClampTarget(int64_t window, int64_t max_output, std::string_view /*source*/,
                    int64_t est_input, int64_t margin, int64_t current, const Failure& failure) {
  int64_t r = failure.max_output > 0 ? failure.max_output : 0;
  if (failure.window > 0 && failure.input > 0) {
    // For a window of 200000 and an input of 128000: 72000 - 1280 - 16 = 70704.
    const int64_t c = SatSub(SatSub(SatSub(failure.window, failure.input), failure.input / 100),
                             kClampSlackTokens);
    if (failure.max_output > 0) {
      // With no computed room left, the limit the failure names is still worth trying.
      r = (c <= 0 || failure.max_output < c) ? failure.max_output : c;
    } else {
      r = c;
    }
  }
  if (r <= 0) {
    // The model's own maximum also stands in when the estimate leaves no room.
    r = Fit(window, est_input, margin);
    if (max_output > 0 && (r <= 0 || max_output < r)) r = max_output;
  }
  if (r <= 0 && current > 0) r = current / 2;
  // A target that does not shrink the current limit would repeat the same request, so it counts as
  // none.
  if (r < kMinOutputLimit || (current > 0 && r >= current)) return 0;
  return r;
}

Decision NoClampDecision() { return decision(kActionGiveUp, "no smaller output limit to try"); }

Result<void> SleepFor(const ContextPtr& ctx, int64_t ns) {
  if (ns < 1) {
    if (ctx->Done()) return Fail(ctx->Err());
    return {};
  }
  if (ctx->WaitFor(std::chrono::nanoseconds(std::min(ns, kMaxSleepNs)))) return Fail(ctx->Err());
  return {};
}

Engine::Engine(config::Store* config, store::Store* log, std::unique_ptr<Registry> registry)
    : config_(config), log_(log), registry_(std::move(registry)) {}

std::unique_ptr<Engine> Engine::New(config::Store* config, store::Store* log,
                                    const std::string& home, EngineOptions options) {
  auto registry = std::make_unique<Registry>(fs::Join(home, "resilience"), options.registry);
  // The constructor is private, which rules out make_unique here.
  std::unique_ptr<Engine> e(new Engine(config, log, std::move(registry)));
  e->Rand = [] { return crypto::RandomFloat(); };
  e->Sleep = [](const ContextPtr& ctx, int64_t ns) { return SleepFor(ctx, ns); };
  // Copied out because `options` ends with this call while Now lives on in the engine.
  const Clock* clock = options.clock;
  e->Now = [clock] { return clock->Now(); };
  return e;
}

void Engine::Start(const ContextPtr& ctx) {
  Settings s = config_ ? FromConfig(*config_->Snapshot()) : DefaultSettings();
  if (!s.openrouter_catalog) return;
  // In double first: hostile hours must not overflow the nanoseconds.
  registry_->SetTTL(SatTrunc(s.catalog_ttl_hours * kNsPerHour));
  // Started only after the TTL is set, so the refresh never begins with another one.
  registry_->Start(ctx);
}

}  // namespace zuvo::resilience
