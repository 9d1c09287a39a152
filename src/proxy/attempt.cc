// A try made ready: its body (the model and thinking edit, then the output-limit guard, the
// clamp and the provider list, worked out on the call's one parse and applied to a copy only when
// they change something) and its target (credentials, URL, the route's headers).
#include <utility>

#include "base/json/json.h"
#include "ir/ir.h"
#include "proxy/call.h"
#include "relay/relay.h"

namespace zuvo::proxy::internal {
namespace {

bool stripsThinking(std::string_view protocol, std::string_view kind) {
  return protocol == config::kProtocolAnthropicMessages && kind != "anthropic";
}

}  // namespace

ShapeEdit ShapeCheck(json::Value root, std::string_view protocol, std::string_view kind,
                     std::string_view upstream_model) {
  ShapeEdit out;
  if (!root.IsObject()) return out;
  out.object = true;
  json::Value model = root.Find("model");
  if (model.IsString()) out.model = std::string(model.Str());
  if (!upstream_model.empty() && upstream_model != out.model) {
    out.model = std::string(upstream_model);
    out.sets_model = true;
    out.changed = true;
  }
  if (stripsThinking(protocol, kind)) {
    out.stripped = CountThinking(root);
    if (out.stripped > 0) out.changed = true;
  }
  return out;
}

ShapeEdit ShapeDocument(json::Value root, std::string_view protocol, std::string_view kind,
                        std::string_view upstream_model) {
  ShapeEdit out = ShapeCheck(root, protocol, kind, upstream_model);
  if (!out.object) return out;
  if (out.sets_model) root.Set("model").SetString(upstream_model);
  if (stripsThinking(protocol, kind)) (void)StripThinking(root);
  return out;
}

Result<std::string> EncodeShaped(json::Value root) {
  json::WriteOptions opts;
  opts.escape_html = true;
  opts.sort_keys = true;
  return json::Write(root, opts);
}

void Call::setBody(std::shared_ptr<const std::string> body,
                   std::shared_ptr<const json::Document> whole) {
  body_ = std::move(body);
  body_doc_ = std::move(whole);
  body_whole_ = body_doc_ != nullptr;
  body_parsed_ = body_whole_;
  body_estimate_.reset();
}

bool Call::isClientBody(const std::string& body) const {
  // Most tries hand on the client's own buffer; an edit that came out as the same bytes (a
  // provider already ignored, say) is compared only when it does not.
  return &body == &clientBody() || body == clientBody();
}

const json::Document* Call::document() {
  if (body_parsed_) return body_doc_.get();
  body_parsed_ = true;
  if (isClientBody(*body_) && in_.preq.doc) {
    body_doc_ = in_.preq.doc;
    body_whole_ = true;
  } else if (auto whole = json::Parse(std::string_view(*body_))) {
    body_doc_ = std::make_shared<const json::Document>(std::move(*whole));
    body_whole_ = true;
  } else if (auto first = json::ParseFirst(std::string_view(*body_))) {
    // The edits read the first value, as a decoder would; the x-ray would not read this body.
    body_doc_ = std::make_shared<const json::Document>(std::move(*first));
  }
  return body_doc_.get();
}

int64_t Call::estimate(const std::string& body, const json::Document* whole) const {
  // The client's body had its x-ray at intake; one that failed there (past the block budget,
  // say) would fail again, so it is not read twice.
  if (isClientBody(body)) return in_.preq.xray ? in_.preq.xray->tokens : 0;
  auto x = whole ? ir::ParseFor(in_.preq.protocol, whole->Root())
                 : ir::ParseFor(in_.preq.protocol, body);
  return x ? x->tokens : 0;
}

int64_t Call::currentEstimate() {
  if (!body_estimate_) {
    const json::Document* doc = document();
    body_estimate_ = estimate(*body_, body_whole_ ? doc : nullptr);
  }
  return *body_estimate_;
}

bool Call::applyEdits(resilience::Body& body, const resilience::GuardInput& gin,
                      const std::string& provider, store::AttemptChanges* changes,
                      PreparedAttempt* out) const {
  bool edited = false;
  if (auto g = resilience::ApplyGuard(body, gin)) {
    out->guard_change = g;
    changes->max_tokens = g;
    edited = true;
  }
  if (clamp_target_ >= 1) {
    if (auto c = resilience::ClampOutput(body, gin.protocol, provider == "openai", clamp_target_)) {
      c->est_input_tokens = gin.est_input;
      changes->max_tokens = c;
      edited = true;
    }
  }
  if (!ignored_providers_.empty() && provider == "openrouter") {
    resilience::IgnoreProviders(body, ignored_providers_);
    changes->ignored_providers = ignored_providers_;
    edited = true;
  }
  return edited;
}

std::optional<Refusal> Call::prepare(const Hop& hop, PreparedAttempt* out) {
  return prepareTarget(hop, prepareBody(hop, out), out);
}

std::shared_ptr<const std::string> Call::prepareBody(const Hop& hop, PreparedAttempt* out) {
  // The call's parse of the body is read, never changed: what the model edit and the guard
  // would do is worked out on it, and only a try that edits its body parses its own copy.
  const json::Document* doc = in_.decoded ? document() : nullptr;
  BodyPlan plan = planShape(hop, doc);
  store::AttemptChanges changes;
  if (pending_emergency_) {
    changes.emergency_prune = pending_emergency_;
    changes.cache_invalidated = true;
    pending_emergency_.reset();
  }
  planEdits(hop, doc, &plan, &changes, out);
  std::shared_ptr<const std::string> send = body_;
  if (plan.shaped || plan.edited) {
    if (auto own = editedCopy(hop, plan)) send = std::move(own);
  }
  if (changes.max_tokens || changes.emergency_prune || !changes.ignored_providers.empty()) {
    out->changes = changes;
  }
  store::Record& r = rec();
  r.model = plan.model;
  r.stripped_thinking = plan.stripped;
  out->model = plan.model;
  return send;
}

Call::BodyPlan Call::planShape(const Hop& hop, const json::Document* doc) const {
  BodyPlan plan;
  plan.model = rec().client_model;
  if (!doc) return plan;
  ShapeEdit edit = ShapeCheck(doc->Root(), in_.preq.protocol, hop.route.kind, hop.model);
  if (edit.object) {
    plan.model = std::move(edit.model);
    plan.stripped = edit.stripped;
    plan.shaped = edit.changed;
  }
  return plan;
}

void Call::planEdits(const Hop& hop, const json::Document* doc, BodyPlan* plan,
                     store::AttemptChanges* changes, PreparedAttempt* out) {
  resilience::Engine* engine = env_.engine;
  if (!engine || !in_.decoded) return;
  const std::string& protocol = in_.preq.protocol;
  const resilience::Settings& settings = in_.settings->resilience;
  resilience::Resolved hop_policy = settings.Resolve(hop.name, in_.alias);
  resilience::LookupResult limits =
      settings.LimitsFor(engine->registry(), plan->model, hop.OpenRouter(), in_.beta1m, hop_policy);
  out->window = limits.window;
  out->max_output = limits.max_output;
  out->limit_source = limits.source;
  // Bytes that did not parse here would not parse for the edits either.
  Result<resilience::Body> view =
      doc ? resilience::GuardView(doc->Root()) : Fail(Code::kInvalid, "not JSON");
  if (!view) return;
  plan->provider = hop.route.ProviderName();
  resilience::GuardInput& gin = plan->gin.emplace();
  gin.protocol = protocol;
  gin.guard = hop_policy.policy.max_tokens_guard;
  gin.window = limits.window;
  gin.max_output = limits.max_output;
  gin.limit_source = limits.source;
  gin.est_input = currentEstimate();
  gin.first_party = in_.builtin || plan->provider == "openai" || plan->provider == "anthropic";
  gin.open_ai = plan->provider == "openai";
  gin.agent = in_.preq.client_kind == "agent";
  plan->edited = applyEdits(*view, gin, plan->provider, changes, out);
  if (auto limit = view->OutputLimit(protocol)) out->current_limit = limit->value;
  out->view = std::move(*view);
}

std::shared_ptr<const std::string> Call::editedCopy(const Hop& hop, const BodyPlan& plan) const {
  // This try's own copy, edited as the view was. The guard's encoding (no `<>&` escapes)
  // stands for every edit; a body only shaped keeps the model edit's encoding.
  auto own = json::ParseFirst(std::string_view(*body_));
  if (!own) return nullptr;
  (void)ShapeDocument(own->Root(), in_.preq.protocol, hop.route.kind, hop.model);
  Result<std::string> enc = Fail(Code::kInvalid, "not edited");
  if (plan.edited) {
    if (auto edited = resilience::DecodeBody(std::move(*own))) {
      store::AttemptChanges same;
      PreparedAttempt scratch;
      (void)applyEdits(*edited, *plan.gin, plan.provider, &same, &scratch);
      enc = edited->Encode();
    }
  } else {
    enc = EncodeShaped(own->Root());
  }
  if (!enc) return nullptr;
  return std::make_shared<const std::string>(std::move(*enc));
}

std::optional<Refusal> Call::prepareTarget(const Hop& hop, std::shared_ptr<const std::string> send,
                                           PreparedAttempt* out) {
  ForwardTarget& t = out->target;
  in_.detail.sent_body.clear();
  in_.detail.sent_doc.reset();
  out->sent_decoded = send;
  if (isClientBody(*send)) {
    t.body = rawBody();
    t.drop_encoding = false;
  } else {
    t.drop_encoding = in_.raw_differs;
    if (in_.settings->LogBodies()) {
      in_.detail.sent_body = SharedText(send);
      // A body the transformers or a prune gave and this try left alone comes with its parse.
      if (send == body_ && body_whole_) in_.detail.sent_doc = body_doc_;
    }
    t.body = std::move(send);
  }

  if (hop.route.auth == config::kAuthKey) {
    t.key = hop.route.ResolvedKey();
    if (t.key.empty()) {
      return Refusal{
          502, "api_error",
          "route " + hop.name + " needs a key (api_key or env " + hop.route.api_key_env + ")"};
    }
  } else if (in_.identity && !in_.client_credentials) {
    if (in_.builtin) {
      return Refusal{401, "authentication_error",
                     "no route holds a provider key for OpenAI-format requests: add a model "
                     "alias or set a default OpenAI route with a key"};
    }
    return Refusal{401, "authentication_error",
                   "route " + hop.name +
                       " forwards the client's own provider login, but this request carried "
                       "only a gateway key. Send the gateway key in the X-Zuvo-Key header next "
                       "to your own login, or use a route that holds a provider key"};
  }

  std::string base = hop.route.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  t.url = base + in_.upstream_path;
  t.protocol = in_.preq.protocol;
  t.route = hop.name;
  t.kind = hop.route.kind;
  t.base_url = hop.route.base_url;
  t.auth = hop.route.auth;
  t.headers = hop.route.headers;
  t.parse_usage = true;
  return std::nullopt;
}

}  // namespace zuvo::proxy::internal
