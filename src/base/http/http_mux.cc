// The request multiplexer. Patterns live in a tree keyed by method, then by path segment;
// lookup tries, at each segment, the literal child, then the single wildcard, then the
// remainder wildcard. Because conflicting patterns are refused at registration, that order
// always finds the most specific matching pattern.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http_server.h"
#include "base/http/url.h"
#include "base/mutex.h"

namespace zuvo::http {
namespace {

struct Segment {
  std::string s;  // a literal (decoded; "/" for a final {$}) or a wildcard's name
  bool wild = false;
  bool multi = false;  // "{name...}", or the nameless remainder of a trailing '/'
};

struct Pattern {
  std::string str;     // as registered
  std::string method;  // "" matches every method
  std::vector<Segment> segments;

  const Segment& last() const { return segments.back(); }
};

// How the sets of requests two patterns match relate.
enum class Rel { kEquivalent, kMoreGeneral, kMoreSpecific, kDisjoint, kOverlaps };

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

[[noreturn]] void registrationFault(const std::string& message) {
  std::fprintf(stderr, "http: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

bool isTokenByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != 0 &&
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    if (!isTokenByte(c)) return false;
  }
  return true;
}

// A Go identifier; bytes past ASCII are taken as letters.
bool validWildcardName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// Decodes one path segment; a badly escaped one is used as it is.
std::string unescapeSegment(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  auto u = url::PathUnescape(s);
  return u ? *std::move(u) : std::string(s);
}

// "[METHOD ]/path" with the segment forms the class comment lists. Errors read
// "at offset N: what".
Result<Pattern> parsePattern(std::string_view s) {
  auto fail = [](size_t off, std::string_view msg) {
    return Failf(Code::kInvalid, "at offset {}: {}", off, msg);
  };
  if (s.empty()) return fail(0, "empty pattern");
  Pattern p;
  p.str = std::string(s);
  std::string_view rest = s;
  size_t off = 0;
  if (size_t sp = s.find_first_of(" \t"); sp != std::string_view::npos) {
    p.method = std::string(s.substr(0, sp));
    rest = s.substr(sp + 1);
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    if (!validMethod(p.method)) return fail(0, "invalid method " + quote(p.method));
    off = p.method.size() + 1;
  }
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return fail(off, "host/path missing /");
  if (slash != 0) {
    // The gateway routes on paths alone; a host pattern here is a mistake.
    return fail(off, "host patterns are not supported");
  }
  if (rest != url::CleanPath(rest)) {
    return fail(off, p.method.empty() || p.method == "CONNECT"
                         ? "unclean path can never match"
                         : "non-CONNECT pattern with unclean path can never match");
  }
  std::set<std::string, std::less<>> seen;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the '/'
    off = s.size() - rest.size();
    if (rest.empty()) {
      p.segments.push_back({"", true, true});  // trailing slash: the whole subtree
      break;
    }
    size_t end = std::min(rest.find('/'), rest.size());
    std::string_view seg = rest.substr(0, end);
    rest.remove_prefix(end);
    size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      p.segments.push_back({unescapeSegment(seg), false, false});
      continue;
    }
    if (brace != 0) return fail(off, "bad wildcard segment (must start with '{')");
    if (seg.back() != '}') return fail(off, "bad wildcard segment (must end with '}')");
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return fail(off, "{$} not at end");
      p.segments.push_back({"/", false, false});
      break;
    }
    bool multi = name.ends_with("...");
    if (multi) {
      name.remove_suffix(3);
      if (!rest.empty()) return fail(off, "{...} wildcard not at end");
    }
    if (name.empty()) return fail(off, "empty wildcard");
    if (!validWildcardName(name)) return fail(off, "bad wildcard name " + quote(name));
    if (!seen.emplace(name).second) return fail(off, "duplicate wildcard name " + quote(name));
    p.segments.push_back({std::string(name), true, multi});
  }
  return p;
}

Pattern parsePatternOrDie(std::string_view s) {
  auto p = parsePattern(s);
  if (!p) registrationFault(fmt::format("parsing {}: {}", quote(s), p.error().message));
  return *std::move(p);
}

// --- Pattern relations, for conflict detection ---

Rel inverse(Rel r) {
  if (r == Rel::kMoreGeneral) return Rel::kMoreSpecific;
  if (r == Rel::kMoreSpecific) return Rel::kMoreGeneral;
  return r;
}

