// The request log's record writer: the records Store::Enqueue hands over are encoded and written
// by a few encoder threads, and their index lines appended by one appender thread, in the order
// the records were queued.
//
// A record's way: Enqueue puts it at the back of the queue, blocking only while the queue is
// full. The first free encoder takes it (records are taken in queue order; two records of one
// id never at once, so the later one's file is the one that stays), encodes it (record
// document, blobs and index line, gzip at the default level) and has the sink write its blobs
// and record file. The appender takes index lines from the front of the queue only: a record's
// line goes out once its file is written and every record queued before it is written or has
// failed, so the index lists records in queue order whatever their sizes. Lines are grouped, in
// one write per index file: the appender wakes once every record is written, once the oldest is
// written and none waits to be taken (then it waits up to kIndexGroupDelay for those being
// written), or once kIndexGroupLines are written; it appends what is at hand. A record that
// cannot be encoded or written gets no line; the sink hears of it.
//
// Wake-ups, which cost more than a small record: an encoder that found work within the last
// kPollsBeforeSleep looks is the look-out, looking for records every kEncoderPoll by itself, so
// while records keep coming their callers wake no thread and each look takes what queued since.
// Only while no encoder is on the look-out does Enqueue wake one; an encoder that takes a record
// with kHandOnBacklog records or kHandOnBytes behind it wakes another. WaitWritten and Flush cut
// the look-out's pause short.
//
// The queue's bounds: at most `records` records between Enqueue and their index line, and at
// most `bytes` held by the records not yet written (HeldBytes), except that a record larger than
// that goes in alone.
//
// Threads: Enqueue, WaitWritten, Flush and Close may be called from any thread. The sink is
// called from the writer's threads (WriteRecord and RecordFailed on encoders, AppendIndex and
// IndexFailed on the appender), never with the writer's lock held. The one lock (`mu_`, the queue
// lock) is held while Enqueue's `published` runs, so a caller's locks taken there come after it;
// the sink's locks are independent of it. WaitWritten, Flush and Close wait for the writer's
// threads: never call them from a sink or while holding a lock the sink takes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "store/record.h"

namespace zuvo::store {

namespace internal {
struct EncodedRecord;
}  // namespace internal

// The queue's bounds: records between Enqueue and their index line, and bytes held by records not
// yet written.
inline constexpr size_t kWriteQueueRecords = 1024;
inline constexpr size_t kWriteQueueBytes = 256 << 20;
// The appender writes the lines at hand once this many are written, and waits at most this long
// for the records being written when the oldest is.
inline constexpr size_t kIndexGroupLines = 256;
inline constexpr std::chrono::milliseconds kIndexGroupDelay{5};
// The look-out's pause, and how many empty looks it makes before it sleeps until woken.
inline constexpr std::chrono::milliseconds kEncoderPoll{2};
inline constexpr int kPollsBeforeSleep = 50;
// An encoder that takes a record with at least this many records, or bytes (HeldBytes), queued
// behind it wakes another: many small records, or one agent turn, which takes milliseconds.
inline constexpr size_t kHandOnBacklog = 16;
inline constexpr size_t kHandOnBytes = 256 << 10;
// Encoder threads: one per kCoresPerEncoder cores, within these bounds. Two keep a 1 MiB record
// from holding up the small ones behind it; an agent's turns back to back keep four busy (each
// takes milliseconds at the default level); more would only take CPU from the calls. Idle ones
// sleep.
inline constexpr unsigned kCoresPerEncoder = 2;
inline constexpr unsigned kMinEncoders = 2;
inline constexpr unsigned kMaxEncoders = 4;

// The encoder threads a writer starts on this machine.
unsigned EncoderThreads();

// The memory a queued record holds: its bodies, the parses handed over with them (their values,
// and their text unless it is one of the bodies), its x-ray, stage details and headers.
size_t HeldBytes(const Detail& d);

// Where the writer's work goes: the log's files and state.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // Writes the record's blobs and then its record file. On an encoder thread; several at once.
  virtual Result<void> WriteRecord(const Detail& d, const internal::EncodedRecord& rec) = 0;
  // The record could not be encoded or written (`err`); it gets no index line. On an encoder
  // thread.
  virtual void RecordFailed(const Detail& d, const Error& err) = 0;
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
};

