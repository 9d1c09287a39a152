/*
 * Checks the Codex setup at two levels: the text functions on strings, then setup, undo and status
 * on real files under a test home. Expected blocks are spelled out here and not built from the
 * production constants, so a changed marker or setting shows up as a failure. The edit cases
 * compare whole texts, which makes newlines and line endings part of the contract. The file tests
 * run in sequence on one config, with each step relying on what the step before left behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "setup/internal.h"
#include "setup/testing.h"

namespace zuvo::setup::internal {
namespace {

using ::testing::HasSubstr;
using testing::readFile;
using testing::writeFile;

// The address has no trailing slash before /openai/v1, so it also checks the trimming when a test
// passes a gateway URL ending in a slash.
constexpr std::string_view kTable =
    "# >>> zuvo-gateway: provider table >>>\n"
    "# Managed by zuvo-gateway. `zuvo-gateway undo codex` removes this block.\n"
    "[model_providers.zuvo_gateway]\n"
    "name = \"ZUVO Gateway\"\n"
    "base_url = \"http://127.0.0.1:4777/openai/v1\"\n"
    "wire_api = \"responses\"\n"
    "requires_openai_auth = true\n"
    "supports_websockets = false\n"
    "# <<< zuvo-gateway: provider table <<<\n";

// `was` is one replaced line without its newline, and an empty one leaves the saved line out.
// `flag` is put straight after the marker, so it must bring its own leading space.
std::string selectBlock(std::string_view was = "", std::string_view flag = "") {
  std::string b = "# >>> zuvo-gateway: model_provider >>>" + std::string(flag) + "\n";
  b += "# Managed by zuvo-gateway. `zuvo-gateway undo codex` restores the previous setting.\n";
  if (!was.empty()) b += "# zuvo-gateway-was: " + std::string(was) + "\n";
  b += "model_provider = \"zuvo_gateway\"\n# <<< zuvo-gateway: model_provider <<<\n";
  return b;
}

// Expects text with bare LF endings; a "\r\n" already present would come out as "\r\r\n".
std::string crlf(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Pins three properties for each input: the exact edited text, the same text after a second apply,
// and the exact input back after removal.
TEST(CodexEditTest, ApplyAndRemoveRoundTrip) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const std::string t(kTable);
  // The cases cover where the selection goes, which block carries the newline flag, and line
  // endings. In the "no final newline" case, find(">>>\n") hits the end of the start marker,
  // because the marker's opening >>> is followed by a space.
  const Case cases[] = {
      {"empty", "", selectBlock() + t},
      {"replaces line 3", "# a\nmodel = \"o3\"\nmodel_provider = \"openai\"\n[x]\ny = 1\n",
       "# a\nmodel = \"o3\"\n" + selectBlock("model_provider = \"openai\"") + "[x]\ny = 1\n" + t},
      {"no final newline", "model = \"o3\"",
       selectBlock() + "model = \"o3\"\n" +
           std::string(t).replace(t.find(">>>\n"), 4, ">>> (no final newline)\n")},
      {"model_provider last without newline", "a = 1\nmodel_provider = \"x\"",
       "a = 1\n" + selectBlock("model_provider = \"x\"", " (no final newline)") + t},
      {"profile's model_provider stays", "[profiles.p]\nmodel_provider = \"x\"\n",
       selectBlock() + "[profiles.p]\nmodel_provider = \"x\"\n" + t},
      {"crlf", crlf("model_provider = \"openai\"\n"),
       crlf(selectBlock("model_provider = \"openai\"") + t)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This URL ends in a slash and the one for the second apply does not; both must give the same
    // text.
    auto applied = CodexApply(c.before, "http://127.0.0.1:4777/");
    ASSERT_TRUE(applied) << applied.error().message;
    EXPECT_EQ(*applied, c.after);
    // Again over its own blocks: one copy of each, the user's own line still saved.
    auto twice = CodexApply(*applied, "http://127.0.0.1:4777");
    ASSERT_TRUE(twice);
    EXPECT_EQ(*twice, c.after);
    // Removal works on the edited text alone, so equality with `before` proves that the blocks
    // hold all that undo needs.
    bool removed = false;
    auto back = CodexRemove(*applied, &removed);
    ASSERT_TRUE(back);
    EXPECT_TRUE(removed);
    EXPECT_EQ(*back, c.before);
  }
}

// Compares whole messages, including line numbers, which count from 1 for the reader.
TEST(CodexEditTest, Refusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"[model_providers.zuvo_gateway]\nname = \"x\"\n",
       "it already defines [model_providers.zuvo_gateway]"},
      {"a = 1\nmodel_providers = { x = { name = \"y\" } }\n",
       "line 2: model_providers is defined in a form we cannot extend safely"},
      {"model_providers.zuvo_gateway.name = \"x\"\n",
       "line 1: model_providers is defined in a form we cannot extend safely"},
      {"a = 1;2\n", "cannot parse TOML (line 1: invalid value \"1;2\")"},
      {"x = 1\n# >>> zuvo-gateway: model_provider >>>\nmodel_provider = \"zuvo_gateway\"\n",
       "line 2: zuvo-gateway block has no end marker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = CodexApply(c.text, "http://127.0.0.1:4777");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

// The profile is in single quotes to cover TOML literal strings next to basic ones.
TEST(CodexEditTest, ReadCodexSelection) {
  auto sel = ReadCodex(
      "model_provider = \"zuvo_gateway\"\nprofile = 'work'\n[model_providers.zuvo_gateway]\n"
      "base_url = \"http://127.0.0.1:4777/openai/v1\"\n");
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->provider, "zuvo_gateway");
  EXPECT_EQ(sel->profile, "work");
  EXPECT_EQ(sel->base_url, "http://127.0.0.1:4777/openai/v1");
  // No model_provider is set here, so the address must come from openai_base_url.
  auto openai = ReadCodex("openai_base_url = \"https://proxy.example/v1\"\n");
  ASSERT_TRUE(openai);
  EXPECT_EQ(openai->base_url, "https://proxy.example/v1");
}

class CodexTest : public testing::SetupTest {
 protected:
  std::string config() const { return home(".codex/config.toml"); }
};

// Runs setup and undo through the file layer: a missing file, an existing one, a refused one and
// undo without a file.
TEST_F(CodexTest, SetupAndUndoOnFiles) {
  auto path = Codex(opts_, kURL);
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, config());
  EXPECT_EQ(readFile(config()), selectBlock() + std::string(kTable));
  ASSERT_TRUE(UndoCodex(opts_));
  // Undo empties the file that setup created and does not delete it.
  EXPECT_EQ(readFile(config()), "");

  const std::string original = "model = \"o3\"\nmodel_provider = \"openai\"\n";
  writeFile(config(), original);
  ASSERT_TRUE(Codex(opts_, kURL));
  ASSERT_TRUE(UndoCodex(opts_));
  EXPECT_EQ(readFile(config()), original);

  // Refused files are left as they are.
  writeFile(config(), "a = [\n");
  auto r = Codex(opts_, kURL);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr(config() + ": cannot parse TOML (line 2: "));
  EXPECT_THAT(r.error().message, HasSubstr("; refusing to touch it"));
  EXPECT_EQ(readFile(config()), "a = [\n");

  // Undo without a config file must succeed and must not create one.
  ASSERT_TRUE(fs::Remove(config()));
  auto none = UndoCodex(opts_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(fs::Exists(config()));
}

// Goes through three states: the gateway in effect, a project overriding it, and a user file that
// does not parse.
TEST_F(CodexTest, Status) {
  writeFile(config(), selectBlock() + std::string(kTable));
  writeFile(home(".codex/auth.json"), R"({"tokens": {"id_token": "x"}})");
  AgentStatus st = CodexStatus(opts_, kURL, "");
  EXPECT_TRUE(st.installed);
  EXPECT_TRUE(st.configured);
  EXPECT_TRUE(st.effective);
  EXPECT_EQ(st.current, "http://127.0.0.1:4777/openai/v1");
  EXPECT_EQ(st.auth->mode, "subscription");
  EXPECT_THAT(st.notes[0], HasSubstr("chatgpt.com/backend-api/codex"));
  EXPECT_EQ(st.try_command,
            "codex -c model_provider=zuvo_gateway -c 'model_providers.zuvo_gateway={name=\"ZUVO "
            "Gateway\", base_url=\"http://127.0.0.1:4777/openai/v1\", wire_api=\"responses\", "
            "requires_openai_auth=true, supports_websockets=false}'");

  // The user's file still selects the gateway, so this project layer must win. Its URL carries
  // user information, which has to be gone from `current`.
  const std::string project = fs::Join(root_, "proj");
  writeFile(fs::Join(project, ".codex/config.toml"),
            "model_provider = \"other\"\nprofile = \"p\"\n[model_providers.other]\nbase_url = "
            "\"https://u:pw@other.example/v1\"\n");
  // An empty tokens object must read as no login. The note is empty too, unlike the hint given
  // when auth.json is missing.
  writeFile(home(".codex/auth.json"), R"({"tokens": {}})");
  st = CodexStatus(opts_, kURL, project);
  EXPECT_FALSE(st.effective);
  EXPECT_EQ(st.effective_source, "project");
  EXPECT_EQ(st.current, "https://other.example/v1");
  // The profile warning is added while the layers are read and the override warning after the
  // loop, which fixes their order.
  ASSERT_EQ(st.warnings.size(), 2u);
  EXPECT_EQ(st.warnings[0], fs::Join(project, ".codex/config.toml") +
                                " selects profile \"p\"; if that profile sets model_provider, "
                                "it wins.");
  EXPECT_THAT(st.warnings[1], HasSubstr("trusted projects"));
  EXPECT_EQ(st.auth->label, "Not detected");
  EXPECT_EQ(st.auth->note, "");

  // With no project given, sources[0] is the user's file; the parse error must appear both there
  // and as a warning.
  writeFile(config(), "a = ");
  st = CodexStatus(opts_, kURL, "");
  EXPECT_THAT(st.sources[0].error, HasSubstr("cannot parse: line 1"));
  EXPECT_THAT(st.warnings[0], HasSubstr("setup will refuse to touch it"));
}

}  // namespace
}  // namespace zuvo::setup::internal
