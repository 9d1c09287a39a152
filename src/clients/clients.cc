/*
 * Names the client behind a request from its headers and fills gaps in stored records. Detect
 * wraps the User-Agent in a UserAgent, tries its signs in a fixed order and returns at the first
 * match, so the order of the tests is part of the result. Versions are cut from the original text
 * and shortened in client(), through which each result is built. Backfill returns a function that
 * rebuilds a header set from a stored map and runs it through the same Detect.
 */
#include "clients/clients.h"

#include <array>
#include <utility>
#include <vector>

#include "base/regex.h"
#include "base/text.h"

namespace zuvo::clients {
namespace {

// Several spellings may share one id: js, node and typescript all become node, and csharp becomes
// dotnet.
struct Language {
  std::string_view header;  // X-Stainless-Lang, lower-cased
  std::string_view id;
};
constexpr std::array<Language, 11> kLanguages = {{
    {"python", "python"},
    {"js", "node"},
    {"node", "node"},
    {"typescript", "node"},
    {"go", "go"},
    {"java", "java"},
    {"kotlin", "kotlin"},
    {"ruby", "ruby"},
    {"csharp", "dotnet"},
    {"dotnet", "dotnet"},
    {"php", "php"},
}};
// Keyed by the id from kLanguages, not by the header spelling; an id without an entry here is
// shown without a language name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kLanguageNames = {{
    {"python", "Python"},
    {"node", "Node"},
    {"go", "Go"},
    {"java", "Java"},
    {"kotlin", "Kotlin"},
    {"ruby", "Ruby"},
    {"dotnet", ".NET"},
    {"php", "PHP"},
}};
// Takes the language's place in the id when none is recognised, giving for example "openai-sdk".
constexpr std::string_view kNoLanguage = "sdk";

const RE2& versionPattern() {
  static const RE2 pattern("^[vV]?([0-9][0-9A-Za-z.+_-]*)", RE2::Latin1);
  return pattern;
}

// Expects lower-case input and compares whole words. The returned view points into the constant
// table, so it outlives the argument.
std::string_view languageID(std::string_view lowered) {
  for (const Language& l : kLanguages) {
    if (l.header == lowered) return l.id;
  }
  return {};
}

std::string_view languageName(std::string_view id) {
  for (const auto& [lang, name] : kLanguageNames) {
    if (lang == id) return name;
  }
  return {};
}

// The User-Agent as sent and lower-cased as Go's strings.ToLower does it. Lower-casing can
// change byte lengths (U+0130, invalid bytes), so each lower-case byte remembers where its
// rune starts in the original, and a version is always cut from the original text.
class UserAgent {
 public:
  explicit UserAgent(std::string raw) : raw_(std::move(raw)) {
    bool ascii = true;
    for (unsigned char c : raw_) ascii = ascii && c < 0x80;
    // Lower-casing ASCII keeps each byte in place, so no offset table is needed and origin_ stays
    // empty.
    if (ascii) {
      lower_ = text::ToLowerASCII(raw_);
      return;
    }
    for (size_t pos = 0; pos < raw_.size();) {
      text::DecodedRune d = text::DecodeRune(raw_, pos);
      size_t before = lower_.size();
      text::AppendRune(lower_, text::ToLower(d.rune));
      // Adds one entry for each byte just written. If a two-byte rune at offset 4 becomes one
      // byte, a single entry of 4 is added and later offsets still lead to the right place in
      // raw_.
      origin_.insert(origin_.end(), lower_.size() - before, pos);
      pos += d.width;
    }
  }

  const std::string& raw() const { return raw_; }
  std::string_view lower() const { return lower_; }
  // The prefix must be given in lower case, since it is compared with the lowered text; the same
  // holds for Contains.
  bool StartsWith(std::string_view prefix) const { return lower().starts_with(prefix); }
  bool Contains(std::string_view part) const { return lower().find(part) != std::string::npos; }

