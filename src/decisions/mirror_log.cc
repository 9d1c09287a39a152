#include "decisions/mirror_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"

namespace zuvo::decisions {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
// The longest line text read back: with its line feed within kMaxLogLine, as the outcome log
// reads its lines.
constexpr size_t kMaxText = kMaxLogLine - 1;
constexpr size_t kMinSlots = 16;

// A digest rather than a plain hash: no file can make many ids share a slot chain.
uint64_t digestOf(std::string_view request_id) {
  const std::string d = crypto::Sha256(request_id);
  uint64_t v = 0;
  std::memcpy(&v, d.data(), sizeof v);
  return v == 0 ? 1 : v;
}

ssize_t preadSome(int fd, char* buf, size_t n, uint64_t offset) {
  ssize_t got;
  do {
    got = ::pread(fd, buf, n, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  return got;
}

// Calls fn on each slot of `digest` until it returns false.
template <typename Slots, typename Fn>
void probe(Slots& slots, uint64_t digest, Fn&& fn) {
  if (slots.empty()) return;
  const size_t mask = slots.size() - 1;
  for (size_t i = digest & mask;; i = (i + 1) & mask) {
    if (slots[i].digest == 0) return;
    if (slots[i].digest == digest && !fn(slots[i])) return;
  }
}

// A line's text without the carriage return a line feed may follow.
std::string_view lineText(const std::string& buf, size_t from, size_t to) {
  if (to > from && buf[to - 1] == '\r') --to;
  return std::string_view(buf).substr(from, to - from);
}

}  // namespace

MirrorLog::MirrorLog(std::string path) : path_(std::move(path)) {}

MirrorLog::~MirrorLog() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> MirrorLog::Append(const MirrorResult& m) {
  load();
  ZUVO_ASSIGN_OR_RETURN(std::string line, EncodeMirrorResult(m));
  // A line the reader stops at would hide this record and every later one.
  if (line.size() > kMaxText) {
    return Failf(Code::kTooLarge, "mirror record of {} bytes: lines are read up to {} bytes",
                 line.size(), kMaxText);
  }
  WriterLock lock(mu_);
  ZUVO_TRY(fs::MkdirAll(fs::Dir(path_)));
  ZUVO_TRY(fs::AppendLine(path_, line));
  refreshLocked();
  return {};
}

std::optional<MirrorResult> MirrorLog::Get(std::string_view request_id) const {
  load();
  const uint64_t digest = digestOf(request_id);
  bool changed = false;
  if (auto found = getOnce(request_id, digest, &changed); found || !changed) return found;
  // A line read back was not the one indexed: index the file as it is now and look again.
  Refresh();
  return getOnce(request_id, digest, &changed);
}

std::optional<MirrorResult> MirrorLog::getOnce(std::string_view request_id, uint64_t digest,
                                               bool* changed) const {
  ReaderLock lock(mu_);
  // The unfinished last line is the newest of its id.
  if (tail_ && tail_->digest == digest) {
    auto r = readLocked(digest, tail_->where);
    if (r && r->request_id == request_id) return r;
    *changed |= !r;
  }
  std::optional<MirrorResult> found;
  probe(slots_, digest, [&](const Slot& s) {
    mu_.AssertReaderHeld();  // getOnce holds it
    auto r = readLocked(digest, s.where);
    *changed |= !r;
    if (!r || r->request_id != request_id) return true;
    found = std::move(r);
    return false;
  });
  return found;
}

void MirrorLog::Each(const std::function<void(const MirrorResult&)>& fn) const {
  load();
  std::vector<uint64_t> given;
  if (eachOnce(fn, &given, nullptr)) return;
  // A line read back was not the one indexed: index the file as it is now and hand out the rest.
  Refresh();
  std::sort(given.begin(), given.end());
  (void)eachOnce(fn, nullptr, &given);
}

bool MirrorLog::eachOnce(const std::function<void(const MirrorResult&)>& fn,
                         std::vector<uint64_t>* given, const std::vector<uint64_t>* skip) const {
  ReaderLock lock(mu_);
  auto skipped = [&](uint64_t digest) {
    return skip != nullptr && std::binary_search(skip->begin(), skip->end(), digest);
  };
  std::optional<MirrorResult> last;
  if (tail_ && !skipped(tail_->digest)) {
    last = readLocked(tail_->digest, tail_->where);
    if (!last && given != nullptr) return false;
  }
  for (size_t i = 0; i < slots_.size(); ++i) {
    const Slot& s = slots_[i];
    if (s.digest == 0 || skipped(s.digest)) continue;
    auto r = readLocked(s.digest, s.where);
    if (!r && given != nullptr) {
      // Stop before handing out anything more; the slots before this one were handed out (but
      // the one the last line supersedes).
      for (size_t j = 0; j < i; ++j) {
        if (slots_[j].digest != 0 && !(last && slots_[j].digest == tail_->digest)) {
          given->push_back(slots_[j].digest);
        }
      }
      return false;
    }
    if (!r || (last && last->request_id == r->request_id)) continue;
    fn(*r);
  }
  if (last) fn(*last);
  return true;
}

size_t MirrorLog::size() const {
  load();
  ReaderLock lock(mu_);
  return used_ + (tail_ && tail_->fresh ? 1 : 0);
}

void MirrorLog::Refresh() const {
  load();
  WriterLock lock(mu_);
  refreshLocked();
}

size_t MirrorLog::IndexBytes() const {
  ReaderLock lock(mu_);
  return slots_.capacity() * sizeof(Slot);
}

void MirrorLog::load() const {
  std::call_once(once_, [this] {
    WriterLock lock(mu_);
    refreshLocked();
  });
}

void MirrorLog::refreshLocked() const {
  struct stat st;
  bool same = fd_ >= 0 && !changed_.load() && ::stat(path_.c_str(), &st) == 0 &&
              st.st_dev == dev_ && st.st_ino == ino_ && static_cast<uint64_t>(st.st_size) >= end_;
  if (same && end_ > 0 && !discarding_) {
    // The last indexed line still ends where it did: a file rewritten in place rarely does.
    char c = 0;
    same = preadSome(fd_, &c, 1, end_ - 1) == 1 && c == '\n';
  }
  if (!same) reopenLocked();
  if (fd_ >= 0) scanLocked();
}

void MirrorLog::reopenLocked() const {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  end_ = 0;
  discarding_ = false;
  std::vector<Slot>().swap(slots_);
  used_ = 0;
  tail_.reset();
  changed_.store(false);
  struct stat st;
  auto file = fs::OpenFile(path_, O_RDONLY, 0, &st);
  if (!file) {
    // Most often not written yet. Something else at the name is said once, not at every look.
    const bool odd = fs::NotRegular(file.error());
    if (odd && !said_odd_) log::Printf("decisions: {}", file.error().message);
    said_odd_ = odd;
    return;
  }
  said_odd_ = false;
  fd_ = file->Release();
  dev_ = st.st_dev;
  ino_ = st.st_ino;
}

void MirrorLog::passOverLocked() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    // Nothing is indexed until the file is seen afresh.
    changed_.store(true);
    return;
  }
  end_ = static_cast<uint64_t>(st.st_size);
  // The file may end inside that line (or another): the next scan starts after its line feed.
  char c = 0;
  discarding_ = end_ > 0 && !(preadSome(fd_, &c, 1, end_ - 1) == 1 && c == '\n');
}

