/*
 * Pins the exact bytes that go into a conversation id, because an id that shifts would split one
 * conversation into two. Tables of requests go through runCases, which checks each against both
 * overloads of ConversationIDFor, the one taking text and the one taking a parsed value. Expected
 * digests come from digestOf over bytes written out by hand, or appear as the literal
 * "h-e3b0c44298fc1c14", the digest of no bytes at all. The later tests cover the parts the digest
 * rests on: the session length limit, the billing line and StableSystem.
 */
#include "pipeline/conversation.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/crypto.h"

namespace zuvo::pipeline {
namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Entries are added in list order and a repeated name is added twice. The case with two session
// headers needs this: the blank first value must be the one that counts, not "second".
http::Header makeHeaders(const HeaderList& list) {
  http::Header h;
  for (const auto& [name, value] : list) h.Add(name, value);
  return h;
}

// The id the digest rule gives for exactly these bytes.
std::string digestOf(std::string_view bytes) {
  // The 16 is written out instead of using kDigestIDDigits, so a change to that constant fails
  // here and cannot silently change the ids.
  return "h-" + crypto::Sha256Hex(bytes).substr(0, 16);
}

// One request and the id it must get. A `protocol` that is not one of the two OpenAI names, such
// as "" or "quillmark", selects the Anthropic rules.
struct IDCase {
  std::string name;
  std::string protocol;
  HeaderList headers;
  std::string body;
  std::string want;
};

// Runs each case through the text overload and then the parsed one, so the two cannot drift apart.
// The case name is put in the trace because the tables share these two checks.
void runCases(const std::vector<IDCase>& cases) {
  for (const IDCase& c : cases) {
    SCOPED_TRACE(c.name);
    http::Header headers = makeHeaders(c.headers);
    EXPECT_EQ(ConversationIDFor(c.protocol, headers, c.body), c.want);
    // A body parsed once by the caller gives the same id.
    auto doc = json::Parse(c.body);
    // A body that does not parse is passed as an empty json::Value, which the parsed overload must
    // treat just like unreadable text.
    EXPECT_EQ(ConversationIDFor(c.protocol, headers, doc ? doc->Root() : json::Value()), c.want);
  }
}

// The sources are tried in order: the session header, a JSON object inside `metadata.user_id`, the
// "_session_" pattern in that string, then the digest. A source that is blank or of the wrong type
// falls through to the next one.
TEST(ConversationIDTest, AnthropicRules) {
  runCases({
      {"not JSON, no header: digest of nothing", "", {}, "{not json", "h-e3b0c44298fc1c14"},
      {"empty body", "anthropic-messages", {}, "", "h-e3b0c44298fc1c14"},
      {"session header trimmed",
       "anthropic-messages",
       {{"x-claude-code-session-id", "  abc \t"}},
       R"({"metadata":{"user_id":"user_x_session_0a1b2c3d-99"}})",
       "cc-abc"},
      {"blank session header falls through to the body",
       "",
       {{"X-Claude-Code-Session-Id", "   "}},
       R"({"metadata":{"user_id":"user_x_account_y_session_0a1b2c3d-99"}})",
       "cc-0a1b2c3d-99"},
      {"only the first header value counts",
       "",
       {{"X-Claude-Code-Session-Id", ""}, {"X-Claude-Code-Session-Id", "second"}},
       "",
       "h-e3b0c44298fc1c14"},
      {"user_id object: number skipped, next key taken",
       "",
       {},
       R"({"metadata":{"user_id":" {\"session_id\":7,\"sessionId\":\" s1 \"} "}})",
       "cc-s1"},
      {"user_id object: key order is fixed, not document order",
       "",
       {},
       R"({"metadata":{"user_id":"{\"sessionID\":\"late\",\"session_uuid\":\"u9\"}"}})",
       "cc-u9"},
      {"user_id object without a usable session, pattern still applies",
       "",
       {},
       R"({"metadata":{"user_id":"{\"session_id\":\" \",\"x\":\"a_session_12345678\"}"}})",
       "cc-12345678"},
      {"pattern needs eight characters",
       "",
       {},
       R"({"metadata":{"user_id":"user_session_0a1b2c3"}})",
       "h-e3b0c44298fc1c14"},
      {"pattern stops at the first non-hex character",
       "",
       {},
       R"({"metadata":{"user_id":"acct_session_DEADBEEF-1x_session_ffffffffff"}})",
       "cc-DEADBEEF-1"},
      {"metadata of the wrong type is absent, other members still read",
       "",
       {},
       R"({"metadata":"x_session_12345678","system":"S","messages":[{"role":"user",)"
       R"("content":"hi"}]})",
       digestOf(R"("S""hi")")},
      {"user_id of the wrong type is absent",
       "",
       {},
       R"({"metadata":{"user_id":12345678}})",
       "h-e3b0c44298fc1c14"},
      {"repeated metadata objects merge as one struct",
       "",
       {},
       R"({"metadata":{"user_id":"a_session_11111111"},"Metadata":{"other":1}})",
       "cc-11111111"},
      {"digest: stable system then the first user content, raw",
       "quillmark",
       {},
       R"({"system": [ {"type":"text", "text":"be brief"} ],
           "messages":[{"role":"assistant","content":"x"},
                       {"role":"user","content": [ {"type":"text","text":"q\u00e9"} ]},
                       {"role":"user","content":"second"}]})",
       digestOf(R"([ {"type":"text", "text":"be brief"} ][ {"type":"text","text":"q\u00e9"} ])")},
      {"role must be exactly user; field names fold",
       "",
       {},
       R"({"SYSTEM":"s","Messages":[{"role":"User","content":"a"},{"ROLE":"user",)"
       R"("Content":null}]})",
       digestOf(R"("s"null)")},
      {"messages of the wrong type contribute nothing",
       "",
       {},
       R"({"system":"s","messages":{"role":"user","content":"a"}})",
       digestOf(R"("s")")},
      {"body that is an array has no members", "", {}, R"([{"system":"s"}])", "h-e3b0c44298fc1c14"},
  });
}

