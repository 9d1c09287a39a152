// The short texts that tell a selector what a conversation is doing: the goal (the user's last
// requests), the recent activity (the last tool calls), and one-line descriptions of a block
// and of a tool call. Character counts are code points.
//
// Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/result.h"
#include "prune/dialect.h"

namespace zuvo::prune {

inline constexpr size_t kGoalHead = 1200;
inline constexpr size_t kGoalTail = 300;
inline constexpr size_t kDescribeHead = 700;
inline constexpr size_t kDescribeTail = 300;
inline constexpr size_t kRecentCalls = 8;
inline constexpr size_t kClipChars = 100;

// The goal and recent activity of a body in `protocol` ("" reads as Anthropic Messages); the
// decoder's error for a body its dialect cannot read.
Result<GoalText> ConversationGoal(std::string_view protocol, std::string_view body, int64_t turns);
// The same over the body's parse (json::Parse) when the caller holds one.
Result<GoalText> ConversationGoal(std::string_view protocol,
                                  std::shared_ptr<const json::Document> doc, int64_t turns);

// The Anthropic Messages goal and recent activity of a decoded body.
GoalText AnthropicGoal(json::Value body, int64_t turns);

// "Block (<what>, ~<tokens> tokens):\n<text cut 700/300>".
std::string Describe(const Item& item);
// What a block is, in a few words.
std::string DescribeWhat(const Item& item);
// The same from nothing taken from the prompt's text: a tool call named by its tool alone.
std::string DescribeKind(const Item& item);
// "<tool> <first telling input member, clipped>", or the tool alone; "an unknown tool".
std::string CallSummary(std::string_view tool, json::Value input);
// White space collapsed; cut to `limit` code points followed by "…".
std::string Clip(std::string_view text, size_t limit);

}  // namespace zuvo::prune
