/*
 * Checks the failure classifier from the outside: tables of upstream answers, headers and stream
 * events go through Classify, ClassifyTransport and ClassifyStreamEvent, and the resulting Failure
 * is compared with literal expectations. A row is plain data, and a loop at the end of its test
 * runs it under a trace carrying the row's name, so a new case needs a table entry and no new
 * code. The tests share no state, and waits given as dates are measured against a fake clock
 * instead of the system's. The last tests turn a Failure into JSON and class names back into
 * classes.
 */
#include "resilience/failure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/time.h"

namespace zuvo::resilience {
namespace {

using FC = FailureClass;

// One row of the body table: what goes into Classify, then the Failure expected back. Rows are
// brace-initialised by position, so a field added or moved here shifts the meaning of the values
// in each row.
struct BodyCase {
  const char* name;
  // 0 stands for an answer whose HTTP status is not known, which lets the body supply one.
  int status;
  std::string body;
  FC want_class;
  // Equals `status` except where that is 0 and the body carries a usable code: the row with
  // "code":"502" expects 502. An error type alone does not fill it in, so the row with only
  // overloaded_error keeps 0 although its class is overloaded.
  int want_status;
  // The deepest message in the body, trimmed. Among equally deep ones the earliest counts, so
  // "first problem" is expected rather than "second problem".
  std::string want_message;
  // Stays empty unless the body holds a second, different message further out. With " same "
  // outside, "same" below it and "other" deeper still, the message is "other" and this is "same",
  // since trimming makes the first two equal.
  std::string want_outer;
  // Usually the provider's `type` member. The code context_length_exceeded replaces a plain
  // invalid_request_error, while invalid_api_key and model_not_found do not, and a type of
  // "tokens" is kept beside the code rate_limit_exceeded.
  std::string want_type;
  std::string want_provider;
  // Token counts read from the message, 0 for a number it does not name. All four have the same
  // type, so swapping two in a row still compiles. For "128000 + 100000 > 200000" they are 200000,
  // 128000, 100000, 0.
  int64_t window, input, output, max_output;
};

// Compares the fields with non-fatal checks, so one run reports each mismatch of a row.
// retry_after_ns is left out on purpose of scope: the row saying "try again in 2.5s" passes
// whatever wait is read from it, and waits have their own test below.
void expectFailure(const BodyCase& c, const Failure& f) {
  // Compared by name so that a mismatch prints "rate_limited" and the like instead of a bare enum
  // value.
  EXPECT_EQ(f.class_name(), FailureClassName(c.want_class));
  EXPECT_EQ(f.status, c.want_status);
  EXPECT_EQ(f.message, c.want_message);
  EXPECT_EQ(f.outer, c.want_outer);
  EXPECT_EQ(f.type, c.want_type);
  EXPECT_EQ(f.upstream_provider, c.want_provider);
  EXPECT_EQ(f.window, c.window);
  EXPECT_EQ(f.input, c.input);
  EXPECT_EQ(f.output, c.output);
  EXPECT_EQ(f.max_output, c.max_output);
}

// Builds a body whose message sits under `levels` nested "error" objects, counting the outermost
// object as depth 0. nested(1, "m") gives {"error":{"message":"m"}}. The message is pasted in
// unescaped, so it must not contain quotes or backslashes.
std::string nested(int levels, std::string_view message) {
  std::string s = "{\"message\":\"" + std::string(message) + "\"}";
  // Wraps from the inside out, adding one level per turn. With 16 turns the object holding the
  // message lies exactly at kMaxWalkDepth and still counts; with 17 it is passed over and the raw
  // body, 192 bytes here, becomes the message.
  for (int i = 0; i < levels; ++i) s = "{\"error\":" + s + "}";
  return s;
}

// Covers how class, message, type and numbers are drawn from real-looking bodies. Several rows
// come in pairs that differ in one respect, such as "model not found" under 400 and under 500,
// where only the first is a missing model and the status decides the second.
TEST(ClassifyTest, ProviderErrorBodies) {
  // Two leading blanks and 600 filler bytes make this page exercise both steps applied to a body
  // without messages: it is trimmed first and then cut to kMaxRawMessageBytes. The row therefore
  // expects html.substr(2, 500); cutting before trimming would give 498 bytes.
  const std::string html =
      "  <html><body><h1>502 Bad Gateway</h1>" + std::string(600, 'x') + "</body></html>\n";
  // An error type can outrank the status: a 404 with rate_limit_error is rate limited, not a
  // missing model. A context length error can likewise turn out to be about the output: 12000
  // tokens in the messages fit a window of 128000, so it is the 128000 asked for the completion
  // that does not fit. Phrases count only inside a parsed message, which is why the plain text
  // "context window exceeded" stays a bad request.
  const std::vector<BodyCase> cases = {
      // Anthropic Messages API.
      {"anthropic prompt too long", 400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: )"
       R"(400000 tokens > 200000 maximum"}})",
       FC::kContextOverflow, 400, "prompt is too long: 400000 tokens > 200000 maximum", "",
       "invalid_request_error", "", 200000, 400000, 0, 0},
      {"anthropic input plus max_tokens over the limit", 400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"input length and )"
       R"(`max_tokens` exceed context limit: 128000 + 100000 > 200000, decrease input length or )"
       R"(`max_tokens` and try again"}})",
       FC::kOutputTooLarge, 400,
       "input length and `max_tokens` exceed context limit: 128000 + 100000 > 200000, decrease "
       "input length or `max_tokens` and try again",
       "", "invalid_request_error", "", 200000, 128000, 100000, 0},
      {"anthropic max_tokens above the model maximum", 400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"max_tokens: 200000 > )"
       R"(64000, which is the maximum allowed number of output tokens for )"
       R"(claude-sonnet-4-5-20250929"}})",
       FC::kOutputTooLarge, 400,
       "max_tokens: 200000 > 64000, which is the maximum allowed number of output tokens for "
       "claude-sonnet-4-5-20250929",
       "", "invalid_request_error", "", 0, 0, 200000, 64000},
      {"anthropic rate limit", 429,
       R"({"type":"error","error":{"type":"rate_limit_error","message":"Number of request tokens )"
       R"(has exceeded your per-minute rate limit"}})",
       FC::kRateLimited, 429, "Number of request tokens has exceeded your per-minute rate limit",
       "", "rate_limit_error", "", 0, 0, 0, 0},
      {"anthropic overloaded", 529,
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       FC::kOverloaded, 529, "Overloaded", "", "overloaded_error", "", 0, 0, 0, 0},
      {"anthropic bad key", 401,
       R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
       FC::kAuth, 401, "invalid x-api-key", "", "authentication_error", "", 0, 0, 0, 0},
      {"anthropic unknown model", 404,
       R"({"type":"error","error":{"type":"not_found_error","message":"model: claude-nope"}})",
       FC::kModelUnavailable, 404, "model: claude-nope", "", "not_found_error", "", 0, 0, 0, 0},
      {"404 naming a rate limit", 404,
       R"({"error":{"type":"rate_limit_error","message":"slow down"}})", FC::kRateLimited, 404,
       "slow down", "", "rate_limit_error", "", 0, 0, 0, 0},
      {"404 naming an overload", 404, R"({"error":{"type":"overloaded","message":"busy"}})",
       FC::kOverloaded, 404, "busy", "", "overloaded", "", 0, 0, 0, 0},
      // OpenAI.
      {"openai context length exceeded", 400,
       R"({"error":{"message":"This model's maximum context length is 128000 tokens. However, )"
       R"(your messages resulted in 130000 tokens. Please reduce the length of the )"
       R"(messages.","type":"invalid_request_error","param":"messages",)"
       R"("code":"context_length_exceeded"}})",
       FC::kContextOverflow, 400,
       "This model's maximum context length is 128000 tokens. However, your messages resulted in "
       "130000 tokens. Please reduce the length of the messages.",
       "", "context_length_exceeded", "", 128000, 130000, 0, 0},
      {"openai completion does not fit", 400,
       R"({"error":{"message":"This model's maximum context length is 128000 tokens. However, you )"
       R"(requested 140000 tokens (12000 in the messages, 128000 in the completion). Please )"
       R"(reduce the length of the messages or completion.","type":"invalid_request_error",)"
       R"("param":"messages","code":"context_length_exceeded"}})",
       FC::kOutputTooLarge, 400,
       "This model's maximum context length is 128000 tokens. However, you requested 140000 "
       "tokens (12000 in the messages, 128000 in the completion). Please reduce the length of the "
       "messages or completion.",
       "", "context_length_exceeded", "", 128000, 12000, 128000, 0},
      {"openai max_tokens too large", 400,
       R"({"error":{"message":"max_tokens is too large: 100000. This model supports at most 16384 )"
       R"(completion tokens, whereas you provided 100000.","type":"invalid_request_error",)"
       R"("param":"max_tokens","code":null}})",
       FC::kOutputTooLarge, 400,
       "max_tokens is too large: 100000. This model supports at most 16384 completion tokens, "
       "whereas you provided 100000.",
       "", "invalid_request_error", "", 0, 0, 100000, 16384},
      {"openai rate limit keeps its own type", 429,
       R"({"error":{"message":"Rate limit reached for gpt-4o on tokens per min (TPM): Limit )"
       R"(30000, Used 29000, Requested 2000. Please try again in 2.5s.","type":"tokens",)"
       R"("param":null,"code":"rate_limit_exceeded"}})",
       FC::kRateLimited, 429,
       "Rate limit reached for gpt-4o on tokens per min (TPM): Limit 30000, Used 29000, Requested "
       "2000. Please try again in 2.5s.",
       "", "tokens", "", 0, 0, 0, 0},
      {"openai bad key", 401,
       R"({"error":{"message":"Incorrect API key provided: sk-abc.","type":"invalid_request_error")"
       R"(,"param":null,"code":"invalid_api_key"}})",
       FC::kAuth, 401, "Incorrect API key provided: sk-abc.", "", "invalid_request_error", "", 0, 0,
       0, 0},
      {"openai unknown model", 404,
       R"({"error":{"message":"The model `gpt-9` does not exist or you do not have access to )"
       R"(it.","type":"invalid_request_error","param":null,"code":"model_not_found"}})",
       FC::kModelUnavailable, 404,
       "The model `gpt-9` does not exist or you do not have access to it.", "",
       "invalid_request_error", "", 0, 0, 0, 0},
      {"openai server error", 500,
       R"({"error":{"message":"The server had an error while processing your )"
       R"(request.","type":"server_error","param":null,"code":null}})",
       FC::kProviderError, 500, "The server had an error while processing your request.", "",
       "server_error", "", 0, 0, 0, 0},
      // OpenRouter wraps the routed provider's own error.
      {"openrouter wrapped rate limit", 429,
       R"({"error":{"message":"Provider returned error","code":429,"metadata":{"raw":"{\"error\":{)"
       R"(\"message\":\"Rate limit exceeded: free-models-per-day\",\"type\":\"rate_limit_error\"}})"
       R"(","provider_name":"Google AI Studio"}},"user_id":"user_1"})",
       FC::kRateLimited, 429, "Rate limit exceeded: free-models-per-day", "Provider returned error",
       "rate_limit_error", "Google AI Studio", 0, 0, 0, 0},
      {"openrouter context length", 400,
       R"({"error":{"message":"This endpoint's maximum context length is 163840 tokens. However, )"
       R"(you requested about 200000 tokens (200000 of text input). Please reduce the length of )"
       R"(either one.","code":400,"metadata":{"provider_name":null}}})",
       FC::kContextOverflow, 400,
       "This endpoint's maximum context length is 163840 tokens. However, you requested about "
       "200000 tokens (200000 of text input). Please reduce the length of either one.",
       "", "", "", 163840, 200000, 0, 0},
      {"openrouter no endpoints", 404,
       R"({"error":{"message":"No endpoints found for acme/model-x.","code":404}})",
       FC::kModelUnavailable, 404, "No endpoints found for acme/model-x.", "", "", "", 0, 0, 0, 0},
      {"openrouter no allowed providers", 400,
       R"({"error":{"message":"No allowed providers are available for the selected )"
       R"(model.","code":400}})",
       FC::kModelUnavailable, 400, "No allowed providers are available for the selected model.", "",
       "", "", 0, 0, 0, 0},
      {"openrouter status taken from the code", 0,
       R"({"error":{"message":"Upstream error","code":"502","metadata":{"provider_name":"Foo",)"
       R"("raw":{"detail":"gateway went away"}}}})",
       FC::kProviderError, 502, "gateway went away", "Upstream error", "", "Foo", 0, 0, 0, 0},
      // OpenAI-compatible servers.
      {"vllm completion does not fit", 400,
       R"({"object":"error","message":"This model's maximum context length is 4096 tokens. )"
       R"(However, you requested 5000 tokens (3000 in the messages, 2000 in the completion). )"
       R"(Please reduce the length of the messages or completion.","type":"BadRequestError",)"
       R"("param":null,"code":400})",
       FC::kOutputTooLarge, 400,
       "This model's maximum context length is 4096 tokens. However, you requested 5000 tokens "
       "(3000 in the messages, 2000 in the completion). Please reduce the length of the messages "
       "or completion.",
       "", "BadRequestError", "", 4096, 3000, 2000, 0},
      {"gemini compatible input token count", 400,
       R"([{"error":{"code":400,"message":"The input token count (1200000) exceeds the maximum )"
       R"(number of tokens allowed (1048576).","status":"INVALID_ARGUMENT"}}])",
       FC::kContextOverflow, 400,
       "The input token count (1200000) exceeds the maximum number of tokens allowed (1048576).",
       "", "", "", 1048576, 1200000, 0, 0},
      {"local server 422 must be at most", 422, R"({"detail":"max_tokens must be at most `8192`"})",
       FC::kOutputTooLarge, 422, "max_tokens must be at most `8192`", "", "", "", 0, 0, 0, 8192},
      {"local server expected a value", 400,
       R"({"error":{"message":"max_completion_tokens: expected a value <= 8192"}})",
       FC::kOutputTooLarge, 400, "max_completion_tokens: expected a value <= 8192", "", "", "", 0,
       0, 0, 8192},
      {"ollama naming the model is only a bad request", 400,
       R"({"error":{"message":"model \"llama9\" not found, try pulling it )"
       R"(first","type":"api_error"}})",
       FC::kBadRequest, 400, "model \"llama9\" not found, try pulling it first", "", "api_error",
       "", 0, 0, 0, 0},
      {"ollama input over the context length", 400,
       R"({"error":"input length exceeds the context length"})", FC::kContextOverflow, 400,
       "input length exceeds the context length", "", "", "", 0, 0, 0, 0},
      {"ollama model not found phrase", 400, R"({"error":"model not found"})",
       FC::kModelUnavailable, 400, "model not found", "", "", "", 0, 0, 0, 0},
      {"model not found in a 500 stays a provider error", 500, R"({"error":"model not found"})",
       FC::kProviderError, 500, "model not found", "", "", "", 0, 0, 0, 0},
      {"llama.cpp context size is not a listed phrasing", 400,
       R"({"error":{"code":400,"message":"the request exceeds the available context size, try )"
       R"(increasing the context size or enable context shift","type":"exceed_context_size_error",)"
       R"("n_prompt_tokens":5000,"n_ctx":4096}})",
       FC::kBadRequest, 400,
       "the request exceeds the available context size, try increasing the context size or "
       "enable context shift",
       "", "exceed_context_size_error", "", 0, 0, 0, 0},
      // Bodies without messages: the status alone decides.
      {"html 502", 502, html, FC::kProviderError, 502, html.substr(2, 500), "", "", "", 0, 0, 0, 0},
      {"plain 503", 503, "upstream connect error\n", FC::kOverloaded, 503, "upstream connect error",
       "", "", "", 0, 0, 0, 0},
      {"plain 400 naming a context window is only a bad request", 400, "context window exceeded",
       FC::kBadRequest, 400, "context window exceeded", "", "", "", 0, 0, 0, 0},
      {"status below 400", 200, "{}", FC::kUnknown, 200, "{}", "", "", "", 0, 0, 0, 0},
      {"type alone implies the status", 0, R"({"error":{"type":"overloaded_error"}})",
       FC::kOverloaded, 0, R"({"error":{"type":"overloaded_error"}})", "", "overloaded_error", "",
       0, 0, 0, 0},
      {"duplicate and blank messages dropped", 400,
       R"({"message":" same ","error":{"message":"same","detail":["  ","other"]}})",
       FC::kBadRequest, 400, "other", "same", "", "", 0, 0, 0, 0},
      {"earliest of equally deep messages", 400,
       R"({"error":{"detail":["first problem","second problem"]}})", FC::kBadRequest, 400,
       "first problem", "", "", "", 0, 0, 0, 0},
      {"message at depth 16 counts", 400, nested(16, "deep"), FC::kBadRequest, 400, "deep", "", "",
       "", 0, 0, 0, 0},
      {"message below depth 16 ignored", 400, nested(17, "too deep"), FC::kBadRequest, 400,
       nested(17, "too deep"), "", "", "", 0, 0, 0, 0},
  };
  for (const BodyCase& c : cases) {
    // Adds the row's name to each failure reported in this turn of the loop; without it, the
    // shared helper's line number would not tell which row failed.
    SCOPED_TRACE(c.name);
    // Null headers are allowed and mean that none were received. The clock is left at its default
    // because no row here depends on a date.
    expectFailure(c, Classify(c.status, nullptr, c.body));
  }
}

