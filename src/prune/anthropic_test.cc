/*
 * Checks how a request body becomes pruning items, how dropped items are written back, and how the
 * rewritten tree is verified. Most Anthropic cases go through parse(), which builds a dialect and
 * an x-ray from the same text and joins them into items; find() then picks an item by its block
 * key. Helper tests compare ids and tree equality with a slower, plainer calculation instead of
 * fixed answers. The rest cover fingerprints, conversation goals and the short texts that describe
 * a call or a block.
 */
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "ir/ir.h"
#include "pipeline/conversation.h"
#include "prune/dialect.h"
#include "prune/goal.h"
#include "prune/testing.h"

namespace zuvo::prune {
namespace {

// Keeps together what the items refer to: each item points at a block of `x` and holds views into
// the document owned by `d`. `items` is declared last, so it is destroyed before either of them.
struct Parsed {
  std::unique_ptr<Dialect> d;
  ir::Request x;
  std::vector<Item> items;
};

// With no settings given, the defaults apply, resolved as for an empty Settings. A failed parse is
// recorded by EXPECT_TRUE, which does not stop the function.
Parsed parse(std::string_view body, Effective s = Resolve(Settings{})) {
  Parsed p;
  auto d = ParseDialect("anthropic-messages", body);
  EXPECT_TRUE(d) << d.error().message;
  p.d = std::move(*d);
  auto x = ir::Parse(body);
  EXPECT_TRUE(x) << x.error().message;
  p.x = *x;
  // Items must be built from `p.x`, not from the local result `x`: they keep pointers to the
  // blocks, and the local is gone once this function returns.
  p.items = p.d->Items(p.x, s);
  return p;
}

// Looks an item up by block key, such as "m2.b0" for the first block of the third message. The
// reference points into `items`, so the vector must outlive it.
const Item& find(const std::vector<Item>& items, std::string_view key) {
  for (const auto& it : items) {
    if (it.block->key == key) return it;
  }
  // Static because a reference to it is returned. Its `block` is null, so after a miss a caller
  // may compare the plain fields but must not follow the block pointer.
  static Item none;
  ADD_FAILURE() << "no item " << key;
  return none;
}

TEST(PruneHelpersTest, HashIDAndHeadTail) {
  // A fixed digest pins the id format: stored decisions are keyed by these ids across requests, so
  // a changed hash input or length would lose them.
  EXPECT_EQ(HashID("txt:", {"user", "abc"}), "txt:bff5be686dab596c");
  // 1520 is the longest text given back whole here: 1200 head + 300 tail + 20 of slack
  // (kUncutSlack). One character more is cut, and then all 21 characters between head and tail are
  // omitted, not just the one past the limit.
  std::string t1520(1520, 'a');
  EXPECT_EQ(HeadTail(t1520, 1200, 300), t1520);
  std::string t1521 = std::string(1200, 'h') + std::string(21, 'm') + std::string(300, 't');
  EXPECT_EQ(
      HeadTail(t1521, 1200, 300),
      std::string(1200, 'h') + "\n\u2026 [21 chars omitted] \u2026\n" + std::string(300, 't'));
  // Code points, not bytes.
  std::string e;
  // 30 two-byte characters against a limit of 5 + 4 + 20 = 29, so the text is cut and 30 - 9 = 21
  // are omitted. Counting bytes would give 60 - 9 = 51.
  for (int i = 0; i < 30; ++i) e += "\u00e9";
  EXPECT_EQ(HeadTail(e, 5, 4),
            "\u00e9\u00e9\u00e9\u00e9\u00e9\n\u2026 [21 chars omitted] \u2026\n"
            "\u00e9\u00e9\u00e9\u00e9");
  // A part whose type is not "text" shows as its type in brackets. The last part has no type, so
  // it gives "[]" and its `text` member is ignored.
  auto doc = json::Parse(R"([{"type":"text","text":"a"},{"type":"image"},{"text":1}])");
  EXPECT_EQ(ResultText(doc->Root()), "a[image][]");
}

// Ids of texts seen before come from a memo: they must equal the digest computed afresh, for
// the same parts under another prefix, for parts that join alike, and for texts too large to keep.
TEST(PruneHelpersTest, HashIDRepeatedEqualsDigest) {
  // The reference calculation: join the parts, each followed by a zero byte, hash them in one go
  // and keep 16 hex digits. HashID feeds the hasher piece by piece and encodes just the first 8
  // digest bytes, which must come to the same.
  auto direct = [](std::string_view prefix, std::initializer_list<std::string_view> parts) {
    std::string in;
    for (std::string_view p : parts) in.append(p).push_back('\0');
    return std::string(prefix) + crypto::Sha256Hex(in).substr(0, 16);
  };
  const std::string big(3 << 20, 'x');
  const std::string mid = testing::AgentBody(3, 5000);
  struct Case {
    std::string name, prefix;
    std::vector<std::string> parts;
  };
  // "joined alike" passes one part of 8 bytes, user, zero, abc. With the closing zero it hashes
  // the same bytes as the two parts of "small", so both have the same id. The lengths are spelled
  // out because a string built from a bare literal would end at its first zero byte.
  const std::vector<Case> cases = {
      {"empty", "txt:", {"user", ""}},
      {"small", "txt:", {"user", "abc"}},
      {"other prefix", "sys:", {"user", "abc"}},
      {"other role", "txt:", {"assistant", "abc"}},
      {"joined alike", "txt:", {std::string("user\0abc", 8)}},
      {"zero bytes", "tr:x:", {std::string("a\0\0b", 4)}},
      {"mid", "txt:", {"user", mid}},
      {"too large to keep", "sys:", {big}},
  };
  // Later rounds ask for every id again after all the other cases have been hashed, so an answer
  // that depended on earlier calls would show.
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " round " + std::to_string(round));
      std::vector<std::string_view> v(c.parts.begin(), c.parts.end());
      // An initializer list cannot be built from a vector at run time, so the one-part and
      // two-part calls are written out. A case needs one or two parts; a third would be ignored on
      // both sides.
      std::string got = v.size() == 1 ? HashID(c.prefix, {v[0]}) : HashID(c.prefix, {v[0], v[1]});
      std::string want = v.size() == 1 ? direct(c.prefix, {v[0]}) : direct(c.prefix, {v[0], v[1]});
      EXPECT_EQ(got, want);
    }
  }
}

