/*
 * Checks reading and writing of server-sent events against fixed streams with known results. Most
 * parsing cases go through parseInChunks, which feeds the pieces to one Parser and collects what
 * its callback delivers as Got records. The central idea is that chunk borders must not matter, so
 * streams are cut at each position and must give the same result each time. Finish comes after the
 * last Feed, as it alone delivers a last line or event that has no terminator. Other tests drive
 * LineSplitter directly, or send AppendEvent output back through the parser.
 */
#include "base/http/sse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zuvo::sse {
namespace {

// Holds its own strings, so collected results stay comparable after the callback that supplied the
// Event has returned.
struct Got {
  std::string type, data, id;
  // Tells an event with no data line from one whose data is empty: "event: ping" alone gives
  // false, while "data: " gives true with the same empty string.
  bool has_data;
  bool operator==(const Got&) const = default;
};

// Lets gtest print readable values on a mismatch. It must stay in the namespace of Got, where
// argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& os, const Got& g) {
  return os << "{type=" << g.type << " data=" << g.data << " id=" << g.id
            << " has_data=" << g.has_data << "}";
}

Got got(const Event& e) { return Got{e.type, e.data, e.id, e.has_data}; }

// A stream exercising every rule: BOM, all three line ends, comments, several data lines, a
// field without colon, an extra space kept, ids (one with a NUL, ignored), retry, an event
// without data, a block with nothing to deliver and an unterminated last event.
const std::string kStream = std::string(
                                "\xEF\xBB\xBF: comment\r\n"
                                "event: message_start\r\n"
                                "data: {\"type\":\"message_start\"}\r\n"
                                "\r\n"
                                "data:first\n"
                                "data\n"
                                "data:  two\n"
                                "id: 7\n"
                                "\n"
                                "event: ping\r"
                                "\r"
                                "retry: 1500\n"
                                "retry: 15x\n"
                                "id: 8") +
                            std::string("\0", 1) +
                            "bad\n"
                            "unknown: x\n"
                            ":only a comment\n"
                            "\n"
                            "data: [DONE]\r\n\r\n"
                            "event: tail\ndata: unterminated";

// The second entry joins three data lines with "\n": "first", "" from the bare "data", and " two",
// which loses only one of its two spaces. The id 7 then stays on later events, since the id line
// with a NUL changes nothing. The block holding retry, that id, an unknown field and a comment
// yields no entry.
const std::vector<Got> kWant = {
    {"message_start", "{\"type\":\"message_start\"}", "", true},
    {"", "first\n\n two", "7", true},
    {"ping", "", "7", false},
    {"", "[DONE]", "7", true},
};
// Kept apart from kWant because no blank line follows it, so it appears only when Finish is
// called.
const Got kTail = {"tail", "unterminated", "7", true};

// One Parser sees all chunks, so partial lines, the pending event and the last id must survive
// from one Feed to the next. The views must point to storage that outlives the call. Without
// `finish`, an unterminated last event is left out of the result.
std::vector<Got> parseInChunks(const std::vector<std::string_view>& chunks, bool finish,
                               int64_t* retry = nullptr) {
  Parser p;
  std::vector<Got> out;
  for (auto c : chunks) p.Feed(c, [&](const Event& e) { out.push_back(got(e)); });
  if (finish) p.Finish([&](const Event& e) { out.push_back(got(e)); });
  if (retry != nullptr) *retry = p.retry_ms();
  return out;
}

TEST(SseTest, ParsesEveryRuleOfTheSampleStream) {
  int64_t retry = 0;
  EXPECT_EQ(parseInChunks({kStream}, false, &retry), kWant);
  // The later "retry: 15x" is not a plain number and must leave the earlier value in place.
  EXPECT_EQ(retry, 1500);
  auto with_tail = kWant;
  with_tail.push_back(kTail);
  EXPECT_EQ(parseInChunks({kStream}, true), with_tail);
}

