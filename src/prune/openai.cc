// The OpenAI Chat Completions and Responses dialect: one reader for both shapes, the list being
// "messages" (chat) or "input" (responses).
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <unordered_map>

#include "base/crypto.h"
#include "base/text.h"
#include "prune/dialect.h"
#include "prune/goal.h"

namespace zuvo::prune {
namespace {

using internal::Equal;
using internal::Sorted;
using internal::Unchanged;

// `input` is a view into the request or into one of OADoc's owned_ documents, so a Call must not
// outlive its OADoc.
struct Call {
  std::string name;
  json::Value input;
};

// The text an element of a content list contributes.
std::string partOf(json::Value el) {
  // Text wins over refusal, and a part with neither, such as an image, is stood for by its type in
  // brackets: type image_url gives [image_url]. So only a text or refusal that is itself an empty
  // string yields nothing, which the checks for emptied text in Verify lean on.
  if (el["text"].IsString()) return std::string(el["text"].Str());
  if (el["refusal"].IsString()) return std::string(el["refusal"].Str());
  std::string out;
  out.reserve(el["type"].Str().size() + 2);
  out.push_back('[');
  out.append(el["type"].Str());
  out.push_back(']');
  return out;
}

// Parts are joined with nothing between them: "ab" and "cd" give "abcd". A value that is neither a
// string nor an array gives an empty string.
std::string flatten(json::Value v) {
  if (v.IsString()) return std::string(v.Str());
  std::string out;
  if (!v.IsArray()) return out;
  for (json::Value el : v.Items()) out += partOf(el);
  return out;
}

// flatten(v) as the item's text: a view into the document where it is one part of it.
void setFlattened(Item& it, json::Value v) {
  if (v.IsString()) {
    it.text = v.Str();
    return;
  }
  if (v.IsArray() && v.size() == 1) {
    json::Value el = v[0];
    if (el["text"].IsString()) {
      it.text = el["text"].Str();
      return;
    }
    if (el["refusal"].IsString()) {
      it.text = el["refusal"].Str();
      return;
    }
  }
  // Several parts, or a lone one with neither text nor refusal, have no single run of bytes in the
  // document to point at, so the item is handed the joined string itself.
  std::string joined = flatten(v);
  if (joined.empty()) {
    it.text = {};
  } else {
    it.SetJoined(std::move(joined));
  }
}

// The compact sorted encoding of an object without some members.
std::string without(json::Value obj, std::initializer_list<std::string_view> keys) {
  // Lets Verify compare two objects while ignoring the members that may differ. As the encoding is
  // sorted, the order of the members makes no difference either.
  if (!obj.IsObject()) return Sorted(obj);
  json::Document tmp;
  json::Value root = tmp.Root();
  root.SetObject();
  for (auto [k, v] : obj.Members()) {
    if (std::find(keys.begin(), keys.end(), k) != keys.end()) continue;
    root.Add(k).Assign(v);
  }
  return Sorted(root);
}

// Holds one request. The constructor finds the message list and gathers the tool calls, which
// Items and GoalAndRecent read; Apply edits a copy, which Encode then writes, so the parsed
// request stays as it was and can serve Verify as its `in` side.
class OADoc final : public Dialect {
 public:
  OADoc(std::string protocol, std::shared_ptr<const json::Document> src)
      : protocol_(std::move(protocol)), src_(std::move(src)) {
    m_ = src_->Root();
    json::Value list = m_[listField()];
    // A Responses input given as a plain string leaves an empty value here, so loops over msgs_ do
    // nothing. collectCalls walks msgs_ and so has to come after.
    msgs_ = list.IsArray() ? list : json::Value();
    collectCalls();
  }

  json::Value Root() const override { return m_; }
  size_t NumMsgs() const override { return msgs_.size(); }
  bool Cached(const ir::Request& xray) const override { return xray.tokens >= 1024; }

