/*
 * Checks each request in a fixed order before the wrapped handler runs: the Host header first,
 * then either the login endpoint, the gateway key of a proxy call or the rights of an
 * administration call. Wrap fixes the port and the mode once, while serve takes a fresh
 * configuration snapshot per request. A check that returns false has already written its answer,
 * except hostAllowed and the Origin helpers, whose callers write it. Logins keep no server-side
 * state, because the cookie is a digest computed from the admin token at construction. The
 * internal helpers split addresses and parse cookies strictly, and the checks build on them.
 */
#include "guard/guard.h"

#include <fmt/format.h>

#include <utility>

#include "base/crypto.h"
#include "base/http/url.h"
#include "base/http/url_parse.h"
#include "base/json/json.h"
#include "base/text.h"
#include "proxy/paths.h"

namespace zuvo::guard {

namespace {

// Put before the admin token in the session cookie's digest; changing it ends every session.
constexpr std::string_view kSessionPrefix = "zuvo-gateway-admin:";
// Catches an edit that changes the prefix's length by accident; one that keeps 19 bytes still
// compiles and still ends every session.
static_assert(kSessionPrefix.size() == 19);

constexpr std::string_view kJSONContentType = "application/json";

bool isASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// textproto.TrimString: ASCII white space off both ends.
std::string_view trimASCII(std::string_view s) {
  while (!s.empty() && isASCIISpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isASCIISpace(s.back())) s.remove_suffix(1);
  return s;
}

// strings.Trim(s, "[]").
std::string_view trimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

// The host part of a Host header: the whole header when it carries no port.
std::string hostPart(std::string_view header) {
  std::string host, port;
  // "[::1]:4777" yields "::1", but "[::1]" without a port fails to split and keeps its brackets,
  // so callers trim them afterwards.
  if (internal::SplitHostPort(header, &host, &port)) return host;
  return std::string(header);
}

// Printable ASCII except the quote, semicolon and backslash; space and comma pass.
bool validCookieValueByte(unsigned char b) {
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

// A cookie name must be an HTTP token.
bool validCookieName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
        std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The -allow-host names, and the listen host when it is a name: the banner shows the listen
// address, which must then answer. An IP literal passes anyway; an empty (every interface) or
// wildcard host names nothing.
std::vector<std::string> withListenHost(std::string_view listen, std::vector<std::string> extra) {
  std::string host, port;
  if (!internal::SplitHostPort(listen, &host, &port)) return extra;
  std::string_view name = text::TrimSpace(host);
  if (name.empty() || name == "*" || url::ParseIP(trimBrackets(name))) return extra;
  extra.emplace_back(name);
  return extra;
}

bool isSafeMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

// Every allowed host entry (config's allowed_hosts, then -allow-host names), trimmed, without
// its port, empty ones skipped, is offered to `match` until it returns true.
template <typename F>
bool anyAllowedHost(const config::Config& cfg, const std::vector<std::string>& extra, F match) {
  // The entry handed to `match` may point into the local `host`, so `match` must not keep it
  // beyond the call. An entry "example.com:8080" is offered as "example.com", which means a port
  // in the configuration does not restrict anything.
  auto check = [&](const std::vector<std::string>& list) {
    for (const std::string& raw : list) {
      std::string_view entry = text::TrimSpace(raw);
      if (entry.empty()) continue;
      std::string host, port;
      if (internal::SplitHostPort(entry, &host, &port)) entry = host;
      if (match(entry)) return true;
    }
    return false;
  };
  return check(cfg.allowed_hosts) || check(extra);
}

void writeJSON(http::ResponseWriter& w, int status, std::string_view body) {
  // Headers have to be set before WriteHeader sends them. A failed write is ignored, since the
  // status is already decided and nothing else can be answered.
  w.header().Set("Content-Type", kJSONContentType);
  w.WriteHeader(status);
  (void)w.Write(body);
}

// An error in the caller's protocol, so its client shows the reason.
void writeProxyError(http::ResponseWriter& w, const http::Request& r, int status,
                     std::string_view error_type, std::string_view text) {
  std::string message = "zuvo-gateway: ";
  message.append(text);
  std::string out;
  // The OpenAI form carries a fixed type and tells the cases apart by `code`, so error_type
  // appears only in the other form.
  if (proxy::OpenAIShaped(r.path, r.header)) {
    out = R"({"error":{"code":)";
    json::AppendQuoted(&out, status == 429 ? "rate_limit_exceeded" : "invalid_api_key", true);
    out += R"(,"message":)";
    json::AppendQuoted(&out, message, true);
    out += R"(,"type":"invalid_request_error"}})";
  } else {
    out = R"({"error":{"message":)";
    json::AppendQuoted(&out, message, true);
    out += R"(,"type":)";
    json::AppendQuoted(&out, error_type, true);
    out += R"(},"type":"error"})";
  }
  out += '\n';
  writeJSON(w, status, out);
}

// The token member of a login body, as json.Decoder would read the first value of it; nullopt
// when the body is not such an object. Only the first kLoginBodyLimit bytes are read.
std::optional<std::string> loginToken(http::Request& r) {
  std::string body;
  char buf[1024];
  while (body.size() < static_cast<size_t>(kLoginBodyLimit)) {
    // Capping each read at what is left keeps the body within 4096 bytes: four full reads of 1024
    // end the loop. A longer body is cut there, and a read error counts as its end; the parser
    // then judges what arrived.
    size_t want = std::min(sizeof buf, static_cast<size_t>(kLoginBodyLimit) - body.size());
    auto n = r.body().Read(buf, want);
    if (!n || *n == 0) break;
    body.append(buf, *n);
  }
  auto doc = json::ParseFirst(body);
  if (!doc) return std::nullopt;
  std::string token;
  json::ObjectDecoder d(doc->Root());
  d.Field("token", &token);
  if (!d.Finish()) return std::nullopt;
  return token;
}

// Max-Age=0 makes the browser drop the cookie, which is how logout uses this. Secure is added only
// under TLS, because a browser would not send such a cookie back over plain HTTP to an ordinary
// host. HttpOnly keeps page scripts from reading it.
std::string sessionCookie(std::string_view value, int64_t max_age, bool tls) {
  return fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly{}; SameSite=Strict", kCookieName, value,
                     max_age, tls ? "; Secure" : "");
}

}  // namespace

namespace internal {

bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  // The last colon separates the port. In "[::1]:4777" it is at 5 and the bracket closes at 4, so
  // 4 + 1 == 5 holds and the host is "::1". A bare "::1" fails because ":" remains in its host
  // part. The outputs are written only on success, and the port may be empty or not a number.
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return false;
  size_t j = 0, k = 0;
  std::string_view h;
  if (hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 != i) return false;
    h = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    h = hostport.substr(0, i);
    if (h.find(':') != std::string_view::npos) return false;
  }
  // j and k skip the one legitimate bracket pair, so any other bracket, as in "a]b:80", is
  // refused.
  if (hostport.substr(j).find('[') != std::string_view::npos) return false;
  if (hostport.substr(k).find(']') != std::string_view::npos) return false;
  *host = std::string(h);
  *port = std::string(hostport.substr(i + 1));
  return true;
}