// Unchanged shows equal trees without encoding them: its answer must be the comparison of the
// sorted encodings on every pair.
TEST(PruneHelpersTest, UnchangedAgreesWithSortedEncodings) {
  std::string deep_a, deep_b;
  // Each repeat opens an object and an array, so 80 repeats nest 160 containers. That is past
  // kSameDepth (64), where the direct comparison gives up and the sorted encodings must decide.
  for (int i = 0; i < 80; ++i) {
    deep_a += R"({"k":[)";
    deep_b += R"({"k":[)";
  }
  deep_a += "1";
  deep_b += "1";
  for (int i = 0; i < 80; ++i) {
    deep_a += "]}";
    deep_b += "]}";
  }
  struct Case {
    std::string name, a, b;
  };
  // No verdict is listed with the pairs, since the sorted encodings supply it. Pairs such as
  // reordered members or duplicates can be settled by the direct walk, while a difference found
  // inside a container counts there as "not shown" and falls through to the encodings.
  const std::vector<Case> cases = {
      {"same", R"({"a":1,"b":[true,null,"x"]})", R"({"a":1,"b":[true,null,"x"]})"},
      {"reordered", R"({"b":{"y":2,"x":1},"a":"s"})", R"({"a":"s","b":{"x":1,"y":2}})"},
      {"duplicate keeps last", R"({"a":1,"a":2})", R"({"a":2})"},
      {"duplicate first differs", R"({"a":1,"a":2})", R"({"a":1})"},
      {"number literal", R"({"n":1.0})", R"({"n":1})"},
      {"escapes alike", R"({"s":"A
"})",
       R"({"s":"A
"})"},
      {"string differs", R"({"s":"a"})", R"({"s":"b"})"},
      {"kind differs", R"({"s":"1"})", R"({"s":1})"},
      {"extra member", R"({"a":1})", R"({"a":1,"b":null})"},
      {"array order", "[1,2]", "[2,1]"},
      {"array length", "[1,2]", "[1,2,3]"},
      {"empty containers", R"({"a":[],"b":{}})", R"({"b":{},"a":[]})"},
      {"invalid utf-8 alike", "[\"\xff\"]", "[\"\xef\xbf\xbd\"]"},
      {"deep alike", deep_a, deep_b},
      {"deep differs", deep_a, deep_b.substr(0, deep_b.size() - 1) + "]"},
      {"tool_use", R"({"type":"tool_use","id":"t1","name":"Read","input":{"path":"a","limit":5}})",
       R"({"id":"t1","input":{"limit":5,"path":"a"},"name":"Read","type":"tool_use"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = json::Parse(c.a);
    auto b = json::Parse(c.b);
    if (!a || !b) continue;  // a shape the parser refuses has nothing to compare
    // Compared in both directions, because the answer must not depend on which side is the
    // received tree.
    EXPECT_EQ(internal::Unchanged(a->Root(), b->Root()),
              internal::Sorted(a->Root()) == internal::Sorted(b->Root()));
    EXPECT_EQ(internal::Unchanged(b->Root(), a->Root()),
              internal::Sorted(b->Root()) == internal::Sorted(a->Root()));
  }
  // Whole agent bodies, as received and as a sorted re-encoding of themselves.
  for (const std::string& body : {testing::AgentBody(4, 3000), testing::AgentBody(2, 50, 1)}) {
    auto a = json::Parse(body);
    ASSERT_TRUE(a);
    // Parsing the sorted encoding gives a second document with the same content but its own member
    // order, so equality cannot come from shared storage.
    auto b = json::Parse(internal::Sorted(a->Root()));
    ASSERT_TRUE(b);
    EXPECT_TRUE(internal::Unchanged(a->Root(), b->Root()));
    for (size_t i = 0; i < a->Root()["messages"].size(); ++i) {
      // Pairs each message with a neighbour, mostly to get unlike values: message 3 meets message
      // 2, and message 0, having none before it, meets message 1.
      json::Value x = a->Root()["messages"][i], y = b->Root()["messages"][i ? i - 1 : 1];
      EXPECT_EQ(internal::Unchanged(x, y), internal::Sorted(x) == internal::Sorted(y));
    }
  }
}

TEST(PruneAnthropicTest, ItemsAndProtections) {
  const std::string body =
      R"({"model":"m","system":[{"type":"text","text":"first"},)"
      R"({"type":"text","text":"cached","cache_control":{"type":"ephemeral"}},)"
      R"({"type":"text","text":"plain"}],)"
      R"("tools":[{"name":"Read"},{"name":"Web","type":"web_search_20250305"},)"
      R"({"name":"Mine","type":"custom"},{"name":"zuvo_recall"}],)"
      R"("messages":[)"
      R"({"role":"user","content":"same"},)"
      R"({"role":"assistant","content":[{"type":"text","text":"same"},)"
      R"({"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"a"}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"data"},)"
      R"({"type":"text","text":"same"},{"type":"text","text":"same"}]},)"
      R"({"role":"assistant","content":"[zuvo: ~5 tokens omitted · key k · req r · call zuvo_recall to restore]"},)"
      R"({"role":"user","content":"now"}]})";
  // One kept turn leaves just the last message under "recent turn", which would otherwise replace
  // the other reasons. Pruning of tools and system text is switched on so that their blocks can
  // become candidates.
  Settings st = *ParseSettings(R"({"keep_last_n_turns":1,"prune_tools":true,"prune_system":true})");
  Parsed p = parse(body, Resolve(st));
  EXPECT_EQ(find(p.items, "sys.0").protection, "first system block");
  EXPECT_EQ(find(p.items, "sys.1").protection, "cache breakpoint");
  EXPECT_EQ(find(p.items, "sys.2").protection, "");
  EXPECT_TRUE(find(p.items, "sys.2").candidate);
  // Read is kept because the tool_use `t1` in the history calls it. The type decides for the next
  // two: a web search type marks a server tool, while "custom" leaves Mine open to pruning.
  EXPECT_EQ(find(p.items, "tool.0").protection, "called in history");
  EXPECT_EQ(find(p.items, "tool.1").protection, "server tool");
  EXPECT_EQ(find(p.items, "tool.2").protection, "");
  EXPECT_EQ(find(p.items, "tool.2").id, "tool:Mine");
  EXPECT_EQ(find(p.items, "tool.3").protection, "recall tool");
  EXPECT_EQ(find(p.items, "m1.b1").protection, "tool_use");
  // The result block itself holds only the call's id; the name Read comes from the matching
  // tool_use in the message before. Both the item id and the marker key are built on that call id
  // rather than on a hash of the text.
  const Item& tr = find(p.items, "m2.b0");
  EXPECT_EQ(tr.id, "tr:t1");
  EXPECT_EQ(tr.marker_key, "t1");
  EXPECT_EQ(tr.tool_name, "Read");
  EXPECT_EQ(tr.text, "data");
  // Same text and role: X, X#2, X#3; another role has its own id.
  const std::string x = HashID("txt:", {"user", "same"});
  // Numbering follows item order, so the first occurrence keeps the bare hash. The role is part of
  // the hash input, which is why the assistant's "same" in between does not use up a number.
  EXPECT_EQ(find(p.items, "m0.b0").id, x);
  EXPECT_EQ(find(p.items, "m2.b1").id, x + "#2");
  EXPECT_EQ(find(p.items, "m2.b2").id, x + "#3");
  EXPECT_EQ(find(p.items, "m1.b0").id, HashID("txt:", {"assistant", "same"}));
  // The marker rule runs after all others and looks only at items still unprotected, so this text
  // must lie outside the recent turn to be reported as a marker.
  EXPECT_EQ(find(p.items, "m3.b0").protection, "marker");
  EXPECT_EQ(find(p.items, "m4.b0").protection, "recent turn");
}

