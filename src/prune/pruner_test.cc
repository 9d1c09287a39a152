/*
 * Exercises the pruner end to end: a test builds a request body and a settings section, runs
 * Transform or EmergencyPrune, and checks the returned body, the JSON summary and the JSON detail.
 * The selector is normally a lambda in the fixture that answers from a score map, so a test
 * decides which tool results fall below the threshold and can count the calls made. Drops are
 * stored by conversation id, so consecutive passes with the same id build on each other and their
 * order matters. Several tests run two pruners side by side and demand identical output, which
 * checks that remembered blocks and lock-free passes change nothing visible.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fs.h"
#include "base/http/http_server.h"
#include "config/config.h"
#include "ir/ir.h"
#include "pricing/pricing.h"
#include "prune/prune.h"
#include "prune/testing.h"
#include "store/settings.h"
#include "store/store.h"

namespace zuvo::prune {
namespace {

// Pruners made by newPruner share this fixture's scores, call counter and failure switch through a
// captured this, so calls_ sums over them. Members are destroyed in reverse order, which puts
// pruner_ before the log, configuration, clock and directory it was built on; keep it declared
// after them.
class PrunerTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes gtest skip the test body, so the tests can dereference config_,
  // log_ and pruner_ without checking them.
  void SetUp() override {
    auto cfg = config::Load(tmp_.path());
    ASSERT_TRUE(cfg) << cfg.error().message;
    config_ = std::move(*cfg);
    auto log = store::Store::Open(fs::Join(tmp_.path(), "requests-log"));
    ASSERT_TRUE(log);
    log_ = std::move(*log);
    pruner_ = newPruner(tmp_.path());
  }

  // A pruner over the home `dir`, asking the fixture's selector.
  // `log` is the request log it reads (the fixture's when null).
  std::shared_ptr<Pruner> newPruner(const std::string& dir, bool full_passes_only = false,
                                    store::Store* log = nullptr) {
    Options o;
    o.dir = dir;
    o.clock = &clock_;
    // When true the pruner takes the conversation's lock and state on each pass, which gives a
    // reference to compare the shorter way against.
    o.full_passes_only = full_passes_only;
    // The selector settings are ignored: whatever the request's configuration names, the answers
    // come from the fixture, so no network is touched.
    o.ask = [this](const config::Selector&) -> AskFunc {
      return [this](const ContextPtr&, const selector::TextState& state,
                    const std::map<std::string, selector::Question>& qs)
                 -> Result<std::map<std::string, double>> {
        // Counted before the failure switch is looked at, so a call that fails is in the total
        // too.
        ++calls_;
        last_state_ = state;
        // Runs after the call is counted and before the answer is built, so a test can hold a pass
        // in the middle of its selector call.
        if (on_ask_) on_ask_();
        if (fail_) return Fail(Code::kUnavailable, "selector 503: down");
        std::map<std::string, double> out;
        // A key without a score gets 0.9, which is above both thresholds the tests meet (0.25 and
        // 0.5), so that block is kept. The count test comes first because operator[] on a missing
        // key would insert 0.0, and the next call would then read that as a drop.
        for (const auto& [k, q] : qs) out[k] = scores_.count(k) ? scores_[k] : 0.9;
        return out;
      };
    };
    return Pruner::New(*config_, log ? *log : *log_, o);
  }

  // The id matters beyond logging: markers written for dropped blocks name the request that held
  // them. Tests that run several passes in one conversation therefore hand in different ids, to
  // tell the marker's source from the current request.
  pipeline::Request request(std::string section, std::string body, bool log_bodies = true,
                            std::string id = "20260101T000000-0000000000000001") {
    pipeline::Request r;
    r.id = std::move(id);
    r.protocol = "anthropic-messages";
    r.body = std::move(body);
    // A copy, so the section and log_bodies set here apply to this request alone and config_ stays
    // as loaded for the next one.
    config::Config cfg = config_->Get();
    cfg.log_bodies = log_bodies;
    cfg.sections["prune"] = std::make_shared<const std::string>(std::move(section));
    r.config = std::make_shared<const config::Config>(std::move(cfg));
    // Worked out after log_bodies is set on the copy; taken earlier, it would not reflect the
    // argument. A test that changes the configuration's storage section afterwards has to compute
    // it again.
    r.bodies = store::EffectiveBodies(*r.config);  // as the call's settings read it
    // One fixed conversation: passes in a test see each other's stored drops unless the test sets
    // another id.
    r.conversation_id = "k1:cc-session";
    r.client_kind = "agent";
    return r;
  }

  // Values read from the result point into the document, so callers keep it in a variable for as
  // long as they use them, or finish within the one expression.
  json::Document parse(const std::string& s) {
    auto d = json::Parse(s);
    EXPECT_TRUE(d) << s;
    return std::move(*d);
  }

  testing::TempDir tmp_;
  // Stands still unless a test advances it, so two passes compared with each other see the same
  // time.
  FakeClock clock_;
  std::unique_ptr<config::Store> config_;
  std::unique_ptr<store::Store> log_;
  std::shared_ptr<Pruner> pruner_;
  // Answers by question key, such as t0 for the tool result with that id. A low score means drop;
  // a key left out answers 0.9.
  std::map<std::string, double> scores_;
  bool fail_ = false;
  int calls_ = 0;
  // The text handed to the selector in the latest call, kept so that tests can tell what it was
  // told from what the report shows.
  selector::TextState last_state_;
  std::function<void()> on_ask_;  // runs inside every selector call
};

// Hands back whatever list the test put in events, so a test can state that a block was recalled
// without running a recall.
class FakeRecalls : public pipeline::RecallLog {
 public:
  std::vector<pipeline::RecallEvent> events;
  std::vector<pipeline::RecallEvent> Recalls() const override { return events; }
};

// Every file under `dir`, by its path below it, with its bytes.
std::map<std::string, std::string> filesUnder(const std::string& dir) {
  std::map<std::string, std::string> out;
  // A directory that does not exist gives an empty map, the same as one without files, so two
  // homes where nothing was stored compare equal.
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    out[std::filesystem::relative(e.path(), dir).string()] =
        fs::ReadFile(e.path().string()).value();
  }
  return out;
}

// Left without its closing brace on purpose: a test appends "}" for the default shadow mode or a
// further member such as the enforce mode and then the brace. The floor of 1000 lets the usual
// agent body reach an epoch on its first pass, while 100000 epoch tokens mean that the same body
// sent again brings no second one.
constexpr std::string_view kLow =
    R"({"floor_tokens":1000,"epoch_tokens":100000,"keep_last_n_turns":1,"min_block_tokens":50)";

// Transform tells two outcomes apart: success holding no result, when there is nothing to do
// (disabled, no messages, not JSON), and an error, when the pass gave up (too many blocks,
// unreadable settings). EmergencyPrune instead succeeds and puts its reason in skipped.
TEST_F(PrunerTest, DisabledAndEmptyDoNothing) {
  auto off = request(R"({"enabled":false})", testing::AgentBody(3, 4000));
  auto r = pruner_->Transform(nullptr, off, off.body);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  auto e = pruner_->EmergencyPrune(nullptr, off, {0.5});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->skipped, "pruning is disabled");

  auto empty = request("", R"({"model":"m","messages":[]})");
  EXPECT_FALSE(pruner_->Transform(nullptr, empty, empty.body)->has_value());
  EXPECT_EQ(pruner_->EmergencyPrune(nullptr, empty, {0.5})->skipped,
            "the request has no messages to prune");
  auto bad = request("", "{nope");
  EXPECT_FALSE(pruner_->Transform(nullptr, bad, bad.body)->has_value());
  EXPECT_EQ(pruner_->EmergencyPrune(nullptr, bad, {0.5})->skipped,
            "the request body could not be parsed");
  // Past the x-ray's block budget the pass steps aside and says why.
  std::string many = R"({"model":"m","messages":[{"role":"user","content":[)";
  // The bound is inclusive, so this writes one block more than kMaxBlocks, the smallest body that
  // is over the budget. The first block goes without the leading comma.
  for (size_t i = 0; i <= ir::kMaxBlocks; ++i)
    many += i ? R"(,{"type":"text","text":"x"})" : R"({"type":"text","text":"x"})";
  many += "]}]}";
  auto huge = request("", many);
  auto skipped = pruner_->Transform(nullptr, huge, huge.body);
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().message, "more than 100000 blocks: not pruned");
  EXPECT_EQ(pruner_->EmergencyPrune(nullptr, huge, {0.5})->skipped,
            "more than 100000 blocks: not pruned");
  // The section is a lone opening brace, so reading the settings fails before the valid body
  // matters.
  auto broken = request("{", testing::AgentBody(1, 10));
  auto err = pruner_->Transform(nullptr, broken, broken.body);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().message.starts_with("prune settings: ")) << err.error().message;
}

// Each pass reads the settings of its own request's configuration, however the last pass's read.
TEST_F(PrunerTest, SettingsFollowEachRequestsSection) {
  const std::string body = testing::AgentBody(3, 4000);
  struct Case {
    const char* section;
    const char* profile;  // nullptr: no result
  } cases[] = {
      {"{}", "agent"}, {R"({"profile":"chat"})", "chat"}, {R"({"enabled":false})", nullptr},
      {"{}", "agent"}, {R"({"profile":"chat"})", "chat"},
  };
  // One pruner and one conversation serve all five cases, and the sections return to earlier
  // values. Settings remembered from the previous pass would show up as the wrong profile, or as a
  // result where the section disables pruning.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    auto req = request(c.section, body);
    auto r = pruner_->Transform(nullptr, req, req.body);
    ASSERT_TRUE(r) << r.error().message;
    // A null profile stands for the disabled section, which must give success without a result.
    ASSERT_EQ(r->has_value(), c.profile != nullptr);
    if (!c.profile) continue;
    auto sum = parse((*r)->summary);
    EXPECT_EQ(sum.Root()["profile"].Str(), c.profile);
    // The summary is the detail's head.
    auto detail = parse((*r)->detail);
    EXPECT_EQ(detail.Root()["profile"].Str(), c.profile);
    // Cutting the last character removes the summary's closing brace: a summary {"a":1} must open
    // a detail such as {"a":1,"b":2}. The two therefore have to list their shared members in the
    // same order and with the same bytes.
    EXPECT_TRUE((*r)->detail.starts_with((*r)->summary.substr(0, (*r)->summary.size() - 1)));
  }
}

// Follows one conversation through four passes over the same body: shadow decides and stores,
// enforce writes the stored drops, and two more enforce passes must give identical bytes. Only the
// first asks the selector.
TEST_F(PrunerTest, ShadowReportsThenEnforceWritesStickyDrops) {
  // With the threshold at 0.25, t0 and t1 at 0.1 are dropped and t2, which has no score and
  // answers 0.9, is kept. That gives the three candidates and two new drops expected below.
  scores_ = {{"t0", 0.1}, {"t1", 0.1}};
  const std::string body = testing::AgentBody(3, 4000);
  auto shadow = request(std::string(kLow) + "}", body);
  auto r = pruner_->Transform(nullptr, shadow, shadow.body);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->has_value());
  const pipeline::Result& res = **r;
  // Shadow leaves the prompt alone, so no body comes back, but it asks for the request's body to
  // be kept: markers written by a later pass name this request as the place to recall the content
  // from.
  EXPECT_FALSE(res.body);
  EXPECT_TRUE(res.keep_body);
  auto sum = parse(res.summary);
  EXPECT_EQ(sum.Root()["mode"].Str(), "shadow");
  EXPECT_EQ(sum.Root()["profile"].Str(), "agent");
  EXPECT_FALSE(sum.Root()["applied"].Bool());
  EXPECT_TRUE(sum.Root()["epoch_ran"].Bool());
  EXPECT_EQ(sum.Root()["candidates"].NumberText(), "3");
  EXPECT_EQ(sum.Root()["new_drops"].NumberText(), "2");
  EXPECT_TRUE(sum.Root()["cache_invalidating"].Bool());
  EXPECT_LT(*sum.Root()["est_tokens_after"].AsInt64(), *sum.Root()["est_tokens_before"].AsInt64());
  EXPECT_EQ(last_state_.at("goal"), "Fix the login bug in auth.go\n---\ncontinue please");
  auto detail = parse(res.detail);
  EXPECT_EQ(detail.Root()["preset"].Str(), "balanced");
  EXPECT_EQ(detail.Root()["goal"].Str(), "Fix the login bug in auth.go\n---\ncontinue please");
  EXPECT_EQ(detail.Root()["blocks"].size(), 15u);
  // The state is saved even though nothing was applied; the enforce pass below depends on it.
  EXPECT_TRUE(fs::Exists(pruner_->states().Path("k1:cc-session")));
  EXPECT_EQ(calls_, 1);

  // Enforce: the stored drops are written, no selector call (no epoch due).
  auto enforce = request(std::string(kLow) + R"(,"mode":"enforce"})", body, true,
                         "20260101T000000-0000000000000002");
  auto r2 = pruner_->Transform(nullptr, enforce, enforce.body);
  ASSERT_TRUE(r2 && r2->has_value()) << (r2 ? "" : r2.error().message);
  ASSERT_TRUE((*r2)->body);
  EXPECT_FALSE((*r2)->keep_body);
  const std::string& out = *(*r2)->body;
  // The marker carries the id ending in 1, the shadow request that decided the drop, and not the
  // id ending in 2 of the request being rewritten.
  EXPECT_NE(out.find("tokens omitted \u00b7 key t0 \u00b7 req 20260101T000000-0000000000000001"),
            std::string::npos);
  EXPECT_NE(out.find("key t1"), std::string::npos);
  EXPECT_EQ(out.find("key t2"), std::string::npos);
  EXPECT_NE(out.find("<tag> & more"), std::string::npos);  // not HTML-escaped
  auto s2 = parse((*r2)->summary);
  EXPECT_TRUE(s2.Root()["applied"].Bool());
  // Zero although two markers appear for the first time: the drops were decided, and counted as
  // new, in the shadow pass.
  EXPECT_EQ(s2.Root()["new_drops"].NumberText(), "0");
  EXPECT_TRUE(s2.Root()["cache_invalidating"].Bool());  // the body changes for the first time
  // Still one call, so the enforce pass worked from the stored drops.
  EXPECT_EQ(calls_, 1);

  // Every marker names its block and the request whose logged body holds it, as recall reads it.
  auto tree = parse(out);
  // The marker replaces the text inside the tool result, while the message, the tool_result
  // element and its content list keep their places.
  json::Value marked = tree.Root()["messages"][2]["content"][0]["content"][0]["text"];
  auto ref = pipeline::ParseMarker(marked.Str());
  ASSERT_TRUE(ref) << marked.Raw();
  EXPECT_EQ(ref->key, "t0");
  EXPECT_EQ(ref->request_id, "20260101T000000-0000000000000001");
  // Pairing and signatures survive: the tool_result keeps its tool_use_id.
  EXPECT_EQ(tree.Root()["messages"][2]["content"][0]["tool_use_id"].Str(), "t0");

  // The proxy's own parse of the body is used when it hands one over.
  auto shared = request(std::string(kLow) + R"(,"mode":"enforce"})", body, true,
                        "20260101T000000-0000000000000004");
  shared.doc = std::make_shared<const json::Document>(parse(body));
  auto r4 = pruner_->Transform(nullptr, shared, shared.body);
  ASSERT_TRUE(r4 && r4->has_value());
  // Same bytes whether the pass parses the body itself or receives the document, and although the
  // request id differs.
  EXPECT_EQ(*(*r4)->body, out);

  // Once more: same markers, the prompt prefix is stable.
  auto again = request(std::string(kLow) + R"(,"mode":"enforce"})", body, true,
                       "20260101T000000-0000000000000003");
  auto r3 = pruner_->Transform(nullptr, again, again.body);
  ASSERT_TRUE(r3 && r3->has_value());
  // The markers name the request that first held the blocks and not the current one, so a new
  // request id does not alter the text. If it did, the provider's prompt cache would miss on each
  // turn.
  EXPECT_EQ(*(*r3)->body, out);
  EXPECT_FALSE(parse((*r3)->summary).Root()["cache_invalidating"].Bool());
  auto d3 = parse((*r3)->detail);
  // Minus one is the report's way to say that no point in the prompt is invalidated: the previous
  // pass already sent these same markers.
  EXPECT_EQ(d3.Root()["cost"]["invalid_from_tokens"].NumberText(), "-1");
}

// Two passes of one conversation never overlap: while the first waits on its selector call, the
// second waits at the conversation's lock, and it reads the state the first saved. The lock goes
// when neither holds it.
TEST_F(PrunerTest, PassesOfOneConversationWaitForEachOther) {
  scores_ = {{"t0", 0.1}, {"t1", 0.1}};
  // mu guards asking and answer. The first flag tells the test that the pass is inside its
  // selector call; the second lets that call return.
  std::mutex mu;
  std::condition_variable cv;
  bool asking = false, answer = false;
  // Holds the selector call open until the test sets answer. It stays installed, but the second
  // pass finds no epoch due and makes no call.
  on_ask_ = [&] {
    std::unique_lock lock(mu);
    asking = true;
    cv.notify_all();
    cv.wait(lock, [&] { return answer; });
  };
  const std::string body = testing::AgentBody(3, 4000);
  auto first = request(std::string(kLow) + "}", body);
  auto second = request(std::string(kLow) + "}", body, true, "20260101T000000-0000000000000002");
  // Each is written by its own thread and read after that thread is joined, so they need no lock.
  std::optional<Result<std::optional<pipeline::Result>>> r1, r2;
  std::atomic<bool> second_done{false};
  std::thread t1([&] { r1 = pruner_->Transform(nullptr, first, first.body); });
  {
    std::unique_lock lock(mu);
    // The second thread starts after this wait, so the first pass is known to be inside its
    // selector call, holding the conversation's lock. Without it either pass could come first.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return asking; }));
  }
  std::thread t2([&] {
    r2 = pruner_->Transform(nullptr, second, second.body);
    second_done = true;
  });
  // Counted at the lock while the first still holds it: the second cannot have gone past.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // LockUsers counts the holder together with those waiting, so 2 means one pass inside and one
  // queued. Nothing signals that moment, hence the polling; the deadline turns a hang into a
  // failed expectation.
  while (pruner_->states().LockUsers("k1:cc-session") < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(pruner_->states().LockUsers("k1:cc-session"), 2u);
  // Checked while the first pass is still held in its selector call, so a second pass that went
  // around the lock would show here.
  EXPECT_FALSE(second_done);
  {
    // The flag changes under the mutex so that the waiting call cannot test it, miss the change
    // and then sleep through the notification.
    std::lock_guard lock(mu);
    answer = true;
  }
  cv.notify_all();
  t1.join();
  t2.join();
  ASSERT_TRUE(r1 && *r1 && (*r1)->has_value());
  ASSERT_TRUE(r2 && *r2 && (*r2)->has_value());
  EXPECT_TRUE(parse((**r1)->summary).Root()["epoch_ran"].Bool());
  // The first pass's epoch and drops were saved before the second read the state.
  auto sum2 = parse((**r2)->summary);
  EXPECT_FALSE(sum2.Root()["epoch_ran"].Bool());
  // Two drops in force and none of them new: t0 and t1 were read from the state the first pass
  // saved. Had the second read it too early, it would have run its own epoch and made a second
  // selector call.
  EXPECT_EQ(sum2.Root()["dropped"].NumberText(), "2");
  EXPECT_EQ(sum2.Root()["new_drops"].NumberText(), "0");
  EXPECT_EQ(calls_, 1);
  // The lock's entry is removed with its last user, so finished conversations do not pile up in
  // the table.
  EXPECT_EQ(pruner_->states().LockedConversations(), 0u);
}

// A conversation's next turn repeats most blocks, and the pass reuses what it made from them
// before: every report must still be what a pass that never saw the conversation writes, block
// ids and previews included, whatever changed in place between turns.
TEST_F(PrunerTest, RepeatedBlocksReportAsAColdPassDoes) {
  // No epoch: the passes leave the conversation's state as it is.
  const std::string section = R"({"floor_tokens":100000000,"keep_last_n_turns":1})";
  // Holds the bytes that are hard to quote: angle brackets, an ampersand and 0xff, which is not
  // valid UTF-8. The space after \xff also ends the hex escape; a hex digit straight after it
  // would be read as part of the escape.
  const std::string text = std::string(1500, 'w') + " <tail> & \xff end";
  // Changes one thing at a time: the first message's role or text, the tool result, or, with
  // shifted, a message inserted in front that moves every later one along by one. The two equal
  // "same" blocks check that equal text does not make two blocks share an id.
  auto anthropic = [&](std::string_view first_role, std::string_view first, std::string_view tr,
                       bool shifted) {
    std::string b = R"({"model":"m","system":[{"type":"text","text":"sys"},)"
                    R"({"type":"text","text":"more sys"}],"messages":[)";
    if (shifted) b += R"({"role":"user","content":"inserted"},)";
    b += fmt::format(R"({{"role":"{}","content":[{{"type":"text","text":"{}"}},)", first_role,
                     first);
    b += R"({"type":"text","text":"same"},{"type":"text","text":"same"}]},)";
    b += R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Read",)"
         R"("input":{"file_path":"/a"}}]},)";
    b += fmt::format(R"({{"role":"user","content":[{{"type":"tool_result","tool_use_id":"t1",)"
                     R"("content":"{}"}}]}},)",
                     tr);
    b += R"({"role":"user","content":"go on"}]})";
    return b;
  };
  // The call id is used in the assistant's tool call and in two tool messages with the same
  // output, so the report has to deal with repeated blocks in this protocol too. Doubled braces
  // are fmt's way of writing a single one.
  auto chat = [&](std::string_view call, std::string_view out) {
    return fmt::format(
        R"({{"model":"gpt-x","messages":[{{"role":"system","content":"s"}},)"
        R"({{"role":"user","content":"{}"}},)"
        R"({{"role":"assistant","content":null,"tool_calls":[{{"id":"{}","type":"function",)"
        R"("function":{{"name":"Read","arguments":"{{}}"}}}}]}},)"
        R"({{"role":"tool","tool_call_id":"{}","content":"{}"}},)"
        R"({{"role":"tool","tool_call_id":"{}","content":"{}"}},)"
        R"({{"role":"user","content":"go on"}}]}})",
        text, call, call, out, call, out);
  };
  // Order matters: the warm pruner still remembers earlier cases, so each body is a change from
  // the one before it. The case without logged bodies repeats the previous body exactly, so
  // previews remembered from that pass must not reach its report.
  struct Case {
    const char* name;
    const char* protocol;
    std::string body;
    bool log_bodies = true;
  } cases[] = {
      {"first", "anthropic-messages", anthropic("user", text, text, false)},
      {"the same again", "anthropic-messages", anthropic("user", text, text, false)},
      {"a text changed in place", "anthropic-messages",
       anthropic("user", std::string(1500, 'W') + " <tail> & \xff end", text, false)},
      {"the role changed", "anthropic-messages",
       anthropic("assistant", std::string(1500, 'W') + " <tail> & \xff end", text, false)},
      {"the tool result changed", "anthropic-messages", anthropic("user", text, "short", false)},
      {"every block moved", "anthropic-messages", anthropic("user", text, "short", true)},
      {"bodies not logged", "anthropic-messages", anthropic("user", text, "short", true), false},
      {"back again", "anthropic-messages", anthropic("user", text, text, false)},
      {"openai", "openai-chat", chat("c1", text)},
      {"openai, another call id", "openai-chat", chat("c2", text)},
      {"openai, another output", "openai-chat", chat("c2", "other")},
  };
  // Below the floor with nothing stored, a pass would go without the memo: this one keeps it.
  auto pruner = newPruner(tmp_.path(), true);
  // One whose caller takes each report later: the pass gives the memo back, and the report
  // takes it again. Each report is made only after the next body's pass, which had the memo
  // meanwhile.
  auto later = newPruner(tmp_.path(), true);
  // The report of the previous case, not yet made, with the text it must turn out to be. Holding
  // it across the next pass is the point: by then the memo has served another body.
  std::shared_ptr<LaterText> pending;
  std::string pending_want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = request(section, c.body, c.log_bodies);
    req.protocol = c.protocol;
    auto warm = pruner->Transform(nullptr, req, req.body);
    ASSERT_TRUE(warm && warm->has_value()) << (warm ? "no result" : warm.error().message);
    // A pruner of its own over the same home: the same state, nothing remembered.
    Options o;
    o.dir = tmp_.path();
    o.clock = &clock_;
    // Made anew for each case, so it has no earlier blocks to reuse. It has no ask function and
    // needs none, since no epoch comes due under this floor.
    auto cold = Pruner::New(*config_, *log_, o)->Transform(nullptr, req, req.body);
    ASSERT_TRUE(cold && cold->has_value());
    EXPECT_EQ((*warm)->detail, (*cold)->detail);
    EXPECT_EQ((*warm)->summary, (*cold)->summary);
    // Set after the warm and cold passes so that those two still return their detail at once; just
    // the third pruner is told that it may wait.
    req.detail_may_wait = true;
    auto made_later = later->Transform(nullptr, req, req.body);
    ASSERT_TRUE(made_later && made_later->has_value());
    ASSERT_TRUE((*made_later)->later_detail);
    // The detail stays empty and later_detail carries it, while the summary has to be complete
    // already.
    EXPECT_EQ((*made_later)->detail, "");
    EXPECT_EQ((*made_later)->summary, (*warm)->summary);
    // Taken after the current pass and before pending is replaced, so the old report is written
    // when the memo already holds the new body's blocks. It must still describe its own body.
    if (pending) {
      EXPECT_EQ(pending->Take(), pending_want) << "the report before this one";
    }
    pending = (*made_later)->later_detail;
    pending_want = (*warm)->detail;
  }
  // The loop takes a report one case late, so the last one is left over and is checked here.
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->Take(), pending_want);
}

// Short members are quoted without the general escaper; whatever their bytes, the report holds
// them as json::Writer writes them (<>& escaped, controls and invalid UTF-8 as escapes).
TEST_F(PrunerTest, ReportMembersAreQuotedAsTheWriterQuotesThem) {
  // Some ids hold JSON escapes and others raw bytes, because they are pasted into the body text as
  // they stand. The lengths sit on the edges of the short way: 64 bytes is the longest it takes,
  // 70 is past it, and a special character in the last byte checks that the tail is looked at too.
  const std::string ids[] = {
      "t1",
      "t<1",                               // shorter than a word
      "toolu_01ABCDEFGHIJKLMNOP",          // plain, several words
      R"(toolu_<01>&\"q\")",               // specials, escaped in the body
      R"(toolu_caf\u00e9_0123456789)",     // non-ASCII
      R"(toolu_\u007f_\u0001_tab\there)",  // DEL, a control, a tab
      "toolu_\xff\xfe_invalid",            // invalid UTF-8
      std::string(64, 'x'),                // the longest taken as it stands
      std::string(63, 'y') + "&",          // a special in the last byte
      std::string(9, 'v') + ">",           // and after the last whole word
      std::string(70, 'z'),                // past the short form
  };
  std::string body = R"({"model":"m","messages":[{"role":"user","content":"start"},)";
  for (const std::string& id : ids) {
    body += R"({"role":"assistant","content":[{"type":"tool_use","id":")" + id +
            R"(","name":"Read","input":{}}]},)";
    body += R"({"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id +
            R"(","content":"out"}]},)";
  }
  body += R"({"role":"user","content":"go on"}]})";
  // The high floor keeps the pass from reaching an epoch; this test needs just its report.
  auto req = request(R"({"floor_tokens":100000000})", body);
  auto r = pruner_->Transform(nullptr, req, req.body);
  ASSERT_TRUE(r && r->has_value()) << (r ? "no result" : r.error().message);
  // The ids are read back through the parser, because the report holds the decoded value: the
  // body's \t, for example, has become a real tab by then.
  auto tree = parse(body);
  for (json::Value m : tree.Root()["messages"].Items()) {
    json::Value el = m["content"][0];
    // Passes over the tool_use elements and the first and last messages, whose content is a plain
    // string; none of them has a tool_use_id.
    if (!el["tool_use_id"].IsString()) continue;
    std::string want = R"("tool_use_id":)";
    // The expected text comes from the general quoting function, so the check does not lean on the
    // shorter way it is testing.
    json::AppendQuoted(&want, el["tool_use_id"].Str(), true);
    SCOPED_TRACE(want);
    EXPECT_NE((*r)->detail.find(want), std::string::npos);
  }
  EXPECT_TRUE(json::Parse((*r)->detail));
}

// The reported mode stays "enforce", as configured, while applied is false and a warning explains
// the difference. The goal, recent activity and previews are blank because the report would
// otherwise store prompt text that the settings keep out of the log.
TEST_F(PrunerTest, EnforceWithoutBodiesRunsInShadowAndKeepsPromptsOffDisk) {
  scores_ = {{"t0", 0.1}};
  auto req = request(std::string(kLow) + R"(,"mode":"enforce"})", testing::AgentBody(3, 4000),
                     /*log_bodies=*/false);
  auto r = pruner_->Transform(nullptr, req, req.body);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_FALSE((*r)->body);
  auto sum = parse((*r)->summary);
  EXPECT_EQ(sum.Root()["mode"].Str(), "enforce");
  EXPECT_FALSE(sum.Root()["applied"].Bool());
  EXPECT_EQ(sum.Root()["warning"].Str(), kEnforceWithoutBodies);
  auto detail = parse((*r)->detail);
  EXPECT_EQ(detail.Root()["goal"].Str(), "");
  EXPECT_EQ(detail.Root()["recent_activity"].Str(), "");
  // The member names stay in place with empty values, so a reader of the report finds the same
  // shape either way.
  for (json::Value b : detail.Root()["blocks"].Items()) EXPECT_EQ(b["preview"].Str(), "");
  EXPECT_EQ(pruner_->EmergencyPrune(nullptr, req, {0.5})->skipped,
            "request bodies are not logged (log_bodies off or the storage bodies policy is "
            "none), so dropped content could not be recalled");
}

