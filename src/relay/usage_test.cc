/*
 * Runs hand-written and generated answers through the usage readers and JSONUsage and compares the
 * counts, the model and the failure message they report. For streams, the shared path is read,
 * which makes a reader, feeds it pieces and takes its Result; expectSplitInvariant repeats that
 * for many cuts of the same text, because a relayed chunk may end anywhere. Table tests fix the
 * decoding rules of each protocol, with an empty optional standing for an answer without counts.
 * Two further tests aim at the readers' shortcut of skipping chunks that cannot change the result:
 * one compares random streams with a byte-by-byte read, the other moves an event that matters
 * across block offsets.
 */
#include "relay/usage.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zuvo::relay {
namespace {

using store::Usage;

// Builds an expected Usage. The order is input, output, cache read, cache write, and the input is
// what remains after cached tokens are taken off, so an OpenAI answer with 100 prompt tokens of
// which 60 are cached is written U(40, 7, 60). The two cache counts default to 0, which the
// comparison still checks.
Usage U(int64_t in, int64_t out, int64_t cache_read = 0, int64_t cache_write = 0) {
  Usage u;
  u.input_tokens = in;
  u.output_tokens = out;
  u.cache_read_input_tokens = cache_read;
  u.cache_creation_input_tokens = cache_write;
  return u;
}

// Feeds `stream` in pieces of `piece` bytes (0: whole).
UsageResult read(std::string_view protocol, std::string_view stream, size_t piece = 0) {
  // A reader keeps state between chunks and gives its Result once, so each pass over a stream
  // needs a new one.
  auto r = NewUsageReader(protocol);
  // One more than the size, so the step is at least 1 even for an empty stream and a single Feed
  // covers the whole text.
  if (piece == 0) piece = stream.size() + 1;
  // substr shortens the last piece to what is left. An empty stream never enters the loop, so
  // Result is then taken without a Feed.
  for (size_t i = 0; i < stream.size(); i += piece) r->Feed(stream.substr(i, piece));
  return r->Result();
}

// Every way of cutting the stream in two, and byte by byte, gives the same as the whole.
void expectSplitInvariant(std::string_view protocol, std::string_view stream) {
  // The uncut read is only the yardstick here: this helper proves that cuts make no difference,
  // not that the values are right. Callers check the values themselves.
  UsageResult whole = read(protocol, stream);
  // The bound is inclusive, so the first and last rounds feed an empty chunk before or after the
  // whole stream; such a chunk must change nothing. Each round reads the full stream, so the cost
  // grows with the square of its length, which is why the streams given here are short.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    auto r = NewUsageReader(protocol);
    r->Feed(stream.substr(0, cut));
    r->Feed(stream.substr(cut));
    UsageResult got = r->Result();
    // ASSERT leaves this helper at the first bad cut instead of reporting one failure per byte. It
    // returns from the helper only; the calling test goes on with its next case.
    ASSERT_EQ(got.usage, whole.usage) << "cut at " << cut;
    ASSERT_EQ(got.model, whole.model) << "cut at " << cut;
    ASSERT_EQ(got.failure, whole.failure) << "cut at " << cut;
  }
  // Pieces of one byte also split a line more than once, which a cut in two cannot do: every
  // prefix, key, escape and line end arrives in parts.
  UsageResult bytes = read(protocol, stream, 1);
  EXPECT_EQ(bytes.usage, whole.usage);
  EXPECT_EQ(bytes.model, whole.model);
}

// The output count appears twice, 1 in message_start and 42 in message_delta, while the input and
// cache counts appear only in the first. The text delta holds the word usage in escaped quotes,
// which is content and must not be taken for a member.
const char kAnthropicStream[] =
    "event: message_start\n"
    "data: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_01\",\"type\":\"message\","
    "\"role\":\"assistant\",\"model\":\"claude-sonnet-4-5\",\"content\":[],\"stop_reason\":null,"
    "\"usage\":{\"input_tokens\":10,\"output_tokens\":1,\"cache_read_input_tokens\":5}}}\n"
    "\n"
    "event: content_block_start\n"
    "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\","
    "\"text\":\"\"}}\n"
    "\n"
    "event: ping\n"
    "data: {\"type\": \"ping\"}\n"
    "\n"
    "event: content_block_delta\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
    "\"text\":\"Hello \\\"usage\\\" \\n\"}}\n"
    "\n"
    "event: message_delta\n"
    "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
    "\"usage\":{\"output_tokens\":42}}\n"
    "\n"
    "event: message_stop\n"
    "data: {\"type\":\"message_stop\"}\n"
    "\n";

TEST(AnthropicUsageTest, CountsReplaceAndModelComesFromMessageStart) {
  UsageResult r = read("anthropic-messages", kAnthropicStream);
  ASSERT_TRUE(r.usage);
  // Output is 42 and not 43, since a later count replaces the earlier one instead of adding to it.
  // The 10 and the 5 stay because message_delta does not mention them.
  EXPECT_EQ(*r.usage, U(10, 42, 5, 0));
  EXPECT_EQ(r.model, "claude-sonnet-4-5");
  EXPECT_EQ(r.failure, "");
  expectSplitInvariant("anthropic-messages", kAnthropicStream);
}

