// One proxied call between intake and the end of its tries. Private to the proxy.
//
// Intake takes the call in and hands the tries one value (Intake), which carries the settings of
// the one configuration snapshot the call runs on. The tries (Call::Run) see the rest of the
// proxy only through a narrow Exchange (send, deliver, save, relay, forward) and a few references
// fixed for the call, and end with a typed Verdict. The body is held once for the whole call: the
// client's decoded bytes live in the pipeline request, every try shares them (or the one edited
// body) by reference, and each try parses its body once for all its edits. A try whose body is
// the client's (its buffer, or edits that came out as the same bytes) sends the bytes as
// received.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/http.h"
#include "base/http/http_server.h"
#include "config/config.h"
#include "keys/keys.h"
#include "pipeline/pipeline.h"
#include "proxy/proxy.h"
#include "relay/record.h"
#include "relay/relay.h"
#include "resilience/guard.h"
#include "resilience/resilience.h"
#include "store/record.h"

namespace zuvo::proxy::internal {

// The typed settings of one configuration snapshot, decoded once and shared by every call that
// runs on that snapshot (relay::SnapshotCache): the record's, and the resilience section. It is
// the record's settings, so whatever saves a record takes it as it is.
struct CallSettings : relay::RecordSettings {
  resilience::Settings resilience;  // the section "resilience"; the defaults when it does not read

  static CallSettings Of(std::shared_ptr<const config::Config> cfg);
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
  std::shared_ptr<const CallSettings> settings;  // taken once, when the call came in
  std::shared_ptr<const keys::Identity> identity;
  store::Detail detail;      // the record as intake left it
  store::SaveOptions save;   // how it is saved: keep_body, when a transformer asked for it
  pipeline::Request preq;    // its body is the client's decoded body, held once for the call
  SharedText raw;            // the bytes as read, only when content decoding changed them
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
  // The transformers' body, when they changed it: never bytes equal to the client's, which the
  // call goes on with in the client's own buffer.
  std::optional<std::string> transformed;
  std::shared_ptr<const json::Document> transformed_doc;  // its parse, when they handed one on
  relay::ErrorWriter write_error = nullptr;               // the client's format, chosen once
};

// Intake as stages, run in order over one request. Each stage returns nullopt to let the call go
// on, or the refusal that ends it. Used by the request's thread only.
class IntakeStages {
 public:
  IntakeStages(Proxy& px, http::Request& r, std::string_view protocol, Intake& in);
  IntakeStages(const IntakeStages&) = delete;
  IntakeStages& operator=(const IntakeStages&) = delete;

  // Every stage in order, up to the first refusal.
  std::optional<Refusal> Run();
  // Writes a refusal in the call's format; saved in the record once the record exists.
  void Answer(http::ResponseWriter& w, const Refusal& refusal);

  // The body within kMaxBodyBytes: 413, or 400 for a body the client's framing broke.
  std::optional<Refusal> Read();
  // The content decoding of OpenAI bodies. Never refuses: an undecodable body goes on as read,
  // without x-ray or transformers.
  std::optional<Refusal> Decode();
  // The record, the call's one parse, the x-ray and the logged body. Never refuses.
  std::optional<Refusal> Record();
  // The conversation id, the gateway key, the auth mode and the selector trace. Never refuses.
  std::optional<Refusal> Identify();
  // The call's own texts within their bounds (the model name): 400 past them, the record
  // keeping a bounded prefix.
  std::optional<Refusal> Bound();
  // The route chooser, then the first hop: 400 for the chooser's error.
  std::optional<Refusal> Route();
  // The route's protocol (400), the gateway key's models and routes (403) and its quota (429).
  std::optional<Refusal> Admit();
  // The upstream model and the transformers over the body. Never refuses.
  std::optional<Refusal> Transform();

