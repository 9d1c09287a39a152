// The own HTTP/1.1 path: what it adds beside curl's behaviour, which http_client_test.cc pins
// for both paths.
#include "base/http/http_client_h1.h"

#include <linux/tcp.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http_client.h"
#include "base/http/http_client_test_server.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zuvo::http {
namespace {

using testutil::chunk;
using testutil::Conn;
using testutil::DrainNow;
using testutil::get;
using testutil::Latch;
using testutil::milliseconds;
using testutil::okResponse;
using testutil::readAll;
using testutil::Received;
using testutil::SteppedStream;
using testutil::TestServer;
using testutil::WaitReadable;

// A kept-alive connection the server closed while it sat idle is replaced, and the call sent
// again, only when nothing of its answer was read: a request the server never answered may go
// again, one it began to answer may not.
TEST(HttpClientH1Test, StaleConnectionRetriedOnceWhenNothingWasRead) {
  enum class Second { kClosedIdle, kClosedUnanswered, kCutShort };
  struct Case {
    const char* name;
    const char* method;
    std::string body;
    Second second;    // what the first connection does with the second call
    bool want_ok;     // the second call succeeds
    int want_conns;   // connections the server saw
    int want_second;  // times the second request reached the server
  };
  const Case cases[] = {
      {"get after the server closed the idle connection", "GET", "", Second::kClosedIdle, true, 2,
       1},
      {"post after the server closed the idle connection", "POST", "turn", Second::kClosedIdle,
       true, 2, 1},
      {"request read and dropped unanswered", "POST", "turn", Second::kClosedUnanswered, true, 2,
       2},
      {"answer cut short is not sent again", "GET", "", Second::kCutShort, false, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Latch first_done, closed;
    std::atomic<int> conns{0};
    TestServer server([&](Conn& conn) {
      const bool first_conn = conns.fetch_add(1) == 0;
      while (auto r = conn.ReadRequest()) {
        if (first_conn && r->target == "/1") {
          conn.Write(okResponse("one"));
          first_done.Wait();
          if (c.second != Second::kClosedIdle) continue;
          break;  // closed while idle, without a word
        }
        if (first_conn && c.second == Second::kClosedUnanswered) break;
        if (first_conn && c.second == Second::kCutShort) {
          conn.Write("HTTP/1.1 200 OK\r\nContent-Le");
          break;
        }
        conn.Write(okResponse(r->method + " " + r->body));
      }
      if (first_conn) {
        ::shutdown(conn.fd(), SHUT_RDWR);
        closed.Open();
      }
    });
    Client client;
    auto first = client.Do(get(server.Url("/1")));
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_EQ(*readAll(*first), "one");
    first_done.Open();
    if (c.second == Second::kClosedIdle) {
      ASSERT_TRUE(closed.Wait());
    }

    ClientRequest req = get(server.Url("/2"));
    req.method = c.method;
    req.body = c.body;
    auto second = client.Do(std::move(req));
    if (c.want_ok) {
      ASSERT_TRUE(second) << second.error().message;
      auto body = readAll(*second);
      ASSERT_TRUE(body) << body.error().message;
      EXPECT_EQ(*body, std::string(c.method) + " " + c.body);
    } else {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().message,
                fmt::format("Get \"{}\": unexpected EOF", server.Url("/2")));
    }
    int seen = 0;
    for (const auto& r : server.requests()) seen += r.target == "/2";
    EXPECT_EQ(seen, c.want_second);
    EXPECT_EQ(server.connections(), c.want_conns);
  }
}

// Data segments the server's end of the connection has received so far.
uint32_t dataSegmentsIn(int fd) {
  tcp_info info{};
  socklen_t len = sizeof(info);
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_data_segs_in;
}

// The header and a body up to 64 KiB leave in one write, so a small turn costs the upstream one
// segment and no wait for a second; a larger body follows the header in the same call, uncopied.
TEST(HttpClientH1Test, HeaderAndSmallBodyLeaveInOneWrite) {
  struct Case {
    const char* name;
    size_t body;
    bool one_segment;
  };
  const Case cases[] = {
      {"empty post", 0, true},
      {"small turn", 1000, true},
      {"16 KiB turn", 16 << 10, true},
      // One write still; the kernel may cut it in more than one segment.
      {"just under the inline limit", 60 << 10, false},
      {"large body", 1 << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<uint32_t> segments{0};
    TestServer server([&](Conn& conn) {
      while (auto r = conn.ReadRequest()) {
        segments = dataSegmentsIn(conn.fd());
        if (!conn.Write(okResponse(std::to_string(r->body.size())))) return;
      }
    });
    Client client;
    ClientRequest req = get(server.Url("/v1/messages"));
    req.method = "POST";
    req.body = std::string(c.body, 'x');
    auto resp = client.Do(std::move(req));
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(*readAll(*resp), std::to_string(c.body));
    if (c.one_segment) {
      EXPECT_EQ(segments.load(), 1u);
    }
  }
}

// Connections made by one burst of threads serve the next burst, whichever thread runs a call.
TEST(HttpClientH1Test, ConnectionsServeAnyThread) {
  constexpr int kThreads = 4;
  TestServer server(TestServer::Respond([](const Received& r) { return okResponse(r.target); }));
  Client client;
  std::atomic<int> ok{0};
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> burst;
    for (int i = 0; i < kThreads; ++i) {
      burst.emplace_back([&, i] {
        std::string path = fmt::format("/{}/{}", round, i);
        auto resp = client.Do(get(server.Url(path)));
        if (!resp) return;
        auto body = readAll(*resp);
        if (body && *body == path) ++ok;
      });
    }
    for (auto& t : burst) t.join();
  }
  EXPECT_EQ(ok.load(), 3 * kThreads);
  EXPECT_LE(server.connections(), kThreads);
}

// A server that answers with a failure before it took the body stops the upload: the call gets
// the answer at once instead of waiting out the upload's clock.
TEST(HttpClientH1Test, EarlyAnswerEndsTheUpload) {
  TestServer server([](Conn& conn) {
    auto r = conn.ReadHeader();
    if (!r) return;
    conn.Write(
        "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 8\r\nConnection: close\r\n\r\n"
        "too much");
    conn.WaitClosed();
  });
  ClientOptions options;
  options.upload_idle_timeout = std::chrono::seconds(60);
  Client client(options);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  ClientRequest req = get(server.Url("/upload"));
  req.method = "POST";
  req.body = std::string(24 << 20, 'b');
  req.ctx = ctx;
  auto resp = client.Do(std::move(req));
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 413);
  EXPECT_EQ(*readAll(*resp), "too much");
  cancel();
}

