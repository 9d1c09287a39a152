// Decision and auto rules: what the selector model is shown, the call, reading the answer, the
// branch it passes and the route it resolves to. Nothing here fails the client's request.
#include <fmt/format.h>

#include <cmath>
#include <set>

#include "base/text.h"
#include "clients/clients.h"
#include "decisions/settings.h"
#include "prune/goal.h"
#include "router/internal.h"
#include "router/router.h"
#include "selector/selector.h"

namespace zuvo::router {
namespace {

using Ms = std::chrono::milliseconds;

// Applies when a rule leaves timeout_ms at 0 or below. Auto rules have their own, shorter default
// on the next line.
constexpr int64_t kDecisionTimeoutMs = 2000;
constexpr int64_t kAutoTimeoutMs = 1500;
// Limits handed to internal::Cut before a text goes into the selector's question, so that a long
// conversation, tool call or header cannot make the question grow without bound.
constexpr size_t kUserTextChars = 2000;
constexpr size_t kGoalChars = 4000;
constexpr size_t kToolCallChars = 2000;
constexpr size_t kHeaderChars = 200;
constexpr size_t kLabelChars = 30;
constexpr std::string_view kAutoInstructions =
    "Which of these models should handle the user's request? Choose the option whose description "
    "best matches the request.";

std::string q(std::string_view s) { return text::Quote(s); }

// Gives a complete quoted JSON string that can be spliced into raw JSON, which is what the values
// of State have to be.
std::string jsonString(std::string_view s) {
  std::string out;
  json::AppendQuoted(&out, s, true);
  return out;
}

// Since std::map iterates in key order, equal criteria give the same text whatever order they were
// configured in.
std::string criteriaJSON(const std::map<std::string, std::string>& m) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
  return out;
}

// The order of the labels carries meaning, because a score is an index into this array: with the
// legend [low, mid, high], readAnswer takes index 2 as high.
std::string legendJSON(const std::vector<std::string>& v) {
  std::string out;
  json::Writer w(&out);
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
  return out;
}

// Both ends come from the monotonic clock, so a change of the wall clock does not distort the
// time. The cast drops the fraction: 1.9 ms counts as 1.
int64_t elapsedMs(const Clock& clock, Clock::MonotonicTime start) {
  return std::chrono::duration_cast<Ms>(clock.Monotonic() - start).count();
}

// The state of a decision call as members of raw JSON, kept in key order.
using State = std::map<std::string, std::string>;

// Only the keys are quoted here. The values go out as they stand, so each must already be valid
// JSON: has_tools with the text true becomes a JSON boolean, not a string. An empty state gives
// {}.
std::string stateJSON(const State& st) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : st) {
    if (!first) out += ",";
    first = false;
    out += jsonString(k) + ":" + v;
  }
  return out + "}";
}