// For this protocol a data line is read as soon as its line feed arrives; no blank line is needed,
// and two data lines in a row are two events. That is why most streams here end in a single line
// feed and why a last line without one gives nothing.
TEST(AnthropicUsageTest, Table) {
  struct Case {
    std::string name;
    std::string stream;
    // std::nullopt and U(0, 0) are different expectations: the first means no count was ever seen,
    // the second that counts were seen and are zero, as in "zero replaces".
    std::optional<Usage> usage;
    std::string model;
  };
  // An event is taken whole or not at all: after a good output count of 4, an event with 5.5
  // leaves 4 standing, and a numeric model also loses the input count beside it. Within a good
  // event each count is handled alone, so null keeps the earlier 9 while 0 overwrites it. The
  // model behaves differently: a later message_start without one sets it back to "". Member names
  // match in any case, but the value "Message_Delta" is not a known type, so its 7 is ignored and
  // 6 remains.
  std::vector<Case> cases = {
      {"no usage keeps model",
       "data: {\"type\":\"message_start\",\"message\":{\"model\":\"claude-x\"}}\n", std::nullopt,
       "claude-x"},
      {"crlf lines",
       "event: message_start\r\ndata: {\"type\":\"message_start\",\"message\":{\"model\":\"m\","
       "\"usage\":{\"input_tokens\":3}}}\r\n\r\n",
       U(3, 0), "m"},
      {"zero replaces",
       "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":9}}\n"
       "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":0}}\n",
       U(0, 0), ""},
      {"null is not given",
       "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":9,\"input_tokens\":2}}\n"
       "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":null}}\n",
       U(2, 9), ""},
      {"unterminated last line not read",
       "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":9}}", std::nullopt, ""},
      {"message_start with empty model resets it",
       "data: {\"type\":\"message_start\",\"message\":{\"model\":\"a\"}}\n"
       "data: {\"type\":\"message_start\",\"message\":{}}\n",
       std::nullopt, ""},
      {"fractional count discards the event",
       "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":4}}\n"
       "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":5.5}}\n",
       U(0, 4), ""},
      {"numeric model discards the event",
       "data: "
       "{\"type\":\"message_start\",\"message\":{\"model\":7,\"usage\":{\"input_tokens\":1}}}\n",
       std::nullopt, ""},
      {"trailing data discards the event",
       "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":4}} x\n", std::nullopt, ""},
      {"not json", "data: [DONE]\ndata: hello\n", std::nullopt, ""},
      {"usage of other types ignored",
       "data: {\"type\":\"content_block_delta\",\"usage\":{\"output_tokens\":4}}\n", std::nullopt,
       ""},
      {"keys fold, values do not",
       "data: {\"TYPE\":\"message_delta\",\"Usage\":{\"Output_Tokens\":6}}\n"
       "data: {\"type\":\"Message_Delta\",\"usage\":{\"output_tokens\":7}}\n",
       U(0, 6), ""},
      {"escaped type", "data: {\"type\":\"message\\u005fdelta\",\"usage\":{\"output_tokens\":8}}\n",
       U(0, 8), ""},
      {"data without space and padded",
       "data:{\"type\":\"message_delta\",\"usage\":{\"input_tokens\":1}}   \n", U(1, 0), ""},
      {"duplicate usage objects merge",
       "data: {\"type\":\"message_delta\",\"usage\":{\"input_tokens\":1},"
       "\"usage\":{\"output_tokens\":2}}\n",
       U(1, 2), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsageResult r = read("anthropic-messages", c.stream);
    // Compares the optionals themselves, so a reader that reports zero counts where none were
    // given fails here.
    EXPECT_EQ(r.usage, c.usage);
    EXPECT_EQ(r.model, c.model);
    expectSplitInvariant("anthropic-messages", c.stream);
  }
}

