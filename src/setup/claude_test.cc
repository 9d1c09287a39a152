/*
 * Runs setup, undo and the status report against settings files and environment variables that
 * each test puts in place. Most of the checks follow precedence: which source decides the gateway
 * URL, and which credential is reported. Expectations that index into sources, warnings or notes
 * depend on the order in which ClaudeStatus appends them, so a change to that order shows up here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "setup/internal.h"
#include "setup/testing.h"

namespace zuvo::setup::internal {
namespace {

using ::testing::HasSubstr;
using testing::readFile;
using ::testing::StartsWith;
using testing::writeFile;

class ClaudeTest : public testing::SetupTest {
 protected:
  std::string user() const { return home(".claude/settings.json"); }
  std::string managed() const { return fs::Join(opts_.managed_dir, "managed-settings.json"); }
  // The URL goes into the JSON text unescaped, so pass one without quotes or backslashes.
  static std::string baseURL(std::string_view url) {
    return "{\"env\": {\"ANTHROPIC_BASE_URL\": \"" + std::string(url) + "\"}}";
  }
};

TEST_F(ClaudeTest, SetupWritesTheURLWithoutTrailingSlash) {
  auto path = Claude(opts_, "http://127.0.0.1:4777//");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, user());
  EXPECT_THAT(readFile(user()), HasSubstr("\"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:4777\""));
  EXPECT_EQ(ClaudeTryCommand("http://127.0.0.1:4777/"),
            "ANTHROPIC_BASE_URL=http://127.0.0.1:4777 claude");
  // A space forces quoting, while the plain URL above stays bare.
  EXPECT_EQ(ClaudeTryCommand("http://a b"), "ANTHROPIC_BASE_URL='http://a b' claude");
  // Setup was given two trailing slashes and undo uses kURL; the value is still recognised because
  // host and port are what is compared.
  auto undone = UndoClaude(opts_, kURL);
  ASSERT_TRUE(undone);
  EXPECT_EQ(undone->message, kUndoRemovedFile);
}

TEST_F(ClaudeTest, ConfigDirFromEnvironment) {
  const std::string dir = fs::Join(root_, "cfg");
  ::setenv("CLAUDE_CONFIG_DIR", dir.c_str(), 1);
  EXPECT_EQ(*ClaudeSettingsPath(), fs::Join(dir, "settings.json"));
  ::unsetenv("HOME");
  // HOME is gone by now, which shows that the variable is used without a home lookup.
  EXPECT_TRUE(ClaudeSettingsPath());
  ::unsetenv("CLAUDE_CONFIG_DIR");
  EXPECT_FALSE(ClaudeSettingsPath());
  // The report stops at the missing folder, before any layer is read, yet the try command is
  // already filled in.
  AgentStatus st = ClaudeStatus(opts_, kURL, "");
  EXPECT_EQ(st.error, "$HOME is not defined");
  EXPECT_EQ(st.config_path, "");
  EXPECT_TRUE(st.sources.empty());
  EXPECT_EQ(st.try_command, "ANTHROPIC_BASE_URL=http://127.0.0.1:4777 claude");
}

TEST_F(ClaudeTest, ManagedSettingsWin) {
  writeFile(user(), baseURL("http://localhost:4777"));
  writeFile(managed(), baseURL("https://corp.example"));
  AgentStatus st = ClaudeStatus(opts_, kURL, "");
  EXPECT_TRUE(st.configured);
  EXPECT_FALSE(st.effective);
  EXPECT_EQ(st.effective_source, "managed");
  ASSERT_FALSE(st.warnings.empty());
  EXPECT_EQ(st.warnings[0],
            "Your user settings point at the gateway, but managed settings sets "
            "ANTHROPIC_BASE_URL to https://corp.example, and that wins.");
  // Without a project there are three sources. The environment is listed last, even when it sets
  // nothing.
  ASSERT_EQ(st.sources.size(), 3u);
  EXPECT_EQ(st.sources[0].scope, "managed");
  EXPECT_EQ(st.sources[1].scope, "user");
  EXPECT_EQ(st.sources[2].scope, "environment");
  EXPECT_EQ(st.sources[2].path, "gateway process environment");
}

TEST_F(ClaudeTest, DropInsLaterNameWinsAndValuesAsJSONText) {
  // The later name is written first, so passing depends on sorting by name and not on creation
  // order.
  writeFile(fs::Join(opts_.managed_dir, "managed-settings.d/20-b.json"),
            R"({"env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:4777", "N": 5}})");
  writeFile(fs::Join(opts_.managed_dir, "managed-settings.d/10-a.json"),
            R"({"env": {"ANTHROPIC_BASE_URL": "https://a.example", )"
            R"("CLAUDE_CODE_USE_BEDROCK": "FALSE"}})");
  AgentStatus st = ClaudeStatus(opts_, kURL, "");
  EXPECT_TRUE(st.effective);
  EXPECT_EQ(st.effective_source, "managed");
  // The path shows the first drop-in found, although the effective URL comes from 20-b.json.
  EXPECT_EQ(st.sources[0].path, fs::Join(opts_.managed_dir, "managed-settings.d/10-a.json"));
  EXPECT_NE(st.auth->mode, "cloud");

  // The managed "FALSE" outranks the user's 1; without it the user's value counts.
  ASSERT_TRUE(fs::Remove(fs::Join(opts_.managed_dir, "managed-settings.d/10-a.json")));
  // The number 1 has to become text before it can switch Bedrock on, and the null must not count
  // as a URL.
  writeFile(user(), R"({"env": {"CLAUDE_CODE_USE_BEDROCK": 1, "ANTHROPIC_BASE_URL": null}})");
  st = ClaudeStatus(opts_, kURL, "");
  EXPECT_EQ(st.auth->mode, "cloud");
  EXPECT_EQ(st.auth->source, "CLAUDE_CODE_USE_BEDROCK in " + user());
  EXPECT_FALSE(st.sources[1].set);  // null counts as not set
  // The cloud warning is appended after all the others, hence back().
  EXPECT_THAT(st.warnings.back(), StartsWith("Claude Code is set to use a cloud provider ("));
}

TEST_F(ClaudeTest, ProjectLocalWinsAndEnvironmentNotes) {
  const std::string project = fs::Join(root_, "proj");
  // The IPv6 loopback address also matches kURL, so the highest layer present makes the result
  // effective while the user file points elsewhere.
  writeFile(fs::Join(project, ".claude/settings.local.json"), baseURL("http://[::1]:4777"));
  writeFile(fs::Join(project, ".claude/settings.json"), baseURL("https://p.example"));
  writeFile(user(), baseURL("https://u.example"));
  ::setenv("ANTHROPIC_BASE_URL", "https://env.example", 1);
  AgentStatus st = ClaudeStatus(opts_, kURL, project);
  EXPECT_TRUE(st.effective);
  EXPECT_FALSE(st.configured);
  EXPECT_EQ(st.effective_source, "project-local");
  EXPECT_EQ(st.notes[0],
            "ANTHROPIC_BASE_URL is also exported in the environment the gateway was started "
            "from; settings files win over it.");

  ASSERT_TRUE(fs::RemoveAll(project));
  ASSERT_TRUE(fs::Remove(user()));
  st = ClaudeStatus(opts_, kURL, "");
  // With every settings file gone, the variable that was merely a note before now decides and
  // becomes a warning.
  EXPECT_EQ(st.effective_source, "environment");
  EXPECT_THAT(st.warnings[0], HasSubstr("points elsewhere (https://env.example)"));
}

TEST_F(ClaudeTest, UnreadableLayerIsAWarning) {
  // The file exists but doesn't parse, so it must be reported as present with an error rather than
  // as missing.
  writeFile(user(), "{,}");
  AgentStatus st = ClaudeStatus(opts_, kURL, "");
  EXPECT_TRUE(st.config_exists);
  EXPECT_THAT(st.sources[1].error, StartsWith(user() + " is not valid JSON"));
  // Layer errors are collected before the other warnings, which puts this one first.
  EXPECT_EQ(st.warnings[0], st.sources[1].error);
}

// Each case combines environment variables, a user settings file and an account file, and names
// the credential that should win.
TEST_F(ClaudeTest, LoginDetection) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::string user_file;
    std::string account;
    std::string mode;
    std::string label;
  };
  const Case cases[] = {
      {"nothing", {}, "", "", "unknown", "Not detected"},
      {"bearer before key",
       {{"ANTHROPIC_AUTH_TOKEN", "t"}},
       R"({"env": {"ANTHROPIC_API_KEY": "k"}})",
       "",
       "bearer",
       "Bearer token"},
      {"key", {}, R"({"env": {"ANTHROPIC_API_KEY": "k"}})", "", "api-key", "API key"},
      {"helper", {}, R"({"apiKeyHelper": "/bin/k"})", "", "api-key-helper", "apiKeyHelper script"},
      {"oauth token",
       {{"CLAUDE_CODE_OAUTH_TOKEN", "o"}},
       "",
       "",
       "subscription",
       "Subscription token"},
      {"profile", {{"ANTHROPIC_PROFILE", "p"}}, "", "", "profile", "Anthropic profile"},
      {"account", {}, "", R"({"oauthAccount": {"a": 1}})", "subscription", "Subscription login"},
      {"null account", {}, "", R"({"oauthAccount": null})", "unknown", "Not detected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These are the variables the cases set. They and both files are cleared on every pass so that
    // one case can't leak into the next.
    for (const char* v : {"ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN", "ANTHROPIC_PROFILE"}) {
      ::unsetenv(v);
    }
    (void)fs::Remove(user());
    (void)fs::Remove(home(".claude.json"));
    for (auto [k, v] : c.env) ::setenv(k, v, 1);
    if (!c.user_file.empty()) writeFile(user(), c.user_file);
    if (!c.account.empty()) writeFile(home(".claude.json"), c.account);
    AgentStatus st = ClaudeStatus(opts_, kURL, "");
    ASSERT_TRUE(st.auth);
    EXPECT_EQ(st.auth->mode, c.mode);
    EXPECT_EQ(st.auth->label, c.label);
  }
  // The last case left no variables or user file behind, so the account file alone decides, and an
  // empty object is enough.
  writeFile(home(".claude.json"), R"({"oauthAccount": {}})");
  EXPECT_EQ(ClaudeStatus(opts_, kURL, "").auth->source, "/login");
}

}  // namespace
}  // namespace zuvo::setup::internal