// Bodies built to strain the parser, the number reading and the text matching. They check that
// Classify still returns a sensible class, falling back to what the status says, and does not
// crash, overflow or take a nonsensical status from the body.
TEST(ClassifyTest, HostileBodies) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    FC want;
    // The rows with status 0 matter most here: a code too large for a 64-bit integer and the code
    // "42" must both leave the status at 0 and the class unknown, unlike the "502" accepted in the
    // table above.
    int want_status;
  };
  // Begins as a JSON string, quotes included, holding a phrase that would mean a context overflow
  // if it were found.
  std::string json_in_strings = R"("prompt is too long")";
  // Each turn puts the text in an array and encodes that array as a JSON string, so getting back
  // to the phrase takes one more round of decoding. After the first turn it reads "[\"prompt is
  // too long\"]". Quotes and backslashes are escaped again each time, so the text grows quickly.
  // The row expects a bad request, meaning the phrase must not be dug out from twelve layers down.
  for (int i = 0; i < 12; ++i) {
    std::string quoted;
    // Appends to its target, hence a fresh string per turn; reusing one would leave the previous
    // layer in front of the new one.
    json::AppendQuoted(&quoted, "[" + json_in_strings + "]", false);
    json_in_strings = quoted;
  }
  // The 20000 opening brackets would exhaust the stack of a parser that recursed without a limit.
  // In the last row the token count exceeds 64 bits, and the phrase alone must still give the
  // class; the row leaves the parsed numbers unchecked.
  const std::vector<Case> cases = {
      {"nesting past the parser limit", 400, std::string(20000, '[') + std::string(20000, ']'),
       FC::kBadRequest, 400},
      {"json nested in strings twelve times", 400, json_in_strings, FC::kBadRequest, 400},
      {"code out of range", 0, R"({"error":{"code":99999999999999999999,"message":"x"}})",
       FC::kUnknown, 0},
      {"code not a status", 0, R"({"error":{"code":"42","message":"x"}})", FC::kUnknown, 0},
      {"invalid utf-8 in the message", 400, "{\"error\":{\"message\":\"\xff model not found\"}}",
       FC::kModelUnavailable, 400},
      {"huge numbers in the text", 400,
       R"({"error":{"message":"prompt is too long: 99999999999999999999999 tokens > )"
       R"(200000 maximum"}})",
       FC::kContextOverflow, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Failure f = Classify(c.status, nullptr, c.body);
    EXPECT_EQ(f.failure_class, c.want);
    EXPECT_EQ(f.status, c.want_status);
    // The message is cut from the body, or is the body itself, so it may never come out longer
    // than what was sent, whatever the decoding did.
    EXPECT_LE(f.message.size(), c.body.size());
  }
}

