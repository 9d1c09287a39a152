#include "proxy/call.h"

#include <cstring>
#include <utility>

#include "base/json.h"
#include "ir/ir.h"
#include "relay/relay.h"

namespace zuvo::proxy::internal {

void Call::WriteError(int status, std::string_view type, std::string_view message) {
  if (openai) {
    (void)relay::WriteOpenAIError(*w, status, type, message);
  } else {
    (void)relay::WriteAnthropicError(*w, status, type, message);
  }
}

void Call::Refuse(int status, std::string_view type, std::string_view message) {
  detail.record.status = status;
  detail.record.error = std::string(message);
  proxy->Save(detail, identity.get());
  WriteError(status, type, message);
}

int64_t Call::Estimate(const std::string& body) const {
  if (body == decoded_body && preq.xray) return preq.xray->tokens;
  auto x = ir::ParseFor(protocol, body);
  return x ? x->tokens : 0;
}

std::optional<Refusal> Call::Prepare(const std::string& body, const Hop& hop,
                                     PreparedAttempt* out) {
  store::Record& rec = detail.record;
  std::string send = body;
  std::string model = rec.client_model;
  int64_t stripped = 0;
  if (decoded) {
    if (auto shaped = ShapeBody(body, protocol, hop.route.kind, hop.model)) {
      send = std::move(shaped->body);
      model = std::move(shaped->model);
      stripped = shaped->stripped;
    }
  }
  store::AttemptChanges changes;
  if (pending_emergency) {
    changes.emergency_prune = pending_emergency;
    changes.cache_invalidated = true;
    pending_emergency.reset();
  }
  if (resilience::Engine* engine = proxy->resilience(); engine && decoded) {
    resilience::Resolved hop_policy = settings.Resolve(hop.name, alias);
    bool beta1m = false;
    for (const std::string& v : r->header.Values("Anthropic-Beta")) {
      if (v.find("context-1m") != std::string::npos) beta1m = true;
    }
    resilience::LookupResult limits =
        settings.LimitsFor(engine->registry(), model, hop.OpenRouter(), beta1m, hop_policy);
    out->window = limits.window;
    out->max_output = limits.max_output;
    out->limit_source = limits.source;
    if (auto edited = resilience::DecodeBody(send)) {
      const int64_t est = Estimate(body);
      const std::string provider = hop.route.ProviderName();
      resilience::GuardInput in;
      in.protocol = protocol;
      in.guard = hop_policy.policy.max_tokens_guard;
      in.window = limits.window;
      in.max_output = limits.max_output;
      in.limit_source = limits.source;
      in.est_input = est;
      in.first_party = builtin || provider == "openai" || provider == "anthropic";
      in.open_ai = provider == "openai";
      in.agent = preq.client_kind == "agent";
      bool changed = false;
      if (auto g = resilience::ApplyGuard(*edited, in)) {
        out->guard_change = g;
        changes.max_tokens = g;
        changed = true;
      }
      if (clamp_target >= 1) {
        if (auto c =
                resilience::ClampOutput(*edited, protocol, provider == "openai", clamp_target)) {
          c->est_input_tokens = est;
          changes.max_tokens = c;
          changed = true;
        }
      }
      if (!ignored_providers.empty() && provider == "openrouter") {
        resilience::IgnoreProviders(*edited, ignored_providers);
        changes.ignored_providers = ignored_providers;
        changed = true;
      }
      if (auto limit = edited->OutputLimit(protocol)) out->current_limit = limit->value;
      if (changed) {
        if (auto enc = edited->Encode()) send = std::move(*enc);
      }
    }
  }
  if (changes.max_tokens || changes.emergency_prune || !changes.ignored_providers.empty()) {
    out->changes = changes;
  }
  rec.model = model;
  rec.model_vendor = config::ModelVendor(model);
  rec.stripped_thinking = stripped;
  out->model = model;

  ForwardTarget& t = out->target;
  detail.sent_body.clear();
  if (send == decoded_body) {
    t.body = raw_body;
    t.drop_encoding = false;
  } else {
    t.drop_encoding = decoded_body != raw_body;
    if (cfg.log_bodies) detail.sent_body = send;
    t.body = std::move(send);
  }

  if (hop.route.auth == config::kAuthKey) {
    t.key = hop.route.ResolvedKey();
    if (t.key.empty()) {
      return Refusal{
          502, "api_error",
          "route " + hop.name + " needs a key (api_key or env " + hop.route.api_key_env + ")"};
    }
  } else if (identity && !relay::HasCredentials(r->header)) {
    if (builtin) {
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
  const std::string path = UpstreamPath(*r);
  t.url = base + (openai ? EndpointFor(path) : path);
  t.protocol = protocol;
  t.route = hop.name;
  t.kind = hop.route.kind;
  t.base_url = hop.route.base_url;
  t.auth = hop.route.auth;
  t.headers = hop.route.headers;
  t.parse_usage = true;
  t.detail = &detail;
  return std::nullopt;
}

namespace {

constexpr std::string_view kClientCancelled = "client cancelled";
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

 private:
  std::string prefix_;
  size_t pos_ = 0;
  http::Reader* rest_;
};

bool isCancel(const http::Request& r, const Error& err) {
  return err.Is(Code::kCanceled) || (r.ctx && r.ctx->Done());
}

// Whether clamping `sent` to `target` changes it. A clamp that cannot (a thinking budget with no
// room below the target) would only resend the body that just failed.
bool clampChanges(std::string_view sent, std::string_view protocol, bool open_ai, int64_t target) {
  auto edited = resilience::DecodeBody(sent);
  return edited && resilience::ClampOutput(*edited, protocol, open_ai, target).has_value();
}

}  // namespace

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

std::vector<Hop> Call::fallbacks(const Hop& first) const {
  std::vector<Hop> out;
  if (!proxy->resilience()) return out;
  const bool key_only = identity && !relay::HasCredentials(r->header);
  for (const std::string& entry : resolved.fallbacks) {
    auto [name, model] = resilience::SplitFallback(entry);
    const config::Route* route = cfg.FindRoute(name);
    if (!route || !route->Speaks(protocol)) continue;
    if (identity && !identity->AllowsRoute(name)) continue;
    if (route->auth == config::kAuthKey) {
      if (route->ResolvedKey().empty()) continue;
    } else if (key_only) {
      continue;
    }
    Hop hop{name, *route,
            !model.empty()          ? model
            : !route->model.empty() ? route->model
                                    : upstream_model};
    if (hop.SameAs(first)) continue;
    out.push_back(std::move(hop));
  }
  return out;
}

void Call::finish(const std::vector<store::Attempt>& attempts, const Hop& cur, const Hop& first) {
  store::Record& rec = detail.record;
  if (attempts.empty()) return;
  const store::Attempt& last = attempts.back();
  if (attempts.size() > 1 || !last.klass.empty() || last.changes) rec.attempts = attempts;
  rec.retried = attempts.size() > 1;
  rec.recovered =
      attempts.size() > 1 && last.klass.empty() && last.status >= 1 && last.status <= 399;
  rec.error_class = last.klass;
  if (cur.name != first.name) {
    rec.primary_route = first.name;
    rec.fallback_route = cur.name;
    rec.route = cur.name;
    rec.upstream = cur.route.base_url;
    rec.provider = cur.route.ProviderName();
    if (!rec.route_reason.empty()) rec.route_reason += "; ";
    rec.route_reason += "fallback from " + first.name + " to " + cur.name;
  }
}

void Call::commit(const std::vector<store::Attempt>& attempts, const http::ClientResponse& resp,
                  http::Reader& reader, const std::shared_ptr<http::ResponseBody>& body,
                  const std::function<void()>& stop, const Hop& cur, const Hop& first,
                  const PreparedAttempt& p, Clock::MonotonicTime loop_start) {
  finish(attempts, cur, first);
  const size_t n = attempts.size();
  proxy->Deliver(
      *w, detail, resp, reader,
      [n](http::Header& h) {
        if (n >= 2) h.Set("X-Zuvo-Attempts", std::to_string(n));
      },
      p.target, loop_start);
  proxy->Save(detail, identity.get());
  if (body) body->Close();
  if (stop) stop();
}

std::string Call::overflowMessage(const std::string& prune_text, const resilience::Failure& f,
                                  const PreparedAttempt& p) const {
  const int64_t window = f.window > 0 ? f.window : p.window;
  int64_t input = f.input;
  if (input == 0 && overflow_change) input = overflow_change->tokens_after;
  std::vector<std::string> parts;
  if (window > 0) parts.push_back(fmt::format("the model's context window is {} tokens", window));
  if (input >= 1) parts.push_back(fmt::format("the input is ~{} tokens", input));
  parts.push_back("tried: emergency prune (" + prune_text + ")");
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
  if (openai) {
    jw.Key("code");
    jw.String("context_length_exceeded");
  }
  jw.Key("message");
  jw.String(message);
  jw.Key("type");
  jw.String("invalid_request_error");
  jw.EndObject();
  if (!openai) {
    jw.Key("type");
    jw.String("error");
  }
  jw.EndObject();
  out += '\n';
  w->header().Set("Content-Type", "application/json");
  w->header().Set("X-Zuvo-Request-Id", detail.record.id);
  w->WriteHeader(status);
  (void)w->Write(out);
}

void Call::giveUp(const std::vector<store::Attempt>& attempts, Outcome& o, const Hop& cur,
                  const Hop& first, const PreparedAttempt& p, Clock::MonotonicTime loop_start,
                  bool pruned, const std::string& prune_text) {
  finish(attempts, cur, first);
  store::Record& rec = detail.record;
  const int64_t since = MillisSince(loop_start, proxy->clock().Monotonic());
  if (o.failure.failure_class == resilience::FailureClass::kContextOverflow && pruned) {
    o.Release();
    int status = o.resp && o.resp->status >= 400 && o.resp->status <= 499 ? o.resp->status : 400;
    std::string msg = overflowMessage(prune_text, o.failure, p);
    rec.status = status;
    rec.error = msg;
    rec.ttfb_ms = since;
    rec.duration_ms = since;
    writeOverflow(status, msg);
    proxy->Save(detail, identity.get());
    return;
  }
  if (o.transport) {
    rec.status = 502;
    rec.error = o.transport->message;
    rec.duration_ms = since;
    WriteError(502, "api_error", "upstream: " + o.transport->message);
    proxy->Save(detail, identity.get());
    return;
  }
  if (o.peek) {
    PrefixReader reader(std::move(o.peek->peeked), o.peek->rest.get());
    commit(attempts, *o.resp, reader, o.body, o.peek->stop, cur, first, p, loop_start);
    return;
  }
  PrefixReader reader(std::move(o.error_bytes), o.body.get());
  commit(attempts, *o.resp, reader, o.body, nullptr, cur, first, p, loop_start);
}

std::optional<std::string> Call::Emergency(const std::string& body, int64_t window,
                                           int64_t /*max_output*/,
                                           const resilience::Failure& failure, std::string* text) {
  const pipeline::Hooks& hooks = proxy->hooks();
  if (!hooks.emergency) {
    *text = "pruning is not available";
    return std::nullopt;
  }
  if (!decoded) {
    *text = "the request body could not be decoded";
    return std::nullopt;
  }
  if (!transformable) {
    *text = "this endpoint is never pruned (a compaction request must see the whole history)";
    return std::nullopt;
  }
  pipeline::EmergencyOptions opts;
  opts.keep_threshold = resolved.policy.emergency_prune.keep_threshold;
  auto res = hooks.emergency->EmergencyPrune(r->ctx, preq, opts);
  if (!res) {
    *text = "failed: " + res.error().message;
    return std::nullopt;
  }
  std::string stage(pipeline::kEmergencyStage);
  if (!res->summary.empty()) detail.record.stages[stage] = res->summary;
  if (!res->detail.empty()) detail.stage_details[stage] = res->detail;
  if (res->keep_body) detail.keep_body = true;
  if (!res->body) {
    *text = res->skipped;
    return std::nullopt;
  }
  const int64_t before = Estimate(body);
  const int64_t after = Estimate(*res->body);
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
    pending_emergency = change;
    return std::move(res->body);
  }
  overflow_change = change;
  *text += fmt::format("; still ~{} tokens over the {}-token window", after - check, check);
  return std::nullopt;
}

void Call::Run(std::string body, const Hop& first) {
  const Clock& clock = proxy->clock();
  const Clock::MonotonicTime loop_start = clock.Monotonic();
  store::Record& rec = detail.record;
  resilience::Engine* engine = proxy->resilience();
  bool recovery = false;
  if (engine) {
    config::RawSection raw = cfg.Section(resilience::kSectionName);
    settings = resilience::Parse(raw ? *raw : "").first;
    resolved = settings.Resolve(first.name, alias);
    recovery = resolved.policy.enabled;
  }
  const std::vector<Hop> hops = fallbacks(first);
  Hop cur = first;
  int64_t n = 1;
  size_t next_fallback = 0;
  int64_t backoffs = 0;
  bool pruned = false;
  std::string prune_text;
  std::vector<store::Attempt> attempts;
  for (;;) {
    PreparedAttempt p;
    if (auto refusal = Prepare(body, cur, &p)) {
      Refuse(refusal->status, refusal->type, refusal->message);
      return;
    }
    if (n == 1) rec.max_tokens_guard = p.guard_change;
    if (!recovery) {
      proxy->Forward(*w, *r, std::move(p.target));
      return;
    }
    store::Attempt a;
    a.n = n;
    a.route = cur.name;
    a.provider = cur.route.ProviderName();
    a.model = p.model;
    a.changes = p.changes;
    const Clock::MonotonicTime attempt_start = clock.Monotonic();
    const int64_t budget_ms =
        resolved.policy.time_budget_ms - MillisSince(loop_start, attempt_start);

    Outcome o;
    auto sent = proxy->Send(*r, p.target);
    if (!sent && isCancel(*r, sent.error())) {
      a.duration_ms = MillisSince(attempt_start, clock.Monotonic());
      attempts.push_back(std::move(a));
      finish(attempts, cur, first);
      rec.error = std::string(kClientCancelled);
      rec.duration_ms = MillisSince(loop_start, clock.Monotonic());
      proxy->Save(detail, identity.get());
      return;
    }
    if (!sent) {
      o.transport = sent.error();
      o.failure = resilience::ClassifyTransport(*o.transport);
    } else {
      o.body = std::shared_ptr<http::ResponseBody>(std::move(sent->body));
      o.resp = std::move(*sent);
      const int status = o.resp->status;
      if (status < 400) {
        if (n < resolved.policy.max_attempts && budget_ms > 0 && relay::IsSSE(o.resp->header)) {
          o.peek = resilience::PeekStream(o.body, resilience::kPeekSizeLimit,
                                          std::chrono::milliseconds(budget_ms));
        }
        if (!o.peek || !o.peek->failure) {
          a.status = status;
          a.duration_ms = MillisSince(attempt_start, clock.Monotonic());
          attempts.push_back(std::move(a));
          if (o.peek) {
            PrefixReader reader(std::move(o.peek->peeked), o.peek->rest.get());
            commit(attempts, *o.resp, reader, o.body, o.peek->stop, cur, first, p, loop_start);
          } else {
            commit(attempts, *o.resp, *o.body, o.body, nullptr, cur, first, p, loop_start);
          }
          return;
        }
        o.failure = *o.peek->failure;
      } else {
        char buf[32 * 1024];
        while (o.error_bytes.size() <= kMaxErrorBodyBytes) {
          auto got = o.body->Read(buf, sizeof buf);
          if (!got || *got == 0) break;
          o.error_bytes.append(buf, *got);
        }
        if (o.error_bytes.size() > kMaxErrorBodyBytes) {
          a.status = status;
          a.duration_ms = MillisSince(attempt_start, clock.Monotonic());
          a.klass = "unknown";
          a.action = std::string(resilience::kActionNone);
          attempts.push_back(std::move(a));
          PrefixReader reader(std::move(o.error_bytes), o.body.get());
          commit(attempts, *o.resp, reader, o.body, nullptr, cur, first, p, loop_start);
          return;
        }
        o.failure = resilience::Classify(status, &o.resp->header, o.error_bytes, clock);
      }
    }

    a.duration_ms = MillisSince(attempt_start, clock.Monotonic());
    a.status = o.failure.status > 0 ? o.failure.status : (o.resp ? o.resp->status : 0);
    a.klass = std::string(o.failure.class_name());
    a.message = o.failure.message;
    a.upstream_provider = o.failure.upstream_provider;
    if (o.failure.window > 0 || o.failure.max_output > 0) {
      engine->registry().Learn(p.model, o.failure.window, o.failure.max_output);
    }
    resilience::DecisionInput in;
    in.policy = resolved.policy;
    in.failure = o.failure;
    in.attempt = n;
    in.elapsed_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Monotonic() - loop_start)
            .count();
    in.open_router = cur.OpenRouter();
    in.ignored_providers = ignored_providers;
    in.backoffs_used = backoffs;
    in.fallbacks_left = static_cast<int64_t>(hops.size() - next_fallback);
    int64_t clamp = 0;
    if (o.failure.failure_class == resilience::FailureClass::kOutputTooLarge) {
      clamp = resilience::ClampTarget(p.window, p.max_output, p.limit_source, Estimate(body),
                                      resolved.policy.max_tokens_guard.safety_margin_tokens,
                                      p.current_limit, o.failure);
      // The body as sent, before the client's content encoding; Prepare edits only a decoded one.
      const std::string& sent = *p.target.body == raw_body ? decoded_body : *p.target.body;
      in.can_clamp = clamp > 0 && decoded &&
                     clampChanges(sent, protocol, cur.route.ProviderName() == "openai", clamp);
    }
    in.pruned = pruned;
    resilience::Decision dec = resilience::Decide(engine->Rand(), in);
    a.action = dec.action;
    a.action_detail = dec.reason;

    Hop next = cur;
    if (dec.action == resilience::kActionBackoff) {
      a.wait_ms = dec.wait_ns / 1'000'000;
      ++backoffs;
    } else if (dec.action == resilience::kActionFallback && next_fallback < hops.size()) {
      next = hops[next_fallback++];
      std::string detail_text = dec.reason;
      if (!detail_text.empty()) detail_text += "; ";
      detail_text += "fall back to route " + next.name;
      if (!next.model.empty()) detail_text += " (model " + next.model + ")";
      a.action_detail = detail_text;
    } else if (dec.action == resilience::kActionEmergencyPrune) {
      std::string text;
      auto smaller = Emergency(body, p.window, p.max_output, o.failure, &text);
      if (smaller) {
        a.action_detail = text;
        body = std::move(*smaller);
      } else {
        a.action = std::string(resilience::kActionGiveUp);
        a.action_detail = "emergency prune: " + text;
      }
      pruned = true;
      prune_text = text;
    } else if (dec.action == resilience::kActionIgnoreProvider) {
      ignored_providers.push_back(o.failure.upstream_provider);
    } else if (dec.action == resilience::kActionClampMaxTokens) {
      clamp_target = clamp;
      a.action_detail = fmt::format("retry with an output limit of {}", clamp);
    }
    const bool stop = !dec.Retries() || a.action == resilience::kActionGiveUp;
    attempts.push_back(std::move(a));
    if (stop) {
      giveUp(attempts, o, cur, first, p, loop_start, pruned, prune_text);
      return;
    }
    o.Release();
    if (dec.action == resilience::kActionBackoff) {
      if (!engine->Sleep(r->ctx, dec.wait_ns)) {
        finish(attempts, cur, first);
        rec.error = std::string(kClientCancelled);
        rec.duration_ms = MillisSince(loop_start, clock.Monotonic());
        proxy->Save(detail, identity.get());
        return;
      }
    }
    if (!next.SameAs(cur)) {
      clamp_target = 0;
      ignored_providers.clear();
      backoffs = 0;
    }
    cur = std::move(next);
    ++n;
  }
}

}  // namespace zuvo::proxy::internal
