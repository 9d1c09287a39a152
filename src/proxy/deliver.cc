// The relay of an answer while it is metered (Deliver), and the end of a call around it (Relay):
// pumped on the request's thread, or, for an event stream read from a socket, left to the
// server's event loop without a thread (StreamRelay).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/check.h"
#include "ir/ir.h"
#include "proxy/proxy.h"
#include "relay/relay.h"
#include "relay/usage.h"
#include "resilience/failure.h"

namespace zuvo::proxy {
namespace {

// The record's error for how a relay ended. A client that left while the upstream was read is
// named as such: before any byte reached it, the call was cancelled; after, it went away.
// Either, or a failed write, reads as the stop when the stop cut the call.
std::string relayEnding(const ContextPtr& ctx, const relay::PumpResult& p) {
  const bool relayed = p.relayed > 0;
  if (p.end == relay::PumpEnd::kClientGone) return relay::CutText(ctx, p.text, relayed);
  if (p.end != relay::PumpEnd::kCancelled) return p.text;
  if (!relayed) return relay::CutText(ctx, relay::kClientCancelled, false);
  const std::string why = p.error ? p.error->message : std::string("context canceled");
  return relay::CutText(ctx, "client went away: " + why, true);
}

// The bytes already read, then the rest of the stream.
class PrefixReader : public http::Reader {
 public:
  PrefixReader(std::string prefix, http::Reader* rest) : prefix_(std::move(prefix)), rest_(rest) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ < prefix_.size()) {
      size_t k = std::min(n, prefix_.size() - pos_);
      std::memcpy(buf, prefix_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    if (!rest_) return size_t{0};
    return rest_->Read(buf, n);
  }
  bool Ended() const override { return pos_ == prefix_.size() && (!rest_ || rest_->Ended()); }

 private:
  std::string prefix_;
  size_t pos_ = 0;
  http::Reader* rest_;
};

// One answer's relay in steps, whoever reads its body: Begin (the record's start, the header
// out), Chunk for each piece the client took, End (how it ended, usage, the body logged). Every
// reference it keeps must outlive it; the upstream's header is only lent to Begin and End.
class Delivery {
 public:
  Delivery(const Clock& clock, const ContextPtr& ctx, store::Detail& d, int status,
           std::string_view protocol, bool parse_usage, Clock::MonotonicTime start,
           const relay::RecordSettings& settings)
      : clock_(clock),
        ctx_(ctx),
        d_(d),
        status_(status),
        protocol_(protocol),
        parse_usage_(parse_usage),
        start_(start),
        settings_(settings) {}

  void Begin(http::ResponseWriter& w, const http::Header& upstream, const HeaderHook& hook,
             std::string_view route) {
    store::Record& rec = d_.record;
    rec.status = status_;
    rec.ttfb_ms = internal::MillisSince(start_, clock_.Monotonic());
    relay::CopyHeaders(w.header(), upstream);
    w.header().Set("X-Zuvo-Request-Id", rec.id);
    w.header().Set("X-Zuvo-Route", route);
    if (hook) hook(w.header());
    w.WriteHeader(status_);

    const bool stream = relay::IsSSE(upstream);
    if (stream) meter_ = relay::NewUsageReader(protocol_);
    // End reads the bytes kept for the JSON usage, a failing answer and the logged body: a
    // stream that reads as none of them keeps none.
    capture_on_ = !stream || status_ >= 400 || settings_.LogBodies();
    // The call's record is saved right after the relay, before the answer's end leaves, so a
    // record is there once its client has the whole answer. A stream's bytes do not wait for
    // the save, only its end does: the last byte of a declared length, else the final chunk.
    if (stream) {
      last_chunk_ = http::DeclaredContentLength(w.header().Get("Content-Length"))
                        ? relay::LastChunk::kLastByteWithTheEnd
                        : relay::LastChunk::kFlush;
    }
  }

  // How PumpBody is to treat the last bytes; set by Begin.
  relay::LastChunk last_chunk() const { return last_chunk_; }

  void Chunk(std::string_view chunk) {
    if (capture_on_) capture_.Write(chunk);
    if (meter_) meter_->Feed(chunk);
  }

