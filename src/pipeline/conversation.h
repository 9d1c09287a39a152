// Shared request logic that several components must compute identically: the conversation id
// of a request, the stable part of an Anthropic system prompt, the omission marker that stands
// in for pruned content, and the refusal text for a request in the wrong protocol.
//
// Every function is pure and may run on any thread at the same time; the two patterns they use
// are compiled once and only read afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/json/json.h"

namespace zuvo::pipeline {

// Digest ids are "h-" and this many lower-case hexadecimal digits of a SHA-256 digest.
inline constexpr size_t kDigestIDDigits = 16;
// Sessions (headers, `metadata.user_id`, `prompt_cache_key`) of at most this many bytes are
// used as they are ("cc-<session>"); a longer one is used as a digest ("cc-h-<digits>"). Real
// session ids are UUIDs.
inline constexpr size_t kMaxSessionBytes = 256;

// `prefix` and `session` when the session has at most kMaxSessionBytes bytes, else `prefix`
// and "h-" with the digest digits of the session.
std::string SessionID(std::string_view prefix, std::string_view session);

// The conversation id of a request body sent in `protocol`: "openai-chat" and
// "openai-responses" follow the OpenAI rules ("cx-<session>" from the session headers or
// `prompt_cache_key`, else a digest of the user identity and the conversation's opening),
// every other protocol, "" included, the Anthropic rules (ConversationID). Never fails: a body
// that is not JSON contributes nothing, and members of unexpected types read as absent.
std::string ConversationIDFor(std::string_view protocol, const http::Header& headers,
                              std::string_view body);
// The same over a body already parsed: its root value, or a missing value when the body is not
// JSON. Saves a second parse of a large body.
std::string ConversationIDFor(std::string_view protocol, const http::Header& headers,
                              json::Value body);

// The Anthropic rules: "cc-<session>" from the X-Claude-Code-Session-Id header or from the
// session named in `metadata.user_id` (bounded by kMaxSessionBytes), else "h-" and a digest of
// StableSystem(system) and the raw `content` of the first user message.
std::string ConversationID(const http::Header& headers, std::string_view body);
std::string ConversationID(const http::Header& headers, json::Value body);

// The stable part of an Anthropic `system` value given as its raw JSON text: the value without
// its billing line (a string system loses its first line, an array its billing blocks, whose
// other elements are concatenated raw); any other value unchanged, "" unchanged.
std::string StableSystem(std::string_view raw_system);

// Whether `text`, trimmed of white space, begins with "x-anthropic-billing-header:".
bool IsBillingLine(std::string_view text);

// The omission marker: "[zuvo: ~<tokens> tokens omitted · key <key> · req <request_id> · call
// zuvo_recall to restore]" (the dots are U+00B7).
std::string Marker(int64_t tokens, std::string_view key, std::string_view request_id);

struct MarkerRef {
  std::string key;
  std::string request_id;
};

// The key and request id of the first omission marker anywhere in `text`; nullopt when there is
// none. Inverse of Marker for keys and ids without white space.
std::optional<MarkerRef> ParseMarker(std::string_view text);

// The refusal text for a request in `protocol` sent to route `route` that speaks the other
// protocol family (an OpenAI request to an Anthropic route, or the reverse).
std::string CrossProtocolError(std::string_view route, std::string_view protocol);

}  // namespace zuvo::pipeline
