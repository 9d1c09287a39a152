#include "base/http/http_client.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/http/http_client_test_server.h"
#include "base/http/tls_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zuvo::http {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::chunk;
using testutil::Conn;
using testutil::DrainNow;
using testutil::get;
using testutil::gzipBytes;
using testutil::Latch;
using testutil::milliseconds;
using testutil::okResponse;
using testutil::readAll;
using testutil::Received;
using testutil::ScopedEnv;
using testutil::SteppedStream;
using testutil::TestServer;
using testutil::WaitReadable;

// A test CA that every client made while this lives trusts (through SSL_CERT_FILE); its file
// goes with it.
class TrustedTestCA {
 public:
  TrustedTestCA() {
    auto dir = fs::MkdirTemp("", "tls-ca-");
    EXPECT_TRUE(dir);
    if (!dir) return;
    dir_ = *dir;
    const std::string file = fs::Join(dir_, "ca.pem");
    EXPECT_TRUE(fs::WriteFile(file, ca.PEM()));
    env_.emplace(std::map<std::string, std::string>{{"SSL_CERT_FILE", file}});
  }
  ~TrustedTestCA() {
    env_.reset();
    if (!dir_.empty()) (void)fs::RemoveAll(dir_);
  }
  TrustedTestCA(const TrustedTestCA&) = delete;
  TrustedTestCA& operator=(const TrustedTestCA&) = delete;

  tlstest::TestCA ca{"zuvo test CA"};

 private:
  std::string dir_;
  std::optional<ScopedEnv> env_;
};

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

TEST(HttpClientTest, BodyTellsItsEnd) {
  {
    SCOPED_TRACE("a body of known length ends with its last byte");
    TestServer server(TestServer::Respond([](const Received&) { return okResponse("hello"); }));
    Client client;
    auto resp = client.Do(get(server.Url("/x")));
    ASSERT_TRUE(resp) << resp.error().message;
    char buf[2];
    std::string got;
    while (got.size() < 5) {
      EXPECT_FALSE(resp->body->Ended()) << "bytes are still unread";
      auto n = resp->body->Read(buf, sizeof(buf));
      ASSERT_TRUE(n && *n > 0);
      got.append(buf, *n);
    }
    EXPECT_EQ(got, "hello");
    EXPECT_TRUE(resp->body->Ended());
    auto n = resp->body->Read(buf, sizeof(buf));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
  }
  {
    SCOPED_TRACE("a stream has not ended while the upstream still sends");
    Latch first_read;
    TestServer server([&](Conn& c) {
      if (!c.ReadRequest()) return;
      c.Write(
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
          "Transfer-Encoding: chunked\r\n\r\n");
      c.Write(chunk("event: one\n\n"));
      first_read.Wait();
      c.Write(chunk("event: two\n\n") + "0\r\n\r\n");
    });
    Client client;
    auto resp = client.Do(get(server.Url("/v1/messages")));
    ASSERT_TRUE(resp) << resp.error().message;
    char buf[64];
    auto n = resp->body->Read(buf, sizeof(buf));
    ASSERT_TRUE(n && *n > 0);
    EXPECT_FALSE(resp->body->Ended());
    first_read.Open();
    auto rest = readAll(*resp);
    ASSERT_TRUE(rest);
    EXPECT_TRUE(resp->body->Ended());
    resp->body->Close();
    EXPECT_FALSE(resp->body->Ended()) << "a closed body has no end to report";
  }
}

// Answers nothing until the client gives up; reports whether it did.
// Reads one request, sends `head` (if any), then stalls until the client closes.
struct StallingServer {
  std::string head;
  Latch got_request;
  // Whether the exchange was aborted: its connection closed. One that ended before it had a
  // connection left nothing open.
  bool Aborted() {
    auto f = closed.get_future();
    if (f.wait_for(testutil::kServerPatience) == std::future_status::ready) return f.get();
    return server.connections() == 0;
  }

 private:
  std::once_flag once;
  std::promise<bool> closed;  // the first connection's end: closed by the client (true)

