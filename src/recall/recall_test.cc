/*
 * Drives the recall server as its callers do, both by direct calls to Recall and through its HTTP
 * routes. The fixture tests save request bodies to a log, ask for a block by key and request id,
 * then check the answer text, the event left behind and the error code. Config, store and clock
 * are shared with the server, so a test can change settings, purge a request or move the expiry
 * cutoff between two calls and see the next call react.
 */
#include "recall/recall.h"

#include <gtest/gtest.h>

#include "base/http/http_testing.h"
#include "base/log.h"
#include "config/config.h"
#include "pipeline/conversation.h"
#include "recall/testing.h"

namespace zuvo::recall {
namespace {

using testing::kReq1;
using testing::kReq2;

class RecallTest : public testing::LogFixture {
 protected:
  // The config is loaded before the server is built because the server works on this same object.
  // Routes are registered on the fixture's own mux, so HTTP tests and direct calls reach one
  // server and one event log.
  RecallTest() {
    auto cfg = config::Load(home_);
    EXPECT_TRUE(cfg) << cfg.error().message;
    cfg_ = std::move(*cfg);
    rs_ = Server::New(*cfg_, *st_, Options{.dir = home_, .clock = &clock_});
    rs_->Register(mux_);
  }
  struct Answer {
    int code;
    std::string text;
    int status() const { return code; }
    const std::string& body() const { return text; }
  };
  // Runs the request through the mux in process, with no socket. The status and body are copied
  // into the Answer, since the recording writer ends with this call.
  Answer call(std::string_view method, std::string_view target, std::string body = "") {
    http::RecordingWriter w;
    auto r = http::MakeRequest(method, target, std::move(body));
    mux_.ServeHTTP(w, r);
    return Answer{w.status(), w.body()};
  }
  // Saves a call and its result under one id: the tool_use is m0.b0 and the tool_result is m1.b0,
  // both toolu_9. The content is spliced into a JSON string unescaped, so it must hold no quotes,
  // backslashes or control characters.
  void tool(std::string content, std::string_view id = kReq1, std::string_view key_id = "") {
    save(id,
         R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"toolu_9",)"
         R"("name":"Read","input":{}}]},)"
         R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_9","content":")" +
             content + R"("}]}]})",
         "anthropic-messages", key_id);
  }

  // Members are destroyed in reverse order, so the mux and the fixture's hold on the server go
  // before the config they were built with.
  std::unique_ptr<config::Store> cfg_;
  std::shared_ptr<Server> rs_;
  http::Mux mux_;
};

