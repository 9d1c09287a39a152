/*
 * Splits a URL into a lower-cased scheme and a decoded host, and reads and classifies IP
 * addresses. ParseURL peels the text in a fixed order: fragment, scheme, query, authority, path.
 * Userinfo, path and fragment are decoded just to find errors, and the results are dropped. The
 * host keeps its port and brackets, and Hostname and Port take them apart on demand; IsHTTPBaseURL
 * builds on both with stricter rules. Addresses of both families share one 16-byte form, so the
 * classifiers first ask v4 which family they hold.
 */
#include "base/http/url_parse.h"

#include <string>

#include "base/http/url.h"
#include "base/text.h"

namespace zuvo::url {
namespace {

constexpr int kIPv4Parts = 4;
constexpr int kIPv4MaxPart = 255;
constexpr size_t kIPv6MaxGroupDigits = 4;

bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int unhex(unsigned char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Go's stringContainsCTLByte.
bool hasCTLByte(std::string_view s) {
  // The loop variable is unsigned on purpose: as a signed char, bytes from 0x80 up would be
  // negative and count as control bytes.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// ":" followed by digits, or nothing (Go's validOptionalPort).
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // Checks digits but not the range, so ":99999" passes; IsHTTPBaseURL sets the limits.
  for (unsigned char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// ASCII bytes a host may hold unescaped (Go's shouldEscape in encodeHost mode, inverted).
bool hostByteAllowed(unsigned char c) {
  if (isAlpha(c) || isDigit(c) || internal::IsSubDelim(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
      return true;
    default:
      return false;
  }
}

// kHost covers the host and its port, kZone the part of a bracketed host from "%25" up to the ']',
// and kOther the userinfo, path and fragment, where any well-formed escape is accepted.
enum class Escape { kHost, kZone, kOther };

// Go's unescape for the modes used here: "%XX" decoded; in a host only non-ASCII bytes (and
// "%25") may be escaped, and only host bytes may stand unescaped.
Result<std::string> unescape(std::string_view s, Escape mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // The length test guards the two reads after it, so a '%' near the end fails and does not
      // read past `s`.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return Failf(Code::kInvalid, "invalid URL escape {}", text::Quote(s.substr(i, 3)));
      }
      int v = unhex(s[i + 1]) << 4 | unhex(s[i + 2]);
      bool pct = s.substr(i, 3) == "%25";
      // A first digit below 8 means an ASCII byte: "%41" is refused here, while "%C3" passes.
      if (mode == Escape::kHost && unhex(s[i + 1]) < 8 && !pct) {
        return Failf(Code::kInvalid, "invalid URL escape {}", text::Quote(s.substr(i, 3)));
      }
      // A zone may escape '%', a space or any byte a host may hold plainly. "%2F" fails because
      // '/' is not a host byte.
      if (mode == Escape::kZone && !pct && v != ' ' &&
          !hostByteAllowed(static_cast<unsigned char>(v))) {
        return Failf(Code::kInvalid, "invalid URL escape {}", text::Quote(s.substr(i, 3)));
      }
      out += static_cast<char>(v);
      i += 3;
      continue;
    }
    // Raw bytes from 0x80 up pass unchecked, so a host in UTF-8 may stand unescaped.
    if (mode != Escape::kOther && c < 0x80 && !hostByteAllowed(c)) {
      return Failf(Code::kInvalid, "invalid character {} in host name",
                   text::Quote(s.substr(i, 1)));
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

// Go's parseHost.
Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(Code::kInvalid, "missing ']' in host");
    // What follows the bracket must be empty or a port: "[::1]x" fails on "x".
    if (!validOptionalPort(host.substr(close + 1))) {
      return Fail(Code::kInvalid, "invalid port after host");
    }
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      std::string out;
      // The three pieces follow different rules and are joined again: "[fe80::1%25en0]:1" splits
      // into "[fe80::1", "%25en0" and "]:1", and gives "[fe80::1%en0]:1". The zone piece starts at
      // the "%25" itself, so its '%' is decoded there.
      auto a = unescape(host.substr(0, zone), Escape::kHost);
      if (!a) return Fail(a.error());
      auto b = unescape(host.substr(zone, close - zone), Escape::kZone);
      if (!b) return Fail(b.error());
      auto c = unescape(host.substr(close), Escape::kHost);
      if (!c) return Fail(c.error());
      return *a + *b + *c;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) {
      return Fail(Code::kInvalid, "invalid port after host");
    }
  }
  // Bracketed hosts without a zone come here too, with their port already checked.
  return unescape(host, Escape::kHost);
}

// Lets '%' through without looking at its digits; parseAuthority decodes afterwards to catch a bad
// escape. '@' is allowed because the split is at the last one, which leaves "a@b" as the userinfo
// of "a@b@h".
bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlpha(c) || isDigit(c) || internal::IsSubDelim(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Go's parseAuthority, keeping only the host.
Result<std::string> parseAuthority(std::string_view authority) {
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return parseHost(authority);
  // The host is parsed before the userinfo is checked, so its error wins when both are bad.
  auto host = parseHost(authority.substr(at + 1));
  if (!host) return host;
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Fail(Code::kInvalid, "net/url: invalid userinfo");
  auto user = unescape(userinfo, Escape::kOther);
  if (!user) return Fail(user.error());
  return host;
}

// Go's getScheme: the scheme and the rest, or no scheme when the text does not start with one.
Result<std::pair<std::string_view, std::string_view>> splitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme must begin with a letter. "1a:b" is therefore returned whole, and ParseURL then
      // refuses it for the colon in its first segment.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Code::kInvalid, "missing protocol scheme");
      // Both views point into the caller's text and last no longer than it does.
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string_view(), raw};
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A dotted IPv4 address into out[0..3]: four decimal parts of 0-255 without leading zeros.
bool parseIPv4(std::string_view s, uint8_t* out) {
  // On failure `out` may be partly written; both callers then discard their buffer.
  int part = 0;
  size_t i = 0;
  while (part < kIPv4Parts) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    size_t start = i;
    int v = 0;
    // Stopping at three digits keeps v at 999 or less, so the range test below works on an exact
    // value.
    while (i < s.size() && isDigit(s[i]) && i - start < 3) {
      v = v * 10 + (s[i] - '0');
      ++i;
    }
    size_t len = i - start;
    if (len == 0 || v > kIPv4MaxPart || (len > 1 && s[start] == '0')) return false;
    if (i < s.size() && isDigit(s[i])) return false;  // a fourth digit
    out[part++] = static_cast<uint8_t>(v);
  }
  // Text left after the fourth part, as in "1.2.3.4.5", makes the address invalid.
  return i == s.size();
}

// Go's netip parseIPv6 without zones: hex groups of up to four digits, one "::" standing for
// at least one zero group, an IPv4 tail only in place of the last two groups.
bool parseIPv6(std::string_view s, IP* ip) {
  IP out{};
  int ellipsis = -1;  // byte position of "::"
  size_t i = 0;       // bytes filled
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) {
      *ip = out;
      return true;
    }
  }
  while (i < out.size()) {
    size_t off = 0;
    unsigned acc = 0;
    for (; off < s.size() && isHex(s[off]); ++off) {
      // A fifth digit is refused, which also keeps `acc` within the 16 bits stored below.
      if (off >= kIPv6MaxGroupDigits) return false;
      acc = (acc << 4) + static_cast<unsigned>(unhex(s[off]));
    }
    // No digit where a group must start, as in ":1::2" or "1:::2".
    if (off == 0) return false;
    if (off < s.size() && s[off] == '.') {
      // Without "::" the tail must start at byte 12, after exactly six groups; with it, four free
      // bytes are enough. The digits just read as hex are ignored, and parseIPv4 reads them again
      // as decimal.
      if ((ellipsis < 0 && i != 12) || i + 4 > out.size()) return false;
      if (!parseIPv4(s, &out[i])) return false;
      s = {};
      i += 4;
      break;
    }
    out[i] = static_cast<uint8_t>(acc >> 8);
    out[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    // A single colon must have something after it, so "1:" fails.
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Sixteen bytes are filled but text remains, as with a ninth group.
  if (!s.empty()) return false;
  if (i < out.size()) {
    if (ellipsis < 0) return false;
    size_t n = out.size() - i;
    // Moves the groups written after "::" to the end, last byte first so that overlapping bytes
    // are read before being overwritten. For "1::2", i is 4, n is 12 and `ellipsis` is 2: bytes 2
    // and 3 go to 14 and 15, and 2 to 13 are then zeroed.
    for (size_t j = i; j-- > static_cast<size_t>(ellipsis);) out[j + n] = out[j];
    for (size_t j = static_cast<size_t>(ellipsis); j < static_cast<size_t>(ellipsis) + n; ++j) {
      out[j] = 0;
    }
  } else if (ellipsis >= 0) {
    return false;
  }
  *ip = out;
  return true;
}

// The IPv4 address of an ::ffff:a.b.c.d address (Go's To4), or null.
const uint8_t* v4(const IP& ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return nullptr;
  }
  if (ip[10] != 0xff || ip[11] != 0xff) return nullptr;
  // Points into `ip`, so it must not outlive it.
  return &ip[12];
}

}  // namespace

