// The intake steps every front shares (the proxy for model calls, the OpenAI front routes through
// it, and the decision proxy): reading the body within its limit, decoding it for reading while
// keeping the bytes as received, the bound on the model name, the gateway key's admission, and
// the answer to a refusal. Each step lets the call go on (nullopt) or gives the refusal that ends
// it; the fronts differ only in the words and the record they pass in. The record itself is made
// and finished by relay/record.h, the same for every front.
//
// Plain functions of their arguments, called on the request's thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/http_server.h"
#include "base/result.h"
#include "keys/keys.h"
#include "relay/relay.h"
#include "store/record.h"

namespace zuvo::relay {

// The 400 answer to a request body the client's framing broke (a bad chunk size, an over-long
// trailer): the client's fault, neither a size limit nor the upstream.
inline constexpr std::string_view kMalformedBodyMessage = "malformed request body";

// Reads the whole request body into *out within kMaxRequestBodyBytes: 400 with
// kMalformedBodyMessage for a body the client's framing broke, 413 with kBodyTooLargeMessage
// for a longer or otherwise unreadable one.
std::optional<Refusal> ReadRequestBody(http::Request& r, std::string* out);

// A request body decoded for reading, with the bytes as received kept to send on unchanged.
struct ReadableBody {
  std::string body;          // what the gateway reads: decoded, or the bytes as received
  std::string raw;           // the bytes as received, only when decoding changed them
  bool raw_differs = false;  // `raw` holds them (else they are `body`)
  // The decoding failed: `body` holds the bytes as received and the call goes on without its
  // readings (x-ray, transformers).
  std::optional<Error> error;

  // The bytes as received.
  const std::string& Received() const { return raw_differs ? raw : body; }
};
// Decodes `received` by its Content-Encoding (DecodeBody); an identity encoding moves it through
// untouched.
ReadableBody DecodeRequestBody(std::string_view content_encoding, std::string received);

// The refusal (400) of a model name past kMaxModelBytes, the record keeping a bounded prefix of
// it (client_model and the x-ray's model): the name would go into the record, its index line and
// the routing facts. nullopt for a name within the bound.
std::optional<Refusal> BoundModelName(store::Detail& d);

// What a gateway key is asked to admit.
struct KeyAsk {
  std::string_view alias;       // the model alias the call matched, "" for none
  std::string_view model;       // the model the call asked for, quoted in the alias refusal
  std::string_view route;       // the route (or decision backend) the call would use
  std::string_view route_noun;  // how the refusal names it: "route", "decision backend"
  bool builtin = false;         // a built-in upstream: in no key's route list
};
// The admission of a call by its gateway key, in this order: the key's models (403 "this
// gateway key may only use the models ... (asked for ...)"), its routes (403 "this gateway key
// may not use <noun> <name>") and its daily quota (429, QuotaRefusal). nullopt without an
// identity or when every check passes.
std::optional<Refusal> AdmitKey(const keys::Identity* identity, keys::Store* keys,
                                const KeyAsk& ask);
// The refusal (429) of a call that would spend beyond `identity`'s daily quota; nullopt when it
// may go on (no identity, no key store, or within the quota).
std::optional<Refusal> QuotaRefusal(keys::Store* keys, const keys::Identity* identity);

// The server's plain-text error (http::Error) as an ErrorWriter: the answer of an Anthropic call
// refused before it has a record. The type is not written.
Result<void> WritePlainError(http::ResponseWriter& w, int status, std::string_view type,
                             std::string_view message);

// Answers `refusal`. With a record (`d` not null) its status and error are set and `save` stores
// it before the answer is written; without one nothing is saved. Then `write` writes the answer.
void AnswerRefusal(http::ResponseWriter& w, ErrorWriter write, const Refusal& refusal,
                   store::Detail* d, const std::function<void(store::Detail&&)>& save);

}  // namespace zuvo::relay
