// Proxy selection for the HTTP client, as Go's http.ProxyFromEnvironment decides it.
//
// HTTP_PROXY (or http_proxy) serves http URLs, HTTPS_PROXY (or https_proxy) https URLs; the
// upper-case name is read first and the lower-case one only when it is empty. NO_PROXY (or
// no_proxy) is a comma list of exceptions: "*", an IP ("10.1.2.3", "::1"), a CIDR
// ("10.0.0.0/8"), a domain ("example.com" matches it and its subdomains, ".example.com" only
// the subdomains, "*.example.com" likewise), each optionally with a port. Requests to
// "localhost" and to loopback addresses are never proxied. The CGI rule (ignoring HTTP_PROXY
// when REQUEST_METHOD is set) is not applied: the gateway is never run as a CGI program.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zuvo::http::internal {

class ProxySettings {
 public:
  // Returns the variable's value, or null when unset.
  using Getenv = std::function<const char*(const char*)>;

  // Reads the variables once; later changes to the environment are not seen.
  static ProxySettings FromEnvironment(const Getenv& getenv);
  static ProxySettings FromEnvironment();

  // The proxy URL for a request to `scheme`://`host`:`port` ("" for a direct connection).
  // `host` is the URL's host without IPv6 brackets; `port` is explicit or the scheme's default.
  std::string ProxyFor(std::string_view scheme, std::string_view host, std::string_view port) const;

 private:
  // An address as Go's net.IP compares them: IPv4 (and IPv4-mapped IPv6) in 4 bytes,
  // other IPv6 in 16.
  struct Ip {
    std::array<uint8_t, 16> bytes{};
    size_t len = 0;
    bool operator==(const Ip& o) const { return len == o.len && bytes == o.bytes; }
  };
  struct IpRule {
    Ip ip;
    std::string port;
  };
  struct CidrRule {
    Ip net;
    int prefix = 0;
  };
  struct DomainRule {
    std::string suffix;  // always starts with '.'
    std::string port;
    bool match_host = false;  // the bare domain matches too
  };

  static bool parseIp(std::string_view s, Ip* out);
  static std::string parseProxyUrl(std::string_view value);
  void addNoProxy(std::string_view entry);
  bool useProxy(std::string_view host, std::string_view port) const;

  std::string http_proxy_;
  std::string https_proxy_;
  bool bypass_all_ = false;
  std::vector<IpRule> ip_rules_;
  std::vector<CidrRule> cidr_rules_;
  std::vector<DomainRule> domain_rules_;
};

}  // namespace zuvo::http::internal
