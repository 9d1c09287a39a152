// The decision proxy: POST /v1/quillmark and POST /v1/decisions. A thin front over the intake
// steps every front shares (relay/stages.h: read, decode, bound, admit, the refusal's answer)
// and the record path every front shares (relay/record.h: the record made, charged and handed
// to the request log's writer, under one settings snapshot per call), with its own route (the
// decision backend), then one try whose bytes go to the backend as received and whose reply
// comes back as sent. Refusals are in OpenAI's format.
#include <utility>

#include "decisions/decisions.h"
#include "ir/ir.h"
#include "relay/record.h"
#include "relay/relay.h"
#include "relay/stages.h"

namespace zuvo::decisions {
namespace {

// Reads at most `limit` bytes of the body; a longer one is left for the caller to stream.
Result<void> readCapped(http::Reader& body, size_t limit, std::string* out) {
  std::string buf(32 * 1024, '\0');
  while (out->size() < limit) {
    size_t want = std::min(buf.size(), limit - out->size());
    ZUVO_ASSIGN_OR_RETURN(size_t n, body.Read(buf.data(), want));
    if (n == 0) break;
    out->append(buf.data(), n);
  }
  return {};
}

// Whether the mirror settings could send this call anywhere (before any draw).
bool mayMirror(const Settings& s, const std::string& served) {
  return s.mirror && !s.mirror->backend.empty() && s.mirror->sample_rate > 0 &&
         s.mirror->backend != served;
}

}  // namespace

// One decision call, stage by stage. Used by the request's thread only.
class Decisions::Call {
 public:
  Call(Decisions& d, http::ResponseWriter& w, http::Request& r)
      : d_(d), w_(w), r_(r), snap_(d.records_.Current()), start_(d.clock_.Monotonic()) {}

  void Run() {
    using Stage = std::optional<relay::Refusal> (Call::*)();
    static constexpr Stage kStages[] = {&Call::read,  &Call::decode, &Call::record,  &Call::bound,
                                        &Call::route, &Call::admit,  &Call::exchange};
    for (Stage stage : kStages) {
      if (std::optional<relay::Refusal> refusal = (this->*stage)()) {
        answer(*refusal);
        return;
      }
    }
  }

