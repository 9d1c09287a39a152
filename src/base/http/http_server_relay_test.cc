// Detached answers: relayed by the server's loops without a thread, ended by the answer's own
// finish first, cut short when the source fails, the client goes or the server closes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http_server.h"
#include "base/http/http_testing.h"
#include "base/mutex.h"
#include "base/open_files.h"

namespace zuvo::http {
namespace {

using std::chrono::milliseconds;

// What the answers of one test saw, shared with the test's thread.
struct Seen {
  Mutex mu;
  CondVar cv;
  std::deque<int> feeds GUARDED_BY(mu);  // the writing ends of new answers' sources
  std::vector<RelayEnd> ends GUARDED_BY(mu);
  std::string relayed GUARDED_BY(mu);
  bool hold_finish GUARDED_BY(mu) = false;  // Finish waits until this is cleared
  int finishing GUARDED_BY(mu) = 0;         // Finish calls waiting on hold_finish
  std::atomic<bool> fail_reads{false};      // the sources' reads fail from now on

  int TakeFeed() {
    MutexLock lock(mu);
    cv.Wait(mu, [&]() REQUIRES(mu) { return !feeds.empty(); });
    int fd = feeds.front();
    feeds.pop_front();
    return fd;
  }
  size_t Ends() {
    MutexLock lock(mu);
    return ends.size();
  }
  RelayEnd End(size_t i) {
    MutexLock lock(mu);
    return ends.at(i);
  }
};

// An answer read from a socket pair the test writes into: closing the test's end ends it; a
// cancelled request fails its reads.
class PairAnswer final : public DetachedAnswer {
 public:
  PairAnswer(Seen& seen, ContextPtr ctx) : seen_(seen), ctx_(std::move(ctx)) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    fd_ = fds[0];
    MutexLock lock(seen_.mu);
    seen_.feeds.push_back(fds[1]);
    seen_.cv.NotifyAll();
    lock.Unlock();
    const int fd = fd_;
    cb_ = ctx_->OnCancel([fd] { ::shutdown(fd, SHUT_RDWR); });
  }
  ~PairAnswer() override {
    ctx_->RemoveCallback(cb_);
    ::close(fd_);
  }

  int PollFd() const override { return fd_; }
  Result<std::optional<size_t>> Read(char* buf, size_t n) override {
    if (ctx_->Done()) return Fail(Code::kCanceled, "context canceled");
    if (seen_.fail_reads) return Fail(Code::kUnavailable, "source read failed");
    ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::optional<size_t>();
    if (got < 0) return Fail(Code::kUnavailable, "source read failed");
    return std::optional<size_t>(static_cast<size_t>(got));
  }
  void Relayed(std::string_view chunk) override {
    MutexLock lock(seen_.mu);
    seen_.relayed.append(chunk);
  }
  void Finish(const RelayEnd& end) override {
    MutexLock lock(seen_.mu);
    ++seen_.finishing;
    seen_.cv.NotifyAll();
    seen_.cv.Wait(seen_.mu, [&]() REQUIRES(seen_.mu) { return !seen_.hold_finish; });
    --seen_.finishing;
    seen_.ends.push_back(end);
    seen_.cv.NotifyAll();
  }

