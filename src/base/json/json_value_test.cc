/*
 * Checks reading, lookup and editing of JSON values through the public interface. Most tests parse
 * a literal or build a document, act on handles taken from its root, and compare the result with
 * Write's output, so the writer is exercised along with the edits. The number and name-folding
 * tests run from tables, with SCOPED_TRACE naming the failing row. Values are handles into their
 * Document, so each test keeps the document alive while it uses them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace zuvo::json {
namespace {

// A parse failure is recorded but does not end the test: the caller gets an empty document, whose
// reads fail in turn instead of crashing.
Document mustParse(std::string_view text) {
  auto doc = Parse(text);
  EXPECT_TRUE(doc) << doc.error().message;
  return doc ? std::move(*doc) : Document();
}

TEST(JsonValueTest, IntegerReadsFollowGoStrconv) {
  struct Case {
    std::string literal;
    bool int_ok;
    int64_t int_value;
    bool uint_ok;
    uint64_t uint_value;
  };
  // The rows sit on both sides of each limit: 9223372036854775808 is one more than INT64_MAX, so
  // only the unsigned read takes it, and 18446744073709551616 is one more than the uint64 maximum,
  // so both refuse. "1.0" and "1e2" are whole numbers by value but are refused for their spelling.
  const std::vector<Case> cases = {
      {"0", true, 0, true, 0},
      {"-0", true, 0, false, 0},  // ParseInt accepts "-0", ParseUint refuses any sign
      {"123", true, 123, true, 123},
      {"-9223372036854775808", true, INT64_MIN, false, 0},
      {"9223372036854775807", true, INT64_MAX, true, 9223372036854775807u},
      {"9223372036854775808", false, 0, true, 9223372036854775808u},
      {"18446744073709551615", false, 0, true, 18446744073709551615u},
      {"18446744073709551616", false, 0, false, 0},
      {"1.0", false, 0, false, 0},
      {"1e2", false, 0, false, 0},
      {"1.5", false, 0, false, 0},
      {"\"1\"", false, 0, false, 0},
      {"null", false, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    Document doc = mustParse(c.literal);
    auto i = doc.Root().AsInt64();
    EXPECT_EQ(i.has_value(), c.int_ok);
    // The value is compared only when a result exists and is expected, so a wrong outcome is
    // reported above without dereferencing an error.
    if (i && c.int_ok) {
      EXPECT_EQ(*i, c.int_value);
    }
    if (!i) {
      EXPECT_EQ(i.error().code, Code::kInvalid);
    }
    auto u = doc.Root().AsUint64();
    EXPECT_EQ(u.has_value(), c.uint_ok);
    if (u && c.uint_ok) {
      EXPECT_EQ(*u, c.uint_value);
    }
  }
}

TEST(JsonValueTest, DoubleReads) {
  EXPECT_EQ(*mustParse("0.1").Root().AsDouble(), 0.1);
  EXPECT_EQ(*mustParse("1e3").Root().AsDouble(), 1000.0);
  EXPECT_EQ(*mustParse("1e-400").Root().AsDouble(), 0.0);  // underflow is not an error
  double neg = *mustParse("-0").Root().AsDouble();
  // -0.0 == 0.0 holds, so only the sign bit can show that the minus was kept.
  EXPECT_TRUE(std::signbit(neg));
  // The literal has more digits than a double can hold and must round to the nearest one.
  EXPECT_EQ(*mustParse("12345678901234567890123").Root().AsDouble(), 1.2345678901234568e22);
  EXPECT_FALSE(mustParse("1e400").Root().AsDouble());
  EXPECT_FALSE(mustParse("-1e400").Root().AsDouble());
  EXPECT_FALSE(mustParse("\"1\"").Root().AsDouble());
}

TEST(JsonValueTest, MissingValuesChain) {
  Document doc = mustParse(R"({"a":{"b":[1]},"n":null})");
  // Each step on a missing value gives another missing value, so the whole chain needs one check
  // at the end.
  Value missing = doc.Root()["x"]["y"][3];
  EXPECT_FALSE(missing.Exists());
  EXPECT_TRUE(missing.IsNull());
  EXPECT_EQ(missing.Str(), "");
  EXPECT_EQ(missing.size(), 0u);
  EXPECT_TRUE(doc.Root()["n"].Exists());
  EXPECT_TRUE(doc.Root()["n"].IsNull());
  EXPECT_EQ(doc.Root()["a"]["b"][0].NumberText(), "1");
  EXPECT_FALSE(doc.Root()["a"]["b"][1].Exists());
  EXPECT_FALSE(doc.Root()["a"]["b"]["k"].Exists());  // Find on an array
  missing.SetString("ignored");                      // edits of a missing value do nothing
  EXPECT_EQ(*Write(doc.Root()), R"({"a":{"b":[1]},"n":null})");
  EXPECT_EQ(*Write(Value()), "null");
}

TEST(JsonValueTest, FindFoldMatchesAsGoFieldNames) {
  struct Case {
    const char* name;
    std::string json;
    std::string key;
    std::string want;  // NumberText of the match, "" for none
  };
  const std::vector<Case> cases = {
      {"exact", R"({"max_tokens":1})", "max_tokens", "1"},
      {"ascii case", R"({"Max_TOKENS":2})", "max_tokens", "2"},
      {"last matching member wins", R"({"model":1,"MODEL":2})", "model", "2"},
      {"later exact does not beat later fold", R"({"model":1,"Model":2})", "model", "2"},
      {"kelvin sign", R"({"\u212aey":3})", "key", "3"},
      {"long s", R"({"\u017Fize":4})", "SIZE", "4"},
      {"other non-ascii exact only", R"({"\u00c9t\u00e9":5})", "\xC3\xA9t\xC3\xA9", ""},
      {"prefix is no match", R"({"max":1})", "max_tokens", ""},
      {"underscore is not folded", R"({"maxtokens":1})", "max_tokens", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document doc = mustParse(c.json);
    EXPECT_EQ(doc.Root().FindFold(c.key).NumberText(), c.want);
  }
  Document doc = mustParse(R"({"Model":1})");
  EXPECT_FALSE(doc.Root().Find("model").Exists());  // Find is exact
}

TEST(JsonValueTest, EditingABodyAndWritingItBack) {
  Document doc =
      mustParse(R"({"model":"a","max_tokens":10,"stream":false,"max_tokens":20,"metadata":{"u":1},)"
                R"("messages":[]})");
  Value root = doc.Root();
  root.Set("model").SetString("claude-x");
  // The member holding 10 goes and the one that held 20 keeps its slot; once "stream" is removed
  // it stands between "model" and "metadata".
  root.Set("max_tokens").SetInt(4096);  // the duplicates collapse to the last's position
  root.Remove("stream");
  root.Set("temperature").SetDouble(0.7);
  Value msg = root["messages"].Append();
  msg.SetObject();
  msg.Set("role").SetString("user");
  ASSERT_TRUE(msg.Set("content").SetJSON(R"( [ {"type":"text","text":"\u00e9"} ] )"));
  root["metadata"].Set("u").SetNumber("1.50");
  // Set has already added "x" as null when SetNumber refuses the literal, hence "x":null at the
  // end of the expected text.
  EXPECT_FALSE(root.Set("x").SetNumber("1."));
  EXPECT_EQ(
      *Write(root),
      R"({"model":"claude-x","max_tokens":4096,"metadata":{"u":1.50},"messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"é"}]}],"temperature":0.7,"x":null})");
  // Raw of a value set from JSON text is that text; edited containers have none.
  EXPECT_EQ(root["messages"][0]["content"].Raw(), R"([ {"type":"text","text":"\u00e9"} ])");
  EXPECT_EQ(root.Raw(), "");
  // Set on a non-object and Append on a non-array do nothing.
  EXPECT_FALSE(root["model"].Set("k").Exists());
  EXPECT_FALSE(root.Append().Exists());
  EXPECT_FALSE(root.Set("bad").SetJSON("[1,"));
  // The failed parse leaves the null that Set had put there.
  EXPECT_TRUE(root["bad"].IsNull());
}

TEST(JsonValueTest, HandlesSurviveGrowthAndRemoval) {
  Document doc;
  Value root = doc.Root();
  root.SetArray();
  Value first = root.Append();
  first.SetString("first");
  // Growing to 1001 items replaces the pointer array several times, up to a capacity of 1024,
  // while `first` must keep pointing at its node.
  for (int i = 0; i < 1000; ++i) root.Append().SetInt(i);
  first.SetString("still valid");
  EXPECT_EQ(root[0].Str(), "still valid");
  root.Insert(0).SetBool(true);
  // Insert has moved "first" to index 1, so that is the child erased, and the integer 0 follows
  // the new bool.
  root.Erase(1);
  EXPECT_EQ(root.size(), 1001u);
  EXPECT_TRUE(root[0].Bool());
  EXPECT_EQ(root[1].NumberText(), "0");
  EXPECT_EQ(first.Str(), "still valid");  // detached, still readable
  root.Clear();
  EXPECT_EQ(*Write(root), "[]");
}

TEST(JsonValueTest, AssignCopiesAcrossDocumentsAndWithinOne) {
  Document src = mustParse(R"({"a":{"b":[1,"x",{"c":null}]},"k":"v"})");
  Document dst;
  dst.Root().SetObject();
  dst.Root().Set("copy").Assign(src.Root()["a"]);
  // Replacing src destroys its old state, so any string still shared with it would dangle in the
  // write below.
  src = Document();  // the copy owns its strings and numbers
  EXPECT_EQ(*Write(dst.Root()), R"({"copy":{"b":[1,"x",{"c":null}]}})");
  // A value assigned its own ancestor or descendant.
  Value copy = dst.Root()["copy"];
  // The target lies inside the value being copied. The expected text has exactly one more level,
  // with the innermost "c" still null, because the copy is taken before the target changes.
  copy["b"][2].Set("c").Assign(copy);
  EXPECT_EQ(*Write(dst.Root()), R"({"copy":{"b":[1,"x",{"c":{"b":[1,"x",{"c":null}]}}]}})");
  // The reverse case: the source is a child of the value being overwritten.
  copy.Assign(copy["b"][1]);
  EXPECT_EQ(*Write(dst.Root()), R"({"copy":"x"})");
}

TEST(JsonValueTest, NonFiniteDoublesFailTheWrite) {
  Document doc;
  doc.Root().SetArray();
  // Storing NaN succeeds; the error comes from Write.
  doc.Root().Append().SetDouble(std::nan(""));
  auto out = Write(doc.Root());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "json: unsupported value: NaN");
  doc.Root()[0].SetDouble(-INFINITY);
  EXPECT_EQ(Write(doc.Root()).error().message, "json: unsupported value: -Inf");
  // 1e21 is the first magnitude that is written with an exponent.
  doc.Root()[0].SetDouble(1e21);
  EXPECT_EQ(*Write(doc.Root()), "[1e+21]");
}

}  // namespace
}  // namespace zuvo::json
