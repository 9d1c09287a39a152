/*
 * Exercises the request log from the outside: records are saved, then looked for through Get,
 * Recent, Scan, subscriptions and the raw files on disk. The fixture opens a store in a scratch
 * directory with a clock the tests set by hand, and opening it again on the same directory shows
 * what survives on disk alone. Many tests plant damaged files, directories, links or a FIFO at the
 * store's own paths and check what its calls then report. The tests at the end do without the
 * fixture and cover opening a store, the turn order of the reader-writer lock and the names of
 * index files.
 */
#include "store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/gzip.h"
#include "base/log.h"
#include "store/record_file.h"
#include "store/testing.h"

namespace zuvo::store {
namespace {

using std::chrono::milliseconds;

// The store is declared last, so it is destroyed first, while the clock passed to Open and the
// scratch directory still exist.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  // Lets go of the old store before opening the next, so the new one can know only what was left
  // on disk. ASSERT_TRUE returns from this function alone: a test body that calls it goes on after
  // a failed open, with a null store_.
  void reopen() {
    store_.reset();
    auto s = Store::Open(home_.path(), clock_);
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
  }

  // The default time equals the fake clock's start, so a record built without a time has its line
  // in index-2026-01.jsonl.
  static Detail detail(std::string id, Time t = Time::Unix(1767605400)) {
    Detail d;
    d.record.id = std::move(id);
    d.record.time = t;
    d.record.method = "POST";
    d.record.path = "/v1/messages";
    d.record.protocol = "anthropic-messages";
    d.record.status = 200;
    return d;
  }

  std::string path(std::string_view rel) const { return fs::Join(home_.path(), rel); }

  // The result of Walk is dropped, so a folder that does not exist gives an empty list instead of
  // a failed test.
  std::vector<std::string> files(std::string_view rel) const {
    std::vector<std::string> out;
    (void)fs::Walk(path(rel), [&](const std::string& p, const fs::FileInfo& info) {
      // Cuts the home path and the slash after it, so the names can be handed back to path() and
      // mode().
      if (info.is_regular()) out.push_back(p.substr(home_.path().size() + 1));
      return fs::WalkStep::kContinue;
    });
    return out;
  }

  // The name must exist, since the Stat result is dereferenced directly.
  mode_t mode(std::string_view rel) const { return fs::Stat(path(rel))->mode; }

  testing::TempDir home_;
  FakeClock clock_{Time::Unix(1767605400)};  // 2026-01-05T09:30:00Z
  std::unique_ptr<Store> store_;
};

// 3000 characters are enough for a text block to be stored as a blob of its own, while a text such
// as "short" stays inside the record file. Tests that count blobs rely on both.
std::string bigText(char c, size_t n = 3000) { return std::string(n, c); }

// Puts each text in a message and block of its own, so each can become a separate blob. The texts
// are pasted in unescaped: a quote, backslash or control character would break the JSON.
std::string agentBody(const std::vector<std::string>& texts) {
  std::string body = R"({"model":"claude","messages":[)";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) body += ',';
    body += R"({"role":"user","content":[{"type":"text","text":")" + texts[i] + R"("}]})";
  }
  return body + "]}";
}

// Compares the whole Detail, so a member lost in the encoding fails the test. The bodies are
// replaced first because those of FullDetail have no block large enough to bring in a blob.
TEST_F(StoreTest, SavedDetailComesBackWithItsBodiesAndPrivateFiles) {
  Detail d = testing::FullDetail();
  d.request_body = agentBody({bigText('a'), "short"});
  d.sent_body = d.request_body;
  ASSERT_TRUE(store_->Save(d));

  auto got = store_->Get(d.record.id);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, d);

  const std::string rec = "requests/" + d.record.id + ".json.gz";
  std::vector<std::string> blobs = files("blobs");
  ASSERT_EQ(blobs.size(), 1u);  // the large block, shared by both bodies
  // FullDetail's time, 1767598200, is 07:30 UTC on 5 January 2026, which selects the January file.
  const std::string index = "index-2026-01.jsonl";
  for (const auto& f : {rec, blobs[0], index}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(mode(f), 0600u);
  }
  for (const auto& dir : {"requests", "blobs"}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(mode(dir), 0700u);
  }
}