// Fills st with the facts the rule names, or with the default facts when it names none; a name
// without a case below is passed over. It fails when a user text was asked for and none was found,
// but st then still holds the other facts, which ask records in the trace.
Result<void> decisionState(const pipeline::Request& req, const Facts& f, const Rule& rule,
                           State& st) {
  std::vector<std::string> names;
  if (rule.inputs && !rule.inputs->facts.empty()) {
    names = rule.inputs->facts;
  } else {
    names.assign(internal::kDefaultFacts.begin(), internal::kDefaultFacts.end());
  }
  // A failed read is remembered rather than returned at once, because the prompt or another fact
  // may still supply a text. It only shapes the error message at the end, if no text turned up at
  // all.
  std::optional<Error> goal_err;
  // Reads the parsed document when the request has one and the raw body otherwise. On failure it
  // gives an empty GoalText, so the callers below only have to test for empty text.
  auto goal = [&](int64_t turns) -> prune::GoalText {
    auto g = req.doc ? prune::ConversationGoal(f.protocol, req.doc, turns)
                     : prune::ConversationGoal(f.protocol, req.body, turns);
    if (!g) {
      goal_err = g.error();
      return {};
    }
    return *g;
  };
  // Only latest_user_text and goal touch these two flags. A rule that asks for neither can be
  // judged on the remaining facts, with no user text.
  bool wants_text = false, got_text = false;
  for (const std::string& n : names) {
    if (n == "latest_user_text") {
      wants_text = true;
      std::string t = goal(1).goal;
      // The prompt from the facts steps in when the conversation has no goal text or could not be
      // read, so such a request can still be judged.
      if (t.empty()) t = f.prompt;
      std::string_view trimmed = text::TrimSpace(t);
      if (!trimmed.empty()) {
        st["user_message"] = jsonString(internal::Cut(trimmed, kUserTextChars));
        got_text = true;
      }
    } else if (n == "goal") {
      wants_text = true;
      // A goal_turns of 0 or less counts as not set and gives 3 turns.
      int64_t turns = rule.inputs && rule.inputs->goal_turns > 0 ? rule.inputs->goal_turns : 3;
      std::string g = goal(turns).goal;
      if (!text::TrimSpace(g).empty()) {
        st["conversation_goal"] = jsonString(internal::Cut(g, kGoalChars));
        got_text = true;
      }
    } else if (n == "recent_tool_calls") {
      // Tool calls do not count as user text: when there are none the member is left out, and that
      // alone does not fail the rule.
      std::string r = goal(1).recent;
      if (!r.empty()) st["recent_tool_calls"] = jsonString(internal::Cut(r, kToolCallChars));
    } else if (n == "context_tokens") {
      st["context_tokens"] = std::to_string(f.context_tokens);
    } else if (n == "has_tools") {
      st["has_tools"] = f.tools > 0 ? "true" : "false";
    } else if (n == "has_images") {
      st["has_images"] = f.has_images ? "true" : "false";
    } else if (n == "client") {
      store::Client c = clients::Detect(req.headers);
      std::string kind = c.kind;
      // The kind that came with the request is used only when the headers give no kind or
      // "unknown". The id stays the detected one.
      if ((kind.empty() || kind == "unknown") && !req.client_kind.empty()) kind = req.client_kind;
      st["client"] = "{\"id\":" + jsonString(c.id) + ",\"kind\":" + jsonString(kind) + "}";
    } else if (n == "protocol") {
      st["protocol"] = jsonString(f.protocol);
    } else if (n == "model_requested") {
      st["model_requested"] = jsonString(f.model);
    }
  }
  if (rule.inputs && !rule.inputs->headers.empty()) {
    State hs;
    for (const std::string& h : rule.inputs->headers) {
      if (internal::IsCredentialHeader(h)) continue;
      std::optional<std::string> v = HeaderValue(req.headers, text::TrimSpace(h));
      if (!v) continue;
      // The lower-case name makes two spellings of one header share an entry, so listing X-Team
      // and x-team sends it once.
      hs[text::ToLower(text::TrimSpace(h))] = jsonString(internal::Cut(*v, kHeaderChars));
    }
    if (!hs.empty()) st["headers"] = stateJSON(hs);
  }
  // Judged after all facts are gathered, because one text is enough: with latest_user_text empty
  // but a goal found, the rule goes ahead.
  if (wants_text && !got_text) {
    if (goal_err) {
      return Failf(Code::kInvalid, "could not read the user's text: {}", goal_err->message);
    }
    return Fail(Code::kInvalid, "no user text to judge");
  }
  return {};
}

// Says whether the answer in the trace meets one branch's condition. A value missing on either
// side, an operator not listed for the type and an unknown type all count as no match, so a
// half-filled condition does not catch requests.
bool branchMatches(std::string_view type, const DecisionTrace& t, const BranchWhen& w) {
  if (type == "score") {
    if (!t.index) return false;
    // Score branches compare the rounded index, not the raw score: with three labels, a score of
    // 1.7 has index 2 and meets "==" with 2.
    double i = static_cast<double>(*t.index);
    if (w.op == "<=") return w.value && i <= *w.value;
    if (w.op == "==") return w.value && i == *w.value;
    if (w.op == ">=") return w.value && i >= *w.value;
    // Both ends belong to the range: between 1 and 3 accepts the indexes 1, 2 and 3.
    if (w.op == "between") return w.min && w.max && *w.min <= i && i <= *w.max;
    return false;
  }
  if (type == "choice") {
    // A non-empty equals settles the matter, and the list in "in" is then not looked at.
    if (!w.equals.empty()) return t.choice == w.equals;
    for (const auto& l : w.in) {
      if (t.choice == l) return true;
    }
    return false;
  }
  if (type == "noul") {
    // The two operators complement each other: of two branches at 0.5, one with "<" and one with
    // ">=", exactly one matches, and 0.5 itself goes to ">=".
    if (!t.noul || !w.value) return false;
    if (w.op == "<") return *t.noul < *w.value;
    if (w.op == ">=") return *t.noul >= *w.value;
    return false;
  }
  return false;
}

