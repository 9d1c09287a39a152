// The section "decisions" of the configuration: named decision backends, the default backend, the
// model-to-backend table, sampled mirroring and the logging of the gateway's own selector calls;
// the implicit backend "economy" made from the top-level selector; the choice of a backend for a
// requested model; and the selector endpoint a routing rule asks a backend through.
//
// Nothing is cached: every reader parses the section again from the configuration copy it is
// given. Everything here is a value type or a pure function, safe on any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/config.h"

namespace zuvo::decisions {

inline constexpr std::string_view kSection = "decisions";
// The implicit backend made from the top-level selector; no configured backend may bear it.
inline constexpr std::string_view kEconomy = "economy";
inline constexpr std::string_view kAuthKey = "key";
inline constexpr std::string_view kAuthPassthrough = "passthrough";
inline constexpr std::string_view kProviderQuenfold = "quenfold";
inline constexpr std::string_view kProviderOpenZuvo = "open-zuvo";
// Default models of a backend that no exact model entry names.
inline constexpr std::string_view kQuenfoldDefaultModel = "qox-latest";
inline constexpr std::string_view kOpenZuvoDefaultModel = "Open-ZUVO-text";

struct Backend {
  std::string base_url{};
  std::string token{};      // omitted when empty
  std::string token_env{};  // omitted when empty; a set, non-empty variable wins over token
  std::string auth{};       // "key" or "passthrough"
  std::string provider{};   // omitted when empty

  // The variable named by token_env when set and non-empty, else token.
  std::string ResolvedToken() const;
  // provider when set; else "quenfold" for the maker's hosted endpoint; else "open-zuvo".
  std::string ProviderName() const;
  bool operator==(const Backend&) const = default;
};

struct Mirror {
  std::string backend{};
  double sample_rate = 0;
  std::string model{};  // omitted when empty

  bool operator==(const Mirror&) const = default;
};

struct Settings {
  std::map<std::string, Backend> backends;
  std::string default_backend;                // "" means economy
  std::map<std::string, std::string> models;  // exact name or "prefix*" -> backend name
  std::optional<Mirror> mirror;
  std::optional<bool> log_internal;

  // The first failure of the checks, worded as the settings route answers it (kInvalid).
  Result<void> Validate() const;
  // log_internal present and true.
  bool LogInternal() const { return log_internal.value_or(false); }
  bool operator==(const Settings&) const = default;
};

// The backend chosen for a model. `name` and `reason` are set on failure too.
struct Resolution {
  std::string name;
  std::string reason;
  Backend backend;
  std::optional<Error> error;
};

// The section parsed and validated; an absent or empty section gives the defaults. A failure
// reads "decisions config: <cause>".
Result<Settings> SettingsFrom(const config::Config& cfg);
Result<Settings> ParseSettings(std::string_view raw);
// The compact JSON stored as the section.
std::string EncodeSettings(const Settings& s);

// The implicit backend of the configuration as it now stands.
Backend Economy(const config::Config& cfg);
// The backend for `model`: an exact model entry, else the longest matching prefix entry, else
// the default backend.
Resolution Resolve(const Settings& s, std::string_view model, const config::Config& cfg);
// "economy", then the configured backends in ascending order (only "economy" when the section
// cannot be read).
std::vector<std::string> BackendNames(const config::Config& cfg);

// The endpoint a routing rule's selector client is made from, and the backend's provider.
struct SelectorEndpoint {
  config::Selector selector;
  std::string provider;
};
Result<SelectorEndpoint> SelectorFor(std::string_view backend, std::string_view model,
                                     const config::Config& cfg);
// Whether a decision rule may name the backend ("" and "economy" always may).
Result<void> CheckBackend(std::string_view backend, const config::Config& cfg);

// ---- The settings routes ----

// The answer of GET and PUT /api/decisions/settings; `error` left out when empty.
std::string SettingsViewJSON(const Settings& s, const config::Config& cfg, std::string_view error);
// A PUT body (unknown members refused) merged over the stored settings; kInvalid
// "invalid JSON: ..." when the body does not decode.
Result<Settings> MergeSettingsInput(std::string_view body, const Settings& stored);

}  // namespace zuvo::decisions