// Record files and blobs are one gzip member at the default level with Go's header (no name,
// comment or time); saving an id again replaces its record file whole.
TEST_F(StoreTest, RecordFilesAndBlobsAreDefaultLevelGzip) {
  Detail d = detail("twice");
  d.request_body = agentBody({bigText('g'), "short"});
  ASSERT_TRUE(store_->Save(d));
  std::vector<std::string> blobs = files("blobs");
  ASSERT_EQ(blobs.size(), 1u);
  // The length is passed because the literal holds zero bytes: without it the string would end
  // after the third byte.
  const std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  for (const auto& f : {std::string("requests/twice.json.gz"), blobs[0]}) {
    SCOPED_TRACE(f);
    auto gz = fs::ReadFile(path(f));
    ASSERT_TRUE(gz);
    EXPECT_EQ(gz->substr(0, 10), header);
    auto plain = gzip::Decompress(*gz);
    ASSERT_TRUE(plain);
    // Recompressing the unpacked bytes must reproduce the file exactly, so a changed level or
    // setting on the writing side shows up here.
    EXPECT_EQ(gzip::Compress(*plain, gzip::kDefaultLevel), *gz);
  }

  // The new body is far shorter than the first, so bytes left over from the old file would spoil
  // the read that follows.
  d.request_body = agentBody({"changed"});
  ASSERT_TRUE(store_->Save(d));
  auto got = store_->Get("twice");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->request_body, d.request_body);
  EXPECT_EQ(mode("requests/twice.json.gz"), 0600u);
  // No file with the temporary prefix may remain after the replacement. Here rfind with position 0
  // is a starts-with test.
  for (const auto& f : files("requests"))
    EXPECT_EQ(fs::Base(f).rfind(fs::kTempPrefix, 0), std::string::npos) << f;
}

// The two cases go to different months, so each file must hold exactly one line. The record with
// the zero time keeps it in its line, and the clock decides nothing but the file name.
TEST_F(StoreTest, IndexLineIsTheEscapedRecordAndItsMonthIsUTC) {
  struct Case {
    const char* name;
    Time time;
    const char* want_file;
  };
  Case cases[] = {
      // 2026-01-31 23:30 at -02:00 is 2026-02-01 01:30 UTC.
      {"local offset crosses the month", Time::Unix(1769916600).In(-2 * 3600),
       "index-2026-02.jsonl"},
      {"zero time takes the clock's month", Time(), "index-2026-01.jsonl"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Detail d = detail(fmt::format("id{}", n++), c.time);
    d.record.error = "a<b>&c";
    ASSERT_TRUE(store_->Save(d));
    auto text = fs::ReadFile(path(c.want_file));
    ASSERT_TRUE(text) << text.error().message;
    auto want = Marshal(d.record, true);
    ASSERT_TRUE(want);
    // Checks the escaping by itself, since the comparison below would also pass if Marshal and the
    // index both stopped escaping.
    EXPECT_NE(want->find(R"(a\u003cb\u003e\u0026c)"), std::string::npos);
    EXPECT_EQ(*text, *want + "\n");
  }
}

// An id becomes part of a file name, as in requests/twice.json.gz, so separators, dot names,
// control bytes and the empty id are refused. Save names the bad id, while Get answers as it does
// for an id it does not know.
TEST_F(StoreTest, HostileIDsAreRefusedAndWriteNothing) {
  // The id with a zero byte needs its length of 5: without it the string would be "ab", which has
  // nothing wrong with it.
  const std::string ids[] = {"../x", "a/b",  "a\\b", ".", "..", "", std::string("ab\0cd", 5),
                             "a\nb", "x\x7f"};
  for (const auto& id : ids) {
    SCOPED_TRACE(text::Quote(id));
    auto saved = store_->Save(detail(id));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "store: invalid request id " + text::Quote(id));
    auto got = store_->Get(id);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(Code::kNotFound));
    EXPECT_EQ(got.error().message, kNotExist);
  }
  // Walks the whole home directory, so an index line written before the refusal would be found as
  // well.
  EXPECT_TRUE(files("").empty());
  EXPECT_TRUE(store_->Recent().empty());
}

