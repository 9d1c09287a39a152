// The tries of one call: the call's settings, the exchange bound to the request, and the attempt
// loop with its ways out (commit, give up, cancel) and the emergency prune. Each try's body and
// target are prepared in attempt.cc.
#include "proxy/call.h"

#include <utility>

#include "base/json/json.h"
#include "ir/ir.h"
#include "relay/relay.h"

namespace zuvo::proxy::internal {
namespace {

// Most of a failing answer held before deciding; one byte more marks it as too large.
constexpr size_t kMaxErrorBodyBytes = 1 << 20;

// Whether clamping the body a try sent to `target` changes it, asked of the try's view of that
// body. A clamp that cannot (a thinking budget with no room below the target) would only resend
// the body that just failed.
bool clampChanges(const PreparedAttempt& p, std::string_view protocol, bool open_ai,
                  int64_t target) {
  // There is no view when the try had no engine or its body did not parse; then no clamp can be
  // tried.
  if (!p.view) return false;
  // p.view already carries the try's guard and clamp edits, so the trial starts from what was
  // sent. Its result is dropped; only whether a change came out counts.
  auto edited = resilience::GuardView(p.view->Root());
  return edited && resilience::ClampOutput(*edited, protocol, open_ai, target).has_value();
}

}  // namespace

// The resilience section is read and parsed before `cfg` is moved into the record settings. A
// missing section is parsed as empty text.
CallSettings CallSettings::Of(std::shared_ptr<const config::Config> cfg) {
  config::RawSection raw = cfg->Section(resilience::kSectionName);
  resilience::Settings parsed = resilience::Parse(raw ? *raw : "").first;
  return CallSettings{relay::RecordSettings::Of(std::move(cfg)), std::move(parsed)};
}

// Deliver gets the detail by reference and so must run before Save takes it away. The body is
// released last, because Deliver reads from it through Joined.
void Exchange::Relay(store::Detail&& d, store::SaveOptions save, const http::ClientResponse& resp,
                     AnswerBody body, const HeaderHook& hook, const ForwardTarget& t,
                     Clock::MonotonicTime start) {
  Deliver(d, resp, body.Joined(), hook, t, start);
  Save(std::move(d), std::move(save));
  body.Release();
}

Result<http::ClientResponse> BoundExchange::Send(const ForwardTarget& t) {
  return proxy_.Send(r_, t);
}

void BoundExchange::Deliver(store::Detail& d, const http::ClientResponse& resp, http::Reader& body,
                            const HeaderHook& hook, const ForwardTarget& t,
                            Clock::MonotonicTime start) {
  proxy_.Deliver(w_, r_.ctx, d, resp, body, hook, t, start, *settings_);
}

void BoundExchange::Save(store::Detail&& d, store::SaveOptions save) {
  proxy_.Save(std::move(d), identity_.get(), *settings_, std::move(save));
}

void BoundExchange::Relay(store::Detail&& d, store::SaveOptions save,
                          const http::ClientResponse& resp, AnswerBody body, const HeaderHook& hook,
                          const ForwardTarget& t, Clock::MonotonicTime start) {
  proxy_.Relay(w_, r_.ctx, std::move(d), std::move(save), resp, std::move(body), hook, t, start,
               identity_, settings_);
}

void BoundExchange::Forward(const ForwardTarget& t, store::Detail&& d, store::SaveOptions save) {
  proxy_.Forward(w_, r_, t, std::move(d), settings_, std::move(save));
}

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

// A transformed body replaces the client's and brings its parse along if it has one. Otherwise the
// client's buffer is shared without a copy, and document() parses it or takes the intake's parse
// when first asked.
Call::Call(Env env, Intake in) : env_(env), in_(std::move(in)) {
  if (in_.transformed) {
    setBody(std::make_shared<const std::string>(std::move(*in_.transformed)),
            std::move(in_.transformed_doc));
    // Moving the string out leaves the optional engaged, so it is emptied explicitly.
    in_.transformed.reset();
  } else {
    setBody(in_.preq.body.shared(), nullptr);
  }
}

// The client's body as it arrived. prepareTarget sends these bytes when no edit changed the body,
// and then keeps the encoding header too.
std::shared_ptr<const std::string> Call::rawBody() const {
  return in_.raw_differs ? in_.raw.shared() : in_.preq.body.shared();
}

// Ends the call without sending anything upstream for this try. The record is filled before the
// detail is moved into Save.
void Call::refuse(const Refusal& r) {
  rec().status = r.status;
  rec().error = r.message;
  env_.io.Save(std::move(in_.detail), std::move(in_.save));
  env_.io.WriteError(r.status, r.type, r.message);
}

// What one try brought back. Either `transport` or `resp` is set; `peek` belongs to a stream with
// a status below 400, `error_bytes` to an answer of 400 or more. `failure` is filled whenever
// exchange() leaves the decision to the loop.
struct Call::Outcome {
  std::optional<http::ClientResponse> resp;
  std::shared_ptr<http::ResponseBody> body;
  std::string error_bytes;
  std::optional<resilience::PeekResult> peek;
  std::optional<Error> transport;
  resilience::Failure failure;

