/*
 * Exercises one gzip codec through its three ways in: the one-shot Compress and Decompress, the
 * push-style Decompressor (Feed or Inflate, then Finish) and the pulling Reader over an
 * http::Reader. Most data comes from Compress, with zlib called directly to write a member with
 * optional header fields and to decode as a second opinion. The helpers supply exact bytes,
 * repeatable compressible text and a source that reads in small steps or fails. Error codes and
 * some message texts are compared literally, so changing either in the codec breaks these tests.
 */
#include "base/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "base/crypto.h"

namespace zuvo::gzip {
namespace {

// Takes ints so that values such as 0xff need no cast at the call, and builds byte by byte so that
// embedded zeros are kept.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// Text that compresses well but is not trivially periodic.
std::string compressible(size_t n) {
  std::string s;
  s.reserve(n);
  // The number steps through 0, 919, 838, 757 and so on. 7919 shares no factor with 1000, so the
  // lines repeat only after 1000 of them. The loop may overshoot n, and the resize below then cuts
  // the last line short.
  for (size_t i = 0; s.size() < n; ++i) s += "{\"line\":" + std::to_string(i * 7919 % 1000) + "}\n";
  s.resize(n);
  return s;
}

// A member as other gzip writers make them: name, comment, extra field, header CRC, a time.
std::string zlibMemberWithHeaderFields(std::string_view data) {
  z_stream s{};
  // Window bits 31 is 15 plus 16: the largest window, with a gzip wrapper instead of zlib's.
  EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  gz_header h{};
  // One subfield: a two-byte id, its length 2 in little-endian order, then two bytes of data. zlib
  // keeps only pointers to the header and these arrays, so they must stay alive until deflate has
  // written them.
  static unsigned char extra[] = {'A', 'B', 2, 0, 'x', 'y'};
  static char name[] = "record.json";
  static char comment[] = "a comment";
  h.time = 1700000000;
  h.os = 3;
  h.extra = extra;
  h.extra_len = sizeof(extra);
  h.name = reinterpret_cast<Bytef*>(name);
  h.comment = reinterpret_cast<Bytef*>(comment);
  h.hcrc = 1;
  EXPECT_EQ(deflateSetHeader(&s, &h), Z_OK);
  // Sized so that the single deflate call below can finish. Without enough room it would not
  // return Z_STREAM_END, and the member would be incomplete.
  std::string out(deflateBound(&s, data.size()) + 64, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// A source that hands out at most `step` bytes per read, then optionally fails.
class TrickleReader : public http::Reader {
 public:
  // `step` must be at least 1, because a read of 0 bytes means the end of the stream.
  TrickleReader(std::string data, size_t step, bool fail_at_end = false)
      : data_(std::move(data)), step_(step), fail_at_end_(fail_at_end) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == data_.size()) {
      // The failure comes only once all the data has been handed out, and again on each later
      // read.
      if (fail_at_end_) return Fail(Code::kUnavailable, "connection reset by peer");
      return size_t{0};
    }
    size_t k = std::min({n, step_, data_.size() - pos_});
    data_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t step_;
  bool fail_at_end_;
  size_t pos_ = 0;
};

// Stops at the first read of 0, so `bufsize` must not be 0. On a failure the bytes gathered so far
// are dropped and only the error is returned.
Result<std::string> readAll(http::Reader& r, size_t bufsize) {
  std::string out;
  std::string buf(bufsize, '\0');
  while (true) {
    ZUVO_ASSIGN_OR_RETURN(size_t n, r.Read(buf.data(), buf.size()));
    if (n == 0) return out;
    out.append(buf.data(), n);
  }
}

TEST(GzipTest, CompressWritesGoHeaderAndTrailer) {
  std::string z = Compress("hello");
  // 10 bytes of header and 8 of trailer are the least a member can hold around its deflate data.
  ASSERT_GE(z.size(), 18u);
  EXPECT_EQ(z.substr(0, 10), bytes({0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff}));
  // CRC-32 of "hello" is 0x3610a686, little-endian, then ISIZE 5.
  EXPECT_EQ(z.substr(z.size() - 8), bytes({0x86, 0xa6, 0x10, 0x36, 0x05, 0x00, 0x00, 0x00}));
  std::string empty = Compress("");
  EXPECT_EQ(empty.substr(0, 10), z.substr(0, 10));
  // The checksum and the length of empty input are both 0, which makes the whole trailer zero.
  EXPECT_EQ(empty.substr(empty.size() - 8), std::string(8, '\0'));
  // Faster levels keep the header apart from XFL, which marks the fastest one.
  for (int level = kMinLevel; level <= kMaxLevel; ++level) {
    SCOPED_TRACE(level);
    std::string header = Compress("hello", level).substr(0, 10);
    EXPECT_EQ(header.substr(0, 8), z.substr(0, 8));
    // Level 1 gives 4, levels from 8 up give 2 and those between give 0. Byte 8 is the only header
    // byte that depends on the level; the time stays 0, so the header does not vary from run to
    // run.
    EXPECT_EQ(header[8], level == 1 ? 0x04 : level >= 8 ? 0x02 : 0x00);
    EXPECT_EQ(header[9], z[9]);
  }
}

TEST(GzipTest, RoundTrips) {
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {
      {"empty", ""},
      {"short", "hello, world"},
      {"binary", bytes({0, 1, 2, 0xff, 0xfe, 0, 0x1f, 0x8b})},
      {"incompressible 300 KiB", crypto::RandomBytes(300 * 1024)},
      {"compressible 3 MiB", compressible(3 << 20)},
  };
  for (const auto& c : cases) {
    // Covers the default, both ends of the range and level 2, the first one past the fastest.
    for (int level : {kDefaultLevel, kMinLevel, 2, kMaxLevel}) {
      SCOPED_TRACE(std::string(c.name) + " at level " + std::to_string(level));
      std::string z = Compress(c.data, level);
      auto d = Decompress(z);
      ASSERT_TRUE(d.has_value()) << d.error().message;
      EXPECT_EQ(*d, c.data);
      // zlib's own gzip decoder agrees: the member is standard.
      std::string plain(c.data.size() + 1, '\0');
      z_stream s{};
      ASSERT_EQ(inflateInit2(&s, 31), Z_OK);
      s.next_in = reinterpret_cast<Bytef*>(z.data());
      s.avail_in = static_cast<uInt>(z.size());
      s.next_out = reinterpret_cast<Bytef*>(plain.data());
      // One byte more than the data, so zlib has room even for the empty case, and a decode that
      // ran long would show up in total_out.
      s.avail_out = static_cast<uInt>(plain.size());
      EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
      EXPECT_EQ(s.total_out, c.data.size());
      // No input left over means the output is exactly one member with nothing behind it.
      EXPECT_EQ(s.avail_in, 0u);
      inflateEnd(&s);
    }
  }
  // 1 MiB must shrink to under 262144 bytes, which shows that the data is really compressed and
  // not just stored.
  EXPECT_LT(Compress(compressible(1 << 20)).size(), (1u << 20) / 4);
}

TEST(GzipTest, ReadsConcatenatedMembersAndForeignHeaders) {
  std::string z =
      Compress("first,") + Compress("") + zlibMemberWithHeaderFields("second,") + Compress("third");
  auto d = Decompress(z);
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_EQ(*d, "first,second,third");

  // The same fed one byte at a time.
  Decompressor dec;
  std::string out;
  // Each header field, the deflate data and the trailer are split at every byte here, so the
  // decoder has to carry its state from one Feed to the next.
  for (char c : z) ASSERT_TRUE(dec.Feed(std::string_view(&c, 1), &out).has_value());
  EXPECT_TRUE(dec.Finish().has_value());
  EXPECT_EQ(out, "first,second,third");
  // The empty member adds no output but still counts.
  EXPECT_EQ(dec.members(), 4u);
}

TEST(GzipTest, RefusesCorruptInput) {
  const std::string good = Compress(compressible(20000));
  // Works on a copy, so `good` stays intact. XOR with a nonzero mask changes the byte whatever its
  // value was.
  auto flip = [&](size_t at) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ 0x55);
    return s;
  };
  struct Case {
    const char* name;
    std::string data;
    Code code;
  };
  // The offsets follow the member's layout: byte 2 is the method, byte 12 lies in the deflate data
  // after the 10-byte header, and the last 8 bytes are 4 of checksum and 4 of size. So size() - 6
  // hits the checksum and size() - 2 the length. Wrong bytes give kInvalid and input that stops
  // early gives kEOF; even zero padding counts as wrong bytes.
  const Case cases[] = {
      {"empty", "", Code::kEOF},
      {"not gzip", "plain text, not compressed", Code::kInvalid},
      {"zlib wrapper", bytes({0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}), Code::kInvalid},
      {"bad method", flip(2), Code::kInvalid},
      {"deflate data damaged", flip(12), Code::kInvalid},
      {"crc damaged", flip(good.size() - 6), Code::kInvalid},
      {"size damaged", flip(good.size() - 2), Code::kInvalid},
      {"header cut", good.substr(0, 5), Code::kEOF},
      {"data cut", good.substr(0, good.size() / 2), Code::kEOF},
      {"trailer cut", good.substr(0, good.size() - 3), Code::kEOF},
      {"garbage after member", good + "junk", Code::kInvalid},
      {"zero padding after member", good + std::string(4, '\0'), Code::kInvalid},
      {"second member cut", good + good.substr(0, 4), Code::kEOF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Decompress(c.data);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().code, c.code) << d.error().message;
  }
  EXPECT_EQ(Decompress("not gzip").error().message, "gzip: invalid header");
  EXPECT_EQ(Decompress(flip(good.size() - 6)).error().message, "gzip: invalid checksum");
  // Cut input and empty input share the code kEOF; only the message tells them apart, "unexpected
  // EOF" against "EOF".
  EXPECT_EQ(Decompress(good.substr(0, 30)).error().message, "unexpected EOF");
  EXPECT_EQ(Decompress("").error().message, "EOF");
  // No prefix of a member decodes as complete.
  for (size_t n = 0; n < good.size(); n += 97) {
    // Samples a cut every 97 bytes, beginning with no input at all.
    EXPECT_FALSE(Decompress(good.substr(0, n)).has_value()) << n;
  }
}

TEST(GzipTest, CapsDecompressedSize) {
  std::string data = compressible(100000);
  std::string z = Compress(data) + Compress("x");
  // The cap is inclusive and covers all members together: 100000 bytes plus 1 fit in 100001, while
  // a cap of 100000 fails on the second member's single byte.
  EXPECT_EQ(Decompress(z, 100001).value(), data + "x");
  auto over = Decompress(z, 100000);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, Code::kTooLarge);
  EXPECT_EQ(Decompress(z, 0).error().code, Code::kTooLarge);
  // A cap of 0 still admits a member that decodes to nothing.
  EXPECT_EQ(Decompress(Compress(""), 0).value(), "");
  // A bomb stops at the cap, not at its full size.
  auto bomb = Decompress(Compress(std::string(16 << 20, 'a')), 1 << 20);
  ASSERT_FALSE(bomb.has_value());
  EXPECT_EQ(bomb.error().code, Code::kTooLarge);
}

