/*
 * Turns the gateway's JSON configuration into a Config and back, supplies the defaults, and checks
 * what a configuration may contain. Decode starts from Default, so a member that is absent or null
 * keeps its default, while configured routes replace the default ones as a whole. It checks only
 * JSON types; whether route names, auth modes and headers make sense is left to Validate, which a
 * caller has to run separately. Encode writes the form that Decode reads, and IgnoredKeys parses
 * the same text on its own to name members that Decode passes over. Keys and tokens may be given
 * directly or through an environment variable, which is read each time a value is resolved.
 */
#include "config/config.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "base/fs.h"
#include "base/json/json.h"
#include "base/text.h"

namespace zuvo::config {
namespace {

// Protocols returns spans over these two arrays, so they must have static lifetime.
constexpr std::array<std::string_view, 2> kOpenAIProtocols = {kProtocolOpenAIChat,
                                                              kProtocolOpenAIResponses};
constexpr std::array<std::string_view, 1> kAnthropicProtocols = {kProtocolAnthropicMessages};

// The names SelectorPreset knows. It answers an unknown name with the local preset instead of an
// error, so a name added here also needs its own branch there.
constexpr std::array<std::string_view, 3> kPresetNames = {"open-zuvo-local", "open-zuvo-cloud",
                                                          "qox"};

// Headers the gateway sets or removes on upstream requests itself.
constexpr std::array<std::string_view, 17> kReservedHeaders = {"authorization",
                                                               "x-api-key",
                                                               "x-zuvo-key",
                                                               "cookie",
                                                               "host",
                                                               "content-length",
                                                               "content-type",
                                                               "content-encoding",
                                                               "transfer-encoding",
                                                               "connection",
                                                               "keep-alive",
                                                               "te",
                                                               "trailer",
                                                               "upgrade",
                                                               "proxy-authorization",
                                                               "proxy-connection",
                                                               "accept-encoding"};

constexpr int kIndent = 2;

// The members Decode reads, by level; any other member is ignored (and named by IgnoredKeys).
constexpr std::string_view kConfigKeys[] = {
    "listen",     "active_route",         "routes",       "selector",      "passthrough_base_url",
    "log_bodies", "default_openai_route", "require_keys", "allowed_hosts", "sections"};
// The three key lists have to stay in step with the decoders further down. A member that is
// decoded but not listed would be named as ignored although it takes effect.
constexpr std::string_view kRouteKeys[] = {"kind",        "base_url", "auth",     "api_key",
                                           "api_key_env", "model",    "provider", "headers"};
constexpr std::string_view kSelectorKeys[] = {"backend", "base_url", "token", "token_env", "model"};
// The components that keep a section; a section is found by its exact name.
constexpr std::string_view kSectionNames[] = {"adapters",   "decisions", "prune",  "recall",
                                              "resilience", "router",    "storage"};

// The variable's value when `name` is set and the variable is not empty.
std::string fromEnv(const std::string& name, const std::string& fallback) {
  // The variable wins over the value in the file, and an empty variable counts as unset. With
  // api_key "a" and api_key_env "K", the result is "a" until K holds some text.
  if (name.empty()) return fallback;
  std::string v = fs::Getenv(name.c_str());
  return v.empty() ? fallback : v;
}

// An RFC 9110 token character.
bool isTokenByte(unsigned char c) {
  // Plain ranges instead of isalnum, whose answer depends on the locale. Bytes from 0x80 up match
  // nothing here and end in the default branch, so non-ASCII names are refused.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool validHeaderName(std::string_view name) {
  // The loop would accept an empty name, since it finds no bad byte in it.
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTokenByte(c)) return false;
  }
  return true;
}

// Touches only A to Z and leaves other bytes alone, independent of the locale. That is enough for
// header names, which are ASCII.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Header names match in any letter case, so "X-Api-Key" is found as "x-api-key". This works only
// while the entries of kReservedHeaders are all lower case.
bool isReserved(std::string_view name) {
  std::string lower = asciiLower(name);
  for (std::string_view r : kReservedHeaders) {
    if (lower == r) return true;
  }
  return false;
}

// Go's struct-field name matching: ASCII letters in any case, and the two non-ASCII runes
// that fold to ASCII letters (KELVIN SIGN to k, LONG S to s). `field` is lower-case ASCII.
bool fieldMatch(std::string_view key, std::string_view field) {
  return json::FoldEqual(key, field);
}

