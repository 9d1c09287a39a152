// The JSON form of the x-ray, written into request records and read back from them.
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "ir/ir.h"
#include "ir/ir_internal.h"

namespace zuvo::ir {

// Optional members are left out when empty or false. This loses nothing on the way back, because a
// member that is absent leaves the default of a fresh Block in place. The number fields and
// `preview` are written even when 0 or empty.
void Write(json::Writer& w, const Block& b) {
  w.BeginObject();
  w.Key("key");
  w.String(b.key);
  w.Key("kind");
  w.String(b.kind);
  if (!b.role.empty()) {
    w.Key("role");
    w.String(b.role);
  }
  w.Key("msg");
  w.Int(b.msg);
  w.Key("index");
  w.Int(b.index);
  if (!b.name.empty()) {
    w.Key("name");
    w.String(b.name);
  }
  if (!b.labels.empty()) {
    w.Key("labels");
    w.BeginArray();
    for (const std::string& l : b.labels) w.String(l);
    w.EndArray();
  }
  if (!b.tool_use_id.empty()) {
    w.Key("tool_use_id");
    w.String(b.tool_use_id);
  }
  if (b.is_error) {
    w.Key("is_error");
    w.Bool(true);
  }
  w.Key("chars");
  w.Int(b.chars);
  w.Key("tokens");
  w.Int(b.tokens);
  w.Key("preview");
  w.String(b.preview);
  if (b.cached) {
    w.Key("cached");
    w.Bool(true);
  }
  w.EndObject();
}

void Write(json::Writer& w, const Request& r) {
  w.BeginObject();
  w.Key("model");
  w.String(r.model);
  w.Key("stream");
  w.Bool(r.stream);
  w.Key("max_tokens");
  w.Int(r.max_tokens);
  w.Key("messages");
  w.Int(r.messages);
  w.Key("blocks");
  // An x-ray without blocks is written as null, not []. readBlocks takes both and gives an empty
  // list for either.
  if (r.blocks.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Block& b : r.blocks) Write(w, b);
    w.EndArray();
  }
  w.Key("tokens");
  w.Int(r.tokens);
  w.Key("by_kind");
  w.BeginObject();
  // The map iterates in byte order of its keys, which gives the same x-ray the same text each
  // time.
  for (const auto& [kind, tokens] : r.by_kind) {
    w.Key(kind);
    w.Int(tokens);
  }
  w.EndObject();
  w.EndObject();
}

