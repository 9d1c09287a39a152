/*
 * Checks the server's pure helpers against fixed inputs: content sniffing, request-target parsing,
 * token and host checks, and date formatting. The first two run tables of named cases, so a new
 * case is one more row, and the trace names the row that failed. No test opens a socket or shares
 * state with another.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/http/http_server_internal.h"

namespace zuvo::http::internal {
namespace {

TEST(ServerUtilTest, DetectContentType) {
  struct Case {
    const char* name;
    // A std::string with an explicit length, so that a case can hold NUL bytes.
    std::string data;
    const char* want;
  };
  // "<pre>" begins like the "<P" pattern, but 'r' is no terminator, so it falls through to text.
  // The NUL in the five-byte "ab\0cd" makes matchText refuse it, which leaves the fallback type.
  const Case cases[] = {
      {"html after blanks", " \n<!doctype html><p>x", "text/html; charset=utf-8"},
      {"html tag needs a terminator", "<pre>", "text/plain; charset=utf-8"},
      {"html case-insensitive", "<HtMl>", "text/html; charset=utf-8"},
      {"json is text", "{\"a\":[1,2]}", "text/plain; charset=utf-8"},
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"png", std::string("\x89PNG\x0D\x0A\x1A\x0A\0\0", 10), "image/png"},
      {"gzip", std::string("\x1F\x8B\x08\0", 4), "application/x-gzip"},
      {"pdf", "%PDF-1.4", "application/pdf"},
      {"utf-8 text", "h\xC3\xA9llo\tworld\r\n", "text/plain; charset=utf-8"},
      {"binary", std::string("ab\0cd", 5), "application/octet-stream"},
      {"empty", "", "text/plain; charset=utf-8"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(DetectContentType(tc.data), tc.want);
  }
}

TEST(ServerUtilTest, ParseRequestTarget) {
  struct Case {
    const char* name;
    const char* target;
    bool ok;
    const char* path;
    const char* raw_query;
    const char* host;
  };
  const Case cases[] = {
      {"plain", "/a/b", true, "/a/b", "", ""},
      {"escapes decoded, plus kept", "/a%2Fb+c?q=1", true, "/a/b+c", "q=1", ""},
      {"double slash is a path", "//v1/messages", true, "//v1/messages", "", ""},
      {"absolute form", "http://h.test:9/x?y", true, "/x", "y", "h.test:9"},
      {"bare question mark", "/p?", true, "/p", "", ""},
      {"asterisk", "*", true, "*", "", ""},
      {"relative refused", "a/b", false, "", "", ""},
      {"bad escape", "/a%zz", false, "", "", ""},
      {"truncated escape", "/a%4", false, "", "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto t = ParseRequestTarget(tc.target, false);
    // ASSERT rather than EXPECT, because the lines below dereference the result.
    ASSERT_EQ(t.has_value(), tc.ok);
    // For refused targets the expected path, query and host are placeholders and are not compared.
    if (!tc.ok) continue;
    EXPECT_EQ(t->path, tc.path);
    EXPECT_EQ(t->raw_query, tc.raw_query);
    EXPECT_EQ(t->host, tc.host);
  }
}

TEST(ServerUtilTest, Tokens) {
  EXPECT_TRUE(HasToken("keep-alive, Close", "close"));
  EXPECT_TRUE(HasToken("close", "close"));
  EXPECT_FALSE(HasToken("closed", "close"));
  // Guards the left boundary, as "closed" does the right one.
  EXPECT_FALSE(HasToken("x-close", "close"));
  EXPECT_TRUE(ValuesContainToken({"foo", " Keep-Alive ,bar"}, "keep-alive"));
  EXPECT_FALSE(ValuesContainToken({"keep-alive-ish"}, "keep-alive"));
  EXPECT_TRUE(ValidHostHeader("[::1]:80"));
  EXPECT_TRUE(ValidHostHeader(""));
  EXPECT_FALSE(ValidHostHeader("a/b"));
  EXPECT_FALSE(ValidHostHeader("a\x01"));
}

TEST(ServerUtilTest, FormatHTTPDate) {
  // 2006-01-02 15:04:05 UTC
  auto t = std::chrono::system_clock::from_time_t(1136214245);
  // Also pins the zero padding of a one-digit day.
  EXPECT_EQ(FormatHTTPDate(t), "Mon, 02 Jan 2006 15:04:05 GMT");
}

}  // namespace
}  // namespace zuvo::http::internal
