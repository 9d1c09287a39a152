// The client's own HTTP/1.1 exchange for origins reached without a proxy, over plain TCP or
// TLS, beside curl, which keeps HTTP/2, proxies and streamed request bodies. Internal to the
// HTTP client.
//
// An exchange runs on the threads that use it, as curl's does: Do writes the request and reads
// up to the final response header, then each Read of the body parses what the socket has.
// Other threads (Close, the context's cancellation, the client's destruction) only post an
// abort and shut the socket down, which wakes a driver waiting on it. Connections are kept per
// origin by an H1Pool and reused on whichever thread runs the next call.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/http/http_client.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/shared_text.h"

struct ssl_st;
struct ssl_ctx_st;

namespace zuvo::http::internal {

class ExtraRoots;

using H1Clock = std::chrono::steady_clock;

// Idle connections kept for reuse, over all origins (as many as curl's side keeps).
constexpr size_t kMaxIdleH1Conns = 100;
// A read that may block waits no longer than this (the socket's receive time-out), so the
// driver looks at its deadlines again; deadlines nearer than this are waited for by poll.
constexpr std::chrono::milliseconds kH1BlockSlice{1000};
// The read buffer a connection takes for an exchange (more only for a long header); an idle
// connection holds none.
constexpr size_t kH1ReadChunk = 16 << 10;
// Pending bytes (a partial chunk line) that a released buffer keeps in a copy of their own size,
// so a stream waiting for its socket holds no read buffer; more than this keeps the buffer.
constexpr size_t kMaxKeptOnRelease = 64;
// What the answer may send while the rest of the request still goes out after an early success
// (curl's buffer holds as much); past it the sending stops.
constexpr size_t kMaxEarlyAnswerBytes = 1 << 20;

// Bytes read and not yet parsed, in one flat buffer of kH1ReadChunk that grows only while a
// response header needs the room.
class H1Buffer {
 public:
  std::string_view Pending() const { return {buf_.get() + begin_, end_ - begin_}; }
  void Consume(size_t n) { begin_ += n; }
  // Room for more bytes at the end (compacting, or growing while `limit` allows): where and how
  // much; 0 when the pending bytes already fill `limit`.
  std::pair<char*, size_t> Room(size_t limit);
  void Added(size_t n) { end_ += n; }
  void Append(std::string_view bytes);
  // Puts `c` in before the pending byte at `at`.
  void Insert(size_t at, char c);
  // Lets go of the buffer while nothing is to be read from it: with nothing pending, or with up
  // to kMaxKeptOnRelease pending bytes, which move into a buffer of their size. The next Room
  // takes a full one again.
  void Release();

 private:
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, begin_ = 0, end_ = 0;
};

// TLS for the own path: one context per client, made at its first https:// call, trusting what
// curl's handshakes trust (curl's default bundle and folder, the environment's extra roots,
// partial chains), verifying the server's name, offering h2 and http/1.1. An origin whose
// server picks h2, or whose handshake fails, is curl's from then on: HTTP/2 and curl's texts
// for a failed handshake stay as they are. Thread-safe.
class H1Tls {
 public:
  explicit H1Tls(std::shared_ptr<const ExtraRoots> roots) : roots_(std::move(roots)) {}
  ~H1Tls();
  H1Tls(const H1Tls&) = delete;
  H1Tls& operator=(const H1Tls&) = delete;

  // Whether calls to `origin` (as H1Exchange keys it) go to curl.
  bool CurlsOrigin(const std::string& origin) const;
  void GiveToCurl(const std::string& origin);
  // The context, made at the first call; null when it cannot be made.
  ssl_ctx_st* Context();

 private:
  const std::shared_ptr<const ExtraRoots> roots_;
  mutable Mutex mu_;
  ssl_ctx_st* ctx_ GUARDED_BY(mu_) = nullptr;  // owned
  bool ctx_failed_ GUARDED_BY(mu_) = false;
  std::unordered_set<std::string> curls_ GUARDED_BY(mu_);
};

// One TCP connection to an origin, with its TLS session when it has one, and what was read
// from it. Owned by the pool while idle, by one exchange while in use; closed when destroyed.
class H1Conn {
 public:
  H1Conn(int fd, std::string origin);
  ~H1Conn();
  H1Conn(const H1Conn&) = delete;
  H1Conn& operator=(const H1Conn&) = delete;

  int fd() const { return fd_; }
  const std::string& origin() const { return origin_; }
  // Reads what the socket has into `in` (decrypted, over TLS): the count, 0 at the end of the
  // stream, -1 with errno set (EAGAIN: nothing yet). With `block`, waits for bytes up to the
  // socket's receive time-out (kH1BlockSlice), else never blocks.
  ssize_t Fill(size_t limit, bool block);

  // TLS: the session runs over the socket, which never blocks on a send; `ssl` is owned from
  // here on.
  void AttachTls(ssl_st* ssl);
  ssl_st* tls() const { return ssl_; }
  // Sends from `p` over TLS without blocking: how many bytes went out, or -1 with errno
  // (EAGAIN: the socket is full).
  ssize_t SendTls(const char* p, size_t n);
  // Whether the server sent bytes of an answer (peeked, never blocking). Over TLS its
  // handshake messages (session tickets) are taken and do not count.
  bool AnswerWaiting();
  // Whether the server is silent: it neither closed the connection nor sent anything.
  bool StillQuiet();
  // TLS: the session holds bytes read off the socket and not yet handed out (it reads ahead).
  bool TlsBuffered() const;

  struct TlsIo;  // the TLS session's view of the socket

  H1Buffer in;
  std::string local, remote;  // "ip:port" of both ends, for error texts
  H1Clock::time_point idle_since{};
  bool reused = false;  // served an exchange before this one

