// Files and paths, with errors worded as Go's os package words them.
//
// Every failure is a Result error whose text reads "<op> <path>: <reason>" ("open /x/y: no such
// file or directory", "rename a b: permission denied"; the reason is the lower-case system
// text) and whose code tells the cause: kNotFound (ENOENT), kExists (EEXIST, ENOTEMPTY),
// kPermission (EACCES, EPERM), kIO for the rest. kTooLarge and kInvalid come from this
// module's own limits and checks.
//
// All functions are thread-safe; concurrent writers of one file are the caller's business,
// except AppendLine/AppendLines, which serialise appenders within this process.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/result.h"

namespace zuvo::fs {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

inline constexpr mode_t kFileMode = 0600;
inline constexpr mode_t kDirMode = 0700;

enum class FileType { kRegular, kDir, kSymlink, kOther };

struct FileInfo {
  std::string name;  // last path element
  int64_t size = 0;
  TimePoint mtime;  // with nanoseconds
  mode_t mode = 0;  // permission bits (and setuid/setgid/sticky): st_mode & 07777
  FileType type = FileType::kOther;
  bool is_dir() const { return type == FileType::kDir; }
  bool is_regular() const { return type == FileType::kRegular; }
};

struct DirEntry {
  std::string name;
  FileType type = FileType::kOther;  // of the entry itself: a symlink is kSymlink
  bool is_dir() const { return type == FileType::kDir; }
};

// The error for a failed system call on `path` as Go's *PathError prints it, from errno.
Error PathError(std::string_view op, std::string_view path, int err);
// The lower-case text Go's syscall.Errno gives ("no such file or directory").
std::string ErrnoText(int err);

// --- Paths (Go's path/filepath on Unix; pure string functions) ---

// Lexically shortest equivalent path: repeated slashes, "." and ".." removed; "" gives ".".
std::string Clean(std::string_view path);
// The non-empty elements joined with "/" and cleaned; no non-empty element gives "".
std::string Join(std::initializer_list<std::string_view> elems);
template <typename... Parts>
std::string Join(const Parts&... parts) {
  return Join({std::string_view(parts)...});
}
// All but the last element, cleaned ("a/b" -> "a", "/a" -> "/", "a" -> ".").
std::string Dir(std::string_view path);
// The last element, trailing slashes ignored ("" -> ".", "/" -> "/").
std::string Base(std::string_view path);

// --- Environment ---

// $HOME, as Go's os.UserHomeDir on Linux: kNotFound "$HOME is not defined" when unset or empty.
Result<std::string> HomeDir();
// The variable's value, "" when unset.
std::string Getenv(const char* name);
std::optional<std::string> LookupEnv(const char* name);

// $TMPDIR, or "/tmp" when unset or empty (Go's os.TempDir).
std::string TempDir();
// Creates a new directory, mode 0700, named prefix + random in `dir` ("" means TempDir()), and
// returns its path. For scratch homes in tests and tools.
Result<std::string> MkdirTemp(const std::string& dir, std::string_view prefix);

// --- Opening files ---

// An open file descriptor, closed when the object goes. Movable, not copyable.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int get() const { return fd_; }
  // Hands the descriptor over; the caller closes it.
  [[nodiscard]] int Release();
  // Closes now: close(2)'s errno, 0 on success.
  [[nodiscard]] int Close();

 private:
  int fd_ = -1;
};

// Opens a file with open(2)'s `flags` and `mode` (O_CLOEXEC and O_NOCTTY added) so that nothing
// at the name can hang the open or pass for a file: the open is non-blocking, what it opens must
// be a regular file, and that file is handed back blocking again (unless `flags` ask for
// O_NONBLOCK). Refusals, all of which NotRegular tells apart:
//  - a FIFO, a socket or a device: kInvalid "open <path>: not a regular file";
//  - a directory opened to read: kIO "read <path>: is a directory", what its first read would
//    have said (opened to write, open(2) itself refuses it: "open <path>: is a directory");
//  - with O_NOFOLLOW, a final symbolic link: as a FIFO.
// Other failures are open(2)'s, as PathError words them. A file the open creates (O_CREAT with
// O_EXCL, O_TMPFILE) is regular by construction and is not checked. With `info`, it receives
// fstat(2)'s answer whenever the name was opened, refused or not. Every file in the home is
// opened through here.
Result<File> OpenFile(const std::string& path, int flags, mode_t mode = kFileMode,
                      struct stat* info = nullptr);
