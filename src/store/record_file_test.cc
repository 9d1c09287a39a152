/*
 * Drives the record file encoder, decoder and head readers through round trips and compares what
 * they give with hand-written text, a golden file or a slower oracle. Most body tests follow one
 * path: withBody builds a Detail, encode turns it into the decompressed document plus a map of its
 * blobs, member picks out one part's raw text, and decode feeds both back to see which bytes
 * return. The head tests build compressed documents by hand as well, so that they can hold what
 * the encoder does not write. Where an encoder or scanner is reused over many cases, its answers
 * are compared with those of a fresh call, so state left from one record shows up as a difference
 * in the next.
 */
#include "store/record_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>

#include "base/fs.h"
#include "base/gzip.h"
#include "base/testing.h"
#include "ir/ir.h"
#include "store/testing.h"

namespace zuvo::store::internal {
namespace {

// An encoding laid open for checks. The blobs are keyed by hash for decode, while `order` keeps
// the encoder's own sequence, so order[0] is what {"r":1} refers to and order.size() counts the
// blobs as the encoder listed them.
struct Encoded {
  std::string doc;  // decompressed
  std::map<std::string, std::string> blobs;
  std::vector<std::string> order;
};

// A failed encoding is reported without ending the test and gives an empty Encoded, so the
// caller's own checks run on empty strings.
Encoded encode(const Detail& d) {
  auto e = EncodeRecord(d);
  // The message is streamed only when the check fails, so error() is not called on a result that
  // holds a value.
  EXPECT_TRUE(e) << e.error().message;
  Encoded out;
  if (!e) return out;
  out.doc = *gzip::Decompress(e->file);
  for (auto& b : e->blobs) {
    out.order.push_back(b.hash);
    out.blobs[b.hash] = b.data;
  }
  return out;
}

// The blob source looks in the map and fails for a hash it does not hold; DecodeErrors relies on
// that text. The document is passed by value, so `e` stays usable for further checks.
Result<Detail> decode(const Encoded& e) {
  return DecodeRecordDocument(e.doc, [&](const std::string& hash) -> Result<std::string> {
    auto it = e.blobs.find(hash);
    if (it == e.blobs.end()) return Fail(Code::kIO, "content blob missing: " + hash);
    return it->second;
  });
}

// The protocol chooses the rules by which the body is split. An empty one splits content blocks
// just as anthropic-messages does, as a case of SplitsByProtocolMemberRules shows.
Detail withBody(std::string protocol, std::string body) {
  Detail d;
  d.record.id = "20260105T093000-0000000000000001";
  d.record.protocol = std::move(protocol);
  d.request_body = std::move(body);
  return d;
}

// The raw text of a top-level member, so a comparison also covers spelling and order inside it. It
// is "" when the document does not parse or the member is absent, which tests use to show that a
// member was left out. The text is copied because the parsed document ends with this function.
std::string member(const std::string& doc, const std::string& key) {
  auto parsed = json::Parse(doc);
  if (!parsed) return "";
  return std::string(parsed->Root()[key].Raw());
}

// The system block is 25 + 1100 = 1125 bytes and goes to a blob, while the message stays inline
// with its `<`, `>` and `&` unescaped. The golden text is compared after decompression, so it does
// not pin the compressed bytes. The body has no blanks between tokens, which is why the decoded
// Detail can equal the original exactly.
TEST(RecordFileTest, GoldenDocument) {
  Detail d = testing::FullDetail();
  d.request_body = R"({"model":"claude-sonnet-4-5","system":[{"type":"text","text":")" +
                   std::string(1100, 's') +
                   R"("}],"messages":[{"role":"user","content":"hi <there> & you"}]})";
  Encoded e = encode(d);
  auto golden = fs::ReadFile(testing::TestdataPath("record_doc.json"));
  ASSERT_TRUE(golden) << golden.error().message;
  EXPECT_EQ(e.doc, testing::TrimNewline(*golden));
  auto back = decode(e);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, d);
}

