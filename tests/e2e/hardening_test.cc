// Hostile and broken clients against the real binary: over-long header fields and trailers,
// impossible lengths, broken chunking. Each must get a clear answer, and the gateway must live.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/gateway_process.h"
#include "support/mock_upstream.h"
#include "support/raw_client.h"
#include "support/result_assertions.h"

namespace zuvo::testing {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kAnthropicBody[] =
    R"({"model":"claude-mock-1","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";

struct Running {
  std::unique_ptr<MockUpstream> mock;
  std::unique_ptr<GatewayProcess> gw;

  ~Running() {
    if (!gw) return;
    // Still serving after all that, and nothing escaped as a crash or a sanitizer report.
    EXPECT_TRUE(gw->running()) << gw->Stderr();
    gw->Stop();
    EXPECT_THAT(gw->Stderr(), Not(HasSubstr("terminate called")));
    EXPECT_THAT(gw->Stderr(), Not(HasSubstr("Sanitizer")));
  }
  Running() = default;
  Running(Running&&) = default;
};

Result<Running> StartGateway() {
  Running run;
  ZUVO_ASSIGN_OR_RETURN(run.mock, MockUpstream::Start());
  ZUVO_ASSIGN_OR_RETURN(run.gw, GatewayProcess::New());
  ZUVO_TRY(run.gw->WriteConfig(PassthroughConfig(run.mock->base_url())));
  ZUVO_TRY(run.gw->Start());
  return run;
}

// A request header as an Anthropic client sends it, with `extra` header lines.
std::string Head(const GatewayProcess& gw, std::string_view method, std::string_view path,
                 std::string_view extra) {
  return AnthropicHead(gw.listen_addr(), method, path, extra);
}

// The gateway still answers an ordinary call, in time even while it lets go of thousands of
// connections on a busy machine.
void ExpectHealthy(const GatewayProcess& gw) {
  RawClient c(gw.port(), std::chrono::seconds(60));
  ASSERT_TRUE(c.Send(Head(gw, "GET", "/api/stats", "")));
  EXPECT_EQ(c.Read().status, 200);
}

// Header lines of 8 KiB each, `size` bytes in all: each field far within Beast's own limits.
std::string padFields(size_t size) {
  std::string out;
  for (int i = 0; out.size() < size; ++i) {
    std::string name = fmt::format("X-Pad-{}: ", i);
    out += name + std::string((8 << 10) - name.size() - 2, 'v') + "\r\n";
  }
  return out;
}

TEST(HardeningE2ETest, OverLongHeaderFieldIs431) {
  ZUVO_ASSERT_OK_AND_ASSIGN(Running run, StartGateway());
  struct Case {
    const char* name;
    std::string extra;
  };
  const Case cases[] = {
      {"64 KiB value", "X-Pad: " + std::string(64 << 10, 'v') + "\r\n"},
      {"100 KB value", "X-Pad: " + std::string(100000, 'v') + "\r\n"},
      {"64 KiB name", std::string(64 << 10, 'n') + ": v\r\n"},
      // Within Beast's own count, which starts again after the fields of the first read.
      {"8 KiB fields just over the limit in all", padFields((1 << 20) + 4096)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(run.gw->port());
    ASSERT_TRUE(
        c.Send(Head(*run.gw, "POST", "/v1/messages", tc.extra + "Content-Length: 2\r\n") + "{}"));
    RawResponse res = c.Read();
    EXPECT_EQ(res.status, 431);
    EXPECT_EQ(res.body, "431 Request Header Fields Too Large");
    ExpectHealthy(*run.gw);
  }
  EXPECT_EQ(run.mock->request_count(), 0u);
}

// A request of a great many tiny header lines (just under the header limit) is forwarded at a
// cost linear in their number: each step on its way (the server's header map, the guard, the
// proxy's copy, the record, the upstream request) once took time quadratic in it, tens of
// seconds of a core for this call. The bound is many times what the call takes now.
TEST(HardeningE2ETest, ManyHeaderLinesCostLinearTime) {
  ZUVO_ASSERT_OK_AND_ASSIGN(Running run, StartGateway());
  struct Case {
    const char* name;
    size_t lines;
    std::string (*line)(size_t i);
  };
  const Case cases[] = {
      {"one name", 160000, [](size_t) { return std::string("a: b\r\n"); }},
      {"distinct names", 120000,
       [](size_t i) {
         std::string name = "z";  // never one of the client's own headers
         for (size_t n = i; n > 0; n /= 26) name.push_back(static_cast<char>('a' + n % 26));
         return name + ":\r\n";
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string extra;
    for (size_t i = 0; i < tc.lines; ++i) extra += tc.line(i);
    ASSERT_LT(extra.size(), size_t{1} << 20);
    RawClient c(run.gw->port(), std::chrono::seconds(20));
    ASSERT_TRUE(c.Send(
        Head(*run.gw, "POST", "/v1/messages",
             extra + "Content-Length: " + std::to_string(sizeof kAnthropicBody - 1) + "\r\n") +
        kAnthropicBody));
    RawResponse res = c.Read();
    ASSERT_EQ(res.status, 200) << res.body;
    ASSERT_GE(run.mock->request_count(), 1u);
    size_t values = 0;
    for (const auto& [name, v] : run.mock->Requests().back().header.entries()) values += v.size();
    EXPECT_GE(values, tc.lines);  // every line reached the upstream
    ExpectHealthy(*run.gw);
  }
}

// Chunked bodies the client broke: a 400 on the proxied path, on both kinds of passthrough
// (where the body streams up as it comes) and on the decision proxy, never a 413 or a 502
// blaming the provider.
TEST(HardeningE2ETest, BrokenChunkedBodyIs400) {
  ZUVO_ASSERT_OK_AND_ASSIGN(Running run, StartGateway());
  const std::string body(kAnthropicBody);
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    const char* want_body;  // the answer's start
  };
  constexpr char kOpenAI[] = R"({"error":{"message":"zuvo-gateway: malformed request )"
                             R"(body","type":"invalid_request_error"}})";
  constexpr char kAnthropic[] = R"({"error":{"message":"zuvo-gateway: malformed request )"
                                R"(body","type":"invalid_request_error"},)"
                                R"("type":"error"})";
  const std::string good_chunk = fmt::format("{:x}\r\n{}\r\n", body.size(), body);
  const std::string bad_size = good_chunk + "zz\r\nxx\r\n0\r\n\r\n";
  const std::string big_trailer =
      good_chunk + "0\r\nX-Trailer: " + std::string(70000, 't') + "\r\n\r\n";
  const Case cases[] = {
      {"bad chunk size, messages", "/v1/messages", bad_size, "malformed request body\n"},
      {"bad chunk size, chat", "/v1/chat/completions", bad_size, kOpenAI},
      {"bad chunk size, passthrough", "/v1/messages/count_tokens", bad_size, kAnthropic},
      {"bad chunk size, openai passthrough", "/v1/embeddings", bad_size, kOpenAI},
      {"70 KB trailer, messages", "/v1/messages", big_trailer, "malformed request body\n"},
      {"70 KB trailer, passthrough", "/v1/messages/count_tokens", big_trailer, kAnthropic},
      {"70 KB trailer, openai passthrough", "/v1/embeddings", big_trailer, kOpenAI},
      {"bad chunk size, quillmark", "/v1/quillmark", bad_size, kOpenAI},
      {"70 KB trailer, decisions", "/v1/decisions", big_trailer, kOpenAI},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(run.gw->port());
    ASSERT_TRUE(c.Send(Head(*run.gw, "POST", tc.path, chunked) + tc.body));
    RawResponse res = c.Read();
    EXPECT_EQ(res.status, 400) << res.body;
    EXPECT_THAT(res.body, ::testing::StartsWith(tc.want_body));
    ExpectHealthy(*run.gw);
  }
}

