// One proxied call between intake and the end of its tries. Private to the proxy.
//
// Intake takes the call in and hands the tries one value (Intake). The tries (Call::Run) see
// the rest of the proxy only through a narrow Exchange (send, deliver, save, forward) and a few
// references fixed for the call, and end with a typed Verdict. The body is held once for the
// whole call: the client's decoded bytes live in the pipeline request, every try shares them
// (or the one edited body) by reference, and each try parses its body once for all its edits.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/http.h"
#include "base/http_server.h"
#include "config/config.h"
#include "keys/keys.h"
#include "pipeline/pipeline.h"
#include "pricing/pricing.h"
#include "proxy/proxy.h"
#include "relay/relay.h"
#include "resilience/guard.h"
#include "resilience/resilience.h"
#include "store/record.h"

namespace zuvo::proxy::internal {

// The typed settings of one configuration snapshot, decoded once and shared by every call that
// runs on that snapshot.
struct CallSettings {
  std::shared_ptr<const config::Config> cfg;
  resilience::Settings resilience;  // the section "resilience"; the defaults when it does not read
  pricing::PriceTable prices;       // the price table with the configuration's overrides
  std::string bodies;               // the body policy in force
};

// Decodes each new configuration snapshot's settings once. Any thread.
class SettingsCache {
 public:
  explicit SettingsCache(config::Store& store) : store_(store) {}
  SettingsCache(const SettingsCache&) = delete;
  SettingsCache& operator=(const SettingsCache&) = delete;

  // The settings of the current snapshot.
  std::shared_ptr<const CallSettings> Current() const;

 private:
  config::Store& store_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<const CallSettings> cur_;  // guarded by mu_
};

// One place to try: a route (or a built-in upstream) and the model sent to it.
struct Hop {
  std::string name;
  config::Route route;
  std::string model;

  bool OpenRouter() const { return route.ProviderName() == "openrouter"; }
  bool SameAs(const Hop& o) const { return name == o.name && model == o.model; }
};

// The call as intake took it in: what the tries start from.
struct Intake {
  std::shared_ptr<const CallSettings> settings;
  std::shared_ptr<const keys::Identity> identity;
  store::Detail detail;      // the record as intake left it
  pipeline::Request preq;    // its body is the client's decoded body, held once for the call
  std::string raw;           // the bytes as read, only when content decoding changed them
  bool raw_differs = false;  // `raw` holds them (else they are preq.body)
  bool decoded = false;      // content decoding succeeded
  bool openai = false;
  bool transformable = false;
  bool builtin = false;  // the first hop is a built-in upstream rather than a configured route
  std::string alias;
  std::string rest;  // the path rest of OpenAI calls
  // The request's path as it goes upstream, after the OpenAI prefixes for OpenAI calls.
  std::string upstream_path;
  bool client_credentials = false;  // the client sent its own provider credentials
  bool beta1m = false;              // Anthropic-Beta asks for the 1M-token context
  Hop first;
  std::optional<std::string> transformed;  // the transformers' body, when they changed it
};

// What the tries need of the rest of the proxy, bound to the call's request and writer.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Sends one try upstream; the error is the HTTP client's.
  virtual Result<http::ClientResponse> Send(const ForwardTarget& t) = 0;
  // Relays an answer to the client while measuring it into `d`.
  virtual void Deliver(store::Detail& d, const http::ClientResponse& resp, http::Reader& body,
                       const HeaderHook& hook, const ForwardTarget& t,
                       Clock::MonotonicTime start) = 0;
  // Completes and saves the record.
  virtual void Save(store::Detail& d) = 0;
  // One try, relayed and saved: the call when recovery is off.
  virtual void Forward(ForwardTarget t) = 0;
  // Writes an error in the call's protocol.
  virtual void WriteError(int status, std::string_view type, std::string_view message) = 0;
};

// The Exchange of one request through the proxy.
class BoundExchange final : public Exchange {
 public:
  BoundExchange(Proxy& proxy, http::ResponseWriter& w, http::Request& r,
                std::shared_ptr<const keys::Identity> identity, bool openai)
      : proxy_(proxy),
        w_(w),
        r_(r),
        identity_(std::move(identity)),
        write_error_(relay::ErrorWriterFor(openai)) {}
  Result<http::ClientResponse> Send(const ForwardTarget& t) override;
  void Deliver(store::Detail& d, const http::ClientResponse& resp, http::Reader& body,
               const HeaderHook& hook, const ForwardTarget& t, Clock::MonotonicTime start) override;
  void Save(store::Detail& d) override;
  void Forward(ForwardTarget t) override;
  void WriteError(int status, std::string_view type, std::string_view message) override;

 private:
  Proxy& proxy_;
  http::ResponseWriter& w_;
  http::Request& r_;
  const std::shared_ptr<const keys::Identity> identity_;
  const relay::ErrorWriter write_error_;
};

