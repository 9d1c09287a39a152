#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

#include "base/crypto.h"
#include "base/mutex.h"

namespace zuvo::fs {
namespace {

// Attempts at a fresh temporary name before giving up (a collision needs a broken generator).
constexpr int kMaxTempAttempts = 100;
constexpr size_t kTempRandomBytes = 8;
constexpr size_t kReadFileChunk = 64 * 1024;
// Appenders to different files rarely share a stripe; appenders to one file always do.
constexpr size_t kAppendStripes = 64;

// Temporary names need to be unique, not secret (the directories are the user's own, and the
// files are opened O_EXCL|O_NOFOLLOW): a process-wide counter that starts at one random draw
// names them, so a write costs no generator call. A name left by a crashed process is skipped.
std::string tempName(const std::string& dir) {
  static std::atomic<uint64_t> next = [] {
    uint64_t seed = 0;
    std::string r = crypto::RandomBytes(sizeof seed);
    std::memcpy(&seed, r.data(), sizeof seed);
    return seed;
  }();
  static constexpr char kHex[] = "0123456789abcdef";
  uint64_t v = next.fetch_add(1, std::memory_order_relaxed);
  std::string name(kTempPrefix);
  for (int shift = 60; shift >= 0; shift -= 4) name.push_back(kHex[(v >> shift) & 15]);
  return Join(dir, name);
}

// The process's umask, read once from /proc (umask(2) can only read it by setting it, which
// races with other threads creating files). When it cannot be read every bit counts as masked,
// so modes are always set explicitly.
mode_t processUmask() {
  static const mode_t mask = [] {
    auto status = ReadFile("/proc/self/status", 1 << 16);
    if (!status) return mode_t{0777};
    size_t at = status->find("\nUmask:");
    if (at == std::string::npos) return mode_t{0777};
    mode_t m = 0;
    for (size_t i = at + 7; i < status->size() && (*status)[i] != '\n'; ++i) {
      char c = (*status)[i];
      if (c >= '0' && c <= '7') m = static_cast<mode_t>(m * 8 + static_cast<mode_t>(c - '0'));
    }
    return m;
  }();
  return mask;
}

Code codeFor(int err) {
  switch (err) {
    case ENOENT:
      return Code::kNotFound;
    case EEXIST:
    case ENOTEMPTY:
      return Code::kExists;
    case EACCES:
    case EPERM:
      return Code::kPermission;
    default:
      return Code::kIO;
  }
}

// Retries a system call interrupted by a signal.
template <typename F>
auto retryEintr(F&& f) {
  decltype(f()) r;
  do {
    r = f();
  } while (r < 0 && errno == EINTR);
  return r;
}

Error notRegularError(const std::string& path) {
  return Error(Code::kInvalid, fmt::format("open {}: not a regular file", path));
}

Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = retryEintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return Fail(PathError("write", path, errno));
    if (n == 0) return Fail(PathError("write", path, EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

FileType typeOf(mode_t m) {
  if (S_ISREG(m)) return FileType::kRegular;
  if (S_ISDIR(m)) return FileType::kDir;
  if (S_ISLNK(m)) return FileType::kSymlink;
  return FileType::kOther;
}

FileInfo infoOf(const struct stat& st, std::string_view path) {
  FileInfo fi;
  fi.name = Base(path);
  fi.size = st.st_size;
  fi.mtime = TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) +
                       std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  fi.mode = st.st_mode & 07777;
  fi.type = typeOf(st.st_mode);
  return fi;
}

timespec toTimespec(TimePoint t) {
  auto ns = t.time_since_epoch().count();
  auto sec = ns / 1'000'000'000;
  auto rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --sec;
  }
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rem);
  return ts;
}

Mutex& appendMutexFor(const std::string& path) {
  static std::array<Mutex, kAppendStripes> stripes;
  // Cleaned, so "a//b" and "a/b" share a lock.
  return stripes[std::hash<std::string>{}(Clean(path)) % kAppendStripes];
}

// The names in an open directory stream, "." and ".." left out; the stream is closed.
Result<std::vector<DirEntry>> readEntries(DIR* d, int dir_fd, const std::string& path,
                                          bool sorted = true) {
  std::vector<DirEntry> out;
  while (true) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return Fail(PathError("readdirent", path, err));
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    DirEntry de;
    de.name = std::string(name);
    switch (e->d_type) {
      case DT_REG:
        de.type = FileType::kRegular;
        break;
      case DT_DIR:
        de.type = FileType::kDir;
        break;
      case DT_LNK:
        de.type = FileType::kSymlink;
        break;
      case DT_UNKNOWN: {
        struct stat st;
        if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          de.type = typeOf(st.st_mode);
        }
        break;
      }
      default:
        de.type = FileType::kOther;
    }
    out.push_back(std::move(de));
  }
  if (sorted) {
    std::sort(out.begin(), out.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  }
  return out;
}