// A length no route takes is refused at once, not after waiting for a body that never comes.
TEST(HardeningE2ETest, ImpossibleContentLengthIs413AtOnce) {
  ZUVO_ASSERT_OK_AND_ASSIGN(Running run, StartGateway());
  struct Case {
    const char* name;
    const char* path;
    const char* want_body;
  };
  const Case cases[] = {
      {"messages", "/v1/messages", "request body too large or unreadable\n"},
      {"chat", "/v1/chat/completions",
       R"({"error":{"message":"zuvo-gateway: request body too large or unreadable",)"
       R"("type":"invalid_request_error"}})"
       "\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(run.gw->port(), milliseconds(5000));
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.Send(Head(*run.gw, "POST", tc.path, "Content-Length: 1000000000000000\r\n")));
    RawResponse res = c.Read();
    EXPECT_EQ(res.status, 413);
    EXPECT_EQ(res.body, tc.want_body);
    EXPECT_EQ(res.header.Get("Connection"), "close");
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(3000));
  }
  EXPECT_EQ(run.mock->request_count(), 0u);
}

// More stalled clients than the gateway has connection slots (4,096): each sends a header and
// the start of its body, then nothing. An ordinary call is still served, and an upload that
// keeps flowing, however slowly, is not cut.
TEST(HardeningE2ETest, StalledBodiesCannotTakeEverySlot) {
  ZUVO_ASSERT_OK_AND_ASSIGN(Running run, StartGateway());
  constexpr int kStalled = 4200;
  const std::string body(kAnthropicBody);

  // The flowing upload starts first, so it is among the oldest connections.
  RawClient flowing(run.gw->port(), milliseconds(30000));
  ASSERT_TRUE(flowing.Send(
      Head(*run.gw, "POST", "/v1/messages", fmt::format("Content-Length: {}\r\n", body.size()))));
  std::thread feeder([&] {
    for (char ch : body) {
      std::this_thread::sleep_for(milliseconds(5000 / static_cast<int>(body.size())));
      if (!flowing.Send(std::string(1, ch))) return;
    }
  });

  std::vector<std::unique_ptr<RawClient>> stalled;
  stalled.reserve(kStalled);
  const auto stalling = std::chrono::steady_clock::now();
  const std::string stall =
      Head(*run.gw, "POST", "/v1/messages", "Content-Length: 1000\r\n") + "{\"model\":";
  for (int i = 0; i < kStalled; ++i) {
    auto c = std::make_unique<RawClient>(run.gw->port(), milliseconds(1000));
    if (c->connected()) c->Send(stall);
    stalled.push_back(std::move(c));
  }

  // Served by closing a few stalled bodies, not by waiting for their own idle time-out (60 s),
  // which would have closed nearly all of them by then. Counted rather than timed: accepting
  // 4,096 connections, a thread each, takes long on a loaded machine.
  RawClient late(run.gw->port(), milliseconds(180000));
  ASSERT_TRUE(late.Send(Head(*run.gw, "GET", "/api/stats", "")));
  EXPECT_EQ(late.Read().status, 200);
  const auto took = std::chrono::steady_clock::now() - stalling;
  int closed = 0;
  for (const auto& c : stalled) closed += c->connected() && c->ClosedByPeer() ? 1 : 0;
  // Past the bodies' own idle time-out the count cannot tell making room from timing out (seen
  // only under ThreadSanitizer).
  if (took < std::chrono::seconds(50)) {
    EXPECT_LT(closed, kStalled / 2) << "the stalled bodies timed out instead of making room";
  } else {
    std::printf(
        "accepting the stalled connections took %lld s: room not checked\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(took).count()));
  }

  feeder.join();
  RawResponse res = flowing.Read();
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_THAT(res.body, HasSubstr("claude-mock-1"));
  stalled.clear();
  ExpectHealthy(*run.gw);
}

// More clients than the gateway has connection slots (4,096) trickle their headers, a byte at a
// time each, from the same address as everyone else on this machine. An ordinary call is still
// served within seconds, by closing a few of them, rather than after their header time-out.
TEST(HardeningE2ETest, HeaderTricklersCannotTakeEverySlot) {
  ZUVO_ASSERT_OK_AND_ASSIGN(Running run, StartGateway());
  constexpr int kTricklers = 4200;
  const std::string start =
      fmt::format("GET /api/stats HTTP/1.1\r\nHost: {}\r\nX-Trickle: ", run.gw->listen_addr());
  // Each gets a byte every half second from the moment it connects, so none is ever quiet for
  // long enough to be taken for a stalled one.
  std::vector<std::unique_ptr<RawClient>> tricklers(kTricklers);
  std::atomic<int> ready{0};
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int round = 0; round < 240 && !stop; ++round) {  // two minutes at most
      const int n = ready.load(std::memory_order_acquire);
      for (int i = 0; i < n; ++i) {
        if (tricklers[i]->connected()) (void)tricklers[i]->Send("a");
      }
      std::this_thread::sleep_for(milliseconds(500));
    }
  });
  const auto connecting = std::chrono::steady_clock::now();
  for (int i = 0; i < kTricklers; ++i) {
    auto c = std::make_unique<RawClient>(run.gw->port(), milliseconds(1000));
    if (c->connected()) c->Send(start);
    tricklers[i] = std::move(c);
    ready.store(i + 1, std::memory_order_release);
  }
  const auto connected = std::chrono::steady_clock::now() - connecting;

  RawClient late(run.gw->port(), milliseconds(60000));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(late.Send(Head(*run.gw, "GET", "/api/stats", "")));
  EXPECT_EQ(late.Read().status, 200);
  const auto waited = std::chrono::steady_clock::now() - asked;
  stop = true;
  trickle.join();
  // Without room made it waits for the first tricklers' header time-out (30 s); with it, a
  // second or two. A machine so loaded that connecting took a good part of that cannot tell.
  if (connected < std::chrono::seconds(10)) {
    EXPECT_LT(waited, std::chrono::seconds(20)) << "the call waited for the header time-out";
  } else {
    std::printf("connecting the tricklers took %lld s: the wait not checked\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::seconds>(connected).count()));
  }
  tricklers.clear();
  ExpectHealthy(*run.gw);
}

