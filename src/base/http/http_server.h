// The HTTP/1.1 server, its request and response types, and the request multiplexer.
//
// Each request runs on a thread of its own from start to answer (the handler may block), except
// for a streamed answer the handler detaches, which the server's event loops relay; a connection
// waiting for its peer (idle between requests, a header not yet whole) holds no thread. A client
// that hangs up cancels its request's context even while the handler is blocked elsewhere (waiting
// on an upstream, sleeping in a backoff).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/http.h"

namespace zuvo::http {

class Request {
 public:
  std::string method;     // "GET"
  std::string target;     // the request-target as sent ("/v1/messages?beta=true")
  std::string path;       // decoded path ("/v1/messages")
  std::string raw_path;   // path as sent, escapes kept
  std::string raw_query;  // after '?', as sent, without the '?'
  std::string proto = "HTTP/1.1";
  std::string host;         // the Host header's value
  std::string remote_addr;  // peer "ip:port" ("[::1]:5555" for IPv6)
  bool tls = false;
  Header header;
  int64_t content_length = -1;  // -1: unknown (chunked)
  ContextPtr ctx;               // cancelled when the client goes away or the handler returns

  // The body, streamed. Reading past the end gives 0. A server request's body reads from the
  // connection: only while the handler runs, one thread at a time, and it is an
  // InterruptibleReader: Interrupt cuts short reads on other threads than the connection's (a
  // helper the handler lent the body to), until the next request, while the handler's own reads
  // go on; the handler stops such a helper before it answers. `Expect: 100-continue` is
  // answered on the first read. A body the client breaks (a bad chunk size, an over-long
  // trailer) fails with kMalformed; one that stalls past the server's body idle time-out, or
  // comes slower than its minimum body rate, with kTimeout.
  Reader& body() { return *body_; }
  // The whole body, or kTooLarge "http: request body too large" when over `limit` bytes; at
  // once, without reading, when the declared Content-Length is already over it.
  Result<std::string> ReadBody(int64_t limit);
  // ReadBody refused the body as too large: the server closes the connection after the answer
  // instead of reading the rest.
  bool body_limit_hit() const { return body_limit_hit_; }

  // Values of the matched pattern's wildcards ("{id}", "{path...}"), percent-decoded.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // First value of a query parameter, decoded ("" when absent).
  std::string QueryValue(std::string_view name) const;

  void SetBody(std::unique_ptr<Reader> body) { body_ = std::move(body); }

  // The pattern that matched, as registered ("GET /api/requests/{id}"); "" before dispatch.
  std::string pattern;