// Unlike the Claude header, these session headers are not trimmed: " s-1 " gives "cx- s-1 ". An
// empty header is passed over, headers win over `prompt_cache_key`, and the digest is used only
// when neither gives a session.
TEST(ConversationIDTest, OpenAIRules) {
  // The user identity is hashed as "user:", `user`, `safety_identifier` and a NUL, so "u" and "s"
  // give the eight bytes of "user:us\0". The explicit length of 8 is needed because building the
  // string from the literal alone would stop at the NUL. An empty identity adds no prefix. Chat
  // then hashes the messages up to and including the first user one, while an array `input`
  // contributes only its first user item.
  runCases({
      {"session header", "openai-chat", {{"session_id", " s-1 "}}, "{}", "cx- s-1 "},
      {"empty Session_id, Conversation-Id given",
       "openai-responses",
       {{"Session_id", ""}, {"conversation-id", "c9"}},
       R"({"prompt_cache_key":"k"})",
       "cx-c9"},
      {"header order: Session-Id before Conversation_id",
       "openai-chat",
       {{"Conversation_id", "conv"}, {"Session-Id", "sess"}},
       "{}",
       "cx-sess"},
      {"prompt_cache_key", "openai-chat", {}, R"({"prompt_cache_key":"pk 1"})", "cx-pk 1"},
      {"prompt_cache_key of the wrong type is absent",
       "openai-chat",
       {},
       R"({"prompt_cache_key":5,"messages":[{"role":"user","content":"a"}]})",
       digestOf(R"({"role":"user","content":"a"})")},
      {"chat: messages up to the first user, user identity first",
       "openai-chat",
       {},
       R"({"user":"u","safety_identifier":"s","messages":[{"role":"system","content":"sys"}, )"
       R"({"role":"user","content":"a"},{"role":"user","content":"b"}]})",
       digestOf(std::string("user:us\0", 8) +
                R"({"role":"system","content":"sys"}{"role":"user","content":"a"})")},
      {"chat: all messages when none is from the user",
       "openai-chat",
       {},
       R"({"safety_identifier":"","messages":[{"role":"system"}, "odd", null]})",
       digestOf(R"({"role":"system"}"odd"null)")},
      {"responses: string input hashed with its quotes after instructions",
       "openai-responses",
       {},
       R"({"instructions":"be nice","input":"hello"})",
       digestOf(R"("be nice""hello")")},
      {"responses: only the first user item of an array input",
       "openai-responses",
       {},
       R"({"input":[{"role":"developer","content":"d"},{"type":"message","role":"user",)"
       R"("content":[]},{"role":"user"}]})",
       digestOf(R"({"type":"message","role":"user","content":[]})")},
      {"responses: no instructions, no input", "openai-responses", {}, "{}", "h-e3b0c44298fc1c14"},
      {"the Claude header does not count for OpenAI",
       "openai-chat",
       {{"X-Claude-Code-Session-Id", "abc"}},
       "nope",
       "h-e3b0c44298fc1c14"},
  });
}

