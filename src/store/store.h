// The request log: record files with deduplicated bodies, monthly index files, the newest 500
// summaries in memory, conversations' last activity, tombstones of purged requests and live
// subscribers.
//
// Files under the root directory:
//   requests/<id>.json.gz           record file (format 2, see record_file.h)
//   requests/<id>.json              legacy record file: a plain Detail; read, never written
//   blobs/<hh>/<sha256>.gz          one body piece, gzip-compressed
//   index-YYYY-MM.jsonl             the index of one UTC month: one Record per line
//   index.jsonl                     legacy index: read first, never appended to
//   purged.jsonl                    one Tombstone per line
//   .tmp-<16 hex> in those folders  a file being written, renamed over its target when whole
// Every file is created with mode 0600 and every directory with 0700. Whole files are written
// to a temporary sibling and renamed (record files and blobs, whose names are new, unnamed and
// linked under their name once whole); index lines are appended in one write(2) per group of
// lines, under an advisory flock of the index file (taken per group on the month's file, which
// the log keeps open between groups and checks against its name at each), so a rewrite in
// another process (the storage commands) never loses them. Nothing is fsynced: a crash loses at
// most the records still queued, never leaves a torn file.
//
// Saving: Enqueue (the proxy's path) makes the record visible at once (newest records,
// subscribers, last-seen times; Get waits for its file) and hands it to the record writer
// (writer.h), whose encoder threads write record files and whose appender appends their index
// lines in queue order, grouped, within milliseconds of the files (kIndexGroupDelay). No caller
// of Enqueue encodes or compresses anything; a caller waits only while the writer is behind
// (records, bytes, or about half a second's writing waiting for an encoder). Save does the same
// work on the caller's thread and returns its outcome.
//
// Threads: every operation may be called from any thread. Locks, in the order they may be
// taken: the writer's queue lock (inside the Writer), then the state lock (`mu`, reader-writer)
// over the newest records, subscribers, last-seen times and tombstones. Apart from those: the
// blob store's collection lock (blobs.h), held shared while a record and its blobs are written
// (by the writer's encoders and by Save) and exclusively by the retention purge while it deletes
// a batch of files (short: saves go through between batches); the index lock (`idx`, taken only
// in here) while an index file is appended to or rewritten, and inside it the flock of that
// file. Only the purge holds two of those, the collection lock before the state lock. The state
// lock prefers writers, as the collection lock does. Get, Flush and Close wait for the writer,
// which takes the collection, index and state locks: never call them while holding one of
// those. Close also waits for a purge's deletions, which stop at their next batch once it has
// begun.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "store/blobs.h"
#include "store/index_lock.h"
#include "store/record.h"
#include "store/settings.h"
#include "store/writer.h"

namespace zuvo::store {

namespace internal {
class RecordEncoder;
struct EncodedRecord;
}  // namespace internal

// The newest records kept in memory.
inline constexpr size_t kRecentMax = 500;
// Room of each live subscriber's queue; records beyond it are dropped for that subscriber.
inline constexpr size_t kSubscriberQueue = 32;
// Index lines may be this long; longer ones are skipped.
inline constexpr size_t kMaxIndexLine = 16 << 20;
// Tombstone lines may be this long; longer ones are skipped.
inline constexpr size_t kMaxTombstoneLine = 64 << 10;

// An index append that fails as the one before did (a FIFO at the month's file fails every group
// of lines) is logged the first time and then at most once per this long; the last few texts
// are remembered.
inline constexpr std::chrono::minutes kIndexFailureLogEvery{1};
inline constexpr size_t kIndexFailureTexts = 16;

// The error text of "does not exist" (Code::kNotFound).
inline constexpr std::string_view kNotExist = "file does not exist";

class Store;

// One live subscriber: receives every record saved after Subscribe, as long as it keeps up
// (a full queue drops the newest). Ends the subscription when destroyed. Owned by the
// subscriber; it may outlive its Store (then nothing more arrives). Its reading operations are
// for one thread.
class Subscription {
 public:
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The next record, waiting up to `timeout`; nullopt when none came.
  std::optional<Record> Next(std::chrono::milliseconds timeout);
  // The next record if one is queued.
  std::optional<Record> TryNext();
  // Stops receiving; later calls do nothing.
  void Unsubscribe();

 private:
  friend class Store;
  struct Queue {
    explicit Queue(Store* store) : owner(store) {}
    Mutex mu;
    CondVar cv;
    std::deque<Record> items GUARDED_BY(mu);  // at most kSubscriberQueue
    Store* owner GUARDED_BY(mu) = nullptr;    // cleared by the Store's destructor
  };
  explicit Subscription(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}

