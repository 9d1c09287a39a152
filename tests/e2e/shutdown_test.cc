// The request log across the end of `serve`: SIGTERM and SIGINT write every record still queued
// before the process ends; SIGKILL may lose the last few but never leaves a damaged file. The
// calls running at the signal: those whose answer comes soon finish, longer ones are cut and
// recorded as the gateway's stop, and none is recorded as a client that left unless it did.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/gzip.h"
#include "base/http/http_server.h"
#include "base/json/json.h"
#include "support/eventually.h"
#include "support/gateway_process.h"
#include "support/mock_upstream.h"
#include "support/raw_client.h"
#include "support/result_assertions.h"

namespace zuvo::testing {
namespace {

// The process is gone this long after a stop signal, whatever runs.
constexpr std::chrono::seconds kStopBound{20};

constexpr char kNoCatalog[] = R"("sections": {"resilience": {"openrouter_catalog": false}})";

std::string config(const MockUpstream& mock) {
  return R"({"active_route": "mock", )" + std::string(kNoCatalog) +
         R"(, "routes": {"mock": {"kind": "anthropic", "auth": "passthrough", "base_url": ")" +
         mock.base_url() + R"("}}})";
}

// An agent-sized body whose large blocks differ from call to call, so every record brings new
// blobs and takes the writer a while.
std::string bigBody(int call) {
  std::string body = R"({"model":"claude-mock-1","max_tokens":16,"messages":[)";
  for (int m = 0; m < 48; ++m) {
    if (m) body += ',';
    std::string text;
    for (int i = 0; text.size() < 16000; ++i) {
      text += "call " + std::to_string(call) + " message " + std::to_string(m) + " line " +
              std::to_string(i * 7919 % 10007) + ". ";
    }
    body += R"({"role":")" + std::string(m % 2 ? "assistant" : "user") +
            R"(","content":[{"type":"text","text":")" + text + R"("}]})";
  }
  return body + "]}";
}

// Calls `fn` with every index line, in file order; every line must be a whole JSON object.
void forEachIndexLine(const std::string& home, const std::function<void(json::Value)>& fn) {
  auto entries = fs::ListDir(home);
  EXPECT_TRUE(entries);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!e.name.starts_with("index-") || !e.name.ends_with(".jsonl")) continue;
    auto text = fs::ReadFile(fs::Join(home, e.name));
    EXPECT_TRUE(text);
    if (!text) continue;
    EXPECT_TRUE(text->empty() || text->back() == '\n') << e.name << " ends inside a line";
    std::string_view rest = *text;
    while (!rest.empty()) {
      size_t lf = rest.find('\n');
      std::string_view line = rest.substr(0, lf);
      rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
      auto doc = json::Parse(line);
      EXPECT_TRUE(doc && doc->Root().IsObject()) << "damaged index line: " << line.substr(0, 200);
      if (doc) fn(doc->Root());
    }
  }
}

// The ids of every index line, in file order.
std::vector<std::string> indexedIDs(const std::string& home) {
  std::vector<std::string> ids;
  forEachIndexLine(home, [&](json::Value line) { ids.emplace_back(line["id"].Str()); });
  return ids;
}

// The ids of the record files; every one must be a whole format-2 document.
std::set<std::string> recordIDs(const std::string& home) {
  std::set<std::string> ids;
  auto entries = fs::ListDir(fs::Join(home, "requests"));
  EXPECT_TRUE(entries);
  if (!entries) return ids;
  for (const auto& e : *entries) {
    if (e.name.starts_with(fs::kTempPrefix)) continue;  // an interrupted write, never a record
    EXPECT_TRUE(e.name.ends_with(".json.gz")) << e.name;
    auto gz = fs::ReadFile(fs::Join(home, "requests", e.name));
    EXPECT_TRUE(gz);
    if (!gz) continue;
    auto doc = gzip::Decompress(*gz);
    EXPECT_TRUE(doc) << e.name << ": " << doc.error().message;
    if (!doc) continue;
    auto parsed = json::Parse(*doc);
    EXPECT_TRUE(parsed) << e.name;
    if (!parsed) continue;
    EXPECT_EQ(parsed->Root()["format"].NumberText(), "2") << e.name;
    ids.insert(e.name.substr(0, e.name.size() - std::string_view(".json.gz").size()));
  }
  return ids;
}

