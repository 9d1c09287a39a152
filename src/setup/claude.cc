// Claude Code: env.ANTHROPIC_BASE_URL in the user settings, and the report over every settings
// layer that can override it.
#include <algorithm>
#include <map>

#include "base/fs.h"
#include "base/text.h"
#include "setup/internal.h"

namespace zuvo::setup::internal {
namespace {

constexpr std::string_view kAgent = "claude";
constexpr std::string_view kDefaultManagedDir = "/etc/claude-code";
// Setup and undo both address the setting through this one path, so they can't drift apart on
// which key they touch.
const KeyPath kBaseURLPath = {"env", "ANTHROPIC_BASE_URL"};
constexpr std::string_view kEnvSourcePath = "gateway process environment";
constexpr std::string_view kGatewayEnv = "the gateway's environment";
constexpr std::string_view kSubscriptionKept =
    "Your subscription login is kept: the gateway forwards it to Anthropic as-is.";

// One settings source as the report sees it. A missing file leaves exists false and error empty;
// an unreadable one sets both. The managed layer merges several files, so it can carry an error
// from one file next to values from another.
struct Layer {
  std::string scope;
  std::string path;
  bool exists = false;
  std::string error;
  std::map<std::string, std::string> env;
  bool helper = false;
};

// CLAUDE_CONFIG_DIR is tested first, so the home folder is looked up only when that variable is
// empty or unset. With neither available the result is the HomeDir error.
Result<std::string> claudeConfigDir() {
  std::string dir = Env("CLAUDE_CONFIG_DIR");
  if (!dir.empty()) return dir;
  ZUVO_ASSIGN_OR_RETURN(std::string home, HomeDir());
  return fs::Join(home, ".claude");
}

std::string managedDir(const Options& opts) {
  return opts.managed_dir.empty() ? std::string(kDefaultManagedDir) : opts.managed_dir;
}

// One env value as Claude Code would see it: strings as they are, anything else as its JSON
// text without surrounding quotes.
std::string envText(json::Value v) {
  // The string 5 and the number 5 both end up as the text 5, and a JSON true becomes the text
  // true, so later comparisons need to handle text alone.
  if (v.IsString()) return std::string(v.Str());
  auto text = json::Write(v, {.escape_html = false});
  // The view points into text, so the result has to be copied out before this function returns. A
  // failed write gives an empty string.
  std::string_view t = text ? std::string_view(*text) : std::string_view();
  while (t.starts_with('"')) t.remove_prefix(1);
  while (t.ends_with('"')) t.remove_suffix(1);
  return std::string(t);
}

void mergeClaude(json::Value root, Layer* layer) {
  json::Value env = root.Find("env");
  if (env.IsObject()) {
    for (auto [name, v] : env.Members()) {
      // Null means not set, so the name must be absent from the map. ClaudeStatus goes by presence
      // alone and would otherwise take an entry for null as the deciding URL.
      if (v.IsNull()) {
        layer->env.erase(std::string(name));
      } else {
        layer->env[std::string(name)] = envText(v);
      }
    }
  }
  json::Value helper = root.Find("apiKeyHelper");
  layer->helper = helper.IsString() && !helper.Str().empty();
}

// Reads one file into a fresh layer and never fails itself: a problem is stored in the layer, so
// one broken file can't stop the report on the others.
Layer readClaudeLayer(std::string scope, const std::string& path) {
  Layer l;
  l.scope = std::move(scope);
  l.path = path;
  auto f = ReadJSONObject(path);
  if (!f) {
    // An absent file comes back as a success with missing set, so an error here means something is
    // there that can't be used.
    l.exists = true;
    l.error = f.error().message;
    return l;
  }
  if (f->missing) return l;
  l.exists = true;
  mergeClaude(f->doc.Root(), &l);
  return l;
}

// Go's filepath.Match("*.json", name): any name, dotfiles included, ending in ".json".
bool jsonName(std::string_view name) { return name.ends_with(".json"); }

// Folds the main file and the drop-ins into a single layer. The path names the first file that
// exists, main file first, which need not be the file whose value won: with 10-a.json and
// 20-b.json both setting a URL, the path is 10-a.json and the URL comes from 20-b.json.
Layer readClaudeManaged(const Options& opts) {
  const std::string dir = managedDir(opts);
  Layer m = readClaudeLayer("managed", fs::Join(dir, "managed-settings.json"));
  const bool main_exists = m.exists;
  bool path_taken = main_exists;
  auto entries = fs::ListDir(fs::Join(dir, "managed-settings.d"));
  // Without a drop-in folder that can be listed, the main file alone is the managed layer.
  if (!entries) return m;
  std::vector<std::string> names;
  for (const fs::DirEntry& e : *entries) {
    if (jsonName(e.name)) names.push_back(e.name);
  }
  // Later names overwrite earlier ones, so the order decides the outcome. It compares characters,
  // not numbers: 10-a.json sorts before 9-b.json, and 9-b.json wins.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    Layer d = readClaudeLayer("managed", fs::Join(dir, "managed-settings.d", name));
    if (!d.exists) continue;
    // The first error is the one kept. A drop-in that failed has an empty env, so the merge below
    // adds nothing for it and the remaining files still count.
    if (!d.error.empty() && m.error.empty()) m.error = d.error;
    for (auto& [k, v] : d.env) m.env[k] = v;
    if (!path_taken) {
      m.path = d.path;
      path_taken = true;
    }
    m.exists = true;
    // Once one managed file names a helper the flag stays up; a later file without one doesn't
    // clear it.
    if (d.helper) m.helper = true;
  }
  return m;
}

// Wording for the sentence that tells the user which source overrides theirs. Of the scopes
// ClaudeStatus creates, only "user" reaches the last line.
std::string scopeLabel(std::string_view scope) {
  if (scope == "managed") return "managed settings";
  if (scope == "project") return ".claude/settings.json";
  if (scope == "project-local") return ".claude/settings.local.json";
  if (scope == "environment") return "the environment";
  return std::string(scope) + " settings";
}

// Looks for traces of a login without checking that it still works: the credentials file counts by
// existing, and its content isn't read.
bool claudeLoggedIn(const std::string& config_dir) {
  if (fs::Exists(fs::Join(config_dir, ".credentials.json"))) return true;
  std::string account;
  // The account file sits beside the .claude folder by default, but inside the folder that
  // CLAUDE_CONFIG_DIR names.
  if (Env("CLAUDE_CONFIG_DIR").empty()) {
    auto home = HomeDir();
    if (!home) return false;
    account = fs::Join(*home, ".claude.json");
  } else {
    account = fs::Join(config_dir, ".claude.json");
  }
  auto bytes = ReadAgentFile(account);
  if (!bytes) return false;
  auto doc = json::Parse(*bytes);
  if (!doc) return false;
  json::Value v = doc->Root().Find("oauthAccount");
  // An empty oauthAccount object counts as a login; a null or absent one doesn't.
  return v.Exists() && !v.IsNull();
}

// Works in two stages: find the winning value and origin of each variable, then pick the first
// kind of credential that applies. The layers must arrive highest precedence first, as
// ClaudeStatus builds them.
Auth claudeAuth(const std::string& config_dir, const std::vector<Layer>& layers) {
  static const char* const kVars[] = {"CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX",
                                      "CLAUDE_CODE_USE_FOUNDRY", "ANTHROPIC_AUTH_TOKEN",
                                      "ANTHROPIC_API_KEY",       "CLAUDE_CODE_OAUTH_TOKEN",
                                      "ANTHROPIC_PROFILE"};
  struct Origin {
    std::string value;
    std::string where;
  };
  std::map<std::string, Origin> origins;
  // The process environment goes in first so that any settings layer overwrites it.
  for (const char* name : kVars) {
    std::string v = Env(name);
    if (!v.empty()) origins[name] = Origin{v, std::string(kGatewayEnv)};
  }
  std::string helper;
  // Lowest precedence first, so the highest-precedence setting is the one left standing.
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    for (const char* name : kVars) {
      auto e = it->env.find(name);
      // An empty value is passed over and leaves a lower layer's value standing.
      if (e != it->env.end() && !e->second.empty()) origins[name] = Origin{e->second, it->path};
    }
    if (it->helper) helper = it->path;
  }
  // A switch is on for any value but 0 and false, in any letter case. An off value still replaces
  // a lower layer's entry, so a managed FALSE beats a user's 1.
  auto on = [&](const char* name) {
    auto o = origins.find(name);
    if (o == origins.end()) return false;
    std::string v = text::ToLowerASCII(o->second.value);
    return v != "0" && v != "false";
  };
  auto set = [&](const char* name) { return origins.count(name) > 0; };
  // The at() call throws for an unknown name, so call this only after on() or set() has returned
  // true for the same name.
  auto where = [&](const char* name) {
    return std::string(name) + " in " + origins.at(name).where;
  };
  Auth a;
  // The kind of credential outranks its origin: a bearer token from the environment is chosen over
  // an API key from a settings file. Reordering these branches changes what is reported.
  if (on("CLAUDE_CODE_USE_BEDROCK")) {
    a = Auth{"cloud", "Amazon Bedrock", where("CLAUDE_CODE_USE_BEDROCK"), false, ""};
  } else if (on("CLAUDE_CODE_USE_VERTEX")) {
    a = Auth{"cloud", "Google Vertex", where("CLAUDE_CODE_USE_VERTEX"), false, ""};
  } else if (on("CLAUDE_CODE_USE_FOUNDRY")) {
    a = Auth{"cloud", "Microsoft Foundry", where("CLAUDE_CODE_USE_FOUNDRY"), false, ""};
  } else if (set("ANTHROPIC_AUTH_TOKEN")) {
    a = Auth{"bearer", "Bearer token", where("ANTHROPIC_AUTH_TOKEN"), false,
             "Sent as Authorization: Bearer. The gateway forwards it unchanged."};
  } else if (set("ANTHROPIC_API_KEY")) {
    a = Auth{"api-key", "API key", where("ANTHROPIC_API_KEY"), false,
             "Claude Code uses the key instead of a subscription once you approve it. Unset it "
             "to use your subscription."};
  } else if (!helper.empty()) {
    a = Auth{"api-key-helper", "apiKeyHelper script", "apiKeyHelper in " + helper, false, ""};
  } else if (set("CLAUDE_CODE_OAUTH_TOKEN")) {
    a = Auth{"subscription", "Subscription token", where("CLAUDE_CODE_OAUTH_TOKEN"), true,
             std::string(kSubscriptionKept)};
  } else if (set("ANTHROPIC_PROFILE")) {
    a = Auth{"profile", "Anthropic profile", where("ANTHROPIC_PROFILE"), false, ""};
  } else if (claudeLoggedIn(config_dir)) {
    a = Auth{"subscription", "Subscription login", "/login", true, std::string(kSubscriptionKept)};
  } else {
    a = Auth{"unknown", "Not detected", "", false,
             "No credential found in settings or the gateway's environment. If you log in with "
             "/login, that subscription login is kept: the gateway forwards it to Anthropic "
             "as-is."};
  }
  return a;
}

}  // namespace

