#include "store/index_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/crypto.h"
#include "base/fs.h"

namespace zuvo::store {
namespace {

constexpr size_t kReadChunk = 1 << 20;

Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fs::PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Whether `fd` is still the file at `path` (not renamed over or removed).
bool stillAtPath(int fd, const std::string& path) {
  struct stat held {
  }, now{};
  if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &now) != 0) return false;
  return held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

// A temporary sibling of `path`, created 0600 from the first moment.
Result<std::pair<int, std::string>> createTemp(const std::string& path) {
  for (int i = 0; i < 8; ++i) {
    std::string tmp = fs::Join(fs::Dir(path), std::string(fs::kTempPrefix) + crypto::RandomHex(8));
    auto file = fs::OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL, fs::kFileMode);
    if (file) return std::make_pair(file->Release(), tmp);
    if (!file.error().Is(Code::kExists)) return Fail(file.error());
  }
  return Fail(Code::kIO, "open " + path + ": no free temporary name");
}

// Streams the file from `fd` (offset 0), hands every line to the rewrite and writes the new
// content to `out` (-1: count only). Returns (changed lines, bytes read).
Result<std::pair<int64_t, int64_t>> rewritePass(int fd, const std::string& path,
                                                const LineRewrite& rewrite, int out,
                                                const std::string& out_path) {
  int64_t changed = 0;
  int64_t read_total = 0;
  std::string buf;
  std::string pending;   // output not yet written
  bool copying = false;  // inside an over-long piece: copy up to its line feed
  auto flush = [&](bool force) -> Result<void> {
    if (out < 0) {
      pending.clear();
      return {};
    }
    if (!force && pending.size() < kReadChunk) return {};
    ZUVO_TRY(writeAll(out, pending, out_path));
    pending.clear();
    return {};
  };
  auto piece = [&](std::string_view p, bool has_lf) {
    std::string_view line = p.substr(0, p.size() - (has_lf ? 1 : 0));
    bool blank = line.find_first_not_of(" \t\r") == std::string_view::npos;
    std::optional<std::string> repl;
    if (!blank) repl = rewrite(line);
    if (repl) {
      ++changed;
      pending += *repl;
      if (has_lf) pending += '\n';
    } else {
      pending += p;
    }
  };
  char chunk[64 * 1024];
  ::lseek(fd, 0, SEEK_SET);
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fs::PathError("read", path, errno));
    }
    if (n == 0) break;
    read_total += n;
    std::string_view in(chunk, static_cast<size_t>(n));
    while (!in.empty()) {
      size_t lf = in.find('\n');
      if (copying) {
        size_t take = lf == std::string_view::npos ? in.size() : lf + 1;
        pending.append(in.substr(0, take));
        in.remove_prefix(take);
        if (lf != std::string_view::npos) copying = false;
        continue;
      }
      if (lf == std::string_view::npos) {
        buf.append(in);
        in = {};
        if (buf.size() > kRewriteMaxLine) {
          pending += buf;
          buf.clear();
          copying = true;
        }
        break;
      }
      if (buf.empty()) {
        piece(in.substr(0, lf + 1), true);
      } else {
        buf.append(in.substr(0, lf + 1));
        if (buf.size() > kRewriteMaxLine) {
          pending += buf;
        } else {
          piece(buf, true);
        }
        buf.clear();
      }
      in.remove_prefix(lf + 1);
    }
    ZUVO_TRY(flush(false));
  }
  if (!buf.empty()) piece(buf, false);
  ZUVO_TRY(flush(true));
  return std::make_pair(changed, read_total);
}

}  // namespace