// The blob threshold does not apply to these bodies: even "{}", two bytes long, becomes a blob
// marked raw. They come back byte for byte, so the array keeps the blank after its comma, which a
// split body would lose.
TEST(RecordFileTest, BodiesThatAreNotNonEmptyObjectsAreStoredWhole) {
  struct Case {
    const char* name;
    std::string body;
  };
  Case cases[] = {
      {"not JSON", "hello <world>"},
      {"array", R"([1, 2])"},
      {"object then text", R"({"a":1} tail)"},
      {"empty object", "{}"},
      {"invalid UTF-8", std::string("\xff\xfe{")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Encoded e = encode(withBody("anthropic-messages", c.body));
    EXPECT_EQ(member(e.doc, "request_body"), R"({"r":1,"raw":true})");
    ASSERT_EQ(e.order.size(), 1u);
    EXPECT_EQ(e.blobs[e.order[0]], c.body);
    auto back = decode(e);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->request_body, c.body);
  }
}

TEST(RecordFileTest, SplitsByProtocolMemberRules) {
  const std::string big(5000, 'x');
  // 25 bytes of frame and 1100 of text make 1125, just over kBlobMinBytes, so this block becomes a
  // blob wherever it is a piece of its own.
  const std::string block_big = R"({"type":"text","text":")" + std::string(1100, 'b') + R"("})";
  // `want_node` is the exact skeleton text and `want_blobs` the number of pieces that left it. In
  // the chat case the big block lies inside a message that is not split, so the whole message
  // becomes the one blob.
  struct Case {
    const char* name;
    const char* protocol;
    std::string body;
    std::string want_node;
    size_t want_blobs;
  };
  Case cases[] = {
      {"anthropic content string becomes one blob", "anthropic-messages",
       R"({"messages":[{"role":"user","content":")" + big + R"("}]})",
       R"({"o":[{"k":"messages","v":{"a":[{"o":[{"k":"role","v":{"j":"user"}},)"
       R"({"k":"content","v":{"r":1}}]}]}}]})",
       1},
      {"anthropic content blocks split, small ones inline", "",
       R"({"messages":[{"role":"user","content":[)" + block_big +
           R"(,{"type":"text","text":"s"}]}]})",
       R"({"o":[{"k":"messages","v":{"a":[{"o":[{"k":"role","v":{"j":"user"}},)"
       R"({"k":"content","v":{"a":[{"r":1},{"j":{"type":"text","text":"s"}}]}}]}]}}]})",
       1},
      {"empty messages stay one inline leaf", "anthropic-messages",
       R"({"messages":[],"system":null})",
       R"({"o":[{"k":"messages","v":{"j":[]}},{"k":"system","v":{"j":null}}]})", 0},
      {"chat messages are leaves, not split further", "openai-chat",
       R"({"messages":[{"role":"user","content":[)" + block_big + R"(]}]})",
       R"({"o":[{"k":"messages","v":{"a":[{"r":1}]}}]})", 1},
      {"responses input items", "openai-responses", R"({"input":[1,{"a":2}],"messages":[3]})",
       R"({"o":[{"k":"input","v":{"a":[{"j":1},{"j":{"a":2}}]}},{"k":"messages","v":{"j":[3]}}]})",
       0},
      {"quillmark splits nothing", "quillmark", R"({"tools":[1]})",
       R"({"o":[{"k":"tools","v":{"j":[1]}}]})", 0},
      {"pretty leaves are compacted, escapes kept", "anthropic-messages",
       "{ \"system\" : [ { \"t\" : \"\\u00e9\\/\" , \"n\": 1.50 } ] }",
       R"({"o":[{"k":"system","v":{"a":[{"j":{"t":"\u00e9\/","n":1.50}}]}}]})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Encoded e = encode(withBody(c.protocol, c.body));
    EXPECT_EQ(member(e.doc, "request_body"), c.want_node);
    EXPECT_EQ(e.order.size(), c.want_blobs);
    auto back = decode(e);
    ASSERT_TRUE(back) << back.error().message;
    // Splitting drops the blanks between tokens, so the body that returns is the compact form of
    // the one given; escapes and number spellings such as 1.50 are kept.
    auto want = json::Compact(c.body, false);
    ASSERT_TRUE(want);
    EXPECT_EQ(back->request_body, *want);
  }
}

TEST(RecordFileTest, LeavesKeepInvalidUTF8AndEscapesAsTheyStood) {
  // Leaves are copied, never re-encoded: invalid bytes and escapes survive; only member names
  // are re-encoded from their decoded text.
  std::string body = "{\"system\":[\"\xff\\u00e9\\/\",1.0e2],\"n\\u0061me\":\"x\xfe\"}";
  Encoded e = encode(withBody("anthropic-messages", body));
  auto back = decode(e);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->request_body, "{\"system\":[\"\xff\\u00e9\\/\",1.0e2],\"name\":\"x\xfe\"}");
}

