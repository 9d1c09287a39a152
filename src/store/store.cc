#include "store/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <shared_mutex>
#include <utility>

#include "base/fs.h"
#include "base/gzip.h"
#include "base/log.h"
#include "base/text.h"
#include "store/index_lock.h"
#include "store/record_file.h"

namespace zuvo::store {
namespace {

constexpr std::string_view kRequestsDir = "requests";
constexpr std::string_view kBlobsDir = "blobs";
constexpr std::string_view kLegacyIndex = "index.jsonl";
constexpr std::string_view kTombstoneFile = "purged.jsonl";
constexpr std::string_view kIndexPrefix = "index-";
constexpr std::string_view kIndexSuffix = ".jsonl";
constexpr std::string_view kContentBlobMissing = "content blob missing";
constexpr size_t kHashLen = 64;
// No record document or blob the log writes comes near this; a file that inflates beyond it is
// damaged or hostile and is refused instead of exhausting memory.
constexpr size_t kMaxInflated = size_t{1} << 30;

Error notExist() { return Error(Code::kNotFound, std::string(kNotExist)); }

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool validHash(std::string_view h) {
  return h.size() == kHashLen && std::all_of(h.begin(), h.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The decompressed content of a gzip file (with `regular_only`, of a regular file only, see
// fs::ReadRegularFile). Open errors come back unchanged, so "not found" stays recognisable; a
// bad header names the file.
Result<std::string> gunzipFile(const std::string& path, bool regular_only = false) {
  ZUVO_ASSIGN_OR_RETURN(std::string data,
                        regular_only ? fs::ReadRegularFile(path) : fs::ReadFile(path));
  gzip::Decompressor dec;
  std::string_view in = data;
  auto header = dec.ReadHeader(&in);
  if (!header || !dec.header_done()) {
    Error err =
        header ? (data.empty() ? Error(Code::kEOF, "EOF") : Error(Code::kEOF, "unexpected EOF"))
               : header.error();
    return Fail(err.Wrap(fs::Base(path)));
  }
  std::string out;
  out.reserve(std::min(data.size() * 4, kMaxInflated));
  ZUVO_TRY(dec.Feed(in, &out, kMaxInflated));
  ZUVO_TRY(dec.Finish());
  return out;
}

template <typename Fn>
void readLines(const std::string& path, size_t max_line, Fn&& fn) {
  auto reader = fs::LineReader::Open(path, {.max_line = max_line});
  if (!reader) return;
  std::string_view line;
  for (;;) {
    auto more = reader->Next(&line);
    if (!more || !*more) return;
    fn(line);
  }
}

}  // namespace

// ---- RWLock ----

RWLock::RWLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&rw_, &attr);
  pthread_rwlockattr_destroy(&attr);
}
RWLock::~RWLock() { pthread_rwlock_destroy(&rw_); }
void RWLock::lock() { pthread_rwlock_wrlock(&rw_); }
void RWLock::unlock() { pthread_rwlock_unlock(&rw_); }
void RWLock::lock_shared() { pthread_rwlock_rdlock(&rw_); }
bool RWLock::try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }
void RWLock::unlock_shared() { pthread_rwlock_unlock(&rw_); }

// ---- Subscription ----

Subscription::~Subscription() { Unsubscribe(); }

std::optional<Record> Subscription::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(queue_->mu);
  if (!queue_->cv.wait_for(lock, timeout, [&] { return !queue_->items.empty(); })) {
    return std::nullopt;
  }
  Record r = std::move(queue_->items.front());
  queue_->items.pop_front();
  return r;
}

std::optional<Record> Subscription::TryNext() { return Next(std::chrono::milliseconds(0)); }

void Subscription::Unsubscribe() {
  Store* owner = nullptr;
  {
    std::lock_guard lock(queue_->mu);
    owner = std::exchange(queue_->owner, nullptr);
  }
  if (owner) owner->unsubscribe(queue_.get());
}

// ---- Store ----

Result<std::unique_ptr<Store>> Store::Open(std::string dir, const Clock& clock) {
  return open(std::move(dir), clock, true);
}

Result<std::unique_ptr<Store>> Store::OpenWithoutIndex(std::string dir, const Clock& clock) {
  return open(std::move(dir), clock, false);
}