// A session is copied into every record and keyed on: a long one is used as its digest.
TEST(ConversationIDTest, LongSessionsBecomeDigests) {
  // Exactly 256 bytes, the longest session still used as it is; the next two strings have 257
  // bytes and must be digested.
  const std::string at_limit(kMaxSessionBytes, 's');
  const std::string over = std::string(kMaxSessionBytes, 's') + "1";
  // Differs from `over` only in its last byte, beyond the limit, so merely cutting sessions at 256
  // bytes would make the two equal.
  const std::string other = std::string(kMaxSessionBytes, 's') + "2";
  // The digest covers the whole session without the "cc-" or "cx-" prefix, which is why one value
  // serves both protocol families.
  const std::string over_id = "h-" + crypto::Sha256Hex(over).substr(0, 16);
  // Each way a session can arrive is tried with a long one, since each must apply the limit. In
  // the pattern case all 300 letters a are hexadecimal, so the full run is the session.
  runCases({
      {"header at the limit", "", {{"X-Claude-Code-Session-Id", at_limit}}, "{}", "cc-" + at_limit},
      {"header over the limit", "", {{"X-Claude-Code-Session-Id", over}}, "{}", "cc-" + over_id},
      {"user_id object",
       "anthropic-messages",
       {},
       R"({"metadata":{"user_id":"{\"session_id\":\")" + over + R"(\"}"}})",
       "cc-" + over_id},
      {"user_id pattern",
       "anthropic-messages",
       {},
       R"({"metadata":{"user_id":"u_session_)" + std::string(300, 'a') + R"("}})",
       "cc-h-" + crypto::Sha256Hex(std::string(300, 'a')).substr(0, 16)},
      {"OpenAI session header", "openai-chat", {{"Session-Id", over}}, "{}", "cx-" + over_id},
      {"prompt_cache_key",
       "openai-responses",
       {},
       R"({"prompt_cache_key":")" + over + R"("})",
       "cx-" + over_id},
  });
  // Shortening must keep different sessions apart, or two conversations would share one id.
  EXPECT_NE(SessionID("cc-", over), SessionID("cc-", other));
}

