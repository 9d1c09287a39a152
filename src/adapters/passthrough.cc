/*
 * Decides where a passthrough call goes by filling one target step by step and replacing the whole
 * plan with a refusal at the first failed check. PlanPassthrough reduces the path to its rest,
 * starts from the built-in upstream, and may then overlay the configured default route. Credential
 * and permission checks follow, since both depend on the route finally chosen. The URL is joined
 * last, from that route's base and the rest.
 */
#include "adapters/passthrough.h"

#include <string>
#include <utility>

#include "base/http/url.h"
#include "base/http/url_parse.h"
#include "relay/relay.h"

namespace zuvo::adapters {

namespace {

constexpr std::string_view kOpenAIPrefix = "/openai";
constexpr std::string_view kV1Prefix = "/v1";

// `path` without `prefix` when the prefix is a whole leading segment.
std::string_view stripSegment(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return path;
  std::string_view rest = path.substr(prefix.size());
  // A partial match leaves the path whole: "/openaix" minus "/openai" leaves "x", so "/openaix" is
  // returned.
  if (!rest.empty() && rest.front() != '/') return path;
  return rest;
}

bool hasDotSegment(std::string_view path) {
  size_t start = 0;
  // `<=` lets the loop take the empty segment after a final '/'; `start` then passes the size and
  // the loop ends. In "/a/.." the segments are "", "a" and "..".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == "." || seg == "..") return true;
    start = end + 1;
  }
  return false;
}

PassthroughPlan refuse(int status, std::string_view type, std::string message) {
  PassthroughPlan p;
  p.refusal = PassthroughRefusal{status, std::string(type), std::move(message)};
  return p;
}

}  // namespace

BuiltIn BuiltInFor(const Settings& s, const http::Header& headers) {
  if (relay::IsChatGPTLogin(headers)) return {std::string(kChatGPTUpstream), s.chatgpt_base_url};
  return {std::string(kOpenAIUpstream), s.openai_base_url};
}

std::string EndpointOf(std::string_view path) {
  // The order matters, and each prefix goes at most once: "/v1/openai/x" gives "/openai/x".
  return std::string(stripSegment(stripSegment(path, kOpenAIPrefix), kV1Prefix));
}

Result<std::string> JoinUpstreamURL(std::string_view base_url, std::string_view rest) {
  auto base = url::ParseURL(base_url);
  if (!base || base->host.empty()) {
    return Failf(Code::kInvalid, "upstream base URL {} is not usable", base_url);
  }
  // Without this slash the rest could run on from the host name when the base has no path. An
  // empty rest is fine and yields the trimmed base.
  if (!rest.empty() && rest.front() != '/') {
    return Failf(Code::kInvalid, "path rest {} does not start with /", rest);
  }
  if (hasDotSegment(rest)) return Fail(Code::kInvalid, "path holds a dot segment");
  std::string url(TrimTrailingSlashes(base_url));
  url += url::EscapePath(rest);
  // The joined text is parsed again: whatever the base holds, the call must reach the host
  // (and the route key go to the host) that the base names.
  auto joined = url::ParseURL(url);
  if (!joined || joined->scheme != base->scheme || joined->host != base->host) {
    return Fail(Code::kInvalid, "path would leave the upstream host");
  }
  return url;
}

PassthroughPlan PlanPassthrough(const config::Config& cfg, const http::Header& headers,
                                std::string_view path, const keys::Identity* identity) {
  std::string rest = EndpointOf(path);
  BuiltIn up = BuiltInFor(EffectiveSettings(cfg), headers);
  PassthroughPlan p;
  PassthroughTarget& t = p.target;
  t.route = std::move(up.name);
  t.base_url = std::move(up.base_url);
  t.auth = std::string(config::kAuthPassthrough);
  if (!relay::IsChatGPTLogin(headers) && !cfg.default_openai_route.empty()) {
    // If no route has the configured name, the built-in target set above stays in force.
    if (const config::Route* route = cfg.FindRoute(cfg.default_openai_route)) {
      t.route = cfg.default_openai_route;
      t.base_url = route->base_url;
      t.auth = route->auth;
      if (route->auth == config::kAuthKey) t.key = route->ResolvedKey();
      t.headers = route->headers;
    }
  }
  // Only passthrough auth needs the caller's own credentials; a null `identity` skips this check
  // and the next.
  if (identity && t.auth == config::kAuthPassthrough && !relay::HasCredentials(headers)) {
    return refuse(401, "authentication_error", std::string(kGatewayKeyOnlyMessage));
  }
  if (identity && !identity->AllowsRoute(t.route)) {
    return refuse(403, "permission_error", std::string(kRouteRefusedMessage) + t.route);
  }
  auto url = JoinUpstreamURL(t.base_url, rest);
  if (!url) {
    return refuse(
        400, "invalid_request_error",
        "this path cannot be passed through to route " + t.route + ": " + url.error().message);
  }
  t.url = std::move(*url);
  return p;
}

}  // namespace zuvo::adapters
