/*
 * Ties the three agents together: it runs setup or undo for one of them, gathers the status of
 * all, and turns that status into JSON. Run picks the agent's own function and, after a setup,
 * reads the agent's status again to add its warnings to the message. Status narrows the project
 * argument to a usable directory before passing it on. The routes and Run's messages both build on
 * the gateway URL, which GatewayURLForListen can derive from a listen address. The functions share
 * no mutable state; the lasting effects are in the agents' config files.
 */
#include "setup/setup.h"

#include <unistd.h>

#include <climits>

#include "base/fs.h"
#include "base/json/json.h"
#include "base/text.h"
#include "setup/internal.h"

namespace zuvo::setup {
namespace {

using namespace internal;

std::string withWarnings(std::string message, const AgentStatus& st) {
  for (const std::string& w : st.warnings) message += "\nWarning: " + w;
  return message;
}

// An empty result on failure is also how the status functions are told that there is no project
// folder, so a failed getcwd only drops the project layer.
std::string workingDir() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// With omit_empty an empty value leaves out the key as well, so readers of the JSON must treat
// such a key as optional; without it the key is written even for an empty string.
void writeString(json::Writer& w, std::string_view key, const std::string& v, bool omit_empty) {
  if (omit_empty && v.empty()) return;
  w.Key(key);
  w.String(v);
}

void writeBool(json::Writer& w, std::string_view key, bool v) {
  w.Key(key);
  w.Bool(v);
}

void writeList(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.Key(key);
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

// Names, flags and commands are written for every agent, while empty sources, warnings and notes,
// an unset auth and an empty error are left out entirely.
void writeStatus(json::Writer& w, const AgentStatus& st) {
  w.BeginObject();
  writeString(w, "name", st.name, false);
  writeString(w, "title", st.title, false);
  writeBool(w, "installed", st.installed);
  writeString(w, "binary", st.binary, true);
  writeString(w, "version", st.version, true);
  writeString(w, "config_path", st.config_path, false);
  writeBool(w, "config_exists", st.config_exists);
  writeBool(w, "configured", st.configured);
  writeBool(w, "effective", st.effective);
  writeString(w, "effective_source", st.effective_source, true);
  writeString(w, "current", st.current, true);
  if (!st.sources.empty()) {
    w.Key("sources");
    w.BeginArray();
    for (const Source& s : st.sources) {
      w.BeginObject();
      writeString(w, "scope", s.scope, false);
      writeString(w, "path", s.path, false);
      writeBool(w, "exists", s.exists);
      writeBool(w, "set", s.set);
      writeString(w, "base_url", s.base_url, true);
      writeBool(w, "gateway", s.gateway);
      writeString(w, "error", s.error, true);
      w.EndObject();
    }
    w.EndArray();
  }
  if (st.auth) {
    w.Key("auth");
    w.BeginObject();
    writeString(w, "mode", st.auth->mode, false);
    writeString(w, "label", st.auth->label, false);
    writeString(w, "source", st.auth->source, true);
    writeBool(w, "keeps_subscription", st.auth->keeps_subscription);
    writeString(w, "note", st.auth->note, true);
    w.EndObject();
  }
  writeString(w, "changes", st.changes, false);
  writeString(w, "try_command", st.try_command, false);
  writeString(w, "setup_command", st.setup_command, false);
  writeString(w, "undo_command", st.undo_command, false);
  writeList(w, "warnings", st.warnings);
  writeList(w, "notes", st.notes);
  writeString(w, "error", st.error, true);
  w.EndObject();
}

}  // namespace

// The list is allocated once and never freed, so it stays valid during static destruction at exit.
// The routes refuse names that are not in it, so a new agent needs an entry here, a branch in Run
// and a status in Status.
const std::vector<std::string>& Agents() {
  static const std::vector<std::string>* agents =
      new std::vector<std::string>{"claude", "codex", "opencode"};
  return *agents;
}

Result<std::string> Run(std::string_view agent, bool undo, std::string_view gateway_url,
                        const Options& opts) {
  // The trimmed form is only for the message text; the agent functions receive gateway_url as it
  // was passed in.
  const std::string url = TrimSlashes(gateway_url);
  if (agent == "claude") {
    if (undo) {
      // On failure the macro returns the error from Run straight away, so the success text below
      // is built only once the files have been handled.
      ZUVO_ASSIGN_OR_RETURN(Done d, UndoClaude(opts, gateway_url));
      return "Claude Code: " + d.message + " in " + d.path + ".";
    }
    ZUVO_ASSIGN_OR_RETURN(std::string path, Claude(opts, gateway_url));
    return withWarnings(
        "Claude Code now uses " + url + " (env.ANTHROPIC_BASE_URL in " + path +
            ").\nYour login is unchanged: a subscription stays a subscription. Undo with: "
            "zuvo-gateway undo claude",
        ClaudeStatus(opts, gateway_url, workingDir()));
  }
  if (agent == "codex") {
    if (undo) {
      ZUVO_ASSIGN_OR_RETURN(std::string path, UndoCodex(opts));
      return "Codex: removed the gateway blocks from " + path + " and put back what they replaced.";
    }
    ZUVO_ASSIGN_OR_RETURN(std::string path, Codex(opts, gateway_url));
    return withWarnings("Codex now uses the " + text::Quote(kCodexProvider) + " provider at " +
                            CodexBaseURL(gateway_url) + " (in " + path +
                            ").\nIt sends your own login (ChatGPT or API key). Undo with: "
                            "zuvo-gateway undo codex",
                        CodexStatus(opts, gateway_url, workingDir()));
  }
  if (agent == "opencode") {
    if (undo) {
      ZUVO_ASSIGN_OR_RETURN(Done d, UndoOpenCode(opts, gateway_url));
      return "OpenCode: " + d.message + " in " + d.path + ".";
    }
    ZUVO_ASSIGN_OR_RETURN(std::string path, OpenCode(opts, gateway_url));
    return withWarnings("OpenCode's anthropic and openai providers now use the gateway (in " +
                            path +
                            ").\nYour login is unchanged. Undo with: zuvo-gateway undo "
                            "opencode",
                        OpenCodeStatus(opts, gateway_url, workingDir()));
  }
  // Reached only when no branch matched. The separator is added from the second name on, giving
  // "claude, codex, opencode".
  std::string names;
  for (const std::string& a : Agents()) names += (names.empty() ? "" : ", ") + a;
  return Failf(Code::kInvalid, "unknown agent {} (supported: {})", text::Quote(agent), names);
}

std::vector<AgentStatus> Status(std::string_view gateway_url, std::string_view project,
                                const Options& opts) {
  std::string dir;
  // Only an absolute path to an existing directory is used. Anything else, such as a relative path
  // or a file, leaves dir empty and gives the report without project layers rather than an error.
  if (project.starts_with('/')) {
    auto info = fs::Stat(std::string(project));
    if (info && info->is_dir()) dir = std::string(project);
  }
  return {ClaudeStatus(opts, gateway_url, dir), CodexStatus(opts, gateway_url, dir),
          OpenCodeStatus(opts, gateway_url, dir)};
}

// Writes one array element per status in the order given, so an empty vector yields an empty
// array.
std::string StatusJSON(const std::vector<AgentStatus>& statuses, bool escape_html) {
  std::string out;
  json::Writer w(&out, {.escape_html = escape_html});
  w.BeginArray();
  for (const AgentStatus& st : statuses) writeStatus(w, st);
  w.EndArray();
  return out;
}

std::string GatewayURLForListen(std::string_view listen) {
  // Split at the last colon; an IPv6 host keeps its brackets.
  size_t colon = listen.rfind(':');
  std::string_view host = colon == std::string_view::npos ? listen : listen.substr(0, colon);
  std::string_view port = colon == std::string_view::npos ? "" : listen.substr(colon);
  if (host.empty() || host == "0.0.0.0" || host == "[::]" || host == "::" || host == "[::0]") {
    return "http://127.0.0.1" + std::string(port);
  }
  return "http://" + std::string(listen);
}

}  // namespace zuvo::setup