TEST(SseTest, SplittingAnywhereGivesTheSameEvents) {
  std::string_view s(kStream);
  auto with_tail = kWant;
  with_tail.push_back(kTail);
  // Both ends are included, so an empty first chunk and an empty second chunk are covered too.
  for (size_t i = 0; i <= s.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(parseInChunks({s.substr(0, i), s.substr(i)}, true), with_tail);
    // And with a third cut a few bytes later, so "\r" | "\n" splits meet pending lines.
    size_t j = std::min(s.size(), i + 3);
    ASSERT_EQ(parseInChunks({s.substr(0, i), s.substr(i, j - i), s.substr(j)}, true), with_tail);
  }
  // One byte per Feed splits everything that spans bytes, including the three-byte BOM and each
  // "\r\n".
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < s.size(); ++i) bytes.push_back(s.substr(i, 1));
  EXPECT_EQ(parseInChunks(bytes, true), with_tail);
}

TEST(SseTest, LineCallbackSeesEveryLine) {
  Parser p;
  std::vector<std::string> lines;
  int events = 0;
  p.Feed(
      "\xEF\xBB\xBF"
      "data: a\r\n\r\n: c\rdata: b",
      [&](const Event&) { ++events; }, [&](std::string_view l) { lines.emplace_back(l); });
  // The line callback gets blank and comment lines as well, without terminators and without the
  // BOM. "data: b" is absent because nothing has ended it yet.
  EXPECT_EQ(lines, (std::vector<std::string>{"data: a", "", ": c"}));
  EXPECT_EQ(events, 1);
  // Finish passes the pending line to the line callback and then delivers the event it completes.
  p.Finish([&](const Event&) { ++events; }, [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(lines.back(), "data: b");
  EXPECT_EQ(events, 2);
}

TEST(SseTest, EventsCarryTheLastIdAndResetForgetsIt) {
  Parser p;
  std::vector<Got> out;
  auto sink = [&](const Event& e) { out.push_back(got(e)); };
  // A bare "id" is a field with an empty value, so it clears the remembered id and the third event
  // carries none.
  p.Feed("id: 1\ndata: a\n\ndata: b\n\nid\ndata: c\n\n", sink);
  EXPECT_EQ(out,
            (std::vector<Got>{{"", "a", "1", true}, {"", "b", "1", true}, {"", "c", "", true}}));
  // Leaves three things for Reset to drop: a remembered id, a retry value and an unterminated data
  // line. If "data: x" survived, it would show up in the next event.
  p.Feed("id: 9\nretry: 10\ndata: x", sink);
  p.Reset();
  out.clear();
  p.Feed("data: y\n\n", sink);
  EXPECT_EQ(out, (std::vector<Got>{{"", "y", "", true}}));
  // -1 means no retry value has been seen since construction or Reset.
  EXPECT_EQ(p.retry_ms(), -1);
  EXPECT_FALSE(p.Finish(sink)) << "nothing pending after the blank line";
}

TEST(SseTest, LFModeKeepsLoneCarriageReturnsAsTheMetersRead) {
  // Only "\n" ends a line and every "\r" before it goes.
  const std::string stream = "data: a\r\r\nda\rta: b\n\ndata: c";
  for (size_t i = 0; i <= stream.size(); ++i) {
    SCOPED_TRACE(i);
    LineSplitter ls(LineEnds::kLF);
    std::vector<std::string> lines;
    auto sink = [&](std::string_view l) { lines.emplace_back(l); };
    ls.Feed(std::string_view(stream).substr(0, i), sink);
    ls.Feed(std::string_view(stream).substr(i), sink);
    EXPECT_EQ(ls.pending(), "data: c");
    // Finish returns true when it hands over a pending line and uses it up, so the second call
    // returns false.
    EXPECT_TRUE(ls.Finish(sink));
    EXPECT_FALSE(ls.Finish(sink));
    ASSERT_EQ(lines, (std::vector<std::string>{"data: a", "da\rta: b", "", "data: c"}));
  }
  Parser p(LineEnds::kLF);
  std::vector<Got> out;
  // "data: a" loses both "\r", and the following "\r\n" becomes a blank line that ends the event.
  // The "\r" inside "x\ry" is not before "\n", so it stays in the type.
  p.Feed("data: a\r\r\n\r\nevent: x\ry\ndata: z\n\n",
         [&](const Event& e) { out.push_back(got(e)); });
  EXPECT_EQ(out, (std::vector<Got>{{"", "a", "", true}, {"x\ry", "z", "", true}}));
}

TEST(SseTest, OverlongLinesAreDroppedThroughTheirEnd) {
  // A cap of 4 bytes: "abcd" fits, "abcde" is dropped whole, also when split across chunks.
  const std::string stream = "abcd\nabcdefgh\r\nxy\rz\nabcde\r\nlast-too-long";
  struct Case {
    const char* name;
    LineEnds ends;
    std::vector<std::string> want;
  };
  // "xy\rz" separates the modes: kAny ends a line at the "\r" and gives two short lines, while kLF
  // sees one line of exactly 4 bytes, which still fits.
  const Case cases[] = {
      {"any", LineEnds::kAny, {"abcd", "xy", "z"}},
      {"lf", LineEnds::kLF, {"abcd", "xy\rz"}},
  };
  for (const Case& c : cases) {
    for (size_t i = 0; i <= stream.size(); ++i) {
      SCOPED_TRACE(std::string(c.name) + " split at " + std::to_string(i));
      LineSplitter ls(c.ends, 4);
      std::vector<std::string> lines;
      auto sink = [&](std::string_view l) { lines.emplace_back(l); };
      ls.Feed(std::string_view(stream).substr(0, i), sink);
      ls.Feed(std::string_view(stream).substr(i), sink);
      // The cap also bounds what is buffered between feeds, not just the lines delivered.
      EXPECT_LE(ls.pending().size(), 4u);
      EXPECT_FALSE(ls.Finish(sink)) << "the unfinished last line was too long";
      EXPECT_EQ(lines, c.want);
    }
  }
}

TEST(SseTest, FeedSkippingPassesOverThePartTheReaderDeclines) {
  // The part is the run's lines after its first one; skip declines parts holding "keep".
  const std::string stream = "a\r\nb\nc\nkeep\nd\ne";
  // Returns the part as begin and end offsets into the run. For "x\ny\nz\n" the first "\n" is at
  // 1, so the part starts at 2, with "y".
  auto bounds = [](std::string_view run) {
    size_t lf = run.find('\n');
    return std::pair<size_t, size_t>(lf + 1, run.size());
  };
  // True means the part may be passed over unread; false makes the splitter read its lines.
  auto skip = [](std::string_view part) { return part.find("keep") == std::string_view::npos; };
  for (size_t i = 0; i <= stream.size(); ++i) {
    SCOPED_TRACE(i);
    LineSplitter ls(LineEnds::kLF, 8);
    std::vector<std::string> lines;
    auto sink = [&](std::string_view l) { lines.emplace_back(l); };
    ls.FeedSkipping(std::string_view(stream).substr(0, i), sink, bounds, skip);
    ls.FeedSkipping(std::string_view(stream).substr(i), sink, bounds, skip);
    EXPECT_TRUE(ls.Finish(sink));
    // Whatever the split, the line a chunk finishes, the first line of each run and the last
    // line (at Finish) are read, and "keep" always is.
    EXPECT_EQ(lines.front(), "a");
    EXPECT_EQ(lines.back(), "e");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "keep"), lines.end());
  }
  LineSplitter ls(LineEnds::kLF);
  std::vector<std::string> lines;
  auto sink = [&](std::string_view l) { lines.emplace_back(l); };
  ls.FeedSkipping(stream, sink, bounds, skip);
  ls.Finish(sink);
  // Fed whole, the part after "a" contains "keep", so skip returns false and each line is read,
  // "b" and "c" included.
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "keep", "d", "e"}));
  lines.clear();
  // The same splitter is reused after Finish, which left nothing pending. No "keep" follows "x"
  // here, so the rest is passed over.
  ls.FeedSkipping("x\ny\nz\n", sink, bounds, skip);
  EXPECT_EQ(lines, (std::vector<std::string>{"x"})) << "a declined part is not read";
}