 public:
  TestServer server{[this](Conn& c) {
    if (c.ReadRequest()) {
      got_request.Open();
      if (!head.empty()) c.Write(head);
    }
    const bool was_closed = c.WaitClosed();
    std::call_once(once, [&] { closed.set_value(was_closed); });
  }};
};

// Joins a thread however the scope ends (an ASSERT returning early included).
struct JoinOnExit {
  std::thread& t;
  ~JoinOnExit() {
    if (t.joinable()) t.join();
  }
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
    EXPECT_TRUE(s.Aborted()) << "transfer not aborted";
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
    // Made before the context: the process's first client sets up TLS, which may take longer
    // than the deadline on a busy machine.
    Client client;
    ContextPtr ctx;
    CancelFunc cancel;
    if (c.deadline) {
      std::tie(ctx, cancel) = Context::WithTimeout(Context::Background(), milliseconds(300));
    } else {
      std::tie(ctx, cancel) = Context::WithCancel(Context::Background());
    }
    // The cancel comes while the call waits: on the server's stall (Do), or on the body (Read).
    Latch reading;
    std::thread canceller;
    JoinOnExit join{canceller};
    if (!c.deadline) {
      canceller = std::thread([&] {
        (c.during_read ? reading : s.got_request).Wait();
        cancel();
      });
    }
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
      reading.Open();
      auto failed = resp->body->Read(buf, sizeof(buf));
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().code, c.code);
      EXPECT_EQ(failed.error().message, c.message);
    }
    EXPECT_TRUE(s.Aborted()) << "transfer not aborted";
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
  EXPECT_TRUE(s.Aborted()) << "transfer not aborted";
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
  EXPECT_TRUE(s.Aborted());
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

// Calls that repeat a URL and calls that change it, between origins and threads, each reach the
// origin their own URL names, and each failure names it.
TEST(HttpClientTest, EachCallGoesWhereItsURLSays) {
  TestServer a(TestServer::Respond([](const Received& r) { return okResponse("a" + r.target); }));
  TestServer b(TestServer::Respond([](const Received& r) { return okResponse("b" + r.target); }));
  auto refused = [](int port) {
    return fmt::format(
        "Get \"http://127.0.0.1:{0}/x\": dial tcp 127.0.0.1:{0}: connect: connection refused",
        port);
  };
  struct Call {
    std::string url;
    std::string want;  // the body, or the error
  };
  const std::vector<Call> calls = {
      {a.Url("/x"), "a/x"},
      {a.Url("/x"), "a/x"},
      {b.Url("/x"), "b/x"},
      {"http://127.0.0.1:1/x", refused(1)},
      {"http://127.0.0.1:1/x", refused(1)},
      {"http://127.0.0.1:2/x", refused(2)},
      {a.Url("/y"), "a/y"},
      {"http://127.0.0.1:1/x", refused(1)},
      {b.Url("/y"), "b/y"},
  };
  Client client;
  auto fetch = [&](const std::string& url) {
    auto resp = client.Do(get(url));
    if (!resp) return resp.error().message;
    auto body = readAll(*resp);
    return body ? *body : body.error().message;
  };
  for (bool threads : {false, true}) {
    for (const auto& c : calls) {
      SCOPED_TRACE(c.url + (threads ? " on a new thread" : ""));
      std::string got;
      if (threads) {
        std::thread([&] { got = fetch(c.url); }).join();
      } else {
        got = fetch(c.url);
      }
      EXPECT_EQ(got, c.want);
    }
  }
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
  explicit PieceReader(std::vector<std::string> pieces, milliseconds pause = milliseconds(20))
      : pieces_(std::move(pieces)), pause_(pause) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (next_ == pieces_.size()) return 0;
    std::this_thread::sleep_for(pause_);
    const std::string& p = pieces_[next_++];
    EXPECT_LE(p.size(), n);
    std::memcpy(buf, p.data(), p.size());
    return p.size();
  }

 private:
  std::vector<std::string> pieces_;
  const milliseconds pause_;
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