TEST(ShutdownE2ETest, StopSignalsWriteEveryQueuedRecordFirst) {
  struct Case {
    const char* name;
    int sig;
    const char* ended;
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, "signal: terminated"},
      {"SIGINT", SIGINT, "signal: interrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
    ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
    ZUVO_ASSERT_OK(gw->WriteConfig(config(*mock)));
    ZUVO_ASSERT_OK(gw->Start());
    std::vector<std::string> ids;
    for (int i = 0; i < 16; ++i) {
      ZUVO_ASSERT_OK_AND_ASSIGN(CallResult res, Call("POST", gw->Url("/v1/messages"),
                                                     AnthropicClientHeader(), bigBody(i)));
      ASSERT_EQ(res.status, 200) << res.body;
      ids.push_back(res.header.Get("X-Zuvo-Request-Id"));
    }
    // Right after the last answer, while the writer is still behind.
    ASSERT_EQ(::kill(gw->pid(), c.sig), 0);
    ASSERT_TRUE(gw->Wait(std::chrono::seconds(20)));
    EXPECT_EQ(gw->exit_status().Describe(), c.ended);

    EXPECT_EQ(indexedIDs(gw->home()), ids);  // all of them, in the order of the calls
    std::set<std::string> files = recordIDs(gw->home());
    for (const auto& id : ids) EXPECT_TRUE(files.count(id)) << id;
    EXPECT_EQ(WithoutJanitorLines(gw->Stderr()), "");
  }
}

// Takes the lock of the home's index file, as a storage command's rewrite holds it, so that no
// index line goes in; the descriptor, or -1. Closing it lets go.
int holdIndex(const std::string& home) {
  std::string index;
  auto entries = fs::ListDir(home);
  EXPECT_TRUE(entries);
  if (!entries) return -1;
  for (const auto& e : *entries) {
    if (e.name.starts_with("index-")) index = fs::Join(home, e.name);
  }
  const int fd = ::open(index.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0) << index;
  if (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// SIGTERM while the request log is behind (here its index file is held by another process, as a
// storage command's rewrite holds it): the gateway refuses connections at once, and ends only
// once every answered call is indexed, in the order of the calls.
TEST(ShutdownE2ETest, StopSignalClosesTheListenerBeforeTheLogDrains) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK(gw->WriteConfig(config(*mock)));
  ZUVO_ASSERT_OK(gw->Start());
  constexpr char kSmall[] =
      R"({"model":"claude-mock-1","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";
  std::vector<std::string> ids;
  auto call = [&] {
    ZUVO_ASSERT_OK_AND_ASSIGN(
        CallResult res, Call("POST", gw->Url("/v1/messages"), AnthropicClientHeader(), kSmall));
    ASSERT_EQ(res.status, 200) << res.body;
    ids.push_back(res.header.Get("X-Zuvo-Request-Id"));
  };
  call();
  ASSERT_TRUE(Eventually([&] { return indexedIDs(gw->home()).size() == 1; }));
  const int held = holdIndex(gw->home());
  ASSERT_GE(held, 0);
  for (int i = 0; i < 8; ++i) call();

  ASSERT_EQ(::kill(gw->pid(), SIGTERM), 0);
  const bool refused =
      Eventually([&] { return !RawClient(gw->port()).connected(); }, std::chrono::seconds(20));
  EXPECT_TRUE(refused) << "still accepting after SIGTERM";
  EXPECT_FALSE(gw->Wait(std::chrono::milliseconds(0))) << "ended before its lines were out";
  ::close(held);  // lets the appends in
  ASSERT_TRUE(gw->Wait(std::chrono::seconds(20)));
  EXPECT_EQ(gw->exit_status().Describe(), "signal: terminated");
  EXPECT_EQ(indexedIDs(gw->home()), ids);
  EXPECT_EQ(WithoutJanitorLines(gw->Stderr()), "");
}

// The process is gone within the bound after a stop signal whatever the stop waits on, here
// an index file held for good.
TEST(ShutdownE2ETest, StopEndsWithinItsBoundWhateverItWaitsOn) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK(gw->WriteConfig(config(*mock)));
  ZUVO_ASSERT_OK(gw->Start());
  const std::string body = bigBody(0);
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult first,
                            Call("POST", gw->Url("/v1/messages"), AnthropicClientHeader(), body));
  ASSERT_EQ(first.status, 200);
  ASSERT_TRUE(Eventually([&] { return indexedIDs(gw->home()).size() == 1; }));
  const int held = holdIndex(gw->home());
  ASSERT_GE(held, 0);
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult second,
                            Call("POST", gw->Url("/v1/messages"), AnthropicClientHeader(), body));
  ASSERT_EQ(second.status, 200);

  ASSERT_EQ(::kill(gw->pid(), SIGTERM), 0);
  const auto signalled = std::chrono::steady_clock::now();
  const bool ended = gw->Wait(std::chrono::seconds(60));
  const auto took = std::chrono::steady_clock::now() - signalled;
  ::close(held);
  ASSERT_TRUE(ended);
  EXPECT_LT(took, kStopBound);
  EXPECT_EQ(gw->exit_status().Describe(), "signal: terminated");
}

