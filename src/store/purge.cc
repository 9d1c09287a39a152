// The retention purge and the size texts of its reports.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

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

// Deletions go in batches, each under a collection of the blob store (no record or blob is
// written meanwhile). Between batches the saves waiting for the lock go through, so a save waits
// at most one batch, and a closing log stops the purge there. A batch ends after this many
// files or this long, whichever comes first.
constexpr size_t kDeleteBatch = 256;
constexpr std::chrono::milliseconds kDeleteBatchTime{50};
constexpr int64_t kProgressEvery = 1000;
constexpr std::string_view kPurgeStopped = "stopped: the request log is closing";

enum Mark : uint8_t { kKept, kByAge, kBySize };

// What the purge will delete, decided before it deletes anything.
struct Plan {
  BlobTable blobs;
  std::vector<RecInfo> recs;               // oldest first
  std::vector<uint8_t> marked;             // a Mark per record
  std::vector<internal::IndexInfo> index;  // in index order
  std::vector<std::string> index_marked;   // names
  std::vector<uint32_t> blob_candidates;   // in hash order
  std::vector<internal::TempInfo> temps;
  fs::TimePoint grace_cutoff;
  bool head_error = false;
};

// The temporary files are found by the same listings.
Result<void> scanLog(const Store& store, Plan* plan, std::vector<internal::TempInfo>* temps) {
  ZUVO_ASSIGN_OR_RETURN(plan->recs, internal::ScanRecords(store, &plan->blobs, temps));
  internal::ScanBlobs(store, &plan->blobs, temps);
  plan->index = internal::ScanIndex(store);
  plan->marked.assign(plan->recs.size(), kKept);
  return {};
}

Ledger countReferences(Plan& plan, PurgeReport* rep) {
  Ledger led{plan.blobs, std::vector<int64_t>(plan.blobs.size(), 0), 0};
  for (const auto& r : plan.recs) {
    if (r.head_err) {
      rep->warnings.push_back(
          fmt::format("record {}: {}; no blob is deleted this run", r.id, r.head_err->message));
      plan.head_error = true;
    }
    for (uint32_t ref : r.refs) ++led.counts[ref];
    led.total += r.size;
  }
  for (size_t i = 0; i < plan.blobs.size(); ++i) {
    if (plan.blobs.At(i).found) led.total += plan.blobs.At(i).size;
  }
  for (const auto& x : plan.index) led.total += x.size;
  rep->total_bytes_before = led.total;
  return led;
}

bool pinned(const PurgeOptions& opt, const RecInfo& r) {
  return opt.pinned.find(r.id) != opt.pinned.end();
}

void markByAge(const PurgeOptions& opt, Plan& plan, Ledger& led, PurgeReport* rep) {
  if (opt.settings.detail_max_age.ns <= 0) return;
  const Time cutoff = opt.now.Add(-opt.settings.detail_max_age.ns);
  for (size_t i = 0; i < plan.recs.size() && plan.recs[i].time.Before(cutoff); ++i) {
    if (pinned(opt, plan.recs[i])) {
      ++rep->pinned_kept;
      continue;
    }
    plan.marked[i] = kByAge;
    mark(rep, plan.recs[i], "age");
    led.release(plan.recs[i]);
  }
}

void markIndexFiles(const PurgeOptions& opt, Plan& plan, Ledger& led, PurgeReport* rep) {
  if (opt.settings.summary_max_age.ns <= 0) return;
  const Time cutoff = opt.now.Add(-opt.settings.summary_max_age.ns);
  const std::string current = Store::IndexName(opt.now);
  for (const auto& x : plan.index) {
    if (!x.end.Before(cutoff) || x.name == current) continue;
    plan.index_marked.push_back(x.name);
    rep->index_files_deleted.push_back(x.name);
    rep->index_bytes += x.size;
    led.total -= x.size;
  }
}

void markBySize(const PurgeOptions& opt, Plan& plan, Ledger& led, PurgeReport* rep) {
  const int64_t cap = opt.settings.max_total_bytes;
  if (cap <= 0 || led.total <= cap) return;
  for (size_t i = 0; i < plan.recs.size() && led.total > cap; ++i) {
    if (plan.marked[i] || pinned(opt, plan.recs[i])) continue;
    plan.marked[i] = kBySize;
    mark(rep, plan.recs[i], "size");
    led.release(plan.recs[i]);
  }
  rep->over_limit = led.total > cap;
  if (rep->over_limit) rep->warnings.emplace_back(kOverLimitWarning);
}