// An upload the server takes nothing of fails the call as a broken connection once the upload's
// idle time-out passed; whatever keeps moving (a slow reader, a streamed body whose own source
// pauses, an answer that pauses between events) is never cut, however long it takes.
TEST(HttpClientTest, UploadIdleTimeoutCutsOnlyServersThatTakeNothing) {
  enum class Upload { kHeld, kStreamed, kChunked };
  enum class Server { kNeverReads, kReadsSlowly, kReads, kAnswersInPauses };
  struct Case {
    const char* name;
    Upload upload;
    size_t size;  // of the body; the source of a paused stream gives three pieces instead
    Server server;
    milliseconds idle_timeout;
    bool cut;
  };
  // Far more than the socket buffers on both sides take, so a server that never reads stops
  // the upload.
  constexpr size_t kLarge = 24 << 20;
  const milliseconds kPause(600);  // of the paused source and the paused answer
  const Case cases[] = {
      {"held body, never read", Upload::kHeld, kLarge, Server::kNeverReads, milliseconds(300),
       true},
      {"streamed body, never read", Upload::kStreamed, kLarge, Server::kNeverReads,
       milliseconds(300), true},
      {"chunked body, never read", Upload::kChunked, kLarge, Server::kNeverReads, milliseconds(300),
       true},
      // 16 KiB every 5 ms: about 9 s for the whole body, past the time-out, with reads a
      // thousand times closer together than it, so a busy machine's pauses never reach it.
      {"held body, read slowly", Upload::kHeld, kLarge, Server::kReadsSlowly, milliseconds(5000),
       false},
      {"streamed body whose source pauses", Upload::kChunked, 0, Server::kReads, milliseconds(300),
       false},
      // A body past the size sent with the header, small enough for the socket buffers.
      {"answer that pauses between events", Upload::kHeld, 100 << 10, Server::kAnswersInPauses,
       milliseconds(300), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.size, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7919) % 26);
    Latch release;  // the server that never reads lets go once the test is done with it
    TestServer server([&](Conn& conn) {
      if (c.server == Server::kNeverReads) {
        release.Wait(milliseconds(120000));
        return;
      }
      if (c.server == Server::kReadsSlowly) conn.SetReadPause(milliseconds(5));
      auto r = conn.ReadRequest();
      if (!r) return;
      if (c.server != Server::kAnswersInPauses) {
        conn.Write(okResponse(fmt::format("got {}", r->body.size())));
        return;
      }
      conn.Write(
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
          "Transfer-Encoding: chunked\r\n\r\n");
      for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(kPause);
        conn.Write(chunk(fmt::format("data: {}\n\n", i)));
      }
      conn.Write("0\r\n\r\n");
    });
    struct Release {
      Latch& latch;
      ~Release() { latch.Open(); }
    } releaser{release};

    ClientOptions options;
    options.upload_idle_timeout = c.idle_timeout;
    Client client(options);
    // A generous bound: a client that never gives up fails the test instead of hanging it.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
    ClientRequest req = get(server.Url("/upload"));
    req.method = "POST";
    req.ctx = ctx;
    if (c.upload == Upload::kHeld) {
      req.body = SharedText(body);
    } else if (c.size == 0) {
      req.body_stream =
          std::make_unique<PieceReader>(std::vector<std::string>{"one,", "two,", "three,"}, kPause);
      body = "one,two,three,";
    } else {
      req.body_stream = std::make_unique<StringReader>(body);
      if (c.upload == Upload::kStreamed) req.body_length = static_cast<int64_t>(body.size());
    }
    const auto start = std::chrono::steady_clock::now();
    auto resp = client.Do(std::move(req));
    if (c.cut) {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().code, Code::kUnavailable) << resp.error().message;
      EXPECT_EQ(resp.error().message,
                fmt::format("Post \"{}\": net/http: server took no byte of the request body "
                            "for 300ms",
                            server.Url("/upload")));
      cancel();
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().message;
    auto got = readAll(*resp);
    ASSERT_TRUE(got) << got.error().message;
    // Each of these outlives the time-out by its own pace, so the clock had its chance.
    EXPECT_GT(std::chrono::steady_clock::now() - start, c.idle_timeout);
    if (c.server == Server::kAnswersInPauses) {
      EXPECT_EQ(*got, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
    } else {
      EXPECT_EQ(*got, fmt::format("got {}", body.size()));
    }
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(server.requests()[0].body == body) << "body differs";
    cancel();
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

// What a test sees of a request body the client owns and reads on its helper thread.
struct StreamState {
  std::mutex mu;
  std::condition_variable cv;
  int reads = 0;         // Reads started
  bool in_read = false;  // a Read runs now
  bool interrupted = false;
  bool ended = false;  // the end (0) was handed out
  bool destroyed = false;

  // Waits until a Read blocks; false after `patience`.
  bool WaitInRead(milliseconds patience = milliseconds(3000)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, patience, [&] { return in_read; });
  }
};

