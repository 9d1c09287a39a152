// Recall through the real binary: a conversation pruned in enforce mode, then its markers
// restored at /mcp, by hand in both protocol generations and with the official MCP TypeScript
// SDK (tests/e2e/mcp, installed by scripts/test from its lock file).
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/http/http_server.h"
#include "base/json/json.h"
#include "prune/testing.h"
#include "support/gateway_process.h"
#include "support/mock_upstream.h"
#include "support/result_assertions.h"

extern char** environ;

namespace zuvo::testing {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A Quillmark backend on 127.0.0.1 that drops the questions named in `drop`.
class DropSelector {
 public:
  explicit DropSelector(std::set<std::string> drop) : drop_(std::move(drop)) {
    auto s = http::Server::Listen(
        "127.0.0.1:0", [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); });
    EXPECT_TRUE(s) << s.error().message;
    if (s) {
      server_ = std::move(*s);
      server_->Start();
    }
  }
  ~DropSelector() {
    if (server_) server_->Close();
  }
  std::string url() const { return "http://" + server_->Addr(); }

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
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(R"({"model":"sel","answers":{)" + answers + "}}");
  }
  std::set<std::string> drop_;
  std::unique_ptr<http::Server> server_;
};

std::string Config(const MockUpstream& mock, const DropSelector& sel, bool require_keys = false) {
  return fmt::format(
      R"({{"listen": "127.0.0.1:4777", "active_route": "mock", "require_keys": {},
  "selector": {{"backend": "open-zuvo-local", "base_url": "{}", "model": "sel-1"}},
  "sections": {{"resilience": {{"openrouter_catalog": false}},
    "prune": {{"mode": "enforce", "floor_tokens": 1000, "epoch_tokens": 100000,
               "keep_last_n_turns": 1, "min_block_tokens": 50}}}},
  "routes": {{"mock": {{"kind": "anthropic", "auth": "passthrough", "base_url": "{}"}}}}}})",
      require_keys, sel.url(), mock.base_url());
}

http::Header JSONHeader() {
  http::Header h;
  h.Set("Content-Type", "application/json");
  h.Set("Accept", "application/json, text/event-stream");
  return h;
}

// The first omission marker in `text`.
std::string FirstMarker(const std::string& text) {
  size_t at = text.find("[zuvo: ~");
  if (at == std::string::npos) return "";
  size_t end = text.find(']', at);
  return end == std::string::npos ? "" : text.substr(at, end - at + 1);
}

struct Pruned {
  std::string req;     // the request whose logged body holds the originals
  std::string marker;  // the marker of tool result t0
};

// One agent request in enforce mode; the mock upstream sees markers in place of t0..t2.
Result<Pruned> PruneConversation(GatewayProcess& gw, MockUpstream& mock,
                                 const std::string& gateway_key = "") {
  const std::string body = prune::testing::AgentBody(6, 4000, 1000000, "claude-mock-1");
  http::Header h;
  h.Set("Content-Type", "application/json");
  h.Set("X-Api-Key", "sk-ant-client");
  h.Set("Anthropic-Version", "2023-06-01");
  h.Set("X-Claude-Code-Session-Id", "sess-recall");
  if (!gateway_key.empty()) h.Set("X-Zuvo-Key", gateway_key);
  ZUVO_ASSIGN_OR_RETURN(auto res, Call("POST", gw.Url("/v1/messages"), h, body));
  if (res.status != 200) return Fail(Code::kUnknown, "proxy answered " + res.body);
  if (!mock.WaitForRequests(1, milliseconds(3000))) return Fail(Code::kTimeout, "no upstream call");
  Pruned p;
  p.req = res.header.Get("X-Zuvo-Request-Id");
  auto sent = json::Parse(mock.Requests().back().body);
  if (!sent) return Fail(sent.error());
  // The tool result of t0 is message 2's first block.
  p.marker = FirstMarker(
      std::string(sent->Root()["messages"][2]["content"][0]["content"][0]["text"].Str()));
  if (p.marker.empty()) return Fail(Code::kNotFound, "no marker upstream");
  return p;
}

Result<json::Document> PostMCP(GatewayProcess& gw, const std::string& body,
                               http::Header h = JSONHeader(), int* status = nullptr,
                               http::Header* answer_header = nullptr) {
  ZUVO_ASSIGN_OR_RETURN(auto res, Call("POST", gw.Url("/mcp"), h, body));
  if (status) *status = res.status;
  if (answer_header) *answer_header = res.header;
  return json::Parse(res.body);
}

