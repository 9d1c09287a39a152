// The log of mirror results, decisions/mirror.jsonl. A busy gateway mirrors without end and every
// record stays visible to the audit, the export and the statistics, so memory holds no record:
// only an index from each request id's digest to where its latest line lies in the file, 16 bytes
// a slot whatever the record holds. A record is read back from the file when it is asked for.
//
// The file is read as the outcome log is: a line that does not decode is skipped, a last line
// without a line feed counts, a later line for a request id supersedes an earlier one, and a
// line longer than kMaxLogLine ends the reading: what the file holds after it is not read (nor
// the rest of that line), so no file, however large, holds the lock for longer than such a line
// takes to read. The index follows the file at its path: lines another process appended are
// indexed at the next Append or Refresh (also after a line that ended the reading), and a file
// that was truncated, replaced, removed or changed under the index is indexed afresh from its
// start. A read-back that does not find the line it indexed marks the file so; Get and Each then
// index it afresh and look once more before they answer.
//
// Threads: any number. One reader/writer lock over the index and the descriptor it reads
// through: Append holds it exclusively across the file write and the index update, so a record
// is never found before its line is on disk; Refresh and the first use hold it exclusively; Get,
// Each and size hold it shared and read with pread on the one descriptor.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "decisions/logs.h"

namespace zuvo::decisions {

class MirrorLog {
 public:
  explicit MirrorLog(std::string path);
  ~MirrorLog();
  MirrorLog(const MirrorLog&) = delete;
  MirrorLog& operator=(const MirrorLog&) = delete;

  // Writes the record as one line (fs::AppendLine: after a line feed when the last line is
  // torn), then indexes what the file gained. Fails, writing nothing, when the record does not
  // encode or its line is too long to be read back; a failed write leaves the index as it was.
  Result<void> Append(const MirrorResult& m);
  // The latest record of the request id; nullopt when there is none or its line can no longer
  // be read as it was indexed.
  std::optional<MirrorResult> Get(std::string_view request_id) const;
  // Every record once (the latest of each request id), in no particular order.
  void Each(const std::function<void(const MirrorResult&)>& fn) const;
  // The request ids indexed.
  size_t size() const;
  // Brings the index up to date with the file as it is now. Cheap when nothing changed: a stat
  // and a one-byte read.
  void Refresh() const;
  // The bytes the index holds.
  size_t IndexBytes() const;
  const std::string& path() const { return path_; }

 private:
  // Where a line lies: its offset above kLengthBits, the length of its text (no line feed, no
  // carriage return) below.
  static constexpr int kLengthBits = 22;
  static_assert(kMaxLogLine <= (size_t{1} << kLengthBits));
  // Lines that start beyond this offset (4 TiB) are not indexed.
  static constexpr uint64_t kMaxOffset = (uint64_t{1} << (64 - kLengthBits)) - 1;

  // Open addressing with linear probing; slots are only added or repointed, never removed (a
  // changed file starts a fresh table).
  struct Slot {
    uint64_t digest = 0;  // 0: empty
    uint64_t where = 0;
  };
  struct Tail {  // the last line when it has no line feed yet
    uint64_t digest = 0;
    uint64_t where = 0;
    bool fresh = false;  // no indexed line has its request id
  };

  void load() const;
  // One look under the shared lock; *changed is set when a line read back was not as indexed.
  std::optional<MirrorResult> getOnce(std::string_view request_id, uint64_t digest,
                                      bool* changed) const;
  // One pass under the shared lock, the records of the digests in the sorted `skip` left out.
  // With `given`, a line that does not read back as indexed stops the pass at once: false, and
  // the digests of the records handed out so far are added to *given.
  bool eachOnce(const std::function<void(const MirrorResult&)>& fn, std::vector<uint64_t>* given,
                const std::vector<uint64_t>* skip) const;
  void refreshLocked() const REQUIRES(mu_);
  void reopenLocked() const REQUIRES(mu_);
  void scanLocked() const REQUIRES(mu_);
  // After an over-long line: nothing more of the file as it is now is read; the next scan starts
  // at its end (after the next line feed when it ends inside a line).
  void passOverLocked() const REQUIRES(mu_);
  void indexLocked(uint64_t offset, std::string_view text, bool last) const REQUIRES(mu_);
  // The record of an indexed line, or nullopt (and the file marked changed) when the line no
  // longer reads as the record of that digest.
  std::optional<MirrorResult> readLocked(uint64_t digest, uint64_t where) const
      REQUIRES_SHARED(mu_);
  void insertLocked(uint64_t digest, uint64_t where) const REQUIRES(mu_);

  const std::string path_;
  mutable std::once_flag once_;
  mutable RWLock mu_{RWLock::kPreferReaders};  // as std::shared_mutex
  mutable int fd_ GUARDED_BY(mu_) = -1;        // the file the index describes, or -1
  mutable dev_t dev_ GUARDED_BY(mu_) = 0;
  mutable ino_t ino_ GUARDED_BY(mu_) = 0;
  mutable uint64_t end_ GUARDED_BY(mu_) = 0;         // every whole line before it is indexed
  mutable bool discarding_ GUARDED_BY(mu_) = false;  // end_ is inside a line not to be indexed
  mutable bool said_odd_ GUARDED_BY(mu_) = false;    // the name's non-regular file was logged
  mutable std::vector<Slot> slots_ GUARDED_BY(mu_);  // empty or a power of two long
  mutable size_t used_ GUARDED_BY(mu_) = 0;          // slots taken
  mutable std::optional<Tail> tail_ GUARDED_BY(mu_);
  mutable std::atomic<bool> changed_{false};  // a read-back found the file changed
};

}  // namespace zuvo::decisions
