#include "resilience/peek.h"

#include <algorithm>
#include <array>
#include <deque>
#include <thread>

#include "base/clock.h"
#include "base/http/sse.h"
#include "base/mutex.h"
#include "base/text.h"

namespace zuvo::resilience {
namespace {

// Event names and data types that upstreams send before any content: they decide nothing.
constexpr std::array<std::string_view, 4> kPreambleTypes = {
    "message_start", "ping", "response.created", "response.in_progress"};

bool isPreamble(std::string_view t) {
  return std::find(kPreambleTypes.begin(), kPreambleTypes.end(), t) != kPreambleTypes.end();
}

// A read that never throws: a library exception is the stream's failure.
Result<std::optional<size_t>> readUntil(http::TimedReader& r, char* buf, size_t n,
                                        std::chrono::steady_clock::time_point deadline) {
  try {
    return r.ReadUntil(buf, n, deadline);
  } catch (const std::exception& e) {
    return Fail(Code::kIO, e.what());
  }
}

// One read's worth of a plain stream; the last one carries the end or the read's error.
struct Chunk {
  std::string bytes;
  bool end = false;
  std::optional<Error> err;
};

// Shared by the read-ahead thread and its consumer.
struct Queue {
  Mutex mu;
  CondVar ready;                            // a chunk arrived or the reader quit
  CondVar room;                             // a chunk was taken or stop was called
  std::deque<Chunk> chunks GUARDED_BY(mu);  // at most kPeekQueueChunks
  bool closed GUARDED_BY(mu) = false;       // the reader quit; nothing more will come
  bool done GUARDED_BY(mu) = false;         // stop was called

  void Stop() {
    MutexLock lock(mu);
    done = true;
    room.NotifyAll();
  }
};

Chunk readChunk(http::Reader& stream) {
  Chunk c;
  try {
    c.bytes.resize(kPeekChunkBytes);
    Result<size_t> n = stream.Read(c.bytes.data(), c.bytes.size());
    if (!n) {
      c.bytes.clear();
      c.err = n.error();
    } else {
      // A Reader blocks until it has a byte, so 0 is the end and never an empty read to repeat.
      c.bytes.resize(*n);
      c.end = *n == 0;
    }
  } catch (const std::exception& e) {
    c.bytes.clear();
    c.err = Error(Code::kIO, e.what());
  }
  return c;
}

void readLoop(std::shared_ptr<http::Reader> stream, std::shared_ptr<Queue> q) noexcept {
  for (;;) {
    {
      MutexLock lock(q->mu);
      if (q->done) break;
    }
    Chunk c = readChunk(*stream);
    bool last = c.end || c.err.has_value();
    MutexLock lock(q->mu);
    q->room.Wait(q->mu,
                 [&]() REQUIRES(q->mu) { return q->chunks.size() < kPeekQueueChunks || q->done; });
    if (q->done) break;
    q->chunks.push_back(std::move(c));
    q->ready.NotifyAll();
    if (last) break;
  }
  MutexLock lock(q->mu);
  q->closed = true;
  q->ready.NotifyAll();
}

// A plain Reader read ahead by one thread into a bounded queue (at most kPeekQueueChunks chunks
// beyond the one in hand), so its reads can wait a bounded time. Destroying it tells the thread
// to quit; a read in progress ends when the stream's owner closes it.
class ReadAhead final : public http::Reader, public http::TimedReader {
 public:
  static Result<std::shared_ptr<ReadAhead>> Start(std::shared_ptr<http::Reader> stream) {
    auto q = std::make_shared<Queue>();
    try {
      std::thread(readLoop, std::move(stream), q).detach();
    } catch (const std::system_error& e) {
      return Fail(Code::kUnavailable, e.what());
    }
    return std::make_shared<ReadAhead>(std::move(q));
  }
  explicit ReadAhead(std::shared_ptr<Queue> q) : q_(std::move(q)) {}
  ~ReadAhead() override { q_->Stop(); }

  Result<size_t> Read(char* buf, size_t n) override {
    auto r = read(buf, n, std::nullopt);
    if (!r) return tl::unexpected(std::move(r.error()));
    return r->value_or(0);
  }
  Result<std::optional<size_t>> ReadUntil(char* buf, size_t n,
                                          std::chrono::steady_clock::time_point deadline) override {
    return read(buf, n, deadline);
  }

