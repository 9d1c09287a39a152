// Self-tests of the e2e support code: the mock upstream and the gateway process harness.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/http/http_client.h"
#include "base/http/http_server.h"
#include "base/http/sse.h"
#include "base/json/json.h"
#include "support/gateway_process.h"
#include "support/mock_upstream.h"
#include "support/result_assertions.h"

namespace zuvo::testing {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The raw JSON text at a dotted path ("usage.input_tokens", "content.0.text"), or "<missing>".
std::string RawAt(json::Value v, std::string_view path) {
  // The loop does not stop at a missing step. It goes on looking up inside whatever came back, and
  // existence is tested once, after the last step. "content.0.text" runs through as
  // Find("content"), At(0), Find("text").
  while (!path.empty()) {
    size_t dot = path.find('.');
    std::string_view step = path.substr(0, dot);
    // A step made only of digits is an array index, so an object member whose name is all digits
    // cannot be reached through this helper. An empty step is not an index and goes to Find.
    bool index = !step.empty() && step.find_first_not_of("0123456789") == std::string_view::npos;
    v = index ? v.At(std::stoul(std::string(step))) : v.Find(step);
    // On the last step there is no dot, so `step` was the whole rest and the empty path ends the
    // loop.
    path = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  }
  // A member that is present with the value null gives "null", while an absent one gives
  // "<missing>". The tables below rely on that difference, as for "stop_sequence".
  return v.Exists() ? std::string(v.Raw()) : "<missing>";
}

// The counts differ from one another so that a swapped field shows up. The Anthropic shape is
// expected to report 12 and 3 separately, and the other two shapes to report their sum, 15, as the
// input.
MockOptions UsageOptions() {
  MockOptions o;
  o.usage = MockUsage{.input = 12, .output = 7, .cache_read = 3, .cache_creation = 0};
  return o;
}

std::vector<sse::Event> ParseEvents(std::string_view stream) {
  std::vector<sse::Event> events;
  sse::Parser p;
  // The whole stream goes in with one Feed, so this helper says nothing about timing. Tests that
  // care about when events arrive use ReadPieces instead.
  p.Feed(stream, [&](const sse::Event& e) { events.push_back(e); });
  return events;
}

// An event without an event name gives an empty string here, which is what the chat shape yields
// for its chunks.
std::vector<std::string> Types(const std::vector<sse::Event>& events) {
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e.type);
  return types;
}

http::Header JSONHeader() {
  http::Header h;
  h.Set("Content-Type", "application/json");
  return h;
}

TEST(MockUpstreamTest, AnswersEachShapeAsJSON) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start(UsageOptions()));
  struct Case {
    const char* name;
    const char* path;
    // The expected values are raw JSON, so strings carry their own quotes and a number sent as a
    // string does not match: 12 and "12" are different texts.
    std::vector<std::pair<const char*, const char*>> want;  // path in the answer, raw JSON
  };
  // One set of counts is checked in three forms. With input 12, cache read 3 and cache creation 0,
  // the chat answer must show 12 + 3 + 0 = 15 prompt tokens and 15 + 7 = 22 in total, with the 3
  // cached tokens repeated in the details.
  const Case cases[] = {
      {"anthropic",
       "/v1/messages",
       {{"type", R"("message")"},
        {"role", R"("assistant")"},
        {"model", R"("m-1")"},
        {"content.0.type", R"("text")"},
        {"content.0.text", R"("Hello from the mock.")"},
        {"stop_reason", R"("end_turn")"},
        {"stop_sequence", "null"},
        {"usage.input_tokens", "12"},
        {"usage.output_tokens", "7"},
        {"usage.cache_read_input_tokens", "3"},
        {"usage.cache_creation_input_tokens", "0"}}},
      {"chat",
       "/v1/chat/completions",
       {{"object", R"("chat.completion")"},
        {"model", R"("m-1")"},
        {"choices.0.message.role", R"("assistant")"},
        {"choices.0.message.content", R"("Hello from the mock.")"},
        {"choices.0.finish_reason", R"("stop")"},
        {"usage.prompt_tokens", "15"},
        {"usage.completion_tokens", "7"},
        {"usage.total_tokens", "22"},
        {"usage.prompt_tokens_details.cached_tokens", "3"}}},
      {"responses",
       "/v1/responses",
       {{"object", R"("response")"},
        {"status", R"("completed")"},
        {"model", R"("m-1")"},
        {"output.0.type", R"("message")"},
        {"output.0.content.0.text", R"("Hello from the mock.")"},
        {"usage.input_tokens", "15"},
        {"usage.output_tokens", "7"},
        {"usage.input_tokens_details.cached_tokens", "3"}}},
  };
  // One mock serves all the cases. The request bodies are identical, so it is the path alone that
  // selects the shape of the answer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZUVO_ASSERT_OK_AND_ASSIGN(auto res, Call("POST", mock->Url(c.path), JSONHeader(),
                                             R"({"model":"m-1","stream":false})"));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header.Get("Content-Type"), "application/json");
    ZUVO_ASSERT_OK_AND_ASSIGN(auto doc, json::Parse(res.body));
    for (const auto& [path, raw] : c.want) {
      // A mismatch does not end the loop, so one run reports every wrong field of a shape, each
      // with its path.
      EXPECT_EQ(RawAt(doc.Root(), path), raw) << path;
    }
  }
}