TEST(PruneAnthropicTest, RecentTurns) {
  // Six user messages, keep_last_n_turns 4: from the fourth-last user message on.
  std::string body = R"({"messages":[)";
  for (int i = 0; i < 6; ++i) {
    if (i) body += ",";
    // Doubled braces are fmt's escape for a single one. Each pass adds a user and an assistant
    // message, so user messages sit at the even indexes 0 to 10.
    body += fmt::format(
        R"({{"role":"user","content":"u{}"}},{{"role":"assistant","content":"a{}"}})", i, i);
  }
  body += "]}";
  Parsed p = parse(body);
  for (const auto& it : p.items) {
    SCOPED_TRACE(it.block->key);
    // The fourth-last of the user messages 0, 2, 4, 6, 8, 10 is message 4. Assistant replies after
    // it are covered too, since protection runs from there to the end.
    EXPECT_EQ(it.protection == "recent turn", it.block->msg >= 4);
  }
  // With no user message no turn start is found, and RecentFrom falls back to the last message
  // alone.
  Parsed none = parse(
      R"({"messages":[{"role":"assistant","content":"a"},{"role":"assistant","content":"b"}]})");
  EXPECT_EQ(none.items[0].protection, "");
  EXPECT_EQ(none.items[1].protection, "recent turn");
}

