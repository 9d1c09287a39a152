// The request log's files through the real binary under faults: a huge call beside small ones,
// a disk that fills up while an index line is written, an upstream that names a huge model or
// answers a huge error, a body policy changed while a call runs, a link planted at a blob's
// name, a FIFO at the index's name.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "base/json/json.h"
#include "base/time.h"
#include "support/eventually.h"
#include "support/gateway_process.h"
#include "support/mock_upstream.h"
#include "support/result_assertions.h"

namespace zuvo::testing {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

constexpr milliseconds kPatience = kEventuallyTimeout;

std::string config(const MockUpstream& mock) {
  return R"({"listen": "127.0.0.1:4777", "active_route": "mock",
    "routes": {"mock": {"kind": "anthropic", "auth": "passthrough", "base_url": ")" +
         mock.base_url() + R"("}}})";
}

std::string body(std::string_view model, std::string_view text = "hi") {
  return R"({"model":")" + std::string(model) +
         R"(","max_tokens":16,"messages":[{"role":"user","content":[{"type":"text","text":")" +
         std::string(text) + R"("}]}]})";
}

// The index file of this month (the calls of a test are all of it, bar a month's turn).
std::string indexPath(const GatewayProcess& gw) {
  return gw.home() + "/index-" + FormatTime(SystemClock().Now().UTC(), "2006-01") + ".jsonl";
}

std::string readOr(const std::string& path) {
  auto text = fs::ReadFile(path);
  return text ? *text : std::string();
}

// How many lines of the index name the request, and how many lines it has.
int linesOf(const std::string& index, const std::string& id) {
  int n = 0;
  const std::string start = R"({"id":")" + id + R"(")";
  for (size_t at = 0; at < index.size();) {
    size_t lf = index.find('\n', at);
    if (index.compare(at, start.size(), start) == 0) ++n;
    at = lf == std::string::npos ? index.size() : lf + 1;
  }
  return n;
}
int lineCount(const std::string& index) {
  return static_cast<int>(std::count(index.begin(), index.end(), '\n'));
}

// Ignores SIGXFSZ for as long as it lives, in this process and in children started meanwhile
// (an ignored signal stays ignored across exec): a write past the file size limit then fails
// with EFBIG, as one on a full disk fails with ENOSPC, instead of killing the writer.
class IgnoreFileSizeSignal {
 public:
  IgnoreFileSizeSignal() : old_(std::signal(SIGXFSZ, SIG_IGN)) {}
  ~IgnoreFileSizeSignal() { std::signal(SIGXFSZ, old_); }
  IgnoreFileSizeSignal(const IgnoreFileSizeSignal&) = delete;
  IgnoreFileSizeSignal& operator=(const IgnoreFileSizeSignal&) = delete;

 private:
  void (*old_)(int);
};

// Files of `pid` stop growing at `bytes` (RLIM_INFINITY: no limit again).
bool limitFileSize(pid_t pid, rlim_t bytes) {
  rlimit lim{};
  if (::prlimit(pid, RLIMIT_FSIZE, nullptr, &lim) != 0) return false;
  lim.rlim_cur = bytes;
  return ::prlimit(pid, RLIMIT_FSIZE, &lim, nullptr) == 0;
}

TEST(RequestLogE2ETest, AFullDiskTearsNoIndexLineAndTheNextStartIndexesTheRecordOnce) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK(gw->WriteConfig(config(*mock)));
  {
    IgnoreFileSizeSignal ignored;
    ZUVO_ASSERT_OK(gw->Start());
  }
  // Enough lines that the index outgrows the record file of one more call.
  constexpr int kCalls = 10;
  for (int i = 0; i < kCalls; ++i) {
    ZUVO_ASSERT_OK_AND_ASSIGN(auto res, Call("POST", gw->Url("/v1/messages"),
                                             AnthropicClientHeader(), body("claude-mock-1")));
    ASSERT_EQ(res.status, 200) << res.body;
  }
  const std::string index = indexPath(*gw);
  ASSERT_TRUE(Eventually([&] { return lineCount(readOr(index)) == kCalls; }));
  const std::string before = readOr(index);

  // The disk fills up: the next index line finds room for a hundred bytes.
  ASSERT_TRUE(limitFileSize(gw->pid(), before.size() + 100));
  ZUVO_ASSERT_OK_AND_ASSIGN(auto lost, Call("POST", gw->Url("/v1/messages"),
                                            AnthropicClientHeader(), body("claude-mock-1")));
  ASSERT_EQ(lost.status, 200) << lost.body;
  const std::string id = lost.header.Get("X-Zuvo-Request-Id");
  ASSERT_TRUE(gw->WaitForOutput("store: write " + index + ": file too large", kPatience))
      << gw->Stderr();
  EXPECT_EQ(readOr(index), before);
  ASSERT_TRUE(limitFileSize(gw->pid(), RLIM_INFINITY));
  gw->Stop();
  ASSERT_TRUE(fs::Exists(gw->home() + "/requests/" + id + ".json.gz"));

  // Space came back: the next start gives the record its line, once.
  ZUVO_ASSERT_OK(gw->Start());
  ASSERT_TRUE(gw->WaitForOutput("storage: janitor (startup): deleted", kPatience));
  EXPECT_THAT(gw->Stderr(),
              HasSubstr("storage: janitor (startup): indexed 1 record files that had no index"));
  const std::string after = readOr(index);
  EXPECT_EQ(linesOf(after, id), 1);
  EXPECT_EQ(lineCount(after), kCalls + 1);
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult list, Call("GET", gw->Url("/api/requests")));
  EXPECT_THAT(list.body, HasSubstr(id));
}