// With 501 saves the first, r000, falls out and r500 to r001 remain. The records all carry the
// same time, so their order can come from nothing but the order of the saves.
TEST_F(StoreTest, RecentKeepsTheNewest500AndSurvivesReopen) {
  for (int i = 0; i < 501; ++i) {
    ASSERT_TRUE(store_->Save(detail(fmt::format("r{:03}", i))));
  }
  // The first pass reads the list of the running store, and the second the one rebuilt after
  // reopen().
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "live" : "reopened");
    auto recent = store_->Recent();
    ASSERT_EQ(recent.size(), 500u);
    EXPECT_EQ(recent.front().id, "r500");
    EXPECT_EQ(recent.back().id, "r001");
    reopen();
  }
}

// The slow subscriber reads nothing during the 40 saves. Its queue keeps s0 to s31 and the newer
// s32 to s39 are dropped, so a full queue loses new records, not old ones.
TEST_F(StoreTest, SlowSubscriberGetsTheFirst32AndNeverBlocksSave) {
  auto slow = store_->Subscribe();
  auto fast = store_->Subscribe();
  int fast_got = 0;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(store_->Save(detail(fmt::format("s{}", i))));
    while (fast->TryNext()) ++fast_got;
  }
  // The fast one is emptied right after each save, so a record must have reached subscribers by
  // the time Save returns.
  EXPECT_EQ(fast_got, 40);
  for (int i = 0; i < 32; ++i) {
    auto r = slow->TryNext();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, fmt::format("s{}", i));
  }
  EXPECT_FALSE(slow->TryNext());

  // Its queue is empty at this point, so a record found there after the next save would have been
  // delivered past Unsubscribe. The slow one, emptied above, must receive again: overflowing does
  // not end a subscription.
  fast->Unsubscribe();
  ASSERT_TRUE(store_->Save(detail("after")));
  EXPECT_FALSE(fast->TryNext());
  auto r = slow->Next(milliseconds(100));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "after");
}

// A record queued before the store went away can still be read. After that TryNext, Unsubscribe
// and the destructor must all work without the store.
TEST_F(StoreTest, SubscriptionMayOutliveItsStore) {
  auto sub = store_->Subscribe();
  ASSERT_TRUE(store_->Save(detail("before")));
  store_.reset();
  EXPECT_TRUE(sub->TryNext());
  EXPECT_FALSE(sub->TryNext());
  sub->Unsubscribe();
  sub.reset();
}

TEST_F(StoreTest, SubscriberWaitsForTheNextSave) {
  auto sub = store_->Subscribe();
  std::thread saver([&] {
    // Gives Next time to start waiting, so the save has to wake it. These waits run on real time,
    // not on the fake clock.
    std::this_thread::sleep_for(milliseconds(20));
    (void)store_->Save(detail("later"));
  });
  auto r = sub->Next(milliseconds(1000));
  // Joined before the assertion, because returning from the test with a joinable thread would
  // terminate the program.
  saver.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "later");
}

