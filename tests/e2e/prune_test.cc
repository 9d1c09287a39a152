// Context pruning through the real binary: a long agent conversation in shadow and in enforce
// mode against a mock selector, the emergency prune of an overflowing request, and a
// compaction request that is never pruned.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/gzip.h"
#include "base/http_server.h"
#include "base/json.h"
#include "prune/testing.h"
#include "support/eventually.h"
#include "support/gateway_process.h"
#include "support/mock_upstream.h"
#include "support/result_assertions.h"

namespace zuvo::testing {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

// A Quillmark backend on 127.0.0.1: every question gets a noul of 0.1 (drop) when its id is in
// `drop`, else 0.9; it counts the calls.
class MockSelector {
 public:
  explicit MockSelector(std::set<std::string> drop) : drop_(std::move(drop)) {
    auto s = http::Server::Listen(
        "127.0.0.1:0", [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); });
    EXPECT_TRUE(s) << s.error().message;
    if (s) {
      server_ = std::move(*s);
      server_->Start();
    }
  }
  ~MockSelector() {
    if (server_) server_->Close();
  }
  std::string url() const { return "http://" + server_->Addr(); }
  int calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    std::string body = r.ReadBody(-1).value_or("");
    std::string answers;
    if (auto doc = json::Parse(body); doc) {
      for (auto [k, q] : doc->Root()["questions"].Members()) {
        if (!answers.empty()) answers += ",";
        answers += fmt::format(R"("{}":{{"type":"noul","noul":{}}})", k,
                               drop_.count(std::string(k)) ? "0.1" : "0.9");
      }
    }
    {
      std::lock_guard l(mu_);
      ++calls_;
    }
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(r.path == "/v1/quillmark" ? 200 : 404);
    (void)w.Write(R"({"model":"sel","answers":{)" + answers + "}}");
  }

  std::set<std::string> drop_;
  std::unique_ptr<http::Server> server_;
  mutable std::mutex mu_;
  int calls_ = 0;
};

std::string Config(const MockUpstream& mock, const MockSelector& sel, std::string_view mode) {
  return R"({"listen": "127.0.0.1:4777", "active_route": "mock", "default_openai_route": "oai",
  "passthrough_base_url": ")" +
         mock.base_url() + R"(",
  "selector": {"backend": "open-zuvo-local", "base_url": ")" +
         sel.url() + R"(", "model": "sel-1"},
  "sections": {"resilience": {"openrouter_catalog": false},
    "prune": {"mode": ")" +
         std::string(mode) +
         R"(", "floor_tokens": 1000, "epoch_tokens": 100000, "keep_last_n_turns": 1,
              "min_block_tokens": 50}},
  "routes": {
    "mock": {"kind": "anthropic", "auth": "passthrough", "base_url": ")" +
         mock.base_url() + R"("},
    "oai": {"kind": "openai", "auth": "key", "api_key": "sk-test", "base_url": ")" +
         mock.Url("/v1") + R"("}}})";
}

http::Header AnthropicHeader() {
  http::Header h;
  h.Set("Content-Type", "application/json");
  h.Set("X-Api-Key", "sk-ant-client");
  h.Set("Anthropic-Version", "2023-06-01");
  h.Set("X-Claude-Code-Session-Id", "sess-1");
  return h;
}

// The record's detail as its file holds it.
Result<json::Document> LoadDetail(const GatewayProcess& gw, const std::string& id) {
  const std::string path = gw.home() + "/requests/" + id + ".json.gz";
  if (!Eventually([&] { return fs::Exists(path); })) {
    return Fail(Error{Code::kNotFound, "no record file " + path});
  }
  ZUVO_ASSIGN_OR_RETURN(std::string packed, fs::ReadFile(path));
  ZUVO_ASSIGN_OR_RETURN(std::string text, gzip::Decompress(packed));
  return json::Parse(text);
}

bool StateFileExists(const GatewayProcess& gw) {
  auto entries = fs::ListDir(gw.home() + "/prune/conversations");
  if (!entries) return false;
  for (const auto& e : *entries) {
    if (e.name.starts_with("cc-sess-1-") && e.name.ends_with(".json")) return true;
  }
  return false;
}