  // Hashes what stays the same as a conversation grows: the instructions, then the system,
  // developer and user messages up to and including the first user message. For system, user,
  // assistant, user it covers the first two, so added turns leave the 12 digits alone.
  std::string Fingerprint() const override {
    crypto::Sha256Hasher h;
    if (responses()) h.Update(Sorted(m_["instructions"], true));
    for (size_t i = 0; i < msgs_.size(); ++i) {
      std::string r = role(msgs_[i]);
      if (r != "user" && r != "system" && r != "developer") continue;
      h.Update(Sorted(msgs_[i], true));
      if (r == "user") break;
    }
    return h.FinishHex().substr(0, 12);
  }

  // Takes the last `turns` user messages that have text, a count below 1 meaning 2; blank ones are
  // passed over without counting. They are found newest first, so the second loop runs backwards
  // to write them oldest first, with a separator between them.
  GoalText GoalAndRecent(int64_t turns) const override {
    const size_t n = turns < 1 ? 2 : static_cast<size_t>(turns);
    std::vector<std::string> goal;
    for (size_t i = msgs_.size(); i-- > 0 && goal.size() < n;) {
      if (role(msgs_[i]) != "user") continue;
      std::string t = flatten(msgs_[i]["content"]);
      std::string_view trimmed = text::TrimSpace(t);
      if (trimmed.empty()) continue;
      goal.push_back(HeadTail(trimmed, kGoalHead, kGoalTail));
    }
    GoalText out;
    for (size_t i = goal.size(); i-- > 0;) {
      out.goal += goal[i];
      if (i) out.goal += "\n---\n";
    }
    size_t from = calls_list_.size() > kRecentCalls ? calls_list_.size() - kRecentCalls : 0;
    for (size_t i = from; i < calls_list_.size(); ++i) {
      if (i > from) out.recent += "; ";
      out.recent += CallSummary(calls_list_[i].name, calls_list_[i].input);
    }
    return out;
  }

  std::vector<Item> Items(const ir::Request& xray, const Effective& s,
                          BlockMemo* memo) const override {
    // A turn starts at a user message, or at the first of a run of tool outputs.
    const int64_t recent_from = internal::RecentFrom(
        static_cast<int64_t>(msgs_.size()), s.keep_last_n_turns, [&](int64_t i) {
          std::string r = role(msgs_[i]);
          return r == "user" || (r == "tool" && (i == 0 || role(msgs_[i - 1]) != "tool"));
        });
    // How many results answer each call id. An id used by two results cannot tell them apart, so
    // below only an id counted once names its item directly.
    std::unordered_map<std::string, int> results;
    for (const auto& b : xray.blocks) {
      if (b.kind == ir::kKindToolResult) results[b.tool_use_id]++;
    }
    internal::Dedup dedup;
    bool first_system = true;
    return internal::BuildItems(xray, recent_from, memo, [&](Item& it, size_t slot) {
      const ir::Block& b = *it.block;
      if (b.kind == ir::kKindText) {
        it.text = partText(b);
        it.id = dedup(internal::MemoHashID(memo, slot, "txt:", {b.role, it.text}));
        it.candidate = s.prune_conversation_text;
        if (!it.candidate) it.protection = "conversation text (prune_conversation_text is off)";
      } else if (b.kind == ir::kKindTool) {
        it.id = "tool:" + b.name;
        it.protection = "tool definition";
      } else if (b.kind == ir::kKindSystem && b.msg < 0) {
        it.text = m_["instructions"].Str();
        it.id = "sys:instructions";
        it.protection = "instructions";
        first_system = false;
      } else if (b.kind == ir::kKindSystem) {
        it.text = partText(b);
        it.id = dedup(internal::MemoHashID(memo, slot, "sys:", {b.role, it.text}));
        it.candidate = s.prune_system;
        // Protects at most one system block, and none when there were instructions before it,
        // since that branch has already cleared first_system.
        if (first_system) it.protection = "first system message";
        first_system = false;
      } else if (b.kind == ir::kKindToolResult) {
        setFlattened(it, msgs_[b.msg][outputField()]);
        // An empty or shared id gets the output's text hashed in: two results of call x with
        // outputs "1" and "2" are both hashed under the prefix tr:x: and so differ. Only an id
        // used once also becomes the marker_key.
        if (b.tool_use_id.empty() || results[b.tool_use_id] > 1) {
          it.id = dedup(internal::MemoHashID(memo, slot, "tr:" + b.tool_use_id + ":", {it.text}));
        } else {
          it.id = "tr:" + b.tool_use_id;
          it.marker_key = b.tool_use_id;
        }
        if (auto c = calls_.find(b.tool_use_id); c != calls_.end()) {
          it.tool_name = c->second.name;
          it.tool_input = c->second.input;
        }
        it.candidate = true;
      } else {
        return false;
      }
      return true;
    });
  }

