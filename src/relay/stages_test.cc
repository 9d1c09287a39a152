/*
 * Checks the intake steps on in-memory values, with no server or key store behind them. Two tests
 * walk tables of cases, comparing the refusal or the decoded body with the expected one; the other
 * two follow a single record through the model name bound and through a refusal's save and answer.
 * A recording writer stands in for the client, so a test can ask whether the header was already
 * out at a given moment.
 */
#include "relay/stages.h"

#include <gtest/gtest.h>

#include <string>

#include "base/gzip.h"
#include "base/http/http_testing.h"

namespace zuvo::relay {
namespace {

// Both fronts word a key's refusals from one place; only the noun for what serves the call
// differs.
TEST(AdmitKeyTest, RefusalsInOrder) {
  keys::Identity limited{.id = "key_1",
                         .name = "ci",
                         .limits = keys::Limits{.aliases = {"fast", "smart"}, .routes = {"work"}}};
  // Empty limits restrict nothing, so this key passes even with no alias and a built-in upstream.
  keys::Identity open{.id = "key_2", .name = "any", .limits = {}};
  struct Case {
    const char* name;
    const keys::Identity* identity;
    KeyAsk ask;
    int status;  // 0: admitted
    std::string message;
  };
  // The limited key's route cases use a listed alias, since the alias check comes first and would
  // otherwise give its own 403.
  const Case cases[] = {
      {"no identity", nullptr,
       KeyAsk{.alias = "", .model = "m", .route = "x", .route_noun = "route"}, 0, ""},
      {"open key", &open,
       KeyAsk{.alias = "", .model = "m", .route = "x", .route_noun = "route", .builtin = true}, 0,
       ""},
      {"alias not listed", &limited,
       KeyAsk{.alias = "", .model = "claude \"x\"", .route = "work", .route_noun = "route"}, 403,
       R"(this gateway key may only use the models fast, smart (asked for "claude \"x\""))"},
      {"route not listed", &limited,
       KeyAsk{.alias = "fast", .model = "m", .route = "home", .route_noun = "route"}, 403,
       "this gateway key may not use route home"},
      {"built-in upstream", &limited,
       KeyAsk{
           .alias = "fast", .model = "m", .route = "work", .route_noun = "route", .builtin = true},
       403, "this gateway key may not use route work"},
      {"decision backend", &limited,
       KeyAsk{.alias = "smart", .model = "smart", .route = "qox", .route_noun = "decision backend"},
       403, "this gateway key may not use decision backend qox"},
      {"admitted", &limited,
       KeyAsk{.alias = "smart", .model = "smart", .route = "work", .route_noun = "route"}, 0, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Without a key store the quota step admits at once, so each result here comes from the alias
    // and route checks alone.
    std::optional<Refusal> got = AdmitKey(tc.identity, nullptr, tc.ask);
    if (tc.status == 0) {
      // The message is read only when the expectation fails, that is, when `got` holds a refusal.
      EXPECT_FALSE(got) << got->message;
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, tc.status);
    EXPECT_EQ(got->type, "permission_error");
    EXPECT_EQ(got->message, tc.message);
  }
}

TEST(DecodeRequestBodyTest, KeepsTheBytesAsReceived) {
  const std::string plain = R"({"model":"m"})";
  const std::string packed = gzip::Compress(plain);
  struct Case {
    const char* name;
    const char* encoding;
    std::string received;
    std::string body;
    bool differs;
    bool error;
  };
  // The first two cases pass through undecoded, the second despite its spaces and capital. The
  // last two fail to decode and must give the input back as `body` with `raw_differs` false.
  const Case cases[] = {
      {"none", "", plain, plain, false, false},
      {"identity", " Identity ", plain, plain, false, false},
      {"gzip", "GZIP", packed, plain, true, false},
      {"br", "br", plain, plain, false, true},
      {"gzip that is not", "gzip", plain, plain, false, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ReadableBody got = DecodeRequestBody(tc.encoding, tc.received);
    EXPECT_EQ(got.body, tc.body);
    EXPECT_EQ(got.raw_differs, tc.differs);
    EXPECT_EQ(got.error.has_value(), tc.error);
    // Holds in every case, whichever of `raw` and `body` has the bytes.
    EXPECT_EQ(got.Received(), tc.received);
  }
}

TEST(BoundModelNameTest, RefusesAndKeepsABoundedPrefix) {
  store::Detail d;
  // Exactly at the limit, which is still admitted.
  d.record.client_model = std::string(kMaxModelBytes, 'm');
  EXPECT_FALSE(BoundModelName(d));
  // Two bytes in UTF-8, so the name grows from 1024 to 1026 bytes, the length the refusal reports.
  d.record.client_model += "é";
  // Set only for the second call, to show that the x-ray's copy of the name is cut together with
  // the record's.
  d.xray.emplace();
  d.xray->model = d.record.client_model;
  std::optional<Refusal> got = BoundModelName(d);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 400);
  EXPECT_EQ(got->message, "model name is too long (1026 bytes; at most 1024)");
  EXPECT_EQ(d.record.client_model, std::string(kMaxModelBytes, 'm'));
  EXPECT_EQ(d.xray->model, d.record.client_model);
}

TEST(AnswerRefusalTest, SavesTheRecordBeforeTheAnswer) {
  http::RecordingWriter w;
  store::Detail d;
  // Becomes true only if, when `save` runs, the record already has its status and the writer has
  // sent no header.
  bool saved_before = false;
  AnswerRefusal(
      w, &WriteOpenAIError, Refusal{429, "rate_limit_error", "quota"}, &d,
      [&](store::Detail&& got) { saved_before = got.record.status == 429 && !w.header_written(); });
  EXPECT_TRUE(saved_before);
  // `d` is still readable after the call because this `save` only looks at the record and moves
  // nothing out of it.
  EXPECT_EQ(d.record.error, "quota");
  EXPECT_EQ(w.status(), 429);

  // With a null record `save` is not called, so an empty function is enough. The plain writer ends
  // the text with a line feed.
  http::RecordingWriter plain;
  AnswerRefusal(plain, &WritePlainError, Refusal{413, "invalid_request_error", "too big"}, nullptr,
                nullptr);
  EXPECT_EQ(plain.status(), 413);
  EXPECT_EQ(plain.body(), "too big\n");
}

}  // namespace
}  // namespace zuvo::relay