  // The version written after the first "<name>/" (name compared lower-cased): a leading v or
  // V dropped; "" when there is none.
  std::string After(std::string_view name) const {
    std::string needle = text::ToLower(name);
    needle += '/';
    // Just the first occurrence is tried. In "curl/8.5.0" the needle "curl/" is found at 0, so the
    // version starts at offset 5.
    size_t at = lower_.find(needle);
    if (at == std::string::npos) return {};
    size_t rest = at + needle.size();
    // Turns the offset in lower_ into one in raw_. When the needle ends the text there is no entry
    // to read, so the end of raw_ is used and no version is found.
    size_t from = origin_.empty() ? rest : (rest < origin_.size() ? origin_[rest] : raw_.size());
    re2::StringPiece version;
    if (!RE2::PartialMatch(regex::In(std::string_view(raw_).substr(from)), versionPattern(),
                           &version)) {
      return {};
    }
    // The match is a view into raw_, so it is copied before it leaves the object.
    return std::string(regex::Out(version));
  }

 private:
  std::string raw_;
  std::string lower_;
  std::vector<size_t> origin_;  // empty when raw_ is ASCII and offsets agree
};

store::Client client(std::string_view id, std::string_view name, std::string version,
                     std::string_view kind) {
  // PrefixBytes picks how much of the version to keep under kMaxVersionBytes, since this text
  // comes from the request.
  version.resize(text::PrefixBytes(version, kMaxVersionBytes).size());
  return store::Client{std::string(id), std::string(name), std::move(version), std::string(kind),
                       ""};
}

// Compares header names without regard to case; one match is enough, whatever its value.
bool hasHeaderPrefix(const http::Header& headers, std::string_view prefix) {
  for (const auto& entry : headers.entries()) {
    if (text::HasPrefixFold(entry.first, prefix)) return true;
  }
  return false;
}

// The order matters: Edge also sends "chrome/", and Chrome also sends "safari/", so the narrower
// names are tried first.
std::string_view browserName(const UserAgent& ua) {
  if (ua.Contains("edg/")) return "Edge";
  if (ua.Contains("firefox/")) return "Firefox";
  if (ua.Contains("chrome/")) return "Chrome";
  if (ua.Contains("safari/")) return "Safari";
  return "Browser";
}

// The second of the white-space separated words of `s` (Go's strings.Fields), or "".
std::string secondWord(std::string_view s) {
  // Counts words as they end, skipping white space before each, so leading and repeated blanks do
  // not shift the result. "OpenAI/Python 1.30.0" gives "1.30.0".
  int word = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    text::DecodedRune d = text::DecodeRune(s, pos);
    if (text::IsSpace(d.rune)) {
      pos += d.width;
      continue;
    }
    size_t start = pos;
    while (pos < s.size()) {
      text::DecodedRune w = text::DecodeRune(s, pos);
      if (text::IsSpace(w.rune)) break;
      pos += w.width;
    }
    if (++word == 2) return std::string(s.substr(start, pos - start));
  }
  return {};
}

store::Client providerSDK(const http::Header& headers, const UserAgent& ua) {
  // Either sign is enough for Anthropic; everything else that gets here is labelled OpenAI.
  bool anthropic = ua.StartsWith("anthropic/") || !headers.Get("Anthropic-Version").empty();
  std::string_view vendor_id = anthropic ? "anthropic" : "openai";
  std::string_view vendor_name = anthropic ? "Anthropic" : "OpenAI";

  std::string_view lang = languageID(text::ToLower(headers.Get("X-Stainless-Lang")));
  std::string from_ua;
  // Without a known language header, the word after the first slash is tried, up to a blank:
  // "OpenAI/Python 1.30.0" gives "python".
  if (lang.empty()) {
    if (size_t slash = ua.raw().find('/'); slash != std::string::npos) {
      from_ua = text::ToLower(std::string_view(ua.raw()).substr(slash + 1));
      if (size_t blank = from_ua.find(' '); blank != std::string::npos) from_ua.resize(blank);
      lang = languageID(from_ua);
    }
  }
  if (lang.empty()) lang = kNoLanguage;

  std::string_view display = languageName(lang);
  std::string name = display.empty() ? fmt::format("{} SDK", vendor_name)
                                     : fmt::format("{} {} SDK", vendor_name, display);
  std::string version = headers.Get("X-Stainless-Package-Version");
  // The package header wins; the User-Agent's second word is just a fallback.
  if (version.empty()) version = secondWord(ua.raw());
  return client(fmt::format("{}-{}", vendor_id, lang), name, std::move(version), kKindSDK);
}

