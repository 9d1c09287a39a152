#include "prune/state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "prune/testing.h"

namespace zuvo::prune {
namespace {

TEST(PruneStateTest, FileNames) {
  States s("/d", SystemClock());
  auto name = [&s](std::string_view id) { return fs::Base(s.Path(id)); };
  EXPECT_EQ(name("key1:cc-abc"),
            "key1_cc-abc-" + crypto::Sha256Hex("key1:cc-abc").substr(0, 8) + ".json");
  EXPECT_TRUE(name("..").starts_with("_-"));
  EXPECT_TRUE(name("a\u00e9b").starts_with("a_b-"));
  // Ids that sanitise alike still get their own files; long ids stay short.
  EXPECT_NE(name("a:b"), name("a/b"));
  EXPECT_LE(name(std::string(5000, 'x')).size(), kMaxNamePrefix + 14);
}

TEST(PruneStateTest, LoadSaveAndExpire) {
  testing::TempDir tmp;
  FakeClock clock;
  States s(fs::Join(tmp.path(), "prune", "conversations"), clock);
  auto fresh = s.Load("c1");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->decisions.empty());
  EXPECT_FALSE(fs::Exists(s.dir()));

  ConvState st = *fresh;
  Decision d;
  d.decision = "drop";
  d.reason = "selector";
  d.score = 0.1;
  d.key = "t1";
  d.first_req = "r1";
  d.tokens = 10;
  d.marker = "[m]";
  d.epoch = 1;
  d.at = clock.Now();
  st.decisions["tr:t1"] = d;
  d.key = "t2";
  st.decisions["tr:t2"] = d;
  st.threads["abc"] = Thread{};
  ASSERT_TRUE(s.Save(st));
  auto info = fs::Stat(s.Path("c1"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode, 0600u);
  EXPECT_EQ(fs::Stat(s.dir())->mode, 0700u);
  auto text = fs::ReadFile(s.Path("c1"));
  EXPECT_NE(text->find(R"("last_epoch_at":"0001-01-01T00:00:00Z")"), std::string::npos);
  EXPECT_EQ(text->find('\n'), std::string::npos);

  auto back = s.Load("c1");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->decisions.size(), 2u);
  EXPECT_EQ(back->decisions["tr:t1"].score, 0.1);
  EXPECT_EQ(back->decisions["tr:t1"].first_req, "r1");

  auto convs = s.Conversations();
  ASSERT_EQ(convs.size(), 1u);
  EXPECT_EQ(convs[0].id, "c1");
  EXPECT_EQ(convs[0].pins, std::vector<std::string>{"r1"});  // two drops of one request