// Each protocol has its own order of events, so a case brings a function that checks its parsed
// stream, while the loop at the end makes the call and checks what the cases have in common.
TEST(MockUpstreamTest, StreamsEachShape) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start(UsageOptions()));
  struct Case {
    const char* name;
    const char* path;
    const char* body;
    std::function<void(const std::vector<sse::Event>&)> check;
  };
  // The lambda returns a value, so it cannot use a fatal ASSERT. On bad JSON it records the
  // failure and returns an empty document, and the caller carries on with that.
  auto data = [](const sse::Event& e) {
    auto doc = json::Parse(e.data);
    EXPECT_TRUE(doc) << e.data;
    return doc ? std::move(*doc) : json::Document();
  };
  const Case cases[] = {
      {"anthropic", "/v1/messages", R"({"model":"m-1","stream":true})",
       [&](const std::vector<sse::Event>& ev) {
         // The fatal form matters: it leaves this check when the list differs, so the fixed
         // positions used below (0, 2 to 4, and 6) are in range.
         ASSERT_THAT(Types(ev),
                     ElementsAre("message_start", "content_block_start", "content_block_delta",
                                 "content_block_delta", "content_block_delta", "content_block_stop",
                                 "message_delta", "message_stop"));
         json::Document start = data(ev[0]);
         EXPECT_EQ(RawAt(start.Root(), "message.model"), R"("m-1")");
         EXPECT_EQ(RawAt(start.Root(), "message.usage.input_tokens"), "12");
         EXPECT_EQ(RawAt(start.Root(), "message.usage.cache_read_input_tokens"), "3");
         std::string text;
         // Positions 2, 3 and 4 are the three content_block_delta events. The text has to be
         // joined because the mock splits it across them.
         for (size_t i = 2; i < 5; ++i) {
           json::Document d = data(ev[i]);
           EXPECT_EQ(RawAt(d.Root(), "delta.type"), R"("text_delta")");
           text += d.Root()["delta"]["text"].Str();
         }
         EXPECT_EQ(text, "Hello from the mock.");
         // The Anthropic shape spreads its usage over two events: the input and cache counts are
         // in message_start, the output count is here in message_delta.
         json::Document delta = data(ev[6]);
         EXPECT_EQ(RawAt(delta.Root(), "delta.stop_reason"), R"("end_turn")");
         EXPECT_EQ(RawAt(delta.Root(), "usage.output_tokens"), "7");
       }},
      {"chat with usage", "/v1/chat/completions",
       R"({"model":"m-1","stream":true,"stream_options":{"include_usage":true}})",
       [&](const std::vector<sse::Event>& ev) {
         ASSERT_EQ(ev.size(), 7u);  // role, three deltas, finish, usage, [DONE]
         EXPECT_EQ(ev.back().data, "[DONE]");
         std::string text;
         // With seven events this visits 0 to 4: role, three deltas and finish. The usage chunk
         // has no choices and "[DONE]" is not JSON, so both stay out. Adding 2 to `i` instead of
         // subtracting from size() keeps the unsigned arithmetic from wrapping.
         for (size_t i = 0; i + 2 < ev.size(); ++i) {
           json::Document d = data(ev[i]);
           EXPECT_EQ(RawAt(d.Root(), "object"), R"("chat.completion.chunk")");
           // When usage was asked for, the chunks before the usage chunk must still carry the
           // member, set to null.
           EXPECT_EQ(RawAt(d.Root(), "usage"), "null");
           // The role and finish chunks pass through here too and must add nothing, or the joined
           // text would not match.
           text += d.Root()["choices"][0]["delta"]["content"].Str();
         }
         EXPECT_EQ(text, "Hello from the mock.");
         // The temporary document lives until the end of the whole statement, and RawAt returns
         // its own copy of the text, so nothing here outlives the document it points into.
         EXPECT_EQ(RawAt(data(ev[4]).Root(), "choices.0.finish_reason"), R"("stop")");
         json::Document usage = data(ev[5]);
         EXPECT_EQ(RawAt(usage.Root(), "choices"), "[]");
         EXPECT_EQ(RawAt(usage.Root(), "usage.prompt_tokens"), "15");
         EXPECT_EQ(RawAt(usage.Root(), "usage.completion_tokens"), "7");
         EXPECT_EQ(RawAt(usage.Root(), "usage.prompt_tokens_details.cached_tokens"), "3");
       }},
      {"chat without usage", "/v1/chat/completions", R"({"model":"m-1","stream":true})",
       [&](const std::vector<sse::Event>& ev) {
         ASSERT_EQ(ev.size(), 6u);
         EXPECT_EQ(ev.back().data, "[DONE]");
         for (size_t i = 0; i + 1 < ev.size(); ++i) {
           // This searches the text and not a parsed member, so even a "usage":null would fail.
           // Without include_usage the member must be absent altogether.
           EXPECT_THAT(ev[i].data, Not(HasSubstr("usage")));
         }
       }},
      {"responses", "/v1/responses", R"({"model":"m-1","stream":true})",
       [&](const std::vector<sse::Event>& ev) {
         // Only the first and last events have fixed places here. The number of events in between
         // is left open, and the deltas are found by their type, not by position.
         ASSERT_GE(ev.size(), 3u);
         EXPECT_EQ(ev.front().type, "response.created");
         EXPECT_EQ(ev.back().type, "response.completed");
         std::string text;
         for (const auto& e : ev) {
           json::Document d = data(e);
           // The type is sent twice, as the SSE event name and inside the data, and the two must
           // agree. The quotes are added because RawAt returns raw JSON.
           EXPECT_EQ(RawAt(d.Root(), "type"), "\"" + e.type + "\"");
           if (e.type == "response.output_text.delta") text += d.Root()["delta"].Str();
         }
         EXPECT_EQ(text, "Hello from the mock.");
         json::Document done = data(ev.back());
         EXPECT_EQ(RawAt(done.Root(), "response.model"), R"("m-1")");
         EXPECT_EQ(RawAt(done.Root(), "response.usage.input_tokens"), "15");
         EXPECT_EQ(RawAt(done.Root(), "response.usage.output_tokens"), "7");
         EXPECT_EQ(RawAt(done.Root(), "response.usage.input_tokens_details.cached_tokens"), "3");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZUVO_ASSERT_OK_AND_ASSIGN(auto res, Call("POST", mock->Url(c.path), JSONHeader(), c.body));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header.Get("Content-Type"), "text/event-stream");
    // By now the body has been received in full, so the checks see the complete stream. A fatal
    // failure inside `check` returns only from that function, and the loop goes on to the next
    // case.
    c.check(ParseEvents(res.body));
  }
}