TEST(RecordFileTest, BlobThresholdIsCompactLength) {
  // {"type":"text","text":"..."} is 25 bytes plus the text.
  for (size_t len : {kBlobMinBytes - 1, kBlobMinBytes}) {
    SCOPED_TRACE(len);
    // The text is sized so that the whole block has `len` bytes: 998 letters give 1023 and no
    // blob, 999 give 1024 and one blob. The bound itself therefore belongs to the blobs.
    std::string block = R"({"type":"text","text":")" + std::string(len - 25, 'a') + R"("})";
    ASSERT_EQ(block.size(), len);
    Encoded e = encode(withBody("anthropic-messages", R"({"system":[)" + block + "]}"));
    EXPECT_EQ(e.order.size(), len >= kBlobMinBytes ? 1u : 0u);
  }
}

// Pieces are shared by content across the two bodies, which differ only in the model. The tool is
// 29 + 2048 = 2077 bytes and is listed once in refs and ref_sizes, yet body_bytes counts both
// bodies in full: 2101 + 2101 = 4202.
TEST(RecordFileTest, PieceSharedByRequestAndSentBodyHasOneRef) {
  std::string tool = R"({"name":"t","description":")" + std::string(2048, 'd') + R"("})";
  Detail d = withBody("anthropic-messages", R"({"model":"a","tools":[)" + tool + "]}");
  d.sent_body = R"({"model":"b","tools":[)" + tool + "]}";
  Encoded e = encode(d);
  ASSERT_EQ(e.order.size(), 1u);
  auto doc = json::Parse(e.doc);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Root()["refs"].size(), 1u);
  EXPECT_EQ(doc->Root()["ref_sizes"][0].NumberText(), std::to_string(tool.size()));
  EXPECT_EQ(doc->Root()["body_bytes"].NumberText(),
            std::to_string(d.request_body.size() + d.sent_body.size()));
  auto back = decode(e);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sent_body, d.sent_body);
  EXPECT_EQ(back->request_body, d.request_body);
}

TEST(RecordFileTest, XrayLeftOutOnlyWhenTheBodyReproducesIt) {
  std::string body = "{\"model\": \"m\", \"messages\": [{\"role\":\"user\",\"content\":\"hi\"}]}";
  Detail d = withBody("anthropic-messages", body);
  // The x-ray is parsed from the compact body because that is the text a reader reassembles; the
  // blanks in `body` are gone by then.
  auto x = ir::ParseFor("anthropic-messages", *json::Compact(body, false));
  ASSERT_TRUE(x);
  d.xray = *x;
  Encoded same = encode(d);
  // With the x-ray left out, the flag is what tells the decoder to read it again from the body.
  // Without the flag the decoded Detail would have no x-ray to compare.
  EXPECT_EQ(member(same.doc, "xray_from_body"), "true");
  EXPECT_EQ(member(same.doc, "detail").find("\"xray\""), std::string::npos);
  auto back = decode(same);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->xray, d.xray);

  // One changed field is enough: the body no longer gives this x-ray, so it must be stored in the
  // detail, or the value "other" would be lost on decoding.
  d.xray->model = "other";
  Encoded differs = encode(d);
  EXPECT_EQ(member(differs.doc, "xray_from_body"), "");
  EXPECT_NE(member(differs.doc, "detail").find(R"("xray":{"model":"other")"), std::string::npos);
  back = decode(differs);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->xray->model, "other");
}