TEST(ShutdownE2ETest, KilledGatewayLeavesOnlyWholeFiles) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK(gw->WriteConfig(config(*mock)));
  ZUVO_ASSERT_OK(gw->Start());
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto res =
            Call("POST", gw->Url("/v1/messages"), AnthropicClientHeader(), bigBody(t * 1000 + i));
        if (!res) return;  // the gateway is gone
        ++answered;
      }
    });
  }
  while (answered < 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(::kill(gw->pid(), SIGKILL), 0);
  ASSERT_TRUE(gw->Wait(std::chrono::seconds(10)));
  for (auto& th : clients) th.join();

  std::vector<std::string> indexed = indexedIDs(gw->home());
  std::set<std::string> files = recordIDs(gw->home());
  EXPECT_GE(files.size(), 1u);
  // An index line is appended only after its record file is whole.
  for (const auto& id : indexed) EXPECT_TRUE(files.count(id)) << id;

  // The log opens again and serves what it kept: once the start-up run has indexed the
  // records whose line the kill cut off, every record file.
  ZUVO_ASSERT_OK(gw->Start());
  ASSERT_TRUE(gw->WaitForOutput("storage: janitor (startup): deleted", std::chrono::seconds(10)));
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult list, Call("GET", gw->Url("/api/requests")));
  ASSERT_EQ(list.status, 200);
  auto listed = json::Parse(list.body);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->Root().size(), std::min<size_t>(files.size(), 500));
  for (const auto& id : files) {
    ZUVO_ASSERT_OK_AND_ASSIGN(CallResult detail, Call("GET", gw->Url("/api/requests/" + id)));
    EXPECT_EQ(detail.status, 200) << id << ": " << detail.body.substr(0, 200);
  }
}

// Waits of the upstreams below: the quick answers come well within the stop's grace (5 s), under a
// second after the signal; the long streams run far past it.
constexpr std::chrono::milliseconds kAnswerDelay{800};
constexpr std::chrono::milliseconds kEventGap{100};
constexpr int kLongEvents = 600;
// The mock's base path: under /v1/, so the gateway passes its paths through as they are.
constexpr char kMockBase[] = "/v1/pass";

// A decision backend whose "qox-quick" calls are answered after kAnswerDelay; every other call
// gets the start of an answer that never ends.
class SlowDecisions {
 public:
  SlowDecisions() {
    auto s = http::Server::Listen("127.0.0.1:0", [this](http::ResponseWriter& w, http::Request& r) {
      const std::string body = r.ReadBody(-1).value_or("");
      ++calls_;
      w.header().Set("Content-Type", "application/json");
      if (body.find("qox-quick") != std::string::npos) {
        if (r.ctx->WaitFor(kAnswerDelay)) return;
        (void)w.Write(kReply);
        return;
      }
      if (w.Write(R"({"model":"qox-long",)") && w.Flush()) {
        (void)r.ctx->WaitFor(std::chrono::seconds(60));
      }
    });
    EXPECT_TRUE(s) << s.error().message;
    server_ = std::move(*s);
    server_->Start();
  }
  std::string url() const { return "http://" + server_->Addr(); }
  size_t calls() const { return calls_.load(); }

