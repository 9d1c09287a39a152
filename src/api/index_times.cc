#include "api/index_times.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string_view>

#include "base/fs.h"
#include "store/record.h"

namespace zuvo::api {
namespace {

constexpr size_t kReadChunk = 1 << 20;
// Where an index line names its time: its second member, after the id.
constexpr std::string_view kTimeKey = "\"time\":\"";
constexpr size_t kTimeWithin = 128;

// The line's record time: read from its "time" member where the line starts as the writer
// writes it, else from the decoded record; nullopt for a line without one.
std::optional<int64_t> lineTime(std::string_view line) {
  const size_t at = line.substr(0, kTimeWithin).find(kTimeKey);
  if (at != std::string_view::npos) {
    const size_t start = at + kTimeKey.size();
    const size_t end = line.find('"', start);
    if (end != std::string_view::npos) {
      if (auto t = ParseRFC3339(line.substr(start, end - start)); t && !t->IsZero()) {
        return t->UnixNano();
      }
    }
  }
  auto r = store::ParseRecord(line);
  if (!r || r->time.IsZero()) return std::nullopt;
  return r->time.UnixNano();
}

}  // namespace

bool IndexTimes::catchUp(const std::string& path, File* f) {
  struct stat st {};
  auto file = fs::OpenFile(path, O_RDONLY, fs::kFileMode, &st);
  if (!file) return false;
  if (st.st_dev != f->dev || st.st_ino != f->ino || st.st_size < f->read) {
    *f = File{};
    f->dev = st.st_dev;
    f->ino = st.st_ino;
  }
  if (st.st_size == f->read) return true;
  if (::lseek(file->get(), f->read, SEEK_SET) < 0) return false;
  std::string buf;
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(file->get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    buf.append(chunk.data(), static_cast<size_t>(n));
    // Whole lines only: a line being appended is taken at the next count.
    const size_t last = buf.rfind('\n');
    if (last == std::string::npos) continue;
    std::string_view lines(buf.data(), last + 1);
    while (!lines.empty()) {
      const size_t eol = lines.find('\n');
      if (auto t = lineTime(lines.substr(0, eol))) f->times.push_back(*t);
      lines.remove_prefix(eol + 1);
    }
    f->read += static_cast<int64_t>(last + 1);
    buf.erase(0, last + 1);
  }
  return true;
}

std::optional<int64_t> IndexTimes::Count(const store::Store& log, const Time& from,
                                         const Time& to) {
  const int64_t lo = from.UnixNano(), hi = to.UnixNano();
  MutexLock lock(mu_);
  std::set<std::string> listed;
  int64_t n = 0;
  for (const std::string& name : log.IndexFiles()) {
    const std::string path = fs::Join(log.Dir(), name);
    File& f = files_[path];
    if (!catchUp(path, &f)) {
      // A file gone since the listing is skipped, as a scan skips it.
      if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
        files_.erase(path);
        continue;
      }
      return std::nullopt;
    }
    listed.insert(path);
    for (int64_t t : f.times) n += t >= lo && t <= hi ? 1 : 0;
  }
  std::erase_if(files_, [&](const auto& kv) { return listed.count(kv.first) == 0; });
  return n;
}

}  // namespace zuvo::api