// The scores are picked around two thresholds: a normal pass at 0.25 drops t0 (0.1) and keeps t1
// (0.4), while the emergency at 0.5 drops both. t2 answers 0.9 and survives either way.
TEST_F(PrunerTest, EmergencyWritesShadowDropsAndLaterShadowPassesKeepThem) {
  scores_ = {{"t0", 0.1}, {"t1", 0.4}};
  const std::string body = testing::AgentBody(3, 4000);
  auto shadow = request(std::string(kLow) + "}", body);
  ASSERT_TRUE(pruner_->Transform(nullptr, shadow, shadow.body));
  auto e = pruner_->EmergencyPrune(
      nullptr, request(std::string(kLow) + "}", body, true, "20260101T000000-0000000000000002"),
      {0.5});
  ASSERT_TRUE(e) << e.error().message;
  ASSERT_TRUE(e->body) << e->skipped;
  // The stored shadow drop of t0 counts as new here, since no body had carried its marker yet.
  EXPECT_EQ(e->new_drops, 2);  // the shadow drop t0 and the low keep t1
  EXPECT_NE(e->body->find("key t0"), std::string::npos);
  EXPECT_NE(e->body->find("key t1"), std::string::npos);
  auto sum = parse(e->summary);
  EXPECT_TRUE(sum.Root()["emergency"].Bool());
  EXPECT_EQ(sum.Root()["mode"].Str(), "shadow");

  auto later = request(std::string(kLow) + "}", body, true, "20260101T000000-0000000000000003");
  auto r = pruner_->Transform(nullptr, later, later.body);
  ASSERT_TRUE(r && r->has_value());
  ASSERT_TRUE((*r)->body);
  // Although the mode is still shadow, the pass returns a body: once a marker has been sent,
  // taking it out again would change the prompt's earlier part. The result equals the emergency's
  // body byte for byte.
  EXPECT_EQ(*(*r)->body, *e->body);

  // Nothing left to drop, and the selector is down.
  fail_ = true;
  auto e2 = pruner_->EmergencyPrune(nullptr, later, {0.5});
  ASSERT_TRUE(e2);
  EXPECT_FALSE(e2->body);
  EXPECT_TRUE(e2->skipped.starts_with("nothing more could be dropped")) << e2->skipped;
}