// Returns the bare error value, which converts to whatever Result the calling decoder has. `field`
// is the full path for the message, such as "Config.listen".
tl::unexpected<Error> typeError(json::Value v, std::string_view field, std::string_view type) {
  return Failf(Code::kInvalid, "json: cannot unmarshal {} into Go struct field {} of type {}",
               json::KindName(v.kind()), field, type);
}

// Decoders of one member, with Go's rules: null leaves the target alone, a wrong type fails.
Result<void> decodeString(json::Value v, std::string_view field, std::string* out) {
  // Null is success without a write: `"listen": null` keeps the address set by Default.
  if (v.IsNull()) return {};
  if (!v.IsString()) return typeError(v, field, "string");
  *out = std::string(v.Str());
  return {};
}

Result<void> decodeBool(json::Value v, std::string_view field, bool* out) {
  // As with strings, null keeps the present value, so `"log_bodies": null` leaves logging on.
  if (v.IsNull()) return {};
  if (!v.IsBool()) return typeError(v, field, "bool");
  *out = v.Bool();
  return {};
}

// A JSON object into a Go map: null empties it, members are added to what it holds.
template <typename Map, typename F>
Result<void> decodeMap(json::Value v, std::string_view field, std::string_view type, Map* out,
                       F&& decode_elem) {
  if (v.IsNull()) {
    out->clear();
    return {};
  }
  if (!v.IsObject()) return typeError(v, field, type);
  for (auto [key, elem] : v.Members()) {
    // Each member starts from a fresh value. If a name comes twice, the later one replaces the
    // earlier as a whole: a route given first with "kind" and then with only "model" ends up
    // without the first kind.
    typename Map::mapped_type value{};
    // An error leaves the members read so far in `out`. Decode then returns the error and drops
    // its half-filled Config, so no caller sees that state.
    ZUVO_TRY(decode_elem(elem, &value));
    (*out)[std::string(key)] = std::move(value);
  }
  return {};
}

Result<void> decodeHeaders(json::Value v, Headers* out) {
  // A header whose value is null is stored with an empty string, because decodeString leaves the
  // fresh value untouched.
  return decodeMap(v, "Route.headers", "map[string]string", out,
                   [](json::Value elem, std::string* value) {
                     return decodeString(elem, "Route.headers", value);
                   });
}

Result<void> decodeRoute(json::Value v, Route* r) {
  // A null route is still stored under its name, as a Route with nothing filled in.
  if (v.IsNull()) return {};
  if (!v.IsObject()) return typeError(v, "Config.routes", "config.Route");
  // Members are applied in document order, so when two keys fold to the same field, such as "kind"
  // and "Kind", the later one that is not null wins.
  for (auto [key, m] : v.Members()) {
    if (fieldMatch(key, "kind")) {
      ZUVO_TRY(decodeString(m, "Route.kind", &r->kind));
    } else if (fieldMatch(key, "base_url")) {
      ZUVO_TRY(decodeString(m, "Route.base_url", &r->base_url));
    } else if (fieldMatch(key, "auth")) {
      ZUVO_TRY(decodeString(m, "Route.auth", &r->auth));
    } else if (fieldMatch(key, "api_key")) {
      ZUVO_TRY(decodeString(m, "Route.api_key", &r->api_key));
    } else if (fieldMatch(key, "api_key_env")) {
      ZUVO_TRY(decodeString(m, "Route.api_key_env", &r->api_key_env));
    } else if (fieldMatch(key, "model")) {
      ZUVO_TRY(decodeString(m, "Route.model", &r->model));
    } else if (fieldMatch(key, "provider")) {
      ZUVO_TRY(decodeString(m, "Route.provider", &r->provider));
    } else if (fieldMatch(key, "headers")) {
      ZUVO_TRY(decodeHeaders(m, &r->headers));
    }
  }
  return {};
}

