// GET /api/decisions/stats: the logged decision calls a filter selects, added up.
#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "base/http/http_json.h"
#include "decisions/decisions.h"
#include "pricing/pricing.h"

namespace zuvo::decisions {
namespace {

// Confidence bins, each 0.1 wide. binOf and the lo and hi bounds use 10 and 9 as literals, so
// changing this number alone would put them out of step.
constexpr int kBins = 10;

double round4(double x) { return std::round(x * 10000) / 10000; }

// Nearest-rank percentile index into n sorted values. For n = 10, fraction 0.5 gives ceil(5) - 1 =
// 4 and 0.95 gives ceil(9.5) - 1 = 9. n must be above 0, since n - 1 would wrap around; writePct
// returns before the call when it has no values.
size_t pctIndex(size_t n, double fraction) {
  double i = std::ceil(static_cast<double>(n) * fraction) - 1;
  if (i < 0) i = 0;
  if (i > static_cast<double>(n - 1)) i = static_cast<double>(n - 1);
  return static_cast<size_t>(i);
}

// Bin of a confidence: 0.73 gives 7, and 1.0 falls into the last bin together with 0.9. The
// negated test also catches NaN, which fails every comparison and must not reach the cast to int;
// it is put in bin 0, as are negative values.
int binOf(double c) {
  double b = std::floor(10 * c);
  if (!(b >= 0)) return 0;
  if (b > 9) return 9;
  return static_cast<int>(b);
}

// Takes the values by copy because it sorts them, while the const write methods must leave their
// own lists as they are. No values gives null, so that "no data" differs from 0 ms.
template <typename T>
void writePct(json::Writer& w, std::string_view key, std::vector<T> v, double fraction) {
  w.Key(key);
  if (v.empty()) return w.Null();
  std::sort(v.begin(), v.end());
  T x = v[pctIndex(v.size(), fraction)];
  if constexpr (std::is_same_v<T, double>) {
    w.Double(x);
  } else {
    w.Int(x);
  }
}

// Running totals for one set of calls. The same type serves the overall total and the groups by
// backend, model and source, so their figures are built alike.
struct Group {
  int64_t requests = 0, errors = 0, input_tokens = 0, output_tokens = 0;
  double est_cost_usd = 0;
  std::vector<int64_t> lat;
  std::vector<double> fwd;

  void add(const Item& it) {
    const store::Record& r = it.rec;
    ++requests;
    if (IsError(r)) {
      ++errors;
    } else {
      // Failed calls add no latency, so quick failures cannot pull the percentiles down. Their
      // tokens and cost are still added below.
      lat.push_back(r.duration_ms);
      // The forward time is optional, so fwd can hold fewer values than lat, and its percentiles
      // then cover fewer calls.
      if (r.decisions->forward_ms) fwd.push_back(*r.decisions->forward_ms);
    }
    if (r.usage) {
      input_tokens += r.usage->input_tokens;
      output_tokens += r.usage->output_tokens;
    }
    // Rounded after each addition, as write prints the sum as it stands.
    est_cost_usd = pricing::Round6(est_cost_usd + r.est_cost_usd);
  }
  void write(json::Writer& w) const {
    w.BeginObject();
    w.Key("requests");
    w.Int(requests);
    w.Key("errors");
    w.Int(errors);
    w.Key("error_rate");
    w.Double(requests > 0 ? round4(static_cast<double>(errors) / static_cast<double>(requests))
                          : 0);
    writePct(w, "p50_ms", lat, 0.5);
    writePct(w, "p95_ms", lat, 0.95);
    writePct(w, "forward_p50_ms", fwd, 0.5);
    writePct(w, "forward_p95_ms", fwd, 0.95);
    w.Key("input_tokens");
    w.Int(input_tokens);
    w.Key("output_tokens");
    w.Int(output_tokens);
    w.Key("est_cost_usd");
    w.Double(est_cost_usd);
    w.EndObject();
  }
};

// Counts of compared and equal answers. writeMembers adds to an object the caller has already
// opened, which lets the rate sit beside other members; without comparisons the rate is null, not
// 0.
struct Agreement {
  int64_t compared = 0, agreed = 0;
  void writeMembers(json::Writer& w) const {
    w.Key("compared");
    w.Int(compared);
    w.Key("agreed");
    w.Int(agreed);
    w.Key("agreement_rate");
    if (compared >= 1) {
      w.Double(round4(static_cast<double>(agreed) / static_cast<double>(compared)));
    } else {
      w.Null();
    }
  }
};

struct MirrorGroup {
  int64_t calls = 0, errors = 0;
  Agreement agreement;
  std::vector<int64_t> prim, mirr;