// A success that comes before the whole body went out does not cut the body: the rest still
// goes, as with curl and Go, and the connection then serves the next call.
TEST(HttpClientH1Test, EarlySuccessStillSendsTheWholeBody) {
  std::atomic<int> connections{0};
  std::atomic<size_t> body_seen{0};
  TestServer server([&](Conn& conn) {
    ++connections;
    auto r = conn.ReadHeader();
    if (!r) return;
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    if (!conn.ReadBody(&*r)) return;
    body_seen = r->body.size();
    while (auto next = conn.ReadRequest()) {
      if (!conn.Write(okResponse("again"))) return;
    }
  });
  Client client;
  ClientRequest req = get(server.Url("/upload"));
  req.method = "POST";
  req.body = std::string(8 << 20, 'b');
  auto resp = client.Do(std::move(req));
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(*readAll(*resp), "ok");
  auto again = client.Do(get(server.Url("/next")));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*readAll(*again), "again");
  EXPECT_EQ(body_seen.load(), size_t{8} << 20);
  EXPECT_EQ(connections.load(), 1);
}

// The own path sends the request line and Host that curl sends for the same URL: a call with a
// streamed body goes through curl, the same call with the body in memory does not.
TEST(HttpClientH1Test, RequestLineAndHostMatchCurls) {
  TestServer server(TestServer::Respond([](const Received&) { return okResponse(""); }));
  const std::string base = fmt::format("http://127.0.0.1:{}", server.port());
  const std::vector<std::string> urls = {
      base + "/v1/messages?beta=true",
      base + "/a/../b/./c",
      base + "/with%20escape?q=a%20b&x",
      base + "/frag#part",
      base + "/caf\xc3\xa9",
      base,
      base + "?only=query",
      "http://localhost:" + std::to_string(server.port()) + "/named",
      "http://LocalHost:" + std::to_string(server.port()) + "/upper",
  };
  Client client;
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    for (bool streamed : {true, false}) {
      ClientRequest req = get(url);
      req.method = "PUT";
      if (streamed) {
        req.body_stream = std::make_unique<StringReader>("x");
        req.body_length = 1;
      } else {
        req.body = "x";
      }
      auto resp = client.Do(std::move(req));
      ASSERT_TRUE(resp) << resp.error().message;
      ASSERT_TRUE(readAll(*resp));
    }
    auto got = server.requests();
    ASSERT_GE(got.size(), 2u);
    const Received& by_curl = got[got.size() - 2];
    const Received& own = got.back();
    EXPECT_EQ(own.method, by_curl.method);
    EXPECT_EQ(own.target, by_curl.target);
    EXPECT_EQ(own.Get("Host"), by_curl.Get("Host"));
    EXPECT_EQ(own.body, by_curl.body);
  }
}