  static constexpr char kReply[] =
      R"({"model":"qox-quick","answers":{"keep":{"noul":0.9}},"usage":{"input_tokens":3,)"
      R"("output_tokens":1}})";

 private:
  std::atomic<size_t> calls_{0};
  std::unique_ptr<http::Server> server_;
};

std::string stopConfig(const MockUpstream& mock, const SlowDecisions& decisions) {
  return R"({"active_route": "mock", "default_openai_route": "oai", "passthrough_base_url": ")" +
         mock.base_url() + R"(", "sections": {"resilience": {"openrouter_catalog": false},
  "decisions": {"default_backend": "local", "backends": {"local": {"base_url": ")" +
         decisions.url() + R"(", "auth": "key", "token": "t"}}}}, "routes": {
    "mock": {"kind": "anthropic", "auth": "passthrough", "base_url": ")" +
         mock.Url("") + R"("},
    "oai": {"kind": "openai", "auth": "key", "api_key": "sk-test", "base_url": ")" +
         mock.Url("/v1") + R"("}}})";
}

constexpr char kAnthropicJSON[] =
    R"({"id":"msg_q","type":"message","role":"assistant","model":"claude-mock-1",)"
    R"("content":[{"type":"text","text":"whole"}],"stop_reason":"end_turn",)"
    R"("usage":{"input_tokens":3,"output_tokens":2}})";
const std::vector<std::string> kAnthropicEvents = {
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"model\":"
    "\"claude-mock-1\",\"usage\":{\"input_tokens\":3}}}\n\n",
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
    "\"delta\":{\"type\":\"text_delta\",\"text\":\"whole\"}}\n\n",
    "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":2}}\n\n",
    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
};
constexpr char kChatJSON[] =
    R"({"id":"c1","object":"chat.completion","model":"gpt-mock-1","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"whole"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})";
const std::vector<std::string> kChatEvents = {
    "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"model\":\"gpt-mock-1\","
    "\"choices\":[{\"index\":0,\"delta\":{\"content\":\"whole\"}}]}\n\n",
    "data: [DONE]\n\n",
};

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

Script quickAnswer(std::string body) {
  Script s;
  s.header_delay = kAnswerDelay;
  s.body = std::move(body);
  return s;
}

Script quickStream(std::vector<std::string> events) {
  Script s;
  s.header_delay = kAnswerDelay;
  s.event_delay = std::chrono::milliseconds(20);
  s.raw_chunks = std::move(events);
  return s;
}

Script longStream(const std::vector<std::string>& events) {
  Script s;
  s.event_delay = kEventGap;
  s.raw_chunks = {events.front()};
  for (int i = 0; i < kLongEvents; ++i) s.raw_chunks.push_back(events[1]);
  return s;
}

// One call running at the stop signal.
struct Running {
  std::string name;
  std::string path;
  http::Header header;
  std::string body;
  std::optional<Script> script;                // the mock's answer; none: the decision backend's
  std::string want_body;                       // the whole answer; empty: the call is cut
  ::testing::Matcher<std::string> want_error;  // its record's
};

constexpr char kAnthropicAsk[] =
    R"({"model":"claude-mock-1","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";
constexpr char kAnthropicStreamAsk[] = R"({"model":"claude-mock-1","max_tokens":16,"stream":true,)"
                                       R"("messages":[{"role":"user","content":"hi"}]})";
constexpr char kChatAsk[] = R"({"model":"gpt-mock-1","messages":[{"role":"user","content":"hi"}]})";
constexpr char kChatStreamAsk[] =
    R"({"model":"gpt-mock-1","stream":true,"messages":[{"role":"user","content":"hi"}]})";