void MirrorLog::scanLocked() const {
  // The unfinished last line is read again from end_: it may be whole by now.
  tail_.reset();
  std::string buf;
  uint64_t base = end_;  // the file offset of buf[0]
  size_t begin = 0;      // the current line's first byte in buf
  size_t scanned = 0;    // no line feed in buf[begin, scanned)
  bool eof = false;
  while (true) {
    const void* nl = scanned < buf.size()
                         ? std::memchr(buf.data() + scanned, '\n', buf.size() - scanned)
                         : nullptr;
    if (nl != nullptr) {
      const size_t i = static_cast<size_t>(static_cast<const char*>(nl) - buf.data());
      if (!discarding_) {
        if (i - begin > kMaxText) {
          passOverLocked();
          return;
        }
        indexLocked(base + begin, lineText(buf, begin, i), false);
      }
      discarding_ = false;
      begin = scanned = i + 1;
      end_ = base + begin;
      continue;
    }
    scanned = buf.size();
    // An over-long line ends the reading of what the file holds now (with discarding_, the rest
    // of the line it ended at is not read through either).
    if (buf.size() - begin > kMaxText) {
      passOverLocked();
      return;
    }
    if (eof) {
      if (!discarding_ && begin < buf.size()) {
        indexLocked(base + begin, lineText(buf, begin, buf.size()), true);
      }
      return;
    }
    if (begin > 0) {
      buf.erase(0, begin);
      base += begin;
      scanned -= begin;
      begin = 0;
    }
    const size_t old = buf.size();
    buf.resize(old + kReadChunk);
    const ssize_t n = preadSome(fd_, buf.data() + old, kReadChunk, base + old);
    // A read failure ends the scan as the end of the file would, except that an unfinished line
    // is left for the next one.
    if (n < 0) return;
    buf.resize(old + static_cast<size_t>(n));
    eof = n == 0;
  }
}