Result<std::unique_ptr<Store>> Store::open(std::string dir, const Clock& clock, bool index) {
  ZUVO_TRY(fs::MkdirAll(fs::Join(dir, kRequestsDir)));
  std::unique_ptr<Store> s(new Store(std::move(dir), clock));
  if (index) s->loadIndex();
  s->loadTombstones();
  s->writer_ = std::thread([p = s.get()] { p->writerLoop(); });
  return s;
}

Store::Store(std::string dir, const Clock& clock)
    : dir_(std::move(dir)),
      requests_dir_(fs::Join(dir_, kRequestsDir)),
      blobs_dir_(fs::Join(dir_, kBlobsDir)),
      clock_(clock) {}

Store::~Store() {
  Close();
  std::unique_lock lock(mu_);
  for (const auto& q : subs_) {
    std::lock_guard ql(q->mu);
    q->owner = nullptr;
  }
}

bool Store::ValidID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (unsigned char c : id) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// A name with no separator and no dot element joins without cleaning (the directories are
// cleaned once): the same path as Join, without its cost on every save.
static bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::string Store::RecordPath(std::string_view id) const {
  if (!plainName(id)) return fs::Join(dir_, kRequestsDir, std::string(id) + ".json.gz");
  std::string path;
  path.reserve(requests_dir_.size() + id.size() + 9);
  path.append(requests_dir_).append("/").append(id).append(".json.gz");
  return path;
}

std::string Store::LegacyPath(std::string_view id) const {
  return fs::Join(dir_, kRequestsDir, std::string(id) + ".json");
}

std::string Store::BlobPath(std::string_view hash) const {
  if (!validHash(hash)) {
    return fs::Join(dir_, kBlobsDir, hash.substr(0, 2), std::string(hash) + ".gz");
  }
  std::string path;
  path.reserve(blobs_dir_.size() + hash.size() + 8);
  path.append(blobs_dir_).append("/").append(hash.substr(0, 2)).append("/");
  path.append(hash).append(".gz");
  return path;
}

std::string Store::IndexName(const Time& t) {
  return fmt::format("{}{}{}", kIndexPrefix, FormatTime(t.UTC(), "2006-01"), kIndexSuffix);
}

std::optional<Time> Store::IndexMonth(std::string_view name) {
  if (!name.starts_with(kIndexPrefix) || !name.ends_with(kIndexSuffix)) return std::nullopt;
  std::string_view mid = name.substr(kIndexPrefix.size());
  mid.remove_suffix(kIndexSuffix.size());
  if (mid.size() != 7 || mid[4] != '-' || !digits(mid.substr(0, 4)) || !digits(mid.substr(5))) {
    return std::nullopt;
  }
  int year = std::stoi(std::string(mid.substr(0, 4)));
  int month = std::stoi(std::string(mid.substr(5)));
  if (month < 1 || month > 12) return std::nullopt;
  CivilTime c;
  c.year = year;
  c.month = month;
  return Time::FromCivil(c);
}

std::vector<std::string> Store::IndexFiles() const {
  std::vector<std::string> out;
  auto entries = fs::ListDir(dir_);
  if (!entries) return out;
  bool legacy = false;
  for (const auto& e : *entries) {
    if (e.is_dir()) continue;
    if (e.name == kLegacyIndex) {
      legacy = true;
    } else if (IndexMonth(e.name)) {
      out.push_back(e.name);  // ListDir sorts by name, which is by month
    }
  }
  if (legacy) out.insert(out.begin(), std::string(kLegacyIndex));
  return out;
}

void Store::loadIndex() {
  for (const auto& name : IndexFiles()) {
    readLines(fs::Join(dir_, name), kMaxIndexLine, [this](std::string_view line) {
      auto r = ParseRecord(line);
      if (!r) return;
      noteSeenLocked(*r);
      addRecentLocked(*r);
    });
  }
}

void Store::loadTombstones() {
  readLines(fs::Join(dir_, kTombstoneFile), kMaxTombstoneLine, [this](std::string_view line) {
    auto t = ParseTombstone(line);
    if (!t || t->id.empty()) return;
    std::string id = t->id;
    purged_.insert_or_assign(std::move(id), std::move(*t));
  });
}

void Store::addRecentLocked(const Record& r) { addRecentLocked(Record(r), nullptr); }

