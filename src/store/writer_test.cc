// The save off the answer's path: the record writer on its own (a fake sink that can hold and
// fail writes), and Enqueue, Get, Flush and Close of the Store over real files.
#include "store/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/json/json.h"
#include "base/log.h"
#include "base/text.h"
#include "store/record_file.h"
#include "store/store.h"
#include "store/testing.h"

namespace zuvo::store {
namespace {

using std::chrono::milliseconds;

// Every wait on another thread's progress: far beyond what any run needs, so only a fault
// reaches it.
constexpr std::chrono::seconds kPatience{60};

Detail detail(std::string id) {
  Detail d;
  d.record.id = std::move(id);
  d.record.time = Time::Unix(1767605400);
  d.record.method = "POST";
  d.record.path = "/v1/messages";
  d.record.protocol = "anthropic-messages";
  d.record.status = 200;
  return d;
}

std::string bodyOf(char fill, size_t n = 3000) {
  return R"({"model":"m","messages":[{"role":"user","content":")" + std::string(n, fill) +
         R"("}]})";
}

Detail withBody(std::string id, char fill, size_t n = 3000) {
  Detail d = detail(std::move(id));
  d.request_body = bodyOf(fill, n);
  return d;
}

// ---- The writer over a fake sink ----

// Keeps what the writer hands over in memory. A held id's write waits until it is released; a
// failing id's write fails. Every wait gives up after kPatience.
class FakeSink : public RecordSink {
 public:
  struct Write {
    std::string id;
    std::string file;  // the compressed record document
    std::thread::id thread;
  };

  Result<void> WriteRecord(const Detail& d, const internal::EncodedRecord& rec) override {
    std::unique_lock lock(mu_);
    started_.push_back(d.record.id);
    cv_.notify_all();
    cv_.wait_for(lock, kPatience, [&] { return !held_.contains(d.record.id); });
    // A slow disk: the write takes its time on the writer's clock.
    if (slow_clock_) slow_clock_->Advance(per_byte_ * (HeldBytes(d) + kRecordCostBytes));
    if (failing_.contains(d.record.id)) return Fail(Code::kIO, "disk full: " + d.record.id);
    writes_.push_back(Write{d.record.id, rec.file, std::this_thread::get_id()});
    cv_.notify_all();
    return {};
  }
  void RecordFailed(const Detail& d, const SaveOptions&, const Error& err) override {
    std::lock_guard lock(mu_);
    failed_.push_back(d.record.id + ": " + err.message);
  }
  Result<void> AppendIndex(const std::string& path,
                           const std::vector<std::string>& lines) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPatience, [&] { return !appends_held_; });
    for (const auto& line : lines) {
      auto r = ParseRecord(line);
      lines_.push_back(r ? r->id : "?");
      paths_.push_back(path);
      line_threads_.push_back(std::this_thread::get_id());
    }
    appender_threads_.insert(std::this_thread::get_id());
    cv_.notify_all();
    return {};
  }
  void IndexFailed(const Error&) override {}

  void Hold(const std::string& id) {
    std::lock_guard lock(mu_);
    held_.insert(id);
  }
  void Release(const std::string& id) {
    std::lock_guard lock(mu_);
    held_.erase(id);
    cv_.notify_all();
  }
  // While held, appends wait.
  void HoldAppends(bool held) {
    std::lock_guard lock(mu_);
    appends_held_ = held;
    cv_.notify_all();
  }
  // From now on each write moves `clock` on by `per_byte` for each byte the record costs the
  // writer (its HeldBytes and kRecordCostBytes).
  void Slow(FakeClock* clock, std::chrono::nanoseconds per_byte) {
    std::lock_guard lock(mu_);
    slow_clock_ = clock;
    per_byte_ = per_byte;
  }
  void FailWrite(const std::string& id) {
    std::lock_guard lock(mu_);
    failing_.insert(id);
  }
  // Waits until `id`'s write has begun; false after kPatience.
  bool WaitStarted(const std::string& id) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] {
      return std::find(started_.begin(), started_.end(), id) != started_.end();
    });
  }
  // Waits until `n` records are written; false after kPatience.
  bool WaitWrites(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return writes_.size() >= n; });
  }

  // Waits until `n` lines are appended; false after kPatience.
  bool WaitLines(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return lines_.size() >= n; });
  }

  std::vector<Write> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::vector<std::string> written() const {
    std::vector<std::string> ids;
    for (const auto& w : writes()) ids.push_back(w.id);
    return ids;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }
  std::vector<std::string> failed() const {
    std::lock_guard lock(mu_);
    return failed_;
  }
  // The thread that appended each line, in the lines' order.
  std::vector<std::thread::id> lineThreads() const {
    std::lock_guard lock(mu_);
    return line_threads_;
  }
  std::set<std::thread::id> appenderThreads() const {
    std::lock_guard lock(mu_);
    return appender_threads_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_, failing_;
  bool appends_held_ = false;
  FakeClock* slow_clock_ = nullptr;
  std::chrono::nanoseconds per_byte_{};
  std::vector<std::string> started_;
  std::vector<Write> writes_;
  std::vector<std::string> lines_, paths_, failed_;
  std::set<std::thread::id> appender_threads_;
  std::vector<std::thread::id> line_threads_;
};

// The writers' clock where a test holds records up for as long as it likes: the queue never ages.
const FakeClock kStill;

// Enqueue with nothing to publish, for the index file "idx".
bool enqueue(Writer& w, Detail d, const std::string& path = "idx") {
  const size_t weight = HeldBytes(d);
  return w.Enqueue(std::move(d), weight, path, [] {});
}