// Each request goes through a normal pass and, in a conversation of its own, an emergency one:
// both step aside for the same reasons, but an emergency also for bodies the log does not keep;
// it decides at its own threshold, writes its drops whatever the mode and counts them.
TEST_F(PrunerTest, NormalAndEmergencyPassesDifferWhereTheirKindSays) {
  scores_ = {{"t0", 0.1}, {"t1", 0.4}};
  const std::string agent = testing::AgentBody(3, 4000);
  std::string many = R"({"model":"m","messages":[{"role":"user","content":[)";
  for (size_t i = 0; i <= ir::kMaxBlocks; ++i)
    many += i ? R"(,{"type":"text","text":"x"})" : R"({"type":"text","text":"x"})";
  many += "]}]}";
  const std::string no_messages = R"({"model":"m","messages":[]})";
  const std::string shadow = std::string(kLow) + "}";
  const std::string enforce = std::string(kLow) + R"(,"mode":"enforce"})";
  const std::string not_logged =
      "request bodies are not logged (log_bodies off or the storage bodies policy is none), so "
      "dropped content could not be recalled";
  // What a pass came back with.
  struct Seen {
    // Why no result came: an emergency's reason, a normal pass's error, or "no result".
    std::string skipped{};
    std::string marked{};    // the blocks the body marks as omitted
    int64_t new_drops = 0;   // an emergency's count of the blocks it newly dropped
    bool emergency = false;  // the summary says so
    std::string warning{};
    std::string threshold{};  // the detail's
    bool redacted = false;    // the detail keeps no goal
  };
  // A null body pointer stands for the text "{nope". The case that is both disabled and without
  // logged bodies fixes the order of the reasons: being disabled is reported first.
  struct Case {
    const char* name;
    bool emergency;
    std::string section;
    const std::string* body;
    bool log_bodies;
    const char* storage;  // the storage section; nullptr: none
    Seen want;
  } cases[] = {
      {"disabled", false, R"({"enabled":false})", &agent, true, nullptr, {.skipped = "no result"}},
      {"disabled",
       true,
       R"({"enabled":false})",
       &agent,
       true,
       nullptr,
       {.skipped = "pruning is disabled"}},
      {"disabled, bodies not logged",
       true,
       R"({"enabled":false})",
       &agent,
       false,
       nullptr,
       {.skipped = "pruning is disabled"}},
      {"not JSON", false, shadow, nullptr, true, nullptr, {.skipped = "no result"}},
      {"not JSON",
       true,
       shadow,
       nullptr,
       true,
       nullptr,
       {.skipped = "the request body could not be parsed"}},
      {"no messages", false, shadow, &no_messages, true, nullptr, {.skipped = "no result"}},
      {"no messages",
       true,
       shadow,
       &no_messages,
       true,
       nullptr,
       {.skipped = "the request has no messages to prune"}},
      {"past the x-ray's budget",
       false,
       shadow,
       &many,
       true,
       nullptr,
       {.skipped = "more than 100000 blocks: not pruned"}},
      {"past the x-ray's budget",
       true,
       shadow,
       &many,
       true,
       nullptr,
       {.skipped = "more than 100000 blocks: not pruned"}},
      {"shadow", false, shadow, &agent, true, nullptr, {.threshold = "0.25"}},
      {"shadow",
       true,
       shadow,
       &agent,
       true,
       nullptr,
       {.marked = "t0 t1", .new_drops = 2, .emergency = true, .threshold = "0.5"}},
      {"shadow, log_bodies off",
       false,
       shadow,
       &agent,
       false,
       nullptr,
       {.threshold = "0.25", .redacted = true}},
      {"shadow, log_bodies off", true, shadow, &agent, false, nullptr, {.skipped = not_logged}},
      {"shadow, storage keeps no bodies",
       false,
       shadow,
       &agent,
       true,
       R"({"bodies":"none"})",
       {.threshold = "0.25", .redacted = true}},
      {"shadow, storage keeps no bodies",
       true,
       shadow,
       &agent,
       true,
       R"({"bodies":"none"})",
       {.skipped = not_logged}},
      {"shadow, storage keeps failed calls' bodies",
       false,
       shadow,
       &agent,
       true,
       R"({"bodies":"errors_only"})",
       {.threshold = "0.25"}},
      {"shadow, storage keeps failed calls' bodies",
       true,
       shadow,
       &agent,
       true,
       R"({"bodies":"errors_only"})",
       {.marked = "t0 t1", .new_drops = 2, .emergency = true, .threshold = "0.5"}},
      {"enforce", false, enforce, &agent, true, nullptr, {.marked = "t0", .threshold = "0.25"}},
      {"enforce",
       true,
       enforce,
       &agent,
       true,
       nullptr,
       {.marked = "t0 t1", .new_drops = 2, .emergency = true, .threshold = "0.5"}},
      {"enforce, log_bodies off",
       false,
       enforce,
       &agent,
       false,
       nullptr,
       {.warning = std::string(kEnforceWithoutBodies), .threshold = "0.25", .redacted = true}},
      {"enforce, log_bodies off", true, enforce, &agent, false, nullptr, {.skipped = not_logged}},
  };
  // Numbers the requests and the conversations, so that no case finds drops stored by an earlier
  // one. This is why both emergencies over logged agent bodies count two new drops.
  int n = 0;
  // The caller takes each report later; an emergency's comes whole all the same.
  auto pruner = newPruner(tmp_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.emergency ? " (emergency)" : " (normal)"));
    auto req = request(c.section, c.body ? *c.body : "{nope", c.log_bodies,
                       fmt::format("20260101T000000-{:016}", ++n));
    req.conversation_id = fmt::format("conv-{}", n);
    req.detail_may_wait = true;
    if (c.storage) {
      // The request's configuration is shared and const, so it is copied, changed and put back as
      // a new one.
      config::Config cfg = *req.config;
      cfg.sections["storage"] = std::make_shared<const std::string>(c.storage);
      req.config = std::make_shared<const config::Config>(std::move(cfg));
      // The policy was worked out in request() before the storage section existed and has to
      // follow the change. With "none" the emergency must refuse although log_bodies is on;
      // "errors_only" still counts as keeping bodies.
      req.bodies = store::EffectiveBodies(*req.config);
    }
    Seen got;
    std::string summary, detail;
    std::optional<std::string> body;
    if (c.emergency) {
      auto e = pruner->EmergencyPrune(nullptr, req, {0.5});
      ASSERT_TRUE(e) << e.error().message;
      got.skipped = e->skipped;
      got.new_drops = e->new_drops;
      summary = e->summary;
      // Read straight from detail, although the request allows the report to wait: an emergency
      // does not defer it.
      detail = e->detail;
      body = e->body;
    } else {
      auto r = pruner->Transform(nullptr, req, req.body);
      if (!r) {
        got.skipped = r.error().message;
      } else if (!r->has_value()) {
        got.skipped = "no result";
      } else {
        summary = (*r)->summary;
        EXPECT_EQ((*r)->detail, "");
        ASSERT_TRUE((*r)->later_detail);
        detail = (*r)->later_detail->Take();
        body = (*r)->body;
      }
    }
    if (body) {
      for (const char* key : {"t0", "t1", "t2"}) {
        // The space after the key is part of the search, so t1 would not match a marker for t10.
        if (body->find(fmt::format("tokens omitted \u00b7 key {} ", key)) == std::string::npos) {
          continue;
        }
        // Joins the keys found with single spaces in the order t0, t1, t2, giving for instance "t0
        // t1", the form used in the table.
        got.marked += got.marked.empty() ? key : fmt::format(" {}", key);
      }
    }
    if (!summary.empty()) {
      auto sum = parse(summary);
      got.emergency = sum.Root()["emergency"].Bool();
      got.warning = sum.Root()["warning"].Str();
      // Holds in both kinds and all modes: applied is true exactly when a rewritten body came
      // back.
      EXPECT_EQ(sum.Root()["applied"].Bool(), body.has_value());
      auto d = parse(detail);
      got.threshold = d.Root()["threshold"].NumberText();
      // An empty goal is the sign that prompt text was left out of the report.
      got.redacted = d.Root()["goal"].Str().empty();
    }
    EXPECT_EQ(got.skipped, c.want.skipped);
    EXPECT_EQ(got.marked, c.want.marked);
    EXPECT_EQ(got.new_drops, c.want.new_drops);
    EXPECT_EQ(got.emergency, c.want.emergency);
    EXPECT_EQ(got.warning, c.want.warning);
    EXPECT_EQ(got.threshold, c.want.threshold);
    EXPECT_EQ(got.redacted, c.want.redacted);
  }
}