void Store::addRecentLocked(Record&& r, std::optional<Record>* evicted) {
  recent_.push_back(std::move(r));
  while (recent_.size() > kRecentMax) {
    if (evicted) *evicted = std::move(recent_.front());
    recent_.pop_front();
  }
}

void Store::noteSeenLocked(const Record& r) {
  if (r.conversation_id.empty()) return;
  auto [it, inserted] = last_seen_.try_emplace(r.conversation_id, Time());
  if (r.time.After(it->second)) {
    it->second = r.time;
  } else if (inserted) {
    last_seen_.erase(it);  // a zero time is no activity
  }
}

Result<void> Store::Save(const Detail& d) {
  if (!ValidID(d.record.id)) {
    return Failf(Code::kInvalid, "store: invalid request id {}", text::Quote(d.record.id));
  }
  // Callers of the synchronous save are few (commands, tests): a buffer set per thread.
  thread_local internal::RecordEncoder enc;
  thread_local internal::EncodedRecord scratch;
  ZUVO_TRY(writeDetail(d, enc, &scratch));
  Result<void> indexed = appendIndexLines(indexPathFor(d.record), {std::move(scratch.index_line)});
  {
    std::unique_lock lock(mu_);
    publishLocked(d.record);
  }
  return indexed;
}

void Store::publishLocked(const Record& r) { publishLocked(Record(r), nullptr); }

void Store::publishLocked(Record&& copy, std::optional<Record>* evicted) {
  noteSeenLocked(copy);
  addRecentLocked(std::move(copy), evicted);
  const Record& r = recent_.back();
  for (const auto& q : subs_) {
    std::lock_guard ql(q->mu);
    if (q->items.size() >= kSubscriberQueue) continue;  // a slow subscriber misses it
    q->items.push_back(r);
    q->cv.notify_one();
  }
}

Result<void> Store::Enqueue(Detail d) {
  if (!ValidID(d.record.id)) {
    return Failf(Code::kInvalid, "store: invalid request id {}", text::Quote(d.record.id));
  }
  Job job;
  job.index_path = indexPathFor(d.record);
  // A parse handed over with a body holds its text and its nodes, about three times the text:
  // counted, so that the queue's byte bound holds for it too. A parse that adopted the body's
  // own buffer adds only its nodes.
  auto parseBytes = [](const std::shared_ptr<const json::Document>& doc, std::string_view body) {
    if (!doc) return size_t{0};
    const std::string_view text = doc->Source();
    return 3 * text.size() - (text.data() == body.data() ? std::min(body.size(), text.size()) : 0);
  };
  job.bytes = d.request_body.size() + d.sent_body.size() + d.response_body.size() +
              parseBytes(d.request_doc, d.request_body) + parseBytes(d.sent_doc, d.sent_body);
  job.detail = std::move(d);
  // The writer is behind: encoding and writing here keeps it to the index. The record is final,
  // so writing its file before it is queued changes nothing; it is listed once queued.
  if (!gathering_.load(std::memory_order_relaxed) &&
      backlog_.load(std::memory_order_relaxed) >= kEncodeHereBacklog) {
    writeHere(&job);
    if (job.written) {
      // Nothing but the index line waits for the writer now: the bodies and their parses are
      // let go here rather than held in the queue.
      Detail bare;
      bare.record = std::move(job.detail.record);
      job.detail = std::move(bare);
      job.bytes = 0;
    }
  }
  // Once its file is written the writer needs only the record's id: the record itself moves to
  // the newest records instead of being copied.
  Record shown = job.written ? std::move(job.detail.record) : job.detail.record;
  if (job.written) job.detail.record.id = shown.id;
  std::optional<Record> evicted;
  std::unique_lock q(q_mu_);
  room_cv_.wait(q, [&] {
    return closing_ || queue_.empty() ||
           (queue_.size() + writing_ < kWriteQueueRecords &&
            queued_bytes_ + job.bytes <= kWriteQueueBytes);
  });
  if (closing_) {
    // The writer only drains what it has; this one is saved here.
    q.unlock();
    if (!job.written) return Save(job.detail);
    ZUVO_TRY(*job.written);
    Result<void> indexed = appendIndexLines(job.index_path, {std::move(job.encoded->index_line)});
    std::unique_lock lock(mu_);
    publishLocked(std::move(shown), &evicted);
    return indexed;
  }
  job.seq = ++last_seq_;
  pending_.insert_or_assign(job.detail.record.id, job.seq);
  {
    // Under the queue lock, so the newest records list them in the order they are written; the
    // copy is made before and the record it evicts freed after, to keep both locks short.
    std::unique_lock lock(mu_);
    publishLocked(std::move(shown), &evicted);
  }
  queued_bytes_ += job.bytes;
  queue_.push_back(std::move(job));
  backlog_.store(queue_.size(), std::memory_order_relaxed);
  // An idle writer is woken by the first record and then gathers more for a moment; it is only
  // hurried along once a batch is full. A lingering one finds the record by itself.
  const bool wake = writer_idle_ || queue_.size() == kWriteBatch;
  // Room is handed on one waiter at a time: waking every blocked caller per record cost the
  // writer more than the record itself.
  const bool room =
      queue_.size() + writing_ < kWriteQueueRecords && queued_bytes_ < kWriteQueueBytes;
  // Woken after the lock is let go, so neither waiter wakes only to wait for it.
  q.unlock();
  if (wake) work_cv_.notify_one();
  if (room) room_cv_.notify_one();
  return {};
}