// Reads `body` until it ends or fails; each successful read is one element.
std::vector<std::string> ReadPieces(http::Reader& body, Result<void>* status) {
  std::vector<std::string> pieces;
  // The buffer is far larger than any event the mock sends in these tests, so where one piece ends
  // depends on how the data arrived and not on the buffer running full.
  char buf[65536];
  for (;;) {
    // There are two ways out. A failed read means the body broke off, and a read of 0 bytes means
    // it ended properly. Either way the pieces read so far are returned, and only `status` tells
    // the two apart.
    auto n = body.Read(buf, sizeof(buf));
    if (!n) {
      *status = Fail(n.error());
      return pieces;
    }
    if (*n == 0) {
      *status = {};
      return pieces;
    }
    // The length is passed because the buffer has no terminator and still holds bytes of earlier
    // reads behind the first `*n`.
    pieces.emplace_back(buf, *n);
  }
}

TEST(MockUpstreamTest, StreamArrivesEventByEvent) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  Script s;
  // The pause keeps the events apart on the wire. Without it several could be waiting when the
  // client reads, and one read would return them together, giving fewer than eight pieces.
  s.event_delay = milliseconds(100);
  mock->Enqueue(s);
  http::Client client;
  http::ClientRequest req;
  req.method = "POST";
  req.url = mock->Url("/v1/messages");
  req.body = R"({"model":"m","stream":true})";
  // The client is used directly because its response hands over a body that can be read while it
  // arrives. The other streaming checks look at a finished body.
  ZUVO_ASSERT_OK_AND_ASSIGN(auto resp, client.Do(std::move(req)));
  Result<void> status;
  std::vector<std::string> pieces = ReadPieces(*resp.body, &status);
  ZUVO_ASSERT_OK(status);
  // Eight events, each flushed on its own, arrive as separate reads.
  ASSERT_EQ(pieces.size(), 8u);
  EXPECT_THAT(pieces.front(), StartsWith("event: message_start\n"));
  EXPECT_EQ(pieces.back(), "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
}