// A pass keeps to the body policy the call's settings handed on with the request, not to
// another reading of the configuration; a request without one keeps nothing. Where nothing is
// kept, the report shows nothing of the prompt's text: no goal, recent activity, preview or a
// tool call's input in a description, though the selector was told them.
TEST_F(PrunerTest, PassesReadTheCallsBodyPolicy) {
  // Under a policy that keeps bodies, the normal pass drops t0, and the emergency at 0.5 can drop
  // t1 as well.
  scores_ = {{"t0", 0.1}, {"t1", 0.4}};
  struct Case {
    const char* name;
    std::optional<std::string> bodies;  // nullopt: left unset
    bool kept;
  } cases[] = {
      {"full", "full", true},
      {"errors_only", "errors_only", true},
      {"none, though the configuration logs bodies", "none", false},
      {"unset", std::nullopt, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = request(std::string(kLow) + "}", testing::AgentBody(3, 4000), true,
                       fmt::format("20260101T000000-{:016}", ++n));
    // Confirms the starting point, a configuration that logs bodies in full. The next line changes
    // just the request's own policy, so the two disagree in the "none" and unset cases and the
    // pass has to follow the request.
    ASSERT_EQ(req.bodies, "full");
    // The unset case takes the value of a freshly made Request, so the test follows that default
    // instead of spelling it out.
    req.bodies = c.bodies ? *c.bodies : pipeline::Request().bodies;
    req.conversation_id = fmt::format("policy-{}", n);
    auto r = pruner_->Transform(nullptr, req, req.body);
    ASSERT_TRUE(r && r->has_value());
    const std::string& detail = (*r)->detail;
    EXPECT_EQ(parse(detail).Root()["goal"].Str().empty(), !c.kept);
    // Pieces of the prompt from different places: each must be found in the report when bodies are
    // kept and be absent when they are not.
    for (const char* text : {"Fix the login bug", "/src/f0.go", "Reading file 0",
                             "line 1 of output", "You are an agent", "Reads a file"}) {
      EXPECT_EQ(detail.find(text) != std::string::npos, c.kept) << text;
    }
    // The selector needs the goal to judge blocks, so it is sent under every policy; the policy
    // governs what is written to the report.
    EXPECT_NE(last_state_["goal"].find("Fix the login bug"), std::string::npos);
    std::string what;
    const json::Document report = parse(detail);  // the loop's range points into it
    for (json::Value b : report.Root()["blocks"].Items()) {
      if (b["key"].Str() == "t0") what = b["what"].Str();
    }
    // The tool's name stays in the description and its argument goes: a path is part of the
    // prompt, while "Read" by itself still tells a reader what kind of block it was.
    EXPECT_EQ(what, c.kept ? "tool_result of Read /src/f0.go" : "tool_result of Read");
    // A conversation of its own, so the emergency starts without the drops that the normal pass
    // has just stored.
    req.conversation_id += "-emergency";
    auto e = pruner_->EmergencyPrune(nullptr, req, {0.5});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->body.has_value(), c.kept) << e->skipped;
  }
}

