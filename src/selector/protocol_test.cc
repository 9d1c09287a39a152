/*
 * Exercises the selector protocol functions: URL building, request encoding, strict and lenient
 * reading, result writing and the numeric readings. Several tests loop over a table of cases,
 * where SCOPED_TRACE adds the case name to a failure and a failed ASSERT ends the whole test,
 * leaving the later cases unrun. Encoded JSON is compared as a whole string, so member order,
 * escaping and number format are all held fixed. The tests share no state and can run in any
 * order.
 */
#include "selector/protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/json/json.h"
#include "base/text.h"

namespace zuvo::selector {
namespace {

json::Document parse(std::string_view text) {
  // ASSERT can't be used in a function that returns a value, so a bad text is reported with EXPECT
  // and an empty Document goes back to the test, which carries on.
  auto doc = json::Parse(text);
  EXPECT_TRUE(doc) << doc.error().message;
  return doc ? std::move(*doc) : json::Document();
}

// Only slashes at the very end are dropped. In the "base path kept" case the one after "sel" goes,
// while those earlier in the address stay, and kPath then supplies the single slash between the
// two parts.
TEST(QuillmarkURLTest, TrailingSlashesCollapseToOne) {
  struct Case {
    const char* name;
    const char* base;
    const char* want;
  } cases[] = {
      {"bare", "http://127.0.0.1:9", "http://127.0.0.1:9/v1/quillmark"},
      {"one slash", "http://127.0.0.1:9/", "http://127.0.0.1:9/v1/quillmark"},
      {"two slashes", "http://127.0.0.1:9//", "http://127.0.0.1:9/v1/quillmark"},
      {"base path kept", "https://h.example/sel/", "https://h.example/sel/v1/quillmark"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuillmarkURL(c.base), c.want);
  }
}

TEST(EncodeRequestTest, GoldenBody) {
  // Ids go in as zeta, alpha, mid and come out as alpha, mid, zeta. The criteria of zeta lose
  // their spaces but keep "yes" before "no", while the state has its keys sorted at both levels,
  // with k1 before k2. The number 1.50 keeps its last zero, which a pass through a double would
  // lose.
  std::map<std::string, Question> questions;
  questions["zeta"] = Question{"choice", "Pick <one> & go", R"({ "yes": "a",  "no": "b" })"};
  questions["alpha"] = Question{"noul", "", std::nullopt};
  questions["mid"] = Question{"score", "rate", R"(["low","high"])"};
  json::Document state = parse(R"({"z": "x<y", "a": 1.50, "m": {"k2": true, "k1": null}})");

  auto body = EncodeRequest("", questions, state.Root());
  // ASSERT and not EXPECT, because the next line dereferences the result, which holds no value
  // after a failure.
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, R"({"model":"","questions":{)"
                   R"("alpha":{"type":"noul","instructions":""},)"
                   R"("mid":{"type":"score","instructions":"rate","criteria":["low","high"]},)"
                   R"("zeta":{"type":"choice","instructions":"Pick \u003cone\u003e \u0026 go",)"
                   R"("criteria":{"yes":"a","no":"b"}}},)"
                   R"("state":{"a":1.50,"m":{"k1":null,"k2":true},"z":"x\u003cy"}})");
}

TEST(EncodeRequestTest, NonObjectStateAndBadCriteria) {
  json::Document text = parse(R"("just a text")");
  // Without questions the member is still written, as {}, and the state may be a plain string.
  auto body = EncodeRequest("m1", {}, text.Root());
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, R"({"model":"m1","questions":{},"state":"just a text"})");

  // A missing state is still sent, as null.
  body = EncodeRequest("m1", {}, json::Value());
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, R"({"model":"m1","questions":{},"state":null})");

  // The criteria are not looked at until the body is written, so this failure comes from the
  // writer's status at the end of EncodeRequest.
  std::map<std::string, Question> bad = {{"q", Question{"choice", "", "{not json"}}};
  EXPECT_FALSE(EncodeRequest("m1", bad, json::Value()));
}