TEST(PruneAnthropicTest, ApplyKeepsEverythingElseAndVerifies) {
  const std::string body =
      R"({"z":1.50,"model":"m","tools":[{"name":"A"},{"name":"B"},{"name":"C"}],"messages":[)"
      R"({"role":"user","content":"hi"},)"
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"hmm","signature":"c2ln+/="},)"
      R"({"type":"text","text":"old <b>","citations":[{"x":1}]},)"
      R"({"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"a"}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","is_error":true,"content":"big"}]},)"
      R"({"role":"user","content":"last"}]})";
  Parsed p = parse(body, Resolve(*ParseSettings(R"({"keep_last_n_turns":1,"prune_tools":true})")));
  // Decisions and markers are set by hand, without a plan, to cover the three ways Apply writes a
  // drop: a text block, a tool result and a tool definition.
  for (Item& it : p.items) {
    if (it.block->key == "m1.b1" || it.block->key == "m2.b0" || it.block->key == "tool.1") {
      it.decision = "drop";
      it.marker = "[M " + it.block->key + "]";
    }
  }
  ASSERT_TRUE(p.d->Apply(p.items));
  auto enc = p.d->Encode();
  ASSERT_TRUE(enc);
  // The dropped text block becomes a bare marker text and loses its citations. The tool result
  // keeps its id and error flag around the marker, so it still answers its call. Tool B disappears
  // with no marker left behind. Members come out sorted, and the literal 1.50 keeps its digits.
  EXPECT_EQ(
      *enc,
      R"({"messages":[{"content":"hi","role":"user"},{"content":[)"
      R"({"signature":"c2ln+/=","thinking":"hmm","type":"thinking"},)"
      R"({"text":"[M m1.b1]","type":"text"},)"
      R"({"id":"t1","input":{"file_path":"a"},"name":"Read","type":"tool_use"}],"role":"assistant"},)"
      R"({"content":[{"content":[{"text":"[M m2.b0]","type":"text"}],"is_error":true,)"
      R"("tool_use_id":"t1","type":"tool_result"}],"role":"user"},)"
      R"({"content":"last","role":"user"}],"model":"m","tools":[{"name":"A"},{"name":"C"}],"z":1.50})");
  auto again = json::Parse(*enc);
  ASSERT_TRUE(again);
  // Verification runs on the encoded bytes parsed again, so it covers what would be sent and not
  // just the tree in memory.
  EXPECT_TRUE(p.d->Verify(p.d->Root(), again->Root()));
  // The source tree is untouched by Apply.
  EXPECT_EQ(p.d->Root()["tools"].size(), 3u);
}

