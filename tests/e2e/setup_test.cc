// Agent setup through the real binary: the setup and undo commands on fixture homes, the
// dashboard's agent routes, and the real agents' own config readers on the edited files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json/json.h"
#include "support/gateway_process.h"
#include "support/result_assertions.h"

extern char** environ;

namespace zuvo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string readFile(const std::string& path) {
  auto data = fs::ReadFile(path);
  return data ? *data : "<" + data.error().message + ">";
}

// Each agent's file below the user home, and a fixture of what a user may already have there.
struct AgentFixture {
  std::string agent;
  std::string file;  // relative to the user home
  std::string original;
  std::string expect;  // a text the edited file must hold
};

const std::vector<AgentFixture>& fixtures() {
  static const std::vector<AgentFixture> f = {
      {"claude", ".claude/settings.json",
       "{\n  \"model\": \"opus\",\n  \"env\": {\"DISABLE_TELEMETRY\": \"1\", \"N\": 1.50}\n}\n",
       "\"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:4777\""},
      {"codex", ".codex/config.toml",
       "# my settings\r\nmodel = \"gpt-5\"\r\nmodel_provider = "
       "\"openai\"\r\n\r\n[tui]\r\nnotifications = true",
       "base_url = \"http://127.0.0.1:4777/openai/v1\""},
      {"opencode", ".config/opencode/opencode.json",
       "{\"$schema\": \"https://opencode.ai/config.json\", \"theme\": \"tokyonight\", "
       "\"provider\": {\"anthropic\": {\"options\": {\"timeout\": 600000}}}}",
       "\"baseURL\": \"http://127.0.0.1:4777/openai/v1\""},
  };
  return f;
}

TEST(SetupE2ETest, SetupAndUndoRestoreFixtureHomesByteForByte) {
  for (const AgentFixture& f : fixtures()) {
    SCOPED_TRACE(f.agent);
    ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
    const std::string path = fs::Join(gw->home(), "user", f.file);
    ZUVO_ASSERT_OK(gw->WriteHomeFile(fs::Join("user", f.file), f.original));

    ZUVO_ASSERT_OK_AND_ASSIGN(RunResult set, gw->Run({"setup", f.agent}));
    ASSERT_EQ(set.status.code, 0) << set.err;
    EXPECT_THAT(set.out, HasSubstr(path));
    EXPECT_THAT(set.out, HasSubstr("Undo with: zuvo-gateway undo " + f.agent));
    EXPECT_THAT(readFile(path), HasSubstr(f.expect));

    ZUVO_ASSERT_OK_AND_ASSIGN(RunResult undo, gw->Run({"undo", f.agent}));
    ASSERT_EQ(undo.status.code, 0) << undo.err;
    EXPECT_EQ(readFile(path), f.original);
    // Missing files: setup creates them, undo takes them away again (Codex leaves it empty).
    ZUVO_ASSERT_OK(fs::Remove(path));
    ZUVO_ASSERT_OK_AND_ASSIGN(set, gw->Run({"setup", f.agent}));
    ASSERT_EQ(set.status.code, 0) << set.err;
    ZUVO_ASSERT_OK_AND_ASSIGN(undo, gw->Run({"undo", f.agent}));
    ASSERT_EQ(undo.status.code, 0) << undo.err;
    EXPECT_EQ(fs::Exists(path) ? readFile(path) : "", "");
  }
}