void Store::writeHere(Job* job) {
  std::unique_ptr<internal::RecordEncoder> enc;
  {
    std::lock_guard lock(enc_mu_);
    if (!spare_encoders_.empty()) {
      enc = std::move(spare_encoders_.back());
      spare_encoders_.pop_back();
    }
  }
  if (!enc) enc = std::make_unique<internal::RecordEncoder>();
  auto out = std::make_unique<internal::EncodedRecord>();
  if (auto encoded = enc->Encode(job->detail, out.get()); encoded) {
    if (std::shared_lock lock(gc_, std::try_to_lock); lock.owns_lock()) {
      job->written = writeEncodedLocked(job->detail, *out);
      // Only the index line waits in the queue.
      out->file = std::string();
      out->blobs = {};
    }
    job->encoded = std::move(out);
  } else {
    job->encode_error = std::move(encoded.error());
  }
  std::lock_guard lock(enc_mu_);
  if (spare_encoders_.size() < kSpareEncoders) spare_encoders_.push_back(std::move(enc));
}

void Store::Flush() {
  std::unique_lock q(q_mu_);
  const uint64_t target = last_seq_;
  ++hurry_;
  work_cv_.notify_one();
  done_cv_.wait(q, [&] { return closed_ || done_seq_ >= target; });
  --hurry_;
}

