// The OpenAI front of the gateway: the adapter settings (the section "adapters" and its
// administration routes GET and PUT /api/adapters), the built-in OpenAI upstreams, and the
// passthrough of OpenAI paths that no route serves.
//
// Threads: an Adapters is built once at start-up; after Register every method may be called
// from many request threads at once. It holds no mutable state: each call reads a fresh copy of
// the configuration.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "adapters/passthrough.h"
#include "adapters/settings.h"
#include "base/http.h"
#include "base/http_server.h"
#include "config/config.h"
#include "store/store.h"

namespace zuvo::adapters {

class Adapters {
 public:
  // Over the configuration store and the request log, which must outlive it.
  static std::unique_ptr<Adapters> New(config::Store& cfg, store::Store& st);

  Adapters(const Adapters&) = delete;
  Adapters& operator=(const Adapters&) = delete;

  // Adds GET and PUT /api/adapters.
  void Register(http::Mux& mux);

  // The effective settings of the current configuration.
  Settings CurrentSettings() const;
  // The built-in upstream for a call with `headers`, read from the settings at every call.
  BuiltIn Fallback(const http::Header& headers) const;

  // The route handlers, public for tests.
  void ServeGetSettings(http::ResponseWriter& w, http::Request& r);
  void ServePutSettings(http::ResponseWriter& w, http::Request& r);

 private:
  Adapters(config::Store& cfg, store::Store& st) : cfg_(cfg), st_(st) {}

  config::Store& cfg_;
  store::Store& st_;  // the request log, for the passthrough's records
};

// Writes `body` (one JSON value) with a line feed as application/json with `status`.
void WriteJSON(http::ResponseWriter& w, int status, std::string_view body);
// Writes {"error": message}.
void WriteJSONError(http::ResponseWriter& w, int status, std::string_view message);

}  // namespace zuvo::adapters