  // Touched after the cut-off: kept.
  auto [n0, e0] = s.Expire({"c1"}, clock.Now().Add(-int64_t{1000000000}));
  EXPECT_EQ(n0, 0);
  auto [n1, e1] = s.Expire({"c1", "missing"}, Time::Unix(4102444800));
  EXPECT_EQ(n1, 1);
  EXPECT_FALSE(e1);
  EXPECT_FALSE(fs::Exists(s.Path("c1")));
}

// A conversation found without a file is not looked for again until this store saves it.
TEST(PruneStateTest, MissingFileRememberedUntilSaved) {
  testing::TempDir tmp;
  FakeClock clock;
  States s(fs::Join(tmp.path(), "prune", "conversations"), clock);
  ASSERT_TRUE(s.Load("c1"));
  ConvState st;
  st.conversation_id = "c1";
  st.threads["fp"].epochs = 3;
  ASSERT_TRUE(s.Save(st));
  auto again = s.Load("c1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->threads["fp"].epochs, 3);
  // A file removed behind the store's back (the storage commands' expiry) reads as fresh.
  ASSERT_TRUE(fs::Remove(s.Path("c1")));
  auto gone = s.Load("c1");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->threads.empty());
  ASSERT_TRUE(s.Save(st));
  EXPECT_EQ(s.Load("c1")->threads["fp"].epochs, 3);
}

// A file kept decoded in memory is still read again whenever it changed on disk.
TEST(PruneStateTest, ChangesOnDiskAreSeen) {
  testing::TempDir tmp;
  FakeClock clock;
  States s(tmp.path(), clock);
  ConvState st;
  st.conversation_id = "c1";
  st.threads["fp"].epochs = 3;
  ASSERT_TRUE(s.Save(st));
  ASSERT_EQ(s.Load("c1")->threads["fp"].epochs, 3);
  ASSERT_EQ(s.Load("c1")->threads["fp"].epochs, 3);  // the kept copy

  auto other = [](int64_t epochs) {
    ConvState o;
    o.conversation_id = "c1";
    o.threads["fp"].epochs = epochs;
    return EncodeState(o);
  };
  const std::string path = s.Path("c1");
  struct Case {
    const char* name;
    std::function<void()> change;
    int64_t want;  // epochs read back; -1 for a fresh state, -3 for an error
  };
  const std::vector<Case> cases = {
      {"replaced by rename",
       [&] {
         ASSERT_TRUE(fs::WriteFile(path + ".x", other(4)));
         ASSERT_TRUE(fs::Rename(path + ".x", path));
       },
       4},
      {"rewritten in place, longer", [&] { ASSERT_TRUE(fs::WriteFile(path, other(60))); }, 60},
      {"rewritten in place, same size, later time",
       [&] {
         auto text = fs::ReadFile(path);
         auto info = fs::Stat(path);
         ASSERT_TRUE(text && info);
         size_t at = text->find(R"("epochs":3)");
         ASSERT_NE(at, std::string::npos);
         (*text)[at + 9] = '7';
         ASSERT_TRUE(fs::WriteFile(path, *text));
         auto later = info->mtime + std::chrono::seconds(1);
         ASSERT_TRUE(fs::Chtimes(path, later, later));
       },
       7},
      {"removed", [&] { ASSERT_TRUE(fs::Remove(path)); }, -1},
      {"damaged", [&] { ASSERT_TRUE(fs::WriteFile(path, "{oops")); }, -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(s.Save(st));
    ASSERT_EQ(s.Load("c1")->threads["fp"].epochs, 3);
    c.change();
    auto got = s.Load("c1");
    if (c.want == -3) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    if (c.want == -1) {
      EXPECT_TRUE(got->threads.empty());
    } else {
      EXPECT_EQ(got->threads["fp"].epochs, c.want);
    }
  }
}

// A pass takes the state kept in memory instead of copying it, and gives it back only when it
// left it as read: what the next pass gets must always be what the file holds.
TEST(PruneStateTest, TakenStatesComeBackOnlyAsTheFileHoldsThem) {
  testing::TempDir tmp;
  FakeClock clock;
  States s(tmp.path(), clock);
  auto saved = [](int64_t epochs) {
    ConvState o;
    o.conversation_id = "c1";
    o.threads["fp"].epochs = epochs;
    return o;
  };
  struct Case {
    const char* name;
    std::function<void(States&, ConvState)> between;  // given the taken state
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"given back as read", [](States& s, ConvState st) { s.Return(std::move(st)); }, 3},
      {"changed, not given back", [](States&, ConvState st) { st.threads["fp"].epochs = 9; }, 3},
      {"changed and given back after a save",
       [&](States& s, ConvState st) {
         ConvState now = saved(5);
         ASSERT_TRUE(s.Save(now));
         s.Return(std::move(st));
       },
       5},
      {"the file replaced meanwhile",
       [&](States& s, ConvState st) {
         const std::string path = s.Path("c1");
         ASSERT_TRUE(fs::WriteFile(path + ".x", EncodeState(saved(4))));
         ASSERT_TRUE(fs::Rename(path + ".x", path));
         s.Return(std::move(st));
       },
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConvState st = saved(3);
    ASSERT_TRUE(s.Save(st));
    ASSERT_EQ(s.Load("c1")->threads["fp"].epochs, 3);  // kept in memory
    auto taken = s.Take("c1");
    ASSERT_TRUE(taken);
    ASSERT_EQ(taken->threads["fp"].epochs, 3);
    c.between(s, std::move(*taken));
    auto again = s.Take("c1");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->threads["fp"].epochs, c.want);
    s.Return(std::move(*again));
    EXPECT_EQ(s.Load("c1")->threads["fp"].epochs, c.want);
  }
}

// The decoded states kept in memory stay within their byte budget, however large each
// conversation's decisions grow, and a state kept is still served as its file holds it.
TEST(PruneStateTest, KeptStatesStayWithinTheirBytes) {
  testing::TempDir tmp;
  FakeClock clock;
  States s(tmp.path(), clock);
  // About an agent conversation's decisions: a few thousand, each with its marker.
  auto big = [](const std::string& id, int decisions) {
    ConvState st;
    st.conversation_id = id;
    for (int i = 0; i < decisions; ++i) {
      Decision d;
      d.decision = "drop";
      d.reason = "selector";
      d.key = fmt::format("toolu_01{:020}", i);
      d.first_req = "20260101T000000-0000000000000001";
      d.marker = fmt::format("[1234 tokens omitted · key {} · req {}]", d.key, d.first_req);
      st.decisions[fmt::format("tr:toolu_01{:020}:0123456789abcdef", i)] = d;
    }
    return st;
  };
  const ConvState one = big("c0", 3000);
  const size_t each = StateBytes(one);
  EXPECT_GT(each, size_t{3000} * 400);  // nodes and string room, not just the text
  for (int c = 0; c < static_cast<int>(kStateCacheMax); ++c) {
    ConvState st = big(fmt::format("c{}", c), 3000);
    ASSERT_TRUE(s.Save(st));
    auto read = s.Load(st.conversation_id);  // read, and kept
    ASSERT_TRUE(read);
    EXPECT_EQ(read->decisions.size(), 3000u);
    EXPECT_LE(s.CachedBytes(), kStateCacheMaxBytes);
  }
  EXPECT_GT(s.CachedBytes(), 0u);
  // One over the whole budget is read as any other, and not kept.
  ConvState huge = big("huge", static_cast<int>(kStateCacheMaxBytes / each * 3000 + 3000));
  ASSERT_TRUE(s.Save(huge));
  auto read = s.Load("huge");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->decisions.size(), huge.decisions.size());
  EXPECT_LE(s.CachedBytes(), kStateCacheMaxBytes);
  // A kept state reads back as the file holds it.
  ConvState last = big("c31", 3000);
  last.decisions.begin()->second.reason = "sticky";
  ASSERT_TRUE(s.Save(last));
  ASSERT_TRUE(s.Load("c31"));
  EXPECT_EQ(s.Load("c31")->decisions.begin()->second.reason, "sticky");
}

