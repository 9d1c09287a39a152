// The decision proxy: POST /v1/quillmark and POST /v1/decisions. The same stages as a model
// call's intake (read, decode, record, route, admit), then one try whose bytes go to the backend
// as received and whose reply comes back as sent, each stage going on or ending the call with a
// refusal in OpenAI's format.
#include <fmt/format.h>

#include <utility>

#include "base/text.h"
#include "clients/clients.h"
#include "decisions/decisions.h"
#include "ir/ir.h"
#include "relay/relay.h"

namespace zuvo::decisions {
namespace {

void setToken(http::Header& h, const std::string& token) {
  h.Del("Authorization");
  h.Del("X-Api-Key");
  h.Del("Api-Key");
  if (!token.empty()) h.Set("Authorization", "Bearer " + token);
}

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

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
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
      : d_(d), w_(w), r_(r), snap_(d.cfg_.Snapshot()), start_(d.clock_.Monotonic()) {}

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
    if (recorded_) {
      store::Record& rec = detail_.record;
      rec.status = refusal.status;
      rec.error = refusal.message;
      rec.duration_ms = elapsed();
      d_.finishClient(detail_, identity_.get(), *snap_);
    }
    (void)relay::WriteOpenAIError(w_, refusal.status, refusal.type, refusal.message);
  }

  std::optional<relay::Refusal> read() {
    start_time_ = d_.clock_.Now();
    auto body = r_.ReadBody(kMaxBodyBytes);
    if (!body)
      return relay::Refusal{413, "invalid_request_error", std::string(relay::kBodyTooLargeMessage)};
    raw_ = std::move(*body);
    return std::nullopt;
  }

  // The backend gets the bytes as received; the record reads them decoded.
  std::optional<relay::Refusal> decode() {
    const std::string encoding = r_.header.Get("Content-Encoding");
    readable_ = raw_;
    if (encoding.empty() || encoding == "identity") return std::nullopt;
    relay::DecodedBody db = relay::DecodeBody(encoding, raw_);
    if (db.error) {
      decode_error_ = std::move(db.error);
    } else {
      decoded_ = std::move(db.body);
      readable_ = decoded_;
    }
    return std::nullopt;
  }

  std::optional<relay::Refusal> record() {
    const config::Config& cfg = *snap_;
    identity_ = keys::FromContext(r_.ctx);
    store::Record& rec = detail_.record;
    rec.id = relay::NewID(d_.clock_);
    rec.time = start_time_;
    rec.method = r_.method;
    rec.path = relay::RecordedPath(r_.path);
    rec.protocol = std::string(config::kProtocolQuillmark);
    rec.auth_mode = AuthMode(r_.header);
    rec.conversation_id = ConversationID(r_.header);
    detail_.request_headers = relay::RedactHeaders(r_.header);
    rec.client = clients::Detect(r_.header);
    if (const keys::Identity* id = identity_.get()) {
      rec.client->key_name = id->name;
      rec.key_id = id->id;
      rec.key_name = id->name;
      if (!rec.conversation_id.empty()) rec.conversation_id = id->id + ":" + rec.conversation_id;
      if (!relay::HasCredentials(r_.header)) rec.auth_mode = "gateway-key";
    }
    // One parse serves the head, the x-ray and the record's body split.
    std::optional<Error> head_error;
    std::shared_ptr<const json::Document> doc;
    if (auto parsed = json::Parse(readable_)) {
      doc = std::make_shared<const json::Document>(std::move(*parsed));
      head_ = selector::ReadRequestHead(doc->Root(), &head_error);
    } else {
      head_error = parsed.error();
    }
    rec.client_model = head_.model;
    rec.decisions = Summarize(head_, nullptr, nullptr);
    rec.decisions->source = "client";
    if (doc && !decode_error_) {
      if (auto xray = ir::ParseQuillmark(doc->Root())) {
        rec.est_tokens = xray->tokens;
        rec.by_kind = xray->by_kind;
        detail_.xray = std::move(*xray);
      }
    }
    if (decode_error_) {
      rec.stage_errors["xray"] = decode_error_->message;
    } else if (head_error) {
      rec.stage_errors["xray"] = head_error->message;
    }
    if (cfg.log_bodies) {
      detail_.request_body = std::string(readable_);
      detail_.request_doc = std::move(doc);
    }
    recorded_ = true;
    return std::nullopt;
  }

