// The scans of the log's directories that retention, disk accounting and backfill share.
// Internal to the store component. The scans take no lock: files may come and go meanwhile, and
// what cannot be read is skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/fs.h"
#include "base/result.h"
#include "base/time.h"
#include "store/store.h"

namespace zuvo::store::internal {

// Blob hashes as small numbers, so a scan of many records holds each hash once. Entries are
// made for every hash a record references and every blob file found.
class BlobTable {
 public:
  struct Blob {
    bool found = false;  // a file exists
    std::string path;
    int64_t size = 0;
    fs::TimePoint mtime;
  };

  uint32_t Intern(const std::string& hash);
  const std::string& Hash(uint32_t id) const { return *hashes_[id]; }
  Blob& At(uint32_t id) { return blobs_[id]; }
  const Blob& At(uint32_t id) const { return blobs_[id]; }
  size_t size() const { return blobs_.size(); }

 private:
  std::unordered_map<std::string, uint32_t> ids_;
  std::vector<const std::string*> hashes_;  // keys of ids_ (node-stable)
  std::vector<Blob> blobs_;
};

// One request as the record scan finds it.
struct RecInfo {
  std::string id;
  std::string path;  // the record file when there is one, else the legacy file
  bool legacy = false;
  int64_t size = 0;  // both files when both exist
  Time time;         // from the id, else the file's modification time (UTC)
  // The head of the record file: blob references (BlobTable ids), their sizes, raw bytes.
  std::vector<uint32_t> refs;
  std::vector<int64_t> ref_sizes;
  int64_t raw_bytes = 0;
  std::optional<Error> head_err;
};

struct IndexInfo {
  std::string name;
  int64_t size = 0;
  Time end;  // first instant after the period the file covers
};

struct TempInfo {
  std::string path;
  int64_t size = 0;
  fs::TimePoint mtime;
};

// The request's time from its id ("20060102T150405..." in UTC), else nullopt.
std::optional<Time> IDTime(std::string_view id);

// Every request under requests/, oldest first (equal times by id), heads read. Fails only when
// the directory cannot be listed.
Result<std::vector<RecInfo>> ScanRecords(const Store& store, BlobTable* blobs);
// Every blob file under blobs/, entered into the table.
void ScanBlobs(const Store& store, BlobTable* blobs);
std::vector<IndexInfo> ScanIndex(const Store& store);
// Every ".tmp-" file below requests/ and blobs/.
std::vector<TempInfo> ScanTemp(const Store& store);

Time TimeOf(fs::TimePoint t);

}  // namespace zuvo::store::internal
