// The administration routes under /api/prune/.
#include <string>
#include <utility>

#include "base/http/http_json.h"
#include "base/json/json.h"
#include "prune/prune.h"

namespace zuvo::prune {

namespace {

// Reported as prices_as_of next to pricing::Builtin(). The ConfigRoutes test expects the same
// text, so both change together.
inline constexpr std::string_view kPricesAsOf = "2026-06";

// The first JSON value of the body, cut at kAdminBodyLimit (a longer body then fails to
// decode), or the 400 answered.
std::optional<json::Document> readJSON(http::ResponseWriter& w, http::Request& r) {
  // An empty result means the error has already been written to w, so callers must return without
  // answering again.
  return http::ReadJSONOrAnswer(w, r, kAdminBodyLimit, "invalid JSON: ", http::OverLimit::kCut);
}

// Shows the settings twice: "settings" as stored and "effective" after Resolve has filled them in.
// With "{}" stored, the first stays {} while the second names the preset "balanced".
std::string configView(const Settings& s, bool log_bodies) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("settings");
  WriteSettings(w, s);
  w.Key("effective");
  WriteEffective(w, Resolve(s));
  w.Key("presets");
  w.BeginArray();
  for (const Preset& p : Presets()) WritePreset(w, p);
  w.EndArray();
  w.Key("default_criteria");
  w.String(kDefaultCriteria);
  w.Key("chat_criteria");
  w.String(kChatCriteria);
  w.Key("default_prices");
  WritePrices(w, pricing::Builtin());
  w.Key("prices_as_of");
  w.String(kPricesAsOf);
  w.Key("log_bodies");
  w.Bool(log_bodies);
  w.EndObject();
  return out;
}

// Running sums for one mode. saved_usd stays unrounded here.
struct ModeTotals {
  int64_t requests = 0, pruned = 0, saved_tokens = 0, cache_invalidations = 0;
  double saved_usd = 0;
};

void writeTotals(json::Writer& w, const ModeTotals& t) {
  w.BeginObject();
  w.Key("requests");
  w.Int(t.requests);
  w.Key("pruned");
  w.Int(t.pruned);
  w.Key("saved_tokens");
  w.Int(t.saved_tokens);
  w.Key("saved_usd");
  // Rounded after the summing, so the rounding of single requests doesn't add up.
  w.Double(pricing::Round6(t.saved_usd));
  w.Key("cache_invalidations");
  w.Int(t.cache_invalidations);
  w.EndObject();
}

// The block of a pruning report that `key` names (its key, its IR key or its id), or null.
const BlockView* findBlock(const DetailView& detail, const std::string& key) {
  // The first block that matches under one of its three names wins. The pointer returned points
  // into detail.blocks, so detail must outlive it.
  for (const BlockView& b : detail.blocks) {
    if (b.key == key || b.ir_key == key || b.id == key) return &b;
  }
  return nullptr;
}

// The case a verdict on `block` of a logged request makes.
Feedback feedbackOn(const store::Detail& logged, const DetailView& detail, const BlockView& block,
                    std::string request_id, std::string verdict, std::string note) {
  Feedback f;
  f.request_id = std::move(request_id);
  f.conversation_id = logged.record.conversation_id;
  // Takes the block's own key, not the name the caller sent, so verdicts posted as "t0", "m2.b0"
  // or "tr:t0" are all filed under "t0".
  f.key = block.key;
  f.verdict = std::move(verdict);
  f.note = std::move(note);
  f.kind = block.kind;
  f.role = block.role;
  f.name = block.name;
  f.what = block.what;
  f.tokens = block.tokens;
  f.is_error = block.is_error;
  f.preview = block.preview;
  f.decision = block.decision;
  f.reason = block.reason;
  f.score = block.score;
  f.goal = detail.goal;
  f.recent_activity = detail.recent_activity;
  return f;
}

// requests counts both modes together. selector_sum grows only along with epochs, which makes it
// the numerator of the average in getStats.
struct Tally {
  int64_t requests = 0, epochs = 0, errors = 0, selector_sum = 0;
  ModeTotals enforce, shadow;
};

Tally tallyOf(const std::vector<store::Record>& recent) {
  Tally t;
  for (const store::Record& rec : recent) {
    auto s = SummaryOf(rec);
    // A record without a readable summary is left out of these sums, though getStats still counts
    // it in "window".
    if (!s) continue;
    ++t.requests;
    if (s->epoch_ran) {
      ++t.epochs;
      t.selector_sum += s->selector_ms;
    }
    // Counted whether or not an epoch ran, so errors can't be read as a share of epochs.
    if (!s->selector_error.empty()) ++t.errors;
    ModeTotals& m = Enforced(*s) ? t.enforce : t.shadow;
    m.requests++;
    if (s->dropped > 0) m.pruned++;
    if (s->cache_invalidating) m.cache_invalidations++;
    m.saved_tokens += s->saved_tokens;
    // An estimate of 0.5 before and 0.2 after adds 0.3. The difference is signed, so a request
    // whose estimate rose lowers the sum.
    m.saved_usd += s->cost_before - s->cost_after;
  }
  return t;
}

}  // namespace