bool IsLoopback(std::string_view host) {
  if (host == "localhost") return true;
  auto ip = url::ParseIP(host);
  return ip && url::IsLoopback(*ip);
}

bool IsLoopbackAddr(std::string_view address) {
  std::string host, port;
  return SplitHostPort(address, &host, &port) && IsLoopback(host);
}

bool IsLoopbackHostHeader(std::string_view host) {
  return IsLoopback(trimBrackets(hostPart(host)));
}

std::string SessionValue(std::string_view admin_token) {
  std::string data(kSessionPrefix);
  // Depends on nothing but the token, so a cookie outlives a restart and stops working once the
  // token changes.
  data.append(admin_token);
  return crypto::Sha256Hex(data);
}

std::optional<std::string> Cookie(const http::Header& header, std::string_view name) {
  for (const std::string& raw_line : header.Values("Cookie")) {
    std::string_view line = trimASCII(raw_line);
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = trimASCII(line.substr(0, semi));
      // Advances before any `continue` below, so a skipped part cannot stall the loop. Without a
      // semicolon, the part was the whole rest and the line becomes empty.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view n = trimASCII(part.substr(0, eq));
      std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (!validCookieName(n) || n != name) continue;
      // The size test keeps a lone quote from being treated as a pair; it then fails the byte
      // check. A cookie with an invalid value is passed over, and the search goes on to later ones
      // of the same name.
      if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      bool valid = true;
      for (unsigned char c : v) valid = valid && validCookieValueByte(c);
      if (valid) return std::string(v);
    }
  }
  return std::nullopt;
}

}  // namespace internal