// A body trickled a byte a second is cut well within two minutes on every path that reads one:
// the Anthropic and OpenAI fronts and the administration API, with a length or chunked.
TEST(HardeningE2ETest, TrickledBodiesAreCut) {
  ZUVO_ASSERT_OK_AND_ASSIGN(Running run, StartGateway());
  struct Case {
    const char* name;
    const char* path;
    bool chunked;
  };
  const Case cases[] = {
      {"messages, length", "/v1/messages", false},
      {"messages, chunked", "/v1/messages", true},
      {"chat, length", "/v1/chat/completions", false},
      {"chat, chunked", "/v1/chat/completions", true},
      {"admin, length", "/api/router/dryrun", false},
      {"admin, chunked", "/api/router/dryrun", true},
  };
  constexpr int kMaxSeconds = 150;  // the bound is 120 s; today's floor cuts after about 20 s
  constexpr size_t kCount = std::size(cases);
  std::vector<int> cut_after(kCount, -1);
  std::vector<std::thread> senders;
  for (size_t i = 0; i < kCount; ++i) {
    senders.emplace_back([&, i] {
      const Case& tc = cases[i];
      RawClient c(run.gw->port(), milliseconds(5000));
      const std::string framing =
          tc.chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: 100000\r\n";
      if (!c.Send(Head(*run.gw, "POST", tc.path, framing))) return;
      const std::string unit = tc.chunked ? "1\r\na\r\n" : "a";
      for (int second = 0; second < kMaxSeconds; ++second) {
        if (c.ClosedByPeer()) {
          cut_after[i] = second;
          return;
        }
        (void)c.Send(unit.substr(static_cast<size_t>(second) % unit.size(), 1));
        std::this_thread::sleep_for(milliseconds(1000));
      }
    });
  }
  for (auto& t : senders) t.join();
  for (size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_GE(cut_after[i], 0) << "never cut";
    EXPECT_LE(cut_after[i], 120);
  }
  EXPECT_EQ(run.mock->request_count(), 0u);
  ExpectHealthy(*run.gw);
}

}  // namespace
}  // namespace zuvo::testing
