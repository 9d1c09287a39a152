// The streams phase of the load benchmark: an upstream that answers every call with a slow
// Anthropic event stream (one delta a second), and a client that holds many such streams open at
// once through a proxy. Each runs on one thread of its own over epoll, so thousands of streams
// cost the benchmark little beside the proxy it measures. Loopback only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace zuvo::bench {

// Answers every request on 127.0.0.1 with an event stream: message_start at once, then one
// content_block_delta every `interval` until `deltas` are sent, then the closing events; the
// connection is closed after each stream. Chunked, as providers send it.
class DripUpstream {
 public:
  DripUpstream(int deltas, std::chrono::milliseconds interval);
  ~DripUpstream();  // stops the thread, closes every connection
  DripUpstream(const DripUpstream&) = delete;
  DripUpstream& operator=(const DripUpstream&) = delete;

  // False when it could not listen.
  bool Start();
  uint16_t port() const { return port_; }

 private:
  void loop();

  const int deltas_;
  const std::chrono::milliseconds interval_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd that ends the loop
  uint16_t port_ = 0;
  std::thread thread_;
};

// What holding the streams saw.
struct HoldResult {
  int opened = 0;     // streams whose first event arrived
  int completed = 0;  // streams read to their end
  int failed = 0;     // refused, cut, or not a 200
  long deltas = 0;    // content_block_delta events received, over every stream
  double seconds = 0;
};

// Opens `streams` connections to 127.0.0.1:`port`, posts `body` to `path` on each (with
// Connection: close) and reads every answer to its end. `all_open` is called once, on the
// holder's thread, when every stream has its first event (or failed), so the caller can read the
// proxy's memory then. Bounded by `deadline` seconds in all.
HoldResult HoldStreams(uint16_t port, const std::string& path, const std::string& body, int streams,
                       double deadline, const std::function<void()>& all_open);

}  // namespace zuvo::bench
