// A blocking loopback client speaking raw bytes, for tests that send what no well-behaved HTTP
// client would (over-long fields, broken chunking, stalled bodies) and read exactly what comes
// back.
//
//   RawClient c(gw->port());
//   c.Send("GET /health HTTP/1.1\r\nHost: h\r\n\r\n");
//   RawResponse res = c.Read();
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/http.h"

namespace zuvo::testing {

struct RawResponse {
  int status = 0;  // 0 when nothing (or no whole header) came back
  http::Header header;
  std::string body;  // decoded from its chunks, as long as Content-Length says, or to EOF
};

// A request header as an Anthropic client sends it to `host` (a JSON body, its key and API
// version), with `extra` header lines ("Name: value\r\n" each) before the blank line.
std::string AnthropicHead(std::string_view host, std::string_view method, std::string_view path,
                          std::string_view extra = "");

class RawClient {
 public:
  // Connects to 127.0.0.1:`port`; every read waits at most `timeout`.
  explicit RawClient(uint16_t port,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // False when the peer no longer takes bytes.
  bool Send(std::string_view data);
  // One response; status 0 when the connection ended or timed out before its header.
  RawResponse Read();
  // True when the server closed the connection (not a time-out).
  bool AtEOF();
  // Without waiting: true when the server has closed the connection or written to it.
  bool ClosedByPeer();
  void Close();

 private:
  bool need(size_t n);
  std::string readThrough(std::string_view delim);

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

}  // namespace zuvo::testing
