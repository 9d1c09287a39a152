// The gateway under a small limit on open files: more streams at once than the limit holds wait
// for their turn instead of taking the descriptors the request log needs, so every answered call
// is recorded, the admin API answers once they end, and the accept loop does not log each retry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "support/eventually.h"
#include "support/gateway_process.h"
#include "support/mock_upstream.h"
#include "support/result_assertions.h"

namespace zuvo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kStreamBody[] = R"({"model":"claude-mock-1","max_tokens":16,"stream":true,)"
                               R"("messages":[{"role":"user","content":"hi"}]})";

size_t countLines(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

struct Answer {
  int status = 0;
  std::string id;  // X-Zuvo-Request-Id
  std::string error;
};

TEST(OpenFilesE2ETest, StreamsBeyondALowLimitWaitAndEveryAnsweredCallIsRecorded) {
  // Each stream holds a client connection and an upstream one: this many need several times
  // what the limit allows at once.
  constexpr int kStreams = 120;
  constexpr uint64_t kLimit = 256;
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  for (int i = 0; i < kStreams; ++i) {
    Script s;
    s.text = {"one", " two", " three", " four", " five", " six"};
    s.event_delay = std::chrono::milliseconds(30);
    mock->Enqueue(s);
  }
  GatewayOptions opts;
  opts.open_files_soft = kLimit;
  opts.open_files_hard = kLimit;
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New(opts));
  ZUVO_ASSERT_OK(gw->WriteConfig(PassthroughConfig(mock->base_url())));
  ZUVO_ASSERT_OK(gw->Start());
  const auto began = std::chrono::steady_clock::now();

  std::vector<Answer> answers(kStreams);
  std::vector<std::thread> clients;
  for (int i = 0; i < kStreams; ++i) {
    clients.emplace_back([&, i] {
      auto res = Call("POST", gw->Url("/v1/messages"), AnthropicClientHeader(), kStreamBody);
      if (!res) {
        answers[i].error = res.error().message;
        return;
      }
      answers[i].status = res->status;
      answers[i].id = res->header.Get("X-Zuvo-Request-Id");
    });
  }
  for (auto& t : clients) t.join();

  // The admin API answers at once now the streams are over.
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult list, Call("GET", gw->Url("/api/requests")));
  EXPECT_EQ(list.status, 200) << list.body;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);

  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    // Clients waited for a turn rather than being turned away.
    EXPECT_EQ(answers[i].status, 200) << answers[i].error;
    if (answers[i].id.empty()) continue;
    const std::string record = gw->home() + "/requests/" + answers[i].id + ".json.gz";
    EXPECT_TRUE(Eventually([&] { return fs::Exists(record); })) << record << "\n" << gw->Stderr();
  }
  const std::string log = gw->Stderr();
  EXPECT_THAT(log, Not(HasSubstr("too many open files")));
  // Waiting for descriptors is told once a second at most, not on every try.
  EXPECT_LE(countLines(log, "http: Accept"), static_cast<size_t>(seconds.count()) + 2) << log;
}

}  // namespace
}  // namespace zuvo::testing