// Gives "start", then blocks each later Read for `stall` (or until interrupted, when it is
// interruptible) and gives "more". With a zero stall, gives `pieces` more and then the end.
class StallingReader : public Reader {
 public:
  StallingReader(std::shared_ptr<StreamState> s, milliseconds stall, int pieces = 0)
      : s_(std::move(s)), stall_(stall), pieces_(pieces) {}
  ~StallingReader() override {
    std::lock_guard lock(s_->mu);
    s_->destroyed = true;
  }
  Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock lock(s_->mu);
    int k = ++s_->reads;
    if (k > 1 && stall_.count() == 0 && k > pieces_ + 1) {
      s_->ended = true;
      return size_t{0};
    }
    if (k > 1) {
      s_->in_read = true;
      s_->cv.notify_all();
      s_->cv.wait_for(lock, stall_.count() > 0 ? stall_ : milliseconds(20),
                      [&] { return s_->interrupted; });
      s_->in_read = false;
      if (s_->interrupted) return Fail(Code::kCanceled, "interrupted");
    }
    std::string_view piece = k == 1 ? "start" : "more";
    std::memcpy(buf, piece.data(), std::min(n, piece.size()));
    return std::min(n, piece.size());
  }

 protected:
  std::shared_ptr<StreamState> s_;

 private:
  const milliseconds stall_;
  const int pieces_;
};

class InterruptibleStallingReader : public StallingReader, public InterruptibleReader {
 public:
  using StallingReader::StallingReader;
  void Interrupt() override {
    std::lock_guard lock(s_->mu);
    s_->interrupted = true;
    s_->cv.notify_all();
  }
};

// A server that answers a failure before reading the body, or a call that fails while the body
// is read: either way the body's reader is done with, and released, by the time Do returns, so
// the caller may use its source again (a server connection's body, as the proxy lends it).
TEST(HttpClientTest, BodyStreamIsDoneWithWhenDoReturns) {
  struct Case {
    const char* name;
    bool interruptible;
    int64_t length;
    bool answer;  // the server answers 401 early; else the call is cancelled
  };
  const Case cases[] = {
      {"early 401, chunked, interrupted", true, -1, true},
      {"early 401, known length, interrupted", true, 1 << 20, true},
      {"early 401, plain reader waited for", false, -1, true},
      {"cancelled, interrupted", true, -1, false},
      {"cancelled, plain reader waited for", false, 1 << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<StreamState>();
    TestServer server([&](testutil::Conn& conn) {
      if (!conn.ReadHeader()) return;
      if (c.answer && state->WaitInRead()) {
        conn.Write("HTTP/1.1 401 Unauthorized\r\nContent-Length: 4\r\n\r\nnope");
      }
      conn.WaitClosed();
    });
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread canceller;
    if (!c.answer) {
      canceller = std::thread([&, cancel = cancel] {
        state->WaitInRead();
        cancel();
      });
    }
    const milliseconds stall = c.interruptible ? milliseconds(5000) : milliseconds(300);
    Client client;
    ClientRequest req = get(server.Url("/upload"));
    req.method = "POST";
    req.ctx = ctx;
    req.body_length = c.length;
    if (c.interruptible) {
      req.body_stream = std::make_unique<InterruptibleStallingReader>(state, stall);
    } else {
      req.body_stream = std::make_unique<StallingReader>(state, stall);
    }
    auto start = std::chrono::steady_clock::now();
    auto resp = client.Do(std::move(req));
    auto took = std::chrono::steady_clock::now() - start;
    {
      std::lock_guard lock(state->mu);
      EXPECT_FALSE(state->in_read);
      EXPECT_TRUE(state->destroyed);
      EXPECT_EQ(state->interrupted, c.interruptible);
      EXPECT_EQ(state->reads, 2);
    }
    if (c.interruptible) {
      EXPECT_LT(took, milliseconds(3000));
    }
    if (c.answer) {
      ASSERT_TRUE(resp) << resp.error().message;
      EXPECT_EQ(resp->status, 401);
      auto body = readAll(*resp);
      ASSERT_TRUE(body) << body.error().message;
      EXPECT_EQ(*body, "nope");
    } else {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().code, Code::kCanceled);
    }
    if (canceller.joinable()) canceller.join();
  }
}

