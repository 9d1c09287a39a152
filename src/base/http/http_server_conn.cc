// One connection: reading requests, running the handler, keep-alive, the body stream.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

// GCC 12 with sanitizers misreads Beast's optional content length as maybe uninitialised
// (clang has no such warning, and would warn of the unknown name).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "base/http/http_server_internal.h"

namespace zuvo::http::internal {
namespace beast_http = boost::beast::http;

namespace {

// Slack Go's server allows beyond max_header_bytes before answering 431.
constexpr size_t kHeaderSlack = 4096;
// Header limit when the option is 0 (Go's DefaultMaxHeaderBytes).
constexpr size_t kDefaultMaxHeaderBytes = 1 << 20;
// Bytes asked of the socket per read.
constexpr size_t kReadChunk = 64 * 1024;
// The first read into an empty buffer (a connection back from waiting): enough for most whole
// requests, and small enough to come from the allocator's thread cache.
constexpr size_t kFirstReadChunk = 16 * 1024;
// Below this much spare room, the unread input moves to the front (or the buffer grows)
// before the next read.
constexpr size_t kMinReadRoom = 4 * 1024;
// After an answer, how long the thread waits for the next request before the connection goes
// to the loop: a client that sends it at once (calls in a row) is served without the loop's
// hand-off, which costs two more thread switches. Short enough that an idle connection lets
// its thread go at once by any human measure.
constexpr int kNextRequestLingerMillis = 1;
// Output is sent once this much is queued, as Go's 4 KiB connection writer does.
constexpr size_t kWriteBufferSize = 4096;
// After a half-close, how long to wait for the peer before closing (avoids a reset that would
// discard the answer in the peer's stack).
constexpr auto kRSTAvoidanceDelay = std::chrono::milliseconds(500);
// OPTIONS * reads at most this much of a body, as Go's globalOptionsHandler.
constexpr int64_t kOptionsBodyLimit = 4 << 10;
constexpr char kBodyReadInterrupted[] = "http: body read interrupted";

std::string errnoText(int err) {
  char buf[256];
  std::string s = strerror_r(err, buf, sizeof(buf));
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool validFieldValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Whether the request line at the start of `in` names a well-formed version other than 1.x
// ("HTTP/2.0"), which Go answers 505 rather than 400.
bool otherMajorVersion(std::string_view in) {
  size_t eol = in.find("\r\n");
  if (eol == std::string_view::npos || eol < 8) return false;
  std::string_view v = in.substr(eol - 8, 8);
  bool well_formed = v.substr(0, 5) == "HTTP/" && std::isdigit(static_cast<unsigned char>(v[5])) &&
                     v[6] == '.' && std::isdigit(static_cast<unsigned char>(v[7]));
  return well_formed && v[5] != '1';
}

// The parser's header limit: the option with Go's slack.
size_t headerLimit(const ServerOptions& o) {
  return (o.max_header_bytes > 0 ? o.max_header_bytes : kDefaultMaxHeaderBytes) + kHeaderSlack;
}

using BeastParser = beast_http::request_parser<beast_http::buffer_body>;

// Feeds `in` to the parser. Beast's fields throw std::length_error past 64 KiB per name or
// value, and its allocations may throw: both become parse errors here, so no library exception
// leaves a connection. An over-long field reads as the header limit (431 in a header).
size_t put(BeastParser& p, std::string_view in, boost::system::error_code& ec) {
  try {
    return p.put(boost::asio::buffer(in.data(), in.size()), ec);
  } catch (const std::length_error&) {
    ec = beast_http::error::header_limit;
  } catch (...) {
    ec = beast_http::error::bad_value;
  }
  return 0;
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t toNanos(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// While it lives, the connection counts as waiting on its peer since `from`: its slot may be
// given to a new client if this lasts while every slot is taken. A mark inside another (a read
// within a header's) leaves the outer one's time.
class WaitingMark {
 public:
  explicit WaitingMark(std::atomic<int64_t>& since, int64_t from = nowNanos()) : since_(since) {
    int64_t none = 0;
    owner_ = since_.compare_exchange_strong(none, from, std::memory_order_relaxed);
  }
  ~WaitingMark() {
    if (owner_) since_.store(0, std::memory_order_relaxed);
  }
  WaitingMark(const WaitingMark&) = delete;
  WaitingMark& operator=(const WaitingMark&) = delete;

 private:
  std::atomic<int64_t>& since_;
  bool owner_ = false;
};

}  // namespace

zuvo::Error WriteFailure(std::string_view local, std::string_view remote, int err) {
  if (err == 0) {
    return zuvo::Error(Code::kTimeout, fmt::format("write tcp {}->{}: i/o timeout", local, remote));
  }
  return zuvo::Error(Code::kUnavailable,
                     fmt::format("write tcp {}->{}: write: {}", local, remote, errnoText(err)));
}

void InputBuffer::shrink() {
  const size_t unread = end_ - begin_;
  if (unread == 0) {
    data_.reset();
    cap_ = begin_ = end_ = 0;
    return;
  }
  // A header that keeps coming keeps its room: it is copied only once the room is most of it.
  if (cap_ <= 2 * unread) return;
  auto kept = std::make_unique_for_overwrite<char[]>(unread);
  std::memcpy(kept.get(), data_.get() + begin_, unread);
  data_ = std::move(kept);
  cap_ = end_ = unread;
  begin_ = 0;
}

char* InputBuffer::prepare(size_t n) {
  if (cap_ - end_ >= n) return data_.get() + end_;
  size_t unread = end_ - begin_;
  if (begin_ > 0 && cap_ - unread >= n) {
    std::memmove(data_.get(), data_.get() + begin_, unread);
  } else {
    size_t cap = std::max(cap_ * 2, unread + n);
    auto grown = std::make_unique_for_overwrite<char[]>(cap);
    if (unread > 0) std::memcpy(grown.get(), data_.get() + begin_, unread);
    data_ = std::move(grown);
    cap_ = cap;
  }
  begin_ = 0;
  end_ = unread;
  return data_.get() + end_;
}

// The request body as the handler reads it, or a helper it hands the body to.
class ConnBody final : public Reader, public InterruptibleReader {
 public:
  explicit ConnBody(Conn& conn) : conn_(conn) {}
  Result<size_t> Read(char* buf, size_t n) override { return conn_.readBody(buf, n); }
  void Interrupt() override { conn_.interruptForeignReads(); }

 private:
  Conn& conn_;
};

struct Conn::Parser {
  BeastParser p;
};

Conn::Conn(int fd, std::string remote_addr, std::string local_addr, const Handler& handler,
           const ServerOptions& options, HangupWatcher& watcher, ConnLoop& loop, RelayLoops& relays,
           std::function<void()> on_end)
    : fd_(fd),
      remote_addr_(std::move(remote_addr)),
      local_addr_(std::move(local_addr)),
      handler_(handler),
      options_(options),
      watcher_(watcher),
      loop_(loop),
      relays_(relays),
      on_end_(std::move(on_end)),
      accepted_(std::chrono::steady_clock::now()) {}

Conn::~Conn() {
  closeSocket();
  if (foreign_wake_fd_ >= 0) ::close(foreign_wake_fd_);
}

void Conn::closeSocket() {
  MutexLock lock(fd_mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Conn::Shutdown(CancelCause cause) {
  ending_.store(true, std::memory_order_relaxed);
  CancelCauseFunc cancel;
  {
    MutexLock lock(fd_mu_);
    shut_down_ = true;
    cancel = cancel_current_;
  }
  // Cancelled before the socket goes: the writes and hang-up that follow cancel again, and the
  // first cause is the one the request keeps.
  if (cancel) cancel(cause);
  MutexLock lock(fd_mu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Conn::Drain() {
  MutexLock lock(fd_mu_);
  draining_ = true;
  if (cancel_current_ || fd_ < 0) return;
  shut_down_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

bool Conn::shutDown() {
  MutexLock lock(fd_mu_);
  return shut_down_;
}

void Conn::Resume() {
  serve_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  drive([this] {
    if (!started_) {
      started_ = true;
      watch_ = watcher_.Register(fd_);
      // A new connection waits for its peer from the accept until its first header is whole.
      waiting_since_.store(toNanos(accepted_), std::memory_order_relaxed);
    }
    return serveReady(false);
  });
}

void Conn::FinishRelay(const RelayEnd& end) {
  serve_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  drive([this, &end] { return endRelay(end) ? serveReady(true) : After::kEnd; });
}

void Conn::drive(const std::function<After()>& step) {
  // Handlers' exceptions are caught around the handler; this is the last line for anything else
  // (an allocation), which ends only this connection.
  auto guarded = [this](const std::function<After()>& fn) {
    try {
      return fn();
    } catch (const std::exception& e) {
      LogLine(fmt::format("http: panic serving {}: {}", remote_addr_, e.what()));
    } catch (...) {
      LogLine(fmt::format("http: panic serving {}: unknown exception", remote_addr_));
    }
    return After::kEnd;
  };
  After after = guarded(step);
  // A relay no loop took runs here, as the answer would have without a loop.
  while (after == After::kRelaying) {
    bool started = false;
    try {
      started = startRelay();
    } catch (...) {
      // Out of memory for the hand-off: the relay runs here instead.
    }
    if (started) return;  // the relay's now: not touched again here
    after = guarded([this] {
      const RelayEnd end = relayHere();
      return endRelay(end) ? serveReady(true) : After::kEnd;
    });
  }
  std::optional<Deadline> park;
  if (after == After::kPark) park = prepareToPark();
  if (park && loop_.Park(*this, *park)) return;  // the loop's now: not touched again here
  End();
}

void Conn::End() {
  waiting_since_.store(0, std::memory_order_relaxed);
  ending_.store(true, std::memory_order_relaxed);
  if (watch_) watcher_.Unregister(watch_);
  watch_.reset();
  closeSocket();
  // A copy: the server may free this connection as soon as it learns of the end.
  const std::function<void()> ended = on_end_;
  ended();
}

bool Conn::IdleWithNothingToRead() const {
  int pending = 0;
  return !header_started_ && in_.empty() && (ioctl(fd_, FIONREAD, &pending) != 0 || pending == 0);
}

Conn::Deadline Conn::prepareToPark() {
  // Waiting costs a connection its buffers: a thousand idle ones hold a few kilobytes each.
  if (!header_started_) parser_.reset();
  in_.shrink();
  if (out_.empty()) std::string().swap(out_);
  const auto timeout = header_started_ ? options_.read_header_timeout : options_.idle_timeout;
  if (timeout.count() <= 0) return Deadline::max();
  return header_started_ ? header_deadline_ : idle_deadline_;
}

Conn::ReadStatus Conn::readNow() {
  if (in_.room() < kMinReadRoom) in_.prepare(in_.capacity() == 0 ? kFirstReadChunk : kReadChunk);
  for (;;) {
    size_t room = in_.room();
    ssize_t n = ::recv(fd_, in_.prepare(room), room, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? ReadStatus::kAgain : ReadStatus::kError;
    }
    in_.commit(static_cast<size_t>(n));
    return n == 0 ? ReadStatus::kEOF : ReadStatus::kData;
  }
}

Conn::ReadStatus Conn::fill(const Deadline* deadline, int wake_fd) {
  WaitingMark waiting(waiting_since_);
  if (in_.room() < kMinReadRoom) in_.prepare(kReadChunk);
  for (;;) {
    if (deadline != nullptr || wake_fd >= 0) {
      int timeout_ms = -1;
      if (deadline != nullptr) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) return ReadStatus::kTimeout;
        timeout_ms = static_cast<int>(left.count());
      }
      pollfd pfds[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      int r = ::poll(pfds, wake_fd >= 0 ? 2 : 1, timeout_ms);
      if (r < 0 && errno != EINTR) return ReadStatus::kError;
      if (r <= 0) continue;
      if (wake_fd >= 0 && (pfds[1].revents & POLLIN) != 0) {
        eventfd_t ignored;
        (void)eventfd_read(wake_fd, &ignored);
        return ReadStatus::kWoken;
      }
    }
    size_t room = in_.room();
    ssize_t n = ::recv(fd_, in_.prepare(room), room, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadStatus::kError;
    }
    in_.commit(static_cast<size_t>(n));
    return n == 0 ? ReadStatus::kEOF : ReadStatus::kData;
  }
}

int Conn::waitWritable(bool* stalled) {
  // The clock restarts with every send that moved bytes: only a peer taking none runs it out.
  const Deadline deadline = std::chrono::steady_clock::now() + options_.write_idle_timeout;
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      *stalled = true;
      return 0;
    }
    pollfd pfd{fd_, POLLOUT, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r > 0) return 0;  // room, or an error the next send reports
    if (r < 0 && errno != EINTR) return errno;
  }
}

Result<void> Conn::sendAll(std::string_view first, std::string_view second) {
  const bool timed = options_.write_idle_timeout.count() > 0;
  while (!first.empty() || !second.empty()) {
    iovec iov[2] = {{const_cast<char*>(first.data()), first.size()},
                    {const_cast<char*>(second.data()), second.size()}};
    msghdr msg{};
    msg.msg_iov = first.empty() ? &iov[1] : iov;
    msg.msg_iovlen = first.empty() ? 1 : 2;
    // MSG_NOSIGNAL: a client that went away must not raise SIGPIPE. With a time-out the send
    // never blocks, so a full socket is waited on below, with the clock running.
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | (timed ? MSG_DONTWAIT : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      bool stalled = false;
      if (timed && (err == EAGAIN || err == EWOULDBLOCK)) {
        err = waitWritable(&stalled);
        if (err == 0 && !stalled) continue;
      }
      write_error_ = WriteFailure(local_addr_, remote_addr_, stalled ? 0 : err);
      // The client is gone, or takes nothing: whatever the handler waits on is no longer
      // wanted.
      if (ctx_cancel_) ctx_cancel_();
      return Fail(*write_error_);
    }
    size_t sent = static_cast<size_t>(n);
    size_t from_first = std::min(sent, first.size());
    first.remove_prefix(from_first);
    second.remove_prefix(sent - from_first);
  }
  return {};
}

Result<void> Conn::write(std::string_view data) {
  if (write_error_) return Fail(*write_error_);
  if (out_.size() + data.size() < kWriteBufferSize) {
    if (out_.capacity() < kWriteBufferSize) out_.reserve(kWriteBufferSize);
    out_.append(data);
    return {};
  }
  // Large writes go out with what is queued, without copying through the buffer.
  auto r = sendAll(out_, data);
  out_.clear();
  return r;
}

Result<void> Conn::flush() {
  if (write_error_) return Fail(*write_error_);
  if (out_.empty()) return {};
  auto r = sendAll(out_, {});
  out_.clear();
  return r;
}

void Conn::replyError(std::string_view status, std::string_view body) {
  // A request that cannot be parsed gets its status line and text, and the connection ends.
  (void)write(
      fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "Connection: close\r\n\r\n{}",
                  status, body));
  closeWriteAndWait();
}

void Conn::closeWriteAndWait() {
  (void)flush();
  ::shutdown(fd_, SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + kRSTAvoidanceDelay;
  for (;;) {
    in_.clear();
    if (fill(&deadline) != ReadStatus::kData) break;
  }
}

int Conn::foreignWakeFd() {
  MutexLock lock(foreign_mu_);
  // Without one (out of descriptors), an interrupted read ends at its idle time-out instead.
  if (foreign_wake_fd_ < 0) foreign_wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return foreign_wake_fd_;
}

void Conn::interruptForeignReads() {
  foreign_reads_stopped_.store(true);
  MutexLock lock(foreign_mu_);
  if (foreign_wake_fd_ >= 0) (void)eventfd_write(foreign_wake_fd_, 1);
}

Result<size_t> Conn::readBody(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  // A helper thread reading for the handler must be stoppable before the handler answers or
  // returns: the body, buffer and parser are the connection's again after that.
  int wake_fd = -1;
  if (std::this_thread::get_id() != serve_thread_.load(std::memory_order_relaxed)) {
    wake_fd = foreignWakeFd();  // before the check, so an interrupt from now on wakes the read
    if (foreign_reads_stopped_.load()) return Fail(Code::kCanceled, kBodyReadInterrupted);
  }
  if (body_error_) return Fail(*body_error_);
  if (body_done_) return size_t{0};
  if (response_ != nullptr && response_->TakeContinue()) {
    ZUVO_TRY(write("HTTP/1.1 100 Continue\r\n\r\n"));
    ZUVO_TRY(flush());
  }
  auto& p = parser_->p;
  for (;;) {
    if (!in_.empty()) {
      auto& body = p.get().body();
      body.data = buf;
      body.size = n;
      boost::system::error_code ec;
      size_t unread = in_.unread().size();
      size_t used = put(p, in_.unread(), ec);
      in_.consume(used);
      size_t got = n - body.size;
      body.data = nullptr;
      body.size = 0;
      if (ec == beast_http::error::need_buffer) ec = {};
      if (p.is_done()) body_done_ = true;
      // The client's framing is at fault: kMalformed, so handlers answer 400, not blame a
      // size limit or the upstream.
      // A chunk line or trailer the parser keeps waiting on must not grow the buffer forever.
      bool stuck =
          ec == beast_http::error::need_more && used == 0 && unread > headerLimit(options_);
      if (ec == beast_http::error::header_limit || stuck) {
        body_error_ = zuvo::Error(Code::kMalformed, "request trailer too large");
      } else if (ec && ec != beast_http::error::need_more) {
        body_error_ = zuvo::Error(Code::kMalformed, "malformed chunked encoding");
      }
      if (got > 0) {
        body_read_ += static_cast<int64_t>(got);
        return got;
      }
      if (body_error_) return Fail(*body_error_);
      if (body_done_) return size_t{0};
      if (!ec && used > 0) continue;
    }
    switch (fillBody(wake_fd)) {
      case ReadStatus::kData:
        continue;
      case ReadStatus::kWoken:
        if (foreign_reads_stopped_.load()) return Fail(Code::kCanceled, kBodyReadInterrupted);
        continue;  // a late wake-up meant for an earlier request
      case ReadStatus::kEOF:
        body_error_ = zuvo::Error(Code::kEOF, "unexpected EOF");
        break;
      case ReadStatus::kTimeout:
        // A stalled body; its connection is not reused.
        body_error_ = zuvo::Error(
            Code::kTimeout, fmt::format("read tcp {}->{}: i/o timeout", local_addr_, remote_addr_));
        break;
      default:
        body_error_ = zuvo::Error(
            Code::kUnavailable,
            fmt::format("read tcp {}->{}: read: {}", local_addr_, remote_addr_, errnoText(errno)));
        break;
    }
    return Fail(*body_error_);
  }
}

Conn::ReadStatus Conn::fillBody(int wake_fd) {
  const bool rated =
      options_.min_body_bytes_per_second > 0 && options_.body_rate_window.count() > 0;
  const int64_t window_floor =
      options_.min_body_bytes_per_second * options_.body_rate_window.count() / 1000;
  const auto start = std::chrono::steady_clock::now();
  std::optional<Deadline> idle;
  if (options_.body_read_idle_timeout.count() > 0) idle = start + options_.body_read_idle_timeout;
  for (;;) {
    const auto wait_start = std::chrono::steady_clock::now();
    std::optional<Deadline> deadline = idle;
    if (rated) {
      Deadline window_end = wait_start + (options_.body_rate_window - body_window_waited_);
      if (!deadline || window_end < *deadline) deadline = window_end;
    }
    const size_t before = in_.unread().size();
    ReadStatus st = fill(deadline ? &*deadline : nullptr, wake_fd);
    if (!rated) return st;
    const auto now = std::chrono::steady_clock::now();
    body_window_waited_ += now - wait_start;
    if (st == ReadStatus::kData) body_window_bytes_ += in_.unread().size() - before;
    if (body_window_waited_ < options_.body_rate_window) return st;
    // A stretch of waiting ended: too few bytes in it is a body too slow to wait for.
    if (body_window_bytes_ < window_floor) return ReadStatus::kTimeout;
    body_window_waited_ = {};
    body_window_bytes_ = 0;
    const bool idle_over = idle && now >= *idle;
    if (st != ReadStatus::kTimeout || idle_over) return st;
  }
}

Conn::After Conn::serveReady(bool after_request) {
  for (bool answered = after_request;; answered = true) {
    if (answered) {
      // The keep-alive wait begins; a header that comes in it ages from here.
      first_ = false;
      const auto now = std::chrono::steady_clock::now();
      waiting_since_.store(toNanos(now), std::memory_order_relaxed);
      idle_deadline_ = now + options_.idle_timeout;
      // Nothing pipelined: the loop waits for the next request (its bytes may be here already).
      if (in_.empty() && !nextComesSoon()) return After::kPark;
    }
    if (shutDown()) return After::kEnd;
    switch (readHeader()) {
      case HeaderStatus::kWait:
        return After::kPark;
      case HeaderStatus::kEnd:
        return After::kEnd;
      case HeaderStatus::kDone:
        break;
    }
    waiting_since_.store(0, std::memory_order_relaxed);
    switch (serveRequest()) {
      case Served::kEnd:
        return After::kEnd;
      case Served::kRelaying:
        return After::kRelaying;
      case Served::kNext:
        break;
    }
  }
}

bool Conn::nextComesSoon() {
  pollfd pfd{fd_, POLLIN, 0};
  return ::poll(&pfd, 1, kNextRequestLingerMillis) > 0;
}

Conn::Served Conn::serveRequest() {
  auto run = std::make_unique<Running>();
  int version = 0;
  if (!buildRequest(run->req, &version)) return Served::kEnd;
  bool expect_continue = false;
  if (!meetExpectation(run->req, version, &expect_continue)) return Served::kEnd;
  return runRequest(std::move(run), version, expect_continue);
}

void Conn::startHeader() {
  header_started_ = true;
  // A new connection's whole first header is timed from the accept; a later one from its first
  // byte.
  header_deadline_ =
      (first_ ? accepted_ : std::chrono::steady_clock::now()) + options_.read_header_timeout;
  header_bytes_ = 0;
  header_got_some_ = false;
  parser_ = std::make_unique<Parser>();
  parser_->p.body_limit(boost::none);  // handlers apply their own limits
  body_done_ = false;
  body_read_ = 0;
  body_error_.reset();
  body_window_waited_ = {};
  body_window_bytes_ = 0;
  foreign_reads_stopped_.store(false);
}

Conn::HeaderStatus Conn::readHeader() {
  if (!header_started_) {
    if (in_.empty() && !first_) {
      ReadStatus st = readNow();
      if (st == ReadStatus::kAgain) return HeaderStatus::kWait;  // woken early: wait on
      if (st != ReadStatus::kData) return HeaderStatus::kEnd;
    }
    startHeader();
  }
  auto& p = parser_->p;
  const size_t limit = headerLimit(options_);
  // A zero time-out means none.
  const bool header_timed = options_.read_header_timeout.count() > 0;
  for (;;) {
    if (!in_.empty()) {
      header_got_some_ = true;
      boost::system::error_code ec;
      std::string_view unread = in_.unread();
      // Beast applies its limit to the bytes of one call alone (and past the request line), and
      // the fields it took are gone from the buffer: it is handed only what is left of the whole
      // block's limit.
      const size_t room = header_bytes_ < limit ? limit - header_bytes_ : 0;
      p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(room, UINT32_MAX)));
      size_t used = room == 0 ? 0 : put(p, unread.substr(0, room), ec);
      in_.consume(used);
      header_bytes_ += used;
      // Handed all the room the limit leaves, the parser still wants more: over the limit.
      if ((room == 0 || ec == beast_http::error::need_more) && used == 0 && unread.size() >= room) {
        ec = beast_http::error::header_limit;
      }
      if (!ec && p.is_header_done()) {
        header_started_ = false;
        return HeaderStatus::kDone;
      }
      if (ec == beast_http::error::header_limit) {
        replyError("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
        return HeaderStatus::kEnd;
      }
      if (ec == beast_http::error::bad_version && otherMajorVersion(unread)) {
        replyError("505 HTTP Version Not Supported: unsupported protocol version",
                   "505 HTTP Version Not Supported: unsupported protocol version");
        return HeaderStatus::kEnd;
      }
      if (ec && ec != beast_http::error::need_more) {
        replyError("400 Bad Request", "400 Bad Request");
        return HeaderStatus::kEnd;
      }
      // Progress, with the rest of the buffer still to parse (its room may have held only the
      // request line).
      if (used > 0) continue;
    }
    // A time-out: nothing to answer.
    if (header_timed && std::chrono::steady_clock::now() >= header_deadline_) {
      return HeaderStatus::kEnd;
    }
    ReadStatus st = readNow();
    if (st == ReadStatus::kData) continue;
    if (st == ReadStatus::kAgain) return HeaderStatus::kWait;
    // A silent close: nothing to answer. A header cut short is malformed.
    if (st == ReadStatus::kEOF && header_got_some_)
      replyError("400 Bad Request", "400 Bad Request");
    return HeaderStatus::kEnd;
  }
}

bool Conn::buildRequest(Request& req, int* version_out) {
  auto& p = parser_->p;
  auto& msg = p.get();
  int version = static_cast<int>(msg.version());
  *version_out = version;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.proto = fmt::format("HTTP/{}.{}", version / 10, version % 10);
  req.remote_addr = remote_addr_;
  bool authority_form = req.method == "CONNECT" && !req.target.starts_with('/');
  auto target = ParseRequestTarget(req.target, authority_form);
  if (!target) {
    replyError("400 Bad Request", "400 Bad Request");
    return false;
  }
  req.path = std::move(target->path);
  req.raw_path = std::move(target->raw_path);
  req.raw_query = std::move(target->raw_query);
  for (const auto& f : msg) req.header.Add(f.name_string(), f.value());

  if (version < 11 && req.header.Has("Transfer-Encoding")) {
    // HTTP/1.0 has no transfer codings: such a message's framing is faulty, whatever a peer in
    // front of us made of it.
    constexpr char kText[] = "400 Bad Request: transfer encoding in an HTTP/1.0 request";
    replyError(kText, kText);
    return false;
  }
  if (const auto& te = req.header.Values("Transfer-Encoding"); !te.empty()) {
    if (te.size() != 1 || !EqualFold(te[0], "chunked") || !p.chunked()) {
      // Only plain chunked is understood; the value is not echoed back.
      replyError("501 Not Implemented", "Unsupported transfer encoding");
      return false;
    }
    req.header.Del("Transfer-Encoding");
  }
  auto badRequest = [&](std::string_view why) {
    std::string text = fmt::format("400 Bad Request: {}", why);
    replyError(text, text);
    return false;
  };
  const auto& hosts = req.header.Values("Host");
  if (version >= 11 && hosts.empty() && req.method != "CONNECT") {
    return badRequest("missing required Host header");
  }
  if (hosts.size() > 1) return badRequest("too many Host headers");
  if (hosts.size() == 1 && !ValidHostHeader(hosts[0])) return badRequest("malformed Host header");
  for (const auto& [name, values] : req.header.entries()) {
    for (const auto& v : values) {
      if (!validFieldValue(v)) return badRequest("invalid header value");
    }
  }
  req.host = target->host.empty() ? req.header.Get("Host") : target->host;
  req.header.Del("Host");
  if (const auto& pragma = req.header.Values("Pragma");
      !pragma.empty() && pragma[0] == "no-cache" && !req.header.Has("Cache-Control")) {
    req.header.Set("Cache-Control", "no-cache");
  }
  if (p.chunked()) {
    req.content_length = -1;
  } else if (auto cl = p.content_length()) {
    req.content_length = static_cast<int64_t>(*cl);
  } else {
    req.content_length = 0;
  }
  if (p.is_done()) body_done_ = true;
  return true;
}

bool Conn::meetExpectation(const Request& req, int version, bool* expect_continue) {
  if (std::string expect = req.header.Get("Expect"); HasToken(expect, "100-continue")) {
    *expect_continue = version >= 11 && req.content_length != 0;
  } else if (!expect.empty()) {
    ConnResponse w(*this, req, version, false);
    w.header().Set("Connection", "close");
    w.WriteHeader(417);
    w.Finish();
    closeWriteAndWait();
    return false;
  }
  return true;
}

Conn::Served Conn::runRequest(std::unique_ptr<Running> run, int version, bool expect_continue) {
  Request& req = run->req;
  auto [ctx, cancel_with] = Context::WithCancelCause(Context::Background());
  {
    MutexLock lock(fd_mu_);
    // Once the server stops, no request starts.
    if (shut_down_ || draining_) return Served::kEnd;
    cancel_current_ = cancel_with;
  }
  run->cancel = [cancel_with = cancel_with] { cancel_with(CancelCause::kCaller); };
  req.ctx = ctx;
  ctx_cancel_ = run->cancel;
  req.SetBody(std::make_unique<ConnBody>(*this));
  run->w = std::make_unique<ConnResponse>(*this, req, version, expect_continue);
  response_ = run->w.get();
  if (watch_) watch_->Arm(run->cancel);
  const bool panicked = !callHandler(*run->w, req);
  if (detached_) {
    // The answer goes on without this thread; the request, its context and the watch stay
    // until the relay ends.
    run->answer = std::move(detached_);
    relaying_ = std::move(run);
    return Served::kRelaying;
  }
  return endRequest(*run, panicked, false) ? Served::kNext : Served::kEnd;
}

bool Conn::endRequest(Running& run, bool panicked, bool cut) {
  if (watch_) watch_->Disarm();
  run.cancel();

  bool reuse = false;
  bool linger = false;
  if (shutDown()) {
    // Cut by Close (or the slot given to another client): the handler may have returned only
    // because its context was cancelled, so finishing its answer would pass a cut-short reply
    // off as a whole one.
  } else if (panicked) {
    // What already reached the connection's buffer goes out; the rest of the answer is lost.
    (void)flush();
  } else {
    if (cut) run.w->Abort();
    run.w->Finish();
    reuse = run.w->ShouldReuseConnection();
    linger = run.w->ShouldLinger();
  }
  response_ = nullptr;
  ctx_cancel_ = nullptr;
  {
    MutexLock lock(fd_mu_);
    cancel_current_ = nullptr;
    if (shut_down_ || draining_) return false;
  }
  if (!reuse && linger) closeWriteAndWait();
  return reuse;
}

bool Conn::endRelay(const RelayEnd& end) {
  std::unique_ptr<Running> run = std::move(relaying_);
  if (end.kind == RelayEnd::Kind::kWriteFailed) {
    // As a failed write on this thread: later writes fail, and what the request waits on is no
    // longer wanted.
    if (!write_error_)
      write_error_ = end.error.value_or(WriteFailure(local_addr_, remote_addr_, 0));
    if (ctx_cancel_) ctx_cancel_();
  }
  // The answer's own end (its record) comes before the end of the body goes out.
  run->answer->Finish(end);
  run->answer.reset();
  return endRequest(*run, false, end.kind != RelayEnd::Kind::kDone);
}

bool Conn::startRelay() {
  RelayJob job;
  job.client_fd = fd_;
  job.answer = relaying_->answer.get();
  job.write_idle_timeout = options_.write_idle_timeout;
  job.local_addr = local_addr_;
  job.remote_addr = remote_addr_;
  job.finish = [this](const RelayEnd& end) { FinishRelay(end); };
  job.head = std::move(out_);  // last: what may throw above leaves the header here
  out_.clear();
  if (relays_.Start(job)) return true;
  out_ = std::move(job.head);
  return false;
}

RelayEnd Conn::relayHere() {
  constexpr size_t kChunk = 32 * 1024;
  auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  DetachedAnswer& answer = *relaying_->answer;
  ConnResponse& w = *relaying_->w;
  RelayEnd end;
  for (;;) {
    auto n = answer.Read(buf.get(), kChunk);
    if (!n) {
      end.kind = RelayEnd::Kind::kReadFailed;
      end.error = n.error();
      return end;
    }
    if (!*n) {
      // Nothing yet: wait for the source (a hang-up's cancel shuts it down, which wakes this).
      pollfd pfd{answer.PollFd(), POLLIN, 0};
      (void)::poll(&pfd, pfd.fd >= 0 ? 1 : 0, pfd.fd >= 0 ? -1 : 1);
      continue;
    }
    if (**n == 0) return end;
    const std::string_view chunk(buf.get(), **n);
    auto wr = w.Write(chunk);
    if (wr) wr = w.Flush();
    if (!wr) {
      end.kind = RelayEnd::Kind::kWriteFailed;
      end.error = wr.error();
      return end;
    }
    end.relayed += static_cast<int64_t>(chunk.size());
    answer.Relayed(chunk);
  }
}

bool Conn::callHandler(ConnResponse& w, Request& req) {
  try {
    if (req.method == "OPTIONS" && req.target == "*") {
      // The server-wide OPTIONS gets an empty 200 whatever the handler, and at most
      // kOptionsBodyLimit of its body is read.
      w.header().Set("Content-Length", "0");
      if (req.content_length != 0) (void)req.ReadBody(kOptionsBodyLimit);
    } else {
      handler_(w, req);
    }
    return true;
  } catch (const std::exception& e) {
    LogLine(fmt::format("http: panic serving {}: {}", remote_addr_, e.what()));
  } catch (...) {
    LogLine(fmt::format("http: panic serving {}: unknown exception", remote_addr_));
  }
  return false;
}

}  // namespace zuvo::http::internal
