/*
 * Turns the stored JSON of the recovery settings into plain values, checks them and writes them
 * back as JSON. A small decoder walks objects by tables of field names and callbacks, so whatever
 * a document leaves out keeps the value it had. Parse, ApplyPatch, Resolve and StrictOverride
 * differ mainly in what they decode over: the defaults, the current settings, the global policy or
 * a base given by the caller. Overrides per route and alias stay raw text until Resolve reads them
 * leniently or Validate and FallbackUsers read them strictly. ApplyPatch therefore lets an
 * override with unknown or mistyped members through, and Validate must run on its result.
 */
#include "resilience/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <span>

#include "base/text.h"

namespace zuvo::resilience {
namespace {

// Decodes JSON onto existing values as Go's Unmarshal does: a member of the wrong type is
// skipped and the first such error is reported at the end, while the other members still
// land; null and absent members leave a value as it was (a list is cleared). A strict decoder
// also refuses members that match no field.
class Decoder {
 public:
  // The name is a view that Object also pushes onto the error path, so it must outlive the decode;
  // the tables here use string literals.
  struct Field {
    std::string_view name;
    std::function<void(json::Value)> decode;
  };

  // Strictness changes only the handling of unknown members. Type errors are recorded the same way
  // in both modes.
  explicit Decoder(bool strict) : strict_(strict) {}

  Result<void> status() const {
    if (err_) return Fail(*err_);
    return {};
  }
  bool ok() const { return !err_.has_value(); }

  // Decodes the members of `obj` into `fields`, matching names as Go matches struct fields.
  // `type` names the Go type in errors ("resilience.Backoff"), `name` the struct ("Backoff").
  void Object(json::Value obj, std::string_view type, std::string_view name,
              std::span<const Field> fields) {
    if (obj.IsNull()) return;
    // Reported before struct_ changes, so the message names the enclosing struct and the field
    // that holds the bad value.
    if (!obj.IsObject()) return typeError(obj, "", type);
    // Callbacks call Object again for nested structs, so the outer name is put back at the end;
    // without that, an error in a later sibling would carry the nested struct's name. The path is
    // not reset: a bad base_ms reads "Backoff.backoff.base_ms".
    std::string saved = struct_;
    struct_ = std::string(name);
    for (auto [key, v] : obj.Members()) {
      // Two passes: an exact name wins over the whole table before letter case is ignored, so a
      // field earlier in the table that matches only by folding cannot take the member.
      const Field* field = nullptr;
      for (const Field& f : fields) {
        if (f.name == key) {
          field = &f;
          break;
        }
      }
      if (!field) {
        for (const Field& f : fields) {
          if (json::FoldEqual(f.name, key)) {
            field = &f;
            break;
          }
        }
      }
      if (!field) {
        // The loop goes on after an unknown member, so the known ones still land even though the
        // decode as a whole has failed.
        if (strict_) save(fmt::format("json: unknown field {}", text::Quote(key)));
        continue;
      }
      // The path takes the declared name, not the key as the document spells it, so messages read
      // the same for any letter case.
      path_.emplace_back(field->name);
      field->decode(v);
      path_.pop_back();
    }
    struct_ = std::move(saved);
  }

  void Bool(json::Value v, bool* out) {
    if (v.IsNull()) return;
    if (!v.IsBool()) return typeError(v, "", "bool");
    *out = v.Bool();
  }
  void Int(json::Value v, int64_t* out) {
    if (v.IsNull()) return;
    if (!v.IsNumber()) return typeError(v, "", "int");
    auto n = v.AsInt64();
    // A number that does not give an int64 is quoted by its own text, which tells it apart from a
    // value that is no number at all. The target keeps its old value.
    if (!n) return typeError(v, v.NumberText(), "int");
    *out = *n;
  }
  void Float(json::Value v, double* out) {
    if (v.IsNull()) return;
    if (!v.IsNumber()) return typeError(v, "", "float64");
    auto d = v.AsDouble();
    if (!d) return typeError(v, v.NumberText(), "float64");
    *out = *d;
  }
  void String(json::Value v, std::string* out) {
    if (v.IsNull()) return;
    if (!v.IsString()) return typeError(v, "", "string");
    *out = std::string(v.Str());
  }
  void Strings(json::Value v, std::vector<std::string>* out) {
    if (v.IsNull()) {
      out->clear();
      return;
    }
    if (!v.IsArray()) return typeError(v, "", "[]string");
    // The old list is replaced, never appended to. Items that are null or not strings leave an
    // empty string in their place: ["a", null, "b"] gives "a", "", "b".
    out->assign(v.size(), std::string());
    size_t i = 0;
    for (json::Value item : v.Items()) String(item, &(*out)[i++]);
  }

