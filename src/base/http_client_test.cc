#include "base/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client_internal.h"
#include "base/http_client_proxy.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zuvo::http {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Upper bound for any wait in the scripted server, so a broken client fails a test instead of
// hanging it.
constexpr milliseconds kServerPatience{3000};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One request as the test server received it.
struct Received {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;

  std::optional<std::string> Get(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (lower(k) == lower(name)) return v;
    }
    return std::nullopt;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) out.push_back(lower(k));
    std::sort(out.begin(), out.end());
    return out;
  }
};

class TestServer;

// One accepted connection, driven by a handler on its own thread.
class Conn {
 public:
  Conn(int fd, TestServer* server) : fd_(fd), server_(server) {}

  // The next request, or nothing once the client closed the connection.
  std::optional<Received> ReadRequest();
  bool Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // True once the peer closed the connection, false after `patience`.
  bool WaitClosed(milliseconds patience = kServerPatience) {
    auto until = std::chrono::steady_clock::now() + patience;
    char c[4096];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        ssize_t n = ::recv(fd_, c, sizeof(c), 0);
        if (n <= 0) return true;
      }
    }
    return false;
  }

 private:
  bool fill() {
    char tmp[16384];
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kServerPatience.count())) <= 0) return false;
    ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  bool readLine(std::string* line) {
    size_t end;
    while ((end = buf_.find("\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    *line = buf_.substr(0, end);
    buf_.erase(0, end + 2);
    return true;
  }
  bool readBytes(size_t n, std::string* out) {
    while (buf_.size() < n) {
      if (!fill()) return false;
    }
    out->append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }

  int fd_;
  TestServer* server_;
  std::string buf_;
};

// A loopback HTTP/1.1 server that runs `handler` for each connection and records requests.
class TestServer {
 public:
  using Handler = std::function<void(Conn&)>;

  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(listen_fd_, 16), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { acceptLoop(); });
  }

  // Serves every request of every connection with the raw response `respond` gives.
  static Handler Respond(std::function<std::string(const Received&)> respond) {
    return [respond](Conn& c) {
      while (auto r = c.ReadRequest()) {
        if (!c.Write(respond(*r))) return;
      }
    };
  }

  ~TestServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    accept_thread_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conn_threads_) t.join();
    for (int fd : fds_) ::close(fd);
  }

  int port() const { return port_; }
  std::string Url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  int connections() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(fds_.size());
  }
  std::vector<Received> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void Record(Received r) {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
  }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      if (stopping_) {
        ::close(fd);
        return;
      }
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      conn_threads_.emplace_back([this, fd] {
        Conn c(fd, this);
        handler_(c);
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> conn_threads_;
  std::vector<Received> requests_;
};

std::optional<Received> Conn::ReadRequest() {
  Received r;
  std::string line;
  if (!readLine(&line)) return std::nullopt;
  size_t a = line.find(' '), b = line.rfind(' ');
  r.method = line.substr(0, a);
  r.target = line.substr(a + 1, b - a - 1);
  while (readLine(&line) && !line.empty()) {
    size_t colon = line.find(':');
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), v);
  }
  if (auto te = r.Get("Transfer-Encoding"); te && lower(*te) == "chunked") {
    for (;;) {
      if (!readLine(&line)) return std::nullopt;
      size_t n = std::stoul(line, nullptr, 16);
      if (n == 0) {
        while (readLine(&line) && !line.empty()) {
        }
        break;
      }
      std::string crlf;
      if (!readBytes(n, &r.body) || !readBytes(2, &crlf)) return std::nullopt;
    }
  } else if (auto cl = r.Get("Content-Length")) {
    if (!readBytes(std::stoul(*cl), &r.body)) return std::nullopt;
  }
  server_->Record(r);
  return r;
}

std::string okResponse(std::string_view body, std::string_view extra_headers = "") {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n{}\r\n{}", body.size(),
                     extra_headers, body);
}

