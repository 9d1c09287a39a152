/*
 * Checks digests, Base64 and comparison against fixed expected values, and random output by its
 * properties. The fixed cases sit in tables walked under SCOPED_TRACE, so a failure names its row.
 * Random results have no expected value, so those tests look at length, alphabet, range and
 * whether draws differ. In the threaded tests each worker writes only to its own slot, and the
 * main thread asserts after joining them all.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zuvo::crypto {
namespace {

TEST(CryptoTest, Sha256KnownVectors) {
  struct Case {
    const char* name;
    std::string input;
    const char* hex;
  };
  // The row lengths exercise the padding. The 56-byte message needs a 0x80 byte and an 8-byte
  // length after it, 65 bytes in all, which spills into a second 64-byte block. A million bytes is
  // exactly 15625 blocks, so its padding fills a block of its own.
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sha256Hex(c.input), c.hex);
    EXPECT_EQ(HexEncode(Sha256(c.input)), c.hex);
    EXPECT_EQ(Sha256(c.input).size(), kSha256Size);
  }
}

TEST(CryptoTest, HasherIsIncrementalAndStartsOverAfterFinish) {
  std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256Hasher h;
  // One byte per call: the digest must not depend on how the input is split.
  for (char c : text) h.Update(std::string_view(&c, 1));
  EXPECT_EQ(h.FinishHex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  h.Update("abc");
  EXPECT_EQ(h.FinishHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Nothing was fed since the last finish, so this must be the digest of empty input; leftover
  // "abc" state would show here.
  EXPECT_EQ(h.FinishHex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(CryptoTest, Base64RoundTripsRfcVectors) {
  struct Case {
    const char* plain;
    const char* std;
    const char* url;
  };
  // Lengths 0 to 6 cover each remainder modulo 3: one byte left over gives "==", two give "=",
  // none gives no padding. In the last row the bits of fb ff split into 62, 63 and 60, the first
  // two being where the alphabets differ: "+/" against "-_".
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.std);
    EXPECT_EQ(Base64Encode(c.plain), c.std);
    EXPECT_EQ(Base64URLEncode(c.plain), c.url);
    auto d = Base64Decode(c.std);
    ASSERT_TRUE(d.has_value()) << d.error().message;
    EXPECT_EQ(*d, c.plain);
    auto u = Base64URLDecode(c.url);
    ASSERT_TRUE(u.has_value()) << u.error().message;
    EXPECT_EQ(*u, c.plain);
  }
  std::string all;
  // All 256 byte values, NUL included. 256 is 85 groups of three plus one byte, so the round trip
  // also ends in a partial group.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(*Base64Decode(Base64Encode(all)), all);
  EXPECT_EQ(*Base64URLDecode(Base64URLEncode(all)), all);
}

TEST(CryptoTest, Base64DecodeRefusesBadInputAndNamesTheByte) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // nullptr: decodes to `plain`
    const char* plain;
  };
  // The reported offset depends on the fault. A group cut short without padding names its first
  // byte ("Zm9vY" gives 4), missing second padding names the end of the input ("Zg=" gives 3), and
  // a misplaced byte names itself ("Z===" gives 1).
  const Case cases[] = {
      {"newlines ignored", "Zm\r\n9v\nYg=\n=", nullptr, "foob"},
      {"missing padding", "Zg", "illegal base64 data at input byte 0", nullptr},
      {"half padding", "Zg=", "illegal base64 data at input byte 3", nullptr},
      {"padding too early", "Z===", "illegal base64 data at input byte 1", nullptr},
      {"byte outside alphabet", "Zm9v!A==", "illegal base64 data at input byte 4", nullptr},
      {"url alphabet in std", "-_8=", "illegal base64 data at input byte 0", nullptr},
      {"data after padding", "Zg==Zg==", "illegal base64 data at input byte 4", nullptr},
      {"lone char", "Zm9vY", "illegal base64 data at input byte 4", nullptr},
      {"space", "Zm9v Yg==", "illegal base64 data at input byte 4", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Base64Decode(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(d.has_value()) << d.error().message;
      EXPECT_EQ(*d, c.plain);
    } else {
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error().message, c.error);
      EXPECT_EQ(d.error().code, Code::kInvalid);
    }
  }
  EXPECT_FALSE(Base64URLDecode("Zg==").has_value()) << "raw encoding has no padding";
  // A single character carries 6 bits, too few for a byte, so it is invalid even without padding
  // rules.
  EXPECT_FALSE(Base64URLDecode("Z").has_value());
}

TEST(CryptoTest, ConstantTimeEqual) {
  struct Case {
    const char* name;
    // std::string rather than const char*, so the row with an embedded NUL keeps its full length
    // and the difference after the NUL is seen.
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"both empty", "", "", true},
      {"same", "secret-token", "secret-token", true},
      {"last byte differs", "secret-token", "secret-tokeN", false},
      {"first byte differs", "secret-token", "Secret-token", false},
      {"prefix", "secret", "secret-token", false},
      {"empty vs not", "", "x", false},
      {"embedded NUL", std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal);
    // Swapped as well, so the shorter argument is tried on both sides.
    EXPECT_EQ(ConstantTimeEqual(c.b, c.a), c.equal);
  }
}

TEST(CryptoTest, RandomBytesAndHex) {
  EXPECT_EQ(RandomBytes(0), "");
  EXPECT_EQ(RandomBytes(33).size(), 33u);
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string h = RandomHex(16);
    ASSERT_EQ(h.size(), 32u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    seen.insert(h);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// Buffered id bytes: never repeated across refills, threads or a fork.
TEST(CryptoTest, RandomIDHexNeverRepeats) {
  constexpr int kThreads = 4;
  constexpr int kEach = 3000;  // several refills of the per-thread buffer
  // Sized before the threads start: the outer vector never reallocates, and each thread appends
  // only to ids[t], so no lock is needed.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(RandomIDHex(8));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> seen;
  for (const auto& list : ids) {
    for (const auto& id : list) {
      ASSERT_EQ(id.size(), 16u);
      ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
      seen.insert(id);
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(RandomIDHex(4096).size(), 8192u);  // larger than the buffer: drawn directly

  // A forked child does not hand out the bytes its parent buffered.
  (void)RandomIDHex(8);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // fork copies the calling thread's memory, buffered id bytes included. Without a refill in the
  // child, both processes would produce the same next id.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string id = RandomIDHex(8);
    (void)!::write(fds[1], id.data(), id.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string from_child(16, '\0');
  // The parent has closed its write end, so a child that dies early gives end of file and a failed
  // assertion here instead of a read that never returns.
  ASSERT_EQ(::read(fds[0], from_child.data(), from_child.size()), 16);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_NE(from_child, RandomIDHex(8));
}

TEST(CryptoTest, RandomFloatStaysInUnitIntervalOnEveryThread) {
  constexpr int kThreads = 4;
  // One uniform draw has a standard deviation of about 0.289, so the mean of 50000 has about
  // 0.0013. The 0.02 tolerance below is some 15 times that, so chance alone will practically never
  // fail the test.
  constexpr int kDraws = 50000;
  std::vector<double> sums(kThreads, 0);
  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kDraws; ++i) {
        double x = RandomFloat();
        // Written as a negated range so that a NaN, which fails both comparisons, counts as bad
        // too.
        if (!(x >= 0.0 && x < 1.0)) ++bad[t];
        sums[t] += x;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(bad[t], 0);
    // The mean of 50000 uniform draws is 0.5 within a few thousandths.
    EXPECT_NEAR(sums[t] / kDraws, 0.5, 0.02);
  }
  // Threads are seeded apart: their sums do not coincide.
  EXPECT_NE(sums[0], sums[1]);
}

}  // namespace
}  // namespace zuvo::crypto