// A large record ahead of many small ones, its write held until every small one is written:
// the index still lists the large one first, every line in queue order, and no caller thread
// ever encodes or writes.
TEST(WriterSinkTest, LinesGoOutInQueueOrderWhateverTheRecordSizes) {
  FakeSink sink;
  Writer w(sink, 2, {}, kStill);
  constexpr int kSmall = 50;
  sink.Hold("big");
  ASSERT_TRUE(enqueue(w, withBody("big", 'B', 1 << 20)));
  ASSERT_TRUE(sink.WaitStarted("big"));
  std::vector<std::string> want{"big"};
  for (int i = 0; i < kSmall; ++i) {
    want.push_back(fmt::format("s{:02}", i));
    ASSERT_TRUE(enqueue(w, withBody(want.back(), 's')));
  }
  // The other encoder writes the small ones meanwhile; none of their lines may go out.
  ASSERT_TRUE(sink.WaitWrites(kSmall));
  EXPECT_TRUE(sink.lines().empty());
  sink.Release("big");
  w.Flush();
  EXPECT_EQ(sink.lines(), want);
  EXPECT_EQ(sink.written().back(), "big");
  for (const auto& wr : sink.writes()) EXPECT_NE(wr.thread, std::this_thread::get_id()) << wr.id;
  EXPECT_FALSE(sink.appenderThreads().contains(std::this_thread::get_id()));
}

// The writer encodes exactly as the record encoder does.
TEST(WriterSinkTest, WritesTheEncodersBytes) {
  FakeSink sink;
  Writer w(sink, 2, {}, kStill);
  Detail full = testing::FullDetail();
  full.request_body = bodyOf('x');
  Detail plain = withBody("plain", 'p');
  for (const Detail* d : {&full, &plain}) ASSERT_TRUE(enqueue(w, *d));
  w.Flush();
  auto writes = sink.writes();
  ASSERT_EQ(writes.size(), 2u);
  for (const Detail* d : {&full, &plain}) {
    SCOPED_TRACE(d->record.id);
    auto enc = internal::EncodeRecord(*d);
    ASSERT_TRUE(enc);
    auto it = std::find_if(writes.begin(), writes.end(),
                           [&](const FakeSink::Write& x) { return x.id == d->record.id; });
    ASSERT_NE(it, writes.end());
    EXPECT_EQ(it->file, enc->file);
  }
}

// A later record of an id is written only once the earlier one is, so its file is the one that
// stays, however slow the earlier one.
TEST(WriterSinkTest, RecordsOfOneIDAreWrittenInTurn) {
  FakeSink sink;
  Writer w(sink, 3, {}, kStill);
  sink.Hold("same");
  ASSERT_TRUE(enqueue(w, withBody("same", '1')));
  ASSERT_TRUE(sink.WaitStarted("same"));
  ASSERT_TRUE(enqueue(w, withBody("same", '2')));
  ASSERT_TRUE(enqueue(w, withBody("other", 'o')));
  sink.Release("same");
  w.Flush();
  auto writes = sink.writes();
  ASSERT_EQ(writes.size(), 3u);
  auto first = internal::EncodeRecord(withBody("same", '1'));
  auto second = internal::EncodeRecord(withBody("same", '2'));
  ASSERT_TRUE(first && second);
  std::vector<std::string> same;
  for (const auto& wr : writes) {
    if (wr.id == "same") same.push_back(wr.file);
  }
  EXPECT_EQ(same, (std::vector<std::string>{first->file, second->file}));
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"same", "same", "other"}));
}

// A record that cannot be encoded or written gets no line; the sink hears of it; the records
// around it are indexed in order.
TEST(WriterSinkTest, FailedRecordsGetNoLine) {
  FakeSink sink;
  Writer w(sink, 2, {}, kStill);
  Detail bad = detail("nan");
  bad.record.est_cost_usd = std::numeric_limits<double>::quiet_NaN();
  sink.FailWrite("refused");
  ASSERT_TRUE(enqueue(w, detail("a")));
  ASSERT_TRUE(enqueue(w, bad));
  ASSERT_TRUE(enqueue(w, detail("refused")));
  ASSERT_TRUE(enqueue(w, detail("b")));
  w.Flush();
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"a", "b"}));
  std::vector<std::string> failed = sink.failed();
  std::sort(failed.begin(), failed.end());
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_TRUE(failed[0].starts_with("nan: ")) << failed[0];
  EXPECT_EQ(failed[1], "refused: disk full: refused");
}

// Lines of one group go to their own month's file, still in queue order.
TEST(WriterSinkTest, EachLineGoesToItsIndexFile) {
  FakeSink sink;
  Writer w(sink, 2, {}, kStill);
  sink.Hold("a");
  ASSERT_TRUE(enqueue(w, detail("a"), "jan"));
  ASSERT_TRUE(enqueue(w, detail("b"), "jan"));
  ASSERT_TRUE(enqueue(w, detail("c"), "feb"));
  ASSERT_TRUE(enqueue(w, detail("d"), "feb"));
  // The awake encoder answers for a few records behind its held write; the rest are written.
  ASSERT_TRUE(sink.WaitWrites(3 - kRecordsPerAwakeEncoder));
  sink.Release("a");
  w.Flush();
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(sink.paths(), (std::vector<std::string>{"jan", "jan", "feb", "feb"}));
}