 private:
  Result<std::optional<size_t>> read(char* buf, size_t n,
                                     std::optional<std::chrono::steady_clock::time_point> until) {
    while (off_ == cur_.size()) {
      if (err_) return Fail(*err_);
      if (end_) return size_t{0};
      MutexLock lock(q_->mu);
      auto has = [&]() REQUIRES(q_->mu) { return !q_->chunks.empty() || q_->closed; };
      if (until) {
        if (!q_->ready.WaitUntil(q_->mu, *until, has)) return std::nullopt;
      } else {
        q_->ready.Wait(q_->mu, has);
      }
      if (q_->chunks.empty()) {
        end_ = true;
        continue;
      }
      Chunk c = std::move(q_->chunks.front());
      q_->chunks.pop_front();
      q_->room.NotifyAll();
      lock.Unlock();
      cur_ = std::move(c.bytes);
      off_ = 0;
      end_ = c.end;
      err_ = std::move(c.err);
    }
    size_t k = std::min(n, cur_.size() - off_);
    std::copy_n(cur_.data() + off_, k, buf);
    off_ += k;
    return std::optional<size_t>(k);
  }

  std::shared_ptr<Queue> q_;
  std::string cur_;
  size_t off_ = 0;
  bool end_ = false;
  std::optional<Error> err_;
};

// Reads straight from the stream; the fallback when no reader thread can be started.
class DirectReader : public http::Reader {
 public:
  explicit DirectReader(std::shared_ptr<http::Reader> s) : s_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t n) override { return s_->Read(buf, n); }
  bool Ended() const override { return s_->Ended(); }

 private:
  std::shared_ptr<http::Reader> s_;
};

// The stream as the peek reads it: straight from a reader that can wait a bounded time (the
// HTTP client's bodies), or through a read-ahead thread for one that cannot. Shared by the
// continuation and the stop function, until stop lets go of it.
struct Source {
  std::shared_ptr<http::Reader> stream;
  http::TimedReader* timed = nullptr;  // the same object as `stream`
};

// The continuation: the stream's ending if the peek already met it, else the rest of the
// stream, read on the caller's thread. After stop it reports the end. Its timed reads are the
// stream's own, or the read-ahead thread's for a stream that cannot wait a bounded time.
class Continuation : public http::Reader, public http::TimedReader {
 public:
  explicit Continuation(std::shared_ptr<Source> src) : src_(std::move(src)) {}

  void SetPending(bool end, std::optional<Error> err) {
    end_ = end;
    err_ = std::move(err);
  }

  Result<size_t> Read(char* buf, size_t n) override {
    if (err_) return Fail(*err_);
    if (end_ || !src_->stream) return size_t{0};
    try {
      return src_->stream->Read(buf, n);
    } catch (const std::exception& e) {
      return Fail(Code::kIO, e.what());
    }
  }

  Result<std::optional<size_t>> ReadUntil(char* buf, size_t n,
                                          std::chrono::steady_clock::time_point deadline) override {
    if (err_) return Fail(*err_);
    if (end_ || !src_->stream) return std::optional<size_t>(0);
    return readUntil(*src_->timed, buf, n, deadline);
  }

  bool Ended() const override {
    if (err_) return false;
    return end_ || !src_->stream || src_->stream->Ended();
  }

 protected:
  // Whether a read answers without the stream: its pending ending, or the end after stop.
  bool atHand() const { return err_.has_value() || end_ || !src_->stream; }

 private:
  std::shared_ptr<Source> src_;
  bool end_ = false;
  std::optional<Error> err_;
};

// The continuation of a stream read from one socket (the HTTP client's own bodies), which an
// event loop can wait on.
class PollableContinuation final : public Continuation, public http::PollableReader {
 public:
  PollableContinuation(std::shared_ptr<Source> src, http::PollableReader* pollable)
      : Continuation(std::move(src)), pollable_(pollable) {}

  int PollFd() const override {
    if (atHand()) return -1;
    return pollable_->PollFd();
  }

 private:
  http::PollableReader* const pollable_;  // the source's stream, alive until stop lets go of it
};

std::chrono::steady_clock::time_point deadlineAfter(std::chrono::nanoseconds d) {
  // Far enough to never fire, near enough not to overflow the clock.
  constexpr auto kFar = std::chrono::hours(24 * 365 * 100);
  // The real clock: the deadline is for reads of the stream, which wait in real time.
  auto now = SystemClock().Monotonic();
  if (d <= std::chrono::nanoseconds::zero()) return now;
  if (d > kFar) return now + kFar;
  return now + d;
}

}  // namespace

namespace internal {

EventEnd FindEventEnd(std::string_view b) {
  size_t lf = b.find("\n\n");
  size_t crlf = b.find("\r\n\r\n");
  if (lf == std::string_view::npos && crlf == std::string_view::npos) return {};
  if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf)) {
    return {static_cast<ptrdiff_t>(crlf), 4};
  }
  return {static_cast<ptrdiff_t>(lf), 2};
}