// The tombstones are added with the later third time first and must be written with the earlier
// one first. Sorting by id would not give this order, as "2026..." comes before "b".
TEST_F(StoreTest, PurgedRequestAnswersWithItsTombstone) {
  Tombstone t{"20260101T000000-aaaaaaaaaaaaaaaa", Time::Unix(1767225600), Time::Unix(1769903999),
              "14d (detail_max_age)"};
  Tombstone older{"b", Time::Unix(1767225600), Time::Unix(1767300000), "r"};
  store_->AddTombstones({t, older});
  ASSERT_TRUE(store_->WriteTombstones());
  auto text = fs::ReadFile(path("purged.jsonl"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, *Marshal(older) + "\n" + *Marshal(t) + "\n");

  // After reopening, the answers can come from nothing but purged.jsonl.
  reopen();
  EXPECT_TRUE(store_->Purged(t.id));
  std::optional<PurgedError> purged;
  auto got = store_->Get(t.id, &purged);
  ASSERT_FALSE(got);
  EXPECT_TRUE(PurgedError::Is(got.error()));
  // The message joins the tombstone's reason and its later time, cut to the minute: 1769903999 is
  // 23:59:59 and shows as 23:59.
  EXPECT_EQ(got.error().message,
            "expired: the original was purged by retention after 14d (detail_max_age), on "
            "2026-01-31 23:59 UTC");
  ASSERT_TRUE(purged);
  EXPECT_EQ(purged->tombstone, t);

  auto unknown = store_->Get("nothing", &purged);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, kNotExist);
}

TEST_F(StoreTest, TombstoneFileSkipsBadLines) {
  std::string good = *Marshal(Tombstone{"g", Time(), Time(), "r"});
  std::string no_id = *Marshal(Tombstone{"", Time(), Time(), "r"});
  // The good line stands last and has no newline. To reach it, reading must get past broken JSON,
  // a tombstone with an empty id and a line of 70000 characters.
  ASSERT_TRUE(fs::WriteFile(path("purged.jsonl"),
                            "garbage\n" + no_id + "\n" + std::string(70000, 'x') + "\n" + good));
  reopen();
  EXPECT_TRUE(store_->Purged("g"));
  EXPECT_EQ(store_->Tombstones().size(), 1u);
}

// January is written before December, and the records share one time, so the expected order must
// come from the file names: index.jsonl first, then month by month.
TEST_F(StoreTest, ScanVisitsIndexFilesInOrderAndSkipsDamagedLines) {
  auto line = [](const char* id) { return *Marshal(detail(id).record) + "\n"; };
  // The torn line has no newline, as after a write that was cut short.
  ASSERT_TRUE(fs::WriteFile(path("index-2026-01.jsonl"), line("jan") + "{\"id\":\"torn"));
  ASSERT_TRUE(fs::WriteFile(
      path("index-2025-12.jsonl"),
      line("dec") + "not json\n" + std::string(kMaxIndexLine + 10, 'x') + "\n" + line("dec2")));
  ASSERT_TRUE(fs::WriteFile(path("index.jsonl"), line("legacy")));
  // These two names do not parse as a month, so their otherwise good lines must not show up.
  ASSERT_TRUE(fs::WriteFile(path("index-2026-1.jsonl"), line("one-digit")));
  ASSERT_TRUE(fs::WriteFile(path("index-2026-13.jsonl"), line("month13")));
  // A directory with a valid index name must not make the scan fail.
  ASSERT_TRUE(fs::MkdirAll(path("index-2026-03.jsonl")));

  std::vector<std::string> seen;
  ASSERT_TRUE(store_->Scan([&](const Record& r) {
    seen.push_back(r.id);
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"legacy", "dec", "dec2", "jan"}));

  int visits = 0;
  // The callback returns false on its first call, since 1 < 1 does not hold. That ends the scan
  // over all files, and Scan still reports success.
  ASSERT_TRUE(store_->Scan([&](const Record&) { return ++visits < 1; }));
  EXPECT_EQ(visits, 1);

  reopen();
  auto recent = store_->Recent();
  // The list is rebuilt from the index in scan order with the last line newest, so "jan" is in
  // front and "legacy" at the back.
  ASSERT_EQ(recent.size(), 4u);
  EXPECT_EQ(recent.front().id, "jan");
  EXPECT_EQ(recent.back().id, "legacy");

  // An append after a torn last line starts on a line of its own.
  clock_.Set(Time::Unix(1767605400));
  // The zero time sends this line to the clock's month, January, whose file ends in the torn line.
  // Joined to that, it would be skipped as damaged.
  ASSERT_TRUE(store_->Save(detail("new", Time())));
  seen.clear();
  ASSERT_TRUE(store_->Scan([&](const Record& r) {
    seen.push_back(r.id);
    return true;
  }));
  EXPECT_EQ(seen.back(), "new");
}

