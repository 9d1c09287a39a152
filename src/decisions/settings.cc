/*
 * Reads, checks, merges and writes the decisions settings, and turns a model or backend name into
 * an endpoint. SettingsFrom parses the section and then validates it, and the lookups that take
 * only a configuration go through it. MergeSettingsInput builds new settings from a request body
 * but does not validate them, so a caller has to run Validate before storing what EncodeSettings
 * writes. The economy backend has no entry in the backends map; it is built from the top-level
 * selector, so lookups by name must treat it apart.
 */
#include "decisions/settings.h"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "base/fs.h"
#include "base/http/url_parse.h"
#include "base/json/json.h"
#include "base/text.h"

namespace zuvo::decisions {
namespace {

// Compares ASCII ranges instead of calling std::isalnum, which depends on the locale and is
// undefined for negative char values.
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$
bool validName(std::string_view s) {
  // The empty check must come first, since s[0] and substr(1) need at least one character.
  if (s.empty() || s.size() > 64 || !isAlnum(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!isAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// ^[A-Za-z_][A-Za-z0-9_]{0,127}$
bool validEnvName(std::string_view s) {
  // isAlnum lets digits through, so a leading digit is ruled out separately: "2X" is refused and
  // "_2X" accepted.
  if (s.empty() || s.size() > 128 || (!isAlnum(s[0]) && s[0] != '_') ||
      (s[0] >= '0' && s[0] <= '9')) {
    return false;
  }
  for (char c : s) {
    if (!isAlnum(c) && c != '_') return false;
  }
  return true;
}

// Whether a base URL carries a query or a fragment.
bool hasQueryOrFragment(std::string_view raw) {
  size_t hash = raw.find('#');
  // Something must follow the mark: a lone "#" at the end counts as no fragment, just as a lone
  // "?" counts as no query below.
  if (hash != std::string_view::npos && hash + 1 < raw.size()) return true;
  // Without a "#", hash is npos and substr keeps the whole string.
  std::string_view rest = raw.substr(0, hash);
  size_t q = rest.find('?');
  return q != std::string_view::npos && q + 1 < rest.size();
}

// A models key: an exact name, or a prefix with one "*" at its end.
bool validModelKey(std::string_view key) {
  if (text::TrimSpace(key).empty() || key == "*") return false;
  // find gives the first star, so requiring it to be the last character also refuses a second one:
  // "a*b*" and "a**" both fail.
  size_t star = key.find('*');
  return star == std::string_view::npos || star == key.size() - 1;
}

// Economy counts as a backend although the map never holds it in valid settings.
bool isBackend(const Settings& s, std::string_view name) {
  return name == kEconomy || s.backends.count(std::string(name)) > 0;
}

Result<void> invalid(std::string msg) { return Fail(Code::kInvalid, std::move(msg)); }

// Words a type error as Go's encoding/json does; type is the Go type name shown in the message,
// not a C++ type. Returning the unexpected value lets a decoder pass it on as its own failed
// Result.
tl::unexpected<Error> mismatch(json::Value v, std::string_view type) {
  return Failf(Code::kInvalid, "json: cannot unmarshal {} into Go value of type {}",
               json::KindName(v.kind()), type);
}

// Adds to *out entry by entry, so entries before a failing one stay in it; callers must drop the
// map on failure.
Result<void> decodeStringMap(json::Value v, std::map<std::string, std::string>* out) {
  if (!v.IsObject()) return mismatch(v, "map[string]string");
  for (auto [key, item] : v.Members()) {
    std::string s;
    // A null value becomes an empty string rather than an error here. In the models table Validate
    // then refuses it, because no valid backend has an empty name.
    if (!item.IsNull()) ZUVO_TRY(json::ObjectDecoder::DecodeInto(item, &s));
    (*out)[std::string(key)] = std::move(s);
  }
  return {};
}

// strict refuses unknown members. The stored section is read without it and a request body with
// it, so a stray member in the file does not make the mirror unreadable but a mistyped one in a
// request is reported.
Result<void> decodeMirror(json::Value v, Mirror* m, bool strict) {
  json::ObjectDecoder d(v, {.disallow_unknown = strict});
  d.Field("backend", &m->backend).Field("sample_rate", &m->sample_rate).Field("model", &m->model);
  return d.Finish();
}

// The stored form, which includes the token itself. Anything sent to a client goes through
// writeBackendView instead.
void writeBackend(json::Writer& w, const Backend& b) {
  w.BeginObject();
  w.Key("base_url");
  w.String(b.base_url);
  if (!b.token.empty()) {
    w.Key("token");
    w.String(b.token);
  }
  if (!b.token_env.empty()) {
    w.Key("token_env");
    w.String(b.token_env);
  }
  w.Key("auth");
  w.String(b.auth);
  if (!b.provider.empty()) {
    w.Key("provider");
    w.String(b.provider);
  }
  w.EndObject();
}

void writeMirror(json::Writer& w, const Mirror& m) {
  w.BeginObject();
  w.Key("backend");
  w.String(m.backend);
  w.Key("sample_rate");
  w.Double(m.sample_rate);
  if (!m.model.empty()) {
    w.Key("model");
    w.String(m.model);
  }
  w.EndObject();
}

// std::map iterates in ascending key order, so equal maps give identical text.
void writeStringMap(json::Writer& w, const std::map<std::string, std::string>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
}

// Takes has_token rather than the token, so the secret cannot reach the output from here. Keep it
// that way when adding members.
void writeBackendView(json::Writer& w, std::string_view name, const std::string& base_url,
                      const std::string& auth, const std::string& token_env, bool has_token,
                      const std::string& provider, bool implicit) {
  w.BeginObject();
  w.Key("name");
  w.String(name);
  w.Key("base_url");
  w.String(base_url);
  w.Key("auth");
  w.String(auth);
  if (!token_env.empty()) {
    w.Key("token_env");
    w.String(token_env);
  }
  w.Key("has_token");
  w.Bool(has_token);
  w.Key("provider");
  w.String(provider);
  if (implicit) {
    w.Key("implicit");
    w.Bool(true);
  }
  w.EndObject();
}

// The first exact models key naming the backend, else the provider's usual model.
std::string defaultModel(const Settings& s, std::string_view name, std::string_view provider) {
  // Keys come in ascending order, so with "m2" and "m1" both mapped to the backend the answer is
  // "m1". Prefix keys are passed over because they are patterns, not models that can be asked for.
  for (const auto& [key, value] : s.models) {
    if (!key.ends_with('*') && value == name) return key;
  }
  return std::string(provider == kProviderQuenfold ? kQuenfoldDefaultModel : kOpenZuvoDefaultModel);
}

}  // namespace

// The environment is read at each call, not when the settings are parsed. Validate checks only the
// form of the variable's name, so an unset variable shows up here and falls back to token.
std::string Backend::ResolvedToken() const {
  if (!token_env.empty()) {
    std::string v = fs::Getenv(token_env.c_str());
    if (!v.empty()) return v;
  }
  return token;
}

std::string Backend::ProviderName() const {
  if (!provider.empty()) return provider;
  // Only this one provider is recognised from the URL; whatever else ProviderFromURL returns ends
  // up as the open-zuvo name.
  if (config::ProviderFromURL(base_url) == kProviderQuenfold) return std::string(kProviderQuenfold);
  return std::string(kProviderOpenZuvo);
}

// Stops at the first failure. Backends come first and in ascending name order, so the message for
// given settings is always the same, and the later checks can rely on the names being valid.
Result<void> Settings::Validate() const {
  for (const auto& [name, b] : backends) {
    if (!validName(name)) {
      return invalid(fmt::format(
          "backend name {}: use letters, digits, '.', '_' or '-' (at most 64)", text::Quote(name)));
    }
    // Such an entry could never be reached, because Resolve and SelectorFor test for economy
    // before they look in the map.
    if (name == kEconomy) {
      return invalid(fmt::format("backend name {} is reserved for the economy-model selector",
                                 text::Quote(name)));
    }
    if (!url::IsHTTPBaseURL(b.base_url)) {
      return invalid(fmt::format("backend {}: base_url must be an http(s) URL", text::Quote(name)));
    }
    if (hasQueryOrFragment(b.base_url)) {
      return invalid(fmt::format("backend {}: base_url must not carry a query or fragment",
                                 text::Quote(name)));
    }
    // An empty auth fails as well. MergeSettingsInput fills in "key" for a request, but
    // ParseSettings does not, so a stored backend must spell it out.
    if (b.auth != kAuthKey && b.auth != kAuthPassthrough) {
      return invalid(fmt::format("backend {}: auth must be {} or {}", text::Quote(name),
                                 text::Quote(kAuthKey), text::Quote(kAuthPassthrough)));
    }
    // MergeSettingsInput clears the token of a passthrough backend but leaves token_env, so a
    // request that sets both is refused here.
    if (b.auth == kAuthPassthrough && (!b.token.empty() || !b.token_env.empty())) {
      return invalid(fmt::format(
          "backend {}: a passthrough backend forwards the client's credentials and takes no token",
          text::Quote(name)));
    }
    if (!b.token_env.empty() && !validEnvName(b.token_env)) {
      return invalid(fmt::format("backend {}: token_env {} is not an environment variable name",
                                 text::Quote(name), text::Quote(b.token_env)));
    }
    if (b.token.find_first_of("\r\n") != std::string::npos) {
      return invalid(fmt::format("backend {}: token contains a line break", text::Quote(name)));
    }
    if (!b.provider.empty() && !validName(b.provider)) {
      return invalid(fmt::format("backend {}: provider {} is not a valid name", text::Quote(name),
                                 text::Quote(b.provider)));
    }
  }
  // An empty default stands for economy and needs no lookup.
  if (!default_backend.empty() && !isBackend(*this, default_backend)) {
    return invalid(
        fmt::format("default_backend {} is not a backend", text::Quote(default_backend)));
  }
  for (const auto& [key, value] : models) {
    if (!validModelKey(key)) {
      return invalid(
          fmt::format("model {}: use an exact name or a prefix ending in '*'", text::Quote(key)));
    }
    if (!isBackend(*this, value)) {
      return invalid(fmt::format("model {} maps to {}, which is not a backend", text::Quote(key),
                                 text::Quote(value)));
    }
  }
  if (mirror) {
    // NaN fails too: it is neither at least 0 nor at most 1.
    if (!(mirror->sample_rate >= 0 && mirror->sample_rate <= 1)) {
      return invalid("mirror.sample_rate must be between 0 and 1");
    }
    // An empty backend is accepted at rate 0, where nothing is sampled.
    if (mirror->backend.empty() && mirror->sample_rate > 0) {
      return invalid("mirror.backend is required when mirror.sample_rate > 0");
    }
    if (!mirror->backend.empty() && !isBackend(*this, mirror->backend)) {
      return invalid(
          fmt::format("mirror.backend {} is not a backend", text::Quote(mirror->backend)));
    }
    // A mirror is a second backend the client did not choose: it must never receive the
    // client's own credentials.
    if (auto it = backends.find(mirror->backend);
        it != backends.end() && it->second.auth == kAuthPassthrough) {
      return invalid(fmt::format(
          "mirror.backend {} forwards the client's own credentials (auth passthrough); a mirror "
          "needs a backend with auth \"key\"",
          text::Quote(mirror->backend)));
    }
  }
  return {};
}

// Decodes only and checks no values; SettingsFrom adds Validate. Blank text gives default
// settings, not a JSON error.
Result<Settings> ParseSettings(std::string_view raw) {
  Settings s;
  if (text::TrimSpace(raw).empty()) return s;
  ZUVO_ASSIGN_OR_RETURN(json::Document doc, json::Parse(raw));
  json::ObjectDecoder d(doc.Root());
  d.Field("backends",
          [&s](json::Value v) -> Result<void> {
            if (!v.IsObject()) return mismatch(v, "map[string]decisions.Backend");
            for (auto [name, item] : v.Members()) {
              // Each entry starts from an empty Backend and is assigned whole, so nothing carries
              // over from the entry before it.
              Backend b;
              json::ObjectDecoder bd(item);
              bd.Field("base_url", &b.base_url)
                  .Field("token", &b.token)
                  .Field("token_env", &b.token_env)
                  .Field("auth", &b.auth)
                  .Field("provider", &b.provider);
              ZUVO_TRY(bd.Finish());
              s.backends[std::string(name)] = std::move(b);
            }
            return {};
          })
      .Field("default_backend", &s.default_backend)
      .Field("models", [&s](json::Value v) { return decodeStringMap(v, &s.models); })
      .Field("mirror",
             [&s](json::Value v) -> Result<void> {
               Mirror m;
               ZUVO_TRY(decodeMirror(v, &m, false));
               s.mirror = std::move(m);
               return {};
             })
      .Field("log_internal", &s.log_internal);
  ZUVO_TRY(d.Finish());
  return s;
}

// An absent section is not an error and skips validation. Parse and validation failures get the
// same prefix, so a caller can tell only by the cause which step failed.
Result<Settings> SettingsFrom(const config::Config& cfg) {
  config::RawSection raw = cfg.Section(kSection);
  if (!raw) return Settings{};
  auto s = ParseSettings(*raw);
  if (!s) return Fail(s.error().Wrap("decisions config"));
  if (auto v = s->Validate(); !v) return Fail(v.error().Wrap("decisions config"));
  return s;
}

// Empty members are left out, so default settings encode as {}. The text contains tokens and is
// meant for storage, not for an answer.
std::string EncodeSettings(const Settings& s) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  if (!s.backends.empty()) {
    w.Key("backends");
    w.BeginObject();
    for (const auto& [name, b] : s.backends) {
      w.Key(name);
      writeBackend(w, b);
    }
    w.EndObject();
  }
  if (!s.default_backend.empty()) {
    w.Key("default_backend");
    w.String(s.default_backend);
  }
  if (!s.models.empty()) {
    w.Key("models");
    writeStringMap(w, s.models);
  }
  if (s.mirror) {
    w.Key("mirror");
    writeMirror(w, *s.mirror);
  }
  // Tests whether the value is present, not whether it is true, so an explicit false survives
  // being stored.
  if (s.log_internal) {
    w.Key("log_internal");
    w.Bool(*s.log_internal);
  }
  w.EndObject();
  return out;
}

Backend Economy(const config::Config& cfg) {
  Backend b;
  b.base_url = cfg.selector.base_url;
  b.token = cfg.selector.ResolvedToken();
  // Validate looks for passthrough mirrors only among the configured backends and lets economy
  // pass, which holds because the auth set here is always "key".
  b.auth = std::string(kAuthKey);
  if (cfg.selector.backend == "qox") b.provider = std::string(kProviderQuenfold);
  return b;
}

// An exact entry wins outright; otherwise the default is filled in first and the longest matching
// prefix overwrites it. Failures are reported in r.error, so callers must check it before using
// r.backend.
Resolution Resolve(const Settings& s, std::string_view model, const config::Config& cfg) {
  Resolution r;
  if (auto it = s.models.find(std::string(model)); !model.empty() && it != s.models.end()) {
    r.name = it->second;
    r.reason = fmt::format("model {}", text::Quote(model));
  } else {
    if (s.default_backend.empty()) {
      r.name = std::string(kEconomy);
      r.reason = "default backend (the economy-model selector)";
    } else {
      r.name = s.default_backend;
      r.reason = "default backend";
    }
    // For the model "qox-12" with the keys "qox-*" and "qox-1*", the prefix lengths are 4 and 5
    // and the second wins. Two different matching prefixes cannot be equally long, so map order
    // does not matter. A prefix of length 0 never beats the default.
    size_t longest = 0;
    for (const auto& [key, value] : s.models) {
      if (!key.ends_with('*')) continue;
      std::string_view prefix = std::string_view(key).substr(0, key.size() - 1);
      if (model.starts_with(prefix) && prefix.size() > longest) {
        longest = prefix.size();
        r.name = value;
        r.reason = fmt::format("model prefix {}", text::Quote(key));
      }
    }
  }
  if (r.name == kEconomy) {
    r.backend = Economy(cfg);
  } else if (auto it = s.backends.find(r.name); it != s.backends.end()) {
    r.backend = it->second;
  } else {
    r.error = Error(Code::kNotFound,
                    fmt::format("decision backend {} does not exist", text::Quote(r.name)));
    return r;
  }
  // Mostly concerns economy, whose URL comes from the selector and is not covered by Validate.
  // r.backend stays filled in although the error is set.
  if (r.backend.base_url.empty()) {
    r.error =
        Error(Code::kInvalid,
              fmt::format(
                  "decision backend {} has no base_url (set the economy model, or add a decisions "
                  "backend)",
                  text::Quote(r.name)));
  }
  return r;
}

std::vector<std::string> BackendNames(const config::Config& cfg) {
  std::vector<std::string> names = {std::string(kEconomy)};
  // A section that fails to parse or validate is passed over silently, which leaves the list with
  // economy alone.
  if (auto s = SettingsFrom(cfg)) {
    for (const auto& [name, b] : s->backends) names.push_back(name);
  }
  return names;
}

Result<SelectorEndpoint> SelectorFor(std::string_view backend, std::string_view model,
                                     const config::Config& cfg) {
  // Handled before the section is read, so a broken decisions section does not stop rules that use
  // the economy model.
  if (backend.empty() || backend == kEconomy) {
    // Copies the whole selector, so its other fields carry over and only the model may be
    // replaced. The endpoint made further down starts from a default selector and sets four
    // fields.
    SelectorEndpoint e{cfg.selector, Economy(cfg).ProviderName()};
    if (!model.empty()) e.selector.model = std::string(model);
    if (e.selector.base_url.empty()) {
      return Fail(Code::kInvalid, "the economy model has no base_url configured");
    }
    return e;
  }
  ZUVO_ASSIGN_OR_RETURN(Settings s, SettingsFrom(cfg));
  auto it = s.backends.find(std::string(backend));
  if (it == s.backends.end()) {
    std::string known;
    for (const std::string& n : BackendNames(cfg)) known += (known.empty() ? "" : ", ") + n;
    return Failf(Code::kNotFound, "decisions backend {} does not exist (known: {})",
                 text::Quote(backend), known);
  }
  const Backend& b = it->second;
  if (b.auth == kAuthPassthrough) {
    return Failf(Code::kInvalid,
                 "decisions backend {} forwards the client's own credentials (auth passthrough); "
                 "a decision rule needs a backend with auth \"key\" and a token or token_env",
                 text::Quote(backend));
  }
  SelectorEndpoint e;
  e.provider = b.ProviderName();
  e.selector.backend = std::string(backend);
  e.selector.base_url = b.base_url;
  // The token is resolved now and copied as text; a later change of the variable does not reach an
  // endpoint already made.
  e.selector.token = b.ResolvedToken();
  e.selector.model = model.empty() ? defaultModel(s, backend, e.provider) : std::string(model);
  return e;
}

Result<void> CheckBackend(std::string_view backend, const config::Config& cfg) {
  // Accepts economy even when it has no base_url, a case in which SelectorFor would fail.
  if (backend.empty() || backend == kEconomy) return {};
  // The model name is a filler that skips the search for a default model; the endpoint is thrown
  // away and only the failure matters.
  ZUVO_TRY(SelectorFor(backend, "check", cfg));
  return {};
}

std::string SettingsViewJSON(const Settings& s, const config::Config& cfg, std::string_view error) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("backends");
  w.BeginArray();
  // Economy comes first and is flagged implicit, since it is not an entry a client can edit among
  // the backends. has_token is taken from the resolved token, so a set environment variable counts
  // too.
  writeBackendView(w, kEconomy, cfg.selector.base_url, std::string(kAuthKey),
                   cfg.selector.token_env, !cfg.selector.ResolvedToken().empty(),
                   Economy(cfg).ProviderName(), true);
  for (const auto& [name, b] : s.backends) {
    writeBackendView(w, name, b.base_url, b.auth, b.token_env, !b.ResolvedToken().empty(),
                     b.ProviderName(), false);
  }
  w.EndArray();
  w.Key("default_backend");
  // Spells out the empty default as "economy"; MergeSettingsInput turns that name back into the
  // empty string.
  w.String(s.default_backend.empty() ? kEconomy : std::string_view(s.default_backend));
  w.Key("models");
  writeStringMap(w, s.models);
  w.Key("mirror");
  if (s.mirror) {
    writeMirror(w, *s.mirror);
  } else {
    w.Null();
  }
  w.Key("log_internal");
  w.Bool(s.LogInternal());
  if (!error.empty()) {
    w.Key("error");
    w.String(error);
  }
  w.EndObject();
  return out;
}

// The body replaces the settings as a whole: a backend, model or mirror it leaves out is gone from
// the result. Only tokens are carried over from stored, because the settings view never shows them
// and a client cannot send them back. The result is not validated.
Result<Settings> MergeSettingsInput(std::string_view body, const Settings& stored) {
  struct BackendInput {
    Backend b;
    // Tells a deliberate removal from a token merely left out, which means keep the stored one.
    bool clear_token = false;
  };
  std::map<std::string, BackendInput> backends;
  Settings in;
  std::optional<Mirror> mirror;
  // Decoding runs inside a lambda so that each early return, from the parser or from a field, gets
  // the same "invalid JSON: " prefix and code below.
  auto decoded = [&]() -> Result<void> {
    ZUVO_ASSIGN_OR_RETURN(json::Document doc, json::ParseFirst(body));
    json::ObjectDecoder d(doc.Root(), {.disallow_unknown = true});
    d.Field("backends",
            [&](json::Value v) -> Result<void> {
              if (!v.IsObject()) return mismatch(v, "map[string]decisions.backendInput");
              for (auto [name, item] : v.Members()) {
                BackendInput bi;
                json::ObjectDecoder bd(item, {.disallow_unknown = true});
                bd.Field("base_url", &bi.b.base_url)
                    .Field("token", &bi.b.token)
                    .Field("token_env", &bi.b.token_env)
                    .Field("auth", &bi.b.auth)
                    .Field("provider", &bi.b.provider)
                    .Field("clear_token", &bi.clear_token);
                ZUVO_TRY(bd.Finish());
                backends[std::string(name)] = std::move(bi);
              }
              return {};
            })
        .Field("default_backend", &in.default_backend)
        .Field("models", [&](json::Value v) { return decodeStringMap(v, &in.models); })
        .Field("mirror",
               [&](json::Value v) -> Result<void> {
                 Mirror m;
                 ZUVO_TRY(decodeMirror(v, &m, true));
                 mirror = std::move(m);
                 return {};
               })
        .Field("log_internal", &in.log_internal);
    return d.Finish();
  }();
  if (!decoded) return Fail(Code::kInvalid, "invalid JSON: " + decoded.error().message);

  Settings out;
  out.default_backend = in.default_backend == kEconomy ? "" : in.default_backend;
  for (auto& [name, bi] : backends) {
    Backend b = std::move(bi.b);
    std::string_view base = text::TrimSpace(b.base_url);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    b.base_url = std::string(base);
    b.token_env = std::string(text::TrimSpace(b.token_env));
    if (b.auth.empty()) b.auth = std::string(kAuthKey);
    // A token in the body wins even when clear_token is set. The stored one is found by backend
    // name, so a renamed backend loses its token unless the body sends it.
    if (b.token.empty() && !bi.clear_token) {
      if (auto it = stored.backends.find(name); it != stored.backends.end()) {
        b.token = it->second.token;
      }
    }
    // Must follow the carry-over above: when a backend is switched from key to passthrough, the
    // stored token would come along and Validate would refuse the settings.
    if (b.auth == kAuthPassthrough) b.token.clear();
    out.backends[name] = std::move(b);
  }
  out.models = std::move(in.models);
  out.log_internal = in.log_internal;
  // An empty backend with rate 0 means no mirror, whatever model it names. A named backend with
  // rate 0 is kept, so a paused mirror retains its settings.
  if (mirror && !(mirror->backend.empty() && mirror->sample_rate == 0)) out.mirror = mirror;
  return out;
}

}  // namespace zuvo::decisions