void MirrorLog::indexLocked(uint64_t offset, std::string_view text, bool last) const {
  if (offset > kMaxOffset) return;
  auto rec = DecodeMirrorResult(text);
  if (!rec) return;
  const uint64_t digest = digestOf(rec->request_id);
  const uint64_t where = offset << kLengthBits | text.size();
  bool found = false;
  probe(slots_, digest, [&](Slot& s) {
    mu_.AssertHeld();  // indexLocked's caller holds it
    // The same digest is the same id, unless the indexed line says otherwise; one that no
    // longer reads is replaced.
    auto old = readLocked(digest, s.where);
    if (old && old->request_id != rec->request_id) return true;
    if (!last) s.where = where;
    found = true;
    return false;
  });
  if (last) {
    tail_ = Tail{digest, where, !found};
  } else if (!found) {
    insertLocked(digest, where);
  }
}

std::optional<MirrorResult> MirrorLog::readLocked(uint64_t digest, uint64_t where) const {
  const uint64_t offset = where >> kLengthBits;
  const size_t length = where & ((uint64_t{1} << kLengthBits) - 1);
  std::string text(length, '\0');
  size_t got = 0;
  while (got < length) {
    const ssize_t n = preadSome(fd_, text.data() + got, length - got, offset + got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == length) {
    auto r = DecodeMirrorResult(text);
    if (r && digestOf(r->request_id) == digest) return std::move(*r);
  }
  changed_.store(true);
  return std::nullopt;
}

void MirrorLog::insertLocked(uint64_t digest, uint64_t where) const {
  // At most three quarters full, so probes stay short.
  if ((used_ + 1) * 4 > slots_.size() * 3) {
    std::vector<Slot> grown(std::max(kMinSlots, slots_.size() * 2));
    const size_t mask = grown.size() - 1;
    for (const Slot& s : slots_) {
      if (s.digest == 0) continue;
      size_t i = s.digest & mask;
      while (grown[i].digest != 0) i = (i + 1) & mask;
      grown[i] = s;
    }
    slots_.swap(grown);
  }
  const size_t mask = slots_.size() - 1;
  size_t i = digest & mask;
  while (slots_[i].digest != 0) i = (i + 1) & mask;
  slots_[i] = Slot{digest, where};
  ++used_;
}

}  // namespace zuvo::decisions
