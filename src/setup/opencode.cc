// OpenCode: provider.anthropic and provider.openai baseURL options in the global config, and
// the report over the global, custom and project files.
#include "base/fs.h"
#include "setup/internal.h"

namespace zuvo::setup::internal {
namespace {

constexpr std::string_view kAgent = "opencode";
constexpr std::string_view kChatGPTHost = "chatgpt.com";
// OpenCode writes both key paths and UndoOpenCode hands the same two back, so they have to change
// together. The status report looks up only this one, so its "configured" and "effective" follow
// the anthropic value alone.
const KeyPath kAnthropicPath = {"provider", "anthropic", "options", "baseURL"};
const KeyPath kOpenAIPath = {"provider", "openai", "options", "baseURL"};

// A non-empty environment variable replaces the home directory and the fallback segments
// altogether, so HomeDir can fail only when the variable is empty. With XDG_CONFIG_HOME=/x the
// result is /x/opencode; with it unset, the result is .config/opencode under the home directory.
Result<std::string> xdgDir(const char* var, std::initializer_list<std::string_view> fallback) {
  std::string base = Env(var);
  if (!base.empty()) return fs::Join(base, "opencode");
  ZUVO_ASSIGN_OR_RETURN(std::string home, HomeDir());
  std::string dir = home;
  for (std::string_view p : fallback) dir = fs::Join(dir, p);
  return fs::Join(dir, "opencode");
}

Result<std::string> opencodeConfigDir() { return xdgDir("XDG_CONFIG_HOME", {".config"}); }
Result<std::string> opencodeDataDir() { return xdgDir("XDG_DATA_HOME", {".local", "share"}); }

std::string anthropicURL(std::string_view gateway_url) { return TrimSlashes(gateway_url) + "/v1"; }
std::string openaiURL(std::string_view gateway_url) {
  return TrimSlashes(gateway_url) + "/openai/v1";
}

struct OpenCodeAuth {
  Auth auth;
  bool openai_oauth = false;
};

// Starts from the "Not detected" defaults, and each early return hands them back, so an unusable
// credentials file never fails the whole report. Only an auth.json that could not be read gets the
// explanatory note; one that is malformed leaves the note empty.
OpenCodeAuth opencodeAuth() {
  OpenCodeAuth out;
  out.auth = Auth{"unknown", "Not detected", "", false, ""};
  auto dir = opencodeDataDir();
  if (!dir) return out;
  auto bytes = ReadAgentFile(fs::Join(*dir, "auth.json"));
  if (!bytes) {
    out.auth.note =
        "No OpenCode credentials found (run /connect in OpenCode). Keys from environment "
        "variables are forwarded too.";
    return out;
  }
  auto doc = json::Parse(*bytes);
  if (!doc) return out;
  json::Value root = doc->Root();
  if (!root.IsObject() && !root.IsNull()) return out;
  // Every entry must be an object whose type, when present, is a string.
  for (auto [name, entry] : root.Members()) {
    if (entry.IsNull()) continue;
    // One entry of the wrong shape discards the file as a whole, even when it belongs to a
    // provider that is not reported below.
    if (!entry.IsObject()) return out;
    json::Value type = entry.FindFold("type");
    if (type.Exists() && !type.IsNull() && !type.IsString()) return out;
  }
  std::vector<std::string> parts;
  bool oauth = false;
  for (std::string_view provider : {"anthropic", "openai"}) {
    json::Value entry = root.Find(provider);
    if (!entry.Exists()) continue;
    // Only the exact type "oauth" counts as a subscription login; an entry with another type is
    // labelled an API key.
    const bool is_oauth = entry.FindFold("type").Str() == "oauth";
    parts.push_back(std::string(provider) + ": " + (is_oauth ? "subscription login" : "API key"));
    if (is_oauth) {
      oauth = true;
      // Kept apart from the combined mode because only an OpenAI login leads to the extra warning
      // in OpenCodeStatus.
      if (provider == "openai") out.openai_oauth = true;
    }
  }
  if (parts.empty()) {
    out.auth.label = "No anthropic or openai credentials";
    return out;
  }
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) joined += (i ? ", " : "") + parts[i];
  // One subscription login is enough for this mode, even next to an API key; the label still
  // spells out each provider, as in "anthropic: API key, openai: subscription login".
  out.auth.mode = oauth ? "subscription" : "api-key";
  out.auth.label = joined;
  out.auth.source = "auth.json (" + joined + ")";
  out.auth.keeps_subscription = oauth;
  out.auth.note = "The gateway forwards whatever credential OpenCode sends.";
  return out;
}

}  // namespace

