/*
 * Checks the reader that turns a Quillmark body into one state block followed by one block per
 * question, and the helpers it shares its rules with: criteria labels and the ordered reading of
 * object members. Document order and repeated names must survive throughout, so expected lists are
 * compared in order. Only a broken body or a model of the wrong type makes the parse fail; other
 * odd shapes give empty or fewer blocks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/ir.h"
#include "ir/ir_test_util.h"

namespace zuvo::ir {
namespace {

using testing::ByKind;
using testing::Describe;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

TEST(ParseQuillmarkTest, StateThenQuestionsInDocumentOrder) {
  const std::string state = "0123456789012345678901234567890123456789";  // 40 bytes
  // The names are out of alphabetical order, as are the criteria keys "b" and "a", so any sorting
  // on the way would break the expected lines.
  const std::string zeta =
      R"({"type":"choice","instructions":"Pick one","criteria":["low","high"]})";
  const std::string alpha = R"({"type":"score", "instructions":"Rate","criteria":{"b":1,"a":2}})";
  // The stream flag and max_tokens are not among the fields read, so the request must keep false
  // and 0 despite the values here.
  auto r =
      ParseQuillmark(R"({"model":"selector-1","stream":true,"max_tokens":9,"state":")" + state +
                     R"(","questions":{"zeta":)" + zeta + R"(,"alpha":)" + alpha + "}}");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->model, "selector-1");
  EXPECT_FALSE(r->stream);
  EXPECT_EQ(r->max_tokens, 0);
  EXPECT_EQ(r->messages, 0);
  // A question is sized by its raw JSON, including the space after a comma in alpha, while its
  // preview holds only the instructions.
  EXPECT_THAT(Describe(*r), ElementsAre("state state -1 0 40 10 \"" + state + "\"",
                                        "zeta question -1 0 " + std::to_string(zeta.size()) + " " +
                                            std::to_string((zeta.size() + 3) / 4) +
                                            " \"Pick one\" name=choice labels=low|high",
                                        "alpha question -1 1 " + std::to_string(alpha.size()) +
                                            " " + std::to_string((alpha.size() + 3) / 4) +
                                            " \"Rate\" name=score labels=b|a"));
  // Each question is rounded up to whole tokens before the two are added. The state's 40 bytes
  // give 10.
  EXPECT_EQ(
      ByKind(*r),
      "question=" + std::to_string((zeta.size() + 3) / 4 + (alpha.size() + 3) / 4) + ",state=10");
}

TEST(ParseQuillmarkTest, StateAndQuestionShapes) {
  struct Case {
    const char* name;
    const char* body;
    std::vector<std::string> blocks;
  };
  // A null state gives an empty block but a missing one gives none. The object state counts its
  // inner spaces: 15 bytes, so 4 tokens. Question members of the wrong kind are left empty, yet
  // the question keeps its full 48 bytes. Block names are not unique: a question may repeat
  // another's name or be called "state".
  const Case cases[] = {
      {"object state sized by its raw text",
       R"({"state":{ "a": [1, 2] }})",
       {"state state -1 0 15 4 \"{ \"a\": [1, 2] }\""}},
      {"null state", R"({"state":null})", {"state state -1 0 0 0 \"\""}},
      {"no state", R"({"questions":{}})", {}},
      {"questions as a list", R"({"questions":[{"type":"x"}]})", {}},
      {"null questions", R"({"questions":null})", {}},
      {"question that is not an object", R"({"questions":{"q":7}})", {"q question -1 0 1 1 \"\""}},
      {"question members of another kind",
       R"({"questions":{"q":{"type":1,"instructions":["i"],"criteria":"one"}}})",
       {"q question -1 0 48 12 \"\""}},
      {"repeated question names",
       R"({"questions":{"q":{},"q":{"type":"t"}}})",
       {"q question -1 0 2 1 \"\"", "q question -1 1 12 3 \"\" name=t"}},
      {"question named state",
       R"({"state":"s","questions":{"state":{}}})",
       {"state state -1 0 1 1 \"s\"", "state question -1 0 2 1 \"\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseQuillmark(c.body);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(Describe(*r), c.blocks);
  }
}

TEST(ParseQuillmarkTest, OnlyTheWholeBodyFails) {
  // The last body is cut before its closing brace. A cut object is accepted for criteria labels
  // but not for a request.
  for (const char* body : {"", "[]", R"({"model":5})", R"({"model":{}})", "{\"model\":\"m\""}) {
    SCOPED_TRACE(body);
    auto r = ParseQuillmark(body);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, StartsWith("parse request: "));
  }
}

TEST(CriteriaLabelsTest, ListsObjectsAndEverythingElse) {
  struct Case {
    const char* name;
    const char* raw;
    std::vector<std::string> want;
  };
  // Numbers in a list go through a double, so 1.50 becomes "1.5" and the 20-digit integer loses
  // its last digits. Objects are written with sorted keys, the last of repeated members and HTML
  // characters escaped. The number 1e400 fits no double and takes the label "a" down with it. An
  // object cut after a complete member keeps its labels, but one cut inside a member gives none.
  const Case cases[] = {
      {"empty", "", {}},
      {"texts", R"(["low","high"])", {"low", "high"}},
      {"object keys in document order", R"({"b":1,"a":2})", {"b", "a"}},
      {"repeated keys", R"({"a":1,"a":2})", {"a", "a"}},
      {"numbers and literals",
       R"([1.50, true, null, -0, 1e2])",
       {"1.5", "true", "null", "-0", "100"}},
      {"large integer as a double", "[12345678901234567890]", {"12345678901234567000"}},
      {"values written anew",
       R"([{"z":1,"a":"<&>","z":2}, [ 1 , 2.0 ], "x\u0041"])",
       {R"({"a":"\u003c\u0026\u003e","z":2})", "[1,2]", "xA"}},
      {"number out of double range", R"(["a", 1e400])", {}},
      {"single text", R"("one")", {}},
      {"number", "5", {}},
      {"null", "null", {}},
      {"object without its closing brace", R"({"a":1,"b":2)", {"a", "b"}},
      {"object with text after it", R"({"a":1} tail)", {"a"}},
      {"object cut inside a member", R"({"a":1,"b":)", {}},
      {"broken list", "[1,", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The string_view selects the overload that takes raw text, which has to cope with input that
    // does not parse.
    EXPECT_EQ(CriteriaLabels(std::string_view(c.raw)), c.want);
  }
}

TEST(OrderedMembersTest, KeepsOrderAndDuplicates) {
  // Space around the object is accepted.
  auto m = OrderedMembers(R"( {"b" : [1, 2], "a":{"x":1},"b":"t"} )");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].key, "b");
  // Values are the raw JSON text, so inner spaces stay, and so do the quotes of the text value
  // checked below.
  EXPECT_EQ((*m)[0].value, "[1, 2]");
  EXPECT_EQ((*m)[1].key, "a");
  EXPECT_EQ((*m)[1].value, R"({"x":1})");
  EXPECT_EQ((*m)[2].value, R"("t")");

  auto empty = OrderedMembers("{}");
  ASSERT_TRUE(empty);
  EXPECT_THAT(*empty, IsEmpty());

  // An empty object is a success with no members, but a list or an empty text is an error.
  auto list = OrderedMembers("[1]");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, "not a JSON object");

  EXPECT_FALSE(OrderedMembers(""));
}

}  // namespace
}  // namespace zuvo::ir
