#include "support/mock_upstream.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/http/sse.h"
#include "base/json/json.h"

namespace zuvo::testing {
namespace {

// A fixed creation time keeps answers reproducible.
constexpr int64_t kCreatedUnix = 1700000000;

// Thrown from a handler to cut the connection: the server then drops the rest of the answer,
// which is how a provider's connection dies mid-stream.
struct DropConnection : std::exception {
  const char* what() const noexcept override {
    return "mock upstream: connection dropped on purpose";
  }
};

inline const ContextKey<RecordedRequest> kRecordKey;

json::WriteOptions plainJSON() { return json::WriteOptions{.escape_html = false}; }

std::string joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) s += p;
  return s;
}

// What the default answer is made of.
struct Answer {
  MockProtocol protocol = MockProtocol::kAnthropic;
  std::string id;
  std::string model;
  bool stream = false;
  bool include_usage = false;  // Chat Completions stream_options.include_usage
  std::vector<std::string> text;
  MockUsage usage;
};

// --- Anthropic Messages ---

void anthropicUsage(json::Writer& jw, const MockUsage& u, int64_t output) {
  jw.Key("usage");
  jw.BeginObject();
  jw.Key("input_tokens");
  jw.Int(u.input);
  jw.Key("output_tokens");
  jw.Int(output);
  jw.Key("cache_read_input_tokens");
  jw.Int(u.cache_read);
  jw.Key("cache_creation_input_tokens");
  jw.Int(u.cache_creation);
  jw.EndObject();
}

// The message object; `started` is the message_start form (no content yet, one output token).
std::string anthropicMessage(const Answer& a, bool started) {
  std::string out;
  json::Writer jw(&out, plainJSON());
  jw.BeginObject();
  jw.Key("id");
  jw.String(a.id);
  jw.Key("type");
  jw.String("message");
  jw.Key("role");
  jw.String("assistant");
  jw.Key("model");
  jw.String(a.model);
  jw.Key("content");
  jw.BeginArray();
  if (!started) {
    jw.BeginObject();
    jw.Key("type");
    jw.String("text");
    jw.Key("text");
    jw.String(joined(a.text));
    jw.EndObject();
  }
  jw.EndArray();
  jw.Key("stop_reason");
  started ? jw.Null() : jw.String("end_turn");
  jw.Key("stop_sequence");
  jw.Null();
  anthropicUsage(jw, a.usage, started ? 1 : a.usage.output);
  jw.EndObject();
  return out;
}

std::string sseEvent(std::string_view type, std::string_view data) {
  std::string out;
  sse::AppendEvent(&out, type, data);
  return out;
}

std::vector<std::string> anthropicEvents(const Answer& a) {
  std::vector<std::string> events;
  events.push_back(sseEvent(
      "message_start", R"({"type":"message_start","message":)" + anthropicMessage(a, true) + "}"));
  events.push_back(sseEvent(
      "content_block_start",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"));
  for (const auto& piece : a.text) {
    std::string data =
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)";
    json::AppendQuoted(&data, piece, false);
    data += "}}";
    events.push_back(sseEvent("content_block_delta", data));
  }
  events.push_back(sseEvent("content_block_stop", R"({"type":"content_block_stop","index":0})"));
  events.push_back(
      sseEvent("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn",)"
                                R"("stop_sequence":null},"usage":{"output_tokens":)" +
                                    std::to_string(a.usage.output) + "}}"));
  events.push_back(sseEvent("message_stop", R"({"type":"message_stop"})"));
  return events;
}

// --- OpenAI Chat Completions ---

void chatUsage(json::Writer& jw, const MockUsage& u) {
  int64_t prompt = u.input + u.cache_read;
  jw.BeginObject();
  jw.Key("prompt_tokens");
  jw.Int(prompt);
  jw.Key("completion_tokens");
  jw.Int(u.output);
  jw.Key("total_tokens");
  jw.Int(prompt + u.output);
  jw.Key("prompt_tokens_details");
  jw.BeginObject();
  jw.Key("cached_tokens");
  jw.Int(u.cache_read);
  jw.EndObject();
  jw.EndObject();
}