// A success answer that comes while the body is still being sent: the server may still read
// it, so Do goes on sending until the body's end.
TEST(HttpClientTest, SuccessAnswerBeforeTheBodyEndWaitsForTheBody) {
  auto state = std::make_shared<StreamState>();
  TestServer server([&](testutil::Conn& conn) {
    auto r = conn.ReadHeader();
    if (!r) return;
    conn.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    if (!conn.ReadBody(&*r)) return;
    conn.Write(chunk("got " + r->body) + "0\r\n\r\n");
    conn.WaitClosed();
  });
  Client client;
  ClientRequest req = get(server.Url("/upload"));
  req.method = "POST";
  req.body_stream = std::make_unique<StallingReader>(state, milliseconds(0), 3);
  auto resp = client.Do(std::move(req));
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 200);
  {
    std::lock_guard lock(state->mu);
    EXPECT_TRUE(state->ended);
    EXPECT_TRUE(state->destroyed);
  }
  auto body = readAll(*resp);
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, "got startmoremoremore");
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

TEST(HttpClientTest, UnreadBodyStopsTheSender) {
  constexpr size_t kTotal = 64 << 20;
  constexpr size_t kBlock = 64 << 10;
  std::atomic<size_t> sent{0};
  TestServer server([&](Conn& c) {
    if (!c.ReadRequest()) return;
    c.Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kTotal));
    std::string block(kBlock, 'x');
    while (sent < kTotal && c.Write(block)) sent += kBlock;
  });
  Client client;
  auto resp = client.Do(get(server.Url("/big")));
  ASSERT_TRUE(resp) << resp.error().message;
  std::this_thread::sleep_for(milliseconds(300));
  // Only socket buffers and the client's bounded buffer can hold what was sent.
  EXPECT_LT(sent.load(), kTotal / 2);
  auto got = readAll(*resp);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->size(), kTotal);
}

TEST(HttpClientTest, ReadUntilWaitsNoLongerThanItsDeadline) {
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "identity");
    Latch more;
    const std::string packed = gzipBytes("first part, second part");
    TestServer server([&](Conn& c) {
      if (!c.ReadRequest()) return;
      if (gzip) {
        c.Write("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n");
        if (more.Wait()) c.Write(chunk(packed) + "0\r\n\r\n");
      } else {
        c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("first part, "));
        if (more.Wait()) c.Write(chunk("second part") + "0\r\n\r\n");
      }
    });
    Client client;
    auto resp = client.Do(get(server.Url("/x")));
    ASSERT_TRUE(resp) << resp.error().message;
    std::string got;
    char buf[64];
    if (!gzip) {
      auto n = resp->body->Read(buf, sizeof(buf));
      ASSERT_TRUE(n);
      got.append(buf, *n);
    }
    auto t0 = std::chrono::steady_clock::now();
    auto* timed = dynamic_cast<TimedReader*>(resp->body.get());
    ASSERT_NE(timed, nullptr);
    auto quiet = timed->ReadUntil(buf, sizeof(buf), t0 + milliseconds(100));
    auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(quiet) << quiet.error().message;
    EXPECT_FALSE(quiet->has_value()) << "nothing was sent, so nothing was read";
    EXPECT_GE(waited, milliseconds(100));
    EXPECT_LT(waited, milliseconds(1000));
    more.Open();
    auto rest = readAll(*resp);
    ASSERT_TRUE(rest) << rest.error().message;
    EXPECT_EQ(got + *rest, "first part, second part");
  }
}

