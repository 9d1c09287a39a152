// Small pure helpers of the HTTP server: target parsing, content sniffing, dates, tokens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>
#include <ctime>

#include "base/http/http_server_internal.h"
#include "base/log.h"

namespace zuvo::http::internal {
namespace {

// DetectContentType looks at no more of the data than this.
constexpr size_t kSniffLen = 512;

bool isCTL(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Returns -1 for anything that is not a hex digit; unescapePath tests for that before it uses the
// value in arithmetic.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's url.unescape in path mode: "%XX" decoded, '+' kept.
Result<std::string> unescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the string. In "/a%4" the '%' is at index 2 and the size is 4,
    // so 2 + 2 >= 4 fails here before s[i + 2] is read; the size test has to stay first.
    if (i + 2 >= s.size() || hexVal(s[i + 1]) < 0 || hexVal(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, 3);
      return Failf(Code::kInvalid, "invalid URL escape \"{}\"", bad);
    }
    out.push_back(static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2])));
    // Steps over the two digits, and the loop's ++i passes the '%'. Decoded output is not scanned
    // again, so "%2541" becomes "%41" and not "A".
    i += 2;
  }
  return out;
}

// Go's getScheme: the scheme, or "" when the text does not start with one.
Result<std::pair<std::string, std::string_view>> splitScheme(std::string_view raw) {
  // The scan ends at the first character that cannot belong to a scheme, so a later ':' does not
  // count: "/a:b" stops at '/' and comes back whole with an empty scheme.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must start with a letter, so "9a:b" is returned whole with no scheme instead of
      // failing.
      if (i == 0) return std::pair<std::string, std::string_view>{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Code::kInvalid, "missing protocol scheme");
      std::string scheme(raw.substr(0, i));
      for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // The scheme is a lower-cased copy, but the second element still points into raw and is
      // valid only as long as the caller's text.
      return std::pair<std::string, std::string_view>{scheme, raw.substr(i + 1)};
    }
    return std::pair<std::string, std::string_view>{"", raw};
  }
  return std::pair<std::string, std::string_view>{"", raw};
}

