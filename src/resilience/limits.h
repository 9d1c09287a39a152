// Model limits: how large a model's context window is and how many tokens it may write, from
// the OpenRouter model catalogue (cached on disk, refreshed in the background), a builtin table
// of Anthropic and OpenAI models, and limits learned from providers' error messages.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/http/http_client.h"
#include "base/json/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"

namespace zuvo::resilience {

// A model's context window and output maximum (0: unknown) and where they come from.
struct Limits {
  int64_t context_window = 0;
  int64_t max_output_tokens = 0;
  std::string source;

  bool Known() const { return context_window > 0 || max_output_tokens > 0; }
  // {"context_window":..,"max_output_tokens":..,"source":..}, each omitted when 0 or empty.
  void WriteJSON(json::Writer& w) const;
  // Reads those members (others ignored); a type mismatch fails.
  static Result<Limits> FromJSON(json::Value v);
};

// The date the builtin table was last checked against the providers' documentation.
inline constexpr std::string_view kBuiltinAsOf = "2026-09";
// OpenRouter's public model list.
inline constexpr std::string_view kOpenRouterModelsURL = "https://openrouter.ai/api/v1/models";
// The cache of the model list in the registry's directory.
inline constexpr std::string_view kCatalogFile = "openrouter-models.json";
inline constexpr std::chrono::seconds kCatalogTimeout{30};
inline constexpr int64_t kMaxCatalogBytes = 64LL << 20;
inline constexpr int64_t kDefaultCatalogTTLNs = 24 * 3600LL * 1000 * 1000 * 1000;
// How long a limit learned from an error message counts.
inline constexpr int64_t kLearnedWindowNs = 24 * 3600LL * 1000 * 1000 * 1000;
// How often the refresh loop checks whether the catalogue is stale.
inline constexpr std::chrono::hours kCatalogCheckPeriod{1};

// Model id -> limits.
using Catalog = std::map<std::string, Limits, std::less<>>;

// The limits of one model as the registry knows them.
struct LookupResult {
  int64_t window = 0;
  int64_t max_output = 0;
  std::string source;  // "openrouter", "builtin", "learned" or "" when nothing is known
};

// The registry as the administration routes show it.
struct CatalogStatus {
  std::string url;
  int64_t models = 0;
  std::optional<Time> fetched_at;  // none without a catalogue
  bool stale = true;
  std::string last_error;
  int64_t learned = 0;  // expired entries included

  // url, models, fetched_at (RFC 3339 with fraction, or null), stale, last_error (omitted when
  // empty), learned.
  void WriteJSON(json::Writer& w) const;
};

struct RegistryOptions {
  std::string url = std::string(kOpenRouterModelsURL);
  // Times the catalogue and the learned limits; must outlive the registry.
  const Clock* clock = &SystemClock();
};

// Thread-safe: one reader-writer lock guards the state. Lookup and Status take it for reading,
// Learn, SetTTL and Refresh for writing; the catalogue download runs outside the lock.
class Registry {
 public:
  // `dir` is the registry's directory (<home>/resilience); the cached catalogue is loaded from
  // it. A missing cache is silently no catalogue; an unreadable one is logged and ignored.
  explicit Registry(std::string dir, RegistryOptions options = {});
  // Stops the refresh loop and waits for it.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The age after which the catalogue is stale; below 1 ns is ignored.
  void SetTTL(int64_t ns);
  // Starts the refresh loop: a check at once and then every hour, refreshing a stale catalogue,
  // until `ctx` ends or the registry is destroyed. A second call does nothing.
  void Start(const ContextPtr& ctx);
  // Downloads the model list and replaces the catalogue and its cache file. Single-flight: while
  // another refresh runs, returns at once with no error. On failure the catalogue in use stays
  // and the error's text becomes the status's last error.
  Result<void> Refresh(const ContextPtr& ctx);
  // Remembers limits a provider named for `model` for 24 hours: within that time a number only
  // ever goes down (a number not above 0 changes nothing).
  void Learn(std::string_view model, int64_t window, int64_t max_output);
  // The catalogue (for OpenRouter routes), else the builtin table, each lowered by a learned
  // limit.
  LookupResult Lookup(std::string_view model, bool open_router, bool beta1m) const;
  CatalogStatus Status() const;

  std::string CachePath() const;

 private:
  struct LearnedEntry {
    Limits limits;
    Time at;
  };

  void loadCache();
  bool staleLocked() const REQUIRES_SHARED(mu_);
  Result<Catalog> fetch(const ContextPtr& ctx);
  Result<void> saveLocked() const REQUIRES_SHARED(mu_);
  void loop(ContextPtr ctx) noexcept;

  const std::string dir_;
  const std::string url_;
  const Clock& clock_;
  http::Client client_;

  mutable RWLock mu_{RWLock::kPreferReaders};  // as std::shared_mutex
  Catalog catalog_ GUARDED_BY(mu_);
  Time fetched_at_ GUARDED_BY(mu_);  // zero without a catalogue
  std::string last_err_ GUARDED_BY(mu_);
  std::map<std::string, LearnedEntry, std::less<>> learned_ GUARDED_BY(mu_);
  int64_t ttl_ GUARDED_BY(mu_) = kDefaultCatalogTTLNs;
  bool fetching_ GUARDED_BY(mu_) = false;

  Mutex loop_mu_;
  CancelFunc stop_loop_ GUARDED_BY(loop_mu_);
  std::thread loop_ GUARDED_BY(loop_mu_);
};

// The builtin table's limits for `model` ("claude-sonnet-4-5-20250929", "openai/gpt-4o"), with
// the one-million-token window when `beta1m` and the model has one; nullopt when no row fits.
std::optional<Limits> BuiltinLimits(std::string_view model, bool beta1m);

}  // namespace zuvo::resilience