 private:
  std::unique_ptr<Reader> body_ = std::make_unique<StringReader>("");
  bool body_limit_hit_ = false;
  std::vector<std::pair<std::string, std::string>> path_values_;
};

// How the relay of a detached answer ended.
struct RelayEnd {
  enum class Kind {
    kDone,         // the answer's source ended
    kReadFailed,   // reading the source failed (kCanceled: the request's context was cancelled)
    kWriteFailed,  // the client took no more: a failed write, or none for the write time-out
  };
  Kind kind = Kind::kDone;
  std::optional<zuvo::Error> error;  // the failed read's or write's
  int64_t relayed = 0;               // body bytes handed to the client
};

// The rest of an answer that the server relays without a thread (ResponseWriter::Detach). The
// server's event loop calls Read until it gives nullopt, then waits until PollFd (asked then) is
// readable; it writes each piece Read gave as the next piece of the body and calls Relayed with
// it once the client took it; at the end it calls Finish, once, on a worker thread, where it may
// block (save a record), before the answer's end goes out. Read, Relayed and PollFd run one at
// a time, on the loop's thread (the first few on the thread that detached), and must not block.
class DetachedAnswer {
 public:
  virtual ~DetachedAnswer() = default;
  virtual int PollFd() const = 0;  // as http::PollableReader's
  // Up to `n` bytes: the count, 0 at the end, nullopt when nothing is there now.
  virtual Result<std::optional<size_t>> Read(char* buf, size_t n) = 0;
  virtual void Relayed(std::string_view chunk) = 0;
  // The relay ended. After it the server ends the answer: completed for kDone, else cut short
  // (as Abort), or not at all when the server is closing the connection.
  virtual void Finish(const RelayEnd& end) = 0;
};

// A server's writer is valid only while its handler runs, used by one thread at a time.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; changes after the header was written have no effect.
  virtual Header& header() = 0;
  // Sends the status line and headers. Later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, sending the header (status 200) first if needed. Without a
  // Content-Length set by the handler, the body goes chunked unless the handler returns before
  // anything was flushed, in which case the length is known and sent.
  virtual Result<void> Write(std::string_view data) = 0;
  // Sends what is buffered to the client now.
  virtual Result<void> Flush() = 0;
  virtual bool header_written() const = 0;
  virtual int status() const = 0;  // 0 before WriteHeader
  // Ends the answer as incomplete: what was written so far goes out, but the body is never
  // completed (no final chunk, a declared length left short) and the connection is closed, so
  // the client sees a truncated answer rather than a clean one. Later writes fail.
  virtual void Abort() = 0;
  // Hands the rest of the answer to the server, which relays it from `answer` without holding
  // the handler's thread: the handler returns at once and touches neither the writer nor the
  // request again, while the request (and its context, cancelled still by a hang-up) lives until
  // the answer finishes. Only for an answer whose header was set (WriteHeader) and nothing more,
  // with a body and no declared length, over HTTP/1.1; false (the answer stays the handler's)
  // for any other, and for writers that cannot detach.
  virtual bool Detach(std::unique_ptr<DetachedAnswer>* answer) {
    (void)answer;
    return false;
  }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Go's http.Error: status, "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff" and
// `message` plus a line feed.
void Error(ResponseWriter& w, std::string_view message, int status);
// 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// Go's http.Redirect for the codes the system uses (301, 302): Location and, for GET and HEAD,
// a small HTML body.
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int code);

