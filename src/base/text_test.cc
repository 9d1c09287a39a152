/*
 * Checks the text functions against tables of exact results and error messages: quoting, UTF-8
 * decoding, case mapping, number parsing, and two duration notations, Go's own and a shorter one
 * with days for settings. Most tests walk a local table and put the case into SCOPED_TRACE, so a
 * failure names its row. The closing sweep feeds generated texts through the same functions and
 * checks properties instead of fixed answers, such as valid UTF-8 output and values that survive
 * formatting and parsing again. Error texts are compared whole, so changing the wording of a
 * message means changing the tables.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace zuvo::text {
namespace {

// Shared by the tables that map one text to another. The input is a std::string, so it can hold a
// NUL byte when it is built with an explicit length.
struct StringCase {
  const char* name;
  std::string in;
  std::string want;
};

// Printable runes stay as they are, while controls, spaces other than the ASCII one and
// private-use runes become escapes. Bytes that are not valid UTF-8 are escaped one at a time as
// \x, but a real U+FFFD is kept, so the two stay distinguishable in the output.
TEST(QuoteTest, MatchesStrconvQuote) {
  // Some literals are split, as in "abc\xff" followed by "def", because a hex escape swallows each
  // hex digit after it and would otherwise read on into the d.
  const StringCase cases[] = {
      {"plain", "hello", R"("hello")"},
      {"empty", "", R"("")"},
      {"named escapes", "\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"other controls", std::string("\x00\x04\x1f", 3), R"("\x00\x04\x1f")"},
      {"DEL", "\x7f", R"("\x7f")"},
      {"single quote kept", "it's", R"("it's")"},
      {"e acute kept", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"smiley kept", "\xe2\x98\xba", "\"\xe2\x98\xba\""},
      {"emoji kept", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"Unicode 15 emoji kept", "\xf0\x9f\xa9\xb7", "\"\xf0\x9f\xa9\xb7\""},  // U+1FA77
      {"no-break space", "!\xc2\xa0!", R"("!\u00a0!")"},
      {"en quad and ideographic space", "\xe2\x80\x80\xe3\x80\x80", R"("\u2000\u3000")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"next line (C1 control)", "\xc2\x85", R"("\u0085")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"private use", "\xee\x80\x80", R"("\ue000")"},
      {"max rune", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"invalid byte",
       "abc\xff"
       "def",
       R"("abc\xffdef")"},
      {"truncated sequence", "\xe2\x82", R"("\xe2\x82")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"replacement char kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// The roles of the quotes swap compared with Quote: the single quote is escaped and the double
// quote is not. Values that are no valid rune, a surrogate or anything above 0x10FFFF, come out as
// U+FFFD itself, not as an escape.
TEST(QuoteTest, QuoteRuneMatchesStrconv) {
  struct Case {
    char32_t r;
    std::string want;
  };
  const Case cases[] = {
      {'a', "'a'"},
      {'\'', R"('\'')"},
      {'"', "'\"'"},
      {'\\', R"('\\')"},
      {0x263A, "'\xe2\x98\xba'"},
      {0x10FFFF, R"('\U0010ffff')"},
      {0x110000, "'\xef\xbf\xbd'"},
      {0xD800, "'\xef\xbf\xbd'"},
      {4, R"('\x04')"},
      {'\n', R"('\n')"},
  };
  for (const auto& c : cases) {
    // The cast makes the trace print a number; C++20 deletes the output of char32_t to narrow
    // streams.
    SCOPED_TRACE(static_cast<uint32_t>(c.r));
    EXPECT_EQ(QuoteRune(c.r), c.want);
  }
}

// This quoting differs from Quote on purpose-built cases: a valid two-byte rune is written as two
// \x escapes, where Quote would keep it.
TEST(QuoteTest, TimeQuotingEscapesEveryNonASCIIByte) {
  EXPECT_EQ(internal::QuoteTimeText("1\xc2\xb5x"), R"("1\xc2\xb5x")");
  // A newline becomes \x0a instead of \n, and DEL passes through raw, although Quote escapes it.
  EXPECT_EQ(internal::QuoteTimeText("a\"\n\x7f"), "\"a\\\"\\x0a\x7f\"");
  // A real U+FFFD and a stray byte are both spelled out byte by byte.
  EXPECT_EQ(internal::QuoteTimeText("\xef\xbf\xbd\xff"), R"("\xef\xbf\xbd\xff")");
}

// The rune alone cannot tell an error from a real U+FFFD, so callers need the width: 0 means empty
// input, 1 with kRuneError a bad byte, and 3 the genuine character.
TEST(UTF8Test, DecodeRuneFollowsGoRules) {
  struct Case {
    const char* name;
    std::string in;
    char32_t rune;
    size_t width;
  };
  // A bad sequence costs a single byte however much of it looked right: the truncated emoji has
  // three good bytes and still gives width 1, so decoding resumes at the very next byte.
  const Case cases[] = {
      {"empty", "", kRuneError, 0},
      {"ascii", "a", 'a', 1},
      {"two bytes", "\xc3\xa9", 0xE9, 2},
      {"three bytes", "\xe2\x82\xac", 0x20AC, 3},
      {"four bytes", "\xf0\x9f\x98\x80", 0x1F600, 4},
      {"real U+FFFD", "\xef\xbf\xbd", 0xFFFD, 3},
      {"continuation alone", "\x80", kRuneError, 1},
      {"overlong two", "\xc1\xbf", kRuneError, 1},
      {"overlong three", "\xe0\x80\xaf", kRuneError, 1},
      {"surrogate", "\xed\xbf\xbf", kRuneError, 1},
      {"above max", "\xf4\x90\x80\x80", kRuneError, 1},
      {"truncated", "\xf0\x9f\x98", kRuneError, 1},
      {"bad third byte", "\xe2\x82x", kRuneError, 1},
      {"F5 lead", "\xf5\x80\x80\x80", kRuneError, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.width, c.width);
  }
}

TEST(UTF8Test, LastRuneCountAndValidity) {
  // Seven bytes, four runes: a, a two-byte e acute, one bad byte that counts as a rune, and the
  // three-byte euro sign.
  std::string s = "a\xc3\xa9\xff\xe2\x82\xac";
  EXPECT_EQ(RuneCount(s), 4u);
  EXPECT_FALSE(ValidUTF8(s));
  EXPECT_TRUE(ValidUTF8("a\xc3\xa9\xe2\x82\xac"));
  // The second argument is an end offset into the text, so a caller can walk backwards without
  // cutting the string.
  DecodedRune last = DecodeLastRune(s, s.size());
  EXPECT_EQ(last.rune, 0x20ACu);
  EXPECT_EQ(last.width, 3u);
  // Offset 4 takes in a, the two bytes of e acute and the \xff, leaving the euro sign out.
  last = DecodeLastRune(s, 4);  // ends on the invalid byte
  EXPECT_EQ(last.rune, kRuneError);
  EXPECT_EQ(last.width, 1u);
  last = DecodeLastRune("\xe2\x82", 2);  // a truncated tail is one bad byte
  EXPECT_EQ(last.width, 1u);
}

// The limit is in bytes, and a cut inside a rune moves back to its start: limits 3 and 4 on "ab"
// plus a euro sign both give "ab". Stray continuation bytes belong to no rune, so there the cut
// stays at 3 instead of sliding back to the a.
TEST(UTF8Test, PrefixBytesNeverSplitsARune) {
  struct Case {
    std::string name, in;
    size_t max;
    std::string want;
  } cases[] = {
      {"short enough", "ab\xe2\x82\xac", 5, "ab\xe2\x82\xac"},
      {"cut at a rune start", "abcd", 2, "ab"},
      {"cut inside a rune (1 of 3 bytes)", "ab\xe2\x82\xac", 3, "ab"},
      {"cut inside a rune (2 of 3 bytes)", "ab\xe2\x82\xac", 4, "ab"},
      {"cut inside a 4-byte rune", "a\xf0\x9f\x98\x80", 4, "a"},
      {"stray continuation bytes stay", "a\x80\x80\x80\x80", 3, "a\x80\x80"},
      {"zero", "abc", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PrefixBytes(c.in, c.max), c.want);
  }
}

TEST(UTF8Test, EncodeAndReplace) {
  // Encoding never yields broken UTF-8 here: the surrogate and the value above the maximum both
  // turn into the three bytes of U+FFFD.
  EXPECT_EQ(EncodeRune(0x1F600), "\xf0\x9f\x98\x80");
  EXPECT_EQ(EncodeRune(0xD800), "\xef\xbf\xbd");
  EXPECT_EQ(EncodeRune(0x110000), "\xef\xbf\xbd");
  // One replacement per bad byte for the JSON layer; one per run for strings.ToValidUTF8.
  EXPECT_EQ(ReplaceInvalidUTF8("a\xff\xfe"
                               "b\xe2\x82"),
            "a\xef\xbf\xbd\xef\xbf\xbd"
            "b\xef\xbf\xbd\xef\xbf\xbd");
  // The two bad bytes in the middle make one run and the truncated tail another, hence two
  // question marks where ReplaceInvalidUTF8 writes four replacements.
  EXPECT_EQ(ToValidUTF8("a\xff\xfe"
                        "b\xe2\x82",
                        "?"),
            "a?b?");
  EXPECT_EQ(ReplaceInvalidUTF8("ok \xc3\xa9"), "ok \xc3\xa9");
}

// Trimming works on whole runes: next line, no-break space and the wide spaces go, but the zero
// width space stays because Unicode does not class it as white space. An invalid byte ends the
// trimming, so the spaces inside \xff x \xff survive.
TEST(CaseTest, TrimSpaceUsesUnicodeWhiteSpace) {
  const StringCase cases[] = {
      {"ascii", " \t\n\v\f\r x y \r\n", "x y"},
      {"latin-1", "\xc2\x85\xc2\xa0x\xc2\xa0", "x"},
      {"wide spaces", "\xe2\x80\x80\xe3\x80\x80hello\xe2\x80\xaf\xe2\x81\x9f", "hello"},
      {"zero width space is not space", "\xe2\x80\x8bx", "\xe2\x80\x8bx"},
      {"invalid bytes stay", " \xff x \xff ", "\xff x \xff"},
      {"all space", " \xe2\x80\xa8 ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

// One rune always maps to one rune, so the two directions need not undo each other: the Kelvin
// sign lower-cases to k, yet k upper-cases to K. Rows where input and output are equal pin down
// runes that must be left alone.
TEST(CaseTest, ToLowerAndToUpperUseSimpleMappings) {
  struct Case {
    const char* name;
    std::string in, lower, upper;
  };
  const Case cases[] = {
      {"ascii", "AbC123_z", "abc123_z", "ABC123_Z"},
      {"latin", "\xc3\x80\xc3\xa9", "\xc3\xa0\xc3\xa9", "\xc3\x80\xc3\x89"},
      {"greek", "\xce\x91\xce\xb2", "\xce\xb1\xce\xb2", "\xce\x91\xce\x92"},
      // Dotted capital I lower-cases to a plain i (the simple mapping), dotless i stays.
      {"dotted I", "\xc4\xb0", "i", "\xc4\xb0"},
      {"dotless i", "\xc4\xb1", "\xc4\xb1", "I"},
      // Sharp s and ligatures have no one-rune upper case.
      {"sharp s", "\xc3\x9f", "\xc3\x9f", "\xc3\x9f"},
      {"ligature ff", "\xef\xac\x80", "\xef\xac\x80", "\xef\xac\x80"},
      // Alpha with ypogegrammeni upper-cases to its title-case form.
      {"ypogegrammeni", "\xe1\xbe\xb3", "\xe1\xbe\xb3", "\xe1\xbe\xbc"},
      {"title case dz", "\xc7\x85", "\xc7\x86", "\xc7\x84"},
      {"long s", "\xc5\xbf", "\xc5\xbf", "S"},
      {"kelvin", "\xe2\x84\xaa", "k", "\xe2\x84\xaa"},
      // The mapping can change the length: U+0250 <-> U+2C6F.
      {"turned a", "\xc9\x90\xc9\x90", "\xc9\x90\xc9\x90", "\xe2\xb1\xaf\xe2\xb1\xaf"},
      {"alternating pairs", "\xc4\x80\xc4\x81\xc4\xae", "\xc4\x81\xc4\x81\xc4\xaf",
       "\xc4\x80\xc4\x80\xc4\xae"},
      {"cherokee", "\xe1\x8e\xa0\xea\xad\xb0", "\xea\xad\xb0\xea\xad\xb0",
       "\xe1\x8e\xa0\xe1\x8e\xa0"},
      {"deseret", "\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", "\xf0\x90\x90\x80"},
      // A non-ASCII text is mapped rune by rune, so bad bytes become U+FFFD.
      {"invalid byte",
       "A\xff"
       "B",
       "a\xef\xbf\xbd"
       "b",
       "A\xef\xbf\xbd"
       "B"},
      {"private use unchanged", "\xee\x80\x80", "\xee\x80\x80", "\xee\x80\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToLower(c.in), c.lower);
    EXPECT_EQ(ToUpper(c.in), c.upper);
  }
  // Only A to Z change here. The capital A grave and the bad byte pass through untouched, where
  // ToLower would map the first and replace the second.
  EXPECT_EQ(ToLowerASCII("\xc3\x80XyZ\xff"), "\xc3\x80xyz\xff");
}

// Folding compares runes one to one, so sharp s equals its capital form but not "ss". It also
// reaches further than lower-casing both sides: long s matches s although ToLower leaves long s
// alone.
TEST(CaseTest, EqualFoldUsesSimpleFolding) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // The row ending in z against y differs only after the Kelvin sign, so a comparison that stops
  // caring once it meets a non-ASCII rune would fail it.
  const Case cases[] = {
      {"abc", "ABC", true},
      {"123abc", "123ABC", true},
      {"\xce\xb1\xce\xb2\xce\xb4", "\xce\x91\xce\x92\xce\x94", true},  // αβδ / ΑΒΔ
      {"abcdefghijk", "abcdefghij\xe2\x84\xaa", true},                 // Kelvin sign
      {"abcdefghijkz", "abcdefghij\xe2\x84\xaay", false},
      {"s", "\xc5\xbf", true},                 // long s
      {"\xcf\x83", "\xcf\x82", true},          // σ / ς
      {"\xc2\xb5", "\xce\x9c", true},          // micro sign / capital mu
      {"\xc3\x9f", "\xe1\xba\x9e", true},      // ß / ẞ
      {"\xc3\x9f", "ss", false},               // no full folding
      {"\xc4\xb0", "i", false},                // İ folds only to itself
      {"\xc4\xb1", "I", false},                // ı too
      {"\xe1\xbe\x80", "\xe1\xbe\x88", true},  // ᾀ / ᾈ
      {"\xce\x90", "\xe1\xbf\x93", false},     // U+0390 / U+1FD3: no S folding in Unicode 15.0
      {"utf-8", "US-ASCII", false},
      {"abc", "abcd", false},
      {"", "", true},
      {"\xff", "\xfe", true},  // both read as U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(EqualFold(c.a, c.b), c.want);
    // The swapped call checks symmetry, which matters when one side is ASCII and the other is not.
    EXPECT_EQ(EqualFold(c.b, c.a), c.want);
  }
  // A matched prefix can differ in byte length from the one asked for: "ke" is two bytes, but the
  // Kelvin sign and e that it matches take four.
  EXPECT_TRUE(HasPrefixFold("Bearer xyz", "bEARER "));
  EXPECT_TRUE(
      HasPrefixFold("\xe2\x84\xaa"
                    "elvin",
                    "ke"));
  // A text that runs out before the prefix does is no match, even though all its letters agree.
  EXPECT_FALSE(HasPrefixFold("Bear", "bearer"));
}

// The two classes are not complements: 0xA0 is unprintable because it is a space, while 0x200B is
// not a space at all. Quote and TrimSpace show the same split in their own tables.
TEST(CaseTest, PrintableClassification) {
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_FALSE(IsPrint(0xA0));   // only the ASCII space among spaces
  EXPECT_TRUE(IsPrint(0x301));   // combining mark
  EXPECT_FALSE(IsPrint(0x378));  // unassigned
  EXPECT_FALSE(IsPrint(0xE000));
  EXPECT_TRUE(IsPrint(0x1F600));
  EXPECT_TRUE(IsSpace(0x85));
  EXPECT_FALSE(IsSpace(0x200B));
}

// Only plain decimal digits with one optional sign are accepted: leading zeros do not switch the
// base, and underscores, prefixes and surrounding blanks are syntax errors.
TEST(NumberTest, ParseIntIsAtoi) {
  struct Case {
    const char* in;
    int64_t want;
    const char* err;  // nullptr: success
  };
  // The limits appear on both sides: each extreme of int64_t parses and its neighbour one step
  // beyond is out of range. The twenty nines followed by x show the order of checks, since the
  // overflow at the twentieth digit is reported before the x is read.
  const Case cases[] = {
      {"5", 5, nullptr},
      {"+5", 5, nullptr},
      {"-17", -17, nullptr},
      {"007", 7, nullptr},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), nullptr},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), nullptr},
      {"9223372036854775808", 0,
       R"(strconv.Atoi: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 0,
       R"(strconv.Atoi: parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999x", 0,
       R"(strconv.Atoi: parsing "99999999999999999999x": value out of range)"},
      {" 5", 0, R"(strconv.Atoi: parsing " 5": invalid syntax)"},
      {"5x", 0, R"(strconv.Atoi: parsing "5x": invalid syntax)"},
      {"", 0, R"(strconv.Atoi: parsing "": invalid syntax)"},
      {"+", 0, R"(strconv.Atoi: parsing "+": invalid syntax)"},
      {"1_000", 0, R"(strconv.Atoi: parsing "1_000": invalid syntax)"},
      {"0x10", 0, R"(strconv.Atoi: parsing "0x10": invalid syntax)"},
      {"5\n", 0, R"(strconv.Atoi: parsing "5\n": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseInt(c.in);
    if (c.err == nullptr) {
      // ASSERT leaves the test before *r is read on a failed result, and the streamed message says
      // why the parse was refused.
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.err);
      // Range errors carry this code too, so both kinds of failure are checked the same way.
      EXPECT_EQ(r.error().code, Code::kInvalid);
    }
  }
}

// Called without options, ParseFloat refuses hexadecimal, infinite and NaN texts as syntax errors,
// even though its reader understands them.
TEST(NumberTest, ParseFloatIsGoLikeAndRefusesHexAndNonFinite) {
  struct Case {
    const char* in;
    double want;
    const char* err;
  };
  // The extremes of double are probed from both sides: 4.9e-324 is the smallest positive value,
  // and 1e-400 below it quietly becomes 0. 1.7976931348623157e308 is the largest finite value, and
  // raising the last digit to 9 rounds past it into a range error.
  const Case cases[] = {
      {"1.5", 1.5, nullptr},
      {"-0.25", -0.25, nullptr},
      {"+1e3", 1000, nullptr},
      {".5", 0.5, nullptr},
      {"5.", 5, nullptr},
      {"1E-2", 0.01, nullptr},
      {"1_000.5", 1000.5, nullptr},
      {"1e-400", 0, nullptr},
      {"4.9e-324", 4.9e-324, nullptr},
      {"1.7976931348623157e308", 1.7976931348623157e308, nullptr},
      {"1e400", 0, R"(strconv.ParseFloat: parsing "1e400": value out of range)"},
      {"-1.7976931348623159e308", 0,
       R"(strconv.ParseFloat: parsing "-1.7976931348623159e308": value out of range)"},
      {"0x1p-2", 0, R"(strconv.ParseFloat: parsing "0x1p-2": invalid syntax)"},
      {"inf", 0, R"(strconv.ParseFloat: parsing "inf": invalid syntax)"},
      {"NaN", 0, R"(strconv.ParseFloat: parsing "NaN": invalid syntax)"},
      {"", 0, R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {".", 0, R"(strconv.ParseFloat: parsing ".": invalid syntax)"},
      {"1e", 0, R"(strconv.ParseFloat: parsing "1e": invalid syntax)"},
      {"1e+", 0, R"(strconv.ParseFloat: parsing "1e+": invalid syntax)"},
      {"_1", 0, R"(strconv.ParseFloat: parsing "_1": invalid syntax)"},
      {"1__0", 0, R"(strconv.ParseFloat: parsing "1__0": invalid syntax)"},
      {"1.5x", 0, R"(strconv.ParseFloat: parsing "1.5x": invalid syntax)"},
      {" 1", 0, R"(strconv.ParseFloat: parsing " 1": invalid syntax)"},
      {"1.2.3", 0, R"(strconv.ParseFloat: parsing "1.2.3": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseFloat(c.in);
    if (c.err == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      // Exact equality is intended: parsing must give the nearest double, the same one the
      // compiler picks for the literal.
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.err);
    }
  }
}

TEST(NumberTest, ParseFloatOptionsAdmitHexAndNonFinite) {
  ParseFloatOptions all{.allow_hex = true, .allow_non_finite = true};
  EXPECT_EQ(*ParseFloat("0x1p-2", all), 0.25);
  EXPECT_EQ(*ParseFloat("-0x1.8p1", all), -3.0);
  EXPECT_EQ(*ParseFloat("0x_1p0", all), 1.0);
  EXPECT_FALSE(ParseFloat("0x1", all).has_value());  // a hex float needs its exponent
  // Well-formed but far too large, so this fails on range and not on syntax.
  EXPECT_FALSE(ParseFloat("0x1p99999", all).has_value());
  EXPECT_EQ(*ParseFloat("+Inf", all), std::numeric_limits<double>::infinity());
  EXPECT_EQ(*ParseFloat("-infinity", all), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(*ParseFloat("nan", all)));
  // Only the full words count: "infin" is neither inf nor infinity, and nan takes no sign.
  EXPECT_FALSE(ParseFloat("infin", all).has_value());
  EXPECT_FALSE(ParseFloat("+nan", all).has_value());
}

// Below one second a single unit is used with a decimal fraction. From a minute upwards the
// smaller units are written even when zero, so two hours read 2h0m0s, and trailing zeros of a
// fraction are dropped.
TEST(DurationTest, FormatMatchesGo) {
  struct Case {
    int64_t ns;
    const char* want;
  };
  // The smallest int64_t has no positive counterpart, so its row, ending in 808 where the largest
  // ends in 807, fails if the formatter simply negates its input.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {10, "10ns"},
      {1100, "1.1\xc2\xb5s"},
      {1500, "1.5\xc2\xb5s"},
      {2200 * kMicrosecond, "2.2ms"},
      {500 * kMillisecond, "500ms"},
      {1500 * kMillisecond, "1.5s"},
      {4 * kMinute + 5 * kSecond, "4m5s"},
      {4 * kMinute + 5001 * kMillisecond, "4m5.001s"},
      {90500 * kMillisecond, "1m30.5s"},
      {2 * kHour, "2h0m0s"},
      {kHour + 30 * kSecond, "1h0m30s"},
      {8 * kMinute + 1, "8m0.000000001s"},
      {-1500 * kMillisecond, "-1.5s"},
      {-1, "-1ns"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.ns), c.want);
  }
}

// Units may come in any order, and both the micro sign and the Greek mu are read, though
// FormatDuration writes only the former. A bare zero is the one number that needs no unit.
TEST(DurationTest, ParseMatchesGo) {
  struct Case {
    const char* in;
    int64_t want;
  };
  // Three rows guard the arithmetic. 9007199254740993 is 2^53 + 1, which a double cannot hold, so
  // whole parts must stay integers. 0.3333333333333333333h lies a hair under 20 minutes and must
  // still give exactly 20. The fractions with 21 digits would overflow int64_t if read as whole
  // numbers, so surplus digits have to be dropped without an error.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5 * kSecond},
      {"+5s", 5 * kSecond},
      {"-5s", -5 * kSecond},
      {"5.0s", 5 * kSecond},
      {"5.6s", 5600 * kMillisecond},
      {"5.s", 5 * kSecond},
      {".5s", 500 * kMillisecond},
      {".5h", 30 * kMinute},
      {"5.h", 5 * kHour},
      {"1.004s", 1004 * kMillisecond},
      {"100.00100s", 100 * kSecond + kMillisecond},
      {"10ns", 10},
      {"11us", 11 * kMicrosecond},
      {"12\xc2\xb5s", 12 * kMicrosecond},  // U+00B5
      {"12\xce\xbcs", 12 * kMicrosecond},  // U+03BC
      {"13ms", 13 * kMillisecond},
      {"15m", 15 * kMinute},
      {"16h", 16 * kHour},
      {"3h30m", 3 * kHour + 30 * kMinute},
      {"10.5s4m", 4 * kMinute + 10500 * kMillisecond},
      {"-2m3.4s", -(2 * kMinute + 3400 * kMillisecond)},
      {"1h2m3s4ms5us6ns", kHour + 2 * kMinute + 3 * kSecond + 4 * kMillisecond + 5000 + 6},
      {"0.3333333333333333333h", 20 * kMinute},
      {"9007199254740993ns", (int64_t{1} << 53) + 1},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"9223372036854775.807us", std::numeric_limits<int64_t>::max()},
      {"9223372036s854ms775us807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"-2562047h47m16.854775808s", std::numeric_limits<int64_t>::min()},
      {"0.100000000000000000000h", 6 * kMinute},
      {"0.830103483285477580700h", 49 * kMinute + 48 * kSecond + 372539827},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, c.want);
  }
}

// Three messages exist: a missing unit, an unknown unit, which is quoted along with the whole
// text, and invalid for the rest, overflow included.
TEST(DurationTest, ParseErrorsMatchGo) {
  // In "1 s" the blank belongs to the unit, which is why the message quotes " s". In the overflow
  // sum each term fits by itself, but together they make 9223372036854775808, one above the
  // maximum. Non-ASCII bytes appear as \x escapes, as in QuoteTimeText.
  const StringCase cases[] = {
      {"empty", "", R"(time: invalid duration "")"},
      {"no unit", "3", R"(time: missing unit in duration "3")"},
      {"sign only", "-", R"(time: invalid duration "-")"},
      {"unit only", "s", R"(time: invalid duration "s")"},
      {"dot", ".", R"(time: invalid duration ".")"},
      {"dot unit", "+.s", R"(time: invalid duration "+.s")"},
      {"days", "1d", R"(time: unknown unit "d" in duration "1d")"},
      {"space", "1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"bad bytes", "\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"bad bytes inside",
       "hello \xff"
       "ff world",
       R"(time: invalid duration "hello \xffff world")"},
      {"replacement char", "\xef\xbf\xbd", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"non-ascii unit", "1\xc3\xa9", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
      {"overflow", "9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"overflow fraction", "9223372036854775.808us",
       R"(time: invalid duration "9223372036854775.808us")"},
      {"overflow sum", "9223372036854ms775us808ns",
       R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"negative overflow", "-9223372036854775809ns",
       R"(time: invalid duration "-9223372036854775809ns")"},
      {"huge digits", "99999999999999999999h", R"(time: invalid duration "99999999999999999999h")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.want);
  }
}

// Formatting must lose nothing down to the nanosecond: 61 * kSecond + 1 has to come back with its
// final 1, and the smallest int64_t has to survive although its magnitude does not fit the
// positive range.
TEST(DurationTest, RoundTripsThroughText) {
  const int64_t values[] = {1,
                            999,
                            1500,
                            999999999,
                            kSecond,
                            61 * kSecond + 1,
                            25 * kHour,
                            -3 * kHour - 1,
                            std::numeric_limits<int64_t>::max(),
                            std::numeric_limits<int64_t>::min()};
  for (int64_t v : values) {
    SCOPED_TRACE(v);
    auto r = ParseDuration(FormatDuration(v));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, v);
  }
}

// A value that is a whole number of days, hours or minutes is written in the largest such unit,
// otherwise in Go's form.
TEST(SettingDurationTest, Format) {
  struct Case {
    int64_t ns;
    const char* want;
  };
  // 1500 minutes divide into 25h, but 1501 do not and stay 1501m. 36 hours is no whole number of
  // days, so it reads 36h and not 1d12h, while 90 seconds falls through to 1m30s.
  const Case cases[] = {
      {0, "0"},
      {14 * kDay, "14d"},
      {90 * kDay, "90d"},
      {36 * kHour, "36h"},
      {2 * kHour, "2h"},
      {90 * kMinute, "90m"},
      {1500 * kMinute, "25h"},
      {1501 * kMinute, "1501m"},
      {90 * kSecond, "1m30s"},
      {45 * kSecond, "45s"},
      {kHour + 30 * kSecond, "1h0m30s"},
      {90500 * kMillisecond, "1m30.5s"},
      {500 * kMillisecond, "500ms"},
      {-kDay, "-1d"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatSettingDuration(c.ns), c.want);
  }
}

// A day count may lead, with a fraction if wanted, and a Go duration may follow it: 1.5d and 1d12h
// both give 36 hours. Blank text means zero, and Unicode spaces around the text are ignored.
TEST(SettingDurationTest, Parse) {
  struct Case {
    const char* in;
    int64_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"  \t", 0},
      {"0", 0},
      {" 0 ", 0},
      {"14d", 14 * kDay},
      {"1.5d", 36 * kHour},
      {"1d12h", 36 * kHour},
      {".5d", 12 * kHour},
      {"0d", 0},
      {"36500d", 36500 * kDay},
      {"36h", 36 * kHour},
      {"1h30m", 90 * kMinute},
      {"90s", 90 * kSecond},
      {"120m", 2 * kHour},
      {"1d0", kDay},
      {"\xe3\x80\x80"
       "7d\xc2\xa0",
       7 * kDay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseSettingDuration(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, c.want);
  }
  // Only the value survives, not the spelling: 1.5d comes back as 36h and 120m as 2h.
  EXPECT_EQ(FormatSettingDuration(*ParseSettingDuration("1.5d")), "36h");
  EXPECT_EQ(FormatSettingDuration(*ParseSettingDuration("120m")), "2h");
}

// Go's notation allows a minus, but a setting does not, so -1h is refused here although
// ParseDuration reads negative values.
TEST(SettingDurationTest, Refusals) {
  // A bad day count gives the short message, other bad texts add the hint with examples. Quoting
  // uses the trimmed text, and after a valid day count only the rest, so 1dxyz reports "xyz". In
  // the last row both parts are acceptable alone, but 876000h + 2562047h exceeds what int64_t
  // nanoseconds can hold.
  const StringCase cases[] = {
      {"above max days", "36501d", R"(invalid duration "36501d")"},
      {"trimmed text quoted", " 36501d ", R"(invalid duration "36501d")"},
      {"negative days", "-1d", R"(invalid duration "-1d")"},
      {"bad day count", "xd", R"(invalid duration "xd")"},
      {"hex days", "0x10d", R"(invalid duration "0x10d")"},
      {"infinite days", "infd", R"(invalid duration "infd")"},
      {"NaN days", "NaNd", R"(invalid duration "NaNd")"},
      {"overflowing days", "1e400d", R"(invalid duration "1e400d")"},
      {"seconds without unit", "3600", R"(invalid duration "3600" (use e.g. "14d", "36h"))"},
      {"negative", "-1h", R"(invalid duration "-1h" (use e.g. "14d", "36h"))"},
      {"d alone", "d", R"(invalid duration "d" (use e.g. "14d", "36h"))"},
      {"rest after days", "1dxyz", R"(invalid duration "xyz" (use e.g. "14d", "36h"))"},
      {"upper-case day", "7D", R"(invalid duration "7D" (use e.g. "14d", "36h"))"},
      {"go overflow", "9999999999h", R"(invalid duration "9999999999h" (use e.g. "14d", "36h"))"},
      {"control in text", "1\nh", "invalid duration \"1\\nh\" (use e.g. \"14d\", \"36h\")"},
      {"days plus rest overflow", "36500d2562047h", "duration out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseSettingDuration(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.want);
    EXPECT_EQ(r.error().code, Code::kInvalid);
  }
}

// Converting a double outside the range of int64_t is undefined behaviour in C++, so the bounds
// have to be settled before the cast.
TEST(SettingDurationTest, FromSeconds) {
  EXPECT_EQ(*SettingDurationFromSeconds(3600), kHour);
  EXPECT_EQ(FormatSettingDuration(*SettingDurationFromSeconds(3600)), "1h");
  EXPECT_EQ(FormatSettingDuration(*SettingDurationFromSeconds(90)), "1m30s");
  EXPECT_EQ(*SettingDurationFromSeconds(1.5e-9), 1);  // below a nanosecond dropped
  EXPECT_EQ(*SettingDurationFromSeconds(0), 0);
  // The largest accepted input lands exactly on the int64_t maximum and does not wrap.
  EXPECT_EQ(*SettingDurationFromSeconds(kMaxSettingSeconds), std::numeric_limits<int64_t>::max());
  // The first bad values sit just outside the range: -1e-9 is one nanosecond below zero, and
  // 9223372036.85478 slightly above the maximum of 9223372036.854775807 seconds. NaN compares
  // false with every number, so a plain test for too small or too large would let it through.
  for (double bad : {-1.0, -1e-9, 9223372036.85478, 1e300, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bad);
    auto r = SettingDurationFromSeconds(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "duration out of range");
  }
}

}  // namespace
}  // namespace zuvo::text

namespace zuvo::text {
namespace {

// Random texts over the bytes these grammars care about, plus broken UTF-8.
std::vector<std::string> sweepInputs() {
  // Whole tokens sit beside fragments, so random joins give both valid and nearly valid texts. The
  // list also has lone and truncated UTF-8 bytes, and two runes, U+0130 and the Kelvin sign, whose
  // lower case is shorter in bytes.
  static const std::string_view kPieces[] = {"0",        "1",
                                             "9",        "5",
                                             ".",        ",",
                                             "+",        "-",
                                             "_",        "e",
                                             "E",        "p",
                                             "x",        "0x",
                                             "d",        "h",
                                             "m",        "s",
                                             "ms",       "us",
                                             "ns",       "\xc2\xb5",
                                             "\xce\xbc", "inf",
                                             "nan",      " ",
                                             "\t",       "\xc2\xa0",
                                             "\xff",     "\x80",
                                             "\xe2\x82", "\xef\xbf\xbd",
                                             "\xc4\xb0", "\xe2\x84\xaa",
                                             "\"",       "\\",
                                             "\n",       "\x7f",
                                             "\x00",     "99999999999",
                                             "36500"};
  // The fixed seed makes a failing text turn up again on the next run. Changing the length of a
  // list below changes the texts drawn, since each index is taken modulo that length.
  std::mt19937 rng(20260101);
  std::vector<std::string> out;
  for (int i = 0; i < 4000; i++) {
    std::string s;
    // Zero to seven pieces, so empty texts are among the inputs.
    int n = static_cast<int>(rng() % 8);
    for (int j = 0; j < n; j++) s += kPieces[rng() % std::size(kPieces)];
    out.push_back(std::move(s));
  }
  // Duration-shaped texts, some of them corrupted by one random piece.
  static const std::string_view kSigns[] = {"", "", "+", "-", " "};
  // Several numbers sit on a limit: 36500 is the largest day count allowed and 36501 the first
  // refused, 2562047 is the most whole hours that fit, and 9223372036854775807 fits only as
  // nanoseconds.
  static const std::string_view kNumbers[] = {
      "0",     "1",  "90", "36500",       "2562047",
      "1.5",   ".5", "5.", "0.000000001", "9223372036854775807",
      "36501", "1e1"};
  // The empty unit leaves a number bare or glues it to the next one: 1 and 90s join into 190s.
  static const std::string_view kUnits[] = {"ns", "us", "\xc2\xb5s", "ms", "s", "m", "h", "d", ""};
  for (int i = 0; i < 4000; i++) {
    std::string s(kSigns[rng() % std::size(kSigns)]);
    int n = 1 + static_cast<int>(rng() % 3);
    for (int j = 0; j < n; j++) {
      s += kNumbers[rng() % std::size(kNumbers)];
      s += kUnits[rng() % std::size(kUnits)];
    }
    // About a quarter of the texts get a foreign piece. The + 1 makes the end of the text a
    // possible position too.
    if (rng() % 4 == 0) s.insert(rng() % (s.size() + 1), kPieces[rng() % std::size(kPieces)]);
    out.push_back(std::move(s));
  }
  return out;
}

// Runs every parser and mapper on arbitrary bytes and asserts what must hold whatever the input.
// Parsing may fail freely; only a success is checked further.
TEST(TextSweepTest, ArbitraryInputKeepsInvariants) {
  // These count successful parses. If every text were refused, the round-trip checks would never
  // run and the test would still pass, so both counts are checked at the end.
  int durations = 0, settings = 0;
  for (const std::string& s : sweepInputs()) {
    SCOPED_TRACE(Quote(s));
    std::string q = Quote(s);
    // Holds even when s is broken UTF-8, because bad bytes are written as ASCII escapes.
    ASSERT_TRUE(ValidUTF8(q));
    // An escaped newline keeps a quoted text on one line, which the error messages built from it
    // rely on.
    ASSERT_EQ(q.find('\n'), std::string::npos);
    ASSERT_TRUE(ValidUTF8(ReplaceInvalidUTF8(s)));
    // Works because RuneCount counts each bad byte as one rune and the replacement writes one
    // U+FFFD per bad byte: the two bytes \xe2\x82 count as 2 before and after.
    ASSERT_EQ(RuneCount(ReplaceInvalidUTF8(s)), RuneCount(s));
    ASSERT_TRUE(ValidUTF8(ToLower(s)));
    ASSERT_TRUE(ValidUTF8(ToUpper(s)));
    // Must hold for invalid bytes as well, which compare as U+FFFD.
    ASSERT_TRUE(EqualFold(s, s));
    std::string_view trimmed = TrimSpace(s);
    // Trimming a second time must find nothing left to remove.
    ASSERT_EQ(TrimSpace(trimmed), trimmed);

    if (auto d = ParseDuration(s)) {
      durations++;
      // Compares values, not texts, since a duration such as 90s is written back as 1m30s.
      auto again = ParseDuration(FormatDuration(*d));
      ASSERT_TRUE(again.has_value()) << FormatDuration(*d);
      ASSERT_EQ(*again, *d);
    }
    if (auto d = ParseSettingDuration(s)) {
      settings++;
      // Negative settings are refused, so zero is the lowest value a success may give.
      ASSERT_GE(*d, 0);
      auto again = ParseSettingDuration(FormatSettingDuration(*d));
      ASSERT_TRUE(again.has_value()) << FormatSettingDuration(*d);
      ASSERT_EQ(*again, *d);
    }
    if (auto f = ParseFloat(s)) {
      // With default options inf and nan are syntax errors and overflow is a range error, so a
      // success is always finite.
      ASSERT_TRUE(std::isfinite(*f));
    }
    (void)ParseFloat(s, {.allow_hex = true, .allow_non_finite = true});
    (void)ParseInt(s);
  }
  // The sweep must reach the success paths too.
  EXPECT_GT(durations, 50);
  EXPECT_GT(settings, 50);
}

}  // namespace
}  // namespace zuvo::text