// A URL that would split the request line is refused before anything is sent.
TEST(HttpClientH1Test, RefusesRequestSplittingInTheURL) {
  Client client;
  for (const char* url :
       {"http://127.0.0.1:1/a\r\nX-Evil: 1", "http://127.0.0.1:1/a b", "http://127.0.0.1:1/a\nb"}) {
    SCOPED_TRACE(url);
    auto resp = client.Do(get(url));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().code, Code::kInvalid) << resp.error().message;
  }
}

// A stream read by an event loop: with a deadline already past a read never waits, giving what
// the socket has or nullopt. PollFd names the socket to wait on once a read came back waiting
// for it, until the answer is whole, and -1 while a read may be served from what is buffered. A
// chunk line split across sends survives the read buffer being let go while the stream waits.
TEST(HttpClientH1Test, PastDeadlineReadsNeverWait) {
  struct Step {
    std::string send;
    std::string want;  // read once the socket is readable, up to the next wait
  };
  const std::vector<Step> steps = {
      {"4\r", ""}, {"\nabcd\r\n", "abcd"}, {"3\r\nefg\r\n0\r\n\r\n", "efg"}};
  std::vector<std::string> sends;
  for (const Step& step : steps) sends.push_back(step.send);
  SteppedStream stream(sends);
  Client client;
  auto resp = client.Do(get(stream.server().Url("/stream")));
  ASSERT_TRUE(resp) << resp.error().message;
  auto* timed = dynamic_cast<TimedReader*>(resp->body.get());
  auto* pollable = dynamic_cast<PollableReader*>(resp->body.get());
  ASSERT_TRUE(timed != nullptr && pollable != nullptr);
  EXPECT_EQ(pollable->PollFd(), -1) << "no read has waited yet";
  std::string got;
  EXPECT_FALSE(DrainNow(*timed, &got));  // nothing sent yet
  EXPECT_EQ(got, "");
  bool ended = false;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].send);
    stream.Send(i);
    ASSERT_TRUE(WaitReadable(*pollable));
    got.clear();
    ended = DrainNow(*timed, &got);
    EXPECT_EQ(got, steps[i].want);
  }
  while (!ended) {  // the last chunk may come in a segment of its own
    ASSERT_TRUE(WaitReadable(*pollable));
    got.clear();
    ended = DrainNow(*timed, &got);
    EXPECT_EQ(got, "");
  }
  EXPECT_EQ(pollable->PollFd(), -1);
}

// The parse over bytes as they come, fed in pieces of every size, so each split of a status
// line, field, chunk line or trailer is met.
TEST(HttpClientH1Test, ParsesAnswersSplitAnywhere) {
  struct Case {
    const char* name;
    std::string wire;
    bool head;
    std::string want;  // the body, or the error
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, "hello"},
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n1\r\n!\r\n0\r\n"
       "X-Trailer: t\r\n\r\n",
       false, "hello!"},
      {"interim answers first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: <a>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       false, "ok"},
      {"head keeps no body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", true, ""},
      {"until the end of the stream", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc", false,
       "abc"},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, ""},
      {"status without a reason", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", false, "ok"},
      {"cut in the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", false,
       "unexpected EOF"},
      {"cut in a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", false,
       "unexpected EOF"},
      {"cut in the header", "HTTP/1.1 200 OK\r\nContent-", false, "unexpected EOF"},
      {"nothing at all", "", false, "EOF"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       "net/http: HTTP/1.x transport connection broken: bad chunk"},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nx",
       false, "net/http: HTTP/1.x transport connection broken: multiple Content-Length"},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE(fmt::format("{}, pieces of {}", c.name, piece));
      auto got = internal::H1ParseForTest(c.wire, c.head, piece);
      EXPECT_EQ(got ? *got : got.error().message, c.want);
    }
  }
}

}  // namespace
}  // namespace zuvo::http