void chatHead(json::Writer& jw, const Answer& a, std::string_view object) {
  jw.Key("id");
  jw.String(a.id);
  jw.Key("object");
  jw.String(object);
  jw.Key("created");
  jw.Int(kCreatedUnix);
  jw.Key("model");
  jw.String(a.model);
}

std::string chatCompletion(const Answer& a) {
  std::string out;
  json::Writer jw(&out, plainJSON());
  jw.BeginObject();
  chatHead(jw, a, "chat.completion");
  jw.Key("choices");
  jw.BeginArray();
  jw.BeginObject();
  jw.Key("index");
  jw.Int(0);
  jw.Key("message");
  jw.BeginObject();
  jw.Key("role");
  jw.String("assistant");
  jw.Key("content");
  jw.String(joined(a.text));
  jw.EndObject();
  jw.Key("finish_reason");
  jw.String("stop");
  jw.EndObject();
  jw.EndArray();
  jw.Key("usage");
  chatUsage(jw, a.usage);
  jw.EndObject();
  return out;
}

// One chunk; `delta` is raw JSON, `finish` "" for null. With include_usage every chunk carries
// "usage":null, as OpenAI sends it.
std::string chatChunk(const Answer& a, std::string_view delta, std::string_view finish) {
  std::string out;
  json::Writer jw(&out, plainJSON());
  jw.BeginObject();
  chatHead(jw, a, "chat.completion.chunk");
  jw.Key("choices");
  jw.BeginArray();
  jw.BeginObject();
  jw.Key("index");
  jw.Int(0);
  jw.Key("delta");
  jw.Raw(delta);
  jw.Key("finish_reason");
  finish.empty() ? jw.Null() : jw.String(finish);
  jw.EndObject();
  jw.EndArray();
  if (a.include_usage) {
    jw.Key("usage");
    jw.Null();
  }
  jw.EndObject();
  return out;
}

std::vector<std::string> chatEvents(const Answer& a) {
  std::vector<std::string> events;
  events.push_back(sseEvent("", chatChunk(a, R"({"role":"assistant","content":""})", "")));
  for (const auto& piece : a.text) {
    std::string delta = R"({"content":)";
    json::AppendQuoted(&delta, piece, false);
    delta += "}";
    events.push_back(sseEvent("", chatChunk(a, delta, "")));
  }
  events.push_back(sseEvent("", chatChunk(a, "{}", "stop")));
  if (a.include_usage) {
    std::string out;
    json::Writer jw(&out, plainJSON());
    jw.BeginObject();
    chatHead(jw, a, "chat.completion.chunk");
    jw.Key("choices");
    jw.BeginArray();
    jw.EndArray();
    jw.Key("usage");
    chatUsage(jw, a.usage);
    jw.EndObject();
    events.push_back(sseEvent("", out));
  }
  events.push_back(sseEvent("", "[DONE]"));
  return events;
}

// --- OpenAI Responses ---

std::string messageItemID(const Answer& a) { return "msg_" + a.id; }

// The output message item; `done` false is the in-progress form without content.
void responsesItem(json::Writer& jw, const Answer& a, bool done) {
  jw.BeginObject();
  jw.Key("id");
  jw.String(messageItemID(a));
  jw.Key("type");
  jw.String("message");
  jw.Key("status");
  jw.String(done ? "completed" : "in_progress");
  jw.Key("role");
  jw.String("assistant");
  jw.Key("content");
  jw.BeginArray();
  if (done) {
    jw.BeginObject();
    jw.Key("type");
    jw.String("output_text");
    jw.Key("text");
    jw.String(joined(a.text));
    jw.Key("annotations");
    jw.BeginArray();
    jw.EndArray();
    jw.EndObject();
  }
  jw.EndArray();
  jw.EndObject();
}

