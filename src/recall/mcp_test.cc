/*
 * Sends requests to the MCP endpoint through a mux and checks status, headers and body of what
 * comes back. The fixture logs one request owned by key-a, and the recall calls try to read it
 * back. Tests cover the session generation, the stateless one, batches, the transport checks and
 * the limits on sessions. Each test gets its own server and a clock it can move by hand, so expiry
 * and eviction are tested without waiting.
 */
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/http/http_testing.h"
#include "base/json/json.h"
#include "config/config.h"
#include "keys/keys.h"
#include "recall/recall.h"
#include "recall/testing.h"

namespace zuvo::recall {
namespace {

using testing::kReq1;

// Holds one recorded response. root() parses the body on first use and keeps the document in doc,
// so values taken from it should not be used after the Answer is gone. A body that is not JSON
// gives an empty document, and lookups then fail as ordinary expectations.
struct Answer {
  int status = 0;
  http::Header header;
  std::string body;
  json::Value root() {
    if (!doc) doc = json::Parse(body).value_or(json::Document());
    return doc->Root();
  }
  std::optional<json::Document> doc;
};

class MCPTest : public testing::LogFixture {
 protected:
  // Logs one request as kReq1 under key-a. Its only text, "hello there", is what key m0.b0 refers
  // to in the recall calls of the tests.
  MCPTest() {
    cfg_ = std::move(*config::Load(home_));
    rs_ = Server::New(*cfg_, *st_, Options{.dir = home_, .clock = &clock_});
    rs_->Register(mux_);
    save(kReq1, R"({"messages":[{"role":"user","content":"hello there"}]})", "", "key-a");
  }
  // Goes through the mux, so the route registered by the server is exercised too. Headers are
  // added, not set, which keeps repeated values, and a null ctx leaves the request's own context
  // in place.
  Answer post(std::string body, http::Header h = {}, std::string_view method = "POST",
              ContextPtr ctx = nullptr) {
    http::RecordingWriter w;
    auto r = http::MakeRequest(method, "/mcp", std::move(body));
    for (const auto& [k, vs] : h.entries()) {
      for (const auto& v : vs) r.header.Add(k, v);
    }
    if (ctx) r.ctx = ctx;
    mux_.ServeHTTP(w, r);
    return Answer{w.status(), w.written_header(), w.body(), std::nullopt};
  }
  static http::Header hdr(std::initializer_list<std::pair<std::string, std::string>> kv) {
    http::Header h;
    for (const auto& [k, v] : kv) h.Add(k, v);
    return h;
  }
  // Opens a session as client "t" version "1" and returns its id. It uses EXPECT because ASSERT
  // returns without a value and so works only in void functions.
  std::string initialize(std::string_view version = "2025-11-25") {
    auto a = post(fmt::format(
        R"({{"jsonrpc":"2.0","id":1,"method":"initialize","params":{{"protocolVersion":"{}",)"
        R"("clientInfo":{{"name":"t","version":"1"}}}}}})",
        version));
    EXPECT_EQ(a.status, 200) << a.body;
    return a.header.Get("Mcp-Session-Id");
  }

  // Members are destroyed in reverse order: the mux goes before the server, and the server before
  // the configuration it was built from.
  std::unique_ptr<config::Store> cfg_;
  std::shared_ptr<Server> rs_;
  http::Mux mux_;
};

TEST_F(MCPTest, InitializeListAndCall) {
  // "2024-11-05" is not a session version, so the server must offer its newest one instead of
  // failing.
  auto a = post(R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{)"
                R"("protocolVersion":"2024-11-05"}})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(a.root()["result"]["protocolVersion"].Str(), "2025-11-25");
  EXPECT_EQ(a.root()["id"].Str(), "a");
  // The session id is 16 random bytes written as 32 hex digits.
  EXPECT_EQ(a.header.Get("Mcp-Session-Id").size(), 32u);
  // The first 52 characters show two things at once: the id comes before the result, and
  // capabilities leads the result although the server's template starts with protocolVersion.
  EXPECT_EQ(a.body.substr(0, 52), R"({"jsonrpc":"2.0","id":"a","result":{"capabilities":{)");
  EXPECT_EQ(a.root()["result"]["serverInfo"]["name"].Str(), "zuvo-gateway");

  // An older version that is still listed is echoed back as requested.
  auto old = post(R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{)"
                  R"("protocolVersion":"2025-03-26"}})");
  EXPECT_EQ(old.root()["result"]["protocolVersion"].Str(), "2025-03-26");

  const std::string sid = initialize();
  auto list = post(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})",
                   hdr({{"Mcp-Session-Id", sid}, {"MCP-Protocol-Version", "2025-11-25"}}));
  ASSERT_EQ(list.status, 200) << list.body;
  json::Value t = list.root()["result"]["tools"][0];
  EXPECT_EQ(t["name"].Str(), "zuvo_recall");
  EXPECT_TRUE(t["annotations"]["readOnlyHint"].Bool());
  EXPECT_FALSE(t["inputSchema"]["additionalProperties"].Bool());
  // The keys of nested objects must be in byte order too, so annotations opens the tool and
  // destructiveHint opens annotations.
  EXPECT_NE(list.body.find(R"({"annotations":{"destructiveHint":false,"idempotentHint":true,)"),
            std::string::npos);

