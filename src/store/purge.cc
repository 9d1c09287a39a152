// The retention purge and the size texts of its reports.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/fs.h"
#include "store/index_lock.h"
#include "store/maintenance.h"
#include "store/scan.h"

namespace zuvo::store {
namespace {

using internal::BlobTable;
using internal::RecInfo;

constexpr std::string_view kOverLimitWarning =
    "still over max_total_bytes: what is left is pinned by active conversations (or is index)";

fs::TimePoint timePoint(const Time& t) {
  return fs::TimePoint(std::chrono::nanoseconds(t.UnixNano()));
}

void writeTime(json::Writer& w, const Time& t) { w.String(FormatRFC3339Nano(t)); }

void writeStrings(json::Writer& w, const std::vector<std::string>& v) {
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

// The bookkeeping of one purge: blob reference counts and the running total.
struct Ledger {
  BlobTable& blobs;
  std::vector<int64_t> counts;
  int64_t total = 0;

  void release(const RecInfo& r) {
    total -= r.size;
    for (uint32_t ref : r.refs) {
      if (--counts[ref] == 0) total -= blobs.At(ref).found ? blobs.At(ref).size : 0;
    }
  }
};

void mark(PurgeReport* rep, const RecInfo& r, std::string_view reason) {
  ++rep->details_deleted;
  (reason == "age" ? rep->details_by_age : rep->details_by_size) += 1;
  rep->detail_bytes += r.size;
  if (rep->details.size() < kReportDetailsMax) {
    rep->details.push_back(DeletedDetail{r.id, r.time, std::string(reason), r.size});
  }
}

void keepFirst(Result<void>* first, const Result<void>& r) {
  if (*first && !r && !r.error().Is(Code::kNotFound)) *first = r;
}

}  // namespace

std::string FormatBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n);
  int unit = -1;
  while (v >= 1024 && unit < 3) {
    v /= 1024;
    ++unit;
  }
  std::string s = fmt::format("{:.1f}", v);
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s + " " + kUnits[unit];
}

int64_t DirBytes(const std::string& path) {
  int64_t total = 0;
  (void)fs::Walk(path, [&](const std::string&, const fs::FileInfo& info) {
    if (!info.is_dir()) total += info.size;
    return fs::WalkStep::kContinue;
  });
  return total;
}

void Write(json::Writer& w, const PurgeReport& r) {
  w.BeginObject();
  w.Key("dry_run");
  w.Bool(r.dry_run);
  w.Key("details");
  w.BeginArray();
  for (const auto& d : r.details) {
    w.BeginObject();
    w.Key("id");
    w.String(d.id);
    w.Key("time");
    writeTime(w, d.time);
    w.Key("reason");
    w.String(d.reason);
    w.Key("bytes");
    w.Int(d.bytes);
    w.EndObject();
  }
  w.EndArray();
  auto num = [&](std::string_view k, int64_t v) {
    w.Key(k);
    w.Int(v);
  };
  num("details_deleted", r.details_deleted);
  num("details_by_age", r.details_by_age);
  num("details_by_size", r.details_by_size);
  num("detail_bytes", r.detail_bytes);
  num("pinned_kept", r.pinned_kept);
  num("blobs_deleted", r.blobs_deleted);
  num("blob_bytes", r.blob_bytes);
  num("blobs_pending", r.blobs_pending);
  w.Key("index_files_deleted");
  writeStrings(w, r.index_files_deleted);
  num("index_bytes", r.index_bytes);
  num("temp_files_deleted", r.temp_files_deleted);
  num("total_bytes_before", r.total_bytes_before);
  num("total_bytes_after", r.total_bytes_after);
  w.Key("over_limit");
  w.Bool(r.over_limit);
  if (!r.warnings.empty()) {
    w.Key("warnings");
    writeStrings(w, r.warnings);
  }
  w.EndObject();
}

