// The OpenAI passthrough's decisions: which upstream a call goes to, with which credentials,
// at which URL, or why it is refused. Pure functions of the configuration copy and the request;
// the forwarding itself is the proxy's.
//
// Every function is pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "adapters/settings.h"
#include "base/http.h"
#include "base/result.h"
#include "config/config.h"
#include "keys/keys.h"

namespace zuvo::adapters {

inline constexpr std::string_view kGatewayKeyOnlyMessage =
    "this request carried only a gateway key, and no default OpenAI route holds a provider key "
    "for it";
inline constexpr std::string_view kRouteRefusedMessage = "this gateway key may not use route ";

// A built-in upstream: its name (the record's route) and base URL.
struct BuiltIn {
  std::string name;
  std::string base_url;
};

// The ChatGPT backend for a caller with a ChatGPT login, else the OpenAI API, from the
// effective settings `s`.
BuiltIn BuiltInFor(const Settings& s, const http::Header& headers);

// The path rest of an OpenAI path: without a leading "/openai" segment, then without a leading
// "/v1" segment. Only whole segments go: "/openai/v1/files" gives "/files", "/openai/v1" gives
// "", while "/openai/v1.evil.example/x" keeps "/v1.evil.example/x". The rest is empty or starts
// with '/'.
std::string EndpointOf(std::string_view path);

// The upstream URL of `rest` (a decoded path as EndpointOf gives it) under `base_url`: the base
// without trailing '/' followed by the rest, escaped as a path. Refused (kInvalid) when the base
// does not parse, when the rest holds a "." or ".." segment, or when the result would name
// another scheme, host or port than the base.
Result<std::string> JoinUpstreamURL(std::string_view base_url, std::string_view rest);

// Where one passthrough call goes.
struct PassthroughTarget {
  std::string route;  // "openai", "chatgpt" or the default OpenAI route's name
  std::string base_url;
  std::string url;   // without the query string
  std::string auth;  // "passthrough", or the default route's auth
  std::string key;   // the default route's resolved key when its auth is "key"
  std::optional<config::Headers> headers;  // the default route's extra headers
};

// Why a passthrough call is answered without going upstream; written in the OpenAI shape.
struct PassthroughRefusal {
  int status = 0;
  std::string type;  // relay::WriteOpenAIError's type
  std::string message;
};

struct PassthroughPlan {
  std::optional<PassthroughRefusal> refusal;  // set: answer it, send nothing, record nothing
  PassthroughTarget target;
};

// The plan for a call to `path` with `headers` (the gateway key already removed), admitted by
// `identity` (null without a gateway key), under the configuration copy `cfg`:
// the built-in upstream, or the default OpenAI route when one exists and the caller has no
// ChatGPT login; 401 for a gateway key alone in front of a passthrough upstream, 403 when the
// key may not use the chosen route, 400 when the URL would leave the upstream.
PassthroughPlan PlanPassthrough(const config::Config& cfg, const http::Header& headers,
                                std::string_view path, const keys::Identity* identity);

}  // namespace zuvo::adapters