// Flush returns once everything queued before it is indexed; WaitWritten once the id's file is
// written, before its line.
TEST(WriterSinkTest, FlushAndWaitWrittenWaitForTheirRecords) {
  FakeSink sink;
  Writer w(sink, 2, {}, kStill);
  sink.Hold("first");
  ASSERT_TRUE(enqueue(w, detail("first")));
  ASSERT_TRUE(enqueue(w, detail("second")));
  std::atomic<bool> flushed{false}, second_written{false};
  std::thread flusher([&] {
    w.Flush();
    flushed = true;
  });
  std::thread reader([&] {
    w.WaitWritten("second");
    second_written = true;
  });
  reader.join();  // "second" is written while "first" is held, so its wait ends
  EXPECT_TRUE(second_written);
  EXPECT_TRUE(sink.lines().empty());
  EXPECT_FALSE(flushed);
  sink.Release("first");
  flusher.join();
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"first", "second"}));
  w.WaitWritten("never-queued");  // returns at once
}

// Close writes and indexes everything queued, held records included; later Enqueues are
// refused and leave the record whole.
TEST(WriterSinkTest, CloseDrainsThenRefuses) {
  FakeSink sink;
  Writer w(sink, 2, {}, kStill);
  sink.Hold("r00");
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(enqueue(w, withBody(fmt::format("r{:02}", i), 'c')));
  ASSERT_TRUE(sink.WaitStarted("r00"));
  std::thread closer([&] { w.Close(); });
  sink.Release("r00");
  closer.join();
  EXPECT_EQ(sink.lines().size(), 20u);
  EXPECT_EQ(sink.lines().front(), "r00");
  Detail late = withBody("late", 'l');
  bool published = false;
  EXPECT_FALSE(w.Enqueue(std::move(late), HeldBytes(late), "idx", [&] { published = true; }));
  EXPECT_FALSE(published);
  EXPECT_EQ(late.record.id, "late");
  EXPECT_EQ(late.request_body, bodyOf('l'));
  w.Close();  // again: nothing to do
  w.Flush();
}

// A full queue (by records, by bytes, by lines waiting for the appender) blocks Enqueue until a
// record is taken or written or its line appended, and the blocked records then go in, in order.
TEST(WriterSinkTest, FullQueueBlocksUntilThereIsRoom) {
  const size_t weight = HeldBytes(withBody("w0", 'w'));
  struct Case {
    const char* name;
    WriteQueueLimits limits;
    bool hold_appends;  // else the first record's write is held
    size_t fit;         // records that go in meanwhile
  };
  const Case cases[] = {
      {"records", {.records = 4, .bytes = kWriteQueueBytes}, false, 4},
      // The held record is at the encoder: it counts no more.
      {"bytes", {.records = 100, .bytes = 3 * weight}, false, 4},
      {"a record beyond the byte bound goes in when none waits",
       {.records = 100, .bytes = weight / 2},
       false,
       2},
      {"lines of written records", {.lines = 4}, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSink sink;
    // One encoder, so the held record holds up every other.
    Writer w(sink, 1, c.limits, kStill);
    if (c.hold_appends) {
      sink.HoldAppends(true);
    } else {
      sink.Hold("w0");
    }
    constexpr size_t kTotal = 6;
    std::atomic<size_t> enqueued{0};
    std::thread filler([&] {
      for (size_t i = 0; i < kTotal; ++i) {
        EXPECT_TRUE(enqueue(w, withBody(fmt::format("w{}", i), 'w')));
        ++enqueued;
      }
    });
    ASSERT_TRUE(sink.WaitStarted("w0"));
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         enqueued < c.fit && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_EQ(enqueued, c.fit);
    // A queue that let one more in would have done so by now; a busy machine cannot make a
    // right writer fail here.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(enqueued, c.fit);
    sink.HoldAppends(false);
    sink.Release("w0");
    filler.join();
    w.Flush();
    std::vector<std::string> want;
    for (size_t i = 0; i < kTotal; ++i) want.push_back(fmt::format("w{}", i));
    EXPECT_EQ(sink.lines(), want);
  }
}

// Behind one slow record, the records written meanwhile stop counting against the record bound:
// callers go on while their lines wait (in order) for the slow one.
TEST(WriterSinkTest, WrittenRecordsMakeRoomBehindASlowOne) {
  FakeSink sink;
  Writer w(sink, 2, {.records = 4}, kStill);
  sink.Hold("slow");
  ASSERT_TRUE(enqueue(w, withBody("slow", 'S')));
  ASSERT_TRUE(sink.WaitStarted("slow"));
  constexpr size_t kBehind = 40;
  std::vector<std::string> want{"slow"};
  std::atomic<size_t> enqueued{0};
  std::thread filler([&] {
    for (size_t i = 0; i < kBehind; ++i) {
      EXPECT_TRUE(enqueue(w, withBody(fmt::format("b{:02}", i), 'b')));
      ++enqueued;
    }
  });
  for (size_t i = 0; i < kBehind; ++i) want.push_back(fmt::format("b{:02}", i));
  // Every one goes in while "slow" is still held; a writer that kept written records in the
  // bound would hold the filler until the slow one is released, and fail this wait. The few the
  // held encoder answers for may wait for it.
  const bool all_in = sink.WaitWrites(kBehind - kRecordsPerAwakeEncoder);
  EXPECT_TRUE(all_in);
  EXPECT_TRUE(sink.lines().empty());
  sink.Release("slow");
  filler.join();
  EXPECT_EQ(enqueued, kBehind);
  w.Flush();
  EXPECT_EQ(sink.lines(), want);
}

// Once the oldest record is written its line goes out, though the records behind it are still
// queued or held: the appender does not wait for a full group or for the queue to empty.
TEST(WriterSinkTest, OldestLineGoesOutWhileLaterRecordsAreBehind) {
  FakeSink sink;
  // One encoder: when the first is written, the others are still queued behind it.
  Writer w(sink, 1, {}, kStill);
  sink.Hold("first");
  sink.Hold("second");
  for (const char* id : {"first", "second", "third"}) ASSERT_TRUE(enqueue(w, detail(id)));
  ASSERT_TRUE(sink.WaitStarted("first"));
  sink.Release("first");
  EXPECT_TRUE(sink.WaitLines(1));
  EXPECT_EQ(sink.lines(), std::vector<std::string>{"first"});
  sink.Release("second");
  w.Flush();
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"first", "second", "third"}));
}