  void typeError(json::Value v, std::string_view number, std::string_view type) {
    static constexpr std::string_view kKinds[] = {"null",   "bool",  "number",
                                                  "string", "array", "object"};
    // The kind is used as an index, so this table must stay in the numeric order of the JSON
    // library's kind enumeration.
    std::string what(kKinds[static_cast<int>(v.kind())]);
    if (!number.empty()) what = fmt::format("number {}", number);
    // The path is empty only while the document's root itself is being checked; there is no field
    // to name then.
    if (path_.empty()) {
      save(fmt::format("json: cannot unmarshal {} into Go value of type {}", what, type));
    } else {
      save(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", what,
                       struct_, fmt::join(path_, "."), type));
    }
  }

 private:
  void save(std::string msg) {
    // Only the first error is kept; later ones are dropped while decoding continues.
    if (!err_) err_ = Error(Code::kInvalid, std::move(msg));
  }

  const bool strict_;
  std::optional<Error> err_;
  // Name of the struct whose members are being decoded, for error messages.
  std::string struct_;
  // Field names from the root down to the value being decoded, pushed and popped by Object.
  std::vector<std::string_view> path_;
};

// Writes member by member onto the given values, which is what lets an override set max_ms alone
// and inherit base_ms. The callbacks may capture locals by reference because Object runs them
// before this function returns.
void decodeBackoff(Decoder& d, json::Value v, Backoff* b) {
  const Decoder::Field fields[] = {
      {"base_ms", [&](json::Value x) { d.Int(x, &b->base_ms); }},
      {"max_ms", [&](json::Value x) { d.Int(x, &b->max_ms); }},
      {"jitter", [&](json::Value x) { d.Float(x, &b->jitter); }},
      {"retries", [&](json::Value x) { d.Int(x, &b->retries); }},
  };
  d.Object(v, "resilience.Backoff", "Backoff", fields);
}

void decodeGuard(Decoder& d, json::Value v, Guard* g) {
  const Decoder::Field fields[] = {
      {"enabled", [&](json::Value x) { d.Bool(x, &g->enabled); }},
      {"fill_missing", [&](json::Value x) { d.String(x, &g->fill_missing); }},
      {"default_max_tokens", [&](json::Value x) { d.Int(x, &g->default_max_tokens); }},
      {"clamp", [&](json::Value x) { d.Bool(x, &g->clamp); }},
      {"safety_margin_tokens", [&](json::Value x) { d.Int(x, &g->safety_margin_tokens); }},
  };
  d.Object(v, "resilience.Guard", "Guard", fields);
}

void decodeEmergency(Decoder& d, json::Value v, Emergency* e) {
  const Decoder::Field fields[] = {
      {"enabled", [&](json::Value x) { d.Bool(x, &e->enabled); }},
      {"keep_threshold", [&](json::Value x) { d.Float(x, &e->keep_threshold); }},
  };
  d.Object(v, "resilience.Emergency", "Emergency", fields);
}

// The policy's fields, for structs that embed the policy.
std::vector<Decoder::Field> policyFields(Decoder& d, Policy* p) {
  // The vector outlives this call, so the callbacks copy the pointer p; capturing it by reference
  // would leave them with a dead parameter. The decoder and the policy must both outlive the
  // returned fields.
  return {
      {"enabled", [&d, p](json::Value x) { d.Bool(x, &p->enabled); }},
      {"max_attempts", [&d, p](json::Value x) { d.Int(x, &p->max_attempts); }},
      {"time_budget_ms", [&d, p](json::Value x) { d.Int(x, &p->time_budget_ms); }},
      {"backoff", [&d, p](json::Value x) { decodeBackoff(d, x, &p->backoff); }},
      {"max_tokens_guard", [&d, p](json::Value x) { decodeGuard(d, x, &p->max_tokens_guard); }},
      {"emergency_prune", [&d, p](json::Value x) { decodeEmergency(d, x, &p->emergency_prune); }},
      {"ignore_provider", [&d, p](json::Value x) { d.Bool(x, &p->ignore_provider); }},
  };
}

void decodeLimits(Decoder& d, json::Value v, Limits* l) {
  const Decoder::Field fields[] = {
      {"context_window", [&](json::Value x) { d.Int(x, &l->context_window); }},
      {"max_output_tokens", [&](json::Value x) { d.Int(x, &l->max_output_tokens); }},
      {"source", [&](json::Value x) { d.String(x, &l->source); }},
  };
  d.Object(v, "resilience.Limits", "Limits", fields);
}

void decodeModels(Decoder& d, json::Value v, std::map<std::string, Limits, std::less<>>* out) {
  // A null map empties what was there, unlike a null scalar or struct, which changes nothing.
  if (v.IsNull()) {
    out->clear();
    return;
  }
  if (!v.IsObject()) return d.typeError(v, "", "map[string]resilience.Limits");
  for (auto [id, item] : v.Members()) {
    // Each entry starts from fresh limits rather than from the one already stored, so an entry
    // replaces its predecessor whole. With 8000 and 1000 stored, an entry giving only
    // context_window 9000 ends as 9000 and 0.
    Limits l;
    decodeLimits(d, item, &l);
    (*out)[std::string(id)] = std::move(l);
  }
}

// Keeps each entry's JSON text without looking inside, so even null or a number is stored here.
// Its contents are judged when the override is read.
void decodeRaws(Decoder& d, json::Value v, std::map<std::string, std::string, std::less<>>* out) {
  if (v.IsNull()) {
    out->clear();
    return;
  }
  if (!v.IsObject()) return d.typeError(v, "", "map[string]json.RawMessage");
  for (auto [name, item] : v.Members()) (*out)[std::string(name)] = std::string(item.Raw());
}

// The section's members onto `s`: the policy's keys at the top level, then the rest.
void decodeSettings(Decoder& d, json::Value v, Settings* s) {
  // Policy and section keys go into one table and one Object call. With two calls, a strict
  // decoder would refuse the other table's keys as unknown.
  std::vector<Decoder::Field> fields = policyFields(d, &s->policy);
  fields.push_back(
      {"openrouter_catalog", [&d, s](json::Value x) { d.Bool(x, &s->openrouter_catalog); }});
  fields.push_back(
      {"catalog_ttl_hours", [&d, s](json::Value x) { d.Float(x, &s->catalog_ttl_hours); }});
  fields.push_back({"models", [&d, s](json::Value x) { decodeModels(d, x, &s->models); }});
  fields.push_back({"routes", [&d, s](json::Value x) { decodeRaws(d, x, &s->routes); }});
  fields.push_back({"aliases", [&d, s](json::Value x) { decodeRaws(d, x, &s->aliases); }});
  d.Object(v, "resilience.Settings", "Settings", fields);
}

// Decodes an override's members over `r`: the policy keys straight onto the policy, then the
// fallbacks and limits unless the override did not decode.
void applyOverride(Resolved* r, std::string_view raw, std::string_view source) {
  auto doc = json::Parse(raw);
  // An override that does not parse has no effect; the hop keeps what the earlier layers gave.
  if (!doc) return;
  Decoder d(false);
  // Unset means that this layer says nothing and the earlier list stands; a set but empty list
  // replaces it. So an alias with "fallbacks": [] switches off the route's fallbacks, while null
  // keeps them.
  std::optional<std::vector<std::string>> fallbacks;
  int64_t window = 0, max_out = 0;
  std::vector<Decoder::Field> fields = policyFields(d, &r->policy);
  fields.push_back({"fallbacks", [&](json::Value x) {
                      if (x.IsNull()) {
                        fallbacks.reset();
                        return;
                      }
                      fallbacks.emplace();
                      d.Strings(x, &*fallbacks);
                    }});
  fields.push_back({"context_window", [&](json::Value x) { d.Int(x, &window); }});
  fields.push_back({"max_output_tokens", [&](json::Value x) { d.Int(x, &max_out); }});
  d.Object(doc->Root(), "resilience.override", "override", fields);
  // Policy keys were written as they decoded and stay, while the fallbacks and limits held in
  // locals are dropped. {"max_attempts": 2, "context_window": "x"} still sets two attempts but
  // changes no limit.
  if (!d.ok()) return;
  if (fallbacks) r->fallbacks = std::move(*fallbacks);
  // Zero and negative numbers count as not given, so an override cannot clear a limit set by an
  // earlier layer.
  if (window > 0) {
    r->window_override = window;
    // One source serves both numbers: if the route sets the window and the alias the output
    // maximum, the pair is labelled with the alias.
    r->override_source = std::string(source);
  }
  if (max_out > 0) {
    r->max_out_override = max_out;
    r->override_source = std::string(source);
  }
}

Result<void> invalid(std::string msg) { return Fail(Code::kInvalid, std::move(msg)); }

// Stops at the first failing check. For overrides it sees the merged policy, so values that are
// fine alone can fail together. The messages spell the bounds in digits, so a changed constant
// needs its message changed too.
Result<void> validatePolicy(const Policy& p, std::string_view prefix) {
  auto fail = [&](std::string_view text) { return invalid(fmt::format("{}{}", prefix, text)); };
  const Backoff& b = p.backoff;
  const Guard& g = p.max_tokens_guard;
  if (p.max_attempts < 1 || p.max_attempts > kMaxAttemptsLimit) {
    return fail("max_attempts must be between 1 and 10");
  }
  if (p.time_budget_ms < 0 || p.time_budget_ms > kMaxTimeBudgetMs) {
    return fail("time_budget_ms must be between 0 and 600000");
  }
  if (b.base_ms < 0 || b.base_ms > kMaxBackoffBaseMs) {
    return fail("backoff.base_ms must be between 0 and 60000");
  }
  // With the default max_ms of 8000, an override that sets only base_ms to 9000 fails here; equal
  // values pass.
  if (b.max_ms < b.base_ms || b.max_ms > kMaxBackoffMaxMs) {
    return fail("backoff.max_ms must be between backoff.base_ms and 120000");
  }
  // Written as a negated range so that NaN, which fails every comparison, is refused; testing for
  // below 0 or above 1 would let it through. The same holds for keep_threshold below.
  if (!(b.jitter >= 0 && b.jitter <= 1)) return fail("backoff.jitter must be between 0 and 1");
  if (b.retries < 0 || b.retries > kMaxBackoffRetries) {
    return fail("backoff.retries must be between 0 and 5");
  }
  if (g.fill_missing != kFillAuto && g.fill_missing != kFillAlways &&
      g.fill_missing != kFillNever) {
    return fail(fmt::format("max_tokens_guard.fill_missing must be {}, {} or {}",
                            text::Quote(kFillAuto), text::Quote(kFillAlways),
                            text::Quote(kFillNever)));
  }
  if (g.default_max_tokens < 1 || g.default_max_tokens > kMaxDefaultMaxTokens) {
    return fail("max_tokens_guard.default_max_tokens must be between 1 and 1000000");
  }
  if (g.safety_margin_tokens < 0 || g.safety_margin_tokens > kMaxSafetyMarginTokens) {
    return fail("max_tokens_guard.safety_margin_tokens must be between 0 and 100000");
  }
  const double keep = p.emergency_prune.keep_threshold;
  if (!(keep >= 0 && keep <= 1))
    return fail("emergency_prune.keep_threshold must be between 0 and 1");
  return {};
}

Result<void> validLimits(std::string_view prefix, int64_t window, int64_t max_out) {
  if (window < 0 || window > kMaxLimitTokens) {
    return invalid(fmt::format("{}context_window must be between 0 and 100000000", prefix));
  }
  if (max_out < 0 || max_out > kMaxLimitTokens) {
    return invalid(fmt::format("{}max_output_tokens must be between 0 and 100000000", prefix));
  }
  // Zero means no limit set, so the two are compared only when a window is given: window 0 with
  // output 5000 passes, 4096 with 8192 fails, and equal numbers pass.
  if (window > 0 && max_out > window) {
    return invalid(fmt::format("{}max_output_tokens must not exceed context_window", prefix));
  }
  return {};
}

// Whether any protocol of `own` is spoken by `other`.
bool shareProtocol(const config::Route& own, const config::Route& other) {
  for (std::string_view p : own.Protocols()) {
    if (other.Speaks(p)) return true;
  }
  return false;
}

// Checks entries in list order and the list's length last, so a bad entry in an overlong list is
// reported before the length.
Result<void> validateFallbacks(std::string_view prefix, const std::vector<std::string>& fallbacks,
                               std::string_view own_name, const config::Route& own,
                               const config::Config& cfg) {
  auto fail = [&](std::string_view text) {
    return invalid(fmt::format("{}fallbacks: {}", prefix, text));
  };
  // Holds views into the fallbacks vector, which outlives it. Entries are compared whole, so "r:a"
  // and "r:b" may both be listed.
  std::set<std::string_view> seen;
  for (const std::string& entry : fallbacks) {
    auto [route, model] = SplitFallback(entry);
    if (route.empty()) return fail("empty route name");
    const config::Route* fb = cfg.FindRoute(route);
    if (!fb) return fail(fmt::format("route {} does not exist", text::Quote(route)));
    if (!seen.insert(entry).second) {
      return fail(fmt::format("{} is listed twice", text::Quote(entry)));
    }
    // Only the bare name is refused: the same route with a model after the colon is a valid
    // fallback, since it can try another model there.
    if (route == own_name && entry.find(':') == std::string::npos) {
      return fail("a route cannot fall back to itself");
    }
    // One protocol in common is enough, even if the routes speak others too.
    if (!shareProtocol(own, *fb)) {
      return fail(fmt::format("route {} speaks {}, not {} (no translation between protocols)",
                              text::Quote(route), fmt::join(fb->Protocols(), " / "),
                              fmt::join(own.Protocols(), " / ")));
    }
  }
  if (fallbacks.size() > kMaxFallbacks) {
    return invalid(fmt::format("{}at most 8 fallbacks", prefix));
  }
  return {};
}

// The checks an override shares between routes and aliases: its decode, its policy and its
// limits. Gives the decoded override.
Result<Override> checkOverride(std::string_view prefix, std::string_view raw, const Policy& base) {
  // The override is decoded over the base policy, so the checks below judge the values that would
  // take effect, not just the keys it names.
  auto o = StrictOverride(raw, base);
  if (!o) return Failf(Code::kInvalid, "{}{}", prefix, o.error().message);
  ZUVO_TRY(validatePolicy(o->policy, prefix));
  ZUVO_TRY(validLimits(prefix, o->context_window, o->max_output_tokens));
  return o;
}

void writeBackoff(json::Writer& w, const Backoff& b) {
  w.BeginObject();
  w.Key("base_ms");
  w.Int(b.base_ms);
  w.Key("max_ms");
  w.Int(b.max_ms);
  w.Key("jitter");
  w.Double(b.jitter);
  w.Key("retries");
  w.Int(b.retries);
  w.EndObject();
}

void writeGuard(json::Writer& w, const Guard& g) {
  w.BeginObject();
  w.Key("enabled");
  w.Bool(g.enabled);
  w.Key("fill_missing");
  w.String(g.fill_missing);
  w.Key("default_max_tokens");
  w.Int(g.default_max_tokens);
  w.Key("clamp");
  w.Bool(g.clamp);
  w.Key("safety_margin_tokens");
  w.Int(g.safety_margin_tokens);
  w.EndObject();
}

void writeRaws(json::Writer& w, std::string_view key,
               const std::map<std::string, std::string, std::less<>>& raws) {
  // Leaves out the key itself, not just its contents, when there are no entries.
  if (raws.empty()) return;
  w.Key(key);
  w.BeginObject();
  for (const auto& [name, raw] : raws) {
    w.Key(name);
    w.Raw(raw);
  }
  w.EndObject();
}

}  // namespace

