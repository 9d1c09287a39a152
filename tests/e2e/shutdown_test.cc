// The request log across the end of `serve`: SIGTERM and SIGINT write every record still queued
// before the process ends; SIGKILL may lose the last few but never leaves a damaged file.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/gzip.h"
#include "base/json.h"
#include "support/eventually.h"
#include "support/gateway_process.h"
#include "support/mock_upstream.h"
#include "support/raw_client.h"
#include "support/result_assertions.h"

namespace zuvo::testing {
namespace {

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

// The ids of every index line, in file order; every line must be a whole JSON object.
std::vector<std::string> indexedIDs(const std::string& home) {
  std::vector<std::string> ids;
  auto entries = fs::ListDir(home);
  EXPECT_TRUE(entries);
  if (!entries) return ids;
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
      if (doc) ids.emplace_back(doc->Root()["id"].Str());
    }
  }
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
      ZUVO_ASSERT_OK_AND_ASSIGN(CallResult res,
                                Call("POST", gw->Url("/v1/messages"), AnthropicClientHeader(), bigBody(i)));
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
    ZUVO_ASSERT_OK_AND_ASSIGN(CallResult res,
                              Call("POST", gw->Url("/v1/messages"), AnthropicClientHeader(), kSmall));
    ASSERT_EQ(res.status, 200) << res.body;
    ids.push_back(res.header.Get("X-Zuvo-Request-Id"));
  };
  call();
  ASSERT_TRUE(Eventually([&] { return indexedIDs(gw->home()).size() == 1; }));
  std::string index;
  auto entries = fs::ListDir(gw->home());
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) {
    if (e.name.starts_with("index-")) index = fs::Join(gw->home(), e.name);
  }
  const int held = ::open(index.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0) << index;
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  for (int i = 0; i < 8; ++i) call();

  ASSERT_EQ(::kill(gw->pid(), SIGTERM), 0);
  const bool refused = Eventually([&] { return !RawClient(gw->port()).connected(); },
                                  std::chrono::seconds(20));
  EXPECT_TRUE(refused) << "still accepting after SIGTERM";
  EXPECT_FALSE(gw->Wait(std::chrono::milliseconds(0))) << "ended before its lines were out";
  ::close(held);  // lets the appends in
  ASSERT_TRUE(gw->Wait(std::chrono::seconds(20)));
  EXPECT_EQ(gw->exit_status().Describe(), "signal: terminated");
  EXPECT_EQ(indexedIDs(gw->home()), ids);
  EXPECT_EQ(WithoutJanitorLines(gw->Stderr()), "");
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
        auto res = Call("POST", gw->Url("/v1/messages"), AnthropicClientHeader(), bigBody(t * 1000 + i));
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

}  // namespace
}  // namespace zuvo::testing
