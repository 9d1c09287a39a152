/*
 * Checks the header container, the bounded body reader and the status texts through their public
 * calls alone. The header tests build up one Header by adds, sets and deletes, so later
 * expectations depend on the earlier edits and their order. They look at lookup results and also
 * at the entry list, which shows the stored spelling and position of each name.
 */
#include "base/http.h"

#include <gtest/gtest.h>

namespace zuvo::http {
namespace {

// A letter is capitalised at the start and after a dash, and lowered elsewhere; an underscore
// starts no new word, so "session_id" gives "Session_id". One space or non-ASCII byte leaves the
// whole name as it was: "x-api key" keeps its small x.
TEST(HeaderTest, CanonicalKeys) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"x-api-key", "X-Api-Key"},
      {"CONTENT-TYPE", "Content-Type"},
      {"session_id", "Session_id"},
      {"te", "Te"},
      {"x--y", "X--Y"},
      {"bad header", "bad header"},
      {"", ""},
      {"anthropic-beta", "Anthropic-Beta"},
      {"x-api key", "x-api key"},
      {"x-caf\xc3\xa9", "x-caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want);
  }
}

TEST(HeaderTest, MultiValuedAndCaseInsensitive) {
  Header h;
  h.Add("accept", "a");
  h.Add("Accept", "b");
  h.Set("x-zuvo-key", "k");
  EXPECT_EQ(h.Get("ACCEPT"), "a");
  EXPECT_EQ(h.Values("accept"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(h.Has("X-Zuvo-Key"));
  // Set drops both earlier values, a and b, not just the first.
  h.Set("Accept", "c");
  EXPECT_EQ(h.Values("Accept"), (std::vector<std::string>{"c"}));
  h.Del("x-zuvo-key");
  EXPECT_FALSE(h.Has("X-Zuvo-Key"));
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_TRUE(h.Values("missing").empty());
  // Both spellings of accept share one entry, so one name is left after the delete.
  ASSERT_EQ(h.entries().size(), 1u);
  EXPECT_EQ(h.entries()[0].first, "Accept");
}

// Lookups match a stored key exactly when the name canonicalises to it, as if the name were
// canonicalised first; a name with a non-token byte matches only itself.
TEST(HeaderTest, LookupsMatchTheCanonicalForm) {
  Header h;
  h.Add("x-api-key", "k");
  h.Add("session_id", "s");
  h.Add("bad header", "b");
  h.Add("X--Y", "y");
  struct Case {
    const char* name;
    const char* want;  // "" when absent
  } cases[] = {
      {"X-Api-Key", "k"},  {"x-API-KEY", "k"},  {"X-Api-Keys", ""},  {"X-Api-Ke", ""},
      {"SESSION_ID", "s"}, {"Session_Id", "s"}, {"bad header", "b"}, {"Bad Header", ""},
      {"BAD HEADER", ""},  {"x--y", "y"},       {"X-Api_Key", ""},   {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h.Get(c.name), c.want);
    // An empty `want` stands for an absent name, which works because every value stored above is
    // non-empty.
    EXPECT_EQ(h.Has(c.name), *c.want != 0);
  }
  // Replacing a value keeps the entry at its position and under its canonical name, hence index 1
  // below.
  h.Set("SESSION_ID", "t");
  h.Del("BAD HEADER");  // not the same key: nothing goes
  ASSERT_EQ(h.entries().size(), 4u);
  EXPECT_EQ(h.entries()[1].first, "Session_id");
  EXPECT_EQ(h.entries()[1].second, (std::vector<std::string>{"t"}));
  h.Del("bad header");
  EXPECT_FALSE(h.Has("bad header"));
}

// A header of many names looks names up through its index: the same answers, order and
// removals as a small one, on both sides of the point where the index is built.
TEST(HeaderTest, ManyNamesLookUpAsFewDo) {
  for (size_t fillers : {0, 30, 31, 32, 33, 200}) {
    SCOPED_TRACE(fillers);
    Header h;
    for (size_t i = 0; i < fillers; ++i) h.Add("f-" + std::to_string(i), std::to_string(i));
    h.Add("x-api-key", "k");
    h.Add("bad header", "b");
    h.Add("X-API-KEY", "k2");
    EXPECT_EQ(h.Values("X-Api-Key"), (std::vector<std::string>{"k", "k2"}));
    EXPECT_EQ(h.Get("bad header"), "b");
    EXPECT_FALSE(h.Has("Bad Header"));
    // Removing early entries shifts the later ones, so the loop below checks that every remaining
    // name still finds its own value.
    h.Del("f-0");
    h.Del("F-3");
    h.Del("f-nothing");
    for (size_t i = 0; i < fillers; ++i) {
      const std::string name = "F-" + std::to_string(i);
      EXPECT_EQ(h.Get(name), i == 0 || i == 3 ? "" : std::to_string(i)) << name;
    }
    h.Set("x-api-key", "only");
    EXPECT_EQ(h.Values("x-api-key"), (std::vector<std::string>{"only"}));
    h.Del("X-Api-Key");
    h.Add("late", "l");
    EXPECT_EQ(h.Get("Late"), "l");
    EXPECT_FALSE(h.Has("x-api-key"));
    // f-0 exists from one filler on and f-3 from four on. With 200 fillers 198 stay, and "bad
    // header" and "Late" bring the size back to 200.
    const size_t removed = fillers > 3 ? 2 : fillers > 0 ? 1 : 0;
    ASSERT_EQ(h.size(), fillers - removed + 2);
    EXPECT_EQ(h.entries()[h.size() - 2].first, "bad header");
    EXPECT_EQ(h.entries().back().first, "Late");
    // A copy must be independent: the value added to it may not show up in the original.
    Header copy = h;
    copy.Add("late", "m");
    EXPECT_EQ(copy.Values("LATE"), (std::vector<std::string>{"l", "m"}));
    EXPECT_EQ(h.Values("LATE"), (std::vector<std::string>{"l"}));
    // After clear, old names must not be found and new ones must work again.
    h.clear();
    EXPECT_FALSE(h.Has("late"));
    h.Add("a", "1");
    EXPECT_EQ(h.Get("A"), "1");
  }
}

// The limit is inclusive: five bytes pass a limit of 5, six fail with kTooLarge.
TEST(ReadAllTest, LimitAllowsExactSizeAndRefusesMore) {
  StringReader exact("12345");
  auto ok = ReadAll(exact, 5);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "12345");
  StringReader over("123456");
  auto bad = ReadAll(over, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Code::kTooLarge);
  EXPECT_EQ(bad.error().message, "http: request body too large");
  // Without a limit argument, all 100000 bytes come back.
  StringReader any(std::string(100000, 'x'));
  EXPECT_EQ(ReadAll(any)->size(), 100000u);
}

TEST(StatusTextTest, KnownAndUnknown) {
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(429), "Too Many Requests");
  EXPECT_EQ(StatusText(413), "Request Entity Too Large");
  // An unknown code gives an empty text, not an error.
  EXPECT_EQ(StatusText(599), "");
}

}  // namespace
}  // namespace zuvo::http
