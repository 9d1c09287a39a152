// Insights: one summary of the recent traffic over a time window for the dashboard's overview
// and savings pages (requests, errors, tokens and cost per time bucket and in total, what
// pruning saved or would have saved, latency percentiles, the traffic by route, model, client,
// protocol and key, and the selector model's health). Computed afresh on every call from the
// newest records the request log keeps in memory.
//
// Pure functions and a handler that keeps no state; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/http/http_server.h"
#include "store/record.h"
#include "store/store.h"

namespace zuvo::api {

inline constexpr std::string_view kWindowError = "window must be like 1h, 24h, 7d or all";
// The most buckets an answer holds: ten years of days. A longer window starts later, so no
// window (nor a record with a time far back) can make the answer huge.
inline constexpr int64_t kMaxInsightBuckets = 3660;

// The window's length in nanoseconds, 0 for "all" (back to the oldest record); nullopt when it
// does not read: "" and "24h" are 24 hours, "<n>d" is n days (fractions allowed), anything
// else a positive Go duration ("90m", "1h30m").
std::optional<int64_t> ParseWindow(std::string_view window);

// Nearest rank: the sample at (n * p + 99) / 100 - 1 of the sorted samples; 0 when empty.
int64_t Percentile(std::vector<int64_t> samples, int p);

// Halves away from zero, to 6 decimals.
double Round6(double x);

// The summary as the route answers it (compact JSON, without the final line feed). `records`
// are the newest records, newest first; records with a zero time are ignored. `logged`, when
// given and above the requests counted, is written last as `logged_requests`: how many requests
// the window holds in the request log, of which the summary counts only those given.
std::string BuildInsights(const std::vector<store::Record>& records, std::string_view label,
                          int64_t window_ns, const Time& now,
                          std::optional<int64_t> logged = std::nullopt);

// The start of the summary's window: `now` minus the window, or back to the oldest record for
// "all" (0), never more than kMaxInsightBuckets days back.
Time WindowStart(const std::vector<store::Record>& records, int64_t window_ns, const Time& now);

// GET /api/insights?window=: 200 with the summary, 400 with kWindowError. When the records the
// log keeps in memory are full and do not reach back to the window's start, the index on disk is
// counted too, for `logged_requests`. The log and clock must outlive the handler.
http::Handler InsightsHandler(const store::Store& log, const Clock& clock);

}  // namespace zuvo::api