// Gives null when the record has no entry under exactly kStageName, when the entry isn't valid
// JSON, or when a field fails to decode. Callers can't tell these apart and treat them as "no
// summary".
std::optional<SummaryView> SummaryOf(const store::Record& r) {
  auto raw = r.stages.find(std::string(kStageName));
  if (raw == r.stages.end()) return std::nullopt;
  auto doc = json::Parse(raw->second);
  if (!doc) return std::nullopt;
  SummaryView s;
  json::ObjectDecoder d(doc->Root());
  d.Field("mode", &s.mode)
      .Field("warning", &s.warning)
      .Field("selector_error", &s.selector_error)
      .Field("applied", &s.applied)
      .Field("epoch_ran", &s.epoch_ran)
      .Field("cache_invalidating", &s.cache_invalidating)
      .Field("selector_ms", &s.selector_ms)
      .Field("dropped", &s.dropped)
      .Field("saved_tokens", &s.saved_tokens)
      .Field("est_cost_before", &s.cost_before)
      .Field("est_cost_after", &s.cost_after);
  if (!d.Finish()) return std::nullopt;
  return s;
}

// An applied rewrite counts whatever the mode says. Otherwise the mode must be enforce with no
// warning: mode "enforce", applied false and warning "w" gives false, so tallyOf books it under
// shadow, while the same summary without the warning counts as enforce.
bool Enforced(const SummaryView& s) {
  return s.applied || (s.mode == kModeEnforce && s.warning.empty());
}

// The handlers capture this as a plain pointer, so the Pruner must outlive the mux's use of them.
void Pruner::Register(http::Mux& mux) {
  auto bind = [this](void (Pruner::*fn)(http::ResponseWriter&, http::Request&)) {
    return [this, fn](http::ResponseWriter& w, http::Request& r) { (this->*fn)(w, r); };
  };
  mux.Handle("GET /api/prune/config", bind(&Pruner::getConfig));
  mux.Handle("PUT /api/prune/config", bind(&Pruner::putConfig));
  mux.Handle("GET /api/prune/presets", bind(&Pruner::getPresets));
  mux.Handle("GET /api/prune/feedback", bind(&Pruner::getFeedback));
  mux.Handle("POST /api/prune/feedback", bind(&Pruner::postFeedback));
  mux.Handle("DELETE /api/prune/feedback/{id}", bind(&Pruner::deleteFeedback));
  mux.Handle("POST /api/prune/replay", bind(&Pruner::postReplay));
  mux.Handle("GET /api/prune/stats", bind(&Pruner::getStats));
}

void Pruner::getConfig(http::ResponseWriter& w, http::Request&) {
  config::Config cfg = config_.Get();
  // Kept in a local because the view given to ParseSettings points into this text.
  config::RawSection raw = cfg.Section(kSection);
  // A section never stored is parsed as empty text, which yields empty settings and not an error.
  auto s = ParseSettings(raw ? std::string_view(*raw) : std::string_view());
  if (!s) {
    http::WriteJSONError(w, 500, "stored prune settings: " + s.error().message);
    return;
  }
  http::WriteJSON(w, 200, configView(*s, cfg.log_bodies));
}