TEST(DecodeResultTest, ReadsAnswersAndUsage) {
  // Six members under "Answers" give five entries, since "dup" comes twice. "Answers" and "NOUL"
  // are found by folding case. The strings under wall_ms and forward_ms raise no type error
  // because DecodeResult registers no fields of those names.
  auto r = DecodeResult(R"({
    "model": "qox-1",
    "Answers": {
      "keep": {"type": "noul", "NOUL": 0, "legend": {"0": "x"}, "extra": [1]},
      "route": {"type": "choice", "choice": "fast", "confidence": 0.9,
                "probabilities": {"slow": 0.1, "fast": 0.9, "none": null}},
      "rank": {"type": "score", "score": 1.50},
      "dup": {"choice": "first"},
      "dup": {"type": "score"},
      "nothing": null
    },
    "usage": { "input_tokens": 12,  "output_tokens": 3 },
    "wall_ms": "ignored", "forward_ms": "ignored"
  })");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->answers);
  const auto& a = *r->answers;
  ASSERT_EQ(a.size(), 5u);
  // The defaulted operator== compares the optionals too, so a noul of 0 mistaken for a missing one
  // would fail here.
  EXPECT_EQ(a.at("keep"), (Answer{.type = "noul", .noul = 0.0}));
  // The null under "none" reads as 0.0 and still makes an entry, and the order of the keys in the
  // reply plays no part in comparing two maps.
  EXPECT_EQ(a.at("route"),
            (Answer{.type = "choice",
                    .choice = "fast",
                    .confidence = 0.9,
                    .probabilities = {{"fast", 0.9}, {"none", 0.0}, {"slow", 0.1}}}));
  EXPECT_EQ(a.at("rank"), (Answer{.type = "score", .score = 1.5}));
  // A repeated id is decoded afresh: the last one wins whole.
  EXPECT_EQ(a.at("dup"), (Answer{.type = "score"}));
  EXPECT_EQ(a.at("nothing"), Answer{});
  // The double space is still there, which shows that usage was copied from the source text and
  // not written anew.
  EXPECT_EQ(r->usage, R"({ "input_tokens": 12,  "output_tokens": 3 })");
  EXPECT_EQ(r->wall_ms, 0);
  EXPECT_FALSE(r->forward_ms);
  EXPECT_NE(r->Find("keep"), nullptr);
  EXPECT_EQ(r->Find("absent"), nullptr);
}

TEST(DecodeResultTest, AbsentAndNullMembers) {
  // Two kinds of emptiness are told apart for each member. Null or absent answers leave the
  // optional unset, but {} sets it to an empty map. A null usage is kept as the text "null", while
  // an absent one gives an empty string.
  struct Case {
    const char* name;
    const char* body;
    bool has_answers;
    const char* usage;
  } cases[] = {
      {"empty object", "{}", false, ""},
      {"null body", "null", false, ""},
      {"null answers", R"({"answers":null,"usage":null})", false, "null"},
      {"empty answers", R"({"answers":{}})", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeResult(c.body);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->answers.has_value(), c.has_answers);
    EXPECT_EQ(r->usage, c.usage);
  }
}