// Opens and closes no object, because both callers add further keys beside the policy's; the
// caller must have an object open.
void Policy::WriteMembers(json::Writer& w) const {
  w.Key("enabled");
  w.Bool(enabled);
  w.Key("max_attempts");
  w.Int(max_attempts);
  w.Key("time_budget_ms");
  w.Int(time_budget_ms);
  w.Key("backoff");
  writeBackoff(w, backoff);
  w.Key("max_tokens_guard");
  writeGuard(w, max_tokens_guard);
  w.Key("emergency_prune");
  w.BeginObject();
  w.Key("enabled");
  w.Bool(emergency_prune.enabled);
  w.Key("keep_threshold");
  w.Double(emergency_prune.keep_threshold);
  w.EndObject();
  w.Key("ignore_provider");
  w.Bool(ignore_provider);
}

void Resolved::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  policy.WriteMembers(w);
  w.Key("fallbacks");
  w.BeginArray();
  for (const std::string& f : fallbacks) w.String(f);
  w.EndArray();
  // Zero stands for no override, and applyOverride stores only positive numbers here.
  if (window_override != 0) {
    w.Key("context_window");
    w.Int(window_override);
  }
  if (max_out_override != 0) {
    w.Key("max_output_tokens");
    w.Int(max_out_override);
  }
  w.EndObject();
}