 private:
  int64_t elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d_.clock_.Monotonic() - start_)
        .count();
  }

  void answer(const relay::Refusal& refusal) {
    relay::AnswerRefusal(w_, &relay::WriteOpenAIError, refusal, recorded_ ? &detail_ : nullptr,
                         [this](store::Detail&& d) {
                           d.record.duration_ms = elapsed();
                           d_.finishClient(std::move(d), identity_.get(), *snap_);
                         });
  }

  std::optional<relay::Refusal> read() {
    start_time_ = d_.clock_.Now();
    return relay::ReadRequestBody(r_, &read_);
  }

  // The backend gets the bytes as received; the record reads them decoded.
  std::optional<relay::Refusal> decode() {
    body_ = relay::DecodeRequestBody(r_.header.Get("Content-Encoding"), std::move(read_));
    return std::nullopt;
  }

  std::optional<relay::Refusal> record() {
    const config::Config& cfg = *snap_->cfg;
    identity_ = keys::FromContext(r_.ctx);
    detail_ = relay::NewRecord(d_.clock_, r_, identity_.get(),
                               relay::RecordStart{.protocol = config::kProtocolQuillmark,
                                                  .auth_mode = AuthMode(r_.header),
                                                  .time = start_time_});
    store::Record& rec = detail_.record;
    rec.conversation_id = ConversationID(r_.header);
    if (const keys::Identity* id = identity_.get()) {
      if (!rec.conversation_id.empty()) rec.conversation_id = id->id + ":" + rec.conversation_id;
      if (!relay::HasCredentials(r_.header)) rec.auth_mode = "gateway-key";
    }
    // One parse serves the head, the x-ray and the record's body split. A record that logs the
    // body shares it with the parse, which adopts it (a body that is not JSON comes back);
    // otherwise the parse reads a copy that goes once the record is made, and the bytes go to
    // the backend without another.
    std::optional<Error> head_error;
    std::shared_ptr<const json::Document> doc;
    auto parsed = cfg.log_bodies ? json::Parse(std::move(body_.body))
                                 : json::Parse(std::string_view(body_.body));
    if (parsed) {
      doc = std::make_shared<const json::Document>(std::move(*parsed));
      if (cfg.log_bodies) readable_ = json::SourceOf(doc);
      head_ = selector::ReadRequestHead(doc->Root(), &head_error);
    } else {
      if (cfg.log_bodies) readable_ = SharedText(std::move(body_.body));
      head_error = parsed.error();
    }
    rec.client_model = head_.model;
    rec.decisions = Summarize(head_, nullptr, nullptr);
    rec.decisions->source = "client";
    if (doc && !body_.error) {
      if (auto xray = ir::ParseQuillmark(doc->Root())) {
        rec.est_tokens = xray->tokens;
        rec.by_kind = xray->by_kind;
        detail_.xray = std::move(*xray);
      }
    }
    if (body_.error) {
      rec.stage_errors["xray"] = body_.error->message;
    } else if (head_error) {
      rec.stage_errors["xray"] = head_error->message;
    }
    if (cfg.log_bodies) {
      detail_.request_body = readable_;
      detail_.request_doc = std::move(doc);
    }
    recorded_ = true;
    return std::nullopt;
  }

  // The record's client_model is the head's model.
  std::optional<relay::Refusal> bound() { return relay::BoundModelName(detail_); }

  const Settings& settings() const { return **settings_; }

  std::optional<relay::Refusal> route() {
    store::Record& rec = detail_.record;
    settings_ = d_.settingsOf(*snap_->cfg);
    if (!*settings_) return relay::Refusal{500, "api_error", settings_->error().message};
    res_ = Resolve(settings(), head_.model, *snap_->cfg);
    rec.route = res_.name;
    rec.route_reason = res_.reason;
    rec.decisions->backend = res_.name;
    rec.upstream = res_.backend.base_url;
    rec.provider = res_.backend.ProviderName();
    if (res_.error) return relay::Refusal{502, "api_error", res_.error->message};
    return std::nullopt;
  }

  std::optional<relay::Refusal> admit() {
    const keys::Identity* id = identity_.get();
    if (std::optional<relay::Refusal> refused =
            relay::AdmitKey(id, d_.keys_,
                            relay::KeyAsk{.alias = head_.model,
                                          .model = head_.model,
                                          .route = res_.name,
                                          .route_noun = "decision backend"})) {
      return refused;
    }
    if (res_.backend.auth == kAuthPassthrough && id && !relay::HasCredentials(r_.header)) {
      return relay::Refusal{
          401, "authentication_error",
          "decision backend " + res_.name +
              " forwards the client's own credentials, but this request carried only a gateway "
              "key. Send the gateway key in the X-Zuvo-Key header next to your own "
              "Authorization"};
    }
    return std::nullopt;
  }

  // The one try: the bytes as received out, the reply relayed as it came.
  std::optional<relay::Refusal> exchange() {
    store::Record& rec = detail_.record;
    http::ClientRequest up;
    up.method = "POST";
    up.url = selector::QuillmarkURL(res_.backend.base_url);
    if (!r_.raw_query.empty()) up.url += "?" + r_.raw_query;
    up.ctx = r_.ctx;
    relay::CopyHeaders(up.header, r_.header);
    relay::StripGatewaySecrets(up.header);
    if (res_.backend.auth != kAuthPassthrough) {
      relay::ApplyKey(up.header, res_.backend.ResolvedToken(), relay::kBackendKeyUse);
    }
    // The bytes as received, held once: shared with the request, the record that logs them and
    // a mirror.
    if (body_.raw_differs) {
      received_ = SharedText(std::move(body_.raw));
    } else if (snap_->LogBodies()) {
      received_ = readable_;
    } else {
      received_ = SharedText(std::move(body_.body));
    }
    up.body = received_;

    auto resp = d_.client_->Do(std::move(up));
    if (!resp) {
      rec.duration_ms = elapsed();
      if (relay::Cancelled(r_.ctx, resp.error())) {
        rec.error = relay::CutText(r_.ctx, relay::kClientCancelled, false);
        rec.status = 0;
        d_.finishClient(std::move(detail_), identity_.get(), *snap_);
        return std::nullopt;
      }
      rec.status = 502;
      rec.error = resp.error().message;
      d_.finishClient(std::move(detail_), identity_.get(), *snap_);
      (void)relay::WriteOpenAIError(w_, 502, "api_error", "upstream: " + resp.error().message);
      return std::nullopt;
    }
    deliver(*resp);
    // The record goes to the writer whole; a mirror reads what it needs of it from a copy.
    std::optional<store::Detail> mirrored;
    if (rec.status < 300 && rec.error.empty() && mayMirror(settings(), res_.name)) {
      mirrored.emplace();
      mirrored->record = rec;
    }
    d_.storeRecord(std::move(detail_));
    if (mirrored) {
      d_.maybeMirror(settings(), res_.name, snap_, received_, r_.header, *mirrored);
    }
    resp->body->Close();
    return std::nullopt;
  }

  void deliver(http::ClientResponse& resp) {
    store::Record& rec = detail_.record;
    rec.status = resp.status;
    rec.ttfb_ms = elapsed();
    std::string got;
    bool read_failed = false;
    if (auto rd = readCapped(*resp.body, kMaxReplyBytes, &got); !rd) {
      read_failed = true;
      rec.error = relay::CutText(r_.ctx, "upstream read: " + rd.error().message, false);
    }
    rec.duration_ms = elapsed();

    std::optional<selector::Reply> reply;
    if (auto parsed = selector::ParseReply(got)) reply = std::move(*parsed);
    rec.decisions = Summarize(head_, reply ? &*reply : nullptr, &resp.header);
    rec.decisions->backend = res_.name;
    rec.decisions->source = "client";
    if (reply) {
      if (reply->usage) {
        rec.usage = store::Usage{reply->usage->input_tokens, reply->usage->output_tokens, 0, 0};
      }
      if (!reply->model.empty()) rec.model = reply->model;
    }
    if (rec.status >= 400 && rec.error.empty()) rec.error = relay::ErrorMessage(got);
    d_.charge(detail_, identity_.get(), *snap_);

    relay::CopyHeaders(w_.header(), resp.header);
    if (resp.content_length >= 0) {
      w_.header().Set("Content-Length", std::to_string(resp.content_length));
    }
    w_.header().Set("X-Zuvo-Request-Id", rec.id);
    w_.header().Set("X-Zuvo-Route", res_.name);
    w_.WriteHeader(resp.status);
    if (auto wr = w_.Write(got); !wr && rec.error.empty()) {
      rec.error = relay::CutText(r_.ctx, "client went away: " + wr.error().message, false);
    }
    if (got.size() == kMaxReplyBytes && !read_failed) {
      relay::PumpResult out = relay::PumpBody(w_, *resp.body, [](std::string_view) {});
      if (rec.error.empty()) {
        const bool cut =
            out.end == relay::PumpEnd::kClientGone || out.end == relay::PumpEnd::kCancelled;
        rec.error = cut ? relay::CutText(r_.ctx, out.text, true) : out.text;
      }
      read_failed = out.end == relay::PumpEnd::kUpstreamFailed;
      rec.duration_ms = elapsed();
    }
    // A reply cut short must not reach the client as a complete one.
    if (read_failed) w_.Abort();
    if (snap_->LogBodies()) detail_.response_body = std::move(got);
  }

  Decisions& d_;
  http::ResponseWriter& w_;
  http::Request& r_;
  const std::shared_ptr<const relay::RecordSettings> snap_;  // the call's one snapshot
  const Clock::MonotonicTime start_;
  Time start_time_;
  std::string read_;          // the body as read, until decoded
  relay::ReadableBody body_;  // the body as read and decoded, until held below
  SharedText readable_;       // the readable body when the record logs it, shared with it
  SharedText received_;       // the bytes as received, once the backend request is built
  std::shared_ptr<const keys::Identity> identity_;
  store::Detail detail_;
  bool recorded_ = false;
  selector::RequestHead head_;
  // The decoded section, from route on (settings() once it decoded).
  std::shared_ptr<const Result<Settings>> settings_;
  Resolution res_;
};

void Decisions::Serve(http::ResponseWriter& w, http::Request& r) { Call(*this, w, r).Run(); }

}  // namespace zuvo::decisions