// In "score text" the decoder names only the field score, and qualify turns that into
// Answer.answers.score. An answer that is no object is reported against Result.answers instead, by
// decodeAnswer itself. The number 1e999 is valid JSON syntax but too large for a double, so it
// fails only when the noul is decoded.
TEST(DecodeResultTest, RefusesWhatDoesNotDecode) {
  struct Case {
    const char* name;
    const char* body;
    const char* want;  // the whole message, or "" for any
  } cases[] = {
      {"not JSON", "<html>oops</html>", ""},
      {"empty", "", ""},
      {"trailing garbage", R"({"answers":{}} x)", ""},
      {"cut short", R"({"answers":{"k":{"type":"no)", ""},
      {"array body", "[]", "json: cannot unmarshal array into Go value of type selector.Result"},
      {"answers array", R"({"answers":[1]})",
       "json: cannot unmarshal array into Go struct field Result.answers of type "
       "map[string]selector.Answer"},
      {"answer text", R"({"answers":{"k":"yes"}})",
       "json: cannot unmarshal string into Go struct field Result.answers of type "
       "selector.Answer"},
      {"score text", R"({"answers":{"k":{"score":"high"}}})",
       "json: cannot unmarshal string into Go struct field Answer.answers.score of type float64"},
      {"type number", R"({"answers":{"k":{"type":1}}})",
       "json: cannot unmarshal number into Go struct field Answer.answers.type of type string"},
      {"probability text", R"({"answers":{"k":{"probabilities":{"a":"x"}}}})", ""},
      {"noul beyond double", R"({"answers":{"k":{"noul":1e999}}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeResult(c.body);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message.empty());
    // Looks at the first character, so an empty `want` skips the comparison of the text.
    if (*c.want) {
      EXPECT_EQ(r.error().message, c.want);
    }
  }
}

// In "bad think keeps the rest" the model before the failure and the state after it both survive.
// In "first failure in document order" both members are wrong, and think is reported because it
// comes first in the body, although model is the first slot in ReadRequestHead. Broken JSON keeps
// nothing, not even the model in front of the break, as no member is read before the whole body
// parses.
TEST(ReadRequestHeadTest, KeepsWhatReads) {
  struct Case {
    const char* name;
    const char* body;
    RequestHead want;
    const char* failure;  // null: none; "": any
  } cases[] = {
      {"whole head",
       R"({"MODEL":"qox-1","state": { "goal" : "g" },"questions":{"b":{},"a":{}},"think":true,)"
       R"("other":1})",
       {"qox-1", R"({ "goal" : "g" })", R"({"b":{},"a":{}})", true},
       nullptr},
      {"null members",
       R"({"model":null,"state":null,"think":null})",
       {"", "null", "", false},
       nullptr},
      {"string state", R"({"state":"text"})", {"", R"("text")", "", false}, nullptr},
      {"bad think keeps the rest",
       R"({"model":"m","think":"yes","state":[1]})",
       {"m", "[1]", "", false},
       "json: cannot unmarshal string into Go struct field RequestHead.think of type bool"},
      {"first failure in document order",
       R"({"think":1,"model":2})",
       {},
       "json: cannot unmarshal number into Go struct field RequestHead.think of type bool"},
      {"not JSON", R"({"model":"m",)", {}, ""},
      {"not an object", R"(["m"])", {}, ""},
      {"null body", "null", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Error> failure;
    RequestHead h = ReadRequestHead(c.body, &failure);
    EXPECT_EQ(h.model, c.want.model);
    EXPECT_EQ(h.state, c.want.state);
    EXPECT_EQ(h.questions, c.want.questions);
    EXPECT_EQ(h.think, c.want.think);
    EXPECT_EQ(failure.has_value(), c.failure != nullptr);
    if (failure && c.failure && *c.failure) {
      EXPECT_EQ(failure->message, c.failure);
    }
  }
}

TEST(HeadQuestionsTest, DocumentOrderAndUnreadableQuestions) {
  // The id "z" comes twice and is kept at positions 0 and 3, so callers can't take ids as unique.
  // The value of "a" is a string and not an object, which leaves its type and criteria empty but
  // keeps its place in the list.
  auto qs = HeadQuestions(R"({"z":{"type":"choice","criteria":{"b":1,"a":2}},"a":"not a question",)"
                          R"("m":{"type":7,"criteria":["lo","hi"]},"z":{"Type":"noul"}})");
  ASSERT_EQ(qs.size(), 4u);
  EXPECT_EQ(qs[0].id, "z");
  EXPECT_EQ(qs[0].type, "choice");
  EXPECT_EQ(qs[0].criteria, R"({"b":1,"a":2})");
  EXPECT_EQ(qs[1].id, "a");
  EXPECT_EQ(qs[1].type, "");
  EXPECT_EQ(qs[1].criteria, "");
  // A member of the wrong type is skipped; the rest of the question still reads.
  EXPECT_EQ(qs[2].type, "");
  EXPECT_EQ(qs[2].criteria, R"(["lo","hi"])");
  EXPECT_EQ(qs[3].id, "z");
  EXPECT_EQ(qs[3].type, "noul");

  EXPECT_TRUE(HeadQuestions("").empty());
  EXPECT_TRUE(HeadQuestions(R"(["a"])").empty());
  EXPECT_TRUE(HeadQuestions("null").empty());
}

TEST(ParseReplyTest, ReadsEveryProtocolMember) {
  auto r = ParseReply(R"({"model":"qox-1","answers":{
      "rank":{"type":"score","score":1.5,"confidence":0.4,
              "probabilities":{"0":0.1,"1":0.4,"2":0.5},"legend":{"0":"low","2":"high","1":null}},
      "unasked":{"noul":0.5}},
    "usage":{"input_tokens":120,"output_tokens":3}})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->model, "qox-1");
  ASSERT_EQ(r->answers.size(), 2u);
  // The legend is sent in the order 0, 2, 1 and its null for "1" becomes an empty label, not a
  // missing entry.
  EXPECT_EQ(r->answers.at("rank"),
            (ReplyAnswer{.type = "score",
                         .score = 1.5,
                         .confidence = 0.4,
                         .probabilities = {{"0", 0.1}, {"1", 0.4}, {"2", 0.5}},
                         .legend = {{"0", "low"}, {"1", ""}, {"2", "high"}}}));
  EXPECT_EQ(r->answers.at("unasked"), (ReplyAnswer{.noul = 0.5}));
  EXPECT_EQ(r->usage, (Usage{120, 3}));

  // Reading is strict here: 1.5 is no whole token count and 1 is no label text, so each fails the
  // entire reply and not just that member. A missing or null usage is no failure and leaves the
  // optional unset.
  struct Case {
    const char* name;
    const char* body;
    bool ok;
    bool has_usage;
  } cases[] = {
      {"no usage", R"({"answers":{}})", true, false},
      {"null usage", R"({"usage":null})", true, false},
      {"fractional tokens", R"({"usage":{"input_tokens":1.5}})", false, false},
      {"legend of numbers", R"({"answers":{"k":{"legend":{"0":1}}}})", false, false},
      {"not JSON", "upstream error", false, false},
      {"model not a string", R"({"model":1})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseReply(c.body);
    ASSERT_EQ(got.has_value(), c.ok);
    if (got) {
      EXPECT_EQ(got->usage.has_value(), c.has_usage);
    }
  }
}