// A 60 MiB call beside two clients of small calls (a 20 ms pause between calls): the small calls
// are answered while the huge one is logged, none is held back for long (the aim, measured by
// hand, is under 0.75 s; the bound here is for a loaded machine), and every call has its line.
TEST(RequestLogE2ETest, AHugeCallHoldsBackNoSmallCallAndEveryCallIsLogged) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK(gw->WriteConfig(config(*mock)));
  ZUVO_ASSERT_OK(gw->Start());
  constexpr auto kWorstAllowed = std::chrono::seconds(15);
  std::mutex mu;
  std::vector<std::string> small_ids;
  std::chrono::steady_clock::duration worst{};
  int failed = 0;
  std::atomic<bool> done{false};
  auto smalls = [&] {
    // Bounded: the huge call ends long before.
    for (int i = 0; i < 20000 && !done; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto res =
          Call("POST", gw->Url("/v1/messages"), AnthropicClientHeader(), body("claude-mock-1"));
      const auto took = std::chrono::steady_clock::now() - start;
      {
        std::lock_guard lock(mu);
        worst = std::max(worst, took);
        if (res && res->status == 200) {
          small_ids.push_back(res->header.Get("X-Zuvo-Request-Id"));
        } else {
          ++failed;
        }
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
  };
  std::thread a(smalls), b(smalls);
  auto huge = Call("POST", gw->Url("/v1/messages"), AnthropicClientHeader(),
                   body("claude-mock-1", std::string(60 << 20, 'h')));
  // The small calls go on while the huge one is written: some more after its answer.
  size_t at_answer = 0;
  {
    std::lock_guard lock(mu);
    at_answer = small_ids.size();
  }
  const bool more = Eventually([&] {
    std::lock_guard lock(mu);
    return small_ids.size() >= at_answer + 40;
  });
  done = true;
  a.join();
  b.join();
  ASSERT_TRUE(huge);
  ASSERT_EQ(huge->status, 200) << huge->body.substr(0, 200);
  EXPECT_TRUE(more);
  EXPECT_EQ(failed, 0);
  EXPECT_LT(worst, kWorstAllowed);
  const std::string huge_id = huge->header.Get("X-Zuvo-Request-Id");
  gw->Stop();  // the log drains first
  const std::string index = readOr(indexPath(*gw));
  EXPECT_EQ(linesOf(index, huge_id), 1);
  for (const auto& id : small_ids) EXPECT_EQ(linesOf(index, id), 1) << id;
  EXPECT_EQ(lineCount(index), static_cast<int>(small_ids.size()) + 1);
}

TEST(RequestLogE2ETest, AnUpstreamsHugeModelIsBoundedAndNoStartCopiesItsLine) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  // Each '<' takes six bytes in an index line: unbounded, the line would pass 16 MiB.
  const std::string huge(3 << 20, '<');
  Script answer;
  answer.body = R"({"id":"msg_1","type":"message","role":"assistant","model":")" + huge +
                R"(","content":[{"type":"text","text":"hi"}],"stop_reason":"end_turn",)"
                R"("usage":{"input_tokens":3,"output_tokens":1}})";
  mock->Enqueue(answer);
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK(gw->WriteConfig(config(*mock)));
  ZUVO_ASSERT_OK(gw->Start());
  ZUVO_ASSERT_OK_AND_ASSIGN(
      auto res, Call("POST", gw->Url("/v1/messages"), AnthropicClientHeader(), body("")));
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string id = res.header.Get("X-Zuvo-Request-Id");
  const std::string index = indexPath(*gw);
  ASSERT_TRUE(Eventually([&] { return linesOf(readOr(index), id) == 1; }));

  // Two more starts, each with its repair.
  for (int start = 0; start < 2; ++start) {
    gw->Stop();
    ZUVO_ASSERT_OK(gw->Start());
    ASSERT_TRUE(gw->WaitForOutput("storage: janitor (startup): deleted", kPatience));
  }
  const std::string text = readOr(index);
  EXPECT_EQ(lineCount(text), 1);
  EXPECT_EQ(linesOf(text, id), 1);
  EXPECT_LT(text.size(), size_t{64} << 10);
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult detail, Call("GET", gw->Url("/api/requests/" + id)));
  ASSERT_EQ(detail.status, 200) << detail.body.substr(0, 200);
  auto doc = json::Parse(detail.body);
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(doc->Root()["model"].Str(), std::string(1024, '<'));
}

