// The proxy object: its construction, its routes, the entry of a model call, the passthroughs,
// and the records it makes and saves. Intake is in intake.cc, one try's forwarding and delivery
// in forward.cc, the tries of a call in call.cc and attempt.cc, the model list in models.cc.
#include "proxy/proxy.h"

#include <fmt/format.h>

#include <utility>

#include "ir/ir.h"
#include "proxy/call.h"
#include "relay/record.h"
#include "relay/relay.h"
#include "relay/stages.h"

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
      settings_(std::make_unique<relay::SnapshotCache<internal::CallSettings>>(config)) {}

// The header only forward-declares internal::CallSettings, so the destruction of settings_ is
// compiled here, after proxy/call.h is included, and not in each file that includes the header.
Proxy::~Proxy() = default;

std::unique_ptr<Proxy> Proxy::New(config::Store& config, store::Store& log, const Clock& clock) {
  return New(config, log, std::shared_ptr<http::Client>(relay::NewClient()), clock);
}

std::unique_ptr<Proxy> Proxy::New(config::Store& config, store::Store& log,
                                  std::shared_ptr<http::Client> client, const Clock& clock) {
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<Proxy>(new Proxy(config, log, std::move(client), clock));
}

// The handler holds a bare `this`, so the proxy must outlive every copy of it.
http::Handler Proxy::Handler() {
  return [this](http::ResponseWriter& w, http::Request& r) { ServeHTTP(w, r); };
}

Upstream Proxy::OpenAIDefault(const config::Config& cfg, const http::Header& headers) const {
  if (openai_default_) return openai_default_(cfg, headers);
  return Upstream{std::string(kOpenAIUpstreamName), std::string(kOpenAIBaseURL)};
}

// Each handler captures `this`. The routes mirror the branches of ServeHTTP, so a change to one
// needs the same change in the other.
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

// The two exact matches must come before the tree test, because both paths also start with
// kV1Tree. The method is part of the match: GET /v1/messages misses the first branch and is passed
// through. A bare "/v1" lacks the tree's final slash and gets 404.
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
  // The method is tested again because a mux pattern for GET can also bring HEAD here, and HEAD
  // must go upstream.
  if (r.method == "GET" && ServesModels(r)) {
    Models(w, r);
  } else {
    passthrough(w, r);
  }
}

std::shared_ptr<const relay::RecordSettings> Proxy::Settings() const {
  return settings_->Current();
}

// Works in two steps: the target first describes the default upstream with the client's own
// credentials, and is rewritten to the active route only when the call has a gateway identity and
// no credentials of its own.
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
  // These calls go straight to Forward, without the quota check in Passthrough, since no provider
  // key of the gateway is put into them.
  if (!identity || relay::HasCredentials(r.header)) {
    Forward(w, r, t, NewRecord(r, t, identity.get()), settings);
    return;
  }
  // A call that carries only a gateway key may use the active route's own key.
  const config::Route* active = cfg->FindRoute(cfg->active_route);
  std::string key = active ? active->ResolvedKey() : "";
  // The null test on `active` must stay first, as the later terms dereference it. `identity` is
  // known to be set, because the branch above returned without one. Any one failing term ends the
  // call with 401 before anything is sent or recorded.
  if (!active || active->auth != config::kAuthKey || key.empty() ||
      !identity->AllowsRoute(cfg->active_route)) {
    (void)relay::WriteAnthropicError(w, 401, "authentication_error",
                                     "this request carried only a gateway key, and the active "
                                     "route " +
                                         cfg->active_route + " holds no provider key for it");
    return;
  }
  // From here the target is the active route's, but t.protocol keeps the value set above, so
  // errors and the record stay in the Anthropic format whatever the route's kind.
  t.route = cfg->active_route;
  t.kind = active->kind;
  t.base_url = active->base_url;
  t.url = trimSlashes(active->base_url) + internal::UpstreamPath(r);
  t.auth = std::string(config::kAuthKey);
  t.key = std::move(key);
  t.headers = active->headers;
  Passthrough(w, r, t, settings, "gateway-key");
}

void Proxy::Passthrough(http::ResponseWriter& w, http::Request& r, const ForwardTarget& t,
                        std::shared_ptr<const relay::RecordSettings> settings,
                        std::string_view refused_auth_mode) {
  std::shared_ptr<const keys::Identity> identity = keys::FromContext(r.ctx);
  // The quota is checked before Forward, so a refused call never reaches the upstream. It still
  // gets a full record naming the target, saved through Refuse.
  if (std::optional<Refusal> over = relay::QuotaRefusal(keys_, identity.get())) {
    store::Detail d = NewRecord(r, t, identity.get());
    if (!refused_auth_mode.empty()) d.record.auth_mode = std::string(refused_auth_mode);
    Refuse(w, d, identity.get(), relay::ErrorWriterFor(ir::IsOpenAI(t.protocol)), *over, *settings);
    return;
  }
  Forward(w, r, t, NewRecord(r, t, identity.get()), std::move(settings));
}

Verdict Proxy::Serve(http::ResponseWriter& w, http::Request& r, std::string_view protocol) {
  std::optional<internal::Intake> in = intake(w, r, protocol);
  // Intake has already answered the client here, so writing again would corrupt the response.
  if (!in) return Verdict::kRefused;
  // Must be built before the next statement moves *in away, as it takes the identity, error writer
  // and settings from it. Being declared before `call`, it is also destroyed after it, and the
  // call uses it through its Env.
  internal::BoundExchange io(*this, w, r, in->identity, in->write_error, in->settings);
  internal::Call call(internal::Call::Env{clock_, resilience_, hooks_.emergency.get(), io},
                      std::move(*in));
  return call.Run();
}

void Proxy::Refuse(http::ResponseWriter& w, store::Detail& d, const keys::Identity* identity,
                   relay::ErrorWriter write, const Refusal& refusal,
                   const relay::RecordSettings& settings, store::SaveOptions save) {
  // The callback captures by reference and moves `save` out, so it is good for one run, and only
  // before this method returns.
  relay::AnswerRefusal(w, write, refusal, &d, [&](store::Detail&& saved) {
    Save(std::move(saved), identity, settings, std::move(save));
  });
}

store::Detail Proxy::NewRecord(const http::Request& r, std::string_view protocol,
                               const keys::Identity* identity) const {
  return relay::NewRecord(
      clock_, r, identity,
      relay::RecordStart{.protocol = protocol,
                         .auth_mode = relay::AuthMode(ir::IsOpenAI(protocol), r.header),
                         .time = std::nullopt});
}

// Builds on the protocol overload, then adds where the call goes. The upstream field gets the base
// URL, not t.url, so the request's path does not show up in it.
store::Detail Proxy::NewRecord(const http::Request& r, const ForwardTarget& t,
                               const keys::Identity* identity) const {
  store::Detail d = NewRecord(r, t.protocol, identity);
  d.record.route = t.route;
  d.record.upstream = t.base_url;
  d.record.provider = config::ProviderFromURL(t.base_url);
  return d;
}

void Proxy::Save(store::Detail&& d, const keys::Identity* identity,
                 const relay::RecordSettings& settings, store::SaveOptions save) {
  // Two sources of settings go in: the call's own snapshot, which fixes how it is costed, and the
  // settings_ cache, which can give the current one. `d` is consumed, so callers must not read it
  // afterwards.
  relay::FinishRecord(log_, std::move(d), settings, *settings_, keys_, identity, std::move(save));
}

}  // namespace zuvo::proxy