TEST(RecallE2ETest, MarkersOfAPrunedRequestAreRestoredAtMCP) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  DropSelector sel({"t0", "t1", "t2"});
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK(gw->WriteConfig(Config(*mock, sel)));
  ZUVO_ASSERT_OK(gw->Start());
  ZUVO_ASSERT_OK_AND_ASSIGN(Pruned p, PruneConversation(*gw, *mock));
  EXPECT_THAT(p.marker, HasSubstr("key t0 \u00b7 req " + p.req));

  // The session generation: initialize, then the tool call with the marker.
  int status = 0;
  http::Header answer;
  ZUVO_ASSERT_OK_AND_ASSIGN(
      auto init,
      PostMCP(*gw,
              R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{)"
              R"("protocolVersion":"2025-06-18","clientInfo":{"name":"hand","version":"0"}}})",
              JSONHeader(), &status, &answer));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(init.Root()["result"]["protocolVersion"].Str(), "2025-06-18");
  const std::string sid = answer.Get("Mcp-Session-Id");
  ASSERT_EQ(sid.size(), 32u);
  http::Header with_session = JSONHeader();
  with_session.Set("Mcp-Session-Id", sid);
  with_session.Set("MCP-Protocol-Version", "2025-06-18");
  std::string call_body;
  json::Writer jw(&call_body);
  jw.BeginObject();
  jw.Key("jsonrpc");
  jw.String("2.0");
  jw.Key("id");
  jw.Int(2);
  jw.Key("method");
  jw.String("tools/call");
  jw.Key("params");
  jw.BeginObject();
  jw.Key("name");
  jw.String("zuvo_recall");
  jw.Key("arguments");
  jw.BeginObject();
  jw.Key("marker");
  jw.String(p.marker);
  jw.EndObject();
  jw.EndObject();
  jw.EndObject();
  ZUVO_ASSERT_OK_AND_ASSIGN(auto hit, PostMCP(*gw, call_body, with_session, &status));
  EXPECT_EQ(status, 200);
  json::Value result = hit.Root()["result"];
  EXPECT_FALSE(result["isError"].Bool()) << hit.Root().Raw();
  const std::string text(result["content"][0]["text"].Str());
  EXPECT_THAT(text, StartsWith("[zuvo recall \u00b7 key t0 \u00b7 req " + p.req +
                               " \u00b7 m2.b0 \u00b7 t0 \u00b7 Read \u00b7 "));
  EXPECT_THAT(text, HasSubstr("]\n0 line 0 of output <tag> & more text\nline 1 of output"));

  // The older generation's batches (2025-03-26), without a session.
  http::Header old = JSONHeader();
  old.Set("MCP-Protocol-Version", "2025-03-26");
  ZUVO_ASSERT_OK_AND_ASSIGN(
      auto batch,
      PostMCP(*gw,
              "[" + call_body + R"(,{"jsonrpc":"2.0","method":"notifications/initialized"},)" +
                  R"({"jsonrpc":"2.0","id":"l","method":"tools/list"}])",
              old, &status));
  EXPECT_EQ(status, 200);
  ASSERT_EQ(batch.Root().size(), 2u);
  EXPECT_FALSE(batch.Root()[0]["result"]["isError"].Bool());
  EXPECT_EQ(batch.Root()[1]["result"]["tools"][0]["name"].Str(), "zuvo_recall");

  // The stateless generation (2026-07-28): version, method and name in headers.
  http::Header stateless = JSONHeader();
  stateless.Set("MCP-Protocol-Version", "2026-07-28");
  stateless.Set("Mcp-Method", "tools/call");
  stateless.Set("Mcp-Name", "=?base64?" + crypto::Base64Encode("zuvo_recall") + "?=");
  const std::string modern = fmt::format(
      R"({{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{{"name":"zuvo_recall",)"
      R"("arguments":{{"key":"t1","req":"{}"}},"_meta":{{"io.modelcontextprotocol/protocolVersion")"
      R"(:"2026-07-28",)"
      R"("io.modelcontextprotocol/clientCapabilities":{{}}}}}}}})",
      p.req);
  ZUVO_ASSERT_OK_AND_ASSIGN(auto m, PostMCP(*gw, modern, stateless, &status));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(m.Root()["result"]["resultType"].Str(), "complete");
  EXPECT_THAT(std::string(m.Root()["result"]["content"][0]["text"].Str()),
              HasSubstr("1 line 0 of output"));

  // Every attempt is in the event log; the pruner sees the recalls on the next pass.
  ZUVO_ASSERT_OK_AND_ASSIGN(auto stats, Call("GET", gw->Url("/api/recall/stats")));
  auto st = json::Parse(stats.body);
  ASSERT_TRUE(st) << stats.body;
  EXPECT_EQ(st->Root()["ok"].NumberText(), "3");
  EXPECT_TRUE(fs::Exists(gw->home() + "/recall/events.jsonl"));

  // A page of another site may not use the endpoint.
  http::Header foreign = JSONHeader();
  foreign.Set("Origin", "http://evil.example");
  ZUVO_ASSERT_OK_AND_ASSIGN(auto refused, Call("POST", gw->Url("/mcp"), foreign, call_body));
  EXPECT_EQ(refused.status, 403);
}