TEST_F(StoreTest, SharedPiecesAreStoredOnceAndTouchedOnReuse) {
  std::string shared = bigText('s');
  Detail first = detail("turn1");
  first.request_body = agentBody({shared});
  ASSERT_TRUE(store_->Save(first));
  ASSERT_EQ(files("blobs").size(), 1u);
  std::string blob = files("blobs")[0];

  // An hour later the blob's old time can no longer pass for the new one. Its modification time
  // must follow the store's clock, not the machine's.
  clock_.Advance(3600 * text::kSecond);
  Detail second = detail("turn2");
  second.request_body = agentBody({shared, bigText('t')});
  ASSERT_TRUE(store_->Save(second));
  EXPECT_EQ(files("blobs").size(), 2u);
  EXPECT_EQ(fs::Stat(path(blob))->mtime.time_since_epoch().count(), clock_.Now().UnixNano());

  auto head = internal::ReadHead(path("requests/turn2.json.gz"));
  ASSERT_TRUE(head);
  // The references follow the order of the blocks in the body, so the first is the shared one.
  ASSERT_EQ(head->refs.size(), 2u);
  EXPECT_EQ(path(blob), store_->Blobs().Path(head->refs[0]));
  auto got = store_->Get("turn2");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->request_body, second.request_body);
}

TEST_F(StoreTest, BlobErrors) {
  // The length is right and A is a hex digit, so it is the capital letters that are refused.
  const std::string upper(64, 'A');
  auto bad = store_->Blobs().Get(upper);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "bad blob hash " + text::Quote(upper));

  Detail d = detail("gone");
  d.request_body = agentBody({bigText('g')});
  ASSERT_TRUE(store_->Save(d));
  // Removes the blobs from under a record that still exists. The error must tell this apart from
  // an unknown id, hence the check against kNotFound.
  for (const auto& f : files("blobs")) ASSERT_TRUE(fs::Remove(path(f)));
  auto got = store_->Get("gone");
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsContentBlobMissing(got.error())) << got.error().message;
  EXPECT_FALSE(got.error().Is(Code::kNotFound));
  EXPECT_TRUE(got.error().message.starts_with("content blob missing: "));
  // The head still reads, which retention relies on.
  EXPECT_TRUE(internal::ReadHead(store_->RecordPath("gone")));
}

