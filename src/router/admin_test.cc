/*
 * Drives the router's admin HTTP API in process and checks the status, the JSON answer and what is
 * left in the stored config. A test sends a method, path and body through the mux, then reads the
 * recorded answer or looks straight into the config, the pins or the selector's call count. Steps
 * inside a test build on each other: routes, aliases, pins and clock time left by one call are the
 * input of the next, so their order matters. Many answers are compared as whole strings, so member
 * order and the closing newline are part of what is checked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/http_testing.h"
#include "base/json/json.h"
#include "base/text.h"
#include "resilience/settings.h"
#include "router/router.h"
#include "router/testing.h"

namespace zuvo::router {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RouterTest;

// cfg_, router_, clock_, log_ and selector_ are inherited from RouterTest. GoogleTest builds a new
// fixture object for each TEST_F, so mux_ starts without registrations every time.
class AdminTest : public RouterTest {
 protected:
  // The base set-up has to run first, because router_ is inherited from it and is dereferenced
  // right afterwards.
  void SetUp() override {
    RouterTest::SetUp();
    router_->Register(mux_);
  }
  // Owns its body text, so an answer stays usable after the writer local to Call is gone.
  struct Answer {
    int status;
    std::string body;
  };
  // Serves one request synchronously: the status and body are read as soon as ServeHTTP returns. A
  // body reader is set even for the default empty string, so a handler meets an empty body, not an
  // absent one.
  Answer Call(std::string method, std::string path, std::string body = "") {
    http::Request r;
    r.method = std::move(method);
    // One text fills the path, the raw path and the target, so callers should pass paths that need
    // no percent-escaping and carry no query.
    r.path = path;
    r.raw_path = path;
    r.target = path;
    r.ctx = Context::Background();
    r.SetBody(std::make_unique<http::StringReader>(std::move(body)));
    http::RecordingWriter w;
    mux_.ServeHTTP(w, r);
    return {w.status(), w.body()};
  }
  // Reads the config afresh on each call, so it shows the state after the latest write. An absent
  // section reads as an empty string, which makes a substring check fail instead of dereferencing
  // nothing.
  std::string Section() {
    auto raw = cfg_->Get().Section("router");
    return raw ? *raw : "";
  }
  http::Mux mux_;
};

// Shows how gaps in a rules write are filled: ttl_hours 0 comes back as 72, an omitted
// background_bypass as false, and a rule without conditions gets an empty when.
TEST_F(AdminTest, PutRules) {
  auto a =
      Call("PUT", "/api/router/rules",
           R"({"sticky":true,"ttl_hours":0,"rules":[{"name":"r","enabled":true,"route":"b"}]})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body,
            R"({"sticky":true,"ttl_hours":72,"background_bypass":false,"rules":[{"name":"r",)"
            R"("enabled":true,"route":"b","when":{}}]})"
            "\n");
  a = Call("PUT", "/api/router/rules", R"({"ttl_hours":-1})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, R"({"error":"ttl_hours cannot be negative"})"
                    "\n");
  // Snapshot for the refusals that follow: a rejected write must leave the stored text exactly as
  // it was, with nothing half applied.
  std::string before = Section();
  a = Call("PUT", "/api/router/rules", R"({"aliases":[]})");
  EXPECT_EQ(a.status, 400);
  // Unknown members are refused at both depths: aliases at the top level of the body above, nope
  // inside a rule's when here.
  a = Call("PUT", "/api/router/rules", R"({"rules":[{"name":"r","route":"b","when":{"nope":1}}]})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(Section(), before);
}

// Any ttl_hours that is not negative is stored, and a stored one never blocks another write;
// the pins' expiry bounds what it turns into.
TEST_F(AdminTest, LargeTTLHoursAreStoredAndKeepOtherWritesWorking) {
  // ttl is JSON number text that is spliced in without quotes. 1e308 lies just under the largest
  // double, about 1.8e308, and is written back in the spelling 1e+308.
  struct Case {
    const char* ttl;
    const char* stored;  // as written back; null when refused
  } cases[] = {
      {"100000", "100000"},
      {"87600.5", "87600.5"},
      {"1e308", "1e+308"},
      {"-1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ttl);
    // Written by hand into config.json: the check of an unrelated write passes.
    SetSection(std::string(R"({"ttl_hours":)") + c.ttl + "}");
    // Expected to succeed for all four values, -1 included: an alias write is not held up by a
    // ttl_hours it does not touch.
    auto a = Call("PUT", "/api/router/aliases", R"([{"name":"fast","route":"b"}])");
    EXPECT_EQ(a.status, 200) << a.body;
    // Through the rules route: refused only when negative.
    SetSection("{}");
    a = Call("PUT", "/api/router/rules",
             std::string(R"({"sticky":true,"ttl_hours":)") + c.ttl + "}");
    // A null stored marks the refused value. The rest of the loop body needs an accepted
    // ttl_hours, so this case ends here.
    if (!c.stored) {
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.body, R"({"error":"ttl_hours cannot be negative"})"
                        "\n");
      continue;
    }
    ASSERT_EQ(a.status, 200) << a.body;
    // The trailing comma closes the number, so 100000 cannot match the start of a longer one such
    // as 1000000.
    const std::string want = std::string(R"("ttl_hours":)") + c.stored + ",";
    EXPECT_THAT(a.body, HasSubstr(want));
    // The same unrelated write again, this time over a value that came in through the rules route;
    // the section must still hold it afterwards.
    a = Call("PUT", "/api/router/aliases", R"([{"name":"fast","route":"b"}])");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_THAT(Section(), HasSubstr(want));
    // A pin a year old is still used and listed.
    ASSERT_EQ(Call("DELETE", "/api/router/conversations").status, 200);
    // The lambda is called on the spot, so Put receives a finished Assignment. The pins were
    // cleared just before, which keeps one left by an earlier case from satisfying the checks
    // below.
    router_->sticky().Put(false, [&] {
      Assignment p;
      p.conversation_id = "c1";
      p.route = "b";
      return p;
    }());
    // 365 days are 8760 hours, far past the 72 hour default but well inside the smallest accepted
    // value here, 87600.5 hours. For 1e308 it also shows that the huge lifetime does not turn into
    // an expiry already in the past. The clock is not set back between cases.
    clock_.Advance(365 * text::kDay);
    EXPECT_THAT(Call("GET", "/api/router/conversations").body,
                HasSubstr(R"("conversation_id":"c1")"));
    // Being listed is not enough: the source must be sticky, which proves that the old pin still
    // decides the route.
    Evaluation e = router_->Evaluate(nullptr, Req(Body("x", 2), "c1"));
    EXPECT_EQ(e.source, "sticky");
    EXPECT_EQ(e.decision.route, "b");
  }
}

TEST_F(AdminTest, AliasesAndRulesKeepEachOther) {
  // sticky is set to false because true is what a section without a usable value reads as. Finding
  // false after the alias write therefore proves that the rules part was kept.
  ASSERT_EQ(Call("PUT", "/api/router/rules", R"({"sticky":false,"rules":[]})").status, 200);
  // The blanks around the name and the route are there to be trimmed. The answer also carries
  // protocols and provider, which the request leaves out.
  auto a = Call("PUT", "/api/router/aliases", R"([{"name":" fast ","route":"b ","model":"m"}])");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"([{"name":"fast","route":"b","model":"m","protocols":["anthropic-messages"],)"
                    R"("provider":"custom"}])"
                    "\n");
  EXPECT_THAT(Section(), HasSubstr(R"("sticky":false)"));
  // An alias must name an existing route; the message quotes both the alias and the route it could
  // not find.
  a = Call("PUT", "/api/router/aliases", R"([{"name":"x","route":"zz"}])");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, R"({"error":"alias \"x\": unknown route \"zz\""})"
                    "\n");
  // The other direction: this body says nothing about aliases, and the alias stored earlier must
  // survive it.
  ASSERT_EQ(Call("PUT", "/api/router/rules", R"({"sticky":true,"rules":[]})").status, 200);
  EXPECT_THAT(Section(), HasSubstr(R"("aliases":[{"name":"fast")"));
}

// The section is valid JSON with a wrong type, a string where sticky takes a boolean. Reading and
// writing treat it differently: a read falls back to defaults, while a write is refused so that
// the stored content is not replaced.
TEST_F(AdminTest, DamagedSectionBlocksWrites) {
  SetSection(R"({"sticky":"x"})");
  // These are the defaults for a section that cannot be used. background_bypass is true here,
  // whereas a rules write that omits it stores false, as PutRules shows.
  auto a = Call("GET", "/api/router/rules");
  EXPECT_EQ(a.body, R"({"sticky":true,"ttl_hours":72,"background_bypass":true,"rules":[]})"
                    "\n");
  a = Call("PUT", "/api/router/rules", R"({"rules":[]})");
  EXPECT_EQ(a.status, 400);
  // Only the fixed prefix is checked; what follows it describes the particular damage.
  EXPECT_THAT(a.body, HasSubstr("stored router section is invalid: "));
}

TEST_F(AdminTest, Conversations) {
  // Clearing an empty list is not an error and reports a count of 0, unlike deleting a single
  // unknown conversation, which answers 404.
  EXPECT_EQ(Call("DELETE", "/api/router/conversations").body, R"({"removed":0})"
                                                              "\n");
  // Called for its side effect: routing a request with a conversation id leaves a pin, which the
  // listing then shows. The returned decision is not needed.
  router_->Route(nullptr, Req(Body("x"), "cc-1:x"));
  auto a = Call("GET", "/api/router/conversations");
  EXPECT_THAT(a.body, HasSubstr(R"("conversation_id":"cc-1:x")"));
  EXPECT_EQ(Call("DELETE", "/api/router/conversations/nope").status, 404);
  EXPECT_EQ(Call("DELETE", "/api/router/conversations/cc-1:x").body, R"({"ok":true})"
                                                                     "\n");
}

// Replays a logged request against the current rules and pins. The log and the pin say route a
// while the only rule says b, so the answer reveals which of them decided.
TEST_F(AdminTest, DryRun) {
  // An empty body is answered like an object without request_id, not with a JSON parse error.
  EXPECT_EQ(Call("POST", "/api/router/dryrun", "").body, R"({"error":"request_id is required"})"
                                                         "\n");
  EXPECT_EQ(Call("POST", "/api/router/dryrun", R"({"request_id":"zz"})").status, 404);
  // Saved by hand instead of routing a request, so that the id, the logged route and its reason
  // are known text that the answer can be compared with.
  store::Detail d;
  d.record.id = "20260101-000000-aaaaaaaa";
  d.record.time = clock_.Now();
  d.record.protocol = "anthropic-messages";
  d.record.route = "a";
  d.record.route_reason = "no rule matched: active route";
  d.record.conversation_id = "c1";
  d.request_body = Body("x", 2);
  ASSERT_TRUE(log_->Save(d)) << "save";
  SetSection(R"({"rules":[{"name":"r","enabled":true,"route":"b"}]})");
  // Uses the conversation id of the saved record, c1, so the replay finds this pin.
  router_->sticky().Put(false, [] {
    Assignment p;
    p.conversation_id = "c1";
    p.route = "a";
    return p;
  }());
  // The pin wins over the matching rule: the effective route is a although the rule names b. The
  // logged part repeats what was saved with the record.
  auto a = Call("POST", "/api/router/dryrun", R"({"request_id":"20260101-000000-aaaaaaaa"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_THAT(a.body, HasSubstr(R"("source":"sticky","sticky_action":"use")"));
  EXPECT_THAT(
      a.body,
      HasSubstr(
          R"("dry_run":true,"effective_route":"a","ignore_sticky":false,"logged":{"route":"a",)"
          R"("route_reason":"no rule matched: active route"}})"));
  // The turn count stands at 1 after the replay: a dry run uses the pin without counting as
  // another turn of the conversation.
  EXPECT_EQ(router_->sticky().Get("c1", 0)->turns, 1);
  // With the pin ignored, the rule decides. The pattern below starts at the quote before sticky,
  // so the ignore_sticky member of the answer cannot match it.
  a = Call("POST", "/api/router/dryrun",
           R"({"request_id":"20260101-000000-aaaaaaaa","ignore_sticky":true})");
  EXPECT_THAT(a.body, HasSubstr(R"("source":"rule")"));
  EXPECT_THAT(a.body, Not(HasSubstr(R"("sticky":{)")));
}

TEST_F(AdminTest, Routes) {
  // 65 characters, one more than allowed. The body is empty as well, yet the answer speaks of the
  // name, so the name is checked first.
  auto a = Call("PUT", "/api/router/routes/" + std::string(65, 'r'), "{}");
  EXPECT_EQ(a.body, R"x({"error":"route name: letters, digits, '.', '_' or '-' (max 64)"})x"
                    "\n");
  // Written untidily on purpose: the trailing slash of the base URL and the blanks around the
  // description are gone in the answer, and a header whose name is only a blank does not make the
  // write fail.
  a = Call(
      "PUT", "/api/router/routes/k",
      R"({"kind":"anthropic","base_url":"http://127.0.0.1:7/","auth":"key","api_key":"sk-secret",)"
      R"("description":" keyed ","headers":{"X-Token":"tok-1234567890abcdef"," ":"x"}})");
  ASSERT_EQ(a.status, 200) << a.body;
  // Secrets go in but do not come back in full: the answer has has_key in place of the key, and
  // the header token must not appear whole.
  EXPECT_THAT(a.body, Not(HasSubstr("sk-secret")));
  EXPECT_THAT(a.body, Not(HasSubstr("tok-1234567890abcdef")));
  EXPECT_THAT(
      a.body,
      HasSubstr(R"("name":"k","kind":"anthropic","base_url":"http://127.0.0.1:7","auth":"key",)"
                R"("has_key":true)"));
  EXPECT_THAT(a.body, HasSubstr(R"("description":"keyed")"));
  // Same endpoint keeps the key; another endpoint drops it; clear_key drops it.
  a = Call("PUT", "/api/router/routes/k",
           R"({"kind":"anthropic","base_url":"http://127.0.0.1:7","auth":"key"})");
  // The body has no api_key, so has_key can only be true because the stored key was kept. The URL
  // without its slash counts as the same endpoint, since that is the form that was stored.
  EXPECT_THAT(
      a.body,
      HasSubstr(R"("name":"k","kind":"anthropic","base_url":"http://127.0.0.1:7","auth":"key",)"
                R"("has_key":true)"));
  // A different port is enough to make it another endpoint: only 7 became 8, and the key is gone.
  a = Call("PUT", "/api/router/routes/k",
           R"({"kind":"anthropic","base_url":"http://127.0.0.1:8","auth":"key"})");
  EXPECT_THAT(a.body, HasSubstr(R"("auth":"key","has_key":false)"));
  // Each body has one wrong field: kind in the wrong letter case, a scheme other than http(s), a
  // colon with no port after it, and an unknown auth. The error text is kept in its JSON-escaped
  // form, because it is compared with the raw body.
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"kind":"OpenAI","base_url":"http://x","auth":"key"})",
       R"(kind must be \"anthropic\", \"openrouter\" or \"openai\")"},
      {R"({"kind":"openai","base_url":"ftp://x","auth":"key"})", "base_url must be an http(s) URL"},
      {R"({"kind":"openai","base_url":"http://127.0.0.1:","auth":"key"})",
       "base_url must be an http(s) URL"},
      {R"({"kind":"openai","base_url":"http://x","auth":"none"})",
       R"(auth must be \"passthrough\" or \"key\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    a = Call("PUT", "/api/router/routes/n", c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, R"({"error":")" + c.error + "\"}\n");
  }
  // The alias makes route k a route in use, so deleting it answers 409 and names the alias. Once
  // the alias list is emptied the same delete succeeds, and a repeat answers 404.
  ASSERT_EQ(Call("PUT", "/api/router/aliases", R"([{"name":"m","route":"k"}])").status, 200);
  a = Call("DELETE", "/api/router/routes/k");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, R"({"error":"route \"k\" is used by: alias m"})"
                    "\n");
  ASSERT_EQ(Call("PUT", "/api/router/aliases", "[]").status, 200);
  EXPECT_EQ(Call("DELETE", "/api/router/routes/k").status, 200);
  EXPECT_EQ(Call("DELETE", "/api/router/routes/k").status, 404);
  EXPECT_THAT(Section(), Not(HasSubstr("keyed")));
  EXPECT_EQ(Call("PUT", "/api/router/openai-default", R"({"name":"a"})").status, 400);
  // The name is trimmed here too: o with blanks around it is accepted and comes back bare.
  EXPECT_THAT(Call("PUT", "/api/router/openai-default", R"({"name":" o "})").body,
              HasSubstr(R"("name":"o")"));
}

// A route that a recovery override falls back to is refused like one an alias names, and the
// listing says who uses it; a deleted route's own override goes with it, so the recovery
// settings stay valid for the next save.
TEST_F(AdminTest, RecoveryFallbacksHoldTheirRoute) {
  const std::string route = R"({"kind":"anthropic","base_url":"http://127.0.0.1:7","auth":"key"})";
  ASSERT_EQ(Call("PUT", "/api/router/routes/k", route).status, 200);
  ASSERT_EQ(Call("PUT", "/api/router/routes/spare", route).status, 200);
  ASSERT_EQ(Call("PUT", "/api/router/aliases", R"([{"name":"m","route":"k"}])").status, 200);
  // Two overrides fall back to spare, one of them with a model after the colon, which still counts
  // as using the route. The override for spare itself is not a use, so the refusal below lists two
  // users, not three.
  ASSERT_TRUE(cfg_->SetSection(resilience::kSectionName,
                               R"({"routes":{"k":{"fallbacks":["spare:other-model"]},)"
                               R"("spare":{"max_attempts":2}},)"
                               R"("aliases":{"m":{"fallbacks":["spare"]}}})")
                  .has_value());

  auto a = Call("DELETE", "/api/router/routes/spare");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body,
            R"({"error":"route \"spare\" is used by: recovery of route k, recovery of alias m"})"
            "\n");
  EXPECT_THAT(Call("GET", "/api/router/routes").body, HasSubstr(R"("name":"spare",)"));
  EXPECT_THAT(Call("GET", "/api/router/routes").body,
              HasSubstr(R"("used_by":["recovery of route k","recovery of alias m"])"));

  // Replaces the whole section, so both fallbacks are gone and only spare's own override is left,
  // which does not block the delete.
  ASSERT_TRUE(
      cfg_->SetSection(resilience::kSectionName, R"({"routes":{"spare":{"max_attempts":2}}})")
          .has_value());
  ASSERT_EQ(Call("DELETE", "/api/router/routes/spare").status, 200);
  const config::Config cfg = cfg_->Get();
  EXPECT_EQ(cfg.FindRoute("spare"), nullptr);
  // spare had the only entry in this section, so an empty map shows that the entry was removed
  // together with its route.
  EXPECT_TRUE(resilience::FromConfig(cfg).routes.empty());
  EXPECT_TRUE(resilience::FromConfig(cfg).Validate(cfg).has_value());
}

// The listing masks header values; writing a route back as listed keeps what is stored, and
// the route's headers are exactly the ones written.
TEST_F(AdminTest, RouteHeadersAreTheOnesWritten) {
  // Deliberately lacks the closing brace: the text appended by each caller either adds a headers
  // member and the brace, or the brace alone.
  const std::string base =
      R"x({"kind":"anthropic","base_url":"http://127.0.0.1:7","auth":"passthrough")x";
  auto put = [&](const std::string& rest) {
    return Call("PUT", "/api/router/routes/h", base + rest);
  };
  // Returns a copy, because the pointer from FindRoute refers to the local config. A missing route
  // reads as no headers.
  auto stored = [&] {
    const config::Config cfg = cfg_->Get();
    const config::Route* rt = cfg.FindRoute("h");
    return rt ? rt->headers : config::Headers{};
  };
  // The mask is the first 12 characters of the token, an ellipsis and the full length: 4 for the
  // prefix, 10 digits and 6 letters make 20.
  const std::string token_mask = "tok-12345678…(20 chars)";
  const config::Headers original = {{"X-Title", "zuvo"}, {"X-Token", "tok-1234567890abcdef"}};
  // Every case starts from the original headers. A mask or a blank value stands for the stored
  // value, which is found by name without regard to letter case, while the spelling that gets
  // stored is the one just written. A header left out is removed. Names that are equal after
  // trimming and ignoring case refuse the whole write, so want is then the original set.
  struct Case {
    std::string name, rest;
    config::Headers want;
    std::string error = "";  // the answer's message when refused (nothing changes then)
  } cases[] = {
      {"as listed (masks)",
       R"x(,"headers":{"X-Title":"••••","X-Token":")x" + token_mask + R"x("}})x", original},
      {"empty values", R"x(,"headers":{"X-Title":"","X-Token":" "}})x", original},
      {"name in another case",
       R"x(,"headers":{"x-title":"","X-Token":""}})x",
       {{"x-title", "zuvo"}, {"X-Token", "tok-1234567890abcdef"}}},
      // Leaving them out removes them: a credential in a header is taken away like this.
      {"no headers member", "}", {}},
      {"null headers", R"x(,"headers":null})x", {}},
      {"one removed",
       R"x(,"headers":{"X-Token":")x" + token_mask + R"x("}})x",
       {{"X-Token", "tok-1234567890abcdef"}}},
      {"all removed", R"x(,"headers":{}})x", {}},
      {"one changed, one added",
       R"x(,"headers":{"X-Title":"new","X-Token":"","X-New":"v"}})x",
       {{"X-New", "v"}, {"X-Title", "new"}, {"X-Token", "tok-1234567890abcdef"}}},
      // One header upstream: refused rather than one of them lost there.
      {"names differ in case",
       R"x(,"headers":{"X-Token":")x" + token_mask + R"x(","x-token":"other"}})x", original,
       R"x(header \"x-token\": same name as \"X-Token\" (letter case does not count))x"},
      {"names differ in case, both new", R"x(,"headers":{"x-a":"1","X-A":"2"}})x", original,
       R"x(header \"x-a\": same name as \"X-A\" (letter case does not count))x"},
      {"names differ in blanks", R"x(,"headers":{"X-Title":"a"," X-Title":"b"}})x", original,
       R"x(header \"X-Title\": same name as \" X-Title\" (letter case does not count))x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the original headers back with their real values, so no case depends on what the one
    // before it left.
    ASSERT_EQ(put(R"x(,"headers":{"X-Title":"zuvo","X-Token":"tok-1234567890abcdef"}})x").status,
              200);
    auto a = put(c.rest);
    if (c.error.empty()) {
      ASSERT_EQ(a.status, 200) << a.body;
    } else {
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.body, R"({"error":")" + c.error + "\"}\n");
    }
    // Checked for refused writes as well, where it proves that nothing was changed.
    EXPECT_EQ(stored(), c.want);
    EXPECT_THAT(a.body, Not(HasSubstr("tok-1234567890abcdef")));
  }
  // A mask cut inside a character is listed with U+FFFD in place of the cut bytes; sent back
  // as listed, it still stands for the stored value.
  const std::string accented = "0123456789-\xc3\xa9t\xc3\xa9";  // é spans bytes 11 and 12
  ASSERT_EQ(put(R"x(,"headers":{"X-Name":")x" + accented + R"x("}})x").status, 200);
  auto listed = Call("GET", "/api/router/routes");
  ASSERT_EQ(listed.status, 200);
  auto doc = json::Parse(listed.body);
  ASSERT_TRUE(doc) << doc.error().message;
  std::string shown;
  // If the route is not listed, shown stays empty and the comparison below fails.
  for (json::Value rt : doc->Root().Items()) {
    if (rt["name"].Str() == "h") shown = std::string(rt["headers"]["X-Name"].Str());
  }
  // The value has 16 bytes: eleven ASCII ones, two for é, one for t and two for the last é.
  // Keeping 12 bytes cuts the first é after its lead byte, which is shown as U+FFFD (ef bf bd),
  // followed by the ellipsis (e2 80 a6). The length counts bytes, since the text has only 14
  // characters.
  EXPECT_EQ(shown, "0123456789-\xef\xbf\xbd\xe2\x80\xa6(16 chars)");
  ASSERT_EQ(put(R"x(,"headers":{"X-Name":")x" + shown + R"x("}})x").status, 200);
  EXPECT_EQ(stored(), (config::Headers{{"X-Name", accented}}));
  // A stored value follows its route only to the same base URL, as the key does.
  ASSERT_EQ(put(R"x(,"headers":{"X-Token":"tok-1234567890abcdef"}})x").status, 200);
  // The same mask, but with port 8: it cannot stand for the stored value at another base URL, so
  // the write is refused and not stored with the mask as its value.
  auto moved = Call("PUT", "/api/router/routes/h",
                    R"x({"kind":"anthropic","base_url":"http://127.0.0.1:8","auth":"passthrough",)x"
                    R"x("headers":{"X-Token":")x" +
                        token_mask + R"x("}})x");
  EXPECT_EQ(moved.status, 400);
  EXPECT_EQ(moved.body,
            R"x({"error":"header \"X-Token\": its stored value is kept only while the base URL )x"
            R"x(stays the same; enter it again"})x"
            "\n");
  EXPECT_EQ(stored(), (config::Headers{{"X-Token", "tok-1234567890abcdef"}}));
  // Moving the route without mentioning headers is accepted, and the stored ones are dropped, not
  // carried to the new URL.
  auto silent =
      Call("PUT", "/api/router/routes/h",
           R"x({"kind":"anthropic","base_url":"http://127.0.0.1:8","auth":"passthrough"})x");
  ASSERT_EQ(silent.status, 200) << silent.body;
  EXPECT_EQ(stored(), config::Headers{});
  // A new route stores what it is given, even a value that looks like a mask.
  auto fresh = Call("PUT", "/api/router/routes/n", base + R"x(,"headers":{"X-A":"••"}})x");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(cfg_->Get().FindRoute("n")->headers, (config::Headers{{"X-A", "••"}}));
}

TEST_F(AdminTest, RuleTest) {
  auto a = Call("POST", "/api/router/rules/test", R"({"rule":{"name":"x"},"text":"hi"})");
  EXPECT_EQ(a.body, R"x({"error":"only decision rules can be tested (kind \"decision\")"})x"
                    "\n");
  // A choice question with one branch, from code to route o. The has_tools condition is there to
  // fail, because a plain text input brings no tools.
  std::string rule = R"({"kind":"decision","question":{"type":"choice","instructions":"kind?",)"
                     R"("criteria":{"code":"c","chat":"t"}},"branches":[{"when":{"equals":"code"},)"
                     R"("then":{"route":"o"}}],"when":{"has_tools":true}})";
  // 20001 bytes, one over the limit.
  a = Call("POST", "/api/router/rules/test",
           R"({"rule":)" + rule + R"(,"text":")" + std::string(20001, 'x') + R"("})");
  EXPECT_EQ(a.body, R"({"error":"text is limited to 20000 bytes"})"
                    "\n");
  // Fixes the selector's answer to code, the choice that the rule's branch maps to route o.
  selector_.Set(R"({"decision":{"type":"choice","choice":"code"}})");
  a = Call("POST", "/api/router/rules/test", R"({"rule":)" + rule + R"(,"text":"write code"})");
  ASSERT_EQ(a.status, 200) << a.body;
  // The rule has no name, so it is reported as test.
  EXPECT_THAT(a.body, HasSubstr(R"({"rule":"test","input":"text","protocol":"openai-chat")"));
  // The condition is not met, yet the question is still put to the selector, and the answer says
  // so with the words asked anyway.
  EXPECT_THAT(a.body, HasSubstr(R"("conditions_ok":false)"));
  EXPECT_THAT(
      a.body,
      HasSubstr(
          R"x("route":"o","reason":"decision rule 'test': [dry run] choice 'code' (economy )x"));
  EXPECT_THAT(a.body, HasSubstr("asked anyway"));
  // One call in total: the two refused requests never reached the selector, and the accepted one
  // asked once.
  EXPECT_EQ(selector_.calls(), 1);
  // A rule test leaves no pin behind.
  EXPECT_TRUE(router_->sticky().All().empty());
}

// A failed dry run or rule test answers the status its failure's kind stands for.
TEST_F(AdminTest, DryRunAndRuleTestFailuresKeepTheirStatus) {
  // request_body is left unset, so the record can be found but not replayed; that is the
  // difference between 422 and the 404 of an unknown id.
  store::Detail d;
  d.record.id = "20260101-000000-bbbbbbbb";
  d.record.time = clock_.Now();
  d.record.protocol = "anthropic-messages";
  ASSERT_TRUE(log_->Save(d)) << "save";  // no body
  const std::string rule =
      R"({"kind":"decision","question":{"type":"choice","instructions":"kind?",)"
      R"("criteria":{"code":"c","chat":"t"}},"branches":[{"when":{"equals":"code"},)"
      R"("then":{"route":"o"}}]})";
  // Shared by both endpoints, which must give the same text for the same failure.
  const std::string not_logged =
      R"({"error":"this request's body was not logged (log_bodies is off), so it cannot )"
      R"(be replayed"})"
      "\n";
  // Three kinds of failure: 400 for a request that is wrong in itself, 404 for an id that is not
  // logged, 422 for a logged request without its body. The case with both inputs names the record
  // without a body and still expects 400, so that check comes before the lookup.
  struct Case {
    std::string name, path, body;
    int status;
    std::string answer;
  } cases[] = {
      {"dry run of an unknown request", "/api/router/dryrun",
       R"({"request_id":"20260101-000000-ffffffff"})", 404,
       R"({"error":"no such request"})"
       "\n"},
      {"dry run of a request without its body", "/api/router/dryrun",
       R"({"request_id":"20260101-000000-bbbbbbbb"})", 422, not_logged},
      {"rule test of an unknown request", "/api/router/rules/test",
       R"({"rule":)" + rule + R"(,"request_id":"20260101-000000-ffffffff"})", 404,
       R"({"error":"no such request"})"
       "\n"},
      {"rule test of a request without its body", "/api/router/rules/test",
       R"({"rule":)" + rule + R"(,"request_id":"20260101-000000-bbbbbbbb"})", 422, not_logged},
      {"rule test with both inputs", "/api/router/rules/test",
       R"({"rule":)" + rule + R"(,"request_id":"20260101-000000-bbbbbbbb","text":"hi"})", 400,
       R"({"error":"give request_id or text, not both"})"
       "\n"},
      {"rule test without input", "/api/router/rules/test", R"({"rule":)" + rule + "}", 400,
       R"({"error":"request_id or text is required"})"
       "\n"},
      {"rule test of another kind", "/api/router/rules/test",
       R"({"rule":{"name":"x"},"text":"hi"})", 400,
       R"x({"error":"only decision rules can be tested (kind \"decision\")"})x"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Call("POST", c.path, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
  auto bad = Call("POST", "/api/router/rules/test", R"({"rule":)" + rule + R"(,"nope":1})");
  EXPECT_EQ(bad.status, 400) << bad.body;
}

}  // namespace
}  // namespace zuvo::router
