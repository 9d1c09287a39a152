// Taking a model call in, as a row of small stages: read the body, decode it, make the record
// (with the call's one parse and its x-ray), identify the caller, choose the route, admit the
// call (protocol, gateway key limits, quota) and run the transformers. Each stage either lets
// the call go on or ends it with a refusal, which the intake answers in the call's format.
#include <fmt/format.h>

#include <utility>

#include "base/json/json.h"
#include "ir/ir.h"
#include "pipeline/conversation.h"
#include "proxy/call.h"
#include "proxy/proxy.h"
#include "relay/relay.h"
#include "relay/stages.h"

namespace zuvo::proxy {
namespace internal {

std::string UpstreamPath(const http::Request& r) {
  return r.raw_path.empty() ? r.path : r.raw_path;
}

std::string EndpointFor(std::string_view path) {
  if (path.starts_with(kOpenAIPath)) path.remove_prefix(kOpenAIPath.size());
  if (path.starts_with(kV1Path)) path.remove_prefix(kV1Path.size());
  return std::string(path);
}

IntakeStages::IntakeStages(Proxy& px, http::Request& r, std::string_view protocol, Intake& in)
    : px_(px), r_(r), protocol_(protocol), in_(in) {
  in_.settings = px_.settings_->Current();
  in_.openai = ir::IsOpenAI(protocol);
  in_.write_error = relay::ErrorWriterFor(in_.openai);
}

std::optional<Refusal> IntakeStages::Run() {
  using Stage = std::optional<Refusal> (IntakeStages::*)();
  static constexpr Stage kStages[] = {
      &IntakeStages::Read,  &IntakeStages::Decode, &IntakeStages::Record, &IntakeStages::Identify,
      &IntakeStages::Bound, &IntakeStages::Route,  &IntakeStages::Admit,  &IntakeStages::Transform};
  for (Stage stage : kStages) {
    if (std::optional<Refusal> refusal = (this->*stage)()) return refusal;
  }
  return std::nullopt;
}

void IntakeStages::Answer(http::ResponseWriter& w, const Refusal& refusal) {
  if (!recorded_) {
    // Before the record exists (the body could not be read) nothing is saved, and an Anthropic
    // client gets the server's plain-text error.
    relay::AnswerRefusal(w, in_.openai ? in_.write_error : &relay::WritePlainError, refusal,
                         nullptr, nullptr);
    return;
  }
  px_.Refuse(w, in_.detail, in_.identity.get(), in_.write_error, refusal, *in_.settings,
             std::move(in_.save));
}

std::optional<Refusal> IntakeStages::Read() { return relay::ReadRequestBody(r_, &text_); }

std::optional<Refusal> IntakeStages::Decode() {
  // Only OpenAI clients compress their bodies; the bytes as read are kept to send unchanged.
  const std::string encoding = in_.openai ? r_.header.Get("Content-Encoding") : std::string();
  relay::ReadableBody dec = relay::DecodeRequestBody(encoding, std::move(text_));
  text_ = std::move(dec.body);
  if (dec.raw_differs) in_.raw = SharedText(std::move(dec.raw));
  in_.raw_differs = dec.raw_differs;
  in_.decoded = !dec.error;
  decode_error_ = std::move(dec.error);
  return std::nullopt;
}

std::optional<Refusal> IntakeStages::Record() {
  in_.identity = keys::FromContext(r_.ctx);
  in_.detail = px_.NewRecord(r_, protocol_, in_.identity.get());
  recorded_ = true;
  store::Record& rec = in_.detail.record;
  pipeline::Request& pr = in_.preq;
  pr.id = rec.id;
  pr.protocol = std::string(protocol_);
  pr.headers = r_.header;
  pr.config = in_.settings->cfg;
  pr.bodies = in_.settings->bodies;
  pr.client_kind = rec.client ? rec.client->kind : std::string();
  pr.detail_may_wait = true;  // the record is sealed only when the call ends
  // The call's one parse: the conversation id, the x-ray, the router, the plug-ins, the tries
  // and the record all read this tree. It adopts the body, which the call then reads (and the
  // record logs) from it; a body that is not JSON comes back to be held as it is.
  if (auto parsed = json::Parse(std::move(text_))) {
    pr.doc = std::make_shared<const json::Document>(std::move(*parsed));
    pr.body = json::SourceOf(pr.doc);
  } else {
    pr.body = SharedText(std::move(text_));
  }
  if (decode_error_) {
    rec.stage_errors["xray"] = decode_error_->message;
  } else if (auto x = pr.doc ? ir::ParseFor(protocol_, pr.doc->Root())
                             : ir::ParseFor(protocol_, pr.body)) {
    rec.client_model = x->model;
    rec.stream = x->stream;
    rec.est_tokens = x->tokens;
    rec.by_kind = x->by_kind;
    in_.detail.xray = *x;
    pr.xray = std::make_shared<const ir::Request>(std::move(*x));
  } else if (x.error().Is(Code::kTooLarge)) {
    // Past the block budget the call goes on as it came; the record says why it has no x-ray.
    rec.stage_errors["xray"] = x.error().message + ": not read";
  } else if (in_.openai) {
    rec.stage_errors["xray"] = x.error().message;
  }
  if (in_.settings->LogBodies()) {
    in_.detail.request_body = pr.body;
    in_.detail.request_doc = pr.doc;
  }
  return std::nullopt;
}

std::optional<Refusal> IntakeStages::Identify() {
  pipeline::Request& pr = in_.preq;
  store::Record& rec = in_.detail.record;
  const json::Value root = pr.doc ? pr.doc->Root() : json::Value();
  pr.conversation_id = pipeline::ConversationIDFor(protocol_, r_.header, root);
  in_.client_credentials = relay::HasCredentials(r_.header);
  if (const keys::Identity* id = in_.identity.get()) {
    pr.key_id = id->id;
    pr.conversation_id = id->id + ":" + pr.conversation_id;
    if (!in_.client_credentials) rec.auth_mode = "gateway-key";
  }
  rec.conversation_id = pr.conversation_id;
  // Selector calls of the route chooser and the transformers are reported with this request.
  ctx_ = r_.ctx;
  if (px_.selector_observer_) {
    ctx_ = selector::WithTrace(r_.ctx,
                               selector::Trace{px_.selector_observer_, pr.id, pr.conversation_id});
  }
  return std::nullopt;
}

std::optional<Refusal> IntakeStages::Bound() { return relay::BoundModelName(in_.detail); }

std::optional<Refusal> IntakeStages::Route() {
  const config::Config& cfg = *in_.settings->cfg;
  store::Record& rec = in_.detail.record;
  pipeline::RouteChoice choice;
  if (px_.hooks_.router) choice = px_.hooks_.router->Route(ctx_, in_.preq);
  const pipeline::RouteDecision& dec = choice.decision;
  rec.alias = dec.alias;
  in_.alias = dec.alias;
  decision_model_ = dec.model;
  if (!dec.error.empty()) {
    rec.route_reason = dec.reason;
    return Refusal{400, "invalid_request_error", dec.error};
  }

  Hop& hop = in_.first;
  std::string reason = dec.reason;
  bool chosen = false;
  if (choice.chosen) {
    if (const config::Route* route = cfg.FindRoute(dec.route)) {
      hop.name = dec.route;
      hop.route = *route;
      chosen = true;
    } else {
      reason = "router chose unknown route " + dec.route +
               (in_.openai ? "; using the default OpenAI route" : "; using active route");
    }
  }
  if (!chosen) {
    if (in_.openai && !cfg.default_openai_route.empty()) {
      hop.name = cfg.default_openai_route;
    } else if (in_.openai) {
      Upstream up = px_.OpenAIDefault(cfg, r_.header);
      hop.name = up.name;
      hop.route.kind = std::string(config::kKindOpenAI);
      hop.route.base_url = up.base_url;
      hop.route.auth = std::string(config::kAuthPassthrough);
      in_.builtin = true;
    } else {
      hop.name = cfg.active_route;
    }
    if (!in_.builtin) {
      if (const config::Route* route = cfg.FindRoute(hop.name)) hop.route = *route;
    }
  }
  rec.route = hop.name;
  rec.upstream = hop.route.base_url;
  rec.route_reason = reason;
  rec.provider = hop.route.ProviderName();
  return std::nullopt;
}

std::optional<Refusal> IntakeStages::Admit() {
  const Hop& hop = in_.first;
  if (!hop.route.Speaks(protocol_)) {
    return Refusal{400, "invalid_request_error", pipeline::CrossProtocolError(hop.name, protocol_)};
  }
  return relay::AdmitKey(in_.identity.get(), px_.keys_,
                         relay::KeyAsk{.alias = in_.alias,
                                       .model = in_.detail.record.client_model,
                                       .route = hop.name,
                                       .route_noun = "route",
                                       .builtin = in_.builtin});
}

std::optional<Refusal> IntakeStages::Transform() {
  pipeline::Request& pr = in_.preq;
  Hop& hop = in_.first;
  pr.route = hop.name;
  pr.upstream_model = !decision_model_.empty()   ? decision_model_
                      : !hop.route.model.empty() ? hop.route.model
                                                 : in_.detail.record.client_model;
  hop.model = pr.upstream_model;
  in_.rest = EndpointFor(r_.path);
  in_.upstream_path = UpstreamPath(r_);
  if (in_.openai) in_.upstream_path = EndpointFor(in_.upstream_path);
  for (const std::string& v : r_.header.Values("Anthropic-Beta")) {
    if (v.find("context-1m") != std::string::npos) in_.beta1m = true;
  }
  in_.transformable =
      in_.decoded &&
      (!in_.openai ||
       (protocol_ == config::kProtocolOpenAIChat && in_.rest == "/chat/completions") ||
       (protocol_ == config::kProtocolOpenAIResponses && in_.rest == "/responses"));
  if (!in_.transformable) return std::nullopt;
  store::Detail& d = in_.detail;
  std::optional<std::string> body;
  std::shared_ptr<const json::Document> doc;  // the parse of `body`, when its transformer had one
  for (const auto& t : px_.hooks_.transformers) {
    if (!t) continue;
    auto res = t->Transform(ctx_, pr, body ? std::string_view(*body) : pr.body);
    if (!res) {
      d.record.stage_errors[t->Name()] = res.error().message;
      continue;
    }
    if (!res->has_value()) continue;
    pipeline::Result& out = **res;
    if (out.keep_body) in_.save.keep_body = true;
    // The report is moved, not copied: an agent turn's detail runs to hundreds of KiB.
    if (!out.summary.empty()) d.record.stages[t->Name()] = std::move(out.summary);
    if (out.body && *out.body == pr.body.view()) {
      // Bytes equal to the client's are no change: the call goes on with the client's own
      // buffer, so that from here on it is found by its buffer, without comparing bytes.
      body.reset();
      doc.reset();
    } else if (out.body) {
      body = std::move(*out.body);
      doc = std::move(out.doc);
      if (doc && doc->Source() != *body) doc.reset();
    }
    if (!out.detail.empty()) d.stage_details[t->Name()] = std::move(out.detail);
    if (out.later_detail) d.later_stage_details[t->Name()] = std::move(out.later_detail);
  }
  in_.transformed = std::move(body);
  in_.transformed_doc = std::move(doc);
  return std::nullopt;
}

}  // namespace internal

std::optional<internal::Intake> Proxy::intake(http::ResponseWriter& w, http::Request& r,
                                              std::string_view protocol) {
  internal::Intake in;
  internal::IntakeStages stages(*this, r, protocol, in);
  if (std::optional<Refusal> refusal = stages.Run()) {
    stages.Answer(w, *refusal);
    return std::nullopt;
  }
  return in;
}

}  // namespace zuvo::proxy
