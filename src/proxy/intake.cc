#include <fmt/format.h>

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

void writeError(http::ResponseWriter& w, bool openai, int status, std::string_view type,
                std::string_view message) {
  if (openai) {
    (void)relay::WriteOpenAIError(w, status, type, message);
  } else {
    (void)relay::WriteAnthropicError(w, status, type, message);
  }
}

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

// The refusal of a call whose own texts are past any real value, else nullopt. They would go
// into the record, its index line, the newest-records list and the routing facts; the refused
// call's record keeps a bounded prefix.
std::optional<std::string> oversizedField(store::Detail& d) {
  store::Record& rec = d.record;
  std::optional<std::string> refusal = ModelNameRefusal(rec.client_model);
  if (!refusal) return std::nullopt;
  rec.client_model.resize(text::PrefixBytes(rec.client_model, kMaxModelBytes).size());
  if (d.xray) d.xray->model = rec.client_model;
  return refusal;
}

}  // namespace

std::optional<std::string> ModelNameRefusal(std::string_view model) {
  if (model.size() <= kMaxModelBytes) return std::nullopt;
  return fmt::format("model name is too long ({} bytes; at most {})", model.size(), kMaxModelBytes);
}

namespace internal {

std::string UpstreamPath(const http::Request& r) {
  return r.raw_path.empty() ? r.path : r.raw_path;
}

std::string EndpointFor(std::string_view path) {
  if (path.starts_with(kOpenAIPath)) path.remove_prefix(kOpenAIPath.size());
  if (path.starts_with(kV1Path)) path.remove_prefix(kV1Path.size());
  return std::string(path);
}

}  // namespace internal

Proxy::Proxy(config::Store& config, store::Store& log, std::shared_ptr<http::Client> client,
             const Clock& clock)
    : config_(config),
      log_(log),
      client_(std::move(client)),
      clock_(clock),
      settings_(std::make_unique<internal::SettingsCache>(config)) {}

Proxy::~Proxy() = default;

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

void Proxy::Register(http::Mux& mux) {
  mux.Handle(fmt::format("POST {}", kMessagesPath),
             [this](http::ResponseWriter& w, http::Request& r) {
               Serve(w, r, config::kProtocolAnthropicMessages);
             });
  mux.Handle(fmt::format("GET {}", kModelsPath),
             [this](http::ResponseWriter& w, http::Request& r) { modelsOrPassthrough(w, r); });
  mux.Handle(kV1Tree, [this](http::ResponseWriter& w, http::Request& r) { passthrough(w, r); });
  // The bare name is no endpoint: 404, where the mux would otherwise redirect it to "/v1/".
  mux.Handle(kV1Path, http::NotFound);
  mux.Handle("/", http::NotFound);
}

void Proxy::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "POST" && r.path == kMessagesPath) {
    Serve(w, r, config::kProtocolAnthropicMessages);
  } else if (r.method == "GET" && r.path == kModelsPath) {
    modelsOrPassthrough(w, r);
  } else if (r.path.starts_with(kV1Tree)) {
    passthrough(w, r);
  } else {
    http::NotFound(w, r);
  }
}

void Proxy::modelsOrPassthrough(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET" && ServesModels(r)) {
    Models(w, r);
  } else {
    passthrough(w, r);
  }
}

void Proxy::passthrough(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<const internal::CallSettings> settings = settings_->Current();
  const config::Config* cfg = settings->cfg.get();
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
      store::Detail d = NewRecord(r, t, identity.get());
      d.record.auth_mode = "gateway-key";
      store::Record& rec = d.record;
      rec.status = 429;
      rec.error = quota.error().message;
      Save(d, identity.get());
      (void)relay::WriteAnthropicError(w, 429, "rate_limit_error", quota.error().message);
      return;
    }
  }
  Forward(w, r, std::move(t));
}

void Proxy::refuse(http::ResponseWriter& w, internal::Intake& in, int status, std::string_view type,
                   std::string_view message) {
  in.detail.record.status = status;
  in.detail.record.error = std::string(message);
  Save(in.detail, in.identity.get());
  writeError(w, in.openai, status, type, message);
}

