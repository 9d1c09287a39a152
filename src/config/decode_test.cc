#include "config/decode.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zuvo::config {
namespace {

RawSection text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

struct Decoded {
  std::string from;
  int serial = 0;
};

// A section's settings are decoded again only when its bytes change, wherever they are held;
// an absent section is a key of its own, not the empty text.
TEST(DecodeCacheTest, SectionTextDecodesOncePerChange) {
  DecodeCache<Decoded, RawSection> cache;
  int decodes = 0;
  auto get = [&](const RawSection& raw) {
    return cache.Get(raw, [&] { return Decoded{raw ? *raw : "<absent>", ++decodes}; });
  };
  struct Step {
    const char* name;
    RawSection raw;
    int serial;  // the decode that serves it
  } steps[] = {
      {"first", text(R"({"a":1})"), 1},
      {"the same bytes in another string", text(R"({"a":1})"), 1},
      {"changed", text(R"({"a":2})"), 2},
      {"absent", nullptr, 3},
      {"absent again", nullptr, 3},
      {"empty text", text(""), 4},
      {"back to the first", text(R"({"a":1})"), 5},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    std::shared_ptr<const Decoded> d = get(s.raw);
    EXPECT_EQ(d->serial, s.serial);
    EXPECT_EQ(d->from, s.raw ? *s.raw : "<absent>");
  }
}

// Snapshots are told apart by identity: an equal copy of a document is a change.
TEST(DecodeCacheTest, SnapshotDecodesOncePerDocument) {
  DecodeCache<Decoded> cache;
  int decodes = 0;
  auto get = [&](const SnapshotKey& snap) {
    return cache.Get(snap, [&] { return Decoded{snap->listen, ++decodes}; });
  };
  Config c = Default();
  SnapshotKey first = std::make_shared<const Config>(c);
  SnapshotKey copy = std::make_shared<const Config>(c);
  EXPECT_EQ(get(first)->serial, 1);
  EXPECT_EQ(get(first)->serial, 1);
  EXPECT_EQ(get(copy)->serial, 2);
  EXPECT_EQ(get(first)->serial, 3);
}

// Readers racing on a new key share one decode; what they got stays as it was after the key
// changes again, for as long as they hold it.
TEST(DecodeCacheTest, ConcurrentReadersShareOneDecode) {
  DecodeCache<Decoded, RawSection> cache;
  std::atomic<int> decodes{0};
  const RawSection raw = text(R"({"x":true})");
  constexpr int kReaders = 8;
  std::vector<std::shared_ptr<const Decoded>> got(kReaders);
  std::atomic<int> ready{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kReaders) std::this_thread::yield();
      got[i] = cache.Get(text(*raw), [&] { return Decoded{*raw, decodes.fetch_add(1) + 1}; });
    });
  }
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(decodes.load(), 1);
  for (const auto& d : got) EXPECT_EQ(d.get(), got[0].get());

  std::shared_ptr<const Decoded> held = got[0];
  got.clear();
  auto next = cache.Get(text("{}"), [&] { return Decoded{"{}", decodes.fetch_add(1) + 1}; });
  EXPECT_EQ(next->serial, 2);
  EXPECT_EQ(held->from, *raw);
  EXPECT_EQ(held->serial, 1);
}

// Each thread keeps its own count on what it was last given: a key changed on another thread is
// still seen at once, decoded there once, and what a thread was given outlives the thread.
TEST(DecodeCacheTest, AThreadsOwnCopyNeverHidesAChange) {
  DecodeCache<Decoded, RawSection> cache;
  std::atomic<int> decodes{0};
  auto get = [&](const std::string& raw) {
    return cache.Get(text(raw), [&] { return Decoded{raw, decodes.fetch_add(1) + 1}; });
  };
  std::shared_ptr<const Decoded> kept;
  std::thread([&] {
    EXPECT_EQ(get("a")->serial, 1);
    std::thread([&] { EXPECT_EQ(get("b")->serial, 2); }).join();
    EXPECT_EQ(get("b")->serial, 2);  // the other thread's decode, not this one's "a"
    kept = get("b");
  }).join();
  EXPECT_EQ(kept->from, "b");
  EXPECT_EQ(get("b")->serial, 2);
  EXPECT_EQ(get("c")->serial, 3);
  EXPECT_EQ(kept->from, "b");
  EXPECT_EQ(decodes.load(), 3);
}

// More caches of one type than a thread keeps copies for, used in turn: each serves its own
// settings, decoded once, whichever copies the thread gave up.
TEST(DecodeCacheTest, ManyCachesOnOneThreadEachServeTheirOwn) {
  constexpr int kCaches = 6;
  std::vector<std::unique_ptr<DecodeCache<Decoded, RawSection>>> caches;
  for (int i = 0; i < kCaches; ++i) {
    caches.push_back(std::make_unique<DecodeCache<Decoded, RawSection>>());
  }
  int decodes = 0;
  const RawSection raw = text("{}");
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kCaches; ++i) {
      SCOPED_TRACE(fmt::format("round {}, cache {}", round, i));
      auto d = caches[i]->Get(raw, [&] { return Decoded{std::to_string(i), ++decodes}; });
      EXPECT_EQ(d->from, std::to_string(i));
    }
  }
  EXPECT_EQ(decodes, kCaches);
}

// A key type that is never the same as its own copy, so every Get would decode again.
struct NeverSame {};
bool SameKey(const NeverSame&, const NeverSame&) { return false; }

TEST(DecodeCacheDeathTest, KeyUnlikeItsOwnCopyStopsTheProcess) {
  if (!ZUVO_CHECKS_ENABLED) GTEST_SKIP() << "checks are compiled out in this build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DecodeCache<Decoded, NeverSame> cache;
  EXPECT_DEATH(cache.Get(NeverSame{}, [] { return Decoded{}; }),
               "decode\\.h:[0-9]+: check failed: SameKey\\(e->key, key\\)");
}

}  // namespace
}  // namespace zuvo::config