  Result<void> Apply(const std::vector<Item>& items) override {
    // Each call starts again from the parsed request, so a second Apply does not build on the
    // first. Encode writes work_ as soon as it exists, so it is to be called only after Apply has
    // succeeded.
    work_ = std::make_unique<json::Document>();
    json::Value root = work_->Root();
    root.Assign(m_);
    json::Value msgs = root[listField()];
    for (const Item& it : items) {
      if (it.decision != kDrop) continue;
      const ir::Block& b = *it.block;
      json::Value entry = msgs[b.msg];
      if (!entry.IsObject()) {
        return Failf(Code::kInvalid, "{}: message {} not found", b.key, b.msg);
      }
      if (b.kind == ir::kKindToolResult) {
        json::Value out = entry[outputField()];
        // The output keeps its shape: an array becomes an array of one text part holding the
        // marker, anything else a plain string.
        if (out.IsArray()) {
          json::Value arr = entry.Set(outputField());
          arr.SetArray();
          json::Value part = arr.Append();
          part.SetObject();
          part.Set("type").SetString(partType());
          part.Set("text").SetString(it.marker);
        } else {
          entry.Set(outputField()).SetString(it.marker);
        }
      } else if (b.kind == ir::kKindText || b.kind == ir::kKindSystem) {
        json::Value content = entry["content"];
        if (content.IsString()) {
          entry.Set("content").SetString(it.marker);
        } else if (content.IsArray()) {
          json::Value el = content[b.index];
          if (!el.IsObject()) return Failf(Code::kInvalid, "{}: part not found", b.key);
          if (el["refusal"].Exists()) {
            el.Set("refusal").SetString(it.marker);
          } else {
            el.Set("text").SetString(it.marker);
          }
          // Annotations refer to positions in the text that was just replaced, so they are
          // emptied; the member itself stays.
          if (el["annotations"].Exists()) el.Set("annotations").SetArray();
        } else {
          return Failf(Code::kInvalid, "{}: no content to replace", b.key);
        }
      } else {
        return Failf(Code::kInvalid, "{}: {} blocks are never pruned", b.key, b.kind);
      }
    }
    return {};
  }

  Result<std::string> Encode() const override {
    std::string out;
    out.reserve(src_->Source().size() + 1024);
    // Without an Apply the parsed request itself is written. Keys come out sorted either way, so
    // the bytes can differ from the source even when nothing was pruned.
    ZUVO_TRY(json::AppendJSON(&out, work_ ? work_->Root() : m_,
                              {.escape_html = false, .sort_keys = true}));
    return out;
  }