TEST(MockUpstreamTest, ScriptsApplyInOrderAndRequestsAreRecorded) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  // The scripts form a queue, and each request takes the one at its head. Three are queued and
  // four requests follow, so the last falls back to the mock's default answer.
  mock->Enqueue(RateLimitedScript(MockProtocol::kAnthropic, "1"));
  mock->Enqueue(OverloadedScript(MockProtocol::kAnthropic));
  Script custom;
  custom.text = {"A", "B"};
  custom.usage = MockUsage{.input = 100, .output = 2};
  custom.header.Set("Request-Id", "req_custom");
  mock->Enqueue(custom);
  EXPECT_EQ(mock->pending_scripts(), 3u);

  struct Want {
    int status;
    const char* header;  // name
    const char* value;
    std::vector<std::pair<const char*, const char*>> json;
  };
  const Want wants[] = {
      {429, "Retry-After", "1", {{"type", R"("error")"}, {"error.type", R"("rate_limit_error")"}}},
      {529,
       "Content-Type",
       "application/json",
       {{"error.type", R"("overloaded_error")"}, {"error.message", R"("Overloaded")"}}},
      {200,
       "Request-Id",
       "req_custom",
       {{"content.0.text", R"("AB")"}, {"usage.input_tokens", "100"}}},
      {200, "Content-Type", "application/json", {{"content.0.text", R"("Hello from the mock.")"}}},
  };
  http::Header h = JSONHeader();
  // The key is set as "X-Api-Key" and looked up below as "x-api-key", so the check also covers
  // header names being compared without regard to case.
  h.Set("X-Api-Key", "sk-test");
  for (size_t i = 0; i < std::size(wants); ++i) {
    SCOPED_TRACE(i);
    const Want& w = wants[i];
    // The number ties each recorded request to its place in the order. The third request, with `i`
    // at 2, sends {"model":"m","n":2}, and the recorded bodies are compared with the same text
    // later.
    std::string body = R"({"model":"m","n":)" + std::to_string(i) + "}";
    // The query must not disturb the routing, and the record keeps both forms: `target` with
    // "?beta=true" and `path` without it.
    ZUVO_ASSERT_OK_AND_ASSIGN(auto res, Call("POST", mock->Url("/v1/messages?beta=true"), h, body));
    EXPECT_EQ(res.status, w.status);
    EXPECT_EQ(res.header.Get(w.header), w.value);
    ZUVO_ASSERT_OK_AND_ASSIGN(auto doc, json::Parse(res.body));
    for (const auto& [path, raw] : w.json) EXPECT_EQ(RawAt(doc.Root(), path), raw) << path;
  }
  EXPECT_EQ(mock->pending_scripts(), 0u);

  EXPECT_TRUE(mock->WaitForRequests(4, milliseconds(1000)));
  // No fifth request is ever sent, so this call has to use up its whole timeout, which is why it
  // is short.
  EXPECT_FALSE(mock->WaitForRequests(5, milliseconds(50)));
  std::vector<RecordedRequest> reqs = mock->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].target, "/v1/messages?beta=true");
    EXPECT_EQ(reqs[i].path, "/v1/messages");
    EXPECT_EQ(reqs[i].header.Get("x-api-key"), "sk-test");
    EXPECT_EQ(reqs[i].body, R"({"model":"m","n":)" + std::to_string(i) + "}");
    // Equal times are allowed, since two requests may fall on the same clock reading. The first
    // has no predecessor to compare with.
    if (i > 0) {
      EXPECT_LE(reqs[i - 1].time, reqs[i].time);
    }
  }
  mock->Reset();
  EXPECT_EQ(mock->request_count(), 0u);
}

