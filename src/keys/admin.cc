/*
 * Turns HTTP requests into calls on the key store and the store's results into JSON answers. The
 * bodies of create and update go through readJSON, which answers a bad one itself, so a handler
 * that gets nothing back must return without writing. The handlers hold the store by reference and
 * keep no state of their own.
 */
#include "keys/admin.h"

#include <string>
#include <string_view>

#include "base/http/http_json.h"
#include "base/json/json.h"

namespace zuvo::keys {
namespace {

// The body of a creation and of an update.
struct KeyInput {
  std::string name;
  // Members missing from the body keep their defaults here, so an update resets the limits it does
  // not mention.
  Limits limits;
};

Result<KeyInput> decodeKeyInput(http::Request& r) {
  ZUVO_ASSIGN_OR_RETURN(std::string body, r.ReadBody(kAdminBodyLimit));
  // Only the first value counts; what follows it is not read.
  ZUVO_ASSIGN_OR_RETURN(json::Document doc, json::ParseFirst(std::move(body)));
  KeyInput in;
  json::ObjectDecoder d(doc.Root(), {.disallow_unknown = true});
  d.Field("name", &in.name)
      .Field("aliases", &in.limits.aliases)
      .Field("routes", &in.limits.routes)
      .Field("rpm", &in.limits.rpm)
      .Field("tokens_per_day", &in.limits.tokens_per_day);
  ZUVO_TRY(d.Finish());
  return in;
}

// The body decoded, or the 400 answered and nothing.
std::optional<KeyInput> readJSON(http::ResponseWriter& w, http::Request& r) {
  auto in = decodeKeyInput(r);
  if (!in) {
    http::WriteJSONError(w, 400, "invalid JSON: " + in.error().message);
    return std::nullopt;
  }
  return std::move(*in);
}

// Only kNotFound becomes a 404. Any other failure of the store is a 400 with its message, even one
// the client did not cause.
void respond(http::ResponseWriter& w, const Result<View>& view) {
  if (!view) {
    if (view.error().code == Code::kNotFound) {
      http::WriteJSONError(w, 404, kNotFoundMessage);
    } else {
      http::WriteJSONError(w, 400, view.error().message);
    }
    return;
  }
  http::WriteJSON(w, 200, ViewJSON(*view));
}

}  // namespace

void Register(Store& store, http::Mux& mux) {
  mux.Handle("GET /api/keys", [&store](http::ResponseWriter& w, http::Request&) {
    http::WriteJSON(w, 200, ViewsJSON(store.List()));
  });
  mux.Handle("POST /api/keys", [&store](http::ResponseWriter& w, http::Request& r) {
    auto in = readJSON(w, r);
    if (!in) return;
    auto created = store.Create(in->name, std::move(in->limits));
    if (!created) {
      http::WriteJSONError(w, 400, created.error().message);
      return;
    }
    // Set before WriteJSON sends the answer, whose body holds the secret that no cache may keep.
    w.header().Set("Cache-Control", "no-store");
    http::WriteJSON(w, 201, CreatedJSON(*created));
  });
  mux.Handle("PUT /api/keys/{id}", [&store](http::ResponseWriter& w, http::Request& r) {
    // The body is decoded before the id is used, so a bad body for an unknown key gets 400, not
    // 404.
    auto in = readJSON(w, r);
    if (!in) return;
    respond(w, store.Update(r.PathValue("id"), in->name, std::move(in->limits)));
  });
  mux.Handle("POST /api/keys/{id}/revoke", [&store](http::ResponseWriter& w, http::Request& r) {
    respond(w, store.Revoke(r.PathValue("id")));
  });
}

}  // namespace zuvo::keys