struct Resolved {
  std::string route, model;
};

// Turns a target into a route that exists and speaks the client's protocol, or says why it cannot.
// The model is passed on without a check.
Result<Resolved> resolveTarget(const Settings& s, const config::Config& cfg, const Target& t,
                               std::string_view protocol) {
  Resolved r{t.route, t.model};
  if (!t.alias.empty()) {
    const Alias* a = internal::FindAlias(s, t.alias);
    if (!a) return Failf(Code::kInvalid, "alias {} does not exist", q(t.alias));
    // The alias replaces the target's route and its model together, so a model set next to an
    // alias has no effect.
    r = Resolved{a->route, a->model};
  }
  const config::Route* rt = cfg.FindRoute(r.route);
  if (!rt) return Failf(Code::kInvalid, "route {} does not exist", q(r.route));
  // An empty protocol counts as Anthropic Messages, just as in DecisionSpeaks and Auto. If these
  // differed, a rule could pass the early check and then have its target refused here.
  std::string_view p = protocol.empty() ? config::kProtocolAnthropicMessages : protocol;
  if (!rt->Speaks(p)) {
    return Failf(Code::kInvalid, "route {} speaks {}, not {} (no translation between protocols)",
                 q(r.route), ProtocolsText(*rt), protocol);
  }
  return r;
}

// The short form of a legend label: up to its first ':', '—', '-' or '(' (unless that is the
// first character), trimmed, at most 30 characters.
std::string firstWords(std::string_view s) {
  // "Hard: touches several files" becomes "Hard". The walk goes rune by rune because '—' takes
  // several bytes in UTF-8 and cannot be found by comparing single chars.
  size_t pos = 0;
  while (pos < s.size()) {
    text::DecodedRune d = text::DecodeRune(s, pos);
    if (pos > 0 && (d.rune == ':' || d.rune == U'—' || d.rune == '-' || d.rune == '(')) {
      s = s.substr(0, pos);
      break;
    }
    // Moves at least one byte forward, so a rune reported with width 0 cannot keep the loop going
    // forever.
    pos += std::max<size_t>(1, d.width);
  }
  return internal::Cut(text::TrimSpace(s), kLabelChars);
}

bool timedOut(const ContextPtr& derived) { return derived->Done(); }

// The selector's answer to `question` into the trace; fails with what is wrong with it.
Result<void> readAnswer(const DecisionQuestion& question, const selector::Answer& a,
                        DecisionTrace& t) {
  // Relies on the check at the start of ask: a score question has a non-empty legend and a choice
  // question has choices, so both are dereferenced below without a test.
  const auto& crit = question.criteria;
  if (question.type == "score") {
    if (!a.score) return Fail(Code::kInvalid, "the backend returned no score");
    const auto& legend = *crit->legend;
    double rounded = std::round(*a.score);
    int64_t last = static_cast<int64_t>(legend.size()) - 1;
    // Clamps to the legend while the value is still a double, so a huge score cannot overflow the
    // integer. With four labels last is 3: a score of 1.6 gives index 2, 7.2 gives 3 and -4 gives
    // 0.
    int64_t idx = rounded >= static_cast<double>(last) ? last
                  : rounded <= 0                       ? 0
                                                       : static_cast<int64_t>(rounded);
    t.score = a.score;
    t.index = idx;
    t.answer = std::to_string(idx);
    t.label = legend[static_cast<size_t>(idx)];
    t.max_index = last;
    t.confidence = a.confidence;
    // Without a confidence from the backend, the probability of the chosen index takes its place.
    // The probabilities are looked up by the index as text, such as "2", which is what t.answer
    // holds.
    if (!t.confidence) {
      if (auto it = a.probabilities.find(t.answer); it != a.probabilities.end()) {
        t.confidence = it->second;
      }
    }
  } else if (question.type == "choice") {
    if (a.choice.empty()) return Fail(Code::kInvalid, "the backend returned no choice");
    // The choice and its confidence are stored before the label is checked, so the trace of a
    // refused answer still shows what the backend said.
    t.choice = a.choice;
    t.answer = a.choice;
    t.confidence = a.confidence;
    if (!crit->choices->count(a.choice)) {
      return Failf(Code::kInvalid, "the backend chose unknown label {}", q(a.choice));
    }
  } else if (question.type == "noul") {
    if (!a.noul) return Fail(Code::kInvalid, "the backend returned no noul");
    double p = *a.noul;
    t.noul = p;
    // Takes the larger of p and 1 - p: 0.2 gives 0.8, while 0.5 gives 0.5, the lowest value
    // possible. A min_confidence up to 0.5 therefore rejects no answer of this type.
    t.confidence = std::max(p, 1 - p);
    t.answer = fmt::format("{:.2f}", p);
  }
  return {};
}