// A stream read by an event loop, on curl's path (plain and over TLS) and on the own path over
// TLS: with a deadline already past a read never waits, giving what is held or nullopt, and
// PollFd names the socket to wait on once a read came back for want of it. An abort from
// another thread (the context, Close) while the loop waits on that socket wakes it, and the
// next read fails.
TEST(HttpClientTest, EventLoopReadsOfAStreamNeverWait) {
  TrustedTestCA trusted;
  tlstest::TestCA& ca = trusted.ca;
  enum class End { kWhole, kCancel, kClose };
  enum class Path { kCurlPlain, kCurlTLS, kOwnTLS };
  for (Path path : {Path::kCurlPlain, Path::kCurlTLS, Path::kOwnTLS}) {
    for (End end : {End::kWhole, End::kCancel, End::kClose}) {
      SCOPED_TRACE(fmt::format("{}, {}",
                               path == Path::kCurlPlain ? "curl, plain"
                               : path == Path::kCurlTLS ? "curl, tls"
                                                        : "own, tls",
                               end == End::kWhole    ? "whole"
                               : end == End::kCancel ? "cancelled"
                                                     : "closed"));
      SteppedStream stream({chunk("abcd"), chunk("efg") + "0\r\n\r\n"});
      const int port = stream.server().port();
      tlstest::TLSFront front(ca, {"127.0.0.1"}, port);
      Client client;
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      // Credentials in the URL keep a call on curl's path.
      ClientRequest req = get(path == Path::kOwnTLS ? front.Url("/stream")
                              : path == Path::kCurlTLS
                                  ? fmt::format("https://u:p@127.0.0.1:{}/stream", front.port())
                                  : fmt::format("http://u:p@127.0.0.1:{}/stream", port));
      req.ctx = ctx;
      auto resp = client.Do(std::move(req));
      ASSERT_TRUE(resp) << resp.error().message;
      auto* timed = dynamic_cast<TimedReader*>(resp->body.get());
      auto* pollable = dynamic_cast<PollableReader*>(resp->body.get());
      ASSERT_TRUE(timed != nullptr && pollable != nullptr);
      EXPECT_EQ(pollable->PollFd(), -1) << "no read has waited yet";
      std::string got;
      bool ended = DrainNow(*timed, &got);
      EXPECT_FALSE(ended);
      EXPECT_EQ(got, "");
      stream.Send(0);
      while (got.size() < 4 && !ended) {
        ASSERT_TRUE(WaitReadable(*pollable));
        ended = DrainNow(*timed, &got);
      }
      EXPECT_EQ(got, "abcd");
      if (end != End::kWhole) {
        std::thread abort([&] {
          std::this_thread::sleep_for(milliseconds(50));  // the wait below has begun
          if (end == End::kCancel) {
            cancel();
          } else {
            resp->body->Close();
          }
        });
        const bool woke = WaitReadable(*pollable);
        abort.join();
        EXPECT_TRUE(woke) << "the abort reached the socket";
        char buf[64];
        auto n = timed->ReadUntil(buf, sizeof buf, std::chrono::steady_clock::time_point{});
        ASSERT_FALSE(n) << "a read after the abort fails";
        EXPECT_THAT(n.error().message,
                    HasSubstr(end == End::kCancel ? "context canceled" : "closed"));
        stream.Send(1);
        continue;
      }
      stream.Send(1);
      while (!ended) {
        ASSERT_TRUE(WaitReadable(*pollable));
        ended = DrainNow(*timed, &got);
      }
      EXPECT_EQ(got, "abcdefg");
      EXPECT_EQ(pollable->PollFd(), -1) << "the body ended";
    }
  }
}