// The same for `name` in the directory open as `dir_fd` (AT_FDCWD: the working directory);
// errors name `path`.
Result<File> OpenFileAt(int dir_fd, const char* name, const std::string& path, int flags,
                        mode_t mode = kFileMode, struct stat* info = nullptr);
// Whether an open failed because the name holds something other than a regular file.
bool NotRegular(const Error& e);

// --- Whole files ---

inline constexpr int64_t kNoLimit = -1;

// The whole content of a regular file (see OpenFile). With max_bytes >= 0, a file holding more
// fails with kTooLarge "read <path>: file larger than N bytes" (nothing more than max_bytes + 1
// is read).
Result<std::string> ReadFile(const std::string& path, int64_t max_bytes = kNoLimit);
// ReadFile of a regular file only, for a name that this program alone fills: a final symbolic
// link is not followed, and a link, a directory or any other kind of file at `path` fails as a
// missing file does (kNotFound, "open <path>: not a regular file").
Result<std::string> ReadRegularFile(const std::string& path, int64_t max_bytes = kNoLimit);

// Writes in place: O_WRONLY|O_CREAT|O_TRUNC with `mode` for a new file (umask applies, as in
// Go); an existing file keeps its permission bits. Only a regular file is written (see OpenFile).
Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode = kFileMode);

// Replaces `path` as a whole: readers see the old content or the new, never a mix.
// Creates missing parent directories with 0700, writes a sibling ".tmp-<16 hex digits>" (a
// process-wide counter, not a random draw) created with O_CREAT|O_EXCL and mode 0600 from the
// first moment, sets it to `mode` (umask does not apply),
// writes everything, closes it and renames it over `path`. On any failure the temporary file is
// removed and `path` is left as it was. No fsync: saves stay fast, and a crash may lose the
// latest save but never leaves a torn file behind the name.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data,
                             mode_t mode = kFileMode);

// WriteFileAtomic for a name that is usually new (a record, a content-addressed blob): the file
// is written unnamed (O_TMPFILE) and linked under `path` once whole, which costs the directory
// one entry instead of a temporary one, a rename and a removal, and leaves nothing behind after
// a crash. When the name exists, or the file system or /proc does not allow it, it falls back to
// WriteFileAtomic and replaces the file. Mode and errors as WriteFileAtomic's.
Result<void> WriteNewFileAtomic(const std::string& path, std::string_view data,
                                mode_t mode = kFileMode);

// The prefix of the temporary files WriteFileAtomic leaves behind after a crash.
inline constexpr std::string_view kTempPrefix = ".tmp-";

// Appends `line` and "\n" with ONE write(2) on a regular file (see OpenFile) opened
// O_WRONLY|O_APPEND|O_CREAT, mode 0600. When the file is not empty and its last byte is no line
// feed (an earlier write was torn), a "\n" goes first, so a damaged line never swallows this
// one. `line` must not hold a line feed. Appenders in this process are serialised per file;
// O_APPEND keeps other processes' lines whole.
Result<void> AppendLine(const std::string& path, std::string_view line);
// The same for several lines, all in one write.
Result<void> AppendLines(const std::string& path, const std::vector<std::string>& lines);

// --- Directories and metadata ---

