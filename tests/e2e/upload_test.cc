// Streamed uploads on the passthrough paths against a provider that answers before it has read
// the body (an early 401): the client gets that answer, the connection then drains or closes as
// the rest of the body calls for, a kept connection serves its next request correctly, and the
// gateway lives, with nothing for a sanitizer to report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/http/http_server.h"
#include "support/gateway_process.h"
#include "support/raw_client.h"
#include "support/result_assertions.h"

namespace zuvo::testing {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kEarlyAnswer[] =
    R"({"type":"error","error":{"type":"authentication_error","message":"early no"}})";

// A provider that refuses every call at once, without reading a byte of its body.
struct EarlyRefuser {
  std::unique_ptr<http::Server> server;
  std::atomic<int> calls{0};

  Result<void> Start() {
    ZUVO_ASSIGN_OR_RETURN(
        server,
        http::Server::Listen("127.0.0.1:0", [this](http::ResponseWriter& w, http::Request&) {
          ++calls;
          // Closing tells our server not to read the body before answering.
          w.header().Set("Connection", "close");
          w.header().Set("Content-Type", "application/json");
          w.WriteHeader(401);
          (void)w.Write(kEarlyAnswer);
        }));
    server->Start();
    return {};
  }
  std::string base_url() const { return "http://" + server->Addr(); }
};

// The client's streamed upload: `length` bytes of body announced, none sent yet.
std::string Head(const GatewayProcess& gw, std::string_view path, size_t length) {
  return AnthropicHead(
      gw.listen_addr(), "POST", path,
      fmt::format("Authorization: Bearer sk-client\r\nContent-Length: {}\r\n", length));
}

TEST(UploadE2ETest, EarlyAnswerWhileTheClientStillSends) {
  EarlyRefuser up;
  ZUVO_ASSERT_OK(up.Start());
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK(gw->WriteConfig(PassthroughConfig(up.base_url())));
  ZUVO_ASSERT_OK(gw->Start());

  struct Case {
    const char* name;
    const char* path;
    size_t length;  // of the body; what is left after the answer decides drain or close
    bool kept;      // the connection serves a next request
  };
  const Case cases[] = {
      {"passthrough, rest drained", "/v1/messages/batches", 2000, true},
      {"openai passthrough, rest drained", "/v1/embeddings", 2000, true},
      {"openai front, rest drained", "/openai/v1/files", 2000, true},
      {"passthrough, too much left: closed", "/v1/messages/batches", 1 << 20, false},
      {"openai passthrough, too much left: closed", "/v1/embeddings", 1 << 20, false},
  };
  int calls = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(gw->port(), milliseconds(10000));
    const std::string first(100, 'a');
    ASSERT_TRUE(c.Send(Head(*gw, tc.path, tc.length) + first));
    ++calls;
    // The provider has answered by now while the rest of the body has not come: the gateway's
    // sender waits on this client.
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(up.calls.load(), calls);
    std::thread sender;
    if (tc.kept) {
      ASSERT_TRUE(c.Send(std::string(tc.length - first.size(), 'b')));
    } else {
      // A client that keeps sending, slowly, until well after the answer and the close.
      sender = std::thread([&] {
        for (int i = 0; i < 40; ++i) {
          if (!c.Send(std::string(64, 'c'))) return;
          std::this_thread::sleep_for(milliseconds(50));
        }
      });
    }
    auto start = std::chrono::steady_clock::now();
    RawResponse res = c.Read();
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(3000));
    EXPECT_EQ(res.status, 401) << res.body;
    EXPECT_EQ(res.body, kEarlyAnswer);
    if (tc.kept) {
      EXPECT_NE(res.header.Get("Connection"), "close");
      ASSERT_TRUE(
          c.Send(fmt::format("GET /api/stats HTTP/1.1\r\nHost: {}\r\n\r\n", gw->listen_addr())));
      RawResponse next = c.Read();
      EXPECT_EQ(next.status, 200) << next.body;
      EXPECT_THAT(next.body, HasSubstr("\"total\""));
    } else {
      EXPECT_EQ(res.header.Get("Connection"), "close");
      EXPECT_TRUE(c.AtEOF());
      sender.join();
    }
  }
  // The sender that waited on each client is gone with its call: the gateway still serves, and
  // nothing it did after the answers shows as a crash or a sanitizer report.
  std::this_thread::sleep_for(milliseconds(500));
  RawClient check(gw->port());
  ASSERT_TRUE(
      check.Send(fmt::format("GET /api/stats HTTP/1.1\r\nHost: {}\r\n\r\n", gw->listen_addr())));
  EXPECT_EQ(check.Read().status, 200);
  EXPECT_TRUE(gw->running()) << gw->Stderr();
  gw->Stop();
  EXPECT_THAT(gw->Stderr(), Not(HasSubstr("Sanitizer")));
  EXPECT_THAT(gw->Stderr(), Not(HasSubstr("terminate called")));
  EXPECT_EQ(up.calls.load(), calls);
}

}  // namespace
}  // namespace zuvo::testing