std::optional<internal::Intake> Proxy::intake(http::ResponseWriter& w, http::Request& r,
                                              std::string_view protocol) {
  internal::Intake in;
  in.settings = settings_->Current();
  const config::Config& cfg = *in.settings->cfg;
  in.openai = ir::IsOpenAI(protocol);

  auto raw = r.ReadBody(kMaxBodyBytes);
  if (!raw) {
    const bool malformed = raw.error().Is(Code::kMalformed);
    const int status = malformed ? 400 : 413;
    std::string_view message = malformed ? kMalformedBodyMessage : kTooLargeMessage;
    if (in.openai) {
      (void)relay::WriteOpenAIError(w, status, "invalid_request_error", message);
    } else {
      http::Error(w, message, status);
    }
    return std::nullopt;
  }
  pipeline::Request& pr = in.preq;
  std::optional<Error> decode_error;
  const std::string encoding = in.openai ? r.header.Get("Content-Encoding") : std::string();
  if (relay::IsIdentityEncoding(encoding)) {
    pr.body = std::move(*raw);
  } else {
    relay::DecodedBody dec = relay::DecodeBody(encoding, *raw);
    if (dec.error) {
      decode_error = dec.error;
      pr.body = std::move(*raw);
    } else {
      pr.body = std::move(dec.body);
      in.raw = std::move(*raw);
      in.raw_differs = true;
    }
  }
  in.decoded = !decode_error;
  in.identity = keys::FromContext(r.ctx);
  const keys::Identity* id = in.identity.get();

  in.detail = NewRecord(r, protocol, id);
  store::Record& rec = in.detail.record;
  pr.id = rec.id;
  pr.protocol = std::string(protocol);
  pr.headers = r.header;
  pr.config = in.settings->cfg;
  // One parse serves the conversation id and the x-ray.
  // The tree is kept for the plug-ins (the pruning pass reads it instead of parsing again).
  if (auto parsed = json::Parse(std::string_view(pr.body))) {
    pr.doc = std::make_shared<const json::Document>(std::move(*parsed));
  }
  const json::Value root = pr.doc ? pr.doc->Root() : json::Value();
  pr.conversation_id = pipeline::ConversationIDFor(protocol, r.header, root);
  pr.client_kind = rec.client ? rec.client->kind : std::string();
  if (id) {
    pr.key_id = id->id;
    pr.conversation_id = id->id + ":" + pr.conversation_id;
    if (!relay::HasCredentials(r.header)) rec.auth_mode = "gateway-key";
  }
  rec.conversation_id = pr.conversation_id;

  if (decode_error) {
    rec.stage_errors["xray"] = decode_error->message;
  } else if (auto x = pr.doc ? ir::ParseFor(protocol, root) : ir::ParseFor(protocol, pr.body)) {
    rec.client_model = x->model;
    rec.stream = x->stream;
    rec.est_tokens = x->tokens;
    rec.by_kind = x->by_kind;
    in.detail.xray = *x;
    pr.xray = std::make_shared<const ir::Request>(std::move(*x));
  } else if (x.error().Is(Code::kTooLarge)) {
    // Past the block budget the call goes on as it came; the record says why it has no x-ray.
    rec.stage_errors["xray"] = x.error().message + ": not read";
  } else if (in.openai) {
    rec.stage_errors["xray"] = x.error().message;
  }
  if (cfg.log_bodies) in.detail.request_body = pr.body;
  if (std::optional<std::string> refusal = oversizedField(in.detail)) {
    refuse(w, in, 400, "invalid_request_error", *refusal);
    return std::nullopt;
  }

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
  in.alias = dec.alias;
  if (!dec.error.empty()) {
    rec.route_reason = dec.reason;
    refuse(w, in, 400, "invalid_request_error", dec.error);
    return std::nullopt;
  }

  internal::Hop& hop = in.first;
  std::string reason = dec.reason;
  bool chosen = false;
  if (choice.chosen) {
    if (const config::Route* route = cfg.FindRoute(dec.route)) {
      hop.name = dec.route;
      hop.route = *route;
      chosen = true;
    } else {
      reason = "router chose unknown route " + dec.route +
               (in.openai ? "; using the default OpenAI route" : "; using active route");
    }
  }
  if (!chosen) {
    if (in.openai && !cfg.default_openai_route.empty()) {
      hop.name = cfg.default_openai_route;
    } else if (in.openai) {
      Upstream up = OpenAIDefault(r.header);
      hop.name = up.name;
      hop.route.kind = std::string(config::kKindOpenAI);
      hop.route.base_url = up.base_url;
      hop.route.auth = std::string(config::kAuthPassthrough);
      in.builtin = true;
    } else {
      hop.name = cfg.active_route;
    }
    if (!in.builtin) {
      if (const config::Route* route = cfg.FindRoute(hop.name)) hop.route = *route;
    }
  }
  rec.route = hop.name;
  rec.upstream = hop.route.base_url;
  rec.route_reason = reason;
  rec.provider = hop.route.ProviderName();

  if (!hop.route.Speaks(protocol)) {
    refuse(w, in, 400, "invalid_request_error", pipeline::CrossProtocolError(hop.name, protocol));
    return std::nullopt;
  }
  if (id) {
    if (!id->AllowsAlias(dec.alias)) {
      refuse(w, in, 403, "permission_error",
             "this gateway key may only use the models " + joinAliases(id->limits.aliases) +
                 " (asked for " + text::Quote(rec.client_model) + ")");
      return std::nullopt;
    }
    if (!id->limits.routes.empty() && (in.builtin || !id->AllowsRoute(hop.name))) {
      refuse(w, in, 403, "permission_error", "this gateway key may not use route " + hop.name);
      return std::nullopt;
    }
    if (keys_) {
      if (auto quota = keys_->CheckQuota(id->id); !quota) {
        refuse(w, in, 429, "rate_limit_error", quota.error().message);
        return std::nullopt;
      }
    }
  }
  pr.route = hop.name;
  pr.upstream_model = !dec.model.empty()         ? dec.model
                      : !hop.route.model.empty() ? hop.route.model
                                                 : rec.client_model;
  hop.model = pr.upstream_model;
  in.rest = internal::EndpointFor(r.path);
  in.transformable =
      in.decoded &&
      (!in.openai || (protocol == config::kProtocolOpenAIChat && in.rest == "/chat/completions") ||
       (protocol == config::kProtocolOpenAIResponses && in.rest == "/responses"));
  if (in.transformable) in.transformed = transform(ctx, in);
  return in;
}

void Proxy::Serve(http::ResponseWriter& w, http::Request& r, std::string_view protocol) {
  std::optional<internal::Intake> in = intake(w, r, protocol);
  if (!in) return;
  internal::BoundExchange io(*this, w, r, in->identity, in->openai);
  internal::Call call(internal::Call::Env{clock_, resilience_, hooks_.emergency.get(), io, w, r},
                      std::move(*in));
  (void)call.Run();
}

std::optional<std::string> Proxy::transform(const ContextPtr& ctx, internal::Intake& in) {
  store::Detail& d = in.detail;
  std::optional<std::string> body;
  for (const auto& t : hooks_.transformers) {
    if (!t) continue;
    auto res = t->Transform(ctx, in.preq, body ? std::string_view(*body) : in.preq.body);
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
