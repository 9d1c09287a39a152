// The checks of the router section and of decision rules, run when either is written.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "base/text.h"
#include "decisions/settings.h"
#include "router/internal.h"
#include "router/router.h"

namespace zuvo::router {
namespace {

// Returns the bare error value, which converts to whatever Result type the calling check returns.
tl::unexpected<Error> invalid(std::string msg) { return Fail(Code::kInvalid, std::move(msg)); }

std::string q(std::string_view s) { return text::Quote(s); }

// Accepts whole numbers from 0 to n - 1. With n = 4, 3 passes while 2.5 and 4 fail. A missing
// value fails, and so does any value when n is 0, since the upper bound is then -1.
bool wholeIndex(const std::optional<double>& v, int64_t n) {
  return v && std::floor(*v) == *v && *v >= 0 && *v <= static_cast<double>(n - 1);
}

// Compares exactly, so case and spaces count. It is false when the question has no choices at all.
bool isLabel(const DecisionQuestion& question, std::string_view label) {
  return question.criteria && question.criteria->choices &&
         question.criteria->choices->count(std::string(label)) > 0;
}

// Each question type has its own condition fields, and fields of another type are refused rather
// than ignored. It relies on ValidateDecision having checked the question first.
Result<void> validateWhen(const DecisionQuestion& question, const BranchWhen& w) {
  const std::string& type = question.type;
  if (type == "noul") {
    if (!w.equals.empty() || !w.in.empty() || w.min || w.max) {
      return invalid("a noul branch uses op and value");
    }
    if (w.op != ">=" && w.op != "<") return invalid("a noul branch's op must be \">=\" or \"<\"");
    if (!w.value || *w.value < 0 || *w.value > 1) {
      return invalid("a noul branch's value must be a probability between 0 and 1");
    }
    return {};
  }
  if (type == "choice") {
    if (!w.op.empty() || w.value || w.min || w.max)
      return invalid("a choice branch uses equals or in");
    // The two sides are equal when both are empty or both are set, so this demands exactly one of
    // them.
    if (w.equals.empty() == w.in.empty()) {
      return invalid("a choice branch needs equals (one label) or in (a set of labels)");
    }
    if (!w.equals.empty() && !isLabel(question, w.equals)) {
      return invalid(fmt::format("label {} is not one of the question's criteria", q(w.equals)));
    }
    for (const auto& l : w.in) {
      if (!l.empty() && !isLabel(question, l)) {
        return invalid(fmt::format("label {} is not one of the question's criteria", q(l)));
      }
    }
    return {};
  }
  if (type == "score") {
    if (!w.equals.empty() || !w.in.empty()) {
      return invalid("a score branch uses op and value (or min and max)");
    }
    // A question that came through ValidateDecision has at least two legend entries; the 0 only
    // covers a call without a legend, where wholeIndex then refuses every value.
    int64_t n = question.criteria && question.criteria->legend
                    ? static_cast<int64_t>(question.criteria->legend->size())
                    : 0;
    if (w.op == "<=" || w.op == "==" || w.op == ">=") {
      if (!wholeIndex(w.value, n)) {
        return invalid(fmt::format("value must be a legend index from 0 to {}", n - 1));
      }
      return {};
    }
    if (w.op == "between") {
      // The two index checks come first, so min and max are known to be present when they are
      // compared. Equal bounds are allowed and select a single index.
      if (!wholeIndex(w.min, n) || !wholeIndex(w.max, n) || *w.min > *w.max) {
        return invalid(fmt::format("between needs min ≤ max, legend indexes from 0 to {}", n - 1));
      }
      return {};
    }
    return invalid("a score branch's op must be \">=\", \"<=\", \"==\" or \"between\"");
  }
  // Reached only for a type that is none of the three, which ValidateDecision has already refused.
  return {};
}

// A target that passed its own checks, kept for the protocol comparison at the end of
// ValidateDecision. The route name has its alias already resolved, and rt points into the
// configuration, so it must not outlive it.
struct Dest {
  std::string where;
  std::string route;
  const config::Route* rt;
};

// Checks one target and, if it names a real route, adds it to dests. The label and where parts
// only build the message, such as "rule "x": branch 2 (chat): unknown route "y"".
Result<void> checkTarget(const std::string& label, const std::string& where, const Target& t,
                         bool is_else, const Rule& rule, const Settings& s,
                         const config::Config& cfg, std::vector<Dest>& dests) {
  // An else may do without a destination, by passing to the next rule or by being empty. Both
  // return before dests is touched, so they take no part in the protocol comparison.
  if (is_else && (t.next_rule || (t.route.empty() && t.alias.empty()))) {
    if (t.next_rule && (!t.route.empty() || !t.alias.empty() || !t.model.empty())) {
      return invalid(label + ": else is either next_rule or a target, not both");
    }
    // Without this, a lone model in the else would be accepted and have no route to apply to.
    if (!t.model.empty()) return invalid(label + ": else has a model but no route");
    return {};
  }
  // An else with next_rule has already returned above, so only a branch can get here with the flag
  // set.
  if (t.next_rule)
    return invalid(fmt::format("{}: {}: next_rule is only valid as the else", label, where));
  if (!t.route.empty() && !t.alias.empty()) {
    return invalid(fmt::format("{}: {}: a target is a route or an alias, not both", label, where));
  }
  if (!t.alias.empty() && !t.model.empty()) {
    return invalid(fmt::format("{}: {}: an alias already names its model", label, where));
  }
  if (t.route.empty() && t.alias.empty()) {
    return invalid(fmt::format("{}: {} needs a route or an alias", label, where));
  }
  // From here an alias is treated as the route it stands for, so the route and protocol checks
  // cover both forms.
  std::string route = t.route;
  if (!t.alias.empty()) {
    const Alias* a = internal::FindAlias(s, t.alias);
    if (!a) return invalid(fmt::format("{}: {}: unknown alias {}", label, where, q(t.alias)));
    route = a->route;
  }
  const config::Route* rt = cfg.FindRoute(route);
  if (!rt) return invalid(fmt::format("{}: {}: unknown route {}", label, where, q(route)));
  // Runs only when the rule is limited to a protocol. A rule open to any protocol is held to the
  // comparison of its targets with each other instead.
  if (!rule.when.protocol.empty() && !SpeaksAny(rule.when.protocol, *rt)) {
    return invalid(fmt::format(
        "{}: {} sends to route {}, which speaks {}, but the rule only matches {} requests. The "
        "gateway does not translate between protocols",
        label, where, q(route), ProtocolsText(*rt), rule.when.protocol));
  }
  dests.push_back(Dest{where, route, rt});
  return {};
}

// Sorts copies before comparing, so two routes that list the same protocols in a different order
// count as equal.
bool sameProtocols(const config::Route& a, const config::Route& b) {
  std::vector<std::string_view> x(a.Protocols().begin(), a.Protocols().end());
  std::vector<std::string_view> y(b.Protocols().begin(), b.Protocols().end());
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

}  // namespace

// Checks the question first, then inputs and limits, then the branches, because the branch checks
// read the question's type and criteria. It stops at the first problem and returns that one
// message.
Result<void> internal::ValidateDecision(const std::string& label, const Rule& rule,
                                        const Settings& s, const config::Config& cfg) {
  if (rule.override_sticky) {
    return invalid(label +
                   ": a decision rule sets when it runs with evaluate, not override_sticky");
  }
  if (!rule.question) return invalid(label + ": a decision rule needs a question");
  const DecisionQuestion& question = *rule.question;
  // Trimmed first, so instructions made only of spaces count as missing.
  if (text::TrimSpace(question.instructions).empty()) {
    return invalid(label + ": the question needs instructions");
  }
  const auto& crit = question.criteria;
  // Two entries are the minimum, as a scale with a single step could not separate requests.
  if (question.type == "score") {
    if (!crit || !crit->legend || crit->legend->size() < 2) {
      return invalid(label +
                     ": a score question needs criteria: an ordered array of at least two legend "
                     "entries");
    }
  } else if (question.type == "choice") {
    if (!crit || crit->legend || !crit->choices || crit->choices->size() < 2) {
      return invalid(label +
                     ": a choice question needs criteria: an object of at least two labels and "
                     "their descriptions");
    }
    for (const auto& [k, v] : *crit->choices) {
      if (text::TrimSpace(k).empty()) return invalid(label + ": a choice label cannot be empty");
    }
  } else if (question.type == "noul") {
    // An empty criteria object is let through; only a legend or a set of choices is refused.
    if (crit && (crit->legend || crit->choices)) {
      return invalid(label + ": a noul question takes no criteria");
    }
  } else {
    return invalid(fmt::format("{}: question type must be {}, {} or {}", label, q("choice"),
                               q("score"), q("noul")));
  }
  if (rule.inputs) {
    for (const auto& f : rule.inputs->facts) {
      if (std::find(internal::kKnownInputs.begin(), internal::kKnownInputs.end(), f) ==
          internal::kKnownInputs.end()) {
        // The list of known inputs is put together only once a bad name is found, to show the user
        // the valid ones.
        std::string known;
        for (auto k : internal::kKnownInputs) {
          if (!known.empty()) known += ", ";
          known += k;
        }
        return invalid(fmt::format("{}: unknown input {} (known: {})", label, q(f), known));
      }
    }
    if (rule.inputs->goal_turns < 0 || rule.inputs->goal_turns > kMaxGoalTurns) {
      return invalid(fmt::format("{}: goal_turns must be between 0 and {}", label, kMaxGoalTurns));
    }
    for (const auto& h : rule.inputs->headers) {
      if (text::TrimSpace(h).empty()) return invalid(label + ": an input header needs a name");
      // Keeps login headers out of what a decision model receives, by refusing the rule when it is
      // saved.
      if (internal::IsCredentialHeader(h)) {
        return invalid(
            fmt::format("{}: header {} carries credentials and is never sent to a decision model",
                        label, q(h)));
      }
    }
  }
  // An empty backend and "economy" need no lookup. Any other name must pass CheckBackend, whose
  // message is repeated under the rule's label.
  if (!rule.backend.empty() && rule.backend != "economy") {
    if (auto r = decisions::CheckBackend(rule.backend, cfg); !r) {
      return invalid(fmt::format("{}: {}", label, r.error().message));
    }
  }
  if (rule.timeout_ms < 0 || rule.timeout_ms > kMaxTimeoutMs) {
    return invalid(fmt::format("{}: timeout_ms must be between 0 and {}", label, kMaxTimeoutMs));
  }
  // Written as a negated range so that NaN is refused too: each comparison with NaN is false,
  // which makes the whole condition true.
  if (!(rule.min_confidence >= 0 && rule.min_confidence <= 1)) {
    return invalid(label + ": min_confidence must be between 0 and 1");
  }
  // An empty evaluate is accepted here and held to the same rule as the two named values: a token
  // threshold would have no effect, so it is refused instead of being silently dropped.
  if (rule.evaluate.empty() || rule.evaluate == "conversation_start" ||
      rule.evaluate == "every_request") {
    if (rule.context_over_tokens != 0) {
      return invalid(fmt::format("{}: context_over_tokens only applies to evaluate {}", label,
                                 q("when_context_over")));
    }
  } else if (rule.evaluate == "when_context_over") {
    if (rule.context_over_tokens <= 0) {
      return invalid(fmt::format("{}: evaluate {} needs context_over_tokens > 0", label,
                                 q("when_context_over")));
    }
  } else {
    return invalid(fmt::format("{}: evaluate must be {}, {} or {}", label, q("conversation_start"),
                               q("every_request"), q("when_context_over")));
  }
  if (rule.branches.empty()) return invalid(label + ": a decision rule needs at least one branch");
  std::vector<Dest> dests;
  for (size_t i = 0; i < rule.branches.size(); ++i) {
    const Branch& b = rule.branches[i];
    // Counts from 1 for people, so the second branch labelled chat is reported as "branch 2
    // (chat)", though its index is 1.
    std::string where = b.label.empty() ? fmt::format("branch {}", i + 1)
                                        : fmt::format("branch {} ({})", i + 1, b.label);
    if (auto r = validateWhen(question, b.when); !r) {
      return invalid(fmt::format("{}: {}: {}", label, where, r.error().message));
    }
    ZUVO_TRY(checkTarget(label, where, b.then, false, rule, s, cfg, dests));
  }
  if (rule.else_) ZUVO_TRY(checkTarget(label, "else", *rule.else_, true, rule, s, cfg, dests));
  // Comparing each target with the first is enough, since equality carries over between the rest.
  // There is at least one entry, because the branch list is not empty and each accepted branch
  // added one. Two Anthropic routes pass together; an Anthropic and an OpenAI one do not.
  for (size_t i = 1; i < dests.size(); ++i) {
    if (!sameProtocols(*dests[i].rt, *dests[0].rt)) {
      return invalid(fmt::format(
          "{}: {} sends to route {}, which speaks {}, but {} sends to route {}, which speaks {}. "
          "An Anthropic-format request can't go to an OpenAI-format route (the gateway does not "
          "translate between protocols): use targets of one format, or one rule per format with "
          "when.protocol",
          label, dests[i].where, q(dests[i].route), ProtocolsText(*dests[i].rt), dests[0].where,
          q(dests[0].route), ProtocolsText(*dests[0].rt)));
    }
  }
  return {};
}

// Checks the rules in order, then ttl_hours, then the aliases, and returns the first error. A
// decision rule resolves aliases before they are checked themselves, so an alias with an unknown
// route is reported under the rule that uses it, if there is one.
Result<void> Settings::Validate(const config::Config& cfg) const {
  std::set<std::string> names;
  for (size_t i = 0; i < rules.size(); ++i) {
    const Rule& r = rules[i];
    if (text::TrimSpace(r.name).empty()) return invalid(fmt::format("rule {} needs a name", i + 1));
    std::string label = "rule " + q(r.name);
    // Names are compared exactly, so two that differ only in case are both accepted. Later
    // messages identify a rule by this name alone, which is why it has to be unique.
    if (!names.insert(r.name).second) return invalid(label + ": duplicate name");
    const std::string& p = r.when.protocol;
    // An empty protocol places no limit on the requests a rule matches, so it is valid here.
    if (!p.empty() && p != "anthropic-messages" && p != "openai-chat" && p != "openai-responses" &&
        p != "openai") {
      return invalid(fmt::format("{}: protocol must be {}, {}, {} or {}", label,
                                 q("anthropic-messages"), q("openai-chat"), q("openai-responses"),
                                 q("openai")));
    }
    if (r.kind == "auto") {
      if (r.override_sticky) {
        return invalid(label +
                       ": an auto rule only runs at conversation start, so it cannot override "
                       "stickiness");
      }
      // An empty candidate list passes; only names that are present must be known routes.
      for (const auto& c : r.candidates) {
        if (!cfg.FindRoute(c)) {
          return invalid(fmt::format("{}: unknown candidate route {}", label, q(c)));
        }
      }
      if (r.timeout_ms < 0 || r.timeout_ms > kMaxTimeoutMs) {
        return invalid(
            fmt::format("{}: timeout_ms must be between 0 and {}", label, kMaxTimeoutMs));
      }
      if (!(r.min_confidence >= 0 && r.min_confidence <= 1)) {
        return invalid(label + ": min_confidence must be between 0 and 1");
      }
    } else if (r.kind == "match" || r.kind.empty()) {
      // A rule without a kind is handled as a match rule, so it too must name an existing route.
      const config::Route* rt = cfg.FindRoute(r.route);
      if (!rt) return invalid(fmt::format("{}: unknown route {}", label, q(r.route)));
      if (!p.empty() && !SpeaksAny(p, *rt)) {
        return invalid(fmt::format(
            "{}: route {} speaks {}, but the rule only matches {} requests. The gateway does not "
            "translate between protocols",
            label, q(r.route), ProtocolsText(*rt), p));
      }
    } else if (r.kind == "decision") {
      ZUVO_TRY(internal::ValidateDecision(label, r, *this, cfg));
    } else {
      return invalid(fmt::format("{}: kind must be {}, {} or {}", label, q("match"), q("auto"),
                                 q("decision")));
    }
    // Catches decision settings left on a rule of another kind, where they would have no effect
    // and could mislead whoever reads the rule.
    if (r.kind != "decision" &&
        (r.question || !r.branches.empty() || r.else_ || !r.evaluate.empty())) {
      return invalid(label +
                     ": question, branches, else and evaluate only apply to decision rules");
    }
    if (!r.when.model.empty()) {
      // The compiled pattern is thrown away; this only makes sure a bad regex is reported when the
      // settings are written and not when a request arrives.
      if (auto re = CompilePattern(r.when.model); !re) {
        return invalid(fmt::format("{}: model regex: {}", label, re.error().message));
      }
    }
    // Zero passes for all three limits; only negative numbers are refused.
    if (r.when.min_context_tokens < 0 || r.when.max_context_tokens < 0 ||
        r.when.max_tokens_lte < 0) {
      return invalid(label + ": token limits cannot be negative");
    }
    for (const auto& h : r.when.headers) {
      if (text::TrimSpace(h.name).empty())
        return invalid(label + ": header condition needs a name");
    }
  }
  if (ttl_hours < 0) return invalid("ttl_hours cannot be negative");
  std::set<std::string> alias_names;
  for (size_t i = 0; i < aliases.size(); ++i) {
    const Alias& a = aliases[i];
    // Uses the position as well as the name, because a bad name may be empty or hard to recognise.
    // The later alias messages can rely on the name alone.
    if (!ValidAliasName(a.name)) {
      return invalid(fmt::format("alias {}: name {}: letters, digits and . _ : / @ - (max 128)",
                                 i + 1, q(a.name)));
    }
    if (!alias_names.insert(a.name).second) {
      return invalid(fmt::format("alias {}: duplicate name", q(a.name)));
    }
    // The last link for aliases: each one must lead to a configured route, whether or not a rule
    // uses it.
    if (!cfg.FindRoute(a.route)) {
      return invalid(fmt::format("alias {}: unknown route {}", q(a.name), q(a.route)));
    }
  }
  return {};
}

}  // namespace zuvo::router