std::vector<Running> runningCalls() {
  using ::testing::Eq;
  const std::string question = R"({"model":"MODEL","state":{"goal":"fix it"},)"
                               R"("questions":{"keep":{"type":"noul","instructions":"needed?"}}})";
  auto decision = [&](std::string_view model) {
    std::string q = question;
    return q.replace(q.find("MODEL"), 5, model);
  };
  http::Header openai;
  openai.Set("Content-Type", "application/json");
  http::Header own;
  own.Set("Content-Type", "application/json");
  own.Set("Authorization", "Bearer client-own");
  const std::string pass = std::string(kMockBase) + "/v1/messages";
  const auto stopped = Eq(std::string("gateway stopped"));
  const auto stopped_mid = Eq(std::string("gateway stopped mid-stream"));
  const auto none = Eq(std::string());
  // The long ones first, so the quick ones are the last to start before the signal.
  return {
      {"Anthropic long stream", "/v1/messages", AnthropicClientHeader(), kAnthropicStreamAsk,
       longStream(kAnthropicEvents), "", stopped_mid},
      {"passthrough long stream", pass, AnthropicClientHeader(), kAnthropicStreamAsk,
       longStream(kAnthropicEvents), "", stopped_mid},
      {"OpenAI long stream", "/v1/chat/completions", openai, kChatStreamAsk,
       longStream(kChatEvents), "", stopped_mid},
      {"decision that never ends", "/v1/quillmark", own, decision("qox-long"), std::nullopt, "",
       stopped},
      {"Anthropic answer", "/v1/messages", AnthropicClientHeader(), kAnthropicAsk,
       quickAnswer(kAnthropicJSON), kAnthropicJSON, none},
      {"Anthropic stream", "/v1/messages", AnthropicClientHeader(), kAnthropicStreamAsk,
       quickStream(kAnthropicEvents), joined(kAnthropicEvents), none},
      {"passthrough answer", pass, AnthropicClientHeader(), kAnthropicAsk,
       quickAnswer(kAnthropicJSON), kAnthropicJSON, none},
      {"passthrough stream", pass, AnthropicClientHeader(), kAnthropicStreamAsk,
       quickStream(kAnthropicEvents), joined(kAnthropicEvents), none},
      {"OpenAI answer", "/v1/chat/completions", openai, kChatAsk, quickAnswer(kChatJSON), kChatJSON,
       none},
      {"OpenAI stream", "/v1/chat/completions", openai, kChatStreamAsk, quickStream(kChatEvents),
       joined(kChatEvents), none},
      {"decision", "/v1/quillmark", own, decision("qox-quick"), std::nullopt, SlowDecisions::kReply,
       none},
  };
}