Result<void> Purge(Store& store, const PurgeOptions& opt, PurgeReport* rep) {
  *rep = PurgeReport{};
  rep->dry_run = opt.dry_run;
  const Settings& set = opt.settings;

  BlobTable blobs;
  // The temporary files are found by the same listings.
  std::vector<internal::TempInfo> found_temps;
  ZUVO_ASSIGN_OR_RETURN(std::vector<RecInfo> recs,
                        internal::ScanRecords(store, &blobs, &found_temps));
  internal::ScanBlobs(store, &blobs, &found_temps);
  std::vector<internal::IndexInfo> index = internal::ScanIndex(store);

  Ledger led{blobs, std::vector<int64_t>(blobs.size(), 0), 0};
  bool head_error = false;
  for (const auto& r : recs) {
    if (r.head_err) {
      rep->warnings.push_back(
          fmt::format("record {}: {}; no blob is deleted this run", r.id, r.head_err->message));
      head_error = true;
    }
    for (uint32_t ref : r.refs) ++led.counts[ref];
    led.total += r.size;
  }
  for (size_t i = 0; i < blobs.size(); ++i) {
    if (blobs.At(i).found) led.total += blobs.At(i).size;
  }
  for (const auto& x : index) led.total += x.size;
  rep->total_bytes_before = led.total;

  enum Mark : uint8_t { kKept, kByAge, kBySize };
  std::vector<uint8_t> marked(recs.size(), kKept);
  auto pinned = [&](const RecInfo& r) { return opt.pinned.find(r.id) != opt.pinned.end(); };

  if (set.detail_max_age.ns > 0) {
    Time cutoff = opt.now.Add(-set.detail_max_age.ns);
    for (size_t i = 0; i < recs.size() && recs[i].time.Before(cutoff); ++i) {
      if (pinned(recs[i])) {
        ++rep->pinned_kept;
        continue;
      }
      marked[i] = kByAge;
      mark(rep, recs[i], "age");
      led.release(recs[i]);
    }
  }

  std::vector<std::string> index_marked;
  if (set.summary_max_age.ns > 0) {
    Time cutoff = opt.now.Add(-set.summary_max_age.ns);
    const std::string current = Store::IndexName(opt.now);
    for (const auto& x : index) {
      if (!x.end.Before(cutoff) || x.name == current) continue;
      index_marked.push_back(x.name);
      rep->index_files_deleted.push_back(x.name);
      rep->index_bytes += x.size;
      led.total -= x.size;
    }
  }

  if (set.max_total_bytes > 0 && led.total > set.max_total_bytes) {
    for (size_t i = 0; i < recs.size() && led.total > set.max_total_bytes; ++i) {
      if (marked[i] || pinned(recs[i])) continue;
      marked[i] = kBySize;
      mark(rep, recs[i], "size");
      led.release(recs[i]);
    }
    rep->over_limit = led.total > set.max_total_bytes;
    if (rep->over_limit) rep->warnings.emplace_back(kOverLimitWarning);
  }

  const fs::TimePoint grace_cutoff = timePoint(opt.now.Add(-opt.grace_ns));
  std::vector<uint32_t> blob_candidates;
  if (!head_error) {
    for (size_t i = 0; i < blobs.size(); ++i) {
      const auto& b = blobs.At(i);
      if (!b.found || led.counts[i] >= 1) continue;
      if (b.mtime < grace_cutoff) {
        blob_candidates.push_back(static_cast<uint32_t>(i));
      } else {
        ++rep->blobs_pending;
      }
    }
    std::sort(blob_candidates.begin(), blob_candidates.end(),
              [&](uint32_t a, uint32_t b) { return blobs.Hash(a) < blobs.Hash(b); });
  }
  const fs::TimePoint temp_cutoff =
      opt.temp_grace_ns < 0 ? grace_cutoff : timePoint(opt.now.Add(-opt.temp_grace_ns));
  std::vector<internal::TempInfo> temps;
  for (auto& t : found_temps) {
    if (t.mtime < temp_cutoff) temps.push_back(std::move(t));
  }
  rep->total_bytes_after = led.total;

  if (opt.dry_run) {
    rep->blobs_deleted = static_cast<int64_t>(blob_candidates.size());
    for (uint32_t b : blob_candidates) rep->blob_bytes += blobs.At(b).size;
    rep->temp_files_deleted = static_cast<int64_t>(temps.size());
    return {};
  }

  // From here on no record or blob is written until the purge returns.
  WriterLock gc(store.BlobLock());
  const Time at = store.clock().Now().UTC();
  std::vector<Tombstone> stones;
  for (size_t i = 0; i < recs.size(); ++i) {
    if (!marked[i]) continue;
    std::string reason = marked[i] == kByAge ? set.detail_max_age.String() + " (detail_max_age)"
                                             : "the log reached max_total_bytes (" +
                                                   FormatBytes(set.max_total_bytes) + ")";
    stones.push_back(Tombstone{recs[i].id, recs[i].time, at, std::move(reason)});
  }
  // Tombstones first: a lookup between here and the removal still finds the file.
  store.AddTombstones(stones);

  Result<void> first;
  const int64_t total_steps =
      static_cast<int64_t>(stones.size() + blob_candidates.size() + temps.size());
  int64_t done = 0;
  int64_t freed = 0;
  auto step = [&](int64_t bytes) {
    ++done;
    freed += bytes;
    if (opt.progress && (done % 1000 == 0 || done == total_steps)) {
      opt.progress(done, total_steps, freed);
    }
  };
  for (size_t i = 0; i < recs.size(); ++i) {
    if (!marked[i]) continue;
    keepFirst(&first, fs::Remove(store.RecordPath(recs[i].id)));
    keepFirst(&first, fs::Remove(store.LegacyPath(recs[i].id)));
    step(recs[i].size);
  }
  for (uint32_t id : blob_candidates) {
    const auto& b = blobs.At(id);
    const std::string path = blobs.Path(id);
    auto info = fs::Stat(path);
    // A record written since the scan has refreshed the blob's time: it is in use again.
    if (info && info->mtime < grace_cutoff) {
      auto removed = fs::Remove(path);
      if (removed) {
        ++rep->blobs_deleted;
        rep->blob_bytes += b.size;
      }
      keepFirst(&first, removed);
    }
    step(b.size);
  }
  for (const auto& t : temps) {
    if (fs::Remove(t.path)) ++rep->temp_files_deleted;
    step(t.size);
  }
  for (const auto& name : index_marked) {
    keepFirst(&first, RemoveIndexFile(fs::Join(store.Dir(), name)));
  }
  size_t dropped = 0;
  if (set.summary_max_age.ns > 0) {
    Time cutoff = opt.now.Add(-set.summary_max_age.ns);
    store.DropRecent([&](const Record& r) { return !r.time.IsZero() && r.time.Before(cutoff); });
    dropped = store.DropTombstones([&](const Tombstone& t) { return t.time.Before(cutoff); });
  }
  if (!stones.empty() || dropped > 0) keepFirst(&first, store.WriteTombstones());
  return first;
}

}  // namespace zuvo::store
