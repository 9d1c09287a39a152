// The Anthropic Messages dialect.
#include <fmt/format.h>

#include <set>
#include <unordered_map>

#include "base/crypto.h"
#include "base/text.h"
#include "pipeline/conversation.h"
#include "prune/dialect.h"
#include "prune/goal.h"

namespace zuvo::prune {
namespace {

using internal::Equal;
using internal::Sorted;
using internal::Unchanged;

// One tool call of the history. Both fields refer into the source document and are valid as long
// as it is.
struct Use {
  std::string_view name;
  json::Value input;
};

// False for a missing or non-string type as well, so callers needn't check for those first.
bool isType(json::Value v, std::string_view t) { return v.IsString() && v.Str() == t; }

// Whether ResultText(content) is empty, without building it.
bool resultEmpty(json::Value content) {
  if (content.IsString()) return content.Str().empty();
  for (json::Value el : content.Items()) {
    // A part that isn't text, such as an image, makes the result non-empty, while
    // [{"type":"text","text":""}] still counts as empty.
    if (!isType(el["type"], "text") || !el["text"].Str().empty()) return false;
  }
  return true;
}

// Reads from the source document, which stays untouched, and rewrites a copy. Items lists what
// could be pruned, the caller sets the decisions, Apply carries them out on the copy, Encode
// prints it, and Verify compares a rewritten body with the original.
class Doc final : public Dialect {
 public:
  explicit Doc(std::shared_ptr<const json::Document> src) : src_(std::move(src)) {
    m_ = src_->Root();
    // A field that isn't an array is replaced by an empty value here, so the methods below can
    // take its size or loop over it without checking its shape.
    tools_ = m_["tools"].IsArray() ? m_["tools"] : json::Value();
    sys_ = m_["system"].IsArray() ? m_["system"] : json::Value();
    msgs_ = m_["messages"].IsArray() ? m_["messages"] : json::Value();
  }

  json::Value Root() const override { return m_; }
  size_t NumMsgs() const override { return msgs_.size(); }

  // True if the request uses prompt caching at all, be it by a cache_control on the top level or
  // by a breakpoint on a block.
  bool Cached(const ir::Request& xray) const override {
    if (m_["cache_control"].Exists()) return true;
    for (const auto& b : xray.blocks) {
      if (b.cached) return true;
    }
    return false;
  }

  GoalText GoalAndRecent(int64_t turns) const override { return AnthropicGoal(m_, turns); }

  // Identifies a conversation by its system prompt and first message, which stay the same as turns
  // are added. Billing lines are left out so that a change in them doesn't make a new
  // conversation. The result is the first 12 hex digits of the SHA-256.
  std::string Fingerprint() const override {
    crypto::Sha256Hasher h;
    json::Value system = m_["system"];
    if (system.IsString()) {
      std::string_view s = system.Str();
      if (pipeline::IsBillingLine(s)) {
        size_t nl = s.find('\n');
        // Drops the first line alone: "<billing>\nrest" is hashed as "rest", and a billing line
        // with nothing after it as an empty string.
        s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
      }
      std::string enc;
      json::AppendQuoted(&enc, s, true);
      h.Update(enc);
    } else if (system.IsArray()) {
      std::string enc = "[";
      bool first = true;
      for (json::Value el : system.Items()) {
        // In the array form the whole block is skipped. The comma depends on first and not on the
        // position, so a skipped leading block leaves no stray comma.
        if (el["text"].IsString() && pipeline::IsBillingLine(el["text"].Str())) continue;
        if (!first) enc += ",";
        first = false;
        enc += Sorted(el, true);
      }
      enc += "]";
      h.Update(enc);
    } else {
      h.Update(Sorted(system, true));
    }
    if (msgs_.size() > 0) h.Update(Sorted(msgs_[0]["content"], true));
    return h.FinishHex().substr(0, 12);
  }