namespace {

using internal::DecodeFields;
using internal::StrictArray;
using internal::StrictBool;
using internal::StrictInt;
using internal::StrictObject;
using internal::StrictString;

// Copies a text member into an owned string, since StrictString only hands out a view. After a
// null, `s` still views *out itself, so the assignment runs only for a real string.
Result<void> readString(json::Value v, std::string_view path, std::string* out) {
  std::string_view s = *out;
  bool was_string = v.IsString();
  ZUVO_TRY(StrictString(v, path, &s));
  if (was_string) out->assign(s);
  return {};
}

// A null empties the list instead of keeping it, and a later duplicate replaces an earlier list. A
// null element passes readString untouched and becomes an empty label: ["a",null] gives "a" and
// "".
Result<void> readLabels(json::Value v, std::vector<std::string>* out) {
  ZUVO_TRY(StrictArray(v, "Block.labels", "[]string"));
  out->clear();
  for (json::Value e : v.Items()) {
    std::string label;
    ZUVO_TRY(readString(e, "Block.labels", &label));
    out->push_back(std::move(label));
  }
  return {};
}

Result<void> readBlockInto(json::Value v, Block* b) {
  // The case numbers below are positions in this list, so names and cases must change together.
  // DecodeFields passes only positions below 13, which leaves `default` to mean 12, `cached`.
  static constexpr std::array<std::string_view, 13> kFields = {
      "key",         "kind",     "role",  "msg",    "index",   "name",  "labels",
      "tool_use_id", "is_error", "chars", "tokens", "preview", "cached"};
  return DecodeFields(v, kFields, [&](size_t k, json::Value f) -> Result<void> {
    switch (k) {
      case 0:
        return readString(f, "Block.key", &b->key);
      case 1:
        return readString(f, "Block.kind", &b->kind);
      case 2:
        return readString(f, "Block.role", &b->role);
      case 3:
        return StrictInt(f, "Block.msg", &b->msg);
      case 4:
        return StrictInt(f, "Block.index", &b->index);
      case 5:
        return readString(f, "Block.name", &b->name);
      case 6:
        return readLabels(f, &b->labels);
      case 7:
        return readString(f, "Block.tool_use_id", &b->tool_use_id);
      case 8:
        return StrictBool(f, "Block.is_error", &b->is_error);
      case 9:
        return StrictInt(f, "Block.chars", &b->chars);
      case 10:
        return StrictInt(f, "Block.tokens", &b->tokens);
      case 11:
        return readString(f, "Block.preview", &b->preview);
      default:
        return StrictBool(f, "Block.cached", &b->cached);
    }
  });
}

// Replaces the list with the blocks read. A null element passes StrictObject, has no members to
// decode and so becomes a default Block; it still takes its place in the list.
Result<void> readBlocks(json::Value v, std::vector<Block>* out) {
  ZUVO_TRY(StrictArray(v, "Request.blocks", "[]ir.Block"));
  out->clear();
  out->reserve(v.size());
  for (json::Value e : v.Items()) {
    ZUVO_TRY(StrictObject(e, "Request.blocks", "ir.Block"));
    Block b;
    ZUVO_TRY(readBlockInto(e, &b));
    out->push_back(std::move(b));
  }
  return {};
}

// An object is merged into the map, while null empties it. Two `by_kind` members {"text":1} and
// {"image":2} therefore leave both entries. Kinds are taken exactly as written, without the case
// folding used for field names.
Result<void> readByKind(json::Value v, std::map<std::string, int64_t>* out) {
  ZUVO_TRY(StrictObject(v, "Request.by_kind", "map[string]int"));
  if (v.IsNull()) {
    out->clear();
    return {};
  }
  for (json::Member m : v.Members()) {
    // Starts at 0 for each member, so a null count stores 0, even over an earlier entry of the
    // same kind.
    int64_t n = 0;
    ZUVO_TRY(StrictInt(m.value, "Request.by_kind", &n));
    (*out)[std::string(m.key)] = n;
  }
  return {};
}

}  // namespace

Result<Block> BlockFromJSON(json::Value v) {
  if (!v.IsNull() && !v.IsObject()) return Fail(internal::ValueMismatch(v, "ir.Block"));
  Block b;
  ZUVO_TRY(readBlockInto(v, &b));
  return b;
}

// Takes `tokens`, `by_kind` and each block's sizes as stored and does not recompute them from the
// blocks. The first member that fails to decode ends the read, and the partly filled Request is
// dropped.
Result<Request> RequestFromJSON(json::Value v) {
  if (!v.IsNull() && !v.IsObject()) return Fail(internal::ValueMismatch(v, "ir.Request"));
  Request r;
  static constexpr std::array<std::string_view, 7> kFields = {
      "model", "stream", "max_tokens", "messages", "blocks", "tokens", "by_kind"};
  ZUVO_TRY(DecodeFields(v, kFields, [&](size_t k, json::Value f) -> Result<void> {
    switch (k) {
      case 0:
        return readString(f, "Request.model", &r.model);
      case 1:
        return StrictBool(f, "Request.stream", &r.stream);
      case 2:
        return StrictInt(f, "Request.max_tokens", &r.max_tokens);
      case 3:
        return StrictInt(f, "Request.messages", &r.messages);
      case 4:
        return readBlocks(f, &r.blocks);
      case 5:
        return StrictInt(f, "Request.tokens", &r.tokens);
      default:
        return readByKind(f, &r.by_kind);
    }
  }));
  return r;
}

}  // namespace zuvo::ir