// Fills the selector in place over the preset already there, unlike routes, which start empty. A
// config with only `{"selector": {"model": "m"}}` keeps the backend and base URL of the local
// preset.
Result<void> decodeSelector(json::Value v, Selector* s) {
  if (v.IsNull()) return {};
  if (!v.IsObject()) return typeError(v, "Config.selector", "config.Selector");
  for (auto [key, m] : v.Members()) {
    if (fieldMatch(key, "backend")) {
      ZUVO_TRY(decodeString(m, "Selector.backend", &s->backend));
    } else if (fieldMatch(key, "base_url")) {
      ZUVO_TRY(decodeString(m, "Selector.base_url", &s->base_url));
    } else if (fieldMatch(key, "token")) {
      ZUVO_TRY(decodeString(m, "Selector.token", &s->token));
    } else if (fieldMatch(key, "token_env")) {
      ZUVO_TRY(decodeString(m, "Selector.token_env", &s->token_env));
    } else if (fieldMatch(key, "model")) {
      ZUVO_TRY(decodeString(m, "Selector.model", &s->model));
    }
  }
  return {};
}

Result<void> decodeHosts(json::Value v, std::vector<std::string>* out) {
  if (v.IsNull()) {
    out->clear();
    return {};
  }
  if (!v.IsArray()) return typeError(v, "Config.allowed_hosts", "[]string");
  // A list replaces what was there, whereas decodeMap adds to it. Without this a repeated
  // allowed_hosts member would append to the first.
  out->clear();
  for (json::Value item : v.Items()) {
    // Declared inside the loop so that a null item gives an empty string and not the previous
    // host.
    std::string host;
    ZUVO_TRY(decodeString(item, "Config.allowed_hosts", &host));
    out->push_back(std::move(host));
  }
  return {};
}

// Used by Default and again by Decode when the text has no routes. It must contain "claude-sub",
// the name that Default puts into active_route.
std::map<std::string, Route, std::less<>> defaultRoutes() {
  std::map<std::string, Route, std::less<>> routes;
  routes["claude-sub"] = Route{.kind = "anthropic",
                               .base_url = std::string(kAnthropicBaseURL),
                               .auth = std::string(kAuthPassthrough)};
  routes["openrouter"] = Route{.kind = "openrouter",
                               .base_url = std::string(kOpenRouterBaseURL),
                               .auth = std::string(kAuthKey),
                               .api_key_env = "OPENROUTER_API_KEY",
                               .model = "anthropic/claude-sonnet-4.5"};
  return routes;
}

void writeString(json::Writer& w, std::string_view key, std::string_view value) {
  w.Key(key);
  w.String(value);
}

// Leaves an empty value out of the text. This suits only fields whose default is empty; others
// have to be written even when empty, see writeSelector.
void writeOptional(json::Writer& w, std::string_view key, std::string_view value) {
  if (!value.empty()) writeString(w, key, value);
}

void writeRoute(json::Writer& w, const Route& r) {
  w.BeginObject();
  writeString(w, "kind", r.kind);
  writeString(w, "base_url", r.base_url);
  writeString(w, "auth", r.auth);
  writeOptional(w, "api_key", r.api_key);
  writeOptional(w, "api_key_env", r.api_key_env);
  writeOptional(w, "model", r.model);
  writeOptional(w, "provider", r.provider);
  if (!r.headers.empty()) {
    w.Key("headers");
    w.BeginObject();
    for (const auto& [name, value] : r.headers) writeString(w, name, value);
    w.EndObject();
  }
  w.EndObject();
}

void writeSelector(json::Writer& w, const Selector& s) {
  w.BeginObject();
  writeString(w, "backend", s.backend);
  writeString(w, "base_url", s.base_url);
  writeOptional(w, "token", s.token);
  writeOptional(w, "token_env", s.token_env);
  writeString(w, "model", s.model);
  w.EndObject();
}

}  // namespace

// Every kind other than kKindOpenAI is taken to speak Anthropic Messages, including "openrouter"
// and a misspelled kind.
std::span<const std::string_view> Route::Protocols() const {
  if (kind == kKindOpenAI) return kOpenAIProtocols;
  return kAnthropicProtocols;
}

bool Route::Speaks(std::string_view protocol) const {
  for (std::string_view p : Protocols()) {
    if (p == protocol) return true;
  }
  return false;
}

std::string Route::ResolvedKey() const { return fromEnv(api_key_env, api_key); }

// A configured provider name takes precedence; only without one is it derived from the base URL.
std::string Route::ProviderName() const {
  return provider.empty() ? ProviderFromURL(base_url) : provider;
}

std::string Selector::ResolvedToken() const { return fromEnv(token_env, token); }