TEST(GzipTest, FeedKeepsWhatCameBeforeAFailure) {
  std::string data = compressible(300000);
  // A good member, then a damaged one: the first member's bytes survive the error.
  std::string second = Compress("second member");
  second[12] = static_cast<char>(second[12] ^ 0xff);
  Decompressor dec;
  std::string out;
  auto r = dec.Feed(Compress(data) + second, &out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, Code::kInvalid);
  // Only the front is compared, as the damaged member may have put out some bytes before its error
  // was found.
  EXPECT_EQ(out.substr(0, data.size()), data);
  EXPECT_FALSE(dec.Feed("more", &out).has_value()) << "errors are sticky";
  EXPECT_FALSE(dec.Finish().has_value());

  // Over the cap: exactly the first max_out bytes are kept.
  Decompressor capped;
  std::string head;
  auto big = capped.Feed(Compress(data), &head, 1000);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().code, Code::kTooLarge);
  EXPECT_EQ(head, data.substr(0, 1000));
}

TEST(GzipTest, InflateIntoTinyBuffersLosesNothing) {
  std::string data = compressible(50000) + std::string(5000, 'z');
  std::string z = Compress(data) + Compress("tail");
  Decompressor dec;
  std::string out;
  std::string_view in(z);
  char buf[3];
  // Input in 1000-byte slices, output 3 bytes at a time: held-back output must come out.
  for (size_t off = 0; off < z.size(); off += 1000) {
    std::string_view slice = in.substr(off, 1000);
    while (true) {
      // Inflate moves `slice` past the input it consumed, so the same view is passed again until
      // it is empty.
      auto n = dec.Inflate(&slice, buf, sizeof(buf));
      ASSERT_TRUE(n.has_value()) << n.error().message;
      out.append(buf, *n);
      // Both conditions are needed. A full buffer may mean that more output is held back, so after
      // 3 bytes the loop calls again even with no input left; a short count with input remaining
      // means there is still data to decode.
      if (*n < sizeof(buf) && slice.empty()) break;
    }
  }
  EXPECT_TRUE(dec.Finish().has_value());
  EXPECT_EQ(out, data + "tail");
}

