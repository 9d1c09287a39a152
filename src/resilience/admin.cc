/*
 * Serves the resilience admin routes on top of an Engine and condenses the request log into
 * recovery statistics. Register binds each route to a small handler; the settings and limits
 * handlers work from their own copy of the config, so one answer is built from one snapshot. A
 * settings PUT patches, validates, saves, adjusts the registry's TTL and then answers with the
 * same view as the GET, in that order. Statistics go through ComputeStats, which filters and
 * tallies records in a single scan and ranks the tallies afterwards, and Write turns the result
 * into JSON.
 */
#include "resilience/admin.h"

#include <algorithm>
#include <cmath>

#include "base/context.h"
#include "base/http/http_json.h"
#include "base/text.h"

namespace zuvo::resilience {
namespace {

constexpr std::string_view kDaysError = "days must be a number of days (0 = everything)";
constexpr std::string_view kModelRequired = "model is required";
// 86,400,000,000,000 ns; the LL operand makes the whole product 64-bit, since it would not fit a
// 32-bit int.
constexpr int64_t kNsPerDay = 24 * 3600LL * 1000 * 1000 * 1000;

void writeTops(json::Writer& w, const std::vector<Top>& tops) {
  w.BeginArray();
  for (const auto& t : tops) {
    w.BeginObject();
    w.Key("name");
    w.String(t.name);
    w.Key("failures");
    w.Int(t.failures);
    w.Key("recovered");
    w.Int(t.recovered);
    w.EndObject();
  }
  w.EndArray();
}

// Orders by failures, highest first, with the name as tie-break so that equal counts come out the
// same on each call. The cut to kTopMax comes after the sort; before it, the map's name order
// would decide which entries survive.
std::vector<Top> rank(const std::map<std::string, Top>& tally) {
  std::vector<Top> out;
  for (const auto& [name, t] : tally) out.push_back(t);
  std::sort(out.begin(), out.end(), [](const Top& a, const Top& b) {
    if (a.failures != b.failures) return a.failures > b.failures;
    return a.name < b.name;
  });
  if (out.size() > kTopMax) out.resize(kTopMax);
  return out;
}

// Counts one failed attempt. It runs per attempt, not per request: a request that failed twice at
// one provider and then ended well adds 2 to both failures and recovered. An empty name is dropped
// so that no nameless entry can reach the ranking.
void addTally(std::map<std::string, Top>& tally, const std::string& name, bool ended_well) {
  if (name.empty()) return;
  Top& t = tally[name];
  // The name is copied into the value because rank keeps only the values and drops the map's keys.
  t.name = name;
  ++t.failures;
  if (ended_well) ++t.recovered;
}

// Answers both GET and PUT. Settings and effective policies come from the same config copy, so
// they cannot disagree when another thread saves in between.
void writeView(json::Writer& w, Engine& engine) {
  const config::Config cfg = engine.config()->Get();
  const Settings s = FromConfig(cfg);
  w.BeginObject();
  w.Key("settings");
  s.WriteJSON(w);
  w.Key("defaults");
  DefaultSettings().WriteJSON(w);
  w.Key("effective");
  w.BeginObject();
  w.Key("routes");
  w.BeginObject();
  for (const auto& [name, route] : cfg.routes) {
    w.Key(name);
    s.Resolve(name, "").WriteJSON(w);
  }
  w.EndObject();
  w.Key("aliases");
  w.BeginObject();
  for (const auto& [alias, route] : AliasRoutes(cfg)) {
    w.Key(alias);
    // Resolve takes the route first, while this map is keyed by alias with the route as its value.
    s.Resolve(route, alias).WriteJSON(w);
  }
  w.EndObject();
  w.EndObject();
  w.Key("catalog");
  engine.registry().Status().WriteJSON(w);
  w.Key("classes");
  w.BeginArray();
  for (FailureClass c : kFailureClasses) w.String(FailureClassName(c));
  w.EndArray();
  w.Key("actions");
  w.BeginArray();
  for (std::string_view a : kActions) w.String(a);
  w.EndArray();
  w.Key("builtin_as_of");
  w.String(kBuiltinAsOf);
  w.EndObject();
}

void getSettings(Engine& engine, http::ResponseWriter& w, http::Request&) {
  http::WriteJSONWith(w, 200, [&](json::Writer& jw) { writeView(jw, engine); });
}

void putSettings(Engine& engine, http::ResponseWriter& w, http::Request& r) {
  auto doc = http::ReadJSONOrAnswer(w, r, kSettingsBodyLimit);
  // The helper has already written the error answer at this point, so nothing more may be sent.
  if (!doc) return;
  const config::Config cfg = engine.config()->Get();
  // The patch is laid over the current settings, so {"max_attempts": 2} leaves the backoff as it
  // was. Validation then sees the merged result, not just the fields that were sent.
  auto next = ApplyPatch(doc->Root().Raw(), FromConfig(cfg));
  if (!next) return http::WriteJSONError(w, 400, next.error().message);
  if (auto valid = next->Validate(cfg); !valid) {
    return http::WriteJSONError(w, 400, valid.error().message);
  }
  std::string section;
  json::Writer sw(&section);
  next->WriteJSON(sw);
  // The section is encoded into a string first, so an encoding error ends the request before the
  // stored config is touched.
  if (auto st = sw.status(); !st) return http::WriteJSONError(w, 500, st.error().message);
  // Saved before the TTL is changed: a failed save leaves the registry running on its old value.
  if (auto saved = engine.config()->SetSection(kSectionName, section); !saved) {
    return http::WriteJSONError(w, 500, saved.error().message);
  }
  // Hours to nanoseconds, kept inside int64 (Validate bounds the hours, this bounds a bug).
  double ns = next->catalog_ttl_hours * 3600e9;
  // Half an hour gives 1.8e12 ns. A value outside the range, NaN included, keeps the registry's
  // current TTL; converting a double that does not fit int64 would be undefined behaviour.
  if (ns >= 1 && ns < 9e18) engine.registry().SetTTL(static_cast<int64_t>(ns));
  // writeView reads the config again, so the client sees what was stored rather than what it sent.
  http::WriteJSONWith(w, 200, [&](json::Writer& jw) { writeView(jw, engine); });
}

void stats(Engine& engine, http::ResponseWriter& w, http::Request& r) {
  int64_t days = kDefaultStatsDays;
  std::string q = r.QueryValue("days");
  // A missing and an empty parameter both mean the default of 30 days. 0 and 3650 are accepted;
  // -1, 3651 and "5x" are answered with 400.
  if (!q.empty()) {
    auto n = text::ParseInt(q);
    if (!n || *n < 0 || *n > kMaxStatsDays) return http::WriteJSONError(w, 400, kDaysError);
    days = *n;
  }
  store::Store* log = engine.log();
  auto s = ComputeStats(
      [log](const std::function<bool(const store::Record&)>& visit) { return log->Scan(visit); },
      days, engine.Now());
  if (!s) return http::WriteJSONError(w, 500, s.error().message);
  http::WriteJSONWith(w, 200, [&](json::Writer& jw) { Write(jw, *s); });
}

void limits(Engine& engine, http::ResponseWriter& w, http::Request& r) {
  const std::string model = r.QueryValue("model");
  if (model.empty()) return http::WriteJSONError(w, 400, kModelRequired);
  std::string route = r.QueryValue("route");
  const std::string alias = r.QueryValue("alias");
  const bool beta = r.QueryValue("beta_1m") == "true";
  const config::Config cfg = engine.config()->Get();
  // An explicit route beats the one the alias stands for. An alias that is not configured leaves
  // the route empty, and the model name decides below.
  if (!alias.empty() && route.empty()) {
    auto routes = AliasRoutes(cfg);
    if (auto it = routes.find(alias); it != routes.end()) route = it->second;
  }
  // With a route, its provider decides, and an unknown route counts as not OpenRouter. Without
  // one, a slash in the model name, as in "vendor/model", is taken as the sign of an OpenRouter
  // name.
  bool open_router;
  if (!route.empty()) {
    const config::Route* found = cfg.FindRoute(route);
    open_router = found && found->ProviderName() == "openrouter";
  } else {
    open_router = model.find('/') != std::string::npos;
  }
  const Settings s = FromConfig(cfg);
  LookupResult got =
      s.LimitsFor(engine.registry(), model, open_router, beta, s.Resolve(route, alias));
  Limits l{got.window, got.max_output, got.source};
  http::WriteJSONWith(w, 200, [&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("model");
    jw.String(model);
    // This may be the route found through the alias, which the client did not send itself.
    if (!route.empty()) {
      jw.Key("route");
      jw.String(route);
    }
    if (!alias.empty()) {
      jw.Key("alias");
      jw.String(alias);
    }
    jw.Key("limits");
    l.WriteJSON(jw);
    jw.Key("known");
    jw.Bool(l.Known());
    jw.EndObject();
  });
}

void refresh(Engine& engine, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, cancel] =
      Context::WithTimeout(r.ctx ? r.ctx : Context::Background(),
                           std::chrono::duration_cast<std::chrono::nanoseconds>(kRefreshTimeout));
  auto done = engine.registry().Refresh(ctx);
  // Called before the result is looked at, so success and failure both release the context.
  cancel();
  if (!done) return http::WriteJSONError(w, 502, done.error().message);
  http::WriteJSONWith(w, 200, [&](json::Writer& jw) { engine.registry().Status().WriteJSON(jw); });
}

}  // namespace

