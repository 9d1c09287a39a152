/*
 * Checks the lookup beneath the recall server: a request body is saved under a chosen protocol,
 * key and conversation, then Resolve is asked for a block and the rendered text is compared
 * exactly. The bodies are built so that lookups compete, for instance a tool id that equals a
 * block key, which pins down the order of preference. Other tests follow markers across requests,
 * check who may read what, and match each failure to its code and the start of its message.
 */
#include <gtest/gtest.h>

#include "pipeline/conversation.h"
#include "recall/recall.h"
#include "recall/testing.h"

namespace zuvo::recall {
namespace {

using testing::kReq1;
using testing::kReq2;
using testing::kReq3;
using testing::kReq4;
using testing::kReq5;

// One body with many block types. The call toolu_1 has a result in message 2 and toolu_2 has none.
// The second call in message 1 has the id "m1.b0", which is also the block key of the text before
// it.
constexpr std::string_view kAnthropic =
    R"({"model":"m","system":[{"type":"text","text":"Sys A"},{"type":"text","text":"Sys B"}],
"tools":[{"name":"Read","input_schema":{"type":"object"}}],
"messages":[
 {"role":"user","content":"plain string content"},
 {"role":"assistant","content":[{"type":"text","text":"let me look"},{"type":"tool_use",)"
    R"("id":"toolu_1","name":"Read","input":{"path":"/a.go"}},{"type":"tool_use","id":"m1.b0",)"
    R"("name":"Bash","input":{}}]},
 {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","is_error":true,)"
    R"("content":[{"type":"text","text":"line one"},{"type":"image","source":{"type":"base64",)"
    R"("media_type":"image/png","data":"QUJD"}}]},{"type":"thinking","thinking":"hmm"},)"
    R"({"type":"redacted_thinking","data":"x"},{"type":"document","title":"Spec \"v2\"",)"
    R"("source":{"type":"url","url":"https://x/y.pdf"}},{"type":"mystery","a":1}]},
 {"role":"assistant","content":[{"type":"tool_use","id":"toolu_2","name":"Grep","input":{"q":"x"}}]}
]})";

class ResolveTest : public testing::LogFixture {};

TEST_F(ResolveTest, AnthropicBlocksRenderAsText) {
  save(kReq1, std::string(kAnthropic), "anthropic-messages", "", "conv-a");
  struct Case {
    std::string name, key, block_key, kind, tool, content;
  };
  // The kind is that of the parsed block and can differ from the JSON type: a document has kind
  // image, and redacted thinking has kind thinking. The sizes and names in the expected text come
  // from the body above, such as 4 for the data "QUJD".
  const Case cases[] = {
      {"string system piece", "sys.1", "sys.1", "system", "", "Sys B"},
      {"tool definition", "tool.0", "tool.0", "tool", "Read",
       "{\n  \"name\": \"Read\",\n  \"input_schema\": {\n    \"type\": \"object\"\n  }\n}"},
      {"plain string message", "m0.b0", "m0.b0", "text", "", "plain string content"},
      {"block key wins over a tool call id", "m1.b0", "m1.b0", "text", "", "let me look"},
      {"result wins over its call, named after it", "toolu_1", "m2.b0", "tool_result", "Read",
       "(the tool reported an error)\nline one\n[image: image/png, 4 bytes of base64 \xE2\x80\x94 "
       "not restorable as text]"},
      {"a call only a tool_use carries", "toolu_2", "m3.b0", "tool_use", "Grep",
       "tool_use Grep (id toolu_2) input:\n{\n  \"q\": \"x\"\n}"},
      {"thinking", "m2.b1", "m2.b1", "thinking", "", "hmm"},
      {"redacted thinking", "m2.b2", "m2.b2", "thinking", "",
       "[redacted thinking: encrypted by the provider, it cannot be restored as text]"},
      {"document by url", "m2.b3", "m2.b3", "image", "",
       "[document: \"Spec \\\"v2\\\"\", url https://x/y.pdf \xE2\x80\x94 not restorable as text]"},
      {"unknown block as indented JSON", "m2.b4", "m2.b4", "other", "",
       "{\n  \"type\": \"mystery\",\n  \"a\": 1\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Resolve(*st_, kReq1, c.key);
    ASSERT_TRUE(f) << f.error().message;
    // No block here is a marker, so the request found is the one asked for.
    EXPECT_EQ(f->req, kReq1);
    EXPECT_EQ(f->block_key, c.block_key);
    EXPECT_EQ(f->kind, c.kind);
    EXPECT_EQ(f->tool, c.tool);
    EXPECT_EQ(f->content, c.content);
    EXPECT_EQ(f->conversation_id, "conv-a");
  }
}

TEST_F(ResolveTest, SystemStringAndOpenAIBodies) {
  // A system prompt that is a plain string is reached as sys.0.
  save(kReq1, R"({"system":"whole system","messages":[]})");
  auto f = Resolve(*st_, kReq1, "sys.0");
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->content, "whole system");

  save(kReq2,
       R"({"model":"g","messages":[{"role":"user","content":[{"type":"text","text":"hi"},)"
       R"({"type":"image_url","image_url":{"url":"u"}}]},)"
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",)"
       R"("function":{"name":"Read","arguments":"{\"p\":1}"}}]},)"
       R"({"role":"tool","tool_call_id":"call_1","content":"file body"}]})",
       "openai-chat");
  // The id call_1 belongs to both the call and its result and yields the result. The call itself
  // can be reached only by its block key, m1.b0.
  struct Case {
    std::string key, content;
  } chat[] = {{"m0.b0", "hi"},
              {"m0.b1", "[image_url part, not restorable as text]"},
              {"call_1", "file body"},
              {"m1.b0", "tool call Read (id call_1) arguments:\n{\"p\":1}"}};
  for (const auto& c : chat) {
    SCOPED_TRACE(c.key);
    auto g = Resolve(*st_, kReq2, c.key);
    ASSERT_TRUE(g) << g.error().message;
    EXPECT_EQ(g->content, c.content);
  }
  auto tool = Resolve(*st_, kReq2, "call_1");
  // The tool message carries no name, so "Read" must come from the assistant's call with the same
  // id.
  EXPECT_EQ(tool->tool, "Read");

  // In a Responses body the instructions answer as sys.0, and a string input acts as a single
  // message, m0.b0.
  save(kReq3, R"({"instructions":"be brief","input":"just text"})", "openai-responses");
  EXPECT_EQ(Resolve(*st_, kReq3, "sys.0")->content, "be brief");
  EXPECT_EQ(Resolve(*st_, kReq3, "m0.b0")->content, "just text");

  save(kReq4,
       R"({"input":[{"type":"function_call","call_id":"c1","name":"Bash","arguments":"ls"},)"
       R"({"type":"function_call_output","call_id":"c1","output":[{"type":"output_text",)"
       R"("text":"a"},{"type":"x","refusal":"no"}]}]})",
       "openai-responses");
  // The id c1 matches both items and the output wins. Its two parts, a text and a refusal, are
  // joined by a newline.
  EXPECT_EQ(Resolve(*st_, kReq4, "c1")->content, "a\nno");
  EXPECT_EQ(Resolve(*st_, kReq4, "m0.b0")->content,
            "function_call Bash (call_id c1) arguments:\nls");
}

