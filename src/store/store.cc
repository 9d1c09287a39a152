#include "store/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <shared_mutex>
#include <utility>

#include "base/fs.h"
#include "base/gzip.h"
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

fs::TimePoint timePoint(const Time& t) {
  return fs::TimePoint(std::chrono::nanoseconds(t.UnixNano()));
}

// The decompressed content of a gzip file. Open errors come back unchanged, so "not found"
// stays recognisable; a bad header names the file.
Result<std::string> gunzipFile(const std::string& path) {
  ZUVO_ASSIGN_OR_RETURN(std::string data, fs::ReadFile(path));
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
  ZUVO_TRY(fs::MkdirAll(fs::Join(dir, kRequestsDir)));
  std::unique_ptr<Store> s(new Store(std::move(dir), clock));
  s->loadIndex();
  s->loadTombstones();
  return s;
}

Store::~Store() {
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

std::string Store::RecordPath(std::string_view id) const {
  return fs::Join(dir_, kRequestsDir, std::string(id) + ".json.gz");
}

std::string Store::LegacyPath(std::string_view id) const {
  return fs::Join(dir_, kRequestsDir, std::string(id) + ".json");
}

std::string Store::BlobPath(std::string_view hash) const {
  return fs::Join(dir_, kBlobsDir, hash.substr(0, 2), std::string(hash) + ".gz");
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

void Store::addRecentLocked(const Record& r) {
  recent_.push_back(r);
  while (recent_.size() > kRecentMax) recent_.pop_front();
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
  ZUVO_TRY(writeDetail(d));
  Result<void> indexed = appendIndex(d.record);
  {
    std::unique_lock lock(mu_);
    addRecentLocked(d.record);
    noteSeenLocked(d.record);
    for (const auto& q : subs_) {
      std::lock_guard ql(q->mu);
      if (q->items.size() >= kSubscriberQueue) continue;  // a slow subscriber misses it
      q->items.push_back(d.record);
      q->cv.notify_one();
    }
  }
  return indexed;
}

Result<void> Store::writeDetail(const Detail& d) {
  ZUVO_ASSIGN_OR_RETURN(internal::EncodedRecord enc, internal::EncodeRecord(d));
  std::shared_lock lock(gc_);
  for (const auto& b : enc.blobs) ZUVO_TRY(PutBlob(b.hash, b.data));
  return fs::WriteFileAtomic(RecordPath(d.record.id), enc.file);
}

Result<void> Store::appendIndex(const Record& r) {
  ZUVO_ASSIGN_OR_RETURN(std::string line, Marshal(r, true));
  Time t = r.time.IsZero() ? clock_.Now() : r.time;
  std::string path = fs::Join(dir_, IndexName(t));
  std::lock_guard lock(idx_);
  return AppendIndexLines(path, {std::move(line)});
}

Result<bool> Store::PutBlob(std::string_view hash, std::string_view data) const {
  if (!validHash(hash)) return Failf(Code::kInvalid, "bad blob hash {}", text::Quote(hash));
  std::string path = BlobPath(hash);
  fs::TimePoint now = timePoint(clock_.Now());
  auto touched = fs::Chtimes(path, now, now);
  if (touched) return false;  // already stored; the new time tells retention it is in use
  if (!touched.error().Is(Code::kNotFound)) return Fail(touched.error());
  ZUVO_TRY(fs::WriteFileAtomic(path, gzip::Compress(data)));
  return true;
}

Result<std::string> Store::GetBlob(std::string_view hash) const {
  if (!validHash(hash)) return Failf(Code::kInvalid, "bad blob hash {}", text::Quote(hash));
  auto data = gunzipFile(BlobPath(hash));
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
  for (const auto& name : IndexFiles()) {
    auto reader = fs::LineReader::Open(fs::Join(dir_, name), {.max_line = kMaxIndexLine});
    if (!reader) continue;
    std::string_view line;
    for (;;) {
      auto more = reader->Next(&line);
      if (!more) return Fail(more.error().Wrap(name));
      if (!*more) break;
      auto r = ParseRecord(line);
      if (!r) continue;
      if (!fn(*r)) return {};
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
