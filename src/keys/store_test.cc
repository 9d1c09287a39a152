/*
 * Drives the key store through its public calls and then checks both the returned views and the
 * bytes in keys.json. The fixture tests share one temp home, one fake clock and one open store, so
 * times move only when a test advances the clock. A second store opened over the same home stands
 * in for another process, or for a restart that has only the file to go by. The open tests build
 * their own homes instead, because the file or directory has to be in a given state before the
 * store first reads it.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "keys/keys.h"
#include "keys/testing.h"
#include "store/record.h"

namespace zuvo::keys {
namespace {

using testing::KeyStoreTest;

// The fake clock advances in nanoseconds: 2 * kSec moves a stamp from 00:00:00 to 00:00:02.
constexpr int64_t kSec = 1'000'000'000;

TEST_F(KeyStoreTest, FileHasTheGoldenShape) {
  // 123456700 ns prints as .1234567, so the fraction loses its trailing zeros instead of being
  // padded to nine digits.
  clock_.Set(Time::Unix(1767225600, 123456700));
  Created c =
      mustCreate(" ci & <bot> ",
                 {.aliases = {"fast"}, .routes = {"r1", "r2"}, .rpm = 5, .tokens_per_day = 1000});
  clock_.Advance(2 * kSec);
  store::Usage u{.input_tokens = 10,
                 .output_tokens = 20,
                 .cache_read_input_tokens = 3,
                 .cache_creation_input_tokens = 4};
  // One failed request counts in both requests and errors. Its day_tokens are the sum of all four
  // counters: 10 + 20 + 3 + 4 = 37.
  store_->Record(c.view.id, &u, true, 0.25);
  clock_.Advance(3 * kSec);
  // Revoking encodes the whole list again, so the file compared below holds the creation, the
  // usage and the revocation together, at seconds 0, 2 and 5.
  ASSERT_TRUE(store_->Revoke(c.view.id));

  std::string want = fmt::format(
      "[\n"
      "  {{\n"
      "    \"id\": \"{}\",\n"
      "    \"name\": \"ci \\u0026 \\u003cbot\\u003e\",\n"
      "    \"hint\": \"{}\",\n"
      "    \"hash\": \"{}\",\n"
      "    \"created\": \"2026-01-01T00:00:00.1234567Z\",\n"
      "    \"revoked\": \"2026-01-01T00:00:05.1234567Z\",\n"
      "    \"aliases\": [\n"
      "      \"fast\"\n"
      "    ],\n"
      "    \"routes\": [\n"
      "      \"r1\",\n"
      "      \"r2\"\n"
      "    ],\n"
      "    \"rpm\": 5,\n"
      "    \"tokens_per_day\": 1000,\n"
      "    \"last_used\": \"2026-01-01T00:00:02.1234567Z\",\n"
      "    \"usage\": {{\n"
      "      \"requests\": 1,\n"
      "      \"errors\": 1,\n"
      "      \"input_tokens\": 10,\n"
      "      \"output_tokens\": 20,\n"
      "      \"cache_read_input_tokens\": 3,\n"
      "      \"cache_creation_input_tokens\": 4,\n"
      "      \"est_cost_usd\": 0.25\n"
      "    }},\n"
      "    \"day\": \"2026-01-01\",\n"
      "    \"day_tokens\": 37\n"
      "  }}\n"
      "]",
      c.view.id, c.view.hint, crypto::Sha256Hex(c.key));
  EXPECT_EQ(fileText(), want);
  EXPECT_EQ(fileText().find(c.key), std::string::npos) << "the secret must never be stored";

  auto info = fs::Stat(filePath());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode, 0600u);
  EXPECT_EQ(fs::Stat(fs::Join(home_.path(), kLockFileName))->mode, 0600u);
  auto entries = fs::ListDir(home_.path());
  ASSERT_TRUE(entries);
  // Saves go through an atomic replace, so a leftover temporary file would show up here as a third
  // name.
  for (const auto& e : *entries) {
    EXPECT_TRUE(e.name == kFileName || e.name == kLockFileName) << "left behind: " << e.name;
  }
}

TEST_F(KeyStoreTest, CreatedKeyShape) {
  Created c = mustCreate("ci");
  // The 5 bytes of the prefix plus 64 hex digits.
  EXPECT_EQ(c.key.size(), 69u);
  EXPECT_TRUE(c.key.starts_with("zuvo-"));
  EXPECT_EQ(c.key.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  // The hint shows the prefix and six digits of the secret. The ellipsis is three bytes but one
  // rune, hence 11 + 1 = 12 runes.
  EXPECT_EQ(c.view.hint, c.key.substr(0, 11) + "\xE2\x80\xA6");
  EXPECT_EQ(text::RuneCount(c.view.hint), 12u);
  // Four bytes of prefix and 12 hex digits.
  EXPECT_EQ(c.view.id.size(), 16u);
  EXPECT_TRUE(c.view.id.starts_with("key_"));
  EXPECT_EQ(c.view.id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_EQ(c.note, kCreatedNote);
  EXPECT_EQ(c.view.created, clock_.Now());
  // Names need not be unique: a second "ci" is accepted and gets a secret of its own.
  EXPECT_NE(mustCreate("ci").key, c.key);

  // The answer of the creation route: the secret, the view, the note, in that order.
  EXPECT_EQ(CreatedJSON(c),
            fmt::format("{{\"key\":\"{}\",\"view\":{{\"id\":\"{}\",\"name\":\"ci\",\"hint\":\"{}\","
                        "\"created\":\"2026-01-01T00:00:00Z\",\"aliases\":[],\"routes\":[],"
                        "\"usage\":{{\"requests\":0,\"errors\":0,\"input_tokens\":0,"
                        "\"output_tokens\":0,\"cache_read_input_tokens\":0,"
                        "\"cache_creation_input_tokens\":0,\"est_cost_usd\":0}},"
                        "\"today_tokens\":0}},\"note\":\"{}\"}}",
                        c.key, c.view.id, c.view.hint, kCreatedNote));
}

TEST_F(KeyStoreTest, RefusedCreationsTouchNothing) {
  std::string accented;
  for (int i = 0; i < 22; ++i) accented += "\xC3\xA9";  // 22 two-byte runes: 44 bytes
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "\xC3\xA9";  // 64 runes, 128 bytes
  // The name limit counts bytes after trimming, not runes: 64 bytes pass and 65 fail, while 64
  // two-byte runes fail at 128 bytes. The "only spaces" case includes a no-break space (C2 A0),
  // which must be trimmed as well for the name to count as empty.
  struct Case {
    const char* name;
    std::string key_name;
    Limits limits;
    std::string error;  // "" when accepted
  } cases[] = {
      {"64 bytes after trimming", "  " + std::string(64, 'n') + "\t", {}, ""},
      {"multi-byte within 64 bytes", accented, {}, ""},
      {"65 bytes", std::string(65, 'n'), {}, std::string(kBadNameMessage)},
      {"64 runes over 64 bytes", wide, {}, std::string(kBadNameMessage)},
      {"empty", "", {}, std::string(kBadNameMessage)},
      {"only spaces", " \t\xC2\xA0 ", {}, std::string(kBadNameMessage)},
      {"negative rpm",
       "ci",
       {.aliases = {}, .routes = {}, .rpm = -1},
       std::string(kNegativeLimitsMessage)},
      {"negative tokens",
       "ci",
       {.aliases = {}, .routes = {}, .rpm = 0, .tokens_per_day = -5},
       std::string(kNegativeLimitsMessage)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, so that a file written by an accepted creation can't affect the
    // check that a refused one leaves none.
    testing::TempDir home;
    auto s = Store::Open(home.path(), clock_);
    ASSERT_TRUE(s);
    auto created = (*s)->Create(c.key_name, c.limits);
    if (c.error.empty()) {
      ASSERT_TRUE(created) << created.error().message;
      EXPECT_EQ(created->view.name, text::TrimSpace(c.key_name));
    } else {
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error().message, c.error);
      EXPECT_EQ(created.error().code, Code::kInvalid);
      // Name and limits are checked before the lock file is opened or the directory made, so a
      // refusal happens ahead of any write.
      EXPECT_FALSE(fs::Exists(fs::Join(home.path(), kFileName)));
    }
  }
}

TEST_F(KeyStoreTest, ListsAreCleaned) {
  Created c = mustCreate("ci", {.aliases = {"  fast ", "fast", "", " ", "smart"},
                                .routes = {"", "\t"},
                                .rpm = 0,
                                .tokens_per_day = 0});
  // Entries are trimmed before they are compared, so "  fast " and "fast" are duplicates. The
  // first occurrence keeps its place, and blank entries are dropped.
  EXPECT_EQ(c.view.aliases, (std::vector<std::string>{"fast", "smart"}));
  EXPECT_TRUE(c.view.routes.empty());
  EXPECT_NE(fileText().find("\"aliases\""), std::string::npos);
  EXPECT_EQ(fileText().find("\"routes\""), std::string::npos) << "an empty list is left out";
  EXPECT_NE(ViewJSON(c.view).find("\"routes\":[]"), std::string::npos) << "but shown as []";
}

TEST_F(KeyStoreTest, UpdateReplacesAllLimits) {
  Created c =
      mustCreate("ci", {.aliases = {"fast"}, .routes = {"r"}, .rpm = 3, .tokens_per_day = 9});

  // The given limits replace the old ones as a whole. Passing {} therefore clears both lists and
  // sets both numbers to 0; nothing is merged.
  auto v = store_->Update(c.view.id, " renamed ", {});
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->name, "renamed");
  EXPECT_TRUE(v->aliases.empty());
  EXPECT_TRUE(v->routes.empty());
  EXPECT_EQ(v->rpm, 0);
  EXPECT_EQ(v->tokens_per_day, 0);

  v = store_->Update(c.view.id, "  ", {.aliases = {" a ", "a"}, .routes = {}, .rpm = 7});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->name, "renamed") << "an empty name keeps the old one";
  EXPECT_EQ(v->aliases, std::vector<std::string>{"a"});
  EXPECT_EQ(v->rpm, 7);

  // The change is on disk: a fresh store reads it back.
  auto other = openOther();
  ASSERT_TRUE(other);
  ASSERT_EQ(other->List().size(), 1u);
  // Compares whole views, so any field that was changed in memory but not encoded to the file
  // would fail here.
  EXPECT_EQ(other->List()[0], *v);

  // The limits are validated before the key is looked up or edited, so the new name "x" must not
  // be applied either.
  auto neg = store_->Update(c.view.id, "x", {.aliases = {}, .routes = {}, .rpm = -1});
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message, kNegativeLimitsMessage);
  EXPECT_EQ(store_->List()[0].name, "renamed");

  // An empty id gets no special treatment: it is compared like any other, matches no key and gives
  // the same not-found error.
  for (Result<View> missing : {store_->Update("key_000000000000", "x", {}),
                               store_->Revoke("key_000000000000"), store_->Revoke("")}) {
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, Code::kNotFound);
    EXPECT_EQ(missing.error().message, kNotFoundMessage);
  }
}

TEST_F(KeyStoreTest, RevocationIsFinal) {
  Created a = mustCreate("a");
  clock_.Advance(kSec);
  mustCreate("b");
  EXPECT_EQ(store_->Active(), 2u);
  Time first = clock_.Now();
  auto v = store_->Revoke(a.view.id);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->revoked, first);
  // Time has to move between the two revocations, otherwise a second one that overwrote the first
  // stamp would look the same.
  clock_.Advance(10 * kSec);
  v = store_->Revoke(a.view.id);
  ASSERT_TRUE(v) << "revoking again succeeds";
  EXPECT_EQ(v->revoked, first);
  EXPECT_EQ(store_->Active(), 1u);
  // The list is sorted newest first and "a" was created a second before "b", so "a" is the last
  // entry.
  EXPECT_EQ(openOther()->List().back().revoked, first) << "on disk too";
}

TEST_F(KeyStoreTest, ListIsNewestFirstAndTodayTokensAreToday) {
  Created old = mustCreate("old");
  // The sort is stable and uses only the creation time. Without these steps the three keys would
  // tie and stay in file order, oldest first.
  clock_.Advance(kSec);
  Created mid = mustCreate("mid");
  clock_.Advance(kSec);
  Created young = mustCreate("young");
  std::vector<View> views = store_->List();
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].id, young.view.id);
  EXPECT_EQ(views[1].id, mid.view.id);
  EXPECT_EQ(views[2].id, old.view.id);

  // Day tokens belong to the day stored with them. The view shows 42 on that day and 0 on the
  // next, without the key itself being changed.
  Key k;
  k.id = "key_aaaaaaaaaaaa";
  k.day = "2026-01-01";
  k.day_tokens = 42;
  EXPECT_EQ(k.ViewOn("2026-01-01").today_tokens, 42);
  EXPECT_EQ(k.ViewOn("2026-01-02").today_tokens, 0);
  EXPECT_EQ(ViewsJSON({}), "[]");
}

// The `keys` command runs in another process over the same file.
TEST_F(KeyStoreTest, ChangesFromAnotherProcessAreSeenAndKept) {
  Created mine = mustCreate("gateway");
  // This store has its own list, mutexes and file stamp, so it can learn of the first store's
  // changes only from the file, and the other way round.
  auto cli = openOther();
  ASSERT_TRUE(cli);
  clock_.Advance(kSec);
  auto theirs = cli->Create("from-cli", {});
  ASSERT_TRUE(theirs);
  // Seen at the next operation, without a restart.
  ASSERT_EQ(store_->List().size(), 2u);
  EXPECT_EQ(store_->List()[0].id, theirs->view.id);

  // The running store's next save keeps the other's key, and the other's revocation of
  // this store's key is not undone by it.
  ASSERT_TRUE(cli->Revoke(mine.view.id));
  // The update finds a changed file stamp and re-reads before it edits. Had it edited its older
  // list, the save would have written this key back as not revoked.
  ASSERT_TRUE(store_->Update(mine.view.id, "renamed", {}));
  auto fresh = openOther();
  ASSERT_TRUE(fresh);
  std::vector<View> views = fresh->List();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].id, theirs->view.id);
  EXPECT_EQ(views[1].name, "renamed");
  EXPECT_TRUE(views[1].revoked.has_value());
}

// Two processes creating keys at once never lose one: each change re-reads and rewrites the
// file under the lock file, whatever the file system's timestamp granularity.
TEST_F(KeyStoreTest, ConcurrentCreatorsLoseNothing) {
  constexpr int kPerStore = 25;
  auto other = openOther();
  ASSERT_TRUE(other);
  // One vector per thread, so the test needs no locking of its own. They are read only after both
  // joins.
  std::vector<std::string> ids_a, ids_b;
  auto run = [](Store* s, std::vector<std::string>* ids) {
    for (int i = 0; i < kPerStore; ++i) {
      auto c = s->Create(fmt::format("k{}", i), {});
      if (c) ids->push_back(c->view.id);
    }
  };
  std::thread ta(run, store_.get(), &ids_a);
  std::thread tb(run, other.get(), &ids_b);
  ta.join();
  tb.join();
  // A failed creation adds no id, so this total also proves that all 50 calls succeeded before the
  // file is checked for losses.
  ASSERT_EQ(ids_a.size() + ids_b.size(), 2u * kPerStore);
  auto fresh = openOther();
  ASSERT_TRUE(fresh);
  std::vector<View> views = fresh->List();
  EXPECT_EQ(views.size(), 2u * kPerStore);
  for (const auto* ids : {&ids_a, &ids_b}) {
    for (const std::string& id : *ids) {
      EXPECT_TRUE(
          std::any_of(views.begin(), views.end(), [&](const View& v) { return v.id == id; }))
          << id << " was lost";
    }
  }
}

// A rewrite within one tick of a coarse file clock leaves size and modification time as they
// were; it is still seen.
TEST_F(KeyStoreTest, RewriteWithTheSameTimeAndSizeIsSeen) {
  mustCreate("aaaa");
  auto before = fs::Stat(filePath());
  ASSERT_TRUE(before);
  std::string text = fileText();
  // The replacement has the same length, which keeps the file size unchanged.
  text.replace(text.find("aaaa"), 4, "bbbb");
  ASSERT_TRUE(fs::WriteFileAtomic(filePath(), text));
  // With size and modification time put back, the inode and the change time are what is left in
  // the stamp to tell the two files apart.
  ASSERT_TRUE(fs::Chtimes(filePath(), before->mtime, before->mtime));
  ASSERT_EQ(fs::Stat(filePath())->size, before->size);
  EXPECT_EQ(store_->List()[0].name, "bbbb");
}

TEST_F(KeyStoreTest, DeletedFileMeansNoKeys) {
  mustCreate("a");
  // A missing file is a valid state, not an error: the next call clears the list and resets the
  // stamp.
  ASSERT_TRUE(fs::Remove(filePath()));
  EXPECT_TRUE(store_->List().empty());
  EXPECT_EQ(store_->Active(), 0u);
  // A later creation starts a new file holding only the new key.
  mustCreate("b");
  EXPECT_EQ(openOther()->List().size(), 1u);
}

TEST_F(KeyStoreTest, FailedSaveOfCreationAddsNothing) {
  Created a = mustCreate("a");
  // A directory where the file should be: the re-read fails (ignored), the rename fails.
  ASSERT_TRUE(fs::Remove(filePath()));
  // The stat of this directory succeeds and its stamp differs, so each call tries a re-read. The
  // read fails before the list is replaced, which is why "a" survives.
  ASSERT_TRUE(fs::MkdirAll(filePath()));
  auto c = store_->Create("b", {});
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message.find("keys.json"), std::string::npos) << c.error().message;
  std::vector<View> views = store_->List();
  ASSERT_EQ(views.size(), 1u) << "the failed key is gone, the old one kept";
  EXPECT_EQ(views[0].id, a.view.id);

  // An update whose save fails is reported and kept in memory.
  auto u = store_->Update(a.view.id, "renamed", {});
  // An update edits the key in the list before saving and doesn't roll back on failure, whereas a
  // creation joins the list only after a successful save.
  ASSERT_FALSE(u);
  EXPECT_EQ(store_->List()[0].name, "renamed");
}

TEST(KeyStoreOpenTest, HostileFiles) {
  // An error of "?" means that only the path prefix is checked, not the wording of the parser's
  // message. A null item still counts as a key, with default values, so that case expects 2 keys.
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // after "<path>: "; "" when the file loads
    size_t keys = 0;
  } cases[] = {
      {"broken JSON", "[{\"id\":", "?", 0},
      {"an object", "{}", "json: cannot unmarshal object into Go value of type []keys.Key", 0},
      {"a string", "\"x\"", "json: cannot unmarshal string into Go value of type []keys.Key", 0},
      {"wrong member type", "[{\"rpm\":\"5\"}]", "?", 0},
      {"fractional count", "[{\"usage\":{\"requests\":1.5}}]", "?", 0},
      {"bad time", "[{\"created\":\"yesterday\"}]", "?", 0},
      {"time not a string", "[{\"created\":5}]", "Time.UnmarshalJSON: input is not a JSON string",
       0},
      {"item not an object", "[1]", "?", 0},
      {"null", "null", "", 0},
      {"empty list", "[]", "", 0},
      {"null item and nulls", "[null,{\"revoked\":null,\"aliases\":null}]", "", 2},
      {"folded names, unknown members", "[{\"ID\":\"key_1\",\"Extra\":[1,{}]}]", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    std::string path = fs::Join(home.path(), kFileName);
    ASSERT_TRUE(fs::WriteFile(path, c.text));
    auto s = Store::Open(home.path());
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().message;
      EXPECT_EQ((*s)->List().size(), c.keys);
      continue;
    }
    ASSERT_FALSE(s);
    const std::string& msg = s.error().message;
    EXPECT_TRUE(msg.starts_with(path + ": ")) << msg;
    if (c.error != "?") {
      EXPECT_EQ(msg, path + ": " + c.error);
    }
  }

  // The table checks only the number of keys. This shows that a member named "ID" really fills the
  // id and isn't skipped as unknown.
  testing::TempDir home;
  ASSERT_TRUE(fs::WriteFile(fs::Join(home.path(), kFileName), "[{\"ID\":\"key_1\"}]"));
  auto s = Store::Open(home.path());
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->List()[0].id, "key_1");
}

TEST_F(KeyStoreTest, FileBrokenLaterKeepsTheKeys) {
  Created a = mustCreate("a");
  // A failed decode leaves both the list and the old stamp in place, so later calls try the file
  // again. The same text would make Open fail, as there is no earlier list to fall back on.
  ASSERT_TRUE(fs::WriteFile(filePath(), "[{\"id\": broken"));
  ASSERT_EQ(store_->List().size(), 1u);
  EXPECT_EQ(store_->List()[0].id, a.view.id);
  EXPECT_EQ(store_->Active(), 1u);
  // A later change writes the keys it holds, repairing the file.
  ASSERT_TRUE(store_->Update(a.view.id, "b", {}));
  EXPECT_EQ(openOther()->List()[0].name, "b");
}

TEST(KeyStoreOpenTest, ReadFailureIsReturnedAsItIs) {
  testing::TempDir home;
  ASSERT_TRUE(fs::MkdirAll(fs::Join(home.path(), kFileName)));
  auto s = Store::Open(home.path());
  ASSERT_FALSE(s);
  // Decoding errors get the path put in front, but a read error is passed on unwrapped, so the
  // message starts with the operation.
  EXPECT_TRUE(s.error().message.starts_with("read ")) << s.error().message;
}

TEST(KeyStoreOpenTest, MissingDirectoryIsCreatedOnFirstKey) {
  testing::TempDir home;
  std::string dir = fs::Join(home.path(), "nested", "home");
  auto s = Store::Open(dir);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE((*s)->List().empty());
  // The lock file can't be opened without its directory. A revocation takes that as nothing to
  // lock and goes on to the lookup, which finds no key.
  auto missing = (*s)->Revoke("key_000000000000");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, Code::kNotFound);
  EXPECT_FALSE(fs::Exists(dir)) << "a lookup creates nothing";
  // Creation is the change that makes the directory, including the missing parent level, before it
  // takes the lock.
  ASSERT_TRUE((*s)->Create("a", {}));
  EXPECT_EQ(fs::Stat(dir)->mode, 0700u);
  EXPECT_EQ(fs::Stat(fs::Join(dir, kFileName))->mode, 0600u);
}

// The sum is scaled to millionths, 0.5 is added and the fraction cut off: 0.4 + 0.5 = 0.9 gives 0,
// and 0.6 + 0.5 = 1.1 gives 1. The raw sum of 0.1 and 0.2 is slightly above 0.3, and rounding
// brings it back. Scaling 1e303 by 1e6 overflows a double, so the old total is returned.
TEST(KeyCostTest, AddCostRoundsToMillionths) {
  struct Case {
    const char* name;
    double total, cost, want;
  } cases[] = {
      {"0.4 millionths rounds down", 0, 0.0000004, 0},
      {"0.6 millionths rounds up", 0, 0.0000006, 0.000001},
      {"sums stay short", 0.1, 0.2, 0.3},
      {"overflowing total is kept", 1e303, 1, 1e303},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exact equality is intended: a tolerance would hide the stray digits that the rounding is
    // there to remove.
    EXPECT_EQ(internal::AddCost(c.total, c.cost), c.want);
  }
}

}  // namespace
}  // namespace zuvo::keys