// An agent's file kept as a link into a dotfiles folder: setup writes the link's end, undo
// puts that end back as it was (gone again when setup created it), and the link stays.
TEST(SetupE2ETest, LinkedFilesKeepTheirLinksThroughSetupAndUndo) {
  for (const AgentFixture& f : fixtures()) {
    for (bool existed : {true, false}) {
      SCOPED_TRACE(f.agent + (existed ? " (link to a file)" : " (link to nothing yet)"));
      ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
      const std::string link = fs::Join(gw->home(), "user", f.file);
      const std::string target = fs::Join(gw->home(), "dotfiles", f.agent);
      ZUVO_ASSERT_OK(fs::MkdirAll(fs::Dir(link)));
      ZUVO_ASSERT_OK(fs::MkdirAll(fs::Dir(target)));
      if (existed) ZUVO_ASSERT_OK(gw->WriteHomeFile(fs::Join("dotfiles", f.agent), f.original));
      ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
      auto linkTarget = [&]() {
        char buf[4096];
        ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
        return n < 0 ? std::string("<not a link>") : std::string(buf, static_cast<size_t>(n));
      };

      ZUVO_ASSERT_OK_AND_ASSIGN(RunResult set, gw->Run({"setup", f.agent}));
      ASSERT_EQ(set.status.code, 0) << set.err;
      EXPECT_EQ(linkTarget(), target);
      EXPECT_THAT(readFile(target), HasSubstr(f.expect));

      ZUVO_ASSERT_OK_AND_ASSIGN(RunResult undo, gw->Run({"undo", f.agent}));
      ASSERT_EQ(undo.status.code, 0) << undo.err;
      EXPECT_EQ(linkTarget(), target);
      if (existed) {
        EXPECT_EQ(readFile(target), f.original);
      } else {
        // As with a missing file: gone again (Codex leaves it empty).
        EXPECT_EQ(fs::Exists(target) ? readFile(target) : "", "");
      }
    }
  }
}

TEST(SetupE2ETest, CommandUsageAndErrors) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK_AND_ASSIGN(RunResult none, gw->Run({"setup"}));
  EXPECT_EQ(none.status.code, 2);
  EXPECT_EQ(none.err, "usage: zuvo-gateway setup <claude|codex|opencode>\n");
  ZUVO_ASSERT_OK_AND_ASSIGN(RunResult other, gw->Run({"undo", "other"}));
  EXPECT_EQ(other.status.code, 1);
  EXPECT_THAT(other.err,
              HasSubstr(" unknown agent \"other\" (supported: claude, codex, opencode)\n"));
  ZUVO_ASSERT_OK(gw->WriteHomeFile("user/.claude/settings.json", "{\"env\": \"x\"}"));
  ZUVO_ASSERT_OK_AND_ASSIGN(RunResult refused, gw->Run({"setup", "claude"}));
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_THAT(refused.err, HasSubstr(": [env] is not an object, refusing to touch it\n"));
  EXPECT_EQ(readFile(fs::Join(gw->home(), "user/.claude/settings.json")), "{\"env\": \"x\"}");
  // A listen address on all interfaces is written as loopback.
  ZUVO_ASSERT_OK(gw->WriteConfig(R"({"listen": "0.0.0.0:4999"})"));
  ZUVO_ASSERT_OK_AND_ASSIGN(RunResult codex, gw->Run({"setup", "codex"}));
  ASSERT_EQ(codex.status.code, 0) << codex.err;
  EXPECT_THAT(readFile(fs::Join(gw->home(), "user/.codex/config.toml")),
              HasSubstr("base_url = \"http://127.0.0.1:4999/openai/v1\""));
}

http::Header jsonHeader() {
  http::Header h;
  h.Set("Content-Type", "application/json");
  return h;
}