 private:
  Proxy& px_;
  http::Request& r_;
  const std::string_view protocol_;
  Intake& in_;
  std::string text_;  // the body as read, then decoded, until the record's parse adopts it
  bool recorded_ = false;
  std::optional<Error> decode_error_;
  std::string decision_model_;  // the route chooser's model
  ContextPtr ctx_;              // the request's context with the selector trace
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
  // Completes and saves the record with `save`.
  virtual void Save(store::Detail&& d, store::SaveOptions save) = 0;
  // A committed try's answer as the call's end: Deliver (reading body.Joined()), Save with
  // `save`, then body.Release(). The proxy's may hand the relay of an event stream to the server
  // (Proxy::Relay), so nothing given here is to be touched again.
  virtual void Relay(store::Detail&& d, store::SaveOptions save, const http::ClientResponse& resp,
                     AnswerBody body, const HeaderHook& hook, const ForwardTarget& t,
                     Clock::MonotonicTime start);
  // One try, relayed and saved in the call's record `d` with `save`: the call when recovery is
  // off.
  virtual void Forward(const ForwardTarget& t, store::Detail&& d, store::SaveOptions save) = 0;
  // Writes an error in the call's protocol.
  virtual void WriteError(int status, std::string_view type, std::string_view message) = 0;
  // Writes a JSON answer of the gateway's own (application/json, the request id).
  virtual void WriteJSON(int status, std::string_view request_id, std::string_view body) = 0;
  // The request's context: cancelled when the client goes away.
  virtual const ContextPtr& Context() const = 0;
};

// The Exchange of one request through the proxy, under the call's settings.
class BoundExchange final : public Exchange {
 public:
  BoundExchange(Proxy& proxy, http::ResponseWriter& w, http::Request& r,
                std::shared_ptr<const keys::Identity> identity, relay::ErrorWriter write_error,
                std::shared_ptr<const CallSettings> settings)
      : proxy_(proxy),
        w_(w),
        r_(r),
        identity_(std::move(identity)),
        write_error_(write_error),
        settings_(std::move(settings)) {}
  Result<http::ClientResponse> Send(const ForwardTarget& t) override;
  void Deliver(store::Detail& d, const http::ClientResponse& resp, http::Reader& body,
               const HeaderHook& hook, const ForwardTarget& t, Clock::MonotonicTime start) override;
  void Save(store::Detail&& d, store::SaveOptions save) override;
  void Relay(store::Detail&& d, store::SaveOptions save, const http::ClientResponse& resp,
             AnswerBody body, const HeaderHook& hook, const ForwardTarget& t,
             Clock::MonotonicTime start) override;
  void Forward(const ForwardTarget& t, store::Detail&& d, store::SaveOptions save) override;
  void WriteError(int status, std::string_view type, std::string_view message) override;
  void WriteJSON(int status, std::string_view request_id, std::string_view body) override;
  const ContextPtr& Context() const override;

 private:
  Proxy& proxy_;
  http::ResponseWriter& w_;
  http::Request& r_;
  const std::shared_ptr<const keys::Identity> identity_;
  const relay::ErrorWriter write_error_;
  const std::shared_ptr<const CallSettings> settings_;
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
    Exchange& io;                       // the one way to the client and the upstream
  };
  Call(Env env, Intake in);
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // The tries: each one built, exchanged, observed, decided on and the decision applied, until
  // a step ends the call.
  Verdict Run();

