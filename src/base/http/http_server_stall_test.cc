// Peers and helpers that stall a connection: a client that never reads its answer, and a helper
// thread a handler lent the request body to.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http_server.h"

namespace zuvo::http {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

// A loopback client that reads only when told to, with a small receive buffer so a server's
// writes soon wait on it.
class Peer {
 public:
  explicit Peer(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 16 << 10;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~Peer() { ::close(fd_); }

  bool connected() const { return connected_; }
  bool Send(std::string_view data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Up to `n` bytes, waiting at most `patience`; "" at the end or on a time-out.
  std::string Read(size_t n, milliseconds patience = milliseconds(5000)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(patience.count())) <= 0) return "";
    std::string out(n, '\0');
    ssize_t got = ::recv(fd_, out.data(), n, 0);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
  }
  // Reads until `text` arrived (true) or the connection ended or stalled.
  bool ReadThrough(std::string_view text) {
    while (buf_.find(text) == std::string::npos) {
      std::string more = Read(64 << 10);
      if (more.empty()) return false;
      buf_ += more;
    }
    buf_.erase(0, buf_.find(text) + text.size());
    return true;
  }
  // True once the server ended the connection, reading (and dropping) what it still sends.
  bool Ended(milliseconds patience) {
    auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char tmp[64 << 10];
      if (::recv(fd_, tmp, sizeof(tmp), 0) <= 0) return true;
    }
    return false;
  }
  // Waits up to `patience` for the server to answer or close, reading nothing.
  bool Answered(milliseconds patience) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(patience.count())) > 0;
  }
  const std::string& buffered() const { return buf_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

std::unique_ptr<Server> startServer(Handler h, ServerOptions opts) {
  auto s = Server::Listen("127.0.0.1:0", std::move(h), opts);
  EXPECT_TRUE(s.has_value()) << s.error().message;
  if (!s) return nullptr;
  (*s)->Start();
  return std::move(*s);
}

std::string get(std::string_view target) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: example.test\r\n\r\n", target);
}

// A client that takes no byte of its answer loses its connection after the write time-out, and
// its slot goes to the next client; a slow reader and a stream with long gaps keep theirs.
TEST(ServerStallTest, WriteTimeoutCutsOnlyClientsThatTakeNothing) {
  constexpr size_t kPiece = 64 << 10;
  ServerOptions opts;
  opts.write_idle_timeout = milliseconds(400);
  opts.max_connections = 1;
  std::promise<std::optional<zuvo::Error>> big_failed;
  auto srv = startServer(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/big") {
          // At most 256 MiB: far more than any socket buffers, so a client that reads nothing
          // blocks the writes.
          const std::string piece(kPiece, 'x');
          for (int i = 0; i < 4096; ++i) {
            if (auto wrote = w.Write(piece); !wrote) {
              EXPECT_TRUE(r.ctx->Done()) << "the handler's context is cancelled";
              big_failed.set_value(wrote.error());
              return;
            }
          }
          big_failed.set_value(std::nullopt);
          return;
        }
        if (r.path == "/slow") {
          const std::string piece(kPiece, 's');
          for (int i = 0; i < 8; ++i) {
            if (!w.Write(piece)) return;
          }
          (void)w.Write("END");
          return;
        }
        if (r.path == "/gaps") {
          for (int i = 0; i < 3; ++i) {
            (void)w.Write(fmt::format("event {}\n", i));
            (void)w.Flush();
            std::this_thread::sleep_for(milliseconds(600));
          }
          (void)w.Write("END");
          return;
        }
        (void)w.Write("ok");
      },
      opts);
  ASSERT_TRUE(srv);
  {
    SCOPED_TRACE("reads nothing");
    Peer idle(srv->Port());
    ASSERT_TRUE(idle.Send(get("/big")));
    auto failed = big_failed.get_future();
    ASSERT_EQ(failed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::optional<zuvo::Error> err = failed.get();
    ASSERT_TRUE(err) << "a client that reads nothing took 256 MiB";
    EXPECT_EQ(err->code, Code::kTimeout) << err->message;
    EXPECT_THAT(err->message, HasSubstr("i/o timeout"));
    // The one slot is free again.
    Peer next(srv->Port());
    ASSERT_TRUE(next.Send(get("/")));
    EXPECT_TRUE(next.ReadThrough("\r\n\r\nok"));
    EXPECT_TRUE(idle.Ended(milliseconds(5000)));
  }
  {
    SCOPED_TRACE("slow reader");
    Peer slow(srv->Port());
    ASSERT_TRUE(slow.Send(get("/slow")));
    // 512 KiB taken a socket buffer at a time, with pauses under the time-out: several times
    // the time-out in all, with the server's writes waiting most of it.
    std::string got;
    while (got.find("END") == std::string::npos) {
      std::this_thread::sleep_for(milliseconds(100));
      std::string more = slow.Read(kPiece);
      if (more.empty()) break;
      got += more;
    }
    EXPECT_THAT(got, HasSubstr("END"));
  }
  {
    SCOPED_TRACE("stream with gaps");
    Peer stream(srv->Port());
    ASSERT_TRUE(stream.Send(get("/gaps")));
    EXPECT_TRUE(stream.ReadThrough("END"));
  }
}

