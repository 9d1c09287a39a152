/*
 * Feeds JSON request bodies to Parse and ParseFor and checks the Request that comes back, or the
 * start of the error message. Expected blocks are written as one-line strings in the form Describe
 * gives a Block, and ByKind does the same for the token totals per kind. Some wrong types must
 * fail the parse while others must just leave fields empty or drop a block, so separate tables pin
 * the two sides. The table tests wrap each row in SCOPED_TRACE, so a failed check names the row it
 * came from.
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
using ::testing::StartsWith;

TEST(ParseTest, ReadsAnAgentTurn) {
  // The tool and the call are kept apart from the body because their blocks are sized by their raw
  // JSON. The expected counts below come from size(), so these literals can be edited without
  // recounting.
  const std::string tool =
      R"({"name":"read_file","description":"Read a file","input_schema":{"type":"object"}})";
  const std::string call =
      R"({"type":"tool_use","id":"tu_1","name":"read_file","input":{"path":"a.go"}})";
  const std::string body = R"({"model":"claude-sonnet-4-5","stream":true,"max_tokens":1024,
    "system":[{"type":"text","text":"You are terse."},
              {"type":"text","text":"Repo rules","cache_control":{"type":"ephemeral"}}],
    "tools":[)" + tool + R"(],
    "metadata":{"user_id":"u"},
    "messages":[
      {"role":"user","content":"Fix the bug"},
      {"role":"assistant","content":[{"type":"thinking","thinking":"Look first"},)" +
                           call + R"(]},
      {"role":"user","content":[
        {"type":"tool_result","tool_use_id":"tu_1","content":"package a","is_error":true},
        {"type":"text","text":"go on","cache_control":{"type":"ephemeral"}}]}]})";
  auto r = Parse(body);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->model, "claude-sonnet-4-5");
  EXPECT_TRUE(r->stream);
  EXPECT_EQ(r->max_tokens, 1024);
  // Counts the entries of the messages list, not blocks: these three messages give five blocks,
  // and the system and tool blocks add nothing here.
  EXPECT_EQ(r->messages, 3);
  const std::string tool_chars = std::to_string(tool.size());
  // Adding 3 before dividing by 4 rounds up, as the token estimate does: 14 bytes give 17 / 4 = 4.
  const std::string tool_tokens = std::to_string((tool.size() + 3) / 4);
  const std::string call_chars = std::to_string(call.size());
  const std::string call_tokens = std::to_string((call.size() + 3) / 4);
  // A line holds key, kind with role, message, index, chars, tokens and preview, then the optional
  // name, id and flags. System and tool blocks come before the messages whatever the order in the
  // body, and have message -1 because they belong to none.
  EXPECT_THAT(Describe(*r),
              ElementsAre("sys.0 system -1 0 14 4 \"You are terse.\"",
                          "sys.1 system -1 1 10 3 \"Repo rules\" cached",
                          "tool.0 tool -1 0 " + tool_chars + " " + tool_tokens +
                              " \"Read a file\" name=read_file",
                          "m0.b0 text/user 0 0 11 3 \"Fix the bug\"",
                          "m1.b0 thinking/assistant 1 0 10 3 \"Look first\"",
                          "m1.b1 tool_use/assistant 1 1 " + call_chars + " " + call_tokens +
                              " \"{\"path\":\"a.go\"}\" name=read_file id=tu_1",
                          "m2.b0 tool_result/user 2 0 9 3 \"package a\" id=tu_1 error",
                          "m2.b1 text/user 2 1 5 2 \"go on\" cached"));
  // The request total must be the sum of the already rounded block counts, not a fresh estimate
  // over all bytes.
  int64_t sum = 0;
  for (const Block& b : r->blocks) sum += b.tokens;
  EXPECT_EQ(r->tokens, sum);
  // Kinds with several blocks add up: system is 4 + 3 = 7 and text is 3 + 2 = 5.
  EXPECT_EQ(ByKind(*r), "system=7,text=5,thinking=3,tool=" + tool_tokens +
                            ",tool_result=3,tool_use=" + call_tokens);
}

// Comparing with a default Request covers the model, flags, counts and totals at once, so a reader
// that fills in a default value would fail here.
TEST(ParseTest, EmptyObjectHasNoBlocks) {
  auto r = Parse("{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Request{});
  // A JSON null decodes as nothing, as Go's Unmarshal into a struct does.
  auto n = Parse("null");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, Request{});
}

// These mismatches must reject the whole request. The numeric rows show that an integer is judged
// by how it is written: 1.0 and 1e2 fail although their values are whole.
TEST(ParseTest, TopLevelShapeErrorsFail) {
  struct Case {
    const char* name;
    const char* body;
  };
  const Case cases[] = {
      {"empty body", ""},
      {"list", "[]"},
      {"not json", "model=x"},
      {"trailing data", "{} {}"},
      {"max_tokens with a fraction", R"({"max_tokens":1.0})"},
      {"max_tokens with an exponent", R"({"max_tokens":1e2})"},
      {"max_tokens as text", R"({"max_tokens":"5"})"},
      {"stream as text", R"({"stream":"true"})"},
      {"model as number", R"({"model":5})"},
      {"tools as object", R"({"tools":{}})"},
      {"messages as object", R"({"messages":{}})"},
      {"message that is a text", R"({"messages":["hi"]})"},
      {"role as number", R"({"messages":[{"role":1,"content":"x"}]})"},
      // Go checks every occurrence of a member, not only the last.
      {"bad earlier duplicate", R"({"max_tokens":"x","max_tokens":5})"},
      // Member names match case-insensitively, so this is max_tokens too.
      {"folded name", R"({"MAX_TOKENS":2.5})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.body);
    ASSERT_FALSE(r);
    // Just the prefix is compared, which leaves the wording of the underlying JSON error free to
    // change.
    EXPECT_THAT(r.error().message, StartsWith("parse request: "));
  }
}

// A null or an oddly typed inner value must not fail the request. Null and absent differ for
// content: null gives one empty text block, an absent member gives none. A null message gives no
// block yet still counts, so the first row has two messages and its single block is keyed m1.
TEST(ParseTest, NullsAndInnerMismatchesAreTolerated) {
  struct Case {
    const char* name;
    const char* body;
    // Expected Describe lines in order; an empty list means the body parses but yields no blocks.
    std::vector<std::string> blocks;
    int64_t messages;
  };
  const Case cases[] = {
      {"nulls everywhere",
       R"({"model":null,"stream":null,"max_tokens":null,"system":null,"tools":null,
           "messages":[null,{"role":null,"content":null}]})",
       {"m1.b0 text 1 0 0 0 \"\""},
       2},
      {"message without content", R"({"messages":[{"role":"user"}]})", {}, 1},
      {"content of another shape", R"({"messages":[{"role":"user","content":{"a":1}}]})", {}, 1},
      {"tool that is not an object",
       R"({"tools":[5,{"name":7,"description":["d"]}]})",
       {"tool.0 tool -1 0 1 1 \"\"", "tool.1 tool -1 1 30 8 \"\""},
       0},
      {"system list with a text element", R"({"system":["You are terse."]})", {}, 0},
      {"system of another kind", R"({"system":42})", {}, 0},
      {"system element text of another kind",
       R"({"system":[{"text":5,"cache_control":null},null,{"cache_control":false}]})",
       {"sys.0 system -1 0 0 0 \"\"", "sys.1 system -1 1 0 0 \"\"",
        "sys.2 system -1 2 0 0 \"\" cached"},
       0},
      {"content block members of another kind",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":5},
           {"type":"tool_result","tool_use_id":9,"is_error":"yes","content":"r"}]}]})",
       {"m0.b0 text/user 0 0 0 0 \"\"", "m0.b1 tool_result/user 0 1 1 1 \"r\""},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.body);
    ASSERT_TRUE(r) << r.error().message;
    // Compares the full list, so an extra block fails as well as a missing one. A tool of the
    // wrong shape is still counted by its raw size: the bare 5 is 1 char and 1 token, and the
    // 30-char object is 8 tokens.
    EXPECT_EQ(Describe(*r), c.blocks);
    EXPECT_EQ(r->messages, c.messages);
  }
}

// Folding goes beyond ASCII: the long s (U+017F) in the messages member folds to a plain s. The
// two spellings of model count as duplicates, so the later "b" wins, and -0 is accepted as the
// integer 0.
TEST(ParseTest, MemberNamesFoldAndLastDuplicateWins) {
  auto r = Parse(R"({"Model":"a","MODEL":"b","Stream":true,"max_tokens":-0,
                     "meſſages":[{"ROLE":"user","Content":"hi"}]})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->model, "b");
  EXPECT_TRUE(r->stream);
  EXPECT_EQ(r->max_tokens, 0);
  EXPECT_THAT(Describe(*r), ElementsAre("m0.b0 text/user 0 0 2 1 \"hi\""));
}

// Pins how one content element becomes a kind, a size and a preview. Text is sized in bytes, so
// "héllo" is 6, while images and documents get a flat 6000 chars, or 1500 tokens. Tool result
// parts are joined before counting: "ok" and "[image]" make 9 chars and 3 tokens. If a part can't
// be read, the raw content is kept, spaces included.
TEST(ParseTest, ContentBlockRule) {
  struct Case {
    const char* name;
    // Raw JSON of the one content element; its size() is also what RAW is replaced with.
    std::string element;
    std::string want;  // the block, with chars and tokens; "RAW" stands for the element's size
  };
  const Case cases[] = {
      {"text", R"({"type":"text","text":"héllo"})", "text 6 2 \"héllo\""},
      {"image", R"({"type":"image","source":{"type":"base64","data":"AAAA"}})",
       "image 6000 1500 \"[image]\""},
      {"document", R"({"type":"document","source":{}})", "image 6000 1500 \"[document]\""},
      {"thinking", R"({"type":"thinking","thinking":"hmm","signature":"sig"})",
       "thinking 3 1 \"hmm\""},
      {"redacted thinking", R"({"type":"redacted_thinking","data":"xx"})", "thinking 0 0 \"\""},
      {"tool use without input", R"({"type":"tool_use","id":"t","name":"ls"})",
       "tool_use RAW \"\" name=ls id=t"},
      {"tool use with null input", R"({"type":"tool_use","input":null})", "tool_use RAW \"null\""},
      {"tool result with parts",
       R"({"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"ok"},)"
       R"({"type":"image","source":{}}]})",
       "tool_result 9 3 \"ok[image]\" id=t"},
      {"tool result with a null part",
       R"({"type":"tool_result","content":[null,{"type":"text","text":"a"}]})",
       "tool_result 3 1 \"[]a\""},
      {"tool result with an odd part keeps the raw content",
       R"({"type":"tool_result","content":[{"type":"text","text":1}]})",
       "tool_result 26 7 \"[{\"type\":\"text\",\"text\":1}]\""},
      {"tool result with object content", R"({"type":"tool_result","content":{ "a" : 1 }})",
       "tool_result 11 3 \"{ \"a\" : 1 }\""},
      {"tool result with null content", R"({"type":"tool_result","content":null})",
       "tool_result 0 0 \"\""},
      {"unknown type", R"({"type":"server_tool_use","id":"x"})", "other RAW \"[server_tool_use]\""},
      {"missing type", R"({"text":"x"})", "other RAW \"[]\""},
      {"not an object", "42", "other RAW \"[]\""},
      {"cache mark of any non-null value", R"({"type":"text","text":"a","cache_control":false})",
       "text 1 1 \"a\" cached"},
      {"null cache mark", R"({"type":"text","text":"a","cache_control":null})", "text 1 1 \"a\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The element is the sole content of the sole message, so its block has to be m0.b0 at message
    // 0, index 0.
    auto r = Parse(R"({"messages":[{"role":"user","content":[)" + c.element + "]}]}");
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->blocks.size(), 1u);
    std::string want = c.want;
    // Swaps RAW for the size and the rounded-up tokens; the element 42 is two bytes, so it becomes
    // "2 1".
    if (auto at = want.find("RAW"); at != std::string::npos) {
      want.replace(
          at, 3,
          std::to_string(c.element.size()) + " " + std::to_string((c.element.size() + 3) / 4));
    }
    // The role sits between the kind and the sizes in a Describe line, so the leading kind is cut
    // from want and the rest is joined after "/user".
    EXPECT_EQ(Describe(r->blocks[0]),
              "m0.b0 " + r->blocks[0].kind + "/user 0 0 " + want.substr(want.find(' ') + 1));
    // The line above borrowed the kind from the result itself and can't catch a wrong one, so it
    // is checked here against the first word of want.
    EXPECT_EQ(r->blocks[0].kind, want.substr(0, want.find(' ')));
  }
}

// The block number restarts at 0 in each message, and the key must agree with msg and index:
// message 1, block 2 is "m1.b2".
TEST(ParseTest, KeysFollowMessagesAndPositions) {
  auto r = Parse(R"({"messages":[{"role":"user","content":"a"},
      {"role":"assistant","content":[{"type":"text","text":"b"},{"type":"text","text":"c"},
                                     {"type":"text","text":"d"}]}]})");
  ASSERT_TRUE(r);
  std::vector<std::string> keys;
  for (const Block& b : r->blocks) {
    keys.push_back(b.key + "@" + std::to_string(b.msg) + "." + std::to_string(b.index));
  }
  EXPECT_THAT(keys, ElementsAre("m0.b0@0.0", "m1.b0@1.0", "m1.b1@1.1", "m1.b2@1.2"));
}

// A plain string gives the same sys.0 block as a list with one text element would; 10 bytes round
// up to 3 tokens.
TEST(ParseTest, SystemTextIsOneBlock) {
  auto r = Parse(R"({"system":"0123456789"})");
  ASSERT_TRUE(r);
  EXPECT_THAT(Describe(*r), ElementsAre("sys.0 system -1 0 10 3 \"0123456789\""));
  EXPECT_EQ(ByKind(*r), "system=3");
}

TEST(ParseTest, InvalidUTF8CountsItsReplacement) {
  // One invalid byte inside a text decodes to U+FFFD, three bytes.
  auto r = Parse(std::string("{\"system\":\"a\xff\"}"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->blocks.size(), 1u);
  // One byte for the letter plus three for the replacement: the size is taken after decoding, not
  // from the two bytes in the body.
  EXPECT_EQ(r->blocks[0].chars, 4);
  EXPECT_EQ(r->blocks[0].preview, "a\xEF\xBF\xBD");
}

TEST(ParseForTest, DispatchesByExactProtocol) {
  // This body tells the readers apart: the tool role makes a tool_result block in the chat format,
  // but the default reader sees ordinary text content.
  const std::string chat = R"({"messages":[{"role":"tool","content":"x"}]})";
  struct Case {
    const char* protocol;
    const char* kind;
  };
  const Case cases[] = {
      {"openai-chat", "tool_result"},
      {"anthropic-messages", "text"},
      {"", "text"},
      {"OpenAI-Chat", "text"},
      {"unknown", "text"},
  };
  // Names are compared byte for byte, so an empty, unknown or differently cased protocol falls
  // back to the Messages reader instead of failing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    auto r = ParseFor(c.protocol, chat);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->blocks.size(), 1u);
    EXPECT_EQ(r->blocks[0].kind, c.kind);
  }
  // The other two protocols need bodies of their own: a top-level state member, and a bare string
  // input that counts as one message.
  auto q = ParseFor("quillmark", R"({"model":"m","state":"s"})");
  ASSERT_TRUE(q);
  EXPECT_THAT(Describe(*q), ElementsAre("state state -1 0 1 1 \"s\""));
  auto resp = ParseFor("openai-responses", R"({"input":"hi"})");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->messages, 1);
}

TEST(ParseForTest, ErrorPrefixesNameTheReader) {
  struct Case {
    const char* protocol;
    const char* prefix;
  };
  const Case cases[] = {
      {"anthropic-messages", "parse request: "},
      {"openai-chat", "parse chat request: "},
      {"openai-responses", "parse responses request: "},
      {"quillmark", "parse request: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    // Each body fails at a different stage: the empty one in the JSON parser, the list at the
    // top-level shape check, and the object model at the field check. The prefix must be the same
    // at all three.
    for (const char* body : {"", "[1]", "{\"model\":{}}"}) {
      SCOPED_TRACE(body);
      auto r = ParseFor(c.protocol, body);
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message, StartsWith(c.prefix));
    }
  }
}

// Callers that already hold a parsed document must get the same Request as those passing text,
// down to each block.
TEST(ParseForTest, ParsedBodyGivesTheSameXray) {
  const char* body = R"({"model":"m","messages":[{"role":"user","content":"hello"}]})";
  auto doc = json::Parse(body);
  ASSERT_TRUE(doc);
  auto from_text = ParseFor("anthropic-messages", body);
  auto from_value = ParseFor("anthropic-messages", doc->Root());
  ASSERT_TRUE(from_text && from_value);
  EXPECT_EQ(*from_text, *from_value);
  // A default Value stands for no JSON at all; it must come back as an error with the reader's
  // prefix, not as an empty request.
  auto missing = ParseFor("openai-chat", json::Value());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, StartsWith("parse chat request: "));
}

}  // namespace
}  // namespace zuvo::ir
