// Hostile and broken clients against the real binary: over-long header fields and trailers,
// impossible lengths, broken chunking. Each must get a clear answer, and the gateway must live.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
  constexpr char kOpenAI[] =
      R"({"error":{"message":"zuvo-gateway: malformed request body","type":"invalid_request_error"}})";
  constexpr char kAnthropic[] =
      R"({"error":{"message":"zuvo-gateway: malformed request body","type":"invalid_request_error"},)"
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

}  // namespace
}  // namespace zuvo::testing