std::string chunk(std::string_view data) {
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

std::string gzipBytes(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A one-shot signal between test threads.
class Latch {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(milliseconds patience = kServerPatience) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, patience, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

ClientRequest get(std::string url) {
  ClientRequest r;
  r.url = std::move(url);
  return r;
}

Result<std::string> readAll(ClientResponse& resp) { return ReadAll(*resp.body); }

TEST(HttpClientTest, StreamsEventsAsTheyArrive) {
  Latch first_read;
  std::promise<bool> second_sent_after_read;
  TestServer server([&](Conn& c) {
    if (!c.ReadRequest()) return;
    c.Write(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    c.Write(chunk("event: one\ndata: 1\n\n"));
    second_sent_after_read.set_value(first_read.Wait());
    c.Write(chunk("event: two\ndata: 2\n\n") + "0\r\n\r\n");
  });
  Client client;
  auto resp = client.Do(get(server.Url("/v1/messages")));
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->status_text, "200 OK");
  EXPECT_EQ(resp->proto, "HTTP/1.1");
  EXPECT_EQ(resp->content_length, -1);
  EXPECT_FALSE(resp->header.Has("Transfer-Encoding"));

  std::string got;
  char buf[256];
  while (got.find("\n\n") == std::string::npos) {
    auto n = resp->body->Read(buf, sizeof(buf));
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "event: one\ndata: 1\n\n");
  first_read.Open();
  auto rest = readAll(*resp);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "event: two\ndata: 2\n\n");
  EXPECT_TRUE(second_sent_after_read.get_future().get())
      << "the first event was not readable before the second was sent";
}

// Answers nothing until the client gives up; reports whether it did.
struct StallingServer {
  std::promise<bool> closed;
  std::string head;  // sent before stalling, if any
  TestServer server{[this](Conn& c) {
    if (!c.ReadRequest()) return;
    if (!head.empty()) c.Write(head);
    closed.set_value(c.WaitClosed());
  }};
};

TEST(HttpClientTest, ClientTimeoutsEndDo) {
  struct Case {
    const char* name;
    ClientOptions options;
    int64_t streamed_body;  // <0: no body; else a streamed body of that known length
    const char* reason;
  };
  ClientOptions header_timeout;
  header_timeout.response_header_timeout = milliseconds(200);
  ClientOptions overall;
  overall.timeout = milliseconds(200);
  const Case cases[] = {
      {"response header timeout", header_timeout, -1,
       "net/http: timeout awaiting response headers"},
      {"response header timeout after a streamed body", header_timeout, 5,
       "net/http: timeout awaiting response headers"},
      {"overall timeout", overall, -1,
       "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StallingServer s;
    Client client(c.options);
    ClientRequest req = get(s.server.Url("/slow"));
    if (c.streamed_body >= 0) {
      req.method = "POST";
      req.body_stream = std::make_unique<StringReader>(std::string(c.streamed_body, 'b'));
      req.body_length = c.streamed_body;
    }
    auto resp = client.Do(std::move(req));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().code, Code::kTimeout);
    EXPECT_EQ(resp.error().message,
              fmt::format("{} \"{}\": {}", c.streamed_body >= 0 ? "Post" : "Get",
                          s.server.Url("/slow"), c.reason));
    EXPECT_TRUE(s.closed.get_future().get()) << "transfer not aborted";
  }
}

TEST(HttpClientTest, ContextEndsDoAndRead) {
  struct Case {
    const char* name;
    bool during_read;
    bool deadline;  // a deadline instead of a cancel
    Code code;
    const char* message;
  };
  const Case cases[] = {
      {"cancel during Do", false, false, Code::kCanceled, "context canceled"},
      {"deadline during Do", false, true, Code::kTimeout, "context deadline exceeded"},
      {"cancel during Read", true, false, Code::kCanceled, "context canceled"},
      {"deadline during Read", true, true, Code::kTimeout, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StallingServer s;
    if (c.during_read) {
      s.head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("partial");
    }
    ContextPtr ctx;
    CancelFunc cancel;
    if (c.deadline) {
      std::tie(ctx, cancel) = Context::WithTimeout(Context::Background(), milliseconds(300));
    } else {
      std::tie(ctx, cancel) = Context::WithCancel(Context::Background());
    }
    std::thread canceller;
    if (!c.deadline) {
      canceller = std::thread([cancel] {
        std::this_thread::sleep_for(milliseconds(300));
        cancel();
      });
    }
    Client client;
    ClientRequest req = get(s.server.Url("/x"));
    req.ctx = ctx;
    auto resp = client.Do(std::move(req));
    if (!c.during_read) {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().code, c.code);
      EXPECT_EQ(resp.error().message, fmt::format("Get \"{}\": {}", s.server.Url("/x"), c.message));
    } else {
      ASSERT_TRUE(resp) << resp.error().message;
      char buf[64];
      auto n = resp->body->Read(buf, sizeof(buf));
      ASSERT_TRUE(n);
      EXPECT_EQ(std::string(buf, *n), "partial");
      auto failed = resp->body->Read(buf, sizeof(buf));
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().code, c.code);
      EXPECT_EQ(failed.error().message, c.message);
    }
    EXPECT_TRUE(s.closed.get_future().get()) << "transfer not aborted";
    if (canceller.joinable()) canceller.join();
  }
}

TEST(HttpClientTest, CloseFromAnotherThreadUnblocksRead) {
  StallingServer s;
  s.head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc";
  Client client;
  auto resp = client.Do(get(s.server.Url("/x")));
  ASSERT_TRUE(resp) << resp.error().message;
  char buf[64];
  auto n = resp->body->Read(buf, sizeof(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "abc");
  std::thread closer([&] {
    std::this_thread::sleep_for(milliseconds(200));
    resp->body->Close();
  });
  auto failed = resp->body->Read(buf, sizeof(buf));
  closer.join();
  EXPECT_FALSE(failed);
  EXPECT_TRUE(s.closed.get_future().get()) << "transfer not aborted";
  EXPECT_FALSE(resp->body->Read(buf, sizeof(buf))) << "reads after Close must fail";
}

TEST(HttpClientTest, OverallTimeoutCoversTheBody) {
  StallingServer s;
  s.head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc";
  ClientOptions options;
  options.timeout = milliseconds(300);
  Client client(options);
  auto resp = client.Do(get(s.server.Url("/x")));
  ASSERT_TRUE(resp) << resp.error().message;
  auto body = readAll(*resp);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().code, Code::kTimeout);
  EXPECT_TRUE(s.closed.get_future().get());
}

TEST(HttpClientTest, ServerHangingUpMidBodyFailsTheReadAfterTheBytes) {
  TestServer server([](Conn& c) {
    if (c.ReadRequest()) c.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd");
  });
  Client client;
  auto resp = client.Do(get(server.Url("/x")));
  ASSERT_TRUE(resp) << resp.error().message;
  std::string got;
  char buf[64];
  Result<size_t> n;
  while ((n = resp->body->Read(buf, sizeof(buf))) && *n > 0) got.append(buf, *n);
  EXPECT_EQ(got, "abcd");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().code, Code::kUnavailable);
  EXPECT_EQ(n.error().message, "unexpected EOF");
}