// Creates `path` and any missing parents with `mode` (umask applies). An existing directory is
// fine; an existing non-directory fails with "mkdir <path>: not a directory".
Result<void> MkdirAll(const std::string& path, mode_t mode = kDirMode);
// Removes a file or an empty directory.
Result<void> Remove(const std::string& path);
// Removes `path` and everything below it, never following symbolic links. A missing path is
// no error.
Result<void> RemoveAll(const std::string& path);
// rename(2); the error reads "rename <old> <new>: <reason>".
Result<void> Rename(const std::string& from, const std::string& to);
// Follows symbolic links.
Result<FileInfo> Stat(const std::string& path);
// Does not follow a final symbolic link.
Result<FileInfo> Lstat(const std::string& path);
// True when Stat succeeds.
bool Exists(const std::string& path);
// Sets access and modification times (nanoseconds kept); follows symbolic links.
Result<void> Chtimes(const std::string& path, TimePoint atime, TimePoint mtime);
Result<void> Chmod(const std::string& path, mode_t mode);

// The entries of a directory without "." and "..", sorted by name bytewise (as Go's os.ReadDir).
Result<std::vector<DirEntry>> ListDir(const std::string& path);
// The same in the order the directory gives them, for callers that order the entries themselves
// (sorting a large directory's names costs as much as listing it).
Result<std::vector<DirEntry>> ListDirUnsorted(const std::string& path);

enum class WalkStep { kContinue, kSkipDir, kStop };

// Visits `root` and everything below it, depth first, each directory's entries in name order
// (as Go's filepath.Walk), with Lstat information (links are not followed). `fn` receives the
// path (root joined with the names) and the info; kSkipDir on a directory skips its contents,
// kStop ends the walk. Entries whose information cannot be read and directories that cannot be
// listed are skipped; the walk fails only when `root` itself cannot be read.
Result<void> Walk(const std::string& root,
                  const std::function<WalkStep(const std::string& path, const FileInfo& info)>& fn);

// --- Streams ---

// A regular file (see OpenFile) opened for reading, as a byte stream. Not thread-safe; closes the
// file on destruction.
class FileReader : public http::Reader {
 public:
  static Result<std::unique_ptr<FileReader>> Open(const std::string& path);
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Errors read "read <path>: <reason>".
  Result<size_t> Read(char* buf, size_t n) override;
  const std::string& path() const { return path_; }

 private:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// Reads lines as Go's bufio.Scanner with ScanLines does: "\n" ends a line, one "\r" before it is
// dropped, a last line without "\n" still counts. A line whose bytes plus its "\n" exceed
// `max_line` is over-long: by default it is skipped (counted in skipped()) and reading goes on
// with the next line; with kStop, Next fails with kTooLarge "bufio.Scanner: token too long" and
// the reader stays failed. Not thread-safe.
class LineReader {
 public:
  static constexpr size_t kDefaultMaxLine = 64 * 1024;  // bufio.MaxScanTokenSize
  enum class OnLongLine { kSkip, kStop };
  struct Options {
    size_t max_line = kDefaultMaxLine;
    OnLongLine on_long = OnLongLine::kSkip;
  };

  // Reads from `src`, which must outlive the reader.
  explicit LineReader(http::Reader& src) : LineReader(src, Options{}) {}
  LineReader(http::Reader& src, Options opts);
  // Opens `path` and owns the file.
  static Result<LineReader> Open(const std::string& path) { return Open(path, Options{}); }
  static Result<LineReader> Open(const std::string& path, Options opts);

  LineReader(LineReader&&) = default;
  LineReader& operator=(LineReader&&) = default;

  // The next line: true with *line set (valid until the next call), false at the end, or the
  // read error of the source.
  Result<bool> Next(std::string_view* line);
  // How many over-long lines were skipped so far.
  size_t skipped() const { return skipped_; }

 private:
  static constexpr size_t kReadChunk = 64 * 1024;

  Result<void> fill();

  std::unique_ptr<http::Reader> owned_;
  http::Reader* src_;
  Options opts_;
  std::string buf_;
  size_t start_ = 0;  // first unread byte in buf_
  size_t end_ = 0;    // end of valid bytes in buf_
  size_t scan_ = 0;   // no "\n" in [start_, scan_)
  bool eof_ = false;
  bool discarding_ = false;  // inside an over-long line, dropping bytes up to its "\n"
  std::optional<Error> err_;
  size_t skipped_ = 0;
};

}  // namespace zuvo::fs
