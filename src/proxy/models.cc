/*
 * Answers the model list request from the gateway's own configuration. ServesModels decides
 * whether the gateway has a list for this caller, and Models writes it as one JSON object carrying
 * both OpenAI and Anthropic fields. Each takes its own config snapshot, so the list may differ
 * between the two calls.
 */
#include "base/json/json.h"
#include "proxy/proxy.h"
#include "relay/relay.h"

namespace zuvo::proxy {
namespace {

// 2026-01-01T00:00:00Z, the creation time every listed model reports.
constexpr int64_t kModelsCreated = 1767225600;
// Must name the same instant as kModelsCreated; each entry reports both.
constexpr std::string_view kModelsCreatedAt = "2026-01-01T00:00:00Z";

}  // namespace

bool Proxy::ServesModels(const http::Request& r) const {
  // A key holder is served even with no lister, so Models has to cope with a null hook.
  if (keys::FromContext(r.ctx)) return true;
  if (!r.header.Get("Anthropic-Version").empty() || relay::IsChatGPTLogin(r.header) ||
      !hooks_.models) {
    return false;
  }
  return !hooks_.models->Models(*config_.Snapshot()).empty();
}

void Proxy::Models(http::ResponseWriter& w, const http::Request& r) const {
  std::vector<pipeline::Model> models;
  if (hooks_.models) models = hooks_.models->Models(*config_.Snapshot());
  std::shared_ptr<const keys::Identity> id = keys::FromContext(r.ctx);
  std::vector<const pipeline::Model*> kept;
  for (const pipeline::Model& m : models) {
    // Pointers into `models`, which must stay unmodified until the JSON is written. Without an
    // identity, every model is kept.
    if (!id || (id->AllowsAlias(m.id) && id->AllowsRoute(m.route))) kept.push_back(&m);
  }
  std::string out;
  json::Writer jw(&out);
  jw.BeginObject();
  jw.Key("data");
  jw.BeginArray();
  for (const pipeline::Model* m : kept) {
    jw.BeginObject();
    jw.Key("created");
    jw.Int(kModelsCreated);
    jw.Key("created_at");
    jw.String(kModelsCreatedAt);
    jw.Key("display_name");
    jw.String(m->id);
    jw.Key("id");
    jw.String(m->id);
    jw.Key("object");
    jw.String("model");
    jw.Key("owned_by");
    jw.String("zuvo-gateway");
    jw.Key("type");
    jw.String("model");
    jw.EndObject();
  }
  jw.EndArray();
  // front() and back() are undefined on an empty vector, so an empty list omits both ids.
  if (!kept.empty()) {
    jw.Key("first_id");
    jw.String(kept.front()->id);
  }
  jw.Key("has_more");
  jw.Bool(false);
  if (!kept.empty()) {
    jw.Key("last_id");
    jw.String(kept.back()->id);
  }
  jw.Key("object");
  jw.String("list");
  jw.EndObject();
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Content-Length", std::to_string(out.size()));
  w.WriteHeader(200);
  (void)w.Write(out);
}

}  // namespace zuvo::proxy