// The keys must match the names decodeSettings reads, since WithoutRouteOverride reads a section
// and writes it back through here; a setting missing from either side would be lost.
void Settings::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  policy.WriteMembers(w);
  w.Key("openrouter_catalog");
  w.Bool(openrouter_catalog);
  w.Key("catalog_ttl_hours");
  w.Double(catalog_ttl_hours);
  if (!models.empty()) {
    w.Key("models");
    w.BeginObject();
    for (const auto& [id, l] : models) {
      w.Key(id);
      l.WriteJSON(w);
    }
    w.EndObject();
  }
  writeRaws(w, "routes", routes);
  writeRaws(w, "aliases", aliases);
  w.EndObject();
}

// The default values are the member initialisers in the header, so a change there alters what
// every absent key means.
Policy DefaultPolicy() { return Policy{}; }
Settings DefaultSettings() { return Settings{}; }

std::pair<Settings, Result<void>> Parse(std::string_view raw) {
  std::string_view trimmed = text::TrimSpace(raw);
  if (trimmed.empty() || trimmed == "null") return {DefaultSettings(), {}};
  auto doc = json::Parse(raw);
  if (!doc) return {DefaultSettings(), Fail(doc.error())};
  Settings s = DefaultSettings();
  Decoder d(false);
  decodeSettings(d, doc->Root(), &s);
  // The decoder may already have filled part of s, so it is thrown away: a section with one bad
  // member counts as not read at all.
  if (!d.ok()) return {DefaultSettings(), d.status()};
  return {std::move(s), {}};
}

