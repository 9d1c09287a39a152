/*
 * Runs the event log against real files in a scratch directory, checking the encoded lines, the
 * window in memory, the statistics and expiry. Each test has its own directory and opens the log
 * in a subdirectory of it. Events come from one helper that places them a given number of seconds
 * after a fixed start, so expected times can be worked out by hand. Where damaged or overlong
 * lines matter, the file is written directly before the log is opened, because Append writes only
 * well-formed events.
 */
#include <gtest/gtest.h>

#include "base/fs.h"
#include "recall/recall.h"

namespace zuvo::recall {
namespace {

class EventLogTest : public ::testing::Test {
 protected:
  EventLogTest() : dir_(*fs::MkdirTemp("", "zuvo-recall-events-")) {}
  ~EventLogTest() override { (void)fs::RemoveAll(dir_); }
  // The "recall" subdirectory does not exist at a test's first call, so this also relies on Open
  // creating it.
  std::unique_ptr<EventLog> open() {
    auto log = EventLog::Open(fs::Join(dir_, "recall"));
    EXPECT_TRUE(log) << log.error().message;
    return std::move(*log);
  }
  // `sec` counts from 2026-01-01T00:00:00Z. Without a tool use id the key falls back to the block
  // key, and a failed event gets the error "key_not_found".
  static Event ev(int64_t sec, std::string conv, bool ok, std::string tool_use_id = "",
                  std::string tool = "", int64_t tokens = 0) {
    Event e;
    e.time = Time::Unix(1767225600 + sec);
    e.conversation_id = std::move(conv);
    e.req = "20260101T000000-0000000000000001";
    e.key = tool_use_id.empty() ? "m1.b0" : tool_use_id;
    e.block_key = "m1.b0";
    e.tool_use_id = std::move(tool_use_id);
    e.tool = std::move(tool);
    e.kind = "tool_result";
    e.tokens = tokens;
    e.ok = ok;
    if (!ok) e.error = "key_not_found";
    return e;
  }
  std::string file() const { return fs::Join(dir_, "recall", "events.jsonl"); }
  std::string dir_;
};

TEST_F(EventLogTest, LineFormat) {
  Event e = ev(0, "c1", true, "toolu_1", "Read", 5);
  // The one hour offset must not show in the line, and the half second must appear as .5 without
  // trailing zeros.
  e.time = Time::Unix(1767225600, 500000000).In(3600);
  e.bytes = 17;
  e.truncated = true;
  e.client = "claude-code 2.0 <x>";
  EXPECT_EQ(*MarshalEvent(e),
            R"({"time":"2026-01-01T00:00:00.5Z","conversation_id":"c1",)"
            R"("req":"20260101T000000-0000000000000001",)"
            R"("key":"toolu_1","block_key":"m1.b0","tool_use_id":"toolu_1","tool":"Read",)"
            R"("kind":"tool_result",)"
            R"("tokens":5,"bytes":17,"truncated":true,"ok":true,"client":"claude-code 2.0 )"
            R"(\u003cx\u003e"})");
  // A nearly empty event shows which fields are written regardless of their value.
  Event f;
  f.req = "r";
  EXPECT_EQ(
      *MarshalEvent(f),
      R"({"time":"0001-01-01T00:00:00Z","req":"r","key":"","tokens":0,"bytes":0,"ok":false})");
  auto back = ParseEvent(*MarshalEvent(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->time, e.time);
  EXPECT_EQ(back->client, e.client);
}

TEST_F(EventLogTest, WindowKeepsTheNewestAndBadLinesAreSkipped) {
  {
    auto log = open();
    // The loop appends kEventWindow + 1 events, one too many, so event 0 drops out and the newest
    // has offset kEventWindow.
    for (size_t i = 0; i <= kEventWindow; ++i) ASSERT_TRUE(log->Append(ev(i, "c", true)));
    EXPECT_EQ(log->Recent(0).size(), kEventWindow);
    EXPECT_EQ(log->Recent(0).front().time, Time::Unix(1767225600 + kEventWindow));
    EXPECT_EQ(log->Recent(99999).size(), kEventWindow);
    EXPECT_EQ(log->Recent(2).size(), 2u);
  }
  auto text = fs::ReadFile(file());
  // Only the window is bounded: the file keeps the line of the event that dropped out.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), static_cast<long>(kEventWindow + 1));

  // The broken line sits between two good ones to show that reading goes on after it.
  ASSERT_TRUE(fs::WriteFile(file(), *MarshalEvent(ev(1, "a", true)) + "\n{broken\n" +
                                        *MarshalEvent(ev(2, "b", false)) + "\n"));
  auto log = open();
  auto all = log->Recent(0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].conversation_id, "b");
  EXPECT_EQ(log->Successes().size(), 1u);
}

