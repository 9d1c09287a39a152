/*
 * Drives the key administration routes over a real store and checks status, headers and JSON, then
 * the store itself where a change must or must not have happened. Each test sends requests with
 * call, reads the answer with parse, and looks at store_ to see what was kept. The store, its
 * clock and its home directory come from KeyStoreTest, so every test starts from its own fixture.
 */
#include "keys/admin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/fs.h"
#include "base/http/http_testing.h"
#include "base/json/json.h"
#include "keys/testing.h"

namespace zuvo::keys {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// What a handler sent.
struct Answer {
  int status = 0;
  http::Header header;
  std::string body;
};

class AdminTest : public testing::KeyStoreTest {
 protected:
  void SetUp() override {
    // This has to run first, because Register is given the store that store_ points to.
    KeyStoreTest::SetUp();
    Register(*store_, mux_);
  }
  // Runs the request through the mux in memory, so the route patterns and path values are tested
  // along with the handlers.
  Answer call(std::string_view method, std::string_view target, std::string body = "") {
    http::Request r = http::MakeRequest(method, target, std::move(body));
    http::RecordingWriter w;
    mux_.ServeHTTP(w, r);
    return Answer{w.status(), w.written_header(), w.body()};
  }
  // The answer's JSON, which must be one compact value and a line feed.
  json::Document parse(const Answer& w) {
    // These are EXPECT checks because gtest's ASSERT macros cannot be used in a function that
    // returns a value. A body that does not parse yields an empty document instead.
    EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
    const std::string& body = w.body;
    EXPECT_TRUE(body.ends_with("}\n") || body.ends_with("]\n")) << body;
    auto doc = json::Parse(body);
    EXPECT_TRUE(doc) << body;
    return doc ? std::move(*doc) : json::Document();
  }

  http::Mux mux_;
};

TEST_F(AdminTest, CreateShowsTheSecretOnce) {
  Answer w = call("POST", "/api/keys", R"({"name":"ci <&>","rpm":5})");
  ASSERT_EQ(w.status, 201) << w.body;
  EXPECT_EQ(w.header.Get("Cache-Control"), "no-store");
  EXPECT_THAT(w.body, HasSubstr(R"("name":"ci \u003c\u0026\u003e")"));
  json::Document doc = parse(w);
  std::string secret(doc.Root().Find("key").Str());
  EXPECT_THAT(secret, StartsWith("zuvo-"));
  // Five characters of "zuvo-" and 64 more. The hint shows the first 11, which are the prefix and
  // six of those.
  EXPECT_EQ(secret.size(), 69u);
  EXPECT_EQ(doc.Root().Find("view").Find("hint").Str(), secret.substr(0, 11) + "…");
  EXPECT_EQ(doc.Root().Find("view").Find("rpm").Raw(), "5");
  EXPECT_EQ(doc.Root().Find("note").Str(), kCreatedNote);

  Answer list = call("GET", "/api/keys");
  EXPECT_EQ(list.status, 200);
  json::Document views = parse(list);
  ASSERT_EQ(views.Root().size(), 1u);
  EXPECT_EQ(views.Root().At(0).Find("id").Str(), doc.Root().Find("view").Find("id").Str());
  // The hint may show the first 11 characters, so the search is for the rest. Looking for the
  // whole secret would miss a tail that leaked without its beginning.
  EXPECT_THAT(list.body, Not(HasSubstr(secret.substr(11))));
  EXPECT_THAT(fileText(), Not(HasSubstr(secret.substr(11))));
}

TEST_F(AdminTest, ListWithoutKeysIsAnEmptyArray) {
  Answer w = call("GET", "/api/keys");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "[]\n");
}

