/*
 * Turns stored JSON into the pruning configuration used for a request. Parsing yields a sparse
 * Settings, in which absent fields stay unset. Validate checks the ranges, and Resolve lays the
 * set fields over a preset and the built-in defaults to give an Effective. ForProfile then adjusts
 * that result for agent or chat traffic and needs the original Settings beside it to tell chosen
 * values from defaults. Parsing does not call Validate, so callers run it as a separate step. The
 * writers at the end turn these structures back into JSON.
 */
#include "prune/settings.h"

#include <array>

#include "base/text.h"

namespace zuvo::prune {

// Adjacent literals are joined by the compiler, so each piece needs its trailing space to keep
// words apart. Resolve uses this text when the settings give no criteria.
const std::string_view kDefaultCriteria =
    "A coding agent is working on the goal. Below is one block from earlier in its context. "
    "Will the agent still need this block's content to finish the goal? Answer yes if it holds "
    "code, errors, requirements or facts the agent will refer to again; no if it is stale, "
    "irrelevant or already acted on.";
// Replaces the default criteria for the chat profile, where relevance is judged against the
// current question and not a longer-running goal.
const std::string_view kChatCriteria =
    "An assistant is answering the user's current question. Below is one document or message "
    "from earlier in the conversation. Does answering the CURRENT question require this "
    "content? Answer yes only if it contains facts needed for the current question; no if it "
    "was about an earlier, already answered topic.";

namespace {

// The initialisers are positional and must follow the declaration order of Preset; swapping two
// neighbours of the same type would still compile. Resolve dereferences the "balanced" entry
// without a null check, so that name has to stay in the table.
constexpr std::array<Preset, 3> kPresets{{
    {"conservative", "Only drops what is clearly noise. Few, large epochs.", true, true, true, 8,
     800, true, 0.1, 30000, 60000},
    {"balanced", "Drops stale tool output the goal no longer needs.", true, true, true, 4, 400,
     true, 0.25, 20000, 30000},
    {"aggressive", "Keeps only what the selector is fairly sure about. Relies on recall.", false,
     false, true, 2, 200, false, 0.4, 10000, 20000},
}};

// The list is built once, on the first call, and Resolve copies it, so overrides for one Effective
// never alter the shared default.
const std::vector<std::string>& defaultEditTools() {
  static const std::vector<std::string> v{
      "Edit", "Write", "MultiEdit", "NotebookEdit", "apply_patch", "str_replace_based_edit_tool"};
  return v;
}
const std::vector<std::string>& defaultReadTools() {
  static const std::vector<std::string> v{"Read", "read_file", "view"};
  return v;
}

// Criteria made only of whitespace count as not given, both in Resolve and in ForProfile.
bool blank(std::string_view s) { return text::TrimSpace(s).empty(); }

Result<void> decodePrice(json::Value v, pricing::Price* p) {
  json::ObjectDecoder d(v);
  d.Field("input", &p->input)
      .Field("output", &p->output)
      .Field("cache_read", &p->cache_read)
      .Field("cache_write", &p->cache_write);
  return d.Finish();
}

}  // namespace

std::span<const Preset> Presets() { return kPresets; }

// Matches the exact name, including case, and returns a pointer into the static table, so the
// caller never frees it. An empty or unknown name gives nullptr.
const Preset* FindPreset(std::string_view name) {
  for (const Preset& p : kPresets) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Only decodes: a value that fits its type but is out of range gets through here and is caught by
// Validate.
Result<Settings> SettingsFromJSON(json::Value v) {
  Settings s;
  json::ObjectDecoder d(v);
  d.Field("enabled", &s.enabled)
      .Field("mode", &s.mode)
      .Field("preset", &s.preset)
      .Field("keep_errors", &s.keep_errors)
      .Field("keep_edits", &s.keep_edits)
      .Field("drop_superseded_reads", &s.drop_superseded_reads)
      .Field("keep_last_n_turns", &s.keep_last_n_turns)
      .Field("min_block_tokens", &s.min_block_tokens)
      .Field("always_keep_user_text", &s.always_keep_user_text)
      .Field("keep_threshold", &s.keep_threshold)
      .Field("criteria", &s.criteria)
      .Field("prune_tools", &s.prune_tools)
      .Field("prune_system", &s.prune_system)
      .Field("prune_conversation_text", &s.prune_conversation_text)
      .Field("goal_turns", &s.goal_turns)
      .Field("profile", &s.profile)
      .Field("epoch_tokens", &s.epoch_tokens)
      .Field("floor_tokens", &s.floor_tokens)
      .Field("selector_timeout_ms", &s.selector_timeout_ms)
      .Field("edit_tools", &s.edit_tools)
      .Field("read_tools", &s.read_tools)
      .Field("prices", [&s](json::Value m) -> Result<void> {
        // Price keys are arbitrary, so the object is walked by hand instead of binding fixed
        // names. The message copies the wording of Go's JSON decoder.
        if (!m.IsObject()) {
          return Fail(Code::kInvalid, std::string("json: cannot unmarshal ") +
                                          std::string(json::KindName(m.kind())) +
                                          " into Go struct field Settings.prices of type "
                                          "map[string]pricing.Price");
        }
        for (auto [key, pv] : m.Members()) {
          pricing::Price p;
          // A null price skips decoding but still stores a default-constructed entry under its
          // key. A malformed price ends the decoding with an error.
          if (!pv.IsNull()) ZUVO_TRY(decodePrice(pv, &p));
          s.prices[std::string(key)] = p;
        }
        return {};
      });
  ZUVO_TRY(d.Finish());
  return s;
}

Result<Settings> ParseSettings(std::string_view raw) {
  // Missing settings are not an error: they give a Settings with nothing set, which Resolve fills
  // from the defaults.
  if (raw.empty() || raw == "null") return Settings{};
  ZUVO_ASSIGN_OR_RETURN(json::Document doc, json::Parse(raw));
  // A null root can still get here, for example when spaces around it defeat the exact comparison
  // above.
  if (!doc.Root().IsObject() && !doc.Root().IsNull()) {
    return Fail(Code::kInvalid, "json: cannot unmarshal " +
                                    std::string(json::KindName(doc.Root().kind())) +
                                    " into Go value of type prune.Settings");
  }
  return SettingsFromJSON(doc.Root());
}

// Stops at the first failure, so the order of the checks decides which message is reported. Unset
// fields pass, because Resolve supplies their values.
Result<void> Validate(const Settings& s) {
  if (!s.mode.empty() && s.mode != kModeShadow && s.mode != kModeEnforce) {
    return Fail(Code::kInvalid, "mode must be \"shadow\" or \"enforce\"");
  }
  if (!s.preset.empty() && !FindPreset(s.preset)) {
    return Fail(Code::kInvalid, "unknown preset " + text::Quote(s.preset));
  }
  // The negated range test also rejects NaN, since comparisons with NaN are false. Both 0 and 1
  // are accepted, while 1.5 is refused.
  if (s.keep_threshold && !(*s.keep_threshold >= 0 && *s.keep_threshold <= 1)) {
    return Fail(Code::kInvalid, "keep_threshold must be between 0 and 1");
  }
  const std::pair<std::string_view, const std::optional<int64_t>*> counts[] = {
      {"keep_last_n_turns", &s.keep_last_n_turns},
      {"min_block_tokens", &s.min_block_tokens},
      {"epoch_tokens", &s.epoch_tokens},
      {"floor_tokens", &s.floor_tokens},
      {"selector_timeout_ms", &s.selector_timeout_ms},
  };
  for (const auto& [name, v] : counts) {
    // The first dereference reaches the optional inside Settings, the second its number. Zero is
    // allowed for these fields.
    if (*v && **v < 0) return Fail(Code::kInvalid, std::string(name) + " must not be negative");
  }
  if (!s.profile.empty() && s.profile != kProfileAuto && s.profile != kProfileAgent &&
      s.profile != kProfileChat) {
    return Fail(Code::kInvalid, "profile must be \"auto\", \"agent\" or \"chat\"");
  }
  if (s.goal_turns && (*s.goal_turns < 1 || *s.goal_turns > 5)) {
    return Fail(Code::kInvalid, "goal_turns must be between 1 and 5");
  }
  // The limit is spelled out in the message as well as held in the constant, so change both
  // together.
  if (s.selector_timeout_ms && *s.selector_timeout_ms > kMaxSelectorTimeoutMs) {
    return Fail(Code::kInvalid,
                "selector_timeout_ms must be at most 30000: the agent waits for it");
  }
  return {};
}

// Works in two layers: preset and built-in values first, then each field that is set. With preset
// "aggressive", an unset keep_threshold resolves to 0.4, while an explicit 0.3 wins.
Effective Resolve(const Settings& s) {
  const Preset* p = FindPreset(s.preset);
  Effective e;
  // The name must be settled together with the fallback below, so that the reported preset is the
  // one whose values are used.
  e.preset = p ? std::string(p->name) : "balanced";
  if (!p) p = FindPreset("balanced");
  e.criteria = std::string(kDefaultCriteria);
  e.keep_errors = p->keep_errors;
  e.keep_edits = p->keep_edits;
  e.drop_superseded_reads = p->drop_superseded_reads;
  e.keep_last_n_turns = p->keep_last_n_turns;
  e.min_block_tokens = p->min_block_tokens;
  e.always_keep_user_text = p->always_keep_user_text;
  e.keep_threshold = p->keep_threshold;
  e.epoch_tokens = p->epoch_tokens;
  e.floor_tokens = p->floor_tokens;
  e.edit_tools = defaultEditTools();
  e.read_tools = defaultReadTools();
  // Prices are merged with the built-in table, unlike the tool lists below, which replace their
  // defaults outright.
  e.prices = pricing::Merge(pricing::Builtin(), s.prices);

  // These tests ask whether a value is present, not whether it is true or nonzero, so an explicit
  // false or 0 still overrides the preset. Fields not assigned above keep the initial values of
  // Effective when unset.
  if (s.enabled) e.enabled = *s.enabled;
  if (!s.mode.empty()) e.mode = s.mode;
  if (s.keep_errors) e.keep_errors = *s.keep_errors;
  if (s.keep_edits) e.keep_edits = *s.keep_edits;
  if (s.drop_superseded_reads) e.drop_superseded_reads = *s.drop_superseded_reads;
  if (s.keep_last_n_turns) e.keep_last_n_turns = *s.keep_last_n_turns;
  if (s.min_block_tokens) e.min_block_tokens = *s.min_block_tokens;
  if (s.always_keep_user_text) e.always_keep_user_text = *s.always_keep_user_text;
  if (s.keep_threshold) e.keep_threshold = *s.keep_threshold;
  if (!blank(s.criteria)) e.criteria = s.criteria;
  if (s.prune_tools) e.prune_tools = *s.prune_tools;
  if (s.prune_system) e.prune_system = *s.prune_system;
  if (s.prune_conversation_text) e.prune_conversation_text = *s.prune_conversation_text;
  if (s.goal_turns) e.goal_turns = *s.goal_turns;
  // "auto" is left unresolved here because the choice depends on the request; ForProfile makes it.
  e.profile = s.profile.empty() ? std::string(kProfileAuto) : s.profile;
  if (s.epoch_tokens) e.epoch_tokens = *s.epoch_tokens;
  if (s.floor_tokens) e.floor_tokens = *s.floor_tokens;
  if (s.selector_timeout_ms) e.selector_timeout_ms = *s.selector_timeout_ms;
  // An empty list reads as unset and keeps the default names.
  if (!s.edit_tools.empty()) e.edit_tools = s.edit_tools;
  if (!s.read_tools.empty()) e.read_tools = s.read_tools;
  // Runs after the override, so an explicit 0 also selects the default timeout.
  if (e.selector_timeout_ms == 0) e.selector_timeout_ms = kDefaultSelectorTimeoutMs;
  return e;
}

// Either sign is enough: a request using the "anthropic-messages" protocol counts as an agent
// whatever its client kind.
bool AgentRequest(std::string_view client_kind, std::string_view protocol) {
  return client_kind == "agent" || protocol == "anthropic-messages";
}

Effective ForRequest(const Settings& s, Effective e, std::string_view client_kind,
                     std::string_view protocol) {
  return ForProfile(s, std::move(e), AgentRequest(client_kind, protocol));
}

// Takes its Effective by value, so one resolved configuration can be adapted for several requests.
// An explicit profile wins over the agent flag, which matters only for "auto" or an empty profile.
Effective ForProfile(const Settings& s, Effective e, bool agent) {
  if (e.profile.empty() || e.profile == kProfileAuto) {
    e.profile = agent ? std::string(kProfileAgent) : std::string(kProfileChat);
  }
  if (e.profile == kProfileChat) {
    // Looks at the Settings because Resolve has already filled in the criteria and possibly
    // goal_turns. For chat, an explicit goal_turns of 3 stays 3, while an unset one becomes 1.
    if (blank(s.criteria)) e.criteria = std::string(kChatCriteria);
    if (!s.goal_turns) e.goal_turns = 1;
  }
  return e;
}

void WritePrices(json::Writer& w, const pricing::PriceTable& t) {
  w.BeginObject();
  for (const auto& [k, p] : t) {
    w.Key(k);
    pricing::WritePrice(w, p);
  }
  w.EndObject();
}

namespace {
void strings(json::Writer& w, const std::vector<std::string>& v) {
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}
}  // namespace

// Writes only what is set, so defaults are not frozen into the stored form. The keys must match
// those read by SettingsFromJSON for a round trip to keep the values.
void WriteSettings(json::Writer& w, const Settings& s) {
  w.BeginObject();
  auto flag = [&w](std::string_view k, const std::optional<bool>& v) {
    // Presence decides, so an explicit false is written and survives being read back.
    if (v) {
      w.Key(k);
      w.Bool(*v);
    }
  };
  auto num = [&w](std::string_view k, const std::optional<int64_t>& v) {
    if (v) {
      w.Key(k);
      w.Int(*v);
    }
  };
  auto str = [&w](std::string_view k, const std::string& v) {
    if (!v.empty()) {
      w.Key(k);
      w.String(v);
    }
  };
  flag("enabled", s.enabled);
  str("mode", s.mode);
  str("preset", s.preset);
  flag("keep_errors", s.keep_errors);
  flag("keep_edits", s.keep_edits);
  flag("drop_superseded_reads", s.drop_superseded_reads);
  num("keep_last_n_turns", s.keep_last_n_turns);
  num("min_block_tokens", s.min_block_tokens);
  flag("always_keep_user_text", s.always_keep_user_text);
  if (s.keep_threshold) {
    w.Key("keep_threshold");
    w.Double(*s.keep_threshold);
  }
  str("criteria", s.criteria);
  flag("prune_tools", s.prune_tools);
  flag("prune_system", s.prune_system);
  flag("prune_conversation_text", s.prune_conversation_text);
  num("goal_turns", s.goal_turns);
  str("profile", s.profile);
  num("epoch_tokens", s.epoch_tokens);
  num("floor_tokens", s.floor_tokens);
  num("selector_timeout_ms", s.selector_timeout_ms);
  if (!s.edit_tools.empty()) {
    w.Key("edit_tools");
    strings(w, s.edit_tools);
  }
  if (!s.read_tools.empty()) {
    w.Key("read_tools");
    strings(w, s.read_tools);
  }
  if (!s.prices.empty()) {
    w.Key("prices");
    WritePrices(w, s.prices);
  }
  w.EndObject();
}

// Unlike WriteSettings, writes each field unconditionally, so readers see the values in force,
// including those that came from a preset or default.
void WriteEffective(json::Writer& w, const Effective& e) {
  w.BeginObject();
  w.Key("enabled");
  w.Bool(e.enabled);
  w.Key("mode");
  w.String(e.mode);
  w.Key("preset");
  w.String(e.preset);
  w.Key("keep_errors");
  w.Bool(e.keep_errors);
  w.Key("keep_edits");
  w.Bool(e.keep_edits);
  w.Key("drop_superseded_reads");
  w.Bool(e.drop_superseded_reads);
  w.Key("keep_last_n_turns");
  w.Int(e.keep_last_n_turns);
  w.Key("min_block_tokens");
  w.Int(e.min_block_tokens);
  w.Key("always_keep_user_text");
  w.Bool(e.always_keep_user_text);
  w.Key("keep_threshold");
  w.Double(e.keep_threshold);
  w.Key("criteria");
  w.String(e.criteria);
  w.Key("prune_tools");
  w.Bool(e.prune_tools);
  w.Key("prune_system");
  w.Bool(e.prune_system);
  w.Key("prune_conversation_text");
  w.Bool(e.prune_conversation_text);
  w.Key("goal_turns");
  w.Int(e.goal_turns);
  w.Key("profile");
  w.String(e.profile);
  w.Key("epoch_tokens");
  w.Int(e.epoch_tokens);
  w.Key("floor_tokens");
  w.Int(e.floor_tokens);
  w.Key("selector_timeout_ms");
  w.Int(e.selector_timeout_ms);
  w.Key("edit_tools");
  strings(w, e.edit_tools);
  w.Key("read_tools");
  strings(w, e.read_tools);
  w.Key("prices");
  WritePrices(w, e.prices);
  w.EndObject();
}

void WritePreset(json::Writer& w, const Preset& p) {
  w.BeginObject();
  w.Key("name");
  w.String(p.name);
  w.Key("description");
  w.String(p.description);
  w.Key("keep_errors");
  w.Bool(p.keep_errors);
  w.Key("keep_edits");
  w.Bool(p.keep_edits);
  w.Key("drop_superseded_reads");
  w.Bool(p.drop_superseded_reads);
  w.Key("keep_last_n_turns");
  w.Int(p.keep_last_n_turns);
  w.Key("min_block_tokens");
  w.Int(p.min_block_tokens);
  w.Key("always_keep_user_text");
  w.Bool(p.always_keep_user_text);
  w.Key("keep_threshold");
  w.Double(p.keep_threshold);
  w.Key("epoch_tokens");
  w.Int(p.epoch_tokens);
  w.Key("floor_tokens");
  w.Int(p.floor_tokens);
  w.EndObject();
}

}  // namespace zuvo::prune