// Replaces the whole section instead of merging into it: a later PUT of {} clears an earlier mode.
// What gets stored is the parsed Settings written out again, so unknown keys such as "bogus"
// vanish and a price that gives just "input" gains zeros for its other fields.
void Pruner::putConfig(http::ResponseWriter& w, http::Request& r) {
  auto doc = readJSON(w, r);
  if (!doc) return;
  json::Value root = doc->Root();
  // A null body is passed on like an object. Other kinds, such as an array or a number, become an
  // error here, which the check below answers with 400.
  Result<Settings> s =
      root.IsObject() || root.IsNull()
          ? SettingsFromJSON(root)
          : Result<Settings>(Fail(Code::kInvalid, "json: cannot unmarshal " +
                                                      std::string(json::KindName(root.kind())) +
                                                      " into Go value of type prune.Settings"));
  if (!s) {
    http::WriteJSONError(w, 400, "invalid JSON: " + s.error().message);
    return;
  }
  // Runs before SetSection, so a body that parses but breaks a rule, such as mode "loud", leaves
  // the stored section as it was.
  if (auto v = Validate(*s); !v) {
    http::WriteJSONError(w, 400, v.error().message);
    return;
  }
  std::string section;
  json::Writer jw(&section);
  WriteSettings(jw, *s);
  if (auto saved = config_.SetSection(kSection, section); !saved) {
    http::WriteJSONError(w, 500, saved.error().message);
    return;
  }
  // Reads the store again, so the answer has the form of a GET and shows the settings as saved.
  getConfig(w, r);
}

void Pruner::getPresets(http::ResponseWriter& w, http::Request&) {
  std::string out;
  json::Writer jw(&out);
  jw.BeginArray();
  for (const Preset& p : Presets()) WritePreset(jw, p);
  jw.EndArray();

  http::WriteJSON(w, 200, out);
}

// Lists what AllFeedback gives: the user's verdicts together with the cases drawn from the recall
// log.
void Pruner::getFeedback(http::ResponseWriter& w, http::Request&) {
  auto all = AllFeedback();
  if (!all) {
    http::WriteJSONError(w, 500, all.error().message);
    return;
  }
  std::string out;
  json::Writer jw(&out);
  jw.BeginArray();
  for (const auto& f : *all) WriteFeedback(jw, f);
  jw.EndArray();

  http::WriteJSON(w, 200, out);
}

// Turns a verdict into a stored case by way of the log: request_id finds the logged request, its
// pruning report gives the blocks, and key picks one of them.
void Pruner::postFeedback(http::ResponseWriter& w, http::Request& r) {
  auto doc = readJSON(w, r);
  if (!doc) return;
  std::string request_id, key, verdict, note;
  json::ObjectDecoder d(doc->Root());
  d.Field("request_id", &request_id)
      .Field("key", &key)
      .Field("verdict", &verdict)
      .Field("note", &note);
  if (auto ok = d.Finish(); !ok) {
    http::WriteJSONError(w, 400, "invalid JSON: " + ok.error().message);
    return;
  }
  // Checked before the log is read, so a bad verdict gets 400 even when the request id is unknown.
  if (verdict != "should_keep" && verdict != "should_drop") {
    http::WriteJSONError(w, 400, R"(verdict must be "should_keep" or "should_drop")");
    return;
  }
  auto logged = log_.Get(request_id);
  if (!logged) {
    if (logged.error().code == Code::kNotFound) {
      http::WriteJSONError(w, 404, "no such request");
    } else {
      http::WriteJSONError(w, 500, logged.error().message);
    }
    return;
  }
  auto stage = logged->stage_details.find(std::string(kStageName));
  std::optional<DetailView> detail;
  if (stage != logged->stage_details.end()) {
    // A report that can't be decoded leaves detail empty and ends in the same 404 as a request
    // without one.
    if (auto v = DetailFromJSON(stage->second); v) detail = std::move(*v);
  }
  if (!detail) {
    http::WriteJSONError(w, 404, "request has no pruning report");
    return;
  }
  const BlockView* block = findBlock(*detail, key);
  if (!block) {
    http::WriteJSONError(w, 404, "no block " + key + " in that request");
    return;
  }
  // block points into *detail, so detail has to stay alive until feedbackOn has copied the fields.
  // The three strings are moved from and must not be used afterwards.
  auto added = feedback_->Add(feedbackOn(*logged, *detail, *block, std::move(request_id),
                                         std::move(verdict), std::move(note)));
  if (!added) {
    http::WriteJSONError(w, 500, added.error().message);
    return;
  }
  std::string out;
  json::Writer jw(&out);
  WriteFeedback(jw, *added);
  // Also 201 when the verdict replaced an earlier one on the same block.
  http::WriteJSON(w, 201, out);
}