// The failure text comes from error.message of an event whose type is "error". An error member
// inside an event of another type is ignored, and so is the word in a text delta.
TEST(AnthropicUsageTest, ErrorEventIsTheFailure) {
  struct Case {
    std::string name;
    std::string stream;
    std::string failure;
  };
  // Each case begins with this event, so the checks below can show that the error event, even a
  // discarded one, leaves the model "m" and the 3 input tokens already seen in place.
  const std::string start =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"model\":\"m\","
      "\"usage\":{\"input_tokens\":3}}}\n\n";
  std::vector<Case> cases = {
      {"error event",
       start + "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":"
               "\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n",
       "Overloaded"},
      {"error event without a message", start + "data: {\"type\":\"error\",\"error\":{}}\n", ""},
      {"the word in a text delta is no failure",
       start + "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\","
               "\"text\":\"\\\"error\\\" handling\"},\"error\":{\"message\":\"x\"}}\n",
       ""},
      {"a mistyped error member discards the event",
       start + "data: {\"type\":\"error\",\"error\":\"Overloaded\"}\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsageResult r = read("anthropic-messages", c.stream);
    EXPECT_EQ(r.failure, c.failure);
    // Must come before the dereference below: with an empty optional the arrow access would be
    // undefined, and ASSERT ends the test first.
    ASSERT_TRUE(r.usage);
    EXPECT_EQ(r.usage->input_tokens, 3);
    EXPECT_EQ(r.model, "m");
    expectSplitInvariant("anthropic-messages", c.stream);
  }
}

// Both arguments are pasted into the JSON unchanged. The delta must already be escaped as JSON
// text, and the usage must be a complete JSON value such as null or an object; otherwise the
// reader would discard the whole chunk, model included.
std::string chatChunk(std::string_view delta, std::string_view usage) {
  return "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1,"
         "\"model\":\"gpt-4o-2024-08-06\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" +
         std::string(delta) + "\"},\"finish_reason\":null}],\"usage\":" + std::string(usage) +
         "}\n\n";
}

TEST(ChatUsageTest, IncludeUsageStream) {
  // The counts come in a last chunk with an empty choices list, after chunks whose usage is null.
  // The closing [DONE] is not JSON and must leave the result as it is.
  std::string stream = chatChunk("Hel", "null") + chatChunk("lo", "null") +
                       "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\","
                       "\"model\":\"gpt-4o-2024-08-06\",\"choices\":[],\"usage\":{"
                       "\"prompt_tokens\":100,\"completion_tokens\":7,\"total_tokens\":107,"
                       "\"prompt_tokens_details\":{\"cached_tokens\":60}}}\n\n"
                       "data: [DONE]\n\n";
  UsageResult r = read("openai-chat", stream);
  ASSERT_TRUE(r.usage);
  // prompt_tokens includes cached input, so 100 - 60 = 40 is expected as input and 60 as cache
  // read. total_tokens plays no part.
  EXPECT_EQ(*r.usage, U(40, 7, 60, 0));
  EXPECT_EQ(r.model, "gpt-4o-2024-08-06");
  EXPECT_EQ(r.failure, "");
  expectSplitInvariant("openai-chat", stream);
}

// Here an event ends at a blank line, its data lines are joined with a line feed first, and Result
// still reads an event the stream left open. This differs from the Anthropic reader, which drops
// an unfinished last line.
TEST(ChatUsageTest, Table) {
  struct Case {
    std::string name;
    std::string stream;
    std::optional<Usage> usage;
    std::string model;
  };
  // Cached tokens are held between 0 and the prompt count before being taken off: 10 prompt with
  // 50 cached gives U(0, 2, 10), and -3 cached gives U(10, 0, 0). When both spellings are present
  // input_tokens wins, so 20 - 5 = 15 and the 99 is ignored. 1e3 is refused although its value is
  // whole. An empty model keeps the earlier one, unlike in message_start. In the long s key the
  // two bytes are U+017F, which Unicode case folding makes equal to s.
  std::vector<Case> cases = {
      {"no usage", chatChunk("a", "null"), std::nullopt, "gpt-4o-2024-08-06"},
      {"last event without blank line",
       "data: {\"model\":\"m\",\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":1}}", U(5, 1),
       "m"},
      {"last event with crlf only", "data: {\"model\":\"m\",\"usage\":{\"prompt_tokens\":5}}\r\n",
       U(5, 0), "m"},
      {"null usage leaves earlier",
       "data: {\"usage\":{\"prompt_tokens\":5}}\n\ndata: {\"usage\":null}\n\n", U(5, 0), ""},
      {"usage without counts gives none", "data: {\"usage\":{\"total_tokens\":5}}\n\n",
       std::nullopt, ""},
      {"empty model keeps earlier", "data: {\"model\":\"a\"}\n\ndata: {\"model\":\"\"}\n\n",
       std::nullopt, "a"},
      {"cached above input clamps",
       "data: {\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":2,"
       "\"prompt_tokens_details\":{\"cached_tokens\":50}}}\n\n",
       U(0, 2, 10), ""},
      {"negative cached is 0",
       "data: {\"usage\":{\"prompt_tokens\":10,\"prompt_tokens_details\":{\"cached_tokens\":-3}}}"
       "\n\n",
       U(10, 0, 0), ""},
      {"responses naming wins",
       "data: {\"usage\":{\"input_tokens\":20,\"prompt_tokens\":99,"
       "\"input_tokens_details\":{\"cached_tokens\":5}}}\n\n",
       U(15, 0, 5), ""},
      {"data lines join with line feeds", "data: {\"model\":\ndata: \"joined\"}\n\n", std::nullopt,
       "joined"},
      {"event and id lines ignored", "event: chunk\nid: 4\n: comment\ndata: {\"model\":\"m\"}\n\n",
       std::nullopt, "m"},
      {"string count discards the chunk",
       "data: {\"model\":\"m\",\"usage\":{\"prompt_tokens\":\"5\"}}\n\n", std::nullopt, ""},
      {"exponent count discards the chunk",
       "data: {\"model\":\"m\",\"usage\":{\"prompt_tokens\":1e3}}\n\n", std::nullopt, ""},
      {"usage array discards the chunk", "data: {\"model\":\"m\",\"usage\":[]}\n\n", std::nullopt,
       ""},
      {"non-json skipped", "data: hello\n\ndata: [DONE]\n\n", std::nullopt, ""},
      {"folded keys", "data: {\"MODEL\":\"m\",\"USAGE\":{\"Prompt_Tokens\":3}}\n\n", U(3, 0), "m"},
      // Spellings the quick pre-decode test must not miss.
      {"model changes mid-stream",
       "data: {\"model\":\"a\"}\n\ndata: {\"model\" : \"b\"}\n\ndata: {\"model\":\"b\"}\n\n",
       std::nullopt, "b"},
      {"model back to an earlier one",
       "data: {\"model\":\"a\"}\n\ndata: {\"model\":\"b\"}\n\ndata: {\"Model\":\"a\"}\n\n",
       std::nullopt, "a"},
      {"escaped model", "data: {\"model\":\"a\"}\n\ndata: {\"model\":\"a\\u00e9\"}\n\n",
       std::nullopt, "a\u00e9"},
      {"escaped key", "data: {\"\\u0075sage\":{\"prompt_tokens\":4}}\n\n", U(4, 0), ""},
      {"long s key",
       "data: {\"u\xC5\xBF"
       "age\":{\"prompt_tokens\":4}}\n\n",
       U(4, 0), ""},
      {"usage after blanks", "data: {\"usage\"\t:\ndata:  \t{\"prompt_tokens\":4}}\n\n", U(4, 0),
       ""},
      {"key and value on two data lines",
       "data: {\"model\":\"gpt-4o\"}\n\ndata: {\"model\":\"gpt-4o\"}\n\n"
       "data: {\"model\"\ndata: :\"b\"}\n\ndata: {\"x\":1}\n\n",
       std::nullopt, "b"},
      {"usage object on the next data line",
       "data: {\"model\":\"m\"}\n\ndata: {\"model\":\"m\"}\n\n"
       "data: {\"usage\":\ndata: {\"prompt_tokens\":6}}\n\ndata: {\"x\":1}\n\n",
       U(6, 0), "m"},
      {"quoted usage in content",
       "data: {\"model\":\"m\",\"choices\":[{\"delta\":{\"content\":\"\\\"usage\\\": {\"}}]}\n\n",
       std::nullopt, "m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsageResult r = read("openai-chat", c.stream);
    EXPECT_EQ(r.usage, c.usage);
    EXPECT_EQ(r.model, c.model);
    // No stream in this table reports an error, so any text here would mean that ordinary content
    // was taken for a failure.
    EXPECT_EQ(r.failure, "");
    expectSplitInvariant("openai-chat", c.stream);
  }
}