TEST(HttpClientTest, ReusesOneConnectionAcrossRequestsAndThreads) {
  TestServer server(TestServer::Respond([](const Received& r) { return okResponse(r.target); }));
  Client client;
  auto fetch = [&](const std::string& path) {
    auto resp = client.Do(get(server.Url(path)));
    ASSERT_TRUE(resp) << resp.error().message;
    auto body = readAll(*resp);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, path);
  };
  fetch("/1");
  fetch("/2");
  std::thread([&] { fetch("/3"); }).join();
  std::thread([&] { fetch("/4"); }).join();
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClientTest, ServesManyThreadsAtOnce) {
  TestServer server(TestServer::Respond([](const Received& r) {
    std::this_thread::sleep_for(milliseconds(5));
    return okResponse(r.target + ":" + r.body);
  }));
  Client client;
  constexpr int kThreads = 8, kEach = 5;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        ClientRequest req = get(server.Url(fmt::format("/{}/{}", i, j)));
        req.method = "POST";
        req.body = fmt::format("b{}", j);
        auto resp = client.Do(std::move(req));
        if (!resp) continue;
        auto body = readAll(*resp);
        if (body && *body == fmt::format("/{}/{}:b{}", i, j, j)) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_LE(server.connections(), kThreads);
}

TEST(HttpClientTest, ReturnsRedirectsUnfollowed) {
  TestServer server(TestServer::Respond([](const Received&) {
    return std::string("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n");
  }));
  Client client;
  auto resp = client.Do(get(server.Url("/start")));
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->status_text, "302 Found");
  EXPECT_EQ(resp->header.Get("Location"), "/elsewhere");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClientTest, KeepsOnlyTheFinalResponsesHeader) {
  TestServer server(TestServer::Respond([](const Received&) {
    return std::string(
        "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n"
        "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
        "HTTP/1.1 201 Created\r\nx-request-id: r1\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\n"
        "Content-Length: 2\r\n\r\nok");
  }));
  Client client;
  auto resp = client.Do(get(server.Url("/x")));
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->status_text, "201 Created");
  EXPECT_EQ(resp->content_length, 2);
  EXPECT_FALSE(resp->header.Has("X-Interim"));
  EXPECT_FALSE(resp->header.Has("Link"));
  EXPECT_EQ(resp->header.Get("X-Request-Id"), "r1");
  EXPECT_THAT(resp->header.Values("Set-Cookie"), ElementsAre("a=1", "b=2"));
  auto body = readAll(*resp);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "ok");
}

