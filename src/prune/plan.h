// The plan: keep or drop for every item of one request of one conversation. Fixed rules first,
// then the conversation's sticky decisions, then (only when a token-driven epoch is due) one
// selector call about the blocks nothing else settles.
//
// Runs on the request's thread under the conversation's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "pipeline/pipeline.h"
#include "prune/dialect.h"
#include "prune/settings.h"
#include "prune/state.h"
#include "selector/selector.h"

namespace zuvo::prune {

// Reasons.
inline constexpr std::string_view kReasonProtected = "protected";
inline constexpr std::string_view kReasonSticky = "sticky";
inline constexpr std::string_view kReasonRecalled = "recalled";
inline constexpr std::string_view kReasonKeepErrors = "keep_errors";
inline constexpr std::string_view kReasonKeepEdits = "keep_edits";
inline constexpr std::string_view kReasonUserText = "always_keep_user_text";
inline constexpr std::string_view kReasonMinTokens = "min_block_tokens";
inline constexpr std::string_view kReasonPending = "pending";
inline constexpr std::string_view kReasonSelector = "selector";
inline constexpr std::string_view kReasonNoAnswer = "no_answer";
inline constexpr std::string_view kReasonFailOpen = "fail_open";
inline constexpr std::string_view kReasonSuperseded = "drop_superseded_reads";
inline constexpr std::string_view kReasonEmergency = "emergency";

// Questions keyed by question key in, keep scores by question key out (unanswered ones left
// out), or the call's error.
using AskFunc = std::function<Result<std::map<std::string, double>>(
    const ContextPtr&, const selector::TextState&,
    const std::map<std::string, selector::Question>&)>;

struct PlanInput {
  std::string request_id;
  const Effective* settings = nullptr;  // outlives the plan
  ConvState* state = nullptr;
  Thread* thread = nullptr;
  std::vector<Item>* items = nullptr;
  int64_t total_tokens = 0;
  AskFunc ask;
  std::string goal;
  std::string recent;
  bool emergency = false;
  const Clock* clock = nullptr;
};

struct PlanResult {
  bool epoch_ran = false;
  int64_t candidates = 0;
  int64_t selector_ms = 0;
  std::string selector_error;
  int64_t next_epoch_at = 0;
  bool changed = false;
};

PlanResult RunPlan(const ContextPtr& ctx, PlanInput in);

// Flags the items whose content the model recalled in this conversation.
void MarkRecalled(std::string_view conversation_id, const ConvState& state,
                  const std::vector<pipeline::RecallEvent>& events, std::vector<Item>& items);

struct ReadTarget {
  std::string path;
  std::string range;  // "" for a whole-file read
};
ReadTarget ReadTargetOf(json::Value input);
// Whether a later read or write of the same file supersedes item `x`.
bool SupersededRead(const Item& x, const std::vector<Item>& items, const Effective& s);

}  // namespace zuvo::prune
