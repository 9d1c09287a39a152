// The request log's record writer: the records Store::Enqueue hands over are encoded and written
// by a few encoder threads, and their index lines appended by one appender thread, in the order
// the records were queued.
//
// A record's way: Enqueue puts it at the back of the queue, blocking only while one of the
// queue's bounds (below) holds it back (TryEnqueue does not wait: it refuses the record then).
// The caller hands over what the record holds (HeldBytes), which the writer counts it by. An
// awake encoder takes it (records are taken in queue order; two records of one id never at
// once, so the later one's file is the one that stays), encodes it (record document, blobs and
// index line, gzip at the default level), has the sink write its blobs and record file and lets
// its bodies go. The appender takes index lines from the front of the queue only: a record's
// line goes out once its file is written and every record queued before it is written or has
// failed, so the index lists records in queue order whatever their sizes. A record that cannot
// be encoded or written gets no line; the sink hears of it.
//
// Wake-ups, which cost more than a small record, each decided by one predicate under the lock:
// - Encoders (encoderToWake): an encoder sleeps until it is woken, and once awake it takes the
//   records one after another (each at the moment it begins to write it, so none waits behind
//   another at the same encoder) until none is takeable; only then it sleeps again (one that
//   holds a large record's room wakes once, after kEncoderIdleRelease, to let it go). An idle
//   writer's threads all sleep; nothing polls. Each awake encoder that will come back to the
//   queue soon (woken, looking for its next record, or writing a light record, of under
//   kHandOnBytes, begun less than kEncoderStall ago) counts for kRecordsPerAwakeEncoder queued
//   records, and while the untaken records are no more than that and callers have room, Enqueue
//   and a take wake nobody: the callers of a busy writer make no system call for it. Otherwise
//   one sleeping encoder is woken (once: a woken one counts as awake). While a WaitWritten or
//   Flush waits, an encoder at a record counts for none. A caller held back by a bound looks
//   again, so records behind an encoder that stalled since they queued do not wait for it.
// - The appender (appenderWanted, groupDone): it sleeps until the oldest record in the queue is
//   written, and is woken for that once. It then gathers for at most kIndexGroupDelay the lines
//   of the records being written behind it, and stops gathering early once kIndexGroupLines are
//   ready, no record is left to write, a Flush waits or Close began. It appends every ready line,
//   in one write per index file. So once the oldest record is written, its line and those of the
//   written records behind it go out within kIndexGroupDelay (and the append's own time).
//   An encoder whose write leaves the appender asleep with nothing to gather for (appendsHere:
//   the group already done, as when no record is left to write) appends the ready lines itself,
//   as the appender would at once: a quiet writer's record thus costs one wake-up, not two.
// - Callers waiting in Enqueue (room): one is woken when a take, a write or an append makes
//   room, and hands the room on to the next.
// - Flush cuts the appender's gathering short.
//
// The queue's bounds (WriteQueueLimits), each checked by roomLocked, are about what a kill -9
// loses: the records queued and not yet written. A record an encoder has taken no longer counts
// against the bytes and time bounds, so one huge record being written holds back nobody while
// another encoder is free. Enqueue waits while
// - `records` records are not yet written (queued or being written). A written record no longer
//   counts, so behind one slow record the others are written and their callers go on.
// - the queue holds `bytes`: HeldBytes of each record waiting for an encoder, and of each written
//   one what it keeps until its line is appended (LineWeight: entry, id, index path and line). A
//   record larger than that goes in when no other waits for an encoder. The records at the
//   encoders (one each) come on top.
// - `lines` records are between Enqueue and their index line (written ones waiting for an older
//   record or for the appender). A written record keeps only its entry (about 2 KiB) and its
//   line (a KiB or two), so the default 16384 hold some 60 MiB at most, inside `bytes` anyway.
// - the records waiting for an encoder (ahead of the caller's) would take more than `time` to
//   write at the rate the writer achieves (WriteRate): a moving estimate over the last records,
//   each timed from its take to its write, the time shared evenly among the records written at
//   once, so the rate is what the disk gives however many encoders wait on it. A record costs
//   its HeldBytes and kRecordCostBytes more (its files made and renamed). Where a record at an
//   encoder has taken longer so far than the rate says (the first records of a run, a disk that
//   slowed down or stopped), it gives the rate. A huge record thus goes in behind a queue that
//   fits the bound, and the callers behind it wait until an encoder takes it. So on a slow disk
//   the callers wait instead of the queue holding seconds of answered calls in memory, all lost
//   to a kill -9; on a disk that keeps up this never holds.
// A kill -9 thus loses the records of about `time`, those at the encoders and the lines the
// appender has yet to append.
//
// Threads: Enqueue, WaitWritten, Flush and Close may be called from any thread. The sink is
// called from the writer's threads (WriteRecord and RecordFailed on encoders, AppendIndex and
// IndexFailed on the appender or on the encoder that appends in its place, one at a time),
// never with the writer's lock held. The one lock (`mu_`, the queue
// lock) is held while Enqueue's `published` runs, so a caller's locks taken there come after it;
// the sink's locks are independent of it. The clock is read under it. WaitWritten, Flush and
// Close wait for the writer's threads: never call them from a sink or while holding a lock the
// sink takes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/result.h"
#include "store/record.h"