struct Guard::Mode {
  // Starts at the stricter mode; Wrap overwrites it.
  bool exposed = true;
  std::string port;  // the listen port as text; "" when the address has none
};

// Members are initialised in the order the class declares them. session_value_ reads admin_token_,
// and extra_hosts_ reads listen_, so both sources must stay declared before their users. The
// listen parameter has been moved from by then, which is why listen_ is passed on.
Guard::Guard(std::string listen, const config::Store& config, keys::Store* keys,
             std::string admin_token, std::vector<std::string> extra_hosts)
    : listen_(std::move(listen)),
      config_(config),
      keys_(keys),
      admin_token_(std::move(admin_token)),
      session_value_(admin_token_.empty() ? "" : internal::SessionValue(admin_token_)),
      extra_hosts_(withListenHost(listen_, std::move(extra_hosts))) {}

bool Guard::Exposed() const {
  std::string host, port;
  // An address that cannot be split counts as exposed, so a malformed one gets the stricter
  // checks.
  return !internal::SplitHostPort(listen_, &host, &port) || !internal::IsLoopback(host);
}

Result<void> Guard::Check() const {
  // No token at all passes. Neither the constructor nor Wrap calls Check, so the caller has to do
  // it before serving.
  if (!admin_token_.empty() && admin_token_.size() < kMinAdminTokenBytes) {
    return Failf(Code::kInvalid, "ZUVO_GATEWAY_ADMIN_TOKEN must be at least {} characters",
                 kMinAdminTokenBytes);
  }
  return {};
}

http::Handler Guard::Wrap(http::Handler next) const {
  Mode mode;
  mode.exposed = Exposed();
  std::string host;
  if (!internal::SplitHostPort(listen_, &host, &mode.port)) mode.port.clear();
  // The handler holds a plain pointer to this guard, which must therefore outlive it and stay in
  // place; the mode and the next handler are owned by the closure.
  return [this, mode = std::move(mode), next = std::move(next)](
             http::ResponseWriter& w, http::Request& r) { serve(mode, next, w, r); };
}

void Guard::serve(const Mode& mode, const http::Handler& next, http::ResponseWriter& w,
                  http::Request& r) const {
  // One snapshot serves the whole request, so allowed_hosts and require_keys come from the same
  // configuration even if it changes meanwhile.
  std::shared_ptr<const config::Config> cfg = config_.Snapshot();
  if (!hostAllowed(r, mode, *cfg)) {
    http::Error(w, kHostRefusedMessage, 403);
    return;
  }
  // The mux answers an unclean path ("/ui/../api/x") with a redirect to its clean form, which
  // comes back as a new request. Until then it must pass the checks of both forms, so that no
  // spelling of a path reaches a more open class than the path it names.
  const std::string clean = url::CleanPath(r.path);
  const bool unclean = clean != r.path;
  const proxy::PathClass cls = proxy::ClassOf(r.path);
  // Login skips the administration checks, as its callers have no session yet, but not the Host
  // check above.
  if (!unclean && cls == proxy::PathClass::kLogin) {
    login(w, r);
    return;
  }
  const bool proxy_path = cls == proxy::PathClass::kProxy;
  const bool clean_proxy_path = proxy::ClassOf(clean) == proxy::PathClass::kProxy;
  // Runs at most once, even when both forms are proxy paths, so a key is not authenticated twice
  // for one request.
  if ((proxy_path || (unclean && clean_proxy_path)) && !proxy(mode, *cfg, w, r)) return;
  if (!proxy_path && !admin(mode, r.path, w, r)) return;
  // If neither form of "/ui/../api/x" is a proxy path, admin runs for both. A GET without
  // credentials may pass the first as a dashboard file when a token is set, but the second sees
  // "/api/x" and answers 401.
  if (unclean && !clean_proxy_path && !admin(mode, clean, w, r)) return;
  next(w, r);
}