 private:
  Seen& seen_;
  ContextPtr ctx_;
  int fd_ = -1;
  uint64_t cb_ = 0;
};

class Client {
 public:
  explicit Client(uint16_t port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{30, 0};  // a broken server fails the test instead of hanging it
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~Client() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  bool Send(std::string_view data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Everything up to and with `text`; "" when the connection ended or timed out first.
  std::string ReadThrough(std::string_view text) {
    size_t at;
    while ((at = buf_.find(text)) == std::string::npos) {
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
      if (n <= 0) return "";
      buf_.append(tmp, static_cast<size_t>(n));
    }
    std::string out = buf_.substr(0, at + text.size());
    buf_.erase(0, at + text.size());
    return out;
  }
  // The rest until the server closes.
  std::string ReadToEOF() {
    char tmp[4096];
    ssize_t n;
    while ((n = ::recv(fd_, tmp, sizeof(tmp), 0)) > 0) buf_.append(tmp, static_cast<size_t>(n));
    std::string out;
    out.swap(buf_);
    return out;
  }
  // Whether bytes arrive within `ms` (only to check that nothing was sent).
  bool Readable(int ms) {
    if (!buf_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

void feed(int fd, std::string_view bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// A server whose /stream answers detach onto PairAnswers (HEAD and HTTP/1.0 cannot: they are
// answered "not detached"), and whose other paths answer "ok".
std::unique_ptr<Server> relayServer(Seen& seen, ServerOptions opts = {}) {
  auto s = Server::Listen(
      "127.0.0.1:0",
      [&seen](ResponseWriter& w, Request& r) {
        if (r.path != "/stream") {
          (void)w.Write("ok");
          return;
        }
        w.header().Set("Content-Type", "text/event-stream");
        if (r.QueryValue("length") != "") w.header().Set("Content-Length", "5");
        w.WriteHeader(200);
        std::unique_ptr<DetachedAnswer> answer = std::make_unique<PairAnswer>(seen, r.ctx);
        if (!w.Detach(&answer)) {
          answer.reset();  // its feed is taken and closed by the test
          (void)w.Write("plain");
        }
      },
      opts);
  EXPECT_TRUE(s.has_value()) << s.error().message;
  if (!s) return nullptr;
  (*s)->Start();
  return std::move(*s);
}

std::string streamRequest(std::string_view query = "", std::string_view method = "GET",
                          std::string_view proto = "HTTP/1.1") {
  return fmt::format("{} /stream{} {}\r\nHost: h\r\n\r\n", method, query, proto);
}

TEST(RelayTest, RelaysEachPieceChunkedAndFinishesBeforeTheEndThenServesTheNextRequest) {
  Seen seen;
  auto srv = relayServer(seen);
  ASSERT_TRUE(srv);
  Client c(srv->Port());
  ASSERT_TRUE(c.Send(streamRequest()));
  const int src = seen.TakeFeed();
  feed(src, "data: one\n\n");
  const std::string head = c.ReadThrough("data: one\n\n\r\n");
  EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\n\r\nb\r\ndata: one\n\n\r\n"), std::string::npos) << head;
  feed(src, "data: two\n\n");
  EXPECT_EQ(c.ReadThrough("data: two\n\n\r\n"), "b\r\ndata: two\n\n\r\n");
  {
    MutexLock lock(seen.mu);
    seen.hold_finish = true;
  }
  ::close(src);
  {
    MutexLock lock(seen.mu);
    seen.cv.Wait(seen.mu, [&]() REQUIRES(seen.mu) { return seen.finishing == 1; });
  }
  // The answer's own finish (its record) comes before the end of its body.
  EXPECT_FALSE(c.Readable(100));
  {
    MutexLock lock(seen.mu);
    seen.hold_finish = false;
    seen.cv.NotifyAll();
  }
  EXPECT_EQ(c.ReadThrough("0\r\n\r\n"), "0\r\n\r\n");
  ASSERT_EQ(seen.Ends(), 1u);
  EXPECT_EQ(seen.End(0).kind, RelayEnd::Kind::kDone);
  EXPECT_EQ(seen.End(0).relayed, 22);
  {
    MutexLock lock(seen.mu);
    EXPECT_EQ(seen.relayed, "data: one\n\ndata: two\n\n");
  }
  ASSERT_TRUE(c.Send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_NE(c.ReadThrough("ok"), "");
}

TEST(RelayTest, AnswersThatCannotDetachStayTheHandlers) {
  struct Case {
    const char* name;
    std::string request;
    const char* body;  // what the client gets after the header
  };
  const Case cases[] = {
      {"a declared length", streamRequest("?length=1"), "plain"},
      {"HTTP/1.0", streamRequest("", "GET", "HTTP/1.0"), "plain"},
      {"HEAD", streamRequest("", "HEAD"), ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Seen seen;
    auto srv = relayServer(seen);
    ASSERT_TRUE(srv);
    Client c(srv->Port());
    ASSERT_TRUE(c.Send(tc.request));
    ::close(seen.TakeFeed());
    const std::string got = c.ReadThrough("\r\n\r\n");
    EXPECT_EQ(got.find("chunked"), std::string::npos) << got;
    if (*tc.body != '\0') {
      EXPECT_EQ(c.ReadThrough(tc.body), tc.body);
    }
    EXPECT_EQ(seen.Ends(), 0u);
  }
}

TEST(RelayTest, ASourceThatFailsOrACancelledRequestCutsTheAnswerShort) {
  struct Case {
    const char* name;
    bool hang_up;  // the client goes away (else the source fails)
  };
  for (const Case tc : {Case{"source fails", false}, Case{"client hangs up", true}}) {
    SCOPED_TRACE(tc.name);
    Seen seen;
    auto srv = relayServer(seen);
    ASSERT_TRUE(srv);
    Client c(srv->Port());
    ASSERT_TRUE(c.Send(streamRequest()));
    const int src = seen.TakeFeed();
    feed(src, "data: one\n\n");
    ASSERT_NE(c.ReadThrough("data: one\n\n\r\n"), "");
    if (tc.hang_up) {
      c.Close();
    } else {
      seen.fail_reads = true;
      feed(src, "x");  // wakes the relay, whose read then fails
    }
    ASSERT_TRUE(Eventually([&] { return seen.Ends() == 1; }));
    const RelayEnd end = seen.End(0);
    EXPECT_EQ(end.kind, RelayEnd::Kind::kReadFailed);
    ASSERT_TRUE(end.error);
    if (tc.hang_up) {
      EXPECT_TRUE(end.error->Is(Code::kCanceled)) << end.error->message;
    } else {
      // No final chunk: the client cannot take the cut answer for a whole one.
      EXPECT_EQ(c.ReadToEOF(), "");
    }
    ::close(src);
  }
}

TEST(RelayTest, AClientThatTakesNothingEndsTheRelayAtTheWriteTimeout) {
  Seen seen;
  ServerOptions opts;
  opts.write_idle_timeout = milliseconds(300);
  auto srv = relayServer(seen, opts);
  ASSERT_TRUE(srv);
  Client c(srv->Port(), 4096);
  ASSERT_TRUE(c.Send(streamRequest()));
  const int src = seen.TakeFeed();
  // Far more than the sockets hold; the relay stops reading once the client is behind, so the
  // feed is written from a thread that may block.
  std::thread feeder([src] {
    const std::string piece(64 * 1024, 'x');
    for (int i = 0; i < 256; ++i) {
      if (::send(src, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
    }
  });
  ASSERT_TRUE(Eventually([&] { return seen.Ends() == 1; }));
  const RelayEnd end = seen.End(0);
  EXPECT_EQ(end.kind, RelayEnd::Kind::kWriteFailed);
  ASSERT_TRUE(end.error);
  EXPECT_TRUE(end.error->Is(Code::kTimeout)) << end.error->message;
  EXPECT_NE(end.error->message.find("i/o timeout"), std::string::npos) << end.error->message;
  ::shutdown(src, SHUT_RDWR);
  feeder.join();
  ::close(src);
}

TEST(RelayTest, OpenStreamsHoldNoThreadAndCloseCutsThem) {
  constexpr size_t kStreams = 200;
  (void)openfiles::RaiseLimit();
  if (openfiles::Limit() < 4 * kStreams + 512) GTEST_SKIP() << "too few open files";
  Seen seen;
  const size_t before = ThreadCount();
  auto srv = relayServer(seen);
  ASSERT_TRUE(srv);
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<int> feeds;
  for (size_t i = 0; i < kStreams; ++i) {
    clients.push_back(std::make_unique<Client>(srv->Port()));
    ASSERT_TRUE(clients.back()->Send(streamRequest()));
    feeds.push_back(seen.TakeFeed());
    feed(feeds.back(), "data: hi\n\n");
    ASSERT_NE(clients.back()->ReadThrough("data: hi\n\n\r\n"), "") << i;
  }
  // Loops and a few idle workers, far below one per stream.
  size_t now = 0;
  EXPECT_TRUE(Eventually([&] { return (now = ThreadCount()) <= before + 80; }))
      << now << " threads for " << kStreams << " streams (" << before << " before)";
  srv->Close();
  EXPECT_EQ(seen.Ends(), kStreams);
  for (auto& c : clients) EXPECT_EQ(c->ReadToEOF(), "");
  for (int fd : feeds) ::close(fd);
}

}  // namespace
}  // namespace zuvo::http