  std::shared_ptr<Queue> queue_;
};

class Store : private RecordSink {
 public:
  // Opens the log under `dir`: creates `dir/requests` (0700) and loads the index files and the
  // tombstones; unreadable files and lines that do not decode are skipped. Fails only when the
  // directory cannot be created. `clock` must outlive the store.
  static Result<std::unique_ptr<Store>> Open(std::string dir, const Clock& clock = SystemClock());
  // Without the index files: no newest records and no last-seen times, for a caller that only
  // measures the files (`storage stats`), which then need not read every index line.
  static Result<std::unique_ptr<Store>> OpenWithoutIndex(std::string dir,
                                                         const Clock& clock = SystemClock());

  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Writes the record file and its blobs, appends the index line, adds the record to the
  // newest records and offers it to subscribers. An invalid id fails with
  // `store: invalid request id "<id>"` and writes nothing. A failed record write leaves no
  // trace; a failed index append still does the rest and is returned afterwards.
  Result<void> Save(const Detail& d);

  // The save off the caller's path: adds the record to the newest records, the last-seen times
  // and the subscribers now, and queues it for the writer, which writes its record file and
  // appends its index line within milliseconds; Get of its id waits for the record file.
  // Blocks only while the writer is behind (its queue's bounds, writer.h). An invalid id fails
  // as Save does and shows nothing. Errors of the writer are logged ("store: <error>" after
  // `options`' log_prefix) or told to its on_saved; a record whose file could not be written is
  // dropped from the newest records again (its live event has gone out). Once Close has begun
  // (also while this waited for room) it waits until the writer has written everything queued
  // and then saves on the caller's thread, as Save does, so the index keeps queue order.
  Result<void> Enqueue(Detail&& d, SaveOptions options = {});
  // Enqueue that never waits for room: false, with `d` left as it was and nothing shown, when the
  // writer is behind (a bound of its queue holds the record back), for a caller that would
  // rather drop a record than wait. Otherwise as Enqueue: true once queued (or, once Close has
  // begun, saved; an on_saved among the options hears that save's outcome, errors included).
  Result<bool> TryEnqueue(Detail&& d, SaveOptions options = {});
  // Waits until every record queued before the call is written and indexed.
  void Flush();
  // Writes and indexes everything queued, stops the writer's threads, and waits for the saves
  // under way (Save calls, and Enqueue calls that came while it closed) and for a purge under
  // way, which stops at its next batch (see MaintenanceRun); later saves run on the caller's
  // thread. Idempotent, and safe from several threads at once; the destructor calls it.
  void Close();

  // The logged request. Not found (Code::kNotFound) for an invalid or unknown id; for a purged
  // one also Code::kNotFound with the PurgedError's text, and *purged (when given) is set to it.
  // Other read and decoding errors are returned as they are ("content blob missing: <hash>"
  // when a body piece is gone). Reads files without holding a lock; for a record still queued
  // it first waits until the writer has written it.
  Result<Detail> Get(std::string_view id, std::optional<PurgedError>* purged = nullptr) const;

  // The newest records, newest first (at most kRecentMax).
  std::vector<Record> Recent() const;

  // Visits every index line on disk in index order; `fn` answers whether to go on. Lines that
  // do not decode (or are too long) are skipped, files that cannot be opened too; a read error
  // ends the scan with "<file name>: <error>". Takes no lock and sees what is on disk: records
  // still queued are not there yet (Flush first to see them).
  Result<void> Scan(const std::function<bool(const Record&)>& fn) const;
  // Scan's walk over the raw lines, none decoded (too long ones skipped), for readers that need
  // only a member or two of each.
  Result<void> ScanLines(const std::function<bool(std::string_view)>& fn) const;

  // A live queue of records saved from now on.
  std::unique_ptr<Subscription> Subscribe();

  // Whether a tombstone exists for the id.
  bool Purged(std::string_view id) const;

  const std::string& Dir() const { return dir_; }

  // ---- For retention, compaction, backfill and the conversation source ----

  // Whether `id` may name a file: not empty, not "." or "..", no "/" or "\", no NUL or other
  // control byte.
  static bool ValidID(std::string_view id);
  std::string RecordPath(std::string_view id) const;
  std::string LegacyPath(std::string_view id) const;
  // "index-YYYY-MM.jsonl" of the time's UTC month.
  static std::string IndexName(const Time& t);
  // The first instant (UTC) of the month a monthly index name stands for; nullopt for other
  // names.
  static std::optional<Time> IndexMonth(std::string_view name);
  // The index file names in index order: index.jsonl first, then the months oldest first.
  std::vector<std::string> IndexFiles() const;