TEST(RecordFileTest, RawBytesCountsTheEscapedDetailPlusBodies) {
  Detail d = withBody("", R"({"a":"<"})");
  d.record.error = "<&>";
  Encoded e = encode(d);
  auto detail = member(e.doc, "detail");
  // Each of `<` `>` `&` is 5 bytes longer escaped (\u003c).
  size_t grow = 0;
  for (char c : detail) grow += (c == '<' || c == '>' || c == '&') ? 5 : 0;
  // The three characters of the error text add 3 * 5 = 15 bytes. The `<` in the body adds nothing
  // here, because the body is not part of the detail, and raw_bytes counts its 9 bytes as they
  // stand.
  EXPECT_EQ(grow, 15u);
  EXPECT_EQ(member(e.doc, "raw_bytes"),
            std::to_string(detail.size() + grow + d.request_body.size()));
}

// Escapes and line separators at every offset within a word of eight bytes, and across words.
std::string escapesAtEveryOffset() {
  std::string s;
  // Runs of 0 to 16 letters shift what follows them against the word boundaries. Round 0 gives
  // "<", U+2028 and ">"; round 1 gives "x", U+2029, "&" and a cut sequence. The bytes after a cut
  // sequence are the next run's letters, or the end of the text, so it is not completed by
  // accident.
  for (int k = 0; k < 17; ++k) {
    s += std::string(static_cast<size_t>(k), 'x');
    s += k % 2 ? "\xE2\x80\xA9" : "<";
    s += k % 3 ? "&" : "\xE2\x80\xA8";
    s += k % 5 ? "\xE2\x80" : ">";  // a cut sequence is no separator
  }
  return s;
}

