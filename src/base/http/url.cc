/*
 * Converts text between raw and percent-encoded form, reads and writes query strings, and
 * normalises slash-separated paths. The public escaping functions are thin wrappers that pass a
 * Mode to one shared decoding loop and one shared encoding loop. Query strings are cut into pairs
 * first and decoded afterwards, then handed to a callback, which lets ParseQuery collect
 * everything while QueryGet stops at its match. Values keeps decoded text, so Encode has to put
 * the escapes back. CleanPath wraps Clean and settles the leading and trailing slash around it.
 */
#include "base/http/url.h"

#include <fmt/format.h>

namespace zuvo::url {
namespace {

// The escaping contexts Go's net/url distinguishes; each reserves different bytes.
enum class Mode { kPath, kPathSegment, kQueryComponent };

constexpr char kUpperHex[] = "0123456789ABCDEF";
// An escape error quotes at most "%" and the two bytes after it.
constexpr size_t kEscapeErrorBytes = 3;

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a byte that passed isHex; anything outside the first two ranges is treated as an
// upper-case digit without a check.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Go's shouldEscape for the modes we use.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // These bytes have a meaning in some part of a URL, so the mode decides. In a single segment
      // '/' would start a new one and '?' would start the query; a whole path keeps its '/' and
      // gives up only '?'.
      switch (mode) {
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kPath:
          return c == '?';
        case Mode::kQueryComponent:
          return true;
      }
  }
  // Everything else is escaped in each mode, including '%' itself. That keeps a round trip exact:
  // "100%" becomes "100%25" and decodes back to "100%".
  return true;
}

// Go's strconv.Quote for the short byte strings an escape error shows: printable ASCII kept,
// the rest as Go escapes it. Valid two-byte UTF-8 sequences are kept unless they are C1
// controls, the no-break space or the soft hyphen, which Go does not count as printable.
std::string quoteGo(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      continue;
    }
    // Lead bytes start at 0xc2 because 0xc0 and 0xc1 could only begin overlong forms. The length
    // test comes before the read of s[i + 1].
    if (c >= 0xc2 && c <= 0xdf && i + 1 < s.size() &&
        (static_cast<unsigned char>(s[i + 1]) & 0xc0) == 0x80) {
      // Five bits come from the lead byte and six from the next: C3 A9 gives (3 << 6) | 0x29 =
      // 0xe9.
      unsigned rune = ((c & 0x1fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3fu);
      if (rune < 0xa0 || rune == 0xa0 || rune == 0xad) {
        out += fmt::format("\\u{:04x}", rune);
      } else {
        out.append(s.substr(i, 2));
      }
      ++i;
      continue;
    }
    // Reached by control bytes without a short form, DEL and bytes that form no two-byte sequence.
    // A three-byte character after '%' is cut by the caller's limit and ends up here, as in
    // "%\xe2\x82".
    out += fmt::format("\\x{:02x}", c);
  }
  out += '"';
  return out;
}

Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // The length test must come first, since it keeps the two digit reads inside `s`: for "%4" i
      // + 2 equals the size and the digits are not touched.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return Failf(Code::kInvalid, "invalid URL escape {}",
                     quoteGo(s.substr(i, kEscapeErrorBytes)));
      }
      // "%2F" gives 2 << 4 | 15 = 0x2f. Skipping all three bytes means decoded output is not
      // scanned again, so "%2541" becomes "%41" and not "A".
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 3;
      continue;
    }
    out += (c == '+' && mode == Mode::kQueryComponent) ? ' ' : c;
    ++i;
  }
  return out;
}

std::string escape(std::string_view s, Mode mode) {
  std::string out;
  // Only a starting size: an escaped byte takes three, so the string may still grow.
  out.reserve(s.size());
  for (char ch : s) {
    // The table index below needs an unsigned value; a negative char shifted right would index
    // before kUpperHex.
    unsigned char c = static_cast<unsigned char>(ch);
    if (!shouldEscape(c, mode)) {
      out += ch;
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      // No clash with a real plus sign, which this mode writes as "%2B".
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    }
  }
  return out;
}

}  // namespace

Result<std::string> PathUnescape(std::string_view s) { return unescape(s, Mode::kPathSegment); }
Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, Mode::kQueryComponent); }

std::string PathEscape(std::string_view s) { return escape(s, Mode::kPathSegment); }
std::string QueryEscape(std::string_view s) { return escape(s, Mode::kQueryComponent); }
std::string EscapePath(std::string_view path) { return escape(path, Mode::kPath); }

bool ValidEncodedPath(std::string_view raw) {
  for (char ch : raw) {
    // Tested before shouldEscape, which would turn down bytes such as '!' and '(' that EscapePath
    // escapes but a sender may leave as they are.
    if (internal::IsSubDelim(static_cast<unsigned char>(ch))) continue;
    switch (ch) {
      case ':':
      case '@':
      case '[':
      case ']':  // not in RFC 3986, but browsers leave them alone
      case '%':
        break;
      default:
        if (shouldEscape(static_cast<unsigned char>(ch), Mode::kPath)) return false;
    }
  }
  return true;
}

// Returns a copy. A missing key and an empty first value both give "", so use Has to tell them
// apart.
std::string Values::Get(std::string_view key) const {
  auto it = map_.find(key);
  if (it == map_.end() || it->second.empty()) return "";
  return it->second.front();
}

bool Values::Has(std::string_view key) const { return map_.find(key) != map_.end(); }