TEST(PruneE2ETest, LongConversationInShadowThenEnforce) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  MockSelector sel({"t0", "t1", "t2"});
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK(gw->WriteConfig(Config(*mock, sel, "shadow")));
  ZUVO_ASSERT_OK(gw->Start());

  const std::string body = prune::testing::AgentBody(6, 4000, 1000000, "claude-mock-1");
  ZUVO_ASSERT_OK_AND_ASSIGN(auto res,
                            Call("POST", gw->Url("/v1/messages"), AnthropicHeader(), body));
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string first = res.header.Get("X-Zuvo-Request-Id");
  EXPECT_EQ(sel.calls(), 1);
  ASSERT_TRUE(mock->WaitForRequests(1, milliseconds(2000)));
  EXPECT_EQ(mock->Requests().back().body, body);  // shadow: forwarded as sent
  ZUVO_ASSERT_OK_AND_ASSIGN(auto d1, LoadDetail(*gw, first));
  json::Value sum = d1.Root()["detail"]["stages"]["prune"];
  ASSERT_TRUE(sum.IsObject()) << d1.Root().Raw().substr(0, 2000);
  EXPECT_EQ(sum["mode"].Str(), "shadow");
  EXPECT_TRUE(sum["epoch_ran"].Bool());
  EXPECT_EQ(sum["new_drops"].NumberText(), "3");
  EXPECT_FALSE(sum["applied"].Bool());
  EXPECT_EQ(d1.Root()["detail"]["stage_details"]["prune"]["blocks"].size(), 24u);
  EXPECT_TRUE(StateFileExists(*gw));
  gw->Stop();

  // The same conversation in enforce mode: the stored drops become markers upstream.
  ZUVO_ASSERT_OK(gw->WriteConfig(Config(*mock, sel, "enforce")));
  ZUVO_ASSERT_OK(gw->Start());
  ZUVO_ASSERT_OK_AND_ASSIGN(auto res2,
                            Call("POST", gw->Url("/v1/messages"), AnthropicHeader(), body));
  ASSERT_EQ(res2.status, 200) << res2.body;
  EXPECT_EQ(sel.calls(), 1);  // no new epoch is due
  ASSERT_TRUE(mock->WaitForRequests(2, milliseconds(2000)));
  const std::string sent = mock->Requests().back().body;
  for (const char* key : {"t0", "t1", "t2"}) {
    EXPECT_THAT(sent, HasSubstr(std::string("omitted \u00b7 key ") + key + " \u00b7 req " + first));
  }
  EXPECT_THAT(sent, Not(HasSubstr("key t3")));
  auto sent_doc = json::Parse(sent);
  ASSERT_TRUE(sent_doc);
  EXPECT_EQ(sent_doc->Root()["messages"].size(), 14u);
  ZUVO_ASSERT_OK_AND_ASSIGN(auto d2, LoadDetail(*gw, res2.header.Get("X-Zuvo-Request-Id")));
  json::Value sum2 = d2.Root()["detail"]["stages"]["prune"];
  EXPECT_EQ(sum2["mode"].Str(), "enforce");
  EXPECT_TRUE(sum2["applied"].Bool());
  EXPECT_EQ(sum2["dropped"].NumberText(), "3");
  EXPECT_LT(*sum2["est_tokens_after"].AsInt64(), *sum2["est_tokens_before"].AsInt64());

  // The statistics count both passes; the settings route shows the stored section.
  ZUVO_ASSERT_OK_AND_ASSIGN(auto stats, Call("GET", gw->Url("/api/prune/stats")));
  ASSERT_EQ(stats.status, 200) << stats.body;
  auto st = json::Parse(stats.body);
  ASSERT_TRUE(st) << stats.body;
  EXPECT_EQ(st->Root()["requests"].NumberText(), "2");
  EXPECT_EQ(st->Root()["enforce"]["requests"].NumberText(), "1");
  EXPECT_EQ(st->Root()["shadow"]["pruned"].NumberText(), "1");
  ZUVO_ASSERT_OK_AND_ASSIGN(auto cfg, Call("GET", gw->Url("/api/prune/config")));
  EXPECT_THAT(cfg.body, HasSubstr(R"("mode":"enforce")"));
}

TEST(PruneE2ETest, OverflowingRequestIsEmergencyPrunedAndRetried) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  MockSelector sel({"t0", "t1"});
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK(gw->WriteConfig(Config(*mock, sel, "shadow")));
  ZUVO_ASSERT_OK(gw->Start());
  mock->Enqueue(ContextOverflowScript(MockProtocol::kAnthropic, 250000, 200000));

  // Below the floor: no epoch in the normal pass, so the emergency asks the selector.
  const std::string body = prune::testing::AgentBody(3, 1000, 1000000, "claude-mock-1");
  ZUVO_ASSERT_OK_AND_ASSIGN(auto res,
                            Call("POST", gw->Url("/v1/messages"), AnthropicHeader(), body));
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_TRUE(mock->WaitForRequests(2, milliseconds(2000)));
  auto reqs = mock->Requests();
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_THAT(reqs[1].body, HasSubstr("key t0"));
  EXPECT_THAT(reqs[1].body, HasSubstr("key t1"));
  EXPECT_THAT(reqs[1].body, Not(HasSubstr("key t2")));
  ZUVO_ASSERT_OK_AND_ASSIGN(auto d, LoadDetail(*gw, res.header.Get("X-Zuvo-Request-Id")));
  json::Value rec = d.Root()["detail"];
  json::Value em = rec["stages"]["prune_emergency"];
  ASSERT_TRUE(em.IsObject()) << rec.Raw().substr(0, 3000);
  EXPECT_TRUE(em["emergency"].Bool());
  EXPECT_EQ(rec["attempts"][0]["action"].Str(), "emergency_prune");
  EXPECT_EQ(rec["attempts"][1]["changes"]["emergency_prune"]["dropped"].NumberText(), "2");
  EXPECT_EQ(rec["status"].NumberText(), "200");
}

