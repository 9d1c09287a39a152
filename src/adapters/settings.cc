/*
 * Turns the two adapter base URLs between stored JSON, request bodies and plain values. Reading is
 * lenient: EffectiveSettings takes the stored section through ParseSettings and then fills the
 * gaps with defaults. New values meet strict rules instead, in DecodeSettingsBody for their types
 * and in CleanSettings for their form.
 */
#include "adapters/settings.h"

#include <string>
#include <utility>

#include "base/http/url_parse.h"
#include "base/json/json.h"

namespace zuvo::adapters {

namespace {

// Writer, lenient reader and strict decoder share these names; changing one would make sections
// already stored read as empty.
constexpr std::string_view kOpenAIKey = "openai_base_url";
constexpr std::string_view kChatGPTKey = "chatgpt_base_url";

}  // namespace

Settings Settings::WithDefaults() const {
  Settings s = *this;
  // Filled in on a copy, so the stored form keeps its empty member and follows the default.
  if (s.openai_base_url.empty()) s.openai_base_url = std::string(kDefaultOpenAIBaseURL);
  if (s.chatgpt_base_url.empty()) s.chatgpt_base_url = std::string(kDefaultChatGPTBaseURL);
  return s;
}

std::string Settings::ToJSON() const {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key(kOpenAIKey);
  w.String(openai_base_url);
  w.Key(kChatGPTKey);
  w.String(chatgpt_base_url);
  w.EndObject();
  return out;
}

Settings ParseSettings(std::string_view raw) {
  Settings s;
  auto doc = json::Parse(raw);
  // Unreadable text counts as no settings, so a damaged section falls back to the defaults.
  if (!doc) return s;
  json::Value root = doc->Root();
  if (!root.IsObject()) return s;
  // Member by member, as a lenient struct decode goes: a value of the wrong type is skipped
  // and leaves what an earlier member set.
  for (const json::Member& m : root.Members()) {
    if (!m.value.IsString()) continue;
    if (json::FoldEqual(m.key, kOpenAIKey)) {
      s.openai_base_url = std::string(m.value.Str());
    } else if (json::FoldEqual(m.key, kChatGPTKey)) {
      s.chatgpt_base_url = std::string(m.value.Str());
    }
  }
  return s;
}

Settings StoredSettings(const config::Config& cfg) {
  config::RawSection raw = cfg.Section(kSectionName);
  return raw ? ParseSettings(*raw) : Settings{};
}

Settings EffectiveSettings(const config::Config& cfg) { return StoredSettings(cfg).WithDefaults(); }

Result<Settings> DecodeSettingsBody(std::string_view body) {
  ZUVO_ASSIGN_OR_RETURN(json::Document doc, json::ParseFirst(body));
  Settings s;
  json::ObjectDecoder d(doc.Root());
  d.Field(kOpenAIKey, &s.openai_base_url).Field(kChatGPTKey, &s.chatgpt_base_url);
  ZUVO_TRY(d.Finish());
  return s;
}

Result<void> CheckBaseURL(std::string_view value) {
  if (value.empty()) return {};
  // ParseURL lower-cases the scheme, so "HTTPS://" passes too.
  if (!url::IsHTTPBaseURL(value)) {
    return Failf(Code::kInvalid, "not an http(s) URL: {}", value);
  }
  return {};
}

Result<Settings> CleanSettings(Settings s) {
  ZUVO_TRY(CheckBaseURL(s.openai_base_url));
  ZUVO_TRY(CheckBaseURL(s.chatgpt_base_url));
  // The trimmed view points into the member being replaced, so it is copied into a new string
  // first.
  s.openai_base_url = std::string(TrimTrailingSlashes(s.openai_base_url));
  s.chatgpt_base_url = std::string(TrimTrailingSlashes(s.chatgpt_base_url));
  return s;
}

std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  // Still a view of the caller's characters; a text of slashes alone ends up empty.
  return s;
}

}  // namespace zuvo::adapters