// The first event names the model but has null for usage and error, which must count as absent.
// The counts arrive only with response.completed, nested in its response object.
const char kResponsesStream[] =
    "event: response.created\n"
    "data: {\"type\":\"response.created\",\"sequence_number\":0,\"response\":{\"id\":\"resp_1\","
    "\"object\":\"response\",\"status\":\"in_progress\",\"model\":\"gpt-5-2025-08-07\","
    "\"usage\":null,\"error\":null}}\n"
    "\n"
    "event: response.output_text.delta\n"
    "data: {\"type\":\"response.output_text.delta\",\"item_id\":\"msg_1\",\"output_index\":0,"
    "\"content_index\":0,\"delta\":\"Hi\",\"sequence_number\":4}\n"
    "\n"
    "event: response.completed\n"
    "data: {\"type\":\"response.completed\",\"sequence_number\":9,\"response\":{\"id\":"
    "\"resp_1\",\"status\":\"completed\",\"model\":\"gpt-5-2025-08-07\",\"usage\":{"
    "\"input_tokens\":300,\"input_tokens_details\":{\"cached_tokens\":256},"
    "\"output_tokens\":12,\"output_tokens_details\":{\"reasoning_tokens\":0},"
    "\"total_tokens\":312}}}\n"
    "\n";

TEST(ResponsesUsageTest, CompletedStream) {
  UsageResult r = read("openai-responses", kResponsesStream);
  ASSERT_TRUE(r.usage);
  // 300 input tokens less the 256 cached ones leave 44. The reasoning and total counts in the
  // stream are not part of the result.
  EXPECT_EQ(*r.usage, U(44, 12, 256, 0));
  EXPECT_EQ(r.model, "gpt-5-2025-08-07");
  EXPECT_EQ(r.failure, "");
  expectSplitInvariant("openai-responses", kResponsesStream);
}