// Waits until `n` encoders sleep; false after kPatience.
bool asleep(const Writer& w, size_t n) {
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       std::chrono::steady_clock::now() < until;) {
    if (w.Encoders().asleep == n) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return false;
}

// Records queued while an encoder writes wait for it to come back, instead of each waking
// another thread: one wake-up serves them all. Then it sleeps, and an idle writer stays asleep:
// no wake-up and no sink call, however long it idles.
TEST(WriterSinkTest, AnAwakeEncoderTakesWhatQueuedMeanwhileAndAnIdleWriterSleeps) {
  FakeSink sink;
  Writer w(sink, 2, {}, kStill);
  ASSERT_TRUE(asleep(w, 2));
  sink.Hold("first");
  ASSERT_TRUE(enqueue(w, detail("first")));
  ASSERT_TRUE(sink.WaitStarted("first"));
  EXPECT_EQ(w.Encoders().wakeups, 1u);
  std::vector<std::string> want{"first"};
  for (size_t i = 0; i < kRecordsPerAwakeEncoder; ++i) {
    want.push_back(fmt::format("s{}", i));
    ASSERT_TRUE(enqueue(w, detail(want.back())));
  }
  EXPECT_EQ(w.Encoders().asleep, 1u);  // the other one was left asleep
  sink.Release("first");
  ASSERT_TRUE(sink.WaitLines(want.size()));
  EXPECT_EQ(sink.lines(), want);
  const auto writes = sink.writes();
  for (const auto& wr : writes) EXPECT_EQ(wr.thread, writes.front().thread) << wr.id;

  ASSERT_TRUE(asleep(w, 2));
  const Writer::EncoderCounts idle = w.Encoders();
  EXPECT_EQ(idle.wakeups, 1u);
  // An encoder that looked for work on its own would have done so by now; a busy machine cannot
  // make a writer that sleeps fail here.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(w.Encoders().wakeups, idle.wakeups);
  EXPECT_EQ(w.Encoders().asleep, 2u);
  EXPECT_EQ(sink.writes().size(), want.size());
}

// An encoder keeps a large record's room for the records that follow, and gives it back once it
// has idled a while: an idle writer does not hold the last agent turn's megabytes. Records of
// usual size keep what they use.
TEST(WriterSinkTest, AnIdleEncoderGivesBackALargeRecordsRoom) {
  FakeSink sink;
  Writer w(sink, 1, {}, kStill);
  ASSERT_TRUE(enqueue(w, withBody("big", 'b', 1 << 20)));
  ASSERT_TRUE(sink.WaitLines(1));
  auto roomAtMost = [&](size_t n) {
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         std::chrono::steady_clock::now() < until;) {
      if (w.Encoders().room <= n) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  };
  EXPECT_TRUE(roomAtMost(internal::kEncoderIdleKeepBytes));
  EXPECT_TRUE(asleep(w, 1));

  ASSERT_TRUE(enqueue(w, withBody("small", 's')));
  ASSERT_TRUE(sink.WaitLines(2));
  ASSERT_TRUE(asleep(w, 1));
  const Writer::EncoderCounts idle = w.Encoders();
  EXPECT_GT(idle.room, 0u);
  std::this_thread::sleep_for(kEncoderIdleRelease + milliseconds(100));
  EXPECT_EQ(w.Encoders().room, idle.room);
  EXPECT_EQ(w.Encoders().wakeups, idle.wakeups);
}

// A quiet writer's record costs one wake-up: the encoder that wrote it, with nothing behind it
// to gather, appends its line itself. A Close that begins while it appends still ends, with
// every line out.
TEST(WriterSinkTest, AQuietWritersEncoderIndexesItsOwnRecord) {
  FakeSink sink;
  auto w = std::make_unique<Writer>(sink, 2, WriteQueueLimits{}, kStill);
  size_t n = 0;
  for (const char* id : {"q1", "q2", "q3"}) {
    ASSERT_TRUE(enqueue(*w, detail(id)));
    ASSERT_TRUE(sink.WaitLines(++n)) << id;
  }
  const auto writes = sink.writes();
  const auto threads = sink.lineThreads();
  ASSERT_EQ(writes.size(), 3u);
  ASSERT_EQ(threads.size(), 3u);
  for (size_t i = 0; i < writes.size(); ++i) EXPECT_EQ(threads[i], writes[i].thread) << i;

  sink.HoldAppends(true);
  ASSERT_TRUE(enqueue(*w, detail("last")));
  ASSERT_TRUE(sink.WaitWrites(4));
  std::thread closer([&] { w->Close(); });
  std::this_thread::sleep_for(milliseconds(20));  // Close has begun, or will find it appending
  sink.HoldAppends(false);
  closer.join();
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"q1", "q2", "q3", "last"}));
}

