// The adapter settings: the configuration section "adapters", which names the two built-in
// OpenAI upstreams (the public OpenAI API and the ChatGPT backend), read over their defaults,
// and the checks a new section passes before it is stored.
//
// Every type here is a plain value and every function is pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/config.h"

namespace zuvo::adapters {

// The name of the configuration section.
inline constexpr std::string_view kSectionName = "adapters";

// The built-in upstreams: the public API (with its /v1 path) and the ChatGPT backend for Codex.
inline constexpr std::string_view kDefaultOpenAIBaseURL = "https://api.openai.com/v1";
inline constexpr std::string_view kDefaultChatGPTBaseURL = "https://chatgpt.com/backend-api/codex";

// Upstream names; they become the record's route when a built-in upstream serves a call.
inline constexpr std::string_view kOpenAIUpstream = "openai";
inline constexpr std::string_view kChatGPTUpstream = "chatgpt";

// Largest body PUT /api/adapters reads.
inline constexpr int64_t kMaxSettingsBodyBytes = 64 * 1024;

// The section, members in the order they are written. An empty member means its default.
struct Settings {
  std::string openai_base_url;
  std::string chatgpt_base_url;

  // Each empty member replaced by its built-in default.
  Settings WithDefaults() const;
  // {"openai_base_url":…,"chatgpt_base_url":…}: compact, both members always, `<>&` escaped.
  std::string ToJSON() const;

  bool operator==(const Settings&) const = default;
};

// The section as stored, without defaults: a missing section, one that is not a JSON object,
// and a member that is absent, null or not a text all leave that member empty. Member names
// match in any letter case; of repeated members the last text wins.
Settings ParseSettings(std::string_view raw);
// The stored section of `cfg` (ParseSettings of its raw text; empty members when none).
Settings StoredSettings(const config::Config& cfg);
// The effective settings of `cfg`: StoredSettings with defaults.
Settings EffectiveSettings(const config::Config& cfg);

// Decodes a PUT body: the first JSON value of `body` must be an object (or null); unknown
// members are ignored and a member not sent stays empty. Errors carry the decoder's text
// ("EOF" for an empty body).
Result<Settings> DecodeSettingsBody(std::string_view body);

// Empty, or an http or https URL (scheme in any case) with a host; else kInvalid
// "not an http(s) URL: <value as sent>".
Result<void> CheckBaseURL(std::string_view value);
// Checks openai_base_url, then chatgpt_base_url (the first failure is returned), and on
// success removes every trailing '/' from both.
Result<Settings> CleanSettings(Settings s);

// `s` without its trailing '/' characters.
std::string_view TrimTrailingSlashes(std::string_view s);

}  // namespace zuvo::adapters
