// The section "prune" of the configuration: the stored record (every key optional), the three
// presets, the resolved record a pass works with, and how a stored record is read, checked,
// resolved and adapted to one request.
//
// Everything here is a plain value or a pure function, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/result.h"
#include "pricing/pricing.h"

namespace zuvo::prune {

inline constexpr std::string_view kSection = "prune";
inline constexpr std::string_view kModeShadow = "shadow";
inline constexpr std::string_view kModeEnforce = "enforce";
inline constexpr std::string_view kProfileAuto = "auto";
inline constexpr std::string_view kProfileAgent = "agent";
inline constexpr std::string_view kProfileChat = "chat";
inline constexpr int64_t kDefaultSelectorTimeoutMs = 3000;
inline constexpr int64_t kMaxSelectorTimeoutMs = 30000;

extern const std::string_view kDefaultCriteria;
extern const std::string_view kChatCriteria;

// The stored section. Absent members stay unset; an empty text, list or map counts as absent.
struct Settings {
  std::optional<bool> enabled;
  std::string mode;
  std::string preset;
  std::optional<bool> keep_errors;
  std::optional<bool> keep_edits;
  std::optional<bool> drop_superseded_reads;
  std::optional<int64_t> keep_last_n_turns;
  std::optional<int64_t> min_block_tokens;
  std::optional<bool> always_keep_user_text;
  std::optional<double> keep_threshold;
  std::string criteria;
  std::optional<bool> prune_tools;
  std::optional<bool> prune_system;
  std::optional<bool> prune_conversation_text;
  std::optional<int64_t> goal_turns;
  std::string profile;
  std::optional<int64_t> epoch_tokens;
  std::optional<int64_t> floor_tokens;
  std::optional<int64_t> selector_timeout_ms;
  std::vector<std::string> edit_tools;
  std::vector<std::string> read_tools;
  pricing::PriceTable prices;  // keys as stored
};

// Every key resolved, in the stored record's order.
struct Effective {
  bool enabled = true;
  std::string mode{kModeShadow};
  std::string preset;
  bool keep_errors = false;
  bool keep_edits = false;
  bool drop_superseded_reads = false;
  int64_t keep_last_n_turns = 0;
  int64_t min_block_tokens = 0;
  bool always_keep_user_text = false;
  double keep_threshold = 0;
  std::string criteria;
  bool prune_tools = false;
  bool prune_system = false;
  bool prune_conversation_text = false;
  int64_t goal_turns = 2;
  std::string profile{kProfileAuto};
  int64_t epoch_tokens = 0;
  int64_t floor_tokens = 0;
  int64_t selector_timeout_ms = kDefaultSelectorTimeoutMs;
  std::vector<std::string> edit_tools;
  std::vector<std::string> read_tools;
  pricing::PriceTable prices;  // the whole merged table
};

struct Preset {
  std::string_view name;
  std::string_view description;
  bool keep_errors;
  bool keep_edits;
  bool drop_superseded_reads;
  int64_t keep_last_n_turns;
  int64_t min_block_tokens;
  bool always_keep_user_text;
  double keep_threshold;
  int64_t epoch_tokens;
  int64_t floor_tokens;
};

// conservative, balanced, aggressive.
std::span<const Preset> Presets();
// Exact, case-sensitive; null when no preset has the name.
const Preset* FindPreset(std::string_view name);

// "" and "null" give all absent; unknown members are ignored; a decoding failure is returned.
Result<Settings> ParseSettings(std::string_view raw);
// The same over a decoded value (a missing or null value gives all absent).
Result<Settings> SettingsFromJSON(json::Value v);
// The first problem (kInvalid), in the fixed order of checks.
Result<void> Validate(const Settings& s);
Effective Resolve(const Settings& s);
// Whether a request reads the "auto" profile as an agent's: an agent client's, or any in
// Anthropic Messages.
bool AgentRequest(std::string_view client_kind, std::string_view protocol);
// The resolved record adapted to an agent's request (`agent`) or to any other.
Effective ForProfile(const Settings& s, Effective e, bool agent);
// The resolved record adapted to a request's client kind and protocol.
Effective ForRequest(const Settings& s, Effective e, std::string_view client_kind,
                     std::string_view protocol);

// JSON forms, members in order; Settings writes only its present members.
void WriteSettings(json::Writer& w, const Settings& s);
void WriteEffective(json::Writer& w, const Effective& e);
void WritePreset(json::Writer& w, const Preset& p);
void WritePrices(json::Writer& w, const pricing::PriceTable& t);

}  // namespace zuvo::prune