TEST(MockUpstreamTest, ErrorBodiesHaveTheProvidersShapes) {
  EXPECT_EQ(AnthropicErrorBody("overloaded_error", "Overloaded"),
            R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");
  // The angle brackets must come through as they are. A JSON writer that escapes them for HTML
  // would change the message text.
  EXPECT_EQ(OpenAIErrorBody("Bad <thing>", "invalid_request_error", "context_length_exceeded"),
            R"({"error":{"message":"Bad <thing>","type":"invalid_request_error",)"
            R"("code":"context_length_exceeded"}})");
  // Leaving out the code gives an explicit null, not a missing member.
  EXPECT_EQ(OpenAIErrorBody("x", "server_error"),
            R"({"error":{"message":"x","type":"server_error","code":null}})");
  // The first number is the size of the prompt and the second the limit. The Anthropic message
  // names both, while for the chat shape only the limit and the error code are checked.
  Script anth = ContextOverflowScript(MockProtocol::kAnthropic, 400000, 200000);
  EXPECT_EQ(anth.status, 400);
  EXPECT_THAT(*anth.body, HasSubstr("prompt is too long: 400000 tokens > 200000 maximum"));
  Script oai = ContextOverflowScript(MockProtocol::kOpenAIChat, 130000, 128000);
  EXPECT_THAT(*oai.body, HasSubstr("maximum context length is 128000 tokens"));
  EXPECT_THAT(*oai.body, HasSubstr(R"("code":"context_length_exceeded")"));
}

TEST(MockUpstreamTest, ErrorEventEndsTheStreamMidway) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  struct Case {
    const char* name;
    const char* path;
    std::vector<std::string> types;  // event fields, in order
    const char* last_data;           // part of the final event's data
  };
  const Case cases[] = {
      {"anthropic",
       "/v1/messages",
       {"message_start", "content_block_start", "error"},
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"},
      {"chat", "/v1/chat/completions", {"", "", ""}, R"("type":"server_error")"},
      {"responses",
       "/v1/responses",
       {"response.created", "response.in_progress", "error"},
       R"("type":"error")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    // Two normal events go out and the error takes the third place. Comparing the whole list of
    // types below also proves that nothing follows the error.
    s.error_after_events = 2;
    mock->Enqueue(s);
    ZUVO_ASSERT_OK_AND_ASSIGN(
        auto res, Call("POST", mock->Url(c.path), JSONHeader(), R"({"model":"m","stream":true})"));
    // The error comes inside the stream, after the status line has gone out, so the client still
    // sees 200.
    EXPECT_EQ(res.status, 200);
    std::vector<sse::Event> ev = ParseEvents(res.body);
    EXPECT_EQ(Types(ev), c.types);
    ASSERT_FALSE(ev.empty());
    EXPECT_THAT(ev.back().data, HasSubstr(c.last_data));
  }
}

TEST(MockUpstreamTest, DroppedConnectionsFailTheClient) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  http::Client client;
  auto post = [&](bool stream) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = mock->Url("/v1/messages");
    req.body = stream ? R"({"model":"m","stream":true})" : R"({"model":"m"})";
    return client.Do(std::move(req));
  };

  Script mid;
  // Here the status and two events arrive before the connection breaks, so the request itself
  // succeeds and the failure shows only while reading the body.
  mid.drop_after_events = 2;
  mock->Enqueue(mid);
  ZUVO_ASSERT_OK_AND_ASSIGN(auto resp, post(true));
  EXPECT_EQ(resp.status, 200);
  Result<void> status;
  std::string got;
  for (const auto& p : ReadPieces(*resp.body, &status)) got += p;
  EXPECT_FALSE(status) << "the body ended cleanly";
  EXPECT_EQ(Types(ParseEvents(got)),
            (std::vector<std::string>{"message_start", "content_block_start"}));

  Script none;
  // With no answer at all there is no response to hand back, so it is the request that fails and
  // not a later read.
  none.drop_without_answer = true;
  mock->Enqueue(none);
  EXPECT_FALSE(post(false));

  // The next request is answered normally on a new connection.
  ZUVO_ASSERT_OK_AND_ASSIGN(auto ok, post(false));
  EXPECT_EQ(ok.status, 200);
}

TEST(MockUpstreamTest, RawChunksAndCustomHandlers) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  Script raw;
  // The pieces are cut in the middle of the JSON and between the two line ends, places where a
  // reader must not assume a boundary. Joined, they must give exactly the bytes that were
  // scripted.
  raw.raw_chunks = {"data: {\"a\"", ":1}\r\n", "\r\n"};
  mock->Enqueue(raw);
  Script handler;
  handler.handler = [](http::ResponseWriter& w, const RecordedRequest& r) {
    w.header().Set("Content-Type", "text/plain");
    w.WriteHeader(418);
    (void)w.Write("echo " + r.body);
  };
  mock->Enqueue(handler);

  ZUVO_ASSERT_OK_AND_ASSIGN(auto a, Call("POST", mock->Url("/v1/chat/completions"), {}, "{}"));
  // Scripted raw chunks are sent as an event stream even though this request body, "{}", does not
  // ask for one.
  EXPECT_EQ(a.header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(a.body, "data: {\"a\":1}\r\n\r\n");
  ZUVO_ASSERT_OK_AND_ASSIGN(auto b, Call("POST", mock->Url("/v1/responses"), {}, "ping"));
  EXPECT_EQ(b.status, 418);
  EXPECT_EQ(b.body, "echo ping");
  // Without a script, a body that is not JSON is refused in the protocol's shape.
  ZUVO_ASSERT_OK_AND_ASSIGN(auto c, Call("POST", mock->Url("/v1/chat/completions"), {}, "nope"));
  EXPECT_EQ(c.status, 400);
  EXPECT_THAT(c.body, StartsWith(R"({"error":{"message":)"));
}

