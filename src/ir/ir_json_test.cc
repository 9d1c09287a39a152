/*
 * Pins the stored JSON form of the x-ray in both directions. toJSON and fromJSON wrap the writer
 * and the reader, and the tests compare exact text, then whole structs after a round trip, then
 * lenient and failing input. The round trip starts from real bodies read by ParseFor, so it also
 * covers the fields the readers fill. Expected texts are spelled out in full, so a change in key
 * order or in omitted members shows up here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "ir/ir.h"

namespace zuvo::ir {
namespace {

using ::testing::StartsWith;

std::string toJSON(const Request& r, bool escape_html) {
  std::string out;
  json::WriteOptions options;
  options.escape_html = escape_html;
  json::Writer w(&out, options);
  Write(w, r);
  EXPECT_TRUE(w.ok());
  return out;
}

// The Request owns its strings and so may outlive `doc`. A parse failure is returned like a decode
// failure, so failing cases must look at the message too.
Result<Request> fromJSON(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  return RequestFromJSON(doc->Root());
}

TEST(RequestJSONTest, EmptyRequest) {
  EXPECT_EQ(toJSON(Request{}, false),
            R"({"model":"","stream":false,"max_tokens":0,"messages":0,"blocks":null,"tokens":0,)"
            R"("by_kind":{}})");
}

TEST(RequestJSONTest, KeyOrderAndOmittedFields) {
  Request r;
  r.model = "m";
  r.stream = true;
  r.max_tokens = 8;
  r.messages = 2;
  Block full;
  full.key = "q";
  full.kind = "question";
  full.role = "user";
  full.msg = -1;
  full.index = 3;
  full.name = "choice";
  full.labels = {"low", "<b>"};
  full.tool_use_id = "t1";
  full.is_error = true;
  full.chars = 5;
  full.tokens = 2;
  full.preview = "a<b>&\xff";
  full.cached = true;
  Block bare;
  bare.key = "m0.b0";
  bare.kind = "text";
  r.blocks = {full, bare};
  r.tokens = 2;
  // Listed out of order on purpose: the expected text has `question` before `text`.
  r.by_kind = {{"text", 0}, {"question", 2}};
  const std::string want_raw =
      R"({"model":"m","stream":true,"max_tokens":8,"messages":2,"blocks":[)"
      R"({"key":"q","kind":"question","role":"user","msg":-1,"index":3,"name":"choice",)"
      R"("labels":["low","<b>"],"tool_use_id":"t1","is_error":true,"chars":5,"tokens":2,)"
      R"("preview":"a<b>&\ufffd","cached":true},)"
      R"({"key":"m0.b0","kind":"text","msg":0,"index":0,"chars":0,"tokens":0,"preview":""}],)"
      R"("tokens":2,"by_kind":{"question":2,"text":0}})";
  // Record files leave <, > and & as they are; answers and index lines escape them.
  EXPECT_EQ(toJSON(r, false), want_raw);
  // Derived from the raw text, so the two forms may differ only in these three characters. None of
  // them occurs in JSON's own punctuation.
  std::string want_escaped = want_raw;
  for (auto [from, to] :
       {std::pair<std::string, std::string>{"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"}}) {
    for (size_t at = 0; (at = want_escaped.find(from, at)) != std::string::npos;) {
      want_escaped.replace(at, 1, to);
      at += to.size();
    }
  }
  EXPECT_EQ(toJSON(r, true), want_escaped);
}

TEST(RequestJSONTest, ReadsBackWhatItWrites) {
  // Together the bodies cover a cached block, an error result, labels and, with "{}", an empty
  // block list that travels as null.
  const char* bodies[][2] = {
      {"anthropic-messages",
       R"({"model":"c","system":[{"text":"s","cache_control":{}}],"tools":[{"name":"t"}],
           "messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"x",
           "is_error":true,"content":"<out>"},{"type":"image"}]}]})"},
      {"quillmark", R"({"model":"q","state":{"a":1},"questions":{"k":{"criteria":["a","b"]}}})"},
      {"openai-chat", "{}"},
  };
  for (const auto& [protocol, body] : bodies) {
    SCOPED_TRACE(protocol);
    auto r = ParseFor(protocol, body);
    ASSERT_TRUE(r) << r.error().message;
    for (bool escape : {false, true}) {
      auto back = fromJSON(toJSON(*r, escape));
      ASSERT_TRUE(back) << back.error().message;
      EXPECT_EQ(*back, *r);
    }
  }
}

TEST(RequestJSONTest, ReadsAsGoDecodes) {
  auto r = fromJSON(R"({"MODEL":"m","Stream":true,"max_tokens":null,"extra":[1],
      "blocks":[null,{"KEY":"k","labels":null,"chars":7,"is_error":null}],
      "by_kind":{"text":3,"other":null}})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->model, "m");
  EXPECT_TRUE(r->stream);
  ASSERT_EQ(r->blocks.size(), 2u);
  EXPECT_EQ(r->blocks[0], Block{});
  EXPECT_EQ(r->blocks[1].key, "k");
  EXPECT_EQ(r->blocks[1].chars, 7);
  // A null count is kept as an entry of 0, not dropped.
  EXPECT_EQ(r->by_kind, (std::map<std::string, int64_t>{{"other", 0}, {"text", 3}}));

  auto null_request = RequestFromJSON(json::Value());
  ASSERT_TRUE(null_request);
  EXPECT_EQ(*null_request, Request{});

  // Wrong kinds at each depth: the top value, a request field, a list element, a block field, a
  // label and a map entry. 1.0 is refused because integer fields take whole-number notation only.
  const char* failing[] = {
      "[]",
      R"({"tokens":1.0})",
      R"({"model":1})",
      R"({"blocks":{}})",
      R"({"blocks":[5]})",
      R"({"blocks":[{"chars":"7"}]})",
      R"({"blocks":[{"labels":[1]}]})",
      R"({"blocks":[{"cached":"yes"}]})",
      R"({"by_kind":{"text":"3"}})",
      R"({"by_kind":[]})",
  };
  for (const char* text : failing) {
    SCOPED_TRACE(text);
    auto f = fromJSON(text);
    ASSERT_FALSE(f);
    // The prefix shows that the text parsed and that a type mismatch was what failed.
    EXPECT_THAT(f.error().message, StartsWith("json: cannot unmarshal "));
  }
}

}  // namespace
}  // namespace zuvo::ir