// The billing text can vary between requests of one conversation, so it must not reach the digest.
// Nor may later messages, since a client resends the whole history with each turn.
TEST(ConversationIDTest, BillingLineDoesNotChangeTheID) {
  // Two bodies, `a` and `b`, that must get the same id.
  struct Case {
    std::string name;
    std::string a, b;
  };
  // In the first case both arrays reduce to the raw "You are Claude Code." element, although one
  // billing text is indented and has an extra field. In the second, both strings reduce to the
  // text after the line feed. In the third, hashing stops at the content "fix it", so the added
  // turns do not count.
  const std::vector<Case> cases = {
      {"first array element",
       R"({"system":[{"type":"text","text":"x-anthropic-billing-header: )"
       R"(cc_version=1.0.1"},{"type":"text","text":"You are Claude Code."}],)"
       R"("messages":[{"role":"user","content":"fix it"}]})",
       R"({"system":[{"type":"text","text":"  x-anthropic-billing-header: cc_version=2.3.0; )"
       R"(cch=9"},{"type":"text","text":"You are Claude Code."}],"messages":[{"role":"user",)"
       R"("content":"fix it"}]})"},
      {"first line of a string system",
       R"({"system":"x-anthropic-billing-header: a=1\nYou are Claude )"
       R"(Code.","messages":[{"role":"user","content":"fix it"}]})",
       R"({"system":"x-anthropic-billing-header: a=2\nYou are Claude )"
       R"(Code.","messages":[{"role":"user","content":"fix it"}]})"},
      {"later turn appends messages",
       R"({"system":"S","messages":[{"role":"user","content":"fix it"}]})",
       R"({"system":"S","messages":[{"role":"user","content":"fix it"},{"role":"assistant",)"
       R"("content":"ok"},{"role":"user","content":"more"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No headers are given and the bodies have no `metadata`, so both sides reach the digest rule
    // and the comparison really tests the hashed bytes.
    EXPECT_EQ(ConversationID({}, c.a), ConversationID({}, c.b));
  }
  // The rest of the prompt still matters.
  EXPECT_NE(ConversationID({}, R"({"system":"x-anthropic-billing-header: a\nA","messages":[]})"),
            ConversationID({}, R"({"system":"x-anthropic-billing-header: a\nB","messages":[]})"));
}

// The form of the result depends on whether something was removed. Unchanged values return byte
// for byte, with quotes, brackets and spacing; a stripped string returns decoded and without
// quotes; a stripped array returns its other elements with no brackets or commas.
TEST(StableSystemTest, Table) {
  struct Case {
    std::string name;
    std::string raw;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"plain string unchanged", R"("You are helpful.")", R"("You are helpful.")"},
      {"billing string: text after the first line feed",
       R"("x-anthropic-billing-header: v=1\nA\nB")", "A\nB"},
      {"billing string without a line feed", R"(" x-anthropic-billing-header: v=1")", ""},
      {"escaped billing prefix still decodes", R"("\u0078-anthropic-billing-header:\nrest")",
       "rest"},
      {"prefix is case-sensitive", R"("X-Anthropic-Billing-Header: v\nA")",
       R"("X-Anthropic-Billing-Header: v\nA")"},
      {"array: other elements concatenated raw",
       R"([ {"text":"a"} , {"type":"text","text":"x-anthropic-billing-header: q"}, "s", 3 ])",
       R"({"text":"a"}"s"3)"},
      {"array without billing unchanged", R"([ {"text":"a"}, 1 ])", R"([ {"text":"a"}, 1 ])"},
      {"array whose only element is billing", R"([{"text":"x-anthropic-billing-header:"}])", ""},
      {"text member of the wrong type", R"([{"text":["x-anthropic-billing-header:"]}])",
       R"([{"text":["x-anthropic-billing-header:"]}])"},
      {"object unchanged", R"({"text":"x-anthropic-billing-header:"})",
       R"({"text":"x-anthropic-billing-header:"})"},
      {"invalid JSON unchanged", "[1,", "[1,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StableSystem(c.raw), c.want);
  }
}

// Trimming must know more than ASCII: the first input starts with U+00A0 and U+3000. The colon
// belongs to the prefix, and other text in front of it, as in "note: ", rules a match out.
TEST(StableSystemTest, BillingLineTrimsUnicodeSpace) {
  EXPECT_TRUE(IsBillingLine("\xC2\xA0\u3000x-anthropic-billing-header: v=1"));
  EXPECT_TRUE(IsBillingLine("\nx-anthropic-billing-header:"));
  EXPECT_FALSE(IsBillingLine("x-anthropic-billing-header"));
  EXPECT_FALSE(IsBillingLine("note: x-anthropic-billing-header:"));
}

}  // namespace
}  // namespace zuvo::pipeline