TEST(HttpClientTest, ContentLengthByMethodAndStatus) {
  struct Case {
    const char* name;
    const char* method;
    const char* response;
    int64_t want;
  };
  const Case cases[] = {
      {"HEAD keeps the announced length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
       10},
      {"204 has none", "GET", "HTTP/1.1 204 No Content\r\n\r\n", 0},
      {"no length until close", "GET", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string response = c.response;
    TestServer server([&](Conn& conn) {
      if (conn.ReadRequest()) conn.Write(response);
    });
    Client client;
    ClientRequest req = get(server.Url("/x"));
    req.method = c.method;
    auto resp = client.Do(std::move(req));
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(resp->content_length, c.want);
    auto body = readAll(*resp);
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(server.requests().at(0).method, c.method);
  }
}

TEST(HttpClientTest, SendsExactlyTheCallersHeaders) {
  struct Case {
    const char* name;
    const char* method;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> want_names;  // lower case, sorted
    std::map<std::string, std::string> want_values;
  };
  const Case cases[] = {
      {"post from memory",
       "POST",
       "hello",
       {{"x-api-key", "k"}, {"Content-Type", "application/json"}},
       {"accept-encoding", "content-length", "content-type", "host", "x-api-key"},
       {{"accept-encoding", "gzip"}, {"content-length", "5"}, {"x-api-key", "k"}}},
      {"get with the callers accept and agent",
       "GET",
       "",
       {{"Accept", "text/event-stream"}, {"User-Agent", "agent/1"}},
       {"accept", "accept-encoding", "host", "user-agent"},
       {{"accept", "text/event-stream"}, {"user-agent", "agent/1"}}},
      {"callers accept-encoding is sent as is",
       "GET",
       "",
       {{"Accept-Encoding", "br"}},
       {"accept-encoding", "host"},
       {{"accept-encoding", "br"}}},
      {"empty post says length zero",
       "POST",
       "",
       {},
       {"accept-encoding", "content-length", "host"},
       {{"content-length", "0"}}},
      {"delete without body", "DELETE", "", {}, {"accept-encoding", "host"}, {}},
      {"empty value is sent",
       "GET",
       "",
       {{"X-Empty", ""}},
       {"accept-encoding", "host", "x-empty"},
       {{"x-empty", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(TestServer::Respond([](const Received&) { return okResponse(""); }));
    Client client;
    ClientRequest req = get(server.Url("/v1/messages?beta=true"));
    req.method = c.method;
    req.body = c.body;
    for (const auto& [k, v] : c.headers) req.header.Add(k, v);
    auto resp = client.Do(std::move(req));
    ASSERT_TRUE(resp) << resp.error().message;
    ASSERT_EQ(server.requests().size(), 1u);
    Received got = server.requests()[0];
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, "/v1/messages?beta=true");
    EXPECT_EQ(got.Names(), c.want_names);
    for (const auto& [k, v] : c.want_values) EXPECT_EQ(got.Get(k), v) << k;
    EXPECT_EQ(got.body, c.body);
  }
}

// Hands out its pieces one Read at a time, pausing between them.
class PieceReader : public Reader {
 public:
  explicit PieceReader(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (next_ == pieces_.size()) return 0;
    std::this_thread::sleep_for(milliseconds(20));
    const std::string& p = pieces_[next_++];
    EXPECT_LE(p.size(), n);
    std::memcpy(buf, p.data(), p.size());
    return p.size();
  }

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
};

TEST(HttpClientTest, StreamsRequestBodies) {
  struct Case {
    const char* name;
    int64_t length;
    const char* want_framing;
  };
  const Case cases[] = {
      {"unknown length goes chunked", -1, "Transfer-Encoding"},
      {"known length", 14, "Content-Length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(TestServer::Respond([](const Received&) { return okResponse("done"); }));
    Client client;
    ClientRequest req = get(server.Url("/upload"));
    req.method = "PUT";
    req.body_stream =
        std::make_unique<PieceReader>(std::vector<std::string>{"one,", "two,", "three,"});
    req.body_length = c.length;
    auto resp = client.Do(std::move(req));
    ASSERT_TRUE(resp) << resp.error().message;
    auto body = readAll(*resp);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "done");
    ASSERT_EQ(server.requests().size(), 1u);
    Received got = server.requests()[0];
    EXPECT_EQ(got.method, "PUT");
    EXPECT_TRUE(got.Get(c.want_framing)) << c.want_framing;
    EXPECT_FALSE(got.Get("Expect"));
    EXPECT_FALSE(got.Get("Content-Type"));
    EXPECT_EQ(got.body, "one,two,three,");
  }
}

TEST(HttpClientTest, StreamedBodyShorterThanItsLengthFails) {
  TestServer server(TestServer::Respond([](const Received&) { return okResponse(""); }));
  Client client;
  ClientRequest req = get(server.Url("/upload"));
  req.method = "POST";
  req.body_stream = std::make_unique<PieceReader>(std::vector<std::string>{"abc"});
  req.body_length = 10;
  auto resp = client.Do(std::move(req));
  ASSERT_FALSE(resp);
  EXPECT_EQ(
      resp.error().message,
      fmt::format("Post \"{}\": http: ContentLength=10 with Body length 3", server.Url("/upload")));
}

TEST(HttpClientTest, GzipDecodedOnlyWhenWeAskedForIt) {
  const std::string plain = "{\"type\":\"message\",\"content\":\"" + std::string(5000, 'z') + "\"}";
  const std::string packed = gzipBytes(plain);
  struct Case {
    const char* name;
    const char* caller_encoding;  // null: none set
    std::string body;             // what the server sends
    std::string want;
    bool want_headers_kept;
  };
  const Case cases[] = {
      {"transparent", nullptr, packed, plain, false},
      {"two members back to back", nullptr, packed + gzipBytes("tail"), plain + "tail", false},
      {"caller asked: passthrough", "gzip", packed, packed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = c.body;
    TestServer server(TestServer::Respond(
        [&](const Received&) { return okResponse(body, "Content-Encoding: gzip\r\n"); }));
    Client client;
    ClientRequest req = get(server.Url("/x"));
    if (c.caller_encoding) req.header.Set("Accept-Encoding", c.caller_encoding);
    auto resp = client.Do(std::move(req));
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(server.requests().at(0).Get("Accept-Encoding"), "gzip");
    EXPECT_EQ(resp->header.Has("Content-Encoding"), c.want_headers_kept);
    EXPECT_EQ(resp->header.Has("Content-Length"), c.want_headers_kept);
    EXPECT_EQ(resp->content_length, c.want_headers_kept ? static_cast<int64_t>(body.size()) : -1);
    auto got = readAll(*resp);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(HttpClientTest, TruncatedGzipFailsTheRead) {
  std::string packed = gzipBytes(std::string(10000, 'q'));
  packed.resize(packed.size() / 2);
  TestServer server(TestServer::Respond(
      [&](const Received&) { return okResponse(packed, "Content-Encoding: gzip\r\n"); }));
  Client client;
  auto resp = client.Do(get(server.Url("/x")));
  ASSERT_TRUE(resp) << resp.error().message;
  auto got = readAll(*resp);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "unexpected EOF");
}

TEST(HttpClientTest, SlowReaderStillGetsEveryByte) {
  // Far more than the client buffers, so the transfer must pause and resume.
  std::string big(6 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "identity");
    std::string wire = gzip ? gzipBytes(big) : big;
    TestServer server(TestServer::Respond([&](const Received&) {
      return okResponse(wire, gzip ? "Content-Encoding: gzip\r\n" : "");
    }));
    Client client;
    auto resp = client.Do(get(server.Url("/big")));
    ASSERT_TRUE(resp) << resp.error().message;
    std::this_thread::sleep_for(milliseconds(200));
    auto got = readAll(*resp);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(*got == big) << "body differs; size " << got->size();
  }
}

TEST(HttpClientTest, ErrorsReadLikeGos) {
  struct Case {
    const char* name;
    const char* method;
    const char* url;
    Code code;
    const char* message;
  };
  const Case cases[] = {
      {"connection refused", "POST", "http://127.0.0.1:1/v1/messages", Code::kUnavailable,
       "Post \"http://127.0.0.1:1/v1/messages\": dial tcp 127.0.0.1:1: connect: connection "
       "refused"},
      {"unsupported scheme", "GET", "ftp://127.0.0.1/x", Code::kInvalid,
       "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"no scheme", "GET", "127.0.0.1/x", Code::kInvalid,
       "Get \"127.0.0.1/x\": unsupported protocol scheme \"\""},
      {"invalid method", "BAD METHOD", "http://127.0.0.1:1/", Code::kInvalid,
       "Bad method \"http://127.0.0.1:1/\": net/http: invalid method \"BAD METHOD\""},
      {"password hidden", "DELETE", "http://u:secret@127.0.0.1:1/", Code::kUnavailable,
       "Delete \"http://u:***@127.0.0.1:1/\": dial tcp 127.0.0.1:1: connect: connection "
       "refused"},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRequest req = get(c.url);
    req.method = c.method;
    auto resp = client.Do(std::move(req));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().code, c.code);
    EXPECT_EQ(resp.error().message, c.message);
  }
}

TEST(HttpClientTest, RefusesHeaderInjection) {
  Client client;
  ClientRequest req = get("http://127.0.0.1:1/");
  req.header.Add("X-Evil", "a\r\nHost: elsewhere");
  auto resp = client.Do(std::move(req));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().code, Code::kInvalid);
  EXPECT_THAT(resp.error().message, HasSubstr("invalid header field value for \"X-Evil\""));
}

// Sets environment variables for one scope, restoring them after.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::map<std::string, std::string> vars) {
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(name);
    }
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HttpClientTest, ProxiesFromTheEnvironmentButNeverLoopback) {
  TestServer proxy(TestServer::Respond([](const Received&) { return okResponse("via proxy"); }));
  TestServer direct(TestServer::Respond([](const Received&) { return okResponse("direct"); }));
  ScopedEnv env({{"HTTP_PROXY", fmt::format("http://127.0.0.1:{}", proxy.port())}});
  Client client;

  ClientRequest req = get("http://example.invalid/x?y=1");
  req.header.Set("X-Api-Key", "k");
  auto resp = client.Do(std::move(req));
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(*readAll(*resp), "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://example.invalid/x?y=1");
  EXPECT_EQ(proxy.requests()[0].Get("Host"), "example.invalid");
  EXPECT_EQ(proxy.requests()[0].Get("X-Api-Key"), "k");
  EXPECT_FALSE(proxy.requests()[0].Get("Proxy-Connection"));

  auto local = client.Do(get(direct.Url("/y")));
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_EQ(*readAll(*local), "direct");
  EXPECT_EQ(direct.requests().at(0).target, "/y");
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(HttpClientTest, HttpsGoesThroughAConnectTunnel) {
  TestServer proxy(TestServer::Respond([](const Received&) {
    return std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  }));
  ScopedEnv env({{"https_proxy", fmt::format("127.0.0.1:{}", proxy.port())}});
  Client client;
  ClientRequest req = get("https://example.invalid/x");
  req.header.Set("X-Api-Key", "secret");
  auto resp = client.Do(std::move(req));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message, "Get \"https://example.invalid/x\": Forbidden");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
  EXPECT_EQ(proxy.requests()[0].target, "example.invalid:443");
  EXPECT_FALSE(proxy.requests()[0].Get("X-Api-Key")) << "request headers leaked to the proxy";
  EXPECT_FALSE(proxy.requests()[0].Get("Proxy-Connection"));
}

