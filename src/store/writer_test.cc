// The save off the answer's path: Enqueue, the writer thread, Flush and Close.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "store/record_file.h"
#include "store/store.h"
#include "store/testing.h"

namespace zuvo::store {
namespace {

using std::chrono::milliseconds;

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen() {
    store_.reset();
    auto s = Store::Open(home_.path(), clock_);
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
  }

  static Detail detail(std::string id) {
    Detail d;
    d.record.id = std::move(id);
    d.record.time = Time::Unix(1767605400);
    d.record.method = "POST";
    d.record.path = "/v1/messages";
    d.record.protocol = "anthropic-messages";
    d.record.status = 200;
    return d;
  }

  static Detail withBody(std::string id, char fill) {
    Detail d = detail(std::move(id));
    d.request_body = R"({"model":"m","messages":[{"role":"user","content":")" +
                     std::string(3000, fill) + R"("}]})";
    return d;
  }

  std::string path(std::string_view rel) const { return fs::Join(home_.path(), rel); }

  // The ids of the index lines on disk, in order.
  std::vector<std::string> indexed() const {
    std::vector<std::string> ids;
    (void)store_->Scan([&](const Record& r) {
      ids.push_back(r.id);
      return true;
    });
    return ids;
  }

  testing::TempDir home_;
  FakeClock clock_{Time::Unix(1767605400)};  // 2026-01-05T09:30:00Z
  std::unique_ptr<Store> store_;
};

TEST_F(WriterTest, EnqueuedRecordIsVisibleAtOnceAndWrittenInOrderLater) {
  auto sub = store_->Subscribe();
  std::vector<std::string> ids;
  std::vector<Detail> sent;
  {
    // The purge's hold of the blob lock keeps the writer from writing anything meanwhile.
    std::unique_lock hold(store_->BlobLock());
    for (int i = 0; i < 5; ++i) {
      ids.push_back(fmt::format("q{}", i));
      sent.push_back(withBody(ids.back(), static_cast<char>('a' + i)));
      sent.back().record.conversation_id = "cc-1";
      ASSERT_TRUE(store_->Enqueue(sent.back()));
    }
    // Visible before anything is on disk.
    auto recent = store_->Recent();
    ASSERT_EQ(recent.size(), 5u);
    EXPECT_EQ(recent.front().id, "q4");
    for (const auto& id : ids) {
      auto r = sub->TryNext();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->id, id);
    }
    EXPECT_FALSE(fs::Exists(store_->RecordPath("q0")));
    EXPECT_TRUE(indexed().empty());
    EXPECT_EQ(store_->LastSeen().size(), 1u);
  }
  // Get waits for the record file, then reads it as Save would have left it.
  auto got = store_->Get("q4");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, sent[4]);
  store_->Flush();
  EXPECT_EQ(indexed(), ids);
  for (const auto& id : ids) EXPECT_TRUE(fs::Exists(store_->RecordPath(id))) << id;
}

TEST_F(WriterTest, GetOfAQueuedRecordWaitsForItsFile) {
  std::atomic<bool> done{false};
  std::thread reader;
  {
    std::unique_lock hold(store_->BlobLock());
    ASSERT_TRUE(store_->Enqueue(withBody("waited", 'w')));
    reader = std::thread([&] {
      auto got = store_->Get("waited");
      EXPECT_TRUE(got) << got.error().message;
      done = true;
    });
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(done);
  }
  reader.join();
  EXPECT_TRUE(done);
}

TEST_F(WriterTest, FullQueueBlocksTheCallerInsteadOfDropping) {
  constexpr size_t kTotal = kWriteQueueRecords + 10;
  std::atomic<size_t> enqueued{0};
  std::thread filler;
  {
    // With the writer held up, the filler stops once the queue is full.
    std::unique_lock hold(store_->BlobLock());
    filler = std::thread([&] {
      for (size_t i = 0; i < kTotal; ++i) {
        EXPECT_TRUE(store_->Enqueue(detail(fmt::format("f{:04}", i))));
        ++enqueued;
      }
    });
    size_t seen = 0;
    do {
      seen = enqueued;
      std::this_thread::sleep_for(milliseconds(100));
    } while (enqueued != seen);
    EXPECT_LT(seen, kTotal);
    EXPECT_GE(seen, kWriteQueueRecords);
  }
  filler.join();
  store_->Flush();
  std::vector<std::string> ids = indexed();
  ASSERT_EQ(ids.size(), kTotal);
  EXPECT_EQ(ids.back(), fmt::format("f{:04}", kTotal - 1));
}