Result<std::string> ClaudeSettingsPath() {
  ZUVO_ASSIGN_OR_RETURN(std::string dir, claudeConfigDir());
  return fs::Join(dir, "settings.json");
}

Result<std::string> Claude(const Options& opts, std::string_view gateway_url) {
  ZUVO_ASSIGN_OR_RETURN(std::string path, ClaudeSettingsPath());
  ZUVO_TRY(ApplyJSON(opts, kAgent, path, {JSONEdit{kBaseURLPath, TrimSlashes(gateway_url)}},
                     GatewayValue(gateway_url)));
  return path;
}

Result<Done> UndoClaude(const Options& opts, std::string_view gateway_url) {
  ZUVO_ASSIGN_OR_RETURN(std::string path, ClaudeSettingsPath());
  ZUVO_ASSIGN_OR_RETURN(std::string message,
                        UndoJSON(opts, kAgent, path, {kBaseURLPath}, GatewayValue(gateway_url)));
  return Done{path, message};
}

// The assignment prefix affects that one run of claude and no file. ShellWord adds quotes when the
// URL holds a character such as a space or an ampersand, which the shell would otherwise act on.
std::string ClaudeTryCommand(std::string_view gateway_url) {
  return "ANTHROPIC_BASE_URL=" + ShellWord(TrimSlashes(gateway_url)) + " claude";
}

