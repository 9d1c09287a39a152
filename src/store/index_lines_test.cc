/*
 * Checks that an index line cut to a byte limit still reads back as the record it came from.
 * Records are built in memory, turned into a line, fitted and parsed again, so most expectations
 * compare decoded fields of the record before and after. The table's loop runs the checks common
 * to all cases, then the case's own. The other tests pin the exact limit, the refusal that leaves
 * the line untouched, and the path through the encoder, where the same text must come back whole
 * from the record file.
 */
#include "store/index_lines.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/gzip.h"
#include "base/text.h"
#include "store/record_file.h"
#include "store/store.h"
#include "store/testing.h"

namespace zuvo::store::internal {
namespace {

// A failed Marshal is recorded as a test failure but does not stop the caller, which then goes on
// with an empty line.
std::string lineOf(const Record& r) {
  auto line = Marshal(r, true);
  EXPECT_TRUE(line) << line.error().message;
  return line ? *line : std::string();
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Each case: a record, the line limit, and what the fitted line must read back as. Every fitted
// line also fits, reads back as a record with the same id and time, and is valid UTF-8; a line
// that needs no cut is left byte for byte.
TEST(FitLineTest, Table) {
  struct Case {
    const char* name;
    std::function<void(Record&)> make;
    size_t max_line;
    std::function<void(const Record& was, const Record& got)> check;
  };
  // The strict less-than matters: a string that was not cut at all is also a prefix of itself and
  // would otherwise pass.
  auto prefixOf = [](const std::string& got, const std::string& was) {
    EXPECT_LT(got.size(), was.size());
    EXPECT_EQ(was.substr(0, got.size()), got);
  };
  const Case cases[] = {
      {"a line that fits is left alone", [](Record& r) { r.error = std::string(500, 'e'); }, 4096,
       [](const Record& was, const Record& got) { EXPECT_EQ(got, was); }},
      {"one long error is cut, nothing else", [](Record& r) { r.error = std::string(5000, 'e'); },
       1000,
       [&](const Record& was, const Record& got) {
         prefixOf(got.error, was.error);
         // Putting the full error back and comparing whole records shows that no other field
         // changed.
         Record rest = got;
         rest.error = was.error;
         EXPECT_EQ(rest, was);
       }},
      {"the longest texts are cut to one length, shorter ones kept",
       [](Record& r) {
         r.error = std::string(3000, 'e');
         r.route_reason = std::string(2000, 'r');
         r.model = std::string(100, 'm');
       },
       1500,
       [&](const Record& was, const Record& got) {
         prefixOf(got.error, was.error);
         prefixOf(got.route_reason, was.route_reason);
         // Both texts are plain ASCII, so no character boundary shortens one more than the other
         // and both end exactly at the common cap.
         EXPECT_EQ(got.error.size(), got.route_reason.size());
         EXPECT_EQ(got.model, was.model);
       }},
      {"an escaped '<' counts six bytes and is never split",
       [](Record& r) { r.error = std::string(1000, '<'); }, 1001,
       [&](const Record& was, const Record& got) {
         prefixOf(got.error, was.error);
         // At six bytes each, at most 166 of the 1000 fit under this limit; more than 100 shows
         // the cut is not needlessly deep.
         EXPECT_GT(got.error.size(), 100u);
       }},
      {"a character of several bytes is never split",
       [](Record& r) { r.error = repeat("\xC3\xA9", 1000) + "x"; }, 1000,
       [&](const Record& was, const Record& got) {
         prefixOf(got.error, was.error);
         // Each character is two bytes and the single "x" at the end is cut away, so an odd size
         // would mean half a character.
         EXPECT_EQ(got.error.size() % 2, 0u);
       }},
      {"a surrogate pair of escapes stays whole",
       [](Record& r) { r.stages["s"] = "\"" + repeat("\\ud83d\\ude00", 300) + "x\""; }, 1500,
       [&](const Record&, const Record& got) {
         auto v = json::Parse(got.stages.at("s"));
         ASSERT_TRUE(v) << v.error().message;
         const std::string text(v->Root().Str());
         EXPECT_GT(text.size(), 100u);
         // The division rounds down, so a leftover part of a four-byte character makes the two
         // texts differ.
         EXPECT_EQ(text, repeat("\xF0\x9F\x98\x80", text.size() / 4));
       }},
      {"strings inside stage summaries and arrays are cut too",
       [](Record& r) {
         r.stages["s"] = fmt::format(R"({{"note":"{}","n":[1,2]}})", std::string(3000, 'n'));
         Attempt a;
         a.n = 1;
         a.message = std::string(3000, 'a');
         r.attempts = {a};
       },
       2000,
       [&](const Record& was, const Record& got) {
         ASSERT_EQ(got.attempts.size(), 1u);
         prefixOf(got.attempts[0].message, was.attempts[0].message);
         auto v = json::Parse(got.stages.at("s"));
         ASSERT_TRUE(v) << v.error().message;
         EXPECT_EQ(v->Root()["n"].Raw(), "[1,2]");
         EXPECT_LT(v->Root()["note"].Str().size(), 3000u);
       }},
      {"the id and the time are kept whatever the others give up",
       [](Record& r) {
         r.id = std::string(400, 'i');
         r.error = std::string(3000, 'e');
       },
       800,
       [&](const Record& was, const Record& got) {
         prefixOf(got.error, was.error);
         // The id alone takes 400 of the 799 bytes allowed, so the error must end up shorter than
         // the id, which stays whole although it is then the longer string.
         EXPECT_LT(got.error.size(), 400u);
       }},
      {"member names are kept",
       [](Record& r) { r.stage_errors[std::string(600, 'k')] = std::string(3000, 'v'); }, 1200,
       [&](const Record& was, const Record& got) {
         ASSERT_EQ(got.stage_errors.size(), 1u);
         const auto& [key, value] = *got.stage_errors.begin();
         EXPECT_EQ(key, was.stage_errors.begin()->first);
         prefixOf(value, was.stage_errors.begin()->second);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record was;
    was.id = "20260105T093000-0000000000000001";
    was.time = Time::Unix(1767598200, 250000000).In(2 * 3600);
    was.method = "POST";
    was.path = "/v1/messages";
    // Runs after the defaults are set, so a case can replace them, as the one with the long id
    // does.
    c.make(was);
    const std::string before = lineOf(was);
    std::string line = before;
    ASSERT_TRUE(FitLine(&line, c.max_line));
    // Strictly less, because the limit also counts the line feed that the line does not yet carry.
    EXPECT_LT(line.size(), c.max_line);
    if (before.size() < c.max_line) {
      EXPECT_EQ(line, before);
    }
    EXPECT_TRUE(text::ValidUTF8(line));
    auto got = ParseRecord(line);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->id, was.id);
    EXPECT_TRUE(got->time == was.time);
    EXPECT_EQ(LeadingID(line), was.id);
    c.check(was, *got);
    // The same line fits the same way.
    std::string again = before;
    ASSERT_TRUE(FitLine(&again, c.max_line));
    EXPECT_EQ(again, line);
  }
}

TEST(FitLineTest, ExactlyAtTheLimitWithItsLineFeed) {
  Record r;
  r.id = "x";
  r.error = std::string(100, 'e');
  const std::string line = lineOf(r);
  std::string fits = line;
  ASSERT_TRUE(FitLine(&fits, line.size() + 1));
  EXPECT_EQ(fits, line);
  std::string one_over = line;
  // The excess is size + 1 - size = 1 byte. A cap of 99 saves just that from the 100-byte error,
  // and shorter strings are not touched.
  ASSERT_TRUE(FitLine(&one_over, line.size()));
  EXPECT_EQ(one_over.size(), line.size() - 1);
  EXPECT_EQ(ParseRecord(one_over)->error, std::string(99, 'e'));
}

// Numbers, names and the id cannot be cut: the line is refused as it stands.
TEST(FitLineTest, ALineNoCutFitsIsRefusedUnchanged) {
  Record r;
  r.id = "x";
  r.error = std::string(100, 'e');
  // The array alone is 2003 bytes of numbers and punctuation, over the limit of 1000, so even
  // emptying the error cannot save enough.
  r.stages["n"] = "[" + repeat("1,", 1000) + "1]";
  const std::string line = lineOf(r);
  std::string refused = line;
  auto fit = FitLine(&refused, 1000);
  ASSERT_FALSE(fit);
  EXPECT_EQ(fit.error().message, fmt::format("index line too long ({} bytes)", line.size()));
  EXPECT_EQ(refused, line);
}

// The encoder's line is fitted to the index reader; the record file keeps the whole text.
TEST(FitLineTest, TheEncodersLineFitsTheReader) {
  Detail d;
  d.record.id = "20260105T093000-0000000000000001";
  // Each '<' takes six bytes escaped: the line would pass the reader's limit threefold.
  d.record.error = std::string(kMaxIndexLine / 2, '<');
  auto e = EncodeRecord(d);
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_LT(e->index_line.size(), kMaxIndexLine);
  // Cutting between six-byte escapes gives up at most five bytes beyond the cap, so the line ends
  // within a few bytes of the limit.
  EXPECT_GT(e->index_line.size(), kMaxIndexLine - 16);
  auto r = ParseRecord(e->index_line);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->error, std::string(r->error.size(), '<'));
  auto doc = gzip::Decompress(e->file);
  ASSERT_TRUE(doc);
  // The blob callback only returns an error, so the full text compared below cannot have come from
  // it.
  auto back = DecodeRecordDocument(
      *doc, [](const std::string&) -> Result<std::string> { return Fail(Code::kIO, "no blobs"); });
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->record.error, d.record.error);
}

}  // namespace
}  // namespace zuvo::store::internal
