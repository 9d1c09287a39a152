// The contract between the proxy and the features that plug into it: the request a plug-in
// sees, what plug-ins return, the set of plug-ins the proxy holds, and the five plug-in
// interfaces (body transformer, route chooser, model lister, emergency pruner, recall log).
// The shared request logic (conversation ids, omission marker, refusal text) is in
// conversation.h, included here.
//
// Threads: the proxy calls every interface from the threads of its requests, many at once, so
// implementations must be safe for concurrent calls. The records are plain values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/http.h"
#include "base/json/json.h"
#include "base/later.h"
#include "base/result.h"
#include "base/shared_text.h"
#include "base/time.h"
#include "config/config.h"
#include "ir/ir.h"
#include "pipeline/conversation.h"

namespace zuvo::pipeline {

// The stage name under which an emergency prune's summary and detail are stored.
inline constexpr std::string_view kEmergencyStage = "prune_emergency";

// One proxied request as the plug-ins see it.
struct Request {
  std::string id;        // the request id; names the record the request log will hold
  std::string protocol;  // "anthropic-messages", "openai-chat", "openai-responses"; "" reads
                         // as "anthropic-messages" (ProtocolOf)
  // As the client sent it (decoded), held once for the call: the text `doc` parsed when it is
  // JSON, shared with it and with the record.
  SharedText body;
  std::shared_ptr<const ir::Request> xray;  // the x-ray of `body`; null when unreadable
  // `body` parsed once by the proxy, for plug-ins that read the tree; null when it is not JSON.
  std::shared_ptr<const json::Document> doc;
  http::Header headers;  // the client's request headers
  // The configuration as it stood when the request arrived: the store's immutable snapshot,
  // shared, never copied per call. Plug-ins read settings here; never null once the proxy hands
  // the request over.
  std::shared_ptr<const config::Config> config;
  // The body policy of the call's record ("full", "errors_only", "none"), as the call's settings
  // decoded it from `config`, so plug-ins need not decode it again. Unset, it keeps nothing.
  std::string bodies = "none";
  // ConversationIDFor of the request, with "<key id>:" in front when a gateway key admitted it.
  std::string conversation_id;
  std::string key_id;  // the admitting gateway key; "" without one
  // The caller takes a detail yet to be made (Result::later_detail) and holds it until the
  // record is sealed; otherwise every detail comes whole.
  bool detail_may_wait = false;
  std::string client_kind;  // `kind` of the detected client
  std::string route;        // the chosen route; set before the transformers run
  // The model sent upstream: the route chooser's, else the route's, else the client's.
  std::string upstream_model;

  std::string_view ProtocolOf() const;
};

// What a transformer returns. Raw JSON members are "" when absent.
struct Result {
  std::optional<std::string> body;  // the replacement body; nullopt leaves the body unchanged
  std::string summary;              // stored in the record's `stages` under the stage name
  std::string detail;               // stored in the detail's `stage_details` under the name
  // Instead of `detail`, only when the request allows it (Request::detail_may_wait): the same
  // text, made when it is taken.
  std::shared_ptr<LaterText> later_detail;
  bool keep_body = false;  // keep the request body even where body logging would drop it
  // The parse of `body` (json::Parse) when the transformer made one; the proxy then reads it
  // instead of parsing the body again. Must be the parse of exactly `body`, or null.
  std::shared_ptr<const json::Document> doc;
};

// The route chooser's answer.
struct RouteDecision {
  std::string route;   // the chosen route's name
  std::string reason;  // recorded as the record's `route_reason`
  std::string model;   // the model to send upstream instead of the client's; "" for none
  std::string alias;   // the model alias that matched, recorded whether or not a route was chosen
  std::string error;   // not empty: refuse the request with 400 and this text

  bool operator==(const RouteDecision&) const = default;
};

struct RouteChoice {
  RouteDecision decision;
  // true: use decision.route; false: the proxy's default route. A non-empty decision.error
  // refuses the request either way.
  bool chosen = false;
};

// One entry of the gateway's own model list.
struct Model {
  std::string id;                                     // the model name clients use
  std::string route;                                  // the route that serves it
  std::string model;                                  // the upstream model name; "" for none
  std::string description;                            // "" for none
  std::optional<std::vector<std::string>> protocols;  // written as null when absent