TEST_F(ResolveTest, FollowsWholeMarkersOnly) {
  // A chain of four markers: 1 -> 2 -> 3 -> 4 -> 5; three hops end at request 4's content.
  const std::string_view ids[] = {kReq1, kReq2, kReq3, kReq4, kReq5};
  // Each body holds just a marker for the next request, padded with spaces to show that
  // surrounding white space does not stop it from being followed.
  for (int i = 0; i < 4; ++i) {
    save(ids[i], R"({"messages":[{"role":"user","content":"  )" +
                     pipeline::Marker(10, "m0.b0", ids[i + 1]) + R"( "}]})");
  }
  save(kReq5, R"({"messages":[{"role":"user","content":"the original"}]})");
  auto f = Resolve(*st_, kReq3, "m0.b0");
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->content, "the original");
  EXPECT_EQ(f->req, kReq5);
  // The lookup visits requests 3, 4 and 5, and the chain lists the starting request too, hence
  // three entries.
  EXPECT_EQ(f->chain.size(), 3u);
  auto deep = Resolve(*st_, kReq1, "m0.b0");
  ASSERT_TRUE(deep);
  // Starting from request 1, the lookup reads 1, 2, 3 and 4 and then stops at the limit, so the
  // content is still the marker naming request 5.
  EXPECT_EQ(deep->req, kReq4);
  EXPECT_NE(pipeline::ParseMarker(deep->content), std::nullopt);

  // A marker inside other text, and one naming its own block, are content.
  const std::string self = pipeline::Marker(3, "m0.b0", kReq1);
  // With the target purged, following the marker would fail as expired. Getting the text back
  // therefore shows that it was not followed.
  purge(kReq1);
  save("20260101T000000-00000000000000aa",
       R"({"messages":[{"role":"user","content":"see )" + self + R"("}]})");
  EXPECT_EQ(Resolve(*st_, "20260101T000000-00000000000000aa", "m0.b0")->content, "see " + self);
  // The marker names the very request and block that hold it, so it is returned as content.
  const std::string own = pipeline::Marker(3, "m0.b0", "20260101T000000-00000000000000bb");
  save("20260101T000000-00000000000000bb",
       R"({"messages":[{"role":"user","content":")" + own + R"("}]})");
  EXPECT_EQ(Resolve(*st_, "20260101T000000-00000000000000bb", "m0.b0")->content, own);
}