  // The body pieces: their paths, reading, writing and the collection lock.
  BlobStore& Blobs() { return blobs_; }
  const BlobStore& Blobs() const { return blobs_; }
  // Appends the lines (each without its line feed) to the index file at `path` as the writer
  // does, under the index lock (and the file's own lock, index_lock.h): for the start-up repair.
  Result<void> AppendToIndex(const std::string& path, const std::vector<std::string>& lines);
  // RewriteIndexFile of the index file `name` (one of IndexFiles) under the index lock, so no
  // append of this process falls into the rewrite: for the backfill.
  Result<int64_t> RewriteIndex(const std::string& name, const LineRewrite& rewrite, bool dry_run);
  // A copy of the last-seen map: conversation id to its newest record's time.
  std::map<std::string, Time> LastSeen() const;
  // Forgets conversations (the conversation source's expiry); returns how many went.
  size_t ForgetConversations(const std::vector<std::string>& ids);
  // Forgets the listed conversations whose last activity is before `cutoff` (a conversation
  // seen since is kept); returns how many went.
  size_t ExpireConversations(const std::vector<std::string>& ids, const Time& cutoff);
  // Drops the tombstones `drop` picks; returns how many went.
  size_t DropTombstones(const std::function<bool(const Tombstone&)>& drop);
  size_t TombstoneCount() const;
  // Lets `update` change each of the newest records in place, under the state lock.
  void UpdateRecent(const std::function<void(Record&)>& update);
  // A copy of the tombstones by id.
  std::map<std::string, Tombstone> Tombstones() const;
  // Enters tombstones (a later one of the same id replaces the earlier).
  void AddTombstones(const std::vector<Tombstone>& tombstones);
  // Enters records found on disk without an index line (the start-up repair) among the newest
  // records by time and notes their conversations' activity; subscribers do not hear of them.
  void Adopt(std::vector<Record> records);
  // Drops records from the newest-records list.
  void DropRecent(const std::function<bool(const Record&)>& drop);
  // Rewrites purged.jsonl from the tombstones, oldest `at` first, then by id.
  Result<void> WriteTombstones() const;

  // A long maintenance run (the purge's deletions) holds one of these while it changes files.
  // Once Close has begun, Stopping() answers true and the run ends at its next batch, leaving
  // the log consistent; Close waits until every such run has ended. Made after Close began, it
  // answers Stopping() at once.
  class MaintenanceRun {
   public:
    explicit MaintenanceRun(Store& store);
    ~MaintenanceRun();
    MaintenanceRun(const MaintenanceRun&) = delete;
    MaintenanceRun& operator=(const MaintenanceRun&) = delete;
    bool Stopping() const { return store_.closing_.load(); }

   private:
    Store& store_;
  };
  // Whether Close has begun.
  bool Closing() const { return closing_.load(); }

  const Clock& clock() const { return clock_; }

 private:
  friend class Subscription;
  Store(std::string dir, const Clock& clock);
  static Result<std::unique_ptr<Store>> open(std::string dir, const Clock& clock, bool index);

  Result<bool> enqueue(Detail&& d, SaveOptions&& options, bool wait);
  void loadIndex();
  void loadTombstones();
  void publishLocked(const Record& r) REQUIRES(mu_);
  // The same with a copy made beforehand; a record pushed out of the newest records is moved
  // to *evicted, for the caller to free outside the locks.
  void publishLocked(Record&& copy, std::optional<Record>* evicted) REQUIRES(mu_);
  Result<void> writeDetail(const Detail& d, internal::RecordEncoder& enc,
                           internal::EncodedRecord* out);
  // The writer's sink, which Save uses too. WriteRecord takes the collection lock shared,
  // AppendIndex the index lock; the failures are logged ("store: <error>", a record's after its
  // log_prefix) and a record that was not written leaves the newest records again.
  Result<void> WriteRecord(const Detail& d, const internal::EncodedRecord& rec) override;
  void RecordFailed(const Detail& d, const SaveOptions& options, const Error& err) override;
  Result<void> AppendIndex(const std::string& path, const std::vector<std::string>& lines) override;
  void IndexFailed(const Error& err) override;
  // Whether an index failure with this text is to be logged now (see kIndexFailureLogEvery).
  bool indexFailureDue(const std::string& text);
  std::string indexPathFor(const Record& r) const;
  Result<Detail> decodeRecord(const std::string& path) const;
  void addRecentLocked(const Record& r) REQUIRES(mu_);
  void addRecentLocked(Record&& r, std::optional<Record>* evicted) REQUIRES(mu_);
  void noteSeenLocked(const Record& r) REQUIRES(mu_);
  void unsubscribe(const Subscription::Queue* q);

  const std::string dir_;
  const std::string requests_dir_;  // dir_/requests, cleaned
  const Clock& clock_;
  BlobStore blobs_;

  mutable RWLock mu_;
  std::deque<Record> recent_ GUARDED_BY(mu_);  // oldest first
  std::vector<std::shared_ptr<Subscription::Queue>> subs_ GUARDED_BY(mu_);
  std::map<std::string, Time> last_seen_ GUARDED_BY(mu_);
  std::map<std::string, Tombstone, std::less<>> purged_ GUARDED_BY(mu_);

  mutable Mutex idx_;
  // The month's index file, kept open between the writer's groups of lines.
  IndexAppender index_ GUARDED_BY(idx_);

  // When each index failure text was last logged.
  Mutex failure_log_mu_;
  std::map<std::string, Clock::MonotonicTime> failure_logged_ GUARDED_BY(failure_log_mu_);

  // Saves and maintenance runs under way, and whether Close has begun: see SaveUnderWay.
  class SaveUnderWay;
  void beginWork();
  void endWork();
  std::atomic<size_t> saving_{0};
  std::atomic<bool> closing_{false};
  Mutex saving_mu_;
  CondVar saved_cv_;  // Close waits for saving_ to reach 0

  // Last: its threads stop before the state they write to goes.
  std::unique_ptr<Writer> writer_;
};

}  // namespace zuvo::store
