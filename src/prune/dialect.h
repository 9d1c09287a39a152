// The body shapes pruning reads and rewrites: the pruning item, the dialect interface behind
// which each shape (Anthropic Messages, OpenAI Chat, OpenAI Responses) lives, and the helpers
// both dialects share. Internal to the pruning component.
//
// Threads: a dialect is made, used and dropped by one pass on one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/result.h"
#include "ir/ir.h"
#include "prune/memo.h"
#include "prune/settings.h"

namespace zuvo::prune {

inline constexpr std::string_view kKeep = "keep";
inline constexpr std::string_view kDrop = "drop";

// One block of a request as pruning sees it. An item refers into the x-ray and the document it
// was made from (texts and names are views), so it lives no longer than either: both are held
// by the pass, and the dialect holds the document.
struct Item {
  const ir::Block* block = nullptr;
  std::string id;          // the stored decision's key across the conversation's requests
  std::string marker_key;  // what the omission marker names: a block key or a tool-use id
  std::string_view text;   // what a marker would replace: in the document, or in `joined`
  std::shared_ptr<const std::string> joined;  // a text made of several parts of the document
  std::string_view tool_name;                 // tool results: the called tool
  json::Value tool_input;  // tool results: the call's input object (missing when none)
  bool candidate = false;
  std::string_view protection;  // why the item is always kept; "" when it is not protected

  // Set by the plan and the pass.
  std::string_view decision;  // kKeep or kDrop
  std::string_view reason;    // one of the plan's reasons
  std::optional<double> score;
  std::string marker;
  std::string first_req;
  bool is_new = false;
  int64_t after = 0;
  bool recalled = false;
  bool emergency = false;

  // Sets `text` to a text built here.
  void SetJoined(std::string t) {
    joined = std::make_shared<const std::string>(std::move(t));
    text = *joined;
  }
};

struct GoalText {
  std::string goal;
  std::string recent;
};

class Dialect {
 public:
  virtual ~Dialect() = default;

  // Writes every dropped item into a private copy of the tree.
  virtual Result<void> Apply(const std::vector<Item>& items) = 0;
  // Whether the prompt is already held in a provider's prompt cache.
  virtual bool Cached(const ir::Request& xray) const = 0;
  // The (rewritten) tree: compact, members sorted, `<>&` unescaped.
  virtual Result<std::string> Encode() const = 0;
  // 12 hex digits identifying the head of the prompt.
  virtual std::string Fingerprint() const = 0;
  virtual GoalText GoalAndRecent(int64_t turns) const = 0;
  // One item per x-ray block, in order. Items refer into the tree: they live as long as this.
  // Hashed ids come from `memo` where it holds them (and are kept there); null: all computed.
  virtual std::vector<Item> Items(const ir::Request& xray, const Effective& s,
                                  BlockMemo* memo) const = 0;
  std::vector<Item> Items(const ir::Request& xray, const Effective& s) const {
    return Items(xray, s, nullptr);
  }
  virtual size_t NumMsgs() const = 0;
  // Checks that `rewritten` changed nothing but dropped content of `received`.
  virtual Result<void> Verify(json::Value received, json::Value rewritten) const = 0;
  // The tree as received.
  virtual json::Value Root() const = 0;
};

// "openai-chat" and "openai-responses" give the OpenAI dialect, anything else the Anthropic
// one. The document is shared and never changed (Apply edits a copy). A body that is not a
// JSON object fails with the decoder's error.
Result<std::unique_ptr<Dialect>> ParseDialect(std::string_view protocol,
                                              std::shared_ptr<const json::Document> doc);
Result<std::unique_ptr<Dialect>> ParseDialect(std::string_view protocol, std::string_view body);
Result<std::unique_ptr<Dialect>> ParseDoc(std::shared_ptr<const json::Document> doc);
Result<std::unique_ptr<Dialect>> ParseOA(std::string_view protocol,
                                         std::shared_ptr<const json::Document> doc);

// prefix + the first 16 hex digits of SHA-256 over each part followed by a zero byte.
std::string HashID(std::string_view prefix, std::initializer_list<std::string_view> parts);
// How many code points past head + tail a text may have and still be given back whole.
inline constexpr size_t kUncutSlack = 20;
// The first `head` and last `tail` code points with "\n… [%d chars omitted] …\n" between,
// unless the text has at most head + tail + kUncutSlack code points (so one of at most that
// many bytes is always given back whole).
std::string HeadTail(std::string_view text, size_t head, size_t tail);
// The text of a tool result's content.
std::string ResultText(json::Value content);
// The same, as a view into the document where it is one part of it; else joined into the item.
void SetResultText(Item& it, json::Value content);

namespace internal {
// Numbers repeated hashed ids "%s#%d" within one request.
class Dedup {
 public:
  std::string operator()(std::string base);

