// The decision proxy: POST /v1/quillmark and POST /v1/decisions.
#include "proxy/proxy.h"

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

void Decisions::Serve(http::ResponseWriter& w, http::Request& r) {
  const std::shared_ptr<const config::Config> snap = cfg_.Snapshot();
  const config::Config& cfg = *snap;
  const auto start = clock_.Monotonic();
  const Time start_time = clock_.Now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Monotonic() - start)
        .count();
  };

  auto read = r.ReadBody(kMaxBodyBytes);
  if (!read) {
    (void)relay::WriteOpenAIError(w, 413, "invalid_request_error",
                                  "request body too large or unreadable");
    return;
  }
  std::string raw = std::move(*read);

  // The backend gets the bytes as received; the record reads them decoded.
  const std::string encoding = r.header.Get("Content-Encoding");
  std::optional<Error> decode_error;
  std::string decoded;
  std::string_view readable = raw;
  if (!encoding.empty() && encoding != "identity") {
    relay::DecodedBody db = relay::DecodeBody(encoding, raw);
    if (db.error) {
      decode_error = std::move(db.error);
    } else {
      decoded = std::move(db.body);
      readable = decoded;
    }
  }

  const std::shared_ptr<const keys::Identity> identity = keys::FromContext(r.ctx);
  store::Detail d;
  store::Record& rec = d.record;
  rec.id = relay::NewID(clock_);
  rec.time = start_time;
  rec.method = r.method;
  rec.path = r.path;
  rec.protocol = std::string(config::kProtocolQuillmark);
  rec.auth_mode = AuthMode(r.header);
  rec.conversation_id = ConversationID(r.header);
  d.request_headers = relay::RedactHeaders(r.header);
  rec.client = clients::Detect(r.header);
  if (identity) {
    rec.client->key_name = identity->name;
    rec.key_id = identity->id;
    rec.key_name = identity->name;
    if (!rec.conversation_id.empty())
      rec.conversation_id = identity->id + ":" + rec.conversation_id;
    if (!relay::HasCredentials(r.header)) rec.auth_mode = "gateway-key";
  }

  std::optional<Error> head_error;
  const selector::RequestHead head = selector::ReadRequestHead(readable, &head_error);
  rec.client_model = head.model;
  rec.decisions = Summarize(head, nullptr, nullptr);
  rec.decisions->source = "client";
  if (auto xray = ir::ParseQuillmark(readable); xray && !decode_error) {
    rec.est_tokens = xray->tokens;
    rec.by_kind = xray->by_kind;
    d.xray = std::move(*xray);
  }
  if (decode_error) {
    rec.stage_errors["xray"] = decode_error->message;
  } else if (head_error) {
    rec.stage_errors["xray"] = head_error->message;
  }
  if (cfg.log_bodies) d.request_body = std::string(readable);

  auto refuse = [&](int status, std::string_view type, const std::string& message) {
    rec.status = status;
    rec.error = message;
    rec.duration_ms = elapsed();
    finishClient(d, identity.get(), cfg);
    (void)relay::WriteOpenAIError(w, status, type, message);
  };

  auto settings = SettingsFrom(cfg);
  if (!settings) return refuse(500, "api_error", settings.error().message);
  const Resolution res = Resolve(*settings, head.model, cfg);
  rec.route = res.name;
  rec.route_reason = res.reason;
  rec.decisions->backend = res.name;
  rec.upstream = res.backend.base_url;
  rec.provider = res.backend.ProviderName();
  if (res.error) return refuse(502, "api_error", res.error->message);

  if (identity) {
    if (!identity->AllowsAlias(head.model)) {
      return refuse(403, "permission_error",
                    fmt::format("this gateway key may only use the models {} (asked for {})",
                                joined(identity->limits.aliases), text::Quote(head.model)));
    }
    if (!identity->AllowsRoute(res.name)) {
      return refuse(403, "permission_error",
                    "this gateway key may not use decision backend " + res.name);
    }
    if (keys_) {
      if (auto quota = keys_->CheckQuota(identity->id); !quota) {
        return refuse(429, "rate_limit_error", quota.error().message);
      }
    }
  }
  const bool passthrough = res.backend.auth == kAuthPassthrough;
  if (passthrough && identity && !relay::HasCredentials(r.header)) {
    return refuse(401, "authentication_error",
                  "decision backend " + res.name +
                      " forwards the client's own credentials, but this request carried only a "
                      "gateway key. Send the gateway key in the X-Zuvo-Key header next to your "
                      "own Authorization");
  }

  http::ClientRequest up;
  up.method = "POST";
  up.url = selector::QuillmarkURL(res.backend.base_url);
  if (!r.raw_query.empty()) up.url += "?" + r.raw_query;
  up.ctx = r.ctx;
  relay::CopyHeaders(up.header, r.header);
  // The gateway's own secrets never leave it.
  proxy::internal::StripGatewaySecrets(up.header);
  if (!passthrough) setToken(up.header, res.backend.ResolvedToken());
  // The body is copied only when a mirror may need it afterwards.
  const bool keep_body = mayMirror(*settings, res.name);
  if (keep_body) {
    up.body = raw;
  } else {
    up.body = std::move(raw);
  }

  auto resp = client_->Do(std::move(up));
  if (!resp) {
    rec.duration_ms = elapsed();
    if (resp.error().Is(Code::kCanceled) || (r.ctx && r.ctx->Done())) {
      rec.error = std::string(relay::kClientCancelled);
      rec.status = 0;
      finishClient(d, identity.get(), cfg);
      return;
    }
    rec.status = 502;
    rec.error = resp.error().message;
    finishClient(d, identity.get(), cfg);
    (void)relay::WriteOpenAIError(w, 502, "api_error", "upstream: " + resp.error().message);
    return;
  }

  rec.status = resp->status;
  rec.ttfb_ms = elapsed();
  std::string got;
  bool read_failed = false;
  if (auto rd = readCapped(*resp->body, kMaxReplyBytes, &got); !rd) {
    read_failed = true;
    rec.error = "upstream read: " + rd.error().message;
  }
  rec.duration_ms = elapsed();

  std::optional<selector::Reply> reply;
  if (auto parsed = selector::ParseReply(got)) reply = std::move(*parsed);
  rec.decisions = Summarize(head, reply ? &*reply : nullptr, &resp->header);
  rec.decisions->backend = res.name;
  rec.decisions->source = "client";
  if (reply) {
    if (reply->usage) {
      rec.usage = store::Usage{reply->usage->input_tokens, reply->usage->output_tokens, 0, 0};
    }
    if (!reply->model.empty()) rec.model = reply->model;
  }
  if (rec.status >= 400 && rec.error.empty()) rec.error = relay::ErrorMessage(got);
  charge(d, identity.get(), cfg);

  relay::CopyHeaders(w.header(), resp->header);
  if (resp->content_length >= 0) {
    w.header().Set("Content-Length", std::to_string(resp->content_length));
  }
  w.header().Set("X-Zuvo-Request-Id", rec.id);
  w.header().Set("X-Zuvo-Route", res.name);
  w.WriteHeader(resp->status);
  if (auto wr = w.Write(got); !wr && rec.error.empty()) {
    rec.error = "client went away: " + wr.error().message;
  }
  if (got.size() == kMaxReplyBytes && !read_failed) {
    relay::PumpResult out = relay::PumpBody(w, *resp->body, [](std::string_view) {});
    if (!out.text.empty() && rec.error.empty()) rec.error = out.text;
    read_failed = out.end == relay::PumpEnd::kUpstreamFailed;
    rec.duration_ms = elapsed();
  }
  // A reply cut short must not reach the client as a complete one.
  if (read_failed) w.Abort();
  if (cfg.log_bodies) d.response_body = std::move(got);
  storeRecord(d);

  if (rec.status < 300 && rec.error.empty() && keep_body) {
    maybeMirror(*settings, res.name, cfg, raw, r.header, d);
  }
  resp->body->Close();
}

}  // namespace zuvo::decisions