  std::vector<Item> Items(const ir::Request& xray, const Effective& s,
                          BlockMemo* memo) const override {
    // Calls by id, collected in advance so that a tool result can be given the name and input of
    // the call it answers. If an id occurs twice, the later call wins.
    std::unordered_map<std::string_view, Use> uses;
    for (json::Value msg : msgs_.Items()) {
      json::Value content = msg["content"];
      if (!content.IsArray()) continue;
      for (json::Value el : content.Items()) {
        json::Value type = el["type"];
        if (!isType(type, "tool_use") && !isType(type, "server_tool_use")) continue;
        json::Value input = el["input"];
        uses[el["id"].Str()] = Use{el["name"].Str(), input.IsObject() ? input : json::Value()};
      }
    }
    std::set<std::string_view> called;
    for (const auto& [id, u] : uses) called.insert(u.name);
    // A tool that tool_choice forces must stay defined even if it has not been called yet, so it
    // is treated like a called one.
    if (json::Value tc = m_["tool_choice"]; tc.IsObject() && !tc["name"].Str().empty()) {
      called.insert(tc["name"].Str());
    }
    const int64_t recent_from =
        internal::RecentFrom(static_cast<int64_t>(msgs_.size()), s.keep_last_n_turns,
                             [&](int64_t i) { return isType(msgs_[i]["role"], "user"); });

    // Lives across all blocks of the request, since it has to know the ids already given.
    internal::Dedup dedup;
    return internal::BuildItems(xray, recent_from, memo, [&](Item& it, size_t slot) {
      const ir::Block& b = *it.block;
      if (b.kind == ir::kKindText) {
        json::Value content = msgs_[b.msg]["content"];
        // A message with plain string content is a single text block and has no array for b.index
        // to point into.
        if (content.IsString()) {
          it.text = content.Str();
        } else {
          it.text = content[b.index]["text"].Str();
        }
        // The id comes from role and text, not from the position. Two equal texts of one role
        // would hash alike, hence the pass through dedup.
        it.id = dedup(internal::MemoHashID(memo, slot, "txt:", {b.role, it.text}));
        it.candidate = true;
      } else if (b.kind == ir::kKindTool) {
        json::Value def = tools_[b.index];
        it.text = def["description"].Str();
        it.id = "tool:" + b.name;
        it.candidate = s.prune_tools;
        json::Value type = def["type"];
        // The first reason that fits is the one recorded: a tool that was both called and marked
        // as a breakpoint shows "called in history".
        if (called.count(b.name)) {
          it.protection = "called in history";
        } else if (b.cached) {
          it.protection = "cache breakpoint";
        } else if (internal::IsRecallTool(b.name)) {
          // A tool counts as custom when its type is missing, null or "custom". Other types are
          // defined by the API and not by the client.
          it.protection = "recall tool";
        } else if (type.Exists() && !type.IsNull() && !isType(type, "custom")) {
          it.protection = "server tool";
        }
      } else if (b.kind == ir::kKindSystem) {
        it.text = sys_[b.index]["text"].Str();
        it.id = dedup(internal::MemoHashID(memo, slot, "sys:", {it.text}));
        it.candidate = s.prune_system;
        // A system prompt given as a string has no block array for Apply to write into, so it is
        // protected like the first block of an array.
        if (!sys_.IsArray() || b.index == 0) {
          it.protection = "first system block";
        } else if (b.cached) {
          it.protection = "cache breakpoint";
        }
      } else if (b.kind == ir::kKindToolResult) {
        json::Value content = msgs_[b.msg]["content"];
        if (content.IsArray()) SetResultText(it, content[b.index]["content"]);
        it.id = "tr:" + b.tool_use_id;
        // The marker key is the bare tool_use_id and the item id has "tr:" in front: "t0" and
        // "tr:t0" name the same result.
        it.marker_key = b.tool_use_id;
        // A result whose call isn't in the history keeps an empty tool name and input but can
        // still be pruned.
        if (auto u = uses.find(b.tool_use_id); u != uses.end()) {
          it.tool_name = u->second.name;
          it.tool_input = u->second.input;
        }
        it.candidate = !b.tool_use_id.empty();
      } else {
        // Kinds without a branch above, such as images and thinking, never become items.
        return false;
      }
      return true;
    });
  }

