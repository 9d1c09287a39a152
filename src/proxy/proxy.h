// The proxy: the one object every model call passes through. It takes a call in (body, request
// id, conversation id, record, x-ray, route choice, gateway key limits, transformers), prepares
// each upstream try (model, thinking blocks, credentials, URL), forwards it, relays the answer
// chunk by chunk while metering it, and saves the call's record exactly once. A call reads the
// settings of one configuration snapshot, taken when it starts, from start to finish.
//
// Where it lives: proxy.cc (construction, routes, Serve, the passthroughs, records and Save),
// intake.cc (the intake stages), call.cc and attempt.cc (the tries), forward.cc (Send, Forward),
// deliver.cc (Deliver, Relay), models.cc (the model list).
//
// Threads: built once at start-up and completed by the assembly (the setters) before it serves;
// after that every method may be called from many request threads at once. A call runs on its
// request's thread, but for the relay of an event stream the server may take over (Relay); a
// client that goes away cancels the upstream call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/http.h"
#include "base/http/http_client.h"
#include "base/http/http_server.h"
#include "base/result.h"
#include "config/config.h"
#include "keys/keys.h"
#include "pipeline/pipeline.h"
#include "proxy/paths.h"
#include "relay/record.h"
#include "relay/relay.h"
#include "relay/stages.h"
#include "resilience/recovery.h"
#include "selector/selector.h"
#include "store/record.h"
#include "store/store.h"

namespace zuvo::proxy {

namespace internal {
struct Intake;
class IntakeStages;
struct CallSettings;
}  // namespace internal

// Largest request body taken in; one byte more is refused with 413.
inline constexpr int64_t kMaxBodyBytes = relay::kMaxRequestBodyBytes;
// The 400 answer to a request body the client's framing broke.
using relay::kMalformedBodyMessage;
// The longest model name a call may give, and the refusal of a longer one.
using relay::kMaxModelBytes;
using relay::ModelNameRefusal;
// The upstream used for OpenAI-format calls that no route serves when no default is installed.
inline constexpr std::string_view kOpenAIBaseURL = "https://api.openai.com/v1";
inline constexpr std::string_view kOpenAIUpstreamName = "openai";
inline constexpr std::string_view kPassthroughRoute = "passthrough";
// The gateway's own secrets, never sent upstream.
using relay::kAdminCookie;
using relay::kGatewayKeyHeader;

// An upstream that is not a configured route: its name becomes the record's route.
struct Upstream {
  std::string name;
  std::string base_url;
};

// Where and how one request goes out. A plain value.
struct ForwardTarget {
  std::string protocol;  // decides the error shape, the usage reader and the record's protocol
  std::string route;     // sent as X-Zuvo-Route and recorded
  std::string kind;      // the route's kind; decides the key header
  std::string base_url;  // recorded as upstream
  std::string url;       // the full upstream URL without query string
  std::string auth;      // "key" puts `key` in place of the client's credentials
  std::string key;
  std::optional<config::Headers> headers;  // the route's extra headers, set last
  // The body to send, shared with the call that holds it; null: the client's body is streamed
  // as it comes.
  std::shared_ptr<const std::string> body;
  bool drop_encoding = false;  // the body differs from the client's bytes: drop Content-Encoding
  bool parse_usage = false;    // read usage of a JSON answer for the OpenAI protocols too
};

using relay::Refusal;

// How a model call ended.
enum class Verdict {
  kCommitted,  // an answer was relayed (clean, or the upstream's failing one)
  kForwarded,  // recovery off: one try through Forward
  kRefused,    // refused at intake or when a try was prepared; the refusal was written
  kCancelled,  // the client went away before an answer; nothing was written
  kOverflow,   // a context overflow was answered with the gateway's explanation
  kTransport,  // the upstream could not be reached; 502 was written
};

// Called with the client response headers just before the status line is written.
using HeaderHook = std::function<void(http::Header&)>;

// The body of an answer to relay, with what keeps it alive: the bytes a try already read (a
// peek's, or a failing answer's), then the rest, a peek's continuation or else the upstream body
// itself. Move-only; whoever relays it calls Release when done. One thread at a time.
struct AnswerBody {
  std::string prefix;
  std::unique_ptr<http::Reader> rest;        // null: the upstream body follows the prefix
  std::shared_ptr<http::ResponseBody> body;  // the upstream body; may be null
  std::function<void()> stop;                // the peek's; may be empty

  // What follows the prefix: `rest`, else `body`.
  http::Reader* Source() const;
  // Every byte in order: the prefix (taken from `prefix`), then Source(); the upstream body
  // itself when nothing comes before it. Lives as long as this.
  http::Reader& Joined();
  // Closes the upstream body, then stops the peek (its order, see resilience::PeekStream).
  void Release();