std::string responsesObject(const Answer& a, bool done) {
  std::string out;
  json::Writer jw(&out, plainJSON());
  jw.BeginObject();
  jw.Key("id");
  jw.String(a.id);
  jw.Key("object");
  jw.String("response");
  jw.Key("created_at");
  jw.Int(kCreatedUnix);
  jw.Key("status");
  jw.String(done ? "completed" : "in_progress");
  jw.Key("model");
  jw.String(a.model);
  jw.Key("output");
  jw.BeginArray();
  if (done) responsesItem(jw, a, true);
  jw.EndArray();
  jw.Key("usage");
  if (done) {
    int64_t input = a.usage.input + a.usage.cache_read;
    jw.BeginObject();
    jw.Key("input_tokens");
    jw.Int(input);
    jw.Key("input_tokens_details");
    jw.BeginObject();
    jw.Key("cached_tokens");
    jw.Int(a.usage.cache_read);
    jw.EndObject();
    jw.Key("output_tokens");
    jw.Int(a.usage.output);
    jw.Key("total_tokens");
    jw.Int(input + a.usage.output);
    jw.EndObject();
  } else {
    jw.Null();
  }
  jw.EndObject();
  return out;
}

std::vector<std::string> responsesEvents(const Answer& a) {
  std::vector<std::string> events;
  int seq = 0;
  // Each event's data: {"type":<type>,"sequence_number":n, <rest>}.
  auto add = [&](std::string_view type, std::string_view rest) {
    std::string data = fmt::format(R"({{"type":"{}","sequence_number":{})", type, seq++);
    if (!rest.empty()) {
      data += ',';
      data += rest;
    }
    data += "}";
    events.push_back(sseEvent(type, data));
  };
  auto itemJSON = [&](bool done) {
    std::string out;
    json::Writer jw(&out, plainJSON());
    responsesItem(jw, a, done);
    return out;
  };
  std::string item_ref =
      fmt::format(R"("item_id":"{}","output_index":0,"content_index":0)", messageItemID(a));
  std::string text;
  json::AppendQuoted(&text, joined(a.text), false);

  add("response.created", R"("response":)" + responsesObject(a, false));
  add("response.in_progress", R"("response":)" + responsesObject(a, false));
  add("response.output_item.added", R"("output_index":0,"item":)" + itemJSON(false));
  add("response.content_part.added",
      item_ref + R"(,"part":{"type":"output_text","text":"","annotations":[]})");
  for (const auto& piece : a.text) {
    std::string delta;
    json::AppendQuoted(&delta, piece, false);
    add("response.output_text.delta", item_ref + R"(,"delta":)" + delta);
  }
  add("response.output_text.done", item_ref + R"(,"text":)" + text);
  add("response.content_part.done",
      item_ref + R"(,"part":{"type":"output_text","text":)" + text + R"(,"annotations":[]})");
  add("response.output_item.done", R"("output_index":0,"item":)" + itemJSON(true));
  add("response.completed", R"("response":)" + responsesObject(a, true));
  return events;
}

// --- errors ---

std::string errorBody(MockProtocol p, std::string_view type, std::string_view message,
                      std::string_view code = "") {
  return p == MockProtocol::kAnthropic ? AnthropicErrorBody(type, message)
                                       : OpenAIErrorBody(message, type, code);
}

// The error event a provider sends when it fails mid-stream.
std::string streamErrorEvent(MockProtocol p) {
  switch (p) {
    case MockProtocol::kAnthropic:
      return sseEvent("error", AnthropicErrorBody("overloaded_error", "Overloaded"));
    case MockProtocol::kOpenAIChat:
      return sseEvent("", OpenAIErrorBody("The server is overloaded", "server_error"));
    case MockProtocol::kOpenAIResponses:
      return sseEvent("error", R"({"type":"error","code":"server_error",)"
                               R"("message":"The server is overloaded","param":null})");
  }
  return "";
}