  // Replaces the content of dropped blocks by their markers and removes dropped tools. Messages
  // and blocks are never removed, so the positions in b.msg and b.index hold throughout. An error
  // can leave work_ half rewritten, so it may be used only after success.
  Result<void> Apply(const std::vector<Item>& items) override {
    // Starts again from the source on each call, so a second Apply doesn't build on the first.
    work_ = std::make_unique<json::Document>();
    json::Value root = work_->Root();
    root.Assign(m_);
    json::Value msgs = root["messages"];
    json::Value sys = root["system"].IsArray() ? root["system"] : json::Value();
    std::set<int64_t> dropped_tools;
    for (const Item& it : items) {
      if (it.decision != kDrop) continue;
      const ir::Block& b = *it.block;
      if (b.kind == ir::kKindText) {
        json::Value msg = msgs[b.msg];
        json::Value content = msg["content"];
        json::Value el = content.IsArray() ? content[b.index] : json::Value();
        if (content.IsString()) {
          msg.Set("content").SetString(it.marker);
        } else if (el.IsObject()) {
          el.Set("text").SetString(it.marker);
          // Citations belong to the text just replaced and would not fit the marker.
          el.Remove("citations");
        } else {
          return Failf(Code::kInvalid, "text block {} not found", b.key);
        }
      } else if (b.kind == ir::kKindTool) {
        // Collected first and erased after the loop, because erasing now would shift the indexes
        // that later items carry.
        dropped_tools.insert(b.index);
      } else if (b.kind == ir::kKindSystem) {
        // For a string system prompt sys has size 0, so a drop there ends in this error.
        if (b.index < 0 || static_cast<size_t>(b.index) >= sys.size()) {
          return Failf(Code::kInvalid, "system block {} not found", b.key);
        }
        sys[b.index].Set("text").SetString(it.marker);
      } else if (b.kind == ir::kKindToolResult) {
        json::Value content = msgs[b.msg]["content"];
        json::Value el = content.IsArray() ? content[b.index] : json::Value();
        if (!el.IsObject()) {
          return Failf(Code::kInvalid, "tool_result {} not found at {}", b.tool_use_id, b.key);
        }
        // The whole content, images included, becomes one text part. tool_use_id and is_error are
        // left as they are, as Verify demands.
        json::Value c = el.Set("content");
        c.SetArray();
        json::Value part = c.Append();
        part.SetObject();
        part.Set("type").SetString("text");
        part.Set("text").SetString(it.marker);
      }
    }
    if (!dropped_tools.empty()) {
      json::Value tools = root["tools"];
      // Runs backwards so that the indexes still to come stay right: with 1 and 3 dropped, 3 goes
      // first and 1 is still where it was.
      for (size_t i = tools.size(); i-- > 0;) {
        if (dropped_tools.count(static_cast<int64_t>(i))) tools.Erase(i);
      }
    }
    return {};
  }

  Result<std::string> Encode() const override {
    std::string out;
    out.reserve(src_->Source().size() + 1024);
    // Prints the source when Apply has not run. Sorted keys make the bytes independent of the key
    // order in the source.
    ZUVO_TRY(json::AppendJSON(&out, work_ ? work_->Root() : m_,
                              {.escape_html = false, .sort_keys = true}));
    return out;
  }