TEST(PruneE2ETest, CompactionRequestIsNeverPruned) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  MockSelector sel({"c0"});
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK(gw->WriteConfig(Config(*mock, sel, "enforce")));
  ZUVO_ASSERT_OK(gw->Start());
  std::string input;
  for (int i = 0; i < 4; ++i) {
    input += R"({"type":"function_call","call_id":"c)" + std::to_string(i) +
             R"(","name":"Read","arguments":"{}"},{"type":"function_call_output","call_id":"c)" +
             std::to_string(i) + R"(","output":")" + std::string(8000, 'x') + R"("},)";
  }
  const std::string body = R"({"model":"gpt-mock-1","input":[{"role":"user","content":"go"},)" +
                           input + R"({"role":"user","content":"sum up"}]})";
  http::Header h;
  h.Set("Content-Type", "application/json");
  ZUVO_ASSERT_OK_AND_ASSIGN(auto res, Call("POST", gw->Url("/v1/responses/compact"), h, body));
  EXPECT_EQ(res.status, 404) << res.body;  // the mock does not know the path
  ASSERT_TRUE(mock->WaitForRequests(1, milliseconds(2000)));
  EXPECT_EQ(mock->Requests().back().body, body);
  EXPECT_EQ(sel.calls(), 0);
  ZUVO_ASSERT_OK_AND_ASSIGN(auto d, LoadDetail(*gw, res.header.Get("X-Zuvo-Request-Id")));
  EXPECT_FALSE(d.Root()["detail"]["stages"]["prune"].Exists());

  // The same body on /v1/responses is pruned in enforce mode.
  ZUVO_ASSERT_OK_AND_ASSIGN(auto res2, Call("POST", gw->Url("/v1/responses"), h, body));
  ASSERT_EQ(res2.status, 200) << res2.body;
  ASSERT_TRUE(mock->WaitForRequests(2, milliseconds(2000)));
  EXPECT_THAT(mock->Requests().back().body, HasSubstr("key c0"));
}

// A body of more tiny blocks than the x-ray reads: the x-ray and the pass step aside, the call
// goes upstream as it came, and the record says why.
TEST(PruneE2ETest, BodyPastTheBlockBudgetIsForwardedAsItCame) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  MockSelector sel({});
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK(gw->WriteConfig(Config(*mock, sel, "enforce")));
  ZUVO_ASSERT_OK(gw->Start());

  constexpr size_t kBlocks = 100001;  // one past the x-ray's budget
  std::string body =
      R"({"model":"claude-mock-1","max_tokens":16,"messages":[{"role":"user","content":[)";
  for (size_t i = 0; i < kBlocks; ++i)
    body += i ? R"(,{"type":"text","text":"x"})" : R"({"type":"text","text":"x"})";
  body += "]}]}";
  ZUVO_ASSERT_OK_AND_ASSIGN(auto res,
                            Call("POST", gw->Url("/v1/messages"), AnthropicHeader(), body));
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_TRUE(mock->WaitForRequests(1, milliseconds(2000)));
  EXPECT_TRUE(mock->Requests().back().body == body);
  EXPECT_EQ(sel.calls(), 0);
  ZUVO_ASSERT_OK_AND_ASSIGN(auto d, LoadDetail(*gw, res.header.Get("X-Zuvo-Request-Id")));
  json::Value rec = d.Root()["detail"];
  EXPECT_EQ(rec["stage_errors"]["xray"].Str(), "more than 100000 blocks: not read");
  EXPECT_EQ(rec["stage_errors"]["prune"].Str(), "more than 100000 blocks: not pruned");
  EXPECT_FALSE(rec["stages"]["prune"].Exists());
  EXPECT_EQ(rec["status"].NumberText(), "200");
}

}  // namespace
}  // namespace zuvo::testing
