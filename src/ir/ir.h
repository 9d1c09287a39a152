// The x-ray: a protocol-neutral picture of a request body (model, stream flag, output limit and
// the keyed blocks it holds), read from Anthropic Messages, OpenAI Chat, OpenAI Responses and
// Quillmark bodies.
//
// Every reader is a pure function of the body: it does not change it, keeps no state and may be
// called from any thread. A reader fails only when the body as a whole cannot be decoded into
// its protocol's top-level shape; blocks of unexpected shape are read leniently (as empty, as
// kind `other`, or not at all). Go's decoding rules apply throughout: null is never a type error,
// member names match case-insensitively, the last of duplicate members wins, whole-number fields
// refuse 1.0 and 1e2, and invalid UTF-8 inside texts reads as U+FFFD.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/result.h"

namespace zuvo::ir {

// Protocol identifiers.
inline constexpr std::string_view kAnthropicMessages = "anthropic-messages";
inline constexpr std::string_view kOpenAIChat = "openai-chat";
inline constexpr std::string_view kOpenAIResponses = "openai-responses";
inline constexpr std::string_view kQuillmark = "quillmark";

// Previews keep this many code points, then "…".
inline constexpr size_t kPreviewChars = 160;
// The size charged for an image, document, audio or file part, whatever its data.
inline constexpr int64_t kImageChars = 6000;
// The most blocks a reader reads. A real agent turn holds some thousands; a body of millions of
// tiny blocks would cost the x-ray and everything reading it far more than its size. Past it a
// reader fails with code kTooLarge and TooManyBlocks(), and the x-ray's readers step aside.
inline constexpr size_t kMaxBlocks = 100000;
// "more than 100000 blocks".
std::string TooManyBlocks();

// Block kinds.
inline constexpr std::string_view kKindSystem = "system";
inline constexpr std::string_view kKindTool = "tool";
inline constexpr std::string_view kKindText = "text";
inline constexpr std::string_view kKindImage = "image";
inline constexpr std::string_view kKindToolUse = "tool_use";
inline constexpr std::string_view kKindToolResult = "tool_result";
inline constexpr std::string_view kKindThinking = "thinking";
inline constexpr std::string_view kKindOther = "other";
inline constexpr std::string_view kKindState = "state";
inline constexpr std::string_view kKindQuestion = "question";

// One keyed piece of a request. Keys: `sys.<i>` (system prompt piece), `tool.<i>` (tool
// definition), `m<i>.b<j>` (content block j of message or input item i), `state`, or a
// Quillmark question's own name.
struct Block {
  std::string key;
  std::string kind;
  std::string role;   // of the message holding the block; may be empty
  int64_t msg = 0;    // message index; -1 for system pieces, tools and Quillmark blocks
  int64_t index = 0;  // position in the system list, tool list, content list or questions
  std::string name;   // tool name, or the question's type
  std::vector<std::string> labels;  // the question's criteria labels
  std::string tool_use_id;          // the tool call made or answered
  bool is_error = false;            // the tool result reports an error
  int64_t chars = 0;                // size in bytes (what is counted depends on the kind)
  int64_t tokens = 0;               // EstimateTokens of `chars` bytes
  std::string preview;              // at most kPreviewChars code points (+ "…"), or "[type]"
  bool cached = false;              // carries a non-null cache_control

  bool operator==(const Block&) const = default;
};

// The x-ray of one request body.
struct Request {
  std::string model;
  bool stream = false;
  int64_t max_tokens = 0;  // 0 when the body sets none
  int64_t messages = 0;    // messages, or Responses input items (1 for a text input)
  std::vector<Block> blocks;
  int64_t tokens = 0;                      // sum of the blocks' tokens
  std::map<std::string, int64_t> by_kind;  // tokens per kind present, keys in byte order

  bool operator==(const Request&) const = default;
};

// (bytes + 3) / 4: 0 bytes give 0, 1 to 4 give 1, 5 give 2.
int64_t EstimateTokens(std::string_view text);
// The same estimate for a size in bytes (negative sizes give 0).
int64_t EstimateTokensForBytes(int64_t bytes);

// `text` itself when it has at most kPreviewChars code points, else its first kPreviewChars
// followed by "…". Code points are counted as Go ranges over a string: each invalid UTF-8 byte
// is one, and becomes U+FFFD in a shortened preview. Reads at most kPreviewChars + 1 code points.
std::string Preview(std::string_view text);

// True exactly for "openai-chat" and "openai-responses".
bool IsOpenAI(std::string_view protocol);

// Dispatches by protocol (exact comparison): openai-chat to ParseChat, openai-responses to
// ParseResponses, quillmark to ParseQuillmark, anything else (the empty text included) to Parse.
Result<Request> ParseFor(std::string_view protocol, std::string_view body);
// The same over a body already parsed by json::Parse (for callers that hold the Document anyway;
// saves a second parse). Sizes come from the values' source text, so the Document must be a
// parsed one, not built in code. A missing value reads as an empty body: an EOF failure.
Result<Request> ParseFor(std::string_view protocol, json::Value body);

// Anthropic Messages. Errors: "parse request: <decoder message>".
Result<Request> Parse(std::string_view body);
Result<Request> Parse(json::Value body);
// OpenAI Chat Completions. Errors: "parse chat request: <decoder message>".
Result<Request> ParseChat(std::string_view body);
Result<Request> ParseChat(json::Value body);
// OpenAI Responses. Errors: "parse responses request: ...", or "parse responses input: ..."
// when `input` is neither a text, a list, null nor absent.
Result<Request> ParseResponses(std::string_view body);
Result<Request> ParseResponses(json::Value body);
// Quillmark decision protocol. Errors: "parse request: <decoder message>".
Result<Request> ParseQuillmark(std::string_view body);
Result<Request> ParseQuillmark(json::Value body);

// A question's criteria as labels: a list's elements (texts as they are, other values written
// anew as compact JSON with sorted keys, Go's float form and `<>&` escaped), else an object's
// member names in document order, else none. Never fails.
std::vector<std::string> CriteriaLabels(std::string_view raw);
std::vector<std::string> CriteriaLabels(json::Value criteria);

// One member of a JSON object: its decoded name and the exact text of its value.
using Member = json::RawMember;
// The members of the object `text` in document order, duplicates kept; the closing brace is not
// required and nothing after the object is read. Errors: the first read error ("EOF" for an empty
// text), or "not a JSON object". Values point into `text`.
inline Result<std::vector<Member>> OrderedMembers(std::string_view text) {
  return json::OrderedMembers(text);
}

// The JSON form of an x-ray, as request records store it. Request keys in order model, stream,
// max_tokens, messages, blocks (null when none), tokens, by_kind ({} when empty, keys sorted);
// Block keys key, kind, role?, msg, index, name?, labels?, tool_use_id?, is_error?, chars,
// tokens, preview, cached? (? = only when non-empty or true). Escaping follows the writer's
// options.
void Write(json::Writer& w, const Request& request);
void Write(json::Writer& w, const Block& block);

// Reads that form back the way Go's decoder fills the structs: names matched case-insensitively,
// null leaves a field as it was, unknown members ignored; a member of the wrong type or a
// non-whole number for an integer fails ("json: cannot unmarshal ..."). A null `v` gives an
// empty Request.
Result<Request> RequestFromJSON(json::Value v);
Result<Block> BlockFromJSON(json::Value v);

}  // namespace zuvo::ir