  // `w`: the writer an answer cut short is aborted on; null when the server ends the answer
  // itself (a detached one). `upstream`: the upstream's header, read for a failing answer.
  void End(const relay::PumpResult& pumped, http::ResponseWriter* w, const http::Header& upstream) {
    store::Record& rec = d_.record;
    if (rec.error.empty()) rec.error = relayEnding(ctx_, pumped);
    // An answer cut short must not reach the client as a complete one.
    if (w && (pumped.end == relay::PumpEnd::kUpstreamFailed ||
              pumped.end == relay::PumpEnd::kCancelled)) {
      w->Abort();
    }
    rec.duration_ms = internal::MillisSince(start_, clock_.Monotonic());

    std::string model;
    if (meter_) {
      relay::UsageResult u = meter_->Result();
      rec.usage = u.usage;
      model = u.model;
      if (!u.failure.empty() && rec.error.empty()) rec.error = u.failure;
    } else if (parse_usage_ || !ir::IsOpenAI(protocol_)) {
      relay::UsageResult u = relay::JSONUsage(protocol_, capture_.buf());
      rec.usage = u.usage;
      model = u.model;
    }
    if (rec.model.empty() && !model.empty()) rec.model = std::move(model);
    if (status_ >= 400) {
      if (rec.error.empty()) rec.error = relay::ErrorMessage(capture_.buf());
      if (rec.error_class.empty()) {
        rec.error_class = std::string(
            resilience::Classify(status_, &upstream, capture_.buf(), clock_).class_name());
      }
    }
    if (settings_.LogBodies()) d_.response_body = capture_.Take();
  }

 private:
  const Clock& clock_;
  const ContextPtr& ctx_;
  store::Detail& d_;
  const int status_;
  const std::string_view protocol_;
  const bool parse_usage_;
  const Clock::MonotonicTime start_;
  const relay::RecordSettings& settings_;
  std::unique_ptr<relay::UsageReader> meter_;
  relay::Capped capture_;
  bool capture_on_ = true;
  relay::LastChunk last_chunk_ = relay::LastChunk::kWithTheEnd;
};

// A read deadline already past: the relay's reads take what the socket has and never wait.
const std::chrono::steady_clock::time_point kNoWait{};

// An event stream relayed by the server's event loop once the handler let go of it
// (http::DetachedAnswer). It owns all that the call's end needs, since the handler's stack, the
// call and its intake are gone by then: the record, the settings and identity it is saved
// under, the upstream body with the peek's rest and stop, the peeked bytes. Read, PollFd and
// Relayed run on the loop's thread; Finish once, on a worker, before the answer's end leaves.
// Before Detach, or when the writer does not take it, the request's thread relays it (Pump).
class StreamRelay final : public http::DetachedAnswer {
 public:
  // Whether the answer can go without a thread: an event stream under 400, not over yet, whose
  // rest is read with bounded waits from the socket of the upstream body.
  static bool Fits(const http::ClientResponse& resp, const AnswerBody& body) {
    if (!relay::IsSSE(resp.header) || resp.status >= 400 || !body.body) return false;
    if (!dynamic_cast<http::PollableReader*>(body.body.get())) return false;
    http::Reader* source = body.Source();
    return dynamic_cast<http::TimedReader*>(source) &&
           dynamic_cast<http::PollableReader*>(source) && !source->Ended();
  }

  // `resp` and `t` are read here only; `body` must Fit.
  StreamRelay(Proxy& px, const ContextPtr& ctx, store::Detail&& d, store::SaveOptions save,
              const http::ClientResponse& resp, AnswerBody body, const ForwardTarget& t,
              Clock::MonotonicTime start, std::shared_ptr<const keys::Identity> identity,
              std::shared_ptr<const relay::RecordSettings> settings)
      : px_(px),
        ctx_(ctx),
        d_(std::move(d)),
        save_(std::move(save)),
        body_(std::move(body)),
        protocol_(t.protocol),
        identity_(std::move(identity)),
        settings_(std::move(settings)),
        timed_(dynamic_cast<http::TimedReader*>(body_.Source())),
        pollable_(dynamic_cast<http::PollableReader*>(body_.Source())),
        delivery_(px.clock(), ctx_, d_, resp.status, protocol_, t.parse_usage, start, *settings_) {
    ZUVO_CHECK(timed_ != nullptr && pollable_ != nullptr);
  }
  ~StreamRelay() override {
    // Finish is the server's promise; without it the stream is still let go.
    if (!finished_) body_.Release();
  }
  StreamRelay(const StreamRelay&) = delete;
  StreamRelay& operator=(const StreamRelay&) = delete;

  Delivery& delivery() { return delivery_; }

  // The relay on the request's thread, as Deliver, Save and Release do it.
  void Pump(http::ResponseWriter& w) {
    relay::PumpResult pumped = relay::PumpBody(
        w, body_.Joined(), [this](std::string_view chunk) { delivery_.Chunk(chunk); },
        delivery_.last_chunk());
    finish(pumped, &w);
  }

  int PollFd() const override {
    if (pos_ < body_.prefix.size()) return -1;
    return pollable_->PollFd();
  }

  Result<std::optional<size_t>> Read(char* buf, size_t n) override {
    if (pos_ < body_.prefix.size()) {
      size_t k = std::min(n, body_.prefix.size() - pos_);
      std::memcpy(buf, body_.prefix.data() + pos_, k);
      pos_ += k;
      if (pos_ == body_.prefix.size()) {
        body_.prefix = std::string();  // an open stream holds no more than it must
        pos_ = 0;
      }
      return std::optional<size_t>(k);
    }
    try {
      return timed_->ReadUntil(buf, n, kNoWait);
    } catch (const std::exception& e) {
      return Fail(Code::kIO, e.what());
    }
  }

