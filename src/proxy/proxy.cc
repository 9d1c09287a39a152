// The proxy object: its construction, its routes, the entry of a model call, the passthrough,
// and the records it makes and saves. Intake is in intake.cc, one try's forwarding and delivery
// in forward.cc, the tries of a call in call.cc and attempt.cc, the model list in models.cc.
#include "proxy/proxy.h"

#include <fmt/format.h>

#include <utility>

#include "base/log.h"
#include "clients/clients.h"
#include "ir/ir.h"
#include "pricing/pricing.h"
#include "proxy/call.h"
#include "relay/relay.h"
#include "relay/stages.h"
#include "store/settings.h"

namespace zuvo::proxy {
namespace {

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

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
  if (std::optional<Refusal> over = QuotaRefusal(identity.get())) {
    store::Detail d = NewRecord(r, t, identity.get());
    d.record.auth_mode = "gateway-key";
    Refuse(w, d, identity.get(), &relay::WriteAnthropicError, *over);
    return;
  }
  Forward(w, r, std::move(t));
}

Verdict Proxy::Serve(http::ResponseWriter& w, http::Request& r, std::string_view protocol) {
  std::optional<internal::Intake> in = intake(w, r, protocol);
  if (!in) return Verdict::kRefused;
  internal::BoundExchange io(*this, w, r, in->identity, in->write_error);
  internal::Call call(internal::Call::Env{clock_, resilience_, hooks_.emergency.get(), io},
                      std::move(*in));
  return call.Run();
}

std::optional<Refusal> Proxy::QuotaRefusal(const keys::Identity* identity) const {
  return relay::QuotaRefusal(keys_, identity);
}

void Proxy::Refuse(http::ResponseWriter& w, store::Detail& d, const keys::Identity* identity,
                   relay::ErrorWriter write, const Refusal& refusal) {
  relay::AnswerRefusal(w, write, refusal, &d,
                       [this, identity](store::Detail& saved) { Save(saved, identity); });
}

store::Detail Proxy::NewRecord(const http::Request& r, std::string_view protocol,
                               const keys::Identity* identity) const {
  store::Detail d;
  store::Record& rec = d.record;
  rec.id = relay::NewID(clock_);
  rec.time = clock_.Now();
  rec.method = r.method;
  rec.path = relay::RecordedPath(r.path);
  rec.protocol = std::string(protocol);
  rec.auth_mode = relay::AuthMode(ir::IsOpenAI(protocol), r.header);
  d.request_headers = relay::RedactHeaders(r.header);
  rec.client = DetectClient(r.header, identity);
  if (identity) {
    rec.key_id = identity->id;
    rec.key_name = identity->name;
  }
  return d;
}

store::Detail Proxy::NewRecord(const http::Request& r, const ForwardTarget& t,
                               const keys::Identity* identity) const {
  store::Detail d = NewRecord(r, t.protocol, identity);
  d.record.route = t.route;
  d.record.upstream = t.base_url;
  d.record.provider = config::ProviderFromURL(t.base_url);
  return d;
}

store::Client Proxy::DetectClient(const http::Header& headers, const keys::Identity* identity) {
  store::Client c = clients::Detect(headers);
  if (identity) c.key_name = identity->name;
  return c;
}

void Proxy::Save(store::Detail& d, const keys::Identity* identity) {
  std::shared_ptr<const internal::CallSettings> settings = settings_->Current();
  store::Record& rec = d.record;
  if (rec.usage) {
    rec.est_cost_usd = pricing::Cost(settings->prices, rec.model, rec.protocol, &*rec.usage);
  }
  if (identity && keys_) {
    bool failed = rec.status >= 400 || !rec.error.empty();
    keys_->Record(identity->id, rec.usage ? &*rec.usage : nullptr, failed, rec.est_cost_usd);
  }
  store::ApplyBodies(&d, settings->bodies);
  // The parse of a body the policy dropped need not wait in the writer's queue.
  if (d.request_body.empty()) d.request_doc.reset();
  if (d.sent_body.empty()) d.sent_doc.reset();
  if (auto saved = log_.Enqueue(std::move(d)); !saved) {
    log::Printf("store: {}", saved.error().message);
  }
}

}  // namespace zuvo::proxy