TEST_F(ResolveTest, Failures) {
  save(kReq1, "", "anthropic-messages");
  save(kReq2, R"({"messages":[{"role":"user","content":"x"}]})", "anthropic-messages", "key-b");
  save(kReq3, "not json", "");
  save(kReq4, R"({"messages":[{"role":"user","content":[]}]})");
  // This id was not saved in this test; the purge alone is enough for the lookup to report
  // expired.
  purge(kReq5);
  // Two cases fix the order of checks. A wrong caller asking for the missing key "nope" gets
  // unknown_request, not key_not_found. A keyed caller asking for the request without a body gets
  // unknown_request, not body_not_logged.
  struct Case {
    std::string name, req, key, caller, code, starts;
  } cases[] = {
      {"no body", std::string(kReq1), "m0.b0", "", "body_not_logged",
       "The gateway did not keep the body of request " + std::string(kReq1)},
      {"unknown id", "20991231T000000-ffffffffffffffff", "m0.b0", "", "unknown_request",
       "The gateway has no request with id \"20991231T000000-ffffffffffffffff\"."},
      {"path-like id never reaches the log", "../../config", "m0.b0", "", "unknown_request",
       "The gateway has no request with id \"../../config\"."},
      {"another key's request", std::string(kReq2), "nope", "key-a", "unknown_request",
       "The gateway has no request with id"},
      {"keyless request and a keyed caller", std::string(kReq1), "m0.b0", "key-a",
       "unknown_request", "The gateway has no request"},
      {"missing key", std::string(kReq2), "m9.b9", "key-b", "key_not_found",
       "Request " + std::string(kReq2) + " has no block with key \"m9.b9\"."},
      {"unparsable body", std::string(kReq3), "m0.b0", "", "store_error",
       "The logged body of request " + std::string(kReq3) + " could not be parsed: "},
      {"purged", std::string(kReq5), "m0.b0", "", "expired",
       "expired: the original was purged by retention after 14d, on "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Resolve(*st_, c.req, c.key, c.caller);
    ASSERT_FALSE(f);
    EXPECT_EQ(LookupCode(f.error()), c.code);
    // Only the start of the message is compared, because the rest holds details such as the
    // parser's own error or a date.
    EXPECT_EQ(f.error().message.substr(0, c.starts.size()), c.starts) << f.error().message;
  }
  // The owner and a caller without a key can both read this request, so the refusal above came
  // from the key alone.
  EXPECT_TRUE(Resolve(*st_, kReq2, "m0.b0", "key-b"));
  EXPECT_TRUE(Resolve(*st_, kReq2, "m0.b0", ""));
}

TEST_F(ResolveTest, EveryHopMustBelongToTheCaller) {
  // A body under key A whose content is a marker naming key B's request gives B nothing.
  save(kReq1, R"({"messages":[{"role":"user","content":"secret"}]})", "", "key-b");
  save(kReq2,
       R"({"messages":[{"role":"user","content":")" + pipeline::Marker(2, "m0.b0", kReq1) +
           R"("}]})",
       "", "key-a");
  // The first hop passes because kReq2 belongs to key-a. The second reaches kReq1, owned by key-b,
  // and fails the whole lookup.
  auto f = Resolve(*st_, kReq2, "m0.b0", "key-a");
  ASSERT_FALSE(f);
  EXPECT_EQ(LookupCode(f.error()), "unknown_request");
  // Without a caller key both hops succeed, which proves that the marker really leads to the other
  // request.
  EXPECT_EQ(Resolve(*st_, kReq2, "m0.b0")->content, "secret");
}

TEST(RecallIDTest, RequestIDForm) {
  EXPECT_TRUE(ValidRequestID("20260923T010203-0a1b2c3d4e5f6a7b"));
  // Each entry breaks one rule: empty, uppercase hex, a wrong separator, a letter among the
  // digits, and 31 characters. The last is exactly 32 characters long, so it gets past the length
  // test and is refused because position 8 holds "9" and not "T".
  for (std::string_view bad :
       {"", "20260923T010203-0A1B2C3D4E5F6A7B", "20260923T010203_0a1b2c3d4e5f6a7b",
        "2026092XT010203-0a1b2c3d4e5f6a7b", "20260923T010203-0a1b2c3d4e5f6a7",
        "../20260923T010203-0a1b2c3d4e5f6"}) {
    EXPECT_FALSE(ValidRequestID(bad)) << bad;
  }
}

}  // namespace
}  // namespace zuvo::recall
