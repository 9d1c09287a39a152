#include "resilience/peek.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/text.h"

namespace zuvo::resilience {
namespace {

// Event names and data types that upstreams send before any content: they decide nothing.
constexpr std::array<std::string_view, 4> kPreambleTypes = {
    "message_start", "ping", "response.created", "response.in_progress"};

bool isPreamble(std::string_view t) {
  return std::find(kPreambleTypes.begin(), kPreambleTypes.end(), t) != kPreambleTypes.end();
}

// One read's worth of the stream; the last one carries the end or the read's error.
struct Chunk {
  std::string bytes;
  bool end = false;
  std::optional<Error> err;
};

// Shared by the background reader, the peek and the continuation reader.
struct Queue {
  std::mutex mu;
  std::condition_variable ready;  // a chunk arrived or the reader quit
  std::condition_variable room;   // a chunk was taken or stop was called
  std::deque<Chunk> chunks;       // at most kPeekQueueChunks
  bool closed = false;            // the reader quit; nothing more will come
  bool done = false;              // stop was called

  void Stop() {
    std::lock_guard lock(mu);
    done = true;
    room.notify_all();
  }
};

Chunk readChunk(http::Reader& stream) {
  Chunk c;
  c.bytes.resize(kPeekChunkBytes);
  Result<size_t> n = [&]() -> Result<size_t> {
    try {
      return stream.Read(c.bytes.data(), c.bytes.size());
    } catch (const std::exception& e) {
      return Fail(Code::kIO, e.what());
    }
  }();
  if (!n) {
    c.bytes.clear();
    c.err = n.error();
  } else {
    // A Reader blocks until it has a byte, so 0 is the end and never an empty read to repeat.
    c.bytes.resize(*n);
    c.end = *n == 0;
  }
  return c;
}

void readLoop(std::shared_ptr<http::Reader> stream, std::shared_ptr<Queue> q) {
  for (;;) {
    {
      std::lock_guard lock(q->mu);
      if (q->done) break;
    }
    Chunk c = readChunk(*stream);
    bool last = c.end || c.err.has_value();
    std::unique_lock lock(q->mu);
    q->room.wait(lock, [&] { return q->chunks.size() < kPeekQueueChunks || q->done; });
    if (q->done) break;
    q->chunks.push_back(std::move(c));
    q->ready.notify_all();
    if (last) break;
  }
  std::lock_guard lock(q->mu);
  q->closed = true;
  q->ready.notify_all();
}

// The continuation: the chunks the peek left in the queue, then the pending end or error.
class ChanReader : public http::Reader {
 public:
  explicit ChanReader(std::shared_ptr<Queue> q) : q_(std::move(q)) {}
  ~ChanReader() override { q_->Stop(); }

  void SetPending(bool end, std::optional<Error> err) {
    end_ = end;
    err_ = std::move(err);
  }

  Result<size_t> Read(char* buf, size_t n) override {
    while (off_ == cur_.size()) {
      if (err_) return Fail(*err_);
      if (end_) return 0;
      std::unique_lock lock(q_->mu);
      q_->ready.wait(lock, [&] { return !q_->chunks.empty() || q_->closed; });
      if (q_->chunks.empty()) {
        end_ = true;
        continue;
      }
      Chunk c = std::move(q_->chunks.front());
      q_->chunks.pop_front();
      q_->room.notify_all();
      lock.unlock();
      cur_ = std::move(c.bytes);
      off_ = 0;
      end_ = c.end;
      err_ = std::move(c.err);
    }
    size_t k = std::min(n, cur_.size() - off_);
    std::copy_n(cur_.data() + off_, k, buf);
    off_ += k;
    return k;
  }

 private:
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

 private:
  std::shared_ptr<http::Reader> s_;
};

std::chrono::steady_clock::time_point deadlineAfter(std::chrono::nanoseconds d) {
  // Far enough to never fire, near enough not to overflow the clock.
  constexpr auto kFar = std::chrono::hours(24 * 365 * 100);
  auto now = std::chrono::steady_clock::now();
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
  std::string text;
  text.reserve(b.size());
  for (size_t i = 0; i < b.size(); ++i) {
    if (b[i] == '\r' && i + 1 < b.size() && b[i + 1] == '\n') continue;
    text += b[i];
  }
  Event e;
  bool has_data = false;
  std::string_view rest = text;
  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.starts_with(':')) {
      // a comment
    } else if (line.starts_with("event:")) {
      e.name = std::string(text::TrimSpace(line.substr(6)));
    } else if (line.starts_with("data:")) {
      std::string_view d = line.substr(5);
      if (d.starts_with(' ')) d.remove_prefix(1);
      if (has_data) e.data += '\n';
      e.data += d;
      has_data = true;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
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
  auto q = std::make_shared<Queue>();
  try {
    std::thread(readLoop, stream, q).detach();
  } catch (const std::system_error&) {
    // No thread to peek with: hand the stream on untouched, as a clean one.
    out.rest = std::make_unique<DirectReader>(std::move(stream));
    out.stop = [] {};
    return out;
  }
  auto reader = std::make_unique<ChanReader>(q);
  out.stop = [q] { q->Stop(); };
  auto deadline = deadlineAfter(time_limit);
  size_t pos = 0;
  for (;;) {
    Chunk c;
    {
      std::unique_lock lock(q->mu);
      bool ready =
          q->ready.wait_until(lock, deadline, [&] { return !q->chunks.empty() || q->closed; });
      if (!ready || q->chunks.empty()) break;  // time is up, or the reader quit
      c = std::move(q->chunks.front());
      q->chunks.pop_front();
      q->room.notify_all();
    }
    out.peeked += c.bytes;
    if (c.end || c.err) {
      reader->SetPending(c.end, std::move(c.err));
      out.failure = internal::ScanEvents(out.peeked, &pos, true).failure;
      break;
    }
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