TEST(RequestLogE2ETest, AnUpstreamsHugeErrorIsBoundedAndTheCallStaysListedAfterARestart) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  // Each '<' takes six bytes in an index line: unbounded, the line would pass 16 MiB and every
  // read of the index would skip it.
  mock->Enqueue(ErrorScript(MockProtocol::kAnthropic, 400, "invalid_request_error",
                            std::string(3 << 20, '<')));
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK(gw->WriteConfig(config(*mock)));
  ZUVO_ASSERT_OK(gw->Start());
  ZUVO_ASSERT_OK_AND_ASSIGN(auto res, Call("POST", gw->Url("/v1/messages"), AnthropicClientHeader(),
                                           body("claude-mock-1")));
  ASSERT_EQ(res.status, 400) << res.body.substr(0, 200);
  const std::string id = res.header.Get("X-Zuvo-Request-Id");
  const std::string index = indexPath(*gw);
  ASSERT_TRUE(Eventually([&] { return linesOf(readOr(index), id) == 1; }));
  EXPECT_LT(readOr(index).size(), size_t{256} << 10);

  gw->Stop();
  ZUVO_ASSERT_OK(gw->Start());
  ASSERT_TRUE(gw->WaitForOutput("storage: janitor (startup): deleted", kPatience));
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult list, Call("GET", gw->Url("/api/requests")));
  ASSERT_EQ(list.status, 200);
  EXPECT_THAT(list.body, HasSubstr(id));
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult detail, Call("GET", gw->Url("/api/requests/" + id)));
  ASSERT_EQ(detail.status, 200) << detail.body.substr(0, 200);
  auto doc = json::Parse(detail.body);
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(doc->Root()["error"].Str(), std::string(4096, '<'));
  json::Value attempts = doc->Root()["attempts"];
  for (size_t i = 0; i < attempts.size(); ++i) {
    EXPECT_LE(attempts[i]["message"].Str().size(), size_t{4096});
  }
}

// Body logging turned off while a call waits on its upstream: the call's record keeps none of
// its bodies, as the next call's would not.
TEST(RequestLogE2ETest, BodiesTurnedOffWhileACallRunsAreNotKept) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;  // guarded by mu
  constexpr std::string_view kAnswer =
      R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-mock-1",)"
      R"("content":[{"type":"text","text":"late"}],"stop_reason":"end_turn",)"
      R"("usage":{"input_tokens":3,"output_tokens":1}})";
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK(gw->WriteConfig(config(*mock)));
  ZUVO_ASSERT_OK(gw->Start());
  auto bodiesOf = [&](const std::string& id) {
    auto detail = Call("GET", gw->Url("/api/requests/" + id));
    EXPECT_TRUE(detail && detail->status == 200);
    auto doc = json::Parse(detail ? detail->body : "");
    EXPECT_TRUE(doc);
    std::vector<std::string> out;
    for (const char* name : {"request_body", "sent_body", "response_body"}) {
      if (doc && doc->Root()[name].Exists()) out.push_back(name);
    }
    return out;
  };

  // Logged in full at first.
  ZUVO_ASSERT_OK_AND_ASSIGN(auto before, Call("POST", gw->Url("/v1/messages"),
                                              AnthropicClientHeader(), body("claude-mock-1")));
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_THAT(bodiesOf(before.header.Get("X-Zuvo-Request-Id")),
              ::testing::ElementsAre("request_body", "response_body"));

  Script held;
  held.handler = [&](http::ResponseWriter& w, const RecordedRequest&) {
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, kPatience, [&] { return release; });
    }
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(kAnswer);
  };
  mock->Enqueue(held);
  Result<CallResult> call;
  std::thread caller([&] {
    call = Call("POST", gw->Url("/v1/messages"), AnthropicClientHeader(), body("claude-mock-1"));
  });
  const bool arrived = mock->WaitForRequests(2, kPatience);
  Result<CallResult> put = Call("PUT", gw->Url("/api/storage/settings"), AnthropicClientHeader(),
                                R"({"bodies":"none"})");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  caller.join();
  ASSERT_TRUE(arrived);
  ASSERT_TRUE(put && put->status == 200) << (put ? put->body : put.error().message);
  ASSERT_TRUE(call) << call.error().message;
  ASSERT_EQ(call->status, 200) << call->body;
  EXPECT_EQ(call->body, kAnswer);
  EXPECT_THAT(bodiesOf(call->header.Get("X-Zuvo-Request-Id")), ::testing::IsEmpty());
}