  // For answers that will not be relayed. A relayed one passes its body and stop function on in an
  // AnswerBody instead.
  void Release() {
    if (body) body->Close();
    if (peek && peek->stop) peek->stop();
  }
  // The answer to relay: the peeked bytes, then the peek's rest.
  AnswerBody TakePeeked() {
    AnswerBody a;
    a.prefix = std::move(peek->peeked);
    a.rest = std::move(peek->rest);
    a.body = body;
    a.stop = peek->stop;
    return a;
  }
  // The answer to relay: the failing answer's bytes read so far, then the rest of its body.
  AnswerBody TakeErrorBytes() {
    AnswerBody a;
    a.prefix = std::move(error_bytes);
    a.body = body;
    return a;
  }
};

// The configured fallbacks this call could really use, in their configured order. It reads
// resolved_, so Run must have resolved the policy first.
std::vector<Hop> Call::fallbacks() const {
  std::vector<Hop> out;
  if (!env_.engine) return out;
  const config::Config& cfg = *in_.settings->cfg;
  const keys::Identity* identity = in_.identity.get();
  // A caller known only by a gateway key has no provider login to forward. prepareTarget would
  // refuse such a hop with 401, so it is left out here, as is a key route whose key is empty.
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
    // The entry's own model wins, then the route's, then the one the request already had. An entry
    // without a model on a route with model "m2" therefore sends "m2".
    Hop hop{name, *route,
            !model.empty()          ? model
            : !route->model.empty() ? route->model
                                    : in_.preq.upstream_model};
    // Falling back to the first hop would only repeat the route that failed.
    if (hop.SameAs(in_.first)) continue;
    out.push_back(std::move(hop));
  }
  return out;
}

