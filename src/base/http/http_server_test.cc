/*
 * Tests the HTTP server from the outside, over real loopback sockets: a handler lambda and options
 * go to the server, RawClient sends hand-written request bytes, and the answer is compared byte
 * for byte or after parsing. RawClient keeps received bytes that no reader has taken yet in one
 * buffer, so its raw readers and its response parser can be mixed on a connection as long as they
 * follow the wire order. Handlers run on the server's threads and report back through atomics,
 * promises, a mutex or the order of request and answer. Variables that a handler captures by
 * reference are declared before the server, so the server is destroyed first.
 */
#include "base/http/http_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "base/http/http_server_internal.h"

namespace zuvo::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Blocking loopback client speaking raw bytes, so the tests see exactly what goes on the wire.
class RawClient {
 public:
  // `from`: the IPv4 loopback address to connect from ("127.0.0.2"), when not the default.
  explicit RawClient(uint16_t port, int family = AF_INET, const char* from = nullptr) {
    // The result is not checked here: with a bad descriptor the connect below fails too, and
    // connected_ stays false.
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};  // a broken server fails the test instead of hanging it
    // Bounds receives only, not sends. When it expires, recv returns -1; Need treats that like the
    // end of the stream, while AtEOF tells the two apart.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // The source address is built as IPv4, so `from` goes with the AF_INET family only.
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from, &local.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    }
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // This succeeds once the kernel has queued the connection in the listen backlog, so
      // connected_ does not mean that the server has accepted it. Tests of the connection limits
      // depend on that: a client can connect and send while no slot is free.
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
  }
  ~RawClient() { Close(); }

  bool connected() const { return connected_; }
  // Resetting fd_ makes a second call harmless: the destructor runs after an explicit Close, and
  // by then another thread may own the same descriptor number. Closing while received bytes are
  // still unread makes TCP send a reset instead of an orderly end.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Sends a FIN but keeps the receiving side open, so the server reads end of stream although the
  // client could still take an answer.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // The client's own end of the connection is what the server sees as its peer, so this is the
  // text expected in remote_addr and in the server's log. It asks the open socket, so call it
  // before Close.
  std::string LocalAddr() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    return internal::FormatSockAddr(&ss, len);
  }

  // A fatal gtest assertion needs a void function and returns from this one only, so the calling
  // test goes on after a failed send. MSG_NOSIGNAL turns a write to a closed connection into an
  // error instead of a SIGPIPE that would end the test process.
  void Send(std::string_view data) {
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }

  // Reads until `n` bytes are buffered; false on EOF or time-out.
  bool Need(size_t n) {
    // One recv may bring more than was asked for, such as the start of the next answer; the
    // surplus stays in buf_ for the next reader. On failure the bytes that did arrive stay there
    // too.
    while (buf_.size() < n) {
      char tmp[16384];
      ssize_t got = ::recv(fd_, tmp, sizeof(tmp), 0);
      if (got <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(got));
    }
    return true;
  }
  // Reads through the next occurrence of `delim` and returns it, delimiter included.
  std::string ReadThrough(std::string_view delim) {
    // Asks for one byte more than is buffered, which means "wait for anything new", then searches
    // from the start again, so a delimiter split over two receives is still found. On failure it
    // returns "" and leaves the partial text in the buffer.
    size_t pos;
    while ((pos = buf_.find(delim)) == std::string::npos) {
      if (!Need(buf_.size() + 1)) return "";
    }
    std::string out = buf_.substr(0, pos + delim.size());
    buf_.erase(0, pos + delim.size());
    return out;
  }
  // "" means either that the bytes did not come or that n was 0, so an answer with Content-Length
  // 0 needs no special case. Nothing is consumed on failure.
  std::string ReadN(size_t n) {
    if (!Need(n)) return "";
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  // Also returns when the 5 s receive time-out passes, so by itself it does not prove that the
  // server closed. The swap leaves buf_ empty, so a following AtEOF looks at the socket.
  std::string ReadToEOF() {
    while (Need(buf_.size() + 1)) {
    }
    std::string out;
    out.swap(buf_);
    return out;
  }
  // True when the server closed the connection (as opposed to a time-out or more data).
  bool AtEOF() {
    // Bytes still buffered count as more data. Otherwise this blocks until something happens: recv
    // gives 0 only for an orderly close, while a time-out or a reset gives -1 and so false. A byte
    // that does arrive is consumed and lost.
    if (!buf_.empty()) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }
  // Whether bytes arrive within `ms` (used only to check that nothing was sent).
  bool Readable(int ms) {
    // A closed connection polls as readable as well, so true means "data or end of stream".
    if (!buf_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

  // A status of 0 with an empty head means that no complete header arrived.
  struct Response {
    std::string head;  // status line and header, as sent
    int status = 0;
    Header header;
    std::string body;  // decoded
    std::vector<std::string> chunks;
  };
  // One response; `head_only` for answers to HEAD.
  Response Read(bool head_only = false) {
    Response r;
    r.head = ReadThrough("\r\n\r\n");
    if (r.head.empty()) return r;
    // "HTTP/1.1 " is nine characters long, so the status code is at offsets 9 to 11: "HTTP/1.1 201
    // Created" gives 201.
    r.status = std::atoi(r.head.substr(9, 3).c_str());
    size_t line = r.head.find("\r\n") + 2;
    // The head ends with an empty line. After the last field `line` points at that final CRLF,
    // where line + 2 equals the size and the loop stops; a head without fields never enters it.
    while (line + 2 < r.head.size()) {
      size_t end = r.head.find("\r\n", line);
      std::string field = r.head.substr(line, end - line);
      size_t colon = field.find(':');
      // Skips the colon and exactly one space, the form in which the server writes its fields.
      r.header.Add(field.substr(0, colon), field.substr(colon + 2));
      line = end + 2;
    }
    // These answers end at the header even when they carry a Content-Length, as the one to a HEAD
    // does. Without this exit the parser would wait for body bytes that never come.
    bool no_body = head_only || r.status == 204 || r.status == 304 || r.status / 100 == 1;
    if (no_body) return r;
    if (r.header.Get("Transfer-Encoding") == "chunked") {
      // Each round takes a size in hexadecimal, that many bytes, and the CRLF behind them: "b\r\n"
      // announces the 11 bytes of "data: one\n\n". The chunks are also kept one by one, so a test
      // can see how the body was split.
      for (;;) {
        std::string size_line = ReadThrough("\r\n");
        size_t n = std::stoul(size_line, nullptr, 16);
        if (n == 0) {
          // Only the blank line is expected after the zero chunk; trailer fields would be left in
          // the buffer.
          ReadThrough("\r\n");
          break;
        }
        std::string chunk = ReadN(n);
        ReadN(2);
        r.chunks.push_back(chunk);
        r.body += chunk;
      }
    } else if (r.header.Has("Content-Length")) {
      r.body = ReadN(std::stoul(r.header.Get("Content-Length")));
    } else {
      // With neither a length nor chunks the body runs to the close, so this takes everything the
      // connection still delivers. It fits only answers after which the server closes.
      r.body = ReadToEOF();
    }
    return r;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  // Bytes received and not yet handed out; the readers take from its front before they turn to the
  // socket.
  std::string buf_;
};

// The Date value varies; golden comparisons blank it.
std::string blankDate(const std::string& head) {
  // Replaces the value but keeps the field's name and place, so a golden string still checks where
  // Date stands among the other fields. A head without Date comes back unchanged and then fails
  // the comparison.
  size_t p = head.find("Date: ");
  if (p == std::string::npos) return head;
  size_t end = head.find("\r\n", p);
  return head.substr(0, p) + "Date: *" + head.substr(end);
}

// Port 0 lets the kernel choose a free port, so tests running at the same time do not collide;
// clients ask Port() for it. On failure the reason is recorded and null returned, which is why
// callers go on with ASSERT_TRUE(srv).
std::unique_ptr<Server> startServer(Handler h, ServerOptions opts = {}) {
  auto s = Server::Listen("127.0.0.1:0", std::move(h), opts);
  EXPECT_TRUE(s.has_value()) << s.error().message;
  if (!s) return nullptr;
  (*s)->Start();
  // The explicit move is needed because the pointer sits inside the result object, and a
  // unique_ptr cannot be copied.
  return std::move(*s);
}

// `extra` holds whole header lines, each with its own CRLF, such as "Connection: close\r\n". The
// last CRLF of the format is the blank line that ends the header.
std::string get(std::string_view target, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: example.test\r\n{}\r\n", target, extra);
}

// Both requests use one connection, so the second answer also shows that the first left it open
// and in step.
TEST(ServerTest, RequestFieldsAndKeepAlive) {
  std::mutex mu;
  std::vector<Request> seen;
  auto srv = startServer([&](ResponseWriter& w, Request& r) {
    std::lock_guard<std::mutex> lock(mu);
    // `seen` outlives the handler call, so the copy takes the plain fields and leaves out the body
    // reader and the context.
    Request copy;
    copy.method = r.method;
    copy.target = r.target;
    copy.path = r.path;
    copy.raw_path = r.raw_path;
    copy.raw_query = r.raw_query;
    copy.proto = r.proto;
    copy.host = r.host;
    copy.remote_addr = r.remote_addr;
    copy.header = r.header;
    copy.content_length = r.content_length;
    seen.push_back(std::move(copy));
    (void)w.Write("ok " + r.path);
  });
  ASSERT_TRUE(srv);
  RawClient c(srv->Port());
  ASSERT_TRUE(c.connected());
  c.Send(
      "GET /v1/a%20b/c%2Fd?beta=true&x=%41 HTTP/1.1\r\nHost: example.test:8080\r\n"
      "x-api-key: k1\r\nsession_id: s\r\nAccept: a\r\naccept: b\r\n\r\n");
  auto r1 = c.Read();
  EXPECT_EQ(r1.status, 200);
  // The path is fully decoded: %20 becomes a space and %2F a slash, so it no longer shows which
  // slashes were escaped. raw_path and raw_query, checked below, keep the sent form. The text is 3
  // + 11 characters long, hence the length of 14.
  EXPECT_EQ(r1.body, "ok /v1/a b/c/d");
  EXPECT_EQ(r1.header.Get("Content-Length"), "14");
  EXPECT_FALSE(r1.header.Has("Connection"));
  // With an absolute URL as target, the host comes from the URL and the Host header is passed
  // over; path holds only what follows the host.
  c.Send("POST http://other.test/abs HTTP/1.1\r\nHost: ignored.test\r\nContent-Length: 0\r\n\r\n");
  auto r2 = c.Read();
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(r2.body, "ok /abs");

  std::lock_guard<std::mutex> lock(mu);
  // Each handler call stores its copy before it writes, so both entries exist once the second
  // answer has been read.
  ASSERT_EQ(seen.size(), 2u);
  const Request& a = seen[0];
  EXPECT_EQ(a.method, "GET");
  EXPECT_EQ(a.target, "/v1/a%20b/c%2Fd?beta=true&x=%41");
  EXPECT_EQ(a.path, "/v1/a b/c/d");
  EXPECT_EQ(a.raw_path, "/v1/a%20b/c%2Fd");
  EXPECT_EQ(a.raw_query, "beta=true&x=%41");
  EXPECT_EQ(a.proto, "HTTP/1.1");
  EXPECT_EQ(a.host, "example.test:8080");
  EXPECT_FALSE(a.header.Has("Host"));  // Go moves it to Request.Host
  EXPECT_EQ(a.header.Get("X-Api-Key"), "k1");
  // Go's canonical form capitalises the first letter and those after a hyphen. The underscore is
  // no such break, so this name becomes Session_id and not Session_Id.
  EXPECT_EQ(a.header.Get("Session_id"), "s");
  // The two spellings, Accept and accept, end up as one field whose values keep their order of
  // arrival.
  EXPECT_EQ(a.header.Values("Accept"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a.content_length, 0);
  EXPECT_EQ(a.remote_addr, c.LocalAddr());
  EXPECT_EQ(seen[1].host, "other.test");
  EXPECT_EQ(seen[1].path, "/abs");
}

TEST(ServerTest, GoldenResponseBytes) {
  auto srv = startServer([](ResponseWriter& w, Request&) {
    w.header().Set("X-Zeta", "z");
    w.header().Add("X-Alpha", "1");
    // The carriage return and the line feed each become a space and the ends are trimmed, giving
    // "two  three" with two spaces. Sent as it is, the value would start a new header line.
    w.header().Add("X-Alpha", " two\r\nthree ");
    w.WriteHeader(201);
    (void)w.Write("{\"ok\":true}");
  });
  ASSERT_TRUE(srv);
  RawClient c(srv->Port());
  c.Send(get("/"));
  auto r = c.Read();
  // The handler's fields come first, sorted by name, with the values of one name in the order they
  // were added. The fields the server supplies follow. The JSON text is labelled text/plain
  // because the handler set no type.
  EXPECT_EQ(blankDate(r.head),
            "HTTP/1.1 201 Created\r\nX-Alpha: 1\r\nX-Alpha: two  three\r\nX-Zeta: z\r\n"
            "Date: *\r\nContent-Length: 11\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");
  EXPECT_EQ(r.body, "{\"ok\":true}");
  std::string date = r.header.Get("Date");
  // An HTTP date has a fixed width, so 29 characters holds on whatever day the test runs.
  EXPECT_EQ(date.size(), 29u) << date;
  EXPECT_THAT(date, testing::EndsWith(" GMT"));
}

// The 2048-byte buffer decides the framing: if the handler returns while the body still fits, the
// server knows the length and sends it; once the buffer overflows or is flushed, the header must
// go out first and the body goes in chunks.
TEST(ServerTest, BodyFraming) {
  struct Case {
    const char* name;
    std::string request;
    std::function<void(ResponseWriter&)> handle;
    bool head_only;
    const char* content_length;  // nullptr: absent
    bool chunked;
    std::string body;
  };
  std::string big(3000, 'x');
  const Case cases[] = {
      {"short body gets a length", get("/"), [](ResponseWriter& w) { (void)w.Write("hi"); }, false,
       "2", false, "hi"},
      {"exactly the buffer", get("/"),
       [](ResponseWriter& w) { (void)w.Write(std::string(2048, 'a')); }, false, "2048", false,
       std::string(2048, 'a')},
      {"one byte past the buffer goes chunked", get("/"),
       [](ResponseWriter& w) {
         (void)w.Write(std::string(2048, 'a'));
         (void)w.Write("b");
       },
       false, nullptr, true, std::string(2048, 'a') + "b"},
      {"handler's own length is kept", get("/"),
       [&](ResponseWriter& w) {
         // 3000 bytes do not fit the buffer, but the declared length already tells the client
         // where the body ends, so no chunking is needed.
         w.header().Set("Content-Length", "3000");
         (void)w.Write(big);
       },
       false, "3000", false, big},
      {"flush forces chunking", get("/"),
       [](ResponseWriter& w) {
         (void)w.Write("a");
         (void)w.Flush();
       },
       false, nullptr, true, "a"},
      {"nothing written", get("/"), [](ResponseWriter&) {}, false, "0", false, ""},
      {"HEAD keeps the length, drops the body", "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n",
       [](ResponseWriter& w) { (void)w.Write("hello"); }, true, "5", false, ""},
      {"HEAD with nothing written", "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", [](ResponseWriter&) {},
       true, nullptr, false, ""},
      {"204 has no body", get("/"),
       [](ResponseWriter& w) {
         // A 204 cannot carry a body, so the write must report failure. Bytes sent anyway would be
         // taken for the start of the next answer on this connection.
         w.WriteHeader(204);
         EXPECT_FALSE(w.Write("x"));
       },
       false, nullptr, false, ""},
      {"304 has no length", get("/"),
       [](ResponseWriter& w) {
         // The server must drop this length: the row expects the 304 to go out without one.
         w.header().Set("Content-Length", "10");
         w.WriteHeader(304);
       },
       false, nullptr, false, ""},
  };
  // Changed only between requests: the handler reads it after a request has arrived, and the test
  // moves it on after the answer has.
  const Case* current = nullptr;
  auto srv = startServer([&](ResponseWriter& w, Request&) { current->handle(w); });
  ASSERT_TRUE(srv);
  RawClient c(srv->Port());  // one connection: every answer must leave it reusable
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    current = &tc;
    c.Send(tc.request);
    auto r = c.Read(tc.head_only);
    // Fatal, because the rows share one connection: once an answer is missing, the later rows
    // would only report the same loss again.
    ASSERT_NE(r.status, 0);
    EXPECT_EQ(r.header.Has("Content-Length"), tc.content_length != nullptr) << r.head;
    if (tc.content_length) {
      EXPECT_EQ(r.header.Get("Content-Length"), tc.content_length);
    }
    EXPECT_EQ(r.header.Get("Transfer-Encoding") == "chunked", tc.chunked) << r.head;
    EXPECT_EQ(r.body, tc.body);
    EXPECT_FALSE(r.header.Has("Connection")) << r.head;
  }
}

TEST(ServerTest, ConnectionReuseDecisions) {
  struct Case {
    const char* name;
    std::string request;
    std::function<void(ResponseWriter&)> handle;
    const char* connection;  // the answer's Connection header
    bool closed;
  };
  const Case cases[] = {
      {"client asks to close", get("/", "Connection: close\r\n"),
       [](ResponseWriter& w) { (void)w.Write("x"); }, "close", true},
      {"handler asks to close", get("/"),
       [](ResponseWriter& w) {
         // Set by the handler as an ordinary field, yet the server has to act on it and really
         // close after the answer.
         w.header().Set("Connection", "close");
         (void)w.Write("x");
       },
       "close", true},
      {"declared length not met", get("/"),
       [](ResponseWriter& w) {
         // Ten bytes are promised and five sent. The header does not announce the close, so the
         // client learns that the body is incomplete only from the early end of the connection.
         w.header().Set("Content-Length", "10");
         (void)w.Write("short");
       },
       "", true},
      {"declared length exceeded", get("/"),
       [](ResponseWriter& w) {
         // The first write fills the declared length exactly and succeeds; the next one would go
         // past it and gets an error.
         w.header().Set("Content-Length", "2");
         EXPECT_TRUE(w.Write("ok"));
         auto r = w.Write("more");
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().message, "http: wrote more than the declared Content-Length");
       },
       "", true},
      {"keep-alive by default", get("/"), [](ResponseWriter& w) { (void)w.Write("x"); }, "", false},
  };
  const Case* current = nullptr;
  auto srv = startServer([&](ResponseWriter& w, Request&) { current->handle(w); });
  ASSERT_TRUE(srv);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Most of these rows end with a close, so each one gets its own connection.
    current = &tc;
    RawClient c(srv->Port());
    c.Send(tc.request);
    auto head = c.ReadThrough("\r\n\r\n");
    ASSERT_FALSE(head.empty());
    // *tc.connection is the first character of the expected value, so "" reads as "no close
    // announced" and "close" as "announced".
    EXPECT_EQ(head.find("Connection: close") != std::string::npos, *tc.connection != 0) << head;
    if (tc.closed) {
      c.ReadToEOF();  // and no hang: the server closed
    } else {
      // Takes the one-byte body "x" out of the buffer; left there, it would be read as the start
      // of the next status line. The second request then shows that the connection really is
      // reusable.
      c.ReadN(1);
      c.Send(get("/"));
      EXPECT_EQ(c.Read().status, 200);
    }
  }
}

TEST(ServerTest, InformationalThenFinal) {
  auto srv = startServer([](ResponseWriter& w, Request&) {
    w.header().Set("Link", "</a.css>; rel=preload");
    w.WriteHeader(103);
    // A 1xx answer is only an interim one: it goes out at once, but the final status and header
    // are still open.
    EXPECT_FALSE(w.header_written());
    // Fields set for the interim answer stay in the header map, so Link has to be removed or the
    // final answer would carry it as well.
    w.header().Del("Link");
    w.header().Set("Content-Type", "application/json");
    (void)w.Write("{}");
  });
  ASSERT_TRUE(srv);
  RawClient c(srv->Port());
  c.Send(get("/"));
  EXPECT_EQ(c.ReadThrough("\r\n\r\n"),
            "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n");
  auto r = c.Read();
  EXPECT_EQ(blankDate(r.head),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: *\r\n"
            "Content-Length: 2\r\n\r\n");
}

TEST(ServerTest, HTTP10GetsNoChunkingAndCloses) {
  // The long answer outgrows the buffer before its length is known. HTTP/1.0 has no chunks, so the
  // only way left to mark the end of the body is to close the connection.
  auto srv = startServer([](ResponseWriter& w, Request& r) {
    if (r.path == "/short") {
      (void)w.Write("short");
      return;
    }
    (void)w.Write(std::string(3000, 'q'));
    (void)w.Write("end");
  });
  ASSERT_TRUE(srv);
  RawClient c(srv->Port());
  c.Send("GET / HTTP/1.0\r\n\r\n");
  auto r = c.Read();
  EXPECT_THAT(r.head, StartsWith("HTTP/1.0 200 OK\r\n"));
  EXPECT_FALSE(r.header.Has("Transfer-Encoding"));
  EXPECT_EQ(r.body, std::string(3000, 'q') + "end");  // ends at EOF

  RawClient k(srv->Port());  // 1.0 keep-alive with a known length stays open
  for (int i = 0; i < 2; ++i) {
    k.Send("GET /short HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = k.Read();
    // HTTP/1.0 closes by default, so the server has to confirm that it keeps the connection. The
    // second round of the loop uses the same socket.
    EXPECT_EQ(r.header.Get("Connection"), "keep-alive");
    EXPECT_EQ(r.body, "short");
  }
}

TEST(ServerTest, FlushedChunkReachesClientBeforeNextWrite) {
  std::promise<void> client_saw_first;
  auto saw = client_saw_first.get_future();
  auto srv = startServer([&](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "text/event-stream");
    (void)w.Write("data: one\n\n");
    // Without the flush the 11 bytes would stay in the buffer while the handler waits for the
    // client, and the client would wait for them.
    ASSERT_TRUE(w.Flush());
    // The client must see the first event while the handler is still running.
    saw.wait();
    (void)w.Write("data: two\n\n");
  });
  ASSERT_TRUE(srv);
  RawClient c(srv->Port());
  c.Send(get("/events"));
  std::string head = c.ReadThrough("\r\n\r\n");
  EXPECT_THAT(head, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(head, HasSubstr("Content-Type: text/event-stream\r\n"));
  // The size line is hexadecimal: b is 11, the nine characters of "data: one" and two line feeds.
  // The 13 bytes read next are those 11 and the CRLF that closes the chunk.
  EXPECT_EQ(c.ReadThrough("\r\n"), "b\r\n");
  EXPECT_EQ(c.ReadN(13), "data: one\n\n\r\n");
  // The handler blocks until this call. The checks before it are non-fatal, so it is reached, and
  // the handler released, even when one of them fails.
  client_saw_first.set_value();
  EXPECT_EQ(c.ReadThrough("0\r\n\r\n"), "b\r\ndata: two\n\n\r\n0\r\n\r\n");
}

TEST(ServerTest, ChunkedRequestBodyAndPipelinedNext) {
  auto srv = startServer([](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(1 << 20);
    // A failed assertion in a handler returns from the handler only, so the client then gets an
    // answer without the expected text.
    ASSERT_TRUE(body) << body.error().message;
    (void)w.Write(
        fmt::format("{}|{}|{}", r.content_length, r.header.Has("Transfer-Encoding"), *body));
  });
  ASSERT_TRUE(srv);
  RawClient c(srv->Port());
  // Two requests in one write: the second must be parsed after the first's body.
  c.Send(
      "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nX-Trailer: t\r\n\r\n"
      "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");
  // A chunked body has no length up front, so content_length is -1, and Transfer-Encoding is taken
  // out of the header map. The chunk extension and the trailer leave no trace in the body: 5 + 7
  // bytes make "hello, world".
  EXPECT_EQ(c.Read().body, "-1|false|hello, world");
  EXPECT_EQ(c.Read().body, "3|false|abc");
}

TEST(ServerTest, ExpectContinue) {
  auto srv = startServer([](ResponseWriter& w, Request& r) {
    if (r.path == "/ignore") {
      (void)w.Write("not read");
      return;
    }
    // The handler's first read of the body is what triggers the 100 answer; the /ignore path never
    // gets here, and its client sees none.
    auto body = r.ReadBody(1 << 20);
    (void)w.Write(body ? *body : body.error().message);
  });
  ASSERT_TRUE(srv);
  {
    SCOPED_TRACE("handler reads the body");
    RawClient c(srv->Port());
    c.Send("PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    // The client holds its body back until this line arrives. A server that waited for the body
    // before sending it would stall both sides.
    EXPECT_EQ(c.ReadThrough("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    c.Send("data");
    auto r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "data");
    EXPECT_FALSE(r.header.Has("Connection"));
  }
  {
    SCOPED_TRACE("handler ignores the body: no 100, connection closed");
    RawClient c(srv->Port());
    c.Send("PUT /ignore HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    auto r = c.Read();
    EXPECT_EQ(r.status, 200);
    // The client was never told to go on and may or may not send its four bytes, so the server
    // cannot know where a next request would start.
    EXPECT_EQ(r.header.Get("Connection"), "close");
    EXPECT_EQ(r.body, "not read");
    EXPECT_TRUE(c.AtEOF());
  }
  {
    SCOPED_TRACE("unknown expectation");
    RawClient c(srv->Port());
    c.Send("PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: magic\r\n\r\n");
    // An expectation the server does not know is answered before any handler runs, and the close
    // settles the fate of the announced body.
    EXPECT_EQ(blankDate(c.ReadToEOF()),
              "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: *\r\n"
              "Content-Length: 0\r\n\r\n");
  }
}

TEST(ServerTest, UnreadBodyIsDrainedOrConnectionClosed) {
  auto srv = startServer([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  ASSERT_TRUE(srv);
  {
    SCOPED_TRACE("small leftover: drained, connection kept");
    RawClient c(srv->Port());
    // The handler leaves all ten bytes unread. They have to be taken off the connection before the
    // next request, or "0123456789" would be parsed as its request line.
    c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789");
    auto r = c.Read();
    EXPECT_FALSE(r.header.Has("Connection"));
    c.Send(get("/again"));
    EXPECT_EQ(c.Read().body, "ok");
  }
  {
    SCOPED_TRACE("over 256 KiB left: closed");
    RawClient c(srv->Port());
    // 1,000,000 bytes are declared and three sent, so 999,997 are outstanding, more than the
    // 262,144 the server is willing to drain. It answers and closes without waiting for them.
    c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\nabc");
    auto r = c.Read();
    EXPECT_EQ(r.header.Get("Connection"), "close");
    EXPECT_EQ(r.body, "ok");
    EXPECT_TRUE(c.AtEOF());
  }
}

TEST(ServerTest, ClientHangUpCancelsContext) {
  struct Case {
    const char* name;
    std::string request;
    bool half_close;  // shutdown(SHUT_WR) instead of close
  };
  const Case cases[] = {
      {"close after a GET", get("/slow"), false},
      {"close after a body the handler read",
       "POST /slow HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", false},
      {"half-close", get("/slow"), true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A promise can be set only once, so each row has its own pair and its own server.
    std::promise<void> started;
    std::promise<std::pair<bool, std::chrono::milliseconds>> outcome;
    auto srv = startServer([&](ResponseWriter&, Request& r) {
      (void)r.ReadBody(1 << 10);
      auto t0 = std::chrono::steady_clock::now();
      started.set_value();
      // Returns true as soon as the context is cancelled and false when the 10 s run out. A missed
      // hang-up therefore shows up in the 3 s wait below.
      bool done = r.ctx->WaitFor(std::chrono::seconds(10));
      outcome.set_value({done, std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - t0)});
    });
    ASSERT_TRUE(srv);
    RawClient c(srv->Port());
    c.Send(tc.request);
    // Hanging up only after the handler has started makes this a cancellation in mid-request; the
    // earlier hang-up is covered by the next test.
    started.get_future().wait();
    if (tc.half_close) {
      c.ShutdownWrite();
    } else {
      c.Close();
    }
    auto f = outcome.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    auto [done, elapsed] = f.get();
    EXPECT_TRUE(done);
    EXPECT_LT(elapsed, std::chrono::seconds(1));
  }
}

// The peer's FIN may come before the handler starts (sent with the request) or while bytes it
// sent are still unread: the hang-up counts once the handler runs and those bytes are consumed.
TEST(ServerTest, HangUpBeforeTheHandlerOrWithUnreadBody) {
  {
    SCOPED_TRACE("FIN sent with the request");
    std::promise<bool> cancelled;
    auto srv = startServer([&](ResponseWriter&, Request& r) {
      // Gives the FIN time to arrive before the handler starts to wait on its context.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cancelled.set_value(r.ctx->WaitFor(std::chrono::seconds(3)));
    });
    ASSERT_TRUE(srv);
    RawClient c(srv->Port());
    c.Send(get("/"));
    c.ShutdownWrite();
    auto f = cancelled.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
  {
    SCOPED_TRACE("FIN with the body unread");
    // Larger than one read, so part of it is still in the socket, behind the FIN, when the
    // handler starts; small enough for the socket buffers to take it all.
    constexpr size_t kBody = 100 << 10;
    std::atomic<bool> fin_sent{false};
    std::promise<std::pair<bool, bool>> outcome;  // cancelled before, after reading the body
    auto srv = startServer([&](ResponseWriter&, Request& r) {
      // Expected to run out: the FIN stands behind body bytes that nobody has read yet, so the
      // server cannot have seen it.
      bool before = r.ctx->WaitFor(std::chrono::milliseconds(300));
      // Confirms the premise of the case: the client had finished sending when the wait above
      // ended without a cancellation.
      EXPECT_TRUE(fin_sent);
      (void)r.ReadBody(kBody);
      bool after = r.ctx->WaitFor(std::chrono::seconds(3));
      outcome.set_value({before, after});
    });
    ASSERT_TRUE(srv);
    RawClient c(srv->Port());
    // Sending on its own thread means that a send which blocks until the handler reads cannot hold
    // up the bounded wait below.
    std::thread sender([&] {
      c.Send(fmt::format("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n", kBody) +
             std::string(kBody, 'b'));
      c.ShutdownWrite();
      fin_sent = true;
    });
    auto f = outcome.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    sender.join();
    auto [before, after] = f.get();
    EXPECT_FALSE(before);
    EXPECT_TRUE(after);
  }
}

TEST(ServerTest, PipelinedBytesAreNotAHangUp) {
  std::atomic<int> calls{0};
  // Starts as true, so the final check also fails when the first handler never stored a result.
  std::atomic<bool> first_cancelled{true};
  auto srv = startServer([&](ResponseWriter& w, Request& r) {
    // Only the first request waits. The second is answered at once, after its bytes lay on the
    // socket during the whole 300 ms.
    if (calls++ == 0) {
      // The next request is already waiting on the socket; that is no reason to stop.
      first_cancelled = r.ctx->WaitFor(std::chrono::milliseconds(300));
    }
    (void)w.Write("ok");
  });
  ASSERT_TRUE(srv);
  RawClient c(srv->Port());
  c.Send(get("/1") + get("/2"));
  EXPECT_EQ(c.Read().body, "ok");
  EXPECT_EQ(c.Read().body, "ok");
  EXPECT_FALSE(first_cancelled);
}

TEST(ServerTest, ContextCancelledWhenHandlerReturns) {
  ContextPtr kept;
  auto srv = startServer([&](ResponseWriter&, Request& r) {
    EXPECT_FALSE(r.ctx->Done());
    // Sharing the pointer keeps the context alive after the request is over, so its final state
    // can be looked at.
    kept = r.ctx;
  });
  ASSERT_TRUE(srv);
  RawClient c(srv->Port());
  c.Send(get("/"));
  // The handler writes nothing, so the answer goes out only once it has returned. Reading it is
  // therefore also what makes sure that `kept` has been set.
  c.Read();
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->Done());
}

TEST(ServerTest, HeaderTimeoutClosesSilentAndPartialSockets) {
  ServerOptions opts;
  opts.read_header_timeout = std::chrono::milliseconds(200);
  auto srv = startServer([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, opts);
  ASSERT_TRUE(srv);
  RawClient silent(srv->Port());
  RawClient partial(srv->Port());
  partial.Send("GET / HTTP/1.1\r\nHost: h\r\n");
  EXPECT_TRUE(silent.AtEOF());  // closed with no answer (recv would time out after 5 s)
  EXPECT_TRUE(partial.AtEOF());
}

TEST(ServerTest, IdleKeepAliveConnectionIsClosed) {
  ServerOptions opts;
  // The client sends its first request at once and then nothing more, so the close after the
  // answer comes from this time-out, well inside the 5 s that the client's receive allows.
  opts.idle_timeout = std::chrono::milliseconds(200);
  auto srv = startServer([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, opts);
  ASSERT_TRUE(srv);
  RawClient c(srv->Port());
  c.Send(get("/"));
  EXPECT_EQ(c.Read().body, "ok");
  EXPECT_TRUE(c.AtEOF());
}

// The keep-alive wait is the only read the idle time-out ends: a later request's header or body
// with no time-out of its own may pause longer, and the wait after it is timed afresh.
TEST(ServerTest, IdleTimeoutEndsOnlyTheKeepAliveWait) {
  constexpr auto kIdle = std::chrono::milliseconds(150);
  ServerOptions opts;
  opts.idle_timeout = kIdle;
  // Zero switches the header and body time-outs off, so a cut during the pause could only come
  // from the idle timer.
  opts.read_header_timeout = std::chrono::milliseconds(0);
  opts.body_read_idle_timeout = std::chrono::milliseconds(0);
  auto srv = startServer(
      [](ResponseWriter& w, Request& r) {
        auto body = r.ReadBody(100);
        (void)w.Write(body ? "body: " + *body : "error: " + body.error().message);
      },
      opts);
  ASSERT_TRUE(srv);
  struct Case {
    const char* name;
    std::string before_pause;
    std::string after_pause;
  };
  const Case cases[] = {
      {"header", "POST / HTTP/1.1\r\nHost: h\r\n", "Content-Length: 2\r\n\r\nab"},
      {"body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab", "cd"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(srv->Port());
    c.Send(get("/"));  // the first request: the next one comes after a keep-alive wait
    EXPECT_EQ(c.Read().body, "body: ");
    c.Send(tc.before_pause);
    // 450 ms, three times the idle time-out, in the middle of a header or of a body. An idle timer
    // still armed from the keep-alive wait would end the connection here.
    std::this_thread::sleep_for(kIdle * 3);
    c.Send(tc.after_pause);
    EXPECT_EQ(c.Read().body, tc.after_pause == "cd" ? "body: abcd" : "body: ab");
    const auto answered = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.AtEOF());
    // The lower bound shows that the last wait got a timer of its own instead of the rest of an
    // old one. The 20 ms allow for the client taking its time stamp a little after the server has
    // begun to wait.
    EXPECT_GE(std::chrono::steady_clock::now() - answered, kIdle - std::chrono::milliseconds(20));
  }
}

TEST(ServerTest, SlowBodyIsNotCutByHeaderTimeout) {
  ServerOptions opts;
  opts.read_header_timeout = std::chrono::milliseconds(100);
  auto srv = startServer(
      [](ResponseWriter& w, Request& r) {
        auto body = r.ReadBody(100);
        (void)w.Write(body ? *body : body.error().message);
      },
      opts);
  ASSERT_TRUE(srv);
  RawClient c(srv->Port());
  c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab");
  // Three times the header time-out, but the header was complete in the first send, so that timer
  // must no longer be running.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  c.Send("cd");
  EXPECT_EQ(c.Read().body, "abcd");
}

TEST(ServerTest, BadRequestsGetGoAnswers) {
  struct Case {
    const char* name;
    std::string request;
    std::string want;  // the whole exchange up to the close
  };
  // These early answers carry neither Date nor Content-Length; their body ends at the close. The
  // whole exchange is therefore constant and can be compared without blanking anything.
  auto answer = [](std::string_view status, std::string_view body) {
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
        status, body);
  };
  const Case cases[] = {
      {"missing Host", "GET / HTTP/1.1\r\n\r\n",
       answer("400 Bad Request: missing required Host header",
              "400 Bad Request: missing required Host header")},
      {"bad Host bytes", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
       answer("400 Bad Request: malformed Host header", "400 Bad Request: malformed Host header")},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       answer("400 Bad Request: too many Host headers", "400 Bad Request: too many Host headers")},
      {"garbage request line", "HELLO\r\n\r\n", answer("400 Bad Request", "400 Bad Request")},
      {"bad escape in path", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n",
       answer("400 Bad Request", "400 Bad Request")},
      {"unknown transfer coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
       answer("501 Not Implemented", "Unsupported transfer encoding")},
      {"chunked in HTTP/1.0",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       answer("400 Bad Request: transfer encoding in an HTTP/1.0 request",
              "400 Bad Request: transfer encoding in an HTTP/1.0 request")},
      {"HTTP/2 over HTTP/1 framing", "GET / HTTP/2.0\r\nHost: h\r\n\r\n",
       answer("505 HTTP Version Not Supported: unsupported protocol version",
              "505 HTTP Version Not Supported: unsupported protocol version")},
      {"oversized header", get("/", "X-Big: " + std::string(8000, 'b') + "\r\n"),
       answer("431 Request Header Fields Too Large", "431 Request Header Fields Too Large")},
  };
  ServerOptions opts;
  // Lowered so that the row with the 8000-byte field goes over it while the short requests of the
  // other rows stay well below.
  opts.max_header_bytes = 2048;
  std::atomic<int> handled{0};
  auto srv = startServer([&](ResponseWriter&, Request&) { ++handled; }, opts);
  ASSERT_TRUE(srv);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(srv->Port());
    c.Send(tc.request);
    EXPECT_EQ(c.ReadToEOF(), tc.want);
  }
  // Malformed requests are turned away before the handler; the HTTP/1.0 request that follows is
  // the only one to reach it.
  EXPECT_EQ(handled, 0);
  // HTTP/1.0 needs no Host.
  RawClient c(srv->Port());
  c.Send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(c.Read().status, 200);
}

TEST(ServerTest, ListenErrors) {
  // Listen binds the port by itself, without Start, so this server occupies the address for as
  // long as `first` lives.
  auto first = Server::Listen("127.0.0.1:0", [](ResponseWriter&, Request&) {});
  ASSERT_TRUE(first);
  std::string addr = (*first)->Addr();
  EXPECT_EQ(addr, fmt::format("127.0.0.1:{}", (*first)->Port()));
  auto second = Server::Listen(addr, [](ResponseWriter&, Request&) {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message,
            fmt::format("listen tcp {}: bind: address already in use", addr));
  EXPECT_EQ(second.error().code, Code::kExists);

  struct Case {
    const char* addr;
    const char* want;
  };
  // These fail on the address text itself. 99999 is above the highest port, 65535, and an IPv6
  // address needs brackets, since otherwise its last colon cannot be told from the one before the
  // port.
  const Case cases[] = {
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.addr);
    auto s = Server::Listen(tc.addr, [](ResponseWriter&, Request&) {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, tc.want);
  }
}

TEST(ServerTest, WildcardListensOnEveryInterface) {
  auto s =
      Server::Listen(":0", [](ResponseWriter& w, Request& r) { (void)w.Write(r.remote_addr); });
  ASSERT_TRUE(s) << s.error().message;
  (*s)->Start();
  std::string addr = (*s)->Addr();
  EXPECT_TRUE(addr == fmt::format("[::]:{}", (*s)->Port()) ||
              addr == fmt::format("0.0.0.0:{}", (*s)->Port()))
      << addr;
  RawClient c((*s)->Port());  // IPv4 reaches it; the peer prints as IPv4, not "[::ffff:...]"
  c.Send(get("/"));
  EXPECT_EQ(c.Read().body, c.LocalAddr());
}

TEST(ServerTest, IPv6Loopback) {
  auto s = Server::Listen("[::1]:0",
                          [](ResponseWriter& w, Request& r) { (void)w.Write(r.remote_addr); });
  // A machine without IPv6 is no fault of the server, so the test is skipped there and not failed.
  if (!s) GTEST_SKIP() << "no IPv6 loopback: " << s.error().message;
  (*s)->Start();
  EXPECT_EQ((*s)->Addr(), fmt::format("[::1]:{}", (*s)->Port()));
  RawClient c((*s)->Port(), AF_INET6);
  ASSERT_TRUE(c.connected());
  c.Send(get("/"));
  EXPECT_EQ(c.Read().body, c.LocalAddr());
  EXPECT_THAT(c.LocalAddr(), StartsWith("[::1]:"));
}

TEST(ServerTest, ThrowingHandlerOnlyLosesItsConnection) {
  auto srv = startServer([](ResponseWriter& w, Request& r) {
    if (r.path == "/boom") throw std::runtime_error("kaboom");
    (void)w.Write("fine");
  });
  ASSERT_TRUE(srv);
  // Started before the request, because the log line is written by a server thread while the
  // client waits.
  testing::internal::CaptureStderr();
  RawClient c(srv->Port());
  c.Send(get("/boom"));
  // No answer at all, not even a 500. Waiting for the close also puts the reading of the captured
  // log after the point where the handler has thrown.
  EXPECT_EQ(c.ReadToEOF(), "");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("http: panic serving " + c.LocalAddr() + ": kaboom"));
  // A fresh connection shows that the exception stayed within its own connection and the server
  // goes on.
  RawClient d(srv->Port());
  d.Send(get("/ok"));
  EXPECT_EQ(d.Read().body, "fine");
}

TEST(ServerTest, AbortCutsAChunkedAnswerWithoutItsLastChunk) {
  auto srv = startServer([](ResponseWriter& w, Request& r) {
    (void)w.Write("part");
    (void)w.Flush();
    // "part" has already gone out as a chunk with a 200 status, so the failure can no longer be
    // told through the status; cutting the connection is what remains.
    if (r.path == "/cut") w.Abort();
  });
  ASSERT_TRUE(srv);
  testing::internal::CaptureStderr();
  RawClient c(srv->Port());
  c.Send(get("/cut"));
  std::string raw = c.ReadToEOF();
  EXPECT_THAT(raw, HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_THAT(raw, HasSubstr("4\r\npart\r\n"));
  // The missing zero chunk is how the client tells a cut answer from a complete one. The request
  // for /whole runs the same code without the abort and gets its proper end.
  EXPECT_THAT(raw, ::testing::Not(HasSubstr("0\r\n\r\n")));
  // In contrast to an exception, a deliberate abort leaves nothing in the log.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  RawClient d(srv->Port());
  d.Send(get("/whole"));
  EXPECT_EQ(d.Read().body, "part");
}

TEST(ServerTest, WriteToVanishedClientFails) {
  std::promise<std::string> err;
  std::promise<void> first_sent;
  auto srv = startServer([&](ResponseWriter& w, Request& r) {
    // 10,000 rounds of 64 KiB come to about 625 MiB, far more than the socket buffers hold, so the
    // loop cannot finish before the writes notice that the client is gone.
    std::string chunk(64 * 1024, 'z');
    bool announced = false;
    for (int i = 0; i < 10000; ++i) {
      auto res = w.Write(chunk);
      if (res) res = w.Flush();
      // Announced once, after the first round: a promise must not be set twice, and the client
      // should leave only when data is on its way.
      if (!announced) {
        first_sent.set_value();
        announced = true;
      }
      if (!res) {
        err.set_value(res.error().message + (r.ctx->Done() ? " [cancelled]" : ""));
        return;
      }
    }
    // Reached only if no write failed; the text then fails the prefix check below instead of
    // leaving the test without a result.
    err.set_value("no error");
  });
  ASSERT_TRUE(srv);
  {
    RawClient c(srv->Port());
    c.Send(get("/"));
    first_sent.get_future().wait();
  }  // closed with unread data: the server's writes start failing
  auto f = err.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  std::string msg = f.get();
  EXPECT_THAT(msg, StartsWith("write tcp 127.0.0.1:"));
  EXPECT_THAT(msg, HasSubstr("[cancelled]"));
}

TEST(ServerTest, CloseEndsBlockedHandlersAndConnections) {
  std::promise<void> started;
  std::atomic<bool> cancelled{false};
  auto srv = startServer([&](ResponseWriter&, Request& r) {
    started.set_value();
    cancelled = r.ctx->WaitFor(std::chrono::seconds(10));
  });
  ASSERT_TRUE(srv);
  RawClient busy(srv->Port());
  busy.Send(get("/"));
  // Connects but never sends, so Close has to end a connection that is waiting for a request
  // besides one that is inside a handler.
  RawClient idle(srv->Port());
  started.get_future().wait();
  srv->Close();  // returns once every connection thread has ended
  // The handler stores the flag before its thread ends, and Close waits for that thread, so the
  // value is final. True means that the 10 s wait was cut short.
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(idle.AtEOF());
  // A connection attempt after Close is not checked: with tests running in parallel, another
  // process may already have been given the freed port.
}

TEST(ServerTest, CloseLetsRunningRequestsFinishWithinTheGraceThenCutsThem) {
  struct Case {
    const char* name;
    std::chrono::milliseconds grace;
    bool release;  // the handler is let go while Close waits
  };
  const Case cases[] = {
      {"finished within the grace", std::chrono::minutes(1), true},
      {"running past the grace", std::chrono::milliseconds(50), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> started;
    std::atomic<bool> released{false};
    std::atomic<int> served{0};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> by_shutdown{false};
    ServerOptions opts;
    opts.close_grace = c.grace;
    auto srv = startServer(
        [&](ResponseWriter& w, Request& r) {
          // /idle returns before the counter, so `served` counts only the other requests. It must
          // end at 1: a connection being shut down may not start another request.
          if (r.path == "/idle" || ++served > 1) return;
          started.set_value();
          // Waits in steps of 10 ms, at most 1000 of them, until the test releases it or the
          // server cancels it.
          for (int i = 0; i < 1000 && !released && !r.ctx->Done(); ++i) {
            (void)r.ctx->WaitFor(std::chrono::milliseconds(10));
          }
          cancelled = r.ctx->Done();
          by_shutdown = r.ctx->Cause() == CancelCause::kShutdown;
          (void)w.Write("done");
        },
        opts);
    ASSERT_TRUE(srv);
    RawClient idle(srv->Port());
    idle.Send(get("/idle"));
    EXPECT_EQ(idle.ReadThrough("\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
    RawClient busy(srv->Port());
    busy.Send(get("/"));
    started.get_future().wait();
    // Close blocks while the request runs, so it needs its own thread; this one has to watch both
    // connections in the meantime.
    std::thread closer([&] { srv->Close(); });
    // An idle connection ends at once, while the request runs.
    EXPECT_TRUE(idle.AtEOF());
    if (c.release) {
      // Set only after the idle connection has ended, which shows that Close did not keep that one
      // waiting for the running request.
      released = true;
      EXPECT_EQ(busy.ReadThrough("\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
      EXPECT_EQ(busy.ReadThrough("done"), "done");
    }
    // After its answer, or cut without one, the connection ends.
    EXPECT_TRUE(busy.AtEOF());
    // Once Close has returned, the handler has finished, so the flags read below are final in both
    // cases.
    closer.join();
    // Released in time, the request was never cancelled. Past the 50 ms grace it was, and Cause()
    // names the shutdown, so a handler can tell this from a client that hung up.
    EXPECT_EQ(cancelled, !c.release);
    EXPECT_EQ(by_shutdown, !c.release);
    EXPECT_EQ(served, 1);
  }
}

TEST(ServerTest, ManyClientsAtOnce) {
  constexpr int kClients = 48;
  constexpr int kRequestsEach = 20;
  std::atomic<int> served{0};
  auto srv = startServer([&](ResponseWriter& w, Request& r) {
    ++served;
    auto body = r.ReadBody(1 << 16);
    (void)w.Write(r.path + ":" + (body ? *body : ""));
  });
  ASSERT_TRUE(srv);
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // `i` is captured by value because the loop changes it while the threads run.
    clients.emplace_back([&, i] {
      RawClient c(srv->Port());
      for (int j = 0; j < kRequestsEach; ++j) {
        std::string body = fmt::format("{}-{}", i, j);
        c.Send(fmt::format("POST /c{} HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n{}", i,
                           body.size(), body));
        // The path names the client and the body the request, as in "/c7:7-3", so an answer that
        // went to the wrong connection or came out of order is not counted. 48 clients with 20
        // requests each make 960.
        if (c.Read().body == fmt::format("/c{}:{}", i, body)) ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good, kClients * kRequestsEach);
  EXPECT_EQ(served, kClients * kRequestsEach);
}

// One address holds at most its share of the slots: a new connection from it takes the slot of
// its longest waiting one, or is closed at once when all of them are busy, while another address
// is still served.
TEST(ServerTest, OneAddressCannotTakeEverySlot) {
  ServerOptions opts;
  // Eight slots are more than this test ever fills, so whatever is refused is refused by the limit
  // of two per address.
  opts.max_connections = 8;
  opts.max_connections_per_address = 2;
  std::atomic<int> busy_started{0};
  std::promise<void> release;
  // Several handlers wait for the same release, and a plain future can be waited on and read by
  // one owner only.
  std::shared_future<void> released = release.get_future().share();
  auto srv = startServer(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/busy") {
          ++busy_started;
          released.wait();
          (void)w.Write("busy done");
          return;
        }
        (void)w.Write("ok");
      },
      opts);
  ASSERT_TRUE(srv);
  // A connection counts as waiting only once its thread is back reading, a moment after its
  // answer: a newcomer that came before, and found none to take the place of, tries again.
  auto admitted = [&](std::string_view target, auto served) {
    // Up to 200 attempts, 10 ms apart. A client that was not served is closed at the end of its
    // round, so failed attempts do not pile up against the limit; null at the end makes the
    // caller's assertion fail.
    for (int i = 0; i < 200; ++i) {
      auto c = std::make_unique<RawClient>(srv->Port());
      c->Send(get(target));
      if (served(*c)) return c;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::unique_ptr<RawClient>();
  };
  auto answered = [](RawClient& c) { return c.Read().body == "ok"; };
  auto busy = [&](int n) {
    // `n` is copied because the outer lambda's parameter is gone by the time the returned
    // predicate runs.
    return [&, n](RawClient& c) {
      // Waits up to a second for the n-th busy handler to start. A busy handler sends nothing
      // before its release, so a readable connection means that the server closed it.
      for (int i = 0; i < 100 && busy_started < n; ++i) {
        if (c.Readable(10)) return false;  // closed at once
      }
      return busy_started == n;
    };
  };
  RawClient idle(srv->Port());
  idle.Send(get("/"));
  EXPECT_EQ(idle.Read().body, "ok");  // stays open, idle
  // From here the address has both of its slots in use: one idle connection and one busy handler.
  auto busy1 = admitted("/busy", busy(1));
  ASSERT_TRUE(busy1);
  {
    SCOPED_TRACE("the idle one gives its slot up");
    auto next = admitted("/", answered);
    ASSERT_TRUE(next);
    EXPECT_TRUE(idle.AtEOF());
    auto busy2 = admitted("/busy", busy(2));  // takes the slot of `next`, idle by now
    ASSERT_TRUE(busy2);
    EXPECT_TRUE(next->AtEOF());
    {
      SCOPED_TRACE("all of its connections busy: closed at once");
      RawClient refused(srv->Port());
      refused.Send(get("/"));
      EXPECT_EQ(refused.ReadToEOF(), "");
    }
    {
      SCOPED_TRACE("another address");
      RawClient other(srv->Port(), AF_INET, "127.0.0.2");
      other.Send(get("/"));
      EXPECT_EQ(other.Read().body, "ok");
    }
    // Lets both handlers go; until then neither can answer, and their connections stay busy.
    release.set_value();
    EXPECT_EQ(busy2->Read().body, "busy done");
  }
  EXPECT_EQ(busy1->Read().body, "busy done");
}

TEST(ServerTest, MaxConnectionsHoldsFurtherOnes) {
  ServerOptions opts;
  opts.max_connections = 1;
  auto srv = startServer([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, opts);
  ASSERT_TRUE(srv);
  RawClient a(srv->Port());
  a.Send(get("/"));
  EXPECT_EQ(a.Read().body, "ok");  // a stays open, idle
  RawClient b(srv->Port());
  b.Send(get("/"));
  // The request lies in the backlog of the one-slot server, so nothing comes back for 200 ms,
  // neither an answer nor a close.
  EXPECT_FALSE(b.Readable(200));
  // Frees the only slot; `b` is then accepted, and the request it sent long before is answered.
  a.Close();
  EXPECT_EQ(b.Read().body, "ok");
}

}  // namespace
}  // namespace zuvo::http

namespace zuvo::http {
namespace {

// Beast's fields refuse a name or value of 64 KiB or more by throwing; within the header limit
// that must read as an over-long header, not end the process.
TEST(ServerTest, OverLongHeaderFieldIs431) {
  struct Case {
    const char* name;
    std::string request;
  };
  // 65,536 and 70,000 bytes are far below the default limit of about 1 MiB for the whole header,
  // so only the size of the single field can be the reason for the 431.
  const Case cases[] = {
      {"64 KiB value", get("/", "X-Big: " + std::string(64 << 10, 'v') + "\r\n")},
      {"70 KB value", get("/", "X-Big: " + std::string(70000, 'v') + "\r\n")},
      {"64 KiB name", get("/", std::string(64 << 10, 'n') + ": v\r\n")},
  };
  std::atomic<int> handled{0};
  auto srv = startServer([&](ResponseWriter& w, Request&) {
    ++handled;
    (void)w.Write("ok");
  });
  ASSERT_TRUE(srv);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(srv->Port());
    c.Send(tc.request);
    EXPECT_EQ(c.ReadToEOF(),
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
              "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
  }
  EXPECT_EQ(handled, 0);
  // Still served by the same process, which shows that none of the refused requests ended it.
  RawClient c(srv->Port());
  c.Send(get("/"));
  EXPECT_EQ(c.Read().body, "ok");
}

// The limit holds for the whole header block, however many fields it is made of and however
// the reads split it: Beast alone counts only the bytes it is handed at once.
TEST(ServerTest, HeaderBlockOverTheLimitIs431) {
  constexpr size_t kLimit = (1 << 20) + 4096;  // the default, with Go's slack
  // A request whose header block (request line to the blank line) is `size` bytes, in fields
  // of about 8 KiB.
  auto blockOf = [](size_t size) {
    std::string head = "GET / HTTP/1.1\r\nHost: example.test\r\n";
    const std::string_view end = "\r\n";
    const size_t field = 8 << 10;
    for (int i = 0; head.size() + end.size() < size; ++i) {
      std::string name = fmt::format("X-Pad-{}: ", i);
      size_t left = size - head.size() - end.size();
      // A field takes 8192 bytes with its name and CRLF while at least 12,288 are left; otherwise
      // the last one takes the whole rest. That rest is thus never under 4096 bytes, and the
      // subtraction cannot go below zero. For kLimit, 1,052,672, the first two lines and the blank
      // one use 38 bytes, then come 127 fields of 8192 and a last one of 12,250.
      size_t value = (left >= field + field / 2 ? field : left) - name.size() - 2;
      head += name + std::string(value, 'v') + "\r\n";
    }
    head += end;
    EXPECT_EQ(head.size(), size);
    return head;
  };
  struct Case {
    const char* name;
    size_t size;
    int want;
  };
  const Case cases[] = {
      {"at the limit", kLimit, 200},
      {"a byte over", kLimit + 1, 431},
      {"1,106,174 bytes", 1106174, 431},
  };
  std::atomic<int> handled{0};
  auto srv = startServer([&](ResponseWriter& w, Request&) {
    ++handled;
    (void)w.Write("ok");
  });
  ASSERT_TRUE(srv);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(srv->Port());
    c.Send(blockOf(tc.size));
    RawClient::Response res = c.Read();
    EXPECT_EQ(res.status, tc.want);
    if (tc.want == 431) {
      EXPECT_EQ(res.body, "431 Request Header Fields Too Large");
    }
  }
  // Only the block exactly at the limit reached the handler.
  EXPECT_EQ(handled, 1);
}

// What a handler sees of bodies the client broke: kMalformed, never a throw.
TEST(ServerTest, BrokenChunkedBodiesFailAsMalformed) {
  struct Case {
    const char* name;
    std::string body;  // after the header
    std::string want;  // the handler's report
  };
  const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A trailer is held to the header limit too. The third row never sends the blank line that would
  // end its trailer, so it must be refused for its size alone; waiting for the end would leave the
  // client without an answer.
  const Case cases[] = {
      {"bad chunk size", "zz\r\nabc\r\n0\r\n\r\n", "malformed: malformed chunked encoding"},
      {"70 KB trailer", "3\r\nabc\r\n0\r\nX-T: " + std::string(70000, 't') + "\r\n\r\n",
       "malformed: request trailer too large"},
      {"unterminated trailer past the header limit",
       "3\r\nabc\r\n0\r\nX-T: " + std::string(10000, 't'), "malformed: request trailer too large"},
      {"well formed", "3\r\nabc\r\n0\r\nX-T: t\r\n\r\n", "body: abc"},
  };
  ServerOptions opts;
  opts.max_header_bytes = 2048;
  auto srv = startServer(
      [](ResponseWriter& w, Request& r) {
        // The broken encoding surfaces here, as the failed result of the read. The handler can
        // still write an answer, which is how the client gets to see the error.
        auto body = r.ReadBody(1 << 20);
        if (body) {
          (void)w.Write("body: " + *body);
        } else {
          (void)w.Write(std::string(body.error().Is(Code::kMalformed) ? "malformed: " : "other: ") +
                        body.error().message);
        }
      },
      opts);
  ASSERT_TRUE(srv);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(srv->Port());
    c.Send(head + tc.body);
    EXPECT_EQ(c.Read().body, tc.want);
  }
}

// A declared length over the handler's limit is refused before any body byte arrives, and the
// connection closes after the answer instead of waiting for the body.
TEST(ServerTest, DeclaredLengthOverLimitIsRefusedAtOnce) {
  auto srv = startServer([](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(1000);
    if (!body && body.error().Is(Code::kTooLarge)) {
      Error(w, body.error().message, 413);
      return;
    }
    (void)w.Write("read");
  });
  ASSERT_TRUE(srv);
  // The client never sends a body, so getting an answer at all shows that the length alone was
  // judged. 2000 is only just over the handler's limit and far below the 256 KiB the server would
  // drain, yet the connection must close in that case too.
  for (std::string length : {"1000000000000000", "2000"}) {
    SCOPED_TRACE(length);
    RawClient c(srv->Port());
    c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + length + "\r\n\r\n");
    RawClient::Response res = c.Read();
    EXPECT_EQ(res.status, 413);
    // The helper that writes the error adds the line feed after the message.
    EXPECT_EQ(res.body, "http: request body too large\n");
    EXPECT_EQ(res.header.Get("Connection"), "close");
    EXPECT_TRUE(c.AtEOF());
  }
}

}  // namespace
}  // namespace zuvo::http

namespace zuvo::http {
namespace {

// A body that stops sending fails its read after the idle time-out; one that keeps sending,
// however slowly, is read whole.
TEST(ServerTest, BodyIdleTimeoutCutsOnlyStalledBodies) {
  ServerOptions opts;
  // Counts from the last byte received, not from the start of the body; the second case depends on
  // that.
  opts.body_read_idle_timeout = std::chrono::milliseconds(300);
  auto srv = startServer(
      [](ResponseWriter& w, Request& r) {
        auto body = r.ReadBody(100);
        if (body) {
          (void)w.Write("body: " + *body);
        } else {
          (void)w.Write(std::string(body.error().Is(Code::kTimeout) ? "timeout: " : "other: ") +
                        body.error().message);
        }
      },
      opts);
  ASSERT_TRUE(srv);
  {
    SCOPED_TRACE("stalled");
    RawClient c(srv->Port());
    c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nab");
    RawClient::Response res = c.Read();
    // The error names both ends, the server's address first and then the client's, since the
    // failed read happened on the server's side.
    EXPECT_EQ(res.body, "timeout: read tcp " +
                            fmt::format("127.0.0.1:{}->{}", srv->Port(), c.LocalAddr()) +
                            ": i/o timeout");
    // Eight of the ten bytes are still missing, so a late one could be taken for the start of a
    // new request if the connection stayed open.
    EXPECT_EQ(res.header.Get("Connection"), "close");
  }
  {
    SCOPED_TRACE("slow but flowing");
    RawClient c(srv->Port());
    c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\n");
    for (char ch : std::string("abcdef")) {
      // Each gap is half the time-out while the sum is three times as long, so a timer that did
      // not start again with each byte would cut this body.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));  // 900 ms in all
      c.Send(std::string(1, ch));
    }
    EXPECT_EQ(c.Read().body, "body: abcdef");
  }
}

// With every slot taken, a new client is served once the longest-stalled connection gives its
// slot up; a connection whose handler is busy answering keeps its slot.
TEST(ServerTest, StalledConnectionsCannotHoldEverySlot) {
  ServerOptions opts;
  opts.max_connections = 3;
  opts.stalled_eviction_after = std::chrono::milliseconds(200);
  std::promise<void> busy_started;
  std::atomic<bool> busy_cancelled{false};
  auto srv = startServer(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/busy") {
          busy_started.set_value();
          // True only if the context was cancelled, so the flag shows whether the busy connection
          // was sacrificed. The handler's 1500 ms also outlast the eviction wait of 200 ms many
          // times over.
          busy_cancelled = r.ctx->WaitFor(std::chrono::milliseconds(1500));
          (void)w.Write("busy done");
          return;
        }
        if (r.path == "/upload") {
          auto body = r.ReadBody(100);
          (void)w.Write(body ? *body : body.error().message);
          return;
        }
        (void)w.Write("ok");
      },
      opts);
  ASSERT_TRUE(srv);
  RawClient busy(srv->Port());
  busy.Send(get("/busy"));
  // Makes sure that the busy handler holds its slot before the two stalled clients take the
  // remaining ones.
  busy_started.get_future().wait();
  RawClient stalled_body(srv->Port());
  stalled_body.Send("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nab");
  RawClient stalled_header(srv->Port());
  stalled_header.Send("GET / HTTP/1.1\r\nHost: h\r\n");
  // Lets the server accept both stalled clients, so all three slots are taken when the late one
  // arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  auto start = std::chrono::steady_clock::now();
  RawClient late(srv->Port());
  late.Send(get("/"));
  EXPECT_EQ(late.Read().body, "ok");
  // One second is less than the busy handler runs, so the slot must have come from a stalled
  // connection and not from the busy one finishing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // Needs one more slot while `late` still holds its own open, so the second stalled connection
  // has to go as well.
  RawClient later(srv->Port());
  later.Send(get("/"));
  EXPECT_EQ(later.Read().body, "ok");
  // Both stalled ones went (the body's read failed, so its answer says why); the busy one not.
  EXPECT_TRUE(stalled_header.AtEOF());
  EXPECT_EQ(busy.Read().body, "busy done");
  EXPECT_FALSE(busy_cancelled);
}

}  // namespace
}  // namespace zuvo::http
