// Shared pieces of the readers: Go-style member matching, strict and lenient field reads, and
// the builder that adds blocks by the shared counting rules.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/result.h"
#include "ir/ir.h"

namespace zuvo::ir::internal {

// Go's struct-field matching of a member name against a field name written in lower-case ASCII:
// ASCII letters case-insensitively, plus U+212A (KELVIN SIGN) as k and U+017F (LONG S) as s.
bool FieldNameMatches(std::string_view key, std::string_view field);
// Whether `key` holds no upper-case ASCII letter and no non-ASCII byte: then only an exact
// match can succeed.
bool PlainName(std::string_view key);

// Index of the field that `key` names, or N.
template <size_t N>
size_t MatchField(std::string_view key, const std::array<std::string_view, N>& fields) {
  // Fields are lower-case ASCII: a plain key matches only by equality, and a key equal to a
  // field is plain. Trying equality first reads a matching key once.
  for (size_t k = 0; k < N; ++k) {
    if (key == fields[k]) return k;
  }
  if (PlainName(key)) return N;
  for (size_t k = 0; k < N; ++k) {
    if (FieldNameMatches(key, fields[k])) return k;
  }
  return N;
}

// Calls f(k, value) for each member of `object` whose name matches fields[k], in document
// order (so a later duplicate overrides an earlier one, as in Go). Nothing for non-objects.
template <size_t N, typename F>
void ForEachField(json::Value object, const std::array<std::string_view, N>& fields, F&& f) {
  for (json::Member m : object.Members()) {
    size_t k = MatchField(m.key, fields);
    if (k < N) f(k, m.value);
  }
}

// As ForEachField with an f returning Result<void>; stops at and returns the first failure.
template <size_t N, typename F>
Result<void> DecodeFields(json::Value object, const std::array<std::string_view, N>& fields,
                          F&& f) {
  for (json::Member m : object.Members()) {
    size_t k = MatchField(m.key, fields);
    if (k < N) ZUVO_TRY(f(k, m.value));
  }
  return {};
}

// Go's word for a JSON value's kind in decode errors ("string", "number", "object", ...).

// "json: cannot unmarshal <kind> into Go struct field <path> of type <type>".
Error FieldMismatch(json::Value v, std::string_view path, std::string_view type);
// "json: cannot unmarshal <kind> into Go value of type <type>".
Error ValueMismatch(json::Value v, std::string_view type);

// Strict reads of one member, as a decode into a typed Go field: null leaves *out as it was,
// any other kind than the field's fails. Integers must be whole numbers in range.
Result<void> StrictString(json::Value v, std::string_view path, std::string_view* out);
Result<void> StrictBool(json::Value v, std::string_view path, bool* out);
Result<void> StrictInt(json::Value v, std::string_view path, int64_t* out);
// A list field ([]T): null or an array; anything else fails.
Result<void> StrictArray(json::Value v, std::string_view path, std::string_view type);
// A struct field or element: null or an object; anything else fails.
Result<void> StrictObject(json::Value v, std::string_view path, std::string_view type);

// Lenient reads: a value of another kind leaves *out as it was (Go keeps decoding past a type
// error and the caller ignores the error).
inline void LenientString(json::Value v, std::string_view* out) {
  if (v.IsString()) *out = v.Str();
}
inline void LenientBool(json::Value v, bool* out) {
  if (v.IsBool()) *out = v.Bool();
}
// A raw member (Go's json.RawMessage) is present, the literal null included.
inline bool Present(json::Value v) { return v.Exists(); }
// A raw member that is present and not the literal null.
inline bool NonNull(json::Value v) { return v.Exists() && !v.IsNull(); }

// Fails with Go's "unexpected end of JSON input" for a missing document value; otherwise
// checks that the top-level value is an object or null.
Result<void> CheckTop(json::Value body, std::string_view type);

// A block key formatted on the stack, so that only its copy into the block is stored.
class KeyText {
 public:
  operator std::string_view() const { return std::string_view(buf_, len_); }

 private:
  friend KeyText MessageKey(int64_t msg, int64_t index);
  friend KeyText IndexedKey(std::string_view prefix, int64_t index);
  char buf_[48];  // "m" and ".b" around two int64s at most
  size_t len_ = 0;
};

// "m<i>.b<j>", "sys.<i>", "tool.<i>" (a prefix of at most 24 bytes).
KeyText MessageKey(int64_t msg, int64_t index);
KeyText IndexedKey(std::string_view prefix, int64_t index);
// "[" + type + "]" after *out's text; SetMarker makes it all of *out.
void AppendMarker(std::string* out, std::string_view type);
void SetMarker(std::string* out, std::string_view type);
// *out = Preview(text), written into *out's own storage.
void SetPreview(std::string* out, std::string_view text);

// Holds the x-ray under construction and adds blocks by the shared rules: tokens from chars,
// appended in order, summed into tokens and by_kind.
class Builder {
 public:
  Builder(std::string_view model, bool stream, int64_t max_tokens, int64_t messages);

  // Appends a block with these fields and its tokens from `chars`; the caller fills the rest
  // (preview included) in place, which spares a block's move and its strings' temporaries.
  // Past kMaxBlocks nothing is kept and the builder is Full: the block returned is a scratch
  // one.
  Block& Add(std::string_view key, std::string_view kind, std::string_view role, int64_t msg,
             int64_t index, int64_t chars);
  // More than kMaxBlocks were offered: the readers stop and Finish fails.
  bool Full() const { return full_; }

  // The tool-definition blocks of an OpenAI tool list.
  void OpenAITools(json::Value tools);
  // The blocks of one OpenAI message's (or Responses item's) content.
  void OpenAIContent(int64_t msg, std::string_view role, json::Value content);

  size_t BlockCount() const { return request_.blocks.size(); }
  void Reserve(size_t blocks) { request_.blocks.reserve(blocks); }
  // The x-ray; the kTooLarge failure when Full.
  Result<Request> Finish() &&;

 private:
  Request request_;
  Block scratch_;
  bool full_ = false;
  std::array<int64_t, 10> by_kind_{};
  std::array<bool, 10> seen_{};
};

// The output text of an OpenAI tool result (Chat tool messages, Responses outputs). Points into
// the body, or into *scratch when parts are joined.
std::string_view OutputText(json::Value raw, std::string* scratch);

// The readers over a parsed body, without their error prefix.
Result<Request> ReadMessages(json::Value body);
Result<Request> ReadChat(json::Value body);
Result<Request> ReadResponses(json::Value body, bool* input_error);
Result<Request> ReadQuillmark(json::Value body);

}  // namespace zuvo::ir::internal