TEST(SseTest, CarriageReturnOnlyStreamsStayLinear) {
  // 20000 CR-terminated lines in one chunk: a quadratic scan would take seconds here.
  std::string stream;
  // The first "\r" ends the data line and the second makes the blank line that delivers the event,
  // so each number gives one event.
  for (int i = 0; i < 20000; ++i) stream += "data: " + std::to_string(i) + "\r\r";
  Parser p;
  int n = 0;
  std::string last;
  p.Feed(stream, [&](const Event& e) {
    ++n;
    last = e.data;
  });
  EXPECT_EQ(n, 20000);
  EXPECT_EQ(last, "19999");
}

TEST(SseTest, FieldHelpers) {
  struct Case {
    const char* line;
    const char* name;
    const char* value;
  };
  const Case fields[] = {
      {"data: x", "data", "x"},
      {"data:x", "data", "x"},
      {"data:  x", "data", " x"},
      {"data", "data", ""},
      {": note", "", "note"},
      {"event:a:b", "event", "a:b"},
      {"", "", ""},
      {"id:", "id", ""},
  };
  for (const auto& c : fields) {
    SCOPED_TRACE(c.line);
    Field f = ParseField(c.line);
    EXPECT_EQ(f.name, c.name);
    EXPECT_EQ(f.value, c.value);
  }
  std::string_view v;
  EXPECT_TRUE(FieldValue("data: {\"a\":1}", "data", &v));
  EXPECT_EQ(v, "{\"a\":1}");
  EXPECT_TRUE(FieldValue("data:", "data", &v));
  EXPECT_EQ(v, "");
  // FieldValue needs the colon, unlike ParseField, which accepts a bare "data" as a field with an
  // empty value.
  EXPECT_FALSE(FieldValue("data", "data", &v));
  EXPECT_FALSE(FieldValue("datum: x", "data", &v));
  EXPECT_FALSE(FieldValue("event: data", "data", &v));
}