  void add(const MirrorResult& m) {
    ++calls;
    // A failed mirror call counts as a call and an error but adds neither agreement nor timings.
    // Both durations are pushed together for the rest, so prim and mirr cover the same calls and
    // their percentiles can be compared.
    if (!m.error.empty() || m.status > 299) {
      ++errors;
      return;
    }
    agreement.compared += m.compared;
    agreement.agreed += m.agreed;
    prim.push_back(m.primary_duration_ms);
    mirr.push_back(m.duration_ms);
  }
  void writeMembers(json::Writer& w) const {
    w.Key("calls");
    w.Int(calls);
    w.Key("errors");
    w.Int(errors);
    agreement.writeMembers(w);
    writePct(w, "primary_p50_ms", prim, 0.5);
    writePct(w, "mirror_p50_ms", mirr, 0.5);
    writePct(w, "primary_p95_ms", prim, 0.95);
    writePct(w, "mirror_p95_ms", mirr, 0.95);
  }
};

// Figures for one question id over the selected calls. Three totals differ: count takes in all
// matched answers, conf_count those with a confidence, and outcomes those with a confidence whose
// correctness is also known.
struct QuestionStats {
  int64_t count = 0;
  std::map<std::string, int64_t> types, answers;
  std::array<int64_t, kBins> histogram{};
  double conf_sum = 0;
  int64_t conf_count = 0;
  int64_t outcomes = 0, correct = 0;
  // Filled together with outcomes, so the bin_n values add up to it. bin_conf holds sums, which
  // write divides by bin_n.
  std::array<int64_t, kBins> bin_n{}, bin_correct{};
  std::array<double, kBins> bin_conf{};
  Agreement mirror;

