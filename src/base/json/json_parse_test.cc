/*
 * Exercises the JSON parser, the writer and the readers that give back an object's raw members.
 * Small tables pin exact results, while seeded random loops build thousands of strings and compare
 * one reader with another or with a decoding known in advance. Parse is the main yardstick: its
 * values are written back out, and the verdicts of Valid and ObjectMembers are held against it.
 * Many checks compare addresses as well as text, because views into the source must stay in place
 * when a buffer or document is moved. One test switches a global, internal::g_simd_cap, between
 * parses, so the order of its assignments and calls matters.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/json/json_internal.h"

namespace zuvo::json {
namespace {

// Parses and writes back in one step. A failure comes back as ordinary text starting with "error:
// ", so a comparison with the expected JSON fails and prints the reason.
std::string roundTrip(std::string_view text, WriteOptions options = {}) {
  auto doc = Parse(text);
  if (!doc) return "error: " + doc.error().message;
  auto out = Write(doc->Root(), options);
  if (!out) return "error: " + out.error().message;
  return *out;
}

// Converting these to a double and back would lose trailing zeros, the exponent's spelling or
// digits beyond double precision, so equality shows that the literal itself is carried through.
TEST(JsonParseTest, NumbersKeepTheirLiteralText) {
  for (std::string text : {"0.70", "1e3", "1E+05", "-0", "12345678901234567890123", "1.50e-10",
                           "-0.0", "100000000000000000000000000000000000000000e-2"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(roundTrip(text), text);
    // Inside an array the number ends at a bracket instead of at the end of the input, which is a
    // separate way for the scanner to stop.
    EXPECT_EQ(roundTrip(std::string("[") + text + "]"), std::string("[") + text + "]");
  }
}

TEST(JsonParseTest, AdoptsAMovedBuffer) {
  std::string body = R"({"model":")" + std::string(1000, 'm') + R"("})";
  // Taken before the move, because the string no longer owns these bytes afterwards. At over 1000
  // bytes the text is too long for the small buffer inside a std::string, so its heap block can
  // change owner without changing address.
  const char* data = body.data();
  auto doc = Parse(std::move(body));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Source().data(), data);
  // The prefix {"model":" is 10 bytes long, so the first m stands at data + 10.
  EXPECT_EQ(doc->Root()["model"].Str().data(), data + 10);  // a view, not a copy
}

// The arena in use grows with the values, not with the text or the room reserved for it: a long
// plain string is a node or two, many small values are many nodes.
TEST(JsonParseTest, ArenaBytesMeasureTheValues) {
  auto one = Parse(R"([")" + std::string(100000, 'x') + R"("])");
  std::string many = "[";
  // The first element has no comma before it, so the text holds exactly 10000 values once the
  // bracket is added.
  for (int i = 0; i < 10000; ++i) many += i ? ",1" : "1";
  auto values = Parse(many + "]");
  ASSERT_TRUE(one && values);
  EXPECT_GT(one->ArenaBytes(), 0u);
  // The string has 100000 bytes, so staying under 1000 shows that its text is not copied into the
  // arena.
  EXPECT_LT(one->ArenaBytes(), 1000u);
  // A lower bound of one node for each of the 10000 elements. The array itself may add more, hence
  // no exact figure.
  EXPECT_GE(values->ArenaBytes(), 10000 * sizeof(internal::Node));
}

// A body that is not JSON is handed back whole, so its caller goes on with it without having
// kept a copy; one that is, shares its bytes with every holder of its source.
TEST(JsonParseTest, AMovedBufferComesBackOnFailureAndIsSharedOnSuccess) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"trailing garbage", R"({"a":1} x)" + std::string(1000, ' ')},
      {"cut short", R"({"a":[)" + std::string(1000, '1')},
      {"not JSON", std::string(1000, 'x')},
      {"empty", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A working copy is moved from, so that tc.text stays intact as the reference.
    std::string text = tc.text;
    const char* data = text.data();
    EXPECT_FALSE(Parse(std::move(text)));
    // Reading the variable after std::move is intended here: a failed Parse must leave the
    // caller's string with its full contents.
    EXPECT_EQ(text, tc.text);
    // The empty case has no heap block whose address could be followed; the other three texts are
    // all longer than 1000 bytes.
    if (text.size() > 100) {
      EXPECT_EQ(text.data(), data);  // the same buffer, not a copy
    }
    std::string first = tc.text;
    // The case with trailing garbage succeeds here, because ParseFirst stops after {"a":1}. The
    // contents are therefore compared only when the call fails.
    if (!ParseFirst(std::move(first))) {
      EXPECT_EQ(first, tc.text);
    }
  }

  std::string body = R"({"model":")" + std::string(1000, 'm') + R"("})";
  const char* data = body.data();
  // The document goes under shared ownership because SourceOf takes the shared pointer and returns
  // a text that can outlive it.
  auto doc = std::make_shared<const Document>(std::move(*Parse(std::move(body))));
  SharedText shared = SourceOf(doc);
  doc.reset();  // the text outlives the handle it came from
  EXPECT_EQ(shared.data(), data);
  EXPECT_EQ(shared, R"({"model":")" + std::string(1000, 'm') + R"("})");
  EXPECT_EQ(shared.shared()->data(), data);
  // A null document is accepted and yields an empty text, and a default SharedText still hands out
  // a non-null pointer, so callers can dereference the result of shared() in both the filled and
  // the default state.
  EXPECT_TRUE(SourceOf(nullptr).empty());
  EXPECT_NE(SharedText().shared(), nullptr);
}

TEST(JsonParseTest, MembersKeepDocumentOrderAndDuplicates) {
  auto doc = Parse(R"({"b":1,"a":2,"b":3,"c":{"z":1,"y":2}})");
  ASSERT_TRUE(doc);
  Value root = doc->Root();
  // Duplicates count towards the size: the two b members, a and c make 4.
  ASSERT_EQ(root.size(), 4u);
  std::vector<std::string> keys;
  for (auto [key, value] : root.Members()) keys.emplace_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b", "c"}));
  // Lookup and iteration differ on duplicates. Find gives the value 3, while Members and Write
  // still show both b entries in their places.
  EXPECT_EQ(root.Find("b").NumberText(), "3");  // the last duplicate, as a Go decode keeps it
  EXPECT_EQ(*Write(root), R"({"b":1,"a":2,"b":3,"c":{"z":1,"y":2}})");
}

TEST(JsonParseTest, RawIsTheExactSourceOfEachValue) {
  // The spaces at both ends, around the colons and after the commas are deliberate: Raw must drop
  // those outside a value and keep those inside it.
  std::string text = " {\"a\" : [ 1 , {\"x\": \"y\\u00e9\\/\"} ] ,\n \"n\":-1.50E3,\"t\":true } ";
  auto doc = Parse(text);
  ASSERT_TRUE(doc);
  Value root = doc->Root();
  // Dropping one byte at the front and one at the back removes just the outer spaces, which leaves
  // the text from brace to brace.
  EXPECT_EQ(root.Raw(), text.substr(1, text.size() - 2));
  // In a raw literal the escapes are plain characters, so this expects the undecoded source. Str
  // on the same string gives the decoded bytes instead.
  EXPECT_EQ(root["a"].Raw(), R"([ 1 , {"x": "y\u00e9\/"} ])");
  EXPECT_EQ(root["a"][1].Raw(), R"({"x": "y\u00e9\/"})");
  EXPECT_EQ(root["a"][1]["x"].Raw(), R"("y\u00e9\/")");
  EXPECT_EQ(root["a"][1]["x"].Str(), "y\xC3\xA9/");
  EXPECT_EQ(root["n"].Raw(), "-1.50E3");
  EXPECT_EQ(root["t"].Raw(), "true");
  // Views point into the document, which keeps them valid when moved, even for a small text.
  auto small = Parse("\"ab\"");
  ASSERT_TRUE(small);
  std::string_view s = small->Root().Str();
  // Common standard libraries keep a string this short inside the string object, where a plain
  // move would change its address. The view taken before the move must still point at the bytes
  // the new document uses.
  Document moved = std::move(*small);
  EXPECT_EQ(moved.Root().Str().data(), s.data());
  EXPECT_EQ(moved.Root().Str(), "ab");
}

TEST(JsonParseTest, StringsDecodeAsGoDoes) {
  struct Case {
    const char* name;
    std::string json;
    std::string want;
  };
  // The UTF-8 form of U+FFFD, the replacement character.
  const std::string fffd = "\xEF\xBF\xBD";
  // Invalid raw bytes are replaced one by one, so ED A0 80 gives three replacement characters, and
  // E2 82 followed by x gives two and then the x. A lone surrogate escape gives one for the whole
  // escape. A proper pair is combined: D83D and DE00 make 0x10000 + (0x3D << 10) + 0x200 =
  // 0x1F600, which is F0 9F 98 80 in UTF-8.
  const std::vector<Case> cases = {
      {"escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"bmp escape", R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"lone high surrogate", R"("a\ud800b")", std::string("a") + fffd + "b"},
      {"lone low surrogate", R"("\udc00")", fffd},
      {"high then other escape", R"("\ud800\u0041")", fffd + "A"},
      {"two high surrogates", R"("\ud800\ud800")", fffd + fffd},
      {"invalid byte",
       "\"a\xFF"
       "b\"",
       std::string("a") + fffd + "b"},
      {"lone lead byte", "\"\xC3\"", fffd},
      {"overlong", "\"\xC0\x80\"", fffd + fffd},
      {"utf8 surrogate", "\"\xED\xA0\x80\"", fffd + fffd + fffd},
      {"cut sequence", "\"\xE2\x82x\"", fffd + fffd + "x"},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", fffd + fffd + fffd + fffd},
      {"valid 4 bytes", "\"\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80"},
      {"DEL raw", "\"\x7F\"", "\x7F"},
      {"replacement char kept", "\"\xEF\xBF\xBD\"", fffd},
      {"long ascii with escape at end", std::string("\"") + std::string(100, 'x') + "\\n\"",
       std::string(100, 'x') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Parse(c.json);
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ(doc->Root().Str(), c.want);
    // Keys decode the same way.
    auto obj = Parse(std::string("{") + c.json + ":1}");
    ASSERT_TRUE(obj);
    // The only member is the case's string used as a key, so its decoded form must equal the value
    // decoded above.
    EXPECT_EQ((*obj->Root().Members().begin()).key, c.want);
  }
}

// Strings assembled from pieces of known decoding, at every offset against the scanner's
// 16-byte chunks and across its buffer growth.
TEST(JsonParseTest, StringPiecesDecodeAtAnyPosition) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> pieces = {
      {"a", "a"},
      {"\\n", "\n"},
      {"\\\"", "\""},
      {"\\u00e9", "\xC3\xA9"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF", fffd},
      {"\xE2\x82", fffd + fffd},
      {"\\ud800", fffd},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"0123456789abcdefghijklmnopqrstuvwxyz", "0123456789abcdefghijklmnopqrstuvwxyz"},
  };
  // The state of a xorshift generator. The fixed start makes each run use the same strings, and it
  // must not be zero, since shifts and xors would then stay at zero for ever.
  uint64_t x = 88172645463325252u;
  for (int round = 0; round < 3000; ++round) {
    std::string json = "\"", want;
    // Lengths cycle from 1 to 97 pieces: round 0 uses 1, round 96 uses 97 and round 97 starts
    // again at 1.
    size_t n = 1 + static_cast<size_t>(round % 97);
    for (size_t i = 0; i < n; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      const auto& piece = pieces[x % pieces.size()];
      json += piece.first;
      want += piece.second;
    }
    // The cut at the end of the round keeps between 1 and size - 1 bytes, so the opening quote
    // stays and this closing one is always lost. For the three bytes of "a" it keeps 1 or 2.
    json += "\"";
    SCOPED_TRACE(json);
    auto doc = Parse(json);
    ASSERT_TRUE(doc) << doc.error().message;
    ASSERT_EQ(doc->Root().Str(), want);
    // The same text serves as key and value, which takes it through both decoding places at two
    // different offsets.
    auto obj = Parse("{" + json + ":" + json + "}");
    ASSERT_TRUE(obj);
    ASSERT_EQ((*obj->Root().Members().begin()).key, want);
    auto members = OrderedMembers("{" + json + ":0}");
    ASSERT_TRUE(members);
    ASSERT_EQ((*members)[0].key, want);
    // Cut anywhere inside, it is incomplete.
    ASSERT_FALSE(Parse(std::string_view(json).substr(0, json.size() - 1 - x % (json.size() - 1))));
  }
}

// The string decoder's vector paths and its baseline agree on every mix of escapes, runs of
// backslashes, bad escapes, control bytes, valid and invalid UTF-8 and cut ends, at every offset
// against their blocks; the leading values put each decoded string anywhere in the arena's
// blocks.
TEST(JsonParseTest, StringDecodingPathsAgree) {
  // A fixed seed repeats the same texts on every run, so a failure can be reproduced.
  std::mt19937 rng(11);
  std::vector<std::string> pieces = {"\\n", "\\t",      "\\\"",    "\\\\",    "\\/",
                                     "\\b", "\\\\\\\\", "\\u00e9", "\\ud800", "\\uD83D\\uDE00"};
  // Valid and invalid UTF-8 (cut, stray, overlong, surrogate, too large).
  for (const char* u : {"\x7F", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",
                        "\xEF\xBF\xBD", "\xFF", "\xE2\x82", "\xF0\x9F\x98", "\x80", "\xC0\x80",
                        "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    pieces.push_back(u);
  }
  // Rare: most of them end the string or the parse.
  const std::vector<std::string> bad = {"\\", "\\u12", "\\x", "\\\x01", "\\\xC3\xA9", "\x01", "\""};
  for (int i = 0; i < 20000; ++i) {
    std::string body;
    for (size_t k = rng() % 30; k > 0; --k) {
      // About one piece in 40 is bad. With up to 29 pieces in a body, many strings still parse to
      // the end and have decoded text to compare.
      if (rng() % 40 == 0) {
        body += bad[rng() % bad.size()];
      } else {
        // Plain runs of 0 to 69 bytes move the next escape or non-ASCII byte to varying places
        // within a block.
        body += rng() % 2 == 0 ? pieces[rng() % pieces.size()] : std::string(rng() % 70, 'x');
      }
    }
    std::string text = "[";
    // Up to 299 zeros come first, which makes the string under test the last element.
    for (size_t k = rng() % 300; k > 0; --k) text += "0,";
    text += "\"" + body + (rng() % 8 == 0 ? "" : "\"") + "]";
    SCOPED_TRACE(text);
    // Set again in each round because the loop below leaves it at 2. The baseline results, for the
    // array and for the object, must both be computed before the cap is raised.
    internal::g_simd_cap = 0;
    auto want = Parse(text);
    // Keys are decoded into a scratch string, with far less room to spare.
    std::string object = "{\"" + body + "\":0}";
    auto want_members = OrderedMembers(object);
    for (int cap : {1, 2}) {
      SCOPED_TRACE(cap);
      internal::g_simd_cap = cap;
      auto members = OrderedMembers(object);
      ASSERT_EQ(static_cast<bool>(members), static_cast<bool>(want_members));
      // Only success or failure must match for a refused object; there is no key to read then, and
      // the emptiness test guards the index.
      if (members && !members->empty()) {
        ASSERT_EQ((*members)[0].key, (*want_members)[0].key);
      }
      auto got = Parse(text);
      ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(want));
      // When the baseline refuses the text, the vector path must give the same message, including
      // any offset in it. There is no root to compare, so the loop goes on to the next cap.
      if (!want) {
        ASSERT_EQ(got.error().message, want.error().message);
        continue;
      }
      ASSERT_EQ(got->Root()[got->Root().size() - 1].Str(),
                want->Root()[want->Root().size() - 1].Str());
    }
  }
}

TEST(JsonParseTest, ParseErrors) {
  struct Case {
    const char* name;
    std::string text;
    Code code;
    std::string message;  // exact when set, else only the code and an offset are checked
  };
  // Input that could still become valid with more bytes gets kEOF and one fixed message; a byte
  // that can never fit gets kInvalid and an offset. So "-" is cut short, while "1.]" is invalid
  // because a bracket stands where a digit must be. Offsets count from zero: in "{} x" the x is at
  // 3.
  const std::vector<Case> cases = {
      {"empty", "", Code::kEOF, "unexpected end of JSON input"},
      {"white space", " \n\t", Code::kEOF, "unexpected end of JSON input"},
      {"cut array", "[1,", Code::kEOF, "unexpected end of JSON input"},
      {"cut string", "\"abc", Code::kEOF, "unexpected end of JSON input"},
      {"cut literal", "tru", Code::kEOF, "unexpected end of JSON input"},
      {"cut number", "-", Code::kEOF, "unexpected end of JSON input"},
      {"bom", "\xEF\xBB\xBF{}", Code::kInvalid, ""},
      {"trailing garbage", "{} x", Code::kInvalid,
       "invalid character 'x' after top-level value at offset 3"},
      {"second value", "1 2", Code::kInvalid, ""},
      {"leading zero", "01", Code::kInvalid, ""},
      {"trailing comma", "[1,]", Code::kInvalid, ""},
      {"missing colon", R"({"a" 1})", Code::kInvalid, ""},
      {"unquoted key", "{a:1}", Code::kInvalid, ""},
      {"raw control", "\"a\x01\"", Code::kInvalid, ""},
      {"bad escape", R"("\x")", Code::kInvalid, ""},
      {"bad hex", R"("\u12g4")", Code::kInvalid, ""},
      {"bad literal", "nulx", Code::kInvalid, ""},
      {"no fraction digits", "1.]", Code::kInvalid, ""},
      {"missing comma", "[1 2]", Code::kInvalid, ""},
      {"plus sign", "+1", Code::kInvalid, ""},
      {"mismatched close", "[1}", Code::kInvalid, ""},
      {"NaN", "NaN", Code::kInvalid, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Parse(c.text);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(doc.error().message, c.message);
    } else {
      EXPECT_NE(doc.error().message.find("offset"), std::string::npos) << doc.error().message;
    }
    // The check without a document must refuse whatever Parse refuses.
    EXPECT_FALSE(Valid(c.text));
  }
}

TEST(JsonParseTest, ParseFirstReadsOneValueAndReportsConsumed) {
  struct Case {
    const char* name;
    std::string text;
    size_t consumed;
    std::string value;
  };
  // The count includes white space before the value and stops right after it. For "  123abc" that
  // is 2 spaces and 3 digits, so 5, and the letters are left unread.
  const std::vector<Case> cases = {
      {"object then garbage", R"({"a":1} trailing)", 7, R"({"a":1})"},
      {"leading space", "  123abc", 5, "123"},
      {"literal then letters", "truex", 4, "true"},
      {"array then bracket", "[1]]", 3, "[1]"},
      {"two values", "\"a\" \"b\"", 3, "\"a\""},
      {"bom after value", "{}\xEF\xBB\xBF", 2, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t consumed = 0;
    auto doc = ParseFirst(c.text, &consumed);
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ(consumed, c.consumed);
    EXPECT_EQ(*Write(doc->Root()), c.value);
  }
  struct Bad {
    std::string text;
    std::string message;
  };
  // The code is the same for all of these, and the message tells them apart: "EOF" when no value
  // has begun, "unexpected EOF" when one was cut. A caller reading a sequence of values can thus
  // tell a normal end from a broken one.
  for (const Bad& b : std::vector<Bad>{{"", "EOF"},
                                       {" \r\n", "EOF"},
                                       {"[1,", "unexpected EOF"},
                                       {"{\"a\":", "unexpected EOF"},
                                       {"-", "unexpected EOF"}}) {
    SCOPED_TRACE(b.text);
    auto doc = ParseFirst(b.text);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().code, Code::kEOF);
    EXPECT_EQ(doc.error().message, b.message);
  }
  // A byte order mark is refused in front of a value, though after one it is merely left unread.
  // In the second text the error lies inside the array, so there is no complete first value to
  // return.
  EXPECT_FALSE(ParseFirst("\xEF\xBB\xBF{}"));
  EXPECT_FALSE(ParseFirst("[1 x"));
}

TEST(JsonParseTest, DepthLimitWithoutRecursion) {
  // Builds depth levels of one kind. Arrays are bare brackets with nothing inside; objects repeat
  // {"a": and need the innermost 1 to be valid, so depth 2 gives {"a":{"a":1}}.
  auto nested = [](size_t depth, char open, char close) {
    std::string s(depth, open);
    if (open == '{') {
      s.clear();
      for (size_t i = 0; i < depth; ++i) s += "{\"a\":";
      s += "1";
    }
    s += std::string(depth, close);
    return s;
  };
  // Go's limit: 10000 levels parse, one more fails.
  for (char open : {'[', '{'}) {
    char close = open == '[' ? ']' : '}';
    SCOPED_TRACE(open);
    auto ok = Parse(nested(kMaxDepth, open, close));
    ASSERT_TRUE(ok) << ok.error().message;
    // Writing, copying and destroying the deepest document use no deep recursion either.
    auto out = Write(ok->Root());
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, nested(kMaxDepth, open, close));
    Document copy;
    // Copies the whole tree into a second document, whose written form must match the first.
    copy.Root().Assign(ok->Root());
    EXPECT_EQ(*Write(copy.Root()), *out);
    // One level more must fail for the depth itself, which the message confirms; the text is
    // otherwise well formed.
    auto deep = Parse(nested(kMaxDepth + 1, open, close));
    ASSERT_FALSE(deep);
    EXPECT_NE(deep.error().message.find("exceeded max depth"), std::string::npos);
    EXPECT_FALSE(Valid(nested(kMaxDepth + 1, open, close)));
    EXPECT_FALSE(Compact(nested(kMaxDepth + 1, open, close), false));
  }
  // A hostile 64 MiB body of brackets is refused, not a crash.
  std::string body(64u << 20, '[');
  EXPECT_FALSE(Parse(std::move(body)));
  // These texts are unclosed as well as too deep, so only refusal is checked, not which of the two
  // reasons is given.
  EXPECT_FALSE(ParseFirst(std::string(1u << 20, '[')));
  EXPECT_FALSE(OrderedMembers("{\"a\":" + std::string(1u << 20, '[')));
}

TEST(JsonParseTest, OrderedMembers) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // Keys come back decoded and values as raw source. The reader is lenient once a value is
  // complete: the end of the text or a wrong bracket may take the place of the closing brace, and
  // whatever follows the object is not looked at.
  const std::vector<Case> cases = {
      {"empty object", "{}", {}},
      {"order and duplicates",
       R"({"b": 1, "a" : [1, 2] ,"b":{"x" : "y"}})",
       {{"b", "1"}, {"a", "[1, 2]"}, {"b", R"({"x" : "y"})"}}},
      {"raw kept", R"({"s":"\u00e9\/","n":1.50})", {{"s", R"("\u00e9\/")"}, {"n", "1.50"}}},
      {"escaped key decoded", R"({"\u0041b":null})", {{"Ab", "null"}}},
      {"no closing brace", R"({"a":1,"b":[2])", {{"a", "1"}, {"b", "[2]"}}},
      {"cut after value", R"({"a":1 )", {{"a", "1"}}},
      {"nothing after object read", R"({"a":1} garbage [)", {{"a", "1"}}},
      {"bracket ends", R"({"a":1])", {{"a", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto members = OrderedMembers(c.text);
    ASSERT_TRUE(members) << members.error().message;
    std::vector<std::pair<std::string, std::string>> got;
    for (const RawMember& m : *members) got.emplace_back(m.key, std::string(m.value));
    EXPECT_EQ(got, c.want);
  }
  struct Bad {
    const char* name;
    std::string text;
    std::string message;  // exact when set
  };
  // A comma promises another member, so ending after it is an error, reported as "EOF" because the
  // cut falls between tokens. A cut inside a key or value gives "unexpected EOF". The unclosed
  // string at the top fails that way too, before its type can be refused.
  const std::vector<Bad> bad = {
      {"empty", "", "EOF"},
      {"list", "[1,2]", "not a JSON object"},
      {"string", "\"x\"", "not a JSON object"},
      {"number", "12", "not a JSON object"},
      {"cut after comma", R"({"a":1,)", "EOF"},
      {"cut value", R"({"a":tr)", "unexpected EOF"},
      {"cut key", R"({"a)", "unexpected EOF"},
      {"missing comma", R"({"a":1 "b":2})", ""},
      {"bad value", R"({"a":x})", ""},
      {"close first", "}", ""},
      {"cut string first", "\"abc", "unexpected EOF"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    auto members = OrderedMembers(b.text);
    ASSERT_FALSE(members);
    if (!b.message.empty()) {
      EXPECT_EQ(members.error().message, b.message);
    }
  }
}

// ObjectMembers takes exactly what Parse takes as an object and gives its members as they stand.
void expectMembersAsParse(const std::string& text) {
  auto doc = Parse(text);
  auto members = ObjectMembers(text);
  // True only for a text that parses and has an object at its root, so a valid list and a broken
  // object both require ObjectMembers to fail.
  const bool object = doc && doc->Root().IsObject();
  ASSERT_EQ(members.has_value(), object) << (members ? "" : members.error().message);
  // Checked before the early return, so that lists, null and broken texts are also compared.
  EXPECT_EQ(Valid(text), doc.has_value());
  // Past this point both results hold values and may be dereferenced.
  if (!object) return;
  std::vector<std::pair<std::string, std::string>> want, got;
  for (auto [key, value] : doc->Root().Members()) {
    want.emplace_back(std::string(key), std::string(value.Raw()));
  }
  for (const RawMember& m : *members) got.emplace_back(m.key, std::string(m.value));
  EXPECT_EQ(got, want);
}

TEST(JsonParseTest, ObjectMembers) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Several of these, such as the missing brace and the closing bracket, are accepted by
  // OrderedMembers but must be refused here. The outer object counts as a level, so a member
  // nested kMaxDepth - 1 deep just reaches the limit and one nested kMaxDepth deep passes it.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty object", " {} "},
      {"order, duplicates, space", R"({"b": 1, "a" : [1, {"c":2}] ,"b":{"x" : "y"}, "n":null})"},
      {"escaped key", R"({"\u0041b":true,"s":"\u00e9\/"})"},
      {"no closing brace", R"({"a":1,"b":[2])"},
      {"bracket ends", R"({"a":1])"},
      {"garbage after", R"({"a":1} x)"},
      {"trailing comma", R"({"a":1,})"},
      {"list", "[1,2]"},
      {"null", "null"},
      {"empty", ""},
      {"bad list", "[1,"},
      {"deepest member", "{\"a\":" + nested(kMaxDepth - 1) + "}"},
      {"too deep member", "{\"a\":" + nested(kMaxDepth) + "}"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    expectMembersAsParse(text);
  }
  // The helper compares only success and members, so the wording for a valid text of another type
  // is pinned separately.
  EXPECT_EQ(ObjectMembers("[1]").error().message, "not a JSON object");
}

// Long strings are skipped in blocks when only validated: every mix of escapes, runs of
// backslashes, \u escapes, control bytes and unclosed ends, at every offset against the
// blocks, is judged as Parse judges it.
TEST(JsonParseTest, LongStringsValidateAsParseDoes) {
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {"a",  "plain text ", "\\n",   "\\\"",           "\\\\",
                                           "\\", "\\u00e9",     "\\u12", "\\uD83D\\uDE00", "\\x",
                                           "\"", "\x01",        "\t",    "\xC3\xA9",       "\xFF",
                                           "u",  "0F",          "\\/"};
  for (int i = 0; i < 20000; ++i) {
    std::string body;
    size_t n = rng() % 40;
    for (size_t k = 0; k < n; ++k) {
      // Mostly plain text, so strings run long and the rare piece lands anywhere.
      body += rng() % 3 == 0 ? pieces[rng() % pieces.size()] : std::string(rng() % 9, 'x');
    }
    // Leading spaces are legal JSON and shift the string by 0 to 69 bytes against the blocks.
    std::string pad(rng() % 70, ' ');
    // One text in eight lacks the closing quote. With a plain body the string then runs on to the
    // quote before z, and the z after it makes the text invalid. The second string, of up to 129
    // bytes, checks that scanning resumes at the right place.
    std::string text = pad + "{\"k\":\"" + body + (rng() % 8 == 0 ? "" : "\"") + ",\"z\":\"" +
                       std::string(rng() % 130, 'y') + "\"}";
    SCOPED_TRACE(text);
    expectMembersAsParse(text);
    // A failed ASSERT in the helper returns from the helper alone, so the loop must stop itself or
    // it would go on reporting failures for later texts.
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace zuvo::json
