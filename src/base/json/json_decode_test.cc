/*
 * Checks ObjectDecoder end to end: JSON text is parsed, bound to a struct that covers the
 * supported field kinds, and the struct or the error is compared with what Go's Unmarshal would
 * give. One helper does the parsing and binding for both tests, so they differ only in input and
 * strictness. The first test covers matching, null and absent members; the second runs a table of
 * inputs that must fail.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace zuvo::json {
namespace {

// The defaults differ from what the tests decode, so a field left alone can be told from one that
// was written or cleared.
struct Settings {
  int64_t max_tokens = 1024;
  std::string model = "default";
  bool stream = true;
  double ratio = 0.5;
  int small = 7;
  std::vector<std::string> tags = {"keep"};
  std::optional<uint64_t> limit = 9;
  Value extra;
  std::string nested_name = "n";
};

// `keep` holds the document, which the Value field points into.
Result<void> decode(std::string_view text, Settings* s, bool strict, Document* keep) {
  // The document is stored in the caller's variable before decoding, so `extra` still points at
  // live nodes after this function returns.
  ZUVO_ASSIGN_OR_RETURN(*keep, Parse(text));
  ObjectDecoder d(keep->Root(), {.disallow_unknown = strict});
  d.Field("max_tokens", &s->max_tokens)
      .Field("model", &s->model)
      .Field("stream", &s->stream)
      .Field("ratio", &s->ratio)
      .Field("small", &s->small)
      .Field("tags", &s->tags)
      .Field("limit", &s->limit)
      .Field("extra", &s->extra)
      .Field("nested", [s](Value v) -> Result<void> {
        // `strict` is not passed on: the inner decoder has its own options, and its errors come
        // back through the outer Finish.
        ObjectDecoder inner(v);
        inner.Field("name", &s->nested_name);
        return inner.Finish();
      });
  return d.Finish();
}

TEST(JsonDecodeTest, FillsFieldsAsGoUnmarshal) {
  Document doc, doc2;
  Settings s;
  // "MODEL" and "Max_Tokens" have no exact binding and match by case folding; "max_tokens" matches
  // exactly. Both spellings reach the same field, first 5, then 6.
  ASSERT_TRUE(decode(R"({"MODEL":"m","Max_Tokens":5,"max_tokens":6,"stream":null,"ratio":1e-3,
                        "tags":["a","b"],"limit":null,"nested":{"NAME":"x"},"unknown":[1]})",
                     &s, false, &doc));
  EXPECT_EQ(s.model, "m");
  EXPECT_EQ(s.max_tokens, 6);  // the later member wins
  EXPECT_TRUE(s.stream);       // null leaves the field as it was
  EXPECT_EQ(s.ratio, 0.001);
  EXPECT_EQ(s.small, 7);  // absent: default kept
  EXPECT_EQ(s.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(s.limit.has_value());  // null resets a pointer-like field
  EXPECT_EQ(s.nested_name, "x");
  // No "extra" member was present, so the handle is still the default one. The null case below
  // differs: there the handle exists and is null.
  EXPECT_FALSE(s.extra.Exists());

  Settings t;
  // Strict mode passes here because each member has a binding.
  ASSERT_TRUE(decode(R"({"tags":null,"extra":null,"limit":3})", &t, true, &doc2));
  EXPECT_TRUE(t.tags.empty());  // Go's nil slice
  EXPECT_TRUE(t.extra.Exists());
  EXPECT_TRUE(t.extra.IsNull());
  EXPECT_EQ(t.limit, 3u);
}

TEST(JsonDecodeTest, Failures) {
  struct Case {
    const char* name;
    std::string json;
    bool strict;
    std::string message;  // exact when set
  };
  // An empty message means only the error code is compared. 1.0 and 1e2 are whole numbers but are
  // still refused for integer fields, because the literal is not written as an integer.
  const std::vector<Case> cases = {
      {"unknown field refused", R"({"model":"m","Bodies":1})", true,
       R"(json: unknown field "Bodies")"},
      {"string into int", R"({"max_tokens":"5"})", false,
       "json: cannot unmarshal string into Go struct field max_tokens of type int64"},
      {"fraction into int", R"({"max_tokens":1.5})", false,
       "json: cannot unmarshal number 1.5 into Go struct field max_tokens of type int64"},
      {"whole float into int", R"({"max_tokens":1.0})", false, ""},
      {"exponent into int", R"({"max_tokens":1e2})", false, ""},
      {"int out of range", R"({"small":3000000000})", false, ""},
      {"number into string", R"({"model":5})", false, ""},
      {"string into bool", R"({"stream":"true"})", false, ""},
      {"negative into unsigned", R"({"limit":-1})", false, ""},
      {"object into list", R"({"tags":{}})", false, ""},
      {"number in list of strings", R"({"tags":["a",1]})", false, ""},
      {"huge float", R"({"ratio":1e999})", false, ""},
      {"nested failure", R"({"nested":{"name":false}})", false, ""},
      {"not an object", R"([1])", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    Document doc;
    auto r = decode(c.json, &s, c.strict, &doc);
    // A fatal assertion leaves the whole test, so the cases after a wrongly accepted one do not
    // run; the trace names the case.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::kInvalid);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  // A null document decodes nothing.
  Settings s;
  Document doc;
  // Finish returns before it looks at any member, so this succeeds in strict mode too and the
  // defaults stay.
  EXPECT_TRUE(decode("null", &s, true, &doc));
  EXPECT_EQ(s.model, "default");
}

}  // namespace
}  // namespace zuvo::json
