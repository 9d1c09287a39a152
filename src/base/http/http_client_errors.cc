/*
 * Turns a failed curl transfer into an error worded like Go's HTTP client, and quotes URLs for
 * messages with a password in the authority masked. TransferError gathers what the curl handle
 * still knows (addresses, errno, the proxy's status) through getters that give an empty string or
 * 0 on failure, then picks the wording by result code. QuoteUrl masks first and leaves the
 * escaping to GoQuote. The handle must still hold the failed transfer's data when TransferError
 * runs.
 */
#include <cstring>

#include "base/http.h"
#include "base/http/http_client_internal.h"

namespace zuvo::http::internal {
namespace {

// A colon in the host marks an IPv6 address, which needs brackets to keep its own colons apart
// from the port's: "::1" and "443" give "[::1]:443".
std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Go's syscall.Errno texts are glibc's with a lower-case first letter.
std::string errnoText(long err) {
  char buf[256];
  // GNU strerror_r may return a static string and leave buf untouched, so the text is taken from
  // its return value.
  std::string text = strerror_r(static_cast<int>(err), buf, sizeof(buf));
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string infoString(CURL* e, CURLINFO what) {
  char* v = nullptr;
  if (curl_easy_getinfo(e, what, &v) != CURLE_OK || v == nullptr) return "";
  return v;
}

long infoLong(CURL* e, CURLINFO what) {
  long v = 0;
  if (curl_easy_getinfo(e, what, &v) != CURLE_OK) return 0;
  return v;
}

}  // namespace

std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned so that UTF-8 bytes from 0x80 up pass through unchanged; as negative chars
  // they would meet the < 0x20 test and be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string QuoteUrl(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    size_t auth = scheme_end + 3;
    size_t auth_end = url.find_first_of("/?#", auth);
    if (auth_end == std::string_view::npos) auth_end = url.size();
    size_t at = url.substr(auth, auth_end - auth).rfind('@');
    if (at != std::string_view::npos) {
      std::string_view info = url.substr(auth, at);
      size_t colon = info.find(':');
      if (colon != std::string_view::npos) {
        std::string redacted = fmt::format("{}{}:***{}", url.substr(0, auth), info.substr(0, colon),
                                           url.substr(auth + at));
        return GoQuote(redacted);
      }
    }
  }
  return GoQuote(url);
}

Error TransferError(CURL* e, CURLcode rc, const char* errbuf, std::string_view host,
                    std::string_view port, bool via_proxy) {
  std::string detail = errbuf != nullptr && *errbuf != '\0' ? errbuf : curl_easy_strerror(rc);
  long os_errno = infoLong(e, CURLINFO_OS_ERRNO);
  std::string ip = infoString(e, CURLINFO_PRIMARY_IP);
  long ip_port = infoLong(e, CURLINFO_PRIMARY_PORT);
  // Without a peer address from curl, as when the name did not resolve, the message names the host
  // and port that were asked for.
  std::string remote = ip.empty() || ip_port == 0 ? joinHostPort(host, port)
                                                  : joinHostPort(ip, std::to_string(ip_port));
  std::string local = joinHostPort(infoString(e, CURLINFO_LOCAL_IP),
                                   std::to_string(infoLong(e, CURLINFO_LOCAL_PORT)));
  std::string dial_prefix = via_proxy ? "proxyconnect tcp: " : "";

  // A proxy that refused the tunnel: Go's error is the reason phrase of its answer.
  long connect_code = infoLong(e, CURLINFO_HTTP_CONNECTCODE);
  // Tested before the result code, since the proxy's own status says more than curl's general
  // failure: 407 / 100 is 4, so its status text is the error, while a 200 goes on to the switch.
  if (via_proxy && connect_code != 0 && connect_code / 100 != 2) {
    std::string_view text = StatusText(static_cast<int>(connect_code));
    return Error(Code::kUnavailable, text.empty() ? "unknown status code" : std::string(text));
  }
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error(Code::kUnavailable, fmt::format("dial tcp: lookup {}: no such host", host));
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error(Code::kUnavailable, fmt::format("proxyconnect tcp: {}", detail));
    case CURLE_COULDNT_CONNECT:
      return Error(Code::kUnavailable,
                   fmt::format("{}dial tcp {}: connect: {}", dial_prefix, remote,
                               os_errno != 0 ? errnoText(os_errno) : detail));
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      // curl's connect time stays 0 until the TCP connection is up, so a positive value places the
      // time-out after the dial.
      curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connected);
      if (connected > 0) return Error(Code::kTimeout, "net/http: TLS handshake timeout");
      return Error(Code::kTimeout, fmt::format("{}dial tcp {}: i/o timeout", dial_prefix, remote));
    }
    case CURLE_GOT_NOTHING:
      return Error(Code::kUnavailable, "EOF");
    case CURLE_PARTIAL_FILE:
      return Error(Code::kUnavailable, "unexpected EOF");
    case CURLE_RECV_ERROR:
      // An errno of 0 means curl had no system error to report; its own text is used then.
      if (os_errno != 0) {
        return Error(Code::kUnavailable,
                     fmt::format("read tcp {}->{}: read: {}", local, remote, errnoText(os_errno)));
      }
      return Error(Code::kUnavailable, detail);
    case CURLE_SEND_ERROR:
      if (os_errno != 0) {
        return Error(Code::kUnavailable, fmt::format("write tcp {}->{}: write: {}", local, remote,
                                                     errnoText(os_errno)));
      }
      return Error(Code::kUnavailable, detail);
    case CURLE_PEER_FAILED_VERIFICATION:
      return Error(Code::kUnavailable,
                   fmt::format("tls: failed to verify certificate: {}", detail));
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Error(Code::kUnavailable,
                   fmt::format("net/http: HTTP/1.x transport connection broken: {}", detail));
    default:
      return Error(Code::kUnavailable, detail);
  }
}

}  // namespace zuvo::http::internal
