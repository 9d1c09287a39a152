/*
 * Reads and raises the process's soft limit on descriptors, and counts those in use by listing
 * /proc/self/fd. System call failures in raising or counting come back as kUnavailable with the
 * errno text.
 */
#include "base/open_files.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace zuvo::openfiles {
namespace {

std::string errnoText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof(buf));
}

}  // namespace

Result<size_t> RaiseLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return Failf(Code::kUnavailable, "getrlimit: {}", errnoText(errno));
  }
  if (lim.rlim_cur != lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
      return Failf(Code::kUnavailable, "setrlimit: {}", errnoText(errno));
    }
  }
  return Limit();
}

size_t Limit() {
  rlimit lim{};
  // A limit that cannot be read is reported like an unlimited one.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(lim.rlim_cur);
}

Result<size_t> CountOpen() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    return Failf(Code::kUnavailable, "open /proc/self/fd: {}", errnoText(errno));
  }
  size_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  // With 0, 1 and 2 open, the listing also shows the one opendir took: 4 entries, so 3.
  return n > 0 ? n - 1 : 0;  // less the directory's own
}

}  // namespace zuvo::openfiles
