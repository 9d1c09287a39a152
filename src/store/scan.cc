#include "store/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/mutex.h"
#include "store/record_file.h"

namespace zuvo::store::internal {
namespace {

constexpr std::string_view kRecordSuffix = ".json.gz";
constexpr std::string_view kLegacySuffix = ".json";
constexpr size_t kHashLen = 64;
// Heads are read by a few threads (each file costs a few system calls and a small inflate). The
// threads live for the whole scan: short-lived threads would each get an allocator arena of
// their own.
constexpr unsigned kHeadThreads = 4;
// Hash text a scan thread gathers before it takes the blob table's lock.
constexpr size_t kInternBatchBytes = 64 << 10;

bool validHash(std::string_view h) {
  return h.size() == kHashLen && std::all_of(h.begin(), h.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Runs `work` on the scan threads (this one included) until it returns; `items` caps the
// number of threads.
template <typename Work>
void runThreads(Work& work, size_t items) {
  unsigned threads = std::max(1u, std::min(kHeadThreads, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads && t < items; ++t) pool.emplace_back([&work] { work(); });
  work();
  for (auto& t : pool) t.join();
}

// Directory entries carry their type, so only the temporary files need a stat.
void findTemp(const std::string& dir, std::vector<TempInfo>* out) {
  auto entries = fs::ListDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string path = fs::Join(dir, e.name);
    if (e.is_dir()) {
      findTemp(path, out);
    } else if (e.name.starts_with(fs::kTempPrefix)) {
      auto info = fs::Lstat(path);
      if (info && !info->is_dir()) out->push_back(TempInfo{path, info->size, info->mtime});
    }
  }
}

// What findTemp would make of one entry of `dir`.
void noteTemp(const std::string& dir, const fs::DirEntry& e, std::vector<TempInfo>* out) {
  if (e.is_dir()) {
    findTemp(fs::Join(dir, e.name), out);
  } else if (e.name.starts_with(fs::kTempPrefix)) {
    std::string path = fs::Join(dir, e.name);
    auto info = fs::Lstat(path);
    if (info && !info->is_dir()) out->push_back(TempInfo{std::move(path), info->size, info->mtime});
  }
}

// What the scan threads fill together, under its lock: the blob table, and the temporary files
// found, if they are looked for.
struct SharedOut {
  explicit SharedOut(BlobTable* b, std::vector<TempInfo>* t = nullptr) : blobs(b), temps(t) {}
  Mutex mu;
  BlobTable* const blobs PT_GUARDED_BY(mu);
  std::vector<TempInfo>* const temps PT_GUARDED_BY(mu);
};

// One name the listing found, and what reading it gave.
struct Found {
  std::string id;
  bool legacy = false;
  bool gone = false;  // no file information (or a directory): not a request
  int64_t size = 0;
  fs::TimePoint mtime;
};

// Reads every record file's head and every file's information, spread over the scan threads
// (each with a HeadScanner of its own). A record file that cannot be opened is looked at as
// before: stat, then ReadHead for its error.
void readAll(const Store& store, std::vector<Found>& found, std::vector<RecInfo>& recs,
             BlobTable* blobs) {
  // Paths are the directory's and the listed name (which holds no "/"): no cleaning needed.
  const std::string dir = fs::Join(store.Dir(), "requests");
  const std::string prefix = dir + "/";
  // Files are opened relative to the directory, which spares a path walk per file.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct CloseDir {
    int fd;
    ~CloseDir() {
      if (fd >= 0) ::close(fd);
    }
  } close_dir{dfd};
  SharedOut shared(blobs);
  std::atomic<size_t> next{0};
  auto work = [&] {
    HeadScanner scanner;
    Head head;
    std::optional<Error> err;
    // Hashes are entered into the shared table a batch at a time, so the threads seldom meet
    // at its lock.
    struct Pending {
      std::string text;
      std::vector<uint32_t> lengths;
      std::vector<size_t> records;  // whose refs, in order
      void Add(std::string_view h) {
        text += h;
        lengths.push_back(static_cast<uint32_t>(h.size()));
      }
    } pending;
    auto intern = [&] {
      if (pending.records.empty()) return;
      MutexLock lock(shared.mu);
      size_t at = 0, n = 0;
      for (size_t k : pending.records) {
        for (uint32_t& ref : recs[k].refs) {
          ref = shared.blobs->Intern(std::string_view(pending.text).substr(at, pending.lengths[n]));
          at += pending.lengths[n++];
        }
      }
      pending.text.clear();
      pending.lengths.clear();
      pending.records.clear();
    };
    for (size_t k; (k = next.fetch_add(1)) < found.size();) {
      Found& f = found[k];  // each element is one thread's alone
      RecInfo& r = recs[k];
      if (f.legacy) {
        auto info = fs::Stat(prefix + f.id + std::string(kLegacySuffix));
        if (!info || info->is_dir()) {
          f.gone = true;
          continue;
        }
        f.size = info->size;
        f.mtime = info->mtime;
        continue;
      }
      std::string name = f.id + std::string(kRecordSuffix);
      const std::string path = prefix + name;
      HeadScanner::FileFacts facts;
      auto outcome = scanner.Read(path, dfd, name, &head, &facts, &err);
      if (outcome == HeadScanner::Outcome::kUnopened) {
        auto info = fs::Stat(path);
        if (!info || info->is_dir()) {
          f.gone = true;
          continue;
        }
        facts = HeadScanner::FileFacts{info->size, info->mtime};
        auto h = ReadHead(path);
        if (h) {
          head = std::move(*h);
          outcome = HeadScanner::Outcome::kHead;
        } else {
          err = std::move(h.error());
          outcome = HeadScanner::Outcome::kFailed;
        }
      }
      if (outcome == HeadScanner::Outcome::kDirectory) {
        f.gone = true;
        continue;
      }
      f.size = facts.size;
      f.mtime = facts.mtime;
      if (outcome == HeadScanner::Outcome::kFailed) {
        r.head_err = std::make_unique<Error>(std::move(*err));
        continue;
      }
      r.ref_sizes.assign(head.ref_sizes.begin(), head.ref_sizes.end());
      r.raw_bytes = head.raw_bytes;
      r.refs.resize(head.refs.size());
      if (head.refs.empty()) continue;
      for (const auto& h : head.refs) pending.Add(h);
      pending.records.push_back(k);
      if (pending.text.size() >= kInternBatchBytes) intern();
    }
    intern();
  };
  runThreads(work, found.size());
}

}  // namespace

uint32_t BlobTable::Intern(std::string_view hash) {
  if (auto it = ids_.find(hash); it != ids_.end()) return it->second;
  auto& slot = hashes_.emplace_back();
  std::fill(slot.begin(), slot.end(), '0');
  std::copy_n(hash.data(), std::min<size_t>(hash.size(), slot.size()), slot.begin());
  const uint32_t id = static_cast<uint32_t>(blobs_.size());
  ids_.emplace(std::string_view(slot.data(), std::min<size_t>(hash.size(), slot.size())), id);
  blobs_.emplace_back();
  return id;
}

std::string BlobTable::Path(uint32_t id) const {
  const Blob& b = blobs_[id];
  return fs::Join(dirs_[b.dir], std::string(Hash(id)) + (b.gz ? ".gz" : ""));
}

uint32_t BlobTable::AddDir(std::string path) {
  dirs_.push_back(std::move(path));
  return static_cast<uint32_t>(dirs_.size() - 1);
}

Time TimeOf(fs::TimePoint t) {
  return Time::FromUnixNano(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

std::optional<Time> IDTime(std::string_view id) {
  if (id.size() < 15) return std::nullopt;
  auto t = ParseIDTimeUTC(id.substr(0, 15));
  if (!t) return std::nullopt;
  return *t;
}

std::string RecPath(const Store& store, const RecInfo& r) {
  return r.legacy ? store.LegacyPath(r.id) : store.RecordPath(r.id);
}

Result<std::vector<RecInfo>> ScanRecords(const Store& store, BlobTable* blobs,
                                         std::vector<TempInfo>* temps) {
  const std::string dir = fs::Join(store.Dir(), "requests");
  std::vector<Found> found;
  {
    // Unsorted: the requests are put in time order below anyway.
    ZUVO_ASSIGN_OR_RETURN(auto entries, fs::ListDirUnsorted(dir));
    found.reserve(entries.size());
    for (auto& e : entries) {
      if (temps) noteTemp(dir, e, temps);
      if (e.is_dir() || e.name.starts_with(".")) continue;
      std::string_view name = e.name;
      bool legacy;
      if (name.ends_with(kRecordSuffix)) {
        name.remove_suffix(kRecordSuffix.size());
        legacy = false;
      } else if (name.ends_with(kLegacySuffix)) {
        name.remove_suffix(kLegacySuffix.size());
        legacy = true;
      } else {
        continue;
      }
      Found f;
      f.id = std::string(name);
      f.legacy = legacy;
      found.push_back(std::move(f));
    }
  }
  std::vector<RecInfo> recs(found.size());
  readAll(store, found, recs, blobs);
  size_t kept = 0;
  for (size_t i = 0; i < found.size(); ++i) {
    if (found[i].gone) continue;
    RecInfo& r = recs[i];
    r.id = std::move(found[i].id);
    r.legacy = found[i].legacy;
    r.size = found[i].size;
    r.time = IDTime(r.id).value_or(TimeOf(found[i].mtime).UTC());
    if (kept != i) recs[kept] = std::move(r);
    ++kept;
  }
  recs.resize(kept);
  const bool any_legacy =
      std::any_of(found.begin(), found.end(), [](const Found& f) { return f.legacy && !f.gone; });
  found.clear();
  found.shrink_to_fit();
  // Both files of one id: one request, read through its record file, with the sizes added and
  // (for an id without a time) the legacy file's time.
  if (any_legacy) {
    std::stable_sort(recs.begin(), recs.end(), [](const RecInfo& a, const RecInfo& b) {
      if (a.id != b.id) return a.id < b.id;
      return a.legacy > b.legacy;  // the legacy file first
    });
    size_t out = 0;
    for (size_t i = 0; i < recs.size(); ++i) {
      if (out > 0 && recs[out - 1].id == recs[i].id) {
        RecInfo& both = recs[out - 1];
        both.size += recs[i].size;
        both.legacy = false;
        both.refs = std::move(recs[i].refs);
        both.ref_sizes = std::move(recs[i].ref_sizes);
        both.raw_bytes = recs[i].raw_bytes;
        both.head_err = std::move(recs[i].head_err);
        continue;
      }
      if (out != i) recs[out] = std::move(recs[i]);
      ++out;
    }
    recs.resize(out);
  }
  // Oldest first, equal times by id. Ids are distinct now, so the order is total: the entries
  // are sorted by position and moved once, not moved at every step of the sort.
  std::vector<uint32_t> order(recs.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (recs[a].time != recs[b].time) return recs[a].time < recs[b].time;
    return recs[a].id < recs[b].id;
  });
  std::vector<RecInfo> sorted;
  sorted.reserve(recs.size());
  for (uint32_t i : order) sorted.push_back(std::move(recs[i]));
  return sorted;
}

void ScanBlobs(const Store& store, BlobTable* blobs, std::vector<TempInfo>* temps) {
  const std::string& dir = store.Blobs().Dir();
  auto subs = fs::ListDir(dir);
  if (!subs) return;
  if (temps) {
    for (const auto& e : *subs) {
      if (!e.is_dir()) noteTemp(dir, e, temps);
    }
  }
  // The subdirectories are listed and their files stat'ed by the scan threads, one
  // subdirectory at a time; the table takes the results under its lock.
  SharedOut shared(blobs, temps);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t k; (k = next.fetch_add(1)) < subs->size();) {
      std::string sub_path = fs::Join(dir, (*subs)[k].name);
      auto entries = fs::ListDir(sub_path);
      if (!entries) continue;
      // The temporary files below a subdirectory (not below a link to one, which the walk for
      // them does not follow).
      std::vector<TempInfo> sub_temps;
      const bool find_temps = temps && (*subs)[k].is_dir();
      // Each file's information relative to its directory, which spares a path walk per blob.
      const int dfd = ::open(sub_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      struct CloseDir {
        int fd;
        ~CloseDir() {
          if (fd >= 0) ::close(fd);
        }
      } close_dir{dfd};
      struct BlobFound {
        std::string_view hash;
        bool gz;
        fs::FileInfo info;
      };
      std::vector<BlobFound> found;
      for (const auto& e : *entries) {
        if (find_temps) noteTemp(sub_path, e, &sub_temps);
        if (e.is_dir()) continue;
        std::string_view name = e.name;
        const bool gz = name.ends_with(".gz");
        if (gz) name.remove_suffix(3);
        if (!validHash(name)) continue;
        fs::FileInfo info;
        if (dfd >= 0) {
          struct stat st {};
          if (::fstatat(dfd, e.name.c_str(), &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
          info.size = static_cast<int64_t>(st.st_size);
          info.mtime = fs::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) +
                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec));
        } else {
          auto stat = fs::Stat(fs::Join(sub_path, e.name));
          if (!stat || stat->is_dir()) continue;
          info = std::move(*stat);
        }
        found.push_back(BlobFound{name, gz, std::move(info)});
      }
      MutexLock lock(shared.mu);
      if (find_temps) shared.temps->insert(shared.temps->end(), sub_temps.begin(), sub_temps.end());
      const uint32_t dir_id = shared.blobs->AddDir(sub_path);
      for (const auto& f : found) {
        BlobTable::Blob& b = shared.blobs->At(shared.blobs->Intern(f.hash));
        b.found = true;
        b.gz = f.gz;
        b.dir = dir_id;
        b.size = f.info.size;
        b.mtime = f.info.mtime;
      }
    }
  };
  runThreads(work, subs->size());
}

std::vector<IndexInfo> ScanIndex(const Store& store) {
  std::vector<IndexInfo> out;
  for (const auto& name : store.IndexFiles()) {
    auto info = fs::Stat(fs::Join(store.Dir(), name));
    if (!info) continue;
    IndexInfo x;
    x.name = name;
    x.size = info->size;
    if (auto month = Store::IndexMonth(name)) {
      CivilTime c = month->Civil();
      c.month += 1;
      if (c.month > 12) {
        c.month = 1;
        c.year += 1;
      }
      x.end = Time::FromCivil(c);
    } else {
      x.end = TimeOf(info->mtime);
    }
    out.push_back(std::move(x));
  }
  return out;
}

std::vector<TempInfo> ScanTemp(const Store& store) {
  std::vector<TempInfo> out;
  for (std::string_view sub : {"requests", "blobs"}) findTemp(fs::Join(store.Dir(), sub), &out);
  return out;
}

}  // namespace zuvo::store::internal
