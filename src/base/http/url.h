// URL handling as Go's net/url, path and net/http do it: percent escaping in its several
// modes, query strings, and path cleaning.
//
// All functions are pure and thread-safe. Failures are values: an invalid escape is reported
// with Go's text (`invalid URL escape "%zz"`), code kInvalid.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zuvo::url {

// Go's url.PathUnescape: "%XX" decoded, '+' kept.
Result<std::string> PathUnescape(std::string_view s);
// Go's url.QueryUnescape: "%XX" decoded, '+' becomes a space.
Result<std::string> QueryUnescape(std::string_view s);

// Go's url.PathEscape: one path segment, so '/' is escaped too.
std::string PathEscape(std::string_view s);
// Go's url.QueryEscape: everything but unreserved bytes escaped, a space as '+'.
std::string QueryEscape(std::string_view s);
// A whole decoded path escaped as Go's URL.EscapedPath does when it keeps no raw form:
// '/' and the sub-delimiters ":@&=+$" stay, '?' and other bytes are escaped.
std::string EscapePath(std::string_view path);
// Go's validEncoded for paths: true when `raw` holds only bytes a path may carry unescaped
// (and '%'), so it can be used as the escaped form as sent.
bool ValidEncodedPath(std::string_view raw);

namespace internal {
// RFC 3986's sub-delimiters: ! $ & ' ( ) * + , ; =
constexpr bool IsSubDelim(unsigned char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}
}  // namespace internal

// Go's url.Values: decoded keys, each with its values in order. Keys iterate sorted.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of `key`, or "" when there is none.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string_view key, std::string_view value);
  void Set(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  // "a=1&b=2&b=3": keys sorted, each key and value QueryEscaped, as Go's Values.Encode.
  std::string Encode() const;

  const Map& map() const { return map_; }
  bool empty() const { return map_.empty(); }

 private:
  Map map_;
};

struct QueryParse {
  Values values;               // every well-formed pair, in order per key
  std::optional<Error> error;  // what Go's ParseQuery would return as its error, if anything
};

// Go's url.ParseQuery (1.17+): pairs split at '&'; a pair holding ';' is skipped ("invalid
// semicolon separator in query"), as is one whose key or value fails to decode; an empty
// pair is ignored; "k" without '=' has the value "".
QueryParse ParseQuery(std::string_view query);

// The first value of `key` in `query`, as ParseQuery(query).values.Get(key), without building
// the whole map.
std::string QueryGet(std::string_view query, std::string_view key);

// Go's path.Clean: the shortest equivalent slash-separated path ("" -> ".", "a//b/../c" ->
// "a/c", "/.." -> "/"). A trailing slash is removed except for the root.
std::string Clean(std::string_view path);

// net/http's cleanPath, used before routing: rooted ("" and "a" gain a leading '/'), cleaned,
// and a trailing slash kept ("/a//b/" -> "/a/b/").
std::string CleanPath(std::string_view path);

}  // namespace zuvo::url