// raw_bytes is counted from the unescaped detail; the escaping writer is the oracle.
TEST(RecordFileTest, RawBytesMatchesTheEscapedWriterOnEveryEscape) {
  struct Case {
    const char* name;
    std::function<void(Detail&)> set;
  };
  const Case cases[] = {
      {"every member", [](Detail& d) { d = testing::FullDetail(); }},
      {"html characters in strings", [](Detail& d) { d.record.error = "<a href='x'>&amp;</a>"; }},
      {"line separators in strings",
       [](Detail& d) {
         // The literal is in two parts because b is a hex digit: written in one, it would be taken
         // into the escape \xA8 before it.
         d.record.error =
             "a\xE2\x80\xA8"
             "b\xE2\x80\xA9";
       }},
      {"invalid utf8 in strings", [](Detail& d) { d.response_body = "\xff<\xE2\x80"; }},
      {"raw stage json with html and separators",
       [](Detail& d) {
         // The second member holds a lone E2 directly before a real separator, so a scan that
         // skips ahead after the false start would miss the separator and count too few bytes.
         d.stage_details = {
             {"prune", "{\"t\":\"<\xE2\x80\xA8&\xE2\x80\xA9>\",\"u\":\"\xff\xE2\xE2\x80\xA8\"}"}};
       }},
      {"html characters in keys",
       [](Detail& d) {
         // Names are escaped like values, so the characters in a header's name have to be counted
         // as well.
         d.request_headers = {{{"<k&>", "v"}}};
       }},
      {"escapes at every offset in strings",
       [](Detail& d) { d.response_body = escapesAtEveryOffset(); }},
      {"escapes at every offset in raw stage json",
       [](Detail& d) {
         d.stage_details = {{"prune", "{\"t\":\"" + escapesAtEveryOffset() + "\"}"}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Detail d = withBody("anthropic-messages", R"({"model":"m"})");
    // A case may replace the whole Detail, bodies and x-ray included, so the sizes below are taken
    // from `d` after this call.
    c.set(d);
    Encoded e = encode(d);
    std::string escaped;
    json::Writer w(&escaped, json::WriteOptions{.escape_html = true});
    // The oracle must leave out the x-ray exactly when the encoder did; otherwise the two lengths
    // would differ by the whole x-ray member.
    WriteStoredDetail(w, d, member(e.doc, "xray_from_body") != "true");
    ASSERT_TRUE(w.status());
    EXPECT_EQ(member(e.doc, "raw_bytes"),
              std::to_string(escaped.size() + d.request_body.size() + d.sent_body.size()));
  }
}

// The encoder gives the record's index line with the document; Marshal is the oracle, also
// when the escaping mode changes bytes, and for one encoder reused across records.
TEST(RecordFileTest, IndexLineIsTheEscapedRecord) {
  struct Case {
    const char* name;
    std::function<void(Detail&)> set;
  };
  // Escapes are placed inside the record in some cases and only after it in others. The index line
  // covers the record alone, so characters in the response body must not change it.
  const Case cases[] = {
      {"plain", [](Detail&) {}},
      {"every member", [](Detail& d) { d = testing::FullDetail(); }},
      {"html characters in strings", [](Detail& d) { d.record.error = "<a href='x'>&amp;</a>"; }},
      {"line separators in strings",
       [](Detail& d) {
         d.record.path =
             "/a\xE2\x80\xA8"
             "b\xE2\x80\xA9";
       }},
      {"raw stage json with html and separators",
       [](Detail& d) {
         d.record.stages = {{"prune", "{\"t\":\"<\xE2\x80\xA8&>\"}"}};
       }},
      {"html only outside the record", [](Detail& d) { d.response_body = "<&>"; }},
      {"escapes at every offset in the record",
       [](Detail& d) {
         d.record.stages = {{"prune", "{\"t\":\"" + escapesAtEveryOffset() + "\"}"}};
       }},
      {"escapes at every offset after the record",
       [](Detail& d) { d.response_body = escapesAtEveryOffset(); }},
  };
  RecordEncoder enc;
  EncodedRecord out;
  // The second pass runs each case again on buffers that have held all the others, and puts the
  // first case after the last one, so leftovers in either direction would show.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Detail d = withBody("anthropic-messages", R"({"model":"m"})");
      c.set(d);
      ASSERT_TRUE(enc.Encode(d, &out));
      auto want = Marshal(d.record, true);
      ASSERT_TRUE(want);
      EXPECT_EQ(out.index_line, *want);
    }
  }
}

TEST(RecordFileTest, DecodeErrors) {
  struct Case {
    const char* name;
    std::string doc;
    std::string want;
  };
  // A document without a format reads as format 0. One without a detail is refused with the format
  // message too, although its number is right. References count from 1, so with one ref both 0 and
  // 2 are out of range, and the error names the record by the id in its detail.
  Case cases[] = {
      {"format 1", R"({"format":1,"refs":[],"detail":{}})", "unknown record format 1"},
      {"no format", R"({"detail":{}})", "unknown record format 0"},
      {"no detail", R"({"format":2})", "unknown record format 2"},
      {"ref 0", R"({"format":2,"refs":["a"],"detail":{"id":"R1"},"request_body":{"r":0}})",
       "record R1: bad blob reference 0"},
      {"ref past end", R"({"format":2,"refs":["a"],"detail":{"id":"R1"},"sent_body":{"r":2}})",
       "record R1: bad blob reference 2"},
      {"empty node", R"({"format":2,"detail":{},"request_body":{"o":[{"k":"a","v":{}}]}})",
       "empty skeleton node"},
      {"missing blob", R"({"format":2,"refs":["ab"],"detail":{},"request_body":{"r":1}})",
       "content blob missing: ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The blob map stays empty, so a valid reference ends in the blob source's own error, which
    // decode passes on unchanged.
    Encoded e;
    e.doc = c.doc;
    auto got = decode(e);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
  }
}

// The nesting of 5000 arrays is well-formed and balanced, so depth is the only thing wrong with
// it, far past kMaxSkeletonDepth. Only the failure is checked, not its text.
TEST(RecordFileTest, DeepSkeletonIsRefusedNotRecursedInto) {
  std::string node;
  for (int i = 0; i < 5000; ++i) node += R"({"a":[)";
  node += R"({"j":1})";
  for (int i = 0; i < 5000; ++i) node += "]}";
  Encoded e;
  e.doc = R"({"format":2,"detail":{},"request_body":)" + node + "}";
  EXPECT_FALSE(decode(e));
}

// After a record much larger than usual the encoder lets its room go (an idle gateway's memory
// must not depend on the largest record it has seen), keeps the room a usual record needs, and
// encodes the next records exactly as a fresh encoder does.
TEST(RecordEncoderTest, LetsGoOfAHugeRecordsRoomOnceDone) {
  // Spaces between the members: the body is not compact, so its reassembled text is kept too.
  const auto body = [](size_t n) {
    return R"({"model":"m", "messages":[{"role":"user","content":")" + std::string(n, 'x') +
           R"("}]})";
  };
  Detail small = withBody("anthropic-messages", body(4000));
  Detail huge = withBody("anthropic-messages", body(16 << 20));
  // The response body is stored in the detail rather than as a blob, so this makes the detail's
  // text large as well as the request's buffers.
  huge.response_body = std::string(8 << 20, 'r');
  RecordEncoder enc;
  EncodedRecord out;
  ASSERT_TRUE(enc.Encode(small, &out));
  enc.Release(&out);
  // Measured after Release, so the blobs' bytes are gone and only the room kept for the next
  // record counts.
  const size_t usual = enc.BufferBytes(out);
  ASSERT_TRUE(enc.Encode(huge, &out));
  EXPECT_GT(enc.BufferBytes(out), size_t{16} << 20);
  enc.Release(&out);
  // Release bounds each buffer by itself; this check is on the sum of them all. `usual` is allowed
  // for in case the small record's buffers together already hold more than kEncoderKeepBytes.
  EXPECT_LE(enc.BufferBytes(out), std::max(usual, kEncoderKeepBytes));
  // A usual record's room stays: the next one costs no fresh pages.
  ASSERT_TRUE(enc.Encode(small, &out));
  enc.Release(&out);
  EXPECT_GT(enc.BufferBytes(out), 0u);
  // The small record is encoded both before and after the huge one, so its output must not depend
  // on buffers that were just let go.
  for (const Detail* d : {&small, &huge, &small}) {
    ASSERT_TRUE(enc.Encode(*d, &out));
    auto fresh = EncodeRecord(*d);
    ASSERT_TRUE(fresh);
    // Compared inside EXPECT_TRUE, so a mismatch does not print the compressed bytes.
    EXPECT_TRUE(out.file == fresh->file);
    EXPECT_EQ(out.index_line, fresh->index_line);
    enc.Release(&out);
  }
}

