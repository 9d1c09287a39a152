// The gateway's configuration: the document in config.json, its one guarded holder (Store),
// the defaults of a fresh installation, and the provider and model-vendor classifiers that
// label every request.
//
// Threads: Config, Route and Selector are plain values; a Store may be used from any number of
// threads at once. Every free function is thread-safe.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"

namespace zuvo::config {

// Wire protocols a route can speak.
inline constexpr std::string_view kProtocolAnthropicMessages = "anthropic-messages";
inline constexpr std::string_view kProtocolOpenAIChat = "openai-chat";
inline constexpr std::string_view kProtocolOpenAIResponses = "openai-responses";
inline constexpr std::string_view kProtocolQuillmark = "quillmark";

// The one route kind that speaks the OpenAI protocols; every other kind speaks Anthropic.
inline constexpr std::string_view kKindOpenAI = "openai";
inline constexpr std::string_view kAuthPassthrough = "passthrough";
inline constexpr std::string_view kAuthKey = "key";

inline constexpr std::string_view kAnthropicBaseURL = "https://api.anthropic.com";
inline constexpr std::string_view kOpenRouterBaseURL = "https://openrouter.ai/api";
inline constexpr std::string_view kQoxBaseURL = "https://api.quenfold.com";

inline constexpr std::string_view kHomeEnv = "ZUVO_GATEWAY_HOME";
inline constexpr std::string_view kHomeDirName = ".zuvo-gateway";
inline constexpr std::string_view kFileName = "config.json";

// Header names sorted by byte value, so std::map order is the order config.json lists them.
using Headers = std::map<std::string, std::string, std::less<>>;

// One upstream.
struct Route {
  std::string kind{};
  std::string base_url{};
  std::string auth{};         // kAuthPassthrough or kAuthKey
  std::string api_key{};      // stored in the file
  std::string api_key_env{};  // a variable holding the key; wins over api_key when set
  std::string model{};        // used when the route chooser names no model
  std::string provider{};     // overrides the provider derived from base_url
  Headers headers{};          // extra headers sent upstream; see ValidateHeaders

  // ["openai-chat", "openai-responses"] for kind "openai", else ["anthropic-messages"].
  std::span<const std::string_view> Protocols() const;
  bool Speaks(std::string_view protocol) const;
  // The variable named by api_key_env when it holds a non-empty value, else api_key. Read from
  // the environment at every call.
  std::string ResolvedKey() const;
  // `provider` when set, else ProviderFromURL(base_url).
  std::string ProviderName() const;

  bool operator==(const Route&) const = default;
};

// The selector model's endpoint.
struct Selector {
  std::string backend{};
  std::string base_url{};
  std::string token{};
  std::string token_env{};  // a variable holding the token; wins over token when set
  std::string model{};

  // The variable named by token_env when it holds a non-empty value, else token.
  std::string ResolvedToken() const;

  bool operator==(const Selector&) const = default;
};

// A component's settings as raw JSON text. Immutable and shared between copies of a Config,
// so copying a document never copies the sections' bytes.
using RawSection = std::shared_ptr<const std::string>;

// The configuration document, members in the order config.json lists them.
struct Config {
  std::string listen;
  std::string active_route;
  std::map<std::string, Route, std::less<>> routes;  // by name, byte order
  Selector selector;
  std::string passthrough_base_url;
  bool log_bodies = true;
  std::string default_openai_route;  // empty: none
  bool require_keys = false;
  std::vector<std::string> allowed_hosts;
  std::map<std::string, RawSection, std::less<>> sections;  // by component name

  // The checks every loaded or changed document passes; the first failure is returned
  // (kInvalid), e.g. `active_route "x" is not in routes`. Routes are checked in name order.
  Result<void> Validate() const;
  // The route names in ascending byte order.
  std::vector<std::string> RouteNames() const;
  // The route of that name, or null. The pointer lives as long as this document is unchanged.
  const Route* FindRoute(std::string_view name) const;
  // The raw JSON of a component's section, or null when there is none. The text stays valid
  // for as long as the caller holds the pointer, whatever happens to this document.
  RawSection Section(std::string_view name) const;