TEST(SseTest, WrittenEventsParseBack) {
  struct Case {
    const char* name;
    std::string type, data, wire;
  };
  // An empty type writes no event line, and each "\n" in the data starts another data line. "a\n"
  // therefore needs a final empty "data: " line, or parsing would give back "a" without its line
  // end.
  const Case cases[] = {
      {"record", "request", "{\"id\":\"x\"}", "event: request\ndata: {\"id\":\"x\"}\n\n"},
      {"no type", "", "a", "data: a\n\n"},
      {"multi-line", "", "a\nb", "data: a\ndata: b\n\n"},
      {"empty data", "t", "", "event: t\ndata: \n\n"},
      {"trailing LF", "", "a\n", "data: a\ndata: \n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendEvent(&out, c.type, c.data);
    EXPECT_EQ(out, c.wire);
    // Parsed without Finish, so the event is delivered only if AppendEvent wrote the closing blank
    // line itself.
    auto events = parseInChunks({out}, false);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (Got{c.type, c.data, "", true}));
  }
  // Kept out of the table because it does not come back unchanged: "\r\n" and "\r" each become a
  // data line break, which parses as "\n".
  std::string crlf;
  AppendEvent(&crlf, "", "a\r\nb\rc");
  EXPECT_EQ(crlf, "data: a\ndata: b\ndata: c\n\n");
  std::string ping;
  AppendComment(&ping, "ping");
  EXPECT_EQ(ping, ": ping\n\n");
  // A comment must produce no event, even when Finish is called after it.
  EXPECT_TRUE(parseInChunks({ping}, true).empty());
}

}  // namespace
}  // namespace zuvo::sse
