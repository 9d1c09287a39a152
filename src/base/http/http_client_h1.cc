// The own HTTP/1.1 exchange: request out in one write, response parsed by Beast's parser over
// the connection's buffer, body handed out as the socket has it.
#include "base/http/http_client_h1.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/http/http_client_gunzip.h"
#include "base/text.h"

namespace zuvo::http::internal {

namespace {

// A connection idle longer than this is looked at before it is written to: a server that
// closed it (or said something) while it sat idle loses it the call's retry.
constexpr std::chrono::milliseconds kCheckIdleAfter{1000};
// Over TLS a request up to this size goes out in one record and one write: its header and body
// are joined first (a plain request gets the same from one sendmsg).
constexpr size_t kJoinedTlsWrite = 64 << 10;

// Go's syscall.Errno texts are glibc's with a lower-case first letter.
std::string errnoText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof(buf));
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string addrText(const sockaddr_storage& sa) {
  char ip[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (sa.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(sa);
    inet_ntop(AF_INET6, &a.sin6_addr, ip, sizeof(ip));
    port = ntohs(a.sin6_port);
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in&>(sa);
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
    port = ntohs(a.sin_port);
  }
  return joinHostPort(ip, std::to_string(port));
}

bool isStaleErrno(int err) { return err == ECONNRESET || err == EPIPE; }

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

// One exchange, shared by Do, its body and whoever aborts it. Fields below drive_mu belong to
// the driver: Do, then one Read at a time, or Close.
class H1Exchange : public std::enable_shared_from_this<H1Exchange> {
 public:
  H1Exchange(std::shared_ptr<H1Pool> pool, const ClientOptions& options, const H1Request& req);
  ~H1Exchange();
  H1Exchange(const H1Exchange&) = delete;
  H1Exchange& operator=(const H1Exchange&) = delete;

  // Asks the driver to end the exchange with `err` (the first request wins) and shuts the
  // socket down, which wakes it. Any thread; never blocks on the driver.
  void RequestAbort(Error err) noexcept;

  // Do's part: up to the final response header. Driver only.
  Result<ClientResponse> Run(const H1Request& req, bool* gunzip);
  // The next body bytes; nullopt once `limit` passed with none. Driver only.
  Result<std::optional<size_t>> ReadBody(char* out, size_t n,
                                         std::optional<H1Clock::time_point> limit);
  // Whether every byte of the body was handed out. Driver only.
  bool EndedClean();
  // The socket to wait on before the next body read: the connection's once a read came back
  // for want of its bytes; -1 before (what is buffered may serve the read) and once finished.
  // Driver only.
  int Fd() const { return conn_ && waiting_ ? conn_->fd() : -1; }
  // Any thread: aborts, then ends the exchange once the driver let go.
  void Close();
  // The https:// origin turned out to be curl's before the request went out (see H1Tls).
  bool ToCurl() const { return to_curl_; }

  Mutex drive_mu;

 private:
  Result<void> start();
  Result<void> connect(const H1Request& req);
  Result<void> dialOne(const addrinfo& ai, std::string* failure);
  // The TLS handshake on the connection being made. A server that picks h2, or a handshake
  // that fails (but for an abort or a time-out), hands the origin to curl.
  Result<void> handshake(const H1Request& req);
  // Sends what is left of the request. Up to the answer, it stops early, the rest unsent, when
  // the server answers (or hangs up) first. After a success that came early (`rest`), it goes
  // on to the end, as curl and Go do, while keeping what the server sends meanwhile.
  Result<void> sendRequest(std::string_view head, std::string_view body, bool rest = false);
  // Reads what the answer sent while the rest of the request goes out; false once the sending
  // is to stop (the server hung up, or the answer would outgrow kMaxEarlyAnswerBytes).
  bool keepEarlyAnswer();
  // Bytes of an answer wait in the socket (peeked, not taken).
  bool answerWaiting() const;
  Result<void> readHeader();
  Result<void> attempt(const H1Request& req, std::string_view head, std::string_view body);
  // Forgets a connection the server had closed while it sat idle, for a fresh one.
  void dropStale();
  // Waits for `events` on `fd`: the events, or 0 once `limit` passed. Fails on a posted abort
  // or a deadline of the exchange.
  Result<short> wait(int fd, short events, std::optional<H1Clock::time_point> limit);
  std::optional<Error> expired(H1Clock::time_point now) const;
  std::optional<Error> posted();
  Error readError(int err) const;
  void attach(int fd);
  // Ends the exchange: the connection goes back to the pool when `err` is empty and it may
  // serve another call, else it is closed.
  void finish(std::optional<Error> err);
  Result<std::optional<size_t>> readMore(std::optional<H1Clock::time_point> limit, size_t room);
  // Whether a read may block for a slice: no deadline falls within it.
  bool canBlock(std::optional<H1Clock::time_point> limit) const;
  bool reusable() const;

  // Fixed when made.
  const std::shared_ptr<H1Pool> pool_;
  const ContextPtr ctx_;
  const ClientOptions options_;
  const bool head_;
  const std::string origin_;          // what pooled connections are kept by (H1Origin)
  const std::shared_ptr<H1Tls> tls_;  // null for http://
  std::optional<H1Clock::time_point> overall_deadline_;
  std::optional<H1Clock::time_point> ctx_deadline_;

  // The driver's.
  std::unique_ptr<H1Conn> conn_;
  std::unique_ptr<H1Conn> dialing_;   // a connection being made, until it is conn_
  std::optional<H1Response> answer_;  // of the current attempt
  bool registered_ = false;
  bool got_header_ = false;
  bool got_bytes_ = false;      // some byte of the answer was read
  bool send_complete_ = false;  // the whole request went out
  size_t sent_ = 0;             // bytes of the request written so far
  bool stale_ = false;          // the failure is a reused connection the server had closed
  bool finished_ = false;
  bool waiting_ = false;  // the last body read came back waiting for the socket
  bool to_curl_ = false;
  std::optional<Error> error_;
  std::optional<H1Clock::time_point> header_deadline_;
  std::optional<H1Clock::time_point> upload_deadline_;
  uint64_t ctx_callback_ = 0;

  // Shared with other threads.
  Mutex mu_;
  int live_fd_ GUARDED_BY(mu_) = -1;  // the socket an abort shuts down
  std::optional<Error> abort_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;  // Close was called
};

H1Exchange::H1Exchange(std::shared_ptr<H1Pool> pool, const ClientOptions& options,
                       const H1Request& req)
    : pool_(std::move(pool)),
      ctx_(req.ctx),
      options_(options),
      head_(req.method == "HEAD"),
      origin_(H1Origin(req.host, req.port, req.tls != nullptr)),
      tls_(req.tls) {
  if (options_.timeout.count() > 0) overall_deadline_ = H1Clock::now() + options_.timeout;
  if (ctx_) ctx_deadline_ = ctx_->Deadline();
}

H1Exchange::~H1Exchange() {
  if (!finished_) finish(Error(Code::kCanceled, "http: response body closed"));
}

void H1Exchange::RequestAbort(Error err) noexcept {
  try {
    MutexLock lock(mu_);
    if (!abort_) abort_ = std::move(err);
    if (live_fd_ >= 0) ::shutdown(live_fd_, SHUT_RDWR);
  } catch (...) {
    // Only a failing allocation gets here; the driver's deadlines still end the exchange.
  }
}

std::optional<Error> H1Exchange::posted() {
  MutexLock lock(mu_);
  return abort_;
}

void H1Exchange::attach(int fd) {
  MutexLock lock(mu_);
  live_fd_ = fd;
  if (abort_ && fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

std::optional<Error> H1Exchange::expired(H1Clock::time_point now) const {
  if (ctx_deadline_ && now >= *ctx_deadline_) return ctx_->Err();
  if (!got_header_ && header_deadline_ && now >= *header_deadline_) {
    return Error(Code::kTimeout, "net/http: timeout awaiting response headers");
  }
  if (upload_deadline_ && now >= *upload_deadline_) {
    // A broken connection rather than a time-out of the call's own: the server stopped reading.
    return Error(Code::kUnavailable,
                 fmt::format("net/http: server took no byte of the request body for {}",
                             text::FormatDuration(
                                 std::chrono::nanoseconds(options_.upload_idle_timeout).count())));
  }
  if (overall_deadline_ && now >= *overall_deadline_) {
    return got_header_
               ? Error(Code::kTimeout,
                       "context deadline exceeded (Client.Timeout or context cancellation while "
                       "reading body)")
               : Error(Code::kTimeout,
                       "context deadline exceeded (Client.Timeout exceeded while awaiting "
                       "headers)");
  }
  return std::nullopt;
}

Result<short> H1Exchange::wait(int fd, short events, std::optional<H1Clock::time_point> limit) {
  for (;;) {
    if (auto err = posted()) return Fail(std::move(*err));
    auto now = H1Clock::now();
    if (auto err = expired(now)) return Fail(std::move(*err));
    if (limit && now >= *limit) return short{0};
    // A safety net, since deadlines are timed and aborts wake the poll.
    int wait_ms = static_cast<int>(kH1BlockSlice.count());
    auto until = [&](std::optional<H1Clock::time_point> at) {
      if (!at) return;
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(*at - now).count();
      wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, (us + 999) / 1000));
    };
    until(limit);
    until(ctx_deadline_);
    if (!got_header_) until(header_deadline_);
    until(upload_deadline_);
    until(overall_deadline_);
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, wait_ms);
    if (rc > 0) return p.revents;
    if (rc < 0 && errno != EINTR) {
      return Fail(Code::kUnavailable, fmt::format("poll: {}", errnoText(errno)));
    }
  }
}

Error H1Exchange::readError(int err) const {
  return Error(Code::kUnavailable, fmt::format("read tcp {}->{}: read: {}", conn_->local,
                                               conn_->remote, errnoText(err)));
}

Result<void> H1Exchange::start() {
  if (!pool_->Register(this)) return Fail(Code::kUnavailable, "http: client closed");
  registered_ = true;
  if (ctx_) {
    std::weak_ptr<H1Exchange> weak = weak_from_this();
    // Runs on the cancelling thread (the hang-up watcher): it only posts the abort.
    ctx_callback_ = ctx_->OnCancel([weak]() noexcept {
      try {
        if (auto x = weak.lock()) x->RequestAbort(x->ctx_->Err());
      } catch (...) {
      }
    });
  }
  return {};
}

// --- Connecting ---

Result<void> H1Exchange::dialOne(const addrinfo& ai, std::string* failure) {
  int fd = ::socket(ai.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return Fail(Code::kUnavailable, fmt::format("socket: {}", errnoText(errno)));
  dialing_ = std::make_unique<H1Conn>(fd, origin_);
  sockaddr_storage peer{};
  std::memcpy(&peer, ai.ai_addr, std::min<size_t>(ai.ai_addrlen, sizeof(peer)));
  dialing_->remote = addrText(peer);
  attach(fd);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  int rc = ::connect(fd, ai.ai_addr, ai.ai_addrlen);
  int err = rc == 0 ? 0 : errno;
  if (err == EINPROGRESS) {
    std::optional<H1Clock::time_point> limit;
    if (options_.connect_timeout.count() > 0) {
      limit = H1Clock::now() + options_.connect_timeout;
    }
    ZUVO_ASSIGN_OR_RETURN(short ready, wait(fd, POLLOUT, limit));
    if (ready == 0) {
      return Fail(Code::kTimeout, fmt::format("dial tcp {}: i/o timeout", dialing_->remote));
    }
    socklen_t len = sizeof(err);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  }
  if (err != 0) {
    if (auto asked = posted()) return Fail(std::move(*asked));
    *failure = fmt::format("dial tcp {}: connect: {}", dialing_->remote, errnoText(err));
    attach(-1);
    dialing_.reset();
  }
  return {};
}

Result<void> H1Exchange::connect(const H1Request& req) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  hints.ai_flags |= AI_NUMERICHOST;
  if (::getaddrinfo(req.host.c_str(), req.port.c_str(), &hints, &found) != 0) {
    hints.ai_flags &= ~AI_NUMERICHOST;
    found = nullptr;
    if (::getaddrinfo(req.host.c_str(), req.port.c_str(), &hints, &found) != 0 ||
        found == nullptr) {
      return Fail(Code::kUnavailable, fmt::format("dial tcp: lookup {}: no such host", req.host));
    }
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addrs(found, freeaddrinfo);
  std::string failure;
  for (const addrinfo* ai = addrs.get(); ai != nullptr; ai = ai->ai_next) {
    ZUVO_TRY(dialOne(*ai, &failure));
    if (dialing_) break;
  }
  if (!dialing_) {
    if (failure.empty()) failure = fmt::format("dial tcp: lookup {}: no such host", req.host);
    return Fail(Code::kUnavailable, failure);
  }
  if (tls_) ZUVO_TRY(handshake(req));
  // Blocking from here on, with a receive time-out of one slice: sends never block (they say
  // so per call), and reads block only while no deadline is near.
  int fd = dialing_->fd();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval slice{};
  slice.tv_sec = kH1BlockSlice.count() / 1000;
  slice.tv_usec = static_cast<suseconds_t>((kH1BlockSlice.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof(slice));
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (::getsockname(dialing_->fd(), reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    dialing_->local = addrText(local);
  }
  conn_ = std::move(dialing_);
  return {};
}

Result<void> H1Exchange::handshake(const H1Request& req) {
  auto to_curl = [&] {
    if (auto asked = posted()) return Fail(std::move(*asked));
    to_curl_ = true;
    tls_->GiveToCurl(origin_);
    return Fail(Code::kUnavailable, "tls: the origin is curl's");
  };
  SSL_CTX* ctx = tls_->Context();
  SSL* ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
  if (ssl == nullptr) return to_curl();
  dialing_->AttachTls(ssl);
  in6_addr ip6{};
  in_addr ip4{};
  const bool literal = ::inet_pton(AF_INET, req.host.c_str(), &ip4) == 1 ||
                       ::inet_pton(AF_INET6, req.host.c_str(), &ip6) == 1;
  // An address is checked against the certificate's IP names and sent no server name, as curl
  // does.
  const bool named = literal
                         ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), req.host.c_str()) == 1
                         : SSL_set_tlsext_host_name(ssl, req.host.c_str()) == 1 &&
                               SSL_set1_host(ssl, req.host.c_str()) == 1;
  if (!named) return to_curl();
  // Never more lenient than curl's check of the name: a certificate this one refuses is
  // curl's to judge.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // The connect time-out covers the handshake too, as curl's does.
  std::optional<H1Clock::time_point> limit;
  if (options_.connect_timeout.count() > 0) limit = H1Clock::now() + options_.connect_timeout;
  const int fd = dialing_->fd();
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_connect(ssl);
    if (rc == 1) break;
    const int err = SSL_get_error(ssl, rc);
    ERR_clear_error();
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return to_curl();
    ZUVO_ASSIGN_OR_RETURN(short ready,
                          wait(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, limit));
    if (ready == 0) return Fail(Code::kTimeout, "net/http: TLS handshake timeout");
  }
  const unsigned char* proto = nullptr;
  unsigned int proto_len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &proto_len);
  if (proto_len == 2 && std::memcmp(proto, "h2", 2) == 0) return to_curl();
  return {};
}