TEST(SetupE2ETest, AgentRoutes) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK(gw->Start());
  const std::string settings = fs::Join(gw->home(), "user/.claude/settings.json");

  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult list, Call("GET", gw->Url("/api/agents?project=rel")));
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.header.Get("Content-Type"), "application/json");
  ASSERT_TRUE(list.body.ends_with("]\n"));
  ZUVO_ASSERT_OK_AND_ASSIGN(json::Document doc, json::Parse(list.body));
  ASSERT_EQ(doc.Root().size(), 3u);
  EXPECT_EQ(doc.Root()[0]["name"].Str(), "claude");
  EXPECT_EQ(doc.Root()[1]["name"].Str(), "codex");
  EXPECT_EQ(doc.Root()[2]["name"].Str(), "opencode");
  EXPECT_EQ(doc.Root()[0]["try_command"].Str(),
            "ANTHROPIC_BASE_URL=http://127.0.0.1:" + std::to_string(gw->port()) + " claude");

  struct Case {
    const char* name;
    std::string path;
    std::string content_type;
    std::string origin;
    std::string body;
    int status;
    std::string error;
  };
  const std::string confirm = R"({"confirm": true})";
  const std::string need_confirm = "this edits your agent's config file; send {\"confirm\": true}";
  const Case cases[] = {
      {"unknown agent", "/api/agents/other/setup", "text/plain", "", "", 404,
       "unknown agent other"},
      {"no content type", "/api/agents/claude/setup", "", "", confirm, 415,
       "send a JSON body {\"confirm\": true}"},
      {"text/plain", "/api/agents/claude/setup", "text/plain", "", confirm, 415,
       "send a JSON body {\"confirm\": true}"},
      // Refused by the guard already, in its own words.
      {"other site", "/api/agents/claude/setup", "application/json", "http://evil.example", confirm,
       403, ""},
      // The guard lets other loopback ports through; these routes do not.
      {"other port", "/api/agents/claude/setup", "application/json", "http://127.0.0.1:1", confirm,
       403, "cross-origin request refused"},
      {"not confirmed", "/api/agents/claude/setup", "application/json", "", R"({"confirm": false})",
       400, need_confirm},
      {"empty body", "/api/agents/claude/undo", "application/json", "", "", 400, need_confirm},
      {"over 4096 bytes", "/api/agents/claude/setup", "application/json", "",
       R"({"confirm": true, "project": ")" + std::string(5000, 'x') + "\"}", 400, need_confirm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Header h;
    if (!c.content_type.empty()) h.Set("Content-Type", c.content_type);
    if (!c.origin.empty()) h.Set("Origin", c.origin);
    ZUVO_ASSERT_OK_AND_ASSIGN(CallResult res, Call("POST", gw->Url(c.path), h, c.body));
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.error.empty()) continue;
    ZUVO_ASSERT_OK_AND_ASSIGN(json::Document err, json::Parse(res.body));
    EXPECT_EQ(err.Root()["error"].Str(), c.error);
  }
  EXPECT_FALSE(fs::Exists(settings));

  // Same origin, a charset parameter in capitals: accepted; the agent points at this gateway.
  http::Header h;
  h.Set("Content-Type", "Application/JSON; charset=utf-8");
  h.Set("Origin", "http://" + gw->listen_addr());
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult set,
                            Call("POST", gw->Url("/api/agents/claude/setup"), h, confirm));
  ASSERT_EQ(set.status, 200) << set.body;
  ZUVO_ASSERT_OK_AND_ASSIGN(json::Document ok, json::Parse(set.body));
  EXPECT_TRUE(ok.Root()["ok"].Bool());
  EXPECT_THAT(std::string(ok.Root()["message"].Str()),
              StartsWith("Claude Code now uses http://" + gw->listen_addr() + " "));
  EXPECT_TRUE(ok.Root()["agents"][0]["configured"].Bool());
  EXPECT_THAT(readFile(settings), HasSubstr("\"http://" + gw->listen_addr() + "\""));

  // A loopback name with a port in Host: the agent is pointed at exactly that.
  const std::string by_name = "http://localhost:" + std::to_string(gw->port());
  ZUVO_ASSERT_OK_AND_ASSIGN(
      CallResult named, Call("POST", by_name + "/api/agents/codex/setup", jsonHeader(), confirm));
  ASSERT_EQ(named.status, 200) << named.body;
  EXPECT_THAT(readFile(fs::Join(gw->home(), "user/.codex/config.toml")),
              HasSubstr("base_url = \"" + by_name + "/openai/v1\""));

  // A failed undo: 409 with the error and the agents.
  ZUVO_ASSERT_OK(gw->WriteHomeFile("user/.claude/settings.json", "{broken"));
  ZUVO_ASSERT_OK_AND_ASSIGN(
      CallResult failed, Call("POST", gw->Url("/api/agents/claude/undo"), jsonHeader(), confirm));
  EXPECT_EQ(failed.status, 409);
  ZUVO_ASSERT_OK_AND_ASSIGN(json::Document bad, json::Parse(failed.body));
  EXPECT_FALSE(bad.Root()["ok"].Bool());
  EXPECT_THAT(std::string(bad.Root()["error"].Str()), HasSubstr("is not valid JSON"));
  EXPECT_FALSE(bad.Root()["message"].Exists());
  EXPECT_EQ(bad.Root()["agents"].size(), 3u);
  EXPECT_EQ(readFile(settings), "{broken");
}

