// The access guard: wraps the gateway's whole request multiplexer so that every request passes
// it before any route sees it. In order it checks that the request is addressed to the gateway
// (against DNS rebinding), serves the dashboard login at /auth/admin, demands a gateway key on
// proxy paths where one is needed, and keeps administration requests to callers that may make
// them.
//
// Two modes, fixed by the listen address: loopback (the gateway serves this machine, every local
// process is trusted) and exposed (every proxy call needs a gateway key; administration needs a
// loopback caller, the admin token or the session cookie the login gives for it).
//
// Threads: a Guard holds no state between requests; once set up (set_login_failure_delay before
// Wrap), Exposed, Check, Wrap and the handler Wrap returns may be called from any number of
// threads at once. The guard never logs, so the admin token cannot reach the log. The config store
// and the key store must outlive the guard and every handler it made.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http_server.h"
#include "base/result.h"
#include "config/config.h"
#include "keys/keys.h"
#include "proxy/paths.h"

namespace zuvo::guard {

inline constexpr size_t kMinAdminTokenBytes = 24;
inline constexpr std::string_view kCookieName = "zuvo_admin";
inline constexpr int64_t kCookieMaxAgeSeconds = 2'592'000;  // 30 days
inline constexpr std::string_view kLoginPath = proxy::kLoginPath;
inline constexpr int64_t kLoginBodyLimit = 4096;
// How long a failed login waits before it is answered, to slow down guessing.
inline constexpr std::chrono::milliseconds kLoginFailureDelay{300};

inline constexpr std::string_view kHostRefusedMessage =
    "zuvo-gateway only accepts requests addressed to itself";
inline constexpr std::string_view kKeyRequiredMessage =
    "a gateway key is required: send it as the API key (Authorization: Bearer zuvo-…, x-api-key "
    "or X-Zuvo-Key)";
inline constexpr std::string_view kAdminAPIMessage =
    "the dashboard API needs the admin token (ZUVO_GATEWAY_ADMIN_TOKEN)";
inline constexpr std::string_view kDashboardRefusedMessage =
    "zuvo-gateway: the dashboard is only served to this machine. Set ZUVO_GATEWAY_ADMIN_TOKEN to "
    "open it from elsewhere.";
inline constexpr std::string_view kCrossOriginMessage =
    "zuvo-gateway: cross-origin request refused";
// A proxy call sent by a web page of a foreign site without a gateway key (protocol-shaped,
// behind "zuvo-gateway: ").
inline constexpr std::string_view kBrowserRefusedMessage =
    "cross-origin request refused: a web page may only call the gateway with a gateway key";
inline constexpr std::string_view kWrongTokenMessage = "wrong admin token";

class Guard {
 public:
  // `listen` is the listen address ("127.0.0.1:4777"); `config` is read per request for
  // require_keys and allowed_hosts; `keys` may be null (no key store: a presented key is
  // refused); `admin_token` is empty when none is set; `extra_hosts` are the -allow-host names.
  // The admin token is kept only in memory and never logged.
  Guard(std::string listen, const config::Store& config, keys::Store* keys, std::string admin_token,
        std::vector<std::string> extra_hosts);

  // True when the listen address does not split into host and port or its host is not a
  // loopback host; ":4777" (every interface) is exposed.
  bool Exposed() const;
  // kInvalid "ZUVO_GATEWAY_ADMIN_TOKEN must be at least 24 characters" when the admin token is
  // set and shorter than 24 bytes.
  Result<void> Check() const;
  // The guarded handler around `next`. The listen port and the mode are taken now.
  http::Handler Wrap(http::Handler next) const;

  // Tests shorten the failed-login wait (it also ends when the client goes away). Call it before
  // Wrap.
  void set_login_failure_delay(std::chrono::milliseconds d) { login_failure_delay_ = d; }

 private:
  struct Mode;
  void serve(const Mode& mode, const http::Handler& next, http::ResponseWriter& w,
             http::Request& r) const;
  bool hostAllowed(const http::Request& r, const Mode& mode, const config::Config& cfg) const;
  // False when it answered the request.
  bool proxy(const Mode& mode, const config::Config& cfg, http::ResponseWriter& w,
             http::Request& r) const;
  bool admin(const Mode& mode, std::string_view path, http::ResponseWriter& w,
             http::Request& r) const;
  bool adminOK(const http::Request& r) const;
  // Whether an Origin names the gateway itself, a loopback host or an allowed host.
  bool originIsOurs(std::string_view origin, const http::Request& r,
                    const config::Config& cfg) const;
  // The Origin check of administration requests.
  bool originAllowed(const http::Request& r, bool exposed) const;
  void login(http::ResponseWriter& w, http::Request& r) const;
  bool tokenMatches(std::string_view presented) const;

  const std::string listen_;
  const config::Store& config_;
  keys::Store* const keys_;
  const std::string admin_token_;
  const std::string session_value_;  // the cookie value of admin_token_; "" without one
  const std::vector<std::string> extra_hosts_;
  std::chrono::milliseconds login_failure_delay_ = kLoginFailureDelay;
};

namespace internal {
// Go's net.SplitHostPort: false when `hostport` has no port, too many colons or stray brackets.
bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port);
// "localhost" (exact case) or an IP literal in 127.0.0.0/8 or ::1.
bool IsLoopback(std::string_view host);
// IsLoopback of the host part of "host:port"; false when it does not split.
bool IsLoopbackAddr(std::string_view address);
// IsLoopback of a Host header's host part (the whole header without a port), brackets trimmed.
bool IsLoopbackHostHeader(std::string_view host);
// The session cookie's value for `admin_token`: 64 lower-case hexadecimal digits.
std::string SessionValue(std::string_view admin_token);
// The first valid value of cookie `name` across the Cookie headers, quotes removed.
std::optional<std::string> Cookie(const http::Header& header, std::string_view name);
}  // namespace internal

}  // namespace zuvo::guard