// A record at an encoder that takes long tells the rate before its write ends (the first
// records of a run, a disk that stopped): the callers behind it wait once the records waiting
// would take more than the time bound at that rate; a record goes in while none waits.
TEST(WriterSinkTest, ARecordTakingLongAtAnEncoderHoldsCallersBack) {
  FakeSink sink;
  FakeClock clock;
  Writer w(sink, 1, {}, clock);
  sink.Hold("old");
  ASSERT_TRUE(enqueue(w, detail("old")));
  ASSERT_TRUE(sink.WaitStarted("old"));
  clock.Advance(kWriteQueueTime / 4);
  ASSERT_TRUE(enqueue(w, detail("young")));    // none waits: at once
  ASSERT_TRUE(enqueue(w, detail("younger")));  // one such record ahead takes a quarter
  clock.Advance(kWriteQueueTime);
  std::atomic<bool> returned{false};
  std::thread late([&] {
    EXPECT_TRUE(enqueue(w, detail("late")));
    returned = true;
  });
  // Given time to go in, the late record still waits: nothing but the old one's write lets it.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(returned);
  sink.Release("old");
  late.join();
  w.Flush();
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"old", "young", "younger", "late"}));
}

// On a slow disk (each write takes a known time per byte on the writer's clock), the queue takes
// only what it can write within the time bound at the rate it measured, and the rest of the
// callers wait for the writes.
TEST(WriterSinkTest, QueueHoldsWhatTheSinkWritesWithinTheTimeBound) {
  FakeSink sink;
  FakeClock clock;
  Writer w(sink, 1, {.time = milliseconds(1000)}, clock);
  const size_t cost = HeldBytes(withBody("w0", 'w')) + kRecordCostBytes;
  // 90 ms a record: a caller goes in while the 11 ahead of it fit in the second, not behind 12.
  constexpr milliseconds kEach{90};
  sink.Slow(&clock, std::chrono::nanoseconds(kEach) / cost + std::chrono::nanoseconds(1));
  ASSERT_TRUE(enqueue(w, withBody("w0", 'w')));  // timed: the rate is known from here on
  w.Flush();
  constexpr size_t kTotal = 20, kFit = 1 + 12;  // the one at the encoder and those waiting
  sink.Hold("w1");
  std::atomic<size_t> enqueued{0};
  std::thread filler([&] {
    for (size_t i = 1; i <= kTotal; ++i) {
      EXPECT_TRUE(enqueue(w, withBody(fmt::format("w{}", i), 'w')));
      ++enqueued;
    }
  });
  ASSERT_TRUE(sink.WaitStarted("w1"));
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       enqueued < kFit && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(enqueued, kFit);
  // A queue that let one more in would have done so by now.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(enqueued, kFit);
  sink.Release("w1");
  filler.join();
  w.Flush();
  std::vector<std::string> want;
  for (size_t i = 0; i <= kTotal; ++i) want.push_back(fmt::format("w{}", i));
  EXPECT_EQ(sink.lines(), want);
}

// One huge record at an encoder, however long its write takes and however much it weighs,
// holds back no small one while another encoder is free: they go in at once and are written
// meanwhile, and the callers that cannot wait (the gateway's own calls) are not refused.
TEST(WriterSinkTest, AHugeRecordAtAnEncoderHoldsBackNoSmallOne) {
  const Detail huge = withBody("huge", 'H', 4 << 20);
  struct Case {
    const char* name;
    WriteQueueLimits limits;
    std::chrono::milliseconds takes;  // how long the huge one is at its encoder
  };
  const Case cases[] = {
      {"its write outlasts the time bound", {}, 5 * kWriteQueueTime},
      {"it weighs more than the byte bound", {.bytes = HeldBytes(huge) / 2}, milliseconds(0)},
  };
  constexpr int kSmall = 20;
  for (const Case& c : cases) {
    for (const bool wait : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, wait ? "Enqueue" : "TryEnqueue"));
      FakeSink sink;
      FakeClock clock;
      Writer w(sink, 2, c.limits, clock);
      sink.Hold("huge");
      ASSERT_TRUE(enqueue(w, huge));
      ASSERT_TRUE(sink.WaitStarted("huge"));
      clock.Advance(c.takes);
      std::vector<std::string> want{"huge"};
      for (int i = 0; i < kSmall; ++i) want.push_back(fmt::format("s{:02}", i));
      std::thread smalls([&] {
        for (int i = 0; i < kSmall; ++i) {
          Detail d = withBody(want[i + 1], 's');
          const size_t weight = HeldBytes(d);
          if (wait) {
            EXPECT_TRUE(w.Enqueue(std::move(d), weight, "idx", [] {}));
          } else {
            // One at a time, as the own calls come: each finds the queue as the last one left it.
            EXPECT_EQ(w.TryEnqueue(std::move(d), weight, "idx", [] {}), Writer::Queued::kQueued)
                << want[i + 1];
            if (!sink.WaitWrites(i + 1)) return;
          }
        }
      });
      // Every small one is written while the huge one is still held.
      EXPECT_TRUE(sink.WaitWrites(kSmall));
      sink.Release("huge");
      smalls.join();
      w.Flush();
      EXPECT_EQ(sink.lines(), want);
    }
  }
}