TEST(RequestLogE2ETest, ALinkAtABlobsNameIsReplacedNeverFollowed) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK(gw->WriteConfig(config(*mock)));
  ZUVO_ASSERT_OK(gw->Start());
  // A text block long enough to be kept as a blob of its own.
  const std::string call = body("claude-mock-1", std::string(5000, 'b'));
  ZUVO_ASSERT_OK_AND_ASSIGN(auto first,
                            Call("POST", gw->Url("/v1/messages"), AnthropicClientHeader(), call));
  ASSERT_EQ(first.status, 200) << first.body;
  std::string blob;
  ASSERT_TRUE(Eventually([&] {
    (void)fs::Walk(gw->home() + "/blobs", [&](const std::string& p, const fs::FileInfo& info) {
      if (info.is_regular() && p.ends_with(".gz")) blob = p;
      return fs::WalkStep::kContinue;
    });
    return !blob.empty();
  }));
  gw->Stop();

  // Someone plants a link at the blob's name, to a file of their own.
  const std::string target = gw->home() + "/user/target";
  ASSERT_TRUE(fs::WriteFile(target, "not gzip"));
  const auto long_ago = fs::TimePoint(std::chrono::seconds(1700000000));
  ASSERT_TRUE(fs::Chtimes(target, long_ago, long_ago));
  ASSERT_TRUE(fs::Remove(blob));
  ASSERT_EQ(::symlink(target.c_str(), blob.c_str()), 0);

  ZUVO_ASSERT_OK(gw->Start());
  ZUVO_ASSERT_OK_AND_ASSIGN(auto second,
                            Call("POST", gw->Url("/v1/messages"), AnthropicClientHeader(), call));
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string id = second.header.Get("X-Zuvo-Request-Id");
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult detail, Call("GET", gw->Url("/api/requests/" + id)));
  ASSERT_EQ(detail.status, 200) << detail.body;
  EXPECT_THAT(detail.body, HasSubstr(std::string(5000, 'b')));
  auto info = fs::Lstat(blob);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_TRUE(info->is_regular());
  auto target_info = fs::Stat(target);
  ASSERT_TRUE(target_info) << target_info.error().message;
  EXPECT_EQ(target_info->mtime, long_ago);
  EXPECT_EQ(readOr(target), "not gzip");
}

// A FIFO at this month's index name, with a process reading it: calls are answered, their
// lines go nowhere near the pipe, the failure is logged, and the gateway starts again.
TEST(RequestLogE2ETest, AFifoAtTheIndexNameTakesNoLinesAndHangsNoStart) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK(gw->WriteConfig(config(*mock)));
  const std::string index = indexPath(*gw);
  ASSERT_EQ(::mkfifo(index.c_str(), 0600), 0);
  const int reader = ::open(index.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  struct CloseReader {
    int fd;
    ~CloseReader() { ::close(fd); }
  } closer{reader};

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    ZUVO_ASSERT_OK(gw->Start());
    ZUVO_ASSERT_OK_AND_ASSIGN(auto res, Call("POST", gw->Url("/v1/messages"),
                                             AnthropicClientHeader(), body("claude-mock-1")));
    ASSERT_EQ(res.status, 200) << res.body;
    const std::string id = res.header.Get("X-Zuvo-Request-Id");
    ASSERT_TRUE(gw->WaitForOutput("store: open " + index + ": not a regular file", kPatience))
        << gw->Stderr();
    ZUVO_ASSERT_OK_AND_ASSIGN(CallResult list, Call("GET", gw->Url("/api/requests")));
    EXPECT_THAT(list.body, HasSubstr(id));
    gw->Stop();
  }
  char c;
  EXPECT_LE(::read(reader, &c, 1), 0) << "index lines went into the pipe";
  struct stat st {};
  ASSERT_EQ(::lstat(index.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
}  // namespace zuvo::testing
