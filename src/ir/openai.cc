// The OpenAI Chat Completions and Responses readers.
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "ir/ir.h"
#include "ir/ir_internal.h"

namespace zuvo::ir::internal {

namespace {

// Parts of these types, audio and files included, are charged the fixed kImageChars instead of
// their data's size.
bool isImageType(std::string_view type) {
  return type == "image_url" || type == "input_image" || type == "input_audio" || type == "file" ||
         type == "input_file";
}

bool isTextType(std::string_view type) {
  return type == "text" || type == "input_text" || type == "output_text" || type == "summary_text";
}

// Chat body ------------------------------------------------------------------------------------

struct ChatBody {
  // The views and values here point into the parsed body, which must outlive this struct. The
  // builder's blocks get their own copies.
  std::string_view model;
  bool stream = false;
  // Both limits are kept as read, because either may come first in the body; ReadChat chooses
  // between them.
  int64_t max_tokens = 0;
  int64_t max_completion_tokens = 0;
  json::Value tools;
  json::Value messages;
};

// Checks kinds only: the texts go into throwaway views, and chatMessage reads the call again when
// it builds blocks. A null call or a null `function` passes, while a number as `id` fails the
// whole body.
Result<void> checkToolCall(json::Value call) {
  ZUVO_TRY(StrictObject(call, "chatRequest.messages.tool_calls", "ir.chatToolCall"));
  static constexpr std::array<std::string_view, 2> kFields = {"id", "function"};
  static constexpr std::array<std::string_view, 2> kFunctionFields = {"name", "arguments"};
  return DecodeFields(call, kFields, [](size_t k, json::Value v) -> Result<void> {
    std::string_view s;
    if (k == 0) return StrictString(v, "chatRequest.messages.tool_calls.id", &s);
    ZUVO_TRY(StrictObject(v, "chatRequest.messages.tool_calls.function", "ir.chatFunction"));
    return DecodeFields(v, kFunctionFields, [](size_t f, json::Value x) -> Result<void> {
      std::string_view t;
      return StrictString(x,
                          f == 0 ? "chatRequest.messages.tool_calls.function.name"
                                 : "chatRequest.messages.tool_calls.function.arguments",
                          &t);
    });
  });
}

Result<void> checkChatMessage(json::Value m) {
  ZUVO_TRY(StrictObject(m, "chatRequest.messages", "ir.chatMessage"));
  // `content` is not listed because it may be of any kind; OpenAIContent and OutputText sort that
  // out later.
  static constexpr std::array<std::string_view, 3> kFields = {"role", "tool_call_id", "tool_calls"};
  return DecodeFields(m, kFields, [](size_t k, json::Value v) -> Result<void> {
    std::string_view s;
    if (k == 0) return StrictString(v, "chatRequest.messages.role", &s);
    if (k == 1) return StrictString(v, "chatRequest.messages.tool_call_id", &s);
    ZUVO_TRY(StrictArray(v, "chatRequest.messages.tool_calls", "[]ir.chatToolCall"));
    for (json::Value call : v.Items()) ZUVO_TRY(checkToolCall(call));
    return {};
  });
}

// Strict pass over the whole body before any block is built. For duplicates the last one wins, but
// a null text or number keeps the earlier value: "model":"a" followed by "model":null stays "a". A
// null list, by contrast, replaces the earlier one.
Result<ChatBody> decodeChat(json::Value body) {
  ZUVO_TRY(CheckTop(body, "ir.chatRequest"));
  ChatBody b;
  static constexpr std::array<std::string_view, 6> kFields = {
      "model", "stream", "max_tokens", "max_completion_tokens", "tools", "messages"};
  ZUVO_TRY(DecodeFields(body, kFields, [&](size_t k, json::Value v) -> Result<void> {
    switch (k) {
      case 0:
        return StrictString(v, "chatRequest.model", &b.model);
      case 1:
        return StrictBool(v, "chatRequest.stream", &b.stream);
      case 2:
        return StrictInt(v, "chatRequest.max_tokens", &b.max_tokens);
      case 3:
        return StrictInt(v, "chatRequest.max_completion_tokens", &b.max_completion_tokens);
      case 4:
        ZUVO_TRY(StrictArray(v, "chatRequest.tools", "[]json.RawMessage"));
        b.tools = v;
        return {};
      default:
        ZUVO_TRY(StrictArray(v, "chatRequest.messages", "[]ir.chatMessage"));
        // Runs for each `messages` member met, so a malformed message fails the body even if a
        // later duplicate would replace the list.
        for (json::Value m : v.Items()) ZUVO_TRY(checkChatMessage(m));
        b.messages = v;
        return {};
    }
  }));
  return b;
}

// Adds the blocks of one message: a single result for role `tool`, otherwise the content's blocks
// followed by one block per tool call. Members are gathered first because they may come in any
// order.
void chatMessage(Builder& b, int64_t i, json::Value m) {
  static constexpr std::array<std::string_view, 4> kFields = {"role", "content", "tool_call_id",
                                                              "tool_calls"};
  std::string_view role, tool_call_id;
  json::Value content, tool_calls;
  ForEachField(m, kFields, [&](size_t k, json::Value f) {
    switch (k) {
      case 0:
        LenientString(f, &role);
        break;
      case 1:
        content = f;
        break;
      case 2:
        LenientString(f, &tool_call_id);
        break;
      default:
        tool_calls = f;
        break;
    }
  });
  if (role == "tool") {
    // Must outlive `text`, which may point into it when OutputText joins parts.
    std::string scratch;
    std::string_view text = OutputText(content, &scratch);
    // The block is added even when the result is empty, with 0 chars. The reference is into the
    // builder's list, which may move when it grows, so the fields are filled before the next Add.
    Block& blk =
        b.Add(MessageKey(i, 0), kKindToolResult, "tool", i, 0, static_cast<int64_t>(text.size()));
    SetPreview(&blk.preview, text);
    blk.tool_use_id.assign(tool_call_id);
    return;
  }
  // Calls are numbered on from the content's blocks. Content with two parts takes b0 and b1, so
  // the first call is b2; with null content the first call is b0.
  size_t before = b.BlockCount();
  // OpenAIContent would add a block for a null, so an assistant message with only tool calls must
  // not get there, or its calls would start at b1.
  if (NonNull(content)) b.OpenAIContent(i, role, content);
  int64_t j = static_cast<int64_t>(b.BlockCount() - before);
  static constexpr std::array<std::string_view, 2> kCallFields = {"id", "function"};
  static constexpr std::array<std::string_view, 2> kFunctionFields = {"name", "arguments"};
  for (json::Value call : tool_calls.Items()) {
    // Past the block limit Add keeps nothing, so going on would only cost time; Finish reports the
    // failure.
    if (b.Full()) return;
    std::string_view id, name, arguments;
    ForEachField(call, kCallFields, [&](size_t k, json::Value f) {
      if (k == 0) {
        LenientString(f, &id);
        return;
      }
      ForEachField(f, kFunctionFields,
                   [&](size_t n, json::Value x) { LenientString(x, n == 0 ? &name : &arguments); });
    });
    Block& blk =
        b.Add(MessageKey(i, j), kKindToolUse, role, i, j, static_cast<int64_t>(arguments.size()));
    SetPreview(&blk.preview, arguments);
    blk.name.assign(name);
    blk.tool_use_id.assign(id);
    ++j;
  }
}

// Responses body -------------------------------------------------------------------------------

struct ResponsesBody {
  std::string_view model;
  bool stream = false;
  int64_t max_output_tokens = 0;
  std::string_view instructions;
  json::Value tools;
  // Kept without a kind check. ReadResponses judges it, so that a wrong kind can be reported as an
  // input error and not as a request error.
  json::Value input;
};

Result<ResponsesBody> decodeResponses(json::Value body) {
  ZUVO_TRY(CheckTop(body, "ir.responsesRequest"));
  ResponsesBody b;
  static constexpr std::array<std::string_view, 6> kFields = {
      "model", "stream", "max_output_tokens", "instructions", "tools", "input"};
  ZUVO_TRY(DecodeFields(body, kFields, [&](size_t k, json::Value v) -> Result<void> {
    switch (k) {
      case 0:
        return StrictString(v, "responsesRequest.model", &b.model);
      case 1:
        return StrictBool(v, "responsesRequest.stream", &b.stream);
      case 2:
        return StrictInt(v, "responsesRequest.max_output_tokens", &b.max_output_tokens);
      case 3:
        return StrictString(v, "responsesRequest.instructions", &b.instructions);
      case 4:
        ZUVO_TRY(StrictArray(v, "responsesRequest.tools", "[]json.RawMessage"));
        b.tools = v;
        return {};
      default:
        b.input = v;
        return {};
    }
  }));
  return b;
}

// One Responses input item (responseItem).
void responseItem(Builder& b, int64_t i, json::Value item) {
  // One pass collects the members of all item types, because `type` may come after the members it
  // gives meaning to. The branches below then use only those that belong to the type.
  static constexpr std::array<std::string_view, 12> kFields = {
      "type",  "role",   "content", "name",   "call_id",           "arguments",
      "input", "action", "output",  "status", "encrypted_content", "summary"};
  std::string_view type, role, name, call_id, arguments, input, status, encrypted;
  json::Value content, action, output, summary;
  ForEachField(item, kFields, [&](size_t k, json::Value f) {
    switch (k) {
      case 0:
        LenientString(f, &type);
        break;
      case 1:
        LenientString(f, &role);
        break;
      case 2:
        content = f;
        break;
      case 3:
        LenientString(f, &name);
        break;
      case 4:
        LenientString(f, &call_id);
        break;
      case 5:
        LenientString(f, &arguments);
        break;
      case 6:
        LenientString(f, &input);
        break;
      case 7:
        action = f;
        break;
      case 8:
        output = f;
        break;
      case 9:
        LenientString(f, &status);
        break;
      case 10:
        LenientString(f, &encrypted);
        break;
      default:
        // A null list resets it; another kind is a type error that keeps it.
        if (f.IsNull()) summary = json::Value();
        if (f.IsArray()) summary = f;
        break;
    }
  });
  // Items other than messages give exactly one block, so its index is 0.
  KeyText key = MessageKey(i, 0);
  // Charges the item's whole source text and shows only its type. An item {} has neither type nor
  // role: it gets 2 chars, (2 + 3) / 4 = 1 token and the preview "[]".
  auto raw_other = [&](std::string_view item_role) {
    SetMarker(
        &b.Add(key, kKindOther, item_role, i, 0, static_cast<int64_t>(item.Raw().size())).preview,
        type);
  };
  // Shared by the three kinds of call item. The role is fixed to assistant, whatever `role` the
  // item carries.
  auto call = [&](std::string_view call_name, std::string_view text) {
    Block& blk = b.Add(key, kKindToolUse, "assistant", i, 0, static_cast<int64_t>(text.size()));
    SetPreview(&blk.preview, text);
    blk.name.assign(call_name);
    blk.tool_use_id.assign(call_id);
  };
  // An item without a type is read as a message if it names a role; without a role even a declared
  // message becomes an `other` block.
  if (type == "message" || type.empty()) {
    if (role.empty()) {
      raw_other("");
    } else {
      // Unlike in chatMessage, a null content is passed on and adds a text block; an absent one
      // adds nothing.
      b.OpenAIContent(i, role, content);
    }
  } else if (type == "reasoning") {
    std::string text;
    static constexpr std::array<std::string_view, 1> kSummaryFields = {"text"};
    // Summary parts are joined without a separator: "ab" and "cd" give "abcd", 4 chars and 1
    // token.
    for (json::Value s : summary.Items()) {
      std::string_view part;
      ForEachField(s, kSummaryFields, [&](size_t, json::Value f) { LenientString(f, &part); });
      text.append(part);
    }
    Block& blk = b.Add(key, kKindThinking, "assistant", i, 0, static_cast<int64_t>(text.size()));
    // With only encrypted content the block keeps 0 chars and 0 tokens, and the fixed preview
    // tells it from an empty reasoning item. Any summary text takes precedence over the marker.
    if (text.empty() && !encrypted.empty()) {
      blk.preview = "[encrypted reasoning]";
    } else {
      SetPreview(&blk.preview, text);
    }
  } else if (type == "function_call") {
    call(name, arguments);
  } else if (type == "custom_tool_call") {
    call(name, input);
  } else if (type == "local_shell_call") {
    // This call has no arguments text, so the source JSON of `action` stands in for it, and the
    // name is a fixed one.
    call("local_shell", action.Raw());
  } else if (type == "function_call_output" || type == "custom_tool_call_output" ||
             type == "local_shell_call_output") {
    std::string scratch;
    std::string_view text = OutputText(output, &scratch);
    Block& blk = b.Add(key, kKindToolResult, "user", i, 0, static_cast<int64_t>(text.size()));
    SetPreview(&blk.preview, text);
    blk.tool_use_id.assign(call_id);
    // Only these two statuses mark an error; an absent or any other status does not.
    blk.is_error = status == "failed" || status == "incomplete";
  } else {
    raw_other(role);
  }
}

}  // namespace

// Shared OpenAI rules ----------------------------------------------------------------------------

std::string_view OutputText(json::Value raw, std::string* scratch) {
  if (!Present(raw) || raw.IsNull()) return {};
  if (raw.IsString()) return raw.Str();
  // A list of objects whose type and text are texts (or null, or absent); else the raw text.
  bool parts = raw.IsArray();
  static constexpr std::array<std::string_view, 2> kFields = {"type", "text"};
  if (parts) {
    // The whole list is checked before anything is joined, so one bad element sends all of it to
    // the raw form and *scratch is not left half filled. Only the kinds of `type` and `text`
    // matter; other members are ignored.
    for (json::Value e : raw.Items()) {
      if (!e.IsNull() && !e.IsObject()) {
        parts = false;
        break;
      }
      ForEachField(e, kFields, [&](size_t, json::Value f) {
        if (!f.IsNull() && !f.IsString()) parts = false;
      });
      if (!parts) break;
    }
  }
  if (!parts) return raw.Raw();
  // Parts are appended to what is there, so callers pass an empty string. The view returned stays
  // good only while that string lives unchanged.
  std::string& out = *scratch;
  for (json::Value e : raw.Items()) {
    std::string_view type, text;
    ForEachField(e, kFields,
                 [&](size_t k, json::Value f) { LenientString(f, k == 0 ? &type : &text); });
    // A part without text leaves its type as a marker, which keeps image data out of the size. A
    // text part "ab" followed by an input_image part gives "ab[input_image]", 15 chars and 4
    // tokens. An empty text part shows as a marker as well.
    if (!text.empty()) {
      out.append(text);
    } else {
      AppendMarker(&out, type);
    }
  }
  return out;
}

// Reads both tool shapes: Chat nests name and description under `function`, Responses puts them
// beside `type`. Both sets are collected, and the choice between them is made afterwards.
void Builder::OpenAITools(json::Value tools) {
  static constexpr std::array<std::string_view, 4> kFields = {"type", "name", "description",
                                                              "function"};
  static constexpr std::array<std::string_view, 2> kFunctionFields = {"name", "description"};
  int64_t i = 0;
  for (json::Value e : tools.Items()) {
    if (Full()) return;
    std::string_view type, name, description, fn_name, fn_description;
    ForEachField(e, kFields, [&](size_t k, json::Value f) {
      switch (k) {
        case 0:
          LenientString(f, &type);
          break;
        case 1:
          LenientString(f, &name);
          break;
        case 2:
          LenientString(f, &description);
          break;
        default:
          ForEachField(f, kFunctionFields, [&](size_t n, json::Value x) {
            LenientString(x, n == 0 ? &fn_name : &fn_description);
          });
          break;
      }
    });
    // A nested name wins, then the flat one, then the type, so a tool given only as
    // {"type":"web_search"} is still named web_search.
    std::string_view tool_name = !fn_name.empty() ? fn_name : !name.empty() ? name : type;
    // Follows the choice of name: without a nested name the nested description is ignored.
    std::string_view desc = !fn_name.empty() ? fn_description : description;
    // The size is that of the whole definition, parameter schema included, although the preview
    // shows only the description.
    Block& blk =
        Add(IndexedKey("tool.", i), kKindTool, "", -1, i, static_cast<int64_t>(e.Raw().size()));
    SetPreview(&blk.preview, desc);
    blk.name.assign(tool_name);
    ++i;
  }
}

void Builder::OpenAIContent(int64_t msg, std::string_view role, json::Value content) {
  // OpenAI puts system text among the messages, so the role decides whether it counts as `system`.
  // Such blocks keep their m<i>.b<j> key and message index.
  std::string_view text_kind = role == "system" || role == "developer" ? kKindSystem : kKindText;
  // A bare text is a single block at index 0, and so is a null; callers that want no block for
  // null must filter it out first.
  if (Present(content) && (content.IsString() || content.IsNull())) {
    std::string_view text = content.Str();
    SetPreview(&Add(MessageKey(msg, 0), text_kind, role, msg, 0, static_cast<int64_t>(text.size()))
                    .preview,
               text);
    return;
  }
  static constexpr std::array<std::string_view, 3> kFields = {"type", "text", "refusal"};
  int64_t j = 0;
  for (json::Value part : content.Items()) {
    if (Full()) return;
    std::string_view type, text, refusal;
    ForEachField(part, kFields, [&](size_t k, json::Value f) {
      LenientString(f, k == 0 ? &type : k == 1 ? &text : &refusal);
    });
    KeyText key = MessageKey(msg, j);
    if (isTextType(type)) {
      SetPreview(&Add(key, text_kind, role, msg, j, static_cast<int64_t>(text.size())).preview,
                 text);
    } else if (type == "refusal") {
      // A refusal is plain `text` whatever the role, so it does not use text_kind.
      SetPreview(&Add(key, kKindText, role, msg, j, static_cast<int64_t>(refusal.size())).preview,
                 refusal);
    } else if (isImageType(type)) {
      // The fixed size makes each of these parts (6000 + 3) / 4 = 1500 tokens.
      SetMarker(&Add(key, kKindImage, role, msg, j, kImageChars).preview, type);
    } else {
      // A part of unknown or missing type is charged its full source text, so nothing in the
      // request goes uncounted.
      SetMarker(
          &Add(key, kKindOther, role, msg, j, static_cast<int64_t>(part.Raw().size())).preview,
          type);
    }
    // Each part adds one block, so `j` is both its position in the list and its key; chatMessage
    // numbers its calls from the resulting count.
    ++j;
  }
}

Result<Request> ReadChat(json::Value body) {
  ZUVO_ASSIGN_OR_RETURN(ChatBody c, decodeChat(body));
  // max_completion_tokens wins unless it is 0: 50 with max_tokens 100 gives 50, while absent, null
  // or 0 falls back to 100.
  int64_t max_tokens = c.max_completion_tokens != 0 ? c.max_completion_tokens : c.max_tokens;
  Builder b(c.model, c.stream, max_tokens, static_cast<int64_t>(c.messages.size()));
  // Room for one block per tool and a guess of two per message, so 3 tools and 10 messages reserve
  // 23. The list can still grow past it.
  b.Reserve(c.tools.size() + 2 * c.messages.size());
  // Tools go in before the messages, and that order is the order of the blocks in the x-ray.
  b.OpenAITools(c.tools);
  int64_t i = 0;
  for (json::Value m : c.messages.Items()) {
    if (b.Full()) break;
    // The index advances for null messages too, so keys match positions in the body's list.
    chatMessage(b, i++, m);
  }
  return std::move(b).Finish();
}

// Sets *input_error only when `input` has the wrong kind, so the caller can choose the error
// prefix. Other failures leave the flag alone, so it must be false on entry.
Result<Request> ReadResponses(json::Value body, bool* input_error) {
  ZUVO_ASSIGN_OR_RETURN(ResponsesBody r, decodeResponses(body));
  json::Value input = r.input;
  if (NonNull(input) && !input.IsString() && !input.IsArray()) {
    *input_error = true;
    return Fail(ValueMismatch(input, "[]json.RawMessage"));
  }
  // A text input counts as one message, null or absent input as none.
  int64_t messages = input.IsString() ? 1 : static_cast<int64_t>(input.size());
  Builder b(r.model, r.stream, r.max_output_tokens, messages);
  b.Reserve(1 + r.tools.size() + 2 * static_cast<size_t>(messages));
  // Empty or absent instructions add no block, so `sys.0` appears only when there is text to
  // count.
  if (!r.instructions.empty()) {
    SetPreview(&b.Add("sys.0", kKindSystem, "", -1, 0, static_cast<int64_t>(r.instructions.size()))
                    .preview,
               r.instructions);
  }
  b.OpenAITools(r.tools);
  // A text input becomes what a single user message holding that text would give, under the same
  // key. The loop over items below then has nothing to read.
  if (input.IsString()) {
    std::string_view text = input.Str();
    SetPreview(&b.Add("m0.b0", kKindText, "user", 0, 0, static_cast<int64_t>(text.size())).preview,
               text);
  }
  int64_t i = 0;
  for (json::Value item : input.Items()) {
    if (b.Full()) break;
    responseItem(b, i++, item);
  }
  return std::move(b).Finish();
}

}  // namespace zuvo::ir::internal