// A rule's min_confidence against the answer's; fails with the shortfall.
Result<void> checkConfidence(const Rule& rule, const DecisionTrace& t) {
  // A minimum of 0 or less turns the check off, and an answer without any confidence then passes
  // too.
  if (rule.min_confidence <= 0) return {};
  if (!t.confidence) {
    return Failf(Code::kInvalid, "the backend gave no confidence (min_confidence {:.2f})",
                 rule.min_confidence);
  }
  // An answer exactly at the minimum passes.
  if (*t.confidence < rule.min_confidence) {
    return Failf(Code::kInvalid, "confidence {:.2f} < min_confidence {:.2f}", *t.confidence,
                 rule.min_confidence);
  }
  return {};
}

// The chosen target as a route and model; a target that cannot serve the request gives way to
// the else target, and without a usable one the rule falls through.
void resolveOutcome(const Settings& s, const config::Config& cfg, const Rule& rule,
                    std::string_view protocol, DecisionTrace& t) {
  // Without a target, ChooseOutcome has already settled on falling through and there is nothing to
  // look up.
  if (!t.target) return;
  // Has to be the same test as in ChooseOutcome. An else that says next_rule is a wish to fall
  // through, not a target to look up.
  const bool usable_else = rule.else_ && !rule.else_->next_rule && !rule.else_->empty();
  auto addError = [&t](const std::string& msg) {
    // Appends instead of replacing: when ask failed and the else route is missing as well, the
    // trace shows both reasons, joined by "; ".
    t.error = t.error.empty() ? msg : t.error + "; " + msg;
  };
  auto r = resolveTarget(s, cfg, *t.target, protocol);
  if (!r) {
    addError(r.error().message);
    // Only a failed branch may turn to the else target. If the outcome is "else" already, looking
    // up the same target again would fail the same way.
    if (t.outcome == "branch" && usable_else) {
      t.outcome = "else";
      t.target = *rule.else_;
      r = resolveTarget(s, cfg, *t.target, protocol);
      if (!r) addError(r.error().message);
    }
  }
  if (!r) {
    // The outcome and the target have to change together: judgeDecision goes by the outcome, while
    // Summarize and the JSON look at the target too.
    t.outcome = "fall_through";
    t.target.reset();
  } else {
    t.route = r->route;
    t.upstream_model = r->model;
  }
}

}  // namespace

// Lets judgeDecision skip a rule before a selector call is spent on it. One target with an
// existing route that speaks the protocol is enough, so true does not mean that the branch chosen
// later can serve the request; resolveOutcome checks that one by itself.
bool internal::DecisionSpeaks(const Settings& s, const config::Config& cfg, const Rule& rule,
                              std::string_view protocol) {
  std::string_view p = protocol.empty() ? config::kProtocolAnthropicMessages : protocol;
  auto counts = [&](const Target& t) {
    std::string route;
    if (!t.alias.empty()) {
      const Alias* a = FindAlias(s, t.alias);
      if (!a) return false;
      route = a->route;
    } else {
      route = t.route;
    }
    // A target that names no route can serve nothing and does not count.
    if (route.empty()) return false;
    const config::Route* rt = cfg.FindRoute(route);
    return rt && rt->Speaks(p);
  };
  for (const Branch& b : rule.branches) {
    if (counts(b.then)) return true;
  }
  return rule.else_ && !rule.else_->empty() && counts(*rule.else_);
}

