// URL and IP address parsing with the acceptance rules of Go's net/url and net.ParseIP, since
// those decide which base URLs have a host, which hosts are addresses and which are loopback.
//
// All functions are pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zuvo::url {

// What url.Parse gives of a URL that concerns us.
struct URLParts {
  std::string scheme;  // lower-cased
  std::string host;    // the authority's host and port, decoded, userinfo removed ("" when none)

  // The host without its port and without the brackets of an IPv6 literal (URL.Hostname).
  std::string_view Hostname() const;
  // The digits after the host's colon, "" when none (URL.Port).
  std::string_view Port() const;
};

// Go's url.Parse: a text without "scheme:" and "//" has no host; a port that is not all digits,
// a bad escape, a control byte or a character a host may not hold fails (kInvalid).
Result<URLParts> ParseURL(std::string_view raw);

// A base URL a client can dial: scheme http or https (any case), a host name, and a port that
// is absent or from 1 to 65535. url.Parse alone takes "http://127.0.0.1:" (an empty port, which
// dials 80), "http://h:0", "http://h:99999" and "http://:8080".
bool IsHTTPBaseURL(std::string_view raw);

// An IP address as net.ParseIP reads it: dotted IPv4 with no leading zeros, or IPv6 (an IPv4
// tail allowed); no zones. Always 16 bytes; an IPv4 address is held in ::ffff:a.b.c.d form.
using IP = std::array<uint8_t, 16>;
std::optional<IP> ParseIP(std::string_view s);

// IPv4 (also written as ::ffff:a.b.c.d) 127.0.0.0/8, or IPv6 ::1.
bool IsLoopback(const IP& ip);
// 10/8, 172.16/12, 192.168/16 (also in ::ffff: form), or fc00::/7.
bool IsPrivate(const IP& ip);

// "localhost", or a loopback or private address literal.
bool IsLocalHost(std::string_view host);

}  // namespace zuvo::url