Result<std::string> OpenCodeConfigPath() {
  ZUVO_ASSIGN_OR_RETURN(std::string dir, opencodeConfigDir());
  const std::string json_path = fs::Join(dir, "opencode.json");
  const std::string jsonc_path = fs::Join(dir, "opencode.jsonc");
  auto info = fs::Stat(json_path);
  // Only a definite "not found" moves on to the .jsonc name. If the stat fails for another reason,
  // the .json path is still returned, so the problem shows up there instead of setup quietly
  // editing the other file.
  if (info || !info.error().Is(Code::kNotFound)) return json_path;
  if (fs::Stat(jsonc_path)) return jsonc_path;
  return json_path;
}

// Passes both baseURL edits to ApplyJSON in a single call and returns the path, which Run puts
// into its message.
Result<std::string> OpenCode(const Options& opts, std::string_view gateway_url) {
  ZUVO_ASSIGN_OR_RETURN(std::string path, OpenCodeConfigPath());
  ZUVO_TRY(ApplyJSON(opts, kAgent, path,
                     {JSONEdit{kAnthropicPath, anthropicURL(gateway_url)},
                      JSONEdit{kOpenAIPath, openaiURL(gateway_url)}},
                     GatewayValue(gateway_url)));
  return path;
}

Result<Done> UndoOpenCode(const Options& opts, std::string_view gateway_url) {
  ZUVO_ASSIGN_OR_RETURN(std::string path, OpenCodeConfigPath());
  ZUVO_ASSIGN_OR_RETURN(
      std::string message,
      UndoJSON(opts, kAgent, path, {kAnthropicPath, kOpenAIPath}, GatewayValue(gateway_url)));
  return Done{path, message};
}

std::string OpenCodeTryCommand(std::string_view gateway_url) {
  // The JSON sits inside single quotes: the URLs are JSON strings and any single quote is
  // closed and escaped for the shell. Plain URLs come out unchanged.
  std::string content = "{\"provider\":{\"anthropic\":{\"options\":{\"baseURL\":";
  json::AppendQuoted(&content, anthropicURL(gateway_url), false);
  content += "}},\"openai\":{\"options\":{\"baseURL\":";
  json::AppendQuoted(&content, openaiURL(gateway_url), false);
  content += "}}}}";
  std::string shell;
  for (char c : content) {
    if (c == '\'') {
      shell += "'\\''";
    } else {
      shell += c;
    }
  }
  return "OPENCODE_CONFIG_CONTENT='" + shell + "' opencode";
}

