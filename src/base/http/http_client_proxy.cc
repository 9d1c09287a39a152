/*
 * Turns the proxy variables into settings, then decides for each request whether it goes through a
 * proxy. FromEnvironment normalises the two proxy URLs and hands the NO_PROXY list item by item to
 * addNoProxy, which files each as an address, CIDR or domain rule, or drops it. ProxyFor picks the
 * URL by scheme and asks useProxy, which lower-cases the host, lets loopback out first and then
 * looks for a matching exception. Rules and hosts both go through parseIp, so addresses compare in
 * the same form.
 */
#include "base/http/http_client_proxy.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace zuvo::http::internal {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The first non-empty of two variables, as Go's getEnvAny.
std::string envAny(const ProxySettings::Getenv& getenv, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

// Go's net.SplitHostPort: "host:port" or "[v6]:port"; false when there is no port.
bool splitHostPort(std::string_view hp, std::string_view* host, std::string_view* port) {
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp.front() == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return false;
    *host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    *host = hp.substr(0, colon);
    // A bare IPv6 address still has colons in its host part: "2001:db8::1" would split into
    // "2001:db8:" and "1". It counts as having no port.
    if (host->find(':') != std::string_view::npos) return false;
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return false;
  if (hp.substr(k).find(']') != std::string_view::npos) return false;
  *port = hp.substr(colon + 1);
  return true;
}

bool isLoopback(const uint8_t* b, size_t len) {
  if (len == 4) return b[0] == 127;
  static const uint8_t kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(b, kV6Loopback, 16) == 0;
}

bool prefixMatches(const uint8_t* a, const uint8_t* b, int bits) {
  int full = bits / 8;
  if (std::memcmp(a, b, static_cast<size_t>(full)) != 0) return false;
  int rest = bits % 8;
  // A whole-byte prefix must stop here: with /128, full is 16 and a[full] would lie past the
  // address.
  if (rest == 0) return true;
  // For /12, full is 1 and rest is 4, so the mask is 0xf0 and the second byte's top four bits
  // decide.
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

}  // namespace

bool ProxySettings::parseIp(std::string_view s, Ip* out) {
  std::string text(s);
  uint8_t buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
    // Only the first 4 bytes are written, while Ip's operator== compares all 16, so callers pass a
    // fresh, zero-filled Ip.
    std::memcpy(out->bytes.data(), buf, 4);
    out->len = 4;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    static const uint8_t kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kV4Mapped, 12) == 0) {
      std::memcpy(out->bytes.data(), buf + 12, 4);
      out->len = 4;
    } else {
      std::memcpy(out->bytes.data(), buf, 16);
      out->len = 16;
    }
    return true;
  }
  return false;
}

// A value without a scheme ("proxy:3128") means an http proxy, as Go reads it. Go's SOCKS5
// dialer lets the proxy resolve names, which is curl's socks5h.
std::string ProxySettings::parseProxyUrl(std::string_view value) {
  value = trimSpace(value);
  if (value.empty()) return "";
  if (value.find("://") == std::string_view::npos) return "http://" + std::string(value);
  std::string v(value);
  if (lower(v.substr(0, 9)) == "socks5://") return "socks5h://" + v.substr(9);
  return v;
}

ProxySettings ProxySettings::FromEnvironment() {
  return FromEnvironment([](const char* name) { return std::getenv(name); });
}

