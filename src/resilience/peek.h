// Stream peek: looks at the first events of an upstream event stream before the answer is
// committed to the client, so an error event at its start can still be retried. Nothing read is
// lost: the peeked bytes followed by the continuation reader are the stream as the upstream sent
// it, its own ending (end or read failure) included.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"
#include "resilience/failure.h"

namespace zuvo::resilience {

// Bytes per read of the peek.
inline constexpr size_t kPeekChunkBytes = 32 * 1024;
// Chunks a read-ahead thread (for streams that cannot wait a bounded time) holds at most.
inline constexpr size_t kPeekQueueChunks = 16;
// The size limit the attempt loop peeks with.
inline constexpr int64_t kPeekSizeLimit = 256 * 1024;

struct PeekResult {
  // Every byte read up to the end of the peek, in order; possibly empty.
  std::string peeked;
  // The failure of the error event found at the start of the stream, if any.
  std::optional<Failure> failure;
  // The bytes after `peeked`, then the stream's own end or read error. Used by one thread at a
  // time; destroying it (with `stop`) lets go of the stream. An http::TimedReader, and an
  // http::PollableReader as well when the stream is one (its PollFd -1 once reads answer
  // without the stream: its ending met, or stop called).
  std::unique_ptr<http::Reader> rest;
  // Lets go of the stream; `rest` reports the end from then on. Does not interrupt a read in
  // progress (of a read-ahead thread), so close the upstream body first. Calls after the first
  // do nothing.
  std::function<void()> stop;
};

// Reads `stream` until the first event that is content or an error, until `size_limit` bytes
// were read (tested after each read of up to kPeekChunkBytes, so the peek may exceed it by less
// than that), until `time_limit` passes, or until the stream ends or fails. A stream that is an
// http::TimedReader as well (the HTTP client's bodies) is read on the calling thread with bounded
// waits; any other is read ahead by one thread that shares ownership of it. Never fails itself: a
// read failure is handed on through `rest`.
//
// Once done with the stream (relayed, abandoned or retried), the caller closes the upstream
// body and then calls `stop`.
PeekResult PeekStream(std::shared_ptr<http::Reader> stream, int64_t size_limit,
                      std::chrono::nanoseconds time_limit);

namespace internal {

struct EventEnd {
  ptrdiff_t pos = -1;  // -1: no separator
  size_t len = 0;      // 2 for "\n\n", 4 for "\r\n\r\n"
};
// The first blank line in `b`, the earlier of the two forms.
EventEnd FindEventEnd(std::string_view b);

struct Event {
  std::string name;
  std::string data;
};
// One event without its separator: "event:" (trimmed, the last one wins) and "data:" lines (one
// leading space dropped, joined by line feeds); comments and other fields ignored.
Event ParseEvent(std::string_view b);

// The value of the first `"type"` member in the data text, read without parsing; "" when it is
// not a plain string.
std::string_view EventType(std::string_view data);

struct ScanResult {
  bool decided = false;
  std::optional<Failure> failure;
};
// Reads the complete events of `buf` from *pos on, advancing *pos past each, until one decides
// the peek (content, or an error with its failure). With `final`, an unterminated non-blank rest
// counts as a last event.
ScanResult ScanEvents(std::string_view buf, size_t* pos, bool final);

}  // namespace internal
}  // namespace zuvo::resilience