// A failed selector is no error of the pass: a result comes back without a body, so the prompt
// goes out unchanged, and the summary carries the message. The emergency likewise succeeds and
// puts the same message into its reason.
TEST_F(PrunerTest, SelectorFailureNeverFailsTheCall) {
  fail_ = true;
  auto req = request(std::string(kLow) + R"(,"mode":"enforce"})", testing::AgentBody(3, 4000));
  auto r = pruner_->Transform(nullptr, req, req.body);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_FALSE((*r)->body);
  EXPECT_EQ(parse((*r)->summary).Root()["selector_error"].Str(), "selector 503: down");
  auto e = pruner_->EmergencyPrune(nullptr, req, {0.5});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->skipped,
            "nothing more could be dropped (the economy model failed: selector 503: down)");
}

// A real selector client against a loopback backend that answers garbage, an error status, or
// too late: the call still succeeds, everything is kept and the summary says why.
TEST_F(PrunerTest, BrokenSelectorsFailOpen) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    int delay_ms;
    // Empty for the slow case, where any message will do as long as there is one; the wording of a
    // timeout is not fixed here.
    std::string want_prefix;
  } cases[] = {
      {"garbage", 200, "not json", 0, "selector response: "},
      {"wrong types", 200, R"({"answers":{"t0":{"noul":"high"}}})", 0, "selector response: "},
      {"error status", 500, "boom", 0, "selector 500: boom"},
      {"too slow", 200, R"({"answers":{}})", 1500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Port 0 lets the system pick a free one; the address is read back below for the selector's
    // base URL. The handler captures the case by reference, which is fine because the server is
    // closed within the same loop step.
    auto server =
        http::Server::Listen("127.0.0.1:0", [&c](http::ResponseWriter& w, http::Request& r) {
          (void)r.ReadBody(-1);
          // The slow case waits 1500 ms against a selector timeout of 200 ms, so the client gives
          // up well before an answer is written.
          if (c.delay_ms) r.ctx->WaitFor(std::chrono::milliseconds(c.delay_ms));
          w.WriteHeader(c.status);
          (void)w.Write(c.body);
        });
    ASSERT_TRUE(server);
    (*server)->Start();
    Options o;
    o.dir = tmp_.path();
    // No ask function is set, so this pruner goes through the real client and takes the address
    // from the request's configuration.
    auto real = Pruner::New(*config_, *log_, o);
    auto req = request(std::string(kLow) + R"(,"mode":"enforce","selector_timeout_ms":200})",
                       testing::AgentBody(3, 4000), true,
                       "20260101T000000-00000000000000" + std::to_string(10 + c.status));
    // The request id is built from the status, which three cases share, so the conversation id is
    // what keeps one case's stored state from the next.
    req.conversation_id = "conv-" + c.name;
    config::Config cfg = *req.config;
    cfg.selector.base_url = "http://" + (*server)->Addr();
    req.config = std::make_shared<const config::Config>(std::move(cfg));
    auto r = real->Transform(nullptr, req, req.body);
    (*server)->Close();
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(r->has_value());
    EXPECT_FALSE((*r)->body);
    auto sum = parse((*r)->summary);
    std::string err(sum.Root()["selector_error"].Str());
    EXPECT_FALSE(err.empty());
    EXPECT_TRUE(err.starts_with(c.want_prefix)) << err;
    EXPECT_EQ(sum.Root()["dropped"].NumberText(), "0");
    // The epoch counts as run although the selector gave nothing usable, and it ends with no
    // drops.
    EXPECT_TRUE(sum.Root()["epoch_ran"].Bool());
  }
}