 private:
  std::unique_ptr<http::Reader> joined_;
};

class Proxy {
 public:
  // The proxy over the configuration and the request log (both must outlive it), with the
  // upstream client of relay::NewClient. Every plug-in starts absent.
  static std::unique_ptr<Proxy> New(config::Store& config, store::Store& log,
                                    const Clock& clock = SystemClock());
  // The same with a given upstream client (shared; tests and benchmarks).
  static std::unique_ptr<Proxy> New(config::Store& config, store::Store& log,
                                    std::shared_ptr<http::Client> client,
                                    const Clock& clock = SystemClock());

  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;
  ~Proxy();

  // Assembly only, before serving.
  void SetHooks(pipeline::Hooks hooks) { hooks_ = std::move(hooks); }
  void SetKeys(keys::Store* keys) { keys_ = keys; }
  // Retries, fallbacks and recovery; absent (null) means one try per call.
  void SetResilience(resilience::Engine* engine) { resilience_ = engine; }
  // Told of every selector call made while a proxied request is taken in.
  void SetSelectorObserver(std::function<void(const selector::Call&)> fn) {
    selector_observer_ = std::move(fn);
  }
  // The built-in OpenAI upstream of a call that has no route, read from the call's own
  // configuration.
  void SetOpenAIDefault(std::function<Upstream(const config::Config&, const http::Header&)> fn) {
    openai_default_ = std::move(fn);
  }

  // Adds the proxy's routes: POST /v1/messages, GET /v1/models (the model list, or passed
  // through like HEAD), every other /v1/ path passed through to passthrough_base_url, and 404
  // for the bare /v1 and for "/", the paths no other route serves (so that POST / is a 404, not
  // the 405 of GET /{$}). The proxy must outlive the mux.
  void Register(http::Mux& mux);
  // The same routes as one handler, for use without a mux: 404 for every other path.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  http::Handler Handler();
  // One model call in `protocol` ("anthropic-messages", "openai-chat", "openai-responses"):
  // intake, then the try (or tries). Answers the client on every path; says how the call ended.
  Verdict Serve(http::ResponseWriter& w, http::Request& r, std::string_view protocol);
  // One try, relayed into the call's record `d` and saved with `save` under the call's
  // `settings`. Answers the client on every path except a client that left. The answer ends as
  // Relay's: an event stream may go on without the request's thread, so the settings are shared
  // rather than lent.
  void Forward(http::ResponseWriter& w, http::Request& r, const ForwardTarget& t, store::Detail&& d,
               std::shared_ptr<const relay::RecordSettings> settings, store::SaveOptions save = {});
  // One passthrough call to `t`, the same for every front that passes calls through: a gateway
  // key past its daily quota is refused (429 in the format of t.protocol; a passthrough spends
  // provider keys on the key's behalf as a model call does), the refusal recorded and counted as
  // a model call's is, its record's auth_mode `refused_auth_mode` when that is given; else
  // Forward.
  // The settings are shared, as Relay's: a streamed answer may go on without the thread.
  void Passthrough(http::ResponseWriter& w, http::Request& r, const ForwardTarget& t,
                   std::shared_ptr<const relay::RecordSettings> settings,
                   std::string_view refused_auth_mode = {});
  // The settings of the current configuration snapshot, for a call to take once and carry to
  // Forward or Passthrough.
  std::shared_ptr<const relay::RecordSettings> Settings() const;
  // Whether GET /v1/models is answered from the gateway's own list.
  bool ServesModels(const http::Request& r) const;
  // Writes the gateway's model list, limited to what the caller's gateway key may use.
  void Models(http::ResponseWriter& w, const http::Request& r) const;

  // The pieces below are used by the call's steps; they are public for those and for tests.

