// A loopback upstream that misbehaves on purpose: it reads each request (header and a body of
// its Content-Length) and answers with scripted raw bytes, then closes the connection. For the
// answers no well-behaved server sends: a body cut short of its Content-Length, a chunked stream
// without its last chunk. Also a raw client to see exactly what a server sent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"

namespace zuvo::testing {

// Thread-safe. The destructor closes the listener and every connection and joins the threads.
class RawUpstream {
 public:
  // Listens on 127.0.0.1:0.
  static Result<std::unique_ptr<RawUpstream>> Start();
  ~RawUpstream();
  RawUpstream(const RawUpstream&) = delete;
  RawUpstream& operator=(const RawUpstream&) = delete;

  // The bytes of the next answer; answers are used in order, and the last one is repeated.
  void Enqueue(std::string bytes);
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  size_t request_count() const { return requests_.load(); }

 private:
  RawUpstream(int fd, uint16_t port);
  void acceptLoop();
  void serve(int fd);

  const int listen_fd_;
  const uint16_t port_;
  std::atomic<bool> closing_{false};
  std::atomic<size_t> requests_{0};
  mutable std::mutex mu_;
  std::deque<std::string> answers_;
  std::string last_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A raw HTTP/1.1 exchange with a server on 127.0.0.1:`port`: sends `request` as it is, then
// reads until the server closes the connection, `stop_after` appears in what was read (then the
// client hangs up at once), or `timeout` passes. Gives every byte read.
struct RawExchange {
  std::string bytes;
  bool closed_by_server = false;  // the read ended because the server closed
};
Result<RawExchange> RawCall(uint16_t port, std::string_view request,
                            std::string_view stop_after = "",
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A whole request for RawCall: `method` `path` HTTP/1.1 with Host `host` ("127.0.0.1:4777"), the
// headers given as "Name: value" lines, Content-Length and `body`.
std::string RawRequest(std::string_view host, std::string_view method, std::string_view path,
                       const std::vector<std::string>& headers, std::string_view body);

}  // namespace zuvo::testing
