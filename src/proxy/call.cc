#include "proxy/call.h"

#include <utility>

#include "ir/ir.h"
#include "relay/relay.h"

namespace zuvo::proxy::internal {

void Call::WriteError(int status, std::string_view type, std::string_view message) {
  if (openai) {
    (void)relay::WriteOpenAIError(*w, status, type, message);
  } else {
    (void)relay::WriteAnthropicError(*w, status, type, message);
  }
}

void Call::Refuse(int status, std::string_view type, std::string_view message) {
  detail.record.status = status;
  detail.record.error = std::string(message);
  proxy->Save(detail, identity.get());
  WriteError(status, type, message);
}

int64_t Call::Estimate(const std::string& body) const {
  if (body == decoded_body && preq.xray) return preq.xray->tokens;
  auto x = ir::ParseFor(protocol, body);
  return x ? x->tokens : 0;
}

std::optional<Refusal> Call::Prepare(const std::string& body, const Hop& hop,
                                     PreparedAttempt* out) {
  store::Record& rec = detail.record;
  std::string send = body;
  std::string model = rec.client_model;
  int64_t stripped = 0;
  if (decoded) {
    if (auto shaped = ShapeBody(body, protocol, hop.route.kind, hop.model)) {
      send = std::move(shaped->body);
      model = std::move(shaped->model);
      stripped = shaped->stripped;
    }
  }
  store::AttemptChanges changes;
  if (pending_emergency) {
    changes.emergency_prune = pending_emergency;
    changes.cache_invalidated = true;
    pending_emergency.reset();
  }
  // The output-limit guard, the clamp and provider exclusion need the resilience engine; without
  // one the body goes as shaped.
  if (changes.max_tokens || changes.emergency_prune || !changes.ignored_providers.empty()) {
    out->changes = changes;
  }
  rec.model = model;
  rec.model_vendor = config::ModelVendor(model);
  rec.stripped_thinking = stripped;
  out->model = model;

  ForwardTarget& t = out->target;
  detail.sent_body.clear();
  if (send == decoded_body) {
    t.body = raw_body;
    t.drop_encoding = false;
  } else {
    t.drop_encoding = decoded_body != raw_body;
    if (cfg.log_bodies) detail.sent_body = send;
    t.body = std::move(send);
  }

  if (hop.route.auth == config::kAuthKey) {
    t.key = hop.route.ResolvedKey();
    if (t.key.empty()) {
      return Refusal{
          502, "api_error",
          "route " + hop.name + " needs a key (api_key or env " + hop.route.api_key_env + ")"};
    }
  } else if (identity && !relay::HasCredentials(r->header)) {
    if (builtin) {
      return Refusal{401, "authentication_error",
                     "no route holds a provider key for OpenAI-format requests: add a model "
                     "alias or set a default OpenAI route with a key"};
    }
    return Refusal{401, "authentication_error",
                   "route " + hop.name +
                       " forwards the client's own provider login, but this request carried "
                       "only a gateway key. Send the gateway key in the X-Zuvo-Key header next "
                       "to your own login, or use a route that holds a provider key"};
  }

  std::string base = hop.route.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  t.url = base + (openai ? rest : r->path);
  t.protocol = protocol;
  t.route = hop.name;
  t.kind = hop.route.kind;
  t.base_url = hop.route.base_url;
  t.auth = hop.route.auth;
  t.headers = hop.route.headers;
  t.parse_usage = true;
  t.detail = &detail;
  return std::nullopt;
}

void Call::Run(std::string body, const Hop& first) {
  PreparedAttempt prepared;
  if (auto refusal = Prepare(body, first, &prepared)) {
    Refuse(refusal->status, refusal->type, refusal->message);
    return;
  }
  detail.record.max_tokens_guard = prepared.guard_change;
  // Recovery (retries, fallbacks, emergency prune) needs the resilience engine; without one a
  // call makes exactly one try.
  proxy->Forward(*w, *r, std::move(prepared.target));
}

}  // namespace zuvo::proxy::internal