Result<Settings> ApplyPatch(std::string_view patch, const Settings& current) {
  auto doc = json::Parse(patch);
  if (!doc) return Fail(doc.error());
  json::Value root = doc->Root();
  // Must come before the object check, which would refuse null.
  if (root.IsNull()) return current;
  if (!root.IsObject()) {
    static constexpr std::string_view kKinds[] = {"null",   "bool",  "number",
                                                  "string", "array", "object"};
    return Failf(Code::kInvalid,
                 "json: cannot unmarshal {} into Go value of type map[string]json.RawMessage",
                 kKinds[static_cast<int>(root.kind())]);
  }
  Settings s = current;  // the maps are values: the current settings stay as they were
  Decoder d(true);
  decodeSettings(d, root, &s);
  ZUVO_TRY(d.status());
  // An entry given as null removes that entry.
  auto dropNulls = [&](std::string_view key, auto* map) {
    // The key is looked up without regard to letter case because the decoder matched it that way;
    // an exact lookup would miss the removals under "Models".
    json::Value m = root.FindFold(key);
    if (!m.IsObject()) return;
    for (auto [name, v] : m.Members()) {
      // The patch is examined rather than the map: a null model entry was decoded to plain zero
      // limits, which look the same as an entry given as {}.
      if (text::TrimSpace(v.Raw()) == "null") map->erase(std::string(name));
    }
  };
  dropNulls("models", &s.models);
  dropNulls("routes", &s.routes);
  dropNulls("aliases", &s.aliases);
  // Goes over the whole result, so null or blank overrides already in the current settings are
  // removed as well.
  for (auto* map : {&s.routes, &s.aliases}) {
    std::erase_if(*map, [](const auto& e) {
      return text::TrimSpace(e.second).empty() || e.second == "null";
    });
  }
  return s;
}