// Tries the branches in order and takes the first match, so overlapping conditions depend on their
// order: with ">= 1" listed before ">= 2", index 2 takes the first. An error from ask, such as a
// timeout or too little confidence, bypasses the branches and leaves the else target or the next
// rule.
void internal::ChooseOutcome(const Rule& rule, DecisionTrace& t) {
  if (t.error.empty()) {
    for (size_t i = 0; i < rule.branches.size(); ++i) {
      if (branchMatches(t.question_type, t, rule.branches[i].when)) {
        t.branch = static_cast<int64_t>(i);
        break;
      }
    }
  }
  const bool usable_else = rule.else_ && !rule.else_->next_rule && !rule.else_->empty();
  // Branch 0 is a real branch, so this needs the -1 that Decide puts into the trace beforehand.
  if (t.branch >= 0 && t.error.empty()) {
    t.outcome = "branch";
    t.target = rule.branches[static_cast<size_t>(t.branch)].then;
    t.branch_label = rule.branches[static_cast<size_t>(t.branch)].label;
  } else if (usable_else) {
    t.outcome = "else";
    t.target = *rule.else_;
  } else {
    t.outcome = "fall_through";
  }
}

// Builds the one-line account that ends up in the reason of a route. A matched score reads like:
// score 2/3 'Hard' (conf 0.80, economy 240 ms) → target. It reads the final outcome, so it must
// run after resolveOutcome.
std::string DecisionTrace::Summarize() const {
  std::string head;
  if (question_type == "choice" && !choice.empty()) {
    head = fmt::format("choice '{}'", choice);
  } else if (question_type == "score" && index) {
    head = fmt::format("score {}/{}", *index, max_index);
    if (!label.empty()) head += fmt::format(" '{}'", firstWords(label));
  } else if (question_type == "noul" && noul) {
    head = fmt::format("noul {:.2f}", *noul);
  }
  std::string parts;
  if (confidence) parts = fmt::format("conf {:.2f}, ", *confidence);
  parts += fmt::format("{} {} ms", backend, latency_ms);
  std::string out;
  if (!head.empty()) out = head + " (" + parts + ")";
  if (!error.empty()) {
    if (!out.empty()) out += ": ";
    out += error;
    // Without an answer in front, the backend and the time have not been printed yet and follow
    // the error: the backend returned no choice (economy 240 ms).
    if (head.empty()) out += fmt::format(" ({} {} ms)", backend, latency_ms);
  } else if (outcome != "branch" && !head.empty()) {
    out += ": no branch matched";
  }
  if (dry_run) out = "[dry run] " + out;
  if (outcome == "branch" && target) {
    out += " → " + target->String();
  } else if (outcome == "else" && target) {
    out += " → else " + target->String();
  } else {
    out += " → next rule";
  }
  return out;
}

// Runs one decision rule: ask, choose, resolve, summarise. The order is fixed, since each step
// reads what the one before left in t. A failed ask is kept in t.error rather than returned, so
// that the else target can still take the request.
DecisionTrace Router::Decide(const ContextPtr& ctx, const pipeline::Request& req, const Facts& f,
                             bool dry_run, const config::Config& cfg, const Settings& s,
                             const Rule& rule) const {
  DecisionTrace t;
  t.branch = -1;
  t.backend = rule.backend.empty() ? "economy" : rule.backend;
  t.min_confidence = rule.min_confidence;
  t.dry_run = dry_run;
  if (rule.question) t.question_type = rule.question->type;
  if (Result<void> asked = ask(ctx, req, f, dry_run, cfg, rule, t); !asked) {
    t.error = asked.error().message;
  }
  internal::ChooseOutcome(rule, t);
  resolveOutcome(s, cfg, rule, f.protocol, t);
  t.summary = t.Summarize();
  return t;
}

