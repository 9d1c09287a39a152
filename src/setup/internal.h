// Agent setup's internals, shared by its files and its tests: JSON editing with undo state, the
// TOML scanner, the per-agent setup, undo and reports, and the shared checks of the reports.
// Nothing here is for other components; they use setup.h.
//
// Threads: every function may be called from any thread; the version cache is the one shared
// state and is guarded. Two setups of one agent at once are not coordinated (last writer wins).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/result.h"
#include "setup/setup.h"

namespace zuvo::setup::internal {

// ---- Shared checks ----

// Whether the URL text `value` addresses the gateway at `gateway_url`: same host name (any two
// of localhost, ::1 and 127.* count as the same) and the same port as written.
bool PointsAt(std::string_view value, std::string_view gateway_url);
// A URL with its user information removed; any other text unchanged.
std::string RedactURL(std::string_view text);
// The gateway URL with every trailing slash removed.
std::string TrimSlashes(std::string_view url);
// Text quoted for a POSIX shell when it holds anything beyond plain URL characters.
std::string ShellWord(std::string_view s);
// A TOML basic string: `s` in double quotes, backslashes doubled and quotes escaped.
std::string StrconvQuote(std::string_view s);

// The gateway test of JSON editing: true for a JSON string that points at the gateway.
using GatewayTest = std::function<bool(json::Value)>;
GatewayTest GatewayValue(std::string_view gateway_url);

// The program's full path and the first line of its `--version` output (both empty when it is
// not on the search path). Only absolute search path entries and regular executable files
// count; the probe runs without a shell, stdin from /dev/null, in its own process group, and is
// killed as a group after kVersionTimeout. Results are cached per path for the process.
struct Binary {
  std::string path;
  std::string version;
};
Binary FindBinary(std::string_view program);
// The probe itself, uncached (for tests): the version text, "" on any failure or time-out.
std::string ProbeVersion(const std::string& path, int timeout_ms);
inline constexpr int kVersionTimeoutMs = 2000;
inline constexpr size_t kVersionMaxBytes = 80;

// The user's home directory ($HOME).
Result<std::string> HomeDir();
// A variable of the gateway's own environment, "" when unset.
std::string Env(const char* name);

// ---- Agent files ----

// Arrays and objects of an agent's JSON file, and arrays and inline tables of its TOML file,
// nested deeper than this are refused as a file setup cannot parse: the TOML scanner recurses
// once per level, the JSON pretty-printer indents every line by its level (quadratic in the
// depth), and no agent's configuration comes near it.
inline constexpr int kMaxAgentFileDepth = 100;

// ---- JSON editing with undo state ----

using KeyPath = std::vector<std::string>;
// "[env ANTHROPIC_BASE_URL]"
std::string PathText(const KeyPath& path);

struct JSONEdit {
  KeyPath path;
  std::string value;  // the agents only set strings
};

struct KeyState {
  KeyPath path;
  bool existed = false;
  std::string previous;  // compact JSON; "" when the member did not exist
  // Compact JSON of what setup wrote, so undo recognises its own value after the gateway's
  // address changed; "" in states written before this was kept.
  std::string written;
};

struct EditState {
  std::string file;
  bool file_existed = false;
  std::string backup;
  std::string written_sha256;
  std::vector<KeyState> keys;
  std::vector<KeyPath> created;
  std::string time;
};

// What readJSONObject gives: the document (its root an object), the bytes read, and whether
// the file was missing.
struct JSONFile {
  json::Document doc;
  std::string bytes;
  bool missing = false;
};

// The whole content of an agent's file (links followed). Anything but a regular file (a FIFO,
// a device, a folder) is refused with "<path> is not a regular file, refusing to touch it",
// and opening never blocks; a missing file fails with kNotFound, as fs::ReadFile does.
Result<std::string> ReadAgentFile(const std::string& path);
// An agent file's JSON, the whole text as one value (json::Parse). Arrays and objects nested
// deeper than kMaxAgentFileDepth, the root counting as one, are refused with "values nested
// deeper than 100".
Result<json::Document> ParseAgentJSON(std::string_view text);
// The object an agent's JSON file holds (an empty one for a missing or blank file). Anything
// else is refused with a text ending "refusing to touch it"; a file nested past
// kMaxAgentFileDepth with "<path>: values nested deeper than 100, refusing to touch it".
Result<JSONFile> ReadJSONObject(const std::string& path);
std::string EncodeJSON(json::Value object);
std::string Sha(std::string_view bytes);
json::Value Lookup(json::Value object, const KeyPath& path);
// Sets the member at `path` to a copy of `value`; gives the paths of the objects it created.
Result<std::vector<KeyPath>> Set(json::Value object, const KeyPath& path, json::Value value);
void Del(json::Value object, const KeyPath& path);

Result<std::string> BackupName(const std::string& file, const Clock& clock);
// Writes `bytes` to a new backup of `file`; gives its name.
Result<std::string> WriteBackup(const std::string& file, std::string_view bytes,
                                const Clock& clock);
// Replaces `file` (its target, when it is a symbolic link, so the link survives) through a
// `.zuvo-tmp` sibling of that target and a rename, keeping its permission bits (0600 for a new
// file). A target that exists and is not a regular file is refused.
Result<void> WriteKeepMode(const std::string& file, std::string_view bytes);

struct LenientFile {
  std::optional<json::Document> doc;  // an object when set
  bool exists = false;
  std::optional<Error> error;
};
LenientFile ReadLenient(const std::string& path);
std::string StripJSONC(std::string_view text);

std::string StatePath(const Options& opts, std::string_view agent);
Result<std::optional<EditState>> LoadState(const Options& opts, std::string_view agent);
Result<void> SaveState(const Options& opts, std::string_view agent, const EditState& state);
std::string EncodeState(const EditState& state);

Result<void> ApplyJSON(const Options& opts, std::string_view agent, const std::string& file,
                       const std::vector<JSONEdit>& edits, const GatewayTest& gateway);
// Gives one of the six undo messages.
Result<std::string> UndoJSON(const Options& opts, std::string_view agent, const std::string& file,
                             const std::vector<KeyPath>& paths, const GatewayTest& gateway);

inline constexpr std::string_view kUndoNothing = "nothing to undo";
inline constexpr std::string_view kUndoRemovedFile = "removed the file setup had created";
inline constexpr std::string_view kUndoRestoredOriginal = "restored the original file";
inline constexpr std::string_view kUndoRestoredPrevious = "restored the previous values";
inline constexpr std::string_view kUndoRemovedOverride = "removed the gateway override";
inline constexpr std::string_view kUndoUnchanged = "nothing pointed at the gateway; left unchanged";

// ---- TOML reading ----

struct TomlStmt {
  bool header = false;
  std::vector<std::string> path;
  std::vector<std::string> key;
  std::string value;
  int start_line = 0;
  int end_line = 0;
  std::vector<std::string> Full() const;
};
Result<std::vector<TomlStmt>> ParseTOML(std::string_view text);
Result<std::string> UnquoteTOML(std::string_view raw);

// ---- Agents ----

// Each setup gives the edited file's path; each undo the path and its message.
struct Done {
  std::string path;
  std::string message;
};

Result<std::string> ClaudeSettingsPath();
Result<std::string> Claude(const Options& opts, std::string_view gateway_url);
Result<Done> UndoClaude(const Options& opts, std::string_view gateway_url);
std::string ClaudeTryCommand(std::string_view gateway_url);
AgentStatus ClaudeStatus(const Options& opts, std::string_view gateway_url,
                         const std::string& project);

Result<std::string> CodexConfigPath();
std::string CodexBaseURL(std::string_view gateway_url);
Result<std::string> Codex(const Options& opts, std::string_view gateway_url);
Result<std::string> UndoCodex(const Options& opts);
std::string CodexTryCommand(std::string_view gateway_url);
AgentStatus CodexStatus(const Options& opts, std::string_view gateway_url,
                        const std::string& project);
// The text without the gateway's blocks; `removed` tells whether there were any.
Result<std::string> CodexRemove(std::string_view text, bool* removed);
Result<std::string> CodexApply(std::string_view text, std::string_view gateway_url);
struct CodexSelection {
  std::string provider;
  std::string base_url;
  std::string profile;
};
Result<CodexSelection> ReadCodex(std::string_view text);
inline constexpr std::string_view kCodexProvider = "zuvo_gateway";

Result<std::string> OpenCodeConfigPath();
Result<std::string> OpenCode(const Options& opts, std::string_view gateway_url);
Result<Done> UndoOpenCode(const Options& opts, std::string_view gateway_url);
std::string OpenCodeTryCommand(std::string_view gateway_url);
AgentStatus OpenCodeStatus(const Options& opts, std::string_view gateway_url,
                           const std::string& project);

}  // namespace zuvo::setup::internal
