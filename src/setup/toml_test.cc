/*
 * Checks the TOML scanner through its two entry points: ParseTOML for statements, line ranges,
 * error texts and the nesting limit, and UnquoteTOML for decoding strings. Line numbers in
 * statements count from 0, those in error texts from 1.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "setup/internal.h"

namespace zuvo::setup::internal {
namespace {

using Strings = std::vector<std::string>;

// One text with nine statements covers dotted and quoted keys, both kinds of header and values
// over several lines.
TEST(TomlTest, StatementsWithPathsValuesAndLines) {
  const std::string text =
      "# top\n"
      "model = \"gpt\" # note\n"
      "[t]\n"
      "a.b = 1\n"
      "\"x.y\" = 'lit'\n"
      "arr = [\n  1,\n  2, # c\n]\n"
      "[[profiles]]\n"
      "m = \"\"\"one\ntwo\nthree\nfour\"\"\"\n"
      "inline = { k = 1, j = { z = \"q\" }, }\n"
      "bare = 1 b\n";
  auto stmts = ParseTOML(text);
  ASSERT_TRUE(stmts) << stmts.error().message;
  ASSERT_EQ(stmts->size(), 9u);
  const auto& s = *stmts;
  EXPECT_EQ(s[0].key, Strings{"model"});
  EXPECT_EQ(s[0].value, "\"gpt\"");
  EXPECT_TRUE(s[0].path.empty());
  EXPECT_EQ(s[0].start_line, 1);
  EXPECT_TRUE(s[1].header);
  EXPECT_EQ(s[1].path, Strings{"t"});
  EXPECT_EQ(s[2].Full(), (Strings{"t", "a", "b"}));
  EXPECT_EQ(s[3].key, Strings{"x.y"});
  // The value is the raw source, with its line breaks and the comment inside.
  EXPECT_EQ(s[4].value, "[\n  1,\n  2, # c\n]");
  EXPECT_EQ(s[4].start_line, 5);
  EXPECT_EQ(s[4].end_line, 8);
  EXPECT_TRUE(s[5].header);
  EXPECT_EQ(s[5].path, Strings{"profiles"});
  EXPECT_EQ(s[6].end_line - s[6].start_line, 3);
  EXPECT_EQ(s[6].path, Strings{"profiles"});
  EXPECT_EQ(s[8].value, "1 b");

  // The same text with Windows line ends must give the same line ranges. Values are not compared,
  // because those over several lines now contain '\r'.
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto windows = ParseTOML(crlf);
  ASSERT_TRUE(windows) << windows.error().message;
  ASSERT_EQ(windows->size(), s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    EXPECT_EQ((*windows)[i].start_line, s[i].start_line);
    EXPECT_EQ((*windows)[i].end_line, s[i].end_line);
  }
}

TEST(TomlTest, Errors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The last case closes with six quotes: three end the string, two may count as content and the
  // sixth is left over.
  const Case cases[] = {
      {"a = 1;2", "line 1: invalid value \"1;2\""},
      {"a = \"x\" y", "line 1: unexpected 'y'"},
      {"\na =\n", "line 2: missing value"},
      {"a \"b\"", "line 1: expected '=' after key"},
      {"[t", "line 1: unterminated table header"},
      {"a = \"x", "line 1: unterminated string"},
      {"a = \"\"\"x\n", "line 2: unterminated multi-line string"},
      {"a = [\"x\" \"y\"]", "line 1: expected ',' or ']' in array"},
      {"a = {b = \"1\" c = 2}", "line 1: expected ',' or '}' in inline table"},
      {"a = {b}", "line 1: expected '=' in inline table"},
      {"= 1", "line 1: expected a key"},
      {"\"a\\q\" = 1", "line 1: bad quoted key: invalid syntax"},
      {"a = \"\"\"x\"\"\"\"\"\"", "line 1: unexpected '\"'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseTOML(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  // With four closing quotes the extra one is content, so the text is valid and the raw value
  // keeps all four.
  auto four = ParseTOML("a = \"\"\"x\"\"\"\"\n");
  ASSERT_TRUE(four);
  EXPECT_EQ((*four)[0].value, "\"\"\"x\"\"\"\"");
}

TEST(TomlTest, NestingIsBoundedNotRecursedWithoutEnd) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Nothing stands in the innermost pair. That is fine for arrays, but a table would lack a value,
  // so its cases must hit the limit first.
  auto nest = [](int n, std::string_view open, std::string_view close) {
    std::string s = "a = ";
    for (int i = 0; i < n; ++i) s += open;
    for (int i = 0; i < n; ++i) s += close;
    return s + "\n";
  };
  const Case cases[] = {
      {"arrays at the limit", nest(100, "[", "]"), true},
      {"arrays past the limit", nest(101, "[", "]"), false},
      {"inline tables past the limit", nest(101, "{b = ", "}"), false},
      {"mixed, deep", nest(30000, "[{c = ", "}]"), false},
      {"deep arrays", nest(30000, "[", "]"), false},
      {"deep, unterminated", std::string("a = ") + std::string(200000, '['), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseTOML(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message);
    if (!c.ok && !r) {
      // Even the text that never closes gets this message and not one about its end, so scanning
      // stopped at the limit.
      EXPECT_EQ(r.error().message, "line 1: values nested deeper than 100");
    }
  }
}

TEST(TomlTest, Unquote) {
  // Single quotes keep their backslashes.
  EXPECT_EQ(*UnquoteTOML("'C:\\Users\\x'"), "C:\\Users\\x");
  EXPECT_EQ(*UnquoteTOML("\"a\\tb\""), "a\tb");
  EXPECT_EQ(*UnquoteTOML("\"\\u00e9\\x41\\101\""),
            "\xc3\xa9"
            "AA");
  EXPECT_EQ(UnquoteTOML("'''x'''").error().message, "not a single-line string: '''x'''");
  EXPECT_FALSE(UnquoteTOML("1"));
  EXPECT_FALSE(UnquoteTOML("\"a\\q\""));
  // Half of a surrogate pair is no character.
  EXPECT_FALSE(UnquoteTOML("\"\\ud800\""));
}

}  // namespace
}  // namespace zuvo::setup::internal