namespace zuvo::store {

namespace internal {
struct EncodedRecord;
}  // namespace internal

// The queue's bounds (see above). Callers hold 1024 records not yet written, 256 MiB and half a
// second's writing (so a small caller beside a huge record on a slow disk waits well under a
// second, and a kill loses about that much); the lines bound lets a second's worth of small
// records at a few thousand a second be written behind one slow record (a 64 MiB turn takes
// about a second to encode) without blocking anyone.
inline constexpr size_t kWriteQueueRecords = 1024;
inline constexpr size_t kWriteQueueBytes = 256 << 20;
inline constexpr size_t kWriteQueueLines = 16 * kWriteQueueRecords;
inline constexpr std::chrono::milliseconds kWriteQueueTime{500};
// What a record costs to write besides its bytes (a file made, written and renamed, a blob or
// two), in bytes of weight: on a disk that syncs, a small record's time is mostly this.
inline constexpr size_t kRecordCostBytes = 64 << 10;
// The appender gathers lines for at most this long once the oldest record is written, and stops
// early at this many.
inline constexpr size_t kIndexGroupLines = 256;
inline constexpr std::chrono::milliseconds kIndexGroupDelay{5};
// The queued records an awake encoder answers for (see the wake-ups above): so few that a write
// held up at one encoder keeps only them waiting.
inline constexpr size_t kRecordsPerAwakeEncoder = 2;
// An encoder at a record of this many bytes (an agent turn: milliseconds of gzip), or at one
// record for this long (a disk that stalls a write), answers for none while it is.
inline constexpr size_t kHandOnBytes = 256 << 10;
inline constexpr std::chrono::milliseconds kEncoderStall{2};
// Encoder threads: one per kCoresPerEncoder cores, within these bounds. Two keep a 1 MiB record
// from holding up the small ones behind it; an agent's turns back to back keep four busy (each
// takes milliseconds at the default level). Small calls from 64 clients at once on eight cores
// kept four behind: each record costs an encoder about what the call costs its own thread, so
// with every core busy the queue filled to its `records` bound and the callers waited; one per
// core keeps up. Idle ones sleep.
inline constexpr unsigned kCoresPerEncoder = 1;
inline constexpr unsigned kMinEncoders = 2;
inline constexpr unsigned kMaxEncoders = 8;
// An encoder left idle this long after records that needed more room than kEncoderIdleKeepBytes
// per buffer gives that room back, and its gzip compressor: while records come they save fresh
// pages for each, idle they would hold an agent turn's megabytes for nothing.
inline constexpr std::chrono::milliseconds kEncoderIdleRelease{1000};

// The encoder threads a writer starts on this machine.
unsigned EncoderThreads();

// How a record is to be saved, beside the record itself: none of it is written to the files.
// The writer's entry holds it with the record until the record's file is written.
struct SaveOptions {
  // A transformer asked to keep the request body where the body policy would drop it (read
  // where the policy is applied, ApplyBodies, before the record is queued).
  bool keep_body = false;
  // Begins the process log's line when the record cannot be saved ("<log_prefix>store: <error>"):
  // who saved it, for a component whose records the log should name.
  std::string log_prefix;
  // Told, on the writer's thread, how a queued save ended: with null once the record's file is
  // written, else with the error; such a failure is not logged, its listener has it.
  std::shared_ptr<const std::function<void(const Error*)>> on_saved;
};

// Where the writer's work goes: the log's files and state.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // Writes the record's blobs and then its record file. On an encoder thread; several at once.
  virtual Result<void> WriteRecord(const Detail& d, const internal::EncodedRecord& rec) = 0;
  // The record, queued with `options`, could not be encoded or written (`err`); it gets no index
  // line. On an encoder thread.
  virtual void RecordFailed(const Detail& d, const SaveOptions& options, const Error& err) = 0;
  // Appends the lines (without line feeds) to one index file in one write. On the appender.
  virtual Result<void> AppendIndex(const std::string& path,
                                   const std::vector<std::string>& lines) = 0;
  // An append failed; its records stay written. On the appender.
  virtual void IndexFailed(const Error& err) = 0;
};

