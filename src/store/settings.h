// The storage settings (the configuration's section "storage") and their duration type.
//
// Nothing caches them: callers read them afresh from the section on every use. Everything here
// is a value type or a pure function, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/result.h"
#include "base/text.h"
#include "config/config.h"

namespace zuvo::store {

inline constexpr int64_t kMinAge = text::kHour;
inline constexpr int64_t kMinTotalBytes = 64ll << 20;
inline constexpr int64_t kDefaultTotalBytes = 2ll << 30;

inline constexpr std::string_view kBodiesFull = "full";
inline constexpr std::string_view kBodiesErrorsOnly = "errors_only";
inline constexpr std::string_view kBodiesNone = "none";

// A signed count of nanoseconds. Text form: "0", whole days "14d", whole hours "36h", whole
// minutes "90m", else the general form ("1m30s"). JSON form: that text as a string; read from
// such a text (also "1d12h", "1.5d") or from a number of seconds.
struct Duration {
  int64_t ns = 0;

  std::string String() const { return text::FormatSettingDuration(ns); }
  bool operator==(const Duration&) const = default;
  auto operator<=>(const Duration&) const = default;
};

// Errors: `invalid duration "<text>"` for a bad day count (digits with an optional fraction,
// at most 36500), `invalid duration "<part>" (use e.g. "14d", "36h")` for a bad or negative
// general part, "duration out of range" when the total leaves int64.
Result<Duration> ParseDuration(std::string_view s);
void Write(json::Writer& w, const Duration& d);
// A JSON string goes through ParseDuration; a number is seconds (0 to 9223372036.854775807,
// else "duration out of range"); anything else fails with
// `duration must be a string like "14d" or a number of seconds`.
Result<Duration> DurationFromJSON(json::Value v);

struct Settings {
  Duration detail_max_age{14 * text::kDay};      // 0 keeps record files forever
  Duration summary_max_age{90 * text::kDay};     // 0 keeps summaries forever
  int64_t max_total_bytes = kDefaultTotalBytes;  // 0: no cap
  std::string bodies{kBodiesFull};
  Duration conversation_ttl{7 * text::kDay};

  bool operator==(const Settings&) const = default;
};

// The same five keys, each optional: absent or null leaves the setting as it is.
struct SettingsPatch {
  std::optional<Duration> detail_max_age;
  std::optional<Duration> summary_max_age;
  std::optional<int64_t> max_total_bytes;
  std::optional<std::string> bodies;
  std::optional<Duration> conversation_ttl;
};

Settings DefaultSettings();

// Reads a patch from a JSON object (names matched case-insensitively). With disallow_unknown
// an unknown member fails (`json: unknown field "x"`); duration errors come through unchanged.
Result<SettingsPatch> DecodeSettingsPatch(json::Value v, bool disallow_unknown = false);

// `base` with the patch laid over it, or the first validation error in the order
// detail_max_age, summary_max_age, max_total_bytes, bodies, conversation_ttl.
Result<Settings> Apply(const Settings& base, const SettingsPatch& patch);

// The name of the configuration section that holds the storage settings.
inline constexpr std::string_view kSectionName = "storage";

// The effective settings of a configuration (its section "storage"). Never fails.
Settings SettingsFrom(const config::Config& cfg);
// The body policy in force: "none" whenever log_bodies is off.
std::string EffectiveBodies(const config::Config& cfg);

// The effective settings of a raw "storage" section: the defaults when it is absent, empty,
// does not decode or holds any invalid value (then all five fall back). Never fails.
Settings SettingsFromSection(std::string_view section);

// The body policy in force: the section's `bodies` when log_bodies is on, else "none".
std::string EffectiveBodies(bool log_bodies, std::string_view section);

// Removes from `d` the bodies `bodies` does not keep: "full" keeps all; "errors_only" keeps all
// of a failed request (status >= 400 or an error) and otherwise only a request body that the
// `keep_body` flag (SaveOptions::keep_body) holds; "none" and any other text drop all three.
struct Detail;
void ApplyBodies(Detail* d, std::string_view bodies, bool keep_body);

// Whether what is kept of a request under the body policy `bodies` may hold text taken from its
// prompt beside the bodies: previews, descriptions, a conversation's goal. "full" and
// "errors_only" may; under "none" and any other text nothing of the prompt is kept, since a user
// who turned bodies off expects no prompt text kept anywhere. Names, kinds, keys and sizes are
// not the prompt's text.
inline bool KeepsPromptText(std::string_view bodies) {
  return bodies == kBodiesFull || bodies == kBodiesErrorsOnly;
}

// All five members, in order.
void Write(json::Writer& w, const Settings& s);
// The same members inside an object the caller opened (the settings view adds its own).
void WriteMembers(json::Writer& w, const Settings& s);

}  // namespace zuvo::store