class Writer {
 public:
  // Starts `encoders` encoder threads (at least one) and the appender; `sink` must outlive the
  // writer.
  explicit Writer(RecordSink& sink, unsigned encoders = EncoderThreads(),
                  WriteQueueLimits limits = {});
  // Close.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues *d (moved from) for the index file `index_path`, waiting while the queue is full.
  // `published` runs under the queue lock once the record has its place, so what it shows is in
  // queue order. False once Close has begun: then nothing is queued, *d is left as it was and
  // `published` is not called.
  bool Enqueue(Detail* d, std::string index_path, const std::function<void()>& published);
  // Waits while a record of this id is queued and its file neither written nor failed.
  void WaitWritten(std::string_view id) const;
  // Waits until every record queued before the call is written and indexed (or has failed).
  void Flush() const;
  // Writes and indexes everything queued, then stops the threads; later Enqueues answer false.
  // Idempotent, and safe from several threads at once.
  void Close();

 private:
  // A record from Enqueue until its index line is appended. Its encoder works on `detail`
  // without the lock: nobody else touches it once the record is taken.
  struct Entry {
    enum class State { kQueued, kEncoding, kWritten, kFailed };
    std::string id;
    Detail detail;                 // emptied once written
    std::string index_path;        // of its month
    std::string line;              // its index line, once written
    size_t bytes = 0;              // HeldBytes, counted until written
    State state = State::kQueued;  // guarded by mu_
  };

  void encoderLoop();
  void appenderLoop();
  // The next record to take, when there is one and no encoder has its id.
  Entry* takeableLocked() const;
  bool roomLocked(size_t bytes) const;
  // Whether the `n` oldest records in flight are all written or failed.
  bool doneLocked(size_t n) const;
  size_t queuedLocked() const { return static_cast<size_t>(last_seq_ - next_take_ + 1); }
  void append(std::vector<std::pair<std::string, std::string>>* lines);

  RecordSink& sink_;
  const WriteQueueLimits limits_;

  mutable std::mutex mu_;
  mutable std::condition_variable work_cv_;     // encoders wait for a record to take
  std::condition_variable lines_cv_;            // the appender waits for written records
  std::condition_variable room_cv_;             // Enqueue waits for room
  mutable std::condition_variable written_cv_;  // WaitWritten waits for record files
  mutable std::condition_variable indexed_cv_;  // Flush waits for index lines
  // Records from Enqueue until their line is taken by the appender, oldest first; the front is
  // numbered front_seq_, the newest last_seq_, and next_take_ is the next to go to an encoder.
  std::deque<std::unique_ptr<Entry>> flight_;  // guarded by mu_
  uint64_t front_seq_ = 1;                     // guarded by mu_
  uint64_t next_take_ = 1;                     // guarded by mu_
  uint64_t last_seq_ = 0;                      // guarded by mu_
  size_t unwritten_ = 0;                       // guarded by mu_: records queued or encoding
  size_t held_bytes_ = 0;                      // guarded by mu_: their HeldBytes
  size_t queued_bytes_ = 0;                    // guarded by mu_: those of the ones not taken
  size_t appending_ = 0;                       // guarded by mu_: taken by the appender
  uint64_t indexed_seq_ = 0;  // guarded by mu_: every record up to it is indexed or failed
  // Queued ids to their latest record, until its file is written (or failed).
  std::map<std::string, uint64_t, std::less<>> pending_;  // guarded by mu_
  // The ids of the records at the encoders (views of their entries' ids).
  std::vector<std::string_view> encoding_;  // guarded by mu_
  bool polling_ = false;                    // guarded by mu_: an encoder is the look-out
  bool stopping_ = false;                   // guarded by mu_: Close has begun
  bool closed_ = false;                     // guarded by mu_: the threads are joined

  std::mutex close_mu_;  // serialises Close, which joins the threads
  std::vector<std::thread> encoders_;
  std::thread appender_;
};

}  // namespace zuvo::store