// Fills t as it goes, so an early return leaves in the trace what was known by then: first the
// state, then provider and model, then the latency, then the probabilities and the answer.
Result<void> Router::ask(const ContextPtr& ctx, const pipeline::Request& req, const Facts& f,
                         bool dry_run, const config::Config& cfg, const Rule& rule,
                         DecisionTrace& t) const {
  if (!rule.question) return Fail(Code::kInvalid, "the rule has no question");
  const DecisionQuestion& question = *rule.question;
  const auto& crit = question.criteria;
  // An empty legend would make the last index -1 in readAnswer, and a choice without labels leaves
  // nothing to choose from, so both end here before any call.
  if ((question.type == "choice" && (!crit || !crit->choices || crit->choices->empty())) ||
      (question.type == "score" && (!crit || !crit->legend || crit->legend->empty()))) {
    return Fail(Code::kInvalid, "the question has no criteria");
  }
  State st;
  auto state_ok = decisionState(req, f, rule, st);
  // Stored before the result is looked at, so a rule that fails for lack of user text still shows
  // its other facts.
  t.state = stateJSON(st);
  if (!state_ok) return Fail(state_ok.error());
  auto ep = decisions::SelectorFor(rule.backend, rule.backend_model, cfg);
  if (!ep) return Fail(ep.error());
  t.provider = ep->provider;
  t.model = ep->selector.model;
  int64_t allowed = rule.timeout_ms > 0 ? rule.timeout_ms : kDecisionTimeoutMs;
  auto [derived, cancel] = Context::WithTimeout(ctx ? ctx : Context::Background(), Ms(allowed));
  // Dry runs carry a source of their own, which keeps them apart from calls made for real routing.
  ContextPtr call_ctx = selector::WithSource(
      derived, std::string(dry_run ? selector::kSourceRouterDryRun : selector::kSourceRouter));
  auto client =
      selector::Client::NewNamed(ep->selector, rule.backend == "economy" ? "" : rule.backend,
                                 selector::ClientOptions{.http = http_, .clock = &clock_});
  selector::Question sq{question.type, question.instructions, std::nullopt};
  if (question.type == "score") sq.criteria = legendJSON(*crit->legend);
  if (question.type == "choice") sq.criteria = criteriaJSON(*crit->choices);
  // Parses the text already stored in the trace, so the trace shows what the selector was asked
  // about. If it does not parse, a default Value is sent instead.
  auto doc = json::Parse(t.state);
  auto start = clock_.Monotonic();
  auto res = client->Ask(call_ctx, doc ? doc->Root() : json::Value(), {{"decision", sq}});
  // Measured before the result is examined, so failed calls and timeouts report their latency too.
  t.latency_ms = elapsedMs(clock_, start);
  // Has to be read before cancel(): afterwards the context may be done because of the cancel
  // itself, and an ordinary failure would be reported as a timeout.
  bool done = timedOut(derived);
  cancel();
  if (!res) {
    // The deadline matters only when the call failed. An answer that did arrive is used even if
    // the time ran out at the same moment.
    if (done) return Fail(Code::kTimeout, "timed out after " + internal::DurationText(allowed));
    return Fail(res.error());
  }
  t.forward_ms = res->forward_ms;
  const selector::Answer* a = res->Find("decision");
  if (!a) return Fail(Code::kInvalid, "the backend returned no answer");
  t.probabilities = a->probabilities;
  ZUVO_TRY(readAnswer(question, *a, t));
  // Comes last, so a trace refused for low confidence still contains the full answer.
  return checkConfidence(rule, t);
}