TEST_F(WriterTest, CloseWritesEverythingQueuedAndLaterSavesAreImmediate) {
  {
    std::unique_lock hold(store_->BlobLock());
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(store_->Enqueue(withBody(fmt::format("c{}", i), 'c')));
  }
  store_->Close();
  EXPECT_EQ(indexed().size(), 20u);
  ASSERT_TRUE(store_->Enqueue(detail("after-close")));
  EXPECT_EQ(indexed().back(), "after-close");
  store_->Close();  // again: nothing to do

  // The destructor drains as well.
  reopen();
  {
    std::unique_lock hold(store_->BlobLock());
    ASSERT_TRUE(store_->Enqueue(detail("at-exit")));
  }
  store_.reset();
  reopen();
  EXPECT_EQ(store_->Recent().front().id, "at-exit");
  EXPECT_TRUE(store_->Get("at-exit"));
}

TEST_F(WriterTest, InvalidIDIsRefusedAtOnceAndShowsNothing) {
  auto saved = store_->Enqueue(detail("../x"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "store: invalid request id " + text::Quote("../x"));
  EXPECT_TRUE(store_->Recent().empty());
}

TEST_F(WriterTest, ConcurrentCallersKeepTheirOwnOrder) {
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(store_->Enqueue(withBody(fmt::format("t{}-{:02}", t, i), 'x')));
      }
    });
  }
  for (auto& th : threads) th.join();
  store_->Flush();
  std::vector<std::string> ids = indexed();
  ASSERT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& id : ids) {
    int t = id[1] - '0';
    EXPECT_EQ(id, fmt::format("t{}-{:02}", t, next[t]));
    ++next[t];
  }
  // The newest records list them in the order they were written.
  std::vector<Record> recent = store_->Recent();
  ASSERT_EQ(recent.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(recent[ids.size() - 1 - i].id, ids[i]);
}

// Fails the record write of the n-th of a run of records, for every n: the others are written
// and indexed once each, in order; the failed one is logged and leaves the newest records.
TEST_F(WriterTest, FailedRecordWriteSweep) {
  constexpr int kRecords = 6;
  for (int failing = 0; failing < kRecords; ++failing) {
    SCOPED_TRACE(failing);
    log::Capture logged;
    std::vector<std::string> want;
    {
      std::unique_lock hold(store_->BlobLock());
      for (int i = 0; i < kRecords; ++i) {
        std::string id = fmt::format("w{}-{}", failing, i);
        if (i == failing) {
          ASSERT_TRUE(fs::MkdirAll(store_->RecordPath(id)));  // its name is taken
        } else {
          want.push_back(id);
        }
        ASSERT_TRUE(store_->Enqueue(withBody(id, static_cast<char>('a' + i))));
      }
    }
    store_->Flush();
    std::vector<std::string> got;
    for (const auto& id : indexed()) {
      if (id.starts_with(fmt::format("w{}-", failing))) got.push_back(id);
    }
    EXPECT_EQ(got, want);
    std::string failed = fmt::format("w{}-{}", failing, failing);
    for (const auto& r : store_->Recent()) EXPECT_NE(r.id, failed);
    EXPECT_NE(logged.Text().find("store: "), std::string::npos);
    EXPECT_NE(logged.Text().find(failed), std::string::npos) << logged.Text();
    for (const auto& id : want) {
      auto d = store_->Get(id);
      EXPECT_TRUE(d) << id;
    }
  }
}

// While the writer is behind, callers encode their own records: the outcome is the writer's,
// a record that cannot be encoded included (logged, dropped from the newest records, no line).
TEST_F(WriterTest, RecordsEncodedByCallersOfABusyWriterAreWrittenAlike) {
  constexpr int kRecords = static_cast<int>(kEncodeHereBacklog) + 4;
  constexpr int kBad = kRecords - 2;  // queued behind a backlog, so encoded by its caller
  log::Capture logged;
  std::vector<Detail> sent;
  std::vector<std::string> want;
  {
    std::unique_lock hold(store_->BlobLock());  // the writer is held up meanwhile
    for (int i = 0; i < kRecords; ++i) {
      sent.push_back(withBody(fmt::format("c{:02}", i), static_cast<char>('a' + i)));
      if (i == kBad) {
        sent.back().record.est_cost_usd = std::numeric_limits<double>::quiet_NaN();
      } else {
        want.push_back(sent.back().record.id);
      }
      ASSERT_TRUE(store_->Enqueue(sent.back()));
    }
  }
  store_->Flush();
  EXPECT_EQ(indexed(), want);
  for (int i = 0; i < kRecords; ++i) {
    if (i == kBad) continue;
    auto got = store_->Get(sent[i].record.id);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, sent[i]);
  }
  const std::string bad = sent[kBad].record.id;
  for (const auto& r : store_->Recent()) EXPECT_NE(r.id, bad);
  EXPECT_FALSE(fs::Exists(store_->RecordPath(bad)));
  EXPECT_NE(logged.Text().find("store: "), std::string::npos) << logged.Text();
}