void Write(json::Writer& w, const Stats& s) {
  auto num = [&](std::string_view k, int64_t v) {
    w.Key(k);
    w.Int(v);
  };
  w.BeginObject();
  num("days", s.days);
  w.Key("since");
  // Null when no record was counted, which tells an empty window apart from one with a real start.
  if (s.since) {
    w.String(FormatRFC3339Nano(*s.since));
  } else {
    w.Null();
  }
  num("requests", s.requests);
  num("engaged", s.engaged);
  num("first_attempt_failed", s.first_attempt_failed);
  num("retried", s.retried);
  num("recovered", s.recovered);
  num("failed_after_retry", s.failed_after_retry);
  w.Key("recovery_rate");
  w.Double(s.recovery_rate);
  num("fallbacks", s.fallbacks);
  w.Key("guard");
  w.BeginObject();
  num("filled_missing", s.guard_filled_missing);
  num("above_max_output", s.guard_above_max_output);
  num("exceeds_context_window", s.guard_exceeds_context_window);
  w.EndObject();
  w.Key("by_class");
  w.BeginObject();
  // std::map iterates in key order, so the classes appear alphabetically, not in the order of
  // kFailureClasses.
  for (const auto& [k, c] : s.by_class) {
    w.Key(k);
    w.BeginObject();
    num("failures", c.failures);
    num("requests", c.requests);
    num("recovered", c.recovered);
    w.EndObject();
  }
  w.EndObject();
  w.Key("by_action");
  w.BeginObject();
  for (const auto& [k, a] : s.by_action) {
    w.Key(k);
    w.BeginObject();
    num("count", a.count);
    num("succeeded", a.succeeded);
    w.EndObject();
  }
  w.EndObject();
  w.Key("top_failing_providers");
  writeTops(w, s.top_failing_providers);
  w.Key("top_failing_models");
  writeTops(w, s.top_failing_models);
  w.Key("fallback_routes");
  w.BeginArray();
  for (const auto& p : s.fallback_routes) {
    w.BeginObject();
    w.Key("from");
    w.String(p.from);
    w.Key("to");
    w.String(p.to);
    num("count", p.count);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

Result<Stats> ComputeStats(const ScanFunc& scan, int64_t days, const Time& now) {
  Stats s;
  s.days = days;
  // The bare lookups insert zeroed entries, so each known class and action is reported even when
  // it did not occur. A name found only in the log still gets its own entry later.
  for (FailureClass c : kFailureClasses) s.by_class[std::string(FailureClassName(c))];
  for (std::string_view a : kActions) s.by_action[std::string(a)];
  std::optional<Time> cutoff;
  // The cap protects the multiplication for direct callers too: 3650 days are about 3.15e17 ns,
  // well inside int64. A record exactly at the cutoff is still counted.
  if (days > 0) cutoff = now.Add(-std::min(days, kMaxStatsDays) * kNsPerDay);
  std::map<std::string, Top> providers, models;
  std::map<std::pair<std::string, std::string>, int64_t> pairs;

  // Returns true on every path, because false would end the scan; a record that does not count is
  // merely skipped.
  auto visit = [&](const store::Record& r) {
    if (cutoff && r.time.Before(*cutoff)) return true;
    if (r.protocol == "quillmark" || (r.client_model.empty() && r.model.empty())) return true;
    ++s.requests;
    if (!s.since || r.time.Before(*s.since)) s.since = r.time;
    // Tallied ahead of the attempts check, so a request that needed no recovery still adds to the
    // guard counts.
    if (r.max_tokens_guard) {
      const std::string& reason = r.max_tokens_guard->reason;
      if (reason == "filled_missing") ++s.guard_filled_missing;
      if (reason == "above_max_output") ++s.guard_above_max_output;
      if (reason == "exceeds_context_window") ++s.guard_exceeds_context_window;
    }
    if (r.attempts.empty()) return true;
    ++s.engaged;
    // A status of 0 is not a good end, and neither is a 200 that carries an error class.
    const bool ended_well = r.status >= 1 && r.status <= 399 && r.error_class.empty();
    if (!r.attempts.front().klass.empty()) ++s.first_attempt_failed;
    if (r.retried) {
      ++s.retried;
      // Picks which counter to increment, so retried equals recovered plus failed_after_retry.
      ++(r.recovered ? s.recovered : s.failed_after_retry);
    }
    if (!r.fallback_route.empty()) {
      ++s.fallbacks;
      ++pairs[{r.primary_route, r.fallback_route}];
    }
    // Views into this record's attempts, valid only while the record is being visited.
    std::vector<std::string_view> classes_seen;
    for (size_t i = 0; i < r.attempts.size(); ++i) {
      const store::Attempt& a = r.attempts[i];
      if (!a.action.empty()) {
        ActionStats& as = s.by_action[a.action];
        ++as.count;
        // An action is judged by the attempt that follows it: "backoff" followed by an attempt
        // without a class succeeded. The last attempt has no successor, so its action is counted
        // but cannot succeed.
        if (i + 1 < r.attempts.size() && r.attempts[i + 1].klass.empty()) ++as.succeeded;
      }
      if (a.klass.empty()) continue;
      ClassStats& cs = s.by_class[a.klass];
      ++cs.failures;
      // Failures count attempts, requests count records: two "overloaded" attempts in one record
      // give 2 failures and 1 request.
      if (std::find(classes_seen.begin(), classes_seen.end(), a.klass) == classes_seen.end()) {
        classes_seen.push_back(a.klass);
        ++cs.requests;
        if (ended_well) ++cs.recovered;
      }
      std::string provider = a.provider;
      // Joins both names, as in "openrouter/DeepInfra", so one upstream's failures are not blamed
      // on the others behind the same provider.
      if (!a.provider.empty() && !a.upstream_provider.empty()) {
        provider += "/" + a.upstream_provider;
      }
      addTally(providers, provider, ended_well);
      addTally(models, a.model, ended_well);
    }
    return true;
  };
  ZUVO_TRY(scan(visit));
  if (s.retried > 0) {
    // Rounds to three decimals: 2 recovered of 3 retried gives 666.67 + 0.5, cut to 667, so 0.667.
    // With nothing retried the rate stays 0 and the division is skipped.
    s.recovery_rate =
        std::trunc(static_cast<double>(s.recovered) / static_cast<double>(s.retried) * 1000 + 0.5) /
        1000;
  }
  s.top_failing_providers = rank(providers);
  s.top_failing_models = rank(models);
  for (const auto& [k, n] : pairs) s.fallback_routes.push_back(FallbackPair{k.first, k.second, n});
  std::sort(s.fallback_routes.begin(), s.fallback_routes.end(),
            [](const FallbackPair& a, const FallbackPair& b) {
              if (a.count != b.count) return a.count > b.count;
              return a.from + a.to < b.from + b.to;
            });
  return s;
}

void Register(Engine& engine, http::Mux& mux) {
  mux.Handle("GET /api/resilience/settings",
             [&engine](http::ResponseWriter& w, http::Request& r) { getSettings(engine, w, r); });
  mux.Handle("PUT /api/resilience/settings",
             [&engine](http::ResponseWriter& w, http::Request& r) { putSettings(engine, w, r); });
  mux.Handle("GET /api/resilience/stats",
             [&engine](http::ResponseWriter& w, http::Request& r) { stats(engine, w, r); });
  mux.Handle("GET /api/resilience/limits",
             [&engine](http::ResponseWriter& w, http::Request& r) { limits(engine, w, r); });
  mux.Handle("POST /api/resilience/catalog/refresh",
             [&engine](http::ResponseWriter& w, http::Request& r) { refresh(engine, w, r); });
}

}  // namespace zuvo::resilience
