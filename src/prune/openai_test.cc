/*
 * Runs requests of both protocols through the dialect and checks what it reads from them, what it
 * writes back once blocks are dropped, and which rewrites it refuses. parse turns a body into a
 * dialect, an x-ray and items; a test then finds items by block key, sets their decision and
 * marker, and goes on to Apply, Encode and Verify in that order. Keys name a place: m6.b1 is part
 * 1 of message 6, both counted from 0.
 */
#include <gtest/gtest.h>

#include "ir/ir.h"
#include "prune/dialect.h"

namespace zuvo::prune {
namespace {

struct Parsed {
  std::unique_ptr<Dialect> d;
  ir::Request x;
  std::vector<Item> items;
};

// The dialect and the x-ray are read from the same body, since Items looks up each block's text by
// its message and part position. No memo is passed.
Parsed parse(std::string_view protocol, std::string_view body, std::string_view settings = "{}") {
  Parsed p;
  auto d = ParseDialect(protocol, body);
  EXPECT_TRUE(d) << d.error().message;
  p.d = std::move(*d);
  auto x = ir::ParseFor(protocol, body);
  EXPECT_TRUE(x) << x.error().message;
  p.x = *x;
  p.items = p.d->Items(p.x, Resolve(*ParseSettings(settings)));
  return p;
}

Item* find(std::vector<Item>& items, std::string_view key) {
  for (auto& it : items) {
    if (it.block->key == key) return &it;
  }
  // A missing key fails the test but still gives an item to read or write, so callers need no null
  // check.
  ADD_FAILURE() << "no item " << key;
  static Item none;
  return &none;
}

// Messages 0 to 7: system, user, assistant with two calls, a tool output as a string, another as
// an array, a second system message, an assistant message with an annotated text and a refusal,
// and a last user message.
constexpr std::string_view kChat =
    R"({"model":"gpt-x","messages":[)"
    R"({"role":"system","content":"You help."},)"
    R"({"role":"user","content":"read both"},)"
    R"({"role":"assistant","content":null,"tool_calls":[)"
    R"({"id":"c1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"/a\"}"}},)"
    R"({"id":"c2","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"/b\"}"}}]},)"
    R"({"role":"tool","tool_call_id":"c1","content":"AAAA"},)"
    R"({"role":"tool","tool_call_id":"c2","content":[{"type":"text","text":"BBBB"}]},)"
    R"({"role":"system","content":"Second system."},)"
    R"({"role":"assistant","content":[{"type":"text","text":"noted","annotations":[{"u":1}]},{"type":"refusal","refusal":"no"}]},)"
    R"({"role":"user","content":"next"}]})";

TEST(PruneOpenAITest, ChatItems) {
  // With one turn kept, only message 7 is recent, so the protections seen on earlier messages come
  // from the other rules.
  Parsed p = parse("openai-chat", kChat, R"({"keep_last_n_turns":1,"prune_system":true})");
  EXPECT_EQ(find(p.items, "m0.b0")->protection, "first system message");
  EXPECT_EQ(find(p.items, "m5.b0")->protection, "");
  EXPECT_TRUE(find(p.items, "m5.b0")->candidate);
  EXPECT_EQ(find(p.items, "m1.b0")->protection,
            "conversation text (prune_conversation_text is off)");
  Item* t1 = find(p.items, "m3.b0");
  EXPECT_EQ(t1->id, "tr:c1");
  EXPECT_EQ(t1->marker_key, "c1");
  EXPECT_EQ(t1->tool_name, "read_file");
  EXPECT_EQ(t1->tool_input["path"].Str(), "/a");
  EXPECT_EQ(find(p.items, "m4.b0")->text, "BBBB");
  EXPECT_EQ(find(p.items, "m7.b0")->protection, "recent turn");
  // A count of 0 falls back to 2, hence both user messages, oldest first.
  EXPECT_EQ(p.d->GoalAndRecent(0).goal, "read both\n---\nnext");
  EXPECT_EQ(p.d->GoalAndRecent(0).recent, "read_file /a; read_file /b");
}

TEST(PruneOpenAITest, ChatTurnsCountToolRuns) {
  // user, assistant with two calls, tool, tool, user: the last user and the first tool
  // message start the last two turns.
  Parsed p = parse(
      "openai-chat",
      R"({"messages":[{"role":"user","content":"a"},)"
      R"({"role":"assistant","tool_calls":[{"id":"x","function":{"name":"f","arguments":"{}"}},{"id":"y","function":{"name":"f","arguments":"{}"}}]},)"
      R"({"role":"tool","tool_call_id":"x","content":"1"},{"role":"tool","tool_call_id":"y","content":"2"},)"
      R"({"role":"user","content":"b"}]})",
      R"({"keep_last_n_turns":2})");
  // Turns start at messages 0, 2 and 4; message 3 only continues the run begun at 2. Comparing the
  // two conditions checks both sides of the boundary.
  for (const auto& it : p.items) {
    SCOPED_TRACE(it.block->key);
    EXPECT_EQ(it.protection == "recent turn", it.block->msg >= 2);
  }
}