TEST(PruneAnthropicTest, VerifyRefusesBrokenRewrites) {
  const std::string in =
      R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","is_error":true,"content":"x"}]},)"
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"a","signature":"s"}]},)"
      R"({"role":"user","content":"end"}],"tools":[{"name":"A"}]})";
  struct Case {
    std::string out, want;
  } cases[] = {
      {R"({"messages":[]})", "message count changed"},
      {R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"x"}]},)"
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"a","signature":"s"}]},{"role":"user","content":"end"}]})",
       "m0.b0: tool_result pairing changed"},
      {R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","is_error":true,"content":""}]},)"
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"a","signature":"s"}]},{"role":"user","content":"end"}]})",
       "m0.b0: tool_result emptied"},
      {R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","is_error":true,"content":"x"}]},)"
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"a","signature":"S"}]},{"role":"user","content":"end"}]})",
       "m1.b0: thinking block changed"},
      {R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","is_error":true,"content":"x"}]},)"
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"a","signature":"s"}]},{"role":"user","content":"End"}]})",
       "last message changed"},
      {R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","is_error":true,"content":"x"}]},)"
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"a","signature":"s"}]},{"role":"user","content":"end"}],"tools":[{"name":"B"}]})",
       "tool \"B\" appeared"},
  };
  // An empty protocol name selects the Anthropic dialect, as does any name other than the two
  // OpenAI ones.
  auto d = ParseDialect("", in);
  ASSERT_TRUE(d);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto out = json::Parse(c.out);
    ASSERT_TRUE(out);
    auto v = (*d)->Verify((*d)->Root(), out->Root());
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, c.want);
  }
  // The tree is verified against itself, so nothing has changed; a message without blocks is
  // refused all the same.
  auto empty = ParseDialect(
      "", R"({"messages":[{"role":"user","content":[]},{"role":"user","content":"x"}]})");
  auto v = (*empty)->Verify((*empty)->Root(), (*empty)->Root());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "message 0: block count changed or empty");
}

TEST(PruneAnthropicTest, FingerprintIgnoresBillingLines) {
  // In the raw string, \n is the JSON escape for a line break, so the billing header is a line of
  // its own. `a` and `b` differ only in that line and must share a fingerprint.
  auto a = ParseDialect(
      "",
      R"({"system":"x-anthropic-billing-header: cc=1\nYou are","messages":[{"role":"user","content":"hi"}]})");
  auto b = ParseDialect(
      "",
      R"({"system":"x-anthropic-billing-header: cc=2\nYou are","messages":[{"role":"user","content":"hi"}]})");
  auto c = ParseDialect("", R"({"system":"You were","messages":[{"role":"user","content":"hi"}]})");
  // The same rule with the header as a separate system block. `f` also has one more message, so
  // the fingerprint must stay the same while a conversation grows.
  auto e = ParseDialect(
      "",
      R"({"system":[{"type":"text","text":"x-anthropic-billing-header: 1"},{"type":"text","text":"S"}],"messages":[{"role":"user","content":"hi"}]})");
  auto f = ParseDialect(
      "",
      R"({"system":[{"type":"text","text":"x-anthropic-billing-header: 2"},{"type":"text","text":"S"}],"messages":[{"role":"user","content":"hi"},{"role":"user","content":"more"}]})");
  EXPECT_EQ((*a)->Fingerprint(), (*b)->Fingerprint());
  EXPECT_NE((*a)->Fingerprint(), (*c)->Fingerprint());
  EXPECT_EQ((*e)->Fingerprint(), (*f)->Fingerprint());
  EXPECT_EQ((*a)->Fingerprint().size(), 12u);
}

