// The Anthropic Messages reader.
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "ir/ir.h"
#include "ir/ir_internal.h"

namespace zuvo::ir::internal {

namespace {

constexpr std::string_view kTopType = "ir.messagesRequest";

// The top-level members the reader decodes; anything else is ignored.
struct MessagesBody {
  std::string_view model;
  bool stream = false;
  int64_t max_tokens = 0;
  json::Value system;
  json::Value tools;
  json::Value messages;
};

Result<void> checkMessage(json::Value m) {
  ZUVO_TRY(StrictObject(m, "messagesRequest.messages", "ir.message"));
  static constexpr std::array<std::string_view, 1> kFields = {"role"};
  return DecodeFields(m, kFields, [](size_t, json::Value v) -> Result<void> {
    std::string_view role;
    return StrictString(v, "messagesRequest.messages.role", &role);
  });
}

Result<void> checkMessages(json::Value messages) {
  for (json::Value m : messages.Items()) ZUVO_TRY(checkMessage(m));
  return {};
}

// The elements of the messages list that wins are left unchecked: the block walk checks each
// one as it reads it, which spares a pass over the list. A failure later in the body (or a
// later list) still comes after an earlier list's own check, as in one decode.
Result<MessagesBody> decodeBody(json::Value body) {
  ZUVO_TRY(CheckTop(body, kTopType));
  MessagesBody b;
  json::Value unchecked;
  static constexpr std::array<std::string_view, 6> kFields = {"model",  "stream", "max_tokens",
                                                              "system", "tools",  "messages"};
  auto decoded = DecodeFields(body, kFields, [&](size_t k, json::Value v) -> Result<void> {
    switch (k) {
      case 0:
        return StrictString(v, "messagesRequest.model", &b.model);
      case 1:
        return StrictBool(v, "messagesRequest.stream", &b.stream);
      case 2:
        return StrictInt(v, "messagesRequest.max_tokens", &b.max_tokens);
      case 3:
        b.system = v;
        return {};
      case 4:
        ZUVO_TRY(StrictArray(v, "messagesRequest.tools", "[]json.RawMessage"));
        b.tools = v;
        return {};
      default:
        ZUVO_TRY(checkMessages(std::exchange(unchecked, json::Value())));
        ZUVO_TRY(StrictArray(v, "messagesRequest.messages", "[]ir.message"));
        unchecked = v;
        b.messages = v;
        return {};
    }
  });
  if (!decoded) {
    ZUVO_TRY(checkMessages(unchecked));
    return Fail(std::move(decoded).error());
  }
  return b;
}

// Whether `v` decodes as a list of objects (null elements read as empty objects).
bool isObjectList(json::Value v) {
  if (!v.IsArray()) return false;
  for (json::Value e : v.Items()) {
    if (!e.IsNull() && !e.IsObject()) return false;
  }
  return true;
}

// Whether `v` decodes into a list of {type, text} with texts (or null/absent) for both.
bool isTextPartList(json::Value v) {
  if (!isObjectList(v)) return false;
  static constexpr std::array<std::string_view, 2> kFields = {"type", "text"};
  for (json::Value e : v.Items()) {
    bool ok = true;
    ForEachField(e, kFields, [&](size_t, json::Value f) {
      if (!f.IsNull() && !f.IsString()) ok = false;
    });
    if (!ok) return false;
  }
  return true;
}

// A tool result's text: a text, a list of text parts (others marked by their type), else the
// raw content as it stands. Points into the body, or into *scratch when parts are joined.
std::string_view resultText(json::Value content, std::string* scratch) {
  if (!Present(content) || content.IsNull()) return {};
  if (content.IsString()) return content.Str();
  if (!isTextPartList(content)) return content.Raw();
  static constexpr std::array<std::string_view, 2> kFields = {"type", "text"};
  std::string& out = *scratch;
  for (json::Value e : content.Items()) {
    std::string_view type, text;
    ForEachField(e, kFields,
                 [&](size_t k, json::Value f) { LenientString(f, k == 0 ? &type : &text); });
    if (type == "text") {
      out.append(text);
    } else {
      AppendMarker(&out, type);
    }
  }
  return out;
}

void systemBlocks(Builder& b, json::Value system) {
  if (!NonNull(system)) return;
  if (system.IsString()) {
    std::string_view text = system.Str();
    SetPreview(&b.Add("sys.0", kKindSystem, "", -1, 0, static_cast<int64_t>(text.size())).preview,
               text);
    return;
  }
  if (!isObjectList(system)) return;
  static constexpr std::array<std::string_view, 2> kFields = {"text", "cache_control"};
  int64_t i = 0;
  for (json::Value e : system.Items()) {
    if (b.Full()) return;
    std::string_view text;
    bool cached = false;
    ForEachField(e, kFields, [&](size_t k, json::Value f) {
      if (k == 0) {
        LenientString(f, &text);
      } else {
        cached = NonNull(f);
      }
    });
    Block& blk =
        b.Add(IndexedKey("sys.", i), kKindSystem, "", -1, i, static_cast<int64_t>(text.size()));
    SetPreview(&blk.preview, text);
    blk.cached = cached;
    ++i;
  }
}

void toolBlocks(Builder& b, json::Value tools) {
  static constexpr std::array<std::string_view, 3> kFields = {"name", "description",
                                                              "cache_control"};
  int64_t i = 0;
  for (json::Value e : tools.Items()) {
    if (b.Full()) return;
    std::string_view name, description;
    bool cached = false;
    ForEachField(e, kFields, [&](size_t k, json::Value f) {
      if (k == 0) {
        LenientString(f, &name);
      } else if (k == 1) {
        LenientString(f, &description);
      } else {
        cached = NonNull(f);
      }
    });
    Block& blk =
        b.Add(IndexedKey("tool.", i), kKindTool, "", -1, i, static_cast<int64_t>(e.Raw().size()));
    SetPreview(&blk.preview, description);
    blk.name.assign(name);
    blk.cached = cached;
    ++i;
  }
}

// One content block of a message (parseBlock).
void contentBlock(Builder& b, int64_t msg, int64_t j, std::string_view role, json::Value e) {
  static constexpr std::array<std::string_view, 10> kFields = {
      "type",        "text",     "thinking", "name",    "id",
      "tool_use_id", "is_error", "input",    "content", "cache_control"};
  std::string_view type, text, thinking, name, id, tool_use_id;
  bool is_error = false;
  bool cached = false;
  json::Value input, content;
  ForEachField(e, kFields, [&](size_t k, json::Value f) {
    switch (k) {
      case 0:
        LenientString(f, &type);
        break;
      case 1:
        LenientString(f, &text);
        break;
      case 2:
        LenientString(f, &thinking);
        break;
      case 3:
        LenientString(f, &name);
        break;
      case 4:
        LenientString(f, &id);
        break;
      case 5:
        LenientString(f, &tool_use_id);
        break;
      case 6:
        LenientBool(f, &is_error);
        break;
      case 7:
        input = f;
        break;
      case 8:
        content = f;
        break;
      default:
        cached = NonNull(f);
        break;
    }
  });
  // The kind and size first, so that the block is built in place.
  std::string_view kind = kKindOther;
  int64_t chars = static_cast<int64_t>(e.Raw().size());
  std::string_view shown;  // the text previewed, unless the preview is a marker
  bool marker = false;
  std::string scratch;
  if (type == "text") {
    kind = kKindText;
    shown = text;
    chars = static_cast<int64_t>(text.size());
  } else if (type == "image" || type == "document") {
    kind = kKindImage;
    chars = kImageChars;
    marker = true;
  } else if (type == "thinking" || type == "redacted_thinking") {
    kind = kKindThinking;
    shown = thinking;
    chars = static_cast<int64_t>(thinking.size());
  } else if (type == "tool_use") {
    kind = kKindToolUse;
    shown = input.Raw();
  } else if (type == "tool_result") {
    kind = kKindToolResult;
    shown = resultText(content, &scratch);
    chars = static_cast<int64_t>(shown.size());
  } else {
    marker = true;
  }
  Block& blk = b.Add(MessageKey(msg, j), kind, role, msg, j, chars);
  blk.cached = cached;
  if (marker) {
    SetMarker(&blk.preview, type);
  } else {
    SetPreview(&blk.preview, shown);
  }
  if (kind == kKindToolUse) {
    blk.name.assign(name);
    blk.tool_use_id.assign(id);
  } else if (kind == kKindToolResult) {
    blk.tool_use_id.assign(tool_use_id);
    blk.is_error = is_error;
  }
}

void messageBlock(Builder& b, int64_t i, json::Value m) {
  static constexpr std::array<std::string_view, 2> kFields = {"role", "content"};
  std::string_view role;
  json::Value content;
  ForEachField(m, kFields, [&](size_t k, json::Value f) {
    if (k == 0) {
      LenientString(f, &role);
    } else {
      content = f;
    }
  });
  if (Present(content) && (content.IsString() || content.IsNull())) {
    std::string_view text = content.Str();
    SetPreview(
        &b.Add(MessageKey(i, 0), kKindText, role, i, 0, static_cast<int64_t>(text.size())).preview,
        text);
  } else if (content.IsArray()) {
    int64_t j = 0;
    for (json::Value e : content.Items()) {
      if (b.Full()) return;
      contentBlock(b, i, j++, role, e);
    }
  }
}

// The blocks of the messages, each message checked as the decode would (all of them, even past
// the block budget, so that a decode failure wins over kTooLarge).
Result<void> messageBlocks(Builder& b, json::Value messages) {
  int64_t i = 0;
  for (json::Value m : messages.Items()) {
    ZUVO_TRY(checkMessage(m));
    if (!b.Full()) messageBlock(b, i, m);
    ++i;
  }
  return {};
}

}  // namespace

Result<Request> ReadMessages(json::Value body) {
  ZUVO_ASSIGN_OR_RETURN(MessagesBody m, decodeBody(body));
  Builder b(m.model, m.stream, m.max_tokens, static_cast<int64_t>(m.messages.size()));
  // Agent turns hold a block or two per message; growing past this costs a move of the blocks.
  b.Reserve(m.system.size() + m.tools.size() + 2 * m.messages.size() + 1);
  systemBlocks(b, m.system);
  toolBlocks(b, m.tools);
  ZUVO_TRY(messageBlocks(b, m.messages));
  return std::move(b).Finish();
}

}  // namespace zuvo::ir::internal