void sendJSON(http::ResponseWriter& w, int status, std::string_view body) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body);
}

// The script's headers replace the answer's headers of the same names.
void applyHeaders(http::ResponseWriter& w, const http::Header& extra) {
  for (const auto& [name, values] : extra.entries()) {
    w.header().Del(name);
    for (const auto& v : values) w.header().Add(name, v);
  }
}

// Writes `events` one by one, flushed, following the script's delays, error and drop points.
void streamEvents(http::ResponseWriter& w, const http::Request& r,
                  const std::vector<std::string>& events, const Script& s, MockProtocol p) {
  for (size_t i = 0; i <= events.size(); ++i) {
    if (s.error_after_events >= 0 && i == static_cast<size_t>(s.error_after_events)) {
      std::string ev = s.error_event.empty() ? streamErrorEvent(p) : s.error_event;
      if (w.Write(ev)) (void)w.Flush();
      return;
    }
    if (s.drop_after_events >= 0 && i == static_cast<size_t>(s.drop_after_events)) {
      throw DropConnection();
    }
    if (i == events.size()) return;
    if (i > 0 && s.event_delay.count() > 0 && r.ctx->WaitFor(s.event_delay)) return;
    if (!w.Write(events[i]) || !w.Flush()) return;
  }
}

}  // namespace

std::string AnthropicErrorBody(std::string_view type, std::string_view message) {
  std::string out;
  json::Writer jw(&out, plainJSON());
  jw.BeginObject();
  jw.Key("type");
  jw.String("error");
  jw.Key("error");
  jw.BeginObject();
  jw.Key("type");
  jw.String(type);
  jw.Key("message");
  jw.String(message);
  jw.EndObject();
  jw.EndObject();
  return out;
}

std::string OpenAIErrorBody(std::string_view message, std::string_view type,
                            std::string_view code) {
  std::string out;
  json::Writer jw(&out, plainJSON());
  jw.BeginObject();
  jw.Key("error");
  jw.BeginObject();
  jw.Key("message");
  jw.String(message);
  jw.Key("type");
  jw.String(type);
  jw.Key("code");
  code.empty() ? jw.Null() : jw.String(code);
  jw.EndObject();
  jw.EndObject();
  return out;
}

Script ErrorScript(MockProtocol protocol, int status, std::string_view type,
                   std::string_view message) {
  Script s;
  s.status = status;
  s.body = errorBody(protocol, type, message);
  return s;
}

Script RateLimitedScript(MockProtocol protocol, std::string retry_after) {
  Script s;
  s.status = 429;
  s.body = protocol == MockProtocol::kAnthropic
               ? AnthropicErrorBody("rate_limit_error",
                                    "Number of request tokens has exceeded your per-minute rate "
                                    "limit")
               : OpenAIErrorBody("Rate limit reached for requests. Please try again in 1s.",
                                 "requests", "rate_limit_exceeded");
  if (!retry_after.empty()) s.header.Set("Retry-After", retry_after);
  return s;
}

Script OverloadedScript(MockProtocol protocol) {
  if (protocol == MockProtocol::kAnthropic) {
    return ErrorScript(protocol, 529, "overloaded_error", "Overloaded");
  }
  return ErrorScript(protocol, 503, "server_error", "The server is overloaded");
}

Script ContextOverflowScript(MockProtocol protocol, int64_t input, int64_t window) {
  Script s;
  s.status = 400;
  if (protocol == MockProtocol::kAnthropic) {
    s.body = AnthropicErrorBody(
        "invalid_request_error",
        fmt::format("prompt is too long: {} tokens > {} maximum", input, window));
  } else {
    s.body = OpenAIErrorBody(
        fmt::format("This model's maximum context length is {} tokens. However, your messages "
                    "resulted in {} tokens. Please reduce the length of the messages.",
                    window, input),
        "invalid_request_error", "context_length_exceeded");
  }
  return s;
}

