// Route evaluation: alias, sticky pin, then the rules in order; the commit of its pin action;
// the settings cache; the model list; the janitor's view of the pins.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <limits>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "router/internal.h"
#include "router/router.h"
#include "selector/selector.h"

namespace zuvo::router {
namespace {

std::string q(std::string_view s) { return text::Quote(s); }

// The first failed check becomes the reason for a no_match. The result is empty if nothing failed
// or no checks were collected.
std::string firstFailure(const std::vector<Check>& checks) {
  for (const Check& c : checks) {
    if (!c.ok) return c.condition + " failed: " + c.detail;
  }
  return "";
}

}  // namespace

// Gives the lifetime of a pin in nanoseconds: 0.5 hours becomes 1.8e12. Zero and negative hours
// give 0.
int64_t internal::TTLNanos(double hours) {
  // The product is taken in double, where a huge value only grows infinite, and bounded below
  // 2^63 before the cast.
  constexpr double kLimit = 9.2e18;
  const double ns = hours * 3600e9;
  // A plain ns >= kLimit would be false for NaN, and the next test would then turn it into 0.
  if (!(ns < kLimit)) return std::numeric_limits<int64_t>::max();  // also NaN
  if (!(ns > 0)) return 0;
  // A positive TTL below a nanosecond still expires pins: 0 would mean "never".
  return std::max<int64_t>(1, static_cast<int64_t>(ns));
}

// Options left unset fall back to the system clock, a new HTTP client and the config directory.
// sticky_ is built from clock_, and members are initialised in the order of their declaration, so
// clock_ must stay declared before it.
Router::Router(config::Store& cfg, store::Store* log, Options options)
    : cfg_(cfg),
      log_(log),
      clock_(options.clock ? *options.clock : SystemClock()),
      http_(options.http ? options.http : selector::Client::NewHTTPClient()),
      sticky_(fs::Join(options.dir.empty() ? config::Dir() : options.dir, "router"), clock_) {}

std::shared_ptr<Router> Router::New(config::Store& cfg, store::Store* log, Options options) {
  return std::make_shared<Router>(cfg, log, std::move(options));
}

// Parses the router section and compiles its patterns inside the callback given to the cache.
// Callers hold the shared_ptr for as long as they use it, so the settings of a running evaluation
// stay alive when the config changes.
std::shared_ptr<const Compiled> Router::SettingsFor(const config::Config& cfg) const {
  config::RawSection raw = cfg.Section(kSection);
  return compiled_.Get(raw, [&] {
    Compiled c;
    if (raw) {
      if (auto r = ParseSettings(*raw, &c.s); !r) {
        c.err = r.error();
        log::Printf("router: config section: {} (routing disabled until fixed)", r.error().message);
      }
    }
    c.res.reserve(c.s.rules.size());
    for (const Rule& rule : c.s.rules) {
      std::unique_ptr<re2::RE2> re;
      if (!rule.when.model.empty()) {
        if (auto compiled = CompilePattern(rule.when.model); compiled) re = std::move(*compiled);
      }
      // Pushed for every rule, with null for one that has no pattern or whose pattern does not
      // compile. Without the nulls, res[i] would no longer belong to rules[i].
      c.res.push_back(std::move(re));
    }
    // emplace does not overwrite, so of two aliases with the same name the first one counts.
    for (size_t i = 0; i < c.s.aliases.size(); ++i) c.alias_index.emplace(c.s.aliases[i].name, i);
    return c;
  });
}

// The path of a live request: evaluate without a trace, then save the pin. Commit has to come
// before the return, because it copies the route and the reason out of e.decision, which is moved
// away there.
pipeline::RouteChoice Router::Route(const ContextPtr& ctx, const pipeline::Request& req) {
  Evaluation e = Evaluate(ctx, req, {.want_trace = false});
  Commit(req.conversation_id, e);
  return pipeline::RouteChoice{std::move(e.decision), e.ok};
}

// What every rule of one evaluation is judged against.
struct Router::RulePass {
  // The members refer to what Evaluate holds, and e is the same Evaluation that runRules goes on
  // filling. A pass must therefore not outlive that call.
  const ContextPtr& ctx;
  const pipeline::Request& req;
  const config::Config& cfg;
  const Compiled& c;
  const Evaluation& e;  // facts, the pin, dry_run
  const bool pinned;
  const bool start;  // the conversation starts here (or every request is a start)
  const bool want_trace;
};

// What one rule made of the request: its trace entry and, when it decided, the route.
struct Router::Verdict {
  RuleTrace trace;
  bool decided = false;
  std::string_view source;  // when decided: "rule", "override", "auto" or "decision"
  pipeline::RouteDecision decision;
  bool mark = false;  // a decision rule ran past its context threshold: the pin remembers it