// The view refers to `host` and goes stale when that string changes. The last colon counts only if
// digits or nothing follow, so in "[::1]" the "1]" is not taken for a port. The port has to go
// first, or the closing bracket would not be last.
std::string_view URLParts::Hostname() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

std::string_view URLParts::Port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    return h.substr(colon + 1);
  }
  return {};
}

bool IsHTTPBaseURL(std::string_view raw) {
  auto u = ParseURL(raw);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->Hostname().empty()) return false;
  // Port gives "" both for "h" and for "h:"; this line tells them apart and refuses the second.
  if (u->host.ends_with(':')) return false;
  std::string_view port = u->Port();
  if (port.empty()) return true;
  // Five digits at most keep the sum below from overflowing. Padded ports such as "000000080" are
  // refused too, whatever their value.
  if (port.size() > 5) return false;
  int n = 0;
  for (char c : port) n = n * 10 + (c - '0');
  return n >= 1 && n <= 65535;
}

Result<URLParts> ParseURL(std::string_view raw) {
  // The fragment goes first, so a '?', '/' or ':' inside it cannot affect the rest, and the
  // control byte check does not cover it.
  size_t hash = raw.find('#');
  std::string_view frag;
  if (hash != std::string_view::npos) {
    frag = raw.substr(hash + 1);
    raw = raw.substr(0, hash);
  }
  if (hasCTLByte(raw)) return Fail(Code::kInvalid, "net/url: invalid control character in URL");
  URLParts url;
  if (raw == "*") return url;
  auto split = splitScheme(raw);
  if (!split) return Fail(split.error());
  url.scheme = asciiLower(split->first);
  std::string_view rest = split->second;
  // Both branches drop the query, and its escapes are not checked.
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    // Covers "mailto:x@y" and also "h:8080", where "h" reads as the scheme. Path and fragment are
    // not decoded on this way out.
    if (!url.scheme.empty()) return url;  // opaque: no host
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail(Code::kInvalid, "first path segment in URL cannot contain colon");
    }
  }
  bool authority = rest.size() >= 2 && rest[0] == '/' && rest[1] == '/' &&
                   (!url.scheme.empty() || !(rest.size() >= 3 && rest[2] == '/'));
  if (authority) {
    std::string_view auth = rest.substr(2);
    size_t slash = auth.find('/');
    // Must run before `auth` is shortened on the next line, since the path is cut from it.
    rest = slash == std::string_view::npos ? std::string_view() : auth.substr(slash);
    auth = auth.substr(0, slash);
    auto host = parseAuthority(auth);
    if (!host) return Fail(host.error());
    url.host = std::move(*host);
  }
  if (auto path = unescape(rest, Escape::kOther); !path) return Fail(path.error());
  if (hash != std::string_view::npos) {
    if (auto f = unescape(frag, Escape::kOther); !f) return Fail(f.error());
  }
  return url;
}

