// The key store: keys.json, its re-reads and its locked rewrites.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <utility>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "keys/keys.h"

namespace zuvo::keys {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
constexpr double kMicros = 1e6;

tl::unexpected<Error> notFound() { return Fail(Code::kNotFound, std::string(kNotFoundMessage)); }

Result<void> validate(const Limits& limits) {
  if (limits.rpm < 0 || limits.tokens_per_day < 0) {
    return Fail(Code::kInvalid, std::string(kNegativeLimitsMessage));
  }
  return {};
}

std::vector<std::string> cleanList(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& entry : list) {
    std::string_view s = text::TrimSpace(entry);
    if (s.empty() || std::find(out.begin(), out.end(), s) != out.end()) continue;
    out.emplace_back(s);
  }
  return out;
}

int64_t nanosOf(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Every rewrite is a new inode, so a change is seen even within one tick of a coarse mtime.
template <typename Stamp>
Stamp stampOf(const struct stat& st) {
  return Stamp{.present = true,
               .dev = static_cast<uint64_t>(st.st_dev),
               .ino = static_cast<uint64_t>(st.st_ino),
               .size = static_cast<int64_t>(st.st_size),
               .mtime_ns = nanosOf(st.st_mtim),
               .ctime_ns = nanosOf(st.st_ctim)};
}

}  // namespace

namespace internal {

Limits Clean(Limits limits) {
  limits.aliases = cleanList(limits.aliases);
  limits.routes = cleanList(limits.routes);
  return limits;
}

double AddCost(double total, double cost) {
  // std::trunc rather than a cast to an integer: a hostile total far beyond int64 stays defined;
  // one so large that it overflows the double keeps its old value, so the file stays writable.
  double sum = std::trunc((total + cost) * kMicros + 0.5) / kMicros;
  return std::isfinite(sum) ? sum : total;
}

}  // namespace internal

// flock works per open file, so two stores in one process exclude each other as two processes
// do; closing the file releases the lock.
Store::FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Store::Store(std::string dir, const Clock& clock)
    : dir_(std::move(dir)),
      path_(fs::Join(dir_, kFileName)),
      lock_path_(fs::Join(dir_, kLockFileName)),
      clock_(clock) {}

Store::~Store() = default;

Result<std::unique_ptr<Store>> Store::Open(const std::string& dir, const Clock& clock) {
  std::unique_ptr<Store> s(new Store(dir, clock));
  MutexLock lock(s->mu_);
  ZUVO_TRY(s->reloadLocked(true));
  return s;
}

std::string Store::todayUTC() const { return FormatDateUTC(clock_.Now()); }

Result<void> Store::reloadLocked(bool force) {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) {
    int err = errno;
    if (err != ENOENT) return Fail(fs::PathError("stat", path_, err));
    if (force || stamp_.present) {
      keys_.clear();
      stamp_ = FileStamp{};
    }
    return {};
  }
  FileStamp now = stampOf<FileStamp>(st);
  if (!force && now == stamp_) return {};
  ZUVO_ASSIGN_OR_RETURN(std::string data, fs::ReadFile(path_, kMaxFileBytes));
  auto decoded = DecodeKeys(data);
  if (!decoded) return Fail(decoded.error().Wrap(path_));
  keys_ = std::move(*decoded);
  stamp_ = now;
  return {};
}

void Store::syncLocked() {
  if (writing_) return;
  (void)reloadLocked(false);
}

Key* Store::findLocked(std::string_view id) {
  for (Key& k : keys_) {
    if (k.id == id) return &k;
  }
  return nullptr;
}

Result<std::unique_ptr<Store::FileLock>> Store::lockFile(bool make_dir) {
  if (make_dir) ZUVO_TRY(fs::MkdirAll(dir_, fs::kDirMode));
  auto file = fs::OpenFile(lock_path_, O_RDWR | O_CREAT, fs::kFileMode);
  if (!file) {
    // No directory means no file and so no keys: the change finds nothing to lock for.
    if (file.error().Is(Code::kNotFound) && !make_dir) return std::unique_ptr<FileLock>();
    return Fail(file.error());
  }
  const int fd = file->get();
  auto lock = std::make_unique<FileLock>(file->Release());
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(fs::PathError("flock", lock_path_, errno));
  }
  return lock;
}