// Sums up the tries in the record. It reads the last attempt, so callers push the current one
// first, and it must run before the detail is moved away.
void Call::finish(const Hop& cur) {
  store::Record& r = rec();
  if (attempts_.empty()) return;
  const store::Attempt& last = attempts_.back();
  // A single clean, unedited try is not listed. One that failed or had its body changed is listed
  // even when it was the only one.
  if (attempts_.size() > 1 || !last.klass.empty() || last.changes) r.attempts = attempts_;
  r.retried = attempts_.size() > 1;
  // A 529 followed by a clean 200 counts as recovered. A cancelled try has no class but status 0,
  // so the lower bound keeps it out.
  r.recovered =
      attempts_.size() > 1 && last.klass.empty() && last.status >= 1 && last.status <= 399;
  r.error_class = last.klass;
  const Hop& first = in_.first;
  // Hops are compared by name, so a change of model on the same route is not recorded as a
  // fallback. A reason "alias" becomes "alias; fallback from a to b".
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

// Relays an answer, good or failing, as the final one. The hook holds its own copy of the count,
// and the start passed on is that of the loop, so times measured from it include earlier tries and
// waits.
Verdict Call::commit(const http::ClientResponse& resp, AnswerBody body, const Hop& cur,
                     const PreparedAttempt& p) {
  finish(cur);
  const size_t n = attempts_.size();
  env_.io.Relay(
      std::move(in_.detail), std::move(in_.save), resp, std::move(body),
      [n](http::Header& h) {
        if (n >= 2) h.Set("X-Zuvo-Attempts", std::to_string(n));
      },
      p.target, loop_start_);
  return Verdict::kCommitted;
}

// The client has gone, so nothing is written to it; the call is only recorded. The cancelled try
// must already be in attempts_, since finish() reads the last one.
Verdict Call::cancelled(const Hop& cur) {
  finish(cur);
  rec().error = relay::CutText(env_.io.Context(), relay::kClientCancelled, false);
  rec().duration_ms = MillisSince(loop_start_, env_.clock.Monotonic());
  env_.io.Save(std::move(in_.detail), std::move(in_.save));
  return Verdict::kCancelled;
}

// Numbers reported by the upstream win over our own. With no reported input, a prune that still
// did not fit supplies its result: window 200000 and 210000 tokens left give "the model's context
// window is 200000 tokens; the input is ~210000 tokens; tried: ...".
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

// Follows the client's API: OpenAI clients get a code inside "error", others a top-level type
// "error" beside it. Keys are written in alphabetical order.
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

// Three endings, tested in this order: an overflow that pruning did not cure gets our own
// explanation, a transport failure becomes a 502, and anything else relays the upstream's failing
// answer. The last case can use o.resp because without a transport error exchange() has set it.
Verdict Call::giveUp(Outcome& o, const Hop& cur, const PreparedAttempt& p) {
  finish(cur);
  store::Record& r = rec();
  const int64_t since = MillisSince(loop_start_, env_.clock.Monotonic());
  if (o.failure.failure_class == resilience::FailureClass::kContextOverflow && pruned_) {
    o.Release();
    // An upstream 4xx is kept, so 413 stays 413. A stream that began with 200 and then reported
    // the overflow gives 400.
    int status = o.resp && o.resp->status >= 400 && o.resp->status <= 499 ? o.resp->status : 400;
    std::string msg = overflowMessage(o.failure, p);
    r.status = status;
    r.error = msg;
    r.ttfb_ms = since;
    r.duration_ms = since;
    // Comes before Save, because it still reads the request id from the record.
    writeOverflow(status, msg);
    env_.io.Save(std::move(in_.detail), std::move(in_.save));
    return Verdict::kOverflow;
  }
  if (o.transport) {
    r.status = 502;
    r.error = o.transport->message;
    r.duration_ms = since;
    env_.io.WriteError(502, "api_error", "upstream: " + o.transport->message);
    env_.io.Save(std::move(in_.detail), std::move(in_.save));
    return Verdict::kTransport;
  }
  // The held-back bytes go out first, then the rest, so the client sees the stream as the upstream
  // sent it.
  if (o.peek) return commit(*o.resp, o.TakePeeked(), cur, p);
  return commit(*o.resp, o.TakeErrorBytes(), cur, p);
}

// Prunes the current body and decides whether another try is worthwhile. With go_on the new body
// is already installed for the next prepare(); without it the text says why, and apply() turns the
// retry into giving up.
Call::Emergency Call::emergency(int64_t window, const resilience::Failure& failure) {
  if (!env_.pruner) return {false, "pruning is not available"};
  if (!in_.decoded) return {false, "the request body could not be decoded"};
  if (!in_.transformable) {
    return {false,
            "this endpoint is never pruned (a compaction request must see the whole history)"};
  }
  pipeline::EmergencyOptions opts;
  opts.keep_threshold = resolved_.policy.emergency_prune.keep_threshold;
  auto res = env_.pruner->EmergencyPrune(env_.io.Context(), in_.preq, opts);
  if (!res) return {false, "failed: " + res.error().message};
  std::string stage(pipeline::kEmergencyStage);
  // Summary, detail and the wish to keep the body are recorded even when the pruner returned no
  // new body.
  if (!res->summary.empty()) rec().stages[stage] = res->summary;
  if (!res->detail.empty()) in_.detail.stage_details[stage] = res->detail;
  if (res->keep_body) in_.save.keep_body = true;
  if (!res->body) return {false, res->skipped};
  // Measured now, because setBody below replaces the body and drops its cached estimate.
  const int64_t before = currentEstimate();
  // One parse of the pruned body serves its estimate and the tries that send it.
  std::shared_ptr<const json::Document> whole = std::move(res->doc);
  // A parse is reused only if it was made from exactly these bytes; otherwise the estimate and the
  // later edits would describe a different body.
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
  Emergency out;
  out.text = fmt::format("dropped {} blocks, ~{} tokens ({} \u2192 {}); prompt cache invalidated",
                         change.dropped, change.saved_tokens, before, after);
  // The window named in the failure is preferred to the looked-up one. Below 1 it is unknown and
  // the retry goes ahead. With a window of 200000, 180000 tokens left go on, while 210000 stop
  // with "still ~10000 tokens over".
  const int64_t check = failure.window > 0 ? failure.window : window;
  if (check < 1 || check >= after) {
    // The next prepareBody moves this into that try's changes and clears it, so the prune is noted
    // on the first try that sends the pruned body.
    pending_emergency_ = change;
    setBody(std::make_shared<const std::string>(std::move(*res->body)), std::move(whole));
    // Must follow setBody, which resets the estimate.
    body_estimate_ = after;
    out.go_on = true;
    return out;
  }
  // Kept for overflowMessage, which takes the input size from it when the upstream gave none.
  overflow_change_ = change;
  out.text += fmt::format("; still ~{} tokens over the {}-token window", after - check, check);
  return out;
}

Call::Action Call::actionOf(std::string_view a) {
  if (a == resilience::kActionBackoff) return Action::kBackoff;
  if (a == resilience::kActionFallback) return Action::kFallback;
  if (a == resilience::kActionEmergencyPrune) return Action::kEmergencyPrune;
  if (a == resilience::kActionIgnoreProvider) return Action::kIgnoreProvider;
  if (a == resilience::kActionClampMaxTokens) return Action::kClampMaxTokens;
  return Action::kStop;  // none, give_up and anything unknown
}

// Runs tries until one step returns a verdict. The loop has no limit of its own: it goes on only
// while decide() yields a decision that retries, and that decision is given the attempt number and
// the elapsed time.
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
  // The record's own field shows the first try's guard; the guards of later tries appear in their
  // attempts' changes.
  if (t.n == 1) rec().max_tokens_guard = t.p.guard_change;
  // Without recovery the first try is handed over whole, and no attempt is kept.
  if (!recovery_) {
    env_.io.Forward(t.p.target, std::move(in_.detail), std::move(in_.save));
    return Verdict::kForwarded;
  }
  t.a.n = t.n;
  t.a.route = cur_.name;
  t.a.provider = cur_.route.ProviderName();
  t.a.model = t.p.model;
  t.a.changes = t.p.changes;
  t.start = env_.clock.Monotonic();
  // What is left of the budget for the whole call: 30000 ms with 12000 already used leaves 18000.
  // It may fall to zero or below, and then exchange() does not peek.
  t.budget_ms = resolved_.policy.time_budget_ms - MillisSince(loop_start_, t.start);
  return std::nullopt;
}