TEST(RecordHeadTest, ReadsTheHeadAndStopsAtTheDetail) {
  Detail d = withBody("anthropic-messages", "");
  std::string body = R"({"system":[)";
  // Enough blobs that the refs span several 4096-byte steps.
  for (int i = 0; i < 200; ++i) {
    if (i) body += ',';
    // The letters repeat after 26 blocks, and the number at the end keeps the blocks distinct;
    // equal ones would share a ref and leave fewer than 200. Each ref takes 67 bytes with its
    // quotes and comma, about 13400 in all, which is more than three steps.
    body += R"({"text":")" + std::string(1100, static_cast<char>('a' + i % 26)) +
            std::to_string(i) + R"("})";
  }
  body += "]}";
  d.request_body = body;
  auto e = EncodeRecord(d);
  ASSERT_TRUE(e);
  auto head = ReadHeadBytes(e->file);
  ASSERT_TRUE(head) << head.error().message;
  ASSERT_EQ(head->refs.size(), 200u);
  EXPECT_EQ(head->refs[7], e->blobs[7].hash);
  EXPECT_EQ(head->ref_sizes[7], static_cast<int64_t>(e->blobs[7].data.size()));
  EXPECT_EQ(head->body_bytes, static_cast<int64_t>(body.size()));
  EXPECT_GT(head->raw_bytes, head->body_bytes);

  // Damage after the head does not matter: the detail is never decompressed.
  std::string doc = *gzip::Decompress(e->file);
  // Keeps the name, its colon and three bytes of the value, then adds text that is not JSON. The
  // result is compressed afresh, so the gzip layer is sound and only the document is broken after
  // the head.
  std::string cut = doc.substr(0, doc.find(R"("detail")") + 12) + "garbage";
  auto cut_head = ReadHeadBytes(gzip::Compress(cut));
  ASSERT_TRUE(cut_head) << cut_head.error().message;
  EXPECT_EQ(*cut_head, *head);
}

TEST(RecordHeadTest, Errors) {
  struct Case {
    const char* name;
    std::string gz;
    std::string want;  // "" : any error
  };
  Case cases[] = {
      {"format 1", gzip::Compress(R"({"format":1,"refs":[],"detail":{}})"),
       "unknown record format 1"},
      {"not an object", gzip::Compress(R"([1])"), "record head: not an object"},
      {"not gzip", "plain text", ""},
      {"cut inside the head", gzip::Compress(R"({"format":2,"refs":["ab)"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadHeadBytes(c.gz);
    ASSERT_FALSE(got);
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().message, c.want);
    }
  }
  // A document that ends without any other member is still a valid head; members it lacks keep
  // their defaults.
  auto ended = ReadHeadBytes(gzip::Compress(R"({"format":2,"body_bytes":7})"));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->body_bytes, 7);
}