TEST_F(StoreTest, ALinkAtABlobsNameIsNeverFollowed) {
  const std::string body = agentBody({bigText('s')});
  Detail first = detail("turn0");
  first.request_body = body;
  ASSERT_TRUE(store_->Save(first));
  ASSERT_EQ(files("blobs").size(), 1u);
  const std::string blob = path(files("blobs")[0]);
  // The first 64 characters of a blob's file name are its hash in hex, which is what Blobs().Get
  // takes.
  const std::string hash = fs::Base(blob).substr(0, 64);
  auto stored = fs::ReadFile(blob);
  ASSERT_TRUE(stored) << stored.error().message;
  // The second case has a target with the right content, so a check of the content alone would
  // accept it. The link itself must be the reason for refusing it.
  struct Case {
    const char* name;
    std::string target;  // what the link points at
  };
  const Case cases[] = {
      {"a file that is no blob", "not gzip"},
      {"a copy of the blob", *stored},
  };
  // A fixed time in the past makes a touch visible: had Save updated the time through the link,
  // the target would no longer show it.
  const auto long_ago = fs::TimePoint(std::chrono::seconds(1700000000));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = path("target-" + std::to_string(++n));
    ASSERT_TRUE(fs::WriteFile(target, c.target));
    ASSERT_TRUE(fs::Chtimes(target, long_ago, long_ago));
    ASSERT_TRUE(fs::Remove(blob));
    ASSERT_EQ(::symlink(target.c_str(), blob.c_str()), 0);

    auto read = store_->Blobs().Get(hash);
    ASSERT_FALSE(read);
    EXPECT_TRUE(IsContentBlobMissing(read.error())) << read.error().message;

    // Past the time a blob this log touched is taken as present without a look.
    clock_.Advance(2 * std::chrono::nanoseconds(kBlobTouchReuse).count());
    Detail next = detail("turn" + std::to_string(n));
    next.request_body = body;
    // Saving the same body must put a regular file in place of the link and leave the target's
    // content and time alone.
    ASSERT_TRUE(store_->Save(next));
    // Lstat looks at the name itself, where Stat would follow a link and report its target.
    auto info = fs::Lstat(blob);
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_TRUE(info->is_regular());
    auto target_info = fs::Lstat(target);
    ASSERT_TRUE(target_info) << target_info.error().message;
    EXPECT_EQ(target_info->mtime, long_ago);
    auto target_now = fs::ReadFile(target);
    ASSERT_TRUE(target_now) << target_now.error().message;
    EXPECT_EQ(*target_now, c.target);
    auto got = store_->Get(next.record.id);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->request_body, body);
  }
}

// Covers three kinds of file: an uncompressed one at the legacy path, which must still read in
// full, one that is not gzip, and one with a format number that is not known.
TEST_F(StoreTest, LegacyAndDamagedRecordFiles) {
  Detail legacy = testing::FullDetail();
  legacy.record.id = "legacy1";
  ASSERT_TRUE(fs::WriteFile(store_->LegacyPath("legacy1"), *Marshal(legacy, false)));
  auto got = store_->Get("legacy1");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, legacy);

  ASSERT_TRUE(fs::WriteFile(store_->RecordPath("broken"), "not gzip at all"));
  auto broken = store_->Get("broken");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("broken.json.gz: ")) << broken.error().message;

  // This is valid gzip around valid JSON, so reading gets as far as the format number and must
  // stop there.
  ASSERT_TRUE(
      fs::WriteFile(store_->RecordPath("old"), gzip::Compress(R"({"format":1,"detail":{}})")));
  auto old = store_->Get("old");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message, "unknown record format 1");
}

TEST_F(StoreTest, FailedIndexAppendStillKeepsTheRecord) {
  // A directory that is not empty stands where the index file belongs, so the name can be neither
  // opened for appending nor replaced by a rename.
  ASSERT_TRUE(fs::MkdirAll(path("index-2026-01.jsonl/x")));
  auto sub = store_->Subscribe();
  auto saved = store_->Save(detail("kept"));
  // The failure is reported, yet the record's file, its place in Recent and its delivery to
  // subscribers all stand.
  EXPECT_FALSE(saved);
  EXPECT_TRUE(store_->Get("kept"));
  ASSERT_EQ(store_->Recent().size(), 1u);
  EXPECT_TRUE(sub->TryNext());
}

// A FIFO at the month's index file fails every group of lines the same way: the first failure
// is logged, then at most one line a minute, however many groups come.
TEST_F(StoreTest, IndexFailureAtAFifoIsLoggedOnceAMinute) {
  const std::string index = path("index-2026-01.jsonl");
  ASSERT_EQ(::mkfifo(index.c_str(), 0600), 0);
  const std::string line = "store: open " + index + ": not a regular file";
  log::Capture logged(&clock_);
  auto lines = [&] {
    const std::string text = logged.Text();
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  int saved = 0;
  // Ids go on counting across the calls: 40, 5 and 5 records give g0 to g49.
  auto groups = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(store_->Enqueue(detail(fmt::format("g{}", saved++))));
      store_->Flush();  // each its own group of lines
    }
  };
  groups(40);
  EXPECT_EQ(lines(), 1u) << logged.Text();
  // One second short of the limit the failure must stay silent. The second added below reaches it
  // exactly, which is enough for a new line.
  clock_.Advance(kIndexFailureLogEvery - std::chrono::seconds(1));
  groups(5);
  EXPECT_EQ(lines(), 1u);
  clock_.Advance(std::chrono::seconds(1));
  groups(5);
  EXPECT_EQ(lines(), 2u);
  // Every record is still written and shown.
  EXPECT_TRUE(store_->Get("g49"));
  EXPECT_EQ(store_->Recent().size(), 50u);
}

