/*
 * Checks the JSON helpers with requests from MakeRequest and answers captured by a
 * RecordingWriter. The reading cases follow a body through ReadLimited or Request::ReadBody into
 * the parser and expect either the raw first value or the exact error text. The answering cases
 * check the status together with the exact body, final line feed included.
 */
#include "base/http/http_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/http/http_testing.h"

namespace zuvo::http {
namespace {

// A JSON string value of `n` bytes in all, quotes included.
std::string jsonString(size_t n) {
  std::string s(n, 'x');
  s.front() = s.back() = '"';
  return s;
}

TEST(HttpJsonTest, ReadJSONTakesTheFirstValueWithinTheLimit) {
  // This is 71680 bytes, so when its reads come back full ReadLimited asks for 32768, 32768 and
  // then 6144.
  constexpr int64_t kLimit = 70 * 1024;  // past one read block
  const std::string big = jsonString(kLimit);
  struct Case {
    const char* name;
    std::string body;
    OverLimit over;
    bool declared;  // Content-Length sent
    std::string want_raw;
    std::string want_error;
  };
  const Case cases[] = {
      {"exactly the limit", big, OverLimit::kRefuse, true, big, ""},
      {"over, declared", big + " ", OverLimit::kRefuse, true, "", "http: request body too large"},
      {"over, not declared", big + " ", OverLimit::kRefuse, false, "",
       "http: request body too large"},
      {"cut after the value", big + " trailing", OverLimit::kCut, true, big, ""},
      {"cut through the value", jsonString(kLimit + 10), OverLimit::kCut, true, "",
       "unexpected EOF"},
      {"empty", "", OverLimit::kCut, true, "", "EOF"},
      {"first of two", R"({"a":1} {"b":2})", OverLimit::kRefuse, true, R"({"a":1})", ""},
  };
  // The value in the "cut after the value" case fills the limit exactly, so the parser never sees
  // the trailing text; the 71690-byte string loses its closing quote to the cut and ends early.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = MakeRequest("PUT", "/api/x", c.body);
    if (!c.declared) r.content_length = -1;
    auto doc = ReadJSON(r, kLimit, c.over);
    if (c.want_error.empty()) {
      ASSERT_TRUE(doc) << doc.error().message;
      EXPECT_EQ(doc->Root().Raw(), c.want_raw);
    } else {
      ASSERT_FALSE(doc);
      EXPECT_EQ(doc.error().message, c.want_error);
    }
  }
}

TEST(HttpJsonTest, ReadLimitedLeavesTheRestUnread) {
  Request r = MakeRequest("POST", "/api/x", std::string(40000, 'a') + "tail");
  // With full reads the second one asks for 40000 - 32768 = 7232 bytes; asking for a whole block
  // would swallow the tail.
  auto head = ReadLimited(r, 40000);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, std::string(40000, 'a'));
  auto rest = ReadAll(r.body());
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "tail");
  EXPECT_FALSE(r.body_limit_hit());
}

TEST(HttpJsonTest, ReadJSONOrAnswerAnswersTheFailure400) {
  Request r = MakeRequest("PUT", "/api/x", "{\"a\":");
  RecordingWriter w;
  EXPECT_FALSE(ReadJSONOrAnswer(w, r, 1024, "invalid JSON: ", OverLimit::kCut));
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.written_header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), "{\"error\":\"invalid JSON: unexpected EOF\"}\n");
}

TEST(HttpJsonTest, WriteJSONWithAnswersAWriterFailure500) {
  RecordingWriter ok;
  WriteJSONWith(ok, 201, [](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("a<b");
    jw.Int(1);
    jw.EndObject();
  });
  EXPECT_EQ(ok.status(), 201);
  EXPECT_EQ(ok.body(), "{\"a\\u003cb\":1}\n");

  RecordingWriter bad;
  // NaN has no JSON form. The value is built in a string before any header is written, so 500 can
  // still replace the 200.
  WriteJSONWith(bad, 200, [](json::Writer& jw) { jw.Double(std::nan("")); });
  EXPECT_EQ(bad.status(), 500);
  EXPECT_EQ(bad.body(), "{\"error\":\"json: unsupported value: NaN\"}\n");
}

}  // namespace
}  // namespace zuvo::http