TEST_F(AdminTest, RefusalsAnswerAnErrorObject) {
  std::string id = mustCreate("existing").view.id;
  // The object is 14 characters long, so 65522 spaces bring the body to exactly 65536 bytes.
  // Trailing spaces count towards the limit although only the first JSON value is used.
  std::string padded = R"({"name":"big"})" + std::string(kAdminBodyLimit - 14, ' ');
  ASSERT_EQ(padded.size(), static_cast<size_t>(kAdminBodyLimit));
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string error;  // the exact message, or its beginning when ending in "*"
  };
  // Faults found while reading the body carry "invalid JSON: ", while those the store finds, such
  // as a negative limit, show its message alone. The padded body with one more space is a single
  // byte over the limit.
  const Case cases[] = {
      {"empty body", "POST", "/api/keys", "", 400, "invalid JSON: EOF"},
      {"cut body", "POST", "/api/keys", R"({"name":)", 400, "invalid JSON: unexpected EOF"},
      {"malformed", "POST", "/api/keys", "{name}", 400, "invalid JSON: *"},
      {"unknown member", "POST", "/api/keys", R"({"name":"a","expires":1})", 400,
       "invalid JSON: json: unknown field \"expires\""},
      {"wrong type", "POST", "/api/keys", R"({"name":"a","rpm":"5"})", 400,
       "invalid JSON: json: cannot unmarshal string*"},
      {"not an object", "POST", "/api/keys", "[1]", 400, "invalid JSON: json: cannot unmarshal*"},
      {"over the limit", "POST", "/api/keys", padded + " ", 400,
       "invalid JSON: http: request body too large"},
      {"no name", "POST", "/api/keys", R"({"rpm":1})", 400, std::string(kBadNameMessage)},
      {"negative limit", "POST", "/api/keys", R"({"name":"a","tokens_per_day":-1})", 400,
       std::string(kNegativeLimitsMessage)},
      {"update of an unknown key", "PUT", "/api/keys/key_000000000000", R"({"rpm":1})", 404,
       "no such key"},
      {"bad body before the id is looked at", "PUT", "/api/keys/key_000000000000", "x", 400,
       "invalid JSON: *"},
      {"negative update", "PUT", "/api/keys/" + id, R"({"rpm":-1})", 400,
       std::string(kNegativeLimitsMessage)},
      {"revoke of an unknown key", "POST", "/api/keys/key_000000000000/revoke", "", 404,
       "no such key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer w = call(c.method, c.target, c.body);
    EXPECT_EQ(w.status, c.status);
    json::Document doc = parse(w);
    ASSERT_EQ(doc.Root().size(), 1u);
    std::string got(doc.Root().Find("error").Str());
    if (c.error.ends_with("*")) {
      EXPECT_THAT(got, StartsWith(c.error.substr(0, c.error.size() - 1)));
    } else {
      EXPECT_EQ(got, c.error);
    }
  }
  // Nothing was added or changed by the refusals.
  std::vector<View> views = store_->List();
  // Checked before the padded body is posted below, since that request succeeds and adds a second
  // key.
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].rpm, 0);

  // A body of exactly the limit is read.
  EXPECT_EQ(call("POST", "/api/keys", padded).status, 201);
}

TEST_F(AdminTest, UpdateReplacesAllLimits) {
  std::string id =
      mustCreate("old", {.aliases = {"fast"}, .routes = {"r1"}, .rpm = 5, .tokens_per_day = 9})
          .view.id;
  // Only routes is sent: " r2 " is trimmed and then merged with its duplicate, and the name stays
  // "old". The limits left out are reset, and since an empty list or a zero means no restriction
  // when a key is used, a partial update can loosen a key.
  Answer w = call("PUT", "/api/keys/" + id, R"({"routes":[" r2 ","r2"]})");
  ASSERT_EQ(w.status, 200) << w.body;
  json::Document doc = parse(w);
  EXPECT_EQ(doc.Root().Find("name").Str(), "old");
  EXPECT_EQ(doc.Root().Find("aliases").Raw(), "[]");
  EXPECT_EQ(doc.Root().Find("routes").Raw(), R"(["r2"])");
  View stored = store_->List().at(0);
  EXPECT_EQ(stored.rpm, 0);
  EXPECT_EQ(stored.tokens_per_day, 0);

  // Member names match in any letter case, as Go's decoder matches them.
  ASSERT_EQ(call("PUT", "/api/keys/" + id, R"({"NAME":"new","Rpm":2})").status, 200);
  View v = store_->List().at(0);
  EXPECT_EQ(v.name, "new");
  EXPECT_EQ(v.rpm, 2);
  EXPECT_TRUE(v.routes.empty());
}

TEST_F(AdminTest, RevokeTwiceKeepsTheFirstTime) {
  std::string id = mustCreate("ci").view.id;
  Answer first = call("POST", "/api/keys/" + id + "/revoke");
  ASSERT_EQ(first.status, 200) << first.body;
  // Copied into a string because the parsed document is a temporary that is gone after this
  // statement.
  std::string revoked(parse(first).Root().Find("revoked").Str());
  EXPECT_EQ(revoked, "2026-01-01T00:00:00Z");
  // If the clock stood still, a second revoke that overwrote the time would give the same text and
  // go unnoticed.
  clock_.Advance(60'000'000'000);
  Answer again = call("POST", "/api/keys/" + id + "/revoke");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(parse(again).Root().Find("revoked").Str(), revoked);
}

TEST_F(AdminTest, SaveFailureIsA400AndAddsNothing) {
  // A directory where the lock file belongs makes every change fail.
  ASSERT_TRUE(fs::MkdirAll(fs::Join(home_.path(), kLockFileName)));
  // The body is valid, so the failure comes from the store. The create handler answers 400 for it
  // as for any error from Create, and the key must not stay in the list.
  Answer w = call("POST", "/api/keys", R"({"name":"ci"})");
  EXPECT_EQ(w.status, 400);
  json::Document doc = parse(w);
  EXPECT_FALSE(doc.Root().Find("error").Str().empty());
  EXPECT_TRUE(store_->List().empty());
}

}  // namespace
}  // namespace zuvo::keys
