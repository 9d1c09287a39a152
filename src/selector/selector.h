// The selector client: how the gateway asks a decision backend a set of questions over the
// Quillmark protocol (protocol.h), and how every finished call is reported to an observer that
// the caller's request context carries.
//
// Threads: a Client holds no mutable state; Ask and Probe may run on many threads at once.
// Each call runs wholly on the caller's thread, the observer included.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/http.h"
#include "base/http/http_client.h"
#include "base/json/json.h"
#include "base/result.h"
#include "base/time.h"
#include "config/config.h"
#include "selector/protocol.h"

namespace zuvo::selector {

// Each exchange with the backend, reading the reply included; a retried call may take two.
inline constexpr std::chrono::seconds kExchangeTimeout{30};
// Most of a reply that is read; a longer one is cut (and then fails to decode).
inline constexpr size_t kMaxReplyBytes = size_t{4} << 20;
// Most of an error reply quoted in "selector %d: %s".
inline constexpr size_t kErrorTextBytes = 300;

// Source tags of the gateway's own callers.
inline constexpr std::string_view kSourcePrune = "prune";
inline constexpr std::string_view kSourceRouter = "router";
inline constexpr std::string_view kSourceRouterDryRun = "router-dryrun";

// One finished call, as handed to an observer.
struct Call {
  std::string source;  // the context's source tag; "" when it carries none
  std::string parent_id;
  std::string conversation_id;
  std::string backend;       // the configuration's backend (a preset name)
  std::string backend_name;  // the client's name; "" for the top-level selector
  std::string base_url;      // as configured, trailing "/" included
  std::string model;
  bool has_token = false;
  std::string body;  // the request body sent
  int status = 0;    // 0 when no reply came
  http::Header header;
  std::string response;  // the reply body as read, at most kMaxReplyBytes
  Time start;            // wall clock, just before the request was built
  std::chrono::nanoseconds duration{0};
  std::optional<Error> err;  // what Ask returned; unset on success
};

// The observer of the selector calls made for one proxied request.
struct Trace {
  // Called once per finished call, on the caller's thread; should return quickly. May be empty.
  // Whatever it throws is swallowed.
  std::function<void(const Call&)> observe;
  std::string parent_id;
  std::string conversation_id;
};

// A context carrying the caller's source tag ("prune", "router", "router-dryrun"). A null
// `ctx` stands for a background context, here and in WithTrace.
ContextPtr WithSource(const ContextPtr& ctx, std::string source);
// A context carrying the trace; every call made with it (or a context derived from it) is
// reported to trace.observe.
ContextPtr WithTrace(const ContextPtr& ctx, Trace trace);

// A state object whose members are all texts, the usual kind.
using TextState = std::map<std::string, std::string>;

struct ClientOptions {
  // The HTTP client to send with; unset: one of its own with the kExchangeTimeout limit.
  // A shared one should carry that limit too.
  std::shared_ptr<http::Client> http{};
  // Reads Start and measures the durations; unset: the system clock. Must outlive the client.
  const Clock* clock = nullptr;
};

class Client {
 public:
  // A client for the endpoint, with an empty backend name.
  static std::unique_ptr<Client> New(config::Selector cfg, ClientOptions options = {});
  // The same, reporting `name` as the call's backend_name (a decisions backend's name).
  static std::unique_ptr<Client> NewNamed(config::Selector cfg, std::string name,
                                          ClientOptions options = {});
  // The HTTP client a Client makes for itself: kExchangeTimeout per exchange, proxies from the
  // environment (never for loopback), connections reused.
  static std::shared_ptr<http::Client> NewHTTPClient();

  // One decision call: POST <base_url>/v1/quillmark with {"model","questions","state"}, bound
  // to `ctx` (null: never cancelled). A transport failure without a reply is retried once
  // while `ctx` is neither cancelled nor past its deadline. Errors:
  //   "selector has no base_url configured" (kInvalid; nothing sent, nothing reported);
  //   "selector <status>: <first 300 bytes of the reply>" (kUnavailable) for a status >= 300;
  //   "selector response: <decoder message>" (kInvalid) for a reply that does not decode;
  //   the HTTP client's own errors (kUnavailable, kTimeout, kCanceled, kInvalid) as it words
  //   them, and a reply body read failure as it comes.
  // Every outcome after the body was encoded is reported to the context's trace.
  zuvo::Result<Result> Ask(const ContextPtr& ctx, json::Value state,
                           const std::map<std::string, Question>& questions) const;
  // The same with a state object of texts (written with sorted keys).
  zuvo::Result<Result> Ask(const ContextPtr& ctx, const TextState& state,
                           const std::map<std::string, Question>& questions) const;

  // The health check: asks the question "keep" (type "noul", "Is this block of context needed
  // to accomplish the goal?") about a fixed goal and block. The caller bounds it with a
  // deadline in `ctx`.
  zuvo::Result<Result> Probe(const ContextPtr& ctx) const;

  const config::Selector& config() const { return cfg_; }
  const std::string& name() const { return name_; }

 private:
  Client(config::Selector cfg, std::string name, ClientOptions options);

  const config::Selector cfg_;
  const std::string name_;
  const std::shared_ptr<http::Client> http_;
  const Clock& clock_;
};

}  // namespace zuvo::selector