// Both requests set a floor far above their size, so no drops are made and the figures come from
// pricing the prompt as it stands.
TEST_F(PrunerTest, CostEstimates) {
  // An OpenAI chat request whose first message is the system message: each item counted once.
  auto chat = request(R"({"floor_tokens":100000000})",
                      R"({"model":"gpt-4o","messages":[{"role":"system","content":"rules rules"},)"
                      R"({"role":"user","content":"question here"}]})");
  chat.protocol = "openai-chat";
  chat.client_kind = "sdk";
  auto r = pruner_->Transform(nullptr, chat, chat.body);
  ASSERT_TRUE(r && r->has_value());
  auto d = parse((*r)->detail);
  const double tokens = static_cast<double>(*d.Root()["est_tokens_before"].AsInt64());
  pricing::Match m = pricing::ForProtocol(pricing::Builtin(), "gpt-4o", "openai-chat");
  // Prices are per million tokens, hence the division. Counting the system message both as system
  // text and as a message would raise the cost above what the estimate gives.
  EXPECT_DOUBLE_EQ(*d.Root()["cost"]["before"].AsDouble(), tokens * m.price.input / 1e6);
  EXPECT_TRUE(d.Root()["cost"]["automatic_cache"].Bool());
  EXPECT_FALSE(d.Root()["cost"]["cached"].Bool());
  // The section names no profile: this sdk client gets "chat", while the fixture's default agent
  // client gets "agent".
  EXPECT_EQ(d.Root()["profile"].Str(), "chat");

  // A cached Anthropic prompt without drop changes: all but the last message at the read price.
  auto cached =
      request(R"({"floor_tokens":100000000})",
              R"({"model":"claude-sonnet-4-5","cache_control":{"type":"ephemeral"},)"
              R"("messages":[{"role":"user","content":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},)"
              R"({"role":"assistant","content":"bbbbbbbb"},{"role":"user","content":"cccc"}]})");
  auto rc = pruner_->Transform(nullptr, cached, cached.body);
  ASSERT_TRUE(rc && rc->has_value());
  auto dc = parse((*rc)->detail);
  EXPECT_TRUE(dc.Root()["cost"]["cached"].Bool());
  EXPECT_EQ(dc.Root()["cost"]["invalid_from_tokens"].NumberText(), "-1");
  EXPECT_FALSE(dc.Root()["cache_invalidating"].Bool());
  pricing::Match cm =
      pricing::ForProtocol(pricing::Builtin(), "claude-sonnet-4-5", "anthropic-messages");
  // At four letters a token the messages count 10, 2 and 1. The last one is new to the cache and
  // is charged at the write price, the 12 tokens before it at the read price.
  EXPECT_DOUBLE_EQ(*dc.Root()["cost"]["after"].AsDouble(),
                   (1 * cm.price.cache_write + (10 + 2) * cm.price.cache_read) / 1e6);
  EXPECT_EQ(dc.Root()["cost"]["priced_as"].Str(), cm.key);
}

