// Taking a model call in: the body, the record, the x-ray, the route choice, the gateway key
// checks and the transformers, up to the first hop the tries start from.
#include <fmt/format.h>

#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "ir/ir.h"
#include "pipeline/conversation.h"
#include "proxy/call.h"
#include "proxy/proxy.h"
#include "relay/relay.h"

namespace zuvo::proxy {
namespace {

constexpr std::string_view kTooLargeMessage = "request body too large or unreadable";

std::string joinAliases(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

}  // namespace

namespace internal {

std::string UpstreamPath(const http::Request& r) {
  return r.raw_path.empty() ? r.path : r.raw_path;
}

std::string EndpointFor(std::string_view path) {
  if (path.starts_with(kOpenAIPath)) path.remove_prefix(kOpenAIPath.size());
  if (path.starts_with(kV1Path)) path.remove_prefix(kV1Path.size());
  return std::string(path);
}

}  // namespace internal

void Proxy::refuse(http::ResponseWriter& w, internal::Intake& in, const Refusal& refusal) {
  Refuse(w, in.detail, in.identity.get(), relay::ErrorWriterFor(in.openai), refusal);
}

std::optional<internal::Intake> Proxy::intake(http::ResponseWriter& w, http::Request& r,
                                              std::string_view protocol) {
  internal::Intake in;
  in.settings = settings_->Current();
  const config::Config& cfg = *in.settings->cfg;
  in.openai = ir::IsOpenAI(protocol);

  auto raw = r.ReadBody(kMaxBodyBytes);
  if (!raw) {
    const bool malformed = raw.error().Is(Code::kMalformed);
    const int status = malformed ? 400 : 413;
    std::string_view message = malformed ? kMalformedBodyMessage : kTooLargeMessage;
    if (in.openai) {
      (void)relay::WriteOpenAIError(w, status, "invalid_request_error", message);
    } else {
      http::Error(w, message, status);
    }
    return std::nullopt;
  }
  pipeline::Request& pr = in.preq;
  std::optional<Error> decode_error;
  const std::string encoding = in.openai ? r.header.Get("Content-Encoding") : std::string();
  if (relay::IsIdentityEncoding(encoding)) {
    pr.body = std::move(*raw);
  } else {
    relay::DecodedBody dec = relay::DecodeBody(encoding, *raw);
    if (dec.error) {
      decode_error = dec.error;
      pr.body = std::move(*raw);
    } else {
      pr.body = std::move(dec.body);
      in.raw = std::move(*raw);
      in.raw_differs = true;
    }
  }
  in.decoded = !decode_error;
  in.identity = keys::FromContext(r.ctx);
  const keys::Identity* id = in.identity.get();

  in.detail = NewRecord(r, protocol, id);
  store::Record& rec = in.detail.record;
  pr.id = rec.id;
  pr.protocol = std::string(protocol);
  pr.headers = r.header;
  pr.config = in.settings->cfg;
  // One parse serves the conversation id and the x-ray.
  // The tree is kept for the plug-ins (the pruning pass reads it instead of parsing again).
  if (auto parsed = json::Parse(std::string_view(pr.body))) {
    pr.doc = std::make_shared<const json::Document>(std::move(*parsed));
  }
  const json::Value root = pr.doc ? pr.doc->Root() : json::Value();
  pr.conversation_id = pipeline::ConversationIDFor(protocol, r.header, root);
  pr.client_kind = rec.client ? rec.client->kind : std::string();
  if (id) {
    pr.key_id = id->id;
    pr.conversation_id = id->id + ":" + pr.conversation_id;
    if (!relay::HasCredentials(r.header)) rec.auth_mode = "gateway-key";
  }
  rec.conversation_id = pr.conversation_id;

  if (decode_error) {
    rec.stage_errors["xray"] = decode_error->message;
  } else if (auto x = pr.doc ? ir::ParseFor(protocol, root) : ir::ParseFor(protocol, pr.body)) {
    rec.client_model = x->model;
    rec.stream = x->stream;
    rec.est_tokens = x->tokens;
    rec.by_kind = x->by_kind;
    in.detail.xray = *x;
    pr.xray = std::make_shared<const ir::Request>(std::move(*x));
  } else if (in.openai) {
    rec.stage_errors["xray"] = x.error().message;
  }
  if (cfg.log_bodies) {
    in.detail.request_body = pr.body;
    in.detail.request_doc = pr.doc;
  }

  // Selector calls of the route chooser and the transformers are reported with this request.
  ContextPtr ctx = r.ctx;
  if (selector_observer_) {
    ctx =
        selector::WithTrace(r.ctx, selector::Trace{selector_observer_, pr.id, pr.conversation_id});
  }
  pipeline::RouteChoice choice;
  if (hooks_.router) choice = hooks_.router->Route(ctx, pr);
  const pipeline::RouteDecision& dec = choice.decision;
  rec.alias = dec.alias;
  in.alias = dec.alias;
  if (!dec.error.empty()) {
    rec.route_reason = dec.reason;
    refuse(w, in, Refusal{400, "invalid_request_error", dec.error});
    return std::nullopt;
  }

  internal::Hop& hop = in.first;
  std::string reason = dec.reason;
  bool chosen = false;
  if (choice.chosen) {
    if (const config::Route* route = cfg.FindRoute(dec.route)) {
      hop.name = dec.route;
      hop.route = *route;
      chosen = true;
    } else {
      reason = "router chose unknown route " + dec.route +
               (in.openai ? "; using the default OpenAI route" : "; using active route");
    }
  }
  if (!chosen) {
    if (in.openai && !cfg.default_openai_route.empty()) {
      hop.name = cfg.default_openai_route;
    } else if (in.openai) {
      Upstream up = OpenAIDefault(r.header);
      hop.name = up.name;
      hop.route.kind = std::string(config::kKindOpenAI);
      hop.route.base_url = up.base_url;
      hop.route.auth = std::string(config::kAuthPassthrough);
      in.builtin = true;
    } else {
      hop.name = cfg.active_route;
    }
    if (!in.builtin) {
      if (const config::Route* route = cfg.FindRoute(hop.name)) hop.route = *route;
    }
  }
  rec.route = hop.name;
  rec.upstream = hop.route.base_url;
  rec.route_reason = reason;
  rec.provider = hop.route.ProviderName();

  if (!hop.route.Speaks(protocol)) {
    refuse(w, in,
           Refusal{400, "invalid_request_error", pipeline::CrossProtocolError(hop.name, protocol)});
    return std::nullopt;
  }
  if (id) {
    if (!id->AllowsAlias(dec.alias)) {
      refuse(w, in,
             Refusal{403, "permission_error",
                     "this gateway key may only use the models " +
                         joinAliases(id->limits.aliases) + " (asked for " +
                         text::Quote(rec.client_model) + ")"});
      return std::nullopt;
    }
    if (!id->limits.routes.empty() && (in.builtin || !id->AllowsRoute(hop.name))) {
      refuse(w, in, Refusal{403, "permission_error", "this gateway key may not use route " + hop.name});
      return std::nullopt;
    }
    if (std::optional<Refusal> over = QuotaRefusal(id)) {
      refuse(w, in, *over);
      return std::nullopt;
    }
  }
  pr.route = hop.name;
  pr.upstream_model = !dec.model.empty()         ? dec.model
                      : !hop.route.model.empty() ? hop.route.model
                                                 : rec.client_model;
  hop.model = pr.upstream_model;
  in.rest = internal::EndpointFor(r.path);
  in.upstream_path = internal::UpstreamPath(r);
  if (in.openai) in.upstream_path = internal::EndpointFor(in.upstream_path);
  in.client_credentials = relay::HasCredentials(r.header);
  for (const std::string& v : r.header.Values("Anthropic-Beta")) {
    if (v.find("context-1m") != std::string::npos) in.beta1m = true;
  }
  in.transformable =
      in.decoded &&
      (!in.openai || (protocol == config::kProtocolOpenAIChat && in.rest == "/chat/completions") ||
       (protocol == config::kProtocolOpenAIResponses && in.rest == "/responses"));
  if (in.transformable) in.transformed = transform(ctx, in);
  return in;
}

std::optional<std::string> Proxy::transform(const ContextPtr& ctx, internal::Intake& in) {
  store::Detail& d = in.detail;
  std::optional<std::string> body;
  for (const auto& t : hooks_.transformers) {
    if (!t) continue;
    auto res = t->Transform(ctx, in.preq, body ? std::string_view(*body) : in.preq.body);
    if (!res) {
      d.record.stage_errors[t->Name()] = res.error().message;
      continue;
    }
    if (!res->has_value()) continue;
    pipeline::Result& out = **res;
    if (out.keep_body) d.keep_body = true;
    if (!out.summary.empty()) d.record.stages[t->Name()] = out.summary;
    if (out.body) body = std::move(*out.body);
    if (!out.detail.empty()) d.stage_details[t->Name()] = out.detail;
  }
  return body;
}

}  // namespace zuvo::proxy