  bool operator==(const Model&) const = default;
};

struct EmergencyOptions {
  double keep_threshold = 0;  // the keep threshold the attempt loop asks the pruner to use
};

// What an emergency prune returns. Raw JSON members are "" when absent.
struct EmergencyResult {
  std::optional<std::string> body;  // the pruned body; only when blocks were newly dropped
  std::string skipped;              // without a body: why nothing was done
  int64_t new_drops = 0;            // blocks this prune newly dropped
  std::string summary;              // stored in `stages` under kEmergencyStage
  std::string detail;               // stored in `stage_details` under kEmergencyStage
  bool keep_body = false;           // as in Result
  std::shared_ptr<const json::Document> doc;  // the parse of `body`, as in Result
};

// One successful restoration of omitted content.
struct RecallEvent {
  Time time;
  std::string conversation_id;
  std::string req;        // the request id the marker named
  std::string key;        // the key the marker named
  std::string block_key;  // the x-ray key of the restored block
  std::string tool_use_id;
  std::string tool;    // the tool name
  std::string kind;    // the block kind
  int64_t tokens = 0;  // estimated tokens restored
};

// Rewrites a request body on its way upstream.
class Transformer {
 public:
  virtual ~Transformer() = default;
  Transformer(const Transformer&) = delete;
  Transformer& operator=(const Transformer&) = delete;

  // The stage name: the key of this transformer's summary, detail and error text in the record.
  virtual std::string Name() const = 0;
  // Called with the body as the previous transformers left it (`req.body` stays the client's).
  // nullopt, or a result without a body, leaves the body unchanged. An error is stored as text
  // in the record's `stage_errors` under Name(); the body stays as it was and the next
  // transformer still runs.
  [[nodiscard]] virtual zuvo::Result<std::optional<Result>> Transform(const ContextPtr& ctx,
                                                                      const Request& req,
                                                                      std::string_view body) = 0;

 protected:
  Transformer() = default;
};

// Chooses the route of a request.
class Router {
 public:
  virtual ~Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // May block as long as a selector call; such calls honour `ctx`. The proxy falls back to its
  // default route (with a reason naming the unknown route) when a chosen route does not exist.
  virtual RouteChoice Route(const ContextPtr& ctx, const Request& req) = 0;

 protected:
  Router() = default;
};

// Lists the gateway's own models.
class ModelLister {
 public:
  virtual ~ModelLister() = default;
  ModelLister(const ModelLister&) = delete;
  ModelLister& operator=(const ModelLister&) = delete;

  // The models for `cfg`, in the lister's order.
  virtual std::vector<Model> Models(const config::Config& cfg) const = 0;

 protected:
  ModelLister() = default;
};

// Prunes a request after the upstream reported that it exceeds the model's context.
class EmergencyPruner {
 public:
  virtual ~EmergencyPruner() = default;
  EmergencyPruner(const EmergencyPruner&) = delete;
  EmergencyPruner& operator=(const EmergencyPruner&) = delete;

  // An error, like a result without a body, ends this way of recovery; the attempt loop
  // reports the error text after "failed: " and a result's `skipped`.
  [[nodiscard]] virtual zuvo::Result<EmergencyResult> EmergencyPrune(
      const ContextPtr& ctx, const Request& req, const EmergencyOptions& options) = 0;

 protected:
  EmergencyPruner() = default;
};

// The successful recalls known to the recall service.
class RecallLog {
 public:
  virtual ~RecallLog() = default;
  RecallLog(const RecallLog&) = delete;
  RecallLog& operator=(const RecallLog&) = delete;

  // Oldest first; read by the pruner on each pass.
  virtual std::vector<RecallEvent> Recalls() const = 0;

 protected:
  RecallLog() = default;
};

// The plug-ins the proxy holds, built once at start. The proxy shares ownership with whoever
// else uses them (one object may be both a transformer and the emergency pruner).
struct Hooks {
  std::shared_ptr<Router> router;                          // may be null
  std::vector<std::shared_ptr<Transformer>> transformers;  // run in this order
  std::shared_ptr<ModelLister> models;                     // may be null
  std::shared_ptr<EmergencyPruner> emergency;              // may be null
};

// The JSON forms, members in order: RouteDecision {route, reason, model?, alias?, error?} and
// Model {id, route, model?, description?, protocols} ("?": left out when empty).
void WriteRouteDecision(json::Writer& w, const RouteDecision& d);
void WriteModel(json::Writer& w, const Model& m);

}  // namespace zuvo::pipeline
