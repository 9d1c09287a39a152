// Context pruning through the real binary: a long agent conversation in shadow and in enforce
// mode against a mock selector, the emergency prune of an overflowing request, a compaction
// request that is never pruned, and a conversation whose prompt text is kept nowhere when bodies
// are off.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/gzip.h"
#include "base/http/http_client.h"
#include "base/http/http_server.h"
#include "base/json/json.h"
#include "prune/testing.h"
#include "support/event_watcher.h"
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

// `top` and `sections`, when given, are members (each followed by a comma) of the document and of
// its sections.
std::string Config(const MockUpstream& mock, const MockSelector& sel, std::string_view mode,
                   std::string_view top = "", std::string_view sections = "") {
  return R"({"listen": "127.0.0.1:4777", "active_route": "mock", "default_openai_route": "oai",
  )" + std::string(top) +
         R"("passthrough_base_url": ")" + mock.base_url() + R"(",
  "selector": {"backend": "open-zuvo-local", "base_url": ")" +
         sel.url() + R"(", "model": "sel-1"},
  "sections": {"resilience": {"openrouter_catalog": false}, )" +
         std::string(sections) + R"(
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

// Every file under `dir` that holds `needle`, gzip files read unpacked.
std::vector<std::string> FilesHolding(const std::string& dir, std::string_view needle) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const std::string path = e.path().string();
    auto text = fs::ReadFile(path);
    EXPECT_TRUE(text) << path;
    if (!text) continue;
    if (path.ends_with(".gz")) {
      auto unpacked = gzip::Decompress(*text);
      EXPECT_TRUE(unpacked) << path;
      if (unpacked) text = std::move(*unpacked);
    }
    if (text->find(needle) != std::string::npos) found.push_back(path);
  }
  return found;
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

// A long conversation's report is made once the answer has gone; its record holds it whole.
TEST(PruneE2ETest, ALongConversationsRecordHoldsItsWholeReport) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  MockSelector sel({"t0", "t1"});
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK(gw->WriteConfig(Config(*mock, sel, "shadow")));
  ZUVO_ASSERT_OK(gw->Start());
  // Two system blocks, two tools, the request, three blocks a round and the last text.
  const int rounds = 120;
  const size_t blocks = 2 + 2 + 1 + 3 * rounds + 1;
  const std::string body = prune::testing::AgentBody(rounds, 300, 1000000, "claude-mock-1");
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call == 0 ? "an epoch" : "the next turn");
    ZUVO_ASSERT_OK_AND_ASSIGN(auto res,
                              Call("POST", gw->Url("/v1/messages"), AnthropicHeader(), body));
    ASSERT_EQ(res.status, 200) << res.body;
    ZUVO_ASSERT_OK_AND_ASSIGN(auto d, LoadDetail(*gw, res.header.Get("X-Zuvo-Request-Id")));
    json::Value detail = d.Root()["detail"];
    json::Value report = detail["stage_details"]["prune"];
    ASSERT_EQ(report["blocks"].size(), blocks) << report.Raw().substr(0, 500);
    EXPECT_EQ(report["blocks"][0]["kind"].Str(), "system");
    EXPECT_EQ(report["blocks"][blocks - 1]["kind"].Str(), "text");
    // The summary is the report's head.
    const std::string summary(detail["stages"]["prune"].Raw());
    EXPECT_TRUE(report.Raw().starts_with(summary.substr(0, summary.size() - 1))) << summary;
    EXPECT_EQ(report["blocks"][blocks - 1]["decision"].Str(), "keep");
  }
  EXPECT_EQ(sel.calls(), 1);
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