bool isWS(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// One row of the sniffing table, where kind picks the matcher. HTML rows leave ct null because
// DetectContentType returns the HTML type itself; a row of another kind must set ct, since it is
// turned into a std::string.
struct Sig {
  enum Kind { kHTML, kMasked, kExact, kMP4, kText } kind;
  std::string_view pat;
  // Read for kMasked rows only, with the same index as pat, so it must be at least as long as pat.
  std::string_view mask;
  bool skip_ws;
  const char* ct;
};

using namespace std::string_view_literals;

// Go's sniffSignatures, in its order (text last).
const Sig kSigs[] = {
    {Sig::kHTML, "<!DOCTYPE HTML"sv, {}, true, nullptr},
    {Sig::kHTML, "<HTML"sv, {}, true, nullptr},
    {Sig::kHTML, "<HEAD"sv, {}, true, nullptr},
    {Sig::kHTML, "<SCRIPT"sv, {}, true, nullptr},
    {Sig::kHTML, "<IFRAME"sv, {}, true, nullptr},
    {Sig::kHTML, "<H1"sv, {}, true, nullptr},
    {Sig::kHTML, "<DIV"sv, {}, true, nullptr},
    {Sig::kHTML, "<FONT"sv, {}, true, nullptr},
    {Sig::kHTML, "<TABLE"sv, {}, true, nullptr},
    {Sig::kHTML, "<A"sv, {}, true, nullptr},
    {Sig::kHTML, "<STYLE"sv, {}, true, nullptr},
    {Sig::kHTML, "<TITLE"sv, {}, true, nullptr},
    {Sig::kHTML, "<B"sv, {}, true, nullptr},
    {Sig::kHTML, "<BODY"sv, {}, true, nullptr},
    {Sig::kHTML, "<BR"sv, {}, true, nullptr},
    {Sig::kHTML, "<P"sv, {}, true, nullptr},
    {Sig::kHTML, "<!--"sv, {}, true, nullptr},
    {Sig::kMasked, "<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, true, "text/xml; charset=utf-8"},
    {Sig::kExact, "%PDF-"sv, {}, false, "application/pdf"},
    {Sig::kExact, "%!PS-Adobe-"sv, {}, false, "application/postscript"},
    {Sig::kMasked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false,
     "text/plain; charset=utf-16be"},
    {Sig::kMasked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false,
     "text/plain; charset=utf-16le"},
    {Sig::kExact, "\xEF\xBB\xBF"sv, {}, false, "text/plain; charset=utf-8"},
    {Sig::kExact, "\x00\x00\x01\x00"sv, {}, false, "image/x-icon"},
    {Sig::kExact, "\x00\x00\x02\x00"sv, {}, false, "image/x-icon"},
    {Sig::kExact, "BM"sv, {}, false, "image/bmp"},
    {Sig::kExact, "GIF87a"sv, {}, false, "image/gif"},
    {Sig::kExact, "GIF89a"sv, {}, false, "image/gif"},
    {Sig::kMasked, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"},
    {Sig::kExact, "\x89PNG\x0D\x0A\x1A\x0A"sv, {}, false, "image/png"},
    {Sig::kExact, "\xFF\xD8\xFF"sv, {}, false, "image/jpeg"},
    {Sig::kMasked, "FORM\x00\x00\x00\x00AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {Sig::kMasked, "ID3"sv, "\xFF\xFF\xFF"sv, false, "audio/mpeg"},
    {Sig::kMasked, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/ogg"},
    {Sig::kMasked, "MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false,
     "audio/midi"},
    {Sig::kMasked,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {Sig::kMasked, "RIFF\x00\x00\x00\x00WAVE"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"},
    {Sig::kMP4, {}, {}, false, "video/mp4"},
    {Sig::kExact, "\x1A\x45\xDF\xA3"sv, {}, false, "video/webm"},
    {Sig::kMasked,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     false, "application/vnd.ms-fontobject"},
    {Sig::kExact, "\x00\x01\x00\x00"sv, {}, false, "font/ttf"},
    {Sig::kExact, "OTTO"sv, {}, false, "font/otf"},
    {Sig::kExact, "ttcf"sv, {}, false, "font/collection"},
    {Sig::kExact, "wOFF"sv, {}, false, "font/woff"},
    {Sig::kExact, "wOF2"sv, {}, false, "font/woff2"},
    {Sig::kExact, "\x1F\x8B\x08"sv, {}, false, "application/x-gzip"},
    {Sig::kExact, "PK\x03\x04"sv, {}, false, "application/zip"},
    {Sig::kExact, "Rar!\x1A\x07\x00"sv, {}, false, "application/x-rar-compressed"},
    {Sig::kExact, "Rar!\x1A\x07\x01\x00"sv, {}, false, "application/x-rar-compressed"},
    {Sig::kExact, "\x00\x61\x73\x6D"sv, {}, false, "application/wasm"},
    {Sig::kText, {}, {}, true, "text/plain; charset=utf-8"},
};

bool matchHTML(std::string_view data, std::string_view pat) {
  // The extra byte is the terminator read after the loop: "<HTML" alone, five bytes, does not
  // match.
  if (data.size() < pat.size() + 1) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(pat[i]);
    unsigned char db = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 upper-cases a letter: 'h' (0x68) becomes 'H' (0x48). This happens only
    // where the pattern has a letter, so '<' and the '1' of "<H1" must match exactly.
    if (b >= 'A' && b <= 'Z') db &= 0xDF;
    if (b != db) return false;
  }
  // The terminator keeps "<B" from claiming "<BODY>", and "<P" from claiming "<pre>".
  char tt = data[pat.size()];
  return tt == ' ' || tt == '>';
}

bool matchMasked(std::string_view data, const Sig& s) {
  if (data.size() < s.pat.size()) return false;
  for (size_t i = 0; i < s.pat.size(); ++i) {
    // A zero mask byte with a zero pattern byte accepts any data byte, which is how bytes 4 to 7
    // of a RIFF file, its length, are ignored.
    if ((data[i] & s.mask[i]) != s.pat[i]) return false;
  }
  return true;
}

bool matchMP4(std::string_view data) {
  if (data.size() < 12) return false;
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  // The box size is big-endian: bytes 00 00 00 18 give 24. Going through unsigned char keeps bytes
  // from 0x80 up from being sign-extended.
  size_t box = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
  // A box that runs past the sniffed bytes is refused, so the loop below stays inside data. A size
  // of 0 passes this test, but then the loop does not run and the result is false.
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each; a box of 24 checks offsets 8, 16 and 20. Comparing three bytes
  // lets both "mp41" and "mp42" match.
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the major brand's version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Of the bytes below 0x20 only tab, LF, FF, CR and ESC (0x1B) are accepted. Bytes from 0x80 up
// pass without a check that they form valid UTF-8, and empty input counts as text.
bool matchText(std::string_view data) {
  for (unsigned char b : data) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return false;
    }
  }
  return true;
}

bool isTokenBoundary(char b) { return b == ' ' || b == ',' || b == '\t'; }

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, hence the casts to unsigned
    // char.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

Result<RequestTarget> ParseRequestTarget(std::string_view target, bool authority_form) {
  for (unsigned char c : target) {
    if (isCTL(c)) return Fail(Code::kInvalid, "net/url: invalid control character in URL");
  }
  if (target.empty()) return Fail(Code::kInvalid, "empty url");
  RequestTarget out;
  // Without this branch "h.test:9" would be read as the scheme "h.test" followed by "9", because
  // splitScheme accepts dots, and host would stay empty.
  if (authority_form) {
    // CONNECT names only "host:port".
    out.host = std::string(target);
    return out;
  }
  if (target == "*") {
    out.path = out.raw_path = "*";
    return out;
  }
  ZUVO_ASSIGN_OR_RETURN(auto split, splitScheme(target));
  auto [scheme, rest] = split;
  if (rest.size() > 0 && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    out.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest.front() != '/') {
    // "scheme:opaque" has no path; anything else relative is refused.
    if (!scheme.empty()) return out;
    return Fail(Code::kInvalid, "invalid URI for request");
  }
  // "//" introduces a host only after a scheme; a bare "//v1/messages" stays a path.
  if (!scheme.empty() && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    ZUVO_ASSIGN_OR_RETURN(out.host, unescapePath(authority));
  }
  // "/a%2Fb" and "/a/b" decode to the same path; only raw_path still tells them apart.
  out.raw_path = std::string(rest);
  ZUVO_ASSIGN_OR_RETURN(out.path, unescapePath(rest));
  return out;
}

std::string DetectContentType(std::string_view data) {
  // The cut also limits matchMP4: a first box larger than 512 bytes is not recognized.
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t first_non_ws = 0;
  while (first_non_ws < data.size() && isWS(static_cast<unsigned char>(data[first_non_ws]))) {
    ++first_non_ws;
  }
  // The first matching row wins, so order matters: "%PDF-1.4" would also pass matchText, which is
  // why the text row must stay last.
  for (const Sig& s : kSigs) {
    // For data that is all whitespace this is an empty view, which falls through to the text row
    // and is reported as plain text.
    std::string_view d = s.skip_ws ? data.substr(first_non_ws) : data;
    switch (s.kind) {
      case Sig::kHTML:
        if (matchHTML(d, s.pat)) return "text/html; charset=utf-8";
        break;
      case Sig::kMasked:
        if (matchMasked(d, s)) return s.ct;
        break;
      case Sig::kExact:
        if (d.substr(0, s.pat.size()) == s.pat) return s.ct;
        break;
      case Sig::kMP4:
        if (matchMP4(d)) return s.ct;
        break;
      case Sig::kText:
        if (matchText(d)) return s.ct;
        break;
    }
  }
  return "application/octet-stream";
}

// The names come from fixed tables, so the process locale cannot change them, and gmtime_r fills a
// local tm, so threads can format dates at the same time.
std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // tm_year counts from 1900, so 106 prints as 2006; tm_mon and tm_wday start at 0 and index the
  // tables directly.
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Checks characters, not syntax: an empty host and ":::" both pass, while '/', '@' and a space
// fail.
bool ValidHostHeader(std::string_view host) {
  for (unsigned char c : host) {
    // strchr also finds the terminating NUL of its list, so without the c != 0 test a NUL byte
    // would be accepted.
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c != 0 && std::strchr("!$%&'()*+,-.:;=[]_~", c) != nullptr);
    if (!ok) return false;
  }
  return true;
}

// Looks for token at each offset where it is bounded by a space, comma, tab or an end of v. In
// "keep-alive, Close" the match is at 12, after a space, and ends at 17, the end of the value; in
// "x-close" the '-' before it is no boundary.
bool HasToken(std::string_view v, std::string_view token) {
  if (token.size() > v.size() || token.empty()) return false;
  if (v == token) return true;
  for (size_t sp = 0; sp + token.size() <= v.size(); ++sp) {
    if (sp > 0 && !isTokenBoundary(v[sp - 1])) continue;
    size_t end = sp + token.size();
    if (end != v.size() && !isTokenBoundary(v[end])) continue;
    if (EqualFold(v.substr(sp, token.size()), token)) return true;
  }
  return false;
}

// Stricter than HasToken: a whole comma-separated element must equal the token after trimming, so
// "foo close" does not contain "close" here.
bool ValuesContainToken(const std::vector<std::string>& values, std::string_view token) {
  for (std::string_view v : values) {
    while (!v.empty()) {
      size_t comma = v.find(',');
      // With no comma left, substr takes the whole remainder, which is the last element.
      std::string_view elem = v.substr(0, comma);
      if (EqualFold(trimOWS(elem), token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

void LogLine(std::string_view message) { log::Print(message); }

// The family is read before len is compared, so sockaddr must point to at least that field. A
// family other than IPv4 or IPv6, or a len too short for its structure, gives an empty string.
std::string FormatSockAddr(const void* sockaddr, size_t len) {
  const auto* sa = static_cast<const struct sockaddr*>(sockaddr);
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* in = static_cast<const sockaddr_in*>(sockaddr);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* in6 = static_cast<const sockaddr_in6*>(sockaddr);
    // An IPv4 peer on a dual-stack socket arrives as ::ffff:a.b.c.d; its last four bytes are
    // printed so that it reads the same as on an IPv4 socket.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof(buf));
      return fmt::format("{}:{}", buf, ntohs(in6->sin6_port));
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
    // The brackets separate the address's own colons from the one before the port.
    return fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
  }
  return "";
}

}  // namespace zuvo::http::internal