TEST(PruneOpenAITest, ChatApplyAndVerify) {
  Parsed p = parse("openai-chat", kChat,
                   R"({"keep_last_n_turns":1,"prune_system":true,"prune_conversation_text":true})");
  // One block for each way of replacing: a string output, an array output, string content, a text
  // part with annotations and a refusal part.
  for (const char* k : {"m3.b0", "m4.b0", "m5.b0", "m6.b0", "m6.b1"}) {
    find(p.items, k)->decision = "drop";
    find(p.items, k)->marker = std::string("[M ") + k + "]";
  }
  ASSERT_TRUE(p.d->Apply(p.items));
  auto enc = p.d->Encode();
  ASSERT_TRUE(enc);
  // Encode sorts keys, so content comes before role here though kChat has it the other way round.
  EXPECT_NE(enc->find(R"({"content":"[M m3.b0]","role":"tool","tool_call_id":"c1"})"),
            std::string::npos);
  EXPECT_NE(enc->find(R"("content":[{"text":"[M m4.b0]","type":"text"}])"), std::string::npos);
  EXPECT_NE(enc->find(R"({"annotations":[],"text":"[M m6.b0]","type":"text"})"), std::string::npos);
  EXPECT_NE(enc->find(R"({"refusal":"[M m6.b1]","type":"refusal"})"), std::string::npos);
  auto again = json::Parse(*enc);
  ASSERT_TRUE(again);
  auto v = p.d->Verify(p.d->Root(), again->Root());
  EXPECT_TRUE(v) << v.error().message;

  // The model and the number of messages both differ; the fields outside the list are compared
  // first, so theirs is the error expected.
  auto changed = json::Parse(R"({"model":"other","messages":[]})");
  auto bad = p.d->Verify(p.d->Root(), changed->Root());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "a field outside messages changed");
}

TEST(PruneOpenAITest, SharedCallIDsAreHashed) {
  Parsed p = parse(
      "openai-chat",
      R"({"messages":[{"role":"user","content":"a"},)"
      R"({"role":"tool","tool_call_id":"x","content":"1"},{"role":"tool","tool_call_id":"x","content":"2"},)"
      R"({"role":"user","content":"b"},{"role":"user","content":"c"}]})",
      R"({"keep_last_n_turns":1})");
  // Two results answer x, so the id takes in the output's text, and the marker key is the block's
  // own key rather than the call id.
  EXPECT_EQ(find(p.items, "m1.b0")->id, HashID("tr:x:", {"1"}));
  EXPECT_EQ(find(p.items, "m1.b0")->marker_key, "m1.b0");
  EXPECT_EQ(find(p.items, "m2.b0")->marker_key, "m2.b0");
}

TEST(PruneOpenAITest, ResponsesItemsApplyAndVerify) {
  const std::string body =
      R"({"model":"gpt-x","instructions":"Be brief.","input":[)"
      R"({"role":"developer","content":"dev rules"},)"
      R"({"role":"user","content":[{"type":"input_text","text":"go"}]},)"
      R"({"type":"reasoning","id":"r1","summary":[]},)"
      R"({"type":"function_call","call_id":"f1","name":"Read","arguments":"{\"file_path\":\"/x\"}"},)"
      R"({"type":"function_call_output","call_id":"f1","output":[{"type":"input_text","text":"content"}]},)"
      R"({"role":"user","content":"more"}]})";
  Parsed p = parse("openai-responses", body, R"({"keep_last_n_turns":1,"prune_system":true})");
  EXPECT_EQ(find(p.items, "sys.0")->protection, "instructions");
  EXPECT_EQ(find(p.items, "sys.0")->id, "sys:instructions");
  EXPECT_EQ(find(p.items, "m0.b0")->protection, "");  // the instructions came first
  Item* out = find(p.items, "m4.b0");
  EXPECT_EQ(out->tool_name, "Read");
  out->decision = "drop";
  out->marker = "[M]";
  ASSERT_TRUE(p.d->Apply(p.items));
  auto enc = p.d->Encode();
  // The part type is input_text here, where chat writes text.
  EXPECT_NE(enc->find(R"("output":[{"text":"[M]","type":"input_text"}])"), std::string::npos);
  auto again = json::Parse(*enc);
  EXPECT_TRUE(p.d->Verify(p.d->Root(), again->Root()));

  std::string tampered = body;
  // 12 is the length of the "summary":[] being replaced. Item 2 is neither the last one nor a
  // message, so the check on whole items has to catch the change.
  tampered.replace(tampered.find(R"("summary":[])"), 12, R"("summary":[1])");
  auto t = json::Parse(tampered);
  auto v = p.d->Verify(p.d->Root(), t->Root());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "item 2: reasoning changed");
  // Cached looks only at the token count, and its lower bound is inclusive.
  ir::Request x;
  x.tokens = 1024;
  EXPECT_TRUE(p.d->Cached(x));
  x.tokens = 1023;
  EXPECT_FALSE(p.d->Cached(x));
}

TEST(PruneOpenAITest, ResponsesStringInputHasNoList) {
  // The body still parses, but a string is not a list, so the dialect reports no messages.
  Parsed p = parse("openai-responses", R"({"input":"hello"})");
  EXPECT_EQ(p.d->NumMsgs(), 0u);
}

}  // namespace
}  // namespace zuvo::prune