// The request multiplexer with Go 1.22 ServeMux pattern rules:
//   "[METHOD ][HOST]/path" where segments may be "{name}" (one segment), "{name...}" (the rest,
//   last only) or end with "{$}" (exact match of a path ending in '/'); a pattern ending in '/'
//   matches its whole subtree. The most specific pattern wins; a pattern with a method beats one
//   without at equal paths; GET also serves HEAD. A path no pattern matches for this method, but
//   one matches for another, is answered 405 with Allow. Unclean paths ("//x", "/./", "/../")
//   are answered 301 to the cleaned path, and "/ui" 301 to "/ui/" when only the subtree "/ui/"
//   would match. Registering a pattern that conflicts with another is a fault: it aborts.
class Mux {
 public:
  Mux();
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  void Handle(std::string_view pattern, Handler handler);
  // Dispatches `r`; safe to call from many threads once registration is done.
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A Handler that dispatches through this mux (which must outlive it).
  Handler AsHandler() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Defaults of ServerOptions.
// A body that sends nothing for this long has stalled; its read fails. Long uploads that keep
// sending above the rate floor below are never cut.
inline constexpr std::chrono::milliseconds kDefaultBodyReadIdleTimeout{std::chrono::seconds(60)};
// A write the client takes no byte of for this long fails and ends the connection, so a client
// that sends requests and never reads the answers cannot keep its slot. Any progress restarts
// the clock: slow readers and long streams are never cut.
inline constexpr std::chrono::milliseconds kDefaultWriteIdleTimeout{std::chrono::minutes(2)};
// With every connection slot taken, a new client may take the slot of the connection that has
// waited longest for its peer, once that wait is this long.
inline constexpr std::chrono::milliseconds kDefaultStalledEvictionAfter{std::chrono::seconds(2)};
// The slowest request body a client may send: any real client on a working link sends orders of
// magnitude faster, while one that trickles a byte a second to hold its slot falls far below.
inline constexpr int64_t kDefaultMinBodyBytesPerSecond = 1024;
// The rate is judged over each stretch this long spent waiting on the client's body bytes; the
// first stretch is the grace a slow start gets.
inline constexpr std::chrono::milliseconds kDefaultBodyRateWindow{std::chrono::seconds(20)};

// Zero time-outs mean none. Responses are timed only by the gaps in their progress, request
// bodies also by a floor on their rate: long streams, slow readers and long uploads that keep
// moving are not cut.
struct ServerOptions {
  // Time allowed to read a request's header once its first byte arrived, and for a new
  // connection to send its whole first header. A connection that runs out of it is closed
  // without an answer.
  std::chrono::milliseconds read_header_timeout{std::chrono::seconds(30)};
  // How long an idle keep-alive connection is kept open between requests.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // Largest request header accepted (431 past it, with Go's 4 KiB of slack); 0 means 1 MiB.
  size_t max_header_bytes = 1 << 20;
  // Longest wait for the next byte of a request body (the read fails with kTimeout).
  std::chrono::milliseconds body_read_idle_timeout = kDefaultBodyReadIdleTimeout;
  // Each `body_rate_window` of waiting on a body's bytes must bring at least this many bytes a
  // second of it (framing included), or the read fails with kTimeout. Time the handler spends
  // elsewhere does not count. Zero: no floor.
  int64_t min_body_bytes_per_second = kDefaultMinBodyBytesPerSecond;
  std::chrono::milliseconds body_rate_window = kDefaultBodyRateWindow;
  // Longest wait for the client to take any byte of a write (the write fails with kTimeout, the
  // handler's context is cancelled and the connection closed).
  std::chrono::milliseconds write_idle_timeout = kDefaultWriteIdleTimeout;
  // Connections served at once (0: no cap, only the open-file limit's); further ones wait in the
  // accept backlog. While they wait, the connection that has waited longest for its peer (idle
  // keep-alive, a header still incomplete, however many bytes of it came, or a stalled body) is
  // closed to make room, once it waited `stalled_eviction_after`; connections whose handler is
  // answering are never taken. So stalled clients cannot hold every slot. The same holds when
  // the open files left are the server's reserve.
  size_t max_connections = 0;
  // Zero: never close one.
  std::chrono::milliseconds stalled_eviction_after = kDefaultStalledEvictionAfter;
  // Slots one peer address may hold (0: no cap), so no one address takes every slot. A new
  // connection from an address at its cap takes the slot of that address's longest waiting
  // connection, or is closed at once when all of them are busy.
  size_t max_connections_per_address = 0;
  // How long Close lets running requests finish before it cuts them. Zero: cut at once.
  std::chrono::milliseconds close_grace{0};
};

class Server {
 public:
  // Binds `addr` ("127.0.0.1:4777", "[::1]:0", ":4777" for every interface); port 0 picks a
  // free one. Errors read as Go's ("listen tcp 127.0.0.1:4777: bind: address already in use",
  // code kExists). The handler runs on a worker thread, many at once.
  static Result<std::unique_ptr<Server>> Listen(std::string_view addr, Handler handler,
                                                ServerOptions options = {});
  ~Server();  // closes the listener and every connection, and waits for their threads

  // "127.0.0.1:54321": the bound address.
  std::string Addr() const;
  uint16_t Port() const;

  // Accepts and serves until the listener fails or Close() is called; after Close it returns
  // kCanceled "http: Server closed", as Go's ErrServerClosed.
  Result<void> Serve();
  // Serves on a background thread (tests, embedded servers).
  void Start();
  // Stops accepting and closes idle connections at once; no connection starts another request.
  // Running requests get the options' close_grace to finish; then every connection still open
  // ends (running handlers see their context cancelled with CancelCause::kShutdown; their reads
  // and writes fail). Waits for the worker threads. Idempotent; never call it from a handler.
  void Close();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zuvo::http