TEST(GzipTest, ReaderDecodesAStreamIncrementally) {
  std::string data = compressible(200000);
  std::string z = Compress(data) + Compress("!");
  for (size_t step : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
    SCOPED_TRACE(step);
    // This form of New refers to the source without owning it, so `src` has to outlive the reader.
    TrickleReader src(z, step);
    auto r = Reader::New(src);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    auto got = readAll(**r, 1000);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, data + "!");
  }
  // Owning form.
  auto owned = Reader::New(std::make_unique<http::StringReader>(Compress("abc")));
  ASSERT_TRUE(owned.has_value());
  // Three bytes through a 2-byte buffer take a read of 2, a read of 1 and then the end.
  EXPECT_EQ(readAll(**owned, 2).value(), "abc");
}

TEST(GzipTest, ReaderReportsHeaderErrorsAtOnceAndPassesSourceErrors) {
  struct Case {
    const char* name;
    std::string data;
    Code code;
    const char* message;
  };
  const Case cases[] = {
      {"empty", "", Code::kEOF, "EOF"},
      {"bad magic", "GET / HTTP/1.1", Code::kInvalid, "gzip: invalid header"},
      {"short header", Compress("x").substr(0, 6), Code::kEOF, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // At 2 bytes per read, New has to gather the header over several reads before it can judge it.
    TrickleReader src(c.data, 2);
    auto r = Reader::New(src);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
  // The data is decoded up to the failure, then the source's own error comes through.
  std::string z = Compress(compressible(10000));
  // Dropping 4 bytes removes the length and leaves the checksum. The header is whole, so New
  // succeeds and the failure appears only while reading.
  TrickleReader src(z.substr(0, z.size() - 4), 100, /*fail_at_end=*/true);
  auto r = Reader::New(src);
  ASSERT_TRUE(r.has_value());
  auto got = readAll(**r, 512);
  ASSERT_FALSE(got.has_value());
  // The source's failure must not be turned into the "unexpected EOF" that the same cut gives
  // below, where the source ends cleanly.
  EXPECT_EQ(got.error().code, Code::kUnavailable);
  EXPECT_EQ(got.error().message, "connection reset by peer");
  // A stream cut inside the trailer fails rather than passing for complete.
  TrickleReader cut(z.substr(0, z.size() - 4), 100);
  auto rc = Reader::New(cut);
  ASSERT_TRUE(rc.has_value());
  auto got2 = readAll(**rc, 512);
  ASSERT_FALSE(got2.has_value());
  EXPECT_EQ(got2.error().message, "unexpected EOF");
}

}  // namespace
}  // namespace zuvo::gzip