// While the writer is behind, callers write their own record files; the index still lists
// every record once, in the order they were queued.
TEST_F(WriterTest, CallersOfABusyWriterWriteTheirOwnFiles) {
  constexpr int kRecords = static_cast<int>(kEncodeHereBacklog) + 4;
  std::vector<Detail> sent;
  std::vector<std::string> want;
  {
    // The writer writes the first record's file, then waits for the index lock.
    std::unique_lock hold(store_->IndexLock());
    sent.push_back(withBody("b-first", 'f'));
    want.push_back("b-first");
    ASSERT_TRUE(store_->Enqueue(sent.back()));
    for (int i = 0; i < 500 && !fs::Exists(store_->RecordPath("b-first")); ++i) {
      std::this_thread::sleep_for(milliseconds(2));
    }
    ASSERT_TRUE(fs::Exists(store_->RecordPath("b-first")));
    std::this_thread::sleep_for(milliseconds(50));  // on to its index append
    for (int i = 0; i < kRecords; ++i) {
      sent.push_back(withBody(fmt::format("b{:02}", i), static_cast<char>('a' + i)));
      want.push_back(sent.back().record.id);
      ASSERT_TRUE(store_->Enqueue(sent.back()));
    }
    // Those queued behind the backlog are on disk already; the others wait for the writer.
    for (int i = 0; i < kRecords; ++i) {
      SCOPED_TRACE(i);
      const bool own = i >= static_cast<int>(kEncodeHereBacklog);
      EXPECT_EQ(fs::Exists(store_->RecordPath(fmt::format("b{:02}", i))), own);
    }
  }
  store_->Flush();
  EXPECT_EQ(indexed(), want);
  for (const auto& d : sent) {
    auto got = store_->Get(d.record.id);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, d);
  }
  // The newest records hold every record whole, those their callers wrote too.
  std::vector<Record> recent = store_->Recent();
  ASSERT_EQ(recent.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recent[sent.size() - 1 - i], sent[i].record);
  }
}

TEST_F(WriterTest, FailedIndexAppendIsLoggedAndKeepsTheRecord) {
  ASSERT_TRUE(fs::MkdirAll(path("index-2026-01.jsonl/x")));
  log::Capture logged;
  ASSERT_TRUE(store_->Enqueue(detail("kept")));
  store_->Flush();
  EXPECT_TRUE(store_->Get("kept"));
  EXPECT_EQ(store_->Recent().size(), 1u);
  EXPECT_NE(logged.Text().find("store: "), std::string::npos);
}

// A rewrite of the index in another process (the storage commands) holds the file's flock and
// renames its new content over the file; the append waits and lands in the new file.
TEST_F(WriterTest, IndexAppendWaitsForARewriteAndLandsInTheNewFile) {
  ASSERT_TRUE(store_->Enqueue(detail("before")));
  store_->Flush();
  const std::string index = path("index-2026-01.jsonl");
  int held = ::open(index.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  ASSERT_TRUE(store_->Enqueue(detail("during")));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(indexed(), std::vector<std::string>{"before"});  // waiting for the lock

  auto line = fs::ReadFile(index);
  ASSERT_TRUE(line);
  ASSERT_TRUE(fs::WriteFileAtomic(index, *line + *line));  // the rewrite: a new file
  ::close(held);                                           // releases the lock
  store_->Flush();
  EXPECT_EQ(indexed(), (std::vector<std::string>{"before", "before", "during"}));
}

TEST_F(WriterTest, RecentlyTouchedBlobIsNotTouchedAgain) {
  Detail first = withBody("b1", 's');
  ASSERT_TRUE(store_->Save(first));
  auto enc = internal::EncodeRecord(first);
  ASSERT_TRUE(enc);
  ASSERT_EQ(enc->blobs.size(), 1u);
  const std::string blob = store_->BlobPath(enc->blobs[0].hash);
  const fs::TimePoint old(std::chrono::seconds(1000));
  ASSERT_TRUE(fs::Chtimes(blob, old, old));

  clock_.Advance(30 * text::kSecond);
  Detail second = withBody("b2", 's');
  ASSERT_TRUE(store_->Save(second));
  EXPECT_EQ(fs::Stat(blob)->mtime, old);  // refreshed 30 s ago: still in use for the purge

  clock_.Advance(31 * text::kSecond);
  Detail third = withBody("b3", 's');
  ASSERT_TRUE(store_->Save(third));
  EXPECT_EQ(fs::Stat(blob)->mtime.time_since_epoch().count(), clock_.Now().UnixNano());
}

}  // namespace
}  // namespace zuvo::store