// Asks the selector to match the prompt against the route descriptions and returns the route it
// names. There is no else target here: a failure goes back to judgeAuto, which records it and lets
// the next rules run.
Result<Router::AutoChoice> Router::Auto(const ContextPtr& ctx, const Facts& f,
                                        const config::Config& cfg, const Settings& s,
                                        const Rule& rule) const {
  std::vector<std::string> names = rule.candidates.empty() ? cfg.RouteNames() : rule.candidates;
  std::string_view p = f.protocol.empty() ? config::kProtocolAnthropicMessages : f.protocol;
  std::map<std::string, std::string> candidates;
  for (const std::string& n : names) {
    const config::Route* rt = cfg.FindRoute(n);
    // Unsuitable names drop out silently, and a name listed twice counts once because the map
    // ignores the repeat. The number in the error below can thus be smaller than the rule's list:
    // the candidates [a, a] give 1.
    if (!rt || !rt->Speaks(p)) continue;
    auto it = s.routes.find(n);
    if (it == s.routes.end() || it->second.description.empty()) continue;
    candidates.emplace(n, it->second.description);
  }
  if (candidates.size() < 2) {
    return Failf(Code::kInvalid, "needs at least two routes with a description (has {})",
                 candidates.size());
  }
  int64_t allowed = rule.timeout_ms > 0 ? rule.timeout_ms : kAutoTimeoutMs;
  if (f.prompt.empty()) return Fail(Code::kInvalid, "no user text to judge");
  selector::TextState state{{"user_request", internal::Cut(f.prompt, kUserTextChars)}};
  auto [derived, cancel] = Context::WithTimeout(ctx ? ctx : Context::Background(), Ms(allowed));
  ContextPtr call_ctx = selector::WithSource(derived, std::string(selector::kSourceRouter));
  auto client =
      selector::Client::New(cfg.selector, selector::ClientOptions{.http = http_, .clock = &clock_});
  selector::Question question{std::string(selector::kTypeChoice), std::string(kAutoInstructions),
                              criteriaJSON(candidates)};
  auto start = clock_.Monotonic();
  auto res = client->Ask(call_ctx, state, {{"route", question}});
  bool done = derived->Done();
  cancel();
  if (!res) {
    if (done) {
      return Failf(Code::kTimeout, "selector timed out after {}", internal::DurationText(allowed));
    }
    return Failf(res.error().code, "selector: {}", res.error().message);
  }
  const selector::Answer* a = res->Find("route");
  if (!a || a->choice.empty()) return Fail(Code::kInvalid, "selector returned no choice");
  // Only a key that was offered may become a route, so an invented name ends as an error here.
  if (!candidates.count(a->choice)) {
    std::string list;
    for (const auto& [k, v] : candidates) {
      if (!list.empty()) list += " ";
      list += k;
    }
    return Failf(Code::kInvalid, "selector chose unknown key {} (candidates: [{}])", q(a->choice),
                 list);
  }
  // -1 stands for a missing confidence. It lies below any minimum above 0, so with min_confidence
  // 0.6 such an answer is refused; with no minimum it passes and the reason gives only the time.
  double conf = a->confidence.value_or(-1);
  if (rule.min_confidence > 0 && conf < rule.min_confidence) {
    return Failf(Code::kInvalid, "selector chose {} with confidence {:.2f} < {:.2f}", q(a->choice),
                 conf, rule.min_confidence);
  }
  int64_t ms = elapsedMs(clock_, start);
  std::string reason =
      conf >= 0 ? fmt::format("(confidence {:.2f}, {}ms)", conf, ms) : fmt::format("in {}ms", ms);
  return AutoChoice{a->choice, reason};
}

// Leaves out empty strings and unset values, but writes question_type, backend, latency_ms,
// branch, outcome and summary in every case. A branch of -1 means that none matched.
void WriteDecisionTrace(json::Writer& w, const DecisionTrace& t) {
  auto str = [&w](std::string_view k, const std::string& v) {
    if (!v.empty()) {
      w.Key(k);
      w.String(v);
    }
  };
  auto optd = [&w](std::string_view k, const std::optional<double>& v) {
    if (v) {
      w.Key(k);
      w.Double(*v);
    }
  };
  w.BeginObject();
  w.Key("question_type");
  w.String(t.question_type);
  str("answer", t.answer);
  str("choice", t.choice);
  if (t.index) {
    w.Key("index");
    w.Int(*t.index);
  }
  // 0 is left out, which covers answers other than scores as well as a legend with a single label.
  if (t.max_index != 0) {
    w.Key("max_index");
    w.Int(t.max_index);
  }
  str("label", t.label);
  optd("score", t.score);
  optd("noul", t.noul);
  optd("confidence", t.confidence);
  if (t.min_confidence != 0) {
    w.Key("min_confidence");
    w.Double(t.min_confidence);
  }
  if (!t.probabilities.empty()) {
    w.Key("probabilities");
    w.BeginObject();
    for (const auto& [k, v] : t.probabilities) {
      w.Key(k);
      w.Double(v);
    }
    w.EndObject();
  }
  w.Key("backend");
  w.String(t.backend);
  str("provider", t.provider);
  str("model", t.model);
  w.Key("latency_ms");
  w.Int(t.latency_ms);
  optd("forward_ms", t.forward_ms);
  w.Key("branch");
  w.Int(t.branch);
  str("branch_label", t.branch_label);
  w.Key("outcome");
  w.String(t.outcome);
  if (t.target) {
    w.Key("target");
    WriteTarget(w, *t.target);
  }
  str("route", t.route);
  str("upstream_model", t.upstream_model);
  str("error", t.error);
  if (t.dry_run) {
    w.Key("dry_run");
    w.Bool(true);
  }
  // The state is JSON text already and goes out raw; written as a string it would be quoted a
  // second time.
  if (!t.state.empty() && t.state != "{}") {
    w.Key("state");
    w.Raw(t.state);
  }
  w.Key("summary");
  w.String(t.summary);
  w.EndObject();
}

}  // namespace zuvo::router
