#include "store/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/fs.h"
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

Error notExist() { return Error(Code::kNotFound, std::string(kNotExist)); }

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <typename Fn>
void readLines(const std::string& path, size_t max_line, Fn&& fn) {
  auto reader = fs::LineReader::Open(path, {.max_line = max_line});
  if (!reader) {
    // Most often not there yet; anything but a file at the name is worth a line.
    if (fs::NotRegular(reader.error())) log::Printf("store: {}", reader.error().message);
    return;
  }
  std::string_view line;
  for (;;) {
    auto more = reader->Next(&line);
    if (!more || !*more) return;
    fn(line);
  }
}

}  // namespace

// ---- Subscription ----

Subscription::~Subscription() { Unsubscribe(); }

std::optional<Record> Subscription::Next(std::chrono::milliseconds timeout) {
  MutexLock lock(queue_->mu);
  if (!queue_->cv.WaitFor(queue_->mu, timeout,
                          [&]() REQUIRES(queue_->mu) { return !queue_->items.empty(); })) {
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
    MutexLock lock(queue_->mu);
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
  s->writer_ = std::make_unique<Writer>(static_cast<RecordSink&>(*s), EncoderThreads(),
                                        WriteQueueLimits{}, s->clock_);
  return s;
}

Store::Store(std::string dir, const Clock& clock)
    : dir_(std::move(dir)),
      requests_dir_(fs::Join(dir_, kRequestsDir)),
      clock_(clock),
      blobs_(fs::Join(dir_, kBlobsDir), clock) {}

Store::~Store() {
  Close();
  WriterLock lock(mu_);
  for (const auto& q : subs_) {
    MutexLock ql(q->mu);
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
  WriterLock lock(mu_);  // taken by no one else yet: for the analysis
  for (const auto& name : IndexFiles()) {
    readLines(fs::Join(dir_, name), kMaxIndexLine, [this](std::string_view line) {
      mu_.AssertHeld();  // loadIndex holds it
      auto r = ParseRecord(line);
      if (!r) return;
      noteSeenLocked(*r);
      addRecentLocked(*r);
    });
  }
}

void Store::loadTombstones() {
  WriterLock lock(mu_);  // taken by no one else yet: for the analysis
  readLines(fs::Join(dir_, kTombstoneFile), kMaxTombstoneLine, [this](std::string_view line) {
    mu_.AssertHeld();  // loadTombstones holds it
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

void Store::beginWork() { saving_.fetch_add(1); }

void Store::endWork() {
  // Close sets closing_ before it looks at the count under saving_mu_, so either it sees this
  // work gone or this sees it closing and wakes it.
  if (saving_.fetch_sub(1) == 1 && closing_.load()) {
    MutexLock lock(saving_mu_);
    saved_cv_.NotifyAll();
  }
}

// Counts a save from its start to its end, for Close to wait for.
class Store::SaveUnderWay {
 public:
  explicit SaveUnderWay(Store& s) : s_(s) { s_.beginWork(); }
  ~SaveUnderWay() { s_.endWork(); }
  SaveUnderWay(const SaveUnderWay&) = delete;
  SaveUnderWay& operator=(const SaveUnderWay&) = delete;

 private:
  Store& s_;
};

// Counted as a save is: Close waits for it, and it sees Close begun (Stopping) or Close sees it.
Store::MaintenanceRun::MaintenanceRun(Store& store) : store_(store) { store_.beginWork(); }

Store::MaintenanceRun::~MaintenanceRun() { store_.endWork(); }

Result<void> Store::Save(const Detail& d) {
  if (!ValidID(d.record.id)) {
    return Failf(Code::kInvalid, "store: invalid request id {}", text::Quote(d.record.id));
  }
  SaveUnderWay saving(*this);
  // Callers of the synchronous save are few (commands, tests): a buffer set per thread.
  thread_local internal::RecordEncoder enc;
  thread_local internal::EncodedRecord scratch;
  Result<void> written = writeDetail(d, enc, &scratch);
  std::string line = std::move(scratch.index_line);
  enc.Release(&scratch);  // a huge record's room is not kept for the thread's life
  ZUVO_TRY(written);
  Result<void> indexed = AppendIndex(indexPathFor(d.record), {std::move(line)});
  {
    WriterLock lock(mu_);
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
    MutexLock ql(q->mu);
    if (q->items.size() >= kSubscriberQueue) continue;  // a slow subscriber misses it
    q->items.push_back(r);
    q->cv.NotifyOne();
  }
}

Result<void> Store::Enqueue(Detail&& d, SaveOptions options) {
  // A save that waits for room is never dropped.
  if (auto queued = enqueue(std::move(d), std::move(options), true); !queued) {
    return Fail(queued.error());
  }
  return {};
}

Result<bool> Store::TryEnqueue(Detail&& d, SaveOptions options) {
  return enqueue(std::move(d), std::move(options), false);
}

Result<bool> Store::enqueue(Detail&& d, SaveOptions&& options, bool wait) {
  if (!ValidID(d.record.id)) {
    return Failf(Code::kInvalid, "store: invalid request id {}", text::Quote(d.record.id));
  }
  // The copy the newest records keep is made before the locks, and the record it pushes out is
  // freed after them, to keep both short.
  struct Shown {
    Record record;
    std::optional<Record> evicted;
  } shown{d.record, std::nullopt};
  // Under the writer's queue lock, so the newest records list them in queue order.
  auto publish = [this, &shown] {
    WriterLock lock(mu_);
    publishLocked(std::move(shown.record), &shown.evicted);
  };
  SaveUnderWay saving(*this);
  const size_t weight = HeldBytes(d);
  std::string index_path = indexPathFor(d.record);
  if (wait) {
    if (writer_->Enqueue(std::move(d), weight, std::move(index_path), publish,
                         std::move(options))) {
      return true;
    }
  } else {
    const Writer::Queued queued = writer_->TryEnqueue(std::move(d), weight, std::move(index_path),
                                                      publish, std::move(options));
    if (queued != Writer::Queued::kClosed) return queued == Writer::Queued::kQueued;
  }
  // Close has begun. Saved here once the writer has written and indexed everything queued, so
  // its line lands after theirs; Close waits for it.
  writer_->Close();
  Result<void> saved = Save(d);
  if (options.on_saved) {
    (*options.on_saved)(saved ? nullptr : &saved.error());
    return true;
  }
  ZUVO_TRY(saved);
  return true;
}

void Store::Flush() { writer_->Flush(); }

void Store::Close() {
  closing_.store(true);
  writer_->Close();
  MutexLock lock(saving_mu_);
  saved_cv_.Wait(saving_mu_, [this] { return saving_.load() == 0; });
}

Result<void> Store::writeDetail(const Detail& d, internal::RecordEncoder& enc,
                                internal::EncodedRecord* out) {
  ZUVO_TRY(enc.Encode(d, out));
  return WriteRecord(d, *out);
}

Result<void> Store::WriteRecord(const Detail& d, const internal::EncodedRecord& rec) {
  return blobs_.WriteRecord(rec.blobs, BlobStore::Refresh::kUnlessTouched, [&] {
    return fs::WriteNewFileAtomic(RecordPath(d.record.id), rec.file);
  });
}

void Store::RecordFailed(const Detail& d, const SaveOptions& options, const Error& err) {
  if (!options.on_saved) log::Printf("{}store: {}", options.log_prefix, err.message);
  WriterLock lock(mu_);
  std::erase_if(recent_, [&](const Record& x) { return x.id == d.record.id; });
}

// The one place the writer's append failures are logged, so the rate rule holds for them all.
void Store::IndexFailed(const Error& err) {
  if (indexFailureDue(err.message)) log::Printf("store: {}", err.message);
}

bool Store::indexFailureDue(const std::string& text) {
  const Clock::MonotonicTime now = clock_.Monotonic();
  MutexLock lock(failure_log_mu_);
  auto it = failure_logged_.find(text);
  if (it != failure_logged_.end()) {
    if (now - it->second < kIndexFailureLogEvery) return false;
    it->second = now;
    return true;
  }
  if (failure_logged_.size() >= kIndexFailureTexts) failure_logged_.clear();
  failure_logged_.emplace(text, now);
  return true;
}

std::string Store::indexPathFor(const Record& r) const {
  Time t = r.time.IsZero() ? clock_.Now() : r.time;
  return fs::Join(dir_, IndexName(t));
}

Result<void> Store::AppendIndex(const std::string& path, const std::vector<std::string>& lines) {
  // The index file's own flock (shared with the storage commands' rewrites) orders us against
  // other processes; idx_ against this one.
  MutexLock lock(idx_);
  return index_.Append(path, lines);
}

Result<Detail> Store::decodeRecord(const std::string& path) const {
  ZUVO_ASSIGN_OR_RETURN(std::string doc, internal::GunzipFile(path));
  return internal::DecodeRecordDocument(
      std::move(doc), [this](const std::string& hash) { return blobs_.Get(hash); });
}

Result<Detail> Store::Get(std::string_view id, std::optional<PurgedError>* purged) const {
  if (!ValidID(id)) return Fail(notExist());
  writer_->WaitWritten(id);
  auto d = decodeRecord(RecordPath(id));
  if (d || !d.error().Is(Code::kNotFound)) return d;
  auto legacy = fs::ReadFile(LegacyPath(id));
  if (legacy) return ParseDetail(*legacy);
  if (!legacy.error().Is(Code::kNotFound)) return Fail(legacy.error());
  std::optional<PurgedError> p;
  {
    ReaderLock lock(mu_);
    if (auto it = purged_.find(id); it != purged_.end()) p = PurgedError{it->second};
  }
  if (!p) return Fail(notExist());
  Error err = p->ToError();
  if (purged) *purged = std::move(p);
  return Fail(std::move(err));
}

std::vector<Record> Store::Recent() const {
  ReaderLock lock(mu_);
  ZUVO_CHECK(recent_.size() <= kRecentMax);  // every path that adds trims to the bound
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
    if (!reader) {
      // A name that holds no file fails the scan, as its first read would; a file gone since
      // the listing is skipped.
      if (fs::NotRegular(reader.error())) return Fail(reader.error().Wrap(name));
      continue;
    }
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
  auto q = std::make_shared<Subscription::Queue>(this);
  {
    WriterLock lock(mu_);
    subs_.push_back(q);
  }
  return std::unique_ptr<Subscription>(new Subscription(std::move(q)));
}

void Store::unsubscribe(const Subscription::Queue* q) {
  WriterLock lock(mu_);
  std::erase_if(subs_, [q](const auto& s) { return s.get() == q; });
}

bool Store::Purged(std::string_view id) const {
  ReaderLock lock(mu_);
  return purged_.find(id) != purged_.end();
}

std::map<std::string, Time> Store::LastSeen() const {
  ReaderLock lock(mu_);
  return last_seen_;
}

size_t Store::ForgetConversations(const std::vector<std::string>& ids) {
  WriterLock lock(mu_);
  size_t n = 0;
  for (const auto& id : ids) n += last_seen_.erase(id);
  return n;
}

size_t Store::ExpireConversations(const std::vector<std::string>& ids, const Time& cutoff) {
  WriterLock lock(mu_);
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
  WriterLock lock(mu_);
  return std::erase_if(purged_, [&](const auto& e) { return drop(e.second); });
}

size_t Store::TombstoneCount() const {
  ReaderLock lock(mu_);
  return purged_.size();
}

void Store::UpdateRecent(const std::function<void(Record&)>& update) {
  WriterLock lock(mu_);
  for (auto& r : recent_) update(r);
}

std::map<std::string, Tombstone> Store::Tombstones() const {
  ReaderLock lock(mu_);
  return std::map<std::string, Tombstone>(purged_.begin(), purged_.end());
}

void Store::AddTombstones(const std::vector<Tombstone>& tombstones) {
  WriterLock lock(mu_);
  for (const auto& t : tombstones) purged_.insert_or_assign(t.id, t);
}

void Store::Adopt(std::vector<Record> records) {
  WriterLock lock(mu_);
  for (auto& r : records) {
    noteSeenLocked(r);
    auto at = std::upper_bound(recent_.begin(), recent_.end(), r.time,
                               [](const Time& t, const Record& x) { return t < x.time; });
    recent_.insert(at, std::move(r));
  }
  while (recent_.size() > kRecentMax) recent_.pop_front();
}

void Store::DropRecent(const std::function<bool(const Record&)>& drop) {
  WriterLock lock(mu_);
  std::erase_if(recent_, drop);
}

Result<void> Store::WriteTombstones() const {
  std::vector<Tombstone> all;
  {
    ReaderLock lock(mu_);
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

// The repair's and the backfill's ways to the index lock, which no one outside takes.
Result<void> Store::AppendToIndex(const std::string& path, const std::vector<std::string>& lines) {
  return AppendIndex(path, lines);
}

Result<int64_t> Store::RewriteIndex(const std::string& name, const LineRewrite& rewrite,
                                    bool dry_run) {
  MutexLock lock(idx_);
  return RewriteIndexFile(fs::Join(dir_, name), rewrite, dry_run);
}

}  // namespace zuvo::store