struct MockUpstream::Impl {
  MockOptions options;
  http::Mux mux;
  std::unique_ptr<http::Server> server;
  std::atomic<int64_t> next_id{1};

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<Script> scripts;             // guarded by mu
  std::vector<RecordedRequest> requests;  // guarded by mu

  std::optional<Script> nextScript() {
    std::lock_guard<std::mutex> lock(mu);
    if (scripts.empty()) return std::nullopt;
    Script s = std::move(scripts.front());
    scripts.pop_front();
    return s;
  }

  void record(const RecordedRequest& rec) {
    {
      std::lock_guard<std::mutex> lock(mu);
      requests.push_back(rec);
    }
    cv.notify_all();
  }

  // Records the request, then dispatches it with the recording in its context.
  void serve(http::ResponseWriter& w, http::Request& r) {
    auto rec = std::make_shared<RecordedRequest>();
    rec->time = std::chrono::steady_clock::now();
    rec->method = r.method;
    rec->target = r.target;
    rec->path = r.path;
    rec->header = r.header;
    auto body = r.ReadBody(options.max_body_bytes);
    if (body) rec->body = std::move(*body);
    record(*rec);
    if (!body) {
      sendJSON(w, 413, AnthropicErrorBody("request_too_large", body.error().message));
      return;
    }
    r.SetBody(std::make_unique<http::StringReader>(rec->body));
    r.ctx = Context::WithValue(r.ctx, kRecordKey, std::shared_ptr<const RecordedRequest>(rec));
    mux.ServeHTTP(w, r);
  }

  void generate(MockProtocol p, http::ResponseWriter& w, http::Request& r) {
    std::shared_ptr<const RecordedRequest> rec = r.ctx->Value(kRecordKey);
    Script s = nextScript().value_or(Script{});
    if (s.header_delay.count() > 0 && r.ctx->WaitFor(s.header_delay)) return;
    if (s.handler) {
      s.handler(w, *rec);
      return;
    }
    if (s.drop_without_answer) throw DropConnection();
    if (s.body) {
      w.header().Set("Content-Type", "application/json");
      applyHeaders(w, s.header);
      w.WriteHeader(s.status);
      (void)w.Write(*s.body);
      return;
    }
    if (!s.raw_chunks.empty()) {
      w.header().Set("Content-Type", "text/event-stream");
      applyHeaders(w, s.header);
      w.WriteHeader(s.status);
      streamEvents(w, r, s.raw_chunks, s, p);
      return;
    }

    auto doc = json::Parse(rec->body);
    if (!doc || !doc->Root().IsObject()) {
      sendJSON(w, 400,
               errorBody(p, "invalid_request_error", "mock upstream: body is not a JSON object"));
      return;
    }
    json::Value root = doc->Root();
    Answer a;
    a.protocol = p;
    int64_t n = next_id++;
    switch (p) {
      case MockProtocol::kAnthropic:
        a.id = fmt::format("msg_mock_{:04d}", n);
        break;
      case MockProtocol::kOpenAIChat:
        a.id = fmt::format("chatcmpl-mock-{:04d}", n);
        break;
      case MockProtocol::kOpenAIResponses:
        a.id = fmt::format("resp_mock_{:04d}", n);
        break;
    }
    a.model = std::string(root["model"].Str());
    a.stream = root["stream"].Bool();
    a.include_usage = root["stream_options"]["include_usage"].Bool();
    a.text = s.text.empty() ? options.text : s.text;
    a.usage = s.usage.value_or(options.usage);

    if (!a.stream) {
      std::string body = p == MockProtocol::kAnthropic    ? anthropicMessage(a, false)
                         : p == MockProtocol::kOpenAIChat ? chatCompletion(a)
                                                          : responsesObject(a, true);
      w.header().Set("Content-Type", "application/json");
      applyHeaders(w, s.header);
      w.WriteHeader(s.status);
      (void)w.Write(body);
      return;
    }
    std::vector<std::string> events = p == MockProtocol::kAnthropic    ? anthropicEvents(a)
                                      : p == MockProtocol::kOpenAIChat ? chatEvents(a)
                                                                       : responsesEvents(a);
    w.header().Set("Content-Type", "text/event-stream");
    w.header().Set("Cache-Control", "no-cache");
    applyHeaders(w, s.header);
    w.WriteHeader(s.status);
    streamEvents(w, r, events, s, p);
  }