Result<void> Store::commit(const Key* added) {
  // Read without mu_: while writing_ is set only this change (holding write_mu_) edits keys_,
  // and readers only read it, so authentication never waits on the encoding or the disk.
  Result<std::string> data;
  if (added == nullptr) {
    data = EncodeKeys(keysWhileWriting());
  } else {
    std::vector<Key> next = keysWhileWriting();
    next.push_back(*added);
    data = EncodeKeys(next);
  }
  Result<void> saved = data ? fs::WriteFileAtomic(path_, *data, fs::kFileMode)
                            : Result<void>(tl::unexpected(data.error()));
  FileStamp written;
  struct stat st;
  // Still under the file lock: nobody else can have replaced the file since the rename.
  bool have_stamp = saved && ::stat(path_.c_str(), &st) == 0;
  if (have_stamp) {
    written = stampOf<FileStamp>(st);
  }
  MutexLock lock(mu_);
  if (have_stamp) stamp_ = written;
  if (saved && added != nullptr) keys_.push_back(*added);
  writing_ = false;
  return saved;
}

// Every change follows one pattern: take write_mu_ and the file lock; under mu_ re-read the
// file, edit the list and set writing_ (readers then keep using the list in memory, the newest
// there is while the file lock is held); then encode and write the file without mu_.

Result<Created> Store::Create(std::string_view name, Limits limits) {
  std::string_view trimmed = text::TrimSpace(name);
  if (trimmed.empty() || trimmed.size() > kMaxNameBytes) {
    return Fail(Code::kInvalid, std::string(kBadNameMessage));
  }
  ZUVO_TRY(validate(limits));

  MutexLock write(write_mu_);
  ZUVO_ASSIGN_OR_RETURN(auto file_lock, lockFile(true));
  std::string secret = std::string(kSecretPrefix) + crypto::RandomHex(kSecretRandomBytes);
  Key k;
  k.id = std::string(kIDPrefix) + crypto::RandomHex(kIDRandomBytes);
  k.name = std::string(trimmed);
  k.hint = secret.substr(0, kHintPrefixLength) + std::string(kEllipsis);
  k.hash = crypto::Sha256Hex(secret);
  k.created = clock_.Now().UTC();
  k.limits = internal::Clean(std::move(limits));

  Created created;
  {
    MutexLock lock(mu_);
    (void)reloadLocked(false);
    writing_ = true;
    created.view = k.ViewOn(todayUTC());
  }
  // The key joins the list only once it is on disk: no one sees a key whose save failed.
  ZUVO_TRY(commit(&k));
  created.key = std::move(secret);
  created.note = std::string(kCreatedNote);
  return created;
}

Result<View> Store::Update(std::string_view id, std::string_view name, Limits limits) {
  ZUVO_TRY(validate(limits));
  MutexLock write(write_mu_);
  ZUVO_ASSIGN_OR_RETURN(auto file_lock, lockFile(false));
  View view;
  {
    MutexLock lock(mu_);
    (void)reloadLocked(false);
    Key* k = findLocked(id);
    if (k == nullptr) return notFound();
    std::string_view trimmed = text::TrimSpace(name);
    if (!trimmed.empty()) k->name = std::string(trimmed);
    k->limits = internal::Clean(std::move(limits));
    view = k->ViewOn(todayUTC());
    writing_ = true;
  }
  ZUVO_TRY(commit());
  return view;
}

Result<View> Store::Revoke(std::string_view id) {
  MutexLock write(write_mu_);
  ZUVO_ASSIGN_OR_RETURN(auto file_lock, lockFile(false));
  View view;
  {
    MutexLock lock(mu_);
    (void)reloadLocked(false);
    Key* k = findLocked(id);
    if (k == nullptr) return notFound();
    if (!k->revoked) k->revoked = clock_.Now().UTC();
    view = k->ViewOn(todayUTC());
    writing_ = true;
  }
  ZUVO_TRY(commit());
  return view;
}

std::vector<View> Store::List() {
  MutexLock lock(mu_);
  syncLocked();
  std::string today = todayUTC();
  std::vector<View> views;
  views.reserve(keys_.size());
  for (const Key& k : keys_) views.push_back(k.ViewOn(today));
  std::stable_sort(views.begin(), views.end(),
                   [](const View& a, const View& b) { return a.created > b.created; });
  return views;
}

size_t Store::Active() {
  MutexLock lock(mu_);
  syncLocked();
  return static_cast<size_t>(
      std::count_if(keys_.begin(), keys_.end(), [](const Key& k) { return !k.revoked; }));
}

}  // namespace zuvo::keys