// Gathers the layers from highest to lowest precedence, lets the first one that sets the URL
// decide, and falls back to the process environment. Fields that need no file are filled first, so
// they are present even when the config folder can't be determined.
AgentStatus ClaudeStatus(const Options& opts, std::string_view gateway_url,
                         const std::string& project) {
  AgentStatus st;
  st.name = "claude";
  st.title = "Claude Code";
  st.changes = "Sets env.ANTHROPIC_BASE_URL in your user settings. Your login is not touched.";
  st.setup_command = "zuvo-gateway setup claude";
  st.undo_command = "zuvo-gateway undo claude";
  st.try_command = ClaudeTryCommand(gateway_url);

  auto dir = claudeConfigDir();
  if (!dir) {
    st.error = dir.error().message;
    return st;
  }
  st.config_path = fs::Join(*dir, "settings.json");
  Binary bin = FindBinary("claude");
  st.binary = bin.path;
  st.version = bin.version;
  // A config folder is enough to count as installed, which covers a program that isn't on the
  // gateway's PATH.
  st.installed = !bin.path.empty() || fs::Exists(*dir);

  // Both the loop below and claudeAuth rely on this order, highest precedence first.
  std::vector<Layer> layers;
  layers.push_back(readClaudeManaged(opts));
  if (!project.empty()) {
    layers.push_back(
        readClaudeLayer("project-local", fs::Join(project, ".claude", "settings.local.json")));
    layers.push_back(readClaudeLayer("project", fs::Join(project, ".claude", "settings.json")));
  }
  layers.push_back(readClaudeLayer("user", st.config_path));
  // Take this reference after the last push_back: growing the vector would leave it dangling.
  const Layer& user = layers.back();
  st.config_exists = user.exists;

  // A separate flag is needed because the deciding URL can be an empty string, which st.current
  // alone couldn't tell from no URL found.
  bool decided = false;
  for (const Layer& l : layers) {
    Source s{l.scope, l.path, l.exists, false, "", false, l.error};
    auto v = l.env.find("ANTHROPIC_BASE_URL");
    if (v != l.env.end()) {
      s.set = true;
      // The report shows the URL without user information, while the comparison on the next line
      // uses the raw value.
      s.base_url = RedactURL(v->second);
      s.gateway = PointsAt(v->second, gateway_url);
      if (!decided) {
        decided = true;
        st.effective_source = l.scope;
        st.current = s.base_url;
        st.effective = s.gateway;
      }
    }
    if (!l.error.empty()) st.warnings.push_back(l.error);
    st.sources.push_back(std::move(s));
  }
  Source env{"environment", std::string(kEnvSourcePath), false, false, "", false, ""};
  const std::string process_url = Env("ANTHROPIC_BASE_URL");
  // An empty variable counts as unset here, whereas an empty URL in a settings file counts as set.
  if (!process_url.empty()) {
    env.set = true;
    env.base_url = RedactURL(process_url);
    env.gateway = PointsAt(process_url, gateway_url);
    if (!decided) {
      decided = true;
      st.effective_source = "environment";
      st.current = env.base_url;
      st.effective = env.gateway;
    }
  }
  st.sources.push_back(env);

  // Configured looks at the user file alone; effective describes whichever source won. The warning
  // below covers the case where they disagree.
  auto uv = user.env.find("ANTHROPIC_BASE_URL");
  st.configured = uv != user.env.end() && PointsAt(uv->second, gateway_url);

  if (st.configured && !st.effective) {
    st.warnings.push_back("Your user settings point at the gateway, but " +
                          scopeLabel(st.effective_source) + " sets ANTHROPIC_BASE_URL to " +
                          (st.current.empty() ? std::string("the provider default") : st.current) +
                          ", and that wins.");
  }
  // The stray variable does no harm when a settings file already sends requests to the gateway, so
  // this is a note rather than a warning.
  if (env.set && !env.gateway && st.effective_source != "environment" && st.effective) {
    st.notes.push_back(
        "ANTHROPIC_BASE_URL is also exported in the environment the gateway was started from; "
        "settings files win over it.");
  }
  if (env.set && !env.gateway && st.effective_source == "environment") {
    st.warnings.push_back(
        "ANTHROPIC_BASE_URL is exported in the environment the gateway was started from and "
        "points elsewhere (" +
        env.base_url +
        "). `setup claude` would override it, because settings files win over the shell.");
  }
  if (project.empty()) {
    st.notes.push_back(
        "Project settings (.claude/settings.json, .claude/settings.local.json) override your "
        "user settings; pass a project folder to check them.");
  }
  st.notes.push_back(
      "Settings from MDM profiles or the claude.ai admin console are not visible here; run "
      "/status in Claude Code to see every setting source.");
  st.notes.push_back(
      "Behind a custom base URL Claude Code turns MCP tool search off by default (see the "
      "ANTHROPIC_BASE_URL entry in the Claude Code environment variable docs).");
  st.auth = claudeAuth(*dir, layers);
  // The URL result stays as computed: effective can be true while a cloud provider bypasses it,
  // and this warning is what tells the user.
  if (st.auth->mode == "cloud") {
    st.warnings.push_back("Claude Code is set to use a cloud provider (" + st.auth->source +
                          "); those requests do not use ANTHROPIC_BASE_URL and will not reach "
                          "the gateway.");
  }
  return st;
}

}  // namespace zuvo::setup::internal