TEST(MockUpstreamTest, RoutesUnderABasePath) {
  MockOptions o;
  o.base_path = "/api";
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start(o));
  EXPECT_EQ(mock->Url("/v1/chat/completions"), mock->base_url() + "/api/v1/chat/completions");
  ZUVO_ASSERT_OK_AND_ASSIGN(auto chat, Call("POST", mock->Url("/v1/chat/completions"), JSONHeader(),
                                            R"({"model":"or/m"})"));
  EXPECT_EQ(chat.status, 200);
  // The model name in the answer comes from the request, slash included.
  EXPECT_THAT(chat.body, HasSubstr(R"("model":"or/m")"));

  ZUVO_ASSERT_OK_AND_ASSIGN(auto models, Call("GET", mock->Url("/v1/models")));
  EXPECT_EQ(models.status, 200);
  ZUVO_ASSERT_OK_AND_ASSIGN(auto doc, json::Parse(models.body));
  EXPECT_EQ(RawAt(doc.Root(), "data.0.id"), R"("claude-mock-1")");
  EXPECT_EQ(RawAt(doc.Root(), "data.1.id"), R"("gpt-mock-1")");

  ZUVO_ASSERT_OK_AND_ASSIGN(
      auto miss, Call("POST", mock->base_url() + "/v1/chat/completions", JSONHeader(), "{}"));
  // The same route without the base path is unknown, and its error body has the Anthropic shape
  // although the path is a chat one.
  EXPECT_EQ(miss.status, 404);
  EXPECT_EQ(miss.body,
            R"({"type":"error","error":{"type":"not_found_error","message":"Not Found"}})");
  // The count takes in the chat call, the model list and the request that got 404: requests that
  // match no route are recorded as well.
  EXPECT_EQ(mock->request_count(), 3u);

  MockOptions bad;
  // A trailing slash makes Start fail, so a bad base path is reported before there is a server to
  // talk to.
  bad.base_path = "/api/";
  EXPECT_FALSE(MockUpstream::Start(bad));
}

TEST(MockUpstreamTest, ServesConcurrentCallersAndClosesDuringADelay) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  constexpr int kCallers = 8;
  std::vector<std::thread> callers;
  // The callers add to this from their own threads. It is read only after all of them are joined,
  // so no increment can be missing from the total.
  std::atomic<int> ok{0};
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      auto r = Call("POST", mock->Url("/v1/messages"), JSONHeader(), R"({"model":"m"})");
      if (r && r->status == 200) ++ok;
    });
  }
  EXPECT_TRUE(mock->WaitForRequests(kCallers, milliseconds(30000)));
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), kCallers);

  // A long scripted delay does not hold up Close: the waiting answer is cut off.
  Script slow;
  // The script is queued after the eight callers are joined, so none of them can take it and only
  // the call below meets the delay.
  slow.header_delay = std::chrono::seconds(30);
  mock->Enqueue(slow);
  Result<CallResult> slow_result;
  std::thread caller([&] {
    slow_result = Call("POST", mock->Url("/v1/messages"), JSONHeader(), R"({"model":"m"})");
  });
  // The mock records a request before it waits out the scripted delay. Seeing the ninth one (8 +
  // 1) therefore means that Close falls within the 30 seconds.
  ASSERT_TRUE(mock->WaitForRequests(kCallers + 1, milliseconds(30000)));
  mock->Close();
  caller.join();
  // Either outcome of the cut-off is accepted, a failed call or an answer other than 200. The
  // result is written by the other thread, so it may be read only after the join.
  EXPECT_FALSE(slow_result && slow_result->status == 200);
}

// --- GatewayProcess ---

// Stand-in binaries exercise the harness itself; the gateway has no server to test yet.
GatewayOptions WithBinary(std::string path, milliseconds stop_grace = milliseconds(3000)) {
  GatewayOptions o;
  o.binary = std::move(path);
  o.stop_grace = stop_grace;
  return o;
}

TEST(GatewayProcessTest, VersionRunsToExitWithOutputCaptured) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK_AND_ASSIGN(RunResult r, gw->Run({"version"}));
  EXPECT_EQ(r.status.code, 0) << r.status.Describe() << "\n" << r.err;
  EXPECT_THAT(r.out, StartsWith("v"));
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(gw->running());
}

TEST(GatewayProcessTest, ProcessThatNeverListensFailsTheReadyWait) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  // Start waits for the child to listen, but this child exits at once over an unknown command. The
  // error must then explain itself: it carries the exit status, the address waited for and what
  // the child wrote to stderr.
  auto started = gw->Start({"no-such-command"});
  ASSERT_FALSE(started);
  EXPECT_FALSE(gw->running());
  EXPECT_NE(gw->exit_status().code, 0);
  EXPECT_THAT(started.error().message, HasSubstr(gw->exit_status().Describe()));
  EXPECT_THAT(started.error().message, HasSubstr("before listening on " + gw->listen_addr()));
  // An empty string is a substring of anything, so the check that follows would prove nothing if
  // stderr were empty.
  ASSERT_NE(gw->Stderr(), "");
  EXPECT_THAT(started.error().message, HasSubstr(gw->Stderr()));
}