 private:
  ssize_t tlsRead(char* at, size_t room, bool block);
  int tlsPeek();
  void freeTls();

  int fd_;
  std::string origin_;
  ssl_st* ssl_ = nullptr;
  std::unique_ptr<TlsIo> io_;
};

// The answer read off a connection's buffer in non-blocking steps: each parses what is
// buffered and never reads the socket, so an event loop can drive them (given the connection's
// fd) as well as the blocking exchange does. One per exchange; not thread-safe.
class H1Response {
 public:
  explicit H1Response(bool head);  // head: the answer to a HEAD, without a body
  ~H1Response();
  H1Response(const H1Response&) = delete;
  H1Response& operator=(const H1Response&) = delete;

  // Parses the final header out of `in`: true once it is in (interim 1xx answers are skipped),
  // false while more bytes are wanted.
  Result<bool> HeaderStep(H1Buffer& in);
  // Parses body bytes out of `in` into `out`: how many; 0 when more input is wanted or Done().
  Result<size_t> BodyStep(H1Buffer& in, char* out, size_t n);
  // The input ended: fine only for a body that runs to the end of the stream.
  Result<void> EofStep();
  bool Done() const;       // the whole answer was parsed
  bool KeepAlive() const;  // done, and the connection may carry another exchange
  // Status, proto and header as parsed; the driver takes them once the header is in.
  ClientResponse& Parsed() { return resp_; }

 private:
  struct Parser;
  const bool head_;
  ClientResponse resp_;
  std::unique_ptr<Parser> parser_;
};

// Longest response header taken (Go's transport allows more; curl less).
constexpr size_t kMaxH1HeaderBytes = 1 << 20;

// Go's fix-ups of a final header, for both of the client's paths (framing fields of HTTP/1
// answers, gzip asked for by us); whether the body is to be gunzipped.
bool FixUpFinalHeader(ClientResponse& r, bool head, bool want_gzip);
// What a header past kMaxH1HeaderBytes fails with.
Error H1HeaderTooLong();

class H1Exchange;

// Idle connections by origin, most recently used last, and the exchanges running. Thread-safe;
// shared by the client and the exchanges still running, so bodies may outlive the client. A
// reaper thread, started with the first idle connection, closes those idle for the limit
// without waiting for the next call; it sleeps until the oldest expires.
class H1Pool {
 public:
  explicit H1Pool(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout) {}
  ~H1Pool();
  H1Pool(const H1Pool&) = delete;
  H1Pool& operator=(const H1Pool&) = delete;

  // The newest idle connection to `origin` that has not outlived the limit; null when none.
  std::unique_ptr<H1Conn> TakeIdle(const std::string& origin);
  // Keeps `c` for reuse, or closes it when the client is closed or enough are kept.
  void Put(std::unique_ptr<H1Conn> c);
  // Running exchanges are told when the client closes; Register fails once it is.
  bool Register(H1Exchange* x);
  void Unregister(H1Exchange* x);
  // Aborts every running exchange ("http: client closed"), closes the idle connections and
  // refuses new exchanges.
  void Shutdown();

 private:
  using Queue = std::deque<std::unique_ptr<H1Conn>>;
  void reapLoop();
  std::optional<H1Clock::time_point> takeExpiredLocked(H1Clock::time_point now,
                                                       std::vector<std::unique_ptr<H1Conn>>* out)
      REQUIRES(mu_);
  void startReaperLocked() REQUIRES(mu_);
  void stopReaper();
  bool expired(const H1Conn& c, H1Clock::time_point now) const {
    return idle_timeout_.count() > 0 && now - c.idle_since >= idle_timeout_;
  }

  const std::chrono::milliseconds idle_timeout_;
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  size_t idle_count_ GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, Queue> idle_ GUARDED_BY(mu_);
  std::unordered_set<H1Exchange*> running_ GUARDED_BY(mu_);
  std::thread reaper_ GUARDED_BY(mu_);
  CondVar reap_cv_;
  bool reaper_idle_ GUARDED_BY(mu_) = false;  // the reaper sleeps until woken
};

// A request the own path sends, checked by Do.
struct H1Request {
  std::string method;
  std::string error_prefix;  // `Post "http://..."`
  std::string host;          // without IPv6 brackets, to dial
  std::string port;
  std::string host_header;  // the Host line's value
  std::string target;       // path and query, as sent
  const Header* header = nullptr;
  SharedText body;
  bool send_body = false;  // a body (maybe empty) with its length goes out
  ContextPtr ctx;
  std::shared_ptr<H1Tls> tls;  // https://: the client's TLS; null for http://
};

// The pool's key for an origin.
std::string H1Origin(std::string_view host, std::string_view port, bool tls);

// Runs the exchange up to the final response header; the body reads the rest. Sets `to_curl`
// (and fails) when an https:// origin turned out to be curl's before any byte of the request
// went out: the caller sends it through curl instead.
Result<ClientResponse> H1Do(const std::shared_ptr<H1Pool>& pool, const ClientOptions& options,
                            H1Request req, bool* to_curl);

// The request's header block, as H1Do writes it; `want_gzip` tells whether it asked for gzip.
std::string H1RequestHead(const H1Request& req, bool* want_gzip);

// Parses `wire` as the answer to a request (HEAD when `head`), reading its body to the end in
// pieces of at most `piece` bytes; the body's bytes, or the error a Read would give. For the
// fuzzer and the tests: the parse the exchange does, without a socket.
Result<std::string> H1ParseForTest(std::string_view wire, bool head, size_t piece);

}  // namespace zuvo::http::internal