bool Guard::hostAllowed(const http::Request& r, const Mode& mode, const config::Config& cfg) const {
  if (!mode.exposed) {
    std::string host, port;
    return internal::SplitHostPort(r.host, &host, &port) && port == mode.port &&
           internal::IsLoopback(host);
  }
  std::string part = hostPart(r.host);
  std::string_view host = trimBrackets(part);
  // A fully qualified name may end in a dot; "gateway.lan." is compared as "gateway.lan".
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return false;
  if (url::ParseIP(host) || text::EqualFold(host, "localhost")) return true;
  return anyAllowedHost(cfg, extra_hosts_,
                        [&](std::string_view entry) { return text::EqualFold(host, entry); });
}

bool Guard::proxy(const Mode& mode, const config::Config& cfg, http::ResponseWriter& w,
                  http::Request& r) const {
  keys::AuthResult auth;
  if (keys_ != nullptr) {
    auth = keys_->Authenticate(r.header);
  } else if (keys::Extract(r.header)) {
    auth.present = true;
    auth.refusal = keys::Refusal::kInvalidKey;
  }
  switch (auth.refusal) {
    case keys::Refusal::kNone:
      break;
    case keys::Refusal::kRateLimited: {
      // keys_ is not null here, since the branch without a store sets only kInvalidKey.
      // Retry-After has to be set before writeProxyError sends the headers.
      int64_t after = keys_->RetryAfter(auth.identity ? auth.identity->id : "");
      w.header().Set("Retry-After", std::to_string(after));
      writeProxyError(w, r, 429, "rate_limit_error", keys::RefusalMessage(auth.refusal));
      return false;
    }
    case keys::Refusal::kInvalidKey:
    case keys::Refusal::kRevoked:
      writeProxyError(w, r, 401, "authentication_error", keys::RefusalMessage(auth.refusal));
      return false;
  }
  // The identity travels in the request context to the later handlers. Returning here skips the
  // Origin check, so a web page of any site may call with a valid key.
  if (auth.identity) {
    r.ctx = keys::WithIdentity(r.ctx, std::move(*auth.identity));
    return true;
  }
  if (mode.exposed || cfg.require_keys) {
    writeProxyError(w, r, 401, "authentication_error", kKeyRequiredMessage);
    return false;
  }
  // A keyless call sent by a web page of another site would spend the routes' keys through the
  // user's browser; only the gateway's own pages and local tools may call without a key.
  std::string origin = r.header.Get("Origin");
  // Tools that are not browsers normally send no Origin and pass.
  if (!origin.empty() && !originIsOurs(origin, r, cfg)) {
    writeProxyError(w, r, 403, "permission_error", kBrowserRefusedMessage);
    return false;
  }
  return true;
}

bool Guard::originIsOurs(std::string_view origin, const http::Request& r,
                         const config::Config& cfg) const {
  auto u = url::ParseURL(origin);
  if (!u) return false;
  // Compares host and port together with the Host header; the later tests look at the name alone,
  // so any port of a loopback or allowed host passes.
  if (u->host == r.host) return true;
  std::string_view name = u->Hostname();
  if (internal::IsLoopback(name)) return true;
  return !name.empty() && anyAllowedHost(cfg, extra_hosts_, [&](std::string_view entry) {
    return text::EqualFold(name, entry);
  });
}

bool Guard::originAllowed(const http::Request& r, bool exposed) const {
  // Requests that should change nothing pass whatever their Origin, and so do those without one.
  // Unlike originIsOurs, allowed_hosts is not consulted: in exposed mode only an exact match with
  // the Host header is accepted.
  if (isSafeMethod(r.method)) return true;
  std::string origin = r.header.Get("Origin");
  if (origin.empty()) return true;
  auto u = url::ParseURL(origin);
  if (!u) return false;
  if (u->host == r.host) return true;
  // A development server on another local port may call the administration interface.
  return !exposed && internal::IsLoopback(u->Hostname());
}

