/*
 * Checks how JSON text is written: string escaping, number formatting, the streaming Writer,
 * re-encoding of parsed values and the compacting functions. Tables of fixed cases pin exact
 * output bytes, while seeded pseudo-random loops compare the writer with expected text built
 * independently, either from pieces of known encoding or by a slow byte-by-byte encoder. Where
 * parsed input is needed, Parse makes a Document whose nodes go to Write or Writer::Write. The
 * tests share no mutable state, and the fixed seeds make a failing round come up again on the next
 * run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace zuvo::json {
namespace {

// Starts from an empty string, so the result is exactly what AppendQuoted added, including both
// quotes. Appending after existing text is covered by the piece test below.
std::string quoted(std::string_view s, bool html) {
  std::string out;
  AppendQuoted(&out, s, html);
  return out;
}

TEST(JsonWriteTest, StringEscapingAsGo) {
  struct Case {
    const char* name;
    std::string in;
    std::string html;   // escape_html on (Marshal)
    std::string plain;  // SetEscapeHTML(false)
  };
  const std::vector<Case> cases = {
      {"html characters", "<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")",
       R"("<a href='x'>&</a>")"},
      {"short escapes", "\"\\\n\r\t\b\f", R"("\"\\\n\r\t\b\f")", R"("\"\\\n\r\t\b\f")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")",
       R"("\u0000\u0001\u001f")"},
      {"DEL and slash raw", "\x7F/", "\"\x7F/\"", "\"\x7F/\""},
      {"line separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")", R"("a\u2028b\u2029")"},
      {"invalid bytes", "a\xFF\xC3(\xED\xA0\x80", R"("a\ufffd\ufffd(\ufffd\ufffd\ufffd")",
       R"("a\ufffd\ufffd(\ufffd\ufffd\ufffd")"},
      {"unicode raw", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\"",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
      {"long run with one escape", std::string(40, 'a') + "<" + std::string(40, 'b'),
       "\"" + std::string(40, 'a') + "\\u003c" + std::string(40, 'b') + "\"",
       "\"" + std::string(40, 'a') + "<" + std::string(40, 'b') + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quoted(c.in, true), c.html);
    EXPECT_EQ(quoted(c.in, false), c.plain);
  }
}

// Strings assembled from pieces of known encoding, so every escape lands at every offset of
// the writer's 16-byte chunks and strings of all lengths grow the output.
TEST(JsonWriteTest, EscapingPiecesAtAnyPosition) {
  // Expected output is built by joining the pieces' own expected forms. That holds only while no
  // two neighbouring pieces can merge into a new UTF-8 sequence, so a new piece must not end in an
  // unfinished sequence or begin with a continuation byte.
  struct Piece {
    std::string in, html, plain;
  };
  // The last piece is 36 bytes, longer than two 16-byte chunks, so it gives the bulk copy a clean
  // run and also shifts what follows by 4 within a chunk.
  const std::vector<Piece> pieces = {
      {"a", "a", "a"},
      {"\n", "\\n", "\\n"},
      {"\"", "\\\"", "\\\""},
      {"<", "\\u003c", "<"},
      {"&", "\\u0026", "&"},
      {"\x01", "\\u0001", "\\u0001"},
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"\xFF", "\\ufffd", "\\ufffd"},
      {"\xE2\x80\xA8", "\\u2028", "\\u2028"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"0123456789abcdefghijklmnopqrstuvwxyz", "0123456789abcdefghijklmnopqrstuvwxyz",
       "0123456789abcdefghijklmnopqrstuvwxyz"},
  };
  // Xorshift state. It must not be zero, since the shifts and xors below would then yield zero for
  // good.
  uint64_t x = 88172645463325252u;
  for (int round = 0; round < 3000; ++round) {
    // Both expectations begin with the text already in the output plus the opening quote, so
    // overwriting instead of appending would show.
    std::string in, html = "prefix\"", plain = "prefix\"";
    // Piece counts run from 0 to 130 and repeat, so the empty string is tested too and each count
    // comes up at least 22 times in 3000 rounds.
    size_t n = static_cast<size_t>(round % 131);
    for (size_t i = 0; i < n; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      const Piece& piece = pieces[x % pieces.size()];
      in += piece.in;
      html += piece.html;
      plain += piece.plain;
    }
    html += "\"";
    plain += "\"";
    SCOPED_TRACE(in);
    std::string out = "prefix";
    AppendQuoted(&out, in, true);
    // ASSERT ends the test at the first mismatch, which keeps one defect from printing thousands
    // of long strings.
    ASSERT_EQ(out, html);
    out = "prefix";
    AppendQuoted(&out, in, false);
    ASSERT_EQ(out, plain);
  }
}

// Byte by byte, as Go's encoder escapes: the reference the writer's bulk paths must match.
std::string referenceQuoted(std::string_view s, bool html) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Writes four hex digits from the highest nibble down: for 0x2028 the shifts 12, 8, 4 and 0 pick
  // 2, 0, 2 and 8. Code points above 0xFFFF would lose their top bits, but the callers pass only
  // ASCII, 0xFFFD and the two line separators.
  auto u = [](std::string* o, unsigned c) {
    *o += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) o->push_back(kHex[(c >> shift) & 0xF]);
  };
  // The bounds test comes first, so a sequence cut off by the end of the input counts as invalid
  // and nothing past it is read.
  auto cont = [&](size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  std::string o = "\"";
  for (size_t i = 0; i < s.size();) {
    // Where plain char is signed, bytes from 0x80 up would be negative and pass for ASCII without
    // this cast.
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      if (c == '"' || c == '\\') {
        o.push_back('\\');
        o.push_back(static_cast<char>(c));
      } else if (c == '\n') {
        o += "\\n";
      } else if (c == '\r') {
        o += "\\r";
      } else if (c == '\t') {
        o += "\\t";
      } else if (c == '\b') {
        o += "\\b";
      } else if (c == '\f') {
        o += "\\f";
      } else if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
        u(&o, c);
      } else {
        o.push_back(static_cast<char>(c));
      }
      continue;
    }
    // Stays 0 until a whole sequence has been accepted, so each failed check below ends in the
    // same replacement branch.
    size_t n = 0;
    unsigned cp = 0;
    // Lead bytes 0xC0 and 0xC1 are left out because they could only encode ASCII in an overlong
    // form. For C3 A9 the sum is 0x03 << 6 | 0x29, which is 0xE9.
    if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
      n = 2;
      cp = (c & 0x1Fu) << 6 | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
    } else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
      cp = (c & 0x0Fu) << 12 | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6 |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      // Refuses overlong forms and surrogates: ED A0 80 decodes to 0xD800, so n stays 0.
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) n = 3;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      cp = (c & 0x07u) << 18 | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12 |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6 |
           (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
      // The lead byte 0xF4 alone does not bound the value: F4 90 80 80 decodes to 0x110000, one
      // past the last code point.
      if (cp >= 0x10000 && cp <= 0x10FFFF) n = 4;
    }
    if (n == 0) {
      u(&o, 0xFFFD);
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      // The two line separators are escaped whatever html says, unlike the three HTML characters
      // above.
      u(&o, cp);
      i += n;
    } else {
      o.append(s.substr(i, n));
      i += n;
    }
  }
  o.push_back('"');
  return o;
}

// Random bytes weighted towards the ones that need care, at random lengths, through both the
// free function and the streaming writer's keys and strings, in both escaping modes.
TEST(JsonWriteTest, EscapingMatchesByteByByteReference) {
  // The length 14 keeps the NUL in the middle of the first literal. The second part mixes valid
  // sequences with a surrogate, a value over the range, overlong leads and stray bytes; since
  // bytes are drawn one at a time, they mostly end up as broken fragments.
  const std::string specials = std::string("\"\\\n\r\t\b\f<>&\x00\x01\x1f\x7f", 14) +
                               "\xC3\xA9\xE2\x80\xA8\xE2\x80\xA9\xED\xA0\x80\xF0\x9F\x98\x80"
                               "\xF4\x90\x80\x80\xE0\x80\xC0\xFF\x80\xBF";
  uint64_t x = 0x9E3779B97F4A7C15u;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int round = 0; round < 4000; ++round) {
    // Every tenth round may reach 4999 bytes to make the output grow several times; the others
    // stay below 80, where the ends of chunks matter most.
    size_t n = next() % (round % 10 == 0 ? 5000 : 80);
    std::string in;
    for (size_t i = 0; i < n; ++i) {
      uint64_t r = next();
      // The low two bits choose the class and the bits from 8 up choose the byte, so the two
      // choices do not share bits. A quarter are specials, a quarter arbitrary bytes and half
      // lowercase letters, which form the plain runs between escapes.
      switch (r % 4) {
        case 0:
          in.push_back(specials[(r >> 8) % specials.size()]);
          break;
        case 1:
          in.push_back(static_cast<char>(r >> 8));
          break;
        default:
          in.push_back(static_cast<char>('a' + (r >> 8) % 26));
      }
    }
    // PrintToString makes control and invalid bytes readable in the failure message.
    SCOPED_TRACE(testing::PrintToString(in));
    for (bool html : {true, false}) {
      const std::string want = referenceQuoted(in, html);
      ASSERT_EQ(quoted(in, html), want) << "html " << html;
      std::string out;
      Writer w(&out, {.escape_html = html});
      w.BeginObject();
      // The same text serves as key and value, so both must equal the reference on either side of
      // the colon.
      w.Key(in);
      w.String(in);
      w.EndObject();
      ASSERT_EQ(out, "{" + want + ":" + want + "}") << "html " << html;
    }
  }
}

TEST(JsonWriteTest, DoublesAsGoWritesFloat64) {
  struct Case {
    double d;
    const char* want;
  };
  // The form changes at 1e-6 and 1e21: 0.000001 and 1e20 are written out, 1e-7 and 1e21 take an
  // exponent. Digits are the shortest that read back, padded with zeros where needed, so
  // 12345678901234567890 becomes 17 significant digits and three zeros. Negative zero keeps its
  // sign.
  const std::vector<Case> cases = {
      {0.3, "0.3"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {123456789.0, "123456789"},
      {-0.0, "-0"},
      {0.0, "0"},
      {5e-324, "5e-324"},
      {0.000001, "0.000001"},
      {0.00001, "0.00001"},
      {1e20, "100000000000000000000"},
      {2.5e21, "2.5e+21"},
      {1.5e-10, "1.5e-10"},
      {1e100, "1e+100"},
      {-1e-7, "-1e-7"},
      {100000.0, "100000"},
      {1.5, "1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {12345678901234567890.0, "12345678901234567000"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    ASSERT_TRUE(AppendDouble(&out, c.d));
    EXPECT_EQ(out, c.want);
  }
  // JSON has no spelling for NaN or the infinities, so AppendDouble must report false and leave
  // the output untouched.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    std::string out;
    EXPECT_FALSE(AppendDouble(&out, bad));
    EXPECT_EQ(out, "");
    Writer w(&out);
    w.BeginArray();
    w.Double(bad);
    w.EndArray();
    // Checked after EndArray, so closing the container must not clear the error that Double set.
    ASSERT_FALSE(w.ok());
    // rfind with position 0 is a prefix test; the rest of the message is left open.
    EXPECT_EQ(w.status().error().message.rfind("json: unsupported value: ", 0), 0u);
  }
}

// Every finite double reads back exactly and takes the form its magnitude asks for.
TEST(JsonWriteTest, DoublesRoundTripInTheirForm) {
  uint64_t x = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    double d;
    // Reading the random bits as a double reaches both signs and the whole exponent range,
    // subnormals included.
    std::memcpy(&d, &x, sizeof d);
    // Random bit patterns are mostly huge or tiny, so odd steps use an integer below 1e8 divided
    // by a power of ten from 0 to 29, which brings in the plain decimal form and values around
    // 1e-6.
    if (i % 2) d = static_cast<double>(x % 100000000) / std::pow(10.0, static_cast<int>(x % 30));
    // A pattern with all exponent bits set is NaN or infinite, which the previous test covers.
    if (!std::isfinite(d)) continue;
    std::string out;
    ASSERT_TRUE(AppendDouble(&out, d));
    SCOPED_TRACE(out);
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), d);
    double a = std::fabs(d);
    // Zero is below 1e-6 but is written as 0, so it has to be excluded by hand.
    bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
    EXPECT_EQ(out.find('e') != std::string::npos, exp);
    // A negative exponent carries no padding zero: 1e-7, not 1e-07.
    EXPECT_EQ(out.find("e-0"), std::string::npos);
    // Shortest: no trailing zero after a decimal point.
    if (!exp && out.find('.') != std::string::npos) {
      EXPECT_NE(out.back(), '0');
    }
  }
}

TEST(JsonWriteTest, StreamingWriterCompactAndIndented) {
  // Runs one call sequence under different options, so the two expected texts below differ only in
  // layout and HTML escaping.
  auto build = [](WriteOptions o) {
    std::string out;
    Writer w(&out, o);
    w.BeginObject();
    w.Key("a");
    w.Int(-3);
    w.Key("b");
    w.BeginArray();
    w.EndArray();
    w.Key("c");
    w.BeginObject();
    w.EndObject();
    w.Key("d");
    w.BeginArray();
    w.Uint(18446744073709551615u);
    w.BeginObject();
    w.Key("<e>");
    w.Null();
    w.EndObject();
    w.Bool(true);
    // Number takes ready text, so the trailing zero of 1.50 must survive, which Double would not
    // give.
    w.Number("1.50");
    // Raw text is laid out afresh under the writer's own options: its spaces go, and its "<" is
    // escaped or kept as the options say.
    w.Raw(" { \"r\" : [ 1 , \"<\" ] } ");
    w.EndArray();
    w.EndObject();
    EXPECT_TRUE(w.ok());
    return out;
  };
  EXPECT_EQ(build({}),
            R"({"a":-3,"b":[],"c":{},"d":[18446744073709551615,{"\u003ce\u003e":null},true,)"
            R"(1.50,{"r":[1,"\u003c"]}]})");
  // Go's MarshalIndent(v, "", "  "), raw values re-indented too.
  EXPECT_EQ(build({.escape_html = false, .indent = 2}),
            "{\n"
            "  \"a\": -3,\n"
            "  \"b\": [],\n"
            "  \"c\": {},\n"
            "  \"d\": [\n"
            "    18446744073709551615,\n"
            "    {\n"
            "      \"<e>\": null\n"
            "    },\n"
            "    true,\n"
            "    1.50,\n"
            "    {\n"
            "      \"r\": [\n"
            "        1,\n"
            "        \"<\"\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(JsonWriteTest, ParsedValuesInsideAStreamedAnswer) {
  auto doc = Parse(R"({"id":"msg_1","usage":{"input_tokens":12,"output_tokens":3}})");
  ASSERT_TRUE(doc);
  std::string out;
  Writer w(&out, {.indent = 2});
  w.BeginObject();
  w.Key("usage");
  // The parsed object is written at the writer's current depth, so its members are indented by
  // four spaces, not two.
  w.Write(doc->Root()["usage"]);
  w.Key("missing");
  // Looking up an absent member gives a value that is written as null and leaves the writer ok.
  w.Write(doc->Root()["nope"]);
  w.EndObject();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(out,
            "{\n  \"usage\": {\n    \"input_tokens\": 12,\n    \"output_tokens\": 3\n  },\n"
            "  \"missing\": null\n}");
}

TEST(JsonWriteTest, WriterFailuresStick) {
  std::string out;
  Writer w(&out);
  w.BeginArray();
  // A leading zero is not a JSON number. The valid Int and EndArray that follow must not bring the
  // writer back to ok.
  w.Number("01");
  w.Int(1);
  w.EndArray();
  EXPECT_FALSE(w.ok());
  std::string raw;
  Writer r(&raw);
  r.Raw("{\"a\":}");
  EXPECT_FALSE(r.ok());
  // A new writer on the same string starts without r's error, so its failure comes from the second
  // value in its own text.
  Writer r2(&raw);
  r2.Raw("1 2");
  EXPECT_FALSE(r2.ok());
}

TEST(JsonWriteTest, ParsedValuesAreReencoded) {
  struct Case {
    const char* name;
    std::string in;
    WriteOptions options;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"escapes resolved",
       R"(["\u00e9\/\u0041", "\ud800"])",
       {},
       "[\"\xC3\xA9/A\",\"\xEF\xBF\xBD\"]"},
      {"html escaped", R"({"k<":"<&>"})", {}, R"({"k\u003c":"\u003c\u0026\u003e"})"},
      {"html kept", R"({"k<":"<&>"})", {.escape_html = false}, R"({"k<":"<&>"})"},
      {"invalid utf8 written as the decoded U+FFFD", "[\"\xFF\"]", {}, "[\"\xEF\xBF\xBD\"]"},
      {"white space dropped", " { \"a\" : [ 1 , 2 ] } ", {}, R"({"a":[1,2]})"},
      {"sorted map, last duplicate once",
       R"({"b":1,"a":{"y":1,"x":2},"b":3,"B":4})",
       {.sort_keys = true},
       R"({"B":4,"a":{"x":2,"y":1},"b":3})"},
      {"sorted by bytes",
       R"({"\u00e9":1,"z":2,"Z":3,"":4})",
       {.sort_keys = true},
       "{\"\":4,\"Z\":3,\"z\":2,\"\xC3\xA9\":1}"},
      {"float numbers",
       R"([1.50, 1e3, 12345678901234567890, -0, 0.0000001])",
       {.float_numbers = true},
       R"([1.5,1000,12345678901234567000,-0,1e-7])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Parse(c.in);
    ASSERT_TRUE(doc) << doc.error().message;
    auto out = Write(doc->Root(), c.options);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, c.want);
  }
  // Parsing succeeds because numbers are kept as text; float_numbers makes Write convert, and
  // 1e400 does not fit a double.
  auto huge = Parse("[1e400]");
  ASSERT_TRUE(huge);
  EXPECT_FALSE(Write(huge->Root(), {.float_numbers = true}));
}

TEST(JsonWriteTest, CompactKeepsEscapesAsTheyStood) {
  struct Case {
    const char* name;
    std::string in;
    std::string plain;
    std::string html;
  };
  const std::vector<Case> cases = {
      {"escapes kept", " { \"a\" : \"\\u00e9\\/\\n<\" , \"b\" : [ 1.50 , true , null ] } ",
       R"({"a":"\u00e9\/\n<","b":[1.50,true,null]})",
       R"({"a":"\u00e9\/\n\u003c","b":[1.50,true,null]})"},
      {"line separators only escaped with html", "[\"\xE2\x80\xA8\"]", "[\"\xE2\x80\xA8\"]",
       R"(["\u2028"])"},
      {"invalid utf8 copied", "[\"\xFF\"]", "[\"\xFF\"]", "[\"\xFF\"]"},
      {"html in keys", R"({"<":"&"})", R"({"<":"&"})", R"({"\u003c":"\u0026"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = Compact(c.in, false);
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(*plain, c.plain);
    auto html = Compact(c.in, true);
    ASSERT_TRUE(html);
    EXPECT_EQ(*html, c.html);
  }
  // Empty text, a trailing comma and a second top-level value are each refused.
  EXPECT_FALSE(Compact("", false));
  EXPECT_FALSE(Compact("[1,]", false));
  EXPECT_FALSE(Compact("{} {}", true));
}

TEST(JsonWriteTest, CompactValidMatchesCompact) {
  const std::string long_text(40, 'x');
  // The cases aim at telling the end of a string from an escaped quote, since spaces go outside
  // strings and stay inside. In "\\" the second backslash is itself escaped, so the next quote
  // closes the string. With fifteen q's the closing quote sits 16 bytes after the opening one.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"already compact", R"({"a":[1,2,{"b":null}],"c":"d e"})"},
      {"indented", "{\n  \"a\": [\n    1,\n    2\n  ],\r\n\t\"b\" : { }\n}"},
      {"spaces inside strings kept", R"([ "a b" , " " , "  x  " ])"},
      {"escaped quotes and backslashes", R"([ "\"" , "\\" , "\\\"" , "a\\" , "\u0022 " ])"},
      {"long strings with escapes at every offset",
       "[ \"" + long_text + "\\\"" + long_text + "\" , \"" + long_text + "\\\\\" , 1 ]"},
      {"quote right after a 16-byte block", "[\"" + std::string(15, 'q') + "\" ,0]"},
      {"scalars", " 1.50 "},
      {"string only", R"("  ")"},
      {"invalid utf8 and separators copied", "[ \"\xFF\xE2\x80\xA8\" ]"},
  };
  for (const auto& [name, in] : cases) {
    SCOPED_TRACE(name);
    // Compact checks the syntax as it goes, so it both proves the case valid for
    // AppendCompactValid and supplies the expected text.
    auto want = Compact(in, false);
    ASSERT_TRUE(want) << want.error().message;
    std::string got = "prefix:";
    AppendCompactValid(&got, in);
    EXPECT_EQ(got, "prefix:" + *want);
  }
}

// Parse then write keeps the meaning of every document (nlohmann as the reader of both).
TEST(JsonWriteTest, RoundTripKeepsMeaning) {
  const std::vector<std::string> docs = {
      R"({"model":"claude","max_tokens":1024,"messages":[{"role":"user","content":[{"type":"text",)"
      R"("text":"hi\n\"there\" \u00e9 \ud83d\ude00"}]}],"tools":[{"name":"t",)"
      R"("input_schema":{"type":"object","properties":{"a":{"type":["string","null"]}}}}],)"
      R"("stream":true,"x":null,"n":-1.25e-3})",
      R"([[],{},[[]],{"":""},"",0,-0.5,true,false,null])",
  };
  for (const std::string& d : docs) {
    SCOPED_TRACE(d);
    auto doc = Parse(d);
    ASSERT_TRUE(doc);
    for (WriteOptions o : {WriteOptions{}, WriteOptions{.escape_html = false, .indent = 2}}) {
      auto out = Write(doc->Root(), o);
      ASSERT_TRUE(out);
      // Comparing parsed values ignores spacing, member order and number spelling, so just the
      // meaning has to match.
      EXPECT_EQ(nlohmann::json::parse(*out), nlohmann::json::parse(d));
    }
  }
  // Same layout as another indenting writer where the two agree (no number text, sorted keys).
  auto doc = Parse(docs[1]);
  ASSERT_TRUE(doc);
  // This document has no object with more than one key, so nlohmann's key sorting cannot change
  // the order.
  EXPECT_EQ(*Write(doc->Root(), {.escape_html = false, .indent = 2}),
            nlohmann::json::parse(docs[1]).dump(2));
}

}  // namespace
}  // namespace zuvo::json
