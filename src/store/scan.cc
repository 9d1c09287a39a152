#include "store/scan.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "store/record_file.h"

namespace zuvo::store::internal {
namespace {

constexpr std::string_view kRecordSuffix = ".json.gz";
constexpr std::string_view kLegacySuffix = ".json";
constexpr size_t kHashLen = 64;
// Heads are read by a few threads, a batch at a time, so the references of only one batch are
// held as text at once.
constexpr size_t kHeadBatch = 1024;
constexpr unsigned kHeadThreads = 4;

bool validHash(std::string_view h) {
  return h.size() == kHashLen && std::all_of(h.begin(), h.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

void readHeads(std::vector<RecInfo>& recs, BlobTable* blobs) {
  std::vector<size_t> todo;
  for (size_t i = 0; i < recs.size(); ++i) {
    if (!recs[i].legacy) todo.push_back(i);
  }
  unsigned threads = std::max(1u, std::min(kHeadThreads, std::thread::hardware_concurrency()));
  std::vector<Result<Head>> heads;
  for (size_t start = 0; start < todo.size(); start += kHeadBatch) {
    size_t n = std::min(kHeadBatch, todo.size() - start);
    heads.assign(n, Result<Head>(Head{}));
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t k; (k = next.fetch_add(1)) < n;) heads[k] = ReadHead(recs[todo[start + k]].path);
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads && t < n; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    for (size_t k = 0; k < n; ++k) {
      RecInfo& r = recs[todo[start + k]];
      if (!heads[k]) {
        r.head_err = heads[k].error();
        continue;
      }
      Head& h = *heads[k];
      r.refs.reserve(h.refs.size());
      for (const auto& ref : h.refs) r.refs.push_back(blobs->Intern(ref));
      r.ref_sizes = std::move(h.ref_sizes);
      r.raw_bytes = h.raw_bytes;
    }
  }
}

}  // namespace

uint32_t BlobTable::Intern(const std::string& hash) {
  auto [it, inserted] = ids_.try_emplace(hash, static_cast<uint32_t>(blobs_.size()));
  if (inserted) {
    hashes_.push_back(&it->first);
    blobs_.emplace_back();
  }
  return it->second;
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

Result<std::vector<RecInfo>> ScanRecords(const Store& store, BlobTable* blobs) {
  const std::string dir = fs::Join(store.Dir(), "requests");
  ZUVO_ASSIGN_OR_RETURN(auto entries, fs::ListDir(dir));
  std::vector<RecInfo> recs;
  std::unordered_map<std::string, size_t> by_id;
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
    std::string path = fs::Join(dir, e.name);
    auto info = fs::Stat(path);
    if (!info || info->is_dir()) continue;
    std::string id(name);
    auto [it, inserted] = by_id.try_emplace(id, recs.size());
    if (inserted) {
      RecInfo r;
      r.id = id;
      r.path = path;
      r.legacy = legacy;
      r.size = info->size;
      r.time = IDTime(id).value_or(TimeOf(info->mtime).UTC());
      recs.push_back(std::move(r));
      continue;
    }
    // Both files exist: one request, read through its record file.
    RecInfo& r = recs[it->second];
    r.size += info->size;
    if (legacy) {
      if (!IDTime(id)) r.time = TimeOf(info->mtime).UTC();
    } else {
      r.path = path;
      r.legacy = false;
    }
  }
  readHeads(recs, blobs);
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
  for (const auto& sub : *subs) {
    std::string sub_path = fs::Join(dir, sub.name);
    auto entries = fs::ListDir(sub_path);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (e.is_dir()) continue;
      std::string_view name = e.name;
      if (name.ends_with(".gz")) name.remove_suffix(3);
      if (!validHash(name)) continue;
      std::string path = fs::Join(sub_path, e.name);
      auto info = fs::Stat(path);
      if (!info || info->is_dir()) continue;
      BlobTable::Blob& b = blobs->At(blobs->Intern(std::string(name)));
      b.found = true;
      b.path = std::move(path);
      b.size = info->size;
      b.mtime = info->mtime;
    }
  }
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
  for (std::string_view sub : {"requests", "blobs"}) {
    (void)fs::Walk(fs::Join(store.Dir(), sub), [&](const std::string& path, const fs::FileInfo& i) {
      if (!i.is_dir() && i.name.starts_with(fs::kTempPrefix)) {
        out.push_back(TempInfo{path, i.size, i.mtime});
      }
      return fs::WalkStep::kContinue;
    });
  }
  return out;
}

}  // namespace zuvo::store::internal
