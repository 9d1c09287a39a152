#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "base/http/http_testing.h"
#include "proxy/proxy.h"
#include "proxy/testing.h"
#include "relay/relay.h"
#include "resilience/peek.h"

namespace zuvo::proxy {
namespace {

using testing::ProxyTest;

// A writer that takes the rest of the answer over as the server's event loop does (Detach), so
// the test drives the detached relay by hand.
class DetachingWriter : public http::RecordingWriter {
 public:
  bool Detach(std::unique_ptr<http::DetachedAnswer>* answer) override {
    answer_ = std::move(*answer);
    return true;
  }
  std::unique_ptr<http::DetachedAnswer> answer_;
};

constexpr std::string_view kHead =
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"model\":\"claude-x\","
    "\"usage\":{\"input_tokens\":12,\"output_tokens\":1}}}\n\n"
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
    "\"delta\":{\"type\":\"text_delta\",\"text\":\"Hi\"}}\n\n";
constexpr std::string_view kTail =
    "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
    "\"end_turn\"},\"usage\":{\"output_tokens\":7}}\n\n"
    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

// An Anthropic stream from the mock that sends kHead, then kTail once `go` is ready.
zuvo::testing::Script heldStream(std::shared_future<void> go) {
  zuvo::testing::Script s;
  s.handler = [go](http::ResponseWriter& w, const zuvo::testing::RecordedRequest&) {
    w.header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    (void)w.Write(kHead);
    (void)w.Flush();
    go.wait();
    (void)w.Write(kTail);
    (void)w.Flush();
  };
  return s;
}

// Reads `a` as the server's loop does, waiting on its socket whenever a read would wait, until
// `want` bytes were relayed or the body ended; false when a read failed or the socket stayed
// quiet past what any machine needs.
bool driveLoop(http::DetachedAnswer& a, size_t want, std::string* relayed) {
  auto buf = std::make_unique<char[]>(relay::kPumpBufferBytes);
  while (relayed->size() < want) {
    const int fd = a.PollFd();
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30'000) != 1) return false;
    }
    auto n = a.Read(buf.get(), relay::kPumpBufferBytes);
    if (!n) return false;
    if (!*n) continue;
    if (**n == 0) return true;
    std::string_view chunk(buf.get(), **n);
    relayed->append(chunk);
    a.Relayed(chunk);
  }
  return true;
}

// An event stream the client's own HTTP/1.1 path reads leaves the handler's thread. Driven as the
// server's loop drives it, its record is the one the thread path gives (status, the stream's
// usage and model, the answer logged), saved once, at Finish, and an ending reads as the thread
// path words it; the writer, no longer the handler's, is not touched (no Abort).
TEST_F(ProxyTest, DetachedStreamIsRecordedAsTheThreadPathRecordsIt) {
  using Kind = http::RelayEnd::Kind;
  const Error broken(Code::kUnavailable, "write tcp 127.0.0.1:1->127.0.0.1:2: write: broken pipe");
  struct Case {
    const char* name;
    bool peek;   // the first events were peeked before the answer was committed
    bool whole;  // relayed to the end of the stream, else Finish comes after kHead
    Kind kind;
    std::optional<Error> error;
    std::string want_error;
  };
  const Case cases[] = {
      {"whole stream", false, true, Kind::kDone, std::nullopt, ""},
      {"whole stream after a peek", true, true, Kind::kDone, std::nullopt, ""},
      {"client's socket broke", true, false, Kind::kWriteFailed, broken,
       "client went away: " + broken.message},
      {"client left mid-stream", false, false, Kind::kReadFailed,
       Error(Code::kCanceled, "context canceled"), "client went away: context canceled"},
      {"upstream cut short", false, false, Kind::kReadFailed,
       Error(Code::kUnavailable, "unexpected EOF"), "upstream read: unexpected EOF"},
  };
  const auto settings = proxy_->Settings();
  const http::Request r = http::MakeRequest("POST", "/v1/messages");
  ForwardTarget t;
  t.protocol = "anthropic-messages";
  t.route = "mock";
  t.base_url = mock_->base_url();
  http::Client upstream;
  // One call to the mock: its answer and the body to relay, peeked when `peek`.
  auto call = [&](bool peek, std::shared_future<void> go, http::ClientResponse* resp) {
    mock_->Enqueue(heldStream(std::move(go)));
    http::ClientRequest req;
    req.method = "POST";
    req.url = mock_->Url("/v1/messages");
    req.header.Set("Content-Type", "application/json");
    req.body = testing::AnthropicBody(true);
    auto got = upstream.Do(std::move(req));
    EXPECT_TRUE(got) << got.error().message;
    AnswerBody body;
    if (!got) return body;
    *resp = std::move(*got);
    body.body = std::shared_ptr<http::ResponseBody>(std::move(resp->body));
    if (peek) {
      resilience::PeekResult p =
          resilience::PeekStream(body.body, resilience::kPeekSizeLimit, std::chrono::minutes(1));
      EXPECT_FALSE(p.failure);
      EXPECT_EQ(p.peeked, kHead);
      body.prefix = std::move(p.peeked);
      body.rest = std::move(p.rest);
      body.stop = std::move(p.stop);
    }
    return body;
  };
  auto saved = [&](const std::string& id) {
    log_->Flush();
    int n = 0;
    for (const store::Record& rec : log_->Recent()) n += rec.id == id;
    return n;
  };

  // The thread path's record of the whole stream.
  std::promise<void> open;
  open.set_value();
  http::ClientResponse ref_resp;
  AnswerBody ref_body = call(false, open.get_future().share(), &ref_resp);
  store::Detail ref = proxy_->NewRecord(r, t, nullptr);
  ref.record.id = "thread-path";
  {
    http::RecordingWriter w;
    proxy_->Deliver(w, r.ctx, ref, ref_resp, ref_body.Joined(), nullptr, t,
                    proxy_->clock().Monotonic(), *settings);
    ref_body.Release();
  }
  ASSERT_EQ(ref.record.error, "");
  ASSERT_TRUE(ref.record.usage);
  ASSERT_EQ(ref.response_body, std::string(kHead) + std::string(kTail));

  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> go;
    http::ClientResponse resp;
    AnswerBody body = call(c.peek, go.get_future().share(), &resp);
    store::Detail d = proxy_->NewRecord(r, t, nullptr);
    const std::string id = "detached-" + std::to_string(i++);
    d.record.id = id;
    DetachingWriter w;
    proxy_->Relay(w, r.ctx, std::move(d), {}, resp, std::move(body), nullptr, t,
                  proxy_->clock().Monotonic(), nullptr, settings);
    if (!w.answer_) {
      go.set_value();
      ADD_FAILURE() << "the stream was not detached";
      continue;
    }
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.written_header().Get("X-Zuvo-Request-Id"), id);
    EXPECT_EQ(w.body(), "") << "the handler wrote nothing of the body";
    std::string relayed;
    EXPECT_TRUE(driveLoop(*w.answer_, kHead.size(), &relayed));
    if (c.whole) {
      go.set_value();
      EXPECT_TRUE(driveLoop(*w.answer_, SIZE_MAX, &relayed));
    }
    EXPECT_EQ(saved(id), 0) << "saved before Finish";
    w.answer_->Finish(http::RelayEnd{
        .kind = c.kind, .error = c.error, .relayed = static_cast<int64_t>(relayed.size())});
    if (!c.whole) go.set_value();
    EXPECT_EQ(saved(id), 1);
    w.answer_.reset();
    EXPECT_EQ(saved(id), 1);
    EXPECT_FALSE(w.aborted());
    auto got = log_->Get(id);
    ASSERT_TRUE(got) << got.error().message;
    const store::Record& rec = got->record;
    EXPECT_EQ(rec.status, 200);
    EXPECT_EQ(rec.error, c.want_error);
    EXPECT_EQ(rec.model, ref.record.model);
    EXPECT_EQ(got->response_body, relayed);
    if (c.whole) {
      EXPECT_EQ(rec.usage, ref.record.usage);
      EXPECT_EQ(got->response_body, ref.response_body);
    } else {
      ASSERT_TRUE(rec.usage);
      EXPECT_EQ(rec.usage->input_tokens, 12);
    }
  }
}

}  // namespace
}  // namespace zuvo::proxy
