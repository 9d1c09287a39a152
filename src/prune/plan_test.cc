/*
 * Drives the planner through small made-up conversations, with a fake clock and canned selector
 * answers, and checks both the verdicts on the items and what is left in the conversation state.
 * Most tests build a Fixture, which parses a body into items, and call its run, which assembles a
 * PlanInput around the shared state and hands it to RunPlan. State lasts between runs of one
 * fixture, and copying it into a second fixture plays the next request of the same conversation.
 * Two tests go around this path: one calls SupersededRead directly, the other builds bare items to
 * check the rule order.
 */
#include "prune/plan.h"

#include <gtest/gtest.h>

#include "ir/ir.h"
#include "prune/testing.h"

namespace zuvo::prune {
namespace {

// A conversation of `rounds` reads, each result ~`tokens` tokens, planned with fake scores.
struct Fixture {
  std::unique_ptr<Dialect> d;
  ir::Request x;
  std::vector<Item> items;
  ConvState st;
  FakeClock clock;
  int calls = 0;
  std::map<std::string, selector::Question> asked;

  // The body must parse, since both results are dereferenced unchecked. The settings given here
  // only shape the items; run takes its own. RunPlan reads an item's candidate and protection
  // fields but does not set them, so changing the settings between runs leaves both as they were
  // built.
  explicit Fixture(std::string body,
                   Effective s = Resolve(*ParseSettings(R"({"keep_last_n_turns":1})"))) {
    d = std::move(*ParseDialect("", body));
    x = *ir::Parse(body);
    items = d->Items(x, s);
    st.conversation_id = "c";
  }

