/*
 * Tests the stream peek through in-memory bodies that play the upstream. A body without timed
 * reads makes PeekStream start its read-ahead thread, while one with them is read on the calling
 * thread, so both paths are covered. Most tests write events, peek, then drain the continuation
 * and compare the peeked bytes plus the rest with what was written. For plain bodies the
 * shared_ptr count shows whether the background thread has let go, which is why the tests keep
 * their own handle on the pipe. The last tests call the internal parsing helpers directly, with no
 * stream or thread.
 */
#include "resilience/peek.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zuvo::resilience {
namespace {

using namespace std::chrono_literals;

// An upstream body fed by the test: Read blocks until bytes, the end or a failure arrive, and
// Close makes a pending Read fail, as the HTTP client's body does.
class Pipe : public http::Reader {
 public:
  void Write(std::string_view s) {
    std::lock_guard lock(mu_);
    buf_ += s;
    cv_.notify_all();
  }
  // Bytes already written stay readable: Read hands them out first and reports the end, or `err`,
  // only once the buffer is empty.
  void End(std::optional<Error> err = std::nullopt) {
    std::lock_guard lock(mu_);
    ended_ = true;
    err_ = std::move(err);
    cv_.notify_all();
  }
  // Unlike End, this takes effect at once: Read tests closed_ before the buffer, so bytes not yet
  // read are never delivered.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  Result<size_t> Read(char* b, size_t n) override {
    std::unique_lock lock(mu_);
    // The wait has no time limit, so a reader blocked here leaves only when the test writes, ends
    // or closes the pipe. That is also why this class cannot serve timed reads and PeekStream has
    // to put a thread in front of it.
    cv_.wait(lock, [&] { return !buf_.empty() || ended_ || closed_; });
    if (closed_) return Fail(Code::kCanceled, "read on closed body");
    if (!buf_.empty()) {
      size_t k = std::min(n, buf_.size());
      std::copy_n(buf_.data(), k, b);
      buf_.erase(0, k);
      return k;
    }
    if (err_) return Fail(*err_);
    // Neither the end nor the error is cleared when reported, so a further Read gives the same
    // answer again.
    return 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  bool ended_ = false;
  bool closed_ = false;
  std::optional<Error> err_;
};

// Everything the continuation yields and how it ended.
struct Drained {
  std::string bytes;
  std::optional<Error> err;
};
// Reads until the end or an error, so the test must have ended the stream first or this blocks.
// The buffer is smaller than a peek chunk on purpose of splitting: a full 32768-byte chunk takes
// seven reads, six of 5000 bytes and one of 2768, which exercises the offset the read-ahead keeps
// within its current chunk.
Drained drain(http::Reader& r) {
  Drained d;
  char buf[5000];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) {
      d.err = n.error();
      return d;
    }
    if (*n == 0) return d;
    d.bytes.append(buf, *n);
  }
}

