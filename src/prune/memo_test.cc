#include "prune/memo.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "prune/dialect.h"

namespace zuvo::prune {
namespace {

// The memo must never hand out what was made from other bytes.
TEST(BlockMemoTest, ServesOnlyTheBytesItWasMadeFrom) {
  BlockMemo memo;
  const std::string id = HashID("txt:", {"user", "the text"});
  memo.SetID(3, "txt:", {"user", "the text"}, id);
  memo.SetPreview(3, "the text", "\"the text\"");
  struct Case {
    const char* name;
    size_t slot;
    std::string_view prefix, role, text;
    bool hit;
  } cases[] = {
      {"same", 3, "txt:", "user", "the text", true},
      {"other slot", 2, "txt:", "user", "the text", false},
      {"other prefix", 3, "sys:", "user", "the text", false},
      {"other role", 3, "txt:", "assistant", "the text", false},
      {"role one byte longer", 3, "txt:", "users", "the text", false},
      {"same length, one byte off", 3, "txt:", "user", "the teXt", false},
      {"a prefix of the text", 3, "txt:", "user", "the tex", false},
      {"longer text", 3, "txt:", "user", "the text!", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = memo.ID(c.slot, c.prefix, {c.role, c.text});
    EXPECT_EQ(got.has_value(), c.hit);
    if (got) {
      EXPECT_EQ(*got, id);
    }
  }
  // Two parts against one: the leading parts are part of what was hashed.
  EXPECT_FALSE(memo.ID(3, "txt:", {"the text"}));
  ASSERT_TRUE(memo.Preview(3, "the text"));
  EXPECT_EQ(*memo.Preview(3, "the text"), "\"the text\"");
  EXPECT_FALSE(memo.Preview(3, "the texT"));

  // Another text in the slot empties it: neither value survives.
  memo.SetPreview(3, "new text", "\"new text\"");
  EXPECT_FALSE(memo.ID(3, "txt:", {"user", "the text"}));
  EXPECT_FALSE(memo.ID(3, "txt:", {"user", "new text"}));
  EXPECT_FALSE(memo.Preview(3, "the text"));
  EXPECT_EQ(*memo.Preview(3, "new text"), "\"new text\"");

  memo.Resize(3);
  EXPECT_FALSE(memo.Preview(3, "new text"));
}

// Within a pass a text found equal once is not compared again; the next pass compares afresh,
// even a text at the same address.
TEST(BlockMemoTest, EachPassComparesAfresh) {
  BlockMemo memo;
  std::string text(100, 'a');
  memo.Resize(1);
  memo.SetPreview(0, text, "\"a\"");
  ASSERT_TRUE(memo.Preview(0, text));
  memo.Resize(1);
  text[50] = 'b';  // same bytes' place, same length
  EXPECT_FALSE(memo.Preview(0, text));
  EXPECT_FALSE(memo.Marked(0, text));
  memo.SetMarked(0, text, true);
  EXPECT_EQ(memo.Marked(0, text), true);
  EXPECT_FALSE(memo.Preview(0, text));  // the old preview went with the old text
}

TEST(BlockMemoTest, PackingKeepsEverySlot) {
  BlockMemo memo;
  auto text = [](int slot, int round) {
    return fmt::format("{}{}", std::string(4000, static_cast<char>('a' + slot % 26)), round);
  };
  constexpr int kSlots = 40;
  for (int round = 0; round < 12; ++round) {
    for (int slot = 0; slot < kSlots; ++slot) {
      // Half the slots change every round, so unused bytes pile up and get packed away.
      const int r = slot % 2 ? round : 0;
      const std::string t = text(slot, r);
      if (!memo.ID(slot, "tr:x:", {t})) memo.SetID(slot, "tr:x:", {t}, HashID("tr:x:", {t}));
      if (!memo.Preview(slot, t)) memo.SetPreview(slot, t, fmt::format("p{}", t));
    }
    memo.Resize(kSlots);
  }
  EXPECT_LT(memo.bytes(), 3u * kSlots * 4100);
  for (int slot = 0; slot < kSlots; ++slot) {
    SCOPED_TRACE(slot);
    const std::string t = text(slot, slot % 2 ? 11 : 0);
    ASSERT_TRUE(memo.ID(slot, "tr:x:", {t}));
    EXPECT_EQ(*memo.ID(slot, "tr:x:", {t}), HashID("tr:x:", {t}));
    EXPECT_EQ(*memo.Preview(slot, t), fmt::format("p{}", t));
  }
}

// A memo counts the room it holds, not only the bytes it uses, and gives back the room no byte
// uses before it is kept: the budget bounds what the memos really keep.
TEST(BlockMemoTest, CountsTheRoomItHolds) {
  BlockMemo memo;
  memo.Resize(1);
  memo.Reserve(8 << 20);
  memo.SetPreview(0, "a short text", "\"a short text\"");
  EXPECT_GE(memo.bytes(), size_t{8} << 20);
  memo.Trim();
  EXPECT_LT(memo.bytes(), size_t{64} << 10);
  EXPECT_EQ(*memo.Preview(0, "a short text"), "\"a short text\"");
  // Bytes appended after a trim are kept as before.
  memo.Resize(2);
  const std::string text(100000, 't');
  memo.SetPreview(1, text, "\"t\"");
  EXPECT_GE(memo.bytes(), text.size());
  EXPECT_EQ(*memo.Preview(0, "a short text"), "\"a short text\"");
  EXPECT_EQ(*memo.Preview(1, text), "\"t\"");

  // Memos each reserved for a large first pass but holding little are all kept once trimmed;
  // memos that really hold the budget's worth are not.
  BlockMemos memos;
  for (size_t i = 0; i < kMemoMaxConversations; ++i) {
    auto m = memos.Take(fmt::format("c{}", i));
    m->Resize(1);
    m->Reserve(kMemoMaxBytes);
    m->SetPreview(0, "x", "\"x\"");
    memos.Put(fmt::format("c{}", i), std::move(m));
  }
  for (size_t i = 0; i < kMemoMaxConversations; ++i) {
    EXPECT_TRUE(memos.Take(fmt::format("c{}", i))->Preview(0, "x")) << i;
  }
  const std::string half(kMemoMaxBytes / 2, 'h');
  for (int i = 0; i < 3; ++i) {
    auto m = memos.Take(fmt::format("h{}", i));
    m->Resize(1);
    m->SetPreview(0, half, "\"h\"");
    memos.Put(fmt::format("h{}", i), std::move(m));
  }
  // Each holds a little more than half the budget: only the newest is kept.
  EXPECT_FALSE(memos.Take("h0")->Preview(0, half));
  EXPECT_FALSE(memos.Take("h1")->Preview(0, half));
  EXPECT_TRUE(memos.Take("h2")->Preview(0, half));
}

TEST(BlockMemosTest, OnePassAtATimeAndBounded) {
  BlockMemos memos;
  auto memo = memos.Take("a");
  memo->SetPreview(0, "x", "\"x\"");
  // A second pass of the conversation meanwhile starts cold.
  EXPECT_FALSE(memos.Take("a")->Preview(0, "x"));
  memos.Put("a", std::move(memo));
  EXPECT_TRUE(memos.Take("a")->Preview(0, "x"));
  EXPECT_FALSE(memos.Take("a")->Preview(0, "x"));  // taken: gone until put back

  // The least recently used conversations go first.
  for (size_t i = 0; i <= kMemoMaxConversations; ++i) {
    const std::string id = fmt::format("c{}", i);
    auto m = memos.Take(id);
    m->SetPreview(0, "x", "\"x\"");
    memos.Put(id, std::move(m));
  }
  EXPECT_FALSE(memos.Take("c0")->Preview(0, "x"));
  EXPECT_TRUE(memos.Take("c1")->Preview(0, "x"));

  // A memo over the whole budget is not kept.
  auto big = memos.Take("big");
  big->SetPreview(0, std::string(kMemoMaxBytes, 'b'), "\"b\"");
  memos.Put("big", std::move(big));
  EXPECT_FALSE(memos.Take("big")->Preview(0, std::string(kMemoMaxBytes, 'b')));
  EXPECT_TRUE(memos.Take(fmt::format("c{}", kMemoMaxConversations))->Preview(0, "x"));
}

}  // namespace
}  // namespace zuvo::prune