// Runs `keys create <name>` in the gateway's home and gives the secret.
Result<std::string> CreateKey(GatewayProcess& gw, const std::string& name) {
  ZUVO_ASSIGN_OR_RETURN(RunResult r, gw.Run({"keys", "create", name}));
  const std::string marker = "\n\n  ";
  size_t at = r.out.find(marker);
  if (r.status.code != 0 || at == std::string::npos) {
    return Fail(Error{Code::kUnknown, "keys create: " + r.out + r.err});
  }
  std::string secret = r.out.substr(at + marker.size());
  while (!secret.empty() && secret.back() == '\n') secret.pop_back();
  return secret;
}

// A batch of cheap calls cannot multiply into a huge answer, and no id makes the answer
// invalid JSON.
TEST(RecallE2ETest, MCPBatchesAreCappedAndIdsStayValidJSON) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK(gw->Start());
  auto batchOf = [](int n) {
    std::string body = "[";
    for (int i = 0; i < n; ++i) {
      body += fmt::format(R"({}{{"jsonrpc":"2.0","id":{},"method":"tools/list"}})",
                          i > 0 ? "," : "", i);
    }
    return body + "]";
  };
  ZUVO_ASSERT_OK_AND_ASSIGN(auto big, Call("POST", gw->Url("/mcp"), JSONHeader(), batchOf(10000)));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body,
            R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"batch too large: at most )"
            R"(100 messages"}})"
            "\n");
  int status = 0;
  ZUVO_ASSERT_OK_AND_ASSIGN(auto full, PostMCP(*gw, batchOf(100), JSONHeader(), &status));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(full.Root().size(), 100u);

  ZUVO_ASSERT_OK_AND_ASSIGN(auto bad_id,
                            Call("POST", gw->Url("/mcp"), JSONHeader(),
                                 "{\"jsonrpc\":\"2.0\",\"id\":\"\xff\xfe\",\"method\":\"ping\"}"));
  EXPECT_EQ(bad_id.status, 400);
  ZUVO_ASSERT_OK_AND_ASSIGN(auto answer, json::Parse(bad_id.body));
  EXPECT_FALSE(answer.Root()["id"].Exists());
  EXPECT_EQ(answer.Root()["error"]["code"].NumberText(), "-32600");
  EXPECT_TRUE(gw->running());
}

TEST(RecallE2ETest, OnlyTheKeyThatMadeARequestRecallsIt) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  DropSelector sel({"t0", "t1", "t2"});
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK(gw->WriteConfig(Config(*mock, sel, /*require_keys=*/true)));
  ZUVO_ASSERT_OK_AND_ASSIGN(std::string a, CreateKey(*gw, "agent-a"));
  ZUVO_ASSERT_OK_AND_ASSIGN(std::string b, CreateKey(*gw, "agent-b"));
  ZUVO_ASSERT_OK(gw->Start());
  ZUVO_ASSERT_OK_AND_ASSIGN(Pruned p, PruneConversation(*gw, *mock, a));
  const std::string body = fmt::format(
      R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"zuvo_recall",)"
      R"("arguments":{{"key":"t0","req":"{}"}}}}}})",
      p.req);
  int status = 0;
  ZUVO_ASSERT_OK_AND_ASSIGN(auto none, Call("POST", gw->Url("/mcp"), JSONHeader(), body));
  EXPECT_EQ(none.status, 401);  // keys are required on /mcp as on every proxy path
  http::Header hb = JSONHeader();
  hb.Set("X-Zuvo-Key", b);
  ZUVO_ASSERT_OK_AND_ASSIGN(auto other, PostMCP(*gw, body, hb, &status));
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(other.Root()["result"]["isError"].Bool());
  EXPECT_THAT(std::string(other.Root()["result"]["content"][0]["text"].Str()),
              StartsWith("The gateway has no request with id"));
  http::Header ha = JSONHeader();
  ha.Set("Authorization", "Bearer " + a);
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mine, PostMCP(*gw, body, ha, &status));
  EXPECT_FALSE(mine.Root()["result"]["isError"].Bool()) << mine.Root().Raw();
}