void Call::settle(Try& t, int status) {
  t.a.status = status;
  t.a.duration_ms = MillisSince(t.start, env_.clock.Monotonic());
}

std::optional<Verdict> Call::exchange(Try& t, Outcome& o) {
  auto sent = env_.io.Send(t.p.target);
  // Checked before classification, so that a client's cancellation is not taken for a transport
  // failure and retried.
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
  // Taken out before the rest of the response is moved. It is shared because both the peek and the
  // relayed answer hold on to it.
  o.body = std::shared_ptr<http::ResponseBody>(std::move(sent->body));
  o.resp = std::move(*sent);
  const int status = o.resp->status;
  if (status < 400) {
    // A stream that may still fail early is held back a little, so a retry stays possible.
    if (t.n < resolved_.policy.max_attempts && t.budget_ms > 0 && relay::IsSSE(o.resp->header)) {
      // With max_attempts 3, tries 1 and 2 may be peeked at; the third is relayed at once, as no
      // retry could follow.
      o.peek = resilience::PeekStream(o.body, resilience::kPeekSizeLimit,
                                      std::chrono::milliseconds(t.budget_ms));
    }
    if (o.peek && o.peek->failure) {
      o.failure = *o.peek->failure;
      return std::nullopt;
    }
    settle(t, status);
    attempts_.push_back(std::move(t.a));
    if (o.peek) return commit(*o.resp, o.TakePeeked(), cur_, t.p);
    AnswerBody whole;
    whole.body = o.body;
    return commit(*o.resp, std::move(whole), cur_, t.p);
  }
  // A read error ends the loop just as the end of the body does, and the bytes received so far are
  // judged. The last read may run past the limit, which is what marks the answer as too large.
  while (o.error_bytes.size() <= kMaxErrorBodyBytes) {
    auto got = http::ReadAppend(*o.body, &o.error_bytes, http::kReadAppendBytes);
    if (!got || *got == 0) break;
  }
  if (o.error_bytes.size() > kMaxErrorBodyBytes) {
    // Too large to judge: relayed as it is.
    settle(t, status);
    // Set by hand because Classify is skipped; a class that is not empty also makes finish() list
    // the attempt.
    t.a.klass = "unknown";
    t.a.action = std::string(resilience::kActionNone);
    attempts_.push_back(std::move(t.a));
    return commit(*o.resp, o.TakeErrorBytes(), cur_, t.p);
  }
  o.failure = resilience::Classify(status, &o.resp->header, o.error_bytes, env_.clock);
  return std::nullopt;
}