  // Compares from the outside in: the fields around the list, the number of messages, then each
  // message, where only tool outputs and message contents may differ. The first forbidden
  // difference ends it, so the order of the checks decides which error is reported.
  Result<void> Verify(json::Value in, json::Value out) const override {
    const std::string_view list = listField();
    if (without(in, {list}) != without(out, {list})) {
      return Fail(Code::kInvalid, fmt::format("a field outside {} changed", list));
    }
    json::Value a = in[list].IsArray() ? in[list] : json::Value();
    json::Value b = out[list].IsArray() ? out[list] : json::Value();
    if (a.size() != b.size()) return Fail(Code::kInvalid, "message count changed");
    for (size_t i = 0; i < a.size(); ++i) {
      json::Value x = a[i], y = b[i];
      if (!x.IsObject() || !y.IsObject()) {
        if (!Unchanged(x, y)) return Failf(Code::kInvalid, "message {} changed", i);
        continue;
      }
      // The last message may not change even in its content, so this comes before the looser
      // checks by kind.
      if (i + 1 == a.size() && !Unchanged(x, y)) {
        return Fail(Code::kInvalid, "last message changed");
      }
      const std::string rx = role(x);
      if (rx != role(y) || !Equal(x["type"], y["type"])) {
        return Failf(Code::kInvalid, "message {}: role or type changed", i);
      }
      // Tool outputs are handled before the check on item types: a Responses output has the type
      // function_call_output, which that check would demand unchanged, so no output could be
      // pruned.
      if (rx == "tool") {
        if (without(x, {outputField()}) != without(y, {outputField()})) {
          return Failf(Code::kInvalid, "message {}: tool output lost its call id or another field",
                       i);
        }
        if (flatten(y[outputField()]).empty() && !flatten(x[outputField()]).empty()) {
          return Failf(Code::kInvalid, "message {}: tool output emptied", i);
        }
        continue;
      }
      // Other Responses items, such as reasoning or function_call, must come through whole. An
      // item with no type counts as a message and goes on to the content check.
      if (responses() && x["type"].IsString() && !x["type"].Str().empty() &&
          x["type"].Str() != "message") {
        if (!Unchanged(x, y))
          return Failf(Code::kInvalid, "item {}: {} changed", i, x["type"].Str());
        continue;
      }
      if (without(x, {"content"}) != without(y, {"content"})) {
        return Failf(Code::kInvalid,
                     "message {}: a field other than content changed (tool_calls, name, ...)", i);
      }
      ZUVO_TRY(sameParts(i, x["content"], y["content"]));
    }
    return {};
  }

 private:
  bool responses() const { return protocol_ == ir::kOpenAIResponses; }
  std::string_view listField() const { return responses() ? "input" : "messages"; }
  std::string_view outputField() const { return responses() ? "output" : "content"; }
  std::string_view partType() const { return responses() ? "input_text" : "text"; }

  // Maps both protocols to one set of roles. A Responses item with no type or the type "message"
  // gives its own role, the three output types give "tool", and every other type, function_call
  // and reasoning among them, counts as "assistant" and so starts no turn.
  std::string role(json::Value e) const {
    if (!e.IsObject()) return "";
    if (!responses()) return std::string(e["role"].Str());
    json::Value t = e["type"];
    if (!t.IsString() || t.Str() == "message") return std::string(e["role"].Str());
    if (t.Str() == "function_call_output" || t.Str() == "custom_tool_call_output" ||
        t.Str() == "local_shell_call_output") {
      return "tool";
    }
    return "assistant";
  }

  std::string_view partText(const ir::Block& b) const {
    json::Value content = msgs_[b.msg]["content"];
    if (content.IsString()) return content.Str();
    json::Value el = content[b.index];
    if (el["text"].IsString()) return el["text"].Str();
    if (el["refusal"].IsString()) return el["refusal"].Str();
    return "";
  }

  // An arguments text decoded as an object; none when it is not one.
  json::Value decodeArgs(json::Value args) {
    if (!args.IsString()) return json::Value();
    auto d = json::Parse(args.Str());
    if (!d || !d->Root().IsObject()) return json::Value();
    // Stored first, read second: the value returned has to refer to the document in owned_, as the
    // local one ends with this call.
    owned_.push_back(std::move(*d));
    return owned_.back().Root();
  }

  void addCall(std::string id, std::string name, json::Value input) {
    // The name is copied here and moved on the next line, so the order matters. When an id is used
    // twice, calls_ keeps the later call while calls_list_ keeps both, in request order.
    calls_[id] = Call{name, input};
    calls_list_.push_back(Call{std::move(name), input});
  }