// Fills in the fixed texts and the try command first, so they are present even when the config
// path cannot be resolved and the report ends early with an error. After that it walks the config
// layers, compares the global layer with the winning one, and adds the login state.
AgentStatus OpenCodeStatus(const Options& /*opts*/, std::string_view gateway_url,
                           const std::string& project) {
  AgentStatus st;
  st.name = "opencode";
  st.title = "OpenCode";
  st.changes =
      "Sets provider.anthropic.options.baseURL and provider.openai.options.baseURL in your "
      "global OpenCode config.";
  st.setup_command = "zuvo-gateway setup opencode";
  st.undo_command = "zuvo-gateway undo opencode";
  st.try_command = OpenCodeTryCommand(gateway_url);
  auto path = OpenCodeConfigPath();
  if (!path) {
    st.error = path.error().message;
    return st;
  }
  st.config_path = *path;
  Binary bin = FindBinary("opencode");
  st.binary = bin.path;
  st.version = bin.version;
  // A config directory alone counts as installed, which covers an OpenCode whose binary FindBinary
  // does not locate.
  st.installed = !bin.path.empty() || fs::Exists(fs::Dir(*path));

  struct LayerRef {
    std::string scope;
    std::string path;
  };
  // Listed from lowest to highest precedence. The loop below lets each later layer overwrite the
  // result of earlier ones, so the order of this list decides which file is reported as the
  // winner.
  std::vector<LayerRef> layers = {{"global", st.config_path}};
  if (std::string custom = Env("OPENCODE_CONFIG"); !custom.empty()) {
    layers.push_back({"custom (OPENCODE_CONFIG)", custom});
  }
  if (!project.empty()) {
    layers.push_back({"project", fs::Join(project, "opencode.json")});
    layers.push_back({"project", fs::Join(project, "opencode.jsonc")});
  }
  for (const LayerRef& l : layers) {
    LenientFile f = ReadLenient(l.path);
    Source s{l.scope, l.path, f.exists, false, "", false, ""};
    if (f.error) {
      s.error = f.error->message;
      st.warnings.push_back(l.path + ": " + f.error->message);
    }
    if (f.doc) {
      json::Value v = Lookup(f.doc->Root(), kAnthropicPath);
      // A layer without a string here leaves the earlier winner in place.
      if (v.IsString()) {
        s.set = true;
        // The URL is redacted for display, but the comparison with the gateway needs the raw
        // value.
        s.base_url = RedactURL(v.Str());
        s.gateway = PointsAt(v.Str(), gateway_url);
        st.effective_source = l.scope;
        st.current = s.base_url;
        st.effective = s.gateway;
      }
    }
    if (l.scope == "global") {
      st.config_exists = f.exists;
      st.configured = s.gateway;
      // The lenient read succeeded, so a failure of the strict ReadJSONObject means the file uses
      // syntax that only the lenient reader accepts.
      if (f.exists && !f.error && l.path.ends_with(".jsonc") && !ReadJSONObject(l.path)) {
        st.warnings.push_back(
            "opencode.jsonc has comments; setup will refuse to rewrite it. Use the one-off "
            "command or edit it by hand.");
      }
    }
    // The global file is listed even when missing; absent custom and project files are left out.
    // The move empties s, so everything that reads it has to come before this.
    if (f.exists || l.scope == "global") st.sources.push_back(std::move(s));
  }
  if (!Env("OPENCODE_CONFIG_CONTENT").empty()) {
    st.notes.push_back(
        "OPENCODE_CONFIG_CONTENT is set in the gateway's environment and overrides config "
        "files.");
  }
  // The global layer sets both flags alike, so they can differ this way only after a later layer
  // has replaced the value. effective_source therefore names that later layer.
  if (st.configured && !st.effective) {
    st.warnings.push_back("The global config points at the gateway, but " + st.effective_source +
                          " config sets another anthropic baseURL, and that wins.");
  }
  if (project.empty()) {
    st.notes.push_back(
        "A project opencode.json overrides the global config; pass a project folder to check "
        "it.");
  }
  OpenCodeAuth a = opencodeAuth();
  st.auth = a.auth;
  if (a.openai_oauth) {
    st.warnings.push_back("OpenCode's ChatGPT login sends requests straight to " +
                          std::string(kChatGPTHost) +
                          " (its plugin ignores baseURL), so that traffic cannot go through the "
                          "gateway. OpenAI API keys and Anthropic do.");
  }
  return st;
}

}  // namespace zuvo::setup::internal