  // A negative integer is a valid id and must come back as the number -7, not as a string.
  auto ok =
      post(fmt::format(
               R"({{"jsonrpc":"2.0","id":-7,"method":"tools/call","params":{{"name":"zuvo_recall",)"
               R"("arguments":{{"key":"m0.b0","req":"{}"}}}}}})",
               kReq1),
           hdr({{"Mcp-Session-Id", sid}}));
  EXPECT_EQ(ok.root()["id"].NumberText(), "-7");
  EXPECT_FALSE(ok.root()["result"]["isError"].Bool()) << ok.body;
  EXPECT_NE(ok.root()["result"]["content"][0]["text"].Str().find("hello there"), std::string::npos);
  // This call names no client itself; "t 1" was stored with the session by initialize.
  EXPECT_EQ(rs_->events()->Recent(1)[0].client, "t 1");

  // Sent without a session header, which this generation allows. Missing arguments reach the
  // recall and fail there, so the failure is a tool result with isError.
  auto noargs =
      post(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"zuvo_recall"}})");
  EXPECT_EQ(noargs.status, 200);
  EXPECT_TRUE(noargs.root()["result"]["isError"].Bool());
  // Here the key has the wrong type, so the call stops before the recall and the answer is a
  // JSON-RPC error instead of a tool result.
  auto badargs =
      post(R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"zuvo_recall",)"
           R"("arguments":{"key":1}}})");
  EXPECT_EQ(badargs.root()["error"]["code"].NumberText(), "-32602");
  auto unknown =
      post(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"other"}})");
  EXPECT_EQ(unknown.root()["error"]["message"].Str(), "Unknown tool: other");
  auto nomethod = post(R"({"jsonrpc":"2.0","id":8,"method":"foo/bar"})");
  EXPECT_EQ(nomethod.status, 200);
  EXPECT_EQ(nomethod.root()["error"]["code"].NumberText(), "-32601");
}

// The same body is sent under two identities, so only the context can make the difference. The
// refusal for key-b reads as if the request did not exist, while key-a, which owns it, gets the
// content.
TEST_F(MCPTest, CallerKeyComesFromTheContext) {
  const std::string body = fmt::format(
      R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"zuvo_recall",)"
      R"("arguments":{{"key":"m0.b0","req":"{}"}}}}}})",
      kReq1);
  keys::Identity b;
  b.id = "key-b";
  auto other = post(body, {}, "POST", keys::WithIdentity(Context::Background(), b));
  EXPECT_TRUE(other.root()["result"]["isError"].Bool());
  EXPECT_NE(other.root()["result"]["content"][0]["text"].Str().find("has no request"),
            std::string::npos);
  keys::Identity a;
  a.id = "key-a";
  auto mine = post(body, {}, "POST", keys::WithIdentity(Context::Background(), a));
  EXPECT_FALSE(mine.root()["result"]["isError"].Bool());
}