  bool operator==(const Config&) const;
};

// The document of a fresh installation.
Config Default();

// The selector preset of that name: "qox", "open-zuvo-cloud", and "open-zuvo-local" for any
// other name. The token is always empty.
Selector SelectorPreset(std::string_view name);
// The preset names in the order the administration interface lists them.
std::span<const std::string_view> SelectorPresetNames();

// The check of a route's extra headers: a name must be an HTTP token (no space, colon or
// control byte), not one the gateway sets itself (any letter case), and a value must hold no
// line break or other control byte but tab. The first fault is returned (kInvalid).
Result<void> ValidateHeaders(const Headers& headers);

// The data directory: $ZUVO_GATEWAY_HOME when set and not empty (as given), else
// ".zuvo-gateway" in $HOME, else the relative ".zuvo-gateway". Worked out at every call.
std::string Dir();
// config.json in Dir().
std::string Path();

// The bytes of config.json for `cfg`: indented by two spaces, no final line feed, `<` `>` `&`
// escaped, maps in key order, empty optional members left out, sections re-indented. Fails
// when a section is not valid JSON.
Result<std::string> Encode(const Config& cfg);

// Reads the JSON text of a config file over the defaults: keys match in any letter case, keys
// that are missing or null keep the default (the selector key by key), unknown keys are
// ignored; no routes (or null) gives the default routes. Does not validate.
Result<Config> Decode(std::string_view text);

// The members of a config file's text that Decode ignores, as dotted paths in document order:
// top-level keys ("log_bodys"), keys of a route ("routes.<name>.<key>") and of the selector
// ("selector.<key>"), and sections no component reads ("sections.<name>"). Keys that differ from
// a known one only in letter case are read, so not listed. Empty when the text is no JSON.
std::vector<std::string> IgnoredKeys(std::string_view text);

// The one guarded holder of the configuration, made by Load. Get hands out copies; the setters
// check, change the document and rewrite config.json.
//
// Threads: any method from any thread. Readers never wait on the file: a setter publishes the
// changed document as soon as its checks pass, then writes the file; setters and writes are
// serialised, so each write holds the document as it stood after one complete change, and
// writes never interleave.
class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A copy of the current document: changing it never reaches the store. Sections share their
  // text with the store.
  Config Get() const;
  // The current document itself, immutable: the cheapest read (one reference count).
  std::shared_ptr<const Config> Snapshot() const;

  const std::string& dir() const { return dir_; }
  std::string path() const;

  // Each setter returns the error of its checks, always Code::kInvalid (nothing changed, nothing
  // written), or of the file write, with the file system's code (the change stays in effect in
  // memory), so callers can tell a refused change from a failed write.
  //
  // Sets the section `name` to `raw`, which must be valid JSON (else `section "name": ...` and
  // nothing changes).
  Result<void> SetSection(std::string_view name, std::string_view raw);
  // Adds or replaces the route `name` when the document stays valid with it.
  Result<void> UpsertRoute(std::string_view name, Route route);
  // Removes a route unless it is the active or the default OpenAI route; an unknown name
  // removes nothing and the file is still rewritten.
  Result<void> DeleteRoute(std::string_view name);
  // Makes `name` the active route; it must exist and speak Anthropic Messages.
  Result<void> SetActiveRoute(std::string_view name);
  // Sets the default OpenAI route when the document stays valid with it; "" clears it.
  Result<void> SetDefaultOpenAIRoute(std::string_view name);
  Result<void> SetRequireKeys(bool on);
  // Replaces all five selector fields, unchecked.
  Result<void> SetSelector(Selector selector);
  // Writes the current document to config.json.
  Result<void> Save();
  // The keys of the loaded file that were ignored (IgnoredKeys); fixed at Load.
  const std::vector<std::string>& ignored_keys() const { return ignored_keys_; }

 private:
  friend Result<std::unique_ptr<Store>> Load(const std::string& dir, Error* write_error);
  Store(std::string dir, Config cfg);

  // Runs `change` on a copy of the current document under the write lock; when it succeeds the
  // copy is published and written.
  template <typename F>
  Result<void> update(F&& change);
  Result<void> saveLocked(const Config& cfg) REQUIRES(write_mu_);
  // Only writers replace current_, and they hold write_mu_ as well, so a writer reads it
  // without snap_mu_; the analysis cannot say "either lock", hence this one unchecked read.
  const Config& writerCurrent() const REQUIRES(write_mu_) NO_THREAD_SAFETY_ANALYSIS {
    return *current_;
  }

  const std::string dir_;
  Mutex write_mu_ ACQUIRED_BEFORE(snap_mu_);  // serialises setters and file writes
  mutable Mutex snap_mu_;                     // held only to copy or swap the pointer
  std::shared_ptr<const Config> current_ GUARDED_BY(snap_mu_);  // replaced under both
  std::vector<std::string> ignored_keys_;  // set by Load before the store is shared
};

// Loads `dir`/config.json, or creates it with the defaults when it is missing (creating `dir`
// with mode 0700). Errors: the read error as it is, or "<path>: <decode or validation error>".
// When the defaults cannot be written to a missing file, the write error is returned, unless
// `write_error` is given: then the store comes back and *write_error holds the write error
// (left alone otherwise). A file that loads is not rewritten.
Result<std::unique_ptr<Store>> Load(const std::string& dir, Error* write_error = nullptr);
// Load(Dir()).
Result<std::unique_ptr<Store>> Load();

// The provider id of an upstream base URL ("anthropic", "openrouter", "ollama", ...,
// "custom"); never empty, never fails.
std::string ProviderFromURL(std::string_view base_url);
// The vendor id of a model name ("anthropic", "openai", "meta", ...), or "" when unknown.
std::string ModelVendor(std::string_view model);

}  // namespace zuvo::config