TEST_F(EventLogTest, Stats) {
  auto log = open();
  ASSERT_TRUE(log->Append(ev(1, "c1", false)));
  Stats failures = log->ComputeStats();
  EXPECT_EQ(failures.ok, 0);
  EXPECT_EQ(failures.by_error["key_not_found"], 1);
  std::string out;
  json::Writer w(&out);
  WriteStats(w, failures);
  EXPECT_EQ(out,
            R"({"total":1,"ok":0,"errors":1,"by_error":{"key_not_found":1},"tokens_restored":0,)"
            R"("conversations":1,"last":"2026-01-01T00:00:01Z","top_keys":[],"top_tools":[]})");

  ASSERT_TRUE(log->Append(ev(2, "c1", true, "toolu_1", "Read", 10)));
  // The same tool use id in another conversation adds to the same key, giving toolu_1 a count of 2
  // and Read 20 tokens.
  ASSERT_TRUE(log->Append(ev(3, "c2", true, "toolu_1", "Read", 10)));
  // With no tool use id or tool name, this event takes both fallback names, and its 3 tokens bring
  // the total to 23.
  ASSERT_TRUE(log->Append(ev(4, "c2", true, "", "", 3)));
  Stats s = log->ComputeStats();
  EXPECT_EQ(s.total, 4);
  EXPECT_EQ(s.ok, 3);
  EXPECT_EQ(s.tokens_restored, 23);
  EXPECT_EQ(s.conversations, 2);
  ASSERT_EQ(s.top_keys.size(), 2u);
  EXPECT_EQ(s.top_keys[0].key, "toolu_1");
  EXPECT_EQ(s.top_keys[0].count, 2);
  EXPECT_EQ(s.top_keys[1].key, "20260101T000000-0000000000000001/m1.b0");
  ASSERT_EQ(s.top_tools.size(), 2u);
  EXPECT_EQ(s.top_tools[0].tool, "Read");
  EXPECT_EQ(s.top_tools[0].tokens, 20);
  EXPECT_EQ(s.top_tools[1].tool, "(tool_result)");
}

TEST_F(EventLogTest, ExpireAndConversations) {
  auto log = open();
  ASSERT_TRUE(log->Append(ev(10, "old", true)));
  ASSERT_TRUE(log->Append(ev(20, "", false)));
  ASSERT_TRUE(log->Append(ev(30, "old", true)));  // exactly at the cut-off: stays
  ASSERT_TRUE(log->Append(ev(40, "live", true)));
  auto convs = log->Conversations();
  ASSERT_TRUE(convs);
  EXPECT_EQ(convs->at("old"), Time::Unix(1767225600 + 30));
  EXPECT_EQ(convs->count(""), 0u);

  const Time cutoff = Time::Unix(1767225600 + 30);
  // Removes two events: "old" at 10, and the one at 20 that has no conversation. "live" is not
  // named in the call, so it stays.
  auto n = log->Expire({"old"}, cutoff);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(log->Recent(0).size(), 2u);
  auto before = fs::ReadFile(file());
  EXPECT_EQ(*log->Expire({}, cutoff), 0);  // nothing without a conversation is left
  EXPECT_EQ(*fs::ReadFile(file()), *before);
}

TEST_F(EventLogTest, ExpireCarriesOverlongLinesAndAbortsOnReadErrors) {
  // The line is valid JSON and too long only because of its req, so its length alone keeps it from
  // being decoded.
  const std::string huge = R"({"time":"2026-01-01T00:00:00Z","req":")" +
                           std::string(kMaxEventLine, 'x') + R"(","key":"k","ok":true})";
  ASSERT_TRUE(fs::MkdirAll(fs::Join(dir_, "recall")));
  ASSERT_TRUE(fs::WriteFile(file(), *MarshalEvent(ev(1, "a", true)) + "\n" + huge + "\n" +
                                        *MarshalEvent(ev(2, "b", true)) + "\n"));
  auto log = open();
  EXPECT_EQ(log->Recent(0).size(), 2u);  // the long line is not decoded
  auto n = log->Expire({"a"}, Time::Unix(1767225600 + 100));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  // The long line must come through byte for byte and ahead of b, in its old place.
  EXPECT_EQ(*fs::ReadFile(file()), huge + "\n" + *MarshalEvent(ev(2, "b", true)) + "\n");

  // A file that cannot be read is left alone.
  ASSERT_TRUE(fs::Remove(file()));
  // A directory at the file's path makes the read fail with something other than "not found",
  // which would count as an empty log.
  ASSERT_TRUE(fs::MkdirAll(file()));
  EXPECT_FALSE(log->Expire({"b"}, Time::Unix(1767225600 + 100)));
  EXPECT_TRUE(fs::Stat(file())->is_dir());
}

}  // namespace
}  // namespace zuvo::recall