// --- Sending ---

Result<void> H1Exchange::sendRequest(std::string_view head, std::string_view body, bool rest) {
  const size_t total = head.size() + body.size();
  size_t& sent = sent_;
  while (sent < total) {
    iovec iov[2];
    int count = 0;
    if (sent < head.size()) {
      iov[count++] = {const_cast<char*>(head.data() + sent), head.size() - sent};
      if (!body.empty()) iov[count++] = {const_cast<char*>(body.data()), body.size()};
    } else {
      iov[count++] = {const_cast<char*>(body.data() + (sent - head.size())), total - sent};
    }
    ssize_t n;
    if (conn_->tls() != nullptr) {
      n = conn_->SendTls(static_cast<const char*>(iov[0].iov_base), iov[0].iov_len);
    } else {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(count);
      n = ::sendmsg(conn_->fd(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (n > 0) {
      sent += static_cast<size_t>(n);
      upload_deadline_.reset();  // progress restarts the upload's clock
      // A server that answered at once (413) may still drain the body for a while: its answer
      // is looked for between sends, not only when the socket is full.
      if (!rest && sent < total && answerWaiting()) return {};
      continue;
    }
    int err = n < 0 ? errno : EPIPE;
    if (!wouldBlock(err)) {
      if (auto asked = posted()) return Fail(std::move(*asked));
      // The server answered, then closed on the rest of the body: the answer is still there.
      if (!rest && answerWaiting()) return {};
      // The answer is whole in its header already: a server that stopped reading the rest of
      // the body does not undo it; the connection just serves no other call.
      if (rest) return {};
      stale_ = conn_->reused && !got_bytes_ && isStaleErrno(err);
      return Fail(Code::kUnavailable, fmt::format("write tcp {}->{}: write: {}", conn_->local,
                                                  conn_->remote, errnoText(err)));
    }
    if (err == EINTR) continue;
    if (options_.upload_idle_timeout.count() > 0 && !upload_deadline_) {
      upload_deadline_ = H1Clock::now() + options_.upload_idle_timeout;
    }
    ZUVO_ASSIGN_OR_RETURN(short ready, wait(conn_->fd(), POLLOUT | POLLIN, std::nullopt));
    if ((ready & POLLIN) != 0 && rest) {
      if (!keepEarlyAnswer()) {
        upload_deadline_.reset();
        return {};
      }
      continue;
    }
    // Over TLS the bytes may be the server's handshake messages (session tickets), which the
    // peek takes: no answer yet.
    if ((ready & POLLIN) != 0 && conn_->tls() != nullptr && conn_->StillQuiet()) continue;
    if ((ready & POLLIN) != 0) {
      // The server answered (or hung up) before taking the whole body: the rest is not sent,
      // and the connection serves no other call.
      upload_deadline_.reset();
      return {};
    }
  }
  upload_deadline_.reset();
  send_complete_ = true;
  if (options_.response_header_timeout.count() > 0) {
    header_deadline_ = H1Clock::now() + options_.response_header_timeout;
  }
  return {};
}

bool H1Exchange::answerWaiting() const { return conn_->AnswerWaiting(); }

bool H1Exchange::keepEarlyAnswer() {
  ssize_t n = conn_->Fill(kMaxEarlyAnswerBytes, false);
  if (n > 0) {
    got_bytes_ = true;
    return true;
  }
  return n < 0 && wouldBlock(errno);
}

// --- Receiving ---

Result<void> H1Exchange::readHeader() {
  for (;;) {
    ZUVO_ASSIGN_OR_RETURN(bool done, answer_->HeaderStep(conn_->in));
    if (done) {
      got_header_ = true;
      return {};
    }
    ZUVO_ASSIGN_OR_RETURN(std::optional<size_t> n,
                          readMore(std::nullopt, kMaxH1HeaderBytes + kH1ReadChunk));
    if (*n > 0) {
      got_bytes_ = true;
      continue;
    }
    stale_ = conn_->reused && !got_bytes_;
    return Fail(Code::kUnavailable, got_bytes_ ? "unexpected EOF" : "EOF");
  }
}

bool H1Exchange::canBlock(std::optional<H1Clock::time_point> limit) const {
  const auto soon = H1Clock::now() + kH1BlockSlice;
  auto near = [&](std::optional<H1Clock::time_point> at) { return at && *at <= soon; };
  return !near(limit) && !near(ctx_deadline_) && !(near(header_deadline_) && !got_header_) &&
         !near(upload_deadline_) && !near(overall_deadline_);
}

Result<std::optional<size_t>> H1Exchange::readMore(std::optional<H1Clock::time_point> limit,
                                                   size_t room) {
  for (;;) {
    if (auto asked = posted()) return Fail(std::move(*asked));
    if (auto err = expired(H1Clock::now())) return Fail(std::move(*err));
    // With no deadline near, one blocking read waits for the answer: no poll and no failed
    // read first. An abort's shutdown wakes it.
    const bool block = canBlock(limit);
    ssize_t n = conn_->Fill(room, block);
    if (n > 0) return std::optional<size_t>(static_cast<size_t>(n));
    int err = n == 0 ? 0 : errno;
    if (n < 0 && wouldBlock(err)) {
      if (block) continue;  // the slice passed: the deadlines are looked at again
      ZUVO_ASSIGN_OR_RETURN(short ready, wait(conn_->fd(), POLLIN, limit));
      if (ready == 0) return std::nullopt;
      continue;
    }
    // A shutdown by an abort reads as the end: the abort is the reason.
    if (auto asked = posted()) return Fail(std::move(*asked));
    if (n == 0) return std::optional<size_t>(0);
    stale_ = conn_->reused && !got_bytes_ && isStaleErrno(err);
    if (err == ENOBUFS) {
      return Fail(H1HeaderTooLong());
    }
    return Fail(readError(err));
  }
}

Result<std::optional<size_t>> H1Exchange::ReadBody(char* out, size_t n,
                                                   std::optional<H1Clock::time_point> limit) {
  {
    MutexLock lock(mu_);
    if (closed_) return Fail(Code::kIO, "http: read on closed response body");
  }
  if (!finished_) {
    if (auto asked = posted()) finish(std::move(*asked));
  }
  waiting_ = false;
  for (;;) {
    if (finished_) {
      if (error_) return Fail(*error_);
      return std::optional<size_t>(0);
    }
    auto k = answer_->BodyStep(conn_->in, out, n);
    if (!k) {
      finish(k.error());
      return Fail(k.error());
    }
    if (answer_->Done()) finish(std::nullopt);
    if (*k > 0) return std::optional<size_t>(*k);
    if (finished_) continue;
    auto more = readMore(limit, kMaxH1HeaderBytes);
    if (!more) {
      finish(more.error());
      return Fail(more.error());
    }
    if (!*more) {
      // Waiting for the socket: a stream held open between its events keeps no read buffer.
      conn_->in.Release();
      waiting_ = true;
      return std::nullopt;
    }
    if (**more > 0) continue;
    auto eof = answer_->EofStep();
    finish(eof ? std::nullopt : std::optional<Error>(eof.error()));
  }
}

bool H1Exchange::EndedClean() {
  {
    MutexLock lock(mu_);
    if (closed_ || abort_) return false;
  }
  return finished_ && !error_;
}

void H1Exchange::Close() {
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  Error closed(Code::kCanceled, "http: response body closed");
  RequestAbort(closed);
  // A Read in progress on another thread sees the abort and ends; then the exchange is ours.
  MutexLock drive(drive_mu);
  if (!finished_) finish(closed);
}

// --- The exchange ---

bool H1Exchange::reusable() const {
  // Bytes past the answer, in the buffer or in the TLS session, are no answer to the next call.
  return conn_ && send_complete_ && answer_ && answer_->KeepAlive() &&
         conn_->in.Pending().empty() && !conn_->TlsBuffered();
}

void H1Exchange::finish(std::optional<Error> err) {
  if (finished_) return;
  finished_ = true;
  bool aborted;
  {
    MutexLock lock(mu_);
    live_fd_ = -1;  // from here on an abort leaves the socket alone
    aborted = abort_.has_value();
  }
  const bool keep = !err && !aborted && reusable();
  std::unique_ptr<H1Conn> conn = std::move(conn_);
  error_ = std::move(err);
  dialing_.reset();
  answer_.reset();
  if (ctx_callback_ != 0) {
    ctx_->RemoveCallback(ctx_callback_);
    ctx_callback_ = 0;
  }
  if (registered_) pool_->Unregister(this);
  registered_ = false;
  if (keep) pool_->Put(std::move(conn));
}

void H1Exchange::dropStale() {
  attach(-1);
  conn_.reset();
  answer_.reset();
  stale_ = got_bytes_ = send_complete_ = false;
  sent_ = 0;
  header_deadline_.reset();
  upload_deadline_.reset();
}

Result<void> H1Exchange::attempt(const H1Request& req, std::string_view head,
                                 std::string_view body) {
  if (conn_) {
    attach(conn_->fd());
  } else {
    ZUVO_TRY(connect(req));
  }
  answer_.emplace(head_);
  std::string joined;
  if (conn_->tls() != nullptr && !body.empty() && head.size() + body.size() <= kJoinedTlsWrite) {
    joined.reserve(head.size() + body.size());
    joined.append(head).append(body);
    head = joined;
    body = {};
  }
  ZUVO_TRY(sendRequest(head, body));
  ZUVO_TRY(readHeader());
  if (!send_complete_ && answer_->Parsed().status < 300) {
    ZUVO_TRY(sendRequest(head, body, /*rest=*/true));
  }
  return {};
}

Result<ClientResponse> H1Exchange::Run(const H1Request& req, bool* gunzip) {
  if (auto started = start(); !started) {
    finish(started.error());
    return Fail(started.error());
  }
  bool want_gzip = false;
  const std::string head = H1RequestHead(req, &want_gzip);
  const std::string_view body = req.send_body ? req.body.view() : std::string_view();
  conn_ = pool_->TakeIdle(origin_);
  if (conn_ && H1Clock::now() - conn_->idle_since >= kCheckIdleAfter && !conn_->StillQuiet()) {
    conn_.reset();
  }
  auto sent = attempt(req, head, body);
  if (!sent && stale_ && !posted()) {
    // The server closed the kept-alive connection while it sat idle and read nothing of this
    // request's answer: the request goes again, once, on a fresh connection.
    dropStale();
    sent = attempt(req, head, body);
  }
  if (!sent) {
    finish(sent.error());
    return Fail(sent.error());
  }
  ClientResponse out = std::move(answer_->Parsed());
  *gunzip = FixUpFinalHeader(out, head_, want_gzip);
  if (answer_->Done()) finish(std::nullopt);
  return out;
}

namespace {

// A response body of the own path. Read, ReadUntil and PollFd drive the exchange on the reading
// thread, one at a time; Close may come from any thread.
class H1Body final : public ResponseBody, public TimedReader, public PollableReader {
 public:
  H1Body(std::shared_ptr<H1Exchange> x, bool gunzip) : x_(std::move(x)) {
    if (gunzip) gz_.emplace();
  }
  ~H1Body() override { Close(); }

  Result<size_t> Read(char* buf, size_t n) override {
    auto r = read(buf, n, std::nullopt);
    if (!r) return tl::unexpected(std::move(r.error()));
    return r->value_or(0);  // without a limit never nullopt
  }

  Result<std::optional<size_t>> ReadUntil(char* buf, size_t n,
                                          H1Clock::time_point deadline) override {
    return read(buf, n, deadline);
  }

  bool Ended() const override {
    // The end is the driver's to know; while another thread drives, it is not known.
    if (!x_->drive_mu.try_lock()) return false;
    bool ended = x_->EndedClean() && (!gz_ || gz_->Ended());
    x_->drive_mu.unlock();
    return ended;
  }

  void Close() override { x_->Close(); }

  int PollFd() const override {
    MutexLock drive(x_->drive_mu);
    return x_->Fd();
  }

 private:
  Result<std::optional<size_t>> read(char* buf, size_t n,
                                     std::optional<H1Clock::time_point> deadline) {
    if (n == 0) return size_t{0};
    try {
      auto raw = [&](char* out, size_t k) -> Result<std::optional<size_t>> {
        MutexLock drive(x_->drive_mu);
        return x_->ReadBody(out, k, deadline);
      };
      if (gz_) return gz_->Read(buf, n, raw);
      return raw(buf, n);
    } catch (const std::exception& e) {
      return Fail(Code::kUnavailable, fmt::format("http client: {}", e.what()));
    }
  }

  std::shared_ptr<H1Exchange> x_;
  std::optional<BodyGunzip> gz_;
};

}  // namespace

void H1Pool::Shutdown() {
  std::unordered_map<std::string, Queue> idle;  // closed outside the lock
  MutexLock lock(mu_);
  closed_ = true;
  for (H1Exchange* x : running_) x->RequestAbort(Error(Code::kUnavailable, "http: client closed"));
  idle.swap(idle_);
  idle_count_ = 0;
  lock.Unlock();
  stopReaper();
}

std::string H1Origin(std::string_view host, std::string_view port, bool tls) {
  std::string hostport = joinHostPort(host, port);
  return tls ? "https://" + hostport : hostport;
}

Result<ClientResponse> H1Do(const std::shared_ptr<H1Pool>& pool, const ClientOptions& options,
                            H1Request req, bool* to_curl) {
  auto x = std::make_shared<H1Exchange>(pool, options, req);
  bool gunzip = false;
  Result<ClientResponse> resp;
  {
    MutexLock drive(x->drive_mu);
    resp = x->Run(req, &gunzip);
    *to_curl = x->ToCurl();
  }
  if (!resp) return Fail(resp.error().Wrap(req.error_prefix));
  resp->body = std::make_unique<H1Body>(std::move(x), gunzip);
  return resp;
}

}  // namespace zuvo::http::internal
