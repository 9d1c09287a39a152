#include "api/insights.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>

#include "api/index_times.h"
#include "base/http_json.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"

namespace zuvo::api {
namespace {

constexpr int64_t kMinuteNs = text::kMinute;
constexpr int64_t kHourNs = text::kHour;
constexpr int64_t kDayNs = 24 * kHourNs;
constexpr std::array<int64_t, 12> kSteps = {
    kMinuteNs, 2 * kMinuteNs, 5 * kMinuteNs, 10 * kMinuteNs, 15 * kMinuteNs, 30 * kMinuteNs,
    kHourNs,   2 * kHourNs,   3 * kHourNs,   6 * kHourNs,    12 * kHourNs,   kDayNs,
};
constexpr int64_t kBucketsPerWindow = 36;

struct Figures {
  int64_t requests = 0, errors = 0;
  int64_t input = 0, output = 0, cache_read = 0, cache_creation = 0;
  int64_t saved_tokens = 0, shadow_saved_tokens = 0;
  double saved_usd = 0, shadow_saved_usd = 0, cost = 0;
};

struct Bucket : Figures {
  std::vector<int64_t> latency;
  int64_t epochs = 0;
  int64_t selector_sum = 0;
};

struct Group {
  std::string name, label;
  int64_t requests = 0, errors = 0, tokens = 0;
  double cost = 0;
};

struct PruneSummary {
  std::string mode;
  bool applied = false, epoch_ran = false, cache_invalidating = false;
  int64_t dropped = 0, saved_tokens = 0, selector_ms = 0;
  double before = 0, after = 0;
  std::string selector_error, warning;
};

std::optional<PruneSummary> pruneSummary(const store::Record& r) {
  auto it = r.stages.find("prune");
  if (it == r.stages.end()) return std::nullopt;
  auto doc = json::Parse(it->second);
  if (!doc) return std::nullopt;
  PruneSummary p;
  json::ObjectDecoder d(doc->Root());
  d.Field("mode", &p.mode)
      .Field("applied", &p.applied)
      .Field("epoch_ran", &p.epoch_ran)
      .Field("dropped", &p.dropped)
      .Field("saved_tokens", &p.saved_tokens)
      .Field("est_cost_before", &p.before)
      .Field("est_cost_after", &p.after)
      .Field("cache_invalidating", &p.cache_invalidating)
      .Field("selector_ms", &p.selector_ms)
      .Field("selector_error", &p.selector_error)
      .Field("warning", &p.warning);
  if (!d.Finish()) return std::nullopt;
  return p;
}

void count(Group& g, const store::Record& r, bool failed) {
  ++g.requests;
  if (failed) ++g.errors;
  if (r.usage) {
    g.tokens += r.usage->input_tokens + r.usage->cache_read_input_tokens +
                r.usage->cache_creation_input_tokens;
  }
  g.cost += r.est_cost_usd;
}

void writeTime(json::Writer& w, const Time& t) { w.String(FormatRFC3339Nano(t)); }

void writeGroups(json::Writer& w, const std::map<std::string, Group>& groups) {
  std::vector<Group> list;
  for (const auto& [name, g] : groups) list.push_back(g);
  std::stable_sort(list.begin(), list.end(), [](const Group& a, const Group& b) {
    if (a.requests != b.requests) return a.requests > b.requests;
    return a.name < b.name;
  });
  w.BeginArray();
  for (const auto& g : list) {
    w.BeginObject();
    w.Key("name");
    w.String(g.name);
    if (!g.label.empty()) {
      w.Key("label");
      w.String(g.label);
    }
    w.Key("requests");
    w.Int(g.requests);
    w.Key("errors");
    w.Int(g.errors);
    w.Key("tokens");
    w.Int(g.tokens);
    w.Key("est_cost_usd");
    w.Double(Round6(g.cost));
    w.EndObject();
  }
  w.EndArray();
}

// Floor division, so times before the epoch fall into the bucket below them.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::optional<int64_t> ParseWindow(std::string_view window) {
  if (window.empty() || window == "24h") return 24 * kHourNs;
  if (window == "all") return 0;
  if (window.ends_with("d")) {
    std::string hours(window.substr(0, window.size() - 1));
    hours += "h";
    auto d = text::ParseDuration(hours);
    if (!d || *d <= 0) return std::nullopt;
    int64_t out;
    if (__builtin_mul_overflow(*d, int64_t{24}, &out)) return std::nullopt;
    return out;
  }
  auto d = text::ParseDuration(window);
  if (!d || *d <= 0) return std::nullopt;
  return *d;
}

int64_t Percentile(std::vector<int64_t> samples, int p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  int64_t n = static_cast<int64_t>(samples.size());
  int64_t idx = std::max<int64_t>(0, (n * p + 99) / 100 - 1);
  return samples[static_cast<size_t>(std::min(idx, n - 1))];
}

double Round6(double x) {
  double m = std::fabs(x) * 1e6 + 0.5;
  // Beyond 2^53 every double is whole already; this also keeps hostile costs defined.
  double r = m < 9e15 ? std::trunc(m) / 1e6 : std::fabs(x);
  if (!std::isfinite(r)) return 0;
  return std::signbit(x) ? -r : r;
}

Time WindowStart(const std::vector<store::Record>& records, int64_t window_ns, const Time& now) {
  Time from = now.Add(-window_ns);
  if (window_ns == 0) {
    from = now.Add(-kHourNs);
    for (const auto& r : records) {
      if (!r.time.IsZero() && r.time.Before(from)) from = r.time;
    }
  }
  // Never more than kMaxInsightBuckets days back.
  const Time earliest = now.Add(-(kMaxInsightBuckets - 1) * kDayNs);
  if (from.Before(earliest)) from = earliest;
  return from;
}

std::string BuildInsights(const std::vector<store::Record>& records, std::string_view label,
                          int64_t window_ns, const Time& now, std::optional<int64_t> logged) {
  const Time from = WindowStart(records, window_ns, now);
  const int64_t span = now.Sub(from);
  int64_t step = kDayNs;
  for (int64_t s : kSteps) {
    if (kBucketsPerWindow * s >= span) {
      step = s;
      break;
    }
  }
  const Time first = from.Truncate(step);
  const int64_t nbuckets = floorDiv(now.Sub(first), step) + 1;
  std::vector<Bucket> buckets(static_cast<size_t>(std::max<int64_t>(nbuckets, 1)));

  int64_t total_requests = 0, total_errors = 0, pruned = 0, invalidations = 0;
  std::set<std::string> conversations;
  std::vector<int64_t> durations, ttfbs, selector_samples;
  std::map<std::string, Group> by_route, by_model, by_client, by_protocol, by_key;
  int64_t sel_epochs = 0, sel_errors = 0;
  std::optional<Time> last_epoch, last_error_at;
  std::string last_error;

  for (const auto& r : records) {
    if (r.time.IsZero() || r.time.Before(from) || r.time.After(now)) continue;
    int64_t bi = floorDiv(r.time.Sub(first), step);
    if (bi < 0 || bi >= static_cast<int64_t>(buckets.size())) continue;
    Bucket& b = buckets[static_cast<size_t>(bi)];
    const bool failed = r.status >= 400 || !r.error.empty();
    ++b.requests;
    if (failed) ++b.errors;
    b.cost += r.est_cost_usd;
    if (r.usage) {
      b.input += r.usage->input_tokens;
      b.output += r.usage->output_tokens;
      b.cache_read += r.usage->cache_read_input_tokens;
      b.cache_creation += r.usage->cache_creation_input_tokens;
    }
    ++total_requests;
    if (failed) ++total_errors;
    if (!r.conversation_id.empty()) conversations.insert(r.conversation_id);
    if (r.status > 0) {
      b.latency.push_back(r.duration_ms);
      durations.push_back(r.duration_ms);
      ttfbs.push_back(r.ttfb_ms);
    }

    auto group = [&](std::map<std::string, Group>& m, const std::string& name,
                     const std::string& glabel) {
      Group& g = m[name];
      g.name = name;
      if (g.label.empty()) g.label = glabel;
      count(g, r, failed);
    };
    group(by_route, r.route, "");
    group(by_model,
          !r.model.empty()          ? r.model
          : !r.client_model.empty() ? r.client_model
                                    : r.path,
          "");
    if (r.client && !r.client->id.empty()) {
      group(by_client, r.client->id, r.client->name);
    } else {
      group(by_client, "unknown", "");
    }
    group(by_protocol, r.protocol.empty() ? "anthropic-messages" : r.protocol, "");
    if (!r.key_name.empty()) group(by_key, r.key_name, "");

    if (auto p = pruneSummary(r)) {
      const bool enforced = p->applied || (p->mode == "enforce" && p->warning.empty());
      (enforced ? b.saved_tokens : b.shadow_saved_tokens) += p->saved_tokens;
      (enforced ? b.saved_usd : b.shadow_saved_usd) += p->before - p->after;
      if (p->dropped > 0) ++pruned;
      if (p->cache_invalidating) ++invalidations;
      if (p->epoch_ran) {
        ++b.epochs;
        b.selector_sum += p->selector_ms;
        selector_samples.push_back(p->selector_ms);
        ++sel_epochs;
        if (!last_epoch || r.time.After(*last_epoch)) last_epoch = r.time;
      }
      if (!p->selector_error.empty()) {
        ++sel_errors;
        if (!last_error_at || r.time.After(*last_error_at)) {
          last_error_at = r.time;
          last_error = p->selector_error;
        }
      }
    }
  }

  Figures totals;
  totals.requests = total_requests;
  totals.errors = total_errors;
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("window");
  w.String(label.empty() ? "24h" : label);
  w.Key("from");
  writeTime(w, from.UTC());
  w.Key("to");
  writeTime(w, now.UTC());
  w.Key("bucket_seconds");
  w.Int(step / 1000000000);
  w.Key("buckets");
  w.BeginArray();
  for (size_t i = 0; i < buckets.size(); ++i) {
    Bucket& b = buckets[i];
    b.saved_usd = Round6(b.saved_usd);
    b.shadow_saved_usd = Round6(b.shadow_saved_usd);
    b.cost = Round6(b.cost);
    totals.input += b.input;
    totals.output += b.output;
    totals.cache_read += b.cache_read;
    totals.cache_creation += b.cache_creation;
    totals.saved_tokens += b.saved_tokens;
    totals.shadow_saved_tokens += b.shadow_saved_tokens;
    totals.saved_usd += b.saved_usd;
    totals.shadow_saved_usd += b.shadow_saved_usd;
    totals.cost += b.cost;
    auto n = [&](std::string_view k, int64_t v) {
      w.Key(k);
      w.Int(v);
    };
    w.BeginObject();
    w.Key("t");
    writeTime(w, first.Add(static_cast<int64_t>(i) * step).UTC());
    n("requests", b.requests);
    n("errors", b.errors);
    n("input_tokens", b.input);
    n("output_tokens", b.output);
    n("cache_read_input_tokens", b.cache_read);
    n("cache_creation_input_tokens", b.cache_creation);
    n("saved_tokens", b.saved_tokens);
    w.Key("saved_usd");
    w.Double(b.saved_usd);
    n("shadow_saved_tokens", b.shadow_saved_tokens);
    w.Key("shadow_saved_usd");
    w.Double(b.shadow_saved_usd);
    w.Key("est_cost_usd");
    w.Double(b.cost);
    n("latency_p50_ms", Percentile(b.latency, 50));
    n("latency_p95_ms", Percentile(b.latency, 95));
    n("epochs", b.epochs);
    n("selector_avg_ms", b.epochs > 0 ? b.selector_sum / b.epochs : 0);
    w.EndObject();
  }
  w.EndArray();
  auto n = [&](std::string_view k, int64_t v) {
    w.Key(k);
    w.Int(v);
  };
  w.Key("totals");
  w.BeginObject();
  n("requests", totals.requests);
  n("errors", totals.errors);
  n("input_tokens", totals.input);
  n("output_tokens", totals.output);
  n("cache_read_input_tokens", totals.cache_read);
  n("cache_creation_input_tokens", totals.cache_creation);
  n("saved_tokens", totals.saved_tokens);
  w.Key("saved_usd");
  w.Double(Round6(totals.saved_usd));
  n("shadow_saved_tokens", totals.shadow_saved_tokens);
  w.Key("shadow_saved_usd");
  w.Double(Round6(totals.shadow_saved_usd));
  w.Key("est_cost_usd");
  w.Double(Round6(totals.cost));
  n("pruned_requests", pruned);
  n("cache_invalidations", invalidations);
  n("conversations", static_cast<int64_t>(conversations.size()));
  w.EndObject();
  w.Key("latency");
  w.BeginObject();
  n("p50_ms", Percentile(durations, 50));
  n("p95_ms", Percentile(durations, 95));
  n("p99_ms", Percentile(durations, 99));
  n("ttfb_p50_ms", Percentile(ttfbs, 50));
  w.EndObject();
  w.Key("by_route");
  writeGroups(w, by_route);
  w.Key("by_model");
  writeGroups(w, by_model);
  w.Key("by_client");
  writeGroups(w, by_client);
  w.Key("by_protocol");
  writeGroups(w, by_protocol);
  w.Key("by_key");
  writeGroups(w, by_key);
  w.Key("selector");
  w.BeginObject();
  n("epochs", sel_epochs);
  n("errors", sel_errors);
  int64_t sum = 0;
  for (int64_t s : selector_samples) sum += s;
  n("avg_ms", selector_samples.empty() ? 0 : sum / static_cast<int64_t>(selector_samples.size()));
  n("p95_ms", Percentile(selector_samples, 95));
  if (last_epoch) {
    w.Key("last_epoch");
    writeTime(w, *last_epoch);
  }
  if (!last_error.empty()) {
    w.Key("last_error");
    w.String(last_error);
  }
  if (last_error_at) {
    w.Key("last_error_at");
    writeTime(w, *last_error_at);
  }
  w.EndObject();
  if (logged && *logged > total_requests) n("logged_requests", *logged);
  w.EndObject();
  if (!w.ok()) return {};
  return out;
}

namespace {

// How many requests the log's index holds in the window, when the records kept in memory are
// full and the window reaches past the oldest of them (so the summary cannot count them all);
// nullopt otherwise, or when the index does not read.
std::optional<int64_t> loggedInWindow(const store::Store& log, IndexTimes& times,
                                      const std::vector<store::Record>& recent, int64_t window_ns,
                                      const Time& now) {
  if (recent.size() < store::kRecentMax) return std::nullopt;
  // For "all" the start is the oldest kept record, and older ones may be on disk.
  const Time from = window_ns == 0 ? now.Add(-(kMaxInsightBuckets - 1) * kDayNs)
                                   : WindowStart(recent, window_ns, now);
  Time oldest = now;
  for (const auto& r : recent) {
    if (!r.time.IsZero() && r.time.Before(oldest)) oldest = r.time;
  }
  if (!from.Before(oldest)) return std::nullopt;
  // Read on from where the last count stopped: the dashboard asks every few seconds.
  return times.Count(log, from, now);
}

}  // namespace

http::Handler InsightsHandler(const store::Store& log, const Clock& clock) {
  auto times = std::make_shared<IndexTimes>();
  return [&log, &clock, times](http::ResponseWriter& w, http::Request& r) {
    const std::string label = r.QueryValue("window");
    auto window = ParseWindow(label);
    if (!window) return http::WriteJSONError(w, 400, kWindowError);
    const Time now = clock.Now();
    const std::vector<store::Record> recent = log.Recent();
    std::string body =
        BuildInsights(recent, label, *window, now, loggedInWindow(log, *times, recent, *window, now));
    if (body.empty()) return http::WriteJSONError(w, 500, "insights: cannot encode the summary");
    http::WriteJSON(w, 200, body);
  };
}

}  // namespace zuvo::api
