// The request log's body pieces: blobs/<hh>/<sha256>.gz, each piece gzip-compressed, named by
// the SHA-256 of its uncompressed bytes and shared by every record whose bodies hold it
// (record_file.h). A blob's modification time says when a record last used it: the retention
// purge removes only blobs no record names and that nothing touched within its grace period.
//
// Threads: every operation may be called from any thread. The collection lock (reader-writer,
// waiting writers first, so steady saves cannot starve the purge) is held shared while a
// record's blobs and then its record file are written (WriteRecord), and exclusively by a
// Collection (the purge's deletions, a short batch at a time): a deletion batch never falls
// between a record's blobs and its file. Get takes no lock. The touch memory has a lock of its
// own, taken inside the collection lock for a lookup or an entry, never across file work.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"

namespace zuvo::store {

namespace internal {
struct Blob;

// No record document or blob the log writes comes near this; a file that inflates beyond it is
// damaged or hostile and is refused instead of exhausting memory.
inline constexpr size_t kMaxInflated = size_t{1} << 30;

// The decompressed content of a gzip file the log wrote (a blob or a record file); with
// `regular_only`, of a regular file only (fs::ReadRegularFile). Open errors come back unchanged,
// so "not found" stays recognisable; a bad header names the file.
Result<std::string> GunzipFile(const std::string& path, bool regular_only = false);
}  // namespace internal

// A blob this log touched or wrote within this long is not touched again. Far below the
// purge's grace period (10 minutes), which is what a blob's modification time is compared with.
inline constexpr std::chrono::seconds kBlobTouchReuse{60};
// The touch memory forgets everything once it holds this many blobs.
inline constexpr size_t kBlobTouchMemory = 1 << 16;

class BlobStore {
 public:
  // The blobs under `dir` (the log's blobs directory, cleaned). `clock` must outlive it.
  BlobStore(std::string dir, const Clock& clock);
  BlobStore(const BlobStore&) = delete;
  BlobStore& operator=(const BlobStore&) = delete;

  const std::string& Dir() const { return dir_; }
  // <dir>/<first two digits>/<hash>.gz.
  std::string Path(std::string_view hash) const;

  // A body piece by hash. Errors: `bad blob hash "<hash>"`, "content blob missing: <hash>"
  // (see IsContentBlobMissing), other read errors as they are. Takes no lock.
  Result<std::string> Get(std::string_view hash) const;

  // Which blobs WriteRecord puts.
  enum class Refresh {
    kUnlessTouched,  // not one touched or written within kBlobTouchReuse (saves)
    kEvery,          // every one, and none remembered (compaction, backfill)
  };
  // Writes a record: puts `blobs` in order (an existing blob gets its times set to now, a
  // missing one is written), then runs `write_file` (which writes the record file naming them),
  // all under the collection lock held shared. The first error is returned at once: blobs
  // already put remain, `write_file` does not run after a failed put.
  template <typename WriteFile>
  Result<void> WriteRecord(const std::vector<internal::Blob>& blobs, Refresh refresh,
                           WriteFile&& write_file) {
    ReaderLock lock(gc_);
    ZUVO_TRY(putAllLocked(blobs, refresh));
    return write_file();
  }

  // Holds the collection lock exclusively from construction to Unlock or destruction: no
  // record or blob is written meanwhile (WriteRecord waits). The purge holds one per batch of
  // deletions; every save waits for it, so keep it short.
  class SCOPED_CAPABILITY Collection {
   public:
    explicit Collection(BlobStore& blobs) ACQUIRE(blobs.gc_) : gc_(blobs.gc_) { gc_.lock(); }
    ~Collection() RELEASE() {
      if (held_) gc_.unlock();
    }
    Collection(const Collection&) = delete;
    Collection& operator=(const Collection&) = delete;

    void Unlock() RELEASE() {
      gc_.unlock();
      held_ = false;
    }

   private:
    RWLock& gc_;
    bool held_ = true;
  };

 private:
  Result<void> putAllLocked(const std::vector<internal::Blob>& blobs, Refresh refresh)
      REQUIRES_SHARED(gc_);
  // Sets an existing blob's times to now or writes it; true when a file was written.
  Result<bool> putLocked(std::string_view hash, std::string_view data) const REQUIRES_SHARED(gc_);
  // Whether the blob was touched or written within kBlobTouchReuse of `now`.
  bool touchedLately(const std::string& hash, const Time& now);
  void noteTouched(const std::string& hash, const Time& now);

  const std::string dir_;
  const Clock& clock_;

  RWLock gc_;

  // Blobs touched or written lately, by hash, with the time: see kBlobTouchReuse.
  Mutex touch_mu_;
  std::unordered_map<std::string, Time> touched_ GUARDED_BY(touch_mu_);
};

// Whether `err` is the "content blob missing" error of BlobStore::Get.
bool IsContentBlobMissing(const Error& err);

}  // namespace zuvo::store
