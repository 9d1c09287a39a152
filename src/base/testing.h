// Helpers for tests that put something other than a regular file where a file belongs: a FIFO,
// a folder, a socket, a link to a device. Test-only.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "base/fs.h"

namespace zuvo::testing {

enum class OddKind { kFifo, kDir, kSocket, kDevice };

// Makes `kind` at `path` (its parent must exist); false when it cannot.
inline bool MakeOddFile(const std::string& path, OddKind kind) {
  switch (kind) {
    case OddKind::kFifo:
      return ::mkfifo(path.c_str(), 0600) == 0;
    case OddKind::kDir:
      return fs::MkdirAll(path).has_value();
    case OddKind::kDevice:
      // A link that an open follows: the device is what it opens.
      return ::symlink("/dev/null", path.c_str()) == 0;
    case OddKind::kSocket: {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      if (path.size() >= sizeof addr.sun_path) return false;
      std::memcpy(addr.sun_path, path.data(), path.size());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0) return false;
      // The bound name stays after the socket is closed; nothing listens behind it.
      const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      return ok;
    }
  }
  return false;
}

// Whether `path` still holds `kind`.
inline bool IsOddFile(const std::string& path, OddKind kind) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  switch (kind) {
    case OddKind::kFifo:
      return S_ISFIFO(st.st_mode);
    case OddKind::kDir:
      return S_ISDIR(st.st_mode);
    case OddKind::kSocket:
      return S_ISSOCK(st.st_mode);
    case OddKind::kDevice:
      return S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
  }
  return false;
}

// Runs `fn` on a thread of its own and tells whether it returned by itself within `timeout`.
// When it does not (an open or a read waits for a peer of the FIFO at `fifo`, a write for room
// in it), the FIFO is given a peer that reads and lets go, over and over, until `fn` returns: a
// test of a call that hangs fails instead of hanging too.
inline bool ReturnsWithoutPeer(const std::string& fifo, const std::function<void()>& fn,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  std::promise<void> finished;
  std::future<void> done = finished.get_future();
  std::thread t([&] {
    fn();
    finished.set_value();
  });
  const bool returned = done.wait_for(timeout) == std::future_status::ready;
  while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    if (fd >= 0) {
      char buf[64 * 1024];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::close(fd);  // a reader waiting for bytes sees the end
    }
  }
  t.join();
  return returned;
}

}  // namespace zuvo::testing
