// Connections that end are let go at once: their threads joined, their buffers and descriptors
// freed, with no new client arriving to trigger it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http_server.h"
#include "base/http/http_testing.h"
#include "base/open_files.h"

namespace zuvo::http {
namespace {

// Lines of /proc/self/maps: every unjoined thread keeps its stack (and guard) mapped.
size_t mappings() {
  std::ifstream in("/proc/self/maps");
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

size_t descriptors() { return openfiles::CountOpen().value_or(0); }

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};  // a broken server fails the test instead of hanging it
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the server closes; true when an answer came first.
bool answeredAndClosed(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return n == 0 && got.starts_with("HTTP/1.1 200");
    got.append(buf, static_cast<size_t>(n));
  }
}

// `n` clients at once, each one request that closes its connection; the answers come only once
// every one was accepted, so the connections all end after the last accept.
void serveAtOnce(uint16_t port, int n, std::latch& started) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    const std::string req =
        "POST /wait HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 4\r\n\r\nbody";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  }
  started.wait();
  for (int fd : fds) {
    EXPECT_TRUE(answeredAndClosed(fd));
    ::close(fd);
  }
}

TEST(ServerReapTest, EndedConnectionsAreReleasedWithoutANewConnection) {
  // Few enough to fit the server's descriptor reserve under a soft limit of 1,024.
  constexpr int kClients = 100;
  (void)openfiles::RaiseLimit();
  std::latch warm_started(kClients), started(kClients);
  std::atomic<std::latch*> round{&warm_started};
  auto srv = Server::Listen("127.0.0.1:0", [&](ResponseWriter& w, Request& r) {
    if (r.path == "/wait") {
      // Read on a helper, as a relay pumping the body upstream does: the connection makes
      // its wake-up descriptor for it.
      std::string body;
      std::thread([&] { body = r.ReadBody(100).value_or(""); }).join();
      round.load()->arrive_and_wait();
      (void)w.Write(body);
      return;
    }
    (void)w.Write("ok");
  });
  ASSERT_TRUE(srv.has_value()) << srv.error().message;
  (*srv)->Start();
  const uint16_t port = (*srv)->Port();

  // A first round makes the allocator's arenas and the thread stack cache what they will be;
  // one more client after it lets even an accept loop that frees only when it accepts catch up.
  serveAtOnce(port, kClients, warm_started);
  int extra = connectTo(port);
  ASSERT_GE(extra, 0);
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(extra, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  EXPECT_TRUE(answeredAndClosed(extra));
  ::close(extra);
  const size_t base_fds = descriptors();
  const size_t base_maps = mappings();

  round = &started;
  serveAtOnce(port, kClients, started);
  // Each connection left unfreed keeps a descriptor and two mappings (its stack and guard).
  size_t fds = 0, maps = 0;
  EXPECT_TRUE(Eventually([&] {
    fds = descriptors();
    maps = mappings();
    return fds <= base_fds && maps <= base_maps + kClients / 5;
  })) << "descriptors "
      << fds << " (" << base_fds << " before), mappings " << maps << " (" << base_maps
      << " before)";
}

}  // namespace
}  // namespace zuvo::http