Result<IndexFileLock> IndexFileLock::Acquire(const std::string& path, bool create) {
  for (;;) {
    // Through the file door: a FIFO at the name would take the lines (or hang the open).
    ZUVO_ASSIGN_OR_RETURN(fs::File file,
                          fs::OpenFile(path, O_RDWR | O_APPEND | (create ? O_CREAT : 0)));
    int rc;
    while ((rc = ::flock(file.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) return Fail(fs::PathError("flock", path, errno));
    if (stillAtPath(file.get(), path)) return IndexFileLock(file.Release(), path);
    // Replaced or removed while we waited: the lock we hold guards nothing any more (it goes
    // with the file).
    file = fs::File();
    if (!create && !fs::Exists(path)) return Fail(fs::PathError("open", path, ENOENT));
  }
}

IndexFileLock::IndexFileLock(IndexFileLock&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

IndexFileLock& IndexFileLock::operator=(IndexFileLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

IndexFileLock::~IndexFileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the flock
}

void IndexAppender::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  end_ = -1;
}

Result<void> IndexAppender::lockFile(const std::string& path, struct stat* held) {
  if (fd_ >= 0 && path_ == path) {
    int rc;
    while ((rc = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      const int err = errno;
      Close();
      return Fail(fs::PathError("flock", path, err));
    }
    struct stat now {};
    if (::fstat(fd_, held) == 0 && ::stat(path.c_str(), &now) == 0 && held->st_dev == now.st_dev &&
        held->st_ino == now.st_ino) {
      return {};
    }
    // Renamed over or removed since the last append: the file now at the name takes the lines.
  }
  Close();  // that one, or another month's
  ZUVO_TRY(fs::MkdirAll(fs::Dir(path)));
  ZUVO_ASSIGN_OR_RETURN(IndexFileLock lock, IndexFileLock::Acquire(path, true));
  if (::fstat(lock.fd(), held) != 0) return Fail(fs::PathError("stat", path, errno));
  fd_ = lock.Release();
  path_ = path;
  return {};
}

Result<void> IndexAppender::Append(const std::string& path, const std::vector<std::string>& lines) {
  if (lines.empty()) return {};
  // The length before this append: under the lock nobody else appends, so a failed write is
  // cut back to it.
  struct stat st {};
  ZUVO_TRY(lockFile(path, &st));
  std::string data;
  if (st.st_size > 0 && st.st_size != end_) {
    char last = 0;
    if (::pread(fd_, &last, 1, st.st_size - 1) == 1 && last != '\n') data += '\n';
  }
  for (const auto& l : lines) {
    data += l;
    data += '\n';
  }
  auto written = writeAll(fd_, data, path);
  if (written) {
    end_ = st.st_size + static_cast<int64_t>(data.size());
  } else {
    // A short write (a full disk) must leave no torn line for the readers and the repair: the
    // file goes back to its length before this append. The write's error is returned.
    while (::ftruncate(fd_, st.st_size) != 0 && errno == EINTR) {
    }
    end_ = -1;
  }
  // Other appenders and rewrites may go on; the file stays open for the next group.
  while (::flock(fd_, LOCK_UN) != 0 && errno == EINTR) {
  }
  return written;
}

Result<void> AppendIndexLines(const std::string& path, const std::vector<std::string>& lines) {
  IndexAppender appender;
  return appender.Append(path, lines);
}

Result<int64_t> RewriteIndexFile(const std::string& path, const LineRewrite& rewrite,
                                 bool dry_run) {
  if (dry_run) {
    auto file = fs::OpenFile(path, O_RDONLY);
    if (!file) {
      if (file.error().Is(Code::kNotFound)) return int64_t{0};
      return Fail(file.error());
    }
    auto pass = rewritePass(file->get(), path, rewrite, -1, "");
    if (!pass) return Fail(pass.error());
    return pass->first;
  }
  auto lock = IndexFileLock::Acquire(path, false);
  if (!lock) {
    if (lock.error().Is(Code::kNotFound)) return int64_t{0};
    return Fail(lock.error());
  }
  for (int attempt = 0;; ++attempt) {
    ZUVO_ASSIGN_OR_RETURN(auto tmp, createTemp(path));
    auto [out, tmp_path] = tmp;
    auto pass = rewritePass(lock->fd(), path, rewrite, out, tmp_path);
    bool closed = ::close(out) == 0;
    if (!pass || !closed || pass->first == 0) {
      (void)fs::Remove(tmp_path);
      if (!pass) return Fail(pass.error());
      if (!closed) return Fail(fs::PathError("close", tmp_path, errno));
      return int64_t{0};
    }
    // Under the lock nothing of ours appends; a grown file means a writer that does not lock.
    struct stat st {};
    bool grew = ::fstat(lock->fd(), &st) == 0 && st.st_size != pass->second;
    if (grew && attempt < kRewriteRetries) {
      (void)fs::Remove(tmp_path);
      continue;
    }
    if (auto renamed = fs::Rename(tmp_path, path); !renamed) {
      (void)fs::Remove(tmp_path);
      return Fail(renamed.error());
    }
    return pass->first;
  }
}

Result<void> RemoveIndexFile(const std::string& path) {
  auto lock = IndexFileLock::Acquire(path, false);
  if (!lock) return Fail(lock.error());
  return fs::Remove(path);
}

}  // namespace zuvo::store
