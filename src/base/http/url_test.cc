/*
 * Checks path cleaning, percent-escaping and query parsing against fixed tables of inputs and
 * exact expected strings. Each table loop names its row with a scoped trace, and since the
 * expectations are non-fatal, one bad row doesn't hide the rest. Error rows compare the whole
 * message text, so rewording an error breaks them. Query lookups are run through several entry
 * points with the same input, which ties their handling of malformed pairs together.
 */
#include "base/http/url.h"

#include <gtest/gtest.h>

#include <string>

#include "base/http/http_testing.h"

namespace zuvo::url {
namespace {

// Cleaning is purely textual. In "abc/def/../../../ghi/jkl/../../../mno" the first two ".." remove
// def and abc, the third has nothing left to remove and stays; ghi and jkl go the same way,
// leaving "../../mno". In a rooted path a surplus ".." is dropped instead, so "/.." gives "/".
TEST(CleanTest, MatchesGoPathClean) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"abc/", "abc"},
      {"./", "."},
      {"../../", "../.."},
      {"/", "/"},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"/..", "/"},
      {"/../a/..b/c", "/a/..b/c"},
      {"/a/.../b", "/a/.../b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.in), c.want);
  }
}

// Unlike Clean, the result is rooted even for empty or relative input, and a final slash survives:
// "/a/b/../" becomes "/a/". A final dot segment doesn't count as a trailing slash, so "/a/."
// becomes "/a".
TEST(CleanPathTest, RootsAndKeepsTrailingSlash) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "/"},
      {"a", "/a"},
      {"a/", "/a/"},
      {"/", "/"},
      {"//", "/"},
      {"/a//b/", "/a/b/"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/a/b/../", "/a/"},
      {"/a/.", "/a"},
      {"/a/..", "/"},
      {"/../../x", "/x"},
      {"/v1/messages", "/v1/messages"},
      {"/a%2F..%2Fb", "/a%2F..%2Fb"},  // escaped dots and slashes are not path syntax
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(UnescapeTest, DecodesOrReportsTheBadEscape) {
  struct Case {
    const char* name;
    std::string in;
    const char* path;   // PathUnescape result, or the error text
    const char* query;  // QueryUnescape result, or the error text
  };
  // Decoding is a single pass: "%2525" yields "%25", not "%". An error quotes the percent sign and
  // at most the two bytes after it, with unprintable or invalid bytes shown in escaped form.
  const Case cases[] = {
      {"plain", "abc", "abc", "abc"},
      {"plus", "a+b", "a+b", "a b"},
      {"escapes", "a%2Fb%20c%3f", "a/b c?", "a/b c?"},
      {"percent of percent", "%2525", "%25", "%25"},
      {"bad hex", "a%zzb", "invalid URL escape \"%zz\"", "invalid URL escape \"%zz\""},
      {"truncated", "a%4", "invalid URL escape \"%4\"", "invalid URL escape \"%4\""},
      {"lone percent", "%", "invalid URL escape \"%\"", "invalid URL escape \"%\""},
      {"utf-8 after percent", "%\xc3\xa9", "invalid URL escape \"%\xc3\xa9\"",
       "invalid URL escape \"%\xc3\xa9\""},
      {"invalid byte", "%\xff", "invalid URL escape \"%\\xff\"", "invalid URL escape \"%\\xff\""},
      {"control byte", "%\n1", "invalid URL escape \"%\\n1\"", "invalid URL escape \"%\\n1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = PathUnescape(c.in);
    // One column holds either outcome, so the decoded text or the error message is compared,
    // whichever the call produced.
    EXPECT_EQ(p ? *p : p.error().message, c.path);
    auto q = QueryUnescape(c.in);
    EXPECT_EQ(q ? *q : q.error().message, c.query);
    if (!q) {
      EXPECT_EQ(q.error().code, Code::kInvalid);
    }
  }
}

// One input goes through all three modes to show where they differ: only EscapePath keeps "/", ","
// and ";", and only QueryEscape writes a space as "+" and therefore must escape a literal "+".
TEST(EscapeTest, EachModeReservesItsOwnBytes) {
  const std::string in = "/a b?c:@&=+$,;!'()*~é";
  EXPECT_EQ(PathEscape(in), "%2Fa%20b%3Fc:@&=+$%2C%3B%21%27%28%29%2A~%C3%A9");
  EXPECT_EQ(QueryEscape(in), "%2Fa+b%3Fc%3A%40%26%3D%2B%24%2C%3B%21%27%28%29%2A~%C3%A9");
  EXPECT_EQ(EscapePath(in), "/a%20b%3Fc:@&=+$,;%21%27%28%29%2A~%C3%A9");
  // "%41+" must come back unchanged, not as "A ", which holds only if the percent sign itself is
  // escaped.
  for (const std::string& s : {std::string("a b/c"), in, std::string("%41+")}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(*PathUnescape(PathEscape(s)), s);
    EXPECT_EQ(*QueryUnescape(QueryEscape(s)), s);
  }
}

// A raw space, a non-ASCII byte or a "?" makes the path unacceptable, while an existing escape
// such as %2F passes.
TEST(ValidEncodedPathTest, AcceptsWhatAPathMayCarryAsSent) {
  EXPECT_TRUE(ValidEncodedPath("/a/b%2Fc"));
  EXPECT_TRUE(ValidEncodedPath("/a!$&'()*+,;=:@[]"));
  EXPECT_FALSE(ValidEncodedPath("/a b"));
  EXPECT_FALSE(ValidEncodedPath("/caf\xc3\xa9"));
  EXPECT_FALSE(ValidEncodedPath("/a?b"));
}

TEST(ParseQueryTest, SkipsBadPairsAndReportsAsGoDoes) {
  struct Case {
    const char* name;
    const char* query;
    const char* encoded;  // the values that survive, re-encoded
    const char* error;    // "" for none
  };
  // Encode sorts by key but keeps the order of values within a key. A semicolon error wins over an
  // escape error whichever comes first; among escape errors the first is kept.
  const Case cases[] = {
      {"empty", "", "", ""},
      {"repeated keys keep order", "b=2&a=1&b=3", "a=1&b=2&b=3", ""},
      {"plus and escapes", "a+b=c+d%26e", "a+b=c+d%26e", ""},
      {"no equals sign", "flag&x=", "flag=&x=", ""},
      {"empty pairs", "&&a=1&", "a=1", ""},
      {"equals in value", "a=b=c", "a=b%3Dc", ""},
      {"semicolon", "a=1;b=2&c=3", "c=3", "invalid semicolon separator in query"},
      {"bad key", "%zz=1&c=3", "c=3", "invalid URL escape \"%zz\""},
      {"bad value", "a=%4&c=3", "c=3", "invalid URL escape \"%4\""},
      {"semicolon replaces escape error", "a=%zz&b;c", "", "invalid semicolon separator in query"},
      {"escape error keeps semicolon", "b;c&a=%zz", "", "invalid semicolon separator in query"},
      {"first escape error kept", "a=%zz&b=%yy", "", "invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryParse got = ParseQuery(c.query);
    EXPECT_EQ(got.values.Encode(), c.encoded);
    EXPECT_EQ(got.error ? got.error->message : "", c.error);
  }
}

TEST(QueryValueTest, FirstWellFormedValueWins) {
  struct Case {
    const char* name;
    const char* query;
    const char* key;
    const char* want;
  };
  // A bare key is a well-formed pair with an empty value, so "a&a=2" yields "" and not "2". An
  // absent key also yields "", so the result alone can't tell the two apart.
  const Case cases[] = {
      {"first of two", "a=1&a=2", "a", "1"},
      {"absent", "a=1", "b", ""},
      {"decoded key", "%61+b=x", "a b", "x"},
      {"decoded value", "q=hello+w%C3%B6rld", "q", "hello w\xc3\xb6rld"},
      {"semicolon pair skipped", "a=1;x&a=2", "a", "2"},
      {"badly escaped value skipped", "a=%zz&a=3", "a", "3"},
      {"bare key", "a&a=2", "a", ""},
      {"raw semicolon key is not split", "a;b=1", "a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The direct lookup, the full parse and the request's accessor must agree on each row, so a
    // change to how one skips bad pairs has to be made in the others.
    EXPECT_EQ(QueryGet(c.query, c.key), c.want);
    EXPECT_EQ(ParseQuery(c.query).values.Get(c.key), c.want);
    http::Request r;
    r.raw_query = c.query;
    EXPECT_EQ(r.QueryValue(c.key), c.want);
  }
}

TEST(ValuesTest, SetReplacesAndDelRemoves) {
  Values v;
  v.Add("b", "1");
  v.Add("b", "2");
  v.Set("a", "x y");
  EXPECT_EQ(v.Encode(), "a=x+y&b=1&b=2");
  // Set drops both earlier values of b, not just the first.
  v.Set("b", "3");
  v.Del("a");
  EXPECT_FALSE(v.Has("a"));
  EXPECT_EQ(v.Encode(), "b=3");
}

}  // namespace
}  // namespace zuvo::url
