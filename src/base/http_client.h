// The HTTP client over libcurl: HTTP/1.1, HTTP/2 over TLS, proxies from the environment,
// connection reuse, streamed response bodies. Redirects are never followed.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/http.h"

namespace zuvo::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Header header;
  // The body: either bytes held in memory, or a stream (sent chunked when its length is
  // unknown). Not both.
  std::string body;
  std::unique_ptr<Reader> body_stream;
  int64_t body_length = -1;  // with body_stream: the length when known
  ContextPtr ctx;            // cancels the call, including a pending body read; may be null
};

// A response body being received. Read and Close may be called from different threads;
// Close unblocks a pending Read, which then fails.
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

struct ClientOptions {
  // Longest wait for the response header after the request was sent; 0: none.
  std::chrono::milliseconds response_header_timeout{0};
  // Whole exchange, body included; 0: none.
  std::chrono::milliseconds timeout{0};
  // Idle connections older than this are not reused.
  std::chrono::milliseconds idle_conn_timeout{std::chrono::seconds(90)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
};

// Thread-safe; share one per purpose. Environment proxy settings are read when it is made.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and returns once the response header arrived. Errors: kCanceled or
  // kTimeout from the context, kTimeout for the client's own time-outs, kUnavailable for
  // transport failures. The message reads like Go's: `Post "<url>": <reason>`.
  Result<ClientResponse> Do(ClientRequest request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zuvo::http