// Bodies are compared as exact text, which pins the order of members and whether the id is echoed.
// A malformed id must be absent from the answer, while a valid one appears even if the message
// fails for another reason, as in "wrong version" with id 3.
TEST_F(MCPTest, MessageChecks) {
  struct Case {
    std::string name, body;
    int status;
    std::string want;  // exact body, or "" for an empty one
  } cases[] = {
      {"null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: id must be a string )"
       R"(or an integer"}})"},
      {"fraction id", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: id must be a string )"
       R"(or an integer"}})"},
      {"wrong version", R"({"jsonrpc":"1.0","id":3,"method":"ping"})", 400,
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid Request: jsonrpc must )"
       R"(be \"2.0\""}})"},
      {"no method", R"({"jsonrpc":"2.0","id":3})", 400,
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid Request: )"
       R"(no method"}})"},
      {"client response", R"({"jsonrpc":"2.0","id":3,"result":{}})", 202, ""},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {"params not an object", R"({"jsonrpc":"2.0","id":4,"method":"ping","params":[1]})", 400,
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Invalid params: params must )"
       R"(be an object"}})"},
      {"ping", R"({"jsonrpc":"2.0","id":"x","method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":"x","result":{}})"},
      {"parse error", R"({"jsonrpc":)", 400, ""},
      // Echoed as it came, the id would make the answer invalid JSON.
      {"id not UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":\"a\xff\xfe\",\"method\":\"ping\"}", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: id must be a string )"
       R"(or an integer"}})"},
      {"id not UTF-8, wrong version", "{\"jsonrpc\":\"1.0\",\"id\":\"\xc3\",\"method\":\"ping\"}",
       400,
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: jsonrpc must )"
       R"(be \"2.0\""}})"},
      {"escaped id", R"({"jsonrpc":"2.0","id":"\u00e9\ud800","method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":"\u00e9\ud800","result":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = post(c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    // The text after the prefix comes from the parser, so only the code and the 13 characters of
    // "Parse error: " are compared.
    if (c.name == "parse error") {
      EXPECT_EQ(a.root()["error"]["code"].NumberText(), "-32700");
      EXPECT_EQ(a.root()["error"]["message"].Str().substr(0, 13), "Parse error: ");
      continue;
    }
    // writeReply ends each body with a newline, but a reply without a response must be completely
    // empty.
    EXPECT_EQ(a.body, c.want.empty() ? "" : c.want + "\n");
  }
}

// Uses one valid ping throughout, so a refusal can come only from the header, origin or method
// under test.
TEST_F(MCPTest, TransportChecks) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  EXPECT_EQ(post(ping).status, 200);  // no Content-Type, no Accept
  EXPECT_EQ(post(ping, hdr({{"Accept", "text/event-stream"}})).status, 406);
  // A list with one acceptable entry is enough, and its q parameter must not get in the way.
  EXPECT_EQ(post(ping, hdr({{"Accept", "text/event-stream, application/json;q=0.9"}})).status, 200);
  EXPECT_EQ(post(ping, hdr({{"Content-Type", "text/plain"}})).status, 415);
  EXPECT_EQ(post(ping, hdr({{"Content-Type", "Application/JSON; charset=utf-8"}})).status, 200);
  // One byte over the limit. The body is only spaces, so if the limit did not apply it would fail
  // as a parse error with 400, not 413.
  EXPECT_EQ(post(std::string(kMCPBodyLimit + 1, ' ')).status, 413);
  // Ports do not matter, but scheme and host do. The host is compared exactly, so LOCALHOST in
  // capitals is refused, and a private network address is not loopback.
  for (auto [origin, status] :
       std::initializer_list<std::pair<std::string_view, int>>{{"http://localhost:5173", 200},
                                                               {"https://127.0.0.1", 200},
                                                               {"http://[::1]:3000", 200},
                                                               {"http://LOCALHOST:5173", 403},
                                                               {"http://192.168.1.2", 403},
                                                               {"http://evil.example", 403},
                                                               {"ftp://localhost", 403}}) {
    SCOPED_TRACE(origin);
    auto a = post(ping, hdr({{"Origin", std::string(origin)}}));
    EXPECT_EQ(a.status, status);
    if (status == 403) {
      // The ping has id 1, yet the answer carries none, because the origin is checked before the
      // body is read.
      EXPECT_EQ(a.body,
                R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Origin not allowed: the MCP )"
                R"(endpoint only accepts local origins"}})"
                "\n");
    }
  }
  auto get = post("", {}, "GET");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.header.Get("Allow"), "POST, DELETE");
  EXPECT_EQ(get.body, "the MCP endpoint only accepts POST\n");
  // Without a session id there is nothing to end, so Allow drops DELETE from its list.
  auto del = post("", {}, "DELETE");
  EXPECT_EQ(del.status, 405);
  EXPECT_EQ(del.header.Get("Allow"), "POST");
  EXPECT_EQ(post("", hdr({{"Mcp-Session-Id", "nope"}}), "DELETE").status, 404);
  const std::string sid = initialize();
  EXPECT_EQ(post("", hdr({{"Mcp-Session-Id", sid}}), "DELETE").status, 204);
  // After the DELETE the id must be unknown to requests and notifications alike. The request gets
  // an error telling it to initialize again; for the notification below only the 404 is checked.
  auto gone = post(ping, hdr({{"Mcp-Session-Id", sid}}));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.root()["error"]["message"].Str(),
            "Unknown or expired session: send initialize again");
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","method":"notifications/x"})", hdr({{"Mcp-Session-Id", sid}}))
                .status,
            404);
}

