// The administration routes under /api/prune/.
#include <string>

#include "base/http_json.h"
#include "base/json.h"
#include "prune/prune.h"

namespace zuvo::prune {

namespace {

inline constexpr std::string_view kPricesAsOf = "2026-06";

// At most `limit` bytes of the body: a longer body is cut, and then fails to decode.
Result<std::string> readLimited(http::Request& r, int64_t limit) {
  std::string out;
  char buf[32 * 1024];
  while (static_cast<int64_t>(out.size()) < limit) {
    size_t want = std::min<size_t>(sizeof(buf), static_cast<size_t>(limit) - out.size());
    ZUVO_ASSIGN_OR_RETURN(size_t n, r.body().Read(buf, want));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// The first JSON value of the body, or the 400 answered.
std::optional<json::Document> readJSON(http::ResponseWriter& w, http::Request& r) {
  auto body = readLimited(r, kAdminBodyLimit);
  if (!body) {
    http::WriteJSONError(w, 400, "invalid JSON: " + body.error().message);
    return std::nullopt;
  }
  auto doc = json::ParseFirst(std::move(*body));
  if (!doc) {
    http::WriteJSONError(w, 400, "invalid JSON: " + doc.error().message);
    return std::nullopt;
  }
  return std::move(*doc);
}

void answer(http::ResponseWriter& w, int status, const std::string& json) {
  http::WriteJSON(w, status, json);
}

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
  w.Double(pricing::Round6(t.saved_usd));
  w.Key("cache_invalidations");
  w.Int(t.cache_invalidations);
  w.EndObject();
}

}  // namespace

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

bool Enforced(const SummaryView& s) {
  return s.applied || (s.mode == kModeEnforce && s.warning.empty());
}

void Pruner::Register(http::Mux& mux) {
  auto getConfig = [this](http::ResponseWriter& w, http::Request&) {
    config::Config cfg = config_.Get();
    config::RawSection raw = cfg.Section(kSection);
    auto s = ParseSettings(raw ? std::string_view(*raw) : std::string_view());
    if (!s) {
      http::WriteJSONError(w, 500, "stored prune settings: " + s.error().message);
      return;
    }
    answer(w, 200, configView(*s, cfg.log_bodies));
  };
  mux.Handle("GET /api/prune/config", getConfig);

  mux.Handle("PUT /api/prune/config", [this, getConfig](http::ResponseWriter& w, http::Request& r) {
    auto doc = readJSON(w, r);
    if (!doc) return;
    json::Value root = doc->Root();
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
    if (auto v = Validate(*s); !v) {
      http::WriteJSONError(w, 400, v.error().message);
      return;
    }
    std::string section;
    json::Writer jw(&section);
    WriteSettings(jw, *s);
    if (auto r2 = config_.SetSection(kSection, section); !r2) {
      http::WriteJSONError(w, 500, r2.error().message);
      return;
    }
    getConfig(w, r);
  });

  mux.Handle("GET /api/prune/presets", [](http::ResponseWriter& w, http::Request&) {
    std::string out;
    json::Writer jw(&out);
    jw.BeginArray();
    for (const Preset& p : Presets()) WritePreset(jw, p);
    jw.EndArray();
    answer(w, 200, out);
  });

  mux.Handle("GET /api/prune/feedback", [this](http::ResponseWriter& w, http::Request&) {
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
    answer(w, 200, out);
  });

  mux.Handle("POST /api/prune/feedback", [this](http::ResponseWriter& w, http::Request& r) {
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
      if (auto v = DetailFromJSON(stage->second); v) detail = std::move(*v);
    }
    if (!detail) {
      http::WriteJSONError(w, 404, "request has no pruning report");
      return;
    }
    const BlockView* block = nullptr;
    for (const BlockView& b : detail->blocks) {
      if (b.key == key || b.ir_key == key || b.id == key) {
        block = &b;
        break;
      }
    }
    if (!block) {
      http::WriteJSONError(w, 404, "no block " + key + " in that request");
      return;
    }
    Feedback f;
    f.request_id = request_id;
    f.conversation_id = logged->record.conversation_id;
    f.key = block->key;
    f.verdict = verdict;
    f.note = note;
    f.kind = block->kind;
    f.role = block->role;
    f.name = block->name;
    f.what = block->what;
    f.tokens = block->tokens;
    f.is_error = block->is_error;
    f.preview = block->preview;
    f.decision = block->decision;
    f.reason = block->reason;
    f.score = block->score;
    f.goal = detail->goal;
    f.recent_activity = detail->recent_activity;
    auto added = feedback_->Add(std::move(f));
    if (!added) {
      http::WriteJSONError(w, 500, added.error().message);
      return;
    }
    std::string out;
    json::Writer jw(&out);
    WriteFeedback(jw, *added);
    answer(w, 201, out);
  });

  mux.Handle("DELETE /api/prune/feedback/{id}", [this](http::ResponseWriter& w, http::Request& r) {
    const std::string id = r.PathValue("id");
    if (id.starts_with("recall-")) {
      http::WriteJSONError(
          w, 400,
          "this case comes from the recall log (recall/events.jsonl) and cannot be deleted here");
      return;
    }
    auto gone = feedback_->Delete(id);
    if (!gone) {
      http::WriteJSONError(w, 500, gone.error().message);
      return;
    }
    if (!*gone) {
      http::WriteJSONError(w, 404, "no such feedback");
      return;
    }
    answer(w, 200, R"({"deleted":true})");
  });

  mux.Handle("POST /api/prune/replay", [this](http::ResponseWriter& w, http::Request& r) {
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
    ReplayReport rep = ReplayCases(r.ctx, Asker(cfg.selector), *all, Resolve(*s), clock_);
    std::string out;
    json::Writer jw(&out);
    WriteReplayReport(jw, rep);
    answer(w, 200, out);
  });

  mux.Handle("GET /api/prune/stats", [this](http::ResponseWriter& w, http::Request&) {
    std::vector<store::Record> recent = log_.Recent();
    int64_t requests = 0, epochs = 0, errors = 0, selector_sum = 0;
    ModeTotals enforce, shadow;
    for (const store::Record& rec : recent) {
      auto s = SummaryOf(rec);
      if (!s) continue;
      ++requests;
      if (s->epoch_ran) {
        ++epochs;
        selector_sum += s->selector_ms;
      }
      if (!s->selector_error.empty()) ++errors;
      ModeTotals& t = Enforced(*s) ? enforce : shadow;
      t.requests++;
      if (s->dropped > 0) t.pruned++;
      if (s->cache_invalidating) t.cache_invalidations++;
      t.saved_tokens += s->saved_tokens;
      t.saved_usd += s->cost_before - s->cost_after;
    }
    int64_t feedback = 0, recall = 0;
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
    jw.Int(requests);
    jw.Key("epochs");
    jw.Int(epochs);
    jw.Key("selector_errors");
    jw.Int(errors);
    jw.Key("avg_selector_ms");
    jw.Int(epochs ? selector_sum / epochs : 0);
    jw.Key("enforce");
    writeTotals(jw, enforce);
    jw.Key("shadow");
    writeTotals(jw, shadow);
    jw.Key("feedback");
    jw.Int(feedback);
    jw.Key("recall_feedback");
    jw.Int(recall);
    jw.Key("window");
    jw.Int(static_cast<int64_t>(recent.size()));
    jw.EndObject();
    answer(w, 200, out);
  });
}

}  // namespace zuvo::prune
