// The tries of one call: the settings cache, the exchange bound to the request, the shaping
// and preparation of each try, and the attempt loop.
#include "proxy/call.h"

#include <cstring>
#include <utility>

#include "base/json.h"
#include "ir/ir.h"
#include "relay/relay.h"
#include "store/settings.h"

namespace zuvo::proxy::internal {
namespace {

// Most of a failing answer held before deciding; one byte more marks it as too large.
constexpr size_t kMaxErrorBodyBytes = 1 << 20;

// The bytes already read, then the rest of the stream.
class PrefixReader : public http::Reader {
 public:
  PrefixReader(std::string prefix, http::Reader* rest) : prefix_(std::move(prefix)), rest_(rest) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ < prefix_.size()) {
      size_t k = std::min(n, prefix_.size() - pos_);
      std::memcpy(buf, prefix_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    if (!rest_) return size_t{0};
    return rest_->Read(buf, n);
  }
  bool Ended() const override { return pos_ == prefix_.size() && (!rest_ || rest_->Ended()); }

 private:
  std::string prefix_;
  size_t pos_ = 0;
  http::Reader* rest_;
};

// Whether clamping the body a try sent to `target` changes it, asked of the try's view of that
// body. A clamp that cannot (a thinking budget with no room below the target) would only resend
// the body that just failed.
bool clampChanges(const PreparedAttempt& p, std::string_view protocol, bool open_ai,
                  int64_t target) {
  if (!p.view) return false;
  auto edited = resilience::GuardView(p.view->Root());
  return edited && resilience::ClampOutput(*edited, protocol, open_ai, target).has_value();
}

// A reference to a string the call owns: no copy, no ownership.
std::shared_ptr<const std::string> borrowed(const std::string& s) {
  return std::shared_ptr<const std::string>(std::shared_ptr<const void>(), &s);
}

}  // namespace

std::shared_ptr<const CallSettings> SettingsCache::Current() const {
  std::shared_ptr<const config::Config> snap = store_.Snapshot();
  {
    std::lock_guard lock(mu_);
    if (cur_ && cur_->cfg == snap) return cur_;
  }
  auto next = std::make_shared<CallSettings>();
  config::RawSection raw = snap->Section(resilience::kSectionName);
  next->resilience = resilience::Parse(raw ? *raw : "").first;
  next->prices = pricing::Table(*snap);
  next->bodies = store::EffectiveBodies(*snap);
  next->cfg = std::move(snap);
  std::lock_guard lock(mu_);
  // Another thread may have decoded a newer snapshot meanwhile; either is a whole snapshot.
  cur_ = std::move(next);
  return cur_;
}

Result<http::ClientResponse> BoundExchange::Send(const ForwardTarget& t) {
  return proxy_.Send(r_, t);
}

void BoundExchange::Deliver(store::Detail& d, const http::ClientResponse& resp, http::Reader& body,
                            const HeaderHook& hook, const ForwardTarget& t,
                            Clock::MonotonicTime start) {
  proxy_.Deliver(w_, d, resp, body, hook, t, start);
}

void BoundExchange::Save(store::Detail& d) { proxy_.Save(d, identity_.get()); }

void BoundExchange::Forward(ForwardTarget t) { proxy_.Forward(w_, r_, std::move(t)); }

void BoundExchange::WriteError(int status, std::string_view type, std::string_view message) {
  (void)write_error_(w_, status, type, message);
}

void BoundExchange::WriteJSON(int status, std::string_view request_id, std::string_view body) {
  w_.header().Set("Content-Type", "application/json");
  w_.header().Set("X-Zuvo-Request-Id", request_id);
  w_.WriteHeader(status);
  (void)w_.Write(body);
}

const ContextPtr& BoundExchange::Context() const { return r_.ctx; }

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

Call::Call(Env env, Intake in) : env_(env), in_(std::move(in)) {
  if (in_.transformed) {
    setBody(std::make_shared<const std::string>(std::move(*in_.transformed)),
            std::move(in_.transformed_doc));
    in_.transformed.reset();
  } else {
    setBody(borrowed(clientBody()), nullptr);
  }
}

std::shared_ptr<const std::string> Call::rawBody() const {
  return borrowed(in_.raw_differs ? in_.raw : clientBody());
}

void Call::refuse(const Refusal& r) {
  rec().status = r.status;
  rec().error = r.message;
  env_.io.Save(in_.detail);
  env_.io.WriteError(r.status, r.type, r.message);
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
  if (isClientBody(body) && in_.preq.xray) return in_.preq.xray->tokens;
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
  store::Record& r = rec();
  const std::string& protocol = in_.preq.protocol;
  std::shared_ptr<const std::string> send = body_;
  std::string model = r.client_model;
  int64_t stripped = 0;
  // The call's parse of the body is read, never changed: what the model edit and the guard
  // would do is worked out on it, and only a try that edits its body parses its own copy.
  const json::Document* doc = in_.decoded ? document() : nullptr;
  bool shaped = false;
  if (doc) {
    ShapeEdit edit = ShapeCheck(doc->Root(), protocol, hop.route.kind, hop.model);
    if (edit.object) {
      model = std::move(edit.model);
      stripped = edit.stripped;
      shaped = edit.changed;
    }
  }
  store::AttemptChanges changes;
  if (pending_emergency_) {
    changes.emergency_prune = pending_emergency_;
    changes.cache_invalidated = true;
    pending_emergency_.reset();
  }
  bool edited_body = false;
  std::optional<resilience::GuardInput> gin;
  std::string provider;
  if (resilience::Engine* engine = env_.engine; engine && in_.decoded) {
    const resilience::Settings& settings = in_.settings->resilience;
    resilience::Resolved hop_policy = settings.Resolve(hop.name, in_.alias);
    resilience::LookupResult limits =
        settings.LimitsFor(engine->registry(), model, hop.OpenRouter(), in_.beta1m, hop_policy);
    out->window = limits.window;
    out->max_output = limits.max_output;
    out->limit_source = limits.source;
    // Bytes that did not parse here would not parse for the edits either.
    Result<resilience::Body> view =
        doc ? resilience::GuardView(doc->Root()) : Fail(Code::kInvalid, "not JSON");
    if (view) {
      provider = hop.route.ProviderName();
      gin.emplace();
      gin->protocol = protocol;
      gin->guard = hop_policy.policy.max_tokens_guard;
      gin->window = limits.window;
      gin->max_output = limits.max_output;
      gin->limit_source = limits.source;
      gin->est_input = currentEstimate();
      gin->first_party = in_.builtin || provider == "openai" || provider == "anthropic";
      gin->open_ai = provider == "openai";
      gin->agent = in_.preq.client_kind == "agent";
      edited_body = applyEdits(*view, *gin, provider, &changes, out);
      if (auto limit = view->OutputLimit(protocol)) out->current_limit = limit->value;
      out->view = std::move(*view);
    }
  }
  if (shaped || edited_body) {
    // This try's own copy, edited as the view was. The guard's encoding (no `<>&` escapes)
    // stands for every edit; a body only shaped keeps the model edit's encoding.
    if (auto own = json::ParseFirst(std::string_view(*body_))) {
      (void)ShapeDocument(own->Root(), protocol, hop.route.kind, hop.model);
      Result<std::string> enc = Fail(Code::kInvalid, "not edited");
      if (edited_body) {
        if (auto edited = resilience::DecodeBody(std::move(*own))) {
          store::AttemptChanges same;
          PreparedAttempt scratch;
          (void)applyEdits(*edited, *gin, provider, &same, &scratch);
          enc = edited->Encode();
        }
      } else {
        enc = EncodeShaped(own->Root());
      }
      if (enc) send = std::make_shared<const std::string>(std::move(*enc));
    }
  }
  if (changes.max_tokens || changes.emergency_prune || !changes.ignored_providers.empty()) {
    out->changes = changes;
  }
  r.model = model;
  r.model_vendor = config::ModelVendor(model);
  r.stripped_thinking = stripped;
  out->model = model;

  ForwardTarget& t = out->target;
  in_.detail.sent_body.clear();
  in_.detail.sent_doc.reset();
  out->sent_decoded = send;
  if (send.get() == &clientBody() || *send == clientBody()) {
    t.body = rawBody();
    t.drop_encoding = false;
  } else {
    t.drop_encoding = in_.raw_differs;
    if (in_.settings->cfg->log_bodies) {
      in_.detail.sent_body = *send;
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
  t.protocol = protocol;
  t.route = hop.name;
  t.kind = hop.route.kind;
  t.base_url = hop.route.base_url;
  t.auth = hop.route.auth;
  t.headers = hop.route.headers;
  t.parse_usage = true;
  t.detail = &in_.detail;
  return std::nullopt;
}

struct Call::Outcome {
  std::optional<http::ClientResponse> resp;
  std::shared_ptr<http::ResponseBody> body;
  std::string error_bytes;
  std::optional<resilience::PeekResult> peek;
  std::optional<Error> transport;
  resilience::Failure failure;

  void Release() {
    if (body) body->Close();
    if (peek && peek->stop) peek->stop();
  }
};

std::vector<Hop> Call::fallbacks() const {
  std::vector<Hop> out;
  if (!env_.engine) return out;
  const config::Config& cfg = *in_.settings->cfg;
  const keys::Identity* identity = in_.identity.get();
  const bool key_only = identity && !in_.client_credentials;
  for (const std::string& entry : resolved_.fallbacks) {
    auto [name, model] = resilience::SplitFallback(entry);
    const config::Route* route = cfg.FindRoute(name);
    if (!route || !route->Speaks(in_.preq.protocol)) continue;
    if (identity && !identity->AllowsRoute(name)) continue;
    if (route->auth == config::kAuthKey) {
      if (route->ResolvedKey().empty()) continue;
    } else if (key_only) {
      continue;
    }
    Hop hop{name, *route,
            !model.empty()          ? model
            : !route->model.empty() ? route->model
                                    : in_.preq.upstream_model};
    if (hop.SameAs(in_.first)) continue;
    out.push_back(std::move(hop));
  }
  return out;
}

void Call::finish(const Hop& cur) {
  store::Record& r = rec();
  if (attempts_.empty()) return;
  const store::Attempt& last = attempts_.back();
  if (attempts_.size() > 1 || !last.klass.empty() || last.changes) r.attempts = attempts_;
  r.retried = attempts_.size() > 1;
  r.recovered =
      attempts_.size() > 1 && last.klass.empty() && last.status >= 1 && last.status <= 399;
  r.error_class = last.klass;
  const Hop& first = in_.first;
  if (cur.name != first.name) {
    r.primary_route = first.name;
    r.fallback_route = cur.name;
    r.route = cur.name;
    r.upstream = cur.route.base_url;
    r.provider = cur.route.ProviderName();
    if (!r.route_reason.empty()) r.route_reason += "; ";
    r.route_reason += "fallback from " + first.name + " to " + cur.name;
  }
}

Verdict Call::commit(const http::ClientResponse& resp, http::Reader& reader,
                     const std::shared_ptr<http::ResponseBody>& body,
                     const std::function<void()>& stop, const Hop& cur, const PreparedAttempt& p) {
  finish(cur);
  const size_t n = attempts_.size();
  env_.io.Deliver(
      in_.detail, resp, reader,
      [n](http::Header& h) {
        if (n >= 2) h.Set("X-Zuvo-Attempts", std::to_string(n));
      },
      p.target, loop_start_);
  env_.io.Save(in_.detail);
  if (body) body->Close();
  if (stop) stop();
  return Verdict::kCommitted;
}

Verdict Call::cancelled(const Hop& cur) {
  finish(cur);
  rec().error = std::string(relay::kClientCancelled);
  rec().duration_ms = MillisSince(loop_start_, env_.clock.Monotonic());
  env_.io.Save(in_.detail);
  return Verdict::kCancelled;
}

std::string Call::overflowMessage(const resilience::Failure& f, const PreparedAttempt& p) const {
  const int64_t window = f.window > 0 ? f.window : p.window;
  int64_t input = f.input;
  if (input == 0 && overflow_change_) input = overflow_change_->tokens_after;
  std::vector<std::string> parts;
  if (window > 0) parts.push_back(fmt::format("the model's context window is {} tokens", window));
  if (input >= 1) parts.push_back(fmt::format("the input is ~{} tokens", input));
  parts.push_back("tried: emergency prune (" + prune_text_ + ")");
  std::string joined;
  for (const std::string& part : parts) {
    if (!joined.empty()) joined += "; ";
    joined += part;
  }
  std::string msg =
      f.message.empty() ? "the conversation does not fit the model's context window" : f.message;
  return msg + " [zuvo-gateway: " + joined +
         ". Compact or restart the conversation, or route it to a model with a larger window]";
}

void Call::writeOverflow(int status, const std::string& message) {
  std::string out;
  json::Writer jw(&out);
  jw.BeginObject();
  jw.Key("error");
  jw.BeginObject();
  if (in_.openai) {
    jw.Key("code");
    jw.String("context_length_exceeded");
  }
  jw.Key("message");
  jw.String(message);
  jw.Key("type");
  jw.String("invalid_request_error");
  jw.EndObject();
  if (!in_.openai) {
    jw.Key("type");
    jw.String("error");
  }
  jw.EndObject();
  out += '\n';
  env_.io.WriteJSON(status, rec().id, out);
}

Verdict Call::giveUp(Outcome& o, const Hop& cur, const PreparedAttempt& p) {
  finish(cur);
  store::Record& r = rec();
  const int64_t since = MillisSince(loop_start_, env_.clock.Monotonic());
  if (o.failure.failure_class == resilience::FailureClass::kContextOverflow && pruned_) {
    o.Release();
    int status = o.resp && o.resp->status >= 400 && o.resp->status <= 499 ? o.resp->status : 400;
    std::string msg = overflowMessage(o.failure, p);
    r.status = status;
    r.error = msg;
    r.ttfb_ms = since;
    r.duration_ms = since;
    writeOverflow(status, msg);
    env_.io.Save(in_.detail);
    return Verdict::kOverflow;
  }
  if (o.transport) {
    r.status = 502;
    r.error = o.transport->message;
    r.duration_ms = since;
    env_.io.WriteError(502, "api_error", "upstream: " + o.transport->message);
    env_.io.Save(in_.detail);
    return Verdict::kTransport;
  }
  if (o.peek) {
    PrefixReader reader(std::move(o.peek->peeked), o.peek->rest.get());
    return commit(*o.resp, reader, o.body, o.peek->stop, cur, p);
  }
  PrefixReader reader(std::move(o.error_bytes), o.body.get());
  return commit(*o.resp, reader, o.body, nullptr, cur, p);
}

bool Call::emergency(int64_t window, const resilience::Failure& failure, std::string* text) {
  if (!env_.pruner) {
    *text = "pruning is not available";
    return false;
  }
  if (!in_.decoded) {
    *text = "the request body could not be decoded";
    return false;
  }
  if (!in_.transformable) {
    *text = "this endpoint is never pruned (a compaction request must see the whole history)";
    return false;
  }
  pipeline::EmergencyOptions opts;
  opts.keep_threshold = resolved_.policy.emergency_prune.keep_threshold;
  auto res = env_.pruner->EmergencyPrune(env_.io.Context(), in_.preq, opts);
  if (!res) {
    *text = "failed: " + res.error().message;
    return false;
  }
  std::string stage(pipeline::kEmergencyStage);
  if (!res->summary.empty()) rec().stages[stage] = res->summary;
  if (!res->detail.empty()) in_.detail.stage_details[stage] = res->detail;
  if (res->keep_body) in_.detail.keep_body = true;
  if (!res->body) {
    *text = res->skipped;
    return false;
  }
  const int64_t before = currentEstimate();
  // One parse of the pruned body serves its estimate and the tries that send it.
  std::shared_ptr<const json::Document> whole = std::move(res->doc);
  if (whole && whole->Source() != *res->body) whole.reset();
  if (!whole) {
    if (auto parsed = json::Parse(std::string_view(*res->body))) {
      whole = std::make_shared<const json::Document>(std::move(*parsed));
    }
  }
  const int64_t after = estimate(*res->body, whole.get());
  store::EmergencyPruneChange change;
  change.dropped = res->new_drops;
  change.saved_tokens = before - after;
  change.tokens_before = before;
  change.tokens_after = after;
  change.keep_threshold = opts.keep_threshold;
  *text = fmt::format("dropped {} blocks, ~{} tokens ({} \u2192 {}); prompt cache invalidated",
                      change.dropped, change.saved_tokens, before, after);
  const int64_t check = failure.window > 0 ? failure.window : window;
  if (check < 1 || check >= after) {
    pending_emergency_ = change;
    setBody(std::make_shared<const std::string>(std::move(*res->body)), std::move(whole));
    body_estimate_ = after;
    return true;
  }
  overflow_change_ = change;
  *text += fmt::format("; still ~{} tokens over the {}-token window", after - check, check);
  return false;
}

Call::Action Call::actionOf(std::string_view a) {
  if (a == resilience::kActionBackoff) return Action::kBackoff;
  if (a == resilience::kActionFallback) return Action::kFallback;
  if (a == resilience::kActionEmergencyPrune) return Action::kEmergencyPrune;
  if (a == resilience::kActionIgnoreProvider) return Action::kIgnoreProvider;
  if (a == resilience::kActionClampMaxTokens) return Action::kClampMaxTokens;
  return Action::kStop;  // none, give_up and anything unknown
}

Verdict Call::Run() {
  loop_start_ = env_.clock.Monotonic();
  if (env_.engine) {
    resolved_ = in_.settings->resilience.Resolve(in_.first.name, in_.alias);
    recovery_ = resolved_.policy.enabled;
  }
  hops_ = fallbacks();
  cur_ = in_.first;
  for (int64_t n = 1;; ++n) {
    Try t;
    t.n = n;
    if (std::optional<Verdict> v = build(t)) return *v;
    Outcome o;
    if (std::optional<Verdict> v = exchange(t, o)) return *v;
    observe(t, o);
    Step s = decide(t, o);
    if (std::optional<Verdict> v = apply(t, o, s)) return *v;
  }
}

std::optional<Verdict> Call::build(Try& t) {
  if (auto refusal = prepare(cur_, &t.p)) {
    refuse(*refusal);
    return Verdict::kRefused;
  }
  if (t.n == 1) rec().max_tokens_guard = t.p.guard_change;
  if (!recovery_) {
    env_.io.Forward(std::move(t.p.target));
    return Verdict::kForwarded;
  }
  t.a.n = t.n;
  t.a.route = cur_.name;
  t.a.provider = cur_.route.ProviderName();
  t.a.model = t.p.model;
  t.a.changes = t.p.changes;
  t.start = env_.clock.Monotonic();
  t.budget_ms = resolved_.policy.time_budget_ms - MillisSince(loop_start_, t.start);
  return std::nullopt;
}

void Call::settle(Try& t, int status) {
  t.a.status = status;
  t.a.duration_ms = MillisSince(t.start, env_.clock.Monotonic());
}

std::optional<Verdict> Call::exchange(Try& t, Outcome& o) {
  auto sent = env_.io.Send(t.p.target);
  if (!sent && relay::Cancelled(env_.io.Context(), sent.error())) {
    settle(t, 0);
    attempts_.push_back(std::move(t.a));
    return cancelled(cur_);
  }
  if (!sent) {
    o.transport = sent.error();
    o.failure = resilience::ClassifyTransport(*o.transport);
    return std::nullopt;
  }
  o.body = std::shared_ptr<http::ResponseBody>(std::move(sent->body));
  o.resp = std::move(*sent);
  const int status = o.resp->status;
  if (status < 400) {
    // A stream that may still fail early is held back a little, so a retry stays possible.
    if (t.n < resolved_.policy.max_attempts && t.budget_ms > 0 && relay::IsSSE(o.resp->header)) {
      o.peek = resilience::PeekStream(o.body, resilience::kPeekSizeLimit,
                                      std::chrono::milliseconds(t.budget_ms));
    }
    if (o.peek && o.peek->failure) {
      o.failure = *o.peek->failure;
      return std::nullopt;
    }
    settle(t, status);
    attempts_.push_back(std::move(t.a));
    if (o.peek) {
      PrefixReader reader(std::move(o.peek->peeked), o.peek->rest.get());
      return commit(*o.resp, reader, o.body, o.peek->stop, cur_, t.p);
    }
    return commit(*o.resp, *o.body, o.body, nullptr, cur_, t.p);
  }
  char buf[32 * 1024];
  while (o.error_bytes.size() <= kMaxErrorBodyBytes) {
    auto got = o.body->Read(buf, sizeof buf);
    if (!got || *got == 0) break;
    o.error_bytes.append(buf, *got);
  }
  if (o.error_bytes.size() > kMaxErrorBodyBytes) {
    // Too large to judge: relayed as it is.
    settle(t, status);
    t.a.klass = "unknown";
    t.a.action = std::string(resilience::kActionNone);
    attempts_.push_back(std::move(t.a));
    PrefixReader reader(std::move(o.error_bytes), o.body.get());
    return commit(*o.resp, reader, o.body, nullptr, cur_, t.p);
  }
  o.failure = resilience::Classify(status, &o.resp->header, o.error_bytes, env_.clock);
  return std::nullopt;
}

void Call::observe(Try& t, const Outcome& o) {
  settle(t, o.failure.status > 0 ? o.failure.status : (o.resp ? o.resp->status : 0));
  t.a.klass = std::string(o.failure.class_name());
  t.a.message = o.failure.message;
  t.a.upstream_provider = o.failure.upstream_provider;
  if (o.failure.window > 0 || o.failure.max_output > 0) {
    env_.engine->registry().Learn(t.p.model, o.failure.window, o.failure.max_output);
  }
}

Call::Step Call::decide(Try& t, const Outcome& o) {
  resilience::DecisionInput din;
  din.policy = resolved_.policy;
  din.failure = o.failure;
  din.attempt = t.n;
  din.elapsed_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(env_.clock.Monotonic() - loop_start_)
          .count();
  din.open_router = cur_.OpenRouter();
  din.ignored_providers = ignored_providers_;
  din.backoffs_used = backoffs_;
  din.fallbacks_left = static_cast<int64_t>(hops_.size() - next_fallback_);
  Step s;
  if (o.failure.failure_class == resilience::FailureClass::kOutputTooLarge) {
    s.clamp = resilience::ClampTarget(
        t.p.window, t.p.max_output, t.p.limit_source, currentEstimate(),
        resolved_.policy.max_tokens_guard.safety_margin_tokens, t.p.current_limit, o.failure);
    din.can_clamp =
        s.clamp > 0 && in_.decoded &&
        clampChanges(t.p, in_.preq.protocol, cur_.route.ProviderName() == "openai", s.clamp);
  }
  din.pruned = pruned_;
  s.decision = resilience::Decide(env_.engine->Rand(), din);
  s.action = actionOf(s.decision.action);
  t.a.action = s.decision.action;
  t.a.action_detail = s.decision.reason;
  return s;
}

std::optional<Verdict> Call::apply(Try& t, Outcome& o, const Step& s) {
  const resilience::Decision& dec = s.decision;
  store::Attempt& a = t.a;
  Hop next = cur_;
  switch (s.action) {
    case Action::kBackoff:
      a.wait_ms = dec.wait_ns / 1'000'000;
      ++backoffs_;
      break;
    case Action::kFallback:
      if (next_fallback_ < hops_.size()) {
        next = hops_[next_fallback_++];
        std::string detail_text = dec.reason;
        if (!detail_text.empty()) detail_text += "; ";
        detail_text += "fall back to route " + next.name;
        if (!next.model.empty()) detail_text += " (model " + next.model + ")";
        a.action_detail = detail_text;
      }
      break;
    case Action::kEmergencyPrune: {
      std::string text;
      if (emergency(t.p.window, o.failure, &text)) {
        a.action_detail = text;
      } else {
        a.action = std::string(resilience::kActionGiveUp);
        a.action_detail = "emergency prune: " + text;
      }
      pruned_ = true;
      prune_text_ = text;
      break;
    }
    case Action::kIgnoreProvider:
      ignored_providers_.push_back(o.failure.upstream_provider);
      break;
    case Action::kClampMaxTokens:
      clamp_target_ = s.clamp;
      a.action_detail = fmt::format("retry with an output limit of {}", s.clamp);
      break;
    case Action::kStop:
      break;
  }
  const bool stop = !dec.Retries() || a.action == resilience::kActionGiveUp;
  attempts_.push_back(std::move(a));
  if (stop) return giveUp(o, cur_, t.p);
  o.Release();
  if (s.action == Action::kBackoff && !env_.engine->Sleep(env_.io.Context(), dec.wait_ns)) {
    return cancelled(cur_);
  }
  if (!next.SameAs(cur_)) {
    clamp_target_ = 0;
    ignored_providers_.clear();
    backoffs_ = 0;
  }
  cur_ = std::move(next);
  return std::nullopt;
}

}  // namespace zuvo::proxy::internal