// Outside bytes in the agents' places: a TOML file nested past any reason, a FIFO, a link to
// one, a folder. Setup refuses each in its own words and the gateway keeps answering.
TEST(SetupE2ETest, HostileAgentFilesAreRefusedAndNeverFatal) {
  // Only a hang (an open of the FIFO that never returns) may take this long; a loaded machine
  // takes seconds.
  constexpr std::chrono::seconds kNoHang{60};
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  const std::string user = fs::Join(gw->home(), "user");
  const std::string deep = "a = " + std::string(30000, '[') + std::string(30000, ']') + "\n";
  ZUVO_ASSERT_OK(gw->WriteHomeFile("user/.codex/config.toml", deep));
  ZUVO_ASSERT_OK_AND_ASSIGN(RunResult codex, gw->Run({"setup", "codex"}, kNoHang));
  EXPECT_EQ(codex.status.code, 1) << codex.status.Describe();
  EXPECT_THAT(
      codex.err,
      HasSubstr("cannot parse TOML (line 1: values nested deeper than 100); refusing to touch it"));
  EXPECT_EQ(readFile(fs::Join(user, ".codex/config.toml")), deep);

  const std::string fifo = fs::Join(gw->home(), "fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ZUVO_ASSERT_OK(fs::MkdirAll(fs::Join(user, ".claude")));
  ASSERT_EQ(::symlink(fifo.c_str(), fs::Join(user, ".claude/settings.json").c_str()), 0);
  ZUVO_ASSERT_OK(fs::MkdirAll(fs::Join(user, ".config/opencode/opencode.json")));
  for (const char* agent : {"claude", "opencode"}) {
    SCOPED_TRACE(agent);
    ZUVO_ASSERT_OK_AND_ASSIGN(RunResult set, gw->Run({"setup", agent}, kNoHang));
    EXPECT_EQ(set.status.code, 1) << set.status.Describe();
    EXPECT_THAT(set.err, HasSubstr(" is not a regular file, refusing to touch it\n"));
    ZUVO_ASSERT_OK_AND_ASSIGN(RunResult undo, gw->Run({"undo", agent}, kNoHang));
    EXPECT_EQ(undo.status.code, 1) << undo.status.Describe();
  }
  struct stat st;
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // The project's file is as deep; the reports say so and the gateway lives on.
  const std::string project = fs::Join(gw->home(), "project");
  ZUVO_ASSERT_OK(gw->WriteHomeFile("project/.codex/config.toml", deep));
  ZUVO_ASSERT_OK(gw->Start());
  for (int i = 0; i < 2; ++i) {
    ZUVO_ASSERT_OK_AND_ASSIGN(CallResult list,
                              Call("GET", gw->Url("/api/agents?project=" + project)));
    ASSERT_EQ(list.status, 200) << list.body;
    ZUVO_ASSERT_OK_AND_ASSIGN(json::Document doc, json::Parse(list.body));
    json::Value sources = doc.Root()[1]["sources"];
    ASSERT_EQ(sources.size(), 2u) << list.body;
    for (json::Value src : sources.Items()) {
      EXPECT_EQ(src["error"].Str(), "cannot parse: line 1: values nested deeper than 100");
    }
    EXPECT_THAT(std::string(doc.Root()[0]["sources"].Raw()),
                HasSubstr("is not a regular file, refusing to touch it"));
  }
  EXPECT_TRUE(gw->running());
}

// An agent's JSON file nested past setup's bound is refused as a file setup cannot parse, by
// setup and undo alike, and stays as it was; the reports say why and the gateway lives on.
TEST(SetupE2ETest, DeeplyNestedAgentJSONIsRefusedAndLeftUntouched) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  const std::string deep = "{\"a\": " + std::string(2000, '[') + std::string(2000, ']') + "}\n";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"claude", "user/.claude/settings.json"},
      {"opencode", "user/.config/opencode/opencode.json"},
  };
  for (const auto& [agent, file] : files) {
    SCOPED_TRACE(agent);
    const std::string path = fs::Join(gw->home(), file);
    ZUVO_ASSERT_OK(gw->WriteHomeFile(file, deep));
    for (const char* command : {"setup", "undo"}) {
      ZUVO_ASSERT_OK_AND_ASSIGN(RunResult run, gw->Run({command, agent}));
      EXPECT_EQ(run.status.code, 1) << command << ": " << run.status.Describe();
      EXPECT_THAT(run.err,
                  HasSubstr(path + ": values nested deeper than 100, refusing to touch it\n"))
          << command;
      EXPECT_EQ(readFile(path), deep) << command;
    }
    // No backup beside it: nothing was written.
    ZUVO_ASSERT_OK_AND_ASSIGN(auto entries, fs::ListDir(fs::Dir(path)));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, fs::Base(path));
  }

  ZUVO_ASSERT_OK(gw->Start());
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult list, Call("GET", gw->Url("/api/agents")));
  ASSERT_EQ(list.status, 200) << list.body;
  ZUVO_ASSERT_OK_AND_ASSIGN(json::Document doc, json::Parse(list.body));
  for (json::Value agent : doc.Root().Items()) {
    if (agent["name"].Str() == "codex") continue;
    SCOPED_TRACE(std::string(agent["name"].Str()));
    EXPECT_THAT(std::string(agent["sources"].Raw()), HasSubstr("values nested deeper than 100"));
  }
  EXPECT_TRUE(gw->running());
}