// What is read depends on the event type. The model is taken from a response object in any event
// tried here, but counts only from the closing types completed, failed, incomplete and done.
TEST(ResponsesUsageTest, Table) {
  struct Case {
    std::string name;
    std::string stream;
    std::optional<Usage> usage;
    std::string model;
    // Has two sources: response.error.message in a failed response, and the top-level message of
    // an event whose type is "error". The same top-level message on response.completed must leave
    // this empty.
    std::string failure;
  };
  // In the in_progress case the model is kept while the 5 input tokens beside it are ignored. An
  // error given as a string instead of an object discards the event together with its usage,
  // whereas a null error does no harm. The "done" stream ends without any line feed, so its counts
  // are read only when Result closes the open event.
  std::vector<Case> cases = {
      {"failed with error and usage",
       "data: {\"type\":\"response.failed\",\"response\":{\"model\":\"m\",\"usage\":{"
       "\"input_tokens\":5,\"output_tokens\":0},\"error\":{\"code\":\"server_error\","
       "\"message\":\"The model failed\"}}}\n\n",
       U(5, 0), "m", "The model failed"},
      {"error event",
       "event: error\ndata: {\"type\":\"error\",\"code\":\"rate_limit\","
       "\"message\":\"Slow down\",\"param\":null}\n\n",
       std::nullopt, "", "Slow down"},
      {"error event without message", "data: {\"type\":\"error\",\"message\":\"\"}\n\n",
       std::nullopt, "", ""},
      {"usage of in-progress ignored, model taken",
       "data: {\"type\":\"response.in_progress\",\"response\":{\"model\":\"m\",\"usage\":{"
       "\"input_tokens\":5}}}\n\n",
       std::nullopt, "m", ""},
      {"incomplete",
       "data: {\"type\":\"response.incomplete\",\"response\":{\"usage\":{"
       "\"input_tokens\":5,\"output_tokens\":9}}}\n\n",
       U(5, 9), "", ""},
      {"done",
       "data: {\"type\":\"response.done\",\"response\":{\"usage\":{"
       "\"output_tokens\":9}}}",
       U(0, 9), "", ""},
      {"null error on completed",
       "data: {\"type\":\"response.completed\",\"response\":{\"error\":null,\"usage\":{"
       "\"input_tokens\":1}}}\n\n",
       U(1, 0), "", ""},
      {"error object of wrong type discards the event",
       "data: {\"type\":\"response.completed\",\"response\":{\"error\":\"x\",\"usage\":{"
       "\"input_tokens\":1}}}\n\n",
       std::nullopt, "", ""},
      {"folded response key",
       "data: {\"type\":\"response.completed\",\"RESPONSE\":{\"usage\":{\"input_tokens\":2}}}\n\n",
       U(2, 0), "", ""},
      {"escaped error type", "data: {\"type\":\"\\u0065rror\",\"message\":\"e\"}\n\n", std::nullopt,
       "", "e"},
      {"model from a delta-like event",
       "data: {\"type\":\"response.output_text.delta\",\"response\":{\"model\":\"m\"}}\n\n",
       std::nullopt, "m", ""},
      {"top-level message only counts for error events",
       "data: {\"type\":\"response.completed\",\"message\":\"m\"}\n\n", std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsageResult r = read("openai-responses", c.stream);
    EXPECT_EQ(r.usage, c.usage);
    EXPECT_EQ(r.model, c.model);
    EXPECT_EQ(r.failure, c.failure);
    expectSplitInvariant("openai-responses", c.stream);
  }
}

TEST(UsageReaderTest, OverlongLineIsDroppedNotHeld) {
  auto r = NewUsageReader("openai-chat");
  // Opens a string that stays unfinished through the loop below, so everything fed there belongs
  // to one line.
  r->Feed("data: {\"model\":\"");
  std::string filler(64 * 1024, 'x');
  // The bound is inclusive: 8 MiB / 64 KiB = 128, so n runs through 129 values and feeds 8 MiB +
  // 64 KiB. The line is therefore over the limit by its filler alone, whatever the prefix adds.
  for (size_t n = 0; n <= kMaxMeteredLineBytes; n += filler.size()) r->Feed(filler);
  // The first line feed ends the overlong line and the blank line ends its event. The next event
  // must be read normally, which shows that the reader drops one line and does not stop metering.
  r->Feed("\"}\n\ndata: {\"model\":\"after\",\"usage\":{\"prompt_tokens\":2}}\n\n");
  UsageResult got = r->Result();
  EXPECT_EQ(got.model, "after");
  EXPECT_EQ(got.usage, U(2, 0));
}

// The body has to be valid JSON from its first to its last byte. An error after the usage, such as
// [1,], a missing brace or trailing text, still discards a model and counts that were already
// readable.
TEST(JSONUsageTest, Table) {
  struct Case {
    std::string name;
    std::string protocol;
    std::string body;
    std::optional<Usage> usage;
    std::string model;
  };
  // Repeated members follow the decoder's merging: for usage 1 and 9 followed by an output count
  // of 2, the result is U(1, 2), and the later model "b" wins whatever the case of its key. A
  // later null model changes nothing. Members count only at the top level, so a usage inside
  // choices is ignored. The OpenAI subtraction applies here as in streams: 50 - 20 = 30.
  std::vector<Case> cases = {
      {"anthropic", "anthropic-messages",
       R"({"id":"msg_1","type":"message","model":"claude-opus-4-1","content":[{"type":"text",)"
       R"("text":"hi"}],"usage":{"input_tokens":12,"cache_creation_input_tokens":100,)"
       R"("cache_read_input_tokens":7,"output_tokens":30}})",
       U(12, 30, 7, 100), "claude-opus-4-1"},
      {"anthropic without usage", "anthropic-messages", R"({"model":"claude-x"})", std::nullopt,
       "claude-x"},
      {"anthropic null usage", "anthropic-messages", R"({"model":"c","usage":null})", std::nullopt,
       "c"},
      {"anthropic bad count", "anthropic-messages", R"({"model":"c","usage":{"input_tokens":1.5}})",
       std::nullopt, ""},
      {"chat", "openai-chat",
       R"({"id":"chatcmpl-1","object":"chat.completion","model":"gpt-4o-mini","choices":[],)"
       R"("usage":{"prompt_tokens":50,"completion_tokens":5,"prompt_tokens_details":{)"
       R"("cached_tokens":20}}})",
       U(30, 5, 20), "gpt-4o-mini"},
      {"responses", "openai-responses",
       R"({"id":"resp_1","object":"response","model":"gpt-5","usage":{"input_tokens":9,)"
       R"("output_tokens":3,"input_tokens_details":{"cached_tokens":0}}})",
       U(9, 3), "gpt-5"},
      {"openai without counts", "openai-chat", R"({"model":"m","usage":{}})", std::nullopt, "m"},
      {"not json", "openai-chat", "<html>", std::nullopt, ""},
      {"not an object", "anthropic-messages", "[]", std::nullopt, ""},
      {"model of wrong type", "openai-responses", R"({"model":["m"],"usage":{"input_tokens":1}})",
       std::nullopt, ""},
      {"keys in any case, duplicates: the last model, usage merged", "anthropic-messages",
       R"({"MODEL":"a","usage":{"input_tokens":1,"output_tokens":9},"model":"b",)"
       R"("Usage":{"output_tokens":2}})",
       U(1, 2), "b"},
      {"openai usage merged", "openai-chat",
       R"({"usage":{"prompt_tokens":5},"model":"m","usage":{"completion_tokens":2}})", U(5, 2),
       "m"},
      {"only top-level members count", "openai-chat",
       R"({"choices":[{"model":"x","usage":{"prompt_tokens":1}}],"model":"m"})", std::nullopt, "m"},
      {"escaped key and text", "anthropic-messages",
       R"({"content":[{"text":"say \"usage\": {} \\ \u00e9\n"}],"\u006dodel":"c\u00e9",)"
       R"("usage":{"output_tokens":4}})",
       U(0, 4), "c\xC3\xA9"},
      {"space around", "anthropic-messages", " \t{ \"model\" : \"c\" }\r\n", std::nullopt, "c"},
      {"garbage after the object", "anthropic-messages", R"({"model":"c"} x)", std::nullopt, ""},
      {"no closing brace", "openai-chat", R"({"model":"c","usage":{"prompt_tokens":1})",
       std::nullopt, ""},
      {"bad value after the usage", "openai-chat",
       R"({"model":"c","usage":{"prompt_tokens":1},"x":[1,]})", std::nullopt, ""},
      {"control byte in a string", "openai-chat", "{\"model\":\"c\",\"x\":\"a\x01\"}", std::nullopt,
       ""},
      {"null body", "openai-chat", "null", std::nullopt, ""},
      {"model null keeps the earlier one", "openai-chat", R"({"model":"c","model":null})",
       std::nullopt, "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsageResult r = JSONUsage(c.protocol, c.body);
    EXPECT_EQ(r.usage, c.usage);
    EXPECT_EQ(r.model, c.model);
    EXPECT_EQ(r.failure, "");
  }
}

}  // namespace
}  // namespace zuvo::relay

