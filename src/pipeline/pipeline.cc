/*
 * Supplies the default protocol of a request and writes route decisions and models as JSON, with
 * members in a fixed order and empty optional texts left out.
 */
#include "pipeline/pipeline.h"

namespace zuvo::pipeline {

// The view points into `protocol` when that is set, so it must not outlive the request or a change
// to that member.
std::string_view Request::ProtocolOf() const {
  return protocol.empty() ? ir::kAnthropicMessages : std::string_view(protocol);
}

namespace {

// A text member that is left out when empty.
void optionalString(json::Writer& w, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  w.Key(key);
  w.String(value);
}

}  // namespace

void WriteRouteDecision(json::Writer& w, const RouteDecision& d) {
  w.BeginObject();
  w.Key("route");
  w.String(d.route);
  w.Key("reason");
  w.String(d.reason);
  optionalString(w, "model", d.model);
  optionalString(w, "alias", d.alias);
  optionalString(w, "error", d.error);
  w.EndObject();
}

void WriteModel(json::Writer& w, const Model& m) {
  w.BeginObject();
  w.Key("id");
  w.String(m.id);
  w.Key("route");
  w.String(m.route);
  optionalString(w, "model", m.model);
  optionalString(w, "description", m.description);
  w.Key("protocols");
  // An absent list is written as null and an empty one as [], so readers can tell them apart.
  if (!m.protocols) {
    w.Null();
  } else {
    w.BeginArray();
    for (const std::string& p : *m.protocols) w.String(p);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace zuvo::pipeline
