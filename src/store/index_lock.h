// Cross-process safety of the index files. A gateway appends index lines while the storage
// commands may rewrite or remove the same files from another process; both sides take an
// exclusive advisory lock (flock) on the index file itself, so no append lands in a copy that a
// rewrite is about to rename over.
//
// A rewrite replaces the file by rename, which leaves a waiting appender holding the lock of
// the old, unlinked file. Acquire therefore checks, once locked, that the path still names the
// file it locked, and otherwise starts again on the file now at the path.
//
// Threads: flock excludes open files, so two locks in one process exclude each other as two
// processes do. The objects are not shared between threads.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zuvo::store {

// Index pieces longer than this are never decoded by a rewrite; they are copied as they stand.
inline constexpr size_t kRewriteMaxLine = 16 << 20;
// How often a rewrite starts again when it finds the file grew behind its back (an appender
// that does not take the lock); the next reading is written whatever the size.
inline constexpr int kRewriteRetries = 5;

class IndexFileLock {
 public:
  // Opens `path` for reading and appending (creating it, mode 0600, when `create`), and waits
  // for the exclusive lock. Without `create` a missing file fails with kNotFound.
  static Result<IndexFileLock> Acquire(const std::string& path, bool create);

  IndexFileLock(IndexFileLock&& o) noexcept;
  IndexFileLock& operator=(IndexFileLock&& o) noexcept;
  IndexFileLock(const IndexFileLock&) = delete;
  IndexFileLock& operator=(const IndexFileLock&) = delete;
  // Releases the lock and closes the file.
  ~IndexFileLock();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Hands the descriptor over, still locked; the caller closes it (which releases the lock).
  [[nodiscard]] int Release() { return std::exchange(fd_, -1); }

 private:
  IndexFileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Appends lines to the index files, keeping the last one open between appends (the log's
// appender writes a group every few milliseconds; opening, locking and closing each time cost
// most of its system calls). Each append takes the file's flock on the kept descriptor, as
// AppendIndexLines does, and lets it go afterwards, so a rewrite or removal in this process or
// another waits only for the append under way. Once locked it checks that the path still names
// the kept file (a rewrite renames a new one over it; a removal, or a FIFO or folder put in its
// place) and otherwise opens what is at the path now, through the same door as Acquire: a name
// that holds no regular file fails as there.
//
// Threads: not thread-safe; its owner serialises the appends (the log's index lock).
class IndexAppender {
 public:
  IndexAppender() = default;
  ~IndexAppender() { Close(); }
  IndexAppender(const IndexAppender&) = delete;
  IndexAppender& operator=(const IndexAppender&) = delete;

  // Appends the lines (each without its line feed) to `path` in one write under the file lock;
  // a torn last line of the file gets its line feed first. A write that fails (also after a
  // part of it went in) leaves the file as it was before. The parent folder is made when the
  // file is opened.
  Result<void> Append(const std::string& path, const std::vector<std::string>& lines);
  // Closes the kept file, if any.
  void Close();

 private:
  // Locks the kept file for `path`, or opens and locks the file now at `path`; *held is its
  // fstat under the lock.
  Result<void> lockFile(const std::string& path, struct stat* held);

  int fd_ = -1;
  std::string path_;
  // The file's length after the last append through it; -1 when unknown. A file that still
  // has it ends with our line feed, so its last byte need not be read.
  int64_t end_ = -1;
};

// Appends the lines (each without its line feed) to an index file in one write under the file
// lock; a torn last line of the file gets its line feed first. A write that fails (also after a
// part of it went in) leaves the file as it was before. Opens and closes the file: IndexAppender
// for a caller that appends again and again.
Result<void> AppendIndexLines(const std::string& path, const std::vector<std::string>& lines);

// Decides one index line: given the line's bytes (without its line feed), answers the
// replacement text, or nullopt to keep the line as it is.
using LineRewrite = std::function<std::optional<std::string>(std::string_view line)>;

// Rewrites an index file line by line under the file lock: new content goes to a temporary
// sibling, which is renamed over the file only when at least one line changed, so the file is
// whole at every moment. Blank lines, lines the callback keeps and pieces longer than
// kRewriteMaxLine stay byte for byte; a last line without a line feed stays without one. A dry
// run only counts (no lock, nothing written). A missing file is 0 lines and no error. Returns
// the number of changed lines.
Result<int64_t> RewriteIndexFile(const std::string& path, const LineRewrite& rewrite, bool dry_run);

// Removes an index file under its lock, so an append in progress finishes first.
Result<void> RemoveIndexFile(const std::string& path);

}  // namespace zuvo::store