Event ParseEvent(std::string_view b) {
  // Lines end at "\n" with their "\r" dropped, so "\r\n" counts as one line end; a lone "\r"
  // stays inside its line.
  sse::LineSplitter lines(sse::LineEnds::kLF);
  Event e;
  bool has_data = false;
  auto onLine = [&](std::string_view line) {
    std::string_view value;
    if (line.starts_with(':')) return;  // a comment
    if (sse::FieldValue(line, "event", &value)) {
      e.name = std::string(text::TrimSpace(value));
    } else if (sse::FieldValue(line, "data", &value)) {
      if (has_data) e.data += '\n';
      e.data += value;
      has_data = true;
    }
  };
  lines.Feed(b, onLine);
  lines.Finish(onLine);
  return e;
}

std::string_view EventType(std::string_view data) {
  size_t at = data.find("\"type\"");
  if (at == std::string_view::npos) return {};
  size_t i = at + 6;
  while (i < data.size() && (data[i] == ' ' || data[i] == '\t' || data[i] == ':')) ++i;
  if (i >= data.size() || data[i] != '"') return {};
  size_t close = data.find('"', i + 1);
  if (close == std::string_view::npos) return {};
  return data.substr(i + 1, close - i - 1);
}

ScanResult ScanEvents(std::string_view buf, size_t* pos, bool final) {
  while (*pos < buf.size()) {
    std::string_view rest = buf.substr(*pos);
    EventEnd end = FindEventEnd(rest);
    std::string_view raw;
    if (end.pos < 0) {
      if (!final || text::TrimSpace(rest).empty()) return {};
      raw = rest;
      *pos = buf.size();
    } else {
      raw = rest.substr(0, static_cast<size_t>(end.pos));
      *pos += static_cast<size_t>(end.pos) + end.len;
    }
    Event e = ParseEvent(raw);
    if (e.name.empty() && e.data.empty()) continue;  // comments only
    if (auto f = ClassifyStreamEvent(e.name, e.data)) return {true, std::move(f)};
    if (!isPreamble(e.name) && !isPreamble(EventType(e.data))) return {true, std::nullopt};
  }
  return {};
}

}  // namespace internal

PeekResult PeekStream(std::shared_ptr<http::Reader> stream, int64_t size_limit,
                      std::chrono::nanoseconds time_limit) {
  PeekResult out;
  if (!stream) stream = std::make_shared<http::StringReader>("");
  auto src = std::make_shared<Source>();
  if (auto* timed = dynamic_cast<http::TimedReader*>(stream.get())) {
    src->timed = timed;
    src->stream = std::move(stream);
  } else {
    auto started = ReadAhead::Start(stream);
    if (!started) {
      // No thread to peek with: hand the stream on untouched, as a clean one.
      out.rest = std::make_unique<DirectReader>(std::move(stream));
      out.stop = [] {};
      return out;
    }
    src->timed = started->get();
    src->stream = std::move(*started);
    stream.reset();
  }
  std::unique_ptr<Continuation> reader;
  if (auto* pollable = dynamic_cast<http::PollableReader*>(src->stream.get())) {
    reader = std::make_unique<PollableContinuation>(src, pollable);
  } else {
    reader = std::make_unique<Continuation>(src);
  }
  // Used by the request's thread alone, so the flag needs no lock.
  out.stop = [src, stopped = false]() mutable {
    if (stopped) return;
    stopped = true;
    src->stream.reset();
    src->timed = nullptr;
  };
  const auto deadline = deadlineAfter(time_limit);
  std::unique_ptr<char[]> buf(new char[kPeekChunkBytes]);
  size_t pos = 0;
  for (;;) {
    auto n = readUntil(*src->timed, buf.get(), kPeekChunkBytes, deadline);
    if (n && !*n) break;  // time is up
    if (!n || **n == 0) {
      // The stream ended or failed: the continuation reports just that.
      if (n) {
        reader->SetPending(true, std::nullopt);
      } else {
        reader->SetPending(false, std::move(n.error()));
      }
      out.failure = internal::ScanEvents(out.peeked, &pos, true).failure;
      break;
    }
    out.peeked.append(buf.get(), **n);
    internal::ScanResult r = internal::ScanEvents(out.peeked, &pos, false);
    if (r.decided) {
      out.failure = std::move(r.failure);
      break;
    }
    if (static_cast<int64_t>(out.peeked.size()) >= size_limit) break;
  }
  out.rest = std::move(reader);
  return out;
}

}  // namespace zuvo::resilience