namespace zuvo::relay {
namespace {

// Streams built from random events (model changes, folded and escaped keys, usage, text that
// mentions the keys, CRLF, multi-line data, comments) read in random pieces must give what a
// byte-by-byte read gives: the readers' skipping of whole chunks must never drop a change.
std::string randomEvent(std::mt19937& rng, std::string_view protocol) {
  // Repeating a string in the list raises its chance: the plain "model" key is drawn in half of
  // the cases below. The lists are evaluated only when the event is not a boring one, so changing
  // a condition also changes every later draw from the generator.
  auto pick = [&](std::initializer_list<std::string> xs) { return xs.begin()[rng() % xs.size()]; };
  // Mostly events that change nothing (whole chunks of them get skipped), now and then one
  // that does.
  bool boring = rng() % 10 != 0;
  std::string model = boring ? "gpt-4o" : pick({"a", "b", "gpt-4o", "", "a\\u00e9"});
  std::string model_key = boring ? "model" : pick({"model", "model", "Model", "\\u006dodel"});
  std::string usage_key = boring ? "usage"
                                 : pick({"usage", "usage", "USAGE",
                                         "u\xC5\xBF"
                                         "age"});
  std::string n = std::to_string(rng() % 1000);
  std::string usage = boring ? "null"
                             : pick({"null", "null", "null", "{\"prompt_tokens\":" + n + "}",
                                     "{\"input_tokens\":" + n + ",\"output_tokens\":3}"});
  std::string text = boring ? "plain"
                            : pick({"plain", "the \\\"model\\\": \\\"x\\\"", "usage\\n",
                                    "message_start", "\\u00e9t\\u00e9", "error"});
  std::string json;
  if (protocol == "anthropic-messages") {
    // The type is drawn for boring events too, so message_start and message_delta also occur with
    // null usage. The last entry spells message_delta with an escape and must be recognized as the
    // same type.
    std::string type = pick({"content_block_delta", "content_block_delta", "message_delta",
                             "message_start", "ping", "message\\u005fdelta"});
    // The usage is written both inside message and at the top level, the places where
    // message_start and message_delta carry their counts, so either type can bring some.
    json = "{\"type\":\"" + type + "\",\"message\":{\"" + model_key + "\":\"" + model +
           "\",\"usage\":" + usage + "},\"delta\":{\"text\":\"" + text + "\"},\"" + usage_key +
           "\":" + usage + "}";
  } else if (protocol == "openai-chat") {
    json = "{\"id\":\"c\",\"" + model_key + "\":\"" + model +
           "\",\"choices\":[{\"delta\":{\"content\":\"" + text + "\"}}],\"" + usage_key +
           "\":" + usage + "}";
  } else {
    std::string type = pick({"response.output_text.delta", "response.output_text.delta",
                             "response.completed", "error", "response.in_progress"});
    // The text doubles as the top-level message, so an event drawn with type "error" reports it as
    // the failure. About one event in three also gets a response object, with the model and usage
    // in it.
    json = "{\"type\":\"" + type + "\",\"delta\":\"" + text + "\",\"message\":\"" + text + "\"" +
           (rng() % 3 == 0
                ? ",\"response\":{\"" + model_key + "\":\"" + model + "\",\"usage\":" + usage + "}"
                : "") +
           "}";
  }
  // Drawn once per event, so one stream mixes events ending in LF with events ending in CRLF.
  std::string eol = pick({"\n", "\n", "\r\n"});
  std::string out = pick({"", "event: x" + eol, ": keep-alive" + eol});
  if (rng() % 5 == 0 && json.size() > 10) {
    // Data split over two lines, joined with a line feed: after a member, or between a key and
    // its value.
    size_t cut = json.find(',');
    std::vector<size_t> colons;
    for (size_t c = json.find("\":"); c != std::string::npos; c = json.find("\":", c + 1)) {
      colons.push_back(c);
    }
    // A colon entry is the index of the quote before the colon, so +1 cuts before the colon and +2
    // after it. In {"model":"a"} the entry is 7: a cut at 8 gives {"model" and :"a"}, a cut at 9
    // gives {"model": and "a"}. The Anthropic reader takes data lines singly, so neither half is
    // JSON to it, and both reads must skip them alike.
    if (rng() % 2 && !colons.empty()) cut = colons[rng() % colons.size()] + 1 + rng() % 2;
    out += "data: " + json.substr(0, cut) + eol + "data: " + json.substr(cut) + eol;
  } else {
    out += "data: " + json + eol;
  }
  // The extra line end makes the blank line that closes the event; without it the data of
  // neighbouring events would be joined.
  return out + eol;
}

TEST(UsageReaderTest, RandomStreamsReadInPiecesMatchByteByByte) {
  // The seed is fixed, so a failure comes back when the same build runs again.
  std::mt19937 rng(1234);
  for (std::string_view protocol : {"anthropic-messages", "openai-chat", "openai-responses"}) {
    for (int round = 0; round < 12; ++round) {
      std::string stream;
      std::vector<size_t> ends;  // event boundaries: the result is compared after each
      // Gives 5 to 154 events, long enough for runs of unchanging events that a reader can skip in
      // whole chunks.
      int events = 5 + static_cast<int>(rng() % 150);
      for (int e = 0; e < events; ++e) {
        stream += randomEvent(rng, protocol);
        ends.push_back(stream.size());
      }
      // Comparing only at the end could hide a lost change, since a later event may overwrite the
      // model or the counts. Each prefix is therefore read afresh with a new reader.
      for (size_t end : ends) {
        std::string_view prefix = std::string_view(stream).substr(0, end);
        // With one byte per Feed no chunk ever holds a whole event to skip, so this read serves as
        // the reference.
        UsageResult want = read(protocol, prefix, 1);
        auto r = NewUsageReader(protocol);
        for (size_t i = 0; i < prefix.size();) {
          // The range is 1 to 64 bytes or 1 to 4096 bytes, chosen at random each time. Small
          // pieces cut through lines, large ones hold several whole events. The generator runs on,
          // so each prefix is cut differently.
          size_t piece = 1 + rng() % (rng() % 2 ? 64 : 4096);
          r->Feed(prefix.substr(i, piece));
          // May step past the end after the last piece; substr has already shortened that piece,
          // and the loop condition then stops.
          i += piece;
        }
        UsageResult got = r->Result();
        SCOPED_TRACE(std::string(protocol) + " round " + std::to_string(round));
        ASSERT_EQ(got.usage, want.usage) << prefix;
        ASSERT_EQ(got.model, want.model) << prefix;
        ASSERT_EQ(got.failure, want.failure) << prefix;
      }
    }
  }
}

}  // namespace
}  // namespace zuvo::relay

