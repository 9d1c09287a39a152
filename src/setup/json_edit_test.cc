/*
 * Tests setup and undo of one agent's JSON settings file on real files, along with the strict and
 * lenient readers beneath them. Most cases write a settings file, apply the edit, perhaps change
 * the file as a user would, then undo and compare bytes, messages, backups and the state file.
 * What the user does in between decides which way undo takes: an untouched file is restored or
 * removed whole, a changed one is put right member by member. Expected texts are exact, so a
 * change to the encoder's layout or to a message shows up here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/time.h"
#include "setup/internal.h"
#include "setup/testing.h"

namespace zuvo::setup::internal {
namespace {

using ::testing::HasSubstr;
using testing::readFile;
using ::testing::StartsWith;
using testing::writeFile;

// The base class comes from setup's own testing namespace; gtest and gmock names are written with
// a leading ::testing to keep the two apart.
class JSONEditTest : public testing::SetupTest {
 protected:
  void SetUp() override {
    SetupTest::SetUp();
    // Built from home(), so it is set only after the base class has done its own set-up.
    file_ = home(".claude/settings.json");
  }
  // The same address serves as the value to write and as the gateway to recognise, so a second
  // call with another address plays a gateway that has moved.
  Result<void> apply(std::string_view url = kURL) {
    return ApplyJSON(opts_, "claude", file_, {JSONEdit{kPath, std::string(url)}},
                     GatewayValue(url));
  }
  // `url` is where the gateway listens at the time of the undo, which may differ from the address
  // that was applied.
  Result<std::string> undo(std::string_view url = kURL) {
    return UndoJSON(opts_, "claude", file_, {kPath}, GatewayValue(url));
  }
  // Spells out the name BackupName is expected to choose, with `n` for the suffix of a clash. It
  // holds only while clock_ shows the same second as at the setup being checked.
  std::string backupName(int n = 0) const {
    std::string b = file_ + ".zuvo-backup-" + FormatTime(clock_.Now().Local(), "20060102-150405");
    return n == 0 ? b : b + "-" + std::to_string(n);
  }
  std::string statePath() const { return StatePath(opts_, "claude"); }
  // A missing state is recorded as a failure, and an empty one returned, so that the test does not
  // read through an empty optional.
  EditState state() const {
    auto s = LoadState(opts_, "claude");
    EXPECT_TRUE(s && *s);
    return s && *s ? **s : EditState{};
  }

  const KeyPath kPath = {"env", "ANTHROPIC_BASE_URL"};
  std::string file_;
};

TEST_F(JSONEditTest, ReadJSONObjectRefusesWhatItCouldDamage) {
  // Errors are compared as prefixes, which leaves the parser's own wording after them open.
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // "" for accepted
  };
  const std::string p = home("f.json");
  const Case cases[] = {
      {"empty", "", ""},
      {"white space only", " \n\t ", ""},
      {"object then blanks", "{\"a\": 1}\n\n  ", ""},
      {"not JSON", "{a}",
       p + " is not valid JSON (comments are not supported), refusing to touch it: "},
      {"comment", "// x\n{}", p + " is not valid JSON (comments are not supported)"},
      {"array", "[1]",
       p + " is not valid JSON (comments are not supported), refusing to touch it: json: cannot "
           "unmarshal array"},
      {"string", "\"x\"", p + " is not valid JSON (comments are not supported)"},
      {"stray brace", "{}}", p + " has trailing data after the JSON object, refusing to touch it"},
      {"stray bracket", "{} ]",
       p + " has trailing data after the JSON object, refusing to touch it"},
      {"null", "null", p + " does not hold a JSON object, refusing to touch it"},
      {"byte order mark", "\xEF\xBB\xBF{}", p + " is not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(p, c.content);
    auto f = ReadJSONObject(p);
    if (c.error.empty()) {
      ASSERT_TRUE(f) << f.error().message;
      EXPECT_TRUE(f->doc.Root().IsObject());
      // Blank and padded files must come back byte for byte, as these bytes go into the backup.
      EXPECT_EQ(f->bytes, c.content);
    } else {
      ASSERT_FALSE(f);
      EXPECT_THAT(f.error().message, StartsWith(c.error));
    }
  }
  // A file that is not there is a success with the flag set, not an error.
  auto missing = ReadJSONObject(home("none.json"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->missing);
}

// Setup re-indents what it edits, which costs the depth on every line: a file nested past the
// bound is refused as one it cannot parse, by setup, undo and the lenient reader, and stays as
// it was.
TEST_F(JSONEditTest, NestingPastTheBoundIsRefusedAndLeftUntouched) {
  // `objects` objects, the root the first, around `arrays` arrays: {"a":...{"b":[[...]]}...}
  auto nest = [](int objects, int arrays) {
    std::string s;
    // The depth is objects + arrays: nest(2, 1) gives {"a":{"b":[]}}, depth 2. So nest(40, 60)
    // sits at the bound of 100 and nest(1, 100) is one past it.
    for (int i = 0; i < objects; ++i) s += i + 1 < objects ? "{\"a\":" : "{\"b\":";
    s += arrays > 0 ? std::string(arrays, '[') + std::string(arrays, ']') : "1";
    return s + std::string(objects, '}');
  };
  struct Case {
    const char* name;
    std::string content;
    bool accepted;
  };
  const Case cases[] = {
      {"objects at the bound", nest(100, 0), true},
      {"objects and arrays at the bound", nest(40, 60), true},
      {"brackets in strings do not count",
       "{\"a\": \"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"}", true},
      {"objects one past the bound", nest(101, 0), false},
      {"arrays one past the bound", nest(1, 100), false},
      {"deep, within the parser's own limit", nest(1000, 1000), false},
  };
  const std::string refusal = file_ + ": values nested deeper than 100, refusing to touch it";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(file_, c.content);
    auto r = apply();
    // Read after the setup, so in accepted cases the lenient reader sees the edited file.
    LenientFile lenient = ReadLenient(file_);
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_THAT(readFile(file_), HasSubstr("\"ANTHROPIC_BASE_URL\""));
      EXPECT_TRUE(lenient.doc);
      EXPECT_FALSE(lenient.error);
      auto undone = undo();
      ASSERT_TRUE(undone) << undone.error().message;
      EXPECT_EQ(readFile(file_), c.content);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, refusal);
      EXPECT_EQ(readFile(file_), c.content);
      // The refusal comes before the first write, so neither a backup nor a state may appear.
      EXPECT_FALSE(fs::Exists(backupName()));
      EXPECT_FALSE(fs::Exists(statePath()));
      auto undone = undo();
      ASSERT_FALSE(undone);
      EXPECT_EQ(undone.error().message, refusal);
      EXPECT_TRUE(lenient.exists);
      EXPECT_FALSE(lenient.doc);
      ASSERT_TRUE(lenient.error);
      // The lenient reader gives the bare message, without the path or the refusal to touch the
      // file.
      EXPECT_EQ(lenient.error->message, "values nested deeper than 100");
    }
    // Holds on both ways: undo brought the accepted file back, and the refused one was never
    // written. The folder is then cleared, or old backups would take the names that the next case
    // checks.
    EXPECT_EQ(readFile(file_), c.content);
    (void)fs::RemoveAll(fs::Dir(file_));
    (void)fs::Remove(statePath());
  }
}

TEST_F(JSONEditTest, EncodeKeepsNumbersAndSortsKeys) {
  // 1.50 and 1e3 would change their spelling if they went through a double, and the twenty-digit
  // integer would lose digits. The string checks that <, & and > are not escaped.
  writeFile(file_, R"({"z": 1.50, "a": {"y": 1e3, "b": 12345678901234567890}, "s": "<&>"})");
  auto f = ReadJSONObject(file_);
  ASSERT_TRUE(f);
  EXPECT_EQ(EncodeJSON(f->doc.Root()),
            "{\n  \"a\": {\n    \"b\": 12345678901234567890,\n    \"y\": 1e3\n  },\n"
            "  \"s\": \"<&>\",\n  \"z\": 1.50\n}\n");
}

TEST_F(JSONEditTest, SetupOnMissingFileThenUndoRemovesIt) {
  // Nothing existed, so setup makes the folder, the file and the env object.
  ASSERT_TRUE(apply());
  EXPECT_EQ(readFile(file_),
            "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:4777\"\n  }\n}\n");
  struct stat st;
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The default for a new file, as there is no earlier mode to keep.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EditState s = state();
  EXPECT_FALSE(s.file_existed);
  EXPECT_EQ(s.backup, "");
  EXPECT_EQ(s.created, std::vector<KeyPath>{{"env"}});
  // No earlier contents, so no backup.
  EXPECT_FALSE(fs::Exists(backupName()));
  // The state file's exact layout.
  EXPECT_EQ(
      readFile(statePath()),
      "{\n  \"file\": \"" + file_ + "\",\n  \"file_existed\": false,\n  \"written_sha256\": \"" +
          Sha(readFile(file_)) +
          "\",\n  \"keys\": [\n    {\n      \"path\": [\n        \"env\",\n        "
          "\"ANTHROPIC_BASE_URL\"\n      ],\n      \"existed\": false,\n      \"written\": "
          "\"http://127.0.0.1:4777\"\n    }\n  ],\n  \"created\": [\n    [\n      \"env\"\n    "
          "]\n  ],\n  \"time\": \"" +
          FormatRFC3339Nano(clock_.Now().Local()) + "\"\n}\n");
  ASSERT_EQ(::stat(statePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto msg = undo();
  ASSERT_TRUE(msg) << msg.error().message;
  // The hash matches and the state says there was no file, so undo deletes it instead of leaving
  // an empty object.
  EXPECT_EQ(*msg, kUndoRemovedFile);
  EXPECT_FALSE(fs::Exists(file_));
  EXPECT_FALSE(fs::Exists(statePath()));
  auto again = undo();
  ASSERT_TRUE(again);
  // File and state are both gone, so a repeated undo finds nothing and still succeeds.
  EXPECT_EQ(*again, kUndoNothing);
}

TEST_F(JSONEditTest, SetupBacksUpAndUndoRestoresTheOriginalBytes) {
  // The line break, the spacing and the missing final newline would not survive re-encoding, so
  // equality at the end shows that undo used the backup's bytes.
  const std::string original =
      "{\"env\": {\"ANTHROPIC_BASE_URL\": \"https://x.example\"},\n \"n\": 1.50}";
  writeFile(file_, original);
  // Differs from the 0600 of new files, so that keeping the mode can be told from the default.
  ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
  ASSERT_TRUE(apply());
  EXPECT_EQ(readFile(backupName()), original);
  EXPECT_EQ(state().backup, backupName());
  EXPECT_EQ(state().keys[0].previous, "\"https://x.example\"");
  struct stat st;
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A second setup in the same second: one more backup, the first state kept.
  ASSERT_TRUE(apply());
  // The second backup holds the result of the first setup. The second setup writes the same bytes
  // again, so it also equals the present file.
  EXPECT_EQ(readFile(backupName(1)), readFile(file_));
  EXPECT_EQ(state().backup, backupName());
  // Still the user's address: had the second setup begun a new state, the gateway's own address
  // would be stored as the original.
  EXPECT_EQ(state().keys[0].previous, "\"https://x.example\"");

  auto msg = undo();
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, kUndoRestoredOriginal);
  EXPECT_EQ(readFile(file_), original);
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(fs::Exists(statePath()));
}

TEST_F(JSONEditTest, MemberWiseUndoKeepsTheUsersLaterChanges) {
  writeFile(file_, R"({"env": {"ANTHROPIC_BASE_URL": "https://x.example"}})");
  ASSERT_TRUE(apply());
  // The extra member breaks the hash match and forces the member-wise way. localhost differs from
  // the text that was written but still counts as the gateway.
  writeFile(file_, R"({"env": {"ANTHROPIC_BASE_URL": "http://localhost:4777"}, "theme": "dark"})");
  auto msg = undo();
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, kUndoRestoredPrevious);
  EXPECT_EQ(
      readFile(file_),
      "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"https://x.example\"\n  },\n  \"theme\": "
      "\"dark\"\n}\n");
  EXPECT_FALSE(fs::Exists(statePath()));
}

TEST_F(JSONEditTest, DeletedMemberComesBackAndCreatedObjectsGoOnlyWhenEmpty) {
  writeFile(file_, R"({"keep": true, "env": {"ANTHROPIC_BASE_URL": "https://x.example"}})");
  ASSERT_TRUE(apply());
  // The user deleted the member, but a value from before setup is on record, so undo puts it back.
  writeFile(file_, R"({"keep": true, "env": {}})");
  ASSERT_EQ(*undo(), kUndoRestoredPrevious);
  EXPECT_THAT(readFile(file_), HasSubstr("\"ANTHROPIC_BASE_URL\": \"https://x.example\""));

  // Objects setup created: removed when empty, kept when the user put something in them.
  writeFile(file_, R"({"keep": true})");
  ASSERT_TRUE(apply());
  // Setup created env here, and X is the user's; undo removes the address and must leave env
  // standing.
  writeFile(file_,
            R"({"keep": true, "env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:4777", "X": "1"}})");
  ASSERT_EQ(*undo(), kUndoRestoredPrevious);
  EXPECT_EQ(readFile(file_), "{\n  \"env\": {\n    \"X\": \"1\"\n  },\n  \"keep\": true\n}\n");
}

TEST_F(JSONEditTest, ValueTheUserPointedElsewhereIsLeftAloneAndItsStateKept) {
  writeFile(file_, R"({"env": {"ANTHROPIC_BASE_URL": "https://x.example"}})");
  ASSERT_TRUE(apply());
  // Neither the gateway's address nor the text setup wrote, so undo takes it for the user's own.
  const std::string mine = R"({"env": {"ANTHROPIC_BASE_URL": "https://mine.example"}})";
  writeFile(file_, mine);
  auto msg = undo();
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, kUndoUnchanged);
  EXPECT_EQ(readFile(file_), mine);
  // The value from before setup was not put back, so the state that holds it stays.
  EXPECT_EQ(state().keys.size(), 1u);
  EXPECT_EQ(state().keys[0].previous, "\"https://x.example\"");
}

TEST_F(JSONEditTest, UndoRecognisesItsOwnValueAfterTheGatewayMoved) {
  writeFile(file_, R"({"env": {"ANTHROPIC_BASE_URL": "https://x.example"}})");
  ASSERT_TRUE(apply("http://127.0.0.1:4777"));
  // Touched by the user (no whole-file match), then undone while the gateway listens elsewhere.
  writeFile(file_, R"({"env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:4777"}, "theme": "dark"})");
  // The gateway test for port 5000 does not accept port 4777; only the written text in the state
  // identifies the value.
  auto msg = undo("http://127.0.0.1:5000");
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, kUndoRestoredPrevious);
  EXPECT_THAT(readFile(file_), HasSubstr("https://x.example"));
  // And a setup over the old address continues the first state instead of saving it as
  // the original.
  writeFile(file_, R"({"env": {"ANTHROPIC_BASE_URL": "https://x.example"}})");
  ASSERT_TRUE(apply("http://127.0.0.1:4777"));
  // The file holds port 4777 at this point, which matches the state's written text, so the
  // original recorded by the setup before it is carried over.
  ASSERT_TRUE(apply("http://127.0.0.1:5000"));
  EXPECT_EQ(state().keys[0].previous, "\"https://x.example\"");
}

TEST_F(JSONEditTest, UndoWithoutStateRemovesTheOverrideAndEmptyParents) {
  // No setup ran, so undo has only the given paths and the gateway test. Both spellings, localhost
  // and [::1], have to be recognised as the gateway.
  writeFile(file_, R"({"a": {"b": {"ANTHROPIC_BASE_URL": "http://localhost:4777"}}, "env": )"
                   R"({"ANTHROPIC_BASE_URL": "http://[::1]:4777"}})");
  auto msg = UndoJSON(opts_, "claude", file_, {kPath, {"a", "b", "ANTHROPIC_BASE_URL"}},
                      GatewayValue(kURL));
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, kUndoRemovedOverride);
  // Removing the two members empties a.b, then a, and env as well; the root stays as an empty
  // object.
  EXPECT_EQ(readFile(file_), "{}\n");
  EXPECT_TRUE(fs::Exists(backupName()));
}

TEST_F(JSONEditTest, RefusalsWriteNothing) {
  const std::string text = R"({"env": "x"})";
  writeFile(file_, text);
  // env holds a string, so the member cannot be placed below it without losing the user's value.
  auto r = apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, file_ + ": [env] is not an object, refusing to touch it");
  writeFile(file_, "{\n  // mine\n}\n");
  r = apply();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, StartsWith(file_ + " is not valid JSON"));
  EXPECT_EQ(readFile(file_), "{\n  // mine\n}\n");
  // Checked after both refusals, so it covers the one from the edit and the one from the parser.
  EXPECT_FALSE(fs::Exists(backupName()));
  EXPECT_FALSE(fs::Exists(statePath()));
  auto u = undo();
  ASSERT_FALSE(u);
  EXPECT_THAT(u.error().message, StartsWith(file_ + " is not valid JSON"));
}

TEST_F(JSONEditTest, LinkedSettingsFileIsEditedAtItsTarget) {
  const std::string target = home("dotfiles/claude-settings.json");
  writeFile(target, "{}");
  ASSERT_TRUE(fs::MkdirAll(fs::Dir(file_)));
  // A relative link, which must be followed from the folder that holds it.
  ASSERT_EQ(::symlink("../dotfiles/claude-settings.json", file_.c_str()), 0);
  ASSERT_TRUE(apply());
  auto info = fs::Lstat(file_);
  ASSERT_TRUE(info);
  // A rename onto the link's own name would have replaced it with a plain file.
  EXPECT_EQ(info->type, fs::FileType::kSymlink);
  EXPECT_THAT(readFile(target), HasSubstr("ANTHROPIC_BASE_URL"));
  ASSERT_EQ(*undo(), kUndoRestoredOriginal);
  // Undo writes through the link as well, to the same target.
  EXPECT_EQ(readFile(target), "{}");
  EXPECT_EQ(fs::Lstat(file_)->type, fs::FileType::kSymlink);
}

TEST_F(JSONEditTest, UndecodableStateIsReported) {
  // Treating a broken state as absent would let setup record its own earlier value as the
  // original; the error names the state file instead.
  writeFile(statePath(), "{broken");
  auto r = apply();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, StartsWith(statePath() + ": "));
}

TEST_F(JSONEditTest, LenientReaderTakesCommentsAndTrailingCommas) {
  // The // inside the string stays and the one after the comma starts a comment. Only commas
  // before a closing bracket go, even with a comment in between, and the blanks remain.
  EXPECT_EQ(StripJSONC("{\"u\": \"http://x//y\", // c\n \"a\": [1, 2, ], /* b */ }"),
            "{\"u\": \"http://x//y\", \n \"a\": [1, 2 ]  }");
  // The escaped quote must not end the string, or the // after it would be cut off as a comment.
  EXPECT_EQ(StripJSONC("{\"q\": \"a\\\"//b\"} // end"), "{\"q\": \"a\\\"//b\"} ");
  // An unclosed block comment swallows the rest of the text.
  EXPECT_EQ(StripJSONC("{} /* open"), "{} ");
  const std::string p = home("c.jsonc");
  writeFile(p, "{\n  // x\n  \"a\": {\"b\": 1,},\n}\n");
  LenientFile f = ReadLenient(p);
  EXPECT_TRUE(f.exists);
  ASSERT_TRUE(f.doc);
  EXPECT_EQ(f.doc->Root()["a"]["b"].NumberText(), "1");
  // Valid JSON but not an object: the report sees a file that exists and cannot be used, unlike
  // the missing file below, which has no error.
  writeFile(p, "[1]");
  f = ReadLenient(p);
  EXPECT_TRUE(f.exists);
  EXPECT_TRUE(f.error);
  f = ReadLenient(home("none"));
  EXPECT_FALSE(f.exists);
  EXPECT_FALSE(f.error);
}

}  // namespace
}  // namespace zuvo::setup::internal
