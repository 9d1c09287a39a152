// HTTP types shared by the server and the client: headers and body streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zuvo::http {

// The canonical form of a header name, as Go's textproto writes it: the first letter and every
// letter after a hyphen upper case, the rest lower case ("x-api-key" -> "X-Api-Key",
// "session_id" -> "Session_id"). A name holding a byte that is not a token character (a space,
// for one) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// The length an answer's Content-Length value declares, as the server frames the answer by it:
// a whole non-negative decimal number; nullopt for anything else (the answer is chunked then).
std::optional<int64_t> DeclaredContentLength(std::string_view value);

// A multi-valued header map with canonical names. Names keep the order in which they were first
// added and each name's values keep their order; lookups canonicalise the name given.
class Header {
 public:
  using Entry = std::pair<std::string, std::vector<std::string>>;

  void Add(std::string_view name, std::string_view value);
  // Replaces every value of `name`.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value, or "" when there is none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of `name`, in order; empty when there is none.
  const std::vector<std::string>& Values(std::string_view name) const;

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  void clear() {
    entries_.clear();
    index_.clear();
  }

 private:
  static constexpr size_t kTypicalFields = 8;
  // From this many names on, lookups go through an index: a scan per lookup would make a
  // request of many distinct names cost quadratic time in every copy and lookup.
  static constexpr size_t kIndexFrom = 32;

  // The position of the entry whose key is CanonicalHeaderKey(name).
  std::optional<size_t> find(std::string_view name) const;
  // A new last entry for `name` with one value.
  void addEntry(std::string_view name, std::string_view value);
  void reindex();
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> index_;  // canonical key to position; empty when small
};

// A pulled byte stream (request and response bodies).
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `n` bytes into `buf`; 0 means the stream ended. Blocks until at least one byte,
  // the end or a failure.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // True when the stream is already known to have ended cleanly with every byte read, so the
  // next Read gives 0; false when that is not known yet. Never blocks. Lets a relay end its
  // answer together with the last bytes.
  virtual bool Ended() const { return false; }
};

// What a Reader that can also wait a bounded time implements beside Reader, so a caller can watch
// the clock on its own thread; find it with dynamic_cast.
class TimedReader {
 public:
  virtual ~TimedReader() = default;
  // Reads as Read does, but returns nullopt once `deadline` has passed with nothing to return;
  // the stream then goes on as if the call had not been made.
  virtual Result<std::optional<size_t>> ReadUntil(
      char* buf, size_t n, std::chrono::steady_clock::time_point deadline) = 0;
};

// What a Reader whose blocked Read may be cut short from another thread implements beside Reader;
// find it with dynamic_cast. Lets a stream read on a helper thread be stopped before its owner
// moves on.
class InterruptibleReader {
 public:
  virtual ~InterruptibleReader() = default;
  // Any thread: a Read in progress returns soon with kCanceled, and so does every later one.
  virtual void Interrupt() = 0;
};

// What a Reader that reads from one socket implements beside Reader and TimedReader, so an event
// loop can wait for its bytes instead of a thread; find it with dynamic_cast. With a deadline
// already past, its TimedReader::ReadUntil never blocks: it gives what the socket has now, or
// nullopt.
class PollableReader {
 public:
  virtual ~PollableReader() = default;
  // The socket to wait on for the next bytes, once a read came back with nothing; -1 while
  // none is needed (bytes already at hand, or reads that end without waiting), so a loop asks
  // again after each such read. Only for the thread that reads.
  virtual int PollFd() const = 0;
};

// Reads `r` to its end, failing with kTooLarge "http: request body too large" once more than
// `limit` bytes arrive (limit < 0: no limit).
Result<std::string> ReadAll(Reader& r, int64_t limit = -1);

// One read of `r` appended to `*out`: at most `max` bytes (and kReadAppendBytes), read straight
// into the string, so no buffer sits on the caller's stack. The count; 0 at the end.
inline constexpr size_t kReadAppendBytes = 32 * 1024;
Result<size_t> ReadAppend(Reader& r, std::string* out, size_t max);

// A Reader over bytes held in memory.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  bool Ended() const override { return pos_ == data_.size(); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// The reason phrase Go's http.StatusText gives ("Not Found"); "" for an unknown code.
std::string_view StatusText(int code);

}  // namespace zuvo::http