// What a queued record counts: its bodies once, a parse by its values and only the text it
// holds beside the bodies.
TEST(WriterSinkTest, HeldBytesCountsWhatTheRecordHolds) {
  const std::string body = R"({"model":"m","messages":[)" + std::string(100 << 10, ' ') +
                           R"({"role":"user","content":"hi"}]})";
  const Detail bare = detail("h");
  const size_t base = HeldBytes(bare);
  auto adopted = std::make_shared<const json::Document>(*json::Parse(std::string(body)));
  auto copied = std::make_shared<const json::Document>(*json::Parse(std::string_view(body)));
  ASSERT_GT(adopted->ArenaBytes(), 0u);
  struct Case {
    const char* name;
    std::function<void(Detail*)> fill;
    size_t want;  // beyond the bare record
  };
  const Case cases[] = {
      {"body alone", [&](Detail* d) { d->request_body = body; }, body.size()},
      {"body and the parse that adopted it",
       [&](Detail* d) {
         d->request_body = json::SourceOf(adopted);
         d->request_doc = adopted;
       },
       body.size() + adopted->ArenaBytes()},
      {"body and a parse of a copy",
       [&](Detail* d) {
         d->request_body = body;
         d->request_doc = copied;
       },
       2 * body.size() + copied->ArenaBytes()},
      {"one parse for both bodies is counted once",
       [&](Detail* d) {
         d->request_body = json::SourceOf(adopted);
         d->request_doc = adopted;
         d->sent_doc = adopted;
       },
       body.size() + adopted->ArenaBytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Detail d = bare;
    c.fill(&d);
    EXPECT_EQ(HeldBytes(d) - base, c.want);
  }
}

// ---- The Store's queue over real files ----

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen() {
    store_.reset();
    auto s = Store::Open(home_.path(), clock_);
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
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
    BlobStore::Collection hold(store_->Blobs());
    for (int i = 0; i < 5; ++i) {
      ids.push_back(fmt::format("q{}", i));
      sent.push_back(withBody(ids.back(), static_cast<char>('a' + i)));
      sent.back().record.conversation_id = "cc-1";
      ASSERT_TRUE(store_->Enqueue(Detail(sent.back())));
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
    BlobStore::Collection hold(store_->Blobs());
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
    BlobStore::Collection hold(store_->Blobs());
    filler = std::thread([&] {
      for (size_t i = 0; i < kTotal; ++i) {
        EXPECT_TRUE(store_->Enqueue(detail(fmt::format("f{:04}", i))));
        ++enqueued;
      }
    });
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         enqueued < kWriteQueueRecords && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_EQ(enqueued, kWriteQueueRecords);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(enqueued, kWriteQueueRecords);
  }
  filler.join();
  store_->Flush();
  std::vector<std::string> ids = indexed();
  ASSERT_EQ(ids.size(), kTotal);
  EXPECT_EQ(ids.back(), fmt::format("f{:04}", kTotal - 1));
}

TEST_F(WriterTest, CloseWritesEverythingQueuedAndLaterSavesAreImmediate) {
  {
    BlobStore::Collection hold(store_->Blobs());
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
    BlobStore::Collection hold(store_->Blobs());
    ASSERT_TRUE(store_->Enqueue(detail("at-exit")));
  }
  store_.reset();
  reopen();
  EXPECT_EQ(store_->Recent().front().id, "at-exit");
  EXPECT_TRUE(store_->Get("at-exit"));
}

// The store times its writes by its own clock: with the writer held up (the purge's hold of the
// blob lock) while time passes, the records at the encoders tell the writer it is slow, so the
// callers that cannot wait are refused and the next caller waits until the writer is free again.
TEST_F(WriterTest, CallerWaitsWhileTheWriterIsBehindInTime) {
  std::atomic<bool> returned{false};
  std::thread late;
  std::vector<std::string> want;
  {
    BlobStore::Collection hold(store_->Blobs());
    // More records than the encoders take, so some wait, while the clock moves on: once the
    // records at the encoders have taken long enough, the next is refused. The records reach
    // the encoders in their own time, which the test cannot see; it goes on until some wait.
    const size_t encoders = EncoderThreads();
    bool full = false;
    for (int i = 0; i < 1000 && !(full && want.size() > encoders); ++i) {
      clock_.Advance(kWriteQueueTime / 2);
      const std::string id = fmt::format("h{:03}", i);
      auto queued = store_->TryEnqueue(detail(id));
      ASSERT_TRUE(queued);
      full = !*queued;
      if (*queued) want.push_back(id);
      std::this_thread::sleep_for(milliseconds(1));  // a pace, not a wait: the loop ends anyway
    }
    ASSERT_TRUE(full);
    ASSERT_GT(want.size(), encoders);
    // Whichever records are at the encoders now have taken more than the bound each.
    clock_.Advance(2 * kMaxEncoders * kWriteQueueTime);
    late = std::thread([&] {
      EXPECT_TRUE(store_->Enqueue(detail("late")));
      returned = true;
    });
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(returned);
  }
  late.join();
  store_->Flush();
  want.push_back("late");
  EXPECT_EQ(indexed(), want);
}

// Close while callers wait for room: they are saved once everything queued before them is
// written and indexed, so their lines come last, and Close returns only after them.
TEST_F(WriterTest, CloseSavesWaitingCallersAfterTheQueueAndWaitsForThem) {
  constexpr size_t kWaiting = 3;
  std::atomic<size_t> enqueued{0};
  std::vector<std::thread> waiting;
  std::thread closer;
  std::vector<std::string> want;
  {
    BlobStore::Collection hold(store_->Blobs());
    for (size_t i = 0; i < kWriteQueueRecords; ++i) {
      want.push_back(fmt::format("q{:04}", i));
      ASSERT_TRUE(store_->Enqueue(detail(want.back())));
    }
    for (size_t i = 0; i < kWaiting; ++i) {
      waiting.emplace_back([&, i] {
        EXPECT_TRUE(store_->Enqueue(detail(fmt::format("w{}", i))));
        ++enqueued;
      });
    }
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(enqueued, 0u);  // the queue is full
    closer = std::thread([&] { store_->Close(); });
    std::this_thread::sleep_for(milliseconds(50));
  }
  closer.join();
  // Close waited for the callers' saves.
  std::vector<std::string> ids = indexed();
  ASSERT_EQ(ids.size(), kWriteQueueRecords + kWaiting);
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + kWriteQueueRecords), want);
  std::set<std::string> last(ids.begin() + kWriteQueueRecords, ids.end());
  EXPECT_EQ(last, (std::set<std::string>{"w0", "w1", "w2"}));
  for (auto& t : waiting) t.join();
  EXPECT_EQ(enqueued, kWaiting);
}

