// The HTTP server's reading of requests: request lines, header blocks and their limit, bodies
// with a length or chunked, trailers, pipelined requests. The input goes to one connection over
// a socket pair, in pieces of the size its first byte names, each taken by the server before the
// next is sent, so the parser also meets it split at every kind of place.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/http/http_server_internal.h"

namespace {

using namespace zuvo::http;
using std::chrono::milliseconds;

const ServerOptions& options() {
  static const ServerOptions o = [] {
    ServerOptions o;
    o.max_header_bytes = 1024;  // reachable with small inputs
    o.read_header_timeout = milliseconds(500);
    o.idle_timeout = milliseconds(500);
    o.body_read_idle_timeout = milliseconds(500);
    o.write_idle_timeout = milliseconds(500);
    o.min_body_bytes_per_second = 1000;
    o.body_rate_window = milliseconds(20);
    return o;
  }();
  return o;
}

const Handler& handler() {
  static const Handler h = [](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(4096);
    (void)w.Write(body ? *body : body.error().message);
  };
  return h;
}

internal::HangupWatcher& watcher() {
  static auto w = internal::HangupWatcher::New();
  return **w;
}

// As the server runs connections: on workers while bytes are at hand, parked on a loop between.
internal::WorkerPool& pool() {
  static internal::WorkerPool p;
  return p;
}

internal::ConnLoop& loop() {
  static auto l = internal::ConnLoop::New(pool());
  return **l;
}

// Until the peer has read what was sent, for a few milliseconds at most.
void waitTaken(int fd) {
  for (int i = 0; i < 200; ++i) {
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0) return;
    std::this_thread::sleep_for(std::chrono::microseconds(10));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] == 0 ? size : data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  // Shared with the end's call, which may still be returning once the wait below is over.
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> done = ended->get_future();
  internal::Conn conn(fds[0], "127.0.0.1:1", "127.0.0.1:2", handler(), options(), watcher(), loop(),
                      [ended] { ended->set_value(); });
  if (!pool().Run([&conn] { conn.Resume(); })) conn.End();
  std::thread reader([fd = fds[1]] {
    char buf[16384];
    while (::recv(fd, buf, sizeof(buf), 0) > 0) {
    }
  });
  for (size_t at = 0; at < input.size(); at += piece) {
    std::string_view p = input.substr(at, piece);
    if (::send(fds[1], p.data(), p.size(), MSG_NOSIGNAL) < 0) break;
    waitTaken(fds[1]);
  }
  ::shutdown(fds[1], SHUT_WR);
  done.wait();
  reader.join();
  ::close(fds[1]);
  return 0;
}