TEST_F(RecallTest, NormalizeArguments) {
  const std::string marker = pipeline::Marker(5, "toolu_1", kReq1);
  struct Case {
    std::string name, key, req, marker, want_key, want_req;
    bool ok;
  } cases[] = {
      {"marker wins", "k", "r", "see " + marker, "toolu_1", std::string(kReq1), true},
      {"a key holding a marker", marker, "", "", "toolu_1", std::string(kReq1), true},
      {"quotes and brackets trimmed", " `toolu_2` ", "[\"20260101T000000-0000000000000002\"]", "",
       "toolu_2", std::string(kReq2), true},
      {"key missing", "", "r", "", "", "", false},
      {"only quotes", "''", "r", "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker, whether in its own argument or pasted as the key, supplies both values and
    // overrides what was typed: "k" and "r" become toolu_1 and kReq1.
    auto n = internal::Normalize(c.key, c.req, c.marker);
    ASSERT_EQ(n.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(n->first, c.want_key);
    EXPECT_EQ(n->second, c.want_req);
  }
}

TEST_F(RecallTest, RecallsWithHeaderAndRecordsEvents) {
  tool("file body");
  Outcome o = rs_->Recall("toolu_9", std::string(kReq1), "", "cli 1.0", "");
  ASSERT_FALSE(o.failed) << o.text;
  // The header carries the key asked for, the request, the block key, the tool id and the tool
  // name. The \xC2\xB7 bytes are a middle dot in UTF-8, and "file body" is 9 bytes.
  EXPECT_EQ(o.text, "[zuvo recall \xC2\xB7 key toolu_9 \xC2\xB7 req " + std::string(kReq1) +
                        " \xC2\xB7 m1.b0 \xC2\xB7 toolu_9 \xC2\xB7 Read \xC2\xB7 9 bytes, ~3 "
                        "tokens]\nfile body");
  EXPECT_EQ(o.event.tokens, 3);
  EXPECT_EQ(o.event.bytes, 9);
  EXPECT_EQ(o.event.client, "cli 1.0");
  auto recalls = rs_->Recalls();
  ASSERT_EQ(recalls.size(), 1u);
  EXPECT_EQ(recalls[0].block_key, "m1.b0");
  EXPECT_EQ(recalls[0].conversation_id, "conv-1");

  // A text block names its block key alone.
  save(kReq2, R"({"messages":[{"role":"user","content":"hello"}]})");
  EXPECT_EQ(rs_->Recall("m0.b0", std::string(kReq2), "", "", "").text,
            "[zuvo recall \xC2\xB7 key m0.b0 \xC2\xB7 req " + std::string(kReq2) +
                " \xC2\xB7 m0.b0 \xC2\xB7 5 bytes, ~2 tokens]\nhello");

  // A limit that is not a number does not fail the request.
  auto ev = call("GET", "/api/recall/events?limit=x");
  EXPECT_EQ(ev.status(), 200);
  EXPECT_NE(ev.body().find(R"("client":"cli 1.0")"), std::string::npos);
  auto stats = call("GET", "/api/recall/stats");
  EXPECT_NE(stats.body().find(R"("total":2,"ok":2)"), std::string::npos) << stats.body();
  EXPECT_EQ(rs_->StorageConversations().size(), 1u);
  // The cutoff lies just past the fixed clock, so both events recorded above count as old and are
  // expired.
  EXPECT_EQ(rs_->ExpireConversations({"conv-1"}, clock_.Now().Add(1)).first, 2);
}

TEST_F(RecallTest, DisabledAndBadArgsAreRecorded) {
  // The section changes after the server was built, so this also shows that settings are read per
  // call.
  ASSERT_TRUE(cfg_->SetSection("recall", R"({"enabled":false})"));
  // Bad arguments are reported even while recall is off, so that check comes before the enabled
  // check.
  Outcome bad = rs_->Recall("", "", "", "", "");
  EXPECT_TRUE(bad.failed);
  EXPECT_EQ(bad.event.error, "bad_args");
  Outcome off = rs_->Recall("k", std::string(kReq1), "", "", "");
  EXPECT_EQ(off.event.error, "disabled");
  // Both failures are kept as events, but neither counts as a recall.
  EXPECT_EQ(rs_->events()->Recent(0).size(), 2u);
  EXPECT_EQ(rs_->Recalls().size(), 0u);
}

TEST_F(RecallTest, TruncatesOnACharacterBoundary) {
  ASSERT_TRUE(cfg_->SetSection("recall", R"({"max_bytes":1000})"));
  // 999 ASCII bytes, then a two-byte character at bytes 1000 and 1001, then the rest.
  std::string content = std::string(999, 'a') + "\xC3\xA9" + std::string(199, 'b');
  ASSERT_EQ(content.size(), 1200u);
  tool(content);
  Outcome o = rs_->Recall("toolu_9", std::string(kReq1), "", "", "");
  ASSERT_FALSE(o.failed) << o.text;
  // A cut at 1000 would keep only the first byte of the two-byte character, so the text ends one
  // byte earlier, at 999.
  EXPECT_EQ(o.event.bytes, 999);
  EXPECT_TRUE(o.event.truncated);
  EXPECT_NE(o.text.find("showing the first 999 of 1200 bytes"), std::string::npos);
  EXPECT_NE(o.text.find(std::string(999, 'a') + "\n[zuvo recall: truncated"), std::string::npos);
}

TEST_F(RecallTest, GatewayKeysSeparateCallers) {
  tool("b's content", kReq1, "key-b");
  // The caller is told the request is unknown, not that it belongs to another key, so the answer
  // does not reveal that it exists.
  EXPECT_EQ(rs_->Recall("toolu_9", std::string(kReq1), "", "", "key-a").event.error,
            "unknown_request");
  EXPECT_FALSE(rs_->Recall("toolu_9", std::string(kReq1), "", "", "key-b").failed);
  // Now cached: the cache answers the same way.
  Outcome a = rs_->Recall("toolu_9", std::string(kReq1), "", "", "key-a");
  EXPECT_EQ(a.event.error, "unknown_request");
  EXPECT_EQ(a.text, UnknownRequest(kReq1).message);
  // An empty caller key turns the ownership check off.
  EXPECT_FALSE(rs_->Recall("toolu_9", std::string(kReq1), "", "", "").failed);
}

TEST_F(RecallTest, PurgedAfterCachingIsExpiredAlongTheChain) {
  save(kReq1, R"({"messages":[{"role":"user","content":"orig"}]})");
  // The marker is the whole content of this message, so the lookup moves on to kReq1 and returns
  // "orig".
  save(kReq2, R"({"messages":[{"role":"user","content":")" + pipeline::Marker(1, "m0.b0", kReq1) +
                  R"("}]})");
  Outcome first = rs_->Recall("m0.b0", std::string(kReq2), "", "", "");
  ASSERT_FALSE(first.failed) << first.text;
  EXPECT_NE(first.text.find("req " + std::string(kReq1)), std::string::npos);
  purge(kReq1);  // the request the marker led to
  // kReq2 is still in the log and its answer was cached, yet the recall fails: a cached answer
  // holds only while each request along its chain does.
  Outcome again = rs_->Recall("m0.b0", std::string(kReq2), "", "", "");
  EXPECT_EQ(again.event.error, "expired");
}