TEST_F(MCPTest, Batches) {
  // Two messages go in and one answer comes out, because the notification yields no entry.
  auto a = post(R"([{"jsonrpc":"2.0","id":1,"method":"tools/list"},{"jsonrpc":"2.0",)"
                R"("method":"notifications/initialized"}])");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.root().size(), 1u);
  // With nothing to answer, the batch gets a bare 202.
  EXPECT_EQ(post(R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])").status, 202);
  auto refused = post(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
                      hdr({{"MCP-Protocol-Version", "2025-06-18"}}));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.root()["error"]["message"].Str(),
            "JSON-RPC batches are not allowed in protocol version 2025-06-18");
  EXPECT_EQ(post("[]").root()["error"]["message"].Str(), "empty batch");
  // The batch itself is accepted for this version; only its initialize entry is refused, as an
  // error inside the array.
  auto init = post(R"([{"jsonrpc":"2.0","id":9,"method":"initialize"}])",
                   hdr({{"MCP-Protocol-Version", "2025-03-26"}}));
  EXPECT_EQ(init.root()[0]["error"]["message"].Str(), "initialize must not be part of a batch");

  // Builds an array of n tools/list requests with ids 0 to n - 1.
  auto batchOf = [](size_t n) {
    std::string body = "[";
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) body += ",";
      body += fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/list"}})", i);
    }
    return body + "]";
  };
  // Tests both sides of the limit: exactly kMaxBatchMessages are all answered, and one more
  // refuses the whole batch.
  auto full = post(batchOf(kMaxBatchMessages));
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.root().size(), kMaxBatchMessages);
  auto over = post(batchOf(kMaxBatchMessages + 1));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"batch too large: at )"
                       R"(most 100 messages"}})"
                       "\n");
  // Far past the limit the answer is still 400 and not 413, so it is the message count that stops
  // it and not the body size.
  EXPECT_EQ(post(batchOf(10000)).status, 400);
}

TEST_F(MCPTest, SessionVersionHeaders) {
  // The header names the stateless version but the body has no _meta, so the request takes the
  // session path and is told which members it lacks.
  auto stateless = post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                        hdr({{"MCP-Protocol-Version", "2026-07-28"}}));
  EXPECT_EQ(stateless.status, 400);
  EXPECT_EQ(stateless.root()["error"]["code"].NumberText(), "-32602");
  // An unknown version in the header gets the unsupported-version code. Its data lists the
  // stateless version first and then the session versions, newest first.
  auto future = post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                     hdr({{"MCP-Protocol-Version", "2099-01-01"}}));
  EXPECT_EQ(future.root()["error"]["code"].NumberText(), "-32022");
  EXPECT_EQ(future.root()["error"]["data"].Raw(),
            R"({"supported":["2026-07-28","2025-11-25","2025-06-18","2025-03-26"],)"
            R"("requested":"2099-01-01"})");
}

