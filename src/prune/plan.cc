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

PlanResult RunPlan(const ContextPtr& ctx, PlanInput in) {
  PlanResult res;
  const Effective& s = *in.settings;
  std::vector<Item>& items = *in.items;
  ConvState& st = *in.state;
  Thread& th = *in.thread;
  std::vector<Item*> pending, emergency;

  for (Item& it : items) {
    it.after = it.block->tokens;
    auto found = st.decisions.find(it.id);
    Decision* stored = found == st.decisions.end() ? nullptr : &found->second;
    if (!it.candidate || !it.protection.empty()) {
      keep(it, kReasonProtected);
    } else if (stored && stored->decision == kDrop) {
      it.decision = kDrop;
      it.reason = kReasonSticky;
      it.score = stored->score;
      it.marker = stored->marker;
      it.first_req = stored->first_req;
      it.marker_key = stored->key;
      it.emergency = stored->emergency;
    } else if (it.recalled) {
      keep(it, kReasonRecalled);
      if (!stored || stored->reason != kReasonRecalled) {
        Decision d;
        d.decision = kKeep;
        d.reason = kReasonRecalled;
        d.key = it.marker_key;
        d.tokens = it.block->tokens;
        d.at = in.clock->Now();
        st.decisions[it.id] = std::move(d);
        res.changed = true;
      }
    } else if (s.keep_errors && it.block->is_error) {
      keep(it, kReasonKeepErrors);
    } else if (s.keep_edits && it.block->kind == ir::kKindToolResult &&
               contains(s.edit_tools, it.tool_name)) {
      keep(it, kReasonKeepEdits);
    } else if (s.always_keep_user_text && it.block->kind == ir::kKindText &&
               it.block->role == "user") {
      keep(it, kReasonUserText);
    } else if (it.block->tokens < s.min_block_tokens) {
      keep(it, kReasonMinTokens);
    } else if (stored) {
      keep(it, kReasonSticky);
      it.score = stored->score;
      if (in.emergency && stored->reason == kReasonSelector && stored->score &&
          *stored->score < s.keep_threshold) {
        emergency.push_back(&it);
      }
    } else {
      keep(it, kReasonPending);
      pending.push_back(&it);
    }
  }

  if (th.epochs > 0 && in.total_tokens < th.last_epoch_tokens) {
    th.last_epoch_tokens = in.total_tokens;
    res.changed = true;
  }
  const int64_t gate = th.epochs == 0
                           ? s.floor_tokens
                           : std::max(s.floor_tokens, th.last_epoch_tokens + s.epoch_tokens);
  const bool due = in.emergency ? (!pending.empty() || !emergency.empty())
                                : (in.total_tokens >= gate && !pending.empty());
  if (!due) {
    res.next_epoch_at = gate;
    finish(items);
    return res;
  }

  res.epoch_ran = true;
  res.changed = true;
  th.epochs++;
  th.last_epoch_tokens = in.total_tokens;
  th.last_epoch_at = in.clock->Now();
  res.next_epoch_at = in.total_tokens + s.epoch_tokens;
  res.candidates = static_cast<int64_t>(pending.size() + emergency.size());

  for (Item* it : emergency) {
    it->decision = kDrop;
    it->reason = kReasonEmergency;
  }
  std::vector<Item*> ask;
  for (Item* it : pending) {
    if (s.drop_superseded_reads && SupersededRead(*it, items, s)) {
      it->decision = kDrop;
      it->reason = kReasonSuperseded;
    } else {
      ask.push_back(it);
    }
  }

  bool failed = false;
  if (!ask.empty()) {
    std::map<std::string, selector::Question> questions;
    for (Item* it : ask) {
      questions[it->marker_key] = selector::Question{
          std::string(selector::kTypeNoul), s.criteria + "\n\n" + Describe(*it), std::nullopt};
    }
    selector::TextState state{{"goal", in.goal}, {"recent_activity", in.recent}};
    auto [call_ctx, cancel] = Context::WithTimeout(
        ctx ? ctx : Context::Background(), std::chrono::milliseconds(s.selector_timeout_ms));
    const auto start = in.clock->Monotonic();
    Result<std::map<std::string, double>> scores =
        in.ask ? in.ask(call_ctx, state, questions)
               : Fail(Code::kUnavailable, "no selector configured");
    cancel();
    res.selector_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(in.clock->Monotonic() - start)
            .count();
    if (!scores) {
      failed = true;
      res.selector_error = scores.error().message;
      for (Item* it : pending) {
        it->decision = kKeep;
        it->reason = kReasonFailOpen;
      }
    } else {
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
    }
  }

  std::vector<Item*> record;
  if (!failed) record = pending;
  record.insert(record.end(), emergency.begin(), emergency.end());
  storeDecisions(record, th.epochs, in);
  finish(items);
  return res;
}

}  // namespace zuvo::prune
