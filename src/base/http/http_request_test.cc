/*
 * Runs Request::ReadBody against scripted readers and checks the returned bytes, the error and the
 * body_limit_hit flag. A reader is handed to a request built by MakeRequest, and content_length,
 * set by hand, selects the path: zero or more goes through the presized buffer, -1 through
 * ReadAll. One test varies sizes, limits and read pieces; the other makes the reader itself fail.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "base/http/http_server.h"
#include "base/http/http_testing.h"

namespace zuvo::http {
namespace {

// Hands out at most `piece` bytes a read, as a socket does.
class PieceReader : public Reader {
 public:
  PieceReader(std::string data, size_t piece) : data_(std::move(data)), piece_(piece) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Once data_ is used up this is 0, which ReadBody takes as the end of the body.
    size_t k = std::min({n, piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
};

// Neighbouring bytes differ, so a piece stored at a wrong offset shows up in the comparison.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// The declared length sizes the read; what arrives and the limit decide the outcome, as they
// do for a body of unknown length.
TEST(RequestTest, ReadBodyOfDeclaredLength) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  struct Case {
    const char* name;
    size_t sent;
    int64_t declared;  // -1: unknown (chunked)
    int64_t limit;
    size_t piece;
    bool too_large;
  };
  // With 500 declared and 900 sent, the buffer starts at 501 bytes, fills, and doubles to 1002.
  // With 9 MiB declared it starts at 4 MiB + 1 and grows once to 9 MiB + 1. With 1200 sent, the
  // 1001st byte breaks the limit.
  const Case cases[] = {
      {"exact", 100000, 100000, kMiB, 4096, false},
      {"one byte at a time", 300, 300, 1000, 1, false},
      {"empty", 0, 0, 1000, 64, false},
      {"no limit", 70000, 70000, -1, 65536, false},
      {"exactly the limit", 1000, 1000, 1000, 7, false},
      {"fewer bytes than declared", 500, 800, 1000, 64, false},
      {"more bytes than declared", 900, 500, 1000, 64, false},
      {"more than declared, past the limit", 1200, 500, 1000, 64, true},
      {"unknown length past the limit", 1200, -1, 1000, 64, true},
      {"declared past the presized part", 9 * kMiB, 9 * kMiB, 16 * kMiB, 65536, false},
      {"more than a long declared length", 6 * kMiB, 5 * kMiB, 16 * kMiB, 65536, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = pattern(c.sent);
    Request r = MakeRequest("POST", "/v1/messages");
    r.content_length = c.declared;
    r.SetBody(std::make_unique<PieceReader>(body, c.piece));
    auto got = r.ReadBody(c.limit);
    if (c.too_large) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, "http: request body too large");
      EXPECT_TRUE(r.body_limit_hit());
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, body);
    EXPECT_FALSE(r.body_limit_hit());
  }
}

// A reader's failure is the read's, whatever was read before it.
TEST(RequestTest, ReadBodyFailsWithItsReader) {
  class Failing : public Reader {
   public:
    Result<size_t> Read(char* buf, size_t n) override {
      // The first call delivers 10 bytes, so the error arrives with a partial body already
      // buffered.
      if (calls_++ > 0) return Fail(Code::kMalformed, "broken chunk");
      std::fill_n(buf, std::min<size_t>(n, 10), 'x');
      return std::min<size_t>(n, 10);
    }

   private:
    int calls_ = 0;
  };
  // Both lengths stay below the limit of 1000, so the size checks cannot be what fails.
  for (int64_t declared : {int64_t{-1}, int64_t{100}}) {
    SCOPED_TRACE(declared);
    Request r = MakeRequest("POST", "/v1/messages");
    r.content_length = declared;
    r.SetBody(std::make_unique<Failing>());
    auto got = r.ReadBody(1000);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(Code::kMalformed));
    // Only a kTooLarge error sets the flag.
    EXPECT_FALSE(r.body_limit_hit());
  }
}

}  // namespace
}  // namespace zuvo::http