TEST_F(StoreTest, FailedRecordWriteLeavesNoTraceAndARetrySucceeds) {
  // Must match the block agentBody writes byte for byte, because the blob's folder is named by the
  // first two hex digits of its hash. A change of form there has to be made here too.
  const std::string block = R"({"type":"text","text":")" + bigText('f') + R"("})";
  const std::string blob_folder = "blobs/" + crypto::Sha256Hex(block).substr(0, 2);
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::function<void()> repair;
  };
  Case cases[] = {
      {"record file name taken by a directory",
       [&] { ASSERT_TRUE(fs::MkdirAll(store_->RecordPath("victim"))); },
       [&] { ASSERT_TRUE(fs::RemoveAll(store_->RecordPath("victim"))); }},
      {"blob folder is a file",
       [&] {
         ASSERT_TRUE(fs::MkdirAll(path("blobs")));
         ASSERT_TRUE(fs::WriteFile(path(blob_folder), "x"));
       },
       [&] { ASSERT_TRUE(fs::Remove(path(blob_folder))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Detail d = detail("victim");
    d.request_body = agentBody({bigText('f')});
    c.damage();
    // Subscribed before the failing save, so a delivery would be noticed. It outlives the store
    // that is reset at the end of the pass.
    auto sub = store_->Subscribe();
    EXPECT_FALSE(store_->Save(d));
    EXPECT_TRUE(store_->Recent().empty());
    EXPECT_FALSE(sub->TryNext());
    // No index line may name a record whose file was not written.
    EXPECT_FALSE(fs::Exists(path("index-2026-01.jsonl")));
    EXPECT_FALSE(store_->Get("victim"));

    c.repair();
    ASSERT_TRUE(store_->Save(d));
    auto got = store_->Get("victim");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->request_body, d.request_body);
    EXPECT_EQ(store_->Recent().size(), 1u);
    EXPECT_TRUE(sub->TryNext());

    // Start the next case from an empty log.
    store_.reset();
    // Takes the home directory away as well, so reopen() has to make it again.
    ASSERT_TRUE(fs::RemoveAll(home_.path()));
    reopen();
  }
}

// Record b is saved after a but carries an earlier time, so the latest time must win, not the last
// save. A record with the zero time gives its conversation no entry.
TEST_F(StoreTest, LastSeenKeepsEachConversationsLatestTime) {
  Detail a = detail("a", Time::Unix(2000));
  a.record.conversation_id = "cc-1";
  Detail b = detail("b", Time::Unix(1000));
  b.record.conversation_id = "cc-1";
  Detail z = detail("z", Time());
  z.record.conversation_id = "cc-zero";
  for (const auto* d : {&a, &b, &z}) ASSERT_TRUE(store_->Save(*d));
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    auto seen = store_->LastSeen();
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen["cc-1"], Time::Unix(2000));
    reopen();
  }
  // Counts the conversations that were really dropped: "other" has no entry, so the answer is 1.
  EXPECT_EQ(store_->ForgetConversations({"cc-1", "other"}), 1u);
  EXPECT_TRUE(store_->LastSeen().empty());
}

