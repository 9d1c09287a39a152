#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "ir/ir.h"
#include "pipeline/conversation.h"
#include "proxy/call.h"
#include "proxy/proxy.h"
#include "relay/relay.h"

namespace zuvo::proxy {
namespace {

constexpr std::string_view kTooLargeMessage = "request body too large or unreadable";

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string joinAliases(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

}  // namespace

namespace internal {

std::string UpstreamPath(const http::Request& r) {
  return r.raw_path.empty() ? r.path : r.raw_path;
}

std::string EndpointFor(std::string_view path) {
  if (path.starts_with("/openai")) path.remove_prefix(7);
  if (path.starts_with("/v1")) path.remove_prefix(3);
  return std::string(path);
}

}  // namespace internal

Proxy::Proxy(config::Store& config, store::Store& log, std::shared_ptr<http::Client> client,
             const Clock& clock)
    : config_(config), log_(log), client_(std::move(client)), clock_(clock) {}

std::unique_ptr<Proxy> Proxy::New(config::Store& config, store::Store& log, const Clock& clock) {
  return New(config, log, std::shared_ptr<http::Client>(relay::NewClient()), clock);
}

std::unique_ptr<Proxy> Proxy::New(config::Store& config, store::Store& log,
                                  std::shared_ptr<http::Client> client, const Clock& clock) {
  return std::unique_ptr<Proxy>(new Proxy(config, log, std::move(client), clock));
}

http::Handler Proxy::Handler() {
  return [this](http::ResponseWriter& w, http::Request& r) { ServeHTTP(w, r); };
}

Upstream Proxy::OpenAIDefault(const http::Header& headers) const {
  if (openai_default_) return openai_default_(headers);
  return Upstream{std::string(kOpenAIUpstreamName), std::string(kOpenAIBaseURL)};
}

void Proxy::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "POST" && r.path == "/v1/messages") {
    Serve(w, r, config::kProtocolAnthropicMessages);
  } else if (r.method == "GET" && r.path == "/v1/models" && ServesModels(r)) {
    Models(w, r);
  } else if (r.path.starts_with("/v1/")) {
    passthrough(w, r);
  } else {
    http::NotFound(w, r);
  }
}

void Proxy::passthrough(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<const config::Config> cfg = config_.Snapshot();
  ForwardTarget t;
  t.protocol = std::string(config::kProtocolAnthropicMessages);
  t.route = std::string(kPassthroughRoute);
  t.auth = std::string(config::kAuthPassthrough);
  t.base_url = cfg->passthrough_base_url;
  t.url = trimSlashes(t.base_url) + internal::UpstreamPath(r);
  std::shared_ptr<const keys::Identity> identity = keys::FromContext(r.ctx);
  if (!identity || relay::HasCredentials(r.header)) {
    Forward(w, r, std::move(t));
    return;
  }
  // A call that carries only a gateway key may use the active route's own key.
  const config::Route* active = cfg->FindRoute(cfg->active_route);
  std::string key = active ? active->ResolvedKey() : "";
  if (!active || active->auth != config::kAuthKey || key.empty() ||
      !identity->AllowsRoute(cfg->active_route)) {
    (void)relay::WriteAnthropicError(w, 401, "authentication_error",
                                     "this request carried only a gateway key, and the active "
                                     "route " +
                                         cfg->active_route + " holds no provider key for it");
    return;
  }
  t.route = cfg->active_route;
  t.kind = active->kind;
  t.base_url = active->base_url;
  t.url = trimSlashes(active->base_url) + internal::UpstreamPath(r);
  t.auth = std::string(config::kAuthKey);
  t.key = std::move(key);
  t.headers = active->headers;
  // The route's key is spent on the key's behalf, so its daily quota holds here too.
  if (keys_) {
    if (auto quota = keys_->CheckQuota(identity->id); !quota) {
      store::Detail d;
      store::Record& rec = d.record;
      rec.id = relay::NewID(clock_);
      rec.time = clock_.Now();
      rec.method = r.method;
      rec.path = r.path;
      rec.protocol = t.protocol;
      rec.route = t.route;
      rec.upstream = t.base_url;
      rec.auth_mode = "gateway-key";
      d.request_headers = relay::RedactHeaders(r.header);
      rec.client = DetectClient(r.header, identity.get());
      rec.provider = config::ProviderFromURL(t.base_url);
      rec.key_id = identity->id;
      rec.key_name = identity->name;
      rec.status = 429;
      rec.error = quota.error().message;
      Save(d, identity.get());
      (void)relay::WriteAnthropicError(w, 429, "rate_limit_error", quota.error().message);
      return;
    }
  }
  Forward(w, r, std::move(t));
}

