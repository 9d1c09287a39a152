// Maintenance of the request log: the retention purge, the disk-usage measurement, compaction of
// legacy record files and the backfill of fields older records lack.
//
// All of them work on an open Store and may run beside requests being saved: the scans take no
// lock; deletions hold the blob store's collection lock exclusively (blobs.h), a short batch at
// a time, so saves go through between batches; record writes hold it shared; index rewrites and
// removals hold the index lock of this process and the file lock of every process
// (index_lock.h). Every file is replaced by writing a new file first and renaming it, and
// removed only after what replaces it is in place, so a run killed at any point leaves every
// kept record readable and every index file whole.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/result.h"
#include "base/time.h"
#include "store/settings.h"
#include "store/store.h"

namespace zuvo::store {

// The first removed record files the purge report lists.
inline constexpr size_t kReportDetailsMax = 200;
// Blobs and temporary files younger than this survive a purge (a record may be being written).
inline constexpr int64_t kPurgeGrace = 10 * text::kMinute;
// A temporary file is written in one go and renamed at once: one untouched for this long has no
// writer left (it was killed mid-write). The start-up run removes such files.
inline constexpr int64_t kStaleTempAge = text::kMinute;

// `n` as "512 B", "1.5 KB", "2 GB" (1024-based, one decimal, ".0" dropped).
std::string FormatBytes(int64_t n);

// The size of everything below `path` that is not a directory; unreadable entries are skipped
// and a missing path is 0.
int64_t DirBytes(const std::string& path);

struct DeletedDetail {
  std::string id;
  Time time;
  std::string reason;  // "age" or "size"
  int64_t bytes = 0;
};

struct PurgeReport {
  bool dry_run = false;
  std::vector<DeletedDetail> details;  // at most kReportDetailsMax
  int64_t details_deleted = 0;
  int64_t details_by_age = 0;
  int64_t details_by_size = 0;
  int64_t detail_bytes = 0;
  int64_t pinned_kept = 0;
  int64_t blobs_deleted = 0;
  int64_t blob_bytes = 0;
  int64_t blobs_pending = 0;
  std::vector<std::string> index_files_deleted;
  int64_t index_bytes = 0;
  int64_t temp_files_deleted = 0;
  int64_t total_bytes_before = 0;
  int64_t total_bytes_after = 0;
  bool over_limit = false;
  std::vector<std::string> warnings;  // omitted when empty
};
void Write(json::Writer& w, const PurgeReport& r);

// Hears how far a long run got: items done of total, and the bytes freed (or rewritten) so far.
// Called on the running thread.
using ProgressFunc = std::function<void(int64_t done, int64_t total, int64_t bytes)>;

struct PurgeOptions {
  Time now{};
  Settings settings{};
  std::set<std::string, std::less<>> pinned{};  // request ids active conversations point at
  int64_t grace_ns = kPurgeGrace;
  bool dry_run = false;
  ProgressFunc progress{};  // may be empty
  // Temporary files untouched for this long go; below 0: grace_ns.
  int64_t temp_grace_ns = -1;
};

// Removes record files by age (pinned ones kept), index files by age (never the current
// month's), record files oldest first until the log fits max_total_bytes (pinned ones kept),
// then unreferenced blobs and temporary files older than the grace period, and leaves a
// tombstone for every removed record. Plans without a lock, then deletes in short batches, each
// under a collection of the blob store, letting saves through between them. Once the log is
// closing (Store::Close, which waits for it) it stops at the next batch: the records removed so
// far are tombstoned and reported, the rest stay as they were (no index file goes), and the
// error is kCanceled "stopped: the request log is closing". Fills *report even on failure; the
// error is otherwise the record listing's, or the first removal or tombstone-file failure (after
// every removal was tried).
Result<void> Purge(Store& store, const PurgeOptions& options, PurgeReport* report);

struct UsageBytes {
  int64_t blobs = 0;
  int64_t records = 0;
  int64_t index = 0;
  int64_t prune_state = 0;
  int64_t recall_events = 0;
  int64_t router_state = 0;
  int64_t total = 0;
  int64_t managed_total = 0;
};

struct UsageCounts {
  int64_t records = 0;
  int64_t legacy_records = 0;
  int64_t blobs = 0;
  int64_t index_files = 0;
  int64_t tombstones = 0;
};

struct DiskUsage {
  UsageBytes bytes;
  UsageCounts counts;
  std::optional<Time> oldest_record;
  std::optional<Time> newest_record;
  int64_t logical_bytes = 0;
  int64_t deduped_bytes = 0;
  int64_t stored_bytes = 0;
  double dedup_ratio = 0;
  double compression_ratio = 0;
  double total_ratio = 0;
};
// The members without the surrounding braces (the storage view embeds them).
void WriteMembers(json::Writer& w, const DiskUsage& u);
void Write(json::Writer& w, const DiskUsage& u);

// Measures the log's files (and the prune, recall and router directories beside it in `home`;
// empty means the log's own directory). Fails only when `requests` cannot be listed.
Result<DiskUsage> MeasureDiskUsage(const Store& store, const std::string& home = "");

struct CompactReport {
  bool dry_run = false;
  int64_t converted = 0;
  std::vector<std::string> skipped;
  int64_t legacy_bytes = 0;
  int64_t bytes_after = 0;  // requests + blobs after the run; 0 in a dry run
};

// Converts legacy record files (requests/<id>.json) into record files with shared blobs, keeping
// their modification times; the legacy file goes only after its replacement is written.
// Fills *report even on failure.
Result<void> Compact(Store& store, bool dry_run, CompactReport* report,
                     const ProgressFunc& progress = nullptr);

struct BackfillReport {
  bool dry_run = false;
  int64_t records = 0;
  int64_t updated = 0;
  int64_t index_lines = 0;
  std::vector<std::string> index_files;
  std::vector<std::string> skipped;
};

// Changes a record in place (with the stored request headers, or null) and answers whether it
// changed anything.
using BackfillFunc =
    std::function<bool(Record& record, const std::map<std::string, std::string>* headers)>;

// Offers every stored detail and every index line to `fn` and writes back what it changed:
// record files (modification times kept), index files (under their file lock, so a running
// gateway's appends are kept) and the newest records in memory. Fills *report even on
// failure.
Result<void> Backfill(Store& store, const BackfillFunc& fn, bool dry_run, BackfillReport* report,
                      const ProgressFunc& progress = nullptr);

struct RepairOptions {
  Time now{};
  Settings settings{};
  // Only record files last written before this are indexed: a younger one may be this
  // process's, its line still on the way.
  Time written_before{};
};

struct RepairReport {
  int64_t indexed = 0;              // record files that got their index line
  std::vector<std::string> errors;  // "record <id>: <error>", at most kReportDetailsMax
};

// Appends the index line of every record file that no index file names (its writer was killed
// between the record file and the index line, or its line was torn) and enters those records
// among the newest. A line names a record when it decodes as one, or, when it is too long for
// the index reader, when it is whole and begins with the record's id: such a record gets no
// second line. A record older than summary_max_age is left alone: its index file went on
// purpose. A record whose line would be too long for the index reader is not indexed either
// ("record <id>: index line too long (<n> bytes)" among the errors). Fails when requests/
// cannot be listed, an index file cannot be read to its end (then nothing is indexed), or an
// append fails.
Result<void> IndexUnindexed(Store& store, const RepairOptions& options, RepairReport* report);

// Writes a detail as Save writes its record file and blobs (under the collection lock, shared),
// every blob touched, with no index line and no change to the newest records.
Result<void> WriteRecordFile(Store& store, const Detail& d);

}  // namespace zuvo::store
