/*
 * Feeds ParseFor and Parse bodies that are too large, faulty in two places, cut short, changed by
 * one byte or nested very deeply, and checks that each is either read with consistent token counts
 * or refused with the expected message. The table kBodies drives three of the four tests, so a
 * protocol added there is covered by them at once. manyBlocks must then know its shape too, as an
 * unknown protocol gets the messages form. The tests share no changing state.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "ir/ir.h"

namespace zuvo::ir {
namespace {

using ::testing::StartsWith;

// One reader under test: protocol selects it in ParseFor, body is text it must accept whole, and
// prefix is how its error messages have to begin.
struct Body {
  const char* protocol;
  const char* prefix;
  const char* body;
};

const Body kBodies[] = {
    {"anthropic-messages", "parse request: ",
     R"({"model":"c","max_tokens":10,"system":[{"type":"text","text":"s","cache_control":{}}],
         "tools":[{"name":"t","description":"d","input_schema":{"type":"object"}}],
         "messages":[{"role":"user","content":"hi"},{"role":"assistant","content":[
           {"type":"tool_use","id":"u","name":"t","input":{"a":[1,2]}},{"type":"text","text":"é"}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"u",
             "content":[{"type":"text","text":"ok"},{"type":"image"}]}]}]})"},
    {"openai-chat", "parse chat request: ",
     R"({"model":"g","max_completion_tokens":5,"tools":[{"type":"function",)"
     R"("function":{"name":"f"}}],
         "messages":[{"role":"system","content":"s"},{"role":"assistant","content":[{"type":"text",
           "text":"x"}],"tool_calls":[{"id":"c","function":{"name":"f","arguments":"{}"}}]},
           {"role":"tool","tool_call_id":"c","content":"r"}]})"},
    {"openai-responses", "parse responses ",
     R"({"model":"g","instructions":"i","input":[{"role":"user","content":"q"},
         {"type":"reasoning","summary":[{"text":"t"}]},{"type":"function_call","call_id":"c",
         "arguments":"{}"},{"type":"function_call_output","call_id":"c","output":"o"}]})"},
    {"quillmark", "parse request: ",
     R"({"model":"m","state":{"x":"y"},"questions":{"q":{"type":"t","instructions":"i",
         "criteria":["a",1.5,{"b":null}]}}})"},
};

// Every cut and many single-byte changes of realistic bodies either read or fail with the
// reader's prefix; none may crash (this runs under the sanitizers too).
// `n` tiny blocks in the shape each reader sees most: one message, or item, of many parts.
std::string manyBlocks(std::string_view protocol, size_t n) {
  std::string parts;
  parts.reserve(n * 16);
  for (size_t i = 0; i < n; ++i) {
    if (i) parts += ',';
    if (protocol == "quillmark") {
      // For n = 2 this gives "q0":{},"q1":{}. The numbered names keep the members distinct, so the
      // count does not depend on how repeated names are read.
      parts += "\"q" + std::to_string(i) + "\":{}";
    } else if (protocol == "openai-responses") {
      parts += R"({"role":"user","content":"x"})";
    } else {
      parts += R"({"type":"text","text":"x"})";
    }
  }
  if (protocol == "quillmark") return R"({"model":"m","questions":{)" + parts + "}}";
  if (protocol == "openai-responses") return R"({"model":"m","input":[)" + parts + "]}";
  return R"({"model":"m","stream":true,"messages":[{"role":"user","content":[)" + parts + "]}]}";
}

// Past the block budget a reader stops and says why, whatever the shape of the blocks.
TEST(RobustnessTest, BlockBudget) {
  for (const Body& b : kBodies) {
    SCOPED_TRACE(b.protocol);
    auto at = ParseFor(b.protocol, manyBlocks(b.protocol, kMaxBlocks));
    ASSERT_TRUE(at) << at.error().message;
    EXPECT_EQ(at->blocks.size(), kMaxBlocks);
    auto over = ParseFor(b.protocol, manyBlocks(b.protocol, kMaxBlocks + 1));
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().Is(Code::kTooLarge));
    EXPECT_EQ(over.error().message, "more than 100000 blocks");
  }
  // Blocks of every source count together: tools and a system prompt beside the messages.
  std::string body = manyBlocks("anthropic-messages", kMaxBlocks);
  // Position 1 is just after the opening brace, so the system prompt becomes the first member. It
  // adds one block to a body that held exactly kMaxBlocks, which is enough to go over.
  body.insert(1, R"("system":"s",)");
  EXPECT_FALSE(ParseFor("anthropic-messages", body));
}

// A body with more than one fault fails with the first in document order, as one decode does:
// a message list's own faults come before those of the members after it, and before the block
// budget.
TEST(RobustnessTest, FirstDecodeFailureWins) {
  const std::string role =
      "json: cannot unmarshal number into Go struct field "
      "messagesRequest.messages.role of type string";
  const std::string element =
      "json: cannot unmarshal number into Go struct field "
      "messagesRequest.messages of type ir.message";
  const std::string list =
      "json: cannot unmarshal number into Go struct field "
      "messagesRequest.messages of type []ir.message";
  const std::string max_tokens =
      "json: cannot unmarshal string into Go struct field "
      "messagesRequest.max_tokens of type int";
  std::string many = manyBlocks("anthropic-messages", kMaxBlocks + 1);
  // Two characters before the end lies between the first message and the "]" of the list, so the
  // text now ends in ]},{"role":1}]}. This relies on how manyBlocks closes its body. The first
  // message already holds kMaxBlocks + 1 blocks, yet the wrong role must be the fault reported.
  many.insert(many.size() - 2, R"(,{"role":1})");
  // want leaves out the reader's prefix, which the loop adds. The first two cases hold the same
  // two faults in opposite order. A repeated messages member, even an empty one, must not hide a
  // fault in an earlier one.
  const struct {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"list before member", R"({"messages":[{"role":1}],"max_tokens":"x"})", role},
      {"member before list", R"({"max_tokens":"x","messages":[{"role":1}]})", max_tokens},
      {"element after a good one", R"({"messages":[{"role":"user"},7],"stream":1})", element},
      {"earlier list, later good list", R"({"messages":[{"role":1}],"messages":[]})", role},
      {"earlier list, later bad list", R"({"messages":[{"role":1}],"messages":5})", role},
      {"later list", R"({"messages":[],"messages":[{"role":1}]})", role},
      {"later list's element", R"({"messages":[{"role":"a"}],"Messages":[{"role":1}]})", role},
      {"good list, later member", R"({"messages":[{"role":"a"}],"max_tokens":"x"})", max_tokens},
      {"past the block budget", many, role},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.body);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().Is(Code::kTooLarge));
    EXPECT_EQ(r.error().message, "parse request: " + c.want);
  }
}

TEST(RobustnessTest, CutAndMutatedBodies) {
  // These can open or close a value, break a string or a number, or put in a byte that UTF-8 never
  // contains. With ten of them, a body of 300 bytes is parsed 3000 times here, besides its 300
  // cuts.
  const char kReplacements[] = {'"', '[', '{', '}', 'n', '1', ',', '\\', '\xff', '\0'};
  for (const Body& b : kBodies) {
    SCOPED_TRACE(b.protocol);
    const std::string body = b.body;
    ASSERT_TRUE(ParseFor(b.protocol, body));
    // Success is allowed because some changes leave a valid body, such as max_tokens 10 becoming
    // 11. Then each block's tokens must match its chars, and the total must be their sum.
    auto check = [&](const std::string& text) {
      auto r = ParseFor(b.protocol, text);
      if (!r) {
        EXPECT_THAT(r.error().message, StartsWith(b.prefix)) << text;
        return;
      }
      int64_t sum = 0;
      for (const Block& blk : r->blocks) {
        EXPECT_EQ(blk.tokens, EstimateTokensForBytes(blk.chars));
        sum += blk.tokens;
      }
      EXPECT_EQ(r->tokens, sum);
    };
    // Cut 0 is the empty text, and the whole body is left out since it was parsed above. Positions
    // are bytes, so é is also cut between its two bytes.
    for (size_t cut = 0; cut < body.size(); ++cut) check(body.substr(0, cut));
    for (size_t at = 0; at < body.size(); ++at) {
      for (char c : kReplacements) {
        std::string text = body;
        text[at] = c;
        check(text);
      }
    }
  }
}

// A parser that calls itself for each level would need 100000 stack frames here, so the refusal
// has to come before the stack runs out. The same body goes to each reader, whatever shape its
// protocol has.
TEST(RobustnessTest, DeepNestingFailsWithoutCrashing) {
  const size_t depth = 100000;
  std::string deep = R"({"messages":[{"role":"user","content":[)" + std::string(depth, '[') +
                     std::string(depth, ']') + "]}]}";
  for (const Body& b : kBodies) {
    SCOPED_TRACE(b.protocol);
    auto r = ParseFor(b.protocol, deep);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, StartsWith(b.prefix));
  }
  // Within the depth limit the nested content is one block of kind other.
  std::string nested = R"({"messages":[{"role":"user","content":[)" + std::string(5000, '[') +
                       std::string(5000, ']') + "]}]}";
  auto r = Parse(nested);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->blocks.size(), 1u);
  EXPECT_EQ(r->blocks[0].kind, "other");
  // 5000 opening and 5000 closing brackets: chars counts the text of the nested value without the
  // content array around it.
  EXPECT_EQ(r->blocks[0].chars, 10000);
}

}  // namespace
}  // namespace zuvo::ir
