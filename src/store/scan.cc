#include "store/scan.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "store/record_file.h"

namespace zuvo::store::internal {
namespace {

constexpr std::string_view kRecordSuffix = ".json.gz";
constexpr std::string_view kLegacySuffix = ".json";
constexpr size_t kHashLen = 64;
// Heads are read by a few threads (the scan waits on the file system, not the CPU). The threads
// live for the whole scan: short-lived threads would each get an allocator arena of their own.
constexpr unsigned kHeadThreads = 3;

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

void readHeads(const Store& store, std::vector<RecInfo>& recs, BlobTable* blobs) {
  std::vector<size_t> todo;
  for (size_t i = 0; i < recs.size(); ++i) {
    if (!recs[i].legacy) todo.push_back(i);
  }
  std::mutex table_mu;  // guards *blobs
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t k; (k = next.fetch_add(1)) < todo.size();) {
      RecInfo& r = recs[todo[k]];  // each element is one thread's alone
      auto head = ReadHead(store.RecordPath(r.id));
      if (!head) {
        r.head_err = std::make_unique<Error>(head.error());
        continue;
      }
      r.ref_sizes = std::move(head->ref_sizes);
      r.raw_bytes = head->raw_bytes;
      r.refs.reserve(head->refs.size());
      std::lock_guard lock(table_mu);
      for (const auto& ref : head->refs) r.refs.push_back(blobs->Intern(ref));
    }
  };
  runThreads(work, todo.size());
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

Result<std::vector<RecInfo>> ScanRecords(const Store& store, BlobTable* blobs) {
  const std::string dir = fs::Join(store.Dir(), "requests");
  std::vector<RecInfo> recs;
  {
    ZUVO_ASSIGN_OR_RETURN(auto entries, fs::ListDir(dir));
    for (const auto& e : entries) {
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
      auto info = fs::Stat(fs::Join(dir, e.name));
      if (!info || info->is_dir()) continue;
      RecInfo r;
      r.id = std::string(name);
      r.legacy = legacy;
      r.size = info->size;
      r.time = IDTime(r.id).value_or(TimeOf(info->mtime).UTC());
      recs.push_back(std::move(r));
    }
  }
  // Both files of one id: one request, read through its record file, with the sizes added and
  // (for an id without a time) the legacy file's time.
  std::stable_sort(recs.begin(), recs.end(), [](const RecInfo& a, const RecInfo& b) {
    if (a.id != b.id) return a.id < b.id;
    return a.legacy > b.legacy;  // the legacy file first
  });
  size_t out = 0;
  for (size_t i = 0; i < recs.size(); ++i) {
    if (out > 0 && recs[out - 1].id == recs[i].id) {
      recs[out - 1].size += recs[i].size;
      recs[out - 1].legacy = false;
      continue;
    }
    if (out != i) recs[out] = std::move(recs[i]);
    ++out;
  }
  recs.resize(out);
  recs.shrink_to_fit();
  readHeads(store, recs, blobs);
  std::stable_sort(recs.begin(), recs.end(), [](const RecInfo& a, const RecInfo& b) {
    if (a.time != b.time) return a.time < b.time;
    return a.id < b.id;
  });
  return recs;
}

void ScanBlobs(const Store& store, BlobTable* blobs) {
  const std::string dir = fs::Join(store.Dir(), "blobs");
  auto subs = fs::ListDir(dir);
  if (!subs) return;
  // The subdirectories are listed and their files stat'ed by the scan threads, one
  // subdirectory at a time; the table takes the results under its lock.
  std::mutex table_mu;  // guards *blobs
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t k; (k = next.fetch_add(1)) < subs->size();) {
      std::string sub_path = fs::Join(dir, (*subs)[k].name);
      auto entries = fs::ListDir(sub_path);
      if (!entries) continue;
      struct Found {
        std::string_view hash;
        bool gz;
        fs::FileInfo info;
      };
      std::vector<Found> found;
      for (const auto& e : *entries) {
        if (e.is_dir()) continue;
        std::string_view name = e.name;
        const bool gz = name.ends_with(".gz");
        if (gz) name.remove_suffix(3);
        if (!validHash(name)) continue;
        auto info = fs::Stat(fs::Join(sub_path, e.name));
        if (!info || info->is_dir()) continue;
        found.push_back(Found{name, gz, std::move(*info)});
      }
      std::lock_guard lock(table_mu);
      const uint32_t dir_id = blobs->AddDir(sub_path);
      for (const auto& f : found) {
        BlobTable::Blob& b = blobs->At(blobs->Intern(f.hash));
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

namespace {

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

}  // namespace

std::vector<TempInfo> ScanTemp(const Store& store) {
  std::vector<TempInfo> out;
  for (std::string_view sub : {"requests", "blobs"}) findTemp(fs::Join(store.Dir(), sub), &out);
  return out;
}

}  // namespace zuvo::store::internal