  void models(http::ResponseWriter& w) {
    std::string out;
    json::Writer jw(&out, plainJSON());
    jw.BeginObject();
    jw.Key("object");
    jw.String("list");
    jw.Key("data");
    jw.BeginArray();
    for (const auto& id : options.models) {
      jw.BeginObject();
      jw.Key("id");
      jw.String(id);
      jw.Key("object");
      jw.String("model");
      jw.Key("type");
      jw.String("model");
      jw.Key("created");
      jw.Int(kCreatedUnix);
      jw.Key("owned_by");
      jw.String("mock");
      jw.EndObject();
    }
    jw.EndArray();
    jw.Key("has_more");
    jw.Bool(false);
    jw.EndObject();
    sendJSON(w, 200, out);
  }

  void registerRoutes() {
    const std::string& base = options.base_path;
    auto gen = [this](MockProtocol p) {
      return [this, p](http::ResponseWriter& w, http::Request& r) { generate(p, w, r); };
    };
    mux.Handle("POST " + base + "/v1/messages", gen(MockProtocol::kAnthropic));
    mux.Handle("POST " + base + "/v1/chat/completions", gen(MockProtocol::kOpenAIChat));
    mux.Handle("POST " + base + "/v1/responses", gen(MockProtocol::kOpenAIResponses));
    mux.Handle("GET " + base + "/v1/models",
               [this](http::ResponseWriter& w, http::Request&) { models(w); });
    mux.Handle("/", [](http::ResponseWriter& w, http::Request&) {
      sendJSON(w, 404, AnthropicErrorBody("not_found_error", "Not Found"));
    });
  }
};

MockUpstream::MockUpstream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MockUpstream::~MockUpstream() { Close(); }

Result<std::unique_ptr<MockUpstream>> MockUpstream::Start(MockOptions options) {
  const std::string& base = options.base_path;
  if (!base.empty() && (base.front() != '/' || base.back() == '/')) {
    return Failf(Code::kInvalid, "mock upstream: bad base path {:?}", base);
  }
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->registerRoutes();
  Impl* raw = impl.get();
  ZUVO_ASSIGN_OR_RETURN(
      impl->server,
      http::Server::Listen("127.0.0.1:0",
                           [raw](http::ResponseWriter& w, http::Request& r) { raw->serve(w, r); }));
  impl->server->Start();
  return std::unique_ptr<MockUpstream>(new MockUpstream(std::move(impl)));
}

std::string MockUpstream::base_url() const { return "http://" + impl_->server->Addr(); }

std::string MockUpstream::Url(std::string_view path) const {
  return base_url() + impl_->options.base_path + std::string(path);
}

uint16_t MockUpstream::port() const { return impl_->server->Port(); }

void MockUpstream::Enqueue(Script script) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->scripts.push_back(std::move(script));
}

size_t MockUpstream::pending_scripts() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->scripts.size();
}

std::vector<RecordedRequest> MockUpstream::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

size_t MockUpstream::request_count() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests.size();
}

bool MockUpstream::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

void MockUpstream::Reset() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->requests.clear();
  impl_->scripts.clear();
}

void MockUpstream::Close() {
  if (impl_ && impl_->server) impl_->server->Close();
}

}  // namespace zuvo::testing