Settings FromConfig(const config::Config& cfg) {
  config::RawSection raw = cfg.Section(kSectionName);
  if (!raw) return DefaultSettings();
  // The error is dropped on purpose of the signature: callers get the defaults and cannot tell
  // that the section was unreadable.
  return Parse(*raw).first;
}

// Later layers win key by key. With max_attempts 4 globally, 6 on the route and 2 on the alias,
// the hop gets 2, while a backoff.base_ms set only by the route survives. Fallbacks come from
// overrides alone; the global policy has none.
Resolved Settings::Resolve(std::string_view route, std::string_view alias) const {
  Resolved r;
  r.policy = policy;
  if (auto it = routes.find(route); it != routes.end() && !it->second.empty()) {
    applyOverride(&r, it->second, kSourceOverrideRoute);
  }
  if (!alias.empty()) {
    if (auto it = aliases.find(alias); it != aliases.end() && !it->second.empty()) {
      applyOverride(&r, it->second, kSourceOverrideAlias);
    }
  }
  return r;
}

LookupResult Settings::LimitsFor(const Registry& registry, std::string_view model, bool open_router,
                                 bool beta1m, const Resolved& resolved) const {
  LookupResult out = registry.Lookup(model, open_router, beta1m);
  if (auto it = models.find(model); it != models.end()) {
    // Tracks whether this layer supplied a number, so an entry with two zeros leaves the
    // registry's source in place.
    bool set = false;
    if (it->second.context_window > 0) {
      out.window = it->second.context_window;
      set = true;
    }
    if (it->second.max_output_tokens > 0) {
      out.max_output = it->second.max_output_tokens;
      set = true;
    }
    if (set) out.source = std::string(kSourceOverrideModel);
  }
  bool set = false;
  if (resolved.window_override > 0) {
    out.window = resolved.window_override;
    set = true;
  }
  if (resolved.max_out_override > 0) {
    out.max_output = resolved.max_out_override;
    set = true;
  }
  // Takes effect even if only one number was overridden. Registry limits of 128000 and 4096 with a
  // route override of 64000 for the window give 64000 and 4096, labelled "override:route".
  if (set) out.source = resolved.override_source;
  return out;
}

