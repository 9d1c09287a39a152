#include "store/blobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/gzip.h"
#include "base/text.h"
#include "store/record_file.h"
#include "store/testing.h"

namespace zuvo::store {
namespace {

using std::chrono::milliseconds;

internal::Blob piece(char c) {
  std::string data(2000, c);
  return internal::Blob{crypto::Sha256Hex(data), std::move(data)};
}

class BlobStoreTest : public ::testing::Test {
 protected:
  // A record write whose file is nothing: what the blobs see of a save.
  Result<void> put(const std::vector<internal::Blob>& blobs,
                   BlobStore::Refresh refresh = BlobStore::Refresh::kUnlessTouched) {
    return blobs_.WriteRecord(blobs, refresh, [] { return Result<void>(); });
  }

  int64_t mtime(const internal::Blob& b) const {
    return fs::Stat(blobs_.Path(b.hash))->mtime.time_since_epoch().count();
  }

  void setOld(const internal::Blob& b) {
    ASSERT_TRUE(fs::Chtimes(blobs_.Path(b.hash), kOld, kOld));
  }

  static constexpr fs::TimePoint kOld{std::chrono::seconds(1000)};
  testing::TempDir home_;
  FakeClock clock_{Time::Unix(1767605400)};
  BlobStore blobs_{fs::Join(home_.path(), "blobs"), clock_};
};

TEST_F(BlobStoreTest, BlobsArePutBeforeTheRecordFileAndReadBack) {
  const internal::Blob a = piece('a'), b = piece('b');
  bool wrote = false;
  ASSERT_TRUE(blobs_.WriteRecord({a, b}, BlobStore::Refresh::kUnlessTouched, [&] {
    wrote = true;
    EXPECT_TRUE(fs::Exists(blobs_.Path(a.hash)));
    EXPECT_TRUE(fs::Exists(blobs_.Path(b.hash)));
    return Result<void>();
  }));
  EXPECT_TRUE(wrote);
  EXPECT_EQ(blobs_.Path(a.hash),
            fs::Join(home_.path(), "blobs", a.hash.substr(0, 2), a.hash + ".gz"));
  EXPECT_EQ(*gzip::Decompress(*fs::ReadFile(blobs_.Path(a.hash))), a.data);
  auto got = blobs_.Get(b.hash);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, b.data);

  auto missing = blobs_.Get(piece('m').hash);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsContentBlobMissing(missing.error())) << missing.error().message;

  // A bad hash is refused on both ways, and a failed put writes no record file.
  const std::string upper(64, 'A');
  EXPECT_EQ(blobs_.Get(upper).error().message, "bad blob hash " + text::Quote(upper));
  auto refused = blobs_.WriteRecord({a, internal::Blob{upper, "x"}}, BlobStore::Refresh::kEvery,
                                    [&]() -> Result<void> {
                                      ADD_FAILURE() << "record file written after a failed put";
                                      return {};
                                    });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "bad blob hash " + text::Quote(upper));
}

// A save leaves a blob it touched lately as it is; compaction touches every blob and remembers
// none, so a save after it still touches.
TEST_F(BlobStoreTest, TouchMemorySparesBlobsTouchedLately) {
  const internal::Blob s = piece('s');
  ASSERT_TRUE(put({s}));
  setOld(s);
  clock_.Advance(30 * text::kSecond);
  ASSERT_TRUE(put({s}));
  EXPECT_EQ(mtime(s), std::chrono::nanoseconds(kOld.time_since_epoch()).count());
  ASSERT_TRUE(put({s}, BlobStore::Refresh::kEvery));
  EXPECT_EQ(mtime(s), clock_.Now().UnixNano());

  clock_.Advance(kBlobTouchReuse);  // since the save's touch
  setOld(s);
  ASSERT_TRUE(put({s}));
  EXPECT_EQ(mtime(s), clock_.Now().UnixNano());

  const internal::Blob c = piece('c');
  ASSERT_TRUE(put({c}, BlobStore::Refresh::kEvery));
  setOld(c);
  ASSERT_TRUE(put({c}));
  EXPECT_EQ(mtime(c), clock_.Now().UnixNano());
}

// No record write runs while a collection holds the lock, and no collection begins between a
// record's blobs and its file. (What happens in a moment cannot be seen to not happen; on a busy
// machine the checks of "not yet" only see less.)
TEST_F(BlobStoreTest, CollectionsAndRecordWritesExcludeEachOther) {
  std::atomic<bool> written{false};
  std::thread writer;
  {
    BlobStore::Collection collecting(blobs_);
    writer = std::thread([&] {
      EXPECT_TRUE(blobs_.WriteRecord({piece('w')}, BlobStore::Refresh::kUnlessTouched, [&] {
        written = true;
        return Result<void>();
      }));
    });
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(written);
    EXPECT_FALSE(fs::Exists(blobs_.Path(piece('w').hash)));
  }
  writer.join();
  EXPECT_TRUE(written);

  std::atomic<bool> collected{false};
  std::thread collector;
  ASSERT_TRUE(blobs_.WriteRecord({piece('r')}, BlobStore::Refresh::kUnlessTouched, [&] {
    collector = std::thread([&] {
      BlobStore::Collection collecting(blobs_);
      collected = true;
    });
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(collected);
    return Result<void>();
  }));
  collector.join();
  EXPECT_TRUE(collected);
}

}  // namespace
}  // namespace zuvo::store
