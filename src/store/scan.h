// The scans of the log's directories that retention, disk accounting and backfill share.
// Internal to the store component. The scans take no lock: files may come and go meanwhile, and
// what cannot be read is skipped.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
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
// made for every hash a record references and every blob file found. Memory per blob is kept
// small (a log holds hundreds of thousands): the path is rebuilt from where the file was found.
class BlobTable {
 public:
  struct Blob {
    bool found = false;  // a file exists
    bool gz = false;     // its name ends ".gz"
    uint32_t dir = 0;    // index into the directories the scan listed
    int64_t size = 0;
    fs::TimePoint mtime;
  };

  uint32_t Intern(std::string_view hash);
  std::string_view Hash(uint32_t id) const { return std::string_view(hashes_[id].data(), 64); }
  Blob& At(uint32_t id) { return blobs_[id]; }
  const Blob& At(uint32_t id) const { return blobs_[id]; }
  size_t size() const { return blobs_.size(); }
  // The file of a found blob.
  std::string Path(uint32_t id) const;
  uint32_t AddDir(std::string path);

 private:
  std::deque<std::array<char, 64>> hashes_;  // stable: ids_ keys point into it
  std::unordered_map<std::string_view, uint32_t> ids_;
  std::vector<Blob> blobs_;
  std::vector<std::string> dirs_;
};

// One request as the record scan finds it.
struct RecInfo {
  std::string id;
  bool legacy = false;  // only requests/<id>.json exists; else the record file is read
  int64_t size = 0;     // both files when both exist
  Time time;            // from the id, else the file's modification time (UTC)
  // The head of the record file: blob references (BlobTable ids), their sizes, raw bytes.
  std::vector<uint32_t> refs;
  std::vector<int64_t> ref_sizes;
  int64_t raw_bytes = 0;
  std::unique_ptr<Error> head_err;  // rare, so kept out of line
};

// The file a scan entry is read from: the record file, or the legacy file when it has only that.
std::string RecPath(const Store& store, const RecInfo& r);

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
// the directory cannot be listed. With `temps`, also adds what ScanTemp finds below requests/.
Result<std::vector<RecInfo>> ScanRecords(const Store& store, BlobTable* blobs,
                                         std::vector<TempInfo>* temps = nullptr);
// Every blob file under blobs/, entered into the table. With `temps`, also adds what ScanTemp
// finds below blobs/ (in no particular order).
void ScanBlobs(const Store& store, BlobTable* blobs, std::vector<TempInfo>* temps = nullptr);
std::vector<IndexInfo> ScanIndex(const Store& store);
// Every ".tmp-" file below requests/ and blobs/.
std::vector<TempInfo> ScanTemp(const Store& store);

Time TimeOf(fs::TimePoint t);

}  // namespace zuvo::store::internal