// Stops at the first problem, so a caller sees one error at a time: the active route first, then
// the default OpenAI route, then each route in the map's order.
Result<void> Config::Validate() const {
  const Route* active = FindRoute(active_route);
  if (active == nullptr) {
    return Failf(Code::kInvalid, "active_route {} is not in routes", text::Quote(active_route));
  }
  if (!active->Speaks(kProtocolAnthropicMessages)) {
    return Failf(Code::kInvalid,
                 "active_route {} speaks the OpenAI format; the active route serves Anthropic "
                 "Messages requests (set default_openai_route for OpenAI-format traffic)",
                 text::Quote(active_route));
  }
  // Optional: an empty name means that no default OpenAI route is configured and is not an error.
  if (!default_openai_route.empty()) {
    const Route* def = FindRoute(default_openai_route);
    if (def == nullptr) {
      return Failf(Code::kInvalid, "default_openai_route {} is not in routes",
                   text::Quote(default_openai_route));
    }
    if (!def->Speaks(kProtocolOpenAIChat)) {
      return Failf(Code::kInvalid,
                   "default_openai_route {} speaks Anthropic Messages; OpenAI-format requests "
                   "need a route of kind {} (cross-protocol translation is not supported)",
                   text::Quote(default_openai_route), text::Quote(kKindOpenAI));
    }
  }
  // Every route is checked, not just the two selected above, so a mistake in an unused route also
  // makes the configuration invalid.
  for (const auto& [name, r] : routes) {
    if (r.base_url.empty()) {
      return Failf(Code::kInvalid, "route {} has no base_url", text::Quote(name));
    }
    if (r.auth != kAuthPassthrough && r.auth != kAuthKey) {
      return Failf(Code::kInvalid, "route {}: auth must be {} or {}", text::Quote(name),
                   text::Quote(kAuthPassthrough), text::Quote(kAuthKey));
    }
    // ValidateHeaders does not know which route it is looking at; the wrap adds the route's name
    // to the message.
    if (auto h = ValidateHeaders(r.headers); !h) {
      return Fail(h.error().Wrap(fmt::format("route {}", text::Quote(name))));
    }
  }
  return {};
}

std::vector<std::string> Config::RouteNames() const {
  std::vector<std::string> names;
  names.reserve(routes.size());
  for (const auto& entry : routes) names.push_back(entry.first);
  return names;
}

// The pointer leads into this Config's own map. It must not be used after the Config is gone or
// that route is removed.
const Route* Config::FindRoute(std::string_view name) const {
  auto it = routes.find(name);
  return it == routes.end() ? nullptr : &it->second;
}

// The result shares ownership of the raw JSON text, so it stays usable after the Config is
// destroyed. It is null when the section is absent.
RawSection Config::Section(std::string_view name) const {
  auto it = sections.find(name);
  return it == sections.end() ? nullptr : it->second;
}

bool Config::operator==(const Config& o) const {
  // The walk below advances both maps but tests only the first for its end, so equal sizes are a
  // precondition for it.
  if (sections.size() != o.sections.size()) return false;
  for (auto a = sections.begin(), b = o.sections.begin(); a != sections.end(); ++a, ++b) {
    if (a->first != b->first || (a->second == nullptr) != (b->second == nullptr)) return false;
    // Compares the texts and not the pointers, since two Configs decoded from the same file hold
    // separate copies. The comparison is by bytes: sections that differ only in spacing count as
    // different.
    if (a->second && *a->second != *b->second) return false;
  }
  return listen == o.listen && active_route == o.active_route && routes == o.routes &&
         selector == o.selector && passthrough_base_url == o.passthrough_base_url &&
         log_bodies == o.log_bodies && default_openai_route == o.default_openai_route &&
         require_keys == o.require_keys && allowed_hosts == o.allowed_hosts;
}

Config Default() {
  Config c;
  // Listens on the loopback address only, so by default other machines cannot connect.
  c.listen = "127.0.0.1:4777";
  c.active_route = "claude-sub";
  c.routes = defaultRoutes();
  c.selector = SelectorPreset("open-zuvo-local");
  c.passthrough_base_url = std::string(kAnthropicBaseURL);
  c.log_bodies = true;
  return c;
}