TEST(WriteResultTest, GoldenForms) {
  Result r;
  // The optional has to hold a map before the next lines dereference it; doing so on an empty one
  // is undefined behaviour.
  r.answers.emplace();
  (*r.answers)["route"] = Answer{.type = "choice",
                                 .choice = "<fast>",
                                 .confidence = 0.9,
                                 .probabilities = {{"slow", 0.1}, {"fast", 0.9}}};
  (*r.answers)["keep"] = Answer{.type = "noul", .noul = 0.0};
  (*r.answers)["rank"] = Answer{.type = "score", .score = 2.5e21};
  (*r.answers)["bare"] = Answer{};
  r.usage = R"({ "input_tokens": 12, "output_tokens": 3 })";
  r.wall_ms = 42;
  r.forward_ms = 12.5;
  // Ids come out sorted whatever the order of insertion, and so do the probabilities, fast before
  // slow. "bare" still writes its empty type, and "keep" writes a noul of 0 because it is set. The
  // usage loses its spaces here, since the writer compacts raw JSON, although the Result itself
  // holds it as given.
  EXPECT_EQ(ResultJSON(r),
            R"({"answers":{"bare":{"type":""},"keep":{"type":"noul","noul":0},)"
            R"("rank":{"type":"score","score":2.5e+21},)"
            R"("route":{"type":"choice","choice":"\u003cfast\u003e","confidence":0.9,)"
            R"("probabilities":{"fast":0.9,"slow":0.1}}},)"
            R"("usage":{"input_tokens":12,"output_tokens":3},"wall_ms":42,"forward_ms":12.5})");

  // Unset answers are null; empty usage and unset forward_ms are left out.
  EXPECT_EQ(ResultJSON(Result{.wall_ms = 7}), R"({"answers":null,"wall_ms":7})");

  // A writer without HTML escaping keeps <>& as they are.
  std::string out;
  json::Writer w(&out, json::WriteOptions{.escape_html = false});
  WriteAnswer(w, Answer{.type = "choice", .choice = "a&b"});
  EXPECT_EQ(out, R"({"type":"choice","choice":"a&b"})");
}