// The queue's bounds (see above).
struct WriteQueueLimits {
  size_t records = kWriteQueueRecords;
  size_t bytes = kWriteQueueBytes;
  size_t lines = kWriteQueueLines;
  std::chrono::milliseconds time = kWriteQueueTime;
};

// The moving estimate of how long the writer takes per byte of weight (a record's HeldBytes and
// kRecordCostBytes): each timed record moves it kWriteRateWeight of the way to its own figure.
// Not thread-safe: the writer keeps it under its lock.
inline constexpr double kWriteRateWeight = 1.0 / 8;
class WriteRate {
 public:
  // A record of `cost` bytes took `took` of the writer's time; the first one sets the rate.
  void Add(size_t cost, std::chrono::nanoseconds took);
  // The time `cost` bytes are expected to take (zero until a record is timed).
  std::chrono::nanoseconds Expected(size_t cost) const;

 private:
  double ns_per_byte_ = 0;
  bool timed_ = false;
};

class Writer {
 public:
  // Starts `encoders` encoder threads (at least one) and the appender; `sink` and `clock` (whose
  // Monotonic times the writes and the queue's age) must outlive the writer.
  explicit Writer(RecordSink& sink, unsigned encoders = EncoderThreads(),
                  WriteQueueLimits limits = {}, const Clock& clock = SystemClock());
  // Close.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues `d` (moved from), which holds `weight` bytes (HeldBytes), for the index file
  // `index_path`, with `options` (moved from; its on_saved hears how the write ended), waiting
  // while a bound holds it back. `published` runs under the queue lock once the record has its
  // place, so what it shows is in queue order. False once Close has begun (also for a caller
  // that was waiting): then nothing is queued, `d` and `options` are left as they were and
  // `published` is not called.
  bool Enqueue(Detail&& d, size_t weight, std::string index_path,
               const std::function<void()>& published, SaveOptions&& options = {});
  // Enqueue without waiting: kFull when a bound holds the record back now, kClosed once Close
  // has begun; then nothing is queued, `d` and `options` are left as they were and `published`
  // is not called.
  enum class Queued { kQueued, kFull, kClosed };
  Queued TryEnqueue(Detail&& d, size_t weight, std::string index_path,
                    const std::function<void()>& published, SaveOptions&& options = {});
  // Waits while a record of this id is queued and its file neither written nor failed.
  void WaitWritten(std::string_view id);
  // Waits until every record queued before the call is written and indexed (or has failed).
  void Flush();
  // How often an encoder has been woken from its sleep so far, how many sleep now and the room
  // they hold; for the tests: an idle writer's encoders all sleep, its count stands still and
  // it gives back a large record's room.
  struct EncoderCounts {
    uint64_t wakeups = 0;
    size_t asleep = 0;
    size_t room = 0;  // the bytes the encoders' working buffers hold
  };
  EncoderCounts Encoders() const;
  // Writes and indexes everything queued, then stops the threads; later Enqueues answer false.
  // Returns once that is done, also when another thread began it. Idempotent, and safe from
  // several threads at once.
  void Close();

