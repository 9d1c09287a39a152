/*
 * Drives the whole command line in-process through Main, with string streams, a captured log, a
 * temporary home and a fake clock. Each run yields a status and three texts, which the tests
 * compare before they open the key store or look for files to see what the command left on disk.
 * The home lasts for one test, so successive runs build on each other: a key is created, listed
 * and then revoked. Expected log lines carry the fake clock's time, which starts at 2026/01/01
 * 00:00:00.
 */
#include "cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "base/json/json.h"
#include "base/log.h"
#include "keys/keys.h"
#include "keys/testing.h"

namespace zuvo::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Spelled out instead of being built from the option set, so a change to serve's options or their
// descriptions has to be repeated here. It is expected both for help and after an option error.
constexpr std::string_view kServeUsage =
    "Usage of serve:\n"
    "  -allow-host string\n"
    "    \textra host names to answer to when listening beyond loopback, comma-separated\n"
    "  -listen string\n"
    "    \taddress to listen on (default from config, 127.0.0.1:4777)\n";

// The options stand in name order, while create() registers them as rpm, tokens-per-day, aliases,
// routes.
constexpr std::string_view kCreateUsage =
    "Usage of keys create:\n"
    "  -aliases string\n"
    "    \tcomma-separated model aliases the key may use (empty: any)\n"
    "  -routes string\n"
    "    \tcomma-separated routes the key may use (empty: any)\n"
    "  -rpm int\n"
    "    \trequests per minute (0: no limit)\n"
    "  -tokens-per-day int\n"
    "    \ttokens per UTC day (0: no limit)\n";

// The home of the dispatch table holds a config.json that does not load, so every case that
// reaches serving ends at the configuration load instead of serving.
constexpr std::string_view kBadConfig = R"({"active_route": "nope"})";

// The three texts are kept apart because the channel is part of the contract: usage mistakes go to
// `err`, fatal errors to `log`, results to `out`. The initial -1 differs from the statuses
// expected in these tests.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  std::string log;
};

// Runs the command line in-process over a temp home with a fake clock.
class CliTest : public ::testing::Test {
 protected:
  Outcome run(std::vector<std::string> args) {
    std::ostringstream out, err;
    // Has to exist before Main runs and until Text() is read, as fatal errors are reported only
    // through the log. It takes the fake clock, which makes the timestamps predictable.
    log::Capture capture(&clock_);
    Console console{.out = out, .err = err, .data_dir = home_.path(), .clock = clock_};
    Outcome o;
    // `args` holds the words after the program name, so an empty vector stands for the bare
    // command.
    o.status = Main(args, console);
    o.out = out.str();
    o.err = err.str();
    o.log = capture.Text();
    return o;
  }
  // Opens a separate store over the same home, so a test sees what a command saved to the key
  // file. After a failure it records the error and returns null, so callers assert on the pointer
  // before using it.
  std::unique_ptr<keys::Store> openStore() {
    auto s = keys::Store::Open(home_.path(), clock_);
    EXPECT_TRUE(s) << s.error().message;
    return s ? std::move(*s) : nullptr;
  }

  keys::testing::TempDir home_;
  // Shared by the commands, the log timestamps and the stores from openStore(), so one Advance
  // moves them all.
  FakeClock clock_;
};