// How the tries ended.
enum class Verdict {
  kCommitted,  // an answer was relayed (clean, or the upstream's failing one)
  kForwarded,  // recovery off: one try through Forward
  kRefused,    // a try could not be prepared (credentials); the refusal was written
  kCancelled,  // the client went away before an answer; nothing was written
  kOverflow,   // a context overflow was answered with the gateway's explanation
  kTransport,  // the upstream could not be reached; 502 was written
};

// A prepared try.
struct PreparedAttempt {
  ForwardTarget target;
  std::shared_ptr<const std::string> sent_decoded;  // the body sent, before content encoding
  std::string model;
  std::optional<store::AttemptChanges> changes;
  std::optional<store::MaxTokensChange> guard_change;
  int64_t window = 0;
  int64_t max_output = 0;
  std::string limit_source;
  int64_t current_limit = 0;
  // The output-limit members of the body sent (resilience::GuardView), when the edits read it.
  std::optional<resilience::Body> view;
};

// The tries of one call. Used by the request's thread only; answers the client on every path
// and saves the record exactly once.
class Call {
 public:
  struct Env {
    const Clock& clock;
    resilience::Engine* engine;         // null: one try per call
    pipeline::EmergencyPruner* pruner;  // null: no emergency prune
    Exchange& io;
    http::ResponseWriter& w;
    const http::Request& r;
  };
  Call(Env env, Intake in);
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  Verdict Run();

 private:
  struct Outcome;
  const std::string& clientBody() const { return in_.preq.body; }
  std::shared_ptr<const std::string> rawBody() const;
  std::shared_ptr<const std::string> decodedBody() const;
  const store::Record& rec() const { return in_.detail.record; }
  store::Record& rec() { return in_.detail.record; }

  void refuse(const Refusal& r);
  std::optional<Refusal> prepare(const Hop& hop, PreparedAttempt* out);
  // The guard, the clamp and the provider list applied to `body`; whether it changed.
  bool applyEdits(resilience::Body& body, const resilience::GuardInput& gin,
                  const std::string& provider, store::AttemptChanges* changes,
                  PreparedAttempt* out) const;
  // The body the tries start from, with its parse when the caller holds one (json::Parse).
  void setBody(std::shared_ptr<const std::string> body,
               std::shared_ptr<const json::Document> whole);
  bool isClientBody(const std::string& body) const;
  // The parse of body_, made at most once: the intake's for the client's body; null when the
  // body is not JSON.
  const json::Document* document();
  // Estimated input tokens of `body`, read from `whole` (its json::Parse) when given.
  int64_t estimate(const std::string& body, const json::Document* whole) const;
  int64_t currentEstimate();
  // Prunes the body after a context overflow; true when the tries go on with the pruned body.
  // *text says what was done or why not.
  bool emergency(int64_t window, const resilience::Failure& failure, std::string* text);
  std::vector<Hop> fallbacks() const;
  void finish(const Hop& cur);
  Verdict commit(const http::ClientResponse& resp, http::Reader& reader,
                 const std::shared_ptr<http::ResponseBody>& body, const std::function<void()>& stop,
                 const Hop& cur, const PreparedAttempt& p);
  Verdict giveUp(Outcome& o, const Hop& cur, const PreparedAttempt& p);
  Verdict cancelled(const Hop& cur);
  std::string overflowMessage(const resilience::Failure& f, const PreparedAttempt& p) const;
  void writeOverflow(int status, const std::string& message);

  Env env_;
  Intake in_;
  // The body the tries start from: the client's, the transformers' or an emergency prune's.
  std::shared_ptr<const std::string> body_;
  std::shared_ptr<const json::Document> body_doc_;  // its parse, once made (document())
  bool body_parsed_ = false;              // document() was asked (or the parse came with it)
  bool body_whole_ = false;               // body_doc_ is a json::Parse of the whole text
  std::optional<int64_t> body_estimate_;  // estimate of *body_, once needed

  // Read once when the tries start.
  resilience::Resolved resolved_;
  Clock::MonotonicTime loop_start_{};

  std::vector<store::Attempt> attempts_;
  std::optional<store::EmergencyPruneChange> pending_emergency_;
  std::optional<store::EmergencyPruneChange> overflow_change_;
  int64_t clamp_target_ = 0;
  std::vector<std::string> ignored_providers_;
  bool pruned_ = false;
  std::string prune_text_;
};

// The model-and-thinking edit of a parsed body: whether its root is an object (the edit
// applies), the model it names afterwards, the thinking blocks removed and whether anything
// changed.
struct ShapeEdit {
  bool object = false;
  bool changed = false;
  bool sets_model = false;
  int64_t stripped = 0;
  std::string model;
};
// What ShapeDocument would do to `root`, leaving it as it is.
ShapeEdit ShapeCheck(json::Value root, std::string_view protocol, std::string_view kind,
                     std::string_view upstream_model);
// The edit made in place.
ShapeEdit ShapeDocument(json::Value root, std::string_view protocol, std::string_view kind,
                        std::string_view upstream_model);
// The encoding of a shaped body: compact, sorted keys, `<>&` escaped.
Result<std::string> EncodeShaped(json::Value root);

}  // namespace zuvo::proxy::internal