Result<std::vector<DirEntry>> listAt(int parent_fd, const char* name, const std::string& path) {
  int fd = retryEintr(
      [&] { return ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW); });
  if (fd < 0) return Fail(PathError("open", path, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return Fail(PathError("open", path, err));
  }
  return readEntries(d, fd, path);
}

// Removes parent_fd/name and everything below it without following links.
Result<void> removeAllAt(int parent_fd, const std::string& name, const std::string& path) {
  if (::unlinkat(parent_fd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  int unlink_err = errno;
  if (unlink_err != EISDIR && unlink_err != EPERM)
    return Fail(PathError("unlinkat", path, unlink_err));
  int fd = retryEintr([&] {
    return ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  });
  if (fd < 0) {
    if (errno == ENOENT) return {};
    if (errno == ENOTDIR || errno == ELOOP) return Fail(PathError("unlinkat", path, unlink_err));
    return Fail(PathError("open", path, errno));
  }
  File dir(fd);
  // The stream owns a duplicate, so `fd` stays open for the unlinkat calls below.
  int dfd = ::dup(fd);
  if (dfd < 0) return Fail(PathError("open", path, errno));
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    int err = errno;
    ::close(dfd);
    return Fail(PathError("open", path, err));
  }
  ZUVO_ASSIGN_OR_RETURN(auto entries, readEntries(d, fd, path));
  std::optional<Error> first;
  for (const auto& e : entries) {
    auto r = removeAllAt(fd, e.name, Join(path, e.name));
    if (!r && !first) first = r.error();
  }
  if (first) return Fail(*first);
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Fail(PathError("unlinkat", path, errno));
  }
  return {};
}

Result<void> appendBytes(const std::string& path, std::string_view payload) {
  MutexLock lock(appendMutexFor(path));
  struct stat st;
  ZUVO_ASSIGN_OR_RETURN(File fd, OpenFile(path, O_WRONLY | O_APPEND | O_CREAT, kFileMode, &st));
  // A torn earlier write leaves a partial last line: end it before ours.
  bool need_lf = false;
  if (st.st_size > 0) {
    // O_WRONLY cannot pread; a second descriptor reads the last byte.
    if (auto r = OpenFile(path, O_RDONLY)) {
      char last = '\n';
      if (retryEintr([&] { return ::pread(r->get(), &last, 1, st.st_size - 1); }) == 1) {
        need_lf = last != '\n';
      }
    }
  }
  std::string buf;
  buf.reserve(payload.size() + 1);
  if (need_lf) buf.push_back('\n');
  buf.append(payload);
  ZUVO_TRY(writeAll(fd.get(), buf, path));
  if (int err = fd.Close(); err != 0) return Fail(PathError("close", path, err));
  return {};
}

Result<FileInfo> statWith(const std::string& path, bool follow, const char* op) {
  struct stat st;
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return Fail(PathError(op, path, errno));
  return infoOf(st, path);
}

