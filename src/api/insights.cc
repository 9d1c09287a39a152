/*
 * Turns request records into one JSON summary of a time window: totals, a series of time buckets,
 * latency percentiles, groups and selector figures. The handler parses the window label, takes one
 * snapshot of the recent records and one `now`, and passes both to BuildInsights. There the
 * window's start and bucket length are fixed first, then each record inside the window is added to
 * its bucket and to the shared tally, and the finished tally is written out. When the kept records
 * are full and start after the window does, the log's index is counted as well, through an
 * IndexTimes that lives as long as the handler.
 */
#include "api/insights.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>

#include "api/index_times.h"
#include "base/http/http_json.h"
#include "base/json/json.h"
#include "base/text.h"
#include "base/time.h"
#include "prune/prune.h"

namespace zuvo::api {
namespace {

constexpr int64_t kMinuteNs = text::kMinute;
constexpr int64_t kHourNs = text::kHour;
constexpr int64_t kDayNs = 24 * kHourNs;
// Must stay in ascending order: windowOf takes the first step that fits, so a larger one placed
// earlier would give coarser buckets than needed.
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

// The members a bucket and the totals both carry, in the order the answer writes them: a count,
// or an amount of dollars.
struct FigureMember {
  // Exactly one of `count` and `usd` is set in an entry. The loops below test `count` or `usd` and
  // then dereference, so an entry with neither would go through a null member pointer.
  std::string_view key;
  int64_t Figures::*count = nullptr;
  double Figures::*usd = nullptr;
};
// Writing, rounding and totalling all walk this table. A new field of Figures without an entry
// here would be summed in the buckets but never reach the totals or the answer.
constexpr FigureMember kFigureMembers[] = {
    {"requests", &Figures::requests},
    {"errors", &Figures::errors},
    {"input_tokens", &Figures::input},
    {"output_tokens", &Figures::output},
    {"cache_read_input_tokens", &Figures::cache_read},
    {"cache_creation_input_tokens", &Figures::cache_creation},
    {"saved_tokens", &Figures::saved_tokens},
    {"saved_usd", nullptr, &Figures::saved_usd},
    {"shadow_saved_tokens", &Figures::shadow_saved_tokens},
    {"shadow_saved_usd", nullptr, &Figures::shadow_saved_usd},
    {"est_cost_usd", nullptr, &Figures::cost},
};

// What lies outside Figures is not carried into the totals by addFigures; the tally keeps its own
// window-wide samples and epoch count. Latencies are kept one by one because a percentile cannot
// be derived from sums.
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

// `tokens` is the input plus both cache figures, without the output: 100 input, 900 cache read and
// 50 cache creation add 1050. A record without usage still counts as a request and adds its cost.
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
  // Busiest group first, equal counts by name, so the order is the same for the same records.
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

void writeInt(json::Writer& w, std::string_view key, int64_t v) {
  w.Key(key);
  w.Int(v);
}

void writeFigures(json::Writer& w, const Figures& f) {
  for (const FigureMember& m : kFigureMembers) {
    w.Key(m.key);
    if (m.count) {
      w.Int(f.*m.count);
    } else {
      w.Double(f.*m.usd);
    }
  }
}

// The dollars rounded as the answer shows them.
Figures rounded(Figures f) {
  for (const FigureMember& m : kFigureMembers) {
    if (m.usd) f.*m.usd = Round6(f.*m.usd);
  }
  return f;
}

void addFigures(Figures& to, const Figures& f) {
  for (const FigureMember& m : kFigureMembers) {
    if (m.count) {
      to.*m.count += f.*m.count;
    } else {
      to.*m.usd += f.*m.usd;
    }
  }
}

// The time buckets of the answer: the window's start, the first bucket's start, the bucket
// length (one of kSteps, the shortest that covers the window in kBucketsPerWindow buckets) and
// their number.
struct Window {
  Time from, first;
  int64_t step = kDayNs;
  size_t buckets = 1;
};

// Picks the shortest step whose 36 buckets cover the span. For 24h, 30 minutes reach only 18h, so
// the step is 1h; for 7 days, 3h reach 108h of 168h, so it is 6h. A span over 36 days fits no step
// and keeps the default of one day, with as many buckets as that takes.
Window windowOf(const std::vector<store::Record>& records, int64_t window_ns, const Time& now) {
  Window win;
  win.from = WindowStart(records, window_ns, now);
  const int64_t span = now.Sub(win.from);
  for (int64_t s : kSteps) {
    if (kBucketsPerWindow * s >= span) {
      win.step = s;
      break;
    }
  }
  // Rounding the start down puts `first` at or before `from`, so the first bucket may cover time
  // outside the window; accumulate still filters by `from`.
  win.first = win.from.Truncate(win.step);
  // The + 1 is for the bucket that holds `now` itself. With 1h steps, a window from 10:30 to 10:30
  // the next day starts its buckets at 10:00: 24.5 steps, floored to 24, make 25 buckets.
  const int64_t n = floorDiv(now.Sub(win.first), win.step) + 1;
  win.buckets = static_cast<size_t>(std::max<int64_t>(n, 1));
  return win;
}

// What the records of the window add up to.
struct Tally {
  std::vector<Bucket> buckets;
  Figures totals;  // made from the buckets once every record is in
  int64_t pruned = 0, invalidations = 0;
  std::set<std::string> conversations;
  std::vector<int64_t> durations, ttfbs, selector_samples;
  std::map<std::string, Group> by_route, by_model, by_client, by_protocol, by_key;
  int64_t sel_epochs = 0, sel_errors = 0;
  std::optional<Time> last_epoch, last_error_at;
  std::string last_error;
};

void addTraffic(Tally& t, Bucket& b, const store::Record& r, bool failed) {
  ++b.requests;
  if (failed) ++b.errors;
  b.cost += r.est_cost_usd;
  if (r.usage) {
    b.input += r.usage->input_tokens;
    b.output += r.usage->output_tokens;
    b.cache_read += r.usage->cache_read_input_tokens;
    b.cache_creation += r.usage->cache_creation_input_tokens;
  }
  if (!r.conversation_id.empty()) t.conversations.insert(r.conversation_id);
  // A record without a status counts as a request but gives no latency sample, so the percentiles
  // may rest on fewer samples than `requests` says.
  if (r.status > 0) {
    b.latency.push_back(r.duration_ms);
    t.durations.push_back(r.duration_ms);
    t.ttfbs.push_back(r.ttfb_ms);
  }
}

void addGroups(Tally& t, const store::Record& r, bool failed) {
  auto group = [&](std::map<std::string, Group>& m, const std::string& name,
                   const std::string& glabel) {
    Group& g = m[name];
    g.name = name;
    // The first label that is not empty stays. Records come newest first, so a client that changed
    // its name shows the newest one.
    if (g.label.empty()) g.label = glabel;
    count(g, r, failed);
  };
  group(t.by_route, r.route, "");
  // Falls back from the model to the client's model and then to the path, so a record with neither
  // model is still listed under something.
  group(t.by_model,
        !r.model.empty()          ? r.model
        : !r.client_model.empty() ? r.client_model
                                  : r.path,
        "");
  if (r.client && !r.client->id.empty()) {
    group(t.by_client, r.client->id, r.client->name);
  } else {
    group(t.by_client, "unknown", "");
  }
  group(t.by_protocol, r.protocol.empty() ? "anthropic-messages" : r.protocol, "");
  // Unlike the other groupings, this one leaves out records without a name, so its requests can
  // add up to less than the total.
  if (!r.key_name.empty()) group(t.by_key, r.key_name, "");
}

// Savings go to the real or the shadow figures depending on whether the pruning was enforced,
// never to both. The counts of pruned requests, invalidations and epochs do not make that
// distinction.
void addPruning(Tally& t, Bucket& b, const store::Record& r) {
  auto p = prune::SummaryOf(r);
  if (!p) return;
  const bool enforced = prune::Enforced(*p);
  (enforced ? b.saved_tokens : b.shadow_saved_tokens) += p->saved_tokens;
  (enforced ? b.saved_usd : b.shadow_saved_usd) += p->cost_before - p->cost_after;
  if (p->dropped > 0) ++t.pruned;
  if (p->cache_invalidating) ++t.invalidations;
  if (p->epoch_ran) {
    ++b.epochs;
    b.selector_sum += p->selector_ms;
    t.selector_samples.push_back(p->selector_ms);
    ++t.sel_epochs;
    // Compares times rather than relying on the order of the records; on equal times the first one
    // seen stays.
    if (!t.last_epoch || r.time.After(*t.last_epoch)) t.last_epoch = r.time;
  }
  if (!p->selector_error.empty()) {
    ++t.sel_errors;
    if (!t.last_error_at || r.time.After(*t.last_error_at)) {
      t.last_error_at = r.time;
      t.last_error = p->selector_error;
    }
  }
}

// Expects `win` from windowOf with the same `now`, as the number of buckets follows from it.
Tally accumulate(const std::vector<store::Record>& records, const Window& win, const Time& now) {
  Tally t;
  t.buckets.resize(win.buckets);
  for (const auto& r : records) {
    // Both ends of the window are inclusive. Records stamped after `now` are dropped, so a clock
    // that ran ahead cannot add to the last bucket.
    if (r.time.IsZero() || r.time.Before(win.from) || r.time.After(now)) continue;
    int64_t bi = floorDiv(r.time.Sub(win.first), win.step);
    if (bi < 0 || bi >= static_cast<int64_t>(t.buckets.size())) continue;
    Bucket& b = t.buckets[static_cast<size_t>(bi)];
    // A request also counts as failed when it carries an error text, whatever its status.
    const bool failed = r.status >= 400 || !r.error.empty();
    addTraffic(t, b, r, failed);
    addGroups(t, r, failed);
    addPruning(t, b, r);
  }
  // The totals add up the buckets' dollars as the buckets show them.
  for (Bucket& b : t.buckets) {
    // Assigns only the Figures part of the bucket; its latencies, epochs and selector sum stay as
    // they are. Rounding has to come before adding, or the totals could differ from the sum of the
    // buckets shown.
    static_cast<Figures&>(b) = rounded(b);
    addFigures(t.totals, b);
  }
  return t;
}

// Buckets without records are written too, with zeros, so the series has no gaps and entry i
// always starts at `first` + i * `step`.
void writeBuckets(json::Writer& w, const Window& win, const Tally& t) {
  w.BeginArray();
  for (size_t i = 0; i < t.buckets.size(); ++i) {
    const Bucket& b = t.buckets[i];
    w.BeginObject();
    w.Key("t");
    writeTime(w, win.first.Add(static_cast<int64_t>(i) * win.step).UTC());
    writeFigures(w, b);
    writeInt(w, "latency_p50_ms", Percentile(b.latency, 50));
    writeInt(w, "latency_p95_ms", Percentile(b.latency, 95));
    writeInt(w, "epochs", b.epochs);
    // Integer division, so the average is cut to whole milliseconds; the check avoids dividing by
    // zero in a bucket without epochs.
    writeInt(w, "selector_avg_ms", b.epochs > 0 ? b.selector_sum / b.epochs : 0);
    w.EndObject();
  }
  w.EndArray();
}

void writeSelector(json::Writer& w, const Tally& t) {
  w.BeginObject();
  writeInt(w, "epochs", t.sel_epochs);
  writeInt(w, "errors", t.sel_errors);
  int64_t sum = 0;
  for (int64_t s : t.selector_samples) sum += s;
  writeInt(w, "avg_ms",
           t.selector_samples.empty() ? 0 : sum / static_cast<int64_t>(t.selector_samples.size()));
  writeInt(w, "p95_ms", Percentile(t.selector_samples, 95));
  if (t.last_epoch) {
    w.Key("last_epoch");
    writeTime(w, *t.last_epoch);
  }
  // The error and its time are set together in addPruning, so both members appear or neither does.
  if (!t.last_error.empty()) {
    w.Key("last_error");
    w.String(t.last_error);
  }
  if (t.last_error_at) {
    w.Key("last_error_at");
    writeTime(w, *t.last_error_at);
  }
  w.EndObject();
}

void writeInsights(json::Writer& w, std::string_view label, const Window& win, const Time& now,
                   const Tally& t, std::optional<int64_t> logged) {
  w.BeginObject();
  w.Key("window");
  // An empty label is shown as "24h" because ParseWindow reads it as that.
  w.String(label.empty() ? "24h" : label);
  w.Key("from");
  writeTime(w, win.from.UTC());
  w.Key("to");
  writeTime(w, now.UTC());
  writeInt(w, "bucket_seconds", win.step / 1000000000);
  w.Key("buckets");
  writeBuckets(w, win, t);
  w.Key("totals");
  w.BeginObject();
  // Rounded once more, since adding rounded doubles can leave a tail: 0.1 + 0.2 gives
  // 0.30000000000000004.
  writeFigures(w, rounded(t.totals));
  writeInt(w, "pruned_requests", t.pruned);
  writeInt(w, "cache_invalidations", t.invalidations);
  writeInt(w, "conversations", static_cast<int64_t>(t.conversations.size()));
  w.EndObject();
  w.Key("latency");
  w.BeginObject();
  writeInt(w, "p50_ms", Percentile(t.durations, 50));
  writeInt(w, "p95_ms", Percentile(t.durations, 95));
  writeInt(w, "p99_ms", Percentile(t.durations, 99));
  writeInt(w, "ttfb_p50_ms", Percentile(t.ttfbs, 50));
  w.EndObject();
  const std::pair<std::string_view, const std::map<std::string, Group>*> groups[] = {
      {"by_route", &t.by_route},       {"by_model", &t.by_model}, {"by_client", &t.by_client},
      {"by_protocol", &t.by_protocol}, {"by_key", &t.by_key},
  };
  for (const auto& [key, g] : groups) {
    w.Key(key);
    writeGroups(w, *g);
  }
  w.Key("selector");
  writeSelector(w, t);
  // Written only when the index holds more than was counted here; its absence means there is
  // nothing further to report.
  if (logged && *logged > t.totals.requests) writeInt(w, "logged_requests", *logged);
  w.EndObject();
}

}  // namespace

std::optional<int64_t> ParseWindow(std::string_view window) {
  if (window.empty() || window == "24h") return 24 * kHourNs;
  if (window == "all") return 0;
  if (window.ends_with("d")) {
    // The duration parser has no day unit, so the number is read as hours and multiplied by 24:
    // "7d" becomes "7h" and then 168h, "1.5d" becomes 36h.
    std::string hours(window.substr(0, window.size() - 1));
    hours += "h";
    auto d = text::ParseDuration(hours);
    // Zero is refused here and below because a result of 0 stands for "all".
    if (!d || *d <= 0) return std::nullopt;
    int64_t out;
    if (__builtin_mul_overflow(*d, int64_t{24}, &out)) return std::nullopt;
    return out;
  }
  auto d = text::ParseDuration(window);
  if (!d || *d <= 0) return std::nullopt;
  return *d;
}

// Takes the samples by value, as it sorts them and the caller's order must not change. For 20
// samples and p = 95, (1900 + 99) / 100 - 1 = 18, the 19th smallest.
int64_t Percentile(std::vector<int64_t> samples, int p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  int64_t n = static_cast<int64_t>(samples.size());
  int64_t idx = std::max<int64_t>(0, (n * p + 99) / 100 - 1);
  return samples[static_cast<size_t>(std::min(idx, n - 1))];
}

// Works on the absolute value and puts the sign back at the end, which is what sends halves away
// from zero on both sides. 1.2345678 becomes 1234568.3, is cut to 1234568 and gives 1.234568.
double Round6(double x) {
  double m = std::fabs(x) * 1e6 + 0.5;
  // Beyond 2^53 every double is whole already; this also keeps hostile costs defined.
  double r = m < 9e15 ? std::trunc(m) / 1e6 : std::fabs(x);
  // NaN fails the comparison above and arrives here unchanged; it and infinity become 0, as JSON
  // has no number for them.
  if (!std::isfinite(r)) return 0;
  return std::signbit(x) ? -r : r;
}

Time WindowStart(const std::vector<store::Record>& records, int64_t window_ns, const Time& now) {
  Time from = now.Add(-window_ns);
  if (window_ns == 0) {
    // "all" begins at least an hour back, so with no records or only very recent ones the window
    // still has a sensible length.
    from = now.Add(-kHourNs);
    for (const auto& r : records) {
      if (!r.time.IsZero() && r.time.Before(from)) from = r.time;
    }
  }
  // Never more than kMaxInsightBuckets days back.
  const Time earliest = now.Add(-(kMaxInsightBuckets - 1) * kDayNs);
  // Applies to "all" as well, where a single record with a time far back would otherwise stretch
  // the window.
  if (from.Before(earliest)) from = earliest;
  return from;
}

// Gives an empty string when the writer reports a failure, which the handler answers with a 500.
std::string BuildInsights(const std::vector<store::Record>& records, std::string_view label,
                          int64_t window_ns, const Time& now, std::optional<int64_t> logged) {
  const Window win = windowOf(records, window_ns, now);
  const Tally t = accumulate(records, win, now);
  std::string out;
  json::Writer w(&out);
  writeInsights(w, label, win, now, t, logged);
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
  // Below the limit the index is not consulted at all, which spares the disk on a log with few
  // records.
  if (recent.size() < store::kRecentMax) return std::nullopt;
  // For "all" the start is the oldest kept record, and older ones may be on disk.
  const Time from = window_ns == 0 ? now.Add(-(kMaxInsightBuckets - 1) * kDayNs)
                                   : WindowStart(recent, window_ns, now);
  Time oldest = now;
  for (const auto& r : recent) {
    if (!r.time.IsZero() && r.time.Before(oldest)) oldest = r.time;
  }
  // If the kept records reach back to the start or further, the summary already covers the window.
  // With the oldest at 09:00, a window from 10:00 ends here, while one from 08:00 goes on to the
  // index.
  if (!from.Before(oldest)) return std::nullopt;
  // Read on from where the last count stopped: the dashboard asks every few seconds.
  return times.Count(log, from, now);
}

}  // namespace

http::Handler InsightsHandler(const store::Store& log, const Clock& clock) {
  // Shared so that copies of the handler use the same kept times; an IndexTimes made per request
  // would read every index file from its beginning each time.
  auto times = std::make_shared<IndexTimes>();
  return [&log, &clock, times](http::ResponseWriter& w, http::Request& r) {
    const std::string label = r.QueryValue("window");
    auto window = ParseWindow(label);
    if (!window) return http::WriteJSONError(w, 400, kWindowError);
    const Time now = clock.Now();
    // One snapshot serves both the summary and the decision to count the index, so the two cannot
    // disagree about which records were kept.
    const std::vector<store::Record> recent = log.Recent();
    std::string body = BuildInsights(recent, label, *window, now,
                                     loggedInWindow(log, *times, recent, *window, now));
    if (body.empty()) return http::WriteJSONError(w, 500, "insights: cannot encode the summary");
    http::WriteJSON(w, 200, body);
  };
}

}  // namespace zuvo::api
