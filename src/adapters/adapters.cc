#include "adapters/adapters.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/json/json.h"
#include "keys/keys.h"
#include "relay/relay.h"

namespace zuvo::adapters {

namespace {

// Reads a body through `limit` as a decoder reading the first JSON value does: bytes past the
// limit only fail the read when the value is not complete within it.
Result<std::string> readLimited(http::Request& r, int64_t limit) {
  std::string body;
  const size_t cap = static_cast<size_t>(limit) + 1;
  while (body.size() < cap) {
    ZUVO_ASSIGN_OR_RETURN(size_t n, http::ReadAppend(r.body(), &body, cap - body.size()));
    if (n == 0) return body;
  }
  body.resize(static_cast<size_t>(limit));
  if (json::ParseFirst(body)) return body;
  return Fail(Code::kTooLarge, "http: request body too large");
}

}  // namespace

std::unique_ptr<Adapters> Adapters::New(config::Store& cfg) {
  return std::unique_ptr<Adapters>(new Adapters(cfg));
}

void Adapters::UseEngine(proxy::Proxy* px) {
  px_.store(px);
  if (px) {
    px->SetOpenAIDefault([this](const config::Config& cfg, const http::Header& headers) {
      return Fallback(cfg, headers);
    });
  }
}

void Adapters::Register(http::Mux& mux) {
  auto passthrough = [this](http::ResponseWriter& w, http::Request& r) { ServePassthrough(w, r); };
  // Each OpenAI endpoint under /v1 and again under /openai/v1.
  auto both = [&](std::string_view method, std::string_view path, const http::Handler& h) {
    mux.Handle(fmt::format("{} {}", method, path), h);
    mux.Handle(fmt::format("{} {}{}", method, proxy::kOpenAIPath, path), h);
  };
  both("POST", proxy::kChatCompletionsPath, serveModel(config::kProtocolOpenAIChat));
  both("POST", proxy::kResponsesPath, serveModel(config::kProtocolOpenAIResponses));
  mux.Handle(fmt::format("POST {}{}/compact", proxy::kOpenAIPath, proxy::kResponsesPath),
             serveModel(config::kProtocolOpenAIResponses));
  mux.Handle(fmt::format("GET {}{}", proxy::kOpenAIPath, proxy::kModelsPath),
             [this](http::ResponseWriter& w, http::Request& r) { ServeModels(w, r); });
  mux.Handle(fmt::format("POST {}", proxy::kEmbeddingsPath), passthrough);
  mux.Handle(proxy::kOpenAITree, passthrough);
  mux.Handle("GET /api/adapters",
             [this](http::ResponseWriter& w, http::Request& r) { ServeGetSettings(w, r); });
  mux.Handle("PUT /api/adapters",
             [this](http::ResponseWriter& w, http::Request& r) { ServePutSettings(w, r); });
}

Settings Adapters::CurrentSettings() const { return EffectiveSettings(*cfg_.Snapshot()); }

proxy::Upstream Adapters::Fallback(const config::Config& cfg, const http::Header& headers) {
  BuiltIn b = BuiltInFor(EffectiveSettings(cfg), headers);
  return proxy::Upstream{std::move(b.name), std::move(b.base_url)};
}

proxy::Proxy* Adapters::engine(http::ResponseWriter& w) const {
  proxy::Proxy* px = px_.load();
  if (!px) (void)relay::WriteOpenAIError(w, 503, "api_error", "the proxy is not attached");
  return px;
}

http::Handler Adapters::serveModel(std::string_view protocol) {
  return [this, protocol = std::string(protocol)](http::ResponseWriter& w, http::Request& r) {
    if (proxy::Proxy* px = engine(w)) px->Serve(w, r, protocol);
  };
}

void Adapters::ServeModels(http::ResponseWriter& w, http::Request& r) {
  proxy::Proxy* px = engine(w);
  if (!px) return;
  if (px->ServesModels(r)) {
    px->Models(w, r);
    return;
  }
  ServePassthrough(w, r);
}

void Adapters::ServePassthrough(http::ResponseWriter& w, http::Request& r) {
  proxy::Proxy* px = engine(w);
  if (!px) return;
  // One snapshot for the plan and the record alike.
  std::shared_ptr<const relay::RecordSettings> settings = px->Settings();
  std::shared_ptr<const keys::Identity> identity = keys::FromContext(r.ctx);
  PassthroughPlan plan = PlanPassthrough(*settings->cfg, r.header, r.path, identity.get());
  if (plan.refusal) {
    (void)relay::WriteOpenAIError(w, plan.refusal->status, plan.refusal->type,
                                  plan.refusal->message);
    return;
  }
  proxy::ForwardTarget t;
  t.protocol = std::string(config::kProtocolOpenAIResponses);
  t.route = std::move(plan.target.route);
  t.kind = std::string(config::kKindOpenAI);
  t.base_url = std::move(plan.target.base_url);
  t.url = std::move(plan.target.url);
  t.auth = std::move(plan.target.auth);
  t.key = std::move(plan.target.key);
  t.headers = std::move(plan.target.headers);
  px->Passthrough(w, r, std::move(t), std::move(settings));
}

void Adapters::ServeGetSettings(http::ResponseWriter& w, http::Request&) {
  WriteJSON(w, 200, CurrentSettings().ToJSON());
}

void Adapters::ServePutSettings(http::ResponseWriter& w, http::Request& r) {
  auto body = readLimited(r, kMaxSettingsBodyBytes);
  Result<Settings> decoded = body ? DecodeSettingsBody(*body) : tl::unexpected(body.error());
  if (!decoded) {
    WriteJSONError(w, 400, "invalid JSON: " + decoded.error().message);
    return;
  }
  auto clean = CleanSettings(std::move(*decoded));
  if (!clean) {
    WriteJSONError(w, 400, clean.error().message);
    return;
  }
  if (auto stored = cfg_.SetSection(kSectionName, clean->ToJSON()); !stored) {
    WriteJSONError(w, 500, stored.error().message);
    return;
  }
  WriteJSON(w, 200, clean->WithDefaults().ToJSON());
}

}  // namespace zuvo::adapters