void walkDir(const std::string& path, const FileInfo& info,
             const std::function<WalkStep(const std::string&, const FileInfo&)>& fn, bool* stop) {
  WalkStep step = fn(path, info);
  if (step == WalkStep::kStop) {
    *stop = true;
    return;
  }
  if (!info.is_dir() || step == WalkStep::kSkipDir) return;
  auto entries = listAt(AT_FDCWD, path.c_str(), path);
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string child = Join(path, e.name);
    auto ci = Lstat(child);
    if (!ci) continue;
    walkDir(child, *ci, fn, stop);
    if (*stop) return;
  }
}

}  // namespace

std::string ErrnoText(int err) {
  const char* desc = ::strerrordesc_np(err);
  if (desc == nullptr) return "errno " + std::to_string(err);
  std::string s(desc);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(codeFor(err), fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

// --- Paths ---

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be backtracked
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

std::string Dir(std::string_view path) {
  size_t i = path.rfind('/');
  if (i == std::string_view::npos) return ".";
  return Clean(path.substr(0, i + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 0 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t i = path.rfind('/');
  if (i != std::string_view::npos) path.remove_prefix(i + 1);
  return std::string(path);
}

// --- Environment ---

Result<std::string> HomeDir() {
  std::string home = Getenv("HOME");
  if (home.empty()) return Fail(Code::kNotFound, "$HOME is not defined");
  return home;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::optional<std::string> LookupEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string TempDir() {
  std::string t = Getenv("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

Result<std::string> MkdirTemp(const std::string& dir, std::string_view prefix) {
  std::string base = dir.empty() ? TempDir() : dir;
  for (int attempt = 0; attempt < kMaxTempAttempts; ++attempt) {
    std::string p = Join(base, std::string(prefix) + crypto::RandomHex(kTempRandomBytes));
    if (::mkdir(p.c_str(), kDirMode) == 0) return p;
    if (errno != EEXIST) return Fail(PathError("mkdirtemp", p, errno));
  }
  return Failf(Code::kExists, "mkdirtemp {}: too many attempts", base);
}

// --- Opening files ---

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

int File::Release() { return std::exchange(fd_, -1); }

int File::Close() {
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

Result<File> OpenFileAt(int dir_fd, const char* name, const std::string& path, int flags,
                        mode_t mode, struct stat* info) {
  flags |= O_CLOEXEC | O_NOCTTY;
  const bool fresh =
      (flags & O_TMPFILE) == O_TMPFILE || (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
  // A FIFO without a peer, or a device, would hold a blocking open (and every lock its caller
  // holds) for as long as nobody comes.
  const int open_flags = fresh ? flags : flags | O_NONBLOCK;
  int raw = retryEintr([&] { return ::openat(dir_fd, name, open_flags, mode); });
  if (raw < 0) {
    const int err = errno;
    // ENXIO: a FIFO opened to write with nobody reading, or a socket.
    if (!fresh && (err == ENXIO || (err == ELOOP && (flags & O_NOFOLLOW) != 0))) {
      return Fail(notRegularError(path));
    }
    return Fail(PathError("open", path, err));
  }
  File file(raw);
  if (fresh && info == nullptr) return file;
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (info != nullptr) *info = st;
  if (fresh) return file;
  // A directory opens to read; its first read would fail so, and callers know that text.
  if (S_ISDIR(st.st_mode)) return Fail(PathError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(notRegularError(path));
  // F_SETFL takes only the status flags of `flags` (O_APPEND, O_NOATIME), as the open did.
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(file.get(), F_SETFL, flags) != 0) {
    return Fail(PathError("fcntl", path, errno));
  }
  return file;
}

Result<File> OpenFile(const std::string& path, int flags, mode_t mode, struct stat* info) {
  return OpenFileAt(AT_FDCWD, path.c_str(), path, flags, mode, info);
}

bool NotRegular(const Error& e) {
  // open(2) or the door itself refused a directory with the text a read of it gives.
  static const std::string kDirectory = ": " + ErrnoText(EISDIR);
  return e.Is(Code::kInvalid) || (e.Is(Code::kIO) && e.message.ends_with(kDirectory));
}

// --- Whole files ---

namespace {

Result<std::string> readFile(const std::string& path, int64_t max_bytes, bool regular_only) {
  // regular_only: without following a last link either.
  struct stat st;
  auto opened = OpenFile(path, O_RDONLY | (regular_only ? O_NOFOLLOW : 0), 0, &st);
  if (!opened) {
    if (regular_only && NotRegular(opened.error())) {
      return Failf(Code::kNotFound, "open {}: not a regular file", path);
    }
    return Fail(opened.error());
  }
  File fd = std::move(*opened);
  std::string out;
  if (st.st_size > 0) {
    int64_t want = st.st_size;
    if (max_bytes >= 0 && want > max_bytes) want = max_bytes + 1;
    out.reserve(static_cast<size_t>(want));
  }
  while (true) {
    size_t room = kReadFileChunk;
    if (max_bytes >= 0) {
      // Never read more than one byte past the limit: that byte proves the file is too big.
      auto left = static_cast<size_t>(max_bytes) + 1 - out.size();
      room = std::min(room, left);
    }
    size_t old = out.size();
    out.resize(old + room);
    ssize_t n = retryEintr([&] { return ::read(fd.get(), out.data() + old, room); });
    if (n < 0) return Fail(PathError("read", path, errno));
    out.resize(old + static_cast<size_t>(n));
    if (n == 0) break;
    if (max_bytes >= 0 && out.size() > static_cast<size_t>(max_bytes)) {
      return Failf(Code::kTooLarge, "read {}: file larger than {} bytes", path, max_bytes);
    }
  }
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, int64_t max_bytes) {
  return readFile(path, max_bytes, false);
}

Result<std::string> ReadRegularFile(const std::string& path, int64_t max_bytes) {
  return readFile(path, max_bytes, true);
}

Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  ZUVO_ASSIGN_OR_RETURN(File fd, OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  auto w = writeAll(fd.get(), data, path);
  int close_err = fd.Close();
  if (!w) return w;
  if (close_err != 0) return Fail(PathError("close", path, close_err));
  return {};
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = Dir(path);
  std::string tmp;
  Result<File> opened;
  bool made_dir = false;
  for (int attempt = 0; attempt < kMaxTempAttempts; ++attempt) {
    tmp = tempName(dir);
    // 0600 from the first moment: the content is never readable by others, whatever the umask.
    opened = OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, kFileMode);
    if (opened) break;
    if (opened.error().Is(Code::kNotFound) && !made_dir) {
      // The directory is usually there; create it only when the open says it is not.
      ZUVO_TRY(MkdirAll(dir, kDirMode));
      made_dir = true;
      continue;
    }
    if (!opened.error().Is(Code::kExists)) break;
  }
  if (!opened) return Fail(opened.error());
  File fd = std::move(*opened);
  auto fail = [&](Error e) -> Result<void> {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // Set the exact mode when the umask may have cleared bits of 0600 or the caller wants others.
  if ((mode != kFileMode || (processUmask() & kFileMode) != 0) && ::fchmod(fd.get(), mode) != 0) {
    return fail(PathError("chmod", tmp, errno));
  }
  auto w = writeAll(fd.get(), data, tmp);
  int close_err = fd.Close();
  if (!w) return fail(w.error());
  if (close_err != 0) return fail(PathError("close", tmp, close_err));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    return fail(Error(codeFor(err), fmt::format("rename {} {}: {}", tmp, path, ErrnoText(err))));
  }
  return {};
}

namespace {

// Whether linkat(AT_EMPTY_PATH) links an open file for this process: with CAP_DAC_READ_SEARCH, or
// from Linux 6.10 a file it opened itself. Until it is known not to, it is tried first, since the
// /proc link costs a walk of /proc on every file.
std::atomic<bool> g_empty_path_links{true};

// Gives the anonymous file `fd` the name `path`; false with errno set.
bool linkOpenFile(int fd, const std::string& path) {
  if (g_empty_path_links.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
    // Refused for want of the right: ENOENT, or EPERM from some filters. Anything else
    // (EEXIST, ENOSPC) the /proc link would meet too.
    if (errno != ENOENT && errno != EPERM) return false;
  }
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
  // The same name through /proc: the right is what was missing.
  g_empty_path_links.store(false, std::memory_order_relaxed);
  return true;
}

}  // namespace

Result<void> WriteNewFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // Without a directory, O_TMPFILE support or /proc, WriteFileAtomic does it the long way (and
  // creates the directory).
  auto opened = OpenFile(Dir(path), O_TMPFILE | O_WRONLY, kFileMode);
  if (!opened) return WriteFileAtomic(path, data, mode);
  File fd = std::move(*opened);
  if ((mode != kFileMode || (processUmask() & kFileMode) != 0) && ::fchmod(fd.get(), mode) != 0) {
    return Fail(PathError("chmod", path, errno));
  }
  ZUVO_TRY(writeAll(fd.get(), data, path));
  if (!linkOpenFile(fd.get(), path)) return WriteFileAtomic(path, data, mode);
  if (int err = fd.Close(); err != 0) {
    // The content may not have reached the file: the name must not stay.
    ::unlink(path.c_str());
    return Fail(PathError("close", path, err));
  }
  return {};
}

Result<void> AppendLine(const std::string& path, std::string_view line) {
  std::string payload;
  payload.reserve(line.size() + 1);
  payload.append(line);
  payload.push_back('\n');
  return appendBytes(path, payload);
}

Result<void> AppendLines(const std::string& path, const std::vector<std::string>& lines) {
  if (lines.empty()) return {};
  size_t total = 0;
  for (const auto& l : lines) total += l.size() + 1;
  std::string payload;
  payload.reserve(total);
  for (const auto& l : lines) {
    payload.append(l);
    payload.push_back('\n');
  }
  return appendBytes(path, payload);
}

// --- Directories and metadata ---

Result<void> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  // Create the parent first, as Go does; trailing slashes and the root stop the recursion.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t slash = end;
  while (slash > 0 && path[slash - 1] != '/') --slash;
  if (slash > 1) {
    std::string parent = path.substr(0, slash - 1);
    ZUVO_TRY(MkdirAll(parent, mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Lost a race with another creator, or "path/." style names: fine when it is a directory.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, err));
  }
  return {};
}

Result<void> Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  // Report the rmdir error unless the path is no directory at all.
  if (errno != ENOTDIR) err = errno;
  return Fail(PathError("remove", path, err));
}

Result<void> RemoveAll(const std::string& path) {
  if (path.empty()) return {};
  std::string base = Base(path);
  if (base == "." || base == "..") return Fail(PathError("RemoveAll", path, EINVAL));
  std::string parent = Dir(path);
  int pfd = retryEintr([&] { return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (pfd < 0) {
    if (errno == ENOENT) return {};
    return Fail(PathError("open", parent, errno));
  }
  File p(pfd);
  return removeAllAt(p.get(), base, path);
}

Result<void> Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  int err = errno;
  return Fail(Error(codeFor(err), fmt::format("rename {} {}: {}", from, to, ErrnoText(err))));
}

Result<FileInfo> Stat(const std::string& path) { return statWith(path, true, "stat"); }

Result<FileInfo> Lstat(const std::string& path) { return statWith(path, false, "lstat"); }

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<void> Chtimes(const std::string& path, TimePoint atime, TimePoint mtime) {
  timespec ts[2] = {toTimespec(atime), toTimespec(mtime)};
  if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) {
    return Fail(PathError("chtimes", path, errno));
  }
  return {};
}

Result<void> Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return Fail(PathError("chmod", path, errno));
  return {};
}

namespace {

Result<std::vector<DirEntry>> listDir(const std::string& path, bool sorted) {
  int fd = retryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  // Go opens anything and fails listing a non-directory; O_DIRECTORY avoids blocking on a FIFO.
  if (fd < 0) return Fail(PathError(errno == ENOTDIR ? "readdirent" : "open", path, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return Fail(PathError("open", path, err));
  }
  return readEntries(d, fd, path, sorted);
}

}  // namespace

Result<std::vector<DirEntry>> ListDir(const std::string& path) { return listDir(path, true); }

Result<std::vector<DirEntry>> ListDirUnsorted(const std::string& path) {
  return listDir(path, false);
}

Result<void> Walk(
    const std::string& root,
    const std::function<WalkStep(const std::string& path, const FileInfo& info)>& fn) {
  ZUVO_ASSIGN_OR_RETURN(FileInfo info, Lstat(root));
  bool stop = false;
  walkDir(root, info, fn, &stop);
  return {};
}

// --- Streams ---

Result<std::unique_ptr<FileReader>> FileReader::Open(const std::string& path) {
  ZUVO_ASSIGN_OR_RETURN(File file, OpenFile(path, O_RDONLY));
  return std::unique_ptr<FileReader>(new FileReader(file.Release(), path));
}

FileReader::~FileReader() { ::close(fd_); }

Result<size_t> FileReader::Read(char* buf, size_t n) {
  ssize_t r = retryEintr([&] { return ::read(fd_, buf, n); });
  if (r < 0) return Fail(PathError("read", path_, errno));
  return static_cast<size_t>(r);
}

LineReader::LineReader(http::Reader& src, Options opts) : src_(&src), opts_(opts) {
  if (opts_.max_line < 2) opts_.max_line = 2;
}

Result<LineReader> LineReader::Open(const std::string& path, Options opts) {
  ZUVO_ASSIGN_OR_RETURN(auto file, FileReader::Open(path));
  LineReader lr(*file, opts);
  lr.owned_ = std::move(file);
  return lr;
}

Result<void> LineReader::fill() {
  if (start_ > 0) {
    // Slide the unread bytes to the front so the buffer stays bounded by the line limit.
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    scan_ -= start_;
    start_ = 0;
  }
  if (buf_.size() < end_ + kReadChunk) buf_.resize(end_ + kReadChunk);
  ZUVO_ASSIGN_OR_RETURN(size_t n, src_->Read(buf_.data() + end_, kReadChunk));
  if (n == 0) eof_ = true;
  end_ += n;
  return {};
}

Result<bool> LineReader::Next(std::string_view* line) {
  if (err_) return Fail(*err_);
  const size_t max_content = opts_.max_line - 1;  // room for the "\n"
  while (true) {
    const char* base = buf_.data();
    const void* nl = scan_ < end_ ? std::memchr(base + scan_, '\n', end_ - scan_) : nullptr;
    if (nl != nullptr) {
      size_t i = static_cast<size_t>(static_cast<const char*>(nl) - base);
      size_t len = i - start_;
      size_t from = start_;
      start_ = scan_ = i + 1;
      if (discarding_) {
        discarding_ = false;
        continue;
      }
      if (len > max_content) {
        if (opts_.on_long == OnLongLine::kStop) {
          err_ = Error(Code::kTooLarge, "bufio.Scanner: token too long");
          return Fail(*err_);
        }
        ++skipped_;
        continue;
      }
      if (len > 0 && base[from + len - 1] == '\r') --len;
      *line = std::string_view(base + from, len);
      return true;
    }
    scan_ = end_;
    if (!discarding_ && end_ - start_ > max_content) {
      if (opts_.on_long == OnLongLine::kStop) {
        err_ = Error(Code::kTooLarge, "bufio.Scanner: token too long");
        return Fail(*err_);
      }
      ++skipped_;
      discarding_ = true;
    }
    if (discarding_) start_ = scan_ = end_;
    if (eof_) {
      if (start_ == end_) return false;
      size_t len = end_ - start_;
      size_t from = start_;
      start_ = scan_ = end_;
      if (base[from + len - 1] == '\r') --len;
      *line = std::string_view(base + from, len);
      return true;
    }
    auto r = fill();
    if (!r) {
      err_ = r.error();
      return Fail(*err_);
    }
  }
}

}  // namespace zuvo::fs