// Unlike a selector failure, unreadable state is an error of the pass. Starting afresh instead
// would lose the stored drops, and the markers already sent would disappear from the prompt.
TEST_F(PrunerTest, DamagedStateFailsThePass) {
  // No pass has run in this home, so the state directory is made here before the file can be
  // written.
  ASSERT_TRUE(fs::MkdirAll(pruner_->states().dir()));
  ASSERT_TRUE(fs::WriteFile(pruner_->states().Path("k1:cc-session"), "{bad"));
  auto req = request(std::string(kLow) + "}", testing::AgentBody(3, 4000));
  auto r = pruner_->Transform(nullptr, req, req.body);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("prune state: ")) << r.error().message;
}

// A pass that can change nothing stored goes without the conversation's lock, memo and state.
// Each case runs its calls through a pruner that may take that way and one that never does, in
// homes of their own: every result, the selector calls, the files under prune/ and the feedback
// drawn from the logged reports must be the same, byte for byte.
TEST_F(PrunerTest, QuickPassesLeaveWhatFullPassesLeave) {
  // Small enough to stay under the default floor and without any tool result, so once the
  // conversation is known there is nothing for a pass to decide or store.
  const std::string tiny =
      R"({"model":"claude-mock-1","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";
  const std::string agent = testing::AgentBody(3, 4000);
  // Less content than the agent body under the same conversation id, used to make a conversation
  // shrink between two calls.
  const std::string shrunk = testing::AgentBody(1, 400);
  const std::string chat = fmt::format(
      R"({{"model":"gpt-4o","messages":[{{"role":"system","content":"rules <b> & more"}},)"
      R"({{"role":"user","content":"question"}},)"
      R"({{"role":"assistant","content":null,"tool_calls":[{{"id":"c1","type":"function",)"
      R"("function":{{"name":"Read","arguments":"{{\"path\":\"/a\"}}"}}}}]}},)"
      R"({{"role":"tool","tool_call_id":"c1","content":"{}"}},)"
      R"({{"role":"user","content":"go on"}}]}})",
      std::string(4000, 'r'));
  // Below the default floor, with candidates that wait for an epoch.
  const std::string below = R"({"keep_last_n_turns":1,"min_block_tokens":50})";
  const std::string below_enforce =
      R"({"mode":"enforce","keep_last_n_turns":1,"min_block_tokens":50})";
  const std::string epoch = std::string(kLow) + "}";
  // A floor out of reach with enforce on: no new epoch can come due, but drops stored by an
  // earlier call still have to be written.
  const std::string high_enforce =
      R"({"mode":"enforce","floor_tokens":100000000,"keep_last_n_turns":1,"min_block_tokens":50})";
  // Builds a recall of one tool result. The key and the tool_use_id are the same here because the
  // agent body's blocks go by their tool ids, such as t0.
  auto recall = [](std::string conv, std::string tool_use_id) {
    pipeline::RecallEvent e;
    e.conversation_id = std::move(conv);
    e.req = "20260101T000000-0000000000000001";
    e.key = tool_use_id;
    e.tool_use_id = tool_use_id;
    e.tool = "Read";
    e.kind = "tool_result";
    e.tokens = 1000;
    return e;
  };
  struct Call {
    std::string section;
    std::string body;
    bool emergency = false;
  };
  // The calls of a case run in order in one conversation. Once something is stored, the later
  // passes must take the lock: with a recalled candidate, the second call stores a keep and the
  // third therefore counts as full, which gives 0. Three tiny calls give 2, since just the first
  // is full; with an emergency in the middle the count is 1.
  struct Case {
    const char* name;
    std::vector<Call> calls;
    uint64_t quick;  // passes that go without the lock (a conversation's first never does)
    std::string protocol = "anthropic-messages";
    std::string client_kind = "agent";
    std::string bodies = "full";
    std::vector<pipeline::RecallEvent> recalls = {};
    std::map<std::string, double> scores = {};
  } cases[] = {
      {.name = "a one-token call", .calls = {{"", tiny}, {"", tiny}, {"", tiny}}, .quick = 2},
      {.name = "an agent below the floor", .calls = {{below, agent}, {below, agent}}, .quick = 1},
      {.name = "enforce below the floor",
       .calls = {{below_enforce, agent}, {below_enforce, agent}},
       .quick = 1},
      {.name = "enforce without logged bodies",
       .calls = {{below_enforce, agent}, {below_enforce, agent}},
       .quick = 1,
       .bodies = "none"},
      {.name = "bodies policy none",
       .calls = {{below, agent}, {below, agent}},
       .quick = 1,
       .bodies = "none"},
      {.name = "OpenAI chat",
       .calls = {{below, chat}, {below, chat}},
       .quick = 1,
       .protocol = "openai-chat",
       .client_kind = "sdk"},
      {.name = "OpenAI chat, enforce",
       .calls = {{below_enforce, chat}, {below_enforce, chat}},
       .quick = 1,
       .protocol = "openai-chat",
       .client_kind = "sdk"},
      {.name = "recalls of another conversation",
       .calls = {{below, agent}, {below, agent}},
       .quick = 1,
       .recalls = {recall("k1:other", "t0")}},
      {.name = "a recalled block of a recent turn",
       .calls = {{"", agent}, {"", agent}},
       .quick = 1,
       .recalls = {recall("k1:cc-session", "t0")}},
      {.name = "a recalled candidate stores its keep",
       .calls = {{"", agent}, {below, agent}, {below, agent}},
       .quick = 0,
       .recalls = {recall("k1:cc-session", "t0")}},
      {.name = "an epoch due with nothing stored",
       .calls = {{below, agent}, {epoch, agent}, {below, agent}},
       .quick = 0,
       .scores = {{"t0", 0.1}}},
      {.name = "sticky drops below the floor",
       .calls = {{epoch, agent}, {high_enforce, agent}, {high_enforce, agent}},
       .quick = 0,
       .scores = {{"t0", 0.1}}},
      {.name = "a shrunk conversation lowers its last epoch",
       .calls = {{epoch, agent}, {epoch, shrunk}, {epoch, shrunk}},
       .quick = 0},
      {.name = "an emergency ignores the gate",
       .calls = {{below, agent}, {below, agent, true}, {below, agent}},
       .quick = 0,
       .scores = {{"t0", 0.1}}},
      {.name = "an emergency of a one-token call",
       .calls = {{"", tiny}, {"", tiny, true}, {"", tiny}},
       .quick = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced as a whole, so scores from the previous case do not linger and unnamed blocks fall
    // back to 0.9.
    scores_ = c.scores;
    auto recalls = std::make_shared<FakeRecalls>();
    recalls->events = c.recalls;
    // One side may skip the lock and the other may not; they differ in nothing else. Separate
    // homes and logs keep the state saved by one from reaching the other.
    struct Side {
      testing::TempDir home;
      std::unique_ptr<store::Store> log;
      std::shared_ptr<Pruner> pruner;
      std::vector<std::string> results;
    } quick, full;
    for (Side* side : {&quick, &full}) {
      side->log = std::move(*store::Store::Open(fs::Join(side->home.path(), "log")));
      side->pruner = newPruner(side->home.path(), side == &full, side->log.get());
      side->pruner->SetRecalls(recalls);
    }
    int n = 0;
    for (const Call& call : c.calls) {
      SCOPED_TRACE(++n);
      // One request object serves both sides, since the id and conversation appear in what is
      // stored and compared.
      auto req = request(call.section, call.body, true, fmt::format("20260101T000000-{:016}", n));
      req.protocol = c.protocol;
      req.client_kind = c.client_kind;
      req.bodies = c.bodies;
      for (Side* side : {&quick, &full}) {
        // The counter is shared by both pruners, so the calls of this one pass are the difference
        // from here.
        const int asked = calls_;
        std::string out, summary, detail;
        if (call.emergency) {
          auto e = side->pruner->EmergencyPrune(nullptr, req, {0.5});
          ASSERT_TRUE(e) << e.error().message;
          // A missing body is written as a dash, so that it differs from an empty one in the
          // comparison.
          out = fmt::format("skipped {} new {} keep {} body {}", e->skipped, e->new_drops,
                            e->keep_body, e->body.value_or("-"));
          summary = e->summary;
          detail = e->detail;
        } else {
          auto r = side->pruner->Transform(nullptr, req, req.body);
          ASSERT_TRUE(r) << r.error().message;
          ASSERT_TRUE(r->has_value());
          out = fmt::format("keep {} body {}", (*r)->keep_body, (*r)->body.value_or("-"));
          summary = (*r)->summary;
          detail = (*r)->detail;
        }
        // Everything a caller can observe goes into one string, and a mismatch in any part fails
        // the same comparison.
        side->results.push_back(
            fmt::format("{}\nasked {}\n{}\n{}", out, calls_ - asked, summary, detail));
        // The feedback compared at the end is drawn from logged reports, so each result is saved
        // as a logged call would be. An emergency's report goes under a stage name of its own.
        store::Detail logged;
        logged.record.id = req.id;
        logged.record.time = clock_.Now();
        logged.record.conversation_id = req.conversation_id;
        logged.record.stages[call.emergency ? "prune_emergency" : "prune"] = summary;
        logged.stage_details[call.emergency ? "prune_emergency" : "prune"] = detail;
        ASSERT_TRUE(side->log->Save(logged));
      }
      EXPECT_EQ(quick.results.back(), full.results.back());
      // Moved on after both sides have run, so they log the same time for a call, while successive
      // calls get different ones.
      clock_.Advance(std::chrono::seconds(1));
    }
    // Guards against a test that passes for nothing: if the quick side took the full way each
    // time, the comparisons above would hold without proving anything.
    EXPECT_EQ(quick.pruner->QuickPasses(), c.quick);
    EXPECT_EQ(full.pruner->QuickPasses(), 0u);
    // Compares file names as well as bytes, so a state file left behind by just one side is
    // caught.
    EXPECT_EQ(filesUnder(fs::Join(quick.home.path(), "prune")),
              filesUnder(fs::Join(full.home.path(), "prune")));
    // Renders the feedback as JSON text, so that two lists compare as strings and a mismatch
    // prints readably. A failed read is reported and then treated as an empty list.
    auto feedback = [](Pruner& p) {
      std::string out;
      json::Writer w(&out);
      w.BeginArray();
      auto all = p.AllFeedback();
      EXPECT_TRUE(all);
      for (const Feedback& f : all.value_or(std::vector<Feedback>{})) WriteFeedback(w, f);
      w.EndArray();
      return out;
    };
    EXPECT_EQ(feedback(*quick.pruner), feedback(*full.pruner));
    EXPECT_EQ(quick.pruner->states().LockedConversations(), 0u);
  }
}

}  // namespace
}  // namespace zuvo::prune