// Waits for `cond` with a deadline only a hung test reaches.
bool eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A conversation's lock lives only while a pass holds or waits for it: conversations seen once
// leave nothing behind, and a waiter keeps the lock it waits for when the holder leaves.
TEST(PruneStateTest, LocksLastOnlyWhileHeldOrAwaited) {
  testing::TempDir tmp;
  FakeClock clock;
  States s(tmp.path(), clock);
  std::vector<std::string> ids;
  for (int i = 0; i < 20000; ++i) {
    ids.push_back(fmt::format("conversation-{}", i));
    States::Held held = s.Lock(ids.back());
    EXPECT_EQ(s.LockUsers(ids.back()), 1u);
  }
  EXPECT_EQ(s.LockedConversations(), 0u);
  auto [n, err] = s.Expire(ids, clock.Now());
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(err);
  EXPECT_EQ(s.LockedConversations(), 0u);

  {
    States::Held a = s.Lock("a");
    States::Held b = s.Lock("b");
    EXPECT_EQ(s.LockedConversations(), 2u);
    States::Held moved = std::move(a);  // the moved-from hold releases nothing
    a.Unlock();
    EXPECT_EQ(s.LockUsers("a"), 1u);
    moved.Unlock();
    moved.Unlock();  // a second release is harmless
    EXPECT_EQ(s.LockUsers("a"), 0u);
    EXPECT_EQ(s.LockedConversations(), 1u);
  }
  EXPECT_EQ(s.LockedConversations(), 0u);

  // The holder leaves while another waits: the waiter gets the same lock, then it goes too.
  std::optional<States::Held> first(s.Lock("c"));
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    States::Held second = s.Lock("c");
    got = true;
  });
  ASSERT_TRUE(eventually([&] { return s.LockUsers("c") == 2; }));
  EXPECT_FALSE(got);
  first.reset();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(s.LockedConversations(), 0u);
}

TEST(PruneStateTest, ForeignAndDamagedFiles) {
  testing::TempDir tmp;
  States s(tmp.path(), SystemClock());
  ASSERT_TRUE(fs::WriteFile(
      s.Path("mine"), R"({"conversation_id":"other","decisions":{"x":{"decision":"drop"}}})"));
  auto st = s.Load("mine");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->decisions.empty());  // another id's file never lends its decisions
  ASSERT_TRUE(fs::WriteFile(s.Path("only"), R"({"conversation_id":"only"})"));
  EXPECT_TRUE(s.Load("only")->threads.empty());
  ASSERT_TRUE(fs::WriteFile(s.Path("bad"), "{oops"));
  EXPECT_FALSE(s.Load("bad"));
  for (const auto& c : s.Conversations()) EXPECT_NE(c.id, "bad");
}

}  // namespace
}  // namespace zuvo::prune
