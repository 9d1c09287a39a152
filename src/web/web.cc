#include "web/web.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zuvo::web {

// 375 bytes; served as is when the program was built without the dashboard.
const std::string_view kNoticePage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>ZUVO Gateway</title></head>"
    "<body style=\"font-family:system-ui,sans-serif;margin:40px\"><h1>ZUVO Gateway is running</h1>"
    "<p>The proxy works, but the dashboard was not built into this binary.</p>"
    "<pre>cd web &amp;&amp; npm ci &amp;&amp; npm run build</pre>"
    "<p>Then rebuild the gateway, or use: npm run dev.</p></body></html>\n";

namespace {

constexpr std::string_view kHTML = "text/html; charset=utf-8";

bool isDir(const Tree& tree, std::string_view name) {
  if (name.empty()) return true;
  std::string prefix(name);
  prefix += '/';
  auto it = tree.lower_bound(prefix);
  return it != tree.end() && std::string_view(it->first).starts_with(prefix);
}

bool exists(const Tree& tree, std::string_view name) {
  if (name.empty() || name.ends_with('/')) return false;
  return tree.contains(name) || isDir(tree, name);
}

std::string_view contentType(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
      {".wasm", "application/wasm"},
  };
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    for (const auto& [e, type] : kTypes) {
      if (ext == e) return type;
    }
  }
  return "";
}

