// Codex CLI: a provider table and its selection in two marked blocks of config.toml, so undo
// removes exactly what setup added and puts back the model_provider line it replaced.
#include <map>

#include "base/fs.h"
#include "base/text.h"
#include "setup/internal.h"

namespace zuvo::setup::internal {
namespace {

// CodexRemove finds its blocks by these texts: start markers match as a prefix, since a suffix may
// follow, while end markers must equal the whole line. Changing one leaves blocks already written
// to a user's file unrecognised.
constexpr std::string_view kSelectStart = "# >>> zuvo-gateway: model_provider >>>";
constexpr std::string_view kSelectEnd = "# <<< zuvo-gateway: model_provider <<<";
constexpr std::string_view kTableStart = "# >>> zuvo-gateway: provider table >>>";
constexpr std::string_view kTableEnd = "# <<< zuvo-gateway: provider table <<<";
// Suffix on a start marker recording that the user's text ended without a newline, so that removal
// can give back the same bytes.
constexpr std::string_view kNoFinalNewline = " (no final newline)";
constexpr std::string_view kWasPrefix = "# zuvo-gateway-was: ";
constexpr std::string_view kChatGPTHost = "chatgpt.com";
constexpr std::string_view kOpenAIHost = "api.openai.com";

// Splits text with each terminator kept, so joining the pieces gives the input back: "a\nb"
// becomes "a\n" and "b", and empty text gives no lines. The views point into `text`, which must
// outlive them.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    size_t n = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

// Strips the line ending, LF or CRLF, so that markers compare equal in both kinds of file.
std::string_view content(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

Result<std::string> codexHome() {
  std::string dir = Env("CODEX_HOME");
  if (!dir.empty()) return dir;
  ZUVO_ASSIGN_OR_RETURN(std::string home, HomeDir());
  return fs::Join(home, ".codex");
}

// Compares whole path components, so a longer path such as a sub-table of `q` matches too. The
// size check keeps the index below in range.
bool startsWithPath(const std::vector<std::string>& p, std::initializer_list<std::string_view> q) {
  if (p.size() < q.size()) return false;
  size_t i = 0;
  for (std::string_view s : q) {
    if (p[i++] != s) return false;
  }
  return true;
}

// Judges the login by the shape of auth.json alone and hands out no token or key. Stored tokens
// are looked at before the API key, so a file holding both reports the subscription.
Auth codexAuth() {
  auto home = codexHome();
  if (!home) return Auth{"unknown", "Not detected", "", false, ""};
  LenientFile f = ReadLenient(fs::Join(*home, "auth.json"));
  if (!f.exists || f.error || !f.doc) {
    return Auth{"unknown", "Not detected", "", false,
                "Run `codex login` first; the gateway forwards whatever login Codex sends."};
  }
  json::Value root = f.doc->Root();
  json::Value tokens = root.Find("tokens");
  // An empty `tokens` object does not count as a login, and the check falls through to the API
  // key.
  if (tokens.IsObject() && !tokens.empty()) {
    return Auth{"subscription", "ChatGPT login", "auth.json", true,
                "Your ChatGPT subscription is kept: the gateway forwards the token to the "
                "ChatGPT backend."};
  }
  json::Value key = root.Find("OPENAI_API_KEY");
  if (key.IsString() && !key.Str().empty()) {
    return Auth{"api-key", "OpenAI API key", "auth.json", false,
                "Forwarded to " + std::string(kOpenAIHost) + " unchanged."};
  }
  return Auth{"unknown", "Not detected", "", false, ""};
}

}  // namespace

Result<std::string> CodexConfigPath() {
  ZUVO_ASSIGN_OR_RETURN(std::string home, codexHome());
  return fs::Join(home, "config.toml");
}

std::string CodexBaseURL(std::string_view gateway_url) {
  return TrimSlashes(gateway_url) + "/openai/v1";
}

// Copies lines outside the blocks byte for byte, replaces a selection block with the lines saved
// in it, and drops a table block whole. On failure `removed` may already be true from an earlier
// block, so read it only after success.
Result<std::string> CodexRemove(std::string_view text, bool* removed) {
  *removed = false;
  std::vector<std::string_view> ls = lines(text);
  std::string out;
  for (size_t i = 0; i < ls.size(); ++i) {
    std::string_view c = content(ls[i]);
    const bool select = c.starts_with(kSelectStart);
    const bool table = !select && c.starts_with(kTableStart);
    if (!select && !table) {
      out += ls[i];
      continue;
    }
    const bool flag = c.ends_with(kNoFinalNewline);
    const std::string_view end_marker = select ? kSelectEnd : kTableEnd;
    std::vector<std::string_view> saved;
    size_t j = i + 1;
    // Looks for the end marker that belongs to this start marker, collecting saved lines on the
    // way. Other lines between the markers are discarded.
    for (; j < ls.size(); ++j) {
      std::string_view cj = content(ls[j]);
      if (cj == end_marker) break;
      if (cj.starts_with(kWasPrefix)) saved.push_back(cj.substr(kWasPrefix.size()));
    }
    // Without an end marker there is no telling where the user's text resumes, so the edit is
    // refused instead of dropping the rest of the file.
    if (j >= ls.size()) {
      return Failf(Code::kInvalid, "line {}: zuvo-gateway block has no end marker", i + 1);
    }
    // Saved lines were stored without their endings; the start marker's own ending tells which one
    // to put back.
    const std::string_view nl = ls[i].ends_with("\r\n") ? "\r\n" : "\n";
    if (select) {
      // With the flag set, the last saved line gets no newline, because it was the unterminated
      // end of the user's file.
      for (size_t k = 0; k < saved.size(); ++k) {
        out += saved[k];
        if (!(flag && k + 1 == saved.size())) out += nl;
      }
    } else if (flag && std::string_view(out).ends_with(nl)) {
      // Takes back the newline CodexApply added to put the table marker on its own line: `model =
      // "o3"` became `model = "o3"\n` and is now `model = "o3"` again.
      out.resize(out.size() - nl.size());
    }
    *removed = true;
    // Moves to the end marker; the loop's increment then steps past it.
    i = j;
  }
  return out;
}

// Builds the edited text in memory: strips earlier blocks, checks that the rest can be extended,
// places the selection, appends the table and parses the result. It touches no file, so a refusal
// at any step costs nothing.
Result<std::string> CodexApply(std::string_view text, std::string_view gateway_url) {
  bool removed = false;
  // Starting from the text without our blocks makes a repeated setup give one copy of each. It
  // also brings back the user's own model_provider line, so that line is saved again and not our
  // own.
  ZUVO_ASSIGN_OR_RETURN(std::string clean, CodexRemove(text, &removed));
  auto stmts = ParseTOML(clean);
  if (!stmts) return Failf(Code::kInvalid, "cannot parse TOML ({})", stmts.error().message);
  const TomlStmt* replace = nullptr;
  for (const TomlStmt& st : *stmts) {
    if (st.header) {
      // A second definition of the same table would be invalid TOML, and a table the user wrote
      // must not be overwritten. Sub-tables of it match as well.
      if (startsWithPath(st.path, {"model_providers", kCodexProvider})) {
        return Failf(Code::kInvalid, "it already defines [model_providers.{}]", kCodexProvider);
      }
      continue;
    }
    // Catches dotted keys and `model_providers = { ... }`. TOML closes an inline table to later
    // additions, so our [model_providers.zuvo_gateway] header could not follow it.
    std::vector<std::string> full = st.Full();
    if (startsWithPath(full, {"model_providers", kCodexProvider}) ||
        full == std::vector<std::string>{"model_providers"}) {
      // start_line counts from zero, hence the + 1 for the message.
      return Failf(Code::kInvalid,
                   "line {}: model_providers is defined in a form we cannot extend safely",
                   st.start_line + 1);
    }
    // An empty path means the top level. A model_provider under [profiles.p] belongs to that
    // profile and stays as it is.
    if (st.path.empty() && st.key == std::vector<std::string>{"model_provider"}) replace = &st;
  }
  // One CRLF anywhere makes the added lines end in CRLF too.
  const std::string nl = clean.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  // These views, and the saved lines taken from them, point into `clean`, which must stay
  // unchanged from here on.
  std::vector<std::string_view> ls = lines(clean);

  auto selectBlock = [&](bool flag, std::vector<std::string_view> was) {
    std::string b(kSelectStart);
    if (flag) b += kNoFinalNewline;
    b += nl;
    b += "# Managed by zuvo-gateway. `zuvo-gateway undo codex` restores the previous setting.";
    b += nl;
    // A statement may span several lines; each is saved behind its own prefix and comes back in
    // the same order.
    for (std::string_view w : was) {
      b += kWasPrefix;
      b += content(w);
      b += nl;
    }
    b += "model_provider = \"zuvo_gateway\"" + nl;
    b += std::string(kSelectEnd) + nl;
    return b;
  };

  std::string t;
  if (replace) {
    const size_t start = static_cast<size_t>(replace->start_line);
    // `replace` came from a parsed statement, so `ls` has at least one line and the subtraction
    // cannot wrap.
    const size_t end = std::min(static_cast<size_t>(replace->end_line), ls.size() - 1);
    // True when the replaced statement was the unterminated end of the file. The block itself ends
    // in a newline, so this fact would otherwise be lost.
    const bool flag = end + 1 == ls.size() && !ls[end].ends_with('\n');
    for (size_t i = 0; i < start; ++i) t += ls[i];
    t += selectBlock(flag, std::vector<std::string_view>(ls.begin() + start, ls.begin() + end + 1));
    for (size_t i = end + 1; i < ls.size(); ++i) t += ls[i];
  } else {
    // The selection goes first because a key placed after a table header would belong to that
    // table.
    t = selectBlock(false, {}) + clean;
  }

  bool flag = false;
  // The table marker needs a line of its own. If the selection block carries the flag, the text
  // already ends in a newline here, so at most one of the two blocks is flagged.
  if (!t.ends_with('\n')) {
    t += nl;
    flag = true;
  }
  // The table comes last, since its header would otherwise capture top-level keys written after
  // it.
  t += kTableStart;
  if (flag) t += kNoFinalNewline;
  t += nl;
  t += "# Managed by zuvo-gateway. `zuvo-gateway undo codex` removes this block." + nl;
  t += "[model_providers.zuvo_gateway]" + nl;
  t += "name = \"ZUVO Gateway\"" + nl;
  t += "base_url = " + StrconvQuote(CodexBaseURL(gateway_url)) + nl;
  t += "wire_api = \"responses\"" + nl;
  t += "requires_openai_auth = true" + nl;
  t += "supports_websockets = false" + nl;
  t += std::string(kTableEnd) + nl;

  // Parses the finished text before handing it out, so a mistake in the splicing ends as an error
  // and not as a broken config file.
  if (auto check = ParseTOML(t); !check) {
    return Failf(Code::kInvalid, "internal error, edited file would not parse ({})",
                 check.error().message);
  }
  return t;
}

// Flattens the statements into a map from full key path to string, then picks the base URL that
// goes with the selected provider.
Result<CodexSelection> ReadCodex(std::string_view text) {
  ZUVO_ASSIGN_OR_RETURN(std::vector<TomlStmt> stmts, ParseTOML(text));
  std::map<std::vector<std::string>, std::string> values;
  for (const TomlStmt& st : stmts) {
    if (st.header) continue;
    auto s = UnquoteTOML(st.value);
    // Values that UnquoteTOML rejects are left out, so `get` below reports them as empty, just
    // like absent keys.
    if (s) values[st.Full()] = std::move(*s);
  }
  auto get = [&](std::vector<std::string> p) {
    auto it = values.find(p);
    return it == values.end() ? std::string() : it->second;
  };
  CodexSelection sel;
  sel.provider = get({"model_provider"});
  sel.profile = get({"profile"});
  // With no provider named, or "openai", the address comes from the top-level openai_base_url;
  // other providers keep theirs in their own table.
  if (sel.provider.empty() || sel.provider == "openai") {
    sel.base_url = get({"openai_base_url"});
  } else {
    sel.base_url = get({"model_providers", sel.provider, "base_url"});
  }
  return sel;
}

// Reads, edits in memory, backs up and then writes, in that order, so a refused edit leaves the
// file as it was.
Result<std::string> Codex(const Options& opts, std::string_view gateway_url) {
  ZUVO_ASSIGN_OR_RETURN(std::string path, CodexConfigPath());
  bool missing = false;
  std::string old;
  if (auto bytes = ReadAgentFile(path); bytes) {
    old = std::move(*bytes);
  } else if (bytes.error().Is(Code::kNotFound)) {
    // A missing file counts as empty text. Other read errors stop the setup, or a file we could
    // not read would be replaced.
    missing = true;
  } else {
    return tl::unexpected(bytes.error());
  }
  auto next = CodexApply(old, gateway_url);
  if (!next) {
    return Failf(Code::kInvalid, "{}: {}; refusing to touch it", path, next.error().message);
  }
  // A new file has nothing to back up but may need its folder; an existing one is backed up before
  // it is replaced.
  if (missing) {
    ZUVO_TRY(fs::MkdirAll(fs::Dir(path), fs::kDirMode));
  } else {
    ZUVO_TRY(WriteBackup(path, old, *opts.clock));
  }
  ZUVO_TRY(WriteKeepMode(path, *next));
  return path;
}

// Works from the markers in the file, without stored undo state. A missing file or one without our
// blocks is a success and nothing is written; a file that setup created stays behind, empty.
Result<std::string> UndoCodex(const Options& opts) {
  ZUVO_ASSIGN_OR_RETURN(std::string path, CodexConfigPath());
  auto bytes = ReadAgentFile(path);
  if (!bytes) {
    if (bytes.error().Is(Code::kNotFound)) return path;
    return tl::unexpected(bytes.error());
  }
  bool removed = false;
  auto next = CodexRemove(*bytes, &removed);
  if (!next) {
    return Failf(Code::kInvalid, "{}: {}; refusing to touch it", path, next.error().message);
  }
  if (!removed) return path;
  ZUVO_TRY(WriteBackup(path, *bytes, *opts.clock));
  ZUVO_TRY(WriteKeepMode(path, *next));
  return path;
}

// Gives a one-off command that passes the provider as -c overrides and edits no file. Its settings
// repeat the table written by CodexApply, so change both together.
std::string CodexTryCommand(std::string_view gateway_url) {
  // The URL sits in a TOML string inside single quotes: escaped for both, so no address can
  // end either early. Plain URLs come out unchanged.
  std::string url = StrconvQuote(CodexBaseURL(gateway_url));
  // Drops the outer quotes, since the command text below supplies its own pair.
  url = url.substr(1, url.size() - 2);
  std::string shell;
  for (char c : url) {
    if (c == '\'') {
      // Closes the single-quoted string, adds an escaped quote and opens it again: a'b becomes
      // a'\''b.
      shell += "'\\''";
    } else {
      shell += c;
    }
  }
  return "codex -c model_provider=zuvo_gateway -c 'model_providers.zuvo_gateway={name=\"ZUVO "
         "Gateway\", base_url=\"" +
         shell +
         "\", wire_api=\"responses\", requires_openai_auth=true, supports_websockets=false}'";
}

// Reads the user's config, then the project's, and lets the later one override what is in effect.
// Problems found on the way go into the report as errors or warnings.
AgentStatus CodexStatus(const Options& /*opts*/, std::string_view gateway_url,
                        const std::string& project) {
  AgentStatus st;
  st.name = "codex";
  st.title = "Codex CLI";
  st.changes =
      "Adds a [model_providers.zuvo_gateway] table and selects it with model_provider, in two "
      "marked blocks. Your login is not touched.";
  st.setup_command = "zuvo-gateway setup codex";
  st.undo_command = "zuvo-gateway undo codex";
  st.try_command = CodexTryCommand(gateway_url);
  auto home = codexHome();
  if (!home) {
    st.error = home.error().message;
    return st;
  }
  st.config_path = fs::Join(*home, "config.toml");
  Binary bin = FindBinary("codex");
  st.binary = bin.path;
  st.version = bin.version;
  st.installed = !bin.path.empty() || fs::Exists(*home);

  struct LayerRef {
    std::string scope;
    std::string path;
  };
  // Order matters: a later layer overwrites the effective fields set by an earlier one.
  std::vector<LayerRef> layers = {{"user", st.config_path}};
  if (!project.empty()) layers.push_back({"project", fs::Join(project, ".codex", "config.toml")});
  for (const LayerRef& l : layers) {
    Source s{l.scope, l.path, false, false, "", false, ""};
    auto bytes = ReadAgentFile(l.path);
    if (bytes) {
      s.exists = true;
    } else if (!bytes.error().Is(Code::kNotFound)) {
      s.error = bytes.error().message;
    }
    if (bytes) {
      auto sel = ReadCodex(*bytes);
      if (!sel) {
        s.error = "cannot parse: " + sel.error().message;
        st.warnings.push_back(l.path + " cannot be parsed; setup will refuse to touch it (" +
                              sel.error().message + ").");
      } else {
        if (!sel->provider.empty() || !sel->base_url.empty()) {
          s.set = true;
          s.base_url = RedactURL(sel->base_url);
          // The comparison uses the full URL, while the report gets the copy without user
          // information.
          s.gateway = !sel->base_url.empty() && PointsAt(sel->base_url, gateway_url);
          st.effective_source = l.scope;
          st.current = s.base_url;
          st.effective = s.gateway;
        }
        if (!sel->profile.empty()) {
          st.warnings.push_back(l.path + " selects profile " + StrconvQuote(sel->profile) +
                                "; if that profile sets model_provider, it wins.");
        }
      }
    }
    // `configured` speaks of the user's file, the one setup edits, whatever the project says.
    if (l.scope == "user") {
      st.config_exists = bytes.has_value();
      st.configured = s.gateway;
    }
    // The user layer is listed even when its file is missing, a project layer just when it was
    // read.
    if (bytes || l.scope == "user") st.sources.push_back(std::move(s));
  }
  // The user's file points at the gateway, but the project layer took over afterwards.
  if (st.configured && !st.effective) {
    st.warnings.push_back(
        "The project's .codex/config.toml selects another provider, and it wins for trusted "
        "projects.");
  }
  st.auth = codexAuth();
  if (st.auth->keeps_subscription) {
    st.notes.push_back("ChatGPT subscription calls are forwarded to " + std::string(kChatGPTHost) +
                       "/backend-api/codex with your own token.");
  }
  st.notes.push_back(
      "Pruning and routing do not apply to Codex yet; its traffic and Context X-ray show up in "
      "the Traffic tab.");
  return st;
}

}  // namespace zuvo::setup::internal