  void write(json::Writer& w) const {
    w.BeginObject();
    w.Key("count");
    w.Int(count);
    auto counts = [&](std::string_view key, const std::map<std::string, int64_t>& m) {
      w.Key(key);
      w.BeginObject();
      for (const auto& [k, n] : m) {
        w.Key(k);
        w.Int(n);
      }
      w.EndObject();
    };
    counts("types", types);
    counts("answers", answers);
    w.Key("confidence_histogram");
    w.BeginArray();
    for (int64_t n : histogram) w.Int(n);
    w.EndArray();
    w.Key("mean_confidence");
    if (conf_count > 0) {
      w.Double(round4(conf_sum / static_cast<double>(conf_count)));
    } else {
      w.Null();
    }
    w.Key("outcomes");
    w.Int(outcomes);
    w.Key("correct");
    w.Int(correct);
    // Expected calibration error: the gap between accuracy and mean confidence in each bin,
    // weighted by the bin's share of outcomes. With two outcomes at 0.9, one of them correct, and
    // two at 0.6, both correct, it is 0.5 * 0.4 + 0.5 * 0.4 = 0.4. Without outcomes all bins are
    // skipped, so nothing is divided by zero.
    double ece = 0;
    for (int i = 0; i < kBins; ++i) {
      if (bin_n[i] == 0) continue;
      double n = static_cast<double>(bin_n[i]);
      double m = bin_conf[i] / n;
      double a = static_cast<double>(bin_correct[i]) / n;
      ece += (n / static_cast<double>(outcomes)) * std::fabs(a - m);
    }
    w.Key("accuracy");
    if (outcomes >= 1) {
      w.Double(round4(static_cast<double>(correct) / static_cast<double>(outcomes)));
    } else {
      w.Null();
    }
    w.Key("ece");
    if (outcomes >= 1) {
      w.Double(round4(ece));
    } else {
      w.Null();
    }
    w.Key("bins");
    w.BeginArray();
    for (int i = 0; i < kBins; ++i) {
      w.BeginObject();
      w.Key("lo");
      w.Double(i / 10.0);
      w.Key("hi");
      w.Double((i + 1) / 10.0);
      w.Key("n");
      w.Int(bin_n[i]);
      // An empty bin has no mean, so it is written with its bounds and n = 0 alone. All ten bins
      // are still listed.
      if (bin_n[i] > 0) {
        double n = static_cast<double>(bin_n[i]);
        w.Key("mean_confidence");
        w.Double(round4(bin_conf[i] / n));
        w.Key("accuracy");
        w.Double(round4(static_cast<double>(bin_correct[i]) / n));
      }
      w.EndObject();
    }
    w.EndArray();
    w.Key("mirror");
    w.BeginObject();
    mirror.writeMembers(w);
    w.EndObject();
    w.EndObject();
  }
};

}  // namespace

// Adds everything up in one pass over the log, then writes the JSON. A bad filter gives 400 and a
// failed scan 500, both before any figures are sent.
void Decisions::Stats(http::ResponseWriter& w, http::Request& r) {
  auto f = ParseFilter(r, clock_.Now());
  if (!f) return http::WriteJSONError(w, 400, f.error().message);
  Audit audit(std::move(*f), outcomes_, mirrors_);
  Group total;
  std::map<std::string, Group> by_backend, by_model, by_source;
  std::map<std::string, QuestionStats> questions;
  std::array<int64_t, kBins> histogram{};
  MirrorGroup mirror;
  std::map<std::string, MirrorGroup> mirror_by_backend;

  auto scanned = scanCalls([&](const store::Record& rec) {
    auto item = audit.Make(rec);
    // A record for which the audit makes no item is left out of all the figures.
    if (!item) return true;
    const Item& it = *item;
    total.add(it);
    by_backend[it.rec.decisions->backend].add(it);
    by_model[it.rec.model.empty() ? "(none)" : it.rec.model].add(it);
    by_source[it.rec.decisions->source].add(it);
    if (it.mirror) {
      mirror.add(*it.mirror);
      mirror_by_backend[it.mirror->backend].add(*it.mirror);
    }
    for (const ItemQuestion& iq : it.questions) {
      // An unmatched question adds nothing to the question figures, though its call is already
      // counted in the totals and groups above.
      if (!iq.matched) continue;
      QuestionStats& qs = questions[iq.q.id];
      ++qs.count;
      if (!iq.q.type.empty()) ++qs.types[iq.q.type];
      if (!iq.q.answer.empty()) ++qs.answers[iq.q.answer];
      if (it.mirror) {
        for (const MirrorQuestion& mq : it.mirror->questions) {
          if (mq.id != iq.q.id) continue;
          ++qs.mirror.compared;
          if (mq.agree) ++qs.mirror.agreed;
          // Stops at the first mirrored question with this id, so a repeated id is compared once.
          break;
        }
      }
      // The count, type, answer and mirror tallies are done by now. An answer without a confidence
      // keeps those but adds nothing to the histograms, the mean or the outcomes.
      if (!iq.q.confidence) continue;
      double c = *iq.q.confidence;
      int b = binOf(c);
      ++histogram[b];
      ++qs.histogram[b];
      qs.conf_sum += c;
      ++qs.conf_count;
      // Unset means that it is not known whether the answer was right, which is different from
      // false.
      if (iq.correct) {
        ++qs.outcomes;
        ++qs.bin_n[b];
        qs.bin_conf[b] += c;
        if (*iq.correct) {
          ++qs.correct;
          ++qs.bin_correct[b];
        }
      }
    }
    return true;
  });
  if (!scanned) return http::WriteJSONError(w, 500, scanned.error().message);

  // These counters belong to the component and do not go through the filter, unlike the other
  // figures in the reply.
  const Counters c = counters();
  std::string out;
  json::Writer jw(&out);
  auto groups = [&](std::string_view key, const std::map<std::string, Group>& m) {
    jw.Key(key);
    jw.BeginObject();
    for (const auto& [k, g] : m) {
      jw.Key(k);
      g.write(jw);
    }
    jw.EndObject();
  };
  jw.BeginObject();
  jw.Key("total");
  total.write(jw);
  groups("by_backend", by_backend);
  groups("by_model", by_model);
  groups("by_source", by_source);
  jw.Key("questions");
  jw.BeginObject();
  for (const auto& [id, qs] : questions) {
    jw.Key(id);
    qs.write(jw);
  }
  jw.EndObject();
  jw.Key("confidence_histogram");
  jw.BeginArray();
  for (int64_t n : histogram) jw.Int(n);
  jw.EndArray();
  jw.Key("mirror");
  jw.BeginObject();
  mirror.writeMembers(jw);
  jw.Key("by_backend");
  jw.BeginObject();
  for (const auto& [k, g] : mirror_by_backend) {
    jw.Key(k);
    jw.BeginObject();
    g.writeMembers(jw);
    jw.EndObject();
  }
  jw.EndObject();
  jw.Key("skipped");
  jw.Uint(c.mirror_skipped);
  jw.Key("save_failed");
  jw.Uint(c.mirror_save_failed);
  jw.EndObject();
  jw.Key("internal");
  jw.BeginObject();
  jw.Key("logged");
  jw.Uint(c.internal_logged);
  jw.Key("dropped");
  jw.Uint(c.internal_dropped);
  jw.Key("failed");
  jw.Uint(c.internal_failed);
  jw.EndObject();
  jw.EndObject();
  // The whole reply is built in `out` first, so a writer error can still become a clean 500 and
  // not a half-sent body.
  if (!jw.ok()) return http::WriteJSONError(w, 500, jw.status().error().message);
  http::WriteJSON(w, 200, out);
}

}  // namespace zuvo::decisions