// Straight to an HTTPS origin that speaks HTTP/1.1, calls share one kept-alive connection: a
// small body and one of a MiB (many records) arrive whole, and the session tickets the server
// sends after the handshake do not make the idle connection look closed to the next call.
TEST(HttpClientTest, HTTPSOriginsOfHTTP1ShareAConnection) {
  TrustedTestCA trusted;
  tlstest::TestCA& ca = trusted.ca;
  TestServer server(TestServer::Respond(
      [](const Received& r) { return okResponse(fmt::format("{} {}", r.method, r.body.size())); }));
  tlstest::TLSFront front(ca, {"127.0.0.1"}, server.port());
  Client client;
  auto call = [&](std::string body) -> Result<std::string> {
    ClientRequest req = get(front.Url("/echo"));
    if (!body.empty()) {
      req.method = "POST";
      req.body = SharedText(std::move(body));
    }
    ZUVO_ASSIGN_OR_RETURN(ClientResponse resp, client.Do(std::move(req)));
    EXPECT_EQ(resp.proto, "HTTP/1.1");
    return readAll(resp);
  };
  auto small = call("");
  ASSERT_TRUE(small) << small.error().message;
  EXPECT_EQ(*small, "GET 0");
  auto big = call(std::string(1 << 20, 'x'));
  ASSERT_TRUE(big) << big.error().message;
  EXPECT_EQ(*big, "POST 1048576");
  std::this_thread::sleep_for(milliseconds(1100));  // long enough that the next call looks first
  auto later = call("hi");
  ASSERT_TRUE(later) << later.error().message;
  EXPECT_EQ(*later, "POST 2");
  EXPECT_EQ(server.connections(), 1);
}

// Bytes the server sent past an answer, held in the TLS session after it read ahead, are no
// answer to the next call: that one goes out on a new connection.
TEST(HttpClientTest, HTTPSBytesPastAnAnswerAreNotTheNextAnswer) {
  TrustedTestCA trusted;
  tlstest::TestCA& ca = trusted.ca;
  // Records of 8 bytes, the first answer filling five: the session reads the rest ahead as
  // whole records of its own.
  tlstest::TLSServer server(ca, {"127.0.0.1"},
                            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" + okResponse("stale"),
                            "", 8);
  Client client;
  for (int i = 0; i < 2; ++i) {
    auto resp = client.Do(get(server.Url("/x")));
    ASSERT_TRUE(resp) << resp.error().message;
    auto body = readAll(*resp);
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body, "ok") << "call " << i;
  }
  EXPECT_EQ(server.handshakes(), 2);
}

// A server that picks h2 is left to curl, which speaks HTTP/2 to it: the own handshake happens
// once, and later calls to that origin go to curl at once. A handshake the server never answers
// fails within the connect time-out, as curl's does.
TEST(HttpClientTest, HTTPSOriginsOfH2AreCurlsAndHandshakesTimeOut) {
  TrustedTestCA trusted;
  tlstest::TestCA& ca = trusted.ca;
  {
    tlstest::TLSServer h2(ca, {"127.0.0.1"}, okResponse("ok"), "h2");
    Client client;
    (void)client.Do(get(h2.Url("/first")));  // the server speaks no real HTTP/2
    EXPECT_EQ(h2.handshakes(), 2) << "the own handshake, then curl's";
    ASSERT_FALSE(h2.requests().empty());
    EXPECT_THAT(h2.requests().back(), HasSubstr("PRI * HTTP/2.0")) << "curl's preface";
    (void)client.Do(get(h2.Url("/second")));
    EXPECT_EQ(h2.handshakes(), 3) << "curl's alone";
  }
  {
    Latch done;
    TestServer silent([&](Conn&) { done.Wait(); });
    ClientOptions opts;
    opts.connect_timeout = milliseconds(300);
    Client client(opts);
    const auto began = std::chrono::steady_clock::now();
    auto resp = client.Do(get(fmt::format("https://127.0.0.1:{}/", silent.port())));
    done.Open();
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().code, Code::kTimeout);
    EXPECT_THAT(resp.error().message, HasSubstr("net/http: TLS handshake timeout"));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  }
}

