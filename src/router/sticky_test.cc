/*
 * Drives StickyStore against a scratch directory and a fake clock, checking both what the store
 * returns and the exact text it leaves on disk. Each test opens its own store, changes pins, moves
 * the clock by hand and then reads the pins or the file. Since time moves only through Advance,
 * write throttling and expiry can be tested without waiting. Some tests open a second store on the
 * same directory to check loading.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "router/router.h"

namespace zuvo::router {
namespace {

using ::testing::HasSubstr;

constexpr int64_t kHour = text::kHour;

class StickyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::MkdirTemp("", "zuvo-sticky-").value_or("");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { (void)fs::RemoveAll(dir_); }
  std::string file() const {
    return fs::ReadFile(fs::Join(dir_, "router", "sticky.json")).value_or("<none>");
  }
  // The router subdirectory is not created here, so the first save has to make it. The store is
  // built straight into the caller's variable, with no copy or move.
  StickyStore open() { return StickyStore(fs::Join(dir_, "router"), clock_); }

  std::string dir_;
  FakeClock clock_;
};

Assignment pin(std::string id, std::string route, std::string reason = std::string(1, 'r')) {
  Assignment a;
  a.conversation_id = std::move(id);
  a.route = std::move(route);
  a.reason = std::move(reason);
  return a;
}

TEST_F(StickyTest, PutKeepsOrReplaces) {
  StickyStore st = open();
  st.Put(false, pin("c1", "a"));
  Time created = st.Get("c1", 0)->created;
  clock_.Advance(10 * text::kSecond);
  st.Touch("c1");
  st.Put(false, pin("c1", "b"));
  EXPECT_EQ(st.Get("c1", 0)->route, "a");
  // Put sets turns to 1 and Touch makes it 2; the second Put, without replace, adds nothing.
  EXPECT_EQ(st.Get("c1", 0)->turns, 2);
  Assignment r = pin("c1", "b");
  // Passing the first created time shows that a replacement can keep it while turns goes back to
  // 1.
  r.created = created;
  r.redecided = {"x"};
  st.Put(true, r);
  auto got = st.Get("c1", 0);
  EXPECT_EQ(got->route, "b");
  EXPECT_EQ(got->turns, 1);
  EXPECT_EQ(got->created, created);
  EXPECT_EQ(got->last_seen, clock_.Now());
  EXPECT_EQ(got->redecided, std::vector<std::string>{"x"});
}

TEST_F(StickyTest, TouchWritesAtMostEveryFiveMinutes) {
  StickyStore st = open();
  st.Touch("none");
  EXPECT_EQ(file(), "<none>");
  st.Put(false, pin("c1", "a"));
  st.Touch("c1");
  // The Put just saved, so this Touch raises turns to 2 in memory only and the file still says 1.
  EXPECT_THAT(file(), HasSubstr(R"("turns": 1)"));
  clock_.Advance(301 * text::kSecond);
  st.Touch("c1");
  // The save after 301 seconds writes both touches at once: 1 from Put plus 2 makes 3.
  EXPECT_THAT(file(), HasSubstr(R"("turns": 3)"));
}

TEST_F(StickyTest, FileFormatAndReload) {
  {
    StickyStore st = open();
    EXPECT_EQ(st.Clear(), 0u);
    EXPECT_EQ(file(), "[]");
    // Inserted as zz then aa, but expected in the file as aa then zz, because the map orders by
    // id.
    st.Put(false, pin("zz", "a"));
    st.Put(false, pin("aa", ""));
    st.Mark("aa", {"d", "d"});
    st.Mark("aa", {"d"});
  }
  EXPECT_EQ(
      file(),
      "[\n  {\n    \"conversation_id\": \"aa\",\n    \"route\": \"\",\n    \"reason\": \"r\",\n"
      "    \"created\": \"2026-01-01T00:00:00Z\",\n    \"last_seen\": \"2026-01-01T00:00:00Z\",\n"
      "    \"turns\": 1,\n    \"redecided\": [\n      \"d\"\n    ]\n  },\n  {\n"
      "    \"conversation_id\": \"zz\",\n    \"route\": \"a\",\n    \"reason\": \"r\",\n"
      "    \"created\": \"2026-01-01T00:00:00Z\",\n    \"last_seen\": \"2026-01-01T00:00:00Z\",\n"
      "    \"turns\": 1\n  }\n]");
  StickyStore again = open();
  EXPECT_EQ(again.All().size(), 2u);
  EXPECT_EQ(again.Get("zz", 0)->route, "a");
}

TEST_F(StickyTest, ExpiryAndRouteDrop) {
  StickyStore st = open();
  st.Put(false, pin("old", "a"));
  clock_.Advance(73 * kHour);
  st.Put(false, pin("new", "a"));
  st.Put(false, pin("def", ""));
  // Only "old", seen 73 hours ago, is past the limit. List also removes it, so the Get below finds
  // nothing.
  EXPECT_EQ(st.List(72 * kHour).size(), 2u);
  EXPECT_FALSE(st.Get("old", 72 * kHour));
  st.DropRoute("a");
  ASSERT_EQ(st.All().size(), 1u);
  EXPECT_EQ(st.All()[0].conversation_id, "def");
}

TEST_F(StickyTest, JanitorExpireKeepsTouchedPins) {
  StickyStore st = open();
  st.Put(false, pin("c1", "a"));
  st.Put(false, pin("c2", "a"));
  clock_.Advance(kHour);
  Time cutoff = clock_.Now();
  st.Touch("c2");  // seen again after the janitor listed it
  // c1 was seen an hour before the cutoff and goes. c2 was touched exactly at the cutoff, which is
  // not before it, so it stays. c3 does not exist and is not counted.
  EXPECT_EQ(st.Expire({"c1", "c2", "c3"}, cutoff), 1u);
  EXPECT_TRUE(st.Get("c2", 0));
}

TEST_F(StickyTest, ForeignFileSetAsideAndOverwritten) {
  // The file is written directly here, before any store has saved, so the test must create the
  // directory itself.
  ASSERT_TRUE(fs::MkdirAll(fs::Join(dir_, "router")));
  ASSERT_TRUE(fs::WriteFile(fs::Join(dir_, "router", "sticky.json"), R"({"not":"an array"})"));
  std::string logged;
  auto old = log::SetOutput([&logged](std::string_view l) { logged += l; });
  StickyStore st = open();
  // Restored before the checks, because the sink refers to a local string that ends with this
  // test.
  log::SetOutput(old);
  EXPECT_THAT(logged, HasSubstr("(starting with no sticky assignments)"));
  EXPECT_TRUE(st.All().empty());
  EXPECT_TRUE(fs::Exists(fs::Join(dir_, "router", "sticky.json.bad")));
  st.Put(false, pin("c", "a"));
  EXPECT_THAT(file(), HasSubstr("\"c\""));
  // A torn file (a crash mid-write elsewhere) is no crash here either.
  ASSERT_TRUE(fs::WriteFile(fs::Join(dir_, "router", "sticky.json"),
                            R"([{"conversation_id":"x","created":"bad)"));
  StickyStore torn = open();
  EXPECT_TRUE(torn.All().empty());
}

}  // namespace
}  // namespace zuvo::router
