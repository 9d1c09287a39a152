// The recovery decision: after every failed attempt the attempt loop asks Decide what to do
// next (pass the failure through, give up, prune, lower the output limit, exclude a provider,
// wait and retry, or move to a fallback route). Also the backoff wait, the smaller output
// limit to try after `output_too_large`, and the Engine, the component's one long-lived object.
//
// Decide, BackoffWait and ClampTarget are pure and thread-safe. Durations are int64
// nanoseconds.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "config/config.h"
#include "resilience/failure.h"
#include "resilience/limits.h"
#include "resilience/settings.h"
#include "store/store.h"

namespace zuvo::resilience {

inline constexpr std::string_view kActionClampMaxTokens = "clamp_max_tokens";
inline constexpr std::string_view kActionEmergencyPrune = "emergency_prune";
inline constexpr std::string_view kActionIgnoreProvider = "ignore_provider";
inline constexpr std::string_view kActionBackoff = "backoff";
inline constexpr std::string_view kActionFallback = "fallback";
inline constexpr std::string_view kActionNone = "none";
inline constexpr std::string_view kActionGiveUp = "give_up";

// Every action, in the order the settings view lists them.
inline constexpr std::array<std::string_view, 7> kActions = {
    kActionClampMaxTokens, kActionEmergencyPrune, kActionIgnoreProvider, kActionBackoff,
    kActionFallback,       kActionNone,           kActionGiveUp,
};

// The longest single sleep; longer waits (only hostile settings ask for them) are cut to it.
inline constexpr int64_t kMaxSleepNs = int64_t{1} << 62;

// What Decide knows of one failed attempt.
struct DecisionInput {
  Policy policy;             // the request's effective policy
  Failure failure;           // the attempt's classified failure
  int64_t attempt = 0;       // the attempt that failed, from 1, over the whole request
  int64_t elapsed_ns = 0;    // since the attempt loop began
  bool open_router = false;  // the hop's route has the provider "openrouter"
  std::vector<std::string> ignored_providers;  // already excluded on this hop
  int64_t backoffs_used = 0;                   // on this hop
  int64_t fallbacks_left = 0;
  bool can_clamp = false;  // ClampTarget gave a target above 0
  bool pruned = false;     // an emergency prune was already tried
};

struct Decision {
  std::string action;
  std::string reason;   // may be empty
  int64_t wait_ns = 0;  // 0 for every action but backoff

  // Whether the attempt loop goes on.
  bool Retries() const { return action != kActionNone && action != kActionGiveUp; }
  bool operator==(const Decision&) const = default;
};

// The first rule that applies to the failure; `random` is uniform in [0, 1) and jitters the
// backoff wait.
Decision Decide(double random, const DecisionInput& in);

// base_ms * 2^used capped at max_ms, jittered by a factor in [1 - jitter, 1 + jitter), never
// negative, and at least `retry_after_ns`. `retries` takes no part. Saturates rather than
// overflowing on hostile settings.
int64_t BackoffWait(int64_t base_ms, int64_t max_ms, int64_t retries, int64_t used,
                    int64_t retry_after_ns, double jitter, double random);

// The smaller output limit to try after `output_too_large`, 0 when there is none: from the
// numbers the failure names (leaving 1 % and 16 tokens of slack), else from the hop's limits
// and the estimated input (10 % and the safety margin), else half the current limit; below 16
// or not below a current limit (above 0) is 0. `source` takes no part.
int64_t ClampTarget(int64_t window, int64_t max_output, std::string_view source, int64_t est_input,
                    int64_t margin, int64_t current, const Failure& failure);

// The decision that stands in for clamp_max_tokens when ClampOutput left the body unchanged:
// the same body would only fail again, so the request gives up as it would without a target.
Decision NoClampDecision();

// Waits `ns` or until `ctx` ends, whichever comes first; the context's error when it ended
// (at once, without waiting, for a duration below 1 ns). Waits longer than kMaxSleepNs are cut.
Result<void> SleepFor(const ContextPtr& ctx, int64_t ns);

struct EngineOptions {
  RegistryOptions registry;
  // The clock behind Now; must outlive the engine.
  const Clock* clock = &SystemClock();
};

// The component object: built once at start, held by the proxy. Carries the model-limits
// registry and the three functions the attempt loop uses, which tests may replace before the
// engine is shared. Threads: after setup, every member may be used from any thread.
class Engine {
 public:
  using RandFunc = std::function<double()>;
  using SleepFunc = std::function<Result<void>(const ContextPtr&, int64_t ns)>;
  using NowFunc = std::function<Time()>;

  // The registry lives in <home>/resilience. `config` and `log` are not owned and must outlive
  // the engine.
  static std::unique_ptr<Engine> New(config::Store* config, store::Store* log,
                                     const std::string& home, EngineOptions options = {});
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  config::Store* config() const { return config_; }
  store::Store* log() const { return log_; }
  Registry& registry() const { return *registry_; }

  // Starts the background catalogue refresh when the settings enable it, with their TTL. The
  // settings are read once, here.
  void Start(const ContextPtr& ctx);

  RandFunc Rand;    // uniform in [0, 1), thread-safe
  SleepFunc Sleep;  // SleepFor
  NowFunc Now;      // the options' clock

 private:
  Engine(config::Store* config, store::Store* log, std::unique_ptr<Registry> registry);

  config::Store* const config_;
  store::Store* const log_;
  const std::unique_ptr<Registry> registry_;
};

}  // namespace zuvo::resilience
