// The OpenAI front of the gateway: the Chat Completions and Responses paths handed to the proxy,
// the OpenAI model list, the passthrough of every other OpenAI path to an OpenAI upstream
// (without routing, retries or transformation), the built-in OpenAI upstreams, and the adapter
// settings (the section "adapters" and GET and PUT /api/adapters).
//
// Threads: an Adapters is built once at start-up and completed by UseEngine before it serves;
// after that every method may be called from many request threads at once. It holds no state of
// its own: each call reads one snapshot of the configuration (a passthrough the proxy's, which
// its record is finished under).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "adapters/passthrough.h"
#include "adapters/settings.h"
#include "base/http.h"
#include "base/http/http_json.h"
#include "base/http/http_server.h"
#include "config/config.h"
#include "proxy/proxy.h"
#include "store/store.h"

namespace zuvo::adapters {

class Adapters {
 public:
  // Over the configuration store, which must outlive it (records are the proxy's).
  static std::unique_ptr<Adapters> New(config::Store& cfg);

  Adapters(const Adapters&) = delete;
  Adapters& operator=(const Adapters&) = delete;

  // Attaches the gateway's shared proxy (which must outlive this object) and installs Fallback
  // as its default OpenAI upstream. Called by the assembly before serving.
  void UseEngine(proxy::Proxy* px);

  // Adds the OpenAI front routes and GET and PUT /api/adapters. The proxy routes answer 503
  // until UseEngine has attached a proxy.
  void Register(http::Mux& mux);

  // The effective settings of the current configuration.
  Settings CurrentSettings() const;
  // The built-in upstream for a call with `headers` ("chatgpt" for a ChatGPT login, else
  // "openai"), read from the settings of the call's configuration `cfg`.
  static proxy::Upstream Fallback(const config::Config& cfg, const http::Header& headers);

  // The route handlers, public for tests.
  void ServeGetSettings(http::ResponseWriter& w, http::Request& r);
  void ServePutSettings(http::ResponseWriter& w, http::Request& r);
  // GET /openai/v1/models: the gateway's own list when the proxy serves it, else passed through.
  void ServeModels(http::ResponseWriter& w, http::Request& r);
  // One OpenAI call passed through (see PlanPassthrough); a gateway key over its daily tokens
  // is answered 429 and recorded.
  void ServePassthrough(http::ResponseWriter& w, http::Request& r);

 private:
  explicit Adapters(config::Store& cfg) : cfg_(cfg) {}
  // A handler calling the proxy's Serve with `protocol`.
  http::Handler serveModel(std::string_view protocol);
  // The attached proxy, or null after answering 503.
  proxy::Proxy* engine(http::ResponseWriter& w) const;

  config::Store& cfg_;
  std::atomic<proxy::Proxy*> px_{nullptr};
};

using http::WriteJSON;
using http::WriteJSONError;

}  // namespace zuvo::adapters