Rel combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::kEquivalent:
      return r2;
    case Rel::kDisjoint:
      return Rel::kDisjoint;
    case Rel::kOverlaps:
      return r2 == Rel::kDisjoint ? Rel::kDisjoint : Rel::kOverlaps;
    case Rel::kMoreGeneral:
    case Rel::kMoreSpecific:
      if (r2 == Rel::kEquivalent) return r1;
      if (r2 == inverse(r1)) return Rel::kOverlaps;
      return r2;
  }
  return Rel::kDisjoint;
}

Rel compareMethods(const Pattern& p1, const Pattern& p2) {
  if (p1.method == p2.method) return Rel::kEquivalent;
  if (p1.method.empty()) return Rel::kMoreGeneral;
  if (p2.method.empty()) return Rel::kMoreSpecific;
  // GET also matches HEAD.
  if (p1.method == "GET" && p2.method == "HEAD") return Rel::kMoreGeneral;
  if (p2.method == "GET" && p1.method == "HEAD") return Rel::kMoreSpecific;
  return Rel::kDisjoint;
}

Rel compareSegments(const Segment& s1, const Segment& s2) {
  if (s1.multi && s2.multi) return Rel::kEquivalent;
  if (s1.multi) return Rel::kMoreGeneral;
  if (s2.multi) return Rel::kMoreSpecific;
  if (s1.wild && s2.wild) return Rel::kEquivalent;
  // A single wildcard never matches the empty segment after a trailing slash ({$}).
  if (s1.wild) return s2.s == "/" ? Rel::kDisjoint : Rel::kMoreGeneral;
  if (s2.wild) return s1.s == "/" ? Rel::kDisjoint : Rel::kMoreSpecific;
  return s1.s == s2.s ? Rel::kEquivalent : Rel::kDisjoint;
}

Rel comparePaths(const Pattern& p1, const Pattern& p2) {
  const auto& a = p1.segments;
  const auto& b = p2.segments;
  if (a.size() != b.size() && !p1.last().multi && !p2.last().multi) return Rel::kDisjoint;
  Rel rel = Rel::kEquivalent;
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    rel = combine(rel, compareSegments(a[i], b[i]));
    if (rel == Rel::kDisjoint) return rel;
  }
  if (a.size() == b.size()) return rel;
  // Only the shorter one ending in a remainder wildcard can still match the longer one.
  if (a.size() < b.size() && p1.last().multi) return combine(rel, Rel::kMoreGeneral);
  if (b.size() < a.size() && p2.last().multi) return combine(rel, Rel::kMoreSpecific);
  return Rel::kDisjoint;
}

Rel compareRequests(const Pattern& p1, const Pattern& p2) {
  Rel m = compareMethods(p1, p2);
  if (m == Rel::kDisjoint) return m;
  return combine(m, comparePaths(p1, p2));
}

void writeSegment(std::string& b, const Segment& s) {
  b += '/';
  if (!s.multi && s.s != "/") b += s.s;
}

// A path both patterns match.
std::string commonPath(const Pattern& p1, const Pattern& p2) {
  std::string b;
  const auto& a = p1.segments;
  const auto& c = p2.segments;
  size_t n = std::min(a.size(), c.size());
  for (size_t i = 0; i < n; ++i) writeSegment(b, a[i].wild ? c[i] : a[i]);
  for (size_t i = n; i < a.size(); ++i) writeSegment(b, a[i]);
  for (size_t i = n; i < c.size(); ++i) writeSegment(b, c[i]);
  return b;
}

// A path p1 matches and p2 does not, for two overlapping patterns.
std::string differencePath(const Pattern& p1, const Pattern& p2) {
  std::string b;
  const auto& a = p1.segments;
  const auto& c = p2.segments;
  size_t n = std::min(a.size(), c.size());
  for (size_t i = 0; i < n; ++i) {
    const Segment& s1 = a[i];
    const Segment& s2 = c[i];
    if (s1.multi && s2.multi) {
      b += '/';
      return b;
    }
    if (s1.multi) {
      // A trailing slash tells them apart, unless s2 is {$}: then any segment does.
      b += '/';
      if (s2.s == "/") b += s1.s.empty() ? "x" : s1.s;
      return b;
    }
    if (s1.wild && !s2.wild && !s2.multi && s1.s == s2.s) {
      b += '/';
      b += s2.s + "x";
    } else {
      writeSegment(b, s1);
    }
  }
  for (size_t i = n; i < a.size(); ++i) writeSegment(b, a[i]);
  for (size_t i = n; i < c.size(); ++i) writeSegment(b, c[i]);
  return b;
}