void pickBlobs(const PurgeOptions& opt, Plan& plan, const Ledger& led, PurgeReport* rep) {
  plan.grace_cutoff = timePoint(opt.now.Add(-opt.grace_ns));
  if (plan.head_error) return;
  for (size_t i = 0; i < plan.blobs.size(); ++i) {
    const auto& b = plan.blobs.At(i);
    if (!b.found || led.counts[i] >= 1) continue;
    if (b.mtime < plan.grace_cutoff) {
      plan.blob_candidates.push_back(static_cast<uint32_t>(i));
    } else {
      ++rep->blobs_pending;
    }
  }
  std::sort(plan.blob_candidates.begin(), plan.blob_candidates.end(),
            [&](uint32_t a, uint32_t b) { return plan.blobs.Hash(a) < plan.blobs.Hash(b); });
}

void pickTemps(const PurgeOptions& opt, Plan& plan, std::vector<internal::TempInfo> found) {
  const fs::TimePoint cutoff =
      opt.temp_grace_ns < 0 ? plan.grace_cutoff : timePoint(opt.now.Add(-opt.temp_grace_ns));
  for (auto& t : found) {
    if (t.mtime < cutoff) plan.temps.push_back(std::move(t));
  }
}

// Carries out a plan: record files, then blobs, then temporary files, each in batches; then the
// index files, the forgetting of old summaries and the tombstone file. Stops between batches
// once the log is closing: what went is tombstoned and reported, the rest stays as it was.
class Deleter {
 public:
  Deleter(Store& store, const PurgeOptions& opt, const Plan& plan, PurgeReport* rep)
      : store_(store), run_(store), opt_(opt), plan_(plan), rep_(rep) {
    for (size_t i = 0; i < plan.recs.size(); ++i) {
      if (plan.marked[i]) doomed_.push_back(i);
    }
    total_steps_ =
        static_cast<int64_t>(doomed_.size() + plan.blob_candidates.size() + plan.temps.size());
  }

  Result<void> Run() {
    const size_t removed = removeRecords();
    removeBlobs();
    removeTemps();
    size_t dropped = 0;
    if (stopped_) {
      reportStopped(removed);
    } else {
      removeIndexFiles();
      dropped = forgetOldSummaries();
    }
    if (removed > 0 || dropped > 0) keepFirst(&first_, store_.WriteTombstones());
    if (stopped_) return Fail(Code::kCanceled, std::string(kPurgeStopped));
    return first_;
  }

 private:
  // Runs fn(i) for i in [0, n) in batches, each under a collection; answers how many ran (fewer
  // than n when the log began to close).
  template <typename Fn>
  size_t inBatches(size_t n, Fn&& fn) {
    size_t i = 0;
    while (i < n) {
      if (run_.Stopping()) stopped_ = true;
      if (stopped_) break;
      {
        BlobStore::Collection gc(store_.Blobs());
        const size_t end = std::min(n, i + kDeleteBatch);
        const Clock::MonotonicTime until = store_.clock().Monotonic() + kDeleteBatchTime;
        do {
          fn(i++);
        } while (i < end && store_.clock().Monotonic() < until);
      }
      progress();  // outside the lock: it may print
    }
    return i;
  }

  void step(int64_t bytes) {
    ++done_;
    freed_ += bytes;
  }

  void progress() {
    if (!opt_.progress) return;
    if (done_ / kProgressEvery > reported_ / kProgressEvery || done_ == total_steps_) {
      reported_ = done_;
      opt_.progress(done_, total_steps_, freed_);
    }
  }

  // Tombstone first, file after: a lookup in between still finds the file.
  size_t removeRecords() {
    const Settings& set = opt_.settings;
    const Time at = store_.clock().Now().UTC();
    const std::string by_age = set.detail_max_age.String() + " (detail_max_age)";
    const std::string by_size =
        "the log reached max_total_bytes (" + FormatBytes(set.max_total_bytes) + ")";
    return inBatches(doomed_.size(), [&](size_t k) {
      const RecInfo& r = plan_.recs[doomed_[k]];
      const bool age = plan_.marked[doomed_[k]] == kByAge;
      store_.AddTombstones({Tombstone{r.id, r.time, at, age ? by_age : by_size}});
      keepFirst(&first_, fs::Remove(store_.RecordPath(r.id)));
      keepFirst(&first_, fs::Remove(store_.LegacyPath(r.id)));
      step(r.size);
    });
  }

