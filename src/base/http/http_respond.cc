// Plain-text errors and redirects, written as Go's net/http writes them.
#include <string>
#include <string_view>

#include "base/http/http_server.h"
#include "base/http/url.h"

namespace zuvo::http {
namespace {

constexpr std::string_view kNotFoundText = "404 page not found";

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Go's hexEscapeNonASCII: bytes from 0x80 up as "%" and lower-case hex, so a Location header
// stays ASCII.
std::string hexEscapeNonASCII(std::string_view s) {
  static constexpr char kLowerHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += '%';
      out += kLowerHex[c >> 4];
      out += kLowerHex[c & 15];
    }
  }
  return out;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// True when `u` parses as a URL with neither scheme nor host, the case where Go's Redirect
// resolves it against the request path. A URL that fails to parse is left alone, as in Go.
bool isLocalReference(std::string_view u) {
  for (char c : u) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;  // parse error
  }
  std::string_view rest = u.substr(0, u.find('#'));
  // A scheme is letters, then letters, digits, '+', '-' or '.', then ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') return false;  // a scheme, or (at offset 0) a parse error
    break;
  }
  rest = rest.substr(0, rest.find('?'));
  if (rest.starts_with("//") && !rest.starts_with("///")) {
    std::string_view authority = rest.substr(2, rest.find('/', 2) - 2);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    if (!authority.empty()) return false;  // a host
  } else if (!rest.starts_with("/")) {
    // A colon in the first segment of a relative path fails to parse.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return false;
  }
  return url::PathUnescape(rest).has_value();
}

// Go's Redirect makes a local reference absolute against the request's path and cleans it,
// keeping a trailing slash and the query.
std::string absoluteLocation(const Request& r, std::string_view u) {
  std::string target(u);
  if (target.empty() || target[0] != '/') {
    std::string_view old = r.path.empty() ? std::string_view("/") : std::string_view(r.path);
    target = std::string(old.substr(0, old.rfind('/') + 1)) + target;
  }
  std::string query;
  if (size_t q = target.find('?'); q != std::string::npos) {
    query = target.substr(q);
    target.resize(q);
  }
  const bool trailing = !target.empty() && target.back() == '/';
  target = url::Clean(target);
  if (trailing && target.back() != '/') target += '/';
  return target + query;
}

}  // namespace

void Error(ResponseWriter& w, std::string_view message, int status) {
  Header& h = w.header();
  // A length set for the body that was meant to be sent would now be wrong.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  (void)w.Write(body);  // a client that went away needs no error page
}

void NotFound(ResponseWriter& w, Request&) { Error(w, kNotFoundText, 404); }

void Redirect(ResponseWriter& w, Request& r, std::string_view url, int code) {
  std::string location = isLocalReference(url) ? absoluteLocation(r, url) : std::string(url);
  Header& h = w.header();
  // A handler that chose a content type wants no HTML body from us.
  const bool had_content_type = h.Has("Content-Type");
  h.Set("Location", hexEscapeNonASCII(location));
  if (!had_content_type && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  if (!had_content_type && r.method == "GET") {
    std::string body = "<a href=\"" + htmlEscape(location) + "\">";
    body += StatusText(code);
    body += "</a>.\n\n";
    (void)w.Write(body);
  }
}

}  // namespace zuvo::http