// Bodies turned off keep nothing of the prompt's text: no file under the home (record files,
// blobs, index lines, the pruning state and feedback, the record of the gateway's own selector
// call), no administration answer and no live event holds it, though the selector was asked
// with it; keys, kinds, names and sizes stay. Bodies kept, previews and the pruning report show
// the prompt as ever.
TEST(PruneE2ETest, BodiesOffKeepNoPromptTextAnywhere) {
  const std::string secret = "zq-secret-4f9d2";
  std::string body = prune::testing::AgentBody(3, 4000, 1000000, "claude-mock-1");
  auto put = [&](std::string_view from, const std::string& to) {
    const size_t at = body.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    body.replace(at, from.size(), to);
  };
  put("Fix the login bug in auth.go", "Fix the login bug, the token is " + secret);
  put("/src/f0.go", "/src/" + secret + ".go");                         // a tool call's input
  put("\"0 line 0 of output", "\"0 " + secret + " line 0 of output");  // a tool's result
  put("You are an agent.", "You are agent " + secret + ".");

  struct Case {
    const char* name;
    std::string top;       // members of the configuration
    std::string sections;  // and of its sections, beside prune's and the selector calls' log
    bool kept;             // prompt text is kept
  };
  const Case cases[] = {
      {"storage keeps no bodies", "", R"("storage": {"bodies": "none"},)", false},
      {"log_bodies off", R"("log_bodies": false,)", "", false},
      {"bodies kept", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
    MockSelector sel({"t0"});
    ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
    ZUVO_ASSERT_OK(gw->WriteConfig(Config(*mock, sel, "shadow", c.top,
                                          c.sections + R"("decisions": {"log_internal": true},)")));
    ZUVO_ASSERT_OK(gw->Start());
    EventWatcher events(gw->Url("/api/events"));
    ASSERT_EQ(events.status(), 200);

    ZUVO_ASSERT_OK_AND_ASSIGN(auto res,
                              Call("POST", gw->Url("/v1/messages"), AnthropicHeader(), body));
    ASSERT_EQ(res.status, 200) << res.body;
    const std::string id = res.header.Get("X-Zuvo-Request-Id");
    ASSERT_EQ(sel.calls(), 1);
    // The call's record and that of the selector call made for it.
    std::vector<std::string> ids;
    ASSERT_TRUE(Eventually([&] {
      auto list = Call("GET", gw->Url("/api/requests"));
      if (!list) return false;
      auto doc = json::Parse(list->body);
      if (!doc || doc->Root().size() != 2) return false;
      ids.clear();
      for (json::Value r : doc->Root().Items()) ids.push_back(std::string(r["id"].Str()));
      return true;
    }));
    ASSERT_TRUE(Eventually([&] { return events.seen().find(id) != std::string::npos; }));

    std::vector<std::pair<std::string, std::string>> answers;  // what was asked, the answer
    auto ask = [&](std::string_view method, const std::string& path, std::string_view with = "") {
      auto r = Call(method, gw->Url(path), {}, with);
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_LT(r->status, 300) << path << ": " << r->body;
      answers.emplace_back(std::string(method) + " " + path, r->body);
    };
    ask("GET", "/api/requests");
    for (const std::string& each : ids) ask("GET", "/api/requests/" + each);
    ask("POST", "/api/prune/feedback",
        R"({"request_id":")" + id + R"(","key":"t0","verdict":"should_keep"})");
    ask("GET", "/api/prune/feedback");
    ask("GET", "/api/prune/stats");
    ask("POST", "/api/prune/replay");
    ask("GET", "/api/insights");
    ask("GET", "/api/decisions");
    ask("GET", "/api/recall/events");
    answers.emplace_back("the live events", events.seen());

    ZUVO_ASSERT_OK_AND_ASSIGN(auto detail, Call("GET", gw->Url("/api/requests/" + id)));
    auto d = json::Parse(detail.body);
    ASSERT_TRUE(d) << detail.body;
    json::Value xray = d->Root()["xray"];
    ASSERT_TRUE(xray["blocks"].IsArray()) << detail.body.substr(0, 2000);
    json::Value report = d->Root()["stage_details"]["prune"];
    ASSERT_TRUE(report.IsObject()) << detail.body.substr(0, 2000);
    std::string first_text, t0_what;
    for (json::Value b : xray["blocks"].Items()) {
      EXPECT_FALSE(b["kind"].Str().empty());
      if (b["key"].Str() == "m0.b0") first_text = b["preview"].Str();
    }
    for (json::Value b : report["blocks"].Items()) {
      if (b["key"].Str() == "t0") t0_what = b["what"].Str();
    }
    gw->Stop();
    const std::vector<std::string> files = FilesHolding(gw->home(), secret);
    if (c.kept) {
      EXPECT_EQ(first_text, "Fix the login bug, the token is " + secret);
      EXPECT_THAT(report["goal"].Str(), HasSubstr(secret));
      EXPECT_EQ(t0_what, "tool_result of Read /src/" + secret + ".go");
      EXPECT_FALSE(files.empty());
      continue;
    }
    EXPECT_EQ(first_text, "");
    EXPECT_EQ(report["goal"].Str(), "");
    EXPECT_EQ(t0_what, "tool_result of Read");
    EXPECT_EQ(xray["tokens"].NumberText(), d->Root()["est_tokens"].NumberText());
    EXPECT_THAT(files, ::testing::IsEmpty());
    for (const auto& [asked, answer] : answers) {
      const size_t at = answer.find(secret);
      EXPECT_EQ(at, std::string::npos)
          << asked << " holds it: …" << answer.substr(at < 200 ? 0 : at - 200, 400) << "…";
    }
  }
}

}  // namespace
}  // namespace zuvo::testing