// What an unknown extension gets: the few sniffed cases the build can produce.
std::string_view sniff(std::string_view data) {
  std::string_view head = data.substr(0, 512);
  size_t i = head.find_first_not_of("\t\n\x0c\r ");
  std::string_view rest = i == std::string_view::npos ? "" : head.substr(i);
  auto lower = [](std::string_view s) {
    std::string o(s);
    std::transform(o.begin(), o.end(), o.begin(), [](unsigned char c) { return std::tolower(c); });
    return o;
  };
  if (lower(rest.substr(0, 14)) == "<!doctype html" || lower(rest.substr(0, 5)) == "<html") {
    return kHTML;
  }
  for (unsigned char c : head) {
    if (c < 0x09 || (c > 0x0d && c < 0x20 && c != 0x1b)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// Go's localRedirect: a relative Location, the query kept, no body.
void localRedirect(http::ResponseWriter& w, const http::Request& r, std::string target) {
  if (!r.raw_query.empty()) target += "?" + r.raw_query;
  w.header().Set("Location", target);
  w.WriteHeader(301);
}

struct Range {
  int64_t start;
  int64_t length;
};

// Parses a "bytes=" Range header against `size`. nullopt: nothing satisfiable (416); an empty
// list: serve the whole file, which is also the answer to a header that is not a valid byte
// range at all (another unit, no digits, a number past 18 digits): HTTP says to ignore those.
std::optional<std::vector<Range>> parseRanges(std::string_view s, int64_t size) {
  std::vector<Range> out;
  const std::vector<Range> ignore;
  if (s.empty()) return out;
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return ignore;
  s.remove_prefix(kPrefix.size());
  bool overlap = false;
  bool any = false;
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  auto number = [](std::string_view v, int64_t& n) {
    if (v.empty() || v.size() > 18) return false;
    n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    return true;
  };
  while (true) {
    size_t comma = s.find(',');
    std::string_view part = trim(s.substr(0, comma));
    if (!part.empty()) {
      any = true;
      size_t dash = part.find('-');
      if (dash == std::string_view::npos) return ignore;
      std::string_view a = trim(part.substr(0, dash)), b = trim(part.substr(dash + 1));
      Range r{};
      int64_t x = 0, y = 0;
      if (a.empty()) {
        // A suffix: the last b bytes.
        if (!number(b, x)) return ignore;
        if (x == 0) {
          overlap = overlap || false;
        } else {
          x = std::min(x, size);
          r = {size - x, x};
          out.push_back(r);
          overlap = true;
        }
      } else {
        if (!number(a, x)) return ignore;
        if (x >= size) {
          // Does not overlap; skipped.
        } else {
          int64_t end = size - 1;
          if (!b.empty()) {
            if (!number(b, y) || y < x) return ignore;
            end = std::min(y, size - 1);
          }
          out.push_back({x, end - x + 1});
          overlap = true;
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (!any) return ignore;
  if (!overlap) return std::nullopt;
  return out;
}

void serveContent(http::ResponseWriter& w, http::Request& r, std::string_view name,
                  std::string_view data) {
  // No entity tag and no modification time exist for embedded files, so only the
  // preconditions that need neither can hold.
  const std::string if_match = r.header.Get("If-Match");
  if (!if_match.empty() && if_match != "*") {
    w.WriteHeader(412);
    return;
  }
  const std::string if_none = r.header.Get("If-None-Match");
  if (!if_none.empty() && if_none.find_first_not_of(" \t") != std::string::npos &&
      if_none.substr(if_none.find_first_not_of(" \t"), 1) == "*") {
    if (r.method == "GET" || r.method == "HEAD") {
      w.WriteHeader(304);
    } else {
      w.WriteHeader(412);
    }
    return;
  }

  std::string_view type = contentType(name);
  if (type.empty()) type = sniff(data);
  if (!w.header().Has("Content-Type")) w.header().Set("Content-Type", type);

  const int64_t size = static_cast<int64_t>(data.size());
  int status = 200;
  std::string_view body = data;
  // A validator in If-Range can never match (there is none), so it means the whole file.
  std::string range_header = r.header.Get("Range");
  if (r.header.Has("If-Range")) range_header.clear();
  auto ranges = parseRanges(range_header, size);
  if (!ranges) {
    w.header().Set("Content-Range", "bytes */" + std::to_string(size));
    http::Error(w, "invalid range: failed to overlap", 416);
    return;
  }
  // One range is answered as such; several are answered with the whole file, which the
  // standard allows and every client handles.
  if (ranges->size() == 1) {
    const Range& rg = ranges->front();
    status = 206;
    body = data.substr(static_cast<size_t>(rg.start), static_cast<size_t>(rg.length));
    w.header().Set("Content-Range", "bytes " + std::to_string(rg.start) + "-" +
                                        std::to_string(rg.start + rg.length - 1) + "/" +
                                        std::to_string(size));
  }
  w.header().Set("Accept-Ranges", "bytes");
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  if (r.method != "HEAD") (void)w.Write(body);
}

void serve(http::ResponseWriter& w, http::Request& r, const Tree& tree) {
  std::string_view path = r.path;
  if (!path.starts_with("/ui")) {
    http::NotFound(w, r);
    return;
  }
  // The dashboard drives the administration routes: no other page may frame it (clickjacking),
  // and no browser may guess a type other than the one sent.
  w.header().Set("X-Frame-Options", "DENY");
  w.header().Set("Content-Security-Policy", "frame-ancestors 'none'");
  w.header().Set("X-Content-Type-Options", "nosniff");
  std::string upath(path.substr(3));
  if (upath.empty() || upath[0] != '/') upath.insert(upath.begin(), '/');

  if (!tree.contains("index.html")) {
    w.header().Set("Content-Type", kHTML);
    w.WriteHeader(200);
    if (r.method != "HEAD") (void)w.Write(kNoticePage);
    return;
  }

  // Application routes (any name the tree lacks) get the application's page.
  const std::string_view name =
      upath.size() > 1 ? std::string_view(upath).substr(1) : std::string_view("index.html");
  if (!exists(tree, name)) upath.resize(1);  // just the leading "/"

  if (upath.ends_with("/index.html")) {
    localRedirect(w, r, "./");
    return;
  }
  std::string clean = upath.substr(1);
  while (clean.ends_with('/')) clean.pop_back();
  const bool dir = isDir(tree, clean);
  const std::string base = clean.substr(clean.rfind('/') + 1);
  if (dir && !upath.ends_with('/') && !clean.empty()) {
    localRedirect(w, r, base + "/");
    return;
  }
  // A name ending in "/" never reaches here (it counts as absent), so a folder is only ever the
  // root, answered with its index.html; no folder is ever listed.
  if (dir) {
    serveContent(w, r, "index.html", tree.find("index.html")->second);
    return;
  }
  serveContent(w, r, clean, tree.find(clean)->second);
}

}  // namespace

http::Handler Handler(const Tree& tree) {
  return [&tree](http::ResponseWriter& w, http::Request& r) { serve(w, r, tree); };
}

}  // namespace zuvo::web