ProxySettings ProxySettings::FromEnvironment(const Getenv& getenv) {
  ProxySettings s;
  s.http_proxy_ = parseProxyUrl(envAny(getenv, "HTTP_PROXY", "http_proxy"));
  s.https_proxy_ = parseProxyUrl(envAny(getenv, "HTTPS_PROXY", "https_proxy"));
  std::string no_proxy = envAny(getenv, "NO_PROXY", "no_proxy");
  std::string_view rest = no_proxy;
  // Once "*" is seen the remaining entries cannot matter, as useProxy then returns before it reads
  // a rule. An empty list makes one pass with an empty entry, which addNoProxy drops.
  while (!s.bypass_all_) {
    size_t comma = rest.find(',');
    s.addNoProxy(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return s;
}

void ProxySettings::addNoProxy(std::string_view raw) {
  std::string entry = lower(trimSpace(raw));
  if (entry.empty()) return;
  if (entry == "*") {
    bypass_all_ = true;
    return;
  }
  if (size_t slash = entry.find('/'); slash != std::string::npos) {
    CidrRule rule;
    std::string_view bits = std::string_view(entry).substr(slash + 1);
    if (!parseIp(std::string_view(entry).substr(0, slash), &rule.net) || bits.empty() ||
        bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string_view::npos) {
      return;  // neither a CIDR nor a host name: Go drops it too
    }
    int prefix = std::atoi(std::string(bits).c_str());
    bool v4_text = entry.find(':') == std::string::npos;
    if (prefix > (v4_text ? 32 : 128)) return;
    // An IPv4-mapped IPv6 network compares as IPv4, with the mask's last 32 bits.
    if (!v4_text && rule.net.len == 4) prefix = prefix > 96 ? prefix - 96 : 0;
    rule.prefix = prefix;
    cidr_rules_.push_back(rule);
    return;
  }
  std::string_view host = entry, port;
  if (!splitHostPort(entry, &host, &port)) {
    // splitHostPort may have written host before it failed, so both are set back to the whole
    // entry and no port.
    host = entry;
    port = {};
  } else if (host.empty()) {
    return;
  }
  if (Ip ip; parseIp(host, &ip)) {
    ip_rules_.push_back({ip, std::string(port)});
    return;
  }
  if (host.size() >= 2 && host.substr(0, 2) == "*.") host.remove_prefix(1);
  DomainRule rule;
  rule.port = std::string(port);
  // "example.com" is stored as ".example.com" with match_host set, so useProxy can test both the
  // domain and its subdomains from one string.
  if (host.front() != '.') {
    rule.match_host = true;
    rule.suffix.assign(1, '.');
    rule.suffix.append(host);
  } else {
    rule.suffix = std::string(host);
  }
  domain_rules_.push_back(std::move(rule));
}

bool ProxySettings::useProxy(std::string_view host_in, std::string_view port) const {
  std::string host = lower(trimSpace(host_in));
  if (host.empty()) return true;
  // Loopback always goes direct, whatever the environment says.
  if (host == "localhost") return false;
  Ip ip;
  bool is_ip = parseIp(host, &ip);
  if (is_ip && isLoopback(ip.bytes.data(), ip.len)) return false;
  if (bypass_all_) return false;
  if (is_ip) {
    for (const auto& r : ip_rules_) {
      if (r.ip == ip && (r.port.empty() || r.port == port)) return false;
    }
    for (const auto& r : cidr_rules_) {
      // The lengths must agree, so an IPv4 network never covers an IPv6 host, not even with prefix
      // 0.
      if (r.net.len == ip.len && prefixMatches(r.net.bytes.data(), ip.bytes.data(), r.prefix)) {
        return false;
      }
    }
  }
  for (const auto& r : domain_rules_) {
    // The leading dot keeps the match on a label boundary: the last 12 characters of
    // "notexample.com" are "texample.com", not ".example.com".
    bool suffix = host.size() >= r.suffix.size() &&
                  host.compare(host.size() - r.suffix.size(), r.suffix.size(), r.suffix) == 0;
    bool bare = r.match_host && host == std::string_view(r.suffix).substr(1);
    if ((suffix || bare) && (r.port.empty() || r.port == port)) return false;
  }
  return true;
}

std::string ProxySettings::ProxyFor(std::string_view scheme, std::string_view host,
                                    std::string_view port) const {
  const std::string& proxy = scheme == "https" ? https_proxy_ : http_proxy_;
  // Any scheme but https took http_proxy_ above; those other than http go direct here, before the
  // exceptions are consulted.
  if (proxy.empty() || (scheme != "http" && scheme != "https")) return "";
  return useProxy(host, port) ? proxy : "";
}

}  // namespace zuvo::http::internal