// The status tells how far a command got. With the broken configuration in place, 2 means the
// words were rejected before the load, and 1 with the `not_serving` log line means dispatch and
// option parsing had already succeeded.
TEST_F(CliTest, DispatchOutputsAndStatuses) {
  const std::string usage(UsageText());
  ASSERT_TRUE(fs::WriteFile(home_.path() + "/config.json", kBadConfig));
  const std::string not_serving = "2026/01/01 00:00:00 " + home_.path() +
                                  "/config.json: active_route \"nope\" is not in routes\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    std::string log;
  };
  // Only "-h" and "--help" in first place give the general usage; "-help" and other leading
  // options go to serve, which answers with its own help or error. An empty word is an unknown
  // command, unlike no word at all, which serves. "storage frob" ends with 1, not 2, because
  // storage checks its word only after loading the configuration.
  const Case cases[] = {
      {"version", {"version"}, 0, "v" ZUVO_VERSION "\n", "", ""},
      {"version ignores arguments", {"version", "-x", "y"}, 0, "v" ZUVO_VERSION "\n", "", ""},
      {"help", {"help", "me"}, 0, usage, "", ""},
      {"-h first", {"-h"}, 0, usage, "", ""},
      {"--help first", {"--help", "-listen", "x"}, 0, usage, "", ""},
      {"-help first is serve's help", {"-help"}, 0, "", std::string(kServeUsage), ""},
      {"serve -h", {"serve", "-h"}, 0, "", std::string(kServeUsage), ""},
      {"serve --help after an option",
       {"serve", "-listen", "a", "--help"},
       0,
       "",
       std::string(kServeUsage),
       ""},
      {"unknown command", {"frobnicate"}, 2, "", usage, ""},
      {"empty command word", {""}, 2, "", usage, ""},
      {"storage loads the configuration first", {"storage", "frob"}, 1, "", "", not_serving},
      {"setup without an agent",
       {"setup"},
       2,
       "",
       "usage: zuvo-gateway setup <claude|codex|opencode>\n",
       ""},
      {"undo with two agents",
       {"undo", "claude", "codex"},
       2,
       "",
       "usage: zuvo-gateway undo <claude|codex|opencode>\n",
       ""},
      {"setup loads the configuration first", {"setup", "claude"}, 1, "", "", not_serving},
      {"unknown serve option",
       {"-bogus"},
       2,
       "",
       "flag provided but not defined: -bogus\n" + std::string(kServeUsage),
       ""},
      {"serve option without value",
       {"serve", "-listen"},
       2,
       "",
       "flag needs an argument: -listen\n" + std::string(kServeUsage),
       ""},
      {"no arguments serves", {}, 1, "", "", not_serving},
      {"option first serves", {"-listen", "127.0.0.2:4777"}, 1, "", "", not_serving},
      {"serve with options",
       {"serve", "--listen=127.0.0.1:1", "-allow-host", "a,b", "extra"},
       1,
       "",
       "",
       not_serving},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.log, c.log);
  }
}