 private:
  std::map<std::string, int, std::less<>> seen_;
};
// HashID for the block in `slot`, through `memo` when there is one.
std::string MemoHashID(BlockMemo* memo, size_t slot, std::string_view prefix,
                       std::initializer_list<std::string_view> parts);
// Compact encoding with sorted members (`<>&` escaped or not).
std::string Sorted(json::Value v, bool escape_html = false);
// Whether two values encode alike (compact, sorted).
bool Unchanged(json::Value a, json::Value b);
// Whether two values are equal as decoded values (numbers by value).
bool Equal(json::Value a, json::Value b);
// The marker protection, applied after every other rule; items are in slot order, and the
// memo (when there is one) remembers which texts hold a marker.
void MarkMarkers(std::vector<Item>& items, BlockMemo* memo);
// Whether a tool's name makes it the recall tool (its definition and results are always kept).
inline bool IsRecallTool(std::string_view name) {
  return name.find("zuvo_recall") != std::string_view::npos;
}
// Where the last `turns` turns (at least one) begin: walking back from the last of `n_msgs`
// messages, the `turns`-th that `starts_turn`, else the earliest that does, else the last.
template <typename StartsTurn>
int64_t RecentFrom(int64_t n_msgs, int64_t turns, StartsTurn&& starts_turn) {
  const int64_t n = turns < 1 ? 1 : turns;
  const int64_t last = n_msgs - 1;
  int64_t found = 0, earliest = -1;
  for (int64_t i = last; i >= 0; --i) {
    if (!starts_turn(i)) continue;
    earliest = i;
    if (++found == n) return i;
  }
  return earliest >= 0 ? earliest : last;
}
// One item per x-ray block, with the protections every dialect shares. `describe(it, slot)`
// fills in what the dialect reads of a block of a kind it prunes (text, id, candidacy, its own
// protections) and returns false for any other kind, which is kept under its kind's name. Then
// a result of the recall tool is kept, and so is every block of the messages from
// `recent_from` on ("recent turn", over any other reason); last, the marker protection.
template <typename Describe>
std::vector<Item> BuildItems(const ir::Request& xray, int64_t recent_from, BlockMemo* memo,
                             Describe&& describe) {
  std::vector<Item> items;
  items.reserve(xray.blocks.size());
  for (size_t slot = 0; slot < xray.blocks.size(); ++slot) {
    const ir::Block& b = xray.blocks[slot];
    Item it;
    it.block = &b;
    it.marker_key = b.key;
    it.id = "ir:" + b.key;
    if (!describe(it, slot)) {
      it.protection = b.kind;
    } else if (b.kind == ir::kKindToolResult && IsRecallTool(it.tool_name)) {
      it.protection = "recall result";
    }
    if (b.msg >= 0 && b.msg >= recent_from) it.protection = "recent turn";
    items.push_back(std::move(it));
  }
  MarkMarkers(items, memo);
  return items;
}
}  // namespace internal

}  // namespace zuvo::prune