  // The total is an argument, not a sum over the items, so a test can move the conversation across
  // the epoch gate without building another body.
  PlanResult run(Effective s, int64_t total, AskFunc ask, bool emergency = false,
                 std::string req = "r1") {
    PlanInput in;
    in.request_id = req;
    in.settings = &s;
    in.state = &st;
    // Indexing creates the thread on the first run with no epochs counted, so that run is gated by
    // the floor alone; later runs find the mark the last epoch left.
    in.thread = &st.threads["fp"];
    in.items = &items;
    in.total_tokens = total;
    // The wrapper counts calls and keeps the latest questions. When no call is made, asked still
    // holds those of an earlier run, so calls is the one to check for silence.
    in.ask = [this, ask](const ContextPtr& ctx, const selector::TextState& state,
                         const std::map<std::string, selector::Question>& qs) {
      ++calls;
      asked = qs;
      return ask(ctx, state, qs);
    };
    in.goal = "g";
    in.emergency = emergency;
    in.clock = &clock;
    return RunPlan(Context::Background(), in);
  }
  const Item& item(std::string_view key) {
    for (auto& it : items) {
      if (it.block->key == key) return it;
    }
    // An unknown key gives a default-built item instead of an error, so an expectation that
    // happens to match a default can pass on a mistyped key.
    static Item none;
    return none;
  }
};

// Gives the same answers whatever is asked. A missing key plays an unanswered question, and a
// surplus key is ignored because the planner looks up only the items it asked about.
AskFunc scores(std::map<std::string, double> m) {
  return [m](const ContextPtr&, const selector::TextState&,
             const std::map<std::string, selector::Question>&)
             -> Result<std::map<std::string, double>> { return m; };
}
AskFunc failing() {
  return [](const ContextPtr&, const selector::TextState&,
            const std::map<std::string, selector::Question>&)
             -> Result<std::map<std::string, double>> {
    return Fail(Code::kTimeout, "context deadline exceeded");
  };
}

// With these numbers a total of 1000 passes the floor of 100 and opens the first epoch; the next
// is then due at max(100, 1000 + 1000) = 2000.
Effective lowFloor() {
  Effective e = Resolve(*ParseSettings(
      R"({"floor_tokens":100,"epoch_tokens":1000,"min_block_tokens":10,"keep_last_n_turns":1})"));
  return e;
}

TEST(PrunePlanTest, BelowFloorNeverAsks) {
  Fixture f(testing::AgentBody(3, 4000));
  PlanResult r = f.run(Resolve(Settings{}), 5000, scores({}));
  EXPECT_FALSE(r.epoch_ran);
  EXPECT_EQ(r.next_epoch_at, 30000);
  EXPECT_EQ(f.calls, 0);
  EXPECT_EQ(f.item("m2.b0").reason, "pending");
}

TEST(PrunePlanTest, EpochGateFollowsTokens) {
  Fixture f(testing::AgentBody(3, 4000));
  Effective s = Resolve(Settings{});
  s.min_block_tokens = 10;
  s.keep_last_n_turns = 1;
  // Unanswered items are not stored, so they are pending again in each later run. Without pending
  // items no epoch would open, whatever the total.
  EXPECT_TRUE(f.run(s, 35000, scores({})).epoch_ran);  // all no_answer: asked again later
  EXPECT_EQ(f.st.threads["fp"].epochs, 1);
  PlanResult r2 = f.run(s, 50000, scores({}));
  EXPECT_FALSE(r2.epoch_ran);
  // The last epoch ran at 35000 and the default step is 20000, so the gate is 55000: 50000 falls
  // short and exactly 55000 is enough.
  EXPECT_EQ(r2.next_epoch_at, 55000);
  EXPECT_TRUE(f.run(s, 55000, scores({})).epoch_ran);
  // Shrinking lowers the gate.
  PlanResult r4 = f.run(s, 31000, scores({}));
  EXPECT_FALSE(r4.epoch_ran);
  // The epoch at 55000 set the mark; a total of 31000 is below it, so the mark drops to 31000 and
  // the gate to 51000. Without this a compacted conversation would wait until 75000.
  EXPECT_EQ(f.st.threads["fp"].last_epoch_tokens, 31000);
  EXPECT_EQ(r4.next_epoch_at, 51000);
  EXPECT_TRUE(r4.changed);
}

TEST(PrunePlanTest, ThresholdStickyDropsAndNoAnswer) {
  Fixture f(testing::AgentBody(3, 400));
  Effective s = lowFloor();
  // The threshold is 0.25 and only a score strictly below it drops: t0 at 0.25 stays, t1 at 0.2499
  // goes, and t2 gets no answer.
  PlanResult r = f.run(s, 1000, scores({{"t0", 0.25}, {"t1", 0.2499}}));
  EXPECT_TRUE(r.epoch_ran);
  EXPECT_EQ(r.candidates, 3);
  EXPECT_EQ(f.asked.size(), 3u);
  EXPECT_EQ(f.asked["t0"].type, "noul");
  EXPECT_TRUE(f.asked["t0"].instructions.starts_with(
      s.criteria + "\n\nBlock (tool_result of Read /src/f0.go, ~"));
  EXPECT_EQ(f.item("m2.b0").decision, "keep");  // at the threshold
  EXPECT_EQ(f.item("m2.b0").reason, "selector");
  const Item& dropped = f.item("m4.b0");
  EXPECT_EQ(dropped.decision, "drop");
  EXPECT_TRUE(dropped.is_new);
  EXPECT_EQ(dropped.marker, pipeline::Marker(dropped.block->tokens, "t1", "r1"));
  // A dropped tool result costs its marker, at four bytes a token rounded up: 101 bytes would
  // count as 26.
  EXPECT_EQ(dropped.after, (static_cast<int64_t>(dropped.marker.size()) + 3) / 4);
  EXPECT_EQ(f.item("m6.b0").reason, "no_answer");
  EXPECT_FALSE(f.st.decisions.count("tr:t2"));

  // Next request: the drop is sticky, whatever the selector says now.
  Fixture g(testing::AgentBody(3, 400));
  // A fresh fixture is needed, not just a second run: the rules do not reset is_new, so reused
  // items would still carry it from the first request.
  g.st = f.st;
  PlanResult r2 = g.run(s, 3000, scores({{"t0", 0.0}, {"t1", 0.9}, {"t2", 0.9}}), false, "r2");
  EXPECT_TRUE(r2.epoch_ran);
  EXPECT_EQ(g.asked.size(), 1u);  // only the unanswered one
  EXPECT_EQ(g.item("m4.b0").reason, "sticky");
  EXPECT_EQ(g.item("m4.b0").first_req, "r1");
  // The marker still names r1, because the stored text is copied rather than rebuilt for r2.
  EXPECT_EQ(g.item("m4.b0").marker, dropped.marker);
  EXPECT_FALSE(g.item("m4.b0").is_new);
  EXPECT_EQ(g.item("m2.b0").reason, "sticky");
  EXPECT_EQ(g.item("m2.b0").decision, "keep");
}

TEST(PrunePlanTest, SelectorFailureKeepsEverything) {
  Fixture f(testing::AgentBody(3, 400, /*files=*/1));  // every read is of the same file
  Effective s = lowFloor();
  PlanResult r = f.run(s, 1000, failing());
  EXPECT_TRUE(r.epoch_ran);
  EXPECT_EQ(r.selector_error, "context deadline exceeded");
  // The first two reads had already been marked as superseded when the call failed. The failure
  // turns every pending item back to a keep, those included, and stores none of them.
  for (const char* k : {"m2.b0", "m4.b0", "m6.b0"}) EXPECT_EQ(f.item(k).reason, "fail_open");
  EXPECT_TRUE(f.st.decisions.empty());
  // The epoch is counted before the selector is asked, so a failed call uses it up and the next
  // try waits for the gate at 2000.
  EXPECT_EQ(f.st.threads["fp"].epochs, 1);
}

TEST(PrunePlanTest, SupersededReads) {
  Fixture f(testing::AgentBody(3, 400, /*files=*/1));
  Effective s = lowFloor();
  f.run(s, 1000, scores({{"t2", 0.9}}));
  EXPECT_EQ(f.item("m2.b0").reason, "drop_superseded_reads");
  EXPECT_EQ(f.item("m4.b0").reason, "drop_superseded_reads");
  EXPECT_EQ(f.item("m6.b0").reason, "selector");
  // Only the newest read has no later read of the file, so it alone reaches the selector; the
  // older two are settled and stored without a score.
  EXPECT_EQ(f.asked.size(), 1u);
  EXPECT_EQ(f.st.decisions["tr:t0"].decision, "drop");
}

TEST(PrunePlanTest, SupersedingNeedsSameRangeOrWrite) {
  auto body = [](std::string later_tool, std::string later_input) {
    return R"({"messages":[{"role":"user","content":"go"},)"
           R"({"role":"assistant","content":[{"type":"tool_use","id":"a","name":"Read","input":{"file_path":"/x","offset":5}}]},)"
           R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"data"}]},)"
           R"({"role":"assistant","content":[{"type":"tool_use","id":"b","name":")" +
           later_tool + R"(","input":)" + later_input +
           R"(}]},)"
           R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"b","content":"ok"}]},)"
           R"({"role":"user","content":"end"}]})";
  };
  Effective s = Resolve(Settings{});
  struct Case {
    // The earlier read has range "offset=5". A later read covers it when it has no range or the
    // same one; a Write of the path does so whatever its range, while an Edit does not.
    std::string tool, input;
    bool superseded;
  } cases[] = {
      {"Read", R"({"file_path":"/x"})", true},
      {"Read", R"({"file_path":"/x","offset":5})", true},
      {"Read", R"({"file_path":"/x","offset":6})", false},
      {"Edit", R"({"file_path":"/x"})", false},
      {"Write", R"({"file_path":"/x"})", true},
      {"Read", R"({"path":"/y"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + c.input);
    Fixture f(body(c.tool, c.input), s);
    // Index 2 is the first tool result, after the opening text and the tool call.
    EXPECT_EQ(SupersededRead(f.items[2], f.items, s), c.superseded);
  }
}