// Lets two base addresses compare equal when they differ only in slashes at the end.
std::string trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Specific tools come before the SDKs they may be built on: a request with "litellm" in its
// User-Agent and an X-Stainless-Lang header is reported as LiteLLM.
store::Client Detect(const http::Header& headers) {
  UserAgent ua(headers.Get("User-Agent"));

  if (ua.StartsWith("claude-cli/") || !headers.Get("X-Claude-Code-Session-Id").empty()) {
    return client("claude-code", "Claude Code", ua.After("claude-cli"), kKindAgent);
  }
  std::string originator = headers.Get("Originator");
  if (text::ToLower(originator).starts_with("codex") || ua.StartsWith("codex")) {
    std::string name = originator;
    // Without an Originator, the product name is the User-Agent up to its first slash, or all of
    // it if there is none; After then finds no version.
    if (name.empty()) name = ua.raw().substr(0, ua.raw().find('/'));
    return client("codex", "Codex", ua.After(name), kKindAgent);
  }
  if (ua.Contains("opencode")) {
    return client("opencode", "OpenCode", ua.After("opencode"), kKindAgent);
  }
  if (ua.Contains("litellm") || hasHeaderPrefix(headers, "X-Litellm")) {
    return client("litellm", "LiteLLM", ua.After("litellm"), kKindSDK);
  }
  if (ua.Contains("langchain")) {
    return client("langchain", "LangChain", ua.After("langchain"), kKindSDK);
  }
  if (!headers.Get("X-Stainless-Lang").empty() || ua.StartsWith("openai/") ||
      ua.StartsWith("anthropic/")) {
    return providerSDK(headers, ua);
  }
  if (ua.Contains("ai-sdk/")) {
    // The recorded version is the one after "provider-utils/", not the one after "ai-sdk/".
    return client("ai-sdk", "Vercel AI SDK", ua.After("provider-utils"), kKindSDK);
  }
  struct Tool {
    std::string_view name;  // as the User-Agent begins, lower-cased, before "/"
    std::string_view id;
    std::string_view display;
    std::string_view kind;
  };
  static constexpr std::array<Tool, 6> kTools = {{
      {"curl", "curl", "curl", kKindCLI},
      {"httpie", "httpie", "HTTPie", kKindCLI},
      {"wget", "wget", "Wget", kKindCLI},
      {"python-requests", "python-requests", "Python requests", kKindSDK},
      {"python-httpx", "python-httpx", "Python httpx", kKindSDK},
      {"go-http-client", "go-http", "Go net/http", kKindSDK},
  }};
  for (const Tool& t : kTools) {
    // The slash must follow the name directly, so "curl/8.5.0" matches but "curlie/1.0" does not.
    if (ua.lower().starts_with(t.name) && ua.lower().substr(t.name.size()).starts_with("/")) {
      return client(t.id, t.display, ua.After(t.name), t.kind);
    }
  }
  if (ua.StartsWith("mozilla/")) return client("browser", browserName(ua), "", kKindBrowser);
  return client("unknown", "Unknown client", "", kKindUnknown);
}

store::Client Gateway() { return client("zuvo-gateway", "ZUVO Gateway", "", kKindInternal); }

// The configuration is captured by copy, so the returned function does not depend on the caller's
// object. Fields already set are kept, and the result tells whether the record was altered. Null
// headers skip client detection alone.
BackfillFunc Backfill(const config::Config& cfg) {
  return [cfg](store::Record& record, const std::map<std::string, std::string>* headers) {
    bool changed = false;
    if (!record.client && headers) {
      http::Header h;
      for (const auto& [name, value] : *headers) h.Add(name, value);
      store::Client c = Detect(h);
      // Detect knows nothing but the headers, so the key name is carried over from the record.
      c.key_name = record.key_name;
      record.client = std::move(c);
      changed = true;
    }
    if (record.provider.empty() && !record.upstream.empty()) {
      const config::Route* route = cfg.FindRoute(record.route);
      // A route may have been pointed elsewhere since the record was stored, so its provider name
      // is used only if the addresses still agree.
      if (route && trimTrailingSlashes(route->base_url) == trimTrailingSlashes(record.upstream)) {
        record.provider = route->ProviderName();
      } else {
        record.provider = config::ProviderFromURL(record.upstream);
      }
      changed = true;
    }
    if (record.model_vendor.empty()) {
      std::string vendor =
          config::ModelVendor(record.model.empty() ? record.client_model : record.model);
      // An unrecognised model leaves the record unchanged and does not count as a change.
      if (!vendor.empty()) {
        record.model_vendor = std::move(vendor);
        changed = true;
      }
    }
    return changed;
  };
}

}  // namespace zuvo::clients