void Proxy::Serve(http::ResponseWriter& w, http::Request& r, std::string_view protocol) {
  internal::Call c;
  c.proxy = this;
  c.w = &w;
  c.r = &r;
  c.cfg = config_.Get();
  c.protocol = std::string(protocol);
  c.openai = ir::IsOpenAI(protocol);

  auto raw = r.ReadBody(kMaxBodyBytes);
  if (!raw) {
    const bool malformed = raw.error().Is(Code::kMalformed);
    const int status = malformed ? 400 : 413;
    std::string_view message = malformed ? kMalformedBodyMessage : kTooLargeMessage;
    if (c.openai) {
      (void)relay::WriteOpenAIError(w, status, "invalid_request_error", message);
    } else {
      http::Error(w, message, status);
    }
    return;
  }
  c.raw_body = std::move(*raw);
  std::optional<Error> decode_error;
  if (c.openai) {
    relay::DecodedBody dec = relay::DecodeBody(r.header.Get("Content-Encoding"), c.raw_body);
    if (dec.error) {
      decode_error = dec.error;
      c.decoded_body = c.raw_body;
    } else {
      c.decoded_body = std::move(dec.body);
    }
  } else {
    c.decoded_body = c.raw_body;
  }
  c.decoded = !decode_error;
  c.identity = keys::FromContext(r.ctx);
  const keys::Identity* id = c.identity.get();

  pipeline::Request& pr = c.preq;
  pr.id = relay::NewID(clock_);
  pr.protocol = c.protocol;
  pr.body = c.decoded_body;
  pr.headers = r.header;
  pr.config = c.cfg;
  // One parse serves the conversation id and the x-ray.
  Result<json::Document> doc = json::Parse(std::string_view(c.decoded_body));
  pr.conversation_id =
      pipeline::ConversationIDFor(protocol, r.header, doc ? doc->Root() : json::Value());
  store::Client client = DetectClient(r.header, id);
  pr.client_kind = client.kind;
  if (id) {
    pr.key_id = id->id;
    pr.conversation_id = id->id + ":" + pr.conversation_id;
  }

  store::Record& rec = c.detail.record;
  rec.id = pr.id;
  rec.time = clock_.Now();
  rec.method = r.method;
  rec.path = r.path;
  rec.protocol = c.protocol;
  rec.auth_mode = relay::AuthMode(c.openai, r.header);
  if (id && !relay::HasCredentials(r.header)) rec.auth_mode = "gateway-key";
  rec.conversation_id = pr.conversation_id;
  rec.client = client;
  if (id) {
    rec.key_id = id->id;
    rec.key_name = id->name;
  }
  c.detail.request_headers = relay::RedactHeaders(r.header);

  if (decode_error) {
    rec.stage_errors["xray"] = decode_error->message;
  } else if (auto x = doc ? ir::ParseFor(protocol, doc->Root())
                          : ir::ParseFor(protocol, c.decoded_body)) {
    rec.client_model = x->model;
    rec.stream = x->stream;
    rec.est_tokens = x->tokens;
    rec.by_kind = x->by_kind;
    c.detail.xray = *x;
    pr.xray = std::make_shared<const ir::Request>(std::move(*x));
  } else if (c.openai) {
    rec.stage_errors["xray"] = x.error().message;
  }
  if (c.cfg.log_bodies) c.detail.request_body = c.decoded_body;

  // Selector calls of the route chooser and the transformers are reported with this request.
  ContextPtr ctx = r.ctx;
  if (selector_observer_) {
    ctx =
        selector::WithTrace(r.ctx, selector::Trace{selector_observer_, pr.id, pr.conversation_id});
  }
  pipeline::RouteChoice choice;
  if (hooks_.router) choice = hooks_.router->Route(ctx, pr);
  const pipeline::RouteDecision& dec = choice.decision;
  rec.alias = dec.alias;
  c.alias = dec.alias;
  if (!dec.error.empty()) {
    rec.route_reason = dec.reason;
    c.Refuse(400, "invalid_request_error", dec.error);
    return;
  }

  internal::Hop hop;
  std::string reason = dec.reason;
  bool chosen = false;
  if (choice.chosen) {
    if (const config::Route* route = c.cfg.FindRoute(dec.route)) {
      hop.name = dec.route;
      hop.route = *route;
      chosen = true;
    } else {
      reason = "router chose unknown route " + dec.route +
               (c.openai ? "; using the default OpenAI route" : "; using active route");
    }
  }
  if (!chosen) {
    if (c.openai && !c.cfg.default_openai_route.empty()) {
      hop.name = c.cfg.default_openai_route;
    } else if (c.openai) {
      Upstream up = OpenAIDefault(r.header);
      hop.name = up.name;
      hop.route.kind = std::string(config::kKindOpenAI);
      hop.route.base_url = up.base_url;
      hop.route.auth = std::string(config::kAuthPassthrough);
      c.builtin = true;
    } else {
      hop.name = c.cfg.active_route;
    }
    if (!c.builtin) {
      if (const config::Route* route = c.cfg.FindRoute(hop.name)) hop.route = *route;
    }
  }
  rec.route = hop.name;
  rec.upstream = hop.route.base_url;
  rec.route_reason = reason;
  rec.provider = hop.route.ProviderName();

  if (!hop.route.Speaks(protocol)) {
    c.Refuse(400, "invalid_request_error", pipeline::CrossProtocolError(hop.name, protocol));
    return;
  }
  if (id) {
    if (!id->AllowsAlias(dec.alias)) {
      c.Refuse(403, "permission_error",
               "this gateway key may only use the models " + joinAliases(id->limits.aliases) +
                   " (asked for " + text::Quote(rec.client_model) + ")");
      return;
    }
    if (!id->limits.routes.empty() && (c.builtin || !id->AllowsRoute(hop.name))) {
      c.Refuse(403, "permission_error", "this gateway key may not use route " + hop.name);
      return;
    }
    if (keys_) {
      if (auto quota = keys_->CheckQuota(id->id); !quota) {
        c.Refuse(429, "rate_limit_error", quota.error().message);
        return;
      }
    }
  }
  pr.route = hop.name;
  pr.upstream_model = !dec.model.empty()         ? dec.model
                      : !hop.route.model.empty() ? hop.route.model
                                                 : rec.client_model;
  c.upstream_model = pr.upstream_model;
  hop.model = pr.upstream_model;
  c.rest = internal::EndpointFor(r.path);
  c.transformable =
      c.decoded &&
      (!c.openai || (c.protocol == config::kProtocolOpenAIChat && c.rest == "/chat/completions") ||
       (c.protocol == config::kProtocolOpenAIResponses && c.rest == "/responses"));
  std::string body = c.decoded_body;
  if (c.transformable) body = transform(ctx, c, std::move(body));
  c.Run(std::move(body), hop);
}

std::string Proxy::transform(const ContextPtr& ctx, internal::Call& c, std::string body) {
  store::Detail& d = c.detail;
  for (const auto& t : hooks_.transformers) {
    if (!t) continue;
    auto res = t->Transform(ctx, c.preq, body);
    if (!res) {
      d.record.stage_errors[t->Name()] = res.error().message;
      continue;
    }
    if (!res->has_value()) continue;
    pipeline::Result& out = **res;
    if (out.keep_body) d.keep_body = true;
    if (!out.summary.empty()) d.record.stages[t->Name()] = out.summary;
    if (out.body) body = std::move(*out.body);
    if (!out.detail.empty()) d.stage_details[t->Name()] = out.detail;
  }
  return body;
}

}  // namespace zuvo::proxy