TEST_F(WriterTest, InvalidIDIsRefusedAtOnceAndShowsNothing) {
  auto saved = store_->Enqueue(detail("../x"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "store: invalid request id " + text::Quote("../x"));
  EXPECT_TRUE(store_->Recent().empty());
}

// Callers on many threads, a 1 MiB record queued before all of them: the index lists the large
// one first and every record once, in the order the newest records show them (queue order),
// each caller's in its own order.
TEST_F(WriterTest, ConcurrentCallersKeepTheirOwnOrder) {
  constexpr int kThreads = 8, kEach = 40;
  ASSERT_TRUE(store_->Enqueue(withBody("big", 'B', 1 << 20)));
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
  ASSERT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach + 1));
  EXPECT_EQ(ids.front(), "big");
  std::vector<int> next(kThreads, 0);
  for (const auto& id : std::vector<std::string>(ids.begin() + 1, ids.end())) {
    int t = id[1] - '0';
    EXPECT_EQ(id, fmt::format("t{}-{:02}", t, next[t]));
    ++next[t];
  }
  // The newest records list them in the order they were written.
  std::vector<Record> recent = store_->Recent();
  ASSERT_EQ(recent.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(recent[ids.size() - 1 - i].id, ids[i]);
}

// Fails the n-th of a run of records, for every n and every way a record fails (its file's name
// taken, its blob's folder a file, a detail that cannot be encoded): the others are written and
// indexed once each, in order; the failed one is logged, leaves the newest records and has no
// file.
TEST_F(WriterTest, FailedRecordWriteSweep) {
  constexpr int kRecords = 6;
  auto blobFolder = [&](char fill) {
    std::string leaf = "\"" + std::string(3000, fill) + "\"";
    return path("blobs/" + crypto::Sha256Hex(leaf).substr(0, 2));
  };
  std::set<std::string> folders;
  for (int i = 0; i < kRecords; ++i) folders.insert(blobFolder(static_cast<char>('a' + i)));
  ASSERT_EQ(folders.size(), static_cast<size_t>(kRecords));  // one blob's damage hits one record
  struct Way {
    const char* name;
    std::function<void(const std::string& id, char fill, Detail* d)> damage;
    std::function<void(const std::string& id, char fill)> repair;
  };
  const Way ways[] = {
      {"record file name taken",
       [&](const std::string& id, char, Detail*) {
         ASSERT_TRUE(fs::MkdirAll(store_->RecordPath(id)));
       },
       [&](const std::string& id, char) { ASSERT_TRUE(fs::RemoveAll(store_->RecordPath(id))); }},
      {"blob folder is a file",
       [&](const std::string&, char fill, Detail*) {
         ASSERT_TRUE(fs::RemoveAll(blobFolder(fill)));
         ASSERT_TRUE(fs::MkdirAll(path("blobs")));
         ASSERT_TRUE(fs::WriteFile(blobFolder(fill), "x"));
       },
       [&](const std::string&, char fill) { ASSERT_TRUE(fs::Remove(blobFolder(fill))); }},
      {"cannot be encoded",
       [&](const std::string&, char, Detail* d) {
         d->record.est_cost_usd = std::numeric_limits<double>::quiet_NaN();
       },
       [&](const std::string&, char) {}},
  };
  int run = 0;
  for (const Way& way : ways) {
    for (int failing = 0; failing < kRecords; ++failing, ++run) {
      SCOPED_TRACE(fmt::format("{}, record {}", way.name, failing));
      // Past the time a blob written lately is trusted to exist without a look.
      clock_.Advance(kBlobTouchReuse + std::chrono::seconds(1));
      log::Capture logged;
      std::vector<std::string> want;
      std::vector<Detail> sent;
      const std::string failed = fmt::format("w{}-{}", run, failing);
      {
        BlobStore::Collection hold(store_->Blobs());
        for (int i = 0; i < kRecords; ++i) {
          const char fill = static_cast<char>('a' + i);
          sent.push_back(withBody(fmt::format("w{}-{}", run, i), fill));
          if (i == failing) {
            way.damage(failed, fill, &sent.back());
          } else {
            want.push_back(sent.back().record.id);
          }
          ASSERT_TRUE(store_->Enqueue(Detail(sent.back())));
        }
      }
      store_->Flush();
      std::vector<std::string> got;
      for (const auto& id : indexed()) {
        if (id.starts_with(fmt::format("w{}-", run))) got.push_back(id);
      }
      EXPECT_EQ(got, want);
      for (const auto& r : store_->Recent()) EXPECT_NE(r.id, failed);
      EXPECT_NE(logged.Text().find("store: "), std::string::npos) << logged.Text();
      if (way.name == std::string_view("record file name taken")) {
        EXPECT_NE(logged.Text().find(failed), std::string::npos) << logged.Text();
      }
      for (const Detail& d : sent) {
        auto got_d = store_->Get(d.record.id);
        if (d.record.id == failed) {
          EXPECT_FALSE(got_d);
        } else {
          ASSERT_TRUE(got_d) << got_d.error().message;
          EXPECT_EQ(*got_d, d);
        }
      }
      way.repair(failed, static_cast<char>('a' + failing));
    }
  }
}