TEST(PrunePlanTest, EmergencyRedropsLowScoredKeeps) {
  Fixture f(testing::AgentBody(3, 400));
  Effective s = lowFloor();
  f.run(s, 1000, scores({{"t0", 0.3}, {"t1", 0.9}, {"t2", 0.9}}));
  EXPECT_EQ(f.item("m2.b0").decision, "keep");
  Fixture g(testing::AgentBody(3, 400));
  g.st = f.st;
  // The score of 0.3 was a keep at 0.25 and becomes a low one at 0.5, which makes t0 eligible for
  // the emergency; the two at 0.9 stay sticky.
  s.keep_threshold = 0.5;
  // The total of 1000 is below the gate of 2000, which an emergency ignores. Nothing is pending,
  // so the re-drop needs no selector call.
  PlanResult r = g.run(s, 1000, scores({}), /*emergency=*/true, "r2");
  EXPECT_TRUE(r.epoch_ran);
  EXPECT_EQ(r.candidates, 1);
  EXPECT_EQ(g.calls, 0);
  EXPECT_EQ(g.item("m2.b0").decision, "drop");
  EXPECT_EQ(g.item("m2.b0").reason, "emergency");
  EXPECT_TRUE(g.item("m2.b0").emergency);
  EXPECT_TRUE(g.st.decisions["tr:t0"].emergency);
  EXPECT_EQ(g.st.decisions["tr:t0"].first_req, "r2");
}