  void collectCalls() {
    for (json::Value e : msgs_.Items()) {
      if (!responses()) {
        for (json::Value tc : e["tool_calls"].Items()) {
          addCall(std::string(tc["id"].Str()), std::string(tc["function"]["name"].Str()),
                  decodeArgs(tc["function"]["arguments"]));
        }
        continue;
      }
      std::string_view type = e["type"].Str();
      std::string id(e["call_id"].Str());
      if (type == "function_call") {
        addCall(id, std::string(e["name"].Str()), decodeArgs(e["arguments"]));
      } else if (type == "custom_tool_call") {
        // A custom tool's input is free text rather than JSON, so it is wrapped as an object with
        // the one member "input"; readers of Call::input then find an object, as for function
        // calls.
        json::Document d;
        d.Root().SetObject();
        d.Root().Set("input").Assign(e["input"].IsString() ? e["input"] : json::Value());
        owned_.push_back(std::move(d));
        addCall(id, std::string(e["name"].Str()), owned_.back().Root());
      } else if (type == "local_shell_call") {
        json::Value action = e["action"];
        addCall(id, "local_shell", action.IsObject() ? action : json::Value());
      }
    }
  }

  // Content must keep its form: a string stays a string, an array keeps its length and each part
  // its type. Only parts that had a text or refusal string may differ, and only in text, refusal
  // and annotations; null content must stay as it is.
  Result<void> sameParts(size_t i, json::Value a, json::Value b) const {
    if (a.IsString()) {
      if (!b.IsString()) return Failf(Code::kInvalid, "message {}: content shape changed", i);
      if (b.Str().empty() && !a.Str().empty()) {
        return Failf(Code::kInvalid, "message {}: content emptied", i);
      }
      return {};
    }
    if (a.IsArray()) {
      if (!b.IsArray() || a.size() != b.size()) {
        return Failf(Code::kInvalid, "message {}: content parts changed", i);
      }
      for (size_t j = 0; j < a.size(); ++j) {
        json::Value x = a[j], y = b[j];
        if (!Equal(x["type"], y["type"])) {
          return Failf(Code::kInvalid, "m{}.b{}: part type changed", i, j);
        }
        if (x["text"].IsString() || x["refusal"].IsString()) {
          if (without(x, {"text", "refusal", "annotations"}) !=
              without(y, {"text", "refusal", "annotations"})) {
            return Failf(Code::kInvalid, "m{}.b{}: part fields changed", i, j);
          }
          if (partOf(y).empty() && !partOf(x).empty()) {
            return Failf(Code::kInvalid, "m{}.b{}: text emptied", i, j);
          }
        } else if (!Unchanged(x, y)) {
          return Failf(Code::kInvalid, "m{}.b{}: {} part changed", i, j, x["type"].Str());
        }
      }
      return {};
    }
    if (!Unchanged(a, b)) return Failf(Code::kInvalid, "message {}: content changed", i);
    return {};
  }

  const std::string protocol_;
  std::shared_ptr<const json::Document> src_;
  json::Value m_, msgs_;
  std::deque<json::Document> owned_;  // decoded call arguments; stable addresses
  std::unordered_map<std::string, Call> calls_;
  std::vector<Call> calls_list_;
  std::unique_ptr<json::Document> work_;
};

}  // namespace

// The top value must be an object, since OADoc looks its fields up by name; others are turned away
// in the wording of Go's JSON decoder. The protocol is not checked here: anything but
// ir::kOpenAIResponses is read as chat.
Result<std::unique_ptr<Dialect>> ParseOA(std::string_view protocol,
                                         std::shared_ptr<const json::Document> doc) {
  json::Value root = doc->Root();
  if (!root.IsObject()) {
    return Fail(Code::kInvalid, "json: cannot unmarshal " +
                                    std::string(json::KindName(root.kind())) +
                                    " into Go value of type map[string]interface {}");
  }
  return std::unique_ptr<Dialect>(new OADoc(std::string(protocol), std::move(doc)));
}

}  // namespace zuvo::prune