// The queue's way and Save's way leave the same bytes on disk: record files, blobs and index
// lines.
TEST_F(WriterTest, EnqueueWritesWhatSaveWrites) {
  std::vector<Detail> details;
  details.push_back(testing::FullDetail());
  details.back().request_body = bodyOf('f');
  details.back().sent_body = bodyOf('g');
  details.push_back(withBody("plain", 'p'));
  details.push_back(withBody("big", 'B', 1 << 20));
  details.push_back(detail("zero-time"));
  details.back().record.time = Time();
  details.back().record.error = "a<b>&c";
  for (int i = 0; i < 20; ++i) details.push_back(withBody(fmt::format("n{:02}", i), 'n'));

  testing::TempDir saved_home;
  {
    auto saved = Store::Open(saved_home.path(), clock_);
    ASSERT_TRUE(saved);
    for (const Detail& d : details) ASSERT_TRUE((*saved)->Save(d));
  }
  for (const Detail& d : details) ASSERT_TRUE(store_->Enqueue(Detail(d)));
  store_->Flush();

  auto contents = [](const std::string& root) {
    std::map<std::string, std::string> out;
    (void)fs::Walk(root, [&](const std::string& p, const fs::FileInfo& info) {
      if (info.is_regular()) out[p.substr(root.size())] = *fs::ReadFile(p);
      return fs::WalkStep::kContinue;
    });
    return out;
  };
  const auto want = contents(saved_home.path());
  const auto got = contents(home_.path());
  ASSERT_EQ(want.size(), got.size());
  EXPECT_GE(want.size(), details.size() + 3);  // records, blobs, index files
  for (const auto& [name, bytes] : want) {
    SCOPED_TRACE(name);
    auto it = got.find(name);
    ASSERT_NE(it, got.end());
    EXPECT_TRUE(it->second == bytes);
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

// The month's index file stays open between groups of lines, and is checked against its name
// at each: whatever took its place since (a rewrite's file renamed over it, a removal, another
// writer's torn line, a FIFO) is found by the next group, whose lines go to the file now at the
// name and never into a pipe.
TEST_F(WriterTest, KeptOpenIndexFileIsCheckedAgainstItsNameAtEachGroup) {
  const std::string index = path("index-2026-01.jsonl");
  auto lineOf = [&](const std::string& id) {
    auto line = Marshal(detail(id).record, true);
    EXPECT_TRUE(line);
    return *line + "\n";
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string want;  // the file after the next group, "after"
  };
  const Case cases[] = {
      {"renamed over", [&] { ASSERT_TRUE(fs::WriteFileAtomic(index, lineOf("renamed"))); },
       lineOf("renamed") + lineOf("after")},
      {"removed", [&] { ASSERT_TRUE(fs::Remove(index)); }, lineOf("after")},
      {"a torn line appended by another writer",
       [&] {
         const int fd = ::open(index.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         const std::string torn = "{\"id\":\"torn";
         EXPECT_EQ(::write(fd, torn.data(), torn.size()), static_cast<ssize_t>(torn.size()));
         ::close(fd);
       },
       lineOf("before") + "{\"id\":\"torn\n" + lineOf("after")},
      {"nothing", [] {}, lineOf("before") + lineOf("after")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::Remove(index);
    ASSERT_TRUE(store_->Enqueue(detail("before")));
    store_->Flush();
    c.change();
    ASSERT_TRUE(store_->Enqueue(detail("after")));
    store_->Flush();
    EXPECT_EQ(fs::ReadFile(index).value_or("?"), c.want);
  }

  // A FIFO at the name, with a reader: the group fails as an open of it does and the pipe gets
  // nothing; once it is gone, the next group makes a new file.
  ASSERT_TRUE(fs::Remove(index));
  ASSERT_EQ(::mkfifo(index.c_str(), 0600), 0);
  const int reader = ::open(index.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  {
    log::Capture logged;
    ASSERT_TRUE(store_->Enqueue(detail("piped")));
    store_->Flush();
    EXPECT_NE(logged.Text().find("store: open " + index + ": not a regular file"),
              std::string::npos)
        << logged.Text();
  }
  char got;
  EXPECT_LE(::read(reader, &got, 1), 0) << "index lines went into the pipe";
  ::close(reader);
  ASSERT_TRUE(fs::Remove(index));
  ASSERT_TRUE(store_->Enqueue(detail("after")));
  store_->Flush();
  EXPECT_EQ(fs::ReadFile(index).value_or("?"), lineOf("after"));
}

TEST_F(WriterTest, RecentlyTouchedBlobIsNotTouchedAgain) {
  Detail first = withBody("b1", 's');
  ASSERT_TRUE(store_->Save(first));
  auto enc = internal::EncodeRecord(first);
  ASSERT_TRUE(enc);
  ASSERT_EQ(enc->blobs.size(), 1u);
  const std::string blob = store_->Blobs().Path(enc->blobs[0].hash);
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