std::string describeConflict(const Pattern& p1, const Pattern& p2) {
  Rel m = compareMethods(p1, p2);
  Rel path = comparePaths(p1, p2);
  Rel rel = combine(m, path);
  if (rel == Rel::kEquivalent) {
    return fmt::format("{} matches the same requests as {}", p1.str, p2.str);
  }
  if (path == Rel::kOverlaps) {
    return fmt::format(
        "{0} and {1} both match some paths, like {2}.\n"
        "But neither is more specific than the other.\n"
        "{0} matches {3}, but {1} doesn't.\n"
        "{1} matches {4}, but {0} doesn't.",
        p1.str, p2.str, quote(commonPath(p1, p2)), quote(differencePath(p1, p2)),
        quote(differencePath(p2, p1)));
  }
  if (m == Rel::kMoreGeneral && path == Rel::kMoreSpecific) {
    return fmt::format("{} matches more methods than {}, but has a more specific path pattern",
                       p1.str, p2.str);
  }
  return fmt::format("{} matches fewer methods than {}, but has a more general path pattern",
                     p1.str, p2.str);
}

// --- The routing tree ---

struct Node {
  const Pattern* pattern = nullptr;  // set on leaves
  Handler handler;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> wild;   // "{name}"
  std::unique_ptr<Node> multi;  // "{name...}" or a trailing '/'
};

void addSegments(Node* n, std::span<const Segment> segs, const Pattern* p, Handler h) {
  for (; !segs.empty(); segs = segs.subspan(1)) {
    const Segment& seg = segs.front();
    std::unique_ptr<Node>* slot;
    if (seg.multi) {
      slot = &n->multi;
    } else if (seg.wild) {
      slot = &n->wild;
    } else {
      slot = &n->literals[seg.s];
    }
    if (!*slot) *slot = std::make_unique<Node>();
    n = slot->get();
  }
  n->pattern = p;
  n->handler = std::move(h);
}

// Splits off the first segment of a path ("/a/b" -> "a", "/b"); the path "/" gives "/", the
// segment a trailing slash leaves.
std::pair<std::string, std::string_view> firstSegment(std::string_view path) {
  if (path == "/") return {"/", {}};
  path.remove_prefix(1);
  size_t end = std::min(path.find('/'), path.size());
  return {unescapeSegment(path.substr(0, end)), path.substr(end)};
}

// Recursion is bounded by the depth of the tree, not the length of the path.
const Node* matchPath(const Node* n, std::string_view path, std::vector<std::string>& matches) {
  if (n == nullptr) return nullptr;
  if (path.empty()) return n->pattern ? n : nullptr;
  auto [seg, rest] = firstSegment(path);
  if (auto it = n->literals.find(seg); it != n->literals.end()) {
    if (const Node* m = matchPath(it->second.get(), rest, matches)) return m;
  }
  if (n->wild && seg != "/") {
    matches.push_back(std::move(seg));
    if (const Node* m = matchPath(n->wild.get(), rest, matches)) return m;
    matches.pop_back();
  }
  const Node* c = n->multi.get();
  if (c != nullptr && !c->pattern->last().s.empty()) {
    matches.push_back(unescapeSegment(path.substr(1)));
  }
  return c;
}

// True when `n` matches `path` without help from a remainder wildcard, or with an empty
// remainder ("/a/" for "/a/").
bool exactMatch(const Node* n, std::string_view path) {
  if (n == nullptr) return false;
  if (!n->pattern->last().multi) return true;
  if (!path.empty() && path.back() != '/') return false;
  return n->pattern->segments.size() ==
         static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

// The escaped path routing works on: the path as sent when it is a valid encoding of the
// decoded path, else the decoded path escaped again.
std::string escapedPath(const Request& r) {
  if (!r.raw_path.empty() && url::ValidEncodedPath(r.raw_path)) {
    auto decoded = url::PathUnescape(r.raw_path);
    if (decoded && (*decoded == r.path || r.path.empty())) return r.raw_path;
  }
  if (r.path == "*") return r.path;
  return url::EscapePath(r.path);
}

std::string withQuery(std::string path, const Request& r) {
  if (!r.raw_query.empty()) {
    path += '?';
    path += r.raw_query;
  }
  return path;
}

constexpr int kMovedPermanently = 301;
constexpr int kMethodNotAllowed = 405;
constexpr int kBadRequest = 400;

}  // namespace

struct Mux::Impl {
  mutable RWLock mu{RWLock::kPreferReaders};  // as std::shared_mutex
  std::vector<std::unique_ptr<Pattern>> patterns GUARDED_BY(mu);
  std::map<std::string, Node, std::less<>> by_method GUARDED_BY(mu);
  Node any_method GUARDED_BY(mu);