  // Checks the rewritten body from its JSON alone, without looking at the items, so a mistake in
  // Apply can't hide itself. It allows shorter texts and fewer tools, and refuses changes in
  // structure, pairing or the last message.
  Result<void> Verify(json::Value in, json::Value out) const override {
    if (!out.IsObject()) return Fail(Code::kInvalid, "rewritten body is not a JSON object");
    json::Value a = in["messages"].IsArray() ? in["messages"] : json::Value();
    json::Value b = out["messages"].IsArray() ? out["messages"] : json::Value();
    if (a.size() != b.size()) return Fail(Code::kInvalid, "message count changed");
    for (size_t i = 0; i < a.size(); ++i) {
      json::Value x = a[i], y = b[i];
      if (!Equal(x["role"], y["role"])) return Failf(Code::kInvalid, "message {}: role changed", i);
      if (i + 1 == a.size() && !Unchanged(x, y))
        return Fail(Code::kInvalid, "last message changed");
      json::Value cx = x["content"], cy = y["content"];
      if (cx.IsArray() != cy.IsArray()) {
        return Failf(Code::kInvalid, "message {}: content shape changed", i);
      }
      // Both contents are non-arrays here, and the new one must be a string with something in it.
      if (!cx.IsArray()) {
        if (!cy.IsString() || cy.Str().empty()) {
          return Failf(Code::kInvalid, "message {}: empty content", i);
        }
        continue;
      }
      // An empty content array is refused even if it was empty before.
      if (cx.size() != cy.size() || cx.empty()) {
        return Failf(Code::kInvalid, "message {}: block count changed or empty", i);
      }
      for (size_t j = 0; j < cx.size(); ++j) {
        json::Value ex = cx[j], ey = cy[j];
        if (!Equal(ex["type"], ey["type"])) {
          return Failf(Code::kInvalid, "m{}.b{}: block type changed", i, j);
        }
        std::string_view t = ex["type"].Str();
        // These blocks are never rewritten, so a difference means the wrong block was touched.
        if (t == "thinking" || t == "redacted_thinking" || t == "tool_use" ||
            t == "server_tool_use" || t == "image" || t == "document") {
          if (!Unchanged(ex, ey))
            return Failf(Code::kInvalid, "m{}.b{}: {} block changed", i, j, t);
        } else if (t == "tool_result") {
          // The API matches a result to its call by tool_use_id, so a changed id would break the
          // request.
          if (!Equal(ex["tool_use_id"], ey["tool_use_id"]) ||
              !Equal(ex["is_error"], ey["is_error"])) {
            return Failf(Code::kInvalid, "m{}.b{}: tool_result pairing changed", i, j);
          }
          // Counts as an error just when there was something to lose: a result that was empty from
          // the start may stay so.
          if (resultEmpty(ey["content"]) && !resultEmpty(ex["content"])) {
            return Failf(Code::kInvalid, "m{}.b{}: tool_result emptied", i, j);
          }
        } else if (t == "text") {
          json::Value ty = ey["text"];
          if (!(ty.IsString() && !ty.Str().empty()) &&
              !(ex["text"].IsString() && ex["text"].Str().empty())) {
            return Failf(Code::kInvalid, "m{}.b{}: text emptied", i, j);
          }
        }
      }
    }
    // String prompts count as 0 on both sides. Just the number of blocks is compared, since a
    // marker may replace their text.
    size_t sa = in["system"].IsArray() ? in["system"].size() : 0;
    size_t sb = out["system"].IsArray() ? out["system"].size() : 0;
    if (sa != sb) return Fail(Code::kInvalid, "system block count changed");
    // std::less<> allows the lookup by string_view below without building a string.
    std::set<std::string, std::less<>> names;
    for (json::Value t : in["tools"].Items()) names.insert(std::string(t["name"].Str()));
    // Tools may disappear but not be added or renamed.
    for (json::Value t : out["tools"].Items()) {
      if (!names.count(t["name"].Str())) {
        return Fail(Code::kInvalid, "tool " + text::Quote(t["name"].Str()) + " appeared");
      }
    }
    return {};
  }

 private:
  // Owns the tree that the values below point into, so it must live as long as they do.
  std::shared_ptr<const json::Document> src_;
  json::Value m_, tools_, sys_, msgs_;
  // Null until Apply runs, which is how Encode tells which tree to print.
  std::unique_ptr<json::Document> work_;
};

}  // namespace

// Requires just that the root is an object. Missing messages are accepted and give a dialect with
// NumMsgs() of 0.
Result<std::unique_ptr<Dialect>> ParseDoc(std::shared_ptr<const json::Document> doc) {
  json::Value root = doc->Root();
  if (!root.IsObject()) {
    return Fail(Code::kInvalid, "json: cannot unmarshal " +
                                    std::string(json::KindName(root.kind())) +
                                    " into Go value of type map[string]interface {}");
  }
  return std::unique_ptr<Dialect>(new Doc(std::move(doc)));
}

}  // namespace zuvo::prune