  // Sends the upstream request of `t`; the error is the HTTP client's, with the upstream URL's
  // userinfo and query string removed from its text.
  Result<http::ClientResponse> Send(http::Request& r, const ForwardTarget& t);
  // Relays `resp` (reading its body through `body`) while measuring it into `d`; the answer goes
  // into the record when the call's `settings` log bodies. The bytes the upstream ended with may
  // be left unflushed, to leave with the answer's end: the caller saves the record and returns,
  // writing nothing more. `ctx`, the request's, tells a relay the stop cut from a client's.
  void Deliver(http::ResponseWriter& w, const ContextPtr& ctx, store::Detail& d,
               const http::ClientResponse& resp, http::Reader& body, const HeaderHook& hook,
               const ForwardTarget& t, Clock::MonotonicTime start,
               const relay::RecordSettings& settings);
  // The end of a call that relays an answer: Deliver (reading `body` through Joined), then
  // Save with `identity`, `settings` and `save`, then the body's Release. An event stream the
  // server can relay without a thread (under 400, no declared length, its rest read with bounded
  // waits from the socket of the client's own HTTP/1.1 path) is handed to the server once its
  // header is set (ResponseWriter::Detach): this returns at once, the relay goes on from the
  // server's event loop, and the record is saved before the answer's end leaves. Everything it
  // needs is moved in or copied here, so nothing the caller holds must outlive the call.
  void Relay(http::ResponseWriter& w, const ContextPtr& ctx, store::Detail&& d,
             store::SaveOptions save, const http::ClientResponse& resp, AnswerBody body,
             const HeaderHook& hook, const ForwardTarget& t, Clock::MonotonicTime start,
             std::shared_ptr<const keys::Identity> identity,
             std::shared_ptr<const relay::RecordSettings> settings);
  // Finishes the record (relay::FinishRecord: cost and gateway key usage under the call's
  // `settings`, bounded upstream texts, the body policy in force now) and hands it to the
  // request log's writer, taking its contents: the disk work happens off the answer's path. A
  // failed save is logged "store: <error>".
  void Save(store::Detail&& d, const keys::Identity* identity,
            const relay::RecordSettings& settings, store::SaveOptions save = {});
  // Sets the record's status and error, saves it (with `save`) and writes the refusal with
  // `write`.
  void Refuse(http::ResponseWriter& w, store::Detail& d, const keys::Identity* identity,
              relay::ErrorWriter write, const Refusal& refusal,
              const relay::RecordSettings& settings, store::SaveOptions save = {});
  // The record of a call before anything is sent (relay::NewRecord) in `protocol`, with the
  // auth_mode AuthMode reads from the request's credentials.
  store::Detail NewRecord(const http::Request& r, std::string_view protocol,
                          const keys::Identity* identity) const;
  // The same with the route, upstream and provider (from the URL) of a forward specification.
  store::Detail NewRecord(const http::Request& r, const ForwardTarget& t,
                          const keys::Identity* identity) const;

  const Clock& clock() const { return clock_; }
  config::Store& config() const { return config_; }
  const pipeline::Hooks& hooks() const { return hooks_; }
  keys::Store* keys() const { return keys_; }
  resilience::Engine* resilience() const { return resilience_; }
  Upstream OpenAIDefault(const config::Config& cfg, const http::Header& headers) const;

 private:
  Proxy(config::Store& config, store::Store& log, std::shared_ptr<http::Client> client,
        const Clock& clock);
  void passthrough(http::ResponseWriter& w, http::Request& r);
  // GET /v1/models: the gateway's list when it serves one, else (and for HEAD) the passthrough.
  void modelsOrPassthrough(http::ResponseWriter& w, http::Request& r);
  friend class internal::IntakeStages;
  // Takes a call in through the intake stages (intake.cc). nullopt when intake answered the
  // client itself (a refusal or an unreadable body).
  std::optional<internal::Intake> intake(http::ResponseWriter& w, http::Request& r,
                                         std::string_view protocol);

  config::Store& config_;
  store::Store& log_;
  const std::shared_ptr<http::Client> client_;
  const Clock& clock_;
  pipeline::Hooks hooks_;
  keys::Store* keys_ = nullptr;
  resilience::Engine* resilience_ = nullptr;
  std::function<Upstream(const config::Config&, const http::Header&)> openai_default_;
  std::function<void(const selector::Call&)> selector_observer_;
  std::unique_ptr<relay::SnapshotCache<internal::CallSettings>> settings_;
};

// The model-and-thinking edit of a body before a try.
struct ShapedBody {
  std::string body;
  int64_t stripped = 0;  // thinking blocks removed
  std::string model;     // the model the body names after the edit
};
// Sets the body's model to `upstream_model` (when not empty) and, for an Anthropic body going to
// a route whose kind is not "anthropic", removes thinking blocks. An unchanged body comes back
// byte for byte; a changed one re-encoded compact with sorted keys and `<>&` escaped. A body
// whose first JSON value is not an object is an error (the caller sends it unchanged).
Result<ShapedBody> ShapeBody(std::string_view body, std::string_view protocol,
                             std::string_view kind, std::string_view upstream_model);

namespace internal {
// Removes thinking and redacted_thinking blocks from the messages of `root`; returns the count.
// A content list left empty becomes one "(reasoning omitted)" text block.
int64_t StripThinking(json::Value root);
// The blocks StripThinking would remove from `root`, counted without changing it.
int64_t CountThinking(json::Value root);
using relay::StripGatewaySecrets;
// The path rest of an OpenAI call: without a leading "/openai", then without a leading "/v1".
std::string EndpointFor(std::string_view path);
// The request's path as it goes upstream: with its escapes kept, so an escaped "?" or "/" in
// the client's path cannot change the upstream URL's structure.
std::string UpstreamPath(const http::Request& r);
// `url` without userinfo and query string, for error texts.
std::string RedactURL(std::string_view url);
// Whole milliseconds between two monotonic points.
int64_t MillisSince(Clock::MonotonicTime start, Clock::MonotonicTime now);
}  // namespace internal

}  // namespace zuvo::proxy