TEST(WriteResultTest, DecodedReplyWritesNumbersAsFloats) {
  auto r = DecodeResult(R"({"answers":{"k":{"score":1.50,"confidence":1e-7}},"usage":{"n":1.50}})");
  ASSERT_TRUE(r) << r.error().message;
  // Numbers read into floats come out in their shortest form; raw usage keeps its literal.
  EXPECT_EQ(ResultJSON(*r), R"({"answers":{"k":{"type":"","score":1.5,"confidence":1e-7}},)"
                            R"("usage":{"n":1.50},"wall_ms":0})");
}

TEST(WriteResultTest, InvalidUTF8NeverReachesTheOutput) {
  // The byte ff can't occur in UTF-8, and e2 82 is a three-byte character without its last byte.
  // Each bad byte becomes one U+FFFD (ef bf bd), so the choice ends up with two of them. The bad
  // byte in usage fails ValidUTF8 and sends it through json::Write, which replaces that byte but
  // keeps the number as 1.50.
  auto r = DecodeResult(
      "{\"usage\":{\"note\":\"a\xff\", \"n\": "
      "1.50},\"answers\":{\"k\xff\":{\"choice\":\"\xe2\x82\"}}}");
  ASSERT_TRUE(r) << r.error().message;
  std::string out = ResultJSON(*r);
  EXPECT_TRUE(text::ValidUTF8(out));
  EXPECT_EQ(
      out,
      "{\"answers\":{\"k\xef\xbf\xbd\":{\"type\":\"\",\"choice\":\"\xef\xbf\xbd\xef\xbf\xbd\"}},"
      "\"usage\":{\"note\":\"a\xef\xbf\xbd\",\"n\":1.50},\"wall_ms\":0}");
}

TEST(HeaderMsTest, OnlyFiniteNumbersCount) {
  struct Case {
    const char* name;
    const char* value;  // null: header absent
    std::optional<double> want;
  } cases[] = {
      {"absent", nullptr, std::nullopt},
      {"empty", "", std::nullopt},
      {"whole", "12", 12.0},
      {"fraction", "12.5", 12.5},
      {"exponent", "1e3", 1000.0},
      {"hexadecimal", "0x1p-2", 0.25},
      {"garbage", "12ms", std::nullopt},
      {"NaN", "NaN", std::nullopt},
      {"Inf", "Inf", std::nullopt},
      {"signed infinity", "-infinity", std::nullopt},
      {"out of range", "1e999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Header h;
    // Set under one spelling and read back in lowercase, so each case with a value also depends on
    // header names matching without regard to case. The value 0x1p-2 is 1 times 2 to the power -2,
    // or 0.25, and "12ms" is refused as a whole, not read as 12.
    if (c.value) h.Set(kForwardMsHeader, c.value);
    EXPECT_EQ(HeaderMs(h, "x-zuvo-forward-ms"), c.want);
  }
}

// 0.5 gives 1 and -0.5 gives -1, where rounding halves to even would give 0 for both. 2^63 is the
// smallest positive double refused, since the largest int64 value is 2^63 - 1.
TEST(ScoreIndexTest, RoundsHalfAwayFromZero) {
  constexpr int64_t kNoIndex = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* name;
    double score;
    int64_t want;
  } cases[] = {
      {"half up", 1.5, 2},
      {"just below half", 2.49, 2},
      {"negative half", -0.5, -1},
      {"zero half", 0.5, 1},
      {"whole", 3.0, 3},
      {"huge", 1e300, kNoIndex},
      {"huge negative", -1e300, kNoIndex},
      {"2^63", 9223372036854775808.0, kNoIndex},
      {"NaN", std::nan(""), kNoIndex},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScoreIndex(c.score), c.want);
  }
}

TEST(NoulTest, VerdictAndConfidence) {
  // 0.5 itself must count as yes, which holds the threshold as inclusive.
  EXPECT_TRUE(NoulIsYes(0.5));
  EXPECT_DOUBLE_EQ(NoulConfidence(0.5), 0.5);
  EXPECT_FALSE(NoulIsYes(0.49));
  // 1 - 0.49 need not be the same double as the literal 0.51, so the comparison allows a few units
  // in the last place.
  EXPECT_DOUBLE_EQ(NoulConfidence(0.49), 0.51);
  EXPECT_TRUE(NoulIsYes(1));
  EXPECT_DOUBLE_EQ(NoulConfidence(0.0), 1.0);
}

}  // namespace
}  // namespace zuvo::selector