// A stop signal while calls run on every front: the listener and the idle connections close at
// once; calls whose upstream answers within the grace get their whole answer and a clean record;
// calls still running after it are cut and recorded as the gateway's stop; a client that hangs
// up meanwhile keeps a client's text; a kept-alive connection serves no request after its
// running one; the process ends within the bound with every call indexed.
TEST(ShutdownE2ETest, StopSignalLetsRunningCallsFinishWithinTheGraceAndCutsTheRest) {
  using ::testing::AnyOf;
  using ::testing::Eq;
  using ::testing::StartsWith;
  using ::testing::UnorderedElementsAreArray;
  struct Case {
    const char* name;
    int sig;
    const char* ended;
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, "signal: terminated"},
      {"SIGINT", SIGINT, "signal: interrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockOptions mock_options;
    mock_options.base_path = kMockBase;
    ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start(mock_options));
    SlowDecisions decisions;
    ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
    ZUVO_ASSERT_OK(gw->WriteConfig(stopConfig(*mock, decisions)));
    ZUVO_ASSERT_OK(gw->Start());
    const std::string host = gw->listen_addr();

    // An idle kept-alive connection.
    RawClient idle(gw->port(), std::chrono::seconds(30));
    ASSERT_TRUE(idle.Send("GET /api/requests HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    ASSERT_EQ(idle.Read().status, 200);

    std::vector<Running> calls = runningCalls();
    std::map<std::string, std::vector<::testing::Matcher<std::string>>> want_errors;
    std::vector<std::optional<Result<CallResult>>> got(calls.size());
    std::vector<std::thread> threads;
    size_t upstream_calls = 0;
    size_t decision_calls = 0;
    // Starts `send` and waits until its upstream has the call.
    auto start = [&](const std::optional<Script>& script, const std::function<void()>& send) {
      if (script) mock->Enqueue(*script);
      send();
      if (script) {
        ASSERT_TRUE(mock->WaitForRequests(++upstream_calls, std::chrono::seconds(30)));
      } else {
        ++decision_calls;
        ASSERT_TRUE(Eventually([&] { return decisions.calls() == decision_calls; }));
      }
    };
    // A client that hangs up during the grace; and, on a kept-alive connection, a quick call
    // and then another one.
    RawClient leaving(gw->port(), std::chrono::seconds(30));
    RawClient kept(gw->port(), std::chrono::seconds(30));
    auto raw = [&](std::string_view body) {
      return AnthropicHead(host, "POST", "/v1/messages",
                           "Content-Length: " + std::to_string(body.size()) + "\r\n") +
             std::string(body);
    };
    start(longStream(kAnthropicEvents),
          [&] { ASSERT_TRUE(leaving.Send(raw(kAnthropicStreamAsk))); });
    want_errors["/v1/messages"].push_back(
        AnyOf(StartsWith("client went away: "), Eq(std::string("client cancelled"))));
    for (size_t i = 0; i < calls.size(); ++i) {
      want_errors[calls[i].path].push_back(calls[i].want_error);
      start(calls[i].script, [&, i] {
        threads.emplace_back([&, i] {
          got[i] = Call("POST", gw->Url(calls[i].path), calls[i].header, calls[i].body);
        });
      });
    }
    start(quickAnswer(kAnthropicJSON), [&] { ASSERT_TRUE(kept.Send(raw(kAnthropicAsk))); });
    want_errors["/v1/messages"].push_back(Eq(std::string()));

    ASSERT_EQ(::kill(gw->pid(), c.sig), 0);
    const auto signalled = std::chrono::steady_clock::now();
    leaving.Close();
    EXPECT_TRUE(idle.AtEOF()) << "an idle connection stayed open";
    EXPECT_FALSE(gw->Wait(std::chrono::milliseconds(0))) << "ended before the grace";

    RawResponse first = kept.Read();
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, kAnthropicJSON);
    (void)kept.Send(raw(kAnthropicAsk));
    EXPECT_EQ(kept.Read().status, 0) << "a request after the signal was served";

    ASSERT_TRUE(gw->Wait(std::chrono::seconds(60)));
    const auto took = std::chrono::steady_clock::now() - signalled;
    EXPECT_LT(took, kStopBound);
    EXPECT_EQ(gw->exit_status().Describe(), c.ended);
    for (auto& t : threads) t.join();
    EXPECT_EQ(mock->request_count(), upstream_calls) << "a request after the signal went upstream";

    for (size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE(calls[i].name);
      ASSERT_TRUE(got[i]);
      const Result<CallResult>& res = *got[i];
      if (calls[i].want_body.empty()) {
        EXPECT_FALSE(res) << "a cut answer ended as a whole one";
        continue;
      }
      ASSERT_TRUE(res) << res.error().message;
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, calls[i].want_body);
    }

    // Every call is indexed and has its record file, with the error that says how it ended.
    std::map<std::string, std::vector<std::string>> errors;
    std::vector<std::string> ids;
    forEachIndexLine(gw->home(), [&](json::Value line) {
      ids.emplace_back(line["id"].Str());
      errors[std::string(line["path"].Str())].emplace_back(line["error"].Str());
    });
    for (const auto& [path, want] : want_errors) {
      SCOPED_TRACE(path);
      EXPECT_THAT(errors[path], UnorderedElementsAreArray(want));
    }
    EXPECT_EQ(ids.size(), calls.size() + 2);
    std::set<std::string> files = recordIDs(gw->home());
    for (const auto& id : ids) EXPECT_TRUE(files.count(id)) << id;
    EXPECT_EQ(WithoutJanitorLines(gw->Stderr()), "");
  }
}

}  // namespace
}  // namespace zuvo::testing