// Runs argv (no shell) and gives its exit status and stdout; stderr goes to *err.
int RunProgram(const std::vector<std::string>& argv, std::string* out, std::string* err) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
  posix_spawn_file_actions_addclose(&fa, err_pipe[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return -1;
  }
  // Small outputs: read stderr after stdout ends.
  char buf[4096];
  for (ssize_t n; (n = read(out_pipe[0], buf, sizeof(buf))) > 0;) out->append(buf, n);
  for (ssize_t n; (n = read(err_pipe[0], buf, sizeof(buf))) > 0;) err->append(buf, n);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

TEST(RecallE2ETest, TheMCPTypeScriptSDKRestoresAMarker) {
  const std::string dir = fs::Join(ZUVO_SOURCE_DIR, "tests/e2e/mcp");
  if (!fs::Exists(fs::Join(dir, "node_modules/@modelcontextprotocol/sdk/package.json"))) {
    GTEST_SKIP() << "the MCP SDK is not installed in tests/e2e/mcp/node_modules (scripts/test "
                    "runs npm ci there; it needs node, npm and the npm registry)";
  }
  std::string probe_out, probe_err;
  if (RunProgram({"node", "--version"}, &probe_out, &probe_err) != 0) {
    GTEST_SKIP() << "node is not installed, so the MCP SDK cannot run";
  }
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  DropSelector sel({"t0", "t1", "t2"});
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK(gw->WriteConfig(Config(*mock, sel)));
  ZUVO_ASSERT_OK(gw->Start());
  ZUVO_ASSERT_OK_AND_ASSIGN(Pruned p, PruneConversation(*gw, *mock));

  std::string out, err;
  int rc = RunProgram({"timeout", "60", "node", fs::Join(dir, "recall.mjs"), gw->Url("/mcp"),
                       p.marker, "20200101T000000-00000000000000ff"},
                      &out, &err);
  ASSERT_EQ(rc, 0) << "stdout: " << out << "\nstderr: " << err << "\ngateway: " << gw->Stderr();
  auto doc = json::Parse(out);
  ASSERT_TRUE(doc) << out;
  json::Value r = doc->Root();
  EXPECT_EQ(r["server"]["name"].Str(), "zuvo-gateway");
  EXPECT_EQ(r["server"]["version"].Str(), "v0.1.0");
  EXPECT_EQ(r["session"].Str().size(), 32u);
  EXPECT_THAT(std::string(r["instructions"].Str()), HasSubstr("call zuvo_recall"));
  ASSERT_EQ(r["tools"].size(), 1u);
  EXPECT_EQ(r["tools"][0].Str(), "zuvo_recall");
  EXPECT_TRUE(r["readOnly"].Bool());
  EXPECT_FALSE(r["recall"]["isError"].Bool()) << out;
  EXPECT_THAT(std::string(r["recall"]["text"].Str()),
              StartsWith("[zuvo recall \u00b7 key t0 \u00b7 req " + p.req));
  EXPECT_THAT(std::string(r["recall"]["text"].Str()), HasSubstr("\n0 line 0 of output <tag>"));
  EXPECT_TRUE(r["unknown"]["isError"].Bool());
  EXPECT_THAT(
      std::string(r["unknown"]["text"].Str()),
      StartsWith("The gateway has no request with id \"20200101T000000-00000000000000ff\""));
  EXPECT_TRUE(r["ended"].Bool());

  // The SDK's client name reached the event log.
  ZUVO_ASSERT_OK_AND_ASSIGN(auto events, Call("GET", gw->Url("/api/recall/events")));
  EXPECT_THAT(events.body, HasSubstr(R"("client":"zuvo-e2e 1.2.3")"));
}

}  // namespace
}  // namespace zuvo::testing
