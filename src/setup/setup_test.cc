/*
 * Checks setup, undo and the status reports from the outside, and a few internal helpers for URLs
 * and for finding and probing programs. Tests that touch files or the environment run on a fixture
 * that gives them a scratch home, search path, gateway home and managed-settings folder, and puts
 * the environment back afterwards. Agent programs are played by shell scripts written into the
 * scratch bin folder. Many message texts are compared word for word, so a change of wording in the
 * module has to be repeated here.
 */
#include "setup/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "setup/internal.h"
#include "setup/testing.h"

namespace zuvo::setup {
namespace {

using ::testing::HasSubstr;
using testing::readFile;
using ::testing::StartsWith;
using testing::writeFile;

// Two URLs match when host and numeric port agree; scheme, user, path, query and fragment do not
// count. The loopback forms in the table stand for one host, so [::1] matches 127.0.0.2. The
// refusals fix the limits: a missing port is not filled in from the scheme (no port against :80),
// host names are compared with their case, and a value without a scheme never matches.
TEST(ChecksTest, PointsAt) {
  struct Case {
    const char* value;
    const char* gateway;
    bool want;
  };
  const Case cases[] = {
      {"http://localhost:4777/v1", "http://127.0.0.1:4777", true},
      {"http://localhost:4777/v1", "http://127.0.0.1:4778", false},
      {"http://[::1]:4777", "http://127.0.0.2:4777", true},
      {"https://user@127.0.0.1:4777/x?y#z", "http://localhost:4777", true},
      {"http://localhost/v1", "http://localhost:80", false},
      {"http://LOCALHOST:4777", "http://localhost:4777", false},
      {"localhost:4777", "http://localhost:4777", false},
      {"http://192.168.1.2:4777", "http://192.168.1.2:4777", true},
      {"http://host:x", "http://host:4777", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(internal::PointsAt(c.value, c.gateway), c.want);
  }
}

// Only the user part before the host goes. The second case shows that a URL with one is written
// anew, with its scheme in lower case. An @ in the path is no user part, and text that does not
// parse comes back as it was.
TEST(ChecksTest, RedactURL) {
  EXPECT_EQ(internal::RedactURL("https://u:p@h.example:1/v1?q=1"), "https://h.example:1/v1?q=1");
  EXPECT_EQ(internal::RedactURL("HTTP://u@h/"), "http://h/");
  EXPECT_EQ(internal::RedactURL("https://h.example/a@b"), "https://h.example/a@b");
  EXPECT_EQ(internal::RedactURL("not a url %zz"), "not a url %zz");
}

// An address open to all interfaces is no usable destination, so [::] becomes the IPv4 loopback
// too. A specific address, [::1] included, stays, because the gateway listens nowhere else in that
// case.
TEST(ChecksTest, GatewayURLForListen) {
  EXPECT_EQ(GatewayURLForListen("127.0.0.1:4777"), "http://127.0.0.1:4777");
  EXPECT_EQ(GatewayURLForListen(":4777"), "http://127.0.0.1:4777");
  EXPECT_EQ(GatewayURLForListen("0.0.0.0:4777"), "http://127.0.0.1:4777");
  EXPECT_EQ(GatewayURLForListen("[::]:4777"), "http://127.0.0.1:4777");
  EXPECT_EQ(GatewayURLForListen("[::1]:4777"), "http://[::1]:4777");
  EXPECT_EQ(GatewayURLForListen("192.168.1.5:4777"), "http://192.168.1.5:4777");
}

// Plants fake programs in bin_, the one folder on PATH, so that FindBinary can find them by name.
class ProbeTest : public testing::SetupTest {
 protected:
  // Writes an executable shell script and gives its path. The mode is set in a separate step
  // because the written file need not be executable. The check is an EXPECT because gtest's ASSERT
  // macros do not compile in a function that returns a value.
  std::string script(std::string_view name, std::string_view body, mode_t mode = 0755) {
    const std::string p = fs::Join(bin_, name);
    writeFile(p, "#!/bin/sh\n" + std::string(body));
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }
};

// The first output line is trimmed and then cut to 80 bytes: "tool " takes 5, which leaves 75 of
// the 100 v's. The second line is ignored.
TEST_F(ProbeTest, VersionFirstLineCutAndCached) {
  const std::string counter = fs::Join(root_, "runs");
  script("tool", "echo run >> " + counter + "\necho '  tool " + std::string(100, 'v') +
                     "  '\necho second\n");
  internal::Binary b = internal::FindBinary("tool");
  EXPECT_EQ(b.path, fs::Join(bin_, "tool"));
  EXPECT_EQ(b.version, "tool " + std::string(75, 'v'));
  EXPECT_EQ(internal::FindBinary("tool").version, b.version);
  // The script appends one line per run, so a second run would leave two lines here.
  EXPECT_EQ(readFile(counter), "run\n");  // cached: run once

  // A program that exits with an error has no version, even though it printed one.
  script("failing", "echo 1.0\nexit 3\n");
  EXPECT_EQ(internal::FindBinary("failing").version, "");
  // Without an execute bit the file does not count as a program at all.
  script("noexec", "echo 1.0\n", 0644);
  EXPECT_EQ(internal::FindBinary("noexec").path, "");
  EXPECT_EQ(internal::FindBinary("missing").path, "");
}

// A relative entry in PATH would make the result depend on the folder the gateway was started in,
// so such entries are skipped.
TEST_F(ProbeTest, OnlyAbsoluteSearchPathEntries) {
  const std::string rel = fs::Join(root_, "rel");
  writeFile(fs::Join(rel, "agent"), "#!/bin/sh\necho 1\n");
  ASSERT_EQ(::chmod(fs::Join(rel, "agent").c_str(), 0755), 0);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // From root_ the entry "rel" really leads to an executable "agent". From elsewhere the lookup
  // would fail anyway and the test would prove nothing.
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  ::setenv("PATH", ("rel::" + bin_).c_str(), 1);
  EXPECT_EQ(internal::FindBinary("agent").path, "");
  // The working directory belongs to the whole process and root_ is deleted in TearDown, so go
  // back first. The lookup above is checked with EXPECT so that this line runs even when it fails.
  ASSERT_EQ(::chdir(cwd), 0);
}

// The script starts a sleep of 30 seconds in the background, records its process id and waits for
// it. Killing just the shell would leave the sleep running, so the probe has to end the whole
// process group.
TEST_F(ProbeTest, HangingProgramIsKilledWithItsChildren) {
  const std::string pidfile = fs::Join(root_, "child");
  const std::string p =
      script("hang", "/bin/sleep 30 &\necho $! > " + pidfile + "\necho v1\nwait\n");
  auto start = std::chrono::steady_clock::now();
  // The script has already printed v1 by then; output of a probe that ran out of time is dropped.
  EXPECT_EQ(internal::ProbeVersion(p, 300), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Relies on the script having written the file before it was killed. Otherwise readFile gives an
  // error text in angle brackets and stoi throws.
  pid_t child = std::stoi(readFile(pidfile));
  // The background child went with the group (give the kernel a moment to reap it).
  bool gone = false;
  // At most 100 rounds of 10 ms, so about one second.
  for (int i = 0; i < 100 && !gone; ++i) {
    // Signal 0 only asks whether the process exists. A killed process that nobody has reaped still
    // exists, so state Z in its stat line counts as gone too; the state follows the parenthesis
    // that closes the program name.
    gone = ::kill(child, 0) != 0 ||
           readFile("/proc/" + std::to_string(child) + "/stat").find(") Z ") != std::string::npos;
    if (!gone) ::usleep(10000);
  }
  EXPECT_TRUE(gone);
}

class RunTest : public testing::SetupTest {};

// The steps share one scratch home, so their order matters: each undo reports what the steps
// before it left behind.
TEST_F(RunTest, MessagesOfEachAgent) {
  // The URL ends in a slash here and the expected message has none, so setup must trim it.
  auto claude = setup::Run("claude", false, "http://127.0.0.1:4777/", opts_);
  ASSERT_TRUE(claude) << claude.error().message;
  const std::string settings = home(".claude/settings.json");
  EXPECT_EQ(*claude, "Claude Code now uses http://127.0.0.1:4777 (env.ANTHROPIC_BASE_URL in " +
                         settings +
                         ").\nYour login is unchanged: a subscription stays a subscription. "
                         "Undo with: zuvo-gateway undo claude");
  // Setup found no settings file and created one, so undo deletes it instead of restoring earlier
  // content.
  auto undo = setup::Run("claude", true, "http://127.0.0.1:4777", opts_);
  ASSERT_TRUE(undo);
  EXPECT_EQ(*undo, "Claude Code: removed the file setup had created in " + settings + ".");

  const std::string codex_path = home(".codex/config.toml");
  // Codex has not been set up at this point and has no config file. Undo still succeeds with its
  // usual message, so running it without need is no error.
  auto undo_codex = setup::Run("codex", true, "http://127.0.0.1:4777", opts_);
  ASSERT_TRUE(undo_codex);
  EXPECT_EQ(*undo_codex, "Codex: removed the gateway blocks from " + codex_path +
                             " and put back what they replaced.");
  auto codex = setup::Run("codex", false, "http://127.0.0.1:4777", opts_);
  ASSERT_TRUE(codex);
  EXPECT_EQ(*codex,
            "Codex now uses the \"zuvo_gateway\" provider at "
            "http://127.0.0.1:4777/openai/v1 (in " +
                codex_path +
                ").\nIt sends your own login (ChatGPT or API key). Undo with: "
                "zuvo-gateway undo codex");

  auto opencode = setup::Run("opencode", false, "http://127.0.0.1:4777", opts_);
  ASSERT_TRUE(opencode);
  const std::string oc = home(".config/opencode/opencode.json");
  EXPECT_EQ(*opencode, "OpenCode's anthropic and openai providers now use the gateway (in " + oc +
                           ").\nYour login is unchanged. Undo with: zuvo-gateway undo opencode");
  auto undo_oc = setup::Run("opencode", true, "http://127.0.0.1:4777", opts_);
  ASSERT_TRUE(undo_oc);
  EXPECT_EQ(*undo_oc, "OpenCode: removed the file setup had created in " + oc + ".");
}

// Managed settings win over the user's file. Setup still succeeds, but its message has to say that
// the gateway will not be used.
TEST_F(RunTest, WarningsFollowTheMessage) {
  writeFile(fs::Join(opts_.managed_dir, "managed-settings.json"),
            R"({"env": {"ANTHROPIC_BASE_URL": "https://corp.example"}})");
  auto msg = setup::Run("claude", false, "http://127.0.0.1:4777", opts_);
  ASSERT_TRUE(msg);
  EXPECT_THAT(*msg, HasSubstr("undo claude\nWarning: Your user settings point at the gateway, "
                              "but managed settings sets ANTHROPIC_BASE_URL to "
                              "https://corp.example, and that wins."));
}

// Errors come back without any success text, and a refused call leaves nothing behind.
TEST_F(RunTest, FailuresGiveTheErrorOnly) {
  auto other = setup::Run("other", false, "http://127.0.0.1:4777", opts_);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "unknown agent \"other\" (supported: claude, codex, opencode)");
  // The agent's name is checked before anything is created, so even the gateway's home is still
  // missing.
  EXPECT_FALSE(fs::Exists(opts_.data_dir));
  // There was no setup to undo, yet undo reads the settings file and reports that it does not
  // parse instead of claiming success.
  writeFile(home(".claude/settings.json"), "not json");
  auto failed = setup::Run("claude", true, "http://127.0.0.1:4777", opts_);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message, HasSubstr("is not valid JSON"));
}

// A FIFO, a link to one, or a folder where an agent's file belongs: setup, undo and the
// reports refuse it at once, and it stays what it was.
TEST_F(RunTest, NonRegularAgentFilesAreRefusedWithoutBlocking) {
  struct Agent {
    const char* name;
    std::string file;
  };
  const Agent agents[] = {{"claude", home(".claude/settings.json")},
                          {"codex", home(".codex/config.toml")},
                          {"opencode", home(".config/opencode/opencode.json")}};
  // Opening a FIFO for reading normally blocks until a writer appears, so a missing check shows up
  // as a hanging test. The link catches a check that looks at the link itself and not at what it
  // leads to.
  enum class Kind { kFifo, kLinkToFifo, kDir };
  const std::pair<const char*, Kind> kinds[] = {
      {"fifo", Kind::kFifo}, {"link to a fifo", Kind::kLinkToFifo}, {"folder", Kind::kDir}};
  for (const Agent& a : agents) {
    for (const auto& [kind_name, kind] : kinds) {
      SCOPED_TRACE(std::string(a.name) + ", " + kind_name);
      // Each of the nine combinations starts from nothing: mkfifo and symlink fail on an existing
      // path, and Status also reads the files of the two agents not under test.
      ASSERT_TRUE(fs::RemoveAll(fs::Join(home_, ".claude")));
      ASSERT_TRUE(fs::RemoveAll(fs::Join(home_, ".codex")));
      ASSERT_TRUE(fs::RemoveAll(fs::Join(home_, ".config")));
      ASSERT_TRUE(fs::RemoveAll(fs::Join(root_, "elsewhere")));
      ASSERT_TRUE(fs::MkdirAll(fs::Dir(a.file)));
      // Path of the object that must survive, which is a folder in the kDir case. Only in the link
      // case does it differ from a.file, which is then the link.
      const std::string fifo =
          kind == Kind::kLinkToFifo ? fs::Join(root_, "elsewhere", "fifo") : a.file;
      ASSERT_TRUE(fs::MkdirAll(fs::Dir(fifo)));
      if (kind == Kind::kDir) {
        ASSERT_TRUE(fs::MkdirAll(a.file));
      } else {
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      }
      if (kind == Kind::kLinkToFifo) {
        ASSERT_EQ(::symlink(fifo.c_str(), a.file.c_str()), 0);
      }

      // The message names the path the agent uses, even when that is a link to somewhere else.
      const std::string refusal = a.file + " is not a regular file, refusing to touch it";
      for (bool undo : {false, true}) {
        auto r = setup::Run(a.name, undo, "http://127.0.0.1:4777", opts_);
        // FAIL leaves the test here and prints the unexpected message; reading error() from a
        // success would be invalid.
        if (r) {
          FAIL() << *r;
        }
        EXPECT_EQ(r.error().message, refusal) << "undo " << undo;
      }
      std::vector<AgentStatus> st = Status("http://127.0.0.1:4777", "", opts_);
      ASSERT_EQ(st.size(), 3u);
      // Status keeps the order of Agents(), so the position follows from the name. Wrapping the
      // literal in std::string makes this compare text and not pointers.
      const AgentStatus& mine = a.name == std::string("claude")  ? st[0]
                                : a.name == std::string("codex") ? st[1]
                                                                 : st[2];
      // Depending on the agent, the refusal may be reported as a warning or as the error of one
      // source, so both are gathered and one hit is enough.
      std::vector<std::string> said = mine.warnings;
      for (const Source& src : mine.sources) said.push_back(src.error);
      EXPECT_THAT(said, ::testing::Contains(HasSubstr(refusal)));

      auto info = fs::Lstat(fifo);
      ASSERT_TRUE(info);
      if (kind == Kind::kDir) {
        EXPECT_EQ(info->type, fs::FileType::kDir);
      } else {
        struct stat sb;
        ASSERT_EQ(::lstat(fifo.c_str(), &sb), 0);
        EXPECT_TRUE(S_ISFIFO(sb.st_mode));
      }
      // A rename onto the link would have replaced the link with a regular file.
      if (kind == Kind::kLinkToFifo) {
        EXPECT_EQ(fs::Lstat(a.file)->type, fs::FileType::kSymlink);
      }
      // No temporary sibling may be left next to the target.
      EXPECT_FALSE(fs::Exists(fifo + ".zuvo-tmp"));
    }
  }
}

// An empty path, a relative one and an absolute one that names a regular file are all ignored.
// Claude's note on project settings is the visible sign of that.
TEST_F(RunTest, StatusAlwaysThreeAndProjectOnlyWhenAbsoluteFolder) {
  const std::string file = fs::Join(root_, "afile");
  writeFile(file, "x");
  for (std::string_view project : {"", "relative/dir", file.c_str()}) {
    SCOPED_TRACE(project);
    std::vector<AgentStatus> st = Status("http://127.0.0.1:4777", project, opts_);
    ASSERT_EQ(st.size(), 3u);
    EXPECT_EQ(st[0].name, "claude");
    EXPECT_EQ(st[1].name, "codex");
    EXPECT_EQ(st[2].name, "opencode");
    EXPECT_THAT(st[0].notes, ::testing::Contains(StartsWith("Project settings")));
  }
  ::unsetenv("HOME");
  // Without HOME no agent's files can be located, but the caller still gets three reports, each
  // carrying the error.
  std::vector<AgentStatus> st = Status("http://127.0.0.1:4777", "", opts_);
  ASSERT_EQ(st.size(), 3u);
  for (const AgentStatus& s : st) EXPECT_EQ(s.error, "$HOME is not defined");
  // Shows which members stay when empty: config_path and the booleans are written, while binary,
  // version and sources are left out. The command to try needs no home, so it is there despite the
  // error. Its inner quotes appear escaped because they sit inside a JSON string.
  EXPECT_EQ(StatusJSON({st[1]}),
            "[{\"name\":\"codex\",\"title\":\"Codex CLI\",\"installed\":false,\"config_path\":\"\","
            "\"config_exists\":false,\"configured\":false,\"effective\":false,\"changes\":\"Adds "
            "a [model_providers.zuvo_gateway] table and selects it with model_provider, in two "
            "marked blocks. Your login is not touched.\",\"try_command\":\"" +
                std::string(
                    "codex -c model_provider=zuvo_gateway -c "
                    "'model_providers.zuvo_gateway={name=\\\"ZUVO Gateway\\\", "
                    "base_url=\\\"http://127.0.0.1:4777/openai/v1\\\", wire_api=\\\"responses\\\", "
                    "requires_openai_auth=true, supports_websockets=false}'") +
                "\",\"setup_command\":\"zuvo-gateway setup codex\",\"undo_command\":\"zuvo-gateway "
                "undo codex\",\"error\":\"$HOME is not defined\"}]");
}

}  // namespace
}  // namespace zuvo::setup