  // A record written since the scan has refreshed its blobs' times: they are in use again.
  void removeBlobs() {
    inBatches(plan_.blob_candidates.size(), [&](size_t k) {
      const uint32_t id = plan_.blob_candidates[k];
      const int64_t size = plan_.blobs.At(id).size;
      const std::string path = plan_.blobs.Path(id);
      auto info = fs::Stat(path);
      if (info && info->mtime < plan_.grace_cutoff) {
        auto removed = fs::Remove(path);
        if (removed) {
          ++rep_->blobs_deleted;
          rep_->blob_bytes += size;
        }
        keepFirst(&first_, removed);
      }
      step(size);
    });
  }

  void removeTemps() {
    inBatches(plan_.temps.size(), [&](size_t k) {
      if (fs::Remove(plan_.temps[k].path)) ++rep_->temp_files_deleted;
      step(plan_.temps[k].size);
    });
  }

  // Each under its file lock, so an append in progress finishes first.
  void removeIndexFiles() {
    for (const auto& name : plan_.index_marked) {
      keepFirst(&first_, RemoveIndexFile(fs::Join(store_.Dir(), name)));
    }
  }

  // Answers how many tombstones went.
  size_t forgetOldSummaries() {
    if (opt_.settings.summary_max_age.ns <= 0) return 0;
    const Time cutoff = opt_.now.Add(-opt_.settings.summary_max_age.ns);
    store_.DropRecent([&](const Record& r) { return !r.time.IsZero() && r.time.Before(cutoff); });
    return store_.DropTombstones([&](const Tombstone& t) { return t.time.Before(cutoff); });
  }

  // A stopped purge reports what it did: the first `removed` records, no index file.
  void reportStopped(size_t removed) {
    PurgeReport& rep = *rep_;
    rep.details.clear();
    rep.details_deleted = rep.details_by_age = rep.details_by_size = rep.detail_bytes = 0;
    for (Mark m : {kByAge, kBySize}) {
      for (size_t k = 0; k < removed; ++k) {
        if (plan_.marked[doomed_[k]] == m) {
          mark(&rep, plan_.recs[doomed_[k]], m == kByAge ? "age" : "size");
        }
      }
    }
    rep.index_files_deleted.clear();
    rep.index_bytes = 0;
    rep.total_bytes_after =
        rep.total_bytes_before - rep.detail_bytes - rep.blob_bytes - rep.index_bytes;
  }

  Store& store_;
  const Store::MaintenanceRun run_;  // Close waits for it
  const PurgeOptions& opt_;
  const Plan& plan_;
  PurgeReport* rep_;
  std::vector<size_t> doomed_;  // the marked records, oldest first
  Result<void> first_;
  bool stopped_ = false;
  int64_t total_steps_ = 0;
  int64_t done_ = 0;
  int64_t reported_ = 0;
  int64_t freed_ = 0;
};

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
  // The plan: scans and marks, without a lock, beside the saves.
  Plan plan;
  std::vector<internal::TempInfo> found_temps;
  ZUVO_TRY(scanLog(store, &plan, &found_temps));
  Ledger led = countReferences(plan, rep);
  markByAge(opt, plan, led, rep);
  markIndexFiles(opt, plan, led, rep);
  markBySize(opt, plan, led, rep);
  pickBlobs(opt, plan, led, rep);
  pickTemps(opt, plan, std::move(found_temps));
  rep->total_bytes_after = led.total;
  if (opt.dry_run) {
    rep->blobs_deleted = static_cast<int64_t>(plan.blob_candidates.size());
    for (uint32_t b : plan.blob_candidates) rep->blob_bytes += plan.blobs.At(b).size;
    rep->temp_files_deleted = static_cast<int64_t>(plan.temps.size());
    return {};
  }
  // The deletions, in short batches.
  Deleter del(store, opt, plan, rep);
  return del.Run();
}

}  // namespace zuvo::store