void Pruner::deleteFeedback(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  // Recall cases are derived from the recall log by AllFeedback and aren't entries of feedback_,
  // so the prefix is refused before the lookup.
  if (id.starts_with("recall-")) {
    http::WriteJSONError(
        w, 400,
        "this case comes from the recall log (recall/events.jsonl) and cannot be deleted here");
    return;
  }
  // Two layers of result: an error means the store failed (500), and a false value means there was
  // no such id (404).
  auto gone = feedback_->Delete(id);
  if (!gone) {
    http::WriteJSONError(w, 500, gone.error().message);
    return;
  }
  if (!*gone) {
    http::WriteJSONError(w, 404, "no such feedback");
    return;
  }
  http::WriteJSON(w, 200, R"({"deleted":true})");
}

// Puts the recorded cases to the current settings and reports how they would be decided now.
// Settings and selector come from the same cfg, so a config change during the replay can't mix the
// two.
void Pruner::postReplay(http::ResponseWriter& w, http::Request& r) {
  config::Config cfg = config_.Get();
  config::RawSection raw = cfg.Section(kSection);
  auto s = ParseSettings(raw ? std::string_view(*raw) : std::string_view());
  if (!s) {
    http::WriteJSONError(w, 500, s.error().message);
    return;
  }
  auto all = AllFeedback();
  if (!all) {
    http::WriteJSONError(w, 500, all.error().message);
    return;
  }
  // Selector failures are reported in the cases of the report and don't fail the route.
  ReplayReport rep = ReplayCases(r.ctx, Asker(cfg.selector), *all, Resolve(*s), clock_);
  std::string out;
  json::Writer jw(&out);
  WriteReplayReport(jw, rep);
  http::WriteJSON(w, 200, out);
}

void Pruner::getStats(http::ResponseWriter& w, http::Request&) {
  std::vector<store::Record> recent = log_.Recent();
  const Tally t = tallyOf(recent);
  int64_t feedback = 0, recall = 0;
  // If the feedback can't be read, both counts stay 0 and the rest of the statistics is still
  // answered.
  if (auto all = AllFeedback(); all) {
    feedback = static_cast<int64_t>(all->size());
    for (const auto& f : *all) {
      if (f.source == "recall") ++recall;
    }
  }
  std::string out;
  json::Writer jw(&out);
  jw.BeginObject();
  jw.Key("requests");
  jw.Int(t.requests);
  jw.Key("epochs");
  jw.Int(t.epochs);
  jw.Key("selector_errors");
  jw.Int(t.errors);
  jw.Key("avg_selector_ms");
  // Integer division, so 25 ms over 2 epochs gives 12. The test for zero avoids dividing by it
  // when no epoch ran.
  jw.Int(t.epochs ? t.selector_sum / t.epochs : 0);
  jw.Key("enforce");
  writeTotals(jw, t.enforce);
  jw.Key("shadow");
  writeTotals(jw, t.shadow);
  jw.Key("feedback");
  jw.Int(feedback);
  jw.Key("recall_feedback");
  jw.Int(recall);
  jw.Key("window");
  // Counts all recent records, including those tallyOf skipped, so it is at least as large as
  // "requests".
  jw.Int(static_cast<int64_t>(recent.size()));
  jw.EndObject();

  http::WriteJSON(w, 200, out);
}

}  // namespace zuvo::prune