TEST(HttpClientTest, AbortedExchangeLeavesNoConnectionToReuse) {
  TestServer server([](Conn& c) {
    while (auto r = c.ReadRequest()) {
      if (r->target == "/stall") {
        c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
        c.WaitClosed();
        return;
      }
      if (!c.Write(okResponse(r->target))) return;
    }
  });
  Client client;
  {
    auto resp = client.Do(get(server.Url("/stall")));
    ASSERT_TRUE(resp) << resp.error().message;
    char buf[8];
    ASSERT_TRUE(resp->body->Read(buf, sizeof(buf)));
    resp->body->Close();  // mid-body: that connection must not serve the next call
  }
  for (const char* path : {"/a", "/b"}) {
    auto resp = client.Do(get(server.Url(path)));
    ASSERT_TRUE(resp) << resp.error().message;
    auto body = readAll(*resp);
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body, path);
  }
  EXPECT_EQ(server.connections(), 2) << "one for the aborted call, one reused by the next two";
}

TEST(HttpClientTest, IdleConnectionsExpire) {
  TestServer server(TestServer::Respond([](const Received& r) { return okResponse(r.target); }));
  ClientOptions options;
  options.idle_conn_timeout = milliseconds(100);
  Client client(options);
  for (const char* path : {"/1", "/2"}) {
    auto resp = client.Do(get(server.Url(path)));
    ASSERT_TRUE(resp) << resp.error().message;
    ASSERT_TRUE(readAll(*resp));
    std::this_thread::sleep_for(milliseconds(250));
  }
  EXPECT_EQ(server.connections(), 2);
}

int openDescriptors() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n - 1;  // the listing's own
}

// After a burst, the idle connections and curl's sockets behind them are closed once their idle
// time passes, though no call comes to find them stale.
TEST(HttpClientTest, IdleConnectionsCloseWithoutAnotherCall) {
  constexpr int kBurst = 6;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  TestServer server(TestServer::Respond([&](const Received& r) {
    // Every call of the burst holds its own connection until all have arrived.
    std::unique_lock lock(mu);
    if (++arrived == kBurst) cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived >= kBurst; });
    return okResponse(r.target);
  }));
  const int before = openDescriptors();
  ClientOptions options;
  options.idle_conn_timeout = milliseconds(300);
  Client client(options);
  std::vector<std::thread> burst;
  for (int i = 0; i < kBurst; ++i) {
    burst.emplace_back([&, i] {
      auto resp = client.Do(get(server.Url(fmt::format("/{}", i))));
      ASSERT_TRUE(resp) << resp.error().message;
      EXPECT_TRUE(readAll(*resp));
    });
  }
  for (auto& t : burst) t.join();
  ASSERT_EQ(server.connections(), kBurst);
  // The server's ends stay open until it is destroyed; the client's must all go.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (openDescriptors() != before + kBurst && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(openDescriptors() - before, kBurst) << "the client's idle descriptors stay open";
}

TEST(HttpClientTest, DestroyedClientFailsItsRunningExchanges) {
  StallingServer s;
  s.head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc";
  auto client = std::make_unique<Client>();
  auto resp = client->Do(get(s.server.Url("/x")));
  ASSERT_TRUE(resp) << resp.error().message;
  char buf[64];
  ASSERT_TRUE(resp->body->Read(buf, sizeof(buf)));
  client.reset();
  auto failed = resp->body->Read(buf, sizeof(buf));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "http: client closed");
  EXPECT_TRUE(s.Aborted()) << "transfer not aborted";
}

// A request body whose reads throw, as a failing library below it might.
class ThrowingReader : public Reader {
 public:
  Result<size_t> Read(char*, size_t) override { throw std::length_error("field value too large"); }
};

TEST(HttpClientTest, ThrowingRequestBodyFailsTheCall) {
  TestServer server(TestServer::Respond([](const Received&) { return okResponse(""); }));
  Client client;
  ClientRequest req = get(server.Url("/upload"));
  req.method = "POST";
  req.body_stream = std::make_unique<ThrowingReader>();
  auto resp = client.Do(std::move(req));
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().message, HasSubstr("field value too large"));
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

}  // namespace
}  // namespace zuvo::http