TEST_F(RecallTest, CacheEvictsTheLeastRecentlyUsed) {
  std::string body = R"({"messages":[)";
  // The bound is inclusive, so the body has kCacheCap + 1 messages, one more than the cache can
  // hold.
  for (size_t i = 0; i <= kCacheCap; ++i) {
    if (i) body += ",";
    body += R"({"role":"user","content":"c)" + std::to_string(i) + R"("})";
  }
  save(kReq1, body + "]}");
  for (size_t i = 0; i < kCacheCap; ++i) {
    ASSERT_FALSE(rs_->Recall(fmt::format("m{}.b0", i), std::string(kReq1), "", "", "").failed);
  }
  // This read makes m0.b0 the most recent entry and leaves m1.b0 the oldest, so the next new block
  // pushes out m1.b0.
  ASSERT_FALSE(rs_->Recall("m0.b0", std::string(kReq1), "", "", "").failed);  // read again
  ASSERT_FALSE(
      rs_->Recall(fmt::format("m{}.b0", kCacheCap), std::string(kReq1), "", "", "").failed);
  // Without the record, only cached blocks still answer.
  (void)fs::Remove(st_->RecordPath(kReq1));
  EXPECT_FALSE(rs_->Recall("m0.b0", std::string(kReq1), "", "", "").failed);
  // Evicted, so the lookup goes back to the store, where the record file is gone. Deleting the
  // file leaves no purge notice, hence unknown_request and not expired.
  EXPECT_EQ(rs_->Recall("m1.b0", std::string(kReq1), "", "", "").event.error, "unknown_request");
  EXPECT_FALSE(rs_->Recall("m2.b0", std::string(kReq1), "", "", "").failed);
}

TEST_F(RecallTest, SettingsRoutes) {
  EXPECT_EQ(call("GET", "/api/recall/settings").body(),
            R"({"enabled":true,"max_bytes":100000,"mcp_path":"/mcp","tool":"zuvo_recall"})"
            "\n");
  auto low = call("PUT", "/api/recall/settings", R"({"max_bytes":999})");
  EXPECT_EQ(low.status(), 400);
  EXPECT_EQ(low.body(), R"({"error":"max_bytes must be at least 1000"})"
                        "\n");
  // A rejected update writes nothing, so the section is still unset.
  EXPECT_FALSE(cfg_->Get().Section("recall"));
  auto same = call("PUT", "/api/recall/settings", "{}");
  EXPECT_EQ(same.status(), 200);
  // An empty object is a valid update and stores the defaults. The path and tool name appear in
  // answers but are not stored.
  EXPECT_EQ(std::string_view(*cfg_->Get().Section("recall")),
            R"({"enabled":true,"max_bytes":100000})");
  // The unknown member is dropped, and the answer keeps its own member order.
  auto set = call("PUT", "/api/recall/settings", R"({"enabled":false,"extra":1,"max_bytes":5000})");
  EXPECT_EQ(set.body(),
            R"({"enabled":false,"max_bytes":5000,"mcp_path":"/mcp","tool":"zuvo_recall"})"
            "\n");
  EXPECT_EQ(call("PUT", "/api/recall/settings", R"({"max_bytes":"x"})").status(), 400);
  EXPECT_EQ(call("PUT", "/api/recall/settings", "").body(), R"({"error":"EOF"})"
                                                            "\n");
  EXPECT_EQ(call("PUT", "/api/recall/settings", std::string(70000, ' ')).status(), 400);
}

TEST(RecallServerTest, RunsWithoutAnEventLog) {
  auto home = *fs::MkdirTemp("", "zuvo-recall-noevents-");
  // With a plain file at this path the event log cannot be opened, which is the failure under
  // test.
  ASSERT_TRUE(fs::WriteFile(fs::Join(home, "recall"), "a file where the folder should be"));
  auto cfg = config::Load(home);
  auto st = store::Store::Open(fs::Join(home, "log"));
  // The capture must exist before the server is built, because the warning is logged during
  // construction.
  log::Capture capture;
  auto rs = Server::New(**cfg, **st, Options{.dir = home});
  EXPECT_NE(capture.Text().find("recall: events disabled: "), std::string::npos);
  EXPECT_EQ(rs->events(), nullptr);
  EXPECT_TRUE(rs->Recall("", "", "", "", "").failed);
  // With no event log these calls give empty results and must not touch the null pointer.
  EXPECT_TRUE(rs->Recalls().empty());
  EXPECT_EQ(rs->ExpireConversations({"x"}, Time()).first, 0);
  (void)fs::RemoveAll(home);
}

}  // namespace
}  // namespace zuvo::recall
