// Resolution of a key against a logged request body, rendered as text a model can read.
#include <fmt/format.h>

#include "base/text.h"
#include "ir/ir.h"
#include "pipeline/conversation.h"
#include "recall/recall.h"

namespace zuvo::recall {
namespace {

using Rendered = Result<std::string>;

// The lookup codes by the code each travels as; see LookupCode.
struct LookupKind {
  Code code;
  std::string_view name;
};
// Read in both directions: lookupErr goes from name to code and LookupCode from code to name. Both
// take the first match, so a code or a name listed twice would break the round trip.
constexpr LookupKind kLookupKinds[] = {
    {Code::kNotFound, "unknown_request"},
    {Code::kInvalid, "key_not_found"},
    {Code::kPermission, "body_not_logged"},
    {Code::kTimeout, "expired"},
    {Code::kIO, "store_error"},
};
constexpr std::string_view kStoreError = "store_error";

// Builds an error whose code LookupCode turns back into the same name. A name missing from the
// table becomes kIO, which reads back as store_error.
Error lookupErr(std::string_view name, std::string msg) {
  for (const LookupKind& k : kLookupKinds) {
    if (k.name == name) return Error(k.code, std::move(msg));
  }
  return Error(Code::kIO, std::move(msg));
}

// The renderers count on an absent member reading as an empty string, and test for empty to mean
// "not there".
std::string_view str(json::Value v) { return v.Str(); }

// A member of a view, matched as Go's decoder matches struct fields.
json::Value member(json::Value obj, std::string_view name) { return obj.FindFold(name); }

// Gives the JSON kind as a word for the decode errors below. The return after the switch covers a
// value outside the listed kinds.
std::string kindWord(json::Value v) {
  switch (v.kind()) {
    case json::Kind::kNull:
      return "null";
    case json::Kind::kBool:
      return "bool";
    case json::Kind::kNumber:
      return "number";
    case json::Kind::kString:
      return "string";
    case json::Kind::kArray:
      return "array";
    case json::Kind::kObject:
      return "object";
  }
  return "value";
}

// Words the error as Go's JSON decoder does. With "tools" set to a string it reads "json: cannot
// unmarshal string into Go struct field rawBody.tools of type []json.RawMessage".
Error mismatch(json::Value v, std::string_view field, std::string_view type) {
  return Error(Code::kInvalid, fmt::format("json: cannot unmarshal {} into Go struct field {} of "
                                           "type {}",
                                           kindWord(v), field, type));
}

// A list member of a strict view: null or absent is empty, a non-array fails.
Result<std::vector<json::Value>> listOf(json::Value obj, std::string_view name,
                                        std::string_view field, std::string_view type) {
  json::Value v = member(obj, name);
  std::vector<json::Value> out;
  if (v.IsNull()) return out;
  if (!v.IsArray()) return Fail(mismatch(v, field, type));
  // Copied into a vector so that the callers can check the size and index by block position.
  for (json::Value item : v.Items()) out.push_back(item);
  return out;
}

// A null root passes and then acts as an object with no members; an array or a scalar fails.
Result<void> rootObject(json::Value root, std::string_view type) {
  if (root.IsNull() || root.IsObject()) return {};
  return Fail(Code::kInvalid, fmt::format("json: cannot unmarshal {} into Go value of type {}",
                                          kindWord(root), type));
}

// Media cannot be given back as text, so this returns a one-line description of it. For a PNG
// whose data is "QUJD" that is "[image: image/png, 4 bytes of base64 — not restorable as text]".
std::string describeMedia(std::string_view type, json::Value b) {
  std::vector<std::string> parts;
  json::Value src = member(b, "source");
  // A source that is not an object becomes null, so the lookups below find nothing and the
  // description just gets shorter.
  if (!src.IsObject()) src = json::Value();
  if (auto mt = str(member(src, "media_type")); !mt.empty()) parts.emplace_back(mt);
  if (auto title = str(member(b, "title")); !title.empty()) parts.push_back(text::Quote(title));
  // Inline data wins over a url. The size is that of the base64 text, not of the decoded bytes:
  // "QUJD" counts as 4 though it decodes to 3.
  if (auto data = str(member(src, "data")); !data.empty()) {
    parts.push_back(fmt::format("{} bytes of base64", data.size()));
  } else if (auto u = str(member(src, "url")); !u.empty()) {
    parts.push_back(fmt::format("url {}", u));
  }
  // The colon is added only when there are details to follow it.
  std::string joined = parts.empty() ? "" : fmt::format(": {}", fmt::join(parts, ", "));
  return fmt::format("[{}{} \xE2\x80\x94 not restorable as text]", type, joined);
}

// Flattens the content of a tool result: null gives an empty text, a string is taken as it is, and
// an array gives one entry per block joined by newlines. Any other kind is returned as its raw
// JSON.
std::string resultContent(json::Value content) {
  if (content.IsNull()) return "";
  if (content.IsString()) return std::string(content.Str());
  if (!content.IsArray()) return std::string(content.Raw());
  std::vector<std::string> lines;
  for (json::Value el : content.Items()) {
    // An element that is not an object is treated as a block without a type and ends in the
    // placeholder branch.
    json::Value b = el.IsObject() ? el : json::Value();
    std::string_view type = str(member(b, "type"));
    if (type == "text") {
      lines.emplace_back(str(member(b, "text")));
    } else if (type == "image" || type == "document") {
      lines.push_back(describeMedia(type, b));
    } else {
      lines.push_back(fmt::format("[{} block, not restorable as text]", type));
    }
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string renderBlock(json::Value el) {
  json::Value b = el.IsObject() ? el : json::Value();
  std::string_view type = str(member(b, "type"));
  if (type == "text") return std::string(str(member(b, "text")));
  if (type == "thinking") return std::string(str(member(b, "thinking")));
  if (type == "tool_use") {
    // The name and id come before the input so that the reader can tell which call this was.
    return fmt::format("tool_use {} (id {}) input:\n{}", str(member(b, "name")),
                       str(member(b, "id")), internal::IndentJSON(member(b, "input").Raw()));
  }
  if (type == "tool_result") {
    std::string out = resultContent(member(b, "content"));
    // Only a JSON true marks an error; the string "true" does not.
    if (json::Value e = member(b, "is_error"); e.IsBool() && e.Bool()) {
      out.insert(0, "(the tool reported an error)\n");
    }
    return out;
  }
  if (type == "image" || type == "document") return describeMedia(type, b);
  if (type == "redacted_thinking") {
    return "[redacted thinking: encrypted by the provider, it cannot be restored as text]";
  }
  // Uses el and not b, so an element that is not an object still shows its own JSON instead of
  // null.
  return internal::IndentJSON(el.Raw());
}

// Reads one block out of a body in the Anthropic shape. The shape of tools and messages is checked
// before the block is looked at, so a malformed message list fails even a lookup of a tool
// definition.
Rendered anthropicContent(json::Value root, const ir::Block& blk) {
  ZUVO_TRY(rootObject(root, "recall.rawBody"));
  json::Value system = member(root, "system");
  ZUVO_ASSIGN_OR_RETURN(auto tools, listOf(root, "tools", "rawBody.tools", "[]json.RawMessage"));
  ZUVO_ASSIGN_OR_RETURN(auto messages, listOf(root, "messages", "rawBody.messages",
                                              "[]struct { Content json.RawMessage }"));
  for (json::Value m : messages) {
    // Null entries are let through and read as messages without content; other kinds that are not
    // objects fail the whole body.
    if (!m.IsNull() && !m.IsObject()) {
      return Fail(mismatch(m, "rawBody.messages", "struct { Content json.RawMessage }"));
    }
  }
  if (blk.kind == ir::kKindTool) {
    // The index comes from the parsed blocks, not from this list, so it is checked here before
    // use.
    if (blk.index < 0 || static_cast<size_t>(blk.index) >= tools.size()) {
      return Failf(Code::kNotFound, "tool {} not found", blk.index);
    }
    return internal::IndentJSON(tools[blk.index].Raw());
  }
  if (blk.kind == ir::kKindSystem) {
    // A system prompt given as a string is a single block, so the index does not matter.
    if (system.IsString()) return std::string(system.Str());
    if (system.IsArray() && blk.index >= 0 && static_cast<size_t>(blk.index) < system.size()) {
      json::Value el = system.At(blk.index);
      json::Value t = member(el, "text");
      // A null or absent text gives an empty string, while a text of another type, such as a
      // number, falls through to the not-found error.
      if ((el.IsObject() || el.IsNull()) && (t.IsString() || t.IsNull())) {
        return std::string(t.Str());
      }
    }
    return Failf(Code::kNotFound, "system block {} not found", blk.index);
  }
  if (blk.msg < 0 || static_cast<size_t>(blk.msg) >= messages.size()) {
    return Failf(Code::kNotFound, "message {} not found", blk.msg);
  }
  json::Value content = member(messages[blk.msg], "content");
  // String content is the message's only block, so blk.index is not consulted.
  if (content.IsString()) return std::string(content.Str());
  if (content.IsArray() && blk.index >= 0 && static_cast<size_t>(blk.index) < content.size()) {
    return renderBlock(content.At(blk.index));
  }
  return Failf(Code::kNotFound, "block {} of message {} not found", blk.index, blk.msg);
}

// Takes the first non-empty of text and refusal. A part with neither, such as an image_url, is
// named by its type in a placeholder.
std::string partText(json::Value part) {
  json::Value p = part.IsObject() ? part : json::Value();
  if (auto t = str(member(p, "text")); !t.empty()) return std::string(t);
  if (auto t = str(member(p, "refusal")); !t.empty()) return std::string(t);
  return fmt::format("[{} part, not restorable as text]", str(member(p, "type")));
}

// Accepts the forms tool output can take: null, a string, a list of parts, or a lone part, which
// is handled like a list of one.
std::string oaText(json::Value v) {
  if (v.IsNull()) return "";
  if (v.IsString()) return std::string(v.Str());
  std::vector<std::string> parts;
  if (!v.IsArray()) {
    parts.push_back(partText(v));
  } else {
    for (json::Value p : v.Items()) parts.push_back(partText(p));
  }
  return fmt::format("{}", fmt::join(parts, "\n"));
}

// Serves both OpenAI protocols. They share instructions and tools; chat keeps its turns in
// "messages" and Responses in "input", so the list is swapped below and the rest works by position
// in it.
Rendered openAIContent(json::Value root, const ir::Block& blk, std::string_view protocol) {
  ZUVO_TRY(rootObject(root, "recall.oaBody"));
  json::Value instructions = member(root, "instructions");
  if (!instructions.IsNull() && !instructions.IsString()) {
    return Fail(mismatch(instructions, "oaBody.instructions", "string"));
  }
  ZUVO_ASSIGN_OR_RETURN(auto tools, listOf(root, "tools", "oaBody.tools", "[]json.RawMessage"));
  ZUVO_ASSIGN_OR_RETURN(auto messages,
                        listOf(root, "messages", "oaBody.messages", "[]json.RawMessage"));
  // A negative message position means the instructions field. A system block with a real position
  // is a message in the list and is read further down.
  if (blk.kind == ir::kKindSystem && blk.msg < 0) return std::string(instructions.Str());
  if (blk.kind == ir::kKindTool) {
    if (blk.index < 0 || static_cast<size_t>(blk.index) >= tools.size()) {
      return Failf(Code::kNotFound, "tool {} not found", blk.index);
    }
    return internal::IndentJSON(tools[blk.index].Raw());
  }
  const bool responses = protocol == ir::kOpenAIResponses;
  if (responses) {
    json::Value input = member(root, "input");
    // A plain string input is the whole conversation, so it is returned whatever the block's
    // position.
    if (input.IsString()) return std::string(input.Str());
    // From here on blk.msg counts items of "input". A null input leaves the list empty, so the
    // lookup ends as message not found.
    messages.clear();
    if (!input.IsNull()) {
      if (!input.IsArray()) {
        return Failf(Code::kInvalid,
                     "json: cannot unmarshal {} into Go value of type []json.RawMessage",
                     kindWord(input));
      }
      for (json::Value item : input.Items()) messages.push_back(item);
    }
  }
  if (blk.msg < 0 || static_cast<size_t>(blk.msg) >= messages.size()) {
    return Failf(Code::kNotFound, "message {} not found", blk.msg);
  }
  json::Value raw = messages[blk.msg];
  // The object view is used for member lookups, while raw is kept for the JSON fallback at the
  // end.
  json::Value m = raw.IsObject() ? raw : json::Value();
  if (blk.kind == ir::kKindToolUse) {
    if (!responses) {
      json::Value calls = member(m, "tool_calls");
      for (json::Value c : calls.Items()) {
        // One chat message can hold several calls, so the right one is found by id and not by
        // position.
        if (!c.IsObject() || str(member(c, "id")) != blk.tool_use_id) continue;
        json::Value fn = member(c, "function");
        // The arguments are already a string in this protocol and are printed as logged, without
        // indenting.
        return fmt::format("tool call {} (id {}) arguments:\n{}", str(member(fn, "name")),
                           str(member(c, "id")), str(member(fn, "arguments")));
      }
      return Failf(Code::kNotFound, "tool call {} not found", blk.tool_use_id);
    }
    // In Responses the item is itself the call, so there is nothing to search. An example is
    // "function_call Bash (call_id c1) arguments:" with "ls" on the next line.
    return fmt::format("{} {} (call_id {}) arguments:\n{}", str(member(m, "type")),
                       str(member(m, "name")), str(member(m, "call_id")),
                       str(member(m, "arguments")));
  }
  if (blk.kind == ir::kKindToolResult) {
    return oaText(member(m, responses ? "output" : "content"));
  }
  json::Value content = member(m, "content");
  if (content.IsString()) return std::string(content.Str());
  if (content.IsArray() && blk.index >= 0 && static_cast<size_t>(blk.index) < content.size()) {
    return partText(content.At(blk.index));
  }
  // Content that is neither a string nor a list with this index falls back to the whole message as
  // JSON.
  return internal::IndentJSON(raw.Raw());
}

// Finds a block by exact block key first, then by tool call id. A tool call whose id happens to be
// "m1.b0" therefore cannot hide the block at that position. The pointer refers into x.blocks and
// is valid only while x is.
const ir::Block* findBlock(const ir::Request& x, std::string_view key) {
  for (const auto& b : x.blocks) {
    if (b.key == key) return &b;
  }
  const ir::Block* use = nullptr;
  for (const auto& b : x.blocks) {
    if (b.tool_use_id != key) continue;
    // A result wins over the call with the same id, even though the call comes earlier. The first
    // call is kept only as the answer when no result turns up.
    if (b.kind == ir::kKindToolResult) return &b;
    if (b.kind == ir::kKindToolUse && use == nullptr) use = &b;
  }
  return use;
}

// Resolves one request without following markers. The checks run in a fixed order: form of the id,
// purge, existence, owner, body, parsing, key. The owner check must stay ahead of the later ones,
// because their messages confirm that the request exists.
Result<Found> resolveOnce(const store::Store& st, const std::string& req, const std::string& key,
                          std::string_view caller_key) {
  // Ids from the model reach the request log only in the one form the gateway writes.
  if (!ValidRequestID(req)) return Fail(UnknownRequest(req));
  std::optional<store::PurgedError> purged;
  auto d = st.Get(req, &purged);
  if (!d) {
    // Tested before the general not-found case so that a purged request gets its own code and the
    // reason.
    if (purged) {
      return Fail(lookupErr(
          "expired",
          fmt::format("{}, so the content of request {} cannot be restored (storage retention; "
                      "its conversation was idle past conversation_ttl or the request predates "
                      "it). Re-run the tool or re-read the file to get it again.",
                      purged->Message(), req)));
    }
    if (d.error().Is(Code::kNotFound)) return Fail(UnknownRequest(req));
    return Fail(lookupErr("store_error", fmt::format("The gateway could not read request {}: {}",
                                                     text::Quote(req), d.error().message)));
  }
  // Before anything else can tell that the request exists.
  if (!caller_key.empty() && d->record.key_id != caller_key) {
    // The same error as for an id that was never logged. A record saved without a key does not
    // match a caller who has one, so it is unknown to that caller too.
    return Fail(UnknownRequest(req));
  }
  if (d->request_body.empty()) {
    return Fail(lookupErr(
        "body_not_logged",
        fmt::format("The gateway did not keep the body of request {} (log_bodies is off, or the "
                    "storage bodies policy did not keep it), so the omitted content cannot be "
                    "restored. Re-run the tool or re-read the file to get it again.",
                    req)));
  }
  const std::string& protocol = d->record.protocol;
  auto doc = json::Parse(d->request_body);
  // When the text is not valid JSON, the raw body still goes to the parser, because its own error
  // message is preferred below.
  Result<ir::Request> x = doc ? ir::ParseFor(protocol, doc->Root())
                              : Result<ir::Request>(ir::ParseFor(protocol, d->request_body));
  // Both are needed later: x supplies the blocks to search and doc the values to render.
  if (!x || !doc) {
    return Fail(
        lookupErr("store_error", fmt::format("The logged body of request {} could not be parsed: "
                                             "{}",
                                             req, (x ? doc.error() : x.error()).message)));
  }
  const ir::Block* blk = findBlock(*x, key);
  if (blk == nullptr) {
    return Fail(lookupErr(
        "key_not_found",
        fmt::format("Request {} has no block with key {}. Copy the key exactly from the marker: "
                    "it is either a tool_use_id (toolu_\xE2\x80\xA6) or a block key like m4.b0.",
                    req, text::Quote(key))));
  }
  Found f;
  f.req = req;
  f.block_key = blk->key;
  f.tool_use_id = blk->tool_use_id;
  f.tool = blk->name;
  f.kind = blk->kind;
  f.conversation_id = d->record.conversation_id;
  f.key_id = d->record.key_id;
  // A result is named after the call it answers, found in the same request by id. The name is
  // cleared first, so a result without its call has an empty tool.
  if (blk->kind == ir::kKindToolResult) {
    f.tool.clear();
    for (const auto& b : x->blocks) {
      if (b.kind == ir::kKindToolUse && b.tool_use_id == blk->tool_use_id) {
        f.tool = b.name;
        break;
      }
    }
  }
  Rendered content = ir::IsOpenAI(protocol) ? openAIContent(doc->Root(), *blk, protocol)
                                            : anthropicContent(doc->Root(), *blk);
  // The renderers use codes such as kNotFound for a missing message. Passed on unchanged, that
  // would read as unknown_request, so it is wrapped as store_error and only the message is kept.
  if (!content) {
    return Fail(lookupErr("store_error", fmt::format("Block {} of request {} could not be read: {}",
                                                     blk->key, req, content.error().message)));
  }
  f.content = std::move(*content);
  return f;
}

}  // namespace

namespace internal {

// Indents by two spaces and leaves <, > and & unescaped. Text that is not valid JSON comes back
// unchanged.
std::string IndentJSON(std::string_view raw) {
  if (!json::Valid(raw)) return std::string(raw);
  std::string out;
  json::Writer w(&out, {.escape_html = false, .indent = 2});
  w.Raw(raw);
  // A failed write may leave partial output, so the original text is returned instead.
  if (!w.ok()) return std::string(raw);
  return out;
}

}  // namespace internal

// The form is 8 digits, "T", 6 digits, "-" and 16 lowercase hex digits, 32 characters in all. The
// length is tested first so that the fixed positions can be read. Digits are not checked as a
// date, so month 99 passes, but slashes and dots cannot.
bool ValidRequestID(std::string_view id) {
  if (id.size() != 32 || id[8] != 'T' || id[15] != '-') return false;
  for (size_t i = 0; i < 15; ++i) {
    if (i == 8) continue;
    if (id[i] < '0' || id[i] > '9') return false;
  }
  for (size_t i = 16; i < 32; ++i) {
    char c = id[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The reverse of lookupErr. An error whose code is not in the table is reported as store_error.
std::string_view LookupCode(const Error& e) {
  for (const LookupKind& k : kLookupKinds) {
    if (e.Is(k.code)) return k.name;
  }
  return kStoreError;
}

// Shared by a malformed id, a missing record and a record of another key, so the three read alike.
Error UnknownRequest(std::string_view req) {
  return lookupErr(
      "unknown_request",
      fmt::format("The gateway has no request with id {}. Copy the req value exactly as it "
                  "appears in the marker (it looks like 20260923T010203-0a1b2c3d4e5f6a7b). If it "
                  "is right, the log was deleted and the content cannot be restored: re-run the "
                  "tool or re-read the file instead.",
                  text::Quote(req)));
}

// Follows markers from request to request until it reaches real content. The caller key is applied
// at each hop, and a failure at a later hop fails the whole lookup instead of returning the
// marker.
Result<Found> Resolve(const store::Store& st, std::string_view req, std::string_view key,
                      std::string_view caller_key) {
  std::string cur_req(req), cur_key(key);
  std::vector<std::pair<std::string, std::string>> chain;
  for (int hops = 0;; ++hops) {
    auto f = resolveOnce(st, cur_req, cur_key, caller_key);
    if (!f) return f;
    // Records each request visited, in order and with its key, so that the result names all the
    // requests it depends on.
    chain.emplace_back(f->req, f->key_id);
    std::string_view trimmed = text::TrimSpace(f->content);
    auto m = pipeline::ParseMarker(trimmed);
    // Content counts as a marker only when nothing but white space surrounds it. Text such as "see
    // [zuvo: ...]" only mentions one and is returned as it is.
    const bool whole = trimmed.starts_with("[zuvo: ") && trimmed.ends_with("]");
    // At the hop limit the marker text itself is returned as the content. That limit also ends a
    // loop of requests naming each other, while a marker that names its own block stops at once.
    if (!m || hops >= kMaxHops || (m->request_id == cur_req && m->key == cur_key) || !whole) {
      f->chain = std::move(chain);
      return f;
    }
    cur_req = m->request_id;
    cur_key = m->key;
  }
}

}  // namespace zuvo::recall
