// Connections that wait for their peer (idle between requests, a header still coming) hold no
// thread, and there is no cap on them but the open-file limit's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http_server.h"
#include "base/http/http_testing.h"
#include "base/open_files.h"

namespace zuvo::http {
namespace {

using std::chrono::milliseconds;

// Threads a server may use beside its workers (accept loop, hang-up watcher, waiting loop),
// and the idle workers it keeps, with room to spare: far below one per connection.
constexpr size_t kFewThreads = 48;

// A loopback client with blocking reads bounded by a receive time-out.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{30, 0};  // a broken server fails the test instead of hanging it
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  bool Send(std::string_view data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Reads until `text` arrived (true), or the connection ended or timed out.
  bool ReadThrough(std::string_view text) {
    while (buf_.find(text) == std::string::npos) {
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
    }
    buf_.erase(0, buf_.find(text) + text.size());
    return true;
  }
  // True when the server closed the connection with nothing (more) sent.
  bool AtEOF() {
    char c;
    return buf_.empty() && ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

std::unique_ptr<Server> startServer(ServerOptions opts) {
  auto s = Server::Listen(
      "127.0.0.1:0", [](ResponseWriter& w, Request& r) { (void)w.Write("ok " + r.path); }, opts);
  EXPECT_TRUE(s.has_value()) << s.error().message;
  if (!s) return nullptr;
  (*s)->Start();
  return std::move(*s);
}

std::string get(std::string_view target) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: h\r\n\r\n", target);
}

// `n` connections, each served a first request and left open, idle; empty when the open-file
// limit cannot hold them (both ends live in this process).
std::vector<std::unique_ptr<Client>> idleClients(uint16_t port, size_t n) {
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < n; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    Client& c = *clients.back();
    EXPECT_TRUE(c.connected());
    EXPECT_TRUE(c.Send(get("/first")));
    EXPECT_TRUE(c.ReadThrough("ok /first")) << "connection " << i;
    if (::testing::Test::HasFailure()) break;
  }
  return clients;
}

// Whether the open-file limit holds `conns` connections with both ends in this process.
bool roomFor(size_t conns) {
  (void)openfiles::RaiseLimit();
  return openfiles::Limit() >= 2 * conns + 512;
}

// Idle keep-alive connections wait without a thread, and each still serves its next request.
TEST(ServerIdleTest, IdleKeepAliveConnectionsHoldNoThread) {
  constexpr size_t kConns = 2000;
  if (!roomFor(kConns)) GTEST_SKIP() << "the open-file limit holds too few connections";
  const size_t before = ThreadCount();
  auto srv = startServer({});
  ASSERT_TRUE(srv);
  auto clients = idleClients(srv->Port(), kConns);
  ASSERT_EQ(clients.size(), kConns);
  size_t now = 0;
  EXPECT_TRUE(Eventually([&] { return (now = ThreadCount()) <= before + kFewThreads; }))
      << now << " threads for " << kConns << " idle connections (" << before << " before)";
  for (size_t i = 0; i < kConns; ++i) {
    ASSERT_TRUE(clients[i]->Send(get("/next"))) << i;
    ASSERT_TRUE(clients[i]->ReadThrough("ok /next")) << "connection " << i;
  }
}

// Clients trickling their headers hold no thread while they wait, and are still cut once their
// header time-out passes, with no answer; one that completes its header in time is served.
TEST(ServerIdleTest, HeaderTricklersHoldNoThreadAndAreTimedOut) {
  constexpr size_t kConns = 300;
  // Long enough that a busy machine makes and feeds every trickler well within it.
  constexpr auto kHeaderTimeout = milliseconds(8000);
  if (!roomFor(kConns)) GTEST_SKIP() << "the open-file limit holds too few connections";
  const size_t before = ThreadCount();
  ServerOptions opts;
  opts.read_header_timeout = kHeaderTimeout;
  auto srv = startServer(opts);
  ASSERT_TRUE(srv);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Client>> tricklers;
  for (size_t i = 0; i < kConns; ++i) {
    tricklers.push_back(std::make_unique<Client>(srv->Port()));
    ASSERT_TRUE(tricklers.back()->Send("GET / HTTP/1.1\r\n"));
  }
  for (auto& t : tricklers) ASSERT_TRUE(t->Send("Host: h\r\n"));
  size_t now = 0;
  EXPECT_TRUE(Eventually([&] { return (now = ThreadCount()) <= before + kFewThreads; }))
      << now << " threads for " << kConns << " tricklers (" << before << " before)";
  // One that finishes its header among them is served; its own header time starts here, so the
  // wait above cannot use it up.
  Client finisher(srv->Port());
  ASSERT_TRUE(finisher.Send("GET /finished HTTP/1.1\r\n"));
  ASSERT_TRUE(finisher.Send("Host: h\r\n\r\n"));
  EXPECT_TRUE(finisher.ReadThrough("ok /finished"));
  for (auto& t : tricklers) EXPECT_TRUE(t->AtEOF());
  EXPECT_GE(std::chrono::steady_clock::now() - start, kHeaderTimeout - milliseconds(50));
}

// There is no cap on connections by default: more than the 4,096 a server once held at most are
// all kept and served, without closing one to make room.
TEST(ServerIdleTest, MoreConnectionsThanTheOldCapAreServed) {
  constexpr size_t kConns = 4096 + 200;
  if (!roomFor(kConns)) GTEST_SKIP() << "the open-file limit holds too few connections";
  auto srv = startServer({});
  ASSERT_TRUE(srv);
  auto clients = idleClients(srv->Port(), kConns);
  ASSERT_EQ(clients.size(), kConns);
  for (size_t i = 0; i < kConns; ++i) {
    ASSERT_TRUE(clients[i]->Send(get("/next"))) << i;
    ASSERT_TRUE(clients[i]->ReadThrough("ok /next")) << "connection " << i;
  }
}

// The next request's bytes, however they meet the connection's return to waiting: sent with the
// last, sent the moment its answer came, or the rest of a header sent after a pause.
TEST(ServerIdleTest, NextRequestIsServedHoweverItMeetsTheWait) {
  struct Case {
    const char* name;
    std::vector<std::string> sends;  // sent one after another, each after the answers before
    std::vector<std::string> answers;
    milliseconds pause;  // before each send after the first
  };
  const Case cases[] = {
      {"pipelined", {get("/a") + get("/b")}, {"ok /a", "ok /b"}, milliseconds(0)},
      {"right after the answer",
       {get("/a"), get("/b"), get("/c")},
       {"ok /a", "ok /b", "ok /c"},
       milliseconds(0)},
      {"a header in two parts",
       {"GET /a HTTP/1.1\r\n", "Host: h\r\n\r\n"},
       {"", "ok /a"},
       milliseconds(50)},
      {"after a wait", {get("/a"), get("/b")}, {"ok /a", "ok /b"}, milliseconds(100)},
  };
  auto srv = startServer({});
  ASSERT_TRUE(srv);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Many times: the bytes race the connection's return to the loop.
    for (int round = 0; round < 50; ++round) {
      Client c(srv->Port());
      for (size_t i = 0; i < tc.sends.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(tc.pause / 10);
        ASSERT_TRUE(c.Send(tc.sends[i]));
        if (!tc.answers[i].empty()) {
          ASSERT_TRUE(c.ReadThrough(tc.answers[i])) << round;
        }
      }
      if (tc.sends.size() == 1) {
        ASSERT_TRUE(c.ReadThrough(tc.answers[1])) << round;
      }
    }
  }
}

}  // namespace
}  // namespace zuvo::http
