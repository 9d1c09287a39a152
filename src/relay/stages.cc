/*
 * Hands a failed intake step back as a Refusal value, which AnswerRefusal later turns into a saved
 * record and a written answer. A decoding failure is no refusal: it travels inside ReadableBody
 * and the call can go on. No state is kept here between calls; the record, key store and writer
 * come in as arguments.
 */
#include "relay/stages.h"

#include <utility>

#include "base/text.h"

namespace zuvo::relay {
namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

}  // namespace

std::optional<Refusal> ReadRequestBody(http::Request& r, std::string* out) {
  auto body = r.ReadBody(kMaxRequestBodyBytes);
  if (!body) {
    // Only this code means broken framing; every other read failure, an oversized body included,
    // falls through to the 413.
    if (body.error().Is(Code::kMalformed)) {
      return Refusal{400, "invalid_request_error", std::string(kMalformedBodyMessage)};
    }
    return Refusal{413, "invalid_request_error", std::string(kBodyTooLargeMessage)};
  }
  *out = std::move(*body);
  return std::nullopt;
}

ReadableBody DecodeRequestBody(std::string_view content_encoding, std::string received) {
  ReadableBody out;
  if (IsIdentityEncoding(content_encoding)) {
    out.body = std::move(received);
    return out;
  }
  DecodedBody dec = DecodeBody(content_encoding, received);
  if (dec.error) {
    // What was decoded before the failure is dropped with `dec`. `raw_differs` stays false, so
    // Received() returns `body`, which holds the input again.
    out.body = std::move(received);
    out.error = std::move(dec.error);
    return out;
  }
  out.body = std::move(dec.body);
  out.raw = std::move(received);
  out.raw_differs = true;
  return out;
}

std::optional<Refusal> BoundModelName(store::Detail& d) {
  store::Record& rec = d.record;
  // Worded before the cut below, because the text states the full length, such as 1026 bytes for a
  // name cut to 1024.
  std::optional<std::string> refusal = ModelNameRefusal(rec.client_model);
  if (!refusal) return std::nullopt;
  rec.client_model.resize(text::PrefixBytes(rec.client_model, kMaxModelBytes).size());
  if (d.xray) d.xray->model = rec.client_model;
  return Refusal{400, "invalid_request_error", std::move(*refusal)};
}

std::optional<Refusal> AdmitKey(const keys::Identity* identity, keys::Store* keys,
                                const KeyAsk& ask) {
  if (!identity) return std::nullopt;
  if (!identity->AllowsAlias(ask.alias)) {
    return Refusal{403, "permission_error",
                   "this gateway key may only use the models " + joined(identity->limits.aliases) +
                       " (asked for " + text::Quote(ask.model) + ")"};
  }
  // An empty route list sets no limit. With one, a built-in upstream is refused even under a
  // listed name: routes {"work"} and a built-in "work" give 403.
  if (!identity->limits.routes.empty() && (ask.builtin || !identity->AllowsRoute(ask.route))) {
    return Refusal{403, "permission_error",
                   "this gateway key may not use " + std::string(ask.route_noun) + " " +
                       std::string(ask.route)};
  }
  return QuotaRefusal(keys, identity);
}

std::optional<Refusal> QuotaRefusal(keys::Store* keys, const keys::Identity* identity) {
  if (!identity || !keys) return std::nullopt;
  if (auto quota = keys->CheckQuota(identity->id); !quota) {
    return Refusal{429, "rate_limit_error", quota.error().message};
  }
  return std::nullopt;
}

Result<void> WritePlainError(http::ResponseWriter& w, int status, std::string_view /*type*/,
                             std::string_view message) {
  http::Error(w, message, status);
  return {};
}

void AnswerRefusal(http::ResponseWriter& w, ErrorWriter write, const Refusal& refusal,
                   store::Detail* d, const std::function<void(store::Detail&&)>& save) {
  if (d) {
    d->record.status = refusal.status;
    d->record.error = refusal.message;
    // `save` may move the record out of `d`, so the answer below is built from `refusal` alone.
    save(std::move(*d));
  }
  (void)write(w, refusal.status, refusal.type, refusal.message);
}

}  // namespace zuvo::relay