 private:
  struct Outcome;
  // One try as the loop's steps see it.
  struct Try {
    int64_t n = 0;
    PreparedAttempt p;
    store::Attempt a;
    Clock::MonotonicTime start{};
    int64_t budget_ms = 0;  // what is left of the time budget when the try starts
  };
  // The recovery actions the loop carries out, read once from the decision's text.
  enum class Action {
    kBackoff,
    kFallback,
    kEmergencyPrune,
    kIgnoreProvider,
    kClampMaxTokens,
    kStop
  };
  // The decision on a failed try.
  struct Step {
    resilience::Decision decision;
    Action action = Action::kStop;
    int64_t clamp = 0;  // the output limit a clamp would set
  };
  static Action actionOf(std::string_view action);
  std::optional<Verdict> build(Try& t);
  std::optional<Verdict> exchange(Try& t, Outcome& o);
  void observe(Try& t, const Outcome& o);
  Step decide(Try& t, const Outcome& o);
  std::optional<Verdict> apply(Try& t, Outcome& o, const Step& s);
  // The try's status and duration so far.
  void settle(Try& t, int status);
  const std::string& clientBody() const { return in_.preq.body.str(); }
  // The bytes as received, shared with the intake that holds them.
  std::shared_ptr<const std::string> rawBody() const;
  const store::Record& rec() const { return in_.detail.record; }
  store::Record& rec() { return in_.detail.record; }

  void refuse(const Refusal& r);
  // Builds a try to `hop`: its body, then its target; a refusal when the target lacks
  // credentials.
  std::optional<Refusal> prepare(const Hop& hop, PreparedAttempt* out);
  std::shared_ptr<const std::string> prepareBody(const Hop& hop, PreparedAttempt* out);
  // What a try's body is to become, worked out on the call's parse before any copy is made.
  struct BodyPlan {
    std::string model;     // the model the body names after the edits
    int64_t stripped = 0;  // thinking blocks the shape edit removes
    bool shaped = false;   // the model-and-thinking edit changes the body
    bool edited = false;   // the guard, the clamp or the provider list changes it
    std::optional<resilience::GuardInput> gin;  // the edits' input, once they were worked out
    std::string provider;
  };
  // The model-and-thinking edit of `hop`, asked of the call's parse (null: not JSON).
  BodyPlan planShape(const Hop& hop, const json::Document* doc) const;
  // The output-limit guard, the clamp and the provider list (with recovery on), asked of the
  // parse's view; fills the try's limits and view.
  void planEdits(const Hop& hop, const json::Document* doc, BodyPlan* plan,
                 store::AttemptChanges* changes, PreparedAttempt* out);
  // The try's own copy of the body with the planned edits made; null when it did not encode.
  std::shared_ptr<const std::string> editedCopy(const Hop& hop, const BodyPlan& plan) const;
  std::optional<Refusal> prepareTarget(const Hop& hop, std::shared_ptr<const std::string> send,
                                       PreparedAttempt* out);
  // The guard, the clamp and the provider list applied to `body`; whether it changed.
  bool applyEdits(resilience::Body& body, const resilience::GuardInput& gin,
                  const std::string& provider, store::AttemptChanges* changes,
                  PreparedAttempt* out) const;
  // The body the tries start from, with its parse when the caller holds one (json::Parse).
  void setBody(std::shared_ptr<const std::string> body,
               std::shared_ptr<const json::Document> whole);
  // Whether `body` is the client's: its own buffer, or the same bytes.
  bool isClientBody(const std::string& body) const;
  // The parse of body_, made at most once: the intake's for the client's body; null when the
  // body is not JSON.
  const json::Document* document();
  // Estimated input tokens of `body`, read from `whole` (its json::Parse) when given.
  int64_t estimate(const std::string& body, const json::Document* whole) const;
  int64_t currentEstimate();
  // How an emergency prune went.
  struct Emergency {
    bool go_on = false;  // the tries go on with the pruned body
    std::string text;    // what was done, or why not
  };
  // Prunes the body after a context overflow.
  Emergency emergency(int64_t window, const resilience::Failure& failure);
  std::vector<Hop> fallbacks() const;
  void finish(const Hop& cur);
  Verdict commit(const http::ClientResponse& resp, AnswerBody body, const Hop& cur,
                 const PreparedAttempt& p);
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
  bool recovery_ = false;
  std::vector<Hop> hops_;  // the fallbacks
  Clock::MonotonicTime loop_start_{};

  Hop cur_;  // where the next try goes
  size_t next_fallback_ = 0;
  int64_t backoffs_ = 0;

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
