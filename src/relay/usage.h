// Usage metering of relayed answers: the upstream's token counts, the model that answered and,
// for streams, the failure the stream reported (an error event's message).
//
// A streamed answer is fed to a UsageReader chunk by chunk as it is pumped to the client; a
// plain JSON answer is read once with JSONUsage from its captured copy. Counts come in the
// gateway's Usage form, whose input_tokens excludes input read from the provider's cache.
//
// Malformed events, unknown event types and non-JSON data are skipped, never reported: a broken
// stream yields whatever was seen before. JSON is read as Go's decoder fills a struct: member
// names match case-insensitively, null means absent, and a value of the wrong type anywhere in
// the fields read (a fractional count, a numeric model) discards the whole event or body.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/record.h"

namespace zuvo::relay {

// A line (and the data of one event) the readers hold while waiting for its end; a longer one
// is dropped unread, so an upstream that never ends a line cannot grow a reader without bound.
inline constexpr size_t kMaxMeteredLineBytes = 8 * 1024 * 1024;

struct UsageResult {
  std::optional<store::Usage> usage;  // none when the answer carried no counts
  std::string model;                  // "" when none
  std::string failure;                // the message of the stream's error event, if any
};

// A streaming reader: Feed every relayed chunk in order, then call Result once. Owned by one
// answer and used by the thread that pumps it; holds only an unfinished line and the data of
// one event.
class UsageReader {
 public:
  virtual ~UsageReader() = default;
  // The next chunk exactly as relayed; it may end anywhere, also inside a line. Copies what it
  // keeps.
  virtual void Feed(std::string_view chunk) = 0;
  virtual UsageResult Result() = 0;
};

// The reader for `protocol`: OpenAI Chat Completions streams for "openai-chat", OpenAI
// Responses streams for "openai-responses", Anthropic Messages streams for any other.
std::unique_ptr<UsageReader> NewUsageReader(std::string_view protocol);

// The usage and model of a complete, non-streamed answer body (failure stays empty). A body
// that does not decode gives no usage and no model.
UsageResult JSONUsage(std::string_view protocol, std::string_view body);

}  // namespace zuvo::relay
