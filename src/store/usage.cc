// Disk usage of the request log: what the storage view and `storage stats` show.
#include <cmath>
#include <unordered_set>

#include "base/fs.h"
#include "store/maintenance.h"
#include "store/scan.h"

namespace zuvo::store {
namespace {

// Rounds to two decimals, with halves going up: 2 and 3 give 66.67 + 0.5, cut to 67, so 0.67. An
// empty side gives 0, which also keeps the division away from zero.
double ratio(int64_t a, int64_t b) {
  if (a < 1 || b < 1) return 0;
  return std::trunc(static_cast<double>(a) / static_cast<double>(b) * 100 + 0.5) / 100;
}

// Writes null for a missing time, so the key stays in the output when the log has no records.
void writeOptTime(json::Writer& w, const std::optional<Time>& t) {
  if (t) {
    w.String(FormatRFC3339Nano(*t));
  } else {
    w.Null();
  }
}

}  // namespace

// Two records of 5000 raw bytes that share a 3000-byte piece have 10000 logical bytes.
// Deduplicated they come to 2000 + 2000 + 3000 = 7000, a ratio of 1.43.
Result<DiskUsage> MeasureDiskUsage(const Store& store, const std::string& home) {
  internal::BlobTable blobs;
  ZUVO_ASSIGN_OR_RETURN(auto recs, internal::ScanRecords(store, &blobs));
  internal::ScanBlobs(store, &blobs);
  DiskUsage u;
  // Indexed by a blob's place in the table, so it is sized after both scans have filled it.
  std::vector<bool> seen(blobs.size(), false);
  int64_t distinct = 0;
  for (const auto& r : recs) {
    u.bytes.records += r.size;
    ++u.counts.records;
    // A legacy file counts by its own size in both sums, so it does not move them apart.
    if (r.legacy) {
      ++u.counts.legacy_records;
      u.logical_bytes += r.size;
      u.deduped_bytes += r.size;
      continue;
    }
    u.logical_bytes += r.raw_bytes;
    int64_t rest = r.raw_bytes;
    for (size_t i = 0; i < r.refs.size() && i < r.ref_sizes.size(); ++i) {
      // Subtracted at each use but added to distinct at the first one, so a piece repeated within
      // one record counts once too.
      rest -= r.ref_sizes[i];
      if (!seen[r.refs[i]]) {
        seen[r.refs[i]] = true;
        distinct += r.ref_sizes[i];
      }
    }
    // Pieces that add up to more than the raw size must not lower the sum.
    if (rest > 0) u.deduped_bytes += rest;
  }
  u.deduped_bytes += distinct;
  if (!recs.empty()) {
    // Relies on ScanRecords returning the records from oldest to newest.
    u.oldest_record = recs.front().time;
    u.newest_record = recs.back().time;
  }
  for (size_t i = 0; i < blobs.size(); ++i) {
    // An entry not marked as found adds neither bytes nor a count.
    if (!blobs.At(i).found) continue;
    u.bytes.blobs += blobs.At(i).size;
    ++u.counts.blobs;
  }
  for (const auto& x : internal::ScanIndex(store)) {
    u.bytes.index += x.size;
    ++u.counts.index_files;
  }
  const std::string dir = home.empty() ? store.Dir() : home;
  u.bytes.prune_state = DirBytes(fs::Join(dir, "prune"));
  u.bytes.recall_events = DirBytes(fs::Join(dir, "recall"));
  u.bytes.router_state = DirBytes(fs::Join(dir, "router"));
  u.bytes.managed_total = u.bytes.records + u.bytes.blobs + u.bytes.index;
  u.bytes.total =
      u.bytes.managed_total + u.bytes.prune_state + u.bytes.recall_events + u.bytes.router_state;
  // The index and the state folders are left out, so the ratios compare record contents alone.
  u.stored_bytes = u.bytes.records + u.bytes.blobs;
  u.dedup_ratio = ratio(u.logical_bytes, u.deduped_bytes);
  u.compression_ratio = ratio(u.deduped_bytes, u.stored_bytes);
  u.total_ratio = ratio(u.logical_bytes, u.stored_bytes);
  u.counts.tombstones = static_cast<int64_t>(store.TombstoneCount());
  return u;
}

// Writes no braces, so a caller can place these members inside an object of its own, as Write
// does. The object must already be open.
void WriteMembers(json::Writer& w, const DiskUsage& u) {
  auto num = [&](std::string_view k, int64_t v) {
    w.Key(k);
    w.Int(v);
  };
  w.Key("bytes");
  w.BeginObject();
  num("blobs", u.bytes.blobs);
  num("records", u.bytes.records);
  num("index", u.bytes.index);
  num("prune_state", u.bytes.prune_state);
  num("recall_events", u.bytes.recall_events);
  num("router_state", u.bytes.router_state);
  num("total", u.bytes.total);
  num("managed_total", u.bytes.managed_total);
  w.EndObject();
  w.Key("counts");
  w.BeginObject();
  num("records", u.counts.records);
  num("legacy_records", u.counts.legacy_records);
  num("blobs", u.counts.blobs);
  num("index_files", u.counts.index_files);
  num("tombstones", u.counts.tombstones);
  w.EndObject();
  w.Key("oldest_record");
  writeOptTime(w, u.oldest_record);
  w.Key("newest_record");
  writeOptTime(w, u.newest_record);
  num("logical_bytes", u.logical_bytes);
  num("deduped_bytes", u.deduped_bytes);
  num("stored_bytes", u.stored_bytes);
  w.Key("dedup_ratio");
  w.Double(u.dedup_ratio);
  w.Key("compression_ratio");
  w.Double(u.compression_ratio);
  w.Key("total_ratio");
  w.Double(u.total_ratio);
}

void Write(json::Writer& w, const DiskUsage& u) {
  w.BeginObject();
  WriteMembers(w, u);
  w.EndObject();
}

}  // namespace zuvo::store
