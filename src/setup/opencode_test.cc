/*
 * Exercises OpenCode setup, undo, status and the try command on config and credential files
 * written below the fixture's directories. The tests write a file, call the function and compare
 * the exact file text or report fields. Several go through a sequence of states in one body, so
 * the order of their steps matters: a later check relies on the files and environment variables
 * left by the earlier ones.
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

// The paths follow the .config fallback, so they match OpenCodeConfigPath only while
// XDG_CONFIG_HOME is empty.
class OpenCodeTest : public testing::SetupTest {
 protected:
  std::string dir() const { return home(".config/opencode"); }
  std::string json() const { return fs::Join(dir(), "opencode.json"); }
  std::string jsonc() const { return fs::Join(dir(), "opencode.jsonc"); }
};

// Goes through the choice in order: neither file, only .jsonc, then both. The environment variable
// comes last because from then on json() and jsonc() no longer name the directory in use.
TEST_F(OpenCodeTest, GlobalFileChoice) {
  EXPECT_EQ(*OpenCodeConfigPath(), json());
  writeFile(jsonc(), "{}");
  EXPECT_EQ(*OpenCodeConfigPath(), jsonc());
  writeFile(json(), "{}");
  EXPECT_EQ(*OpenCodeConfigPath(), json());
  const std::string xdg = fs::Join(root_, "xdg");
  ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  EXPECT_EQ(*OpenCodeConfigPath(), fs::Join(xdg, "opencode/opencode.json"));
}

TEST_F(OpenCodeTest, SetupOnMissingFileRecordsCreatedObjects) {
  // The trailing slash is deliberate: the expected file below must show "/v1" and "/openai/v1"
  // after a single slash.
  ASSERT_TRUE(OpenCode(opts_, "http://127.0.0.1:4777/"));
  EXPECT_EQ(
      readFile(json()),
      "{\n  \"provider\": {\n    \"anthropic\": {\n      \"options\": {\n        "
      "\"baseURL\": \"http://127.0.0.1:4777/v1\"\n      }\n    },\n    \"openai\": {\n      "
      "\"options\": {\n        \"baseURL\": \"http://127.0.0.1:4777/openai/v1\"\n      }\n    "
      "}\n  }\n}\n");
  auto state = LoadState(opts_, "opencode");
  ASSERT_TRUE(state && *state);
  // Each object that setup had to add is recorded, parents before children. The baseURL members
  // themselves are not in this list.
  EXPECT_EQ((*state)->created, (std::vector<KeyPath>{{"provider"},
                                                     {"provider", "anthropic"},
                                                     {"provider", "anthropic", "options"},
                                                     {"provider", "openai"},
                                                     {"provider", "openai", "options"}}));
  auto undone = UndoOpenCode(opts_, kURL);
  ASSERT_TRUE(undone);
  // Setup created the file and nothing has touched it since, so undo deletes it instead of leaving
  // an empty object behind.
  EXPECT_EQ(undone->message, kUndoRemovedFile);
  EXPECT_FALSE(fs::Exists(json()));
}

TEST_F(OpenCodeTest, OtherOptionsSurviveAndCommentsAreRefused) {
  // The anthropic options object already exists with a member of its own, while the openai object
  // does not, so undo has to treat the two differently.
  writeFile(json(), R"({"provider": {"anthropic": {"options": {"timeout": 5}}}, "theme": "x"})");
  ASSERT_TRUE(OpenCode(opts_, kURL));
  writeFile(json(), readFile(json()) + " ");  // touched, so undo goes member by member
  auto undone = UndoOpenCode(opts_, kURL);
  ASSERT_TRUE(undone);
  EXPECT_EQ(undone->message, kUndoRestoredPrevious);
  // The timeout keeps provider.anthropic.options alive, whereas the openai objects that setup
  // added are gone. The layout is the writer's indented form, not the single line the test started
  // with.
  EXPECT_EQ(readFile(json()),
            "{\n  \"provider\": {\n    \"anthropic\": {\n      \"options\": {\n        "
            "\"timeout\": 5\n      }\n    }\n  },\n  \"theme\": \"x\"\n}\n");

  ASSERT_TRUE(fs::Remove(json()));
  // With opencode.json removed, the .jsonc file becomes the global config. Its comment and
  // trailing comma are what the strict parser rejects, so setup returns an error.
  writeFile(jsonc(), "{\n  // mine\n  \"theme\": \"x\",\n}\n");
  auto r = OpenCode(opts_, kURL);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, StartsWith(jsonc() + " is not valid JSON"));
  // The status still works on the file that setup refused, and warns about it beforehand.
  AgentStatus st = OpenCodeStatus(opts_, kURL, "");
  EXPECT_EQ(st.config_path, jsonc());
  EXPECT_THAT(st.warnings, ::testing::Contains(StartsWith("opencode.jsonc has comments")));
}

TEST_F(OpenCodeTest, LayersAndTheirWinner) {
  ASSERT_TRUE(OpenCode(opts_, kURL));
  const std::string project = fs::Join(root_, "proj");
  // The trailing comma before the closing braces shows that a project layer is read leniently; a
  // strict read would lose this baseURL and leave the global one as the winner.
  writeFile(
      fs::Join(project, "opencode.jsonc"),
      "{\"provider\": {\"anthropic\": {\"options\": {\"baseURL\": \"https://p.example\",}}}}");
  AgentStatus st = OpenCodeStatus(opts_, kURL, project);
  EXPECT_TRUE(st.configured);
  EXPECT_FALSE(st.effective);
  EXPECT_EQ(st.effective_source, "project");
  // The global file and the project's opencode.jsonc. The project's opencode.json was looked for
  // too, but a missing file outside the global scope is not listed.
  EXPECT_EQ(st.sources.size(), 2u);
  EXPECT_EQ(st.warnings[0],
            "The global config points at the gateway, but project config sets another anthropic "
            "baseURL, and that wins.");

  const std::string custom = fs::Join(root_, "custom.json");
  writeFile(custom,
            R"({"provider": {"anthropic": {"options": {"baseURL": "http://localhost:4777/v1"}}}})");
  // Emptying the global file separates the two flags the other way round: nothing is configured
  // globally, yet the custom file makes the gateway effective. Its localhost spelling still counts
  // as the gateway.
  writeFile(json(), "{}");
  ::setenv("OPENCODE_CONFIG", custom.c_str(), 1);
  st = OpenCodeStatus(opts_, kURL, "");
  EXPECT_TRUE(st.effective);
  EXPECT_FALSE(st.configured);
  EXPECT_EQ(st.effective_source, "custom (OPENCODE_CONFIG)");
  EXPECT_TRUE(st.warnings.empty());
  EXPECT_EQ(st.notes.back(),
            "A project opencode.json overrides the global config; pass a project folder to "
            "check it.");
}

// Rewrites one auth.json through its outcomes: missing, one key plus one login, no relevant
// provider, and an entry of the wrong shape.
TEST_F(OpenCodeTest, LoginDetection) {
  const std::string auth = home(".local/share/opencode/auth.json");
  AgentStatus st = OpenCodeStatus(opts_, kURL, "");
  EXPECT_EQ(st.auth->label, "Not detected");
  EXPECT_THAT(st.auth->note, StartsWith("No OpenCode credentials found"));
  writeFile(auth, R"({"anthropic": {"type": "api", "key": "k"}, "openai": {"type": "oauth"}})");
  st = OpenCodeStatus(opts_, kURL, "");
  EXPECT_EQ(st.auth->mode, "subscription");
  EXPECT_EQ(st.auth->label, "anthropic: API key, openai: subscription login");
  EXPECT_EQ(st.auth->source, "auth.json (anthropic: API key, openai: subscription login)");
  EXPECT_TRUE(st.auth->keeps_subscription);
  EXPECT_THAT(st.warnings.back(), StartsWith("OpenCode's ChatGPT login sends requests straight "
                                             "to chatgpt.com"));
  writeFile(auth, R"({"other": {"type": "api"}})");
  st = OpenCodeStatus(opts_, kURL, "");
  EXPECT_EQ(st.auth->label, "No anthropic or openai credentials");
  writeFile(auth, R"({"anthropic": "x"})");
  // A string where an object belongs stops the detection with the defaults, and their empty note
  // tells this case from a missing file.
  EXPECT_EQ(OpenCodeStatus(opts_, kURL, "").auth->note, "");
}

TEST_F(OpenCodeTest, TryCommand) {
  EXPECT_EQ(OpenCodeTryCommand("http://127.0.0.1:4777/"),
            "OPENCODE_CONFIG_CONTENT='{\"provider\":{\"anthropic\":{\"options\":{\"baseURL\":"
            "\"http://127.0.0.1:4777/v1\"}},\"openai\":{\"options\":{\"baseURL\":\"http://"
            "127.0.0.1:4777/openai/v1\"}}}}' opencode");
  // The quote in the host has to come out as the close, escape and reopen sequence, or the shell
  // would end the JSON early.
  EXPECT_THAT(OpenCodeTryCommand("http://x'y"), HasSubstr("http://x'\\''y/v1"));
}

}  // namespace
}  // namespace zuvo::setup::internal