// Checks the global policy first because it is the base of each override; a bad global value is
// then reported without a route's prefix.
Result<void> Settings::Validate(const config::Config& cfg) const {
  ZUVO_TRY(validatePolicy(policy, ""));
  if (!(catalog_ttl_hours >= kMinCatalogTTLHours && catalog_ttl_hours <= kMaxCatalogTTLHours)) {
    return invalid("catalog_ttl_hours must be between 1 and 720");
  }
  for (const auto& [id, l] : models) {
    if (text::TrimSpace(id).empty()) return invalid("models: empty model id");
    ZUVO_TRY(validLimits(fmt::format("models[{}]: ", id), l.context_window, l.max_output_tokens));
  }
  for (const auto& [name, raw] : routes) {
    const std::string prefix = fmt::format("routes[{}]: ", name);
    const config::Route* own = cfg.FindRoute(name);
    // An override left behind by a removed route fails the whole section, which is why
    // WithoutRouteOverride exists to drop it.
    if (!own) return invalid(prefix + "route does not exist");
    ZUVO_ASSIGN_OR_RETURN(Override o, checkOverride(prefix, raw, policy));
    ZUVO_TRY(validateFallbacks(prefix, o.fallbacks, name, *own, cfg));
  }
  const auto alias_routes = AliasRoutes(cfg);
  for (const auto& [name, raw] : aliases) {
    const std::string prefix = fmt::format("aliases[{}]: ", name);
    auto it = alias_routes.find(name);
    if (it == alias_routes.end()) return invalid(prefix + "alias does not exist");
    ZUVO_ASSIGN_OR_RETURN(Override o, checkOverride(prefix, raw, policy));
    // An alias whose route is not in the configuration has no protocols to compare, so its
    // fallbacks are not checked.
    if (const config::Route* own = cfg.FindRoute(it->second)) {
      ZUVO_TRY(validateFallbacks(prefix, o.fallbacks, it->second, *own, cfg));
    }
  }
  return {};
}

