// The HTTP client: plain http:// straight to the origin with the body in memory over an HTTP/1.1
// exchange of its own (base/http/http_client_h1.h), everything else (TLS with HTTP/2 where offered,
// proxies from the environment, streamed request bodies) over libcurl; both reuse connections
// and stream response bodies, and behave alike as below. Redirects are never followed.
//
// Requests carry exactly the caller's headers plus Host and the body framing (Content-Length
// or chunked), with two exceptions that follow Go's transport: a Host, Content-Length,
// Transfer-Encoding or Trailer in `header` is ignored, and when the caller sets no
// Accept-Encoding (nor Range) on a non-HEAD request the client sends `Accept-Encoding: gzip`
// and hands back the decoded body, without Content-Encoding and Content-Length. Unlike Go, no
// User-Agent is sent unless the caller gives one. POST, PUT and PATCH without a body send
// `Content-Length: 0`. TLS certificates are verified against the system store and the
// certificate authorities SSL_CERT_FILE and SSL_CERT_DIR add to it (base/http/http_client_roots.h).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/http.h"
#include "base/shared_text.h"

namespace zuvo::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Header header;
  // The body: either bytes held in memory, or a stream (sent chunked when its length is
  // unknown). Not both. Bytes in memory up to 64 KiB go out in the same write as the header. A
  // stream is read on a helper thread of the client until it ends or fails, until the exchange
  // fails, or until the answer makes the rest unwanted: a failure status (>= 300) that came
  // before the whole body went out ends the sending, as curl does; after another status the body
  // goes on until it is sent (unless the answer fills the client's buffer first, which cuts the
  // exchange). Do stops that thread before it returns, so the caller may use the stream's source
  // again as soon as it has the answer: a read in progress is cut short when the stream is an
  // InterruptibleReader, else waited for. A stream that yields other than `body_length` bytes
  // fails the call. Held bytes are shared, not copied: a 1 MiB turn is sent from the call's own
  // buffer.
  SharedText body;
  std::unique_ptr<Reader> body_stream;
  int64_t body_length = -1;  // with body_stream: the length when known
  ContextPtr ctx;            // cancels the call, including a pending body read; may be null
};

// A response body being received. Read may be called from any thread, one call at a time; it
// returns bytes as they arrive and fails once the exchange failed (the context's error, a
// time-out, "unexpected EOF" when the server hung up early). The transfer runs inside Read, on
// the reading thread: nothing moves while nobody reads, which bounds what a slow reader holds
// (about 1 MiB) and lets the socket push back on the server. The client's bodies are also
// TimedReaders, whose ReadUntil waits no later than its deadline. Close may be called from any
// thread, also during a Read: it aborts the exchange, and the pending and later Reads fail.
// Destroying the body closes it.
class ResponseBody : public Reader {
 public:
  virtual void Close() = 0;
};

struct ClientResponse {
  int status = 0;
  std::string status_text;  // "200 OK", as Go's Response.Status
  std::string proto;        // "HTTP/1.1", "HTTP/2.0"
  Header header;            // of the final response (1xx and proxy CONNECT answers dropped)
  int64_t content_length = -1;
  std::unique_ptr<ResponseBody> body;  // never null on success
};

// A request body the server takes no byte of for this long fails the call as a broken
// connection (kUnavailable), so a server that accepts and never reads cannot hold the call, its
// thread and its body. Any progress restarts the clock: slow readers and long uploads that keep
// moving are never cut, and a streamed body waiting for its own source does not run it.
inline constexpr std::chrono::milliseconds kDefaultUploadIdleTimeout{std::chrono::minutes(2)};

struct ClientOptions {
  // Longest wait for the response header after the request was sent; 0: none.
  std::chrono::milliseconds response_header_timeout{0};
  // Whole exchange, body included; 0: none.
  std::chrono::milliseconds timeout{0};
  // Longest wait for the server to take any byte of the request body while Do waits on it (up
  // to the answer's header, or to the body's end after a success that came early); the
  // answer's body is not timed by it. 0: none.
  std::chrono::milliseconds upload_idle_timeout = kDefaultUploadIdleTimeout;
  // Idle connections are closed once idle for this long; 0: kept until reused or the client
  // closes.
  std::chrono::milliseconds idle_conn_timeout{std::chrono::seconds(90)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
};

// Thread-safe; share one per purpose. Environment proxy settings and extra certificate
// authorities are read when it is made (base/http/http_client_proxy.h and
// base/http/http_client_roots.h give the rules). Each exchange runs on the thread that calls Do and
// then reads the body. Idle connections are kept per origin and reused across calls and threads; a
// helper thread closes those idle for `idle_conn_timeout`, without waiting for the next call.
// Destroying the client fails the exchanges still running ("http: client closed") at their next
// step; their bodies may outlive it.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and returns once the final response header arrived (1xx answers are
  // skipped). Errors: kCanceled or kTimeout from the context, kTimeout for the client's own
  // time-outs, kUnavailable for transport failures (a request body the server stopped taking
  // among them: "net/http: server took no byte of the request body for 2m0s"), kInvalid for a
  // request that cannot be sent (bad URL, method or header). The message reads like Go's:
  // `Post "<url>": <reason>`, e.g.
  // `Post "http://127.0.0.1:1/v1/messages": dial tcp 127.0.0.1:1: connect: connection refused`.
  Result<ClientResponse> Do(ClientRequest request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zuvo::http