void Values::Add(std::string_view key, std::string_view value) {
  auto it = map_.find(key);
  // The lookup works on the view directly through the map's transparent comparator; a key string
  // is built only when the key is new.
  if (it == map_.end()) it = map_.emplace(std::string(key), std::vector<std::string>{}).first;
  it->second.emplace_back(value);
}

void Values::Set(std::string_view key, std::string_view value) {
  auto it = map_.find(key);
  if (it == map_.end()) it = map_.emplace(std::string(key), std::vector<std::string>{}).first;
  // Replaces the whole list. The new string is built before the old ones go, so `value` may point
  // into the list being replaced.
  it->second.assign(1, std::string(value));
}

void Values::Del(std::string_view key) {
  auto it = map_.find(key);
  if (it != map_.end()) map_.erase(it);
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, values] : map_) {
    std::string k = QueryEscape(key);
    for (const auto& v : values) {
      // `out` works as the "first pair" test because each pair adds at least '=', even with an
      // empty key and value.
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

namespace {

// Walks the '&'-separated pairs of `query` as Go's parseQuery does, calling `fn(key, value)`
// for each well-formed one until it returns false. Errors go to `err` with Go's precedence:
// a semicolon error replaces an earlier error, an escape error only fills an empty slot.
template <typename Fn>
void eachPair(std::string_view query, std::optional<Error>* err, Fn&& fn) {
  // `query` is shortened before any `continue`, so a skipped pair still moves the loop forward. A
  // trailing '&' leaves nothing and ends it.
  while (!query.empty()) {
    std::string_view pair;
    size_t amp = query.find('&');
    if (amp == std::string_view::npos) {
      pair = query;
      query = {};
    } else {
      pair = query.substr(0, amp);
      query.remove_prefix(amp + 1);
    }
    // Looks at the undecoded text, so "%3B" is ordinary data and does not trip this.
    if (pair.find(';') != std::string_view::npos) {
      if (err) *err = Error(Code::kInvalid, "invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    std::string_view raw_key = pair, raw_value;
    // Splits at the first '=', so "a=b=c" has the key "a" and the value "b=c". Decoding comes
    // after the split, which keeps "%26" and "%3D" from acting as separators.
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      raw_key = pair.substr(0, eq);
      raw_value = pair.substr(eq + 1);
    }
    auto key = QueryUnescape(raw_key);
    if (!key) {
      if (err && !*err) *err = key.error();
      continue;
    }
    auto value = QueryUnescape(raw_value);
    if (!value) {
      if (err && !*err) *err = value.error();
      continue;
    }
    if (!fn(*key, *value)) return;
  }
}

}  // namespace

QueryParse ParseQuery(std::string_view query) {
  QueryParse out;
  eachPair(query, &out.error, [&](const std::string& k, const std::string& v) {
    out.values.Add(k, v);
    return true;
  });
  return out;
}

std::string QueryGet(std::string_view query, std::string_view key) {
  std::string found;
  // Keys are compared after decoding, so "%61=1" matches "a". Pairs beyond the first match are not
  // looked at, and malformed ones before it are skipped silently.
  eachPair(query, nullptr, [&](const std::string& k, std::string& v) {
    if (k != key) return true;
    found = std::move(v);
    return false;
  });
  return found;
}

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  // buf[0, w) is the result so far; bytes past w stay readable, as ".." backtracking relies
  // on them.
  std::string buf;
  buf.reserve(n);
  size_t w = 0;
  // Overwrites a byte left behind by backtracking, or appends when w is at the end; w therefore
  // never passes buf.size().
  auto put = [&](char c) {
    if (w == buf.size()) {
      buf.push_back(c);
    } else {
      buf[w] = c;
    }
    ++w;
  };
  size_t r = 0;
  size_t dotdot = 0;  // where ".." backtracking must stop
  if (rooted) {
    put('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // The branch above has already taken a final ".", so path[r + 1] existed when it was read.
      // In "a//b/../c" the result shrinks here from "a/b" to "a", and then grows to "a/c".
      r += 2;
      if (w > dotdot) {
        --w;
        while (w > dotdot && buf[w] != '/') --w;
      } else if (!rooted) {
        // Nothing is left to remove, so a relative path keeps its "..". Moving `dotdot` up
        // protects it from the next one: "../.." stays whole. A rooted path skips this, which
        // drops ".." at the root.
        if (w > 0) put('/');
        put('.');
        put('.');
        dotdot = w;
      }
    } else {
      // The separator is written only when another element follows, which is how repeated and
      // trailing slashes vanish.
      if ((rooted && w != 1) || (!rooted && w != 0)) put('/');
      for (; r < n && path[r] != '/'; ++r) put(path[r]);
    }
  }
  if (w == 0) return ".";
  // Backtracking may leave old bytes past w, as in "a/b/..", where w is 1 and buf holds three.
  buf.resize(w);
  return buf;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  if (p[0] != '/') {
    // Fills one byte more than needed with '/' and copies `p` behind the first. `p` then views
    // this local string, which must outlive its last use below.
    rooted.assign(p.size() + 1, '/');
    p.copy(rooted.data() + 1, p.size());
    p = rooted;
  }
  std::string np = Clean(p);
  // Clean drops a trailing slash; routing keeps it.
  if (p.back() == '/' && np != "/") np += '/';
  return np;
}

}  // namespace zuvo::url