TEST(GatewayProcessTest, MissingBinaryFailsToStart) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New(WithBinary("/nonexistent/zuvo")));
  // New accepts a path that does not exist. The failure appears only when the process is to be
  // started, and it names the path and the system's reason.
  auto r = gw->Run({"version"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "fork/exec /nonexistent/zuvo: no such file or directory");
}

TEST(GatewayProcessTest, ChildGetsAControlledEnvironmentAndHome) {
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("ZUVO_SUPPORT_TEST_SECRET", "leak", 1);
  GatewayOptions opts;
  // The env program prints the variables it was given, so the output of Run below is the child's
  // environment, one variable per line.
  opts.binary = "/usr/bin/env";
  opts.env = {{"OPENROUTER_API_KEY", "sk-or-test"}, {"HOME", "/elsewhere"}};
  // The result is kept aside and checked only after both variables are removed again, so a failure
  // here cannot leave them set for the tests that follow.
  auto made = GatewayProcess::New(opts);
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("ZUVO_SUPPORT_TEST_SECRET");
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, std::move(made));

  ZUVO_ASSERT_OK_AND_ASSIGN(RunResult r, gw->Run({}));
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("ZUVO_GATEWAY_HOME=" + gw->home() + "\n"));
  EXPECT_THAT(r.out, HasSubstr("OPENROUTER_API_KEY=sk-or-test\n"));
  EXPECT_THAT(r.out, HasSubstr("HOME=/elsewhere\n"));  // the test's variables win
  // This looks for the bare word, so any proxy variable spelled in capitals fails it, not just the
  // one set above.
  EXPECT_THAT(r.out, Not(HasSubstr("PROXY")));
  EXPECT_THAT(r.out, Not(HasSubstr("ZUVO_SUPPORT_TEST_SECRET")));

  ZUVO_ASSERT_OK_AND_ASSIGN(auto fs_info, fs::Stat(gw->home()));
  EXPECT_EQ(fs_info.mode, 0700u);
  EXPECT_TRUE(fs::Exists(fs::Join(gw->home(), "user")));
  ZUVO_ASSERT_OK(gw->WriteConfig(R"({"routes":[]})"));
  ZUVO_ASSERT_OK_AND_ASSIGN(auto cfg, fs::ReadFile(fs::Join(gw->home(), "config.json")));
  EXPECT_EQ(cfg, R"({"routes":[]})");
  ZUVO_ASSERT_OK(gw->WriteHomeFile("user/.claude/settings.json", "{}"));
  EXPECT_TRUE(fs::Exists(fs::Join(gw->home(), "user/.claude/settings.json")));

  // The path is copied first because `gw` is about to be destroyed, and its destructor is what
  // removes the directory.
  std::string home = gw->home();
  gw.reset();
  EXPECT_FALSE(fs::Exists(home));
}

TEST(GatewayProcessTest, RunsInItsHomeAndDefaultsToServe) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto pwd, GatewayProcess::New(WithBinary("/bin/pwd")));
  ZUVO_ASSERT_OK_AND_ASSIGN(RunResult r, pwd->Run({"-P"}));
  char real[4096];
  // With -P, pwd prints the path with symbolic links resolved. The home may lie behind such a
  // link, so it is resolved the same way before the two are compared.
  ASSERT_NE(::realpath(pwd->home().c_str(), real), nullptr);
  EXPECT_EQ(r.out, std::string(real) + "\n");

  ZUVO_ASSERT_OK_AND_ASSIGN(auto echo, GatewayProcess::New(WithBinary("/bin/echo")));
  // The echo program prints its arguments separated by spaces, which makes the default command
  // line visible as text.
  ZUVO_ASSERT_OK_AND_ASSIGN(RunResult e, echo->Run(echo->ServeArgs()));
  EXPECT_EQ(e.out, "serve -listen " + echo->listen_addr() + "\n");
}