std::optional<IP> ParseIP(std::string_view s) {
  IP ip{};
  // The first '.', ':' or '%' tells the family, as in Go; a zone is never an address here.
  size_t mark = s.find_first_of(".:%");
  if (mark == std::string_view::npos || s[mark] == '%') return std::nullopt;
  // The first mark in "fe80::1%eth0" is ':', so a later '%' needs its own search.
  if (s.find('%') != std::string_view::npos) return std::nullopt;
  if (s[mark] == '.') {
    ip[10] = 0xff;
    ip[11] = 0xff;
    if (!parseIPv4(s, &ip[12])) return std::nullopt;
    return ip;
  }
  if (!parseIPv6(s, &ip)) return std::nullopt;
  return ip;
}

bool IsLoopback(const IP& ip) {
  if (const uint8_t* a = v4(ip)) return a[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[15] == 1;
}

bool IsPrivate(const IP& ip) {
  if (const uint8_t* a = v4(ip)) {
    // The mask keeps the top four bits of the second byte: 31 & 0xf0 is 16 and matches, while 32 &
    // 0xf0 is 32 and does not.
    return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
  }
  // Ignoring the lowest bit makes both 0xfc and 0xfd match.
  return (ip[0] & 0xfe) == 0xfc;
}

// Compares case-sensitively and looks no name up. Brackets are not removed, so pass "::1" and not
// "[::1]".
bool IsLocalHost(std::string_view host) {
  if (host == "localhost") return true;
  auto ip = ParseIP(host);
  return ip && (IsLoopback(*ip) || IsPrivate(*ip));
}

}  // namespace zuvo::url
