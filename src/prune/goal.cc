/*
 * Turns a request body into short summaries, with the last user texts as the goal and the last
 * tool calls as recent activity. ConversationGoal hands the body to the protocol's dialect, apart
 * from a plain-string OpenAI Responses input, which it answers itself. The functions that describe
 * single blocks share CallSummary with the recent activity, and Clip keeps the argument shown
 * there to one short line.
 */
#include "prune/goal.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "ir/ir.h"

namespace zuvo::prune {

namespace {

bool skipped(std::string_view t) {
  return t.empty() || t.starts_with("<system-reminder>") || t.starts_with("<command-");
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// Walks messages and their text parts from the end, stops at n texts, then reverses them into
// reading order. turns counts texts, not messages: at 2, a last user message with three usable
// text parts gives its second and third. A value below 1 means 2.
GoalText AnthropicGoal(json::Value body, int64_t turns) {
  const size_t n = turns < 1 ? 2 : static_cast<size_t>(turns);
  json::Value msgs = body["messages"];
  GoalText out;
  std::vector<std::string> goal;
  for (size_t i = msgs.size(); i-- > 0 && goal.size() < n;) {
    json::Value m = msgs[i];
    if (m["role"].Str() != "user" || !m["role"].IsString()) continue;
    json::Value content = m["content"];
    std::vector<std::string_view> texts;
    if (content.IsString()) {
      texts.push_back(content.Str());
    } else if (content.IsArray()) {
      for (json::Value part : content.Items()) {
        if (part["type"].IsString() && part["type"].Str() == "text" && part["text"].IsString()) {
          texts.push_back(part["text"].Str());
        }
      }
    }
    for (size_t j = texts.size(); j-- > 0 && goal.size() < n;) {
      std::string_view t = text::TrimSpace(texts[j]);
      // A skipped text does not use up a turn, so the walk goes on to older ones.
      if (skipped(t)) continue;
      goal.push_back(HeadTail(t, kGoalHead, kGoalTail));
    }
  }
  std::reverse(goal.begin(), goal.end());
  out.goal = join(goal, "\n---\n");

  std::vector<std::string> recent;
  for (size_t i = msgs.size(); i-- > 0 && recent.size() < kRecentCalls;) {
    json::Value content = msgs[i]["content"];
    if (!content.IsArray()) continue;
    for (size_t j = content.size(); j-- > 0 && recent.size() < kRecentCalls;) {
      json::Value part = content[j];
      if (!part["type"].IsString() || part["type"].Str() != "tool_use") continue;
      json::Value input = part["input"];
      // Input that is not an object is replaced by a null value, which leaves the tool's name
      // alone.
      recent.push_back(CallSummary(part["name"].Str(), input.IsObject() ? input : json::Value()));
    }
  }
  std::reverse(recent.begin(), recent.end());
  out.recent = join(recent, "; ");
  return out;
}

Result<GoalText> ConversationGoal(std::string_view protocol, std::string_view body, int64_t turns) {
  ZUVO_ASSIGN_OR_RETURN(json::Document doc, json::Parse(body));
  return ConversationGoal(protocol, std::make_shared<const json::Document>(std::move(doc)), turns);
}

Result<GoalText> ConversationGoal(std::string_view protocol,
                                  std::shared_ptr<const json::Document> doc, int64_t turns) {
  // A plain string becomes the goal as a whole: turns plays no part and recent stays empty.
  if (protocol == ir::kOpenAIResponses && doc && doc->Root().IsObject() &&
      doc->Root()["input"].IsString()) {
    GoalText g;
    g.goal =
        std::string(text::TrimSpace(HeadTail(doc->Root()["input"].Str(), kGoalHead, kGoalTail)));
    return g;
  }
  ZUVO_ASSIGN_OR_RETURN(
      auto d, ParseDialect(protocol.empty() ? ir::kAnthropicMessages : protocol, std::move(doc)));
  return d->GoalAndRecent(turns);
}

// ReplayCases builds its question in this same shape from a case's recorded what, tokens and
// preview.
std::string Describe(const Item& item) {
  return fmt::format("Block ({}, ~{} tokens):\n{}", DescribeWhat(item), item.block->tokens,
                     HeadTail(item.text, kDescribeHead, kDescribeTail));
}

namespace {

// The call of a tool result is summed up from `input`: the call's own, or nothing.
std::string describe(const Item& item, json::Value input) {
  const std::string& kind = item.block->kind;
  if (kind == ir::kKindText) return item.block->role + " text";
  if (kind == ir::kKindTool) {
    return "tool definition " + item.block->name + " (the agent could no longer call it)";
  }
  if (kind == ir::kKindSystem) return "system prompt section";
  if (kind == ir::kKindToolResult) {
    std::string s = "tool_result of " + CallSummary(item.tool_name, input);
    if (item.block->is_error) s += " (error)";
    return s;
  }
  return kind;
}

}  // namespace

std::string DescribeWhat(const Item& item) { return describe(item, item.tool_input); }

std::string DescribeKind(const Item& item) { return describe(item, json::Value()); }

// The order of kMembers decides, not that of the input: for a tool T with command "ls" and path
// "/x" the result is "T /x". Empty strings and values of other types are passed over for the next
// name.
std::string CallSummary(std::string_view tool, json::Value input) {
  if (tool.empty()) return "an unknown tool";
  static constexpr std::string_view kMembers[] = {"file_path", "path",  "command",     "pattern",
                                                  "url",       "query", "description", "prompt"};
  constexpr size_t kCount = sizeof kMembers / sizeof kMembers[0];
  // One walk over the input (a report asks this of every tool result): of each name its last
  // member, as a lookup by name finds it.
  json::Value found[kCount];
  for (auto [key, v] : input.Members()) {
    for (size_t i = 0; i < kCount; ++i) {
      if (key == kMembers[i]) {
        found[i] = v;
        break;
      }
    }
  }
  for (json::Value v : found) {
    if (v.IsString() && !v.Str().empty()) {
      return std::string(tool) + " " + Clip(v.Str(), kClipChars);
    }
  }
  return std::string(tool);
}

// White space is held back until another character follows, so leading and trailing runs vanish.
// With limit 3, "ab  cd" writes "ab ", marks the cut there, finds that c goes past the limit and
// returns "ab …"; with limit 5 it returns "ab cd" and no ellipsis.
std::string Clip(std::string_view s, size_t limit) {
  std::string out;
  size_t pos = 0;
  size_t runes = 0;
  bool pending_space = false;
  size_t cut = std::string::npos;  // byte length at `limit` code points
  while (pos < s.size()) {
    // ASCII needs no decoding.
    const unsigned char b = static_cast<unsigned char>(s[pos]);
    auto r = b < 0x80 ? text::DecodedRune{b, 1} : text::DecodeRune(s, pos);
    // A width of 0 still advances one byte, or the loop would not end.
    size_t w = r.width == 0 ? 1 : r.width;
    if (text::IsSpace(r.rune)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) {
        // When the separating space is itself past the limit, the cut goes before it: "ab c" with
        // limit 2 gives "ab…".
        if (runes == limit) cut = out.size();
        out += ' ';
        ++runes;
        pending_space = false;
      }
      // Past the limit the clip is decided: a long command is not read to its end.
      if (runes > limit) break;
      if (runes == limit) cut = out.size();
      out.append(s.substr(pos, w));
      if (++runes > limit) break;
    }
    pos += w;
  }
  if (runes <= limit) return out;
  out.resize(cut);
  out += "\u2026";
  return out;
}

}  // namespace zuvo::prune