std::pair<std::string, std::string> SplitFallback(std::string_view entry) {
  std::string_view e = text::TrimSpace(entry);
  // Cutting at the first colon keeps model names that contain colons whole: "backup:llama:free"
  // gives "backup" and "llama:free". ":m" gives an empty route, which validateFallbacks refuses.
  size_t colon = e.find(':');
  if (colon == std::string_view::npos) return {std::string(e), std::string()};
  return {std::string(e.substr(0, colon)), std::string(e.substr(colon + 1))};
}

// Unlike applyOverride, any decode error rejects the override whole, so nothing half read reaches
// the checks.
Result<Override> StrictOverride(std::string_view raw, const Policy& base) {
  auto doc = json::Parse(raw);
  if (!doc) return Fail(doc.error());
  if (!doc->Root().IsObject()) return Fail(Code::kInvalid, "must be an object");
  Override o;
  o.policy = base;
  Decoder d(true);
  std::vector<Decoder::Field> fields = policyFields(d, &o.policy);
  fields.push_back({"fallbacks", [&](json::Value x) { d.Strings(x, &o.fallbacks); }});
  fields.push_back({"context_window", [&](json::Value x) { d.Int(x, &o.context_window); }});
  fields.push_back({"max_output_tokens", [&](json::Value x) { d.Int(x, &o.max_output_tokens); }});
  d.Object(doc->Root(), "resilience.Override", "Override", fields);
  ZUVO_TRY(d.status());
  return o;
}

std::map<std::string, std::string, std::less<>> AliasRoutes(const config::Config& cfg) {
  std::map<std::string, std::string, std::less<>> out;
  config::RawSection raw = cfg.Section("router");
  if (!raw) return out;
  auto doc = json::Parse(*raw);
  if (!doc) return out;
  // Lenient because only the aliases member is read here; a strict decoder would record an error
  // for each other member of the section.
  Decoder d(false);
  json::Value aliases;
  const Decoder::Field root_fields[] = {{"aliases", [&](json::Value x) { aliases = x; }}};
  d.Object(doc->Root(), "router.Settings", "Settings", root_fields);
  if (!aliases.IsArray()) return out;
  for (json::Value item : aliases.Items()) {
    // Fresh for each item, so a missing or mistyped member leaves an empty string instead of the
    // previous alias's value.
    std::string name, route;
    const Decoder::Field fields[] = {
        {"name", [&](json::Value x) { d.String(x, &name); }},
        {"route", [&](json::Value x) { d.String(x, &route); }},
    };
    d.Object(item, "router.Alias", "Alias", fields);
    out[name] = route;
  }
  return out;
}

std::vector<std::string> FallbackUsers(const Settings& s, std::string_view route) {
  auto names = [&](std::string_view raw) {
    // StrictOverride needs a base policy, but only the fallbacks are used, so the choice of base
    // does not affect the answer.
    auto o = StrictOverride(raw, s.policy);
    if (!o) return false;
    return std::any_of(o->fallbacks.begin(), o->fallbacks.end(),
                       [&](const std::string& e) { return SplitFallback(e).first == route; });
  };
  std::vector<std::string> out;
  for (const auto& [name, raw] : s.routes) {
    if (name != route && names(raw)) out.push_back("recovery of route " + name);
  }
  for (const auto& [name, raw] : s.aliases) {
    // No alias is skipped, not even one that leads to this route: its override is stored under the
    // alias's name and stays when the route goes.
    if (names(raw)) out.push_back("recovery of alias " + name);
  }
  return out;
}

std::optional<std::string> WithoutRouteOverride(const config::Config& cfg, std::string_view route) {
  config::RawSection raw = cfg.Section(kSectionName);
  if (!raw) return std::nullopt;
  auto [s, ok] = Parse(*raw);
  // Parse hands back the defaults on an error, so writing s here would replace the unreadable
  // section with defaults.
  if (!ok) return std::nullopt;
  auto it = s.routes.find(route);
  if (it == s.routes.end()) return std::nullopt;
  s.routes.erase(it);
  std::string out;
  json::Writer w(&out);
  // Writes the whole section anew: defaults for absent keys become explicit, and members the
  // decoder did not know are gone.
  s.WriteJSON(w);
  if (!w.status()) return std::nullopt;
  return out;
}

}  // namespace zuvo::resilience
