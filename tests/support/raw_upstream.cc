/*
 * Plays both ends of a loopback HTTP exchange over plain sockets, so that tests control the exact
 * bytes. On the server side, one acceptor thread hands each connection to its own thread, which
 * reads a request, sends the next scripted answer and hangs up. The script, the last answer and
 * the connection list are shared under one mutex, while the stop flag and request counter are
 * atomic. Answers should be queued before the request that needs them is sent. The client side is
 * a blocking call that keeps no state between exchanges.
 */
#include "support/raw_upstream.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace zuvo::testing {
namespace {

// Longest request header read before answering anyway.
constexpr size_t kMaxRequestHeader = 1 << 20;

// MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that would
// kill the test process. A short send is resumed from the first unsent byte.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The request's Content-Length, 0 when none.
size_t contentLength(std::string_view header) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find("\r\n", pos);
    // The caller cuts the header before its blank line, so the last line has no CRLF of its own.
    if (end == std::string_view::npos) end = header.size();
    std::string_view line = header.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        text::EqualFold(text::TrimSpace(line.substr(0, colon)), "content-length")) {
      return static_cast<size_t>(
          std::strtoull(std::string(text::TrimSpace(line.substr(colon + 1))).c_str(), nullptr, 10));
    }
    pos = end + 2;
  }
  return 0;
}

}  // namespace

Result<std::unique_ptr<RawUpstream>> RawUpstream::Start() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Code::kIO, std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The text is taken before close(), which may overwrite errno.
    std::string err = std::strerror(errno);
    ::close(fd);
    return Fail(Code::kIO, "listen: " + err);
  }
  auto up = std::unique_ptr<RawUpstream>(new RawUpstream(fd, ntohs(addr.sin_port)));
  // The thread starts only once the object is fully built; its raw pointer stays valid when the
  // unique_ptr moves, and the destructor joins it.
  up->acceptor_ = std::thread([p = up.get()] { p->acceptLoop(); });
  return up;
}

RawUpstream::RawUpstream(int fd, uint16_t port) : listen_fd_(fd), port_(port) {}

RawUpstream::~RawUpstream() {
  closing_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // With the acceptor joined, conns_ and threads_ can no longer grow. The later joins run without
  // mu_, because serve() needs it to finish.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(mu_);
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : threads_) t.join();
}

void RawUpstream::Enqueue(std::string bytes) {
  std::lock_guard lock(mu_);
  answers_.push_back(std::move(bytes));
}

std::string RawUpstream::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void RawUpstream::acceptLoop() {
  while (!closing_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms limit makes the loop look at closing_ again even when nobody connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    if (closing_) {
      ::close(fd);
      return;
    }
    // Registered before its thread starts and under mu_, so serve() always finds its entry to
    // clear.
    conns_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void RawUpstream::serve(int fd) {
  std::string in;
  char buf[16 * 1024];
  size_t header_end = std::string::npos;
  size_t want = 0;
  for (;;) {
    if (header_end == std::string::npos) {
      header_end = in.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        // With "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", header_end is 34 and want is 34 + 4
        // + 5 = 43 bytes.
        want = header_end + 4 + contentLength(std::string_view(in).substr(0, header_end));
      }
    }
    if (header_end != std::string::npos && in.size() >= want) break;
    if (in.size() > kMaxRequestHeader && header_end == std::string::npos) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ++requests_;
  std::string answer;
  {
    std::lock_guard lock(mu_);
    if (!answers_.empty()) {
      // last_ keeps the answer for repeats; until something is queued it is empty, and the
      // connection closes without a byte.
      last_ = std::move(answers_.front());
      answers_.pop_front();
    }
    answer = last_;
  }
  (void)writeAll(fd, answer);
  ::shutdown(fd, SHUT_RDWR);
  // Clearing the entry and closing happen under one lock, so the destructor cannot shut down a
  // descriptor number that has since been reused.
  std::lock_guard lock(mu_);
  for (int& c : conns_) {
    if (c == fd) c = -1;
  }
  ::close(fd);
}

Result<RawExchange> RawCall(uint16_t port, std::string_view request, std::string_view stop_after,
                            std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Code::kIO, std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      !writeAll(fd, request)) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return Fail(Code::kUnavailable, "connect: " + err);
  }
  RawExchange out;
  // One deadline covers all reads together, but not the connect and send before it. Running out of
  // time is no error: the bytes so far are returned with closed_by_server false.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[16 * 1024];
  for (;;) {
    // Searches everything received, so a marker split across two reads is still found.
    if (!stop_after.empty() && out.bytes.find(stop_after) != std::string::npos) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out.closed_by_server = true;
      break;
    }
    out.bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string RawRequest(std::string_view host, std::string_view method, std::string_view path,
                       const std::vector<std::string>& headers, std::string_view body) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, path, host);
  for (const std::string& h : headers) out += h + "\r\n";
  // Content-Length is written even for an empty body, as 0, and follows the caller's headers,
  // which must come without their CRLF.
  out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  out.append(body);
  return out;
}

}  // namespace zuvo::testing
