// The dashboard's administration API: recent requests and one request's detail, the live event
// stream of new requests, traffic statistics, a view of the configuration, the switches for the
// active route, the gateway-key requirement and the selector, the selector presets and a test
// call to the selector.
//
// The API keeps no state of its own: every route reads the configuration store, the request
// log and the key store at the time of the call.
//
// Threads: Register once, before serving; after that every handler may run on many threads at
// once. The event stream holds its request's thread for as long as the client stays connected.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/http/http_server.h"
#include "base/result.h"
#include "config/config.h"
#include "keys/keys.h"
#include "store/store.h"

namespace zuvo::api {

// Largest body the PUT routes read; one byte more answers 400 "http: request body too large".
inline constexpr int64_t kMaxBodyBytes = int64_t{1} << 20;
// The event stream's keep-alive comment interval, counted from the stream's start.
inline constexpr std::chrono::milliseconds kPingInterval{std::chrono::seconds(20)};
// Longest wait of the event stream before it looks again whether the client went away.
inline constexpr std::chrono::milliseconds kGoneCheckInterval{200};
// Deadline of one selector test call (the selector client's own limit is 30 s).
inline constexpr std::chrono::seconds kSelectorTestTimeout{20};

inline constexpr std::string_view kNoSuchRequest = "no such request";
inline constexpr std::string_view kKeyFirstMessage =
    "create a gateway key first: requiring keys without one would refuse every request";

struct Options {
  config::Store* config = nullptr;  // required; must outlive the API
  store::Store* store = nullptr;    // required, read only; must outlive the API
  keys::Store* keys = nullptr;      // may be null: no key store (0 active keys)
  // The address the gateway listens on, shown as is.
  std::string listen{};
  // The listener reaches beyond loopback: keys are then always required.
  bool exposed = false;
  // The program's version as `zuvo-gateway version` prints it; shown on the dashboard.
  std::string version{};
  // GET /api/insights, registered only when set (insights are built elsewhere).
  http::Handler insights{};
  // Clock of the selector test calls; null: the system clock. Must outlive the API.
  const Clock* clock = nullptr;
  // Keep-alive interval of the event stream (tests shorten it).
  std::chrono::milliseconds ping_interval = kPingInterval;
};

class API {
 public:
  // Fails (kInvalid) when the configuration store or the request log is missing.
  static Result<std::unique_ptr<API>> New(Options options);

  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // Adds the routes:
  //   GET /api/requests, GET /api/requests/{id}, GET /api/events, GET /api/stats,
  //   GET /api/config, PUT /api/route, PUT /api/require-keys, PUT /api/selector,
  //   GET /api/selector/presets, POST /api/selector/test, and GET /api/insights when set.
  // The API must outlive the mux.
  void Register(http::Mux& mux);

  // The handlers, for callers that dispatch themselves. Answers are JSON (compact, a final
  // line feed, `<>&` escaped, maps with sorted keys); refusals are {"error": message}.
  void Requests(http::ResponseWriter& w, http::Request& r);
  void RequestDetail(http::ResponseWriter& w, http::Request& r);
  // Runs until the request's context ends (the client went away) or a write fails; every
  // event is flushed at once, and the subscription ends with the call.
  void Events(http::ResponseWriter& w, http::Request& r);
  void Stats(http::ResponseWriter& w, http::Request& r);
  void ConfigView(http::ResponseWriter& w, http::Request& r);
  void SetRoute(http::ResponseWriter& w, http::Request& r);
  void SetRequireKeys(http::ResponseWriter& w, http::Request& r);
  void SetSelector(http::ResponseWriter& w, http::Request& r);
  void SelectorPresets(http::ResponseWriter& w, http::Request& r);
  void SelectorTest(http::ResponseWriter& w, http::Request& r);

 private:
  explicit API(Options options) : opt_(std::move(options)) {}

  const Options opt_;
};

}  // namespace zuvo::api