// The 8 threads save 25 records each. That makes 200, below the 500 that Recent keeps, and 9
// blobs: the shared one and one for each thread's letter, a to h.
TEST_F(StoreTest, ConcurrentSavesAllLand) {
  constexpr int kThreads = 8, kEach = 25;
  // Nobody reads this subscription, so its queue fills up while the threads save, and that must
  // hold none of them back.
  auto sub = store_->Subscribe();
  std::vector<std::thread> threads;
  std::string shared = bigText('S');
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Detail d = detail(fmt::format("t{}-{}", t, i));
        d.request_body = agentBody({shared, bigText(static_cast<char>('a' + t))});
        EXPECT_TRUE(store_->Save(d));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store_->Recent().size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(files("blobs").size(), static_cast<size_t>(kThreads + 1));
  int lines = 0;
  // The condition holds on each call, so the scan runs to the end and counts each line.
  ASSERT_TRUE(store_->Scan([&](const Record&) { return ++lines > 0; }));
  EXPECT_EQ(lines, kThreads * kEach);
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(store_->Get(fmt::format("t{}-{}", t, kEach - 1)));
}

// Unreadable lines in the index and tombstone files do not stop a store from opening, but a plain
// file in place of the requests folder does.
TEST(StoreOpenTest, FailsOnlyWhenTheRequestsDirectoryCannotBeMade) {
  testing::TempDir home;
  ASSERT_TRUE(fs::WriteFile(fs::Join(home.path(), "index-2026-01.jsonl"), "garbage\n"));
  ASSERT_TRUE(fs::WriteFile(fs::Join(home.path(), "purged.jsonl"), "{\n"));
  EXPECT_TRUE(Store::Open(home.path()));
  ASSERT_TRUE(fs::RemoveAll(fs::Join(home.path(), "requests")));
  ASSERT_TRUE(fs::WriteFile(fs::Join(home.path(), "requests"), "a file"));
  auto s = Store::Open(home.path());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("requests"), std::string::npos) << s.error().message;
}

// The main thread keeps a shared lock, which by itself would let another reader in. The new reader
// must wait all the same, or a steady stream of readers could hold a writer off for good.
TEST(RWLockTest, WaitingWriterGoesBeforeNewReaders) {
  RWLock lock;
  std::atomic<int> order{0};
  std::atomic<int> writer_at{0}, reader_at{0};
  std::atomic<bool> writer_started{false}, reader_started{false};
  lock.lock_shared();
  std::thread writer([&] {
    writer_started = true;
    lock.lock();
    writer_at = ++order;
    lock.unlock();
  });
  // Each thread must be blocked in the lock before the next step; on a loaded machine a thread
  // can take a while to be scheduled, so wait for it to start and then give it ample time.
  while (!writer_started) std::this_thread::yield();
  std::this_thread::sleep_for(milliseconds(200));
  std::thread reader([&] {
    reader_started = true;
    lock.lock_shared();
    reader_at = ++order;
    lock.unlock_shared();
  });
  while (!reader_started) std::this_thread::yield();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(reader_at.load(), 0);  // held back by the waiting writer
  lock.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_EQ(writer_at.load(), 1);
  EXPECT_EQ(reader_at.load(), 2);
}

// IndexMonth accepts the exact monthly form and nothing else: two digits from 01 to 12, with no
// text before or after.
TEST(StoreIndexNameTest, MonthlyNames) {
  EXPECT_EQ(Store::IndexName(Time::Unix(1769916600).In(-7200)), "index-2026-02.jsonl");
  struct Case {
    const char* name;
    bool monthly;
  };
  Case cases[] = {{"index-2026-01.jsonl", true},  {"index-2026-1.jsonl", false},
                  {"index-2026-13.jsonl", false}, {"index-2026-00.jsonl", false},
                  {"index.jsonl", false},         {"index-2026-01.json", false},
                  {"xindex-2026-01.jsonl", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Store::IndexMonth(c.name).has_value(), c.monthly);
  }
  // The month is given as its first moment in UTC: 1769904000 is 00:00 on 1 February 2026.
  EXPECT_EQ(*Store::IndexMonth("index-2026-02.jsonl"), Time::Unix(1769904000));
}

}  // namespace
}  // namespace zuvo::store
