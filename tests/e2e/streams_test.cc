// Streamed answers through the real binary: many held open at once cost the gateway no thread
// each, and every one still ends whole, with its record.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/http/tls_testing.h"
#include "base/mutex.h"
#include "base/open_files.h"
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

constexpr char kFirstEvents[] =
    "event: message_start\n"
    "data: {\"type\":\"message_start\",\"message\":{\"id\":\"m\",\"type\":\"message\","
    "\"role\":\"assistant\",\"model\":\"claude-mock-1\",\"content\":[],"
    "\"usage\":{\"input_tokens\":7,\"output_tokens\":1}}}\n\n"
    "event: content_block_start\n"
    "data: {\"type\":\"content_block_start\",\"index\":0,"
    "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
    "event: content_block_delta\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,"
    "\"delta\":{\"type\":\"text_delta\",\"text\":\"held\"}}\n\n";
constexpr char kLastEvents[] =
    "event: content_block_stop\n"
    "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
    "event: message_delta\n"
    "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
    "\"usage\":{\"output_tokens\":5}}\n\n"
    "event: message_stop\n"
    "data: {\"type\":\"message_stop\"}\n\n";

// A loopback client that reads a response as it comes.
class StreamClient {
 public:
  explicit StreamClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{60, 0};  // a broken gateway fails the test instead of hanging it
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~StreamClient() { ::close(fd_); }
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  bool Send(std::string_view data) {
    return connected_ &&
           ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Reads until `text` came (true), or the connection ended or timed out.
  bool ReadThrough(std::string_view text) {
    while (got_.find(text, from_) == std::string::npos) {
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
      if (n <= 0) return false;
      got_.append(tmp, static_cast<size_t>(n));
    }
    from_ = got_.find(text, from_) + text.size();
    return true;
  }
  const std::string& got() const { return got_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string got_;
  size_t from_ = 0;
};

// `kStreams` streams held open at once through a gateway whose resilience section is
// `resilience`, from the upstream as it is or behind a TLS front (whose authority the gateway
// is given), which curl reads rather than the own HTTP/1.1 path; as model calls, or passed
// through (to an upstream whose routes lie under a path the gateway does not serve itself).
void holdStreams(std::string_view resilience, bool tls, bool passed_through) {
  constexpr size_t kStreams = 160;
  // Each stream sends its first events, then waits until the test lets them all end.
  Mutex mu;
  CondVar cv;
  bool release = false;
  auto held = [&](http::ResponseWriter& w, const RecordedRequest&) {
    w.header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    (void)w.Write(kFirstEvents);
    (void)w.Flush();
    {
      MutexLock lock(mu);
      cv.Wait(mu, [&]() REQUIRES(mu) { return release; });
    }
    (void)w.Write(kLastEvents);
  };
  MockOptions mock_options;
  if (passed_through) mock_options.base_path = "/v1/pass";
  const std::string path = mock_options.base_path + "/v1/messages";
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start(mock_options));
  for (size_t i = 0; i < kStreams; ++i) {
    Script s;
    s.handler = held;
    mock->Enqueue(s);
  }
  http::tlstest::TestCA ca("zuvo e2e CA");
  std::unique_ptr<http::tlstest::TLSFront> front;
  GatewayOptions options;
  std::string base_url = mock->base_url();
  std::string scratch;
  if (tls) {
    front = std::make_unique<http::tlstest::TLSFront>(ca, std::vector<std::string>{"127.0.0.1"},
                                                      mock->port());
    base_url = front->Url("");
    ZUVO_ASSERT_OK_AND_ASSIGN(scratch, fs::MkdirTemp("", "streams-e2e-"));
    const std::string ca_file = fs::Join(scratch, "ca.pem");
    ZUVO_ASSERT_OK(fs::WriteFile(ca_file, ca.PEM()));
    options.env.emplace_back("SSL_CERT_FILE", ca_file);
  }
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New(options));
  ZUVO_ASSERT_OK(gw->WriteConfig(
      R"({"listen": "127.0.0.1:4777", "active_route": "mock",
  "passthrough_base_url": ")" +
      base_url + R"(",
  "sections": {"resilience": )" +
      std::string(resilience) + R"(},
  "routes": {"mock": {"kind": "anthropic", "auth": "passthrough", "base_url": ")" +
      base_url + R"("}}})"));
  ZUVO_ASSERT_OK(gw->Start());
  const uint16_t port =
      static_cast<uint16_t>(std::atoi(gw->Url("").substr(gw->Url("").rfind(':') + 1).c_str()));
  const size_t idle = ThreadNames(gw->pid()).size();

  const std::string request = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "X-Api-Key: sk-ant-test\r\nAnthropic-Version: 2023-06-01\r\nContent-Length: {}\r\n\r\n{}",
      path, port, std::strlen(kStreamBody), kStreamBody);
  // One after another, so the requests themselves reuse a few threads: what stays is the
  // streams' cost alone.
  std::vector<std::unique_ptr<StreamClient>> clients;
  for (size_t i = 0; i < kStreams; ++i) {
    clients.push_back(std::make_unique<StreamClient>(port));
    ASSERT_TRUE(clients.back()->Send(request)) << i;
    ASSERT_TRUE(clients[i]->ReadThrough("\"text\":\"held\"")) << i << ": " << clients[i]->got();
  }
  // The relay loops and a few idle workers, far below one per open stream.
  const size_t open = ThreadNames(gw->pid()).size();
  EXPECT_LT(open, idle + 80) << open << " threads with " << kStreams << " open streams (" << idle
                             << " idle)";
  {
    MutexLock lock(mu);
    release = true;
    cv.NotifyAll();
  }
  std::vector<std::string> ids;
  for (size_t i = 0; i < kStreams; ++i) {
    ASSERT_TRUE(clients[i]->ReadThrough("0\r\n\r\n")) << i << ": " << clients[i]->got();
    const std::string& got = clients[i]->got();
    EXPECT_THAT(got, HasSubstr("event: message_stop\n"));
    const size_t at = got.find("X-Zuvo-Request-Id: ");
    ASSERT_NE(at, std::string::npos) << got;
    ids.push_back(got.substr(at + 19, got.find("\r\n", at) - at - 19));
  }
  for (const std::string& id : ids) {
    EXPECT_TRUE(Eventually([&] { return fs::Exists(gw->home() + "/requests/" + id + ".json.gz"); }))
        << id;
  }
  gw->Stop();
  EXPECT_THAT(gw->Stderr(), Not(HasSubstr("Sanitizer")));
  if (!scratch.empty()) (void)fs::RemoveAll(scratch);
}

TEST(StreamsE2ETest, ManyOpenStreamsHoldNoThreadEachAndAllEndWhole) {
  (void)openfiles::RaiseLimit();
  if (openfiles::Limit() < 1200) GTEST_SKIP() << "too few open files";
  struct Case {
    const char* name;
    const char* resilience;
    bool tls;
    bool passed_through = false;
  };
  constexpr char kRetries[] = R"({"openrouter_catalog": false})";
  constexpr char kOneTry[] = R"({"openrouter_catalog": false, "enabled": false})";
  const Case cases[] = {
      {"retries on (the stream is peeked)", kRetries, false},
      {"recovery off (one try)", kOneTry, false},
      {"over TLS, retries on", kRetries, true},
      {"over TLS, recovery off", kOneTry, true},
      {"passed through", kRetries, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    holdStreams(c.resilience, c.tls, c.passed_through);
  }
}

}  // namespace
}  // namespace zuvo::testing