TEST_F(MCPTest, StatelessProtocol) {
  // extra is placed directly before "_meta" inside params, so it must be empty or end with a
  // comma, as args below does.
  auto body = [](std::string_view method, std::string extra = "") {
    return fmt::format(
        R"({{"jsonrpc":"2.0","id":1,"method":"{}","params":{{{}"_meta":{{)"
        R"("io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientC)"
        R"(apabilities":{{}},"io.modelcontextprotocol/clientInfo":{{"name":"agent",)"
        R"("version":"9"}}}}}}}})",
        method, extra);
  };
  // Builds the headers a stateless request needs to match its body. Mcp-Name is left out when no
  // name is given, which the "missing name" case relies on.
  auto h = [](std::string_view method, std::string name = "") {
    http::Header hh;
    hh.Set("MCP-Protocol-Version", "2026-07-28");
    hh.Set("Mcp-Method", method);
    if (!name.empty()) hh.Set("Mcp-Name", name);
    return hh;
  };
  auto disc = post(body("server/discover"), h("server/discover"));
  ASSERT_EQ(disc.status, 200) << disc.body;
  EXPECT_EQ(disc.root()["result"]["resultType"].Str(), "complete");
  EXPECT_EQ(disc.root()["result"]["ttlMs"].NumberText(), "300000");
  EXPECT_EQ(disc.root()["result"]["_meta"]["io.modelcontextprotocol/serverInfo"]["title"].Str(),
            "ZUVO Gateway");

  auto list = post(body("tools/list"), h("tools/list"));
  EXPECT_EQ(list.root()["result"]["tools"][0]["name"].Str(), "zuvo_recall");
  EXPECT_EQ(list.root()["result"]["cacheScope"].Str(), "public");

  const std::string args =
      fmt::format(R"("name":"zuvo_recall","arguments":{{"key":"m0.b0","req":"{}"}},)", kReq1);
  // Sends the tool name base64-encoded in the header, which must still match the plain name in the
  // body.
  auto call = post(body("tools/call", args),
                   h("tools/call", "=?base64?" + crypto::Base64Encode("zuvo_recall") + "?="));
  ASSERT_EQ(call.status, 200) << call.body;
  EXPECT_FALSE(call.root()["result"]["isError"].Bool());
  EXPECT_EQ(call.root()["result"]["resultType"].Str(), "complete");
  // No session exists here, so the client name must come from clientInfo in _meta.
  EXPECT_EQ(rs_->events()->Recent(1)[0].client, "agent 9");

  // Each case departs from a valid request at one point, and the message shows which check caught
  // it. "ping is unknown here" passes every header check and gets 404, because ping belongs to the
  // session generation only.
  struct Case {
    std::string name;
    http::Header header;
    std::string method;
    int status;
    std::string message;
  } cases[] = {
      {"no version header", http::Header(), "ping", 400,
       "Header mismatch: missing MCP-Protocol-Version header"},
      {"no method header", hdr({{"MCP-Protocol-Version", "2026-07-28"}}), "ping", 400,
       "Header mismatch: missing Mcp-Method header"},
      {"other method header", h("tools/list"), "ping", 400,
       "Header mismatch: Mcp-Method header value 'tools/list' does not match body value 'ping'"},
      {"ping is unknown here", h("ping"), "ping", 404, "Method not found: ping"},
      {"missing name", h("tools/call"), "tools/call", 400,
       "Header mismatch: missing or malformed Mcp-Name header"},
      {"malformed name", h("tools/call", "=?base64?@@@?="), "tools/call", 400,
       "Header mismatch: missing or malformed Mcp-Name header"},
      {"other name", h("tools/call", "other"), "tools/call", 400,
       "Header mismatch: Mcp-Name header value 'other' does not match body value 'zuvo_recall'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = post(body(c.method, c.method == "tools/call" ? args : ""), c.header);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.root()["error"]["message"].Str(), c.message);
  }
  // Version and headers agree, so the missing clientCapabilities member is the only thing left to
  // refuse.
  auto nocaps = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{)"
                     R"("io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
                     h("tools/list"));
  EXPECT_EQ(nocaps.root()["error"]["message"].Str(),
            "Invalid params: _meta is missing io.modelcontextprotocol/clientCapabilities");
  // The name in the header matches the body, so the request gets past the header checks and then
  // ends as an unknown method.
  auto prompts = post(body("prompts/get", R"("name":"p",)"), h("prompts/get", "p"));
  EXPECT_EQ(prompts.status, 404);
}

// Fills the session table to its limit and checks that one more session pushes out the one used
// longest ago, not the one created first. It then lets the remaining sessions run past the idle
// limit.
TEST_F(MCPTest, SessionsAreBounded) {
  const std::string first = initialize();
  const std::string second = initialize();
  clock_.Advance(1000);
  // The first is used again, so the second is the one used longest ago.
  EXPECT_EQ(
      post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", hdr({{"Mcp-Session-Id", first}})).status,
      200);
  // Starts at 2 because two sessions already exist, so the table ends up exactly full and nothing
  // has been evicted yet.
  for (size_t i = 2; i < kMaxSessions; ++i) initialize();
  clock_.Advance(1000);
  initialize();  // the 1025th
  // second was last used at the start, earlier than all others, so it is the one evicted. first is
  // just as old, but its ping moved its last use forward by 1000.
  EXPECT_EQ(
      post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", hdr({{"Mcp-Session-Id", second}})).status,
      404);
  EXPECT_EQ(
      post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", hdr({{"Mcp-Session-Id", first}})).status,
      200);
  // Idle sessions expire.
  clock_.Advance(kSessionIdleNs + 1);
  // The extra 1 is needed because a session expires only when its idle time is greater than
  // kSessionIdleNs. The ping just before renewed first at the current time, so the full span
  // counts from there.
  EXPECT_EQ(
      post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", hdr({{"Mcp-Session-Id", first}})).status,
      404);
}

}  // namespace
}  // namespace zuvo::recall