 private:
  // A record from Enqueue until its index line is appended. Its encoder works on `detail`
  // without the lock: nobody else touches it once the record is taken.
  struct Entry {
    enum class State { kQueued, kEncoding, kWritten, kFailed };
    std::string id;
    Detail detail;                    // emptied once written
    SaveOptions options;              // the same
    std::string index_path;           // of its month
    std::string line;                 // its index line, once written
    size_t bytes = 0;                 // HeldBytes until written, then LineWeight
    size_t cost = 0;                  // HeldBytes and kRecordCostBytes, for the write rate
    Clock::MonotonicTime queued_at;   // when Enqueue gave it its place
    std::chrono::nanoseconds took{};  // its share of the writer's time while at an encoder
    State state = State::kQueued;     // under the writer's mu_

    bool done() const { return state == State::kWritten || state == State::kFailed; }
  };
  // What an entry holds once written, until its line is appended.
  static size_t LineWeight(const Entry& e);

  // Where the appender is: waiting for the oldest record to be written, gathering the lines
  // behind it, or appending; or asleep while an encoder appends in its place.
  enum class Appender { kIdle, kGathering, kAppending, kEncoderAppends };

  // One encoder thread's state, under mu_: asleep until a waker clears `asleep` and notifies
  // `cv`; `current` is the record it is writing, begun at `began`.
  struct Encoder {
    CondVar cv;
    bool asleep = false;
    Entry* current = nullptr;
    Clock::MonotonicTime began;
    size_t room = 0;  // its buffers' bytes when it last let go of some
  };

  Queued enqueue(Detail&& d, size_t weight, std::string index_path,
                 const std::function<void()>& published, SaveOptions&& options, bool wait);
  void encoderLoop(Encoder& self);
  // Sleeps until woken (or Close).
  void sleepLocked(Encoder& self) REQUIRES(mu_);
  // The same for at most `most`; false when that passed unwoken (`self` is awake then).
  bool sleepLocked(Encoder& self, std::chrono::milliseconds most) REQUIRES(mu_);
  // `self` takes `e` at `now`.
  void beginLocked(Encoder& self, Entry* e, Clock::MonotonicTime now) REQUIRES(mu_);
  // `e` (numbered `seq`) is written (or failed) at `now`: it counts by its line from now on.
  void finishLocked(Encoder& self, Entry* e, uint64_t seq, bool written, size_t weight,
                    Clock::MonotonicTime now) REQUIRES(mu_);
  void appenderLoop();
  // Takes every ready line into `lines`; the records count as appending until appendedLocked.
  void takeReadyLocked(std::vector<std::pair<std::string, std::string>>* lines) REQUIRES(mu_);
  // The lines taken are out: their records leave the queue.
  void appendedLocked() REQUIRES(mu_);
  void append(std::vector<std::pair<std::string, std::string>>* lines);

  // The decisions, each under the lock, which the compiler checks (REQUIRES).
  // The next record to take, when there is one and no encoder has its id.
  Entry* takeableLocked() const REQUIRES(mu_);
  // The awake encoders that will come back to the queue soon: woken or looking for a record,
  // and unless a Flush or WaitWritten waits, writing a light record begun less than
  // kEncoderStall ago.
  size_t comingBackLocked(Clock::MonotonicTime now) const REQUIRES(mu_);
  // The sleeping encoder to wake now (see the wake-ups above), marked awake; null for none.
  Encoder* encoderToWakeLocked(Clock::MonotonicTime now) REQUIRES(mu_);
  // The sleeping appender is woken: the oldest record is written.
  bool appenderWantedLocked() const REQUIRES(mu_);
  // The appender stops gathering and appends what is ready.
  bool groupDoneLocked() const REQUIRES(mu_);
  // The appender is to be notified now (either of the two above, once per wait); marks it so.
  bool wakeAppenderLocked() REQUIRES(mu_);
  // The encoder that has just written a record appends the ready lines itself: the appender
  // sleeps, and would append them at once.
  bool appendsHereLocked() const REQUIRES(mu_);
  // A record weighing `bytes` may be queued at `now`: no bound holds it back.
  bool roomLocked(size_t bytes, Clock::MonotonicTime now) const REQUIRES(mu_);
  // The records waiting for an encoder can be written within the time bound at the rate the
  // writer achieves.
  bool inTimeLocked(Clock::MonotonicTime now) const REQUIRES(mu_);
  // The time `cost` bytes of weight take to write at `now`: by the rate, or by the records at the
  // encoders where they have taken longer so far.
  std::chrono::nanoseconds expectedLocked(size_t cost, Clock::MonotonicTime now) const
      REQUIRES(mu_);
  // Gives each record at an encoder its share of the time since the last take or write.
  void shareTimeLocked(Clock::MonotonicTime now) REQUIRES(mu_);