// ---- The real agents ----

// Runs `argv` with this process's environment plus `extra`, to its end or `timeout_s`.
RunResult runHost(const std::vector<std::string>& argv,
                  const std::vector<std::pair<std::string, std::string>>& extra, int timeout_s) {
  GatewayOptions opts;
  opts.binary = argv[0];
  // The harness passes only a few variables; the install needs the user's npm and proxy
  // settings, so they go through.
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    std::string k(kv.substr(0, eq));
    std::string lower;
    for (char c : k) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (k == "HOME" || lower.find("proxy") != std::string::npos || lower.starts_with("npm_")) {
      opts.env.emplace_back(k, std::string(kv.substr(eq + 1)));
    }
  }
  for (const auto& kv : extra) opts.env.push_back(kv);
  auto gw = GatewayProcess::New(opts);
  if (!gw) return RunResult{{-1, 0}, "", gw.error().message};
  auto r = (*gw)->Run(std::vector<std::string>(argv.begin() + 1, argv.end()),
                      std::chrono::seconds(timeout_s));
  if (!r) return RunResult{{-1, 0}, "", r.error().message};
  return *r;
}

TEST(SetupE2ETest, RealAgentsAcceptTheEditedFiles) {
  const std::string cache = fs::Join(ZUVO_BUILD_DIR, "agents");
  RunResult installed = runHost(
      {"/bin/bash", fs::Join(ZUVO_SOURCE_DIR, "tests/e2e/setup_agents.sh"), cache}, {}, 900);
  if (installed.status.code == 3) {
    GTEST_SKIP() << "the npm registry cannot be reached, so the real agents are not checked: "
                 << installed.err;
  }
  ASSERT_EQ(installed.status.code, 0) << installed.err;
  // The agents run with no network at all: a fresh network namespace has only a loopback
  // device that is down.
  RunResult probe = runHost({"/usr/bin/unshare", "-rn", "/bin/true"}, {}, 10);
  if (probe.status.code != 0) {
    GTEST_SKIP() << "unshare -rn is not available here, so the agents cannot be run without "
                    "network access: "
                 << probe.err;
  }
  const std::string bin = fs::Join(cache, "node_modules/.bin");

  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  const std::string user = fs::Join(gw->home(), "user");
  for (const AgentFixture& f : fixtures()) {
    ZUVO_ASSERT_OK(gw->WriteHomeFile(fs::Join("user", f.file), f.original));
    ZUVO_ASSERT_OK_AND_ASSIGN(RunResult set, gw->Run({"setup", f.agent}));
    ASSERT_EQ(set.status.code, 0) << f.agent << ": " << set.err;
  }
  // A copy of OpenCode's edited config: OpenCode writes "$schema" into the global file it
  // loads, which must not happen to the file undo restores.
  const std::string oc_copy = fs::Join(gw->home(), "opencode-copy");
  ZUVO_ASSERT_OK(fs::MkdirAll(fs::Join(oc_copy, "opencode")));
  ZUVO_ASSERT_OK(fs::WriteFile(fs::Join(oc_copy, "opencode/opencode.json"),
                               readFile(fs::Join(user, ".config/opencode/opencode.json"))));

  const std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", user},
      {"CODEX_HOME", fs::Join(user, ".codex")},
      {"XDG_CACHE_HOME", fs::Join(gw->home(), "cache")},
      {"XDG_DATA_HOME", fs::Join(gw->home(), "data")},
      {"XDG_STATE_HOME", fs::Join(gw->home(), "state")},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"DISABLE_AUTOUPDATER", "1"},
      {"NO_COLOR", "1"},
  };
  auto run = [&](std::vector<std::string> argv,
                 std::vector<std::pair<std::string, std::string>> more = {}) {
    argv.insert(argv.begin(), {"/usr/bin/unshare", "-rn"});
    auto all = env;
    all.insert(all.end(), more.begin(), more.end());
    return runHost(argv, all, 120);
  };

  // Claude Code: `doctor` loads every settings file offline, names the ones it cannot read
  // ("Invalid settings"), and says when a custom ANTHROPIC_BASE_URL is set.
  RunResult claude = run({fs::Join(bin, "claude"), "doctor"});
  EXPECT_EQ(claude.status.code, 0) << claude.out << claude.err;
  EXPECT_THAT(claude.out, Not(HasSubstr("Invalid settings")));
  EXPECT_THAT(claude.out, HasSubstr("custom ANTHROPIC_BASE_URL"));
  // Codex CLI: `mcp list` loads config.toml and refuses an unknown model_provider.
  RunResult codex = run({fs::Join(bin, "codex"), "mcp", "list"});
  EXPECT_EQ(codex.status.code, 0) << codex.out << codex.err;
  // OpenCode: `debug config` validates the config and prints it resolved.
  RunResult opencode =
      run({fs::Join(bin, "opencode"), "debug", "config"}, {{"XDG_CONFIG_HOME", oc_copy}});
  EXPECT_EQ(opencode.status.code, 0) << opencode.out << opencode.err;
  EXPECT_THAT(opencode.out, HasSubstr("http://127.0.0.1:4777/openai/v1"));
  EXPECT_THAT(opencode.out, HasSubstr("http://127.0.0.1:4777/v1"));

  for (const AgentFixture& f : fixtures()) {
    SCOPED_TRACE(f.agent);
    ZUVO_ASSERT_OK_AND_ASSIGN(RunResult undo, gw->Run({"undo", f.agent}));
    ASSERT_EQ(undo.status.code, 0) << undo.err;
    EXPECT_EQ(readFile(fs::Join(user, f.file)), f.original);
  }
}

}  // namespace
}  // namespace zuvo::testing