  // As the proxy does: the name would go into the record, its index line and the resolution.
  std::optional<relay::Refusal> bound() {
    std::optional<std::string> too_long = relay::ModelNameRefusal(head_.model);
    if (!too_long) return std::nullopt;
    store::Record& rec = detail_.record;
    rec.client_model.resize(text::PrefixBytes(rec.client_model, relay::kMaxModelBytes).size());
    if (detail_.xray) detail_.xray->model = rec.client_model;
    return relay::Refusal{400, "invalid_request_error", std::move(*too_long)};
  }

  std::optional<relay::Refusal> route() {
    store::Record& rec = detail_.record;
    auto settings = SettingsFrom(*snap_);
    if (!settings) return relay::Refusal{500, "api_error", settings.error().message};
    settings_ = std::move(*settings);
    res_ = Resolve(settings_, head_.model, *snap_);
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
    if (id) {
      if (!id->AllowsAlias(head_.model)) {
        return relay::Refusal{
            403, "permission_error",
            fmt::format("this gateway key may only use the models {} (asked for {})",
                        joined(id->limits.aliases), text::Quote(head_.model))};
      }
      if (!id->AllowsRoute(res_.name)) {
        return relay::Refusal{403, "permission_error",
                              "this gateway key may not use decision backend " + res_.name};
      }
      if (d_.keys_) {
        if (auto quota = d_.keys_->CheckQuota(id->id); !quota) {
          return relay::Refusal{429, "rate_limit_error", quota.error().message};
        }
      }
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
    if (res_.backend.auth != kAuthPassthrough) setToken(up.header, res_.backend.ResolvedToken());
    // The body is copied only when a mirror may need it afterwards.
    const bool keep_body = mayMirror(settings_, res_.name);
    if (keep_body) {
      up.body = raw_;
    } else {
      up.body = std::move(raw_);
    }

    auto resp = d_.client_->Do(std::move(up));
    if (!resp) {
      rec.duration_ms = elapsed();
      if (relay::Cancelled(r_.ctx, resp.error())) {
        rec.error = std::string(relay::kClientCancelled);
        rec.status = 0;
        d_.finishClient(detail_, identity_.get(), *snap_);
        return std::nullopt;
      }
      rec.status = 502;
      rec.error = resp.error().message;
      d_.finishClient(detail_, identity_.get(), *snap_);
      (void)relay::WriteOpenAIError(w_, 502, "api_error", "upstream: " + resp.error().message);
      return std::nullopt;
    }
    deliver(*resp);
    if (rec.status < 300 && rec.error.empty() && keep_body) {
      d_.maybeMirror(settings_, res_.name, *snap_, raw_, r_.header, detail_);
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
      rec.error = "upstream read: " + rd.error().message;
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
      rec.error = "client went away: " + wr.error().message;
    }
    if (got.size() == kMaxReplyBytes && !read_failed) {
      relay::PumpResult out = relay::PumpBody(w_, *resp.body, [](std::string_view) {});
      if (!out.text.empty() && rec.error.empty()) rec.error = out.text;
      read_failed = out.end == relay::PumpEnd::kUpstreamFailed;
      rec.duration_ms = elapsed();
    }
    // A reply cut short must not reach the client as a complete one.
    if (read_failed) w_.Abort();
    if (snap_->log_bodies) detail_.response_body = std::move(got);
    d_.storeRecord(detail_);
  }

  Decisions& d_;
  http::ResponseWriter& w_;
  http::Request& r_;
  const std::shared_ptr<const config::Config> snap_;
  const Clock::MonotonicTime start_;
  Time start_time_;
  std::string raw_;
  std::string decoded_;
  std::string_view readable_;  // raw_ or decoded_
  std::optional<Error> decode_error_;
  std::shared_ptr<const keys::Identity> identity_;
  store::Detail detail_;
  bool recorded_ = false;
  selector::RequestHead head_;
  Settings settings_;
  Resolution res_;
};

void Decisions::Serve(http::ResponseWriter& w, http::Request& r) { Call(*this, w, r).Run(); }

}  // namespace zuvo::decisions