TEST(GatewayProcessTest, CapturesLargeOutputAndWaitsForText) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New(WithBinary("/usr/bin/head")));
  // Far more than a pipe holds: the child must not block on a full pipe.
  ZUVO_ASSERT_OK_AND_ASSIGN(RunResult r, gw->Run({"-c", "1000000", "/dev/zero"}));
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.out.size(), 1000000u);

  ZUVO_ASSERT_OK_AND_ASSIGN(auto echo, GatewayProcess::New(WithBinary("/bin/echo")));
  // Spawn does not wait for a port, and echo never opens one. Start would treat this child's exit
  // as a failure.
  ZUVO_ASSERT_OK(echo->Spawn({"listening on 127.0.0.1"}));
  EXPECT_TRUE(echo->WaitForOutput("listening on", milliseconds(5000)));
  // Once its output has ended, a wait for text that never came returns at once.
  EXPECT_FALSE(echo->WaitForOutput("never printed", milliseconds(5000)));
  // Its output ending does not mean it has exited yet: wait, or Stop's SIGTERM may beat exit.
  EXPECT_TRUE(echo->Wait(milliseconds(5000)));
  // The child has already exited, so Stop has nothing to end and reports the status of that exit.
  EXPECT_EQ(echo->Stop().code, 0);
}

// Processes of group `pgid` that are not zombies, from /proc.
int LiveGroupMembers(pid_t pgid) {
  int live = 0;
  auto entries = fs::ListDir("/proc");
  // The value -1 keeps an unreadable /proc from passing for an empty group, since the caller
  // expects exactly 0.
  if (!entries) return -1;
  for (const auto& e : *entries) {
    // Only the entries of /proc with all-digit names are processes.
    if (e.name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = fs::ReadFile("/proc/" + e.name + "/stat");
    if (!stat) continue;  // gone meanwhile
    // "pid (comm) state ppid pgrp ...": comm may hold anything, so read after its last ')'.
    size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    // For "12 (sh) S 1 12 ..." the scan starts behind the parenthesis and yields state S, parent 1
    // and group 12. A line that does not give all three fields is skipped.
    if (std::sscanf(stat->c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    // A killed process stays listed as a zombie until its parent collects it, so states Z and X do
    // not count as alive.
    if (pgrp == pgid && state != 'Z' && state != 'X') ++live;
  }
  return live;
}

TEST(GatewayProcessTest, StopTerminatesThenKills) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto sleeper, GatewayProcess::New(WithBinary("/bin/sleep")));
  // The sleep would last 30 seconds, so the limit of 100 ms is what ends it. Run must then also
  // stop the child, not just report the timeout, as the next checks show.
  auto timed_out = sleeper->Run({"30"}, milliseconds(100));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().code, Code::kTimeout);
  EXPECT_FALSE(sleeper->running());
  EXPECT_EQ(sleeper->exit_status().Describe(), "signal: terminated");

  // A child that ignores SIGTERM is killed after the grace.
  ZUVO_ASSERT_OK_AND_ASSIGN(auto stubborn,
                            GatewayProcess::New(WithBinary("/bin/sh", milliseconds(200))));
  // An ignored signal stays ignored in the programs the shell starts, so its sleep does not react
  // to SIGTERM either. The word "armed" is printed after the trap is set. Stopping before it
  // appears could end the shell with a plain SIGTERM and give the wrong status.
  ZUVO_ASSERT_OK(stubborn->Spawn({"-c", "trap '' TERM; echo armed; while :; do sleep 1; done"}));
  ASSERT_TRUE(stubborn->WaitForOutput("armed", milliseconds(5000)));
  // The pid is taken while the child runs, and it serves below as the id of the process group that
  // the child leads.
  pid_t pid = stubborn->pid();
  ExitStatus st = stubborn->Stop();
  EXPECT_EQ(st.Describe(), "signal: killed");
  // Its own child dies with the group: the kill is sent, but delivery to it is asynchronous
  // (and init may not have reaped it yet).
  int live = LiveGroupMembers(pid);
  // This polls for at most 200 times 10 ms, about two seconds, and stops as soon as the group is
  // empty.
  for (int i = 0; i < 200 && live != 0; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    live = LiveGroupMembers(pid);
  }
  EXPECT_EQ(live, 0);
}

TEST(GatewayProcessTest, StartReturnsOnceThePortAccepts) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New(WithBinary("/bin/sleep")));
  // A stand-in listener on the harness's port; the child itself only sleeps.
  ZUVO_ASSERT_OK_AND_ASSIGN(
      auto server,
      http::Server::Listen(gw->listen_addr(), [](auto& w, auto& r) { http::NotFound(w, r); }));
  // The harness knows its address before it has a child, so the listener can be up before Start
  // begins to probe the port.
  server->Start();
  ZUVO_ASSERT_OK(gw->Start({"30"}));
  // The port accepting is enough for Start to return, and the child must still be alive then, with
  // most of its 30 seconds of sleep ahead.
  EXPECT_TRUE(gw->running());
  EXPECT_EQ(gw->Url("/x"), "http://" + gw->listen_addr() + "/x");
  EXPECT_EQ(gw->Stop().Describe(), "signal: terminated");
}

}  // namespace
}  // namespace zuvo::testing