// Pins the boundaries between the two context classes. The failure counts as an output problem
// when the input leaves at least 16 tokens of the window free, or when the output asked for is at
// least half the window. Otherwise, and when there are no numbers to go by, it is a context
// overflow.
TEST(ClassifyTest, OverflowOrOutputByTheNumbers) {
  struct Case {
    const char* name;
    std::string message;
    FC want;
  };
  // With a window of 1000, an input of 984 leaves 16 free and is an output problem, while 990
  // leaves 10 and is an overflow. An output of 500 is just half the window and 499 falls short. In
  // "880 + 200 > 1000" the input leaves 120 tokens free, so a smaller output would fit.
  const std::vector<Case> cases = {
      {"no numbers", "prompt is too long", FC::kContextOverflow},
      {"window leaves room for the input",
       "context window of 1000 tokens exceeded by 880 + 200 > 1000", FC::kOutputTooLarge},
      {"input exactly 16 below the window", "prompt is too long: 984 tokens > 1000 maximum",
       FC::kOutputTooLarge},
      {"input within 16 of the window", "prompt is too long: 990 tokens > 1000 maximum",
       FC::kContextOverflow},
      {"output at half the window", "context limit 1000; requested 500 tokens for the completion",
       FC::kOutputTooLarge},
      {"output below half the window",
       "context limit 1000; requested 499 tokens for the completion", FC::kContextOverflow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The message is inserted unescaped, which works as long as the rows contain no quotes or
    // backslashes.
    std::string body = R"({"error":{"message":")" + c.message + R"("}})";
    EXPECT_EQ(Classify(400, nullptr, body).failure_class, c.want);
  }
}

// Covers where a wait may come from and in which order: a valid retry-after-ms header, then a
// valid Retry-After, then the wording of the message. A source that cannot be read is passed over
// in favour of the next, and the result is held to kMaxRetryAfterNs.
TEST(ClassifyTest, RetryAfter) {
  // A fixed now makes the date rows exact: a date at 00:01:30 is 90 seconds ahead, one from the
  // day before gives 0, and one in 2100 is cut to 600 seconds.
  FakeClock clock(Time::Unix(1767225600));  // Thu, 01 Jan 2026 00:00:00 GMT
  // Nanoseconds in a second, the unit of retry_after_ns. Fractions are written as integer
  // arithmetic, so 1.5 seconds is kS * 3 / 2.
  constexpr int64_t kS = 1000LL * 1000 * 1000;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string message;
    int64_t want;
  };
  // A value of 1e300 seconds does not fit in 64-bit nanoseconds, so the limit has to apply before
  // the conversion to an integer. "inf", "NaN" and "0x10" are all forms that strtod accepts, yet
  // they must not count as waits. A unit must be a whole word: "5 somethings" gives 0 although it
  // starts with an s.
  const std::vector<Case> cases = {
      {"text seconds", {}, "please try again in 1.5s.", kS * 3 / 2},
      {"text milliseconds", {}, "Try again in 20ms", 20 * 1000 * 1000},
      {"text minutes", {}, "try again in 2 min", 120 * kS},
      {"text seconds word", {}, "try again in 7 seconds", 7 * kS},
      {"text unit glued to a word", {}, "try again in 5 somethings", 0},
      {"text too long a wait", {}, "try again in 99999999999999999999999 seconds", 600 * kS},
      {"header seconds", {{"Retry-After", "120"}}, "", 120 * kS},
      {"header clamped", {{"Retry-After", "3600"}}, "", 600 * kS},
      {"header huge", {{"Retry-After", "1e300"}}, "", 600 * kS},
      {"milliseconds win",
       {{"Retry-After", "2"}, {"retry-after-ms", "250"}},
       "",
       250 * 1000 * 1000},
      {"bad milliseconds passed over",
       {{"Retry-After-Ms", "soon"}, {"Retry-After", " 3 "}},
       "",
       3 * kS},
      {"negative passed over to the text", {{"Retry-After", "-5"}}, "try again in 4s", 4 * kS},
      {"infinity refused", {{"Retry-After", "inf"}}, "", 0},
      {"nan refused", {{"Retry-After-Ms", "NaN"}}, "", 0},
      {"hex refused", {{"Retry-After", "0x10"}}, "", 0},
      {"date in the past", {{"Retry-After", "Wed, 31 Dec 2025 23:00:00 GMT"}}, "", 0},
      {"date ahead", {{"Retry-After", "Thu, 01 Jan 2026 00:01:30 GMT"}}, "", 90 * kS},
      {"rfc 850 date", {{"Retry-After", "Thursday, 01-Jan-26 00:00:45 GMT"}}, "", 45 * kS},
      {"asctime date", {{"Retry-After", "Thu Jan  1 00:00:10 2026"}}, "", 10 * kS},
      {"date far ahead", {{"Retry-After", "Fri, 01 Jan 2100 00:00:00 GMT"}}, "", 600 * kS},
      {"header neither number nor date", {{"Retry-After", "later"}}, "try again in 1m", 60 * kS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new header set per row, so that no wait leaks from one row into the next.
    http::Header h;
    for (const auto& [k, v] : c.headers) h.Add(k, v);
    // Status and type are those of a rate limit in each row, leaving the headers and the text as
    // the only things that vary. An empty message is dropped, and the raw body that takes its
    // place names no wait.
    std::string body = R"({"error":{"type":"rate_limit_error","message":")" + c.message + "\"}}";
    EXPECT_EQ(Classify(429, &h, body, clock).retry_after_ns, c.want);
  }
  // Without headers only the text counts; a body without messages has no text.
  EXPECT_EQ(Classify(429, nullptr, "try again in 3s").retry_after_ns, 0);
}