void Store::Close() {
  // Serve may close from its signal thread while its main thread closes too.
  std::lock_guard closing(close_mu_);
  {
    std::lock_guard q(q_mu_);
    closing_ = true;
  }
  work_cv_.notify_all();
  room_cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void Store::writerLoop() {
  internal::RecordEncoder enc;
  internal::EncodedRecord scratch;
  std::vector<IndexLine> lines;
  Clock::MonotonicTime first_line{};
  Clock::MonotonicTime last_work{};  // when the last job was taken
  uint64_t processed = 0;            // the last job taken and written
  std::vector<Job> jobs;
  std::vector<std::pair<std::string, uint64_t>> done;  // the ids and numbers of those written
  std::unique_lock q(q_mu_);
  for (;;) {
    const bool idle = queue_.empty();
    const bool group_due = !lines.empty() && (idle || lines.size() >= kIndexGroupLines ||
                                              clock_.Monotonic() - first_line >= kIndexGroupDelay);
    if (group_due) {
      q.unlock();
      appendGrouped(&lines);
      q.lock();
    }
    if (lines.empty() && done_seq_ < processed) {
      done_seq_ = processed;
      done_cv_.notify_all();
    }
    if (queue_.empty()) {
      if (closing_) break;
      if (processed > 0 && clock_.Monotonic() - last_work < kWriterLinger) {
        // Nothing queued: a Get or Flush in a hurry waits for nothing here.
        gathering_.store(true, std::memory_order_relaxed);
        work_cv_.wait_for(q, kWriteBatchDelay, [&] {
          return closing_ || queue_.size() >= kWriteBatch || (hurry_ > 0 && !queue_.empty());
        });
        gathering_.store(false, std::memory_order_relaxed);
        continue;
      }
      writer_idle_ = true;
      work_cv_.wait(q, [&] { return !queue_.empty() || closing_; });
      writer_idle_ = false;
      // One wake-up for the records of the next moment rather than one per record.
      gathering_.store(true, std::memory_order_relaxed);
      work_cv_.wait_for(q, kWriteBatchDelay,
                        [&] { return closing_ || hurry_ > 0 || queue_.size() >= kWriteBatch; });
      gathering_.store(false, std::memory_order_relaxed);
      continue;
    }
    // The jobs at hand are taken under one hold of the lock and given back under one more: with
    // the lock taken per record, callers queued behind it whenever this thread was preempted
    // holding it.
    jobs.clear();
    while (!queue_.empty() && jobs.size() < kWriteBatch) {
      jobs.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    writing_ = jobs.size();
    last_work = clock_.Monotonic();
    backlog_.store(queue_.size(), std::memory_order_relaxed);
    q.unlock();

    size_t bytes = 0;
    done.clear();
    for (Job& job : jobs) {
      // A record's work is a slice the scheduler may hand over: a call woken on this CPU
      // runs now instead of after the whole batch (a batch's worth of work landed on one
      // call in every few). The writer keeps its share of the CPU all the same.
      if (&job != &jobs.front()) sched_yield();
      const Record& r = job.detail.record;
      Result<void> written = job.encode_error ? Result<void>(Fail(*job.encode_error))
                             : job.written    ? std::move(*job.written)
                             : job.encoded    ? writeEncoded(job.detail, *job.encoded)
                                              : writeDetail(job.detail, enc, &scratch);
      // The encoder wrote the index line with the record.
      std::string line;
      if (written) line = std::move(job.encoded ? job.encoded->index_line : scratch.index_line);
      job.encoded.reset();
      if (!written) {
        log::Printf("store: {}", written.error().message);
        std::unique_lock lock(mu_);
        std::erase_if(recent_, [&](const Record& x) { return x.id == r.id; });
      } else {
        if (lines.empty()) first_line = clock_.Monotonic();
        lines.push_back(IndexLine{std::move(job.index_path), std::move(line)});
      }
      bytes += job.bytes;
      done.emplace_back(std::move(job.detail.record.id), job.seq);
    }
    processed = jobs.back().seq;
    jobs.clear();  // the bodies are freed before the lock is taken again

    q.lock();
    writing_ = 0;
    queued_bytes_ -= bytes;
    bool any = false;
    for (const auto& [id, seq] : done) {
      if (auto it = pending_.find(id); it != pending_.end() && it->second == seq) {
        pending_.erase(it);
        any = true;
      }
    }
    if (any) done_cv_.notify_all();
    room_cv_.notify_one();
  }
  closed_ = true;
  room_cv_.notify_all();
  done_cv_.notify_all();
}

void Store::appendGrouped(std::vector<IndexLine>* lines) {
  // Mostly one month; a group that spans a month boundary appends to each file in turn.
  std::vector<std::string> group;
  size_t i = 0;
  while (i < lines->size()) {
    const std::string& path = (*lines)[i].path;
    group.clear();
    size_t j = i;
    for (; j < lines->size() && (*lines)[j].path == path; ++j) {
      group.push_back(std::move((*lines)[j].line));
    }
    if (auto appended = appendIndexLines(path, group); !appended) {
      log::Printf("store: {}", appended.error().message);
    }
    i = j;
  }
  lines->clear();
}

Result<void> Store::writeDetail(const Detail& d, internal::RecordEncoder& enc,
                                internal::EncodedRecord* out) {
  ZUVO_TRY(enc.Encode(d, out));
  return writeEncoded(d, *out);
}

Result<void> Store::writeEncoded(const Detail& d, const internal::EncodedRecord& rec) {
  std::shared_lock lock(gc_);
  return writeEncodedLocked(d, rec);
}

Result<void> Store::writeEncodedLocked(const Detail& d, const internal::EncodedRecord& rec) {
  ZUVO_TRY(putBlobs(rec.blobs));
  return fs::WriteNewFileAtomic(RecordPath(d.record.id), rec.file);
}

Result<void> Store::putBlobs(const std::vector<internal::Blob>& blobs) {
  const Time now = clock_.Now();
  const int64_t reuse = std::chrono::nanoseconds(kBlobTouchReuse).count();
  auto fresh = [&](const std::string& hash) {
    std::lock_guard lock(touch_mu_);
    auto it = touched_.find(hash);
    if (it == touched_.end()) return false;
    int64_t age = now.UnixNano() - it->second.UnixNano();
    return age >= 0 && age < reuse;
  };
  for (const auto& b : blobs) {
    // A blob refreshed a moment ago still exists and still looks in use to the purge.
    if (fresh(b.hash)) continue;
    ZUVO_TRY(PutBlob(b.hash, b.data));
    std::lock_guard lock(touch_mu_);
    if (touched_.size() >= kBlobTouchMemory) touched_.clear();
    touched_.insert_or_assign(b.hash, now);
  }
  return {};
}

std::string Store::indexPathFor(const Record& r) const {
  Time t = r.time.IsZero() ? clock_.Now() : r.time;
  return fs::Join(dir_, IndexName(t));
}

Result<void> Store::appendIndexLines(const std::string& path,
                                     const std::vector<std::string>& lines) {
  // The index file's own flock (shared with the storage commands' rewrites) orders us against
  // other processes; idx_ against this one.
  std::lock_guard lock(idx_);
  return AppendIndexLines(path, lines);
}

Result<bool> Store::PutBlob(std::string_view hash, std::string_view data) const {
  if (!validHash(hash)) return Failf(Code::kInvalid, "bad blob hash {}", text::Quote(hash));
  std::string path = BlobPath(hash);
  const int64_t now = clock_.Now().UnixNano();
  const timespec times[2] = {{now / 1'000'000'000, now % 1'000'000'000},
                             {now / 1'000'000'000, now % 1'000'000'000}};
  // Only a regular file at the name is the stored blob, and a link there is never followed: its
  // target is not ours to touch, and the new file replaces the link.
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0) {
    auto info = fs::Lstat(path);
    if (info && info->is_regular()) return false;  // stored; the new time tells retention so
  } else if (errno != ENOENT) {
    return Fail(fs::PathError("chtimes", path, errno));
  }
  ZUVO_TRY(fs::WriteNewFileAtomic(path, gzip::Compress(data)));
  return true;
}

Result<std::string> Store::GetBlob(std::string_view hash) const {
  if (!validHash(hash)) return Failf(Code::kInvalid, "bad blob hash {}", text::Quote(hash));
  auto data = gunzipFile(BlobPath(hash), true);
  if (!data && data.error().Is(Code::kNotFound)) {
    return Failf(Code::kIO, "{}: {}", kContentBlobMissing, hash);
  }
  return data;
}

bool IsContentBlobMissing(const Error& err) {
  return err.Is(Code::kIO) && err.message.starts_with(kContentBlobMissing) &&
         err.message.substr(kContentBlobMissing.size()).starts_with(": ");
}

Result<Detail> Store::decodeRecord(const std::string& path) const {
  ZUVO_ASSIGN_OR_RETURN(std::string doc, gunzipFile(path));
  return internal::DecodeRecordDocument(std::move(doc),
                                        [this](const std::string& hash) { return GetBlob(hash); });
}

Result<Detail> Store::Get(std::string_view id, std::optional<PurgedError>* purged) const {
  if (!ValidID(id)) return Fail(notExist());
  {
    std::unique_lock q(q_mu_);
    if (pending_.find(id) != pending_.end()) {
      ++hurry_;
      work_cv_.notify_one();
      done_cv_.wait(q, [&] { return closed_ || pending_.find(id) == pending_.end(); });
      --hurry_;
    }
  }
  auto d = decodeRecord(RecordPath(id));
  if (d || !d.error().Is(Code::kNotFound)) return d;
  auto legacy = fs::ReadFile(LegacyPath(id));
  if (legacy) return ParseDetail(*legacy);
  if (!legacy.error().Is(Code::kNotFound)) return Fail(legacy.error());
  std::optional<PurgedError> p;
  {
    std::shared_lock lock(mu_);
    if (auto it = purged_.find(id); it != purged_.end()) p = PurgedError{it->second};
  }
  if (!p) return Fail(notExist());
  Error err = p->ToError();
  if (purged) *purged = std::move(p);
  return Fail(std::move(err));
}

std::vector<Record> Store::Recent() const {
  std::shared_lock lock(mu_);
  return std::vector<Record>(recent_.rbegin(), recent_.rend());
}

Result<void> Store::Scan(const std::function<bool(const Record&)>& fn) const {
  return ScanLines([&](std::string_view line) {
    auto r = ParseRecord(line);
    return !r || fn(*r);
  });
}

Result<void> Store::ScanLines(const std::function<bool(std::string_view)>& fn) const {
  for (const auto& name : IndexFiles()) {
    auto reader = fs::LineReader::Open(fs::Join(dir_, name), {.max_line = kMaxIndexLine});
    if (!reader) continue;
    std::string_view line;
    for (;;) {
      auto more = reader->Next(&line);
      if (!more) return Fail(more.error().Wrap(name));
      if (!*more) break;
      if (!fn(line)) return {};
    }
  }
  return {};
}

std::unique_ptr<Subscription> Store::Subscribe() {
  auto q = std::make_shared<Subscription::Queue>();
  q->owner = this;
  {
    std::unique_lock lock(mu_);
    subs_.push_back(q);
  }
  return std::unique_ptr<Subscription>(new Subscription(std::move(q)));
}

void Store::unsubscribe(const Subscription::Queue* q) {
  std::unique_lock lock(mu_);
  std::erase_if(subs_, [q](const auto& s) { return s.get() == q; });
}

bool Store::Purged(std::string_view id) const {
  std::shared_lock lock(mu_);
  return purged_.find(id) != purged_.end();
}

std::map<std::string, Time> Store::LastSeen() const {
  std::shared_lock lock(mu_);
  return last_seen_;
}

size_t Store::ForgetConversations(const std::vector<std::string>& ids) {
  std::unique_lock lock(mu_);
  size_t n = 0;
  for (const auto& id : ids) n += last_seen_.erase(id);
  return n;
}

size_t Store::ExpireConversations(const std::vector<std::string>& ids, const Time& cutoff) {
  std::unique_lock lock(mu_);
  size_t n = 0;
  for (const auto& id : ids) {
    auto it = last_seen_.find(id);
    if (it == last_seen_.end() || !it->second.Before(cutoff)) continue;
    last_seen_.erase(it);
    ++n;
  }
  return n;
}

size_t Store::DropTombstones(const std::function<bool(const Tombstone&)>& drop) {
  std::unique_lock lock(mu_);
  return std::erase_if(purged_, [&](const auto& e) { return drop(e.second); });
}

size_t Store::TombstoneCount() const {
  std::shared_lock lock(mu_);
  return purged_.size();
}

void Store::UpdateRecent(const std::function<void(Record&)>& update) {
  std::unique_lock lock(mu_);
  for (auto& r : recent_) update(r);
}

std::map<std::string, Tombstone> Store::Tombstones() const {
  std::shared_lock lock(mu_);
  return std::map<std::string, Tombstone>(purged_.begin(), purged_.end());
}

void Store::AddTombstones(const std::vector<Tombstone>& tombstones) {
  std::unique_lock lock(mu_);
  for (const auto& t : tombstones) purged_.insert_or_assign(t.id, t);
}

void Store::Adopt(std::vector<Record> records) {
  std::unique_lock lock(mu_);
  for (auto& r : records) {
    noteSeenLocked(r);
    auto at = std::upper_bound(recent_.begin(), recent_.end(), r.time,
                               [](const Time& t, const Record& x) { return t < x.time; });
    recent_.insert(at, std::move(r));
  }
  while (recent_.size() > kRecentMax) recent_.pop_front();
}

void Store::DropRecent(const std::function<bool(const Record&)>& drop) {
  std::unique_lock lock(mu_);
  std::erase_if(recent_, drop);
}

Result<void> Store::WriteTombstones() const {
  std::vector<Tombstone> all;
  {
    std::shared_lock lock(mu_);
    all.reserve(purged_.size());
    for (const auto& [id, t] : purged_) all.push_back(t);
  }
  std::sort(all.begin(), all.end(), [](const Tombstone& a, const Tombstone& b) {
    if (a.at != b.at) return a.at < b.at;
    return a.id < b.id;
  });
  std::string text;
  for (const auto& t : all) {
    ZUVO_ASSIGN_OR_RETURN(std::string line, Marshal(t, true));
    text += line;
    text += '\n';
  }
  return fs::WriteFileAtomic(fs::Join(dir_, kTombstoneFile), text);
}

}  // namespace zuvo::store
