// An in-process model provider on 127.0.0.1 for tests: it answers the Anthropic Messages, OpenAI
// Chat Completions and OpenAI Responses shapes (whole JSON or streamed event by event), lists
// models, records every request and plays scripted answers (errors, delays, broken streams).
//
// Routes, each under the optional base path (e.g. "/api" for OpenRouter-style base URLs):
//   POST /v1/messages           Anthropic message, or its event stream when "stream": true
//   POST /v1/chat/completions   chat.completion, or chat.completion.chunk events and [DONE]
//   POST /v1/responses          response, or response.* events ending with response.completed
//   GET  /v1/models             a small list
//   anything else               404 in the Anthropic error shape
// The three generation routes consume the next queued Script, if any; without one they give the
// default answer, built from the request's "model" and the options' text and usage.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/http/http_server.h"
#include "base/result.h"

namespace zuvo::testing {

// Token counts in the Anthropic sense: `input` excludes cache reads. The OpenAI shapes report
// input + cache_read as their input (prompt) tokens, with cache_read as cached_tokens.
struct MockUsage {
  int64_t input = 12;
  int64_t output = 7;
  int64_t cache_read = 0;
  int64_t cache_creation = 0;
};

// The protocol a generation route speaks.
enum class MockProtocol { kAnthropic, kOpenAIChat, kOpenAIResponses };

// A request as the mock received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // decoded
  http::Header header;
  std::string body;
  std::chrono::steady_clock::time_point time;  // when its header had been read
};

// One scripted answer. Defaults give the normal answer, so a script sets only what differs.
struct Script {
  int status = 200;
  // Sent in addition to (or in place of) the answer's own headers.
  http::Header header;
  // When set, the answer's body exactly (Content-Type application/json unless `header` says
  // otherwise), whether or not the request asked for a stream.
  std::optional<std::string> body;
  // When not empty, the body is these pieces, each written and flushed on its own (Content-Type
  // text/event-stream unless `header` says otherwise), `event_delay` apart. For hand-made
  // streams, lines split across writes and the like.
  std::vector<std::string> raw_chunks;
  // The text of the generated answer, one stream delta per piece; empty: the mock's default.
  std::vector<std::string> text;
  std::optional<MockUsage> usage;
  // Waits before anything is sent; when the client goes away or the mock closes meanwhile,
  // nothing is sent.
  std::chrono::milliseconds header_delay{0};
  // Waits between stream events (and between raw_chunks).
  std::chrono::milliseconds event_delay{0};
  // Streams and raw_chunks (JSON answers ignore it): after this many events, sends the
  // protocol's error event (`error_event` when set) and ends the stream. -1: never.
  int error_after_events = -1;
  std::string error_event;  // a whole event, blank line included
  // Streams and raw_chunks (JSON answers ignore it): after this many events the connection is
  // cut without ending the body. -1: never. The server logs each cut as a handler panic.
  int drop_after_events = -1;
  // The connection is cut before anything is sent.
  bool drop_without_answer = false;
  // When set, answers the request instead of all of the above (after header_delay).
  std::function<void(http::ResponseWriter&, const RecordedRequest&)> handler;
};

// A body as Anthropic words errors: {"type":"error","error":{"type":<type>,"message":<message>}}.
std::string AnthropicErrorBody(std::string_view type, std::string_view message);
// A body as OpenAI words errors: {"error":{"message":..,"type":..,"code":..}}; an empty `code`
// is written as null.
std::string OpenAIErrorBody(std::string_view message, std::string_view type,
                            std::string_view code = "");

// Ready-made scripts with real provider error bodies.
// 429 rate_limit_error with `retry-after: <retry_after>` (no header when empty).
Script RateLimitedScript(MockProtocol protocol, std::string retry_after = "1");
// 529 overloaded_error (Anthropic); OpenAI answers 503 with a server_error.
Script OverloadedScript(MockProtocol protocol);
// 400 with the context-overflow text each provider sends ("prompt is too long: <input> tokens >
// <window> maximum"; OpenAI's "maximum context length is <window> tokens" with code
// context_length_exceeded).
Script ContextOverflowScript(MockProtocol protocol, int64_t input = 250000,
                             int64_t window = 200000);
// Any status with the protocol's error body.
Script ErrorScript(MockProtocol protocol, int status, std::string_view type,
                   std::string_view message);

struct MockOptions {
  // Prefix of every route ("" or e.g. "/api"); must start with '/' and not end with one.
  std::string base_path;
  // The default answer's text, one stream delta per piece.
  std::vector<std::string> text = {"Hello", " from", " the mock."};
  MockUsage usage;
  // Model ids listed by GET /v1/models.
  std::vector<std::string> models = {"claude-mock-1", "gpt-mock-1"};
  // Largest request body recorded and answered; larger ones get 413.
  int64_t max_body_bytes = 64 << 20;
};

// Thread-safe: scripts may be queued and records read from any thread while requests are
// served. Each request runs on its connection's thread; the destructor stops the server and
// waits for every running answer (delays are cut short).
class MockUpstream {
 public:
  static Result<std::unique_ptr<MockUpstream>> Start(MockOptions options = {});
  ~MockUpstream();
  MockUpstream(const MockUpstream&) = delete;
  MockUpstream& operator=(const MockUpstream&) = delete;

  // "http://127.0.0.1:<port>", without the base path.
  std::string base_url() const;
  // base_url() + base path + `path` ("/v1/messages").
  std::string Url(std::string_view path) const;
  uint16_t port() const;

  // Queues `script` for the next generation request without a script.
  void Enqueue(Script script);
  size_t pending_scripts() const;

  // Every request received so far, in arrival order (all routes).
  std::vector<RecordedRequest> Requests() const;
  size_t request_count() const;
  // Waits until at least `n` requests arrived; false on time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Forgets the records and the queued scripts.
  void Reset();

  // Stops serving (idempotent). Running answers see their requests cancelled.
  void Close();

 private:
  struct Impl;
  explicit MockUpstream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zuvo::testing