  // Keeps src as a view, so it must outlive the verdict; the callers pass string literals.
  void Decide(std::string_view src, std::string route, std::string reason) {
    decided = true;
    source = src;
    decision.route = std::move(route);
    decision.reason = std::move(reason);
  }
};

// Works from the strongest claim to the weakest: an alias ends the matter, then the pin is read,
// then the rules may override it, and Settle draws the conclusion. Saving a new or changed pin is
// left to Commit. req.config must be set, as it is dereferenced without a test.
Evaluation Router::Evaluate(const ContextPtr& ctx, const pipeline::Request& req,
                            const EvalOptions& opts) {
  const config::Config& cfg = *req.config;
  std::shared_ptr<const Compiled> c = SettingsFor(cfg);
  Evaluation e;
  e.facts = ExtractFacts(req);
  e.dry_run = opts.dry_run;
  if (c->err) e.notes.push_back("router section is invalid: " + c->err->message);
  // Returns before Settle, where sticky_action is set, so an aliased request neither uses nor asks
  // for a pin.
  if (applyAlias(cfg, *c, e)) return e;
  readPin(cfg, c->s, opts.ignore_pin, e);

  const bool pinned = e.sticky.has_value();
  // With stickiness on, a conversation without a pin counts as starting, however long it is. With
  // it off no pin can tell, so only a request with at most one message counts: an unpinned one
  // with five messages is no start.
  const RulePass pass{ctx,
                      req,
                      cfg,
                      *c,
                      e,
                      pinned,
                      !pinned && (c->s.sticky || e.facts.messages <= 1),
                      opts.want_trace};
  const bool decided = runRules(pass, e);
  internal::Settle(c->s, decided, e);
  return e;
}

// True means the model name is an alias and the evaluation is over, even if its route is missing
// or speaks another protocol. Such a request gets decision.error instead of ok, so the rules do
// not send it somewhere the alias never pointed.
bool Router::applyAlias(const config::Config& cfg, const Compiled& c, Evaluation& e) {
  const Facts& f = e.facts;
  if (f.model.empty()) return false;
  auto it = c.alias_index.find(f.model);
  if (it == c.alias_index.end()) return false;
  const Alias& a = c.s.aliases[it->second];
  e.source = "alias";
  e.decision.alias = a.name;
  const config::Route* rt = cfg.FindRoute(a.route);
  if (!rt) {
    e.decision.error = fmt::format("model alias {} points at route {}, which does not exist",
                                   q(a.name), q(a.route));
    e.decision.reason = "alias '" + a.name + "': route missing";
  } else if (!rt->Speaks(f.protocol)) {
    e.decision.error = fmt::format("model alias {}: {}", q(a.name),
                                   pipeline::CrossProtocolError(a.route, f.protocol));
    e.decision.reason = "alias '" + a.name + "': route speaks another protocol";
  } else {
    e.ok = true;
    e.decision.route = a.route;
    e.decision.model = a.model;
    e.decision.reason = fmt::format("alias '{}' → route '{}'", a.name, a.route);
    if (!a.model.empty()) e.decision.reason += fmt::format(", model '{}'", a.model);
  }
  return true;
}

// Puts the pin into e.sticky if this request can use it. Left empty, the rules run as for a
// conversation without a pin.
void Router::readPin(const config::Config& cfg, const Settings& s, bool ignore_pin, Evaluation& e) {
  const Facts& f = e.facts;
  const std::string& conv = f.conversation_id;
  if (!s.sticky || conv.empty()) return;
  if (f.background && s.background_bypass) {
    e.notes.push_back("background request: bypasses stickiness");
    return;
  }
  if (ignore_pin) return;
  std::optional<Assignment> pin = sticky_.Get(conv, internal::TTLNanos(s.ttl_hours));
  // A pin with an empty route passes untouched: it records that the conversation began on the
  // active route, and Settle deals with it.
  if (pin && !pin->route.empty()) {
    const config::Route* rt = cfg.FindRoute(pin->route);
    if (!rt) {
      e.notes.push_back(
          fmt::format("sticky route {} no longer exists; re-evaluating", q(pin->route)));
      // The stored pin is deleted only when its route is gone. On the protocol mismatch below,
      // just the copy held for this request is dropped.
      sticky_.Delete(conv);
      pin.reset();
    } else if (!rt->Speaks(f.protocol)) {
      e.notes.push_back(fmt::format("sticky route {} does not speak {}; ignoring the pin",
                                    q(pin->route), f.protocol));
      pin.reset();
    }
  }
  e.sticky = std::move(pin);
}

// The first rule that decides wins, and none after it is judged, so no further selector call is
// made. With a trace the loop still runs on to list the rest as not_reached or disabled; without
// one it stops.
bool Router::runRules(const RulePass& pass, Evaluation& e) {
  const std::vector<Rule>& rules = pass.c.s.rules;
  bool decided = false;
  if (pass.want_trace) e.trace.reserve(rules.size());
  for (size_t i = 0; i < rules.size(); ++i) {
    if (decided && !pass.want_trace) break;
    const Rule& rule = rules[i];
    Verdict v;
    if (pass.want_trace) {
      v.trace.index = static_cast<int64_t>(i);
      v.trace.name = rule.name;
      v.trace.kind = std::string(rule.NormalizedKind());
      v.trace.route = rule.route;
    }
    if (!rule.enabled) {
      v.trace.result = "disabled";
    } else if (decided) {
      v.trace.result = "not_reached";
    } else {
      const re2::RE2* re = i < pass.c.res.size() ? pass.c.res[i].get() : nullptr;
      v = judgeRule(pass, rule, re, std::move(v.trace));
    }
    // Collected even if the rule did not decide. The selector was asked, and the pin has to
    // remember that, or the rule would ask again on later requests.
    if (v.mark) e.marks.push_back(rule.name);
    if (v.decided) {
      decided = true;
      e.rule = rule.name;
      e.source = v.source;
      e.decision = std::move(v.decision);
    }
    if (pass.want_trace) e.trace.push_back(std::move(v.trace));
  }
  return decided;
}

// Decision rules branch off first because they have their own test for running on a pinned
// conversation. For the other kinds a pin blocks the rule unless it has override_sticky.
Router::Verdict Router::judgeRule(const RulePass& pass, const Rule& rule, const re2::RE2* re,
                                  RuleTrace t) {
  std::string_view kind = rule.NormalizedKind();
  if (kind == "decision") return judgeDecision(pass, rule, re, std::move(t));
  Verdict v{std::move(t)};
  if (pass.pinned && !rule.override_sticky) {
    v.trace.result = "skipped";
    v.trace.reason = "conversation is pinned and this rule does not override stickiness";
  } else if (!MatchRule(re, pass.e.facts, rule.when, pass.want_trace ? &v.trace.checks : nullptr)) {
    v.trace.result = "no_match";
    if (pass.want_trace) v.trace.reason = firstFailure(v.trace.checks);
  } else if (kind == "auto") {
    judgeAuto(pass, rule, v);
  } else {
    judgeMatch(pass, rule, re, v);
  }
  return v;
}

// The selector is called only after the two cheap tests. A pinned conversation is never at its
// start, so override_sticky does not make an auto rule run there. When the call fails, v stays
// undecided and the next rule has its turn.
void Router::judgeAuto(const RulePass& pass, const Rule& rule, Verdict& v) {
  const Facts& f = pass.e.facts;
  RuleTrace& t = v.trace;
  if (f.background) {
    t.result = "skipped";
    t.reason = "auto rule does not run for background requests";
  } else if (!pass.start) {
    t.result = "skipped";
    t.reason = "auto rule only runs at conversation start";
  } else if (auto choice = Auto(pass.ctx, f, pass.cfg, pass.c.s, rule); !choice) {
    t.result = "fallback";
    t.reason = choice.error().message;
  } else {
    t.result = "matched";
    t.route = choice->route;
    t.reason = choice->reason;
    v.Decide("auto", choice->route,
             fmt::format("auto rule '{}' chose '{}' {}", rule.name, choice->route, choice->reason));
  }
}

// Runs after the rule's conditions have matched. A route that is missing or speaks another
// protocol leaves v undecided, so the later rules are still tried.
void Router::judgeMatch(const RulePass& pass, const Rule& rule, const re2::RE2* re, Verdict& v) {
  const Facts& f = pass.e.facts;
  RuleTrace& t = v.trace;
  const config::Route* rt = pass.cfg.FindRoute(rule.route);
  if (!rt) {
    t.result = "error";
    t.reason = fmt::format("route {} does not exist", q(rule.route));
    return;
  }
  if (!rt->Speaks(f.protocol)) {
    t.result = "skipped";
    t.reason = fmt::format("route {} speaks {}, not {} (no translation between protocols)",
                           q(rule.route), ProtocolsText(*rt), f.protocol);
    return;
  }
  // Without a trace the first match collected no checks. Matching again here costs the extra work
  // only for the one rule that is about to decide.
  if (!pass.want_trace) MatchRule(re, f, rule.when, &t.checks);  // the texts for the reason
  std::string passed = Passed(t.checks);
  t.result = "matched";
  t.reason = passed;
  if (pass.pinned) {
    v.Decide("override", rule.route,
             fmt::format("rule '{}' overrode sticky route: {}", rule.name, passed));
  } else {
    v.Decide("rule", rule.route, fmt::format("rule '{}' matched: {}", rule.name, passed));
  }
}

Router::Verdict Router::judgeDecision(const RulePass& pass, const Rule& rule, const re2::RE2* re,
                                      RuleTrace trace) {
  const Facts& f = pass.e.facts;
  Verdict v{std::move(trace)};
  RuleTrace& t = v.trace;
  std::string_view mode = rule.EvaluateMode();
  // The limit itself is not past: with context_over_tokens at 50000, a context of 50000 tokens is
  // not over and 50001 is.
  const bool past = mode == "when_context_over" && f.context_tokens > rule.context_over_tokens;
  // At the start of a conversation every mode runs. Later on, every_request always goes ahead and
  // when_context_over does so once past its limit, if the pin does not list the rule yet; the rest
  // are skipped with the reason that applies.
  if (!pass.start && mode != "every_request") {
    const bool already = pass.pinned && pass.e.sticky->Redecided(rule.name);
    if (!past || already) {
      t.result = "skipped";
      if (past && already) {
        t.reason = fmt::format("already re-decided once past {} tokens", rule.context_over_tokens);
      } else if (mode == "when_context_over") {
        t.reason =
            fmt::format("context ~{} ≤ {} tokens: re-decides once the conversation grows past it",
                        f.context_tokens, rule.context_over_tokens);
      } else if (pass.pinned) {
        t.reason = "conversation is pinned; this decision rule runs at conversation start";
      } else {
        t.reason = "this decision rule runs at conversation start";
      }
      return v;
    }
  }
  if (!MatchRule(re, f, rule.when, pass.want_trace ? &t.checks : nullptr)) {
    t.result = "no_match";
    if (pass.want_trace) t.reason = firstFailure(t.checks);
    return v;
  }
  if (f.background) {
    t.result = "skipped";
    t.reason = "decision rules do not run for background requests";
    return v;
  }
  // The last test before the selector is called, so no time is spent on an answer that could not
  // lead to a usable route.
  if (!internal::DecisionSpeaks(pass.c.s, pass.cfg, rule, f.protocol)) {
    t.result = "skipped";
    t.reason = fmt::format(
        "none of this rule's targets speaks {} (no translation between protocols)", f.protocol);
    return v;
  }
  DecisionTrace dt = Decide(pass.ctx, pass.req, f, pass.e.dry_run, pass.cfg, pass.c.s, rule);
  // Set whatever the outcome, and at the start as well: a conversation that begins past the limit
  // is marked at once and not asked a second time by this mode once it is pinned.
  v.mark = past;
  if (dt.outcome == "fall_through") {
    t.result = "fallback";
    t.reason = dt.summary;
  } else {
    t.result = dt.outcome == "else" ? "else" : "matched";
    t.route = dt.route;
    t.reason = dt.summary;
    v.Decide("decision", dt.route,
             pass.pinned ? fmt::format("decision rule '{}' re-decided: {}", rule.name, dt.summary)
                         : fmt::format("decision rule '{}': {}", rule.name, dt.summary));
    v.decision.model = dt.upstream_model;
  }
  // Moves dt away, so it has to stay after the last read of its fields.
  t.decision = std::make_shared<const DecisionTrace>(std::move(dt));
  return v;
}

// Turns the result of the rules into the final decision and the pin action that Commit carries
// out. A background request may use a pin that was read for it, but it never creates or replaces
// one.
void internal::Settle(const Settings& s, bool decided, Evaluation& e) {
  const Facts& f = e.facts;
  const bool pinned = e.sticky.has_value();
  const bool may_pin = s.sticky && !f.conversation_id.empty() && !f.background;
  if (decided) {
    e.ok = true;
    if (may_pin) e.sticky_action = pinned ? "replace" : "create";
  } else if (pinned) {
    const Assignment& pin = *e.sticky;
    e.source = "sticky";
    e.sticky_action = "use";
    e.rule = pin.rule;
    if (!pin.route.empty()) {
      e.ok = true;
      e.decision.route = pin.route;
      e.decision.model = pin.model;
      e.decision.reason =
          pin.model.empty()
              ? fmt::format("sticky: conversation started on '{}'", pin.route)
              : fmt::format("sticky: conversation started on '{}:{}'", pin.route, pin.model);
      if (!pin.rule.empty()) e.decision.reason += fmt::format(" (rule '{}')", pin.rule);
    } else {
      // A pin without a route gives the decision no route and does not set ok, which keeps the
      // conversation on the active route.
      e.decision.reason = "sticky: conversation started on the active route (no rule matched)";
    }
  } else {
    e.decision.reason = "no rule matched: active route";
    // Finding no match is pinned too. Later requests then count as pinned, and rules meant for the
    // start of a conversation do not run again.
    if (may_pin) e.sticky_action = "create";
  }
}

// Stores what Settle decided. Actions other than use, create and replace, and requests without a
// conversation id, leave the pins alone.
void Router::Commit(const std::string& conversation_id, const Evaluation& e) {
  if (conversation_id.empty()) return;
  if (e.sticky_action == "use") {
    sticky_.Touch(conversation_id);
    // Reached when a decision rule ran past its limit but fell through: the route stays and only
    // the mark is added.
    if (!e.marks.empty()) sticky_.Mark(conversation_id, e.marks);
    return;
  }
  if (e.sticky_action != "create" && e.sticky_action != "replace") return;
  Assignment a;
  a.conversation_id = conversation_id;
  a.rule = e.rule;
  a.reason = e.decision.reason;
  // Without ok the pin is saved with an empty route, which Settle later reads as the active route.
  if (e.ok) {
    a.route = e.decision.route;
    a.model = e.decision.model;
  }
  // A replaced pin keeps its creation time and its list of marks. Without the list, a
  // when_context_over rule that had its turn could run again after another rule replaced the pin.
  if (e.sticky) {
    a.created = e.sticky->created;
    a.redecided = e.sticky->redecided;
  }
  for (const auto& m : e.marks) {
    if (!a.Redecided(m)) a.redecided.push_back(m);
  }
  sticky_.Put(e.sticky_action == "replace", std::move(a));
}

// Lists the aliases as models. One whose route is missing is left out, since applyAlias would
// answer a request for it with an error.
std::vector<pipeline::Model> Router::Models(const config::Config& cfg) const {
  std::shared_ptr<const Compiled> c = SettingsFor(cfg);
  std::vector<pipeline::Model> out;
  for (const Alias& a : c->s.aliases) {
    const config::Route* rt = cfg.FindRoute(a.route);
    if (!rt) continue;
    std::vector<std::string> protocols(rt->Protocols().begin(), rt->Protocols().end());
    out.push_back(pipeline::Model{a.name, a.route, a.model, a.description, std::move(protocols)});
  }
  return out;
}

std::vector<std::pair<std::string, Time>> Router::StorageConversations() const {
  std::vector<std::pair<std::string, Time>> out;
  // Reports when a conversation was last seen, not when it was created, so a long one that is
  // still in use does not look old.
  for (const Assignment& a : sticky_.All()) out.emplace_back(a.conversation_id, a.last_seen);
  return out;
}

size_t Router::ExpireConversations(const std::vector<std::string>& ids, Time cutoff) {
  return sticky_.Expire(ids, cutoff);
}

// ---- JSON of an evaluation ----

void WriteEvaluationMembers(json::Writer& w, const Evaluation& e) {
  // Writes members only and opens no object: the caller has to begin and end it, and may add
  // members of its own.
  w.Key("decision");
  pipeline::WriteRouteDecision(w, e.decision);
  w.Key("ok");
  w.Bool(e.ok);
  w.Key("source");
  w.String(e.source);
  w.Key("sticky_action");
  w.String(e.sticky_action);
  if (e.sticky) {
    w.Key("sticky");
    WriteAssignment(w, *e.sticky);
  }
  w.Key("facts");
  WriteFacts(w, e.facts);
  w.Key("trace");
  // The array is written even when no trace was wanted; it is then empty.
  w.BeginArray();
  for (const RuleTrace& t : e.trace) {
    w.BeginObject();
    w.Key("index");
    w.Int(t.index);
    w.Key("name");
    w.String(t.name);
    w.Key("kind");
    w.String(t.kind);
    if (!t.route.empty()) {
      w.Key("route");
      w.String(t.route);
    }
    w.Key("result");
    w.String(t.result);
    if (!t.reason.empty()) {
      w.Key("reason");
      w.String(t.reason);
    }
    if (!t.checks.empty()) {
      w.Key("checks");
      w.BeginArray();
      for (const Check& c : t.checks) WriteCheck(w, c);
      w.EndArray();
    }
    // Present only for decision rules that got as far as Decide; skipped or unmatched ones have
    // just a result and a reason.
    if (t.decision) {
      w.Key("decision");
      WriteDecisionTrace(w, *t.decision);
    }
    w.EndObject();
  }
  w.EndArray();
  if (!e.notes.empty()) {
    w.Key("notes");
    w.BeginArray();
    for (const auto& n : e.notes) w.String(n);
    w.EndArray();
  }
  if (e.dry_run) {
    w.Key("dry_run");
    w.Bool(true);
  }
}

}  // namespace zuvo::router