  const Node* match(std::string_view method, std::string_view path,
                    std::vector<std::string>& matches) const REQUIRES_SHARED(mu) {
    if (auto it = by_method.find(method); it != by_method.end()) {
      if (const Node* n = matchPath(&it->second, path, matches)) return n;
    }
    if (method == "HEAD") {
      if (auto it = by_method.find("GET"); it != by_method.end()) {
        if (const Node* n = matchPath(&it->second, path, matches)) return n;
      }
    }
    return matchPath(&any_method, path, matches);
  }

  // Methods whose patterns match `path` (or `path` + "/"), sorted; HEAD added for GET.
  std::vector<std::string> matchingMethods(const std::string& path) const REQUIRES_SHARED(mu) {
    std::set<std::string> found;
    std::vector<std::string> scratch;
    auto collect = [&](std::string_view p) REQUIRES_SHARED(mu) {
      for (const auto& [method, node] : by_method) {
        scratch.clear();
        if (matchPath(&node, p, scratch)) found.insert(method);
      }
    };
    collect(path);
    if (!path.ends_with('/')) collect(path + "/");
    if (found.count("GET")) found.insert("HEAD");
    return {found.begin(), found.end()};
  }
};

Mux::Mux() : impl_(std::make_unique<Impl>()) {}
Mux::~Mux() = default;

void Mux::Handle(std::string_view pattern, Handler handler) {
  if (pattern.empty()) registrationFault("invalid pattern");
  if (!handler) registrationFault("nil handler");
  auto p = std::make_unique<Pattern>(parsePatternOrDie(pattern));
  WriterLock lock(impl_->mu);
  for (const auto& other : impl_->patterns) {
    Rel rel = compareRequests(*p, *other);
    if (rel == Rel::kEquivalent || rel == Rel::kOverlaps) {
      registrationFault(fmt::format("pattern {} conflicts with pattern {}:\n{}", quote(p->str),
                                    quote(other->str), describeConflict(*p, *other)));
    }
  }
  Node* root = p->method.empty() ? &impl_->any_method : &impl_->by_method[p->method];
  addSegments(root, p->segments, p.get(), std::move(handler));
  impl_->patterns.push_back(std::move(p));
}

void Mux::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.target == "*") {
    if (r.proto != "HTTP/1.0" && r.proto != "HTTP/0.9") w.header().Set("Connection", "close");
    w.WriteHeader(kBadRequest);
    return;
  }
  const std::string escaped = escapedPath(r);
  std::string path = escaped;
  const bool is_connect = r.method == "CONNECT";
  // CONNECT targets are not cleaned; everything else routes on the cleaned path.
  if (!is_connect) path = url::CleanPath(escaped);

  std::vector<std::string> matches;
  const Node* n = nullptr;
  std::string redirect;  // a Location for 301, when set
  std::string redirect_pattern;
  {
    ReaderLock lock(impl_->mu);
    n = impl_->match(r.method, path, matches);
    // "/tree" that only the subtree "/tree/" would match exactly goes to "/tree/".
    if (!exactMatch(n, path) && !path.ends_with('/')) {
      std::vector<std::string> scratch;
      std::string slashed = path + "/";
      if (exactMatch(impl_->match(r.method, slashed, scratch), slashed)) {
        std::string decoded = r.path;
        if (decoded.empty() && !r.raw_path.empty()) decoded = unescapeSegment(r.raw_path);
        redirect_pattern = url::CleanPath(decoded) + "/";
        redirect = withQuery(url::EscapePath(redirect_pattern), r);
      }
    }
    if (redirect.empty() && !is_connect && path != escaped) {
      // The location keeps the escapes as sent: re-escaping would turn "%2F" into "%252F".
      redirect_pattern = n ? n->pattern->str : "";
      redirect = withQuery(path, r);
    }
    if (redirect.empty() && n == nullptr) {
      std::vector<std::string> allowed = impl_->matchingMethods(path);
      lock.Unlock();
      r.pattern.clear();
      if (allowed.empty()) {
        NotFound(w, r);
        return;
      }
      w.header().Set("Allow", fmt::format("{}", fmt::join(allowed, ", ")));
      Error(w, StatusText(kMethodNotAllowed), kMethodNotAllowed);
      return;
    }
  }
  if (!redirect.empty()) {
    r.pattern = redirect_pattern;
    Redirect(w, r, redirect, kMovedPermanently);
    return;
  }
  // Nodes and their handlers are never changed once registered, so no lock is needed here.
  r.pattern = n->pattern->str;
  size_t i = 0;
  for (const Segment& seg : n->pattern->segments) {
    if (seg.wild && !seg.s.empty() && i < matches.size()) r.SetPathValue(seg.s, matches[i++]);
  }
  n->handler(w, r);
}

Handler Mux::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

}  // namespace zuvo::http