namespace zuvo::relay {
namespace {

TEST(UsageReaderTest, EventsThatMatterAreSeenAtEveryOffsetOfTheQuickScan) {
  // The quick scan works on blocks of up to 64 bytes: shifting the event that carries the
  // counts by one byte at a time puts its keys at every position of a block, block edges and
  // the very start of the text included. Keys in upper case and a \u escape take the closer
  // look too.
  struct Case {
    const char* protocol;
    std::string filler;  // an event that cannot change the reader; "%" is the padding
    std::string event;   // the event that carries the counts
    // A plain Usage, not an optional: every case here must yield counts.
    Usage want;
  };
  // Each protocol appears twice, once with keys spelled plainly and once with upper case keys, so
  // the exact match and the folding one are both moved across the offsets. The chat fillers carry
  // the same model as the event and a null usage, so they can be skipped without changing the
  // result.
  const Case cases[] = {
      {"anthropic-messages",
       "data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"%\"}}\n\n",
       "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":7}}\n\n", U(0, 7)},
      {"anthropic-messages", "data: {\"type\":\"ping\",\"x\":\"%\"}\n\n",
       "data: {\"type\":\"message\\u005fdelta\",\"USAGE\":{\"output_tokens\":8}}\n\n", U(0, 8)},
      {"openai-chat",
       "data: {\"model\":\"m\",\"choices\":[{\"delta\":{\"content\":\"%\"}}],\"usage\":null}\n\n",
       "data: {\"model\":\"m\",\"choices\":[],\"usage\":{\"prompt_tokens\":9,"
       "\"completion_tokens\":2}}\n\n",
       U(9, 2)},
      {"openai-chat", "data: {\"model\":\"m\",\"x\":\"%\",\"usage\":null}\n\n",
       "data: {\"MODEL\":\"m\",\"Usage\":{\"prompt_tokens\":3,\"completion_tokens\":1}}\n\n",
       U(3, 1)},
      {"openai-responses",
       "data: {\"type\":\"response.output_text.delta\",\"delta\":\"%\",\"sequence_number\":1}\n\n",
       "data: {\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":5,"
       "\"output_tokens\":4}}}\n\n",
       U(5, 4)},
      {"openai-responses", "data: {\"type\":\"x\",\"delta\":\"%\"}\n\n",
       "data: {\"type\":\"response.done\",\"RESPONSE\":{\"usage\":{\"input_tokens\":6,"
       "\"output_tokens\":1}}}\n\n",
       U(6, 1)},
  };
  for (const Case& c : cases) {
    // 70 steps are more than the 64 bytes of a block. In the event-first stream below, where a
    // step moves the event by one byte, every position in a block is therefore reached.
    for (size_t pad = 0; pad < 70; ++pad) {
      SCOPED_TRACE(std::string(c.protocol) + " " + c.event + " pad " + std::to_string(pad));
      std::string filler = c.filler;
      // Each filler must contain a "%": without one find returns npos, and replace would throw
      // std::out_of_range.
      filler.replace(filler.find('%'), 1, std::string(pad, 'a'));
      std::string stream;
      // The padding is in all eight copies, so one step of pad moves the event after them by eight
      // bytes.
      for (int i = 0; i < 8; ++i) stream += filler;
      // The second stream starts with the event short of its first 0, 1 or 2 bytes. Cut to "ata:"
      // or "ta:" it is no data line and is ignored; uncut, it gives the same counts twice, which
      // must replace and not add up, so 7 stays 7.
      for (const std::string& s : {stream + c.event, c.event.substr(pad % 3) + stream + c.event}) {
        UsageResult got = read(c.protocol, s);
        ASSERT_TRUE(got.usage.has_value());
        EXPECT_EQ(*got.usage, c.want);
      }
      // The event first, shifted by a padding line.
      UsageResult first = read(c.protocol, std::string(pad, ':') + "\n" + c.event + stream);
      ASSERT_TRUE(first.usage.has_value());
      EXPECT_EQ(*first.usage, c.want);
    }
  }
}

}  // namespace
}  // namespace zuvo::relay