void Call::observe(Try& t, const Outcome& o) {
  // The failure's own status comes first, since a stream may report an error after a 200. A
  // transport failure without a status gives 0.
  settle(t, o.failure.status > 0 ? o.failure.status : (o.resp ? o.resp->status : 0));
  t.a.klass = std::string(o.failure.class_name());
  t.a.message = o.failure.message;
  t.a.upstream_provider = o.failure.upstream_provider;
  // Limits the upstream revealed go into the registry that LimitsFor consults, so the next try can
  // be prepared with them.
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
  // next_fallback_ counts the hops already taken: with 3 hops and 1 taken, 2 are left.
  din.fallbacks_left = static_cast<int64_t>(hops_.size() - next_fallback_);
  Step s;
  // A clamp target is worked out only for this class, and offered only if it would change the
  // body; otherwise the same request would fail again.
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

// Carries out the decision by changing what the next prepare() reads: the hop, the clamp target,
// the ignored providers or the body.
std::optional<Verdict> Call::apply(Try& t, Outcome& o, const Step& s) {
  const resilience::Decision& dec = s.decision;
  store::Attempt& a = t.a;
  // The retry stays on the current hop unless a fallback replaces it.
  Hop next = cur_;
  switch (s.action) {
    case Action::kBackoff:
      a.wait_ms = dec.wait_ns / 1'000'000;
      ++backoffs_;
      break;
    case Action::kFallback:
      // The index only moves forward, so each listed hop is taken at most once.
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
      Emergency e = emergency(t.p.window, o.failure);
      if (e.go_on) {
        a.action_detail = e.text;
      } else {
        // The decision itself still says retry, so the attempt's action is rewritten; the stop
        // test below looks at both.
        a.action = std::string(resilience::kActionGiveUp);
        a.action_detail = "emergency prune: " + e.text;
      }
      // Set whether or not the prune helped: decide() reports it to Decide, and giveUp() then
      // explains an overflow with prune_text_.
      pruned_ = true;
      prune_text_ = std::move(e.text);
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
  // Pushed before giveUp or cancelled, whose finish() reads the last attempt. `a` must not be read
  // after this.
  attempts_.push_back(std::move(a));
  if (stop) return giveUp(o, cur_, t.p);
  // The failed answer is let go before any wait, so its connection is not held during the backoff.
  o.Release();
  if (s.action == Action::kBackoff && !env_.engine->Sleep(env_.io.Context(), dec.wait_ns)) {
    return cancelled(cur_);
  }
  // Clamp, ignored providers and backoff count belong to one hop and start afresh on another. The
  // pruned body and pruned_ stay, since they belong to the whole call.
  if (!next.SameAs(cur_)) {
    clamp_target_ = 0;
    ignored_providers_.clear();
    backoffs_ = 0;
  }
  cur_ = std::move(next);
  return std::nullopt;
}

}  // namespace zuvo::proxy::internal