// A handler lends the body to a helper thread, which blocks on a client that sends slowly. An
// interrupt ends the helper's read at once; the connection's own reads go on (the handler's, or
// the server's drain after the answer), and the connection serves its next request.
TEST(ServerStallTest, InterruptEndsALentBodyReadAndTheConnectionGoesOn) {
  struct Case {
    const char* name;
    bool handler_reads_rest;
  };
  const Case cases[] = {
      {"handler reads the rest", true},
      {"server drains the rest", false},
  };
  std::atomic<bool> handler_reads_rest{false};
  auto srv = startServer(
      [&](ResponseWriter& w, Request& r) {
        if (r.path != "/lend") {
          (void)w.Write("next ok");
          return;
        }
        std::promise<std::string> first;
        std::string second;
        std::thread helper([&] {
          char buf[64];
          auto n = r.body().Read(buf, sizeof(buf));
          first.set_value(n ? std::string(buf, *n) : n.error().message);
          auto m = r.body().Read(buf, sizeof(buf));
          second = m ? "read " + std::string(buf, *m) : m.error().message;
        });
        std::string got = first.get_future().get();
        std::this_thread::sleep_for(milliseconds(100));  // the helper waits on the client
        auto start = std::chrono::steady_clock::now();
        dynamic_cast<InterruptibleReader&>(r.body()).Interrupt();
        helper.join();
        auto took = std::chrono::steady_clock::now() - start;
        std::string rest;
        if (handler_reads_rest) {
          auto body = r.ReadBody(1000);
          rest = body ? *body : body.error().message;
        }
        (void)w.Write(fmt::format("first={} helper={} fast={} rest={}", got, second,
                                  took < milliseconds(1000), rest));
      },
      {});
  ASSERT_TRUE(srv);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler_reads_rest = c.handler_reads_rest;
    Peer client(srv->Port());
    ASSERT_TRUE(client.Send("POST /lend HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"));
    std::this_thread::sleep_for(milliseconds(400));
    ASSERT_TRUE(client.Send("defghij"));
    std::string want = fmt::format("first=abc helper=http: body read interrupted fast=true rest={}",
                                   c.handler_reads_rest ? "defghij" : "");
    EXPECT_TRUE(client.ReadThrough(want)) << client.buffered();
    ASSERT_TRUE(client.Send(get("/next")));
    EXPECT_TRUE(client.ReadThrough("next ok")) << client.buffered();
  }
}

