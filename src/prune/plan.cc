#include "prune/plan.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "prune/goal.h"

namespace zuvo::prune {

namespace {

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

void keep(Item& it, std::string_view reason) {
  it.decision = kKeep;
  it.reason = reason;
}

void finish(std::vector<Item>& items) {
  for (Item& it : items) {
    if (it.decision != kDrop) {
      it.after = it.block->tokens;
    } else if (it.block->kind == ir::kKindTool) {
      it.after = 0;
    } else {
      it.after = (static_cast<int64_t>(it.marker.size()) + 3) / 4;
    }
  }
}

void storeDecisions(const std::vector<Item*>& items, int64_t epoch, const PlanInput& in) {
  const Time now = in.clock->Now();
  for (Item* it : items) {
    if (it->reason == kReasonNoAnswer) continue;
    Decision d;
    d.decision = it->decision;
    d.reason = it->reason;
    d.score = it->score;
    d.key = it->marker_key;
    d.tokens = it->block->tokens;
    d.epoch = epoch;
    d.at = now;
    if (it->decision == kDrop) {
      it->is_new = true;
      it->first_req = in.request_id;
      d.first_req = in.request_id;
      it->marker = pipeline::Marker(it->block->tokens, it->marker_key, in.request_id);
      d.marker = it->marker;
      if (in.emergency) {
        it->emergency = true;
        d.emergency = true;
      }
    }
    in.state->decisions[it->id] = std::move(d);
  }
}

}  // namespace

void MarkRecalled(std::string_view conversation_id, const ConvState& state,
                  const std::vector<pipeline::RecallEvent>& events, std::vector<Item>& items) {
  std::set<std::pair<std::string, std::string>> pairs;
  std::set<std::string, std::less<>> tool_ids;
  for (const auto& e : events) {
    if (e.conversation_id != conversation_id) continue;
    pairs.emplace(e.req, e.key);
    if (!e.tool_use_id.empty()) tool_ids.insert(e.tool_use_id);
  }
  if (pairs.empty()) return;
  for (Item& it : items) {
    if (it.block->kind == ir::kKindToolResult && tool_ids.count(it.block->tool_use_id)) {
      it.recalled = true;
      continue;
    }
    auto d = state.decisions.find(it.id);
    if (d != state.decisions.end() && !d->second.first_req.empty() &&
        pairs.count({d->second.first_req, d->second.key})) {
      it.recalled = true;
    }
  }
}

ReadTarget ReadTargetOf(json::Value input) {
  ReadTarget t;
  for (std::string_view k : {"file_path", "path", "filePath", "notebook_path"}) {
    json::Value v = input[k];
    if (v.IsString() && !v.Str().empty()) {
      t.path = std::string(v.Str());
      break;
    }
  }
  for (std::string_view k : {"offset", "limit", "view_range", "pages", "start_line", "end_line"}) {
    json::Value v = input[k];
    if (!v.Exists() || v.IsNull()) continue;
    if (!t.range.empty()) t.range += ",";
    t.range += std::string(k) + "=" + internal::Sorted(v);
  }
  return t;
}

bool SupersededRead(const Item& x, const std::vector<Item>& items, const Effective& s) {
  if (x.block->kind != ir::kKindToolResult || x.block->is_error ||
      !contains(s.read_tools, x.tool_name)) {
    return false;
  }
  const ReadTarget tx = ReadTargetOf(x.tool_input);
  if (tx.path.empty()) return false;
  for (const Item& y : items) {
    if (y.block->kind != ir::kKindToolResult || y.block->msg <= x.block->msg || y.block->is_error) {
      continue;
    }
    const ReadTarget ty = ReadTargetOf(y.tool_input);
    if (ty.path != tx.path) continue;
    if (contains(s.read_tools, y.tool_name) && (ty.range.empty() || ty.range == tx.range)) {
      return true;
    }
    if (y.tool_name == "Write") return true;
  }
  return false;
}

namespace {

// What the per-item rules read, and the lists they fill.
struct RuleScope {
  const PlanInput& in;
  const Effective& s;
  PlanResult& res;
  std::vector<Item*> pending;    // left for the selector, when an epoch runs
  std::vector<Item*> emergency;  // selector keeps an emergency may re-drop
};

// One per-item rule over the item and its stored decision (null when none): true when the rule
// settles the item, having written its verdict; false passes it to the next rule.
struct KeepRule {
  std::string_view name;
  bool (*apply)(Item& it, const Decision* stored, RuleScope& scope);
};

bool protectedRule(Item& it, const Decision*, RuleScope&) {
  if (it.candidate && it.protection.empty()) return false;
  keep(it, kReasonProtected);
  return true;
}

// A drop stands in every later request, whatever the item's score or recall state now.
bool storedDropRule(Item& it, const Decision* stored, RuleScope&) {
  if (!stored || stored->decision != kDrop) return false;
  it.decision = kDrop;
  it.reason = kReasonSticky;
  it.score = stored->score;
  it.marker = stored->marker;
  it.first_req = stored->first_req;
  it.marker_key = stored->key;
  it.emergency = stored->emergency;
  return true;
}

bool recalledRule(Item& it, const Decision* stored, RuleScope& scope) {
  if (!it.recalled) return false;
  keep(it, kReasonRecalled);
  if (!stored || stored->reason != kReasonRecalled) {
    Decision d;
    d.decision = kKeep;
    d.reason = kReasonRecalled;
    d.key = it.marker_key;
    d.tokens = it.block->tokens;
    d.at = scope.in.clock->Now();
    scope.in.state->decisions[it.id] = std::move(d);
    scope.res.changed = true;
  }
  return true;
}

bool keepErrorsRule(Item& it, const Decision*, RuleScope& scope) {
  if (!scope.s.keep_errors || !it.block->is_error) return false;
  keep(it, kReasonKeepErrors);
  return true;
}

bool keepEditsRule(Item& it, const Decision*, RuleScope& scope) {
  if (!scope.s.keep_edits || it.block->kind != ir::kKindToolResult ||
      !contains(scope.s.edit_tools, it.tool_name)) {
    return false;
  }
  keep(it, kReasonKeepEdits);
  return true;
}

bool userTextRule(Item& it, const Decision*, RuleScope& scope) {
  if (!scope.s.always_keep_user_text || it.block->kind != ir::kKindText ||
      it.block->role != "user") {
    return false;
  }
  keep(it, kReasonUserText);
  return true;
}

bool minTokensRule(Item& it, const Decision*, RuleScope& scope) {
  if (it.block->tokens >= scope.s.min_block_tokens) return false;
  keep(it, kReasonMinTokens);
  return true;
}

// A stored keep stands too, save that an emergency may re-drop a low-scored selector keep.
bool storedKeepRule(Item& it, const Decision* stored, RuleScope& scope) {
  if (!stored) return false;
  keep(it, kReasonSticky);
  it.score = stored->score;
  if (scope.in.emergency && stored->reason == kReasonSelector && stored->score &&
      *stored->score < scope.s.keep_threshold) {
    scope.emergency.push_back(&it);
  }
  return true;
}

bool pendingRule(Item& it, const Decision*, RuleScope& scope) {
  keep(it, kReasonPending);
  scope.pending.push_back(&it);
  return true;
}

// Tried in this order; the first rule that settles an item decides. The rules on the item
// alone (protected, keep_errors to min_block_tokens) are applied afresh every request and
// never stored.
constexpr KeepRule kKeepRules[] = {
    {"protected", protectedRule},
    {"stored drop", storedDropRule},
    {"recalled", recalledRule},
    {"keep_errors", keepErrorsRule},
    {"keep_edits", keepEditsRule},
    {"always_keep_user_text", userTextRule},
    {"min_block_tokens", minTokensRule},
    {"stored keep", storedKeepRule},
    {"pending", pendingRule},
};

void applyKeepRules(RuleScope& scope) {
  ConvState& st = *scope.in.state;
  for (Item& it : *scope.in.items) {
    it.after = it.block->tokens;
    auto found = st.decisions.find(it.id);
    const Decision* stored = found == st.decisions.end() ? nullptr : &found->second;
    for (const KeepRule& rule : kKeepRules) {
      if (rule.apply(it, stored, scope)) break;
    }
  }
}

// The token total at which an epoch is due. A conversation that shrank below the last epoch
// (the client compacted it) brings the thread's mark down with it first.
int64_t epochGate(const PlanInput& in, PlanResult& res) {
  const Effective& s = *in.settings;
  Thread& th = *in.thread;
  if (th.epochs > 0 && in.total_tokens < th.last_epoch_tokens) {
    th.last_epoch_tokens = in.total_tokens;
    res.changed = true;
  }
  return th.epochs == 0 ? s.floor_tokens
                        : std::max(s.floor_tokens, th.last_epoch_tokens + s.epoch_tokens);
}

// An emergency ignores the gate.
bool epochDue(const PlanInput& in, const RuleScope& scope, int64_t gate) {
  if (in.emergency) return !scope.pending.empty() || !scope.emergency.empty();
  return in.total_tokens >= gate && !scope.pending.empty();
}

// Opens the epoch and settles what needs no selector: the emergency re-drops and the
// superseded reads. Gives the items left to ask, in request order.
std::vector<Item*> startEpoch(const RuleScope& scope, PlanResult& res) {
  const PlanInput& in = scope.in;
  const Effective& s = scope.s;
  Thread& th = *in.thread;
  res.epoch_ran = true;
  res.changed = true;
  th.epochs++;
  th.last_epoch_tokens = in.total_tokens;
  th.last_epoch_at = in.clock->Now();
  res.next_epoch_at = in.total_tokens + s.epoch_tokens;
  res.candidates = static_cast<int64_t>(scope.pending.size() + scope.emergency.size());

  for (Item* it : scope.emergency) {
    it->decision = kDrop;
    it->reason = kReasonEmergency;
  }
  std::vector<Item*> ask;
  for (Item* it : scope.pending) {
    if (s.drop_superseded_reads && SupersededRead(*it, *in.items, s)) {
      it->decision = kDrop;
      it->reason = kReasonSuperseded;
    } else {
      ask.push_back(it);
    }
  }
  return ask;
}

// One selector call about `ask`; false when it failed, every pending item then kept fail-open.
bool askSelector(const ContextPtr& ctx, const RuleScope& scope, const std::vector<Item*>& ask,
                 PlanResult& res) {
  const PlanInput& in = scope.in;
  const Effective& s = scope.s;
  std::map<std::string, selector::Question> questions;
  for (Item* it : ask) {
    questions[it->marker_key] = selector::Question{
        std::string(selector::kTypeNoul), s.criteria + "\n\n" + Describe(*it), std::nullopt};
  }
  selector::TextState state{{"goal", in.goal}, {"recent_activity", in.recent}};
  auto [call_ctx, cancel] = Context::WithTimeout(ctx ? ctx : Context::Background(),
                                                 std::chrono::milliseconds(s.selector_timeout_ms));
  const auto start = in.clock->Monotonic();
  Result<std::map<std::string, double>> scores =
      in.ask ? in.ask(call_ctx, state, questions)
             : Fail(Code::kUnavailable, "no selector configured");
  cancel();
  res.selector_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(in.clock->Monotonic() - start).count();
  if (!scores) {
    res.selector_error = scores.error().message;
    for (Item* it : scope.pending) {
      it->decision = kKeep;
      it->reason = kReasonFailOpen;
    }
    return false;
  }
  for (Item* it : ask) {
    auto sc = scores->find(it->marker_key);
    if (sc == scores->end()) {
      it->reason = kReasonNoAnswer;
      continue;
    }
    it->score = sc->second;
    it->reason = kReasonSelector;
    it->decision = sc->second < s.keep_threshold ? kDrop : kKeep;
  }
  return true;
}

}  // namespace

PlanResult RunPlan(const ContextPtr& ctx, PlanInput in) {
  PlanResult res;
  RuleScope scope{in, *in.settings, res, {}, {}};
  applyKeepRules(scope);
  const int64_t gate = epochGate(in, res);
  if (!epochDue(in, scope, gate)) {
    res.next_epoch_at = gate;
    finish(*in.items);
    return res;
  }
  const std::vector<Item*> ask = startEpoch(scope, res);
  const bool failed = !ask.empty() && !askSelector(ctx, scope, ask, res);
  // After a failed call no pending item is stored: each is asked again at the next epoch.
  std::vector<Item*> record;
  if (!failed) record = scope.pending;
  record.insert(record.end(), scope.emergency.begin(), scope.emergency.end());
  storeDecisions(record, in.thread->epochs, in);
  finish(*in.items);
  return res;
}

}  // namespace zuvo::prune