// Waits until only the test holds the pipe, i.e. the background reader has quit.
bool readerQuit(const std::shared_ptr<Pipe>& p) {
  // The thread drops its reference only when its function returns, some time after stop, so the
  // count is polled: 150 tries of 10 ms, about 1.5 seconds, before giving up.
  for (int i = 0; i < 150; ++i) {
    if (p.use_count() == 1) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The last two bytes are the blank line that completes the event; one test cuts them off to leave
// it unterminated.
constexpr std::string_view kOverloaded =
    "event: error\n"
    "data: "
    "{\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}"
    "\n\n";
// Two complete events that are both preamble, so a scan moves past them without deciding and the
// peek goes on to its next read.
constexpr std::string_view kStart =
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m1\"}}\n\n"
    "event: ping\ndata: {\"type\": \"ping\"}\n\n";
// Content: it yields no failure, but it is not preamble either, so the scan decides and the peek
// stops.
constexpr std::string_view kDelta =
    "event: content_block_delta\n"
    "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"hi\"}}"
    "\n\n";

TEST(PeekStreamTest, ErrorEventBeforeTheWindowCloses) {
  auto pipe = std::make_shared<Pipe>();
  pipe->Write(std::string(kStart) + std::string(kOverloaded));
  // Everything fits in one read, so the scan passes the two preamble events and decides on the
  // third without waiting for the 5 seconds.
  PeekResult p = PeekStream(pipe, kPeekSizeLimit, 5s);
  ASSERT_TRUE(p.failure);
  EXPECT_EQ(p.failure->failure_class, FailureClass::kOverloaded);
  EXPECT_EQ(p.failure->status, 529);
  EXPECT_EQ(p.peeked, std::string(kStart) + std::string(kOverloaded));
  // The caller retries: it closes the body, then stops the reader, twice is harmless.
  pipe->Close();
  // The pipe never ended, so the thread may be blocked in Read, which stop does not interrupt.
  // Closing the body first makes that Read fail, and the thread can then quit.
  p.stop();
  p.stop();
  EXPECT_TRUE(readerQuit(pipe));
}

TEST(PeekStreamTest, ErrorEventAtTheEndWithoutBlankLine) {
  auto pipe = std::make_shared<Pipe>();
  std::string body =
      std::string(kStart) + std::string(kOverloaded.substr(0, kOverloaded.size() - 2));
  pipe->Write(body);
  pipe->End();
  // The first scan leaves the error event unconsumed because it has no separator. Only the next
  // read, which returns 0, triggers the final scan that accepts an unterminated rest as an event.
  PeekResult p = PeekStream(pipe, kPeekSizeLimit, 5s);
  ASSERT_TRUE(p.failure);
  EXPECT_EQ(p.failure->failure_class, FailureClass::kOverloaded);
  // Giving up without an answer of its own, the caller relays everything.
  Drained rest = drain(*p.rest);
  // The peek has already met the end, so the continuation reports it at once and adds no bytes.
  EXPECT_EQ(p.peeked + rest.bytes, body);
  EXPECT_FALSE(rest.err);
  p.stop();
}

TEST(PeekStreamTest, ErrorEventAfterTheWindowIsRelayed) {
  auto pipe = std::make_shared<Pipe>();
  pipe->Write(kStart);
  auto t0 = std::chrono::steady_clock::now();
  // After the preamble the pipe is silent, so the timed read gives up at the deadline. The
  // read-ahead thread stays blocked in its Read and delivers the bytes written later through the
  // queue, so the timeout loses nothing.
  PeekResult p = PeekStream(pipe, kPeekSizeLimit, 100ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_FALSE(p.failure);
  EXPECT_EQ(p.peeked, kStart);
  pipe->Write(kOverloaded);
  pipe->End();
  Drained rest = drain(*p.rest);
  EXPECT_EQ(rest.bytes, kOverloaded);
  EXPECT_FALSE(rest.err);
  p.stop();
  // No Close is needed here: the thread quits by itself after queuing the end of the stream.
  EXPECT_TRUE(readerQuit(pipe));
}

TEST(PeekStreamTest, DecidesOnTheFirstTellingEvent) {
  // These chunks have neither an event name nor a type member, so nothing matches the preamble
  // list and the first one counts as content.
  const std::string chat =
      "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"delta\":{"
      "\"content\":\"hi\"}}]}\n\ndata: [DONE]\n\n";
  const std::string created =
      "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{}}\n\n"
      "event: response.in_progress\ndata: {\"type\":\"response.in_progress\"}\n\n";
  const std::string text_delta =
      "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\","
      "\"delta\":\"hi\"}\n\n";
  const std::string failed =
      "event: response.failed\ndata: {\"type\":\"response.failed\",\"response\":{\"error\":{"
      "\"code\":\"rate_limit_exceeded\",\"message\":\"Rate limit reached\"}}}\n\n";
  // The ping's data has no type; its event name alone is enough to make it preamble. The error's
  // data is not JSON, and the whole text is expected as the failure's message.
  const std::string crlf_error =
      "event: ping\r\ndata: {}\r\n\r\nevent: error\r\ndata: boom\r\n\r\n";
  struct Case {
    const char* name;
    std::string first;   // sent before the peek starts
    std::string second;  // sent once the first part has had time to be scanned
    std::optional<FailureClass> want;
    std::string want_message;
  };
  const std::vector<Case> cases = {
      {"chat completion chunk is content", chat, "", std::nullopt, ""},
      {"anthropic delta after the preamble", std::string(kStart), std::string(kDelta), std::nullopt,
       ""},
      {"responses content after the preamble", created, text_delta, std::nullopt, ""},
      {"responses failure after the preamble", created, failed, FailureClass::kRateLimited,
       "Rate limit reached"},
      {"comment-only event decides nothing", ": keep-alive\n: still\n\n", std::string(kOverloaded),
       FailureClass::kOverloaded, "Overloaded"},
      {"crlf separated events", crlf_error, "", FailureClass::kUnknown, "boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pipe = std::make_shared<Pipe>();
    pipe->Write(c.first);
    std::thread late([&] {
      if (c.second.empty()) return;
      std::this_thread::sleep_for(30ms);
      pipe->Write(c.second);
    });
    // The limit of 1 second leaves ample time for the second part, written after about 30 ms. Were
    // the first part to decide too early, the cases whose failure comes in the second part would
    // find none.
    PeekResult p = PeekStream(pipe, kPeekSizeLimit, 1s);
    // Joined before the first assertion, because ASSERT returns from the test and destroying a
    // joinable std::thread terminates the process. It also ensures the second part is in the pipe
    // before End.
    late.join();
    ASSERT_EQ(p.failure.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(p.failure->failure_class, *c.want);
      EXPECT_EQ(p.failure->message, c.want_message);
    }
    pipe->End();
    Drained rest = drain(*p.rest);
    EXPECT_EQ(p.peeked + rest.bytes, c.first + c.second);
    p.stop();
    EXPECT_TRUE(readerQuit(pipe));
  }
}

TEST(PeekStreamTest, SizeLimitEndsALongPreamble) {
  std::string body;
  const std::string ping = "event: ping\ndata: {\"type\": \"ping\"}\n\n";
  while (body.size() < 300000) body += ping;
  auto pipe = std::make_shared<Pipe>();
  pipe->Write(body);
  pipe->End();
  // Each ping is 36 bytes, so the body is 8334 pings, 300024 bytes. Eight full reads of 32768
  // bytes reach the 262144-byte limit exactly, and the remaining 37880 bytes come from the
  // continuation. The cut may fall inside an event, which does not matter since the bytes are only
  // joined again.
  PeekResult p = PeekStream(pipe, kPeekSizeLimit, 5s);
  EXPECT_FALSE(p.failure);
  EXPECT_GE(p.peeked.size(), static_cast<size_t>(kPeekSizeLimit));
  EXPECT_LT(p.peeked.size(), static_cast<size_t>(kPeekSizeLimit) + kPeekChunkBytes);
  Drained rest = drain(*p.rest);
  EXPECT_EQ(p.peeked + rest.bytes, body);
  EXPECT_FALSE(rest.err);
  p.stop();
}

TEST(PeekStreamTest, EventInTheChunkCrossingTheLimitStillDecides) {
  auto pipe = std::make_shared<Pipe>();
  pipe->Write(std::string(kStart) + std::string(kOverloaded));
  // The first read brings far more than 16 bytes, but the scan runs before the size test, so the
  // error in that read is still found.
  PeekResult p = PeekStream(pipe, 16, 5s);
  ASSERT_TRUE(p.failure);
  EXPECT_EQ(p.failure->failure_class, FailureClass::kOverloaded);
  pipe->Close();
  p.stop();
}

TEST(PeekStreamTest, StreamEndsOrFailsDuringThePeek) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<Error> err;
  };
  const std::vector<Case> cases = {
      {"empty stream", "", std::nullopt},
      {"partial preamble", "event: ping\ndata: {\"type\":\"pi", std::nullopt},
      {"read failure", std::string(kStart), Error(Code::kUnavailable, "unexpected EOF")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pipe = std::make_shared<Pipe>();
    pipe->Write(c.bytes);
    pipe->End(c.err);
    // A cut-off ping is still preamble by its event name in the final scan, and an empty stream
    // gives that scan nothing to read. A read failure is no Failure of the peek: it comes out of
    // the continuation instead.
    PeekResult p = PeekStream(pipe, kPeekSizeLimit, 5s);
    EXPECT_FALSE(p.failure);
    EXPECT_EQ(p.peeked, c.bytes);
    // The continuation reports the stream's own ending at once, and keeps reporting it.
    for (int i = 0; i < 2; ++i) {
      char b[16];
      // The continuation keeps the ending in its own fields and copies the error for each answer,
      // so the second read matches the first.
      auto n = p.rest->Read(b, sizeof b);
      if (c.err) {
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error().message, c.err->message);
      } else {
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, 0u);
      }
    }
    p.stop();
    EXPECT_TRUE(readerQuit(pipe));
  }
}

TEST(PeekStreamTest, StopWakesAReaderWaitingForRoom) {
  auto pipe = std::make_shared<Pipe>();
  // Content decides at once; the reader then fills the queue and waits for room.
  pipe->Write(std::string(kDelta) + std::string((kPeekQueueChunks + 4) * kPeekChunkBytes, 'x'));
  // The body takes 21 reads: 20 full chunks of filler plus the delta's bytes. The peek takes one
  // chunk, the queue holds 16 and the thread has one more in hand, so it ends up waiting for room
  // and not inside a Read on the open pipe.
  PeekResult p = PeekStream(pipe, kPeekSizeLimit, 5s);
  EXPECT_FALSE(p.failure);
  std::this_thread::sleep_for(50ms);
  EXPECT_GT(pipe.use_count(), 1) << "the reader waits for room";
  p.stop();  // the body stays open: only the wake-up can end the reader
  // Stop drops the last reference to the read-ahead, whose destructor sets the done flag and wakes
  // the thread.
  EXPECT_TRUE(readerQuit(pipe));
}

TEST(PeekStreamTest, DroppingTheContinuationEndsTheReader) {
  auto pipe = std::make_shared<Pipe>();
  pipe->Write(std::string(kDelta) + std::string((kPeekQueueChunks + 4) * kPeekChunkBytes, 'x'));
  {
    // Both `rest` and `stop` share ownership of the source, so leaving this scope destroys the
    // read-ahead just as calling stop would.
    PeekResult p = PeekStream(pipe, kPeekSizeLimit, 5s);
    EXPECT_FALSE(p.failure);
  }
  EXPECT_TRUE(readerQuit(pipe));
}

// An upstream body that can wait a bounded time, as the HTTP client's bodies do; it notes the
// threads that read it.
class TimedPipe : public http::Reader, public http::TimedReader {
 public:
  void Write(std::string_view s) {
    std::lock_guard lock(mu_);
    buf_ += s;
    cv_.notify_all();
  }
  void End(std::optional<Error> err = std::nullopt) {
    std::lock_guard lock(mu_);
    ended_ = true;
    err_ = std::move(err);
    cv_.notify_all();
  }
  Result<size_t> Read(char* b, size_t n) override {
    // Going through ReadUntil keeps one copy of the locking and records the reading thread for
    // plain reads too.
    auto r = ReadUntil(b, n, std::chrono::steady_clock::time_point::max());
    if (!r) return tl::unexpected(r.error());
    return r->value_or(0);
  }
  Result<std::optional<size_t>> ReadUntil(char* b, size_t n,
                                          std::chrono::steady_clock::time_point until) override {
    std::unique_lock lock(mu_);
    readers_.push_back(std::this_thread::get_id());
    // The predicate is checked even when the deadline has passed, so bytes already there are still
    // returned. nullopt means time ran out, which callers must keep apart from 0, the end.
    if (!cv_.wait_until(lock, until, [&] { return !buf_.empty() || ended_; })) {
      return std::nullopt;
    }
    if (!buf_.empty()) {
      size_t k = std::min(n, buf_.size());
      std::copy_n(buf_.data(), k, b);
      buf_.erase(0, k);
      return std::optional<size_t>(k);
    }
    if (err_) return Fail(*err_);
    return std::optional<size_t>(0);
  }
  std::vector<std::thread::id> readers() {
    std::lock_guard lock(mu_);
    return readers_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  bool ended_ = false;
  std::optional<Error> err_;
  std::vector<std::thread::id> readers_;
};

TEST(PeekStreamTest, TimedStreamIsPeekedOnTheCallersThread) {
  std::string preamble_only;
  const std::string ping = "event: ping\ndata: {\"type\": \"ping\"}\n\n";
  while (preamble_only.size() < 300000) preamble_only += ping;
  struct Case {
    const char* name;
    std::string first;  // there before the peek
    bool end_first;     // the stream ends right after `first`
    std::string later;  // sent after the peek returned
    std::optional<Error> err;
    std::optional<FailureClass> want;
    std::string want_peeked;  // "*": all of `first`
  };
  const std::vector<Case> cases = {
      {"error event", std::string(kStart) + std::string(kOverloaded), false, "", std::nullopt,
       FailureClass::kOverloaded, "*"},
      {"content", std::string(kStart) + std::string(kDelta), false, "tail", std::nullopt,
       std::nullopt, "*"},
      {"quiet past the time limit", std::string(kStart), false, std::string(kOverloaded),
       std::nullopt, std::nullopt, "*"},
      {"read failure", std::string(kStart), true, "", Error(Code::kUnavailable, "unexpected EOF"),
       std::nullopt, "*"},
      {"size limit", preamble_only, true, "", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pipe = std::make_shared<TimedPipe>();
    pipe->Write(c.first);
    if (c.end_first) pipe->End(c.err);
    // Only the quiet case waits out its limit; the others get one no busy machine reaches, so
    // deciding before it shows they did not wait.
    const bool quiet = std::string_view(c.name) == "quiet past the time limit";
    const auto limit = quiet ? std::chrono::milliseconds(100) : std::chrono::milliseconds(60000);
    auto t0 = std::chrono::steady_clock::now();
    // In the size limit case, the peek stops at 262144 of the 300024 bytes and the stream's end is
    // met only while draining.
    PeekResult p = PeekStream(pipe, kPeekSizeLimit, limit);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(p.failure.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(p.failure->failure_class, *c.want);
    }
    if (c.want_peeked == "*") {
      EXPECT_EQ(p.peeked, c.first);
    } else {
      EXPECT_GE(p.peeked.size(), static_cast<size_t>(kPeekSizeLimit));
      EXPECT_LT(p.peeked.size(), static_cast<size_t>(kPeekSizeLimit) + kPeekChunkBytes);
    }
    if (quiet) {
      EXPECT_GE(took, limit);
    } else {
      EXPECT_LT(took, limit) << "decided without waiting for the time limit";
    }
    if (!c.end_first) {
      pipe->Write(c.later);
      pipe->End();
    }
    Drained rest = drain(*p.rest);
    EXPECT_EQ(p.peeked + rest.bytes, c.first + c.later);
    EXPECT_EQ(rest.err.has_value(), c.err.has_value());
    p.stop();
    p.stop();
    // No background thread holds this body, so the count is right as soon as stop returns and
    // needs no polling.
    EXPECT_EQ(pipe.use_count(), 1) << "stop lets go of the stream";
    // The list covers the drain as well as the peek, so the continuation's reads are also shown to
    // stay on the caller's thread.
    for (std::thread::id id : pipe->readers()) EXPECT_EQ(id, std::this_thread::get_id());
  }
}

// A timed body read from a socket, as the HTTP client's own bodies are.
class PollablePipe : public TimedPipe, public http::PollableReader {
 public:
  // Only compared with what the continuation returns; nothing opens or polls it.
  static constexpr int kFd = 7;
  int PollFd() const override { return kFd; }
};

// The continuation waits as its stream does: bounded reads always (the read-ahead's for a plain
// stream), and the stream's socket to poll only while reads still need the stream.
TEST(PeekStreamTest, ContinuationWaitsAsItsStreamDoes) {
  // The clock's epoch, a deadline already behind, so a read with it reports what is at hand
  // instead of waiting.
  const auto past = std::chrono::steady_clock::time_point{};
  struct Case {
    const char* name;
    std::shared_ptr<http::Reader> stream;
    bool pollable;
    bool fail_in_peek;  // the stream fails before the peek decides
  };
  auto plain = std::make_shared<Pipe>();
  const Case cases[] = {
      {"plain stream", plain, false, false},
      {"socket stream", std::make_shared<PollablePipe>(), true, false},
      {"socket stream failed in the peek", std::make_shared<PollablePipe>(), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto write = [&](std::string_view s) {
      // Pipe and TimedPipe are unrelated classes, so exactly one of the two casts succeeds for
      // each stream; a PollablePipe is reached as a TimedPipe.
      if (auto* p = dynamic_cast<Pipe*>(c.stream.get())) p->Write(s);
      if (auto* p = dynamic_cast<TimedPipe*>(c.stream.get())) p->Write(s);
    };
    write(kStart);
    if (c.fail_in_peek) {
      static_cast<TimedPipe&>(*c.stream).End(Error(Code::kUnavailable, "unexpected EOF"));
    } else {
      write(kDelta);
    }
    PeekResult p = PeekStream(c.stream, kPeekSizeLimit, 60s);
    auto* timed = dynamic_cast<http::TimedReader*>(p.rest.get());
    auto* pollable = dynamic_cast<http::PollableReader*>(p.rest.get());
    ASSERT_NE(timed, nullptr);
    ASSERT_EQ(pollable != nullptr, c.pollable);
    char buf[64];
    if (c.fail_in_peek) {
      // With the error stored, reads no longer touch the stream, so an event loop waiting on its
      // socket could wait for nothing. -1 tells it to read right away.
      EXPECT_EQ(pollable->PollFd(), -1) << "the failure is at hand";
      auto n = timed->ReadUntil(buf, sizeof buf, past);
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().message, "unexpected EOF");
      p.stop();
      continue;
    }
    if (pollable) {
      EXPECT_EQ(pollable->PollFd(), PollablePipe::kFd);
    }
    auto n = timed->ReadUntil(buf, sizeof buf, past);
    ASSERT_TRUE(n);
    // The read succeeded but holds no count: time ran out. A count of 0 here would wrongly mean
    // the end.
    EXPECT_FALSE(*n) << "nothing after the peek yet";
    write("tail");
    std::string got;
    // A read may return fewer bytes than were written, so this gathers until all four have come.
    // For the plain stream they first pass through the read-ahead thread, hence the generous
    // deadline.
    while (got.size() < 4) {
      n = timed->ReadUntil(buf, sizeof buf, std::chrono::steady_clock::now() + 60s);
      ASSERT_TRUE(n && *n);
      got.append(buf, **n);
    }
    EXPECT_EQ(got, "tail");
    if (c.stream == plain) plain->Close();  // lets the read-ahead thread go
    p.stop();
    if (pollable) {
      EXPECT_EQ(pollable->PollFd(), -1) << "after stop reads end at once";
    }
    // The body was never ended, so this 0 comes from the continuation having lost its stream, not
    // from the stream itself.
    n = timed->ReadUntil(buf, sizeof buf, past);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, std::optional<size_t>(0));
  }
}

TEST(PeekInternalsTest, EventEnd) {
  struct Case {
    const char* name;
    std::string_view b;
    ptrdiff_t pos;
    size_t len;
  };
  // Positions count from the start of the text to the first byte of the separator: after the seven
  // bytes of "data: x" it is 7 in both forms. With both forms present the earlier one wins,
  // whichever it is.
  const std::vector<Case> cases = {
      {"none", "data: x\n", -1, 0},         {"lf", "data: x\n\n", 7, 2},
      {"crlf", "data: x\r\n\r\n", 7, 4},    {"crlf first", "a\r\n\r\nb\n\n", 1, 4},
      {"lf first", "a\n\nb\r\n\r\n", 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    internal::EventEnd e = internal::FindEventEnd(c.b);
    EXPECT_EQ(e.pos, c.pos);
    EXPECT_EQ(e.len, c.len);
  }
}

TEST(PeekInternalsTest, ParseEventAndType) {
  // The second name replaces the first and is trimmed on both sides. Data loses at most one
  // leading space, so "data: a" and "data:b" join as "a" and "b" with a line feed between. The
  // last line has no line end and still has to be processed.
  internal::Event e =
      internal::ParseEvent("event: first\r\n: comment\nevent:  error \ndata: a\ndata:b\nid: 7");
  EXPECT_EQ(e.name, "error");
  EXPECT_EQ(e.data, "a\nb");
  EXPECT_EQ(internal::ParseEvent(": only a comment").name, "");

  struct Case {
    std::string_view data, want;
  };
  // The lookup takes the first "type" key at whatever depth, so a nested one before the outer one
  // wins. A number, an unclosed string or a missing key gives an empty type.
  const std::vector<Case> cases = {
      {R"({"type" : "ping"})", "ping"},
      {R"({"a":{"type":"nested"},"type":"outer"})", "nested"},
      {R"({"type":5})", ""},
      {R"({"type":"unterminated)", ""},
      {R"({"kind":"x"})", ""},
      {"[DONE]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(internal::EventType(c.data), c.want);
  }
}

TEST(PeekInternalsTest, ScanReadsEachEventOnce) {
  std::string buf = std::string(kStart) + "event: content_block_delta\ndata: {";
  size_t pos = 0;
  internal::ScanResult r = internal::ScanEvents(buf, &pos, false);
  EXPECT_FALSE(r.decided);
  // The position stops at the start of the incomplete event, so its bytes are scanned again once
  // more have arrived, while the two finished events are not.
  EXPECT_EQ(pos, kStart.size());
  buf += "}\n\n";
  // The position is an offset and not a pointer, so it stays valid although appending may have
  // moved the buffer's storage.
  r = internal::ScanEvents(buf, &pos, false);
  EXPECT_TRUE(r.decided);
  EXPECT_FALSE(r.failure);
  EXPECT_EQ(pos, buf.size());
}

}  // namespace
}  // namespace zuvo::resilience