  // Records waiting for an encoder.
  size_t untakenLocked() const REQUIRES(mu_) {
    return static_cast<size_t>(last_seq_ - next_take_ + 1);
  }
  // Written (or failed) records at the front, whose lines the appender may take.
  size_t readyLocked() const REQUIRES(mu_) {
    return static_cast<size_t>(unwritten_seq_ - front_seq_);
  }
  Entry& atLocked(uint64_t seq) const REQUIRES(mu_) {
    return *flight_[static_cast<size_t>(seq - front_seq_)];
  }
  // Moves unwritten_seq_ past the written records.
  void advanceUnwrittenLocked() REQUIRES(mu_);
  // In debug builds and the tests' build of the writer, checks the queue's counts against its
  // entries (and stops the process when one is off); nothing otherwise.
  void checkLocked() const REQUIRES(mu_);

  RecordSink& sink_;
  const WriteQueueLimits limits_;
  const Clock& clock_;

  // The queue lock, and the state below it.
  mutable Mutex mu_;
  CondVar lines_cv_;    // the appender waits for written records
  CondVar room_cv_;     // Enqueue waits for room
  CondVar written_cv_;  // WaitWritten waits for record files
  CondVar indexed_cv_;  // Flush waits for index lines
  // Records from Enqueue until their line is taken by the appender, oldest first: the front is
  // numbered front_seq_, the newest last_seq_. Those before unwritten_seq_ are written or failed
  // and the one at it is not; next_take_ is the next to go to an encoder.
  std::deque<std::unique_ptr<Entry>> flight_ GUARDED_BY(mu_);
  uint64_t front_seq_ GUARDED_BY(mu_) = 1;
  uint64_t unwritten_seq_ GUARDED_BY(mu_) = 1;
  uint64_t next_take_ GUARDED_BY(mu_) = 1;
  uint64_t last_seq_ GUARDED_BY(mu_) = 0;
  size_t unwritten_ GUARDED_BY(mu_) = 0;        // records queued or encoding
  size_t held_bytes_ GUARDED_BY(mu_) = 0;       // the entries' `bytes`, appending ones included
  size_t queued_bytes_ GUARDED_BY(mu_) = 0;     // those of the records not taken
  size_t encoding_bytes_ GUARDED_BY(mu_) = 0;   // those of the records at the encoders
  size_t appending_ GUARDED_BY(mu_) = 0;        // entries taken by the appender
  size_t appending_bytes_ GUARDED_BY(mu_) = 0;  // their `bytes`
  uint64_t indexed_seq_ GUARDED_BY(mu_) = 0;    // every record up to it is indexed or failed
  // Queued ids to their latest record, until its file is written (or failed).
  std::map<std::string, uint64_t, std::less<>> pending_ GUARDED_BY(mu_);
  // The records at the encoders.
  std::vector<Entry*> encoding_ GUARDED_BY(mu_);
  // One per encoder thread, fixed at construction.
  std::vector<std::unique_ptr<Encoder>> encoder_state_;
  uint64_t wakeups_ GUARDED_BY(mu_) = 0;
  WriteRate rate_ GUARDED_BY(mu_);
  Clock::MonotonicTime shared_until_ GUARDED_BY(mu_);  // the encoders' time is shared up to here
  Appender appender_ GUARDED_BY(mu_) = Appender::kIdle;
  bool appender_woken_ GUARDED_BY(mu_) = false;  // notified since it last began to wait
  size_t flushes_ GUARDED_BY(mu_) = 0;           // Flush calls waiting
  size_t written_waiters_ GUARDED_BY(mu_) = 0;   // WaitWritten calls waiting
  bool stopping_ GUARDED_BY(mu_) = false;        // Close has begun
  bool closed_ GUARDED_BY(mu_) = false;          // the threads are joined

  Mutex close_mu_;  // serialises Close, which joins the threads
  std::vector<std::thread> encoders_;
  std::thread appender_thread_;
};

}  // namespace zuvo::store
