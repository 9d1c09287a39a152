/*
 * Feeds whole JSON request bodies to ParseChat and ParseResponses and checks the flat list of
 * blocks that comes back, along with the model, stream flag, output limit and message count. The
 * larger tests compare the text from Describe, which puts a block on one line as path, kind/role,
 * message number, index, size in bytes, estimated tokens and quoted preview, then name, id and an
 * error mark where set. A message number of -1 belongs to blocks from outside the conversation,
 * such as tools and instructions. The table tests pin down single rules: fallbacks, odd shapes
 * that are tolerated, and shapes that make the parse fail, with the error prefix they give.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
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
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// "<size> <tokens>" of a raw JSON text, as blocks sized by their raw text show it.
std::string rawSize(std::string_view raw) {
  // Tokens are a quarter of the bytes, rounded up: the 21 bytes of {"type":"web_search"} give (21
  // + 3) / 4 = 6.
  return fmt::format("{} {}", raw.size(), (raw.size() + 3) / 4);
}

// One body covers each role and block kind the chat reader gives, so a change in order, numbering
// or sizing shows up as a differing line.
TEST(ParseChatTest, ReadsAConversationWithToolCalls) {
  // These three texts are spliced into the body unchanged and also passed to rawSize, since blocks
  // for tools and unknown parts are sized by the exact bytes received. Reformatting one here
  // changes both sides together.
  const std::string fn_tool =
      R"({"type":"function","function":{"name":"ls","description":"List files","parameters":{}}})";
  const std::string builtin_tool = R"({"type":"web_search"})";
  const std::string mystery = R"({"type":"mystery"})";
  // The tool message at the end also carries tool_calls. They must give no block, because such a
  // message turns into a single tool_result.
  const std::string body = R"({"model":"gpt-5","stream":true,"max_tokens":100,
    "max_completion_tokens":200,"tools":[)" +
                           fn_tool + "," + builtin_tool + R"(],
    "messages":[
      {"role":"system","content":"Be brief."},
      {"role":"developer","content":[{"type":"text","text":"Rules"},
                                     {"type":"refusal","refusal":"no"}]},
      {"role":"user","content":[{"type":"text","text":"Look"},
                                {"type":"image_url","image_url":{"url":"data:x"}},)" +
                           mystery + R"(]},
      {"role":"assistant","content":"Sure","tool_calls":[
        {"id":"c1","type":"function","function":{"name":"ls","arguments":"{}"}},
        {"id":"c2","function":{"name":"cat","arguments":"{\"f\":1}"}}]},
      {"role":"assistant","content":null,"tool_calls":[
        {"id":"c3","function":{"name":"rm","arguments":"x"}}]},
      {"role":"tool","tool_call_id":"c1","content":[{"type":"text","text":"a.go"},
                                                    {"type":"text","text":"b.go"}],
       "tool_calls":[{"id":"ignored"}]}]})";
  auto r = ParseChat(body);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->model, "gpt-5");
  EXPECT_TRUE(r->stream);
  // Both limits are in the body, and 200 from max_completion_tokens wins over 100 from max_tokens.
  EXPECT_EQ(r->max_tokens, 200);
  EXPECT_EQ(r->messages, 6);
  // An image has a flat size of 6000 bytes and 1500 tokens, whatever its URL holds. A refusal
  // becomes a text block even under the developer role, where plain text becomes a system block.
  // The null content of m4 gives no block, so its tool call takes index 0. The two text parts of
  // the tool message are joined with nothing between them: "a.go" and "b.go" make 8 bytes and 2
  // tokens.
  EXPECT_THAT(Describe(*r),
              ElementsAre("tool.0 tool -1 0 " + rawSize(fn_tool) + " \"List files\" name=ls",
                          "tool.1 tool -1 1 " + rawSize(builtin_tool) + " \"\" name=web_search",
                          "m0.b0 system/system 0 0 9 3 \"Be brief.\"",
                          "m1.b0 system/developer 1 0 5 2 \"Rules\"",
                          "m1.b1 text/developer 1 1 2 1 \"no\"", "m2.b0 text/user 2 0 4 1 \"Look\"",
                          "m2.b1 image/user 2 1 6000 1500 \"[image_url]\"",
                          "m2.b2 other/user 2 2 " + rawSize(mystery) + " \"[mystery]\"",
                          "m3.b0 text/assistant 3 0 4 1 \"Sure\"",
                          "m3.b1 tool_use/assistant 3 1 2 1 \"{}\" name=ls id=c1",
                          "m3.b2 tool_use/assistant 3 2 7 2 \"{\"f\":1}\" name=cat id=c2",
                          "m4.b0 tool_use/assistant 4 0 1 1 \"x\" name=rm id=c3",
                          "m5.b0 tool_result/tool 5 0 8 2 \"a.gob.go\" id=c1"));
  // Tokens are rounded up per block and then added, so the two tools are rounded apart here too.
  // Rounding their joint size could come out lower.
  int64_t tools = (fn_tool.size() + 3) / 4 + (builtin_tool.size() + 3) / 4;
  // The totals are those of the lines above: system is 3 + 2, text is 1 + 1 + 1 and tool_use is 1
  // + 2 + 1.
  EXPECT_EQ(ByKind(*r), fmt::format("image=1500,other={},system=5,text=3,tool={},"
                                    "tool_result=2,tool_use=4",
                                    (mystery.size() + 3) / 4, tools));
}

TEST(ParseChatTest, OutputLimitPrefersMaxCompletionTokens) {
  struct Case {
    const char* body;
    int64_t want;
  };
  // A zero or null max_completion_tokens counts as not given, so the third case falls back to 100
  // and the fourth to 7. With neither member the limit is 0.
  const Case cases[] = {
      {R"({"max_tokens":100})", 100},
      {R"({"max_tokens":100,"max_completion_tokens":200})", 200},
      {R"({"max_tokens":100,"max_completion_tokens":0})", 100},
      {R"({"max_completion_tokens":null,"max_tokens":7})", 7},
      {"{}", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = ParseChat(c.body);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->max_tokens, c.want);
  }
}

// A tool message's content is flattened into one output text. Text parts add their text, while a
// part with no text to add leaves its type in brackets. Content that can't be read as a list of
// typed parts is kept as its raw JSON.
TEST(ParseChatTest, ToolMessageOutputText) {
  struct Case {
    const char* name;
    std::string content;  // the member as written, or "" for none
    std::string want;
  };
  // In "parts", "a" is followed by the mark of the image, giving "a[image_url]". A null part has
  // no type and leaves "[]". One part whose type is a number is enough to put the whole list back
  // to raw text, and "[1, 2]" keeps its inner space, which shows that the text is not written
  // anew.
  const Case cases[] = {
      {"text", R"("content":"out")", "out"},
      {"null", R"("content":null)", ""},
      {"missing", "", ""},
      {"parts", R"("content":[{"type":"text","text":"a"},{"type":"image_url"}])", "a[image_url]"},
      {"empty text marks its type", R"("content":[{"type":"text","text":""},null])", "[text][]"},
      {"odd part type keeps the raw text", R"("content":[{"text":"x","type":5}])",
       R"([{"text":"x","type":5}])"},
      {"not parts keeps the raw text", R"("content":[1, 2])", "[1, 2]"},
      {"object keeps the raw text", R"("content":{"a":1})", R"({"a":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The comma goes in only along with a content member, so the "missing" case is still valid
    // JSON.
    std::string msg = R"({"role":"tool","tool_call_id":"t")" +
                      (c.content.empty() ? std::string() : "," + c.content) + "}";
    auto r = ParseChat(R"({"messages":[)" + msg + "]}");
    ASSERT_TRUE(r) << r.error().message;
    // Null or missing content still gives one block, so the result of a call is not lost. The
    // assertion also ends the test before blocks[0] could be read from an empty list.
    ASSERT_EQ(r->blocks.size(), 1u);
    const Block& b = r->blocks[0];
    EXPECT_EQ(b.kind, "tool_result");
    EXPECT_EQ(b.role, "tool");
    EXPECT_EQ(b.tool_use_id, "t");
    EXPECT_FALSE(b.is_error);
    EXPECT_EQ(b.preview, c.want);
    // The size covers the flattened text with its marks, so "a[image_url]" counts as 12 bytes.
    // Comparing the preview with the same text works because these outputs are too short to be
    // cut.
    EXPECT_EQ(b.chars, static_cast<int64_t>(c.want.size()));
  }
}

TEST(ParseChatTest, ShapeErrorsFailOnlyAtTheTop) {
  // Limits must be written as plain integers: 1e2 is refused although its value is 100. Tool calls
  // are checked down to the id, the function and its arguments, where a value of the wrong type
  // fails the whole request.
  const char* failing[] = {
      "[]",
      R"({"max_completion_tokens":1.5})",
      R"({"max_tokens":1e2})",
      R"({"stream":1})",
      R"({"tools":"x"})",
      R"({"messages":[1]})",
      R"({"messages":[{"tool_call_id":5}]})",
      R"({"messages":[{"tool_calls":{}}]})",
      R"({"messages":[{"tool_calls":[5]}]})",
      R"({"messages":[{"tool_calls":[{"id":1}]}]})",
      R"({"messages":[{"tool_calls":[{"function":"f"}]}]})",
      R"({"messages":[{"tool_calls":[{"function":{"arguments":{}}}]}]})",
  };
  for (const char* body : failing) {
    SCOPED_TRACE(body);
    auto r = ParseChat(body);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, StartsWith("parse chat request: "));
  }
  // Content, parts and tool definitions of odd shapes give fewer blocks or `other`.
  auto r = ParseChat(R"({"tools":[7,{"function":{"name":5},"name":"n","description":"d"}],
      "messages":[null,{"role":"user","content":5},{"role":"user","content":[3,{"type":7}]},
                  {"tool_calls":[null,{"id":null,"function":null}]}]})");
  ASSERT_TRUE(r) << r.error().message;
  // Messages without blocks still use up their number, so the first block is in m2. The second
  // tool is 52 bytes, giving 13 tokens, and takes the outer name "n" because the one in its
  // function is not a string. Parts without a readable type are marked "[]". A null tool call
  // still gives an empty tool_use block, and the kind stands without a slash as there is no role.
  EXPECT_THAT(Describe(*r),
              ElementsAre("tool.0 tool -1 0 1 1 \"\"", "tool.1 tool -1 1 52 13 \"d\" name=n",
                          "m2.b0 other/user 2 0 1 1 \"[]\"", "m2.b1 other/user 2 1 10 3 \"[]\"",
                          "m3.b0 tool_use 3 0 0 0 \"\"", "m3.b1 tool_use 3 1 0 0 \"\""));
}

// Name and description are taken as a pair, either both from the function object or both from the
// tool itself, and a tool without any name goes by its type.
TEST(ParseChatTest, FunctionToolTakesNameAndDescriptionFromFunction) {
  struct Case {
    const char* tool;
    const char* name;
    const char* preview;
  };
  // In the second case the function has a description but no name, so it is passed over as a whole
  // and the preview is "od", not "id".
  const Case cases[] = {
      {R"({"type":"function","name":"outer","description":"od",
           "function":{"name":"inner","description":"id"}})",
       "inner", "id"},
      {R"({"type":"function","name":"outer","description":"od","function":{"description":"id"}})",
       "outer", "od"},
      {R"({"type":"code_interpreter"})", "code_interpreter", ""},
      {R"({"type":"x","cache_control":{"type":"ephemeral"}})", "x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    auto r = ParseChat(std::string(R"({"tools":[)") + c.tool + "]}");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->blocks.size(), 1u);
    EXPECT_EQ(r->blocks[0].name, c.name);
    EXPECT_EQ(r->blocks[0].preview, c.preview);
    // OpenAI tool definitions never carry a cache mark.
    EXPECT_FALSE(r->blocks[0].cached);
  }
}

// Input items of the Responses format are numbered as messages, whether they are messages,
// reasoning, calls or call outputs.
TEST(ParseResponsesTest, ReadsInstructionsToolsAndItems) {
  // Held apart from the body because the expected sizes, and for the action the preview too, are
  // worked out from the same bytes.
  const std::string tool = R"({"type":"function","name":"shell","description":"Run"})";
  const std::string action = R"({"type":"exec","command":["ls"]})";
  const std::string no_role = R"({"type":"message","content":"no role"})";
  const std::string web = R"({"type":"web_search_call","role":"assistant","id":"ws"})";
  // The developer item has no type and is read as a message because of its role. The item in
  // no_role is the reverse: it has the message type but no role, and ends up as an `other` block.
  const std::vector<std::string> items = {
      R"({"type":"message","role":"user","content":[{"type":"input_text","text":"Fix it"},
          {"type":"input_image","image_url":"data:x"}]})",
      R"({"role":"developer","content":"Dev says"})",
      R"({"type":"reasoning","summary":[{"type":"summary_text","text":"Plan "},
          {"type":"summary_text","text":"more"}],"encrypted_content":"gAAA"})",
      R"({"type":"reasoning","summary":[],"encrypted_content":"gAAA"})",
      R"({"type":"function_call","name":"shell","call_id":"call_1",)"
      R"("arguments":"{\"cmd\":\"ls\"}"})",
      R"({"type":"function_call_output","call_id":"call_1","output":"a.go","status":"incomplete"})",
      R"({"type":"custom_tool_call","name":"apply_patch","call_id":"call_2","input":"*** Begin"})",
      R"({"type":"custom_tool_call_output","call_id":"call_2",
          "output":[{"type":"input_text","text":"done"}],"status":"completed"})",
      R"({"type":"local_shell_call","call_id":"call_3","action":)" + action + "}",
      R"({"type":"local_shell_call_output","call_id":"call_3","output":"x","status":"failed"})",
      no_role,
      web,
      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Done"},
          {"type":"refusal","refusal":"nope"}]})",
  };
  // The max_tokens of 5 is there to be passed over: the limit must come from max_output_tokens.
  const std::string body = R"({"model":"gpt-5-codex","stream":true,"max_output_tokens":300,
      "max_tokens":5,"instructions":"Be careful.","tools":[)" +
                           tool + R"(],"input":[)" + fmt::format("{}", fmt::join(items, ",")) +
                           "]}";
  auto r = ParseResponses(body);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->model, "gpt-5-codex");
  EXPECT_EQ(r->max_tokens, 300);
  EXPECT_EQ(r->messages, 13);
  // Summary parts are joined, so "Plan " and "more" give 9 bytes and 3 tokens. Reasoning with an
  // empty summary but encrypted content shows a marker of size 0, so the hidden text adds nothing
  // to the totals. The statuses "incomplete" and "failed" set the error mark on m5 and m9, while
  // "completed" leaves m7 without it. A shell call has its action's raw JSON as input and the
  // fixed name local_shell.
  EXPECT_THAT(Describe(*r),
              ElementsAreArray(std::vector<std::string>{
                  "sys.0 system -1 0 11 3 \"Be careful.\"",
                  "tool.0 tool -1 0 " + rawSize(tool) + " \"Run\" name=shell",
                  "m0.b0 text/user 0 0 6 2 \"Fix it\"",
                  "m0.b1 image/user 0 1 6000 1500 \"[input_image]\"",
                  "m1.b0 system/developer 1 0 8 2 \"Dev says\"",
                  "m2.b0 thinking/assistant 2 0 9 3 \"Plan more\"",
                  "m3.b0 thinking/assistant 3 0 0 0 \"[encrypted reasoning]\"",
                  "m4.b0 tool_use/assistant 4 0 12 3 \"{\"cmd\":\"ls\"}\" name=shell id=call_1",
                  "m5.b0 tool_result/user 5 0 4 1 \"a.go\" id=call_1 error",
                  "m6.b0 tool_use/assistant 6 0 9 3 \"*** Begin\" name=apply_patch id=call_2",
                  "m7.b0 tool_result/user 7 0 4 1 \"done\" id=call_2",
                  "m8.b0 tool_use/assistant 8 0 " + rawSize(action) + " \"" + action +
                      "\" name=local_shell id=call_3",
                  "m9.b0 tool_result/user 9 0 1 1 \"x\" id=call_3 error",
                  "m10.b0 other 10 0 " + rawSize(no_role) + " \"[message]\"",
                  "m11.b0 other/assistant 11 0 " + rawSize(web) + " \"[web_search_call]\"",
                  "m12.b0 text/assistant 12 0 4 1 \"Done\"",
                  "m12.b1 text/assistant 12 1 4 1 \"nope\"",
              }));
}

TEST(ParseResponsesTest, InputShapes) {
  struct Case {
    const char* name;
    const char* body;
    // Counts input items, also those that give no block; a plain text input counts as one.
    int64_t messages;
    std::vector<std::string> blocks;
  };
  // Null content gives an empty text block here, unlike in the chat format, while a message
  // without content gives none. A summary that is not a list still gives an empty thinking block,
  // and the 1 in the second summary is skipped, leaving "t".
  const Case cases[] = {
      {"text input", R"({"input":"hello"})", 1, {"m0.b0 text/user 0 0 5 2 \"hello\""}},
      {"empty text input", R"({"input":""})", 1, {"m0.b0 text/user 0 0 0 0 \"\""}},
      {"no input", R"({"instructions":""})", 0, {}},
      {"null input", R"({"input":null})", 0, {}},
      {"empty list", R"({"input":[]})", 0, {}},
      {"item that is not an object", R"({"input":[5]})", 1, {"m0.b0 other 0 0 1 1 \"[]\""}},
      {"message with null content",
       R"({"input":[{"role":"user","content":null}]})",
       1,
       {"m0.b0 text/user 0 0 0 0 \"\""}},
      {"message without content", R"({"input":[{"role":"user"}]})", 1, {}},
      {"summary of another shape",
       R"({"input":[{"type":"reasoning","summary":"s"},{"type":"reasoning","summary":[1,)"
       R"({"text":"t"}]}]})",
       2,
       {"m0.b0 thinking/assistant 0 0 0 0 \"\"", "m1.b0 thinking/assistant 1 0 1 1 \"t\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseResponses(c.body);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->messages, c.messages);
    // Comparing the full list also catches blocks that should not be there.
    EXPECT_EQ(Describe(*r), c.blocks);
  }
}

TEST(ParseResponsesTest, Errors) {
  struct Case {
    const char* body;
    const char* prefix;
  };
  // The input must be a text, a list or null, and other kinds fail under a prefix of their own.
  // The remaining cases fail under the request prefix, among them a limit given as a text, which
  // is not converted.
  const Case cases[] = {
      {R"({"input":{"role":"user"}})", "parse responses input: "},
      {R"({"input":5})", "parse responses input: "},
      {R"({"input":true})", "parse responses input: "},
      {R"({"max_output_tokens":"1"})", "parse responses request: "},
      {R"({"instructions":5})", "parse responses request: "},
      {R"({"tools":{}})", "parse responses request: "},
      {"5", "parse responses request: "},
      {"{", "parse responses request: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = ParseResponses(c.body);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, StartsWith(c.prefix));
  }
}

TEST(ParseResponsesTest, OutputErrorStatuses) {
  struct Case {
    const char* status;
    bool is_error;
  };
  // An output that is still in progress is not an error; only the two statuses for work that ended
  // short are.
  const Case cases[] = {
      {"failed", true}, {"incomplete", true}, {"completed", false}, {"in_progress", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The doubled braces are fmt's way to write a literal brace, and the single pair takes the
    // status.
    auto r = ParseResponses(fmt::format(
        R"({{"input":[{{"type":"function_call_output","output":"o","status":"{}"}}]}})", c.status));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->blocks.size(), 1u);
    EXPECT_EQ(r->blocks[0].is_error, c.is_error);
  }
}

}  // namespace
}  // namespace zuvo::ir