bool Guard::admin(const Mode& mode, std::string_view path, http::ResponseWriter& w,
                  http::Request& r) const {
  // In exposed mode, a loopback address alone is not enough: a reverse proxy on this machine also
  // connects from loopback on behalf of remote callers, so the Host header must name loopback as
  // well.
  bool allowed =
      !mode.exposed ||
      (internal::IsLoopbackAddr(r.remote_addr) && internal::IsLoopbackHostHeader(r.host)) ||
      adminOK(r);
  if (!allowed) {
    const bool has_token = !admin_token_.empty();
    if (path.starts_with("/api/")) {
      // admin_login tells the dashboard whether a login can succeed at all. The doubled brace is
      // fmt's escape for a single one.
      std::string body = fmt::format(R"({{"admin_login":{},"error":)", has_token);
      json::AppendQuoted(&body, kAdminAPIMessage, true);
      body += "}\n";
      writeJSON(w, 401, body);
      return false;
    }
    // The dashboard's page and files load so that it can offer the login.
    const bool dashboard_get = r.method == "GET" && (path == "/" || path.starts_with("/ui/"));
    // Without a token no login could succeed, so the page is refused as well.
    if (!has_token || !dashboard_get) {
      http::Error(w, kDashboardRefusedMessage, 403);
      return false;
    }
  }
  // Applies to admitted callers too, because a browser attaches the session or reaches loopback
  // whichever page started the request.
  if (!originAllowed(r, mode.exposed)) {
    http::Error(w, kCrossOriginMessage, 403);
    return false;
  }
  return true;
}

bool Guard::adminOK(const http::Request& r) const {
  // Needed for the cookie test below: without a token session_value_ is empty, and an empty cookie
  // would equal it.
  if (admin_token_.empty()) return false;
  std::string auth = r.header.Get("Authorization");
  // A wrong or different Authorization header does not end the check; the cookie still gets its
  // chance.
  if (size_t sp = auth.find(' '); sp != std::string::npos) {
    if (text::EqualFold(std::string_view(auth).substr(0, sp), "Bearer") &&
        tokenMatches(text::TrimSpace(std::string_view(auth).substr(sp + 1)))) {
      return true;
    }
  }
  auto cookie = internal::Cookie(r.header, kCookieName);
  return cookie && crypto::ConstantTimeEqual(*cookie, session_value_);
}

bool Guard::tokenMatches(std::string_view presented) const {
  // The comparison takes the same time wherever the first difference lies, so timing does not
  // reveal how much of a guess was right.
  return !admin_token_.empty() && crypto::ConstantTimeEqual(presented, admin_token_);
}

void Guard::login(http::ResponseWriter& w, http::Request& r) const {
  w.header().Set("Content-Type", kJSONContentType);
  if (r.method == "POST") {
    auto token = loginToken(r);
    if (!token || !tokenMatches(text::TrimSpace(*token))) {
      // The wait holds up only this failed answer; without a request context it is skipped.
      if (r.ctx) r.ctx->WaitFor(login_failure_delay_);
      std::string body = R"({"error":)";
      json::AppendQuoted(&body, kWrongTokenMessage, true);
      writeJSON(w, 401, body + "}\n");
      return;
    }
    // The browser receives the digest, not the token itself.
    w.header().Add("Set-Cookie", sessionCookie(session_value_, kCookieMaxAgeSeconds, r.tls));
    writeJSON(w, 200, "{\"ok\":true}\n");
    return;
  }
  if (r.method == "DELETE") {
    // Needs no valid session. The name and path match those of the login cookie, so the browser
    // replaces that one and drops it.
    w.header().Add("Set-Cookie", sessionCookie("", 0, r.tls));
    writeJSON(w, 200, "{\"ok\":true}\n");
    return;
  }
  w.WriteHeader(405);
}

}  // namespace zuvo::guard
