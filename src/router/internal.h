// Helpers shared by the router's files; not part of its public face.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "router/router.h"

namespace zuvo::router::internal {

inline constexpr std::array<std::string_view, 9> kKnownInputs = {
    "latest_user_text", "goal",   "recent_tool_calls", "context_tokens", "has_tools",
    "has_images",       "client", "protocol",          "model_requested"};
inline constexpr std::array<std::string_view, 3> kDefaultFacts = {"latest_user_text",
                                                                  "context_tokens", "client"};

// Header names never shown to a decision model (any case, surrounding blanks ignored).
bool IsCredentialHeader(std::string_view name);
// The first alias of that name, or null.
const Alias* FindAlias(const Settings& s, std::string_view name);
Result<void> ValidateDecision(const std::string& label, const Rule& rule, const Settings& s,
                              const config::Config& cfg);
// The first `n` code points and "…" when longer.
std::string Cut(std::string_view s, size_t n);
// A time allowed as the messages print it: "1.5s", "2s", "500ms" (seconds past a minute too).
std::string DurationText(int64_t ms);
// Whether some target of a decision rule can take a request of `protocol`.
bool DecisionSpeaks(const Settings& s, const config::Config& cfg, const Rule& rule,
                    std::string_view protocol);
// A pin's time to live in nanoseconds: past what int64 holds (about 2.5 million hours, and
// NaN) it is the largest value, so it never expires; 0 or less gives 0 (no expiry either).
int64_t TTLNanos(double hours);
// A decision's outcome from its answer: the first branch the answer passes ("branch"), else a
// usable else target ("else"), else "fall_through"; a failed call (t.error) passes no branch.
// Sets branch, branch_label, outcome and target.
void ChooseOutcome(const Rule& rule, DecisionTrace& t);
// The end of an evaluation once the rules are judged (`decided`: one chose e.decision): without
// one the pin's route holds, else the active route; and what becomes of the pin (sticky_action).
void Settle(const Settings& s, bool decided, Evaluation& e);
// "{"error": message}" with status.
void WriteError(http::ResponseWriter& w, int status, std::string_view message);

}  // namespace zuvo::router::internal