TEST(ProxySettingsTest, FollowsGoRules) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* scheme;
    const char* host;
    const char* port;
    const char* want;
  };
  const std::map<std::string, std::string> kHttp = {{"HTTP_PROXY", "http://p:1"}};
  auto with = [&](std::string no_proxy) {
    auto env = kHttp;
    env["NO_PROXY"] = std::move(no_proxy);
    return env;
  };
  const Case cases[] = {
      {"http proxy for http", kHttp, "http", "api.example.com", "80", "http://p:1"},
      {"not for https", kHttp, "https", "api.example.com", "443", ""},
      {"https proxy for https",
       {{"HTTPS_PROXY", "http://s:2"}},
       "https",
       "a.com",
       "443",
       "http://s:2"},
      {"lower case read", {{"http_proxy", "http://l:3"}}, "http", "a.com", "80", "http://l:3"},
      {"upper case wins",
       {{"HTTP_PROXY", "http://u:4"}, {"http_proxy", "http://l:3"}},
       "http",
       "a.com",
       "80",
       "http://u:4"},
      {"empty upper falls back",
       {{"HTTP_PROXY", ""}, {"http_proxy", "http://l:3"}},
       "http",
       "a.com",
       "80",
       "http://l:3"},
      {"no scheme means http", {{"HTTP_PROXY", "p:3128"}}, "http", "a.com", "80", "http://p:3128"},
      {"socks5 resolves remotely",
       {{"HTTP_PROXY", "socks5://s:1080"}},
       "http",
       "a.com",
       "80",
       "socks5h://s:1080"},
      {"localhost direct", kHttp, "http", "localhost", "80", ""},
      {"LOCALHOST direct", kHttp, "http", "LOCALHOST", "80", ""},
      {"127/8 direct", kHttp, "http", "127.8.9.10", "80", ""},
      {"::1 direct", kHttp, "http", "::1", "80", ""},
      {"mapped loopback direct", kHttp, "http", "::ffff:127.0.0.1", "80", ""},
      {"star", with("*"), "http", "a.com", "80", ""},
      {"domain matches itself", with("example.com"), "http", "example.com", "80", ""},
      {"domain matches subdomains", with("example.com"), "http", "api.example.com", "80", ""},
      {"domain is not a bare suffix", with("example.com"), "http", "notexample.com", "80",
       "http://p:1"},
      {"leading dot skips the domain", with(".example.com"), "http", "example.com", "80",
       "http://p:1"},
      {"leading dot matches subdomains", with(".example.com"), "http", "a.example.com", "80", ""},
      {"star dot", with("*.example.com"), "http", "a.example.com", "80", ""},
      {"port must match", with("example.com:8080"), "http", "example.com", "80", "http://p:1"},
      {"port matches", with("example.com:8080"), "http", "example.com", "8080", ""},
      {"list with blanks and case", with(" foo.org , Example.COM "), "http", "example.com", "80",
       ""},
      {"cidr inside", with("10.0.0.0/8"), "http", "10.1.2.3", "80", ""},
      {"cidr outside", with("10.0.0.0/8"), "http", "11.1.2.3", "80", "http://p:1"},
      {"ip", with("192.168.1.1"), "http", "192.168.1.1", "80", ""},
      {"ip with other port", with("192.168.1.1:443"), "http", "192.168.1.1", "80", "http://p:1"},
      {"ipv6 with port", with("[2001:db8::1]:80"), "http", "2001:db8::1", "80", ""},
      {"ipv6 cidr", with("2001:db8::/32"), "http", "2001:db8:1::5", "80", ""},
      {"lower-case no_proxy",
       {{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "a.com"}},
       "http",
       "a.com",
       "80",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = c.env;
    auto s = internal::ProxySettings::FromEnvironment([&](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(s.ProxyFor(c.scheme, c.host, c.port), c.want);
  }
}

}  // namespace
}  // namespace zuvo::http