// Failures without any HTTP answer. Both kinds are provider errors, and only the time-out code
// changes the text.
TEST(ClassifyTest, Transport) {
  Failure t = ClassifyTransport(
      Error(Code::kTimeout, R"(Post "http://127.0.0.1:9/v1/messages": context deadline exceeded)"));
  EXPECT_EQ(t.failure_class, FC::kProviderError);
  // No answer arrived, so there is no status to report.
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(
      t.message,
      R"(upstream timed out: Post "http://127.0.0.1:9/v1/messages": context deadline exceeded)");
  // Any prefix here would be wrong: the error is not a time-out, so its text must pass through
  // unchanged.
  Failure r = ClassifyTransport(Error(Code::kUnavailable, "dial tcp: connection refused"));
  EXPECT_EQ(r.message, "dial tcp: connection refused");
  EXPECT_EQ(r.failure_class, FC::kProviderError);
}

// Separates events that carry an error from ordinary stream traffic. Being an error depends on the
// event name or on a non-null error member, which may also sit inside "response".
TEST(ClassifyStreamEventTest, Events) {
  struct Case {
    const char* name;
    std::string event, data;
    // When false, the wanted values after it are fillers and are never compared.
    bool is_failure;
    FC want_class;
    // A stream event has no HTTP status of its own, so this is the one its type or code implies:
    // 529 for overloaded_error, 500 for server_error, 429 for rate_limit_exceeded. It is 0 when
    // neither is present, as for plain text data.
    int want_status;
    std::string want_message;
    std::string want_type;
  };
  // Text that is not JSON counts as a failure only under the event name "error": the same kind of
  // data under "ping" gives nothing. The text is trimmed and searched for the known phrases, so
  // "prompt is too long" yields a context overflow even with status 0. A null error member is no
  // error, even in a response.failed event.
  const std::vector<Case> cases = {
      {"anthropic overloaded event", "error",
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", true,
       FC::kOverloaded, 529, "Overloaded", "overloaded_error"},
      {"error member without event name", "",
       R"({"error":{"message":"The server had an error","code":"server_error"}})", true,
       FC::kProviderError, 500, "The server had an error", "server_error"},
      {"responses failed", "response.failed",
       R"({"type":"response.failed","response":{"id":"resp_1","error":{)"
       R"("code":"rate_limit_exceeded","message":"Rate limit reached"}}})",
       true, FC::kRateLimited, 429, "Rate limit reached", "rate_limit_exceeded"},
      {"responses failed without error", "response.failed",
       R"({"type":"response.failed","response":{"id":"resp_1","error":null}})", false, FC::kUnknown,
       0, "", ""},
      {"error event with text data", "error",
       " prompt is too long: 300000 tokens > 200000 maximum\n", true, FC::kContextOverflow, 0,
       "prompt is too long: 300000 tokens > 200000 maximum", ""},
      {"ping with text data", "ping", "not json", false, FC::kUnknown, 0, "", ""},
      {"content", "content_block_delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi"}})",
       false, FC::kUnknown, 0, "", ""},
      {"null error member", "", R"({"id":"c1","error":null,"choices":[]})", false, FC::kUnknown, 0,
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = ClassifyStreamEvent(c.event, c.data);
    // Fatal, unlike the checks below, because they dereference `f`. A mismatch ends the whole
    // test, so later rows do not run.
    ASSERT_EQ(f.has_value(), c.is_failure);
    // Reached with an empty `f` only when the row expects no failure, and then there is nothing
    // further to compare.
    if (!f) continue;
    EXPECT_EQ(f->failure_class, c.want_class);
    EXPECT_EQ(f->status, c.want_status);
    EXPECT_EQ(f->message, c.want_message);
    EXPECT_EQ(f->type, c.want_type);
    EXPECT_EQ(f->retry_after_ns, 0);
  }
  // A message that does name a wait. The same wording in the body of a 429 sets retry_after_ns,
  // but a stream event must leave it at 0.
  auto f = ClassifyStreamEvent("error", R"({"error":{"message":"Try again in 5s"}})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->retry_after_ns, 0);
}

// Two failures with complementary members: the first has the optional texts and no numbers, the
// second the numbers and no optional texts. Between them each optional member is seen once present
// and once left out, and the exact comparison also fixes the member order.
TEST(FailureTest, JSONOmitsEmptyMembers) {
  Failure f = Classify(
      429, nullptr,
      R"({"error":{"message":"Provider returned error","code":429,"metadata":{"raw":"{\"error\":{)"
      R"(\"message\":\"<slow> & steady\",\"type\":\"rate_limit_error\"}}","provider_name":"P"}}})");
  std::string out;
  // HTML escaping is switched off so that the <, > and & of the message appear as they are in the
  // expected text.
  json::Writer w(&out, {.escape_html = false});
  f.WriteJSON(w);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(
      out,
      R"({"class":"rate_limited","status":429,"message":"<slow> & steady",)"
      R"("outer":"Provider returned error","type":"rate_limit_error","upstream_provider":"P"})");
  // Filled by hand with a different value in each number, so two members written under each
  // other's names would show up.
  Failure g;
  g.failure_class = FC::kContextOverflow;
  g.status = 400;
  g.message = "m";
  g.retry_after_ns = 5;
  g.window = 1;
  g.input = 2;
  g.output = 3;
  g.max_output = 4;
  // The buffer is used again, and the comparison below must see the second object alone.
  out.clear();
  json::Writer w2(&out);
  g.WriteJSON(w2);
  EXPECT_EQ(out, R"({"class":"context_overflow","status":400,"message":"m","retry_after_ns":5,)"
                 R"("window":1,"input":2,"output":3,"max_output":4})");
}

// Each class must have a name of its own that parses back to it; two classes sharing a name would
// fail here, since one name can only yield one class. A class is covered once it is listed in
// kFailureClasses.
TEST(FailureTest, ClassNamesRoundTrip) {
  for (FC c : kFailureClasses) {
    SCOPED_TRACE(FailureClassName(c));
    // Compares an optional with a plain value, so a name that does not parse counts as a mismatch
    // and needs no separate check.
    EXPECT_EQ(ParseFailureClass(FailureClassName(c)), c);
  }
  EXPECT_EQ(ParseFailureClass("nope"), std::nullopt);
}

}  // namespace
}  // namespace zuvo::resilience
