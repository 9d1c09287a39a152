// Resilience settings: the section "resilience" of the configuration (the global recovery
// policy, the catalogue switches, operator-set model limits and overrides per route and per
// model alias), read over the built-in defaults; the effective policy of one hop; where a
// model's limits come from; and the checks a new section must pass before it is stored.
//
// Nothing is cached: callers parse the section from the configuration copy they hold. Every
// type here is a plain value and every function is thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/result.h"
#include "config/config.h"
#include "resilience/limits.h"

namespace zuvo::resilience {

// The name of the configuration section.
inline constexpr std::string_view kSectionName = "resilience";

inline constexpr std::string_view kFillAuto = "auto";
inline constexpr std::string_view kFillAlways = "always";
inline constexpr std::string_view kFillNever = "never";

inline constexpr std::string_view kSourceOverrideModel = "override:model";
inline constexpr std::string_view kSourceOverrideRoute = "override:route";
inline constexpr std::string_view kSourceOverrideAlias = "override:alias";

// Bounds that Validate enforces, inclusive.
inline constexpr int64_t kMaxAttemptsLimit = 10;
inline constexpr int64_t kMaxTimeBudgetMs = 600000;
inline constexpr int64_t kMaxBackoffBaseMs = 60000;
inline constexpr int64_t kMaxBackoffMaxMs = 120000;
inline constexpr int64_t kMaxBackoffRetries = 5;
inline constexpr int64_t kMaxDefaultMaxTokens = 1000000;
inline constexpr int64_t kMaxSafetyMarginTokens = 100000;
inline constexpr int64_t kMaxLimitTokens = 100000000;
inline constexpr double kMinCatalogTTLHours = 1;
inline constexpr double kMaxCatalogTTLHours = 720;
inline constexpr size_t kMaxFallbacks = 8;

// Waits before a retry on the same route.
struct Backoff {
  int64_t base_ms = 500;
  int64_t max_ms = 8000;
  double jitter = 0.3;
  int64_t retries = 2;  // backoff retries per hop

  bool operator==(const Backoff&) const = default;
};

// The output-limit guard.
struct Guard {
  bool enabled = true;
  std::string fill_missing = std::string(kFillAuto);
  int64_t default_max_tokens = 4096;
  bool clamp = true;
  int64_t safety_margin_tokens = 256;

  bool operator==(const Guard&) const = default;
};

// Emergency pruning after a context overflow.
struct Emergency {
  bool enabled = true;
  double keep_threshold = 0.5;

  bool operator==(const Emergency&) const = default;
};

// The recovery policy.
struct Policy {
  bool enabled = true;
  int64_t max_attempts = 4;  // the first attempt included
  int64_t time_budget_ms = 30000;
  Backoff backoff;
  Guard max_tokens_guard;
  Emergency emergency_prune;
  bool ignore_provider = true;

  // Writes the policy's members (enabled ... ignore_provider) into the object being written.
  void WriteMembers(json::Writer& w) const;
  bool operator==(const Policy&) const = default;
};

// The effective policy of one hop.
struct Resolved {
  Policy policy;
  std::vector<std::string> fallbacks;
  int64_t window_override = 0;  // 0: none
  int64_t max_out_override = 0;
  std::string override_source;  // kSourceOverrideRoute, kSourceOverrideAlias or ""

  // The settings view's EffectivePolicy: the policy's keys, fallbacks (always, [] when none),
  // context_window and max_output_tokens (omitted when 0).
  void WriteJSON(json::Writer& w) const;
};

// An override as Validate reads it: a policy with the override's keys decoded over it.
struct Override {
  Policy policy;
  std::vector<std::string> fallbacks;
  int64_t context_window = 0;
  int64_t max_output_tokens = 0;
};

// The whole section. Overrides are kept as the raw JSON that was stored.
struct Settings {
  Policy policy;  // its keys stand at the top level of the section
  bool openrouter_catalog = true;
  double catalog_ttl_hours = 24;
  std::map<std::string, Limits, std::less<>> models;        // model id -> limits
  std::map<std::string, std::string, std::less<>> routes;   // route name -> raw override
  std::map<std::string, std::string, std::less<>> aliases;  // alias name -> raw override

  // The section as one object: the policy's keys, openrouter_catalog, catalog_ttl_hours, then
  // models, routes and aliases, each omitted when empty.
  void WriteJSON(json::Writer& w) const;

  // The effective policy of a hop: the global policy, then the route's override, then the
  // alias's (empty: the request came through no alias), each key by key.
  Resolved Resolve(std::string_view route, std::string_view alias) const;

  // The context window, output maximum and their source for `model` on a hop: the registry's
  // limits, then the `models` entry of exactly that name, then the hop's own overrides; each
  // later layer wins number by number and the source names the last layer that set either.
  LookupResult LimitsFor(const Registry& registry, std::string_view model, bool open_router,
                         bool beta1m, const Resolved& resolved) const;

  // The first failing check of the section against `cfg` (its routes and its section "router"),
  // kInvalid with the message the settings route shows; routes and aliases in name order.
  Result<void> Validate(const config::Config& cfg) const;
};

Policy DefaultPolicy();
Settings DefaultSettings();

// Reads a raw section over the defaults, leniently: member names in any letter case, unknown
// members ignored, null and absent members keep their default, nested objects merge key by
// key. Empty, blank or `null` is the defaults. On any decode error the result is all the
// defaults (nothing of the section) together with the error.
std::pair<Settings, Result<void>> Parse(std::string_view raw);
// `current` with a patch (a JSON object of Settings members) laid over it, strictly: an unknown
// member anywhere fails naming it; absent and null members keep their value; backoff,
// max_tokens_guard and emergency_prune merge member by member; models, routes and aliases merge
// entry by entry (an entry given replaces that entry whole; an entry given as null removes it;
// the whole map given as null empties it). Route and alias entries that end empty or null are
// removed. The patch `null` changes nothing; one that is not an object fails. `current` is
// never changed.
Result<Settings> ApplyPatch(std::string_view patch, const Settings& current);
// Parse of the configuration's section, the defaults when it does not read.
Settings FromConfig(const config::Config& cfg);

// `entry` trimmed and cut at its first colon: (route, model); model empty without a colon.
std::pair<std::string, std::string> SplitFallback(std::string_view entry);

// Decodes an override strictly (an unknown member is an error naming it) over `base`; the raw
// value must be an object ("must be an object").
Result<Override> StrictOverride(std::string_view raw, const Policy& base);

// Alias name -> route name from the configuration's section "router" (its member `aliases`); a
// later alias of the same name wins; what does not decode is left out.
std::map<std::string, std::string, std::less<>> AliasRoutes(const config::Config& cfg);

// The recovery overrides whose fallbacks name `route` (with or without a model): "recovery of
// route <name>" and "recovery of alias <name>", routes then aliases in name order. The route's
// own override is not counted (it goes with the route); overrides that do not decode name
// nothing.
std::vector<std::string> FallbackUsers(const Settings& s, std::string_view route);

// The configuration's section without the override of `route`, written as the settings route
// writes it; nullopt when the section holds no such override or does not read (it is then left
// as it is).
std::optional<std::string> WithoutRouteOverride(const config::Config& cfg, std::string_view route);

}  // namespace zuvo::resilience
