// The resilience administration routes (settings, statistics, model limits, catalogue refresh)
// and the recovery statistics over the request log's index.
//
// Threads: Register once before serving; the handlers run on many threads at once and keep no
// state between calls (the statistics are computed afresh from the index on every call).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/http/http_server.h"
#include "base/json/json.h"
#include "base/result.h"
#include "base/time.h"
#include "resilience/recovery.h"
#include "store/record.h"

namespace zuvo::resilience {

// Largest PUT /api/resilience/settings body.
inline constexpr int64_t kSettingsBodyLimit = int64_t{1} << 20;
// The catalogue refresh route gives up after this (also when the client goes away).
inline constexpr std::chrono::seconds kRefreshTimeout{45};
inline constexpr int64_t kDefaultStatsDays = 30;
inline constexpr int64_t kMaxStatsDays = 3650;
// Entries of each "top failing" list.
inline constexpr size_t kTopMax = 10;

struct ClassStats {
  int64_t failures = 0;
  int64_t requests = 0;
  int64_t recovered = 0;
};

struct ActionStats {
  int64_t count = 0;
  int64_t succeeded = 0;
};

struct Top {
  std::string name;
  int64_t failures = 0;
  int64_t recovered = 0;
};

struct FallbackPair {
  std::string from;
  std::string to;
  int64_t count = 0;
};

struct Stats {
  int64_t days = 0;
  std::optional<Time> since;
  int64_t requests = 0;
  int64_t engaged = 0;
  int64_t first_attempt_failed = 0;
  int64_t retried = 0;
  int64_t recovered = 0;
  int64_t failed_after_retry = 0;
  double recovery_rate = 0;
  int64_t fallbacks = 0;
  int64_t guard_filled_missing = 0;
  int64_t guard_above_max_output = 0;
  int64_t guard_exceeds_context_window = 0;
  std::map<std::string, ClassStats> by_class;
  std::map<std::string, ActionStats> by_action;
  std::vector<Top> top_failing_providers;
  std::vector<Top> top_failing_models;
  std::vector<FallbackPair> fallback_routes;
};
void Write(json::Writer& w, const Stats& s);

// Visits every index line in order (the request log's Scan).
using ScanFunc =
    std::function<Result<void>(const std::function<bool(const store::Record&)>& visit)>;

// The recovery statistics of the records of the last `days` days (0: all) before `now`;
// decision-protocol records and records without a model are not counted. Fails with the
// scan's error.
Result<Stats> ComputeStats(const ScanFunc& scan, int64_t days, const Time& now);

// Adds GET and PUT /api/resilience/settings, GET /api/resilience/stats,
// GET /api/resilience/limits and POST /api/resilience/catalog/refresh. The engine must outlive
// the mux.
void Register(Engine& engine, http::Mux& mux);

}  // namespace zuvo::resilience