TEST_F(CliTest, UsageTextPlacesDescriptionsAtColumn41) {
  std::string_view text = UsageText();
  // The loop below collects only lines that end in a newline, so without this check an
  // unterminated last line would be dropped silently.
  ASSERT_TRUE(text.ends_with("\n"));
  std::vector<std::string_view> lines;
  for (size_t nl; (nl = text.find('\n')) != std::string_view::npos;) {
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  // ASSERT, because the fixed indexes below depend on it. Adding or removing a usage line means
  // adjusting this count, the index of the last line and possibly the loop bounds.
  ASSERT_EQ(lines.size(), 40u);
  EXPECT_EQ(lines[0], "zuvo-gateway — LLM gateway for coding agents and apps");
  EXPECT_EQ(lines[39], "Config and logs: $ZUVO_GATEWAY_HOME, or ~/.zuvo-gateway.");
  // Lines 4 to 24: a command form ("  zuvo-gateway ...") or a continuation indented by 40.
  for (size_t i = 3; i < 24; ++i) {
    SCOPED_TRACE(lines[i]);
    std::string_view l = lines[i];
    if (l.starts_with("  zuvo-gateway ")) {
      // Three blanks in a row within the first 40 bytes are padding, the sign that a description
      // shares the line; a command form without them is not checked. Offsets are bytes, so they
      // match columns only while the text before the description is ASCII.
      if (l.size() > 40 && l.substr(0, 40).find("   ") != std::string_view::npos) {
        // A description on the command's own line starts exactly at column 41.
        size_t gap = l.find("  ", 2);
        // The search for `gap` starts at 2 to skip the line's own indent. From there the first
        // non-blank has to be at index 40, which is column 41.
        EXPECT_EQ(l.find_first_not_of(' ', gap), 40u);
      }
    } else {
      EXPECT_EQ(l.find_first_not_of(' '), 40u);
    }
  }
}

TEST_F(CliTest, KeysCreateListRevoke) {
  // A bare `keys` means `keys list`, and an empty store lists as no output at all.
  Outcome none = run({"keys"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");

  // Option parsing stops at "ignored", so the later "-rpm=9" has no effect and the key keeps 5.
  // The untidy route list has to arrive as just r1 and r2.
  Outcome created =
      run({"keys", "create", "ci bot", "-rpm", "5", "-routes", " r1 ,, r2", "ignored", "-rpm=9"});
  ASSERT_EQ(created.status, 0) << created.err << created.log;
  EXPECT_EQ(created.err, "");
  // Stays open while later runs change the key file through stores of their own. The List() and
  // Active() calls further down therefore also check that an open store picks up changes made
  // elsewhere.
  auto store = openStore();
  ASSERT_NE(store, nullptr);
  std::vector<keys::View> views = store->List();
  ASSERT_EQ(views.size(), 1u);
  const keys::View& v = views[0];
  EXPECT_EQ(v.name, "ci bot");
  EXPECT_EQ(v.rpm, 5);
  EXPECT_EQ(v.tokens_per_day, 0);
  EXPECT_EQ(v.routes, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_TRUE(v.aliases.empty());
  // The secret is shown once, in this exact form.
  EXPECT_THAT(
      created.out,
      MatchesRegex("Created ci bot \\(" + v.id +
                   "\\)\\. Copy the key now, it is not shown again:\n\n  zuvo-[0-9a-f]{64}\n"));
  // 69 is the 5 characters of "zuvo-" plus 64 hex digits. substr() shortens its result when the
  // text runs out, hence the size check that follows.
  std::string secret = created.out.substr(created.out.find("zuvo-"), 69);
  ASSERT_EQ(secret.size(), 69u);
  // The first 11 characters are the prefix and six hex digits, enough to recognise a key without
  // revealing it.
  EXPECT_EQ(v.hint, secret.substr(0, 11) + "…");

  // Gives the second key a later creation time; with equal times the newest-first order checked
  // below would rest on a tie.
  clock_.Advance(1'000'000'000);
  // A name of 5 characters in 7 bytes. Its row below has 16 blanks after it, 15 of padding and one
  // separator; padding by bytes would leave it two short.
  ASSERT_EQ(run({"keys", "create", "ñandú", "-aliases=fast"}).status, 0);

  Outcome listed = run({"keys", "list"});
  EXPECT_EQ(listed.status, 0);
  // The full key may appear in the output of create only; a listing shows the hint.
  EXPECT_THAT(listed.out, Not(HasSubstr(secret)));
  std::vector<keys::View> now = store->List();
  ASSERT_EQ(now.size(), 2u);
  // Newest first; the name column is 20 characters wide, counted as characters.
  EXPECT_EQ(listed.out, now[0].id + "  ñandú                " + now[0].hint +
                            "  active  requests 0  cost ~$0.0000\n" + v.id +
                            "  ci bot               " + v.hint +
                            "  active  requests 0  cost ~$0.0000\n");

  Outcome revoked = run({"keys", "revoke", v.id});
  EXPECT_EQ(revoked.status, 0);
  EXPECT_EQ(revoked.out, "Revoked " + v.id + "\n");
  // Revoking keeps the entry and changes its state, so the key is still listed with its usage,
  // while Active() drops to the one key left.
  EXPECT_THAT(run({"keys"}).out,
              HasSubstr(v.id + "  ci bot               " + v.hint + "  revoked  requests 0"));
  EXPECT_EQ(store->Active(), 1u);
}

TEST_F(CliTest, KeysUsageAndFatalErrors) {
  const std::string create_usage = std::string(kKeysCreateUsage) + "\n";
  const std::string revoke_usage = std::string(kKeysRevokeUsage) + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string log;
  };
  // A missing name or a wrong count of ids gives the fixed usage constant with status 2. A bad
  // option gives its own message followed by the option list, also with 2. Refusals by the store
  // end with 1 and a log line: "-rpm -1" gets that far because -1 is a valid integer.
  const Case cases[] = {
      {"create without name", {"keys", "create"}, 2, create_usage, ""},
      {"create with an option first", {"keys", "create", "-rpm", "5"}, 2, create_usage, ""},
      {"create with a bad number",
       {"keys", "create", "x", "-rpm", "five"},
       2,
       "invalid value \"five\" for flag -rpm: parse error\n" + std::string(kCreateUsage),
       ""},
      {"create with an unknown option",
       {"keys", "create", "x", "-days", "1"},
       2,
       "flag provided but not defined: -days\n" + std::string(kCreateUsage),
       ""},
      {"create -h", {"keys", "create", "x", "-h"}, 0, std::string(kCreateUsage), ""},
      {"create refused by the store",
       {"keys", "create", "x", "-rpm", "-1"},
       1,
       "",
       "2026/01/01 00:00:00 limits cannot be negative\n"},
      {"create with a blank name",
       {"keys", "create", "   "},
       1,
       "",
       "2026/01/01 00:00:00 a key needs a name (at most 64 characters)\n"},
      {"revoke without id", {"keys", "revoke"}, 2, revoke_usage, ""},
      {"revoke with two ids", {"keys", "revoke", "a", "b"}, 2, revoke_usage, ""},
      {"revoke unknown id",
       {"keys", "revoke", "key_000000000000"},
       1,
       "",
       "2026/01/01 00:00:00 revoke key_000000000000: no such key\n"},
      {"unknown keys word", {"keys", "rotate"}, 2, std::string(UsageText()), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, c.status);
    // Holds for the help row as well, since option help goes to standard error.
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.log, c.log);
  }
  auto store = openStore();
  ASSERT_NE(store, nullptr);
  // The rows share one home, so this shows that no refused create left a key behind.
  EXPECT_TRUE(store->List().empty());
}

// A damaged key file has to be reported with its path, not treated as an empty store. Only the
// start of the log line is compared, as the rest is the detail of the parse failure.
TEST_F(CliTest, KeysFailsWhenTheKeyFileIsUnreadable) {
  ASSERT_TRUE(fs::WriteFile(fs::Join(home_.path(), keys::kFileName), "{not json"));
  Outcome o = run({"keys", "list"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.log,
              StartsWith("2026/01/01 00:00:00 " + fs::Join(home_.path(), "keys.json") + ": "));
}

TEST_F(CliTest, StorageCommands) {
  // A legacy record file, so there is something to compact.
  ASSERT_TRUE(fs::MkdirAll(home_.path() + "/requests"));
  // The name without its extension repeats the id inside the record. The plain .json ending is
  // what compaction replaces with .json.gz.
  ASSERT_TRUE(
      fs::WriteFile(home_.path() + "/requests/20260101T000000-00000000000000aa.json",
                    R"({"id":"20260101T000000-00000000000000aa","method":"POST",)"
                    R"("time":"2026-01-01T00:00:00Z","upstream":"https://api.openai.com"})"));
  // Without a word, storage reports statistics. The record must count as legacy here, or the
  // compact steps below would have nothing to convert.
  Outcome stats = run({"storage"});
  EXPECT_EQ(stats.status, 0) << stats.log;
  EXPECT_THAT(stats.out, StartsWith("{\n  \"bytes\": {\n    \"blobs\": 0,"));
  EXPECT_THAT(stats.out, HasSubstr("\"legacy_records\": 1,"));

  // Has to come before the real run and leave the file alone, or that run would find nothing to
  // rewrite. compact finishes by calling backfill, so one output holds both reports. The size
  // comparison is left out because a dry run does not change the sizes.
  Outcome dry = run({"storage", "compact", "-dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.log;
  EXPECT_THAT(dry.out, StartsWith("Would rewrite 1 legacy request files ("));
  EXPECT_THAT(dry.out, HasSubstr("Would backfill 1 of 1 request details"));
  EXPECT_THAT(dry.out, Not(HasSubstr("Records and blobs")));

  Outcome real = run({"storage", "compact"});
  EXPECT_EQ(real.status, 0) << real.log;
  EXPECT_THAT(real.out, HasSubstr("Rewrote 1 legacy request files ("));
  EXPECT_THAT(real.out, HasSubstr("Records and blobs: "));
  // Conversion replaces the file: the old name is gone and the compressed one exists. The purge
  // below works on this converted record.
  EXPECT_FALSE(fs::Exists(home_.path() + "/requests/20260101T000000-00000000000000aa.json"));
  EXPECT_TRUE(fs::Exists(home_.path() + "/requests/20260101T000000-00000000000000aa.json.gz"));

  // The dry run has to name the record in its summary and still leave it on disk, which the last
  // check of this step confirms.
  Outcome purge = run({"storage", "purge", "-dry-run"});
  EXPECT_EQ(purge.status, 0) << purge.log;
  EXPECT_THAT(purge.out, StartsWith("{\n  \"time\": "));
  EXPECT_THAT(purge.out, HasSubstr("\"trigger\": \"cli\""));
  // The report alone on standard output; the summary beside the progress lines.
  EXPECT_TRUE(json::Parse(purge.out)) << purge.out;
  EXPECT_THAT(purge.out, ::testing::EndsWith("}\n"));
  EXPECT_THAT(purge.err, StartsWith("Would purge 1 request details ("));
  EXPECT_TRUE(fs::Exists(home_.path() + "/requests/20260101T000000-00000000000000aa.json.gz"));

  // No broken configuration lies in this home, so the load succeeds and the unknown word itself is
  // reported with 2, where the dispatch table sees 1.
  Outcome bad = run({"storage", "frob"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, UsageText());
  // The option set is named after the storage word, hence "storage stats" in the heading.
  Outcome flag = run({"storage", "stats", "-x"});
  EXPECT_EQ(flag.status, 2);
  EXPECT_THAT(flag.err, HasSubstr("Usage of storage stats:\n  -dry-run\n"));
}

}  // namespace
}  // namespace zuvo::cli