  void Relayed(std::string_view chunk) override { delivery_.Chunk(chunk); }

  void Finish(const http::RelayEnd& end) override {
    relay::PumpResult p;
    p.relayed = end.relayed;
    p.error = end.error;
    const std::string why = end.error ? end.error->message : std::string();
    switch (end.kind) {
      case http::RelayEnd::Kind::kDone:
        p.error.reset();
        break;
      case http::RelayEnd::Kind::kReadFailed:
        if (end.error && end.error->Is(Code::kCanceled)) {
          p.end = relay::PumpEnd::kCancelled;
        } else {
          p.end = relay::PumpEnd::kUpstreamFailed;
          p.text = "upstream read: " + why;
        }
        break;
      case http::RelayEnd::Kind::kWriteFailed:
        p.end = relay::PumpEnd::kClientGone;
        p.text = "client went away: " + why;
        break;
    }
    finish(p, nullptr);
  }

 private:
  // Only answers under 400 come here, and End reads the upstream's header for failing ones, so
  // none is kept.
  static inline const http::Header kNoHeader;

  void finish(const relay::PumpResult& p, http::ResponseWriter* w) {
    finished_ = true;
    delivery_.End(p, w, kNoHeader);
    px_.Save(std::move(d_), identity_.get(), *settings_, std::move(save_));
    body_.Release();
  }

  Proxy& px_;
  const ContextPtr ctx_;
  store::Detail d_;
  store::SaveOptions save_;
  AnswerBody body_;
  size_t pos_ = 0;  // of body_.prefix served
  const std::string protocol_;
  const std::shared_ptr<const keys::Identity> identity_;
  const std::shared_ptr<const relay::RecordSettings> settings_;
  http::TimedReader* const timed_;        // body_.Source()
  http::PollableReader* const pollable_;  // the same
  bool finished_ = false;
  Delivery delivery_;  // last: it refers to the fields above
};

}  // namespace

http::Reader* AnswerBody::Source() const {
  if (rest) return rest.get();
  return body.get();
}

http::Reader& AnswerBody::Joined() {
  if (prefix.empty() && !rest && body) return *body;
  if (!joined_) joined_ = std::make_unique<PrefixReader>(std::move(prefix), Source());
  return *joined_;
}

void AnswerBody::Release() {
  if (body) body->Close();
  if (stop) stop();
}

void Proxy::Deliver(http::ResponseWriter& w, const ContextPtr& ctx, store::Detail& d,
                    const http::ClientResponse& resp, http::Reader& body, const HeaderHook& hook,
                    const ForwardTarget& t, Clock::MonotonicTime start,
                    const relay::RecordSettings& settings) {
  Delivery delivery(clock_, ctx, d, resp.status, t.protocol, t.parse_usage, start, settings);
  delivery.Begin(w, resp.header, hook, t.route);
  relay::PumpResult pumped = relay::PumpBody(
      w, body, [&delivery](std::string_view chunk) { delivery.Chunk(chunk); },
      delivery.last_chunk());
  delivery.End(pumped, &w, resp.header);
}

void Proxy::Relay(http::ResponseWriter& w, const ContextPtr& ctx, store::Detail&& d,
                  store::SaveOptions save, const http::ClientResponse& resp, AnswerBody body,
                  const HeaderHook& hook, const ForwardTarget& t, Clock::MonotonicTime start,
                  std::shared_ptr<const keys::Identity> identity,
                  std::shared_ptr<const relay::RecordSettings> settings) {
  if (!StreamRelay::Fits(resp, body)) {
    Deliver(w, ctx, d, resp, body.Joined(), hook, t, start, *settings);
    Save(std::move(d), identity.get(), *settings, std::move(save));
    body.Release();
    return;
  }
  auto relay = std::make_unique<StreamRelay>(*this, ctx, std::move(d), std::move(save), resp,
                                             std::move(body), t, start, std::move(identity),
                                             std::move(settings));
  StreamRelay* const held = relay.get();
  held->delivery().Begin(w, resp.header, hook, t.route);
  // A declared length (a hook's, or the upstream's) frames the answer: the thread relays it.
  if (!http::DeclaredContentLength(w.header().Get("Content-Length"))) {
    std::unique_ptr<http::DetachedAnswer> answer = std::move(relay);
    if (w.Detach(&answer)) return;
    ZUVO_CHECK(answer.get() == held);  // a writer that declines leaves the answer ours
    relay.reset(static_cast<StreamRelay*>(answer.release()));
  }
  relay->Pump(w);
}

}  // namespace zuvo::proxy
