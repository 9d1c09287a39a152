#include "store/blobs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/fs.h"
#include "base/gzip.h"
#include "base/text.h"
#include "store/record_file.h"

namespace zuvo::store {
namespace {

constexpr std::string_view kContentBlobMissing = "content blob missing";
constexpr size_t kHashLen = 64;

bool validHash(std::string_view h) {
  return h.size() == kHashLen && std::all_of(h.begin(), h.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Error badHash(std::string_view hash) {
  return Error(Code::kInvalid, fmt::format("bad blob hash {}", text::Quote(hash)));
}

}  // namespace

Result<std::string> internal::GunzipFile(const std::string& path, bool regular_only) {
  ZUVO_ASSIGN_OR_RETURN(std::string data,
                        regular_only ? fs::ReadRegularFile(path) : fs::ReadFile(path));
  gzip::Decompressor dec;
  std::string_view in = data;
  auto header = dec.ReadHeader(&in);
  if (!header || !dec.header_done()) {
    Error err =
        header ? (data.empty() ? Error(Code::kEOF, "EOF") : Error(Code::kEOF, "unexpected EOF"))
               : header.error();
    return Fail(err.Wrap(fs::Base(path)));
  }
  std::string out;
  out.reserve(std::min(data.size() * 4, kMaxInflated));
  ZUVO_TRY(dec.Feed(in, &out, kMaxInflated));
  ZUVO_TRY(dec.Finish());
  return out;
}

BlobStore::BlobStore(std::string dir, const Clock& clock) : dir_(std::move(dir)), clock_(clock) {}

// A valid hash has no separator and no dot element: it joins without cleaning (the directory
// is cleaned once), the same path as Join without its cost on every save.
std::string BlobStore::Path(std::string_view hash) const {
  if (!validHash(hash)) return fs::Join(dir_, hash.substr(0, 2), std::string(hash) + ".gz");
  std::string path;
  path.reserve(dir_.size() + hash.size() + 8);
  path.append(dir_).append("/").append(hash.substr(0, 2)).append("/");
  path.append(hash).append(".gz");
  return path;
}

Result<std::string> BlobStore::Get(std::string_view hash) const {
  if (!validHash(hash)) return Fail(badHash(hash));
  auto data = internal::GunzipFile(Path(hash), true);
  if (!data && data.error().Is(Code::kNotFound)) {
    return Failf(Code::kIO, "{}: {}", kContentBlobMissing, hash);
  }
  return data;
}

Result<void> BlobStore::putAllLocked(const std::vector<internal::Blob>& blobs, Refresh refresh) {
  const Time now = clock_.Now();
  for (const auto& b : blobs) {
    if (refresh == Refresh::kEvery) {
      ZUVO_TRY(putLocked(b.hash, b.data));
      continue;
    }
    // A blob refreshed a moment ago still exists and still looks in use to the purge.
    if (touchedLately(b.hash, now)) continue;
    ZUVO_TRY(putLocked(b.hash, b.data));
    noteTouched(b.hash, now);
  }
  return {};
}

Result<bool> BlobStore::putLocked(std::string_view hash, std::string_view data) const {
  if (!validHash(hash)) return Fail(badHash(hash));
  std::string path = Path(hash);
  const int64_t now = clock_.Now().UnixNano();
  const timespec times[2] = {{now / 1'000'000'000, now % 1'000'000'000},
                             {now / 1'000'000'000, now % 1'000'000'000}};
  // Only a regular file at the name is the stored blob, and a link there is never followed: its
  // target is not ours to touch, and the new file replaces the link.
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0) {
    auto info = fs::Lstat(path);
    if (info && info->is_regular()) return false;  // stored; the new time tells retention so
  } else if (errno != ENOENT) {
    return Fail(fs::PathError("chtimes", path, errno));
  }
  ZUVO_TRY(fs::WriteNewFileAtomic(path, gzip::Compress(data)));
  return true;
}

bool BlobStore::touchedLately(const std::string& hash, const Time& now) {
  const int64_t reuse = std::chrono::nanoseconds(kBlobTouchReuse).count();
  MutexLock lock(touch_mu_);
  auto it = touched_.find(hash);
  if (it == touched_.end()) return false;
  const int64_t age = now.UnixNano() - it->second.UnixNano();
  return age >= 0 && age < reuse;
}

void BlobStore::noteTouched(const std::string& hash, const Time& now) {
  MutexLock lock(touch_mu_);
  if (touched_.size() >= kBlobTouchMemory) touched_.clear();
  touched_.insert_or_assign(hash, now);
}

bool IsContentBlobMissing(const Error& err) {
  return err.Is(Code::kIO) && err.message.starts_with(kContentBlobMissing) &&
         err.message.substr(kContentBlobMissing.size()).starts_with(": ");
}

}  // namespace zuvo::store