// Any name not matched below, the empty one included, gives the local preset. A caller that wants
// to refuse unknown names has to check SelectorPresetNames first.
Selector SelectorPreset(std::string_view name) {
  if (name == "qox") {
    return Selector{.backend = "qox",
                    .base_url = std::string(kQoxBaseURL),
                    .token_env = "QUENFOLD_API_KEY",
                    .model = "qox-latest"};
  }
  if (name == "open-zuvo-cloud") {
    return Selector{
        .backend = "open-zuvo-cloud", .token_env = "OPEN_ZUVO_API_KEY", .model = "Open-ZUVO-text"};
  }
  return Selector{
      .backend = "open-zuvo-local", .base_url = "http://127.0.0.1:8000", .model = "Open-ZUVO-text"};
}

std::span<const std::string_view> SelectorPresetNames() { return kPresetNames; }

Result<void> ValidateHeaders(const Headers& headers) {
  // The name is checked before the value, and the first failure is returned. Names are quoted in
  // the messages, but values are not, as they may hold credentials.
  for (const auto& [name, value] : headers) {
    if (!validHeaderName(name)) {
      return Failf(Code::kInvalid, "header name {} is not valid", text::Quote(name));
    }
    if (isReserved(name)) {
      return Failf(Code::kInvalid, "header {} is set by the gateway and cannot be configured",
                   text::Quote(name));
    }
    // A line break would end the header and let the rest of the value be read as another one. The
    // control check below would catch it too; this one gives a clearer message.
    if (value.find_first_of("\r\n") != std::string::npos) {
      return Failf(Code::kInvalid, "header {}: value contains a line break", text::Quote(name));
    }
    // Other control bytes would be refused by the transport at send time, or cut the header.
    for (unsigned char c : value) {
      // Tab is the one control byte allowed, and 0x7f is DEL. The loop variable is unsigned so
      // that the bytes of UTF-8 text, 0x80 and above, pass; as negative signed values they would
      // count as less than 0x20.
      if ((c < 0x20 && c != '\t') || c == 0x7f) {
        return Failf(Code::kInvalid, "header {}: value contains a control character",
                     text::Quote(name));
      }
    }
  }
  return {};
}

// The environment variable overrides everything and is used as it is. If no home directory can be
// found either, the result is a relative path, which depends on the working directory.
std::string Dir() {
  std::string home = fs::Getenv(std::string(kHomeEnv).c_str());
  if (!home.empty()) return home;
  if (auto user = fs::HomeDir()) return fs::Join(*user, kHomeDirName);
  return std::string(kHomeDirName);
}

std::string Path() { return fs::Join(Dir(), kFileName); }

Result<std::string> Encode(const Config& c) {
  std::string out;
  json::Writer w(&out, json::WriteOptions{.escape_html = true, .indent = kIndent});
  w.BeginObject();
  writeString(w, "listen", c.listen);
  writeString(w, "active_route", c.active_route);
  // Written even when there are no routes: an empty object decodes to no routes, while a missing
  // member would bring the default ones back.
  w.Key("routes");
  w.BeginObject();
  for (const auto& [name, r] : c.routes) {
    w.Key(name);
    writeRoute(w, r);
  }
  w.EndObject();
  w.Key("selector");
  writeSelector(w, c.selector);
  writeString(w, "passthrough_base_url", c.passthrough_base_url);
  // Always written, because the default is true: if false were left out, the next Decode would
  // turn logging on again.
  w.Key("log_bodies");
  w.Bool(c.log_bodies);
  writeOptional(w, "default_openai_route", c.default_openai_route);
  if (c.require_keys) {
    w.Key("require_keys");
    w.Bool(true);
  }
  if (!c.allowed_hosts.empty()) {
    w.Key("allowed_hosts");
    w.BeginArray();
    for (const std::string& h : c.allowed_hosts) w.String(h);
    w.EndArray();
  }
  if (!c.sections.empty()) {
    w.Key("sections");
    w.BeginObject();
    for (const auto& [name, raw] : c.sections) {
      w.Key(name);
      // The stored text is already JSON, so it goes in raw; writing it as a string would quote it.
      // A null pointer becomes a JSON null.
      if (raw) {
        w.Raw(*raw);
      } else {
        w.Null();
      }
    }
    w.EndObject();
  }
  w.EndObject();
  // The calls above are not checked one by one; an error of the writer surfaces here, before any
  // text is returned.
  ZUVO_TRY(w.status());
  return out;
}