TEST(PruneGoalTest, GoalAndRecentActivity) {
  std::string body =
      R"({"messages":[{"role":"user","content":"older"},)"
      R"({"role":"user","content":[{"type":"text","text":"  first  "},)"
      R"({"type":"text","text":"<system-reminder>x"},{"type":"text","text":"second"}]},)"
      R"({"role":"assistant","content":[)";
  // Ten Bash calls and one Read make 11 calls, of which the summary keeps the last 8; cmd 0 to cmd
  // 2 fall away.
  for (int i = 0; i < 10; ++i) {
    if (i) body += ",";
    body += fmt::format(
        R"({{"type":"tool_use","id":"t{}","name":"Bash","input":{{"command":"cmd {}"}}}})", i, i);
  }
  body += R"(,{"type":"tool_use","id":"z","name":"Read","input":{"file_path":"/a.go"}}]}]})";
  auto g = ConversationGoal("", body, 2);
  ASSERT_TRUE(g);
  // The goal comes from the newest user message: its texts are trimmed and joined by a rule line,
  // the system reminder is skipped, and "older" is left out.
  EXPECT_EQ(g->goal, "first\n---\nsecond");
  EXPECT_EQ(g->recent,
            "Bash cmd 3; Bash cmd 4; Bash cmd 5; Bash cmd 6; Bash cmd 7; Bash cmd 8; Bash cmd 9; "
            "Read /a.go");
  // A Responses body may give its input as a plain string, which is then the whole goal; with no
  // calls the recent activity is empty.
  auto r = ConversationGoal("openai-responses", R"({"input":"  just this  "})", 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->goal, "just this");
  EXPECT_EQ(r->recent, "");
  EXPECT_FALSE(ConversationGoal("", "not json", 2));
}

TEST(PruneGoalTest, SummariesAndClip) {
  auto in = json::Parse(R"({"command":")" + std::string(150, 'x') + R"("})");
  // The argument is clipped to 100 characters, not counting the tool name and the ellipsis.
  EXPECT_EQ(CallSummary("Bash", in->Root()), "Bash " + std::string(100, 'x') + "\u2026");
  EXPECT_EQ(CallSummary("Bash", json::Value()), "Bash");
  EXPECT_EQ(CallSummary("", json::Value()), "an unknown tool");
  // The first name in order whose value is a non-empty text; of a name given twice, the last.
  const struct {
    std::string input, want;
  } kCases[] = {
      {R"({"command":"ls","path":"/p"})", "T /p"},
      {R"({"file_path":"/a","file_path":"","path":"/b"})", "T /b"},
      {R"({"file_path":"","file_path":"/a"})", "T /a"},
      {R"({"path":7,"prompt":"go"})", "T go"},
      {R"({"other":"x","path":""})", "T"},
  };
  for (const auto& c : kCases) {
    auto doc = json::Parse(c.input);
    ASSERT_TRUE(doc) << c.input;
    EXPECT_EQ(CallSummary("T", doc->Root()), c.want) << c.input;
  }
  EXPECT_EQ(Clip("  a \t b\n\nc  ", 100), "a b c");
  // The limit counts the text before the ellipsis, and a space at the cut is kept. Trailing spaces
  // are not text left out, so "abcd  " gets no ellipsis while "abcd e" does.
  EXPECT_EQ(Clip("abc def", 4), "abc \u2026");
  EXPECT_EQ(Clip("abcd", 4), "abcd");
  EXPECT_EQ(Clip("abcd  ", 4), "abcd");
  EXPECT_EQ(Clip("abcd e", 4), "abcd\u2026");
  EXPECT_EQ(Clip("abc d", 4), "abc \u2026");
  EXPECT_EQ(Clip("abcde" + std::string(100000, 'x'), 4), "abcd\u2026");
  // The item only points at the block, so changes to `block` below show through `it` without
  // setting it again.
  ir::Block block;
  Item it;
  it.block = &block;
  block.kind = "tool_result";
  block.is_error = true;
  block.tokens = 7;
  it.tool_name = "Read";
  it.text = "body";
  EXPECT_EQ(Describe(it), "Block (tool_result of Read (error), ~7 tokens):\nbody");
  block.kind = "text";
  block.role = "user";
  // The tool name and error flag are still set from above, but for a text block the description
  // uses just the role and kind.
  EXPECT_EQ(DescribeWhat(it), "user text");
}

}  // namespace
}  // namespace zuvo::prune