// Clients that trickle their headers a byte at a time, far more often than the eviction's wait,
// hold every slot and come back at once when cut. A new client from the same address is still
// served: a header is judged by how long it has been incomplete, not by the gap since its last
// byte (which the trickle keeps short).
TEST(ServerStallTest, HeaderTricklersCannotHoldEverySlot) {
  constexpr size_t kSlots = 4;
  constexpr char kStart[] = "GET / HTTP/1.1\r\nHost: h\r\nX-Trickle: ";
  ServerOptions opts;
  opts.max_connections = kSlots;
  opts.stalled_eviction_after = milliseconds(300);
  auto srv = startServer([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, opts);
  ASSERT_TRUE(srv);
  const uint16_t port = srv->Port();
  // More than the slots, connected before the new client so they are ahead of it in the
  // backlog.
  std::vector<std::unique_ptr<Peer>> tricklers;
  for (size_t i = 0; i < kSlots + 2; ++i) {
    tricklers.push_back(std::make_unique<Peer>(port));
    ASSERT_TRUE(tricklers.back()->Send(kStart));
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int round = 0; round < 400 && !stop; ++round) {  // 20 s at most
      for (auto& t : tricklers) {
        if (t->Send("a")) continue;
        t = std::make_unique<Peer>(port);  // cut: back at once, to the end of the queue
        (void)t->Send(kStart);
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
  });
  Peer probe(port);
  ASSERT_TRUE(probe.Send(get("/")));
  // Without the fix it waits for the tricklers' header time-out (30 s).
  EXPECT_TRUE(probe.ReadThrough("\r\n\r\nok")) << probe.buffered();
  stop = true;
  trickle.join();
}

// A body slower than the floor is cut after a rate window of waiting, whether it has a length
// or comes chunked; one above it is read whole, however many windows it spans.
TEST(ServerStallTest, BodyBelowTheMinimumRateIsCut) {
  constexpr auto kWindow = milliseconds(600);
  ServerOptions opts;
  opts.min_body_bytes_per_second = 1000;  // 600 bytes a window
  opts.body_rate_window = kWindow;
  auto srv = startServer(
      [](ResponseWriter& w, Request& r) {
        auto body = r.ReadBody(1 << 20);
        if (body) {
          (void)w.Write(fmt::format("body: {} bytes", body->size()));
        } else {
          (void)w.Write(std::string(body.error().Is(Code::kTimeout) ? "timeout: " : "other: ") +
                        body.error().message);
        }
      },
      opts);
  ASSERT_TRUE(srv);
  const std::string length_head = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n";
  const std::string chunked_head =
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string piece(2000, 'p');
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  struct Case {
    const char* name;
    std::string head;
    std::string unit;  // sent again and again
    milliseconds every;
    int units;
    std::string end;  // after the last unit
    std::string want;
  };
  const Case cases[] = {
      // 20 and 120 bytes a second: cut after the first window.
      {"length, a byte each 50 ms", fmt::format(fmt::runtime(length_head), 1000), "a",
       milliseconds(50), 200, "", "timeout: "},
      {"chunked, a chunk each 50 ms", chunked_head, "1\r\na\r\n", milliseconds(50), 200, "",
       "timeout: "},
      // About 13 KB a second over some four windows.
      {"length, above the floor", fmt::format(fmt::runtime(length_head), 10 * piece.size()), piece,
       milliseconds(150), 10, "", "body: 20000 bytes"},
      {"chunked, above the floor", chunked_head, chunk, milliseconds(150), 10, "0\r\n\r\n",
       "body: 20000 bytes"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Peer c(srv->Port());
    ASSERT_TRUE(c.Send(tc.head));
    int sent = 0;
    for (; sent < tc.units && !c.Answered(tc.every); ++sent) {
      if (!c.Send(tc.unit)) break;
    }
    if (sent == tc.units) {
      ASSERT_TRUE(c.Send(tc.end));
    }
    EXPECT_TRUE(c.ReadThrough(tc.want)) << c.buffered();
    if (tc.want == "timeout: ") {
      EXPECT_LT(sent, tc.units) << "the trickle was never cut";
      EXPECT_TRUE(c.ReadThrough("i/o timeout")) << c.buffered();
    }
  }
}

}  // namespace
}  // namespace zuvo::http
