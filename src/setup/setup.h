// Agent setup: points Claude Code, Codex CLI and OpenCode at the gateway by editing their
// configuration files in place, undoes that, and reports each agent's current state.
//
// Setup and undo edit files that belong to the user, so they refuse anything they could damage:
// a file that does not parse is never rewritten, an existing file is backed up before it is
// replaced, and replacements go through a temporary sibling and a rename. Claude Code and
// OpenCode keep an undo state in agents/<agent>.json of the gateway's home; Codex CLI's edits
// are two marked blocks that carry what undo needs.
//
// Threads: every function may be called from any thread; nothing is cached except the agents'
// `--version` output per program path. Two setups of one agent at once are not coordinated.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/http/http_server.h"
#include "base/result.h"

namespace zuvo::config {
class Store;
}

namespace zuvo::setup {

// Where setup keeps its state and what it reads besides the agents' own files.
struct Options {
  // The gateway's home (undo states under agents/); "" means config::Dir().
  std::string data_dir;
  // Claude Code's managed-settings folder; "" means the platform's (/etc/claude-code).
  std::string managed_dir;
  // Backup names and state times.
  const Clock* clock = &SystemClock();
};

// One configuration layer of an agent.
struct Source {
  std::string scope;
  std::string path;
  bool exists = false;
  bool set = false;
  std::string base_url;
  bool gateway = false;
  std::string error;
};

// The agent's login as far as its files and environment show it.
struct Auth {
  std::string mode;
  std::string label;
  std::string source;
  bool keeps_subscription = false;
  std::string note;
};

// The report on one agent.
struct AgentStatus {
  std::string name;
  std::string title;
  bool installed = false;
  std::string binary;
  std::string version;
  std::string config_path;
  bool config_exists = false;
  bool configured = false;
  bool effective = false;
  std::string effective_source;
  std::string current;
  std::vector<Source> sources;
  std::optional<Auth> auth;
  std::string changes;
  std::string try_command;
  std::string setup_command;
  std::string undo_command;
  std::vector<std::string> warnings;
  std::vector<std::string> notes;
  std::string error;
};

// "claude", "codex", "opencode", in display order.
const std::vector<std::string>& Agents();

// Points `agent` at the gateway at `gateway_url` (undo false) or back (undo true). Gives the
// message for the user, or the error of the agent's setup or undo unchanged.
Result<std::string> Run(std::string_view agent, bool undo, std::string_view gateway_url,
                        const Options& opts = {});

// The three reports, in the order of Agents(). `project` counts only when it names an
// existing folder by an absolute path. Never fails, never writes.
std::vector<AgentStatus> Status(std::string_view gateway_url, std::string_view project,
                                const Options& opts = {});

// The reports as a JSON array (members in the documented order, empty ones left out).
std::string StatusJSON(const std::vector<AgentStatus>& statuses, bool escape_html = true);

// The URL agents are pointed at for a gateway listening on `listen`: "http://" and the
// address, with an empty or all-interfaces host replaced by 127.0.0.1.
std::string GatewayURLForListen(std::string_view listen);

// Adds GET /api/agents and POST /api/agents/{name}/setup and /undo. `config` gives the listen
// address used when a request's Host is not a loopback name with a numeric port.
void Register(http::Mux& mux, config::Store& config, Options opts = {});

}  // namespace zuvo::setup
