// Relayed answers that do not end well, through the real binary: an upstream that cuts its
// answer short, a client that hangs up mid-stream, a stream that reports its own error. The
// client must never take a cut answer for a whole one, and the record must say what happened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/gzip.h"
#include "base/json/json.h"
#include "support/eventually.h"
#include "support/gateway_process.h"
#include "support/mock_upstream.h"
#include "support/raw_upstream.h"
#include "support/result_assertions.h"

namespace zuvo::testing {
namespace {

using std::chrono::milliseconds;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kBody[] =
    R"({"model":"claude-mock-1","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";
constexpr char kStreamBody[] = R"({"model":"claude-mock-1","max_tokens":16,"stream":true,)"
                               R"("messages":[{"role":"user","content":"hi"}]})";

// The active route "up" at `base_url`, with the client's own login; no catalogue fetch.
std::string Config(const std::string& base_url) {
  return R"({"listen": "127.0.0.1:4777", "active_route": "up",
  "sections": {"resilience": {"openrouter_catalog": false}},
  "routes": {"up": {"kind": "anthropic", "auth": "passthrough", "base_url": ")" +
         base_url + R"("}}})";
}

Result<std::unique_ptr<GatewayProcess>> StartOn(const std::string& base_url) {
  ZUVO_ASSIGN_OR_RETURN(auto gw, GatewayProcess::New());
  ZUVO_TRY(gw->WriteConfig(Config(base_url)));
  ZUVO_TRY(gw->Start());
  return gw;
}

std::string Request(const GatewayProcess& gw, std::string_view body) {
  return RawRequest(gw.listen_addr(), "POST", "/v1/messages",
                    {"Content-Type: application/json", "X-Api-Key: sk-ant-client",
                     "Anthropic-Version: 2023-06-01"},
                    body);
}

// A header's value in raw answer bytes ("" when absent).
std::string HeaderValue(const std::string& bytes, std::string_view name) {
  std::string needle = "\r\n" + std::string(name) + ": ";
  size_t at = bytes.find(needle);
  if (at == std::string::npos) return "";
  at += needle.size();
  return bytes.substr(at, bytes.find("\r\n", at) - at);
}

// The record of `id` as its file holds it, once it is there.
Result<json::Document> SavedRecord(const GatewayProcess& gw, const std::string& id) {
  const std::string path = gw.home() + "/requests/" + id + ".json.gz";
  if (!Eventually([&] { return fs::Exists(path); })) {
    return Fail(Error{Code::kNotFound, "no record file " + path});
  }
  ZUVO_ASSIGN_OR_RETURN(std::string packed, fs::ReadFile(path));
  ZUVO_ASSIGN_OR_RETURN(std::string text, gzip::Decompress(packed));
  return json::Parse(text);
}

// One chunk of a chunked body.
std::string Chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

std::string Str(json::Value v) { return v.Exists() ? std::string(v.Raw()) : "<missing>"; }

TEST(RelayFaultsE2ETest, AnswerCutShortByTheUpstreamNeverLooksComplete) {
  struct Case {
    const char* name;
    const char* body;
    std::string answer;  // what the upstream sends before it closes
    const char* relayed;
  };
  const Case cases[] = {
      {"JSON answer short of its Content-Length", kBody,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n"
       R"({"id":"msg_1","type":"message","content":[{"type":"text","text":"Hel)",
       R"("text":"Hel)"},
      {"chunked stream without its last chunk", kStreamBody,
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
           Chunk("event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"model\":"
                 "\"claude-mock-1\",\"usage\":{\"input_tokens\":3,\"output_tokens\":1}}}\n\n"
                 "event: content_block_start\ndata: {\"type\":\"content_block_start\","
                 "\"index\":0}\n\n"),
       "event: content_block_start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZUVO_ASSERT_OK_AND_ASSIGN(auto up, RawUpstream::Start());
    up->Enqueue(c.answer);
    ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, StartOn(up->base_url()));

    ZUVO_ASSERT_OK_AND_ASSIGN(RawExchange ex, RawCall(gw->port(), Request(*gw, c.body)));
    EXPECT_THAT(ex.bytes, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(ex.bytes, HasSubstr(c.relayed));
    // What arrived is relayed, but the body is never completed and the connection ends.
    EXPECT_TRUE(ex.closed_by_server);
    EXPECT_EQ(HeaderValue(ex.bytes, "Transfer-Encoding"), "chunked") << ex.bytes;
    EXPECT_THAT(ex.bytes, Not(EndsWith("0\r\n\r\n"))) << ex.bytes;
    // An ordinary HTTP client reports the answer as broken.
    EXPECT_FALSE(Call(
        "POST", gw->Url("/v1/messages"),
        [] {
          http::Header h;
          h.Set("Content-Type", "application/json");
          h.Set("X-Api-Key", "sk-ant-client");
          return h;
        }(),
        c.body));

    const std::string id = HeaderValue(ex.bytes, "X-Zuvo-Request-Id");
    ASSERT_FALSE(id.empty()) << ex.bytes;
    ZUVO_ASSERT_OK_AND_ASSIGN(json::Document rec, SavedRecord(*gw, id));
    json::Value d = rec.Root()["detail"];
    EXPECT_EQ(Str(d["status"]), "200");
    EXPECT_THAT(Str(d["error"]), StartsWith("\"upstream read: ")) << d.Raw();
  }
}

TEST(RelayFaultsE2ETest, ClientHangingUpMidStreamIsRecorded) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, StartOn(mock->base_url()));
  Script slow;
  slow.text = std::vector<std::string>(200, "word ");
  slow.event_delay = milliseconds(20);
  mock->Enqueue(slow);

  // Reads until the text has started, then hangs up.
  ZUVO_ASSERT_OK_AND_ASSIGN(RawExchange ex,
                            RawCall(gw->port(), Request(*gw, kStreamBody), "content_block_delta"));
  EXPECT_FALSE(ex.closed_by_server);
  const std::string id = HeaderValue(ex.bytes, "X-Zuvo-Request-Id");
  ASSERT_FALSE(id.empty()) << ex.bytes;
  ZUVO_ASSERT_OK_AND_ASSIGN(json::Document rec, SavedRecord(*gw, id));
  json::Value d = rec.Root()["detail"];
  EXPECT_EQ(Str(d["status"]), "200");
  EXPECT_THAT(Str(d["error"]), StartsWith("\"client went away: ")) << d.Raw();
}

TEST(RelayFaultsE2ETest, AnthropicErrorEventIsTheRecordedError) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, StartOn(mock->base_url()));
  // The error comes once content has started, so it is relayed rather than retried.
  Script late;
  late.error_after_events = 3;
  mock->Enqueue(late);
  ZUVO_ASSERT_OK_AND_ASSIGN(RawExchange ex,
                            RawCall(gw->port(), Request(*gw, kStreamBody), "0\r\n\r\n"));
  EXPECT_THAT(ex.bytes, HasSubstr("event: error\n"));
  const std::string id = HeaderValue(ex.bytes, "X-Zuvo-Request-Id");
  ASSERT_FALSE(id.empty()) << ex.bytes;
  ZUVO_ASSERT_OK_AND_ASSIGN(json::Document rec, SavedRecord(*gw, id));
  json::Value d = rec.Root()["detail"];
  EXPECT_EQ(Str(d["status"]), "200");
  EXPECT_EQ(Str(d["error"]), "\"Overloaded\"") << d.Raw();
}

}  // namespace
}  // namespace zuvo::testing