// The scanner answers what ReadHead answers, file by file, whatever the file holds; one scanner
// reads them all in turn, so nothing of one file leaks into the next.
TEST(RecordHeadTest, ScannerAnswersWhatReadHeadAnswers) {
  testing::TempDir dir;
  // Writes the head in the encoder's own member order without blanks. `after` must supply the
  // rest, starting with a comma or the closing brace. The refs end in i % 10, so they repeat from
  // the eleventh on.
  auto canonical = [](int refs, std::string_view after) {
    std::string doc = R"({"format":2,"refs":[)";
    for (int i = 0; i < refs; ++i) {
      if (i) doc += ',';
      fmt::format_to(std::back_inserter(doc), "\"{}{}\"", std::string(63, 'a'), i % 10);
    }
    doc += R"(],"ref_sizes":[)";
    for (int i = 0; i < refs; ++i) {
      if (i) doc += ',';
      fmt::format_to(std::back_inserter(doc), "{}", 1024 + i);
    }
    doc += R"(],"body_bytes":90210,"raw_bytes":123456)";
    doc += after;
    return doc;
  };
  Detail d = withBody("anthropic-messages",
                      R"({"system":[{"text":")" + std::string(3000, 'x') + R"("}],"messages":[]})");
  auto encoded = EncodeRecord(d);
  ASSERT_TRUE(encoded);
  // The cut falls inside the name ref_sizes, so the name is whole only when both gzip members are
  // read as one stream.
  std::string two_members =
      gzip::Compress(R"({"format":2,"refs":[],"ref_)") +
      gzip::Compress(R"(sizes":[],"body_bytes":1,"raw_bytes":2,"detail":{}})");
  struct Case {
    const char* name;
    std::string file;  // as stored
  };
  // Many cases leave the encoder's layout in one respect, such as blanks, order, escapes or number
  // forms, where the quick reading has to give way to the general one. No expected result is
  // listed, since ReadHead decides it. In the format 3 case, offset 10 is the digit after
  // {"format": in the canonical text.
  std::vector<Case> cases = {
      {"encoded", encoded->file},
      {"no refs", gzip::Compress(canonical(0, R"(,"detail":{"id":"x"}})"))},
      {"xray_from_body next",
       gzip::Compress(canonical(3, R"(,"xray_from_body":true,"detail":{}})"))},
      {"ends after the head", gzip::Compress(canonical(2, "}"))},
      {"refs beyond the quick reading", gzip::Compress(canonical(1500, R"(,"detail":{}})"))},
      {"blanks",
       gzip::Compress(R"( { "format" : 2 , "refs" : [ ] , "raw_bytes" : 5 , "detail" : 1})")},
      {"other order", gzip::Compress(R"({"raw_bytes":5,"format":2,"refs":["ab"],"detail":1})")},
      {"escaped name", gzip::Compress(canonical(1, R"(,"det\u0061il":{}})"))},
      {"head member again", gzip::Compress(canonical(1, R"(,"raw_bytes":7,"detail":{}})"))},
      {"upper-case ref",
       gzip::Compress(
           R"({"format":2,"refs":["AB"],"ref_sizes":[1],"body_bytes":0,"raw_bytes":1,"d":1})")},
      {"escaped ref",
       gzip::Compress(
           R"({"format":2,"refs":["a\u0062"],"ref_sizes":[1],"body_bytes":0,"raw_bytes":1,"d":1})")},
      {"float size",
       gzip::Compress(
           R"({"format":2,"refs":[],"ref_sizes":[],"body_bytes":1.0,"raw_bytes":1,"d":1})")},
      {"huge size",
       gzip::Compress(
           R"({"format":2,"refs":[],"ref_sizes":[],"body_bytes":99999999999999999999,"raw_bytes":1,"d":1})")},
      {"leading zero",
       gzip::Compress(
           R"({"format":2,"refs":[],"ref_sizes":[],"body_bytes":01,"raw_bytes":1,"d":1})")},
      {"null refs",
       gzip::Compress(
           R"({"format":2,"refs":null,"ref_sizes":[],"body_bytes":0,"raw_bytes":1,"d":1})")},
      {"format 1", gzip::Compress(R"({"format":1,"refs":[],"detail":{}})")},
      {"format 3", gzip::Compress(canonical(0, R"(,"detail":{}})").replace(10, 1, "3"))},
      {"not an object", gzip::Compress("[1]")},
      {"not gzip", "plain text"},
      {"empty", ""},
      {"two members", two_members},
      {"damage right after the head", gzip::Compress(canonical(2, R"(,"detail":)")) + "garbage"},
      {"damage after the head", gzip::Compress(canonical(2, R"(,"detail":{)")) + "garbage"},
  };
  // Every cut of the encoded file, and every cut of its document.
  const std::string doc = *gzip::Decompress(encoded->file);
  // Cuts are taken at every seventh byte, starting with the empty file.
  for (size_t n = 0; n < encoded->file.size(); n += 7) {
    cases.push_back({"cut file", encoded->file.substr(0, n)});
  }
  // Cuts are three bytes apart. The document has a single ref, so its head is well under 400 bytes
  // and the cuts fall both inside it and after it.
  for (size_t n = 0; n < 400 && n < doc.size(); n += 3) {
    cases.push_back({"cut document", gzip::Compress(doc.substr(0, n))});
  }
  // The scanner, `head` and `err` are shared by all cases, so a failed file is followed by good
  // ones and the reverse. An old ref or error text would then differ from ReadHead's fresh answer.
  HeadScanner scanner;
  Head head;
  std::optional<Error> err;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(fmt::format("{} ({})", c.name, i));
    const std::string path = fs::Join(dir.path(), "r.json.gz");
    ASSERT_TRUE(fs::WriteFile(path, c.file));
    auto want = ReadHead(path);
    HeadScanner::FileFacts facts;
    auto got = scanner.Read(path, &head, &facts, &err);
    // The size is checked before the outcome is known, because the facts are set for failed files
    // too. The path is rewritten for each case, so a size remembered by path would be wrong.
    EXPECT_EQ(facts.size, static_cast<int64_t>(c.file.size()));
    if (want) {
      ASSERT_EQ(got, HeadScanner::Outcome::kHead) << (err ? err->message : "");
      EXPECT_EQ(head, *want);
    } else {
      ASSERT_EQ(got, HeadScanner::Outcome::kFailed) << want.error().message;
      ASSERT_TRUE(err);
      EXPECT_EQ(err->message, want.error().message);
    }
  }
  HeadScanner::FileFacts facts;
  EXPECT_EQ(scanner.Read(fs::Join(dir.path(), "missing.json.gz"), &head, &facts, &err),
            HeadScanner::Outcome::kUnopened);
  EXPECT_EQ(scanner.Read(dir.path(), &head, &facts, &err), HeadScanner::Outcome::kDirectory);
  // A FIFO at a record's name is no record, and nothing waits for a peer of it.
  const std::string fifo = fs::Join(dir.path(), "fifo.json.gz");
  // A plain open of a FIFO for reading waits until some process opens it for writing, and none
  // does here, so the reads below must come back without one.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The initial value is kHead, so the check for kUnopened can pass only if Read has really stored
  // its answer.
  HeadScanner::Outcome got{};
  EXPECT_TRUE(zuvo::testing::ReturnsWithoutPeer(
      fifo, [&] { got = scanner.Read(fifo, &head, &facts, &err); }));
  EXPECT_EQ(got, HeadScanner::Outcome::kUnopened);
  // The general reader meets the same FIFO, but reports it as an error with the path in its text,
  // where the scanner has an outcome of its own.
  Result<Head> general;
  EXPECT_TRUE(zuvo::testing::ReturnsWithoutPeer(fifo, [&] { general = ReadHead(fifo); }));
  ASSERT_FALSE(general.has_value());
  EXPECT_EQ(general.error().message, "open " + fifo + ": not a regular file");
}

}  // namespace
}  // namespace zuvo::store::internal