TEST(PrunePlanTest, RecalledItemsAreKeptAndStored) {
  Fixture f(testing::AgentBody(3, 400));
  std::vector<pipeline::RecallEvent> events(1);
  events[0].conversation_id = "c";
  events[0].req = "rX";
  events[0].key = "t1";
  events[0].tool_use_id = "t1";
  MarkRecalled("c", f.st, events, f.items);
  // Events of another conversation are skipped, and the call returns without clearing flags set
  // before.
  MarkRecalled("other", f.st, events, f.items);
  EXPECT_TRUE(f.item("m4.b0").recalled);
  PlanResult r = f.run(lowFloor(), 10, scores({}));
  EXPECT_EQ(f.item("m4.b0").reason, "recalled");
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(f.st.decisions["tr:t1"].reason, "recalled");
  // The recall is stored by its rule, outside any epoch, since a total of 10 is under the floor.
  EXPECT_EQ(f.st.decisions["tr:t1"].epoch, 0);
}

// The per-item rules are tried in a fixed order and the first that applies decides: each case
// is an item that two rules would settle, and the earlier one must win.
TEST(PrunePlanTest, KeepRulesApplyInOrder) {
  struct Case {
    std::string name;
    std::string kind, role, tool;
    int64_t tokens;
    bool is_error, candidate, recalled;
    std::optional<std::string> stored;  // the stored decision, when there is one
    std::string_view decision, reason;
  } cases[] = {
      {"protection beats a stored drop", "tool_result", "user", "Read", 500, false, false, false,
       "drop", "keep", "protected"},
      {"a stored drop beats a recall", "tool_result", "user", "Read", 500, false, true, true,
       "drop", "drop", "sticky"},
      {"a recall beats keep_errors", "tool_result", "user", "Read", 500, true, true, true,
       std::nullopt, "keep", "recalled"},
      {"keep_errors beats keep_edits", "tool_result", "user", "Edit", 500, true, true, false,
       std::nullopt, "keep", "keep_errors"},
      {"keep_edits beats min_block_tokens", "tool_result", "user", "Edit", 5, false, true, false,
       std::nullopt, "keep", "keep_edits"},
      {"user text beats min_block_tokens", "text", "user", "", 5, false, true, false, std::nullopt,
       "keep", "always_keep_user_text"},
      {"min_block_tokens beats a stored keep", "text", "assistant", "", 5, false, true, false,
       "keep", "keep", "min_block_tokens"},
      {"a stored keep beats pending", "text", "assistant", "", 500, false, true, false, "keep",
       "keep", "sticky"},
      {"no rule: pending", "text", "assistant", "", 500, false, true, false, std::nullopt, "keep",
       "pending"},
  };
  Effective s = lowFloor();
  s.keep_errors = s.keep_edits = s.always_keep_user_text = true;
  s.edit_tools = {"Edit"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ir::Block b;
    b.kind = c.kind;
    b.role = c.role;
    b.tokens = c.tokens;
    b.is_error = c.is_error;
    std::vector<Item> items(1);
    Item& it = items[0];
    it.block = &b;
    it.id = "x";
    it.marker_key = "k";
    it.tool_name = c.tool;
    it.candidate = c.candidate;
    it.recalled = c.recalled;
    ConvState st;
    if (c.stored) {
      st.decisions["x"].decision = *c.stored;
      // The item must report sticky, not this reason: both stored rules overwrite it.
      st.decisions["x"].reason = "selector";
    }
    FakeClock clock;
    PlanInput in;
    in.request_id = "r1";
    in.settings = &s;
    in.state = &st;
    in.thread = &st.threads["fp"];
    in.items = &items;
    in.total_tokens = 10;  // below the floor: the rules alone decide
    // Needed even without an epoch, because the recall rule stamps the decision it stores. The ask
    // function can stay empty, as it is reached only inside an epoch.
    in.clock = &clock;
    PlanResult r = RunPlan(Context::Background(), in);
    EXPECT_FALSE(r.epoch_ran);
    EXPECT_EQ(it.decision, c.decision);
    EXPECT_EQ(it.reason, c.reason);
  }
}

}  // namespace
}  // namespace zuvo::prune