std::vector<std::string> IgnoredKeys(std::string_view text) {
  std::vector<std::string> out;
  auto doc = json::Parse(text);
  // Text that does not parse gives an empty list; Decode reports that error itself. An empty list
  // therefore does not prove that the text is valid.
  if (!doc) return out;
  json::Value root = doc->Root();
  // Prepends the path, so an unknown member "foo" of route "mine" is listed as "routes.mine.foo".
  auto add = [&out](std::string_view prefix, const std::vector<std::string>& keys) {
    for (const std::string& k : keys) out.push_back(fmt::format("{}{}", prefix, k));
  };
  add("", json::UnknownMembers(root, kConfigKeys));
  if (!root.IsObject()) return out;
  for (auto [key, v] : root.Members()) {
    if (fieldMatch(key, "routes") && v.IsObject()) {
      for (auto [name, route] : v.Members()) {
        add(fmt::format("routes.{}.", name), json::UnknownMembers(route, kRouteKeys));
      }
    } else if (fieldMatch(key, "selector")) {
      add("selector.", json::UnknownMembers(v, kSelectorKeys));
    } else if (fieldMatch(key, "sections") && v.IsObject()) {
      for (auto [name, section] : v.Members()) {
        (void)section;
        // Section names are compared exactly, unlike the other members: "Router" is listed as
        // ignored although "router" is known.
        if (std::find(std::begin(kSectionNames), std::end(kSectionNames), name) ==
            std::end(kSectionNames)) {
          out.push_back(fmt::format("sections.{}", name));
        }
      }
    }
  }
  return out;
}

Result<Config> Decode(std::string_view text) {
  ZUVO_ASSIGN_OR_RETURN(json::Document doc, json::Parse(text));
  Config c = Default();
  // Drops the default routes so that the configured ones do not mix with them. The default
  // active_route stays: a text with its own routes but no active_route still points to
  // "claude-sub", and Validate refuses it if that route is missing.
  c.routes.clear();
  bool have_routes = false;
  json::Value root = doc.Root();
  // A bare null is accepted like an object without members, so it does not count as a type error.
  if (!root.IsNull() && !root.IsObject()) {
    return Failf(Code::kInvalid, "json: cannot unmarshal {} into Go value of type config.Config",
                 json::KindName(root.kind()));
  }
  for (auto [key, v] : root.Members()) {
    if (fieldMatch(key, "listen")) {
      ZUVO_TRY(decodeString(v, "Config.listen", &c.listen));
    } else if (fieldMatch(key, "active_route")) {
      ZUVO_TRY(decodeString(v, "Config.active_route", &c.active_route));
    } else if (fieldMatch(key, "routes")) {
      ZUVO_TRY(decodeMap(v, "Config.routes", "map[string]config.Route", &c.routes, decodeRoute));
      // Tells `"routes": {}`, which means no routes, from `"routes": null`, which counts as absent
      // and gets the defaults. If the member is repeated, the last one decides.
      have_routes = !v.IsNull();
    } else if (fieldMatch(key, "selector")) {
      ZUVO_TRY(decodeSelector(v, &c.selector));
    } else if (fieldMatch(key, "passthrough_base_url")) {
      ZUVO_TRY(decodeString(v, "Config.passthrough_base_url", &c.passthrough_base_url));
    } else if (fieldMatch(key, "log_bodies")) {
      ZUVO_TRY(decodeBool(v, "Config.log_bodies", &c.log_bodies));
    } else if (fieldMatch(key, "default_openai_route")) {
      ZUVO_TRY(decodeString(v, "Config.default_openai_route", &c.default_openai_route));
    } else if (fieldMatch(key, "require_keys")) {
      ZUVO_TRY(decodeBool(v, "Config.require_keys", &c.require_keys));
    } else if (fieldMatch(key, "allowed_hosts")) {
      ZUVO_TRY(decodeHosts(v, &c.allowed_hosts));
    } else if (fieldMatch(key, "sections")) {
      // Sections are kept as unparsed text, so a mistake inside one is not reported here. The text
      // is copied because the parsed document ends with this function while the Config lives on.
      ZUVO_TRY(decodeMap(v, "Config.sections", "map[string]json.RawMessage", &c.sections,
                         [](json::Value elem, RawSection* raw) -> Result<void> {
                           *raw = std::make_shared<const std::string>(elem.Raw());
                           return {};
                         }));
    }
  }
  if (!have_routes) c.routes = defaultRoutes();
  return c;
}

}  // namespace zuvo::config
