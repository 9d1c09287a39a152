#include "support/raw_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace zuvo::testing {

std::string AnthropicHead(std::string_view host, std::string_view method, std::string_view path,
                          std::string_view extra) {
  return fmt::format(
      "{} {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
      "X-Api-Key: sk-ant-client\r\nAnthropic-Version: 2023-06-01\r\n{}\r\n",
      method, path, host, extra);
}

RawClient::RawClient(uint16_t port, std::chrono::milliseconds timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
}

RawClient::~RawClient() { Close(); }

void RawClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawClient::Send(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawClient::need(size_t n) {
  while (buf_.size() < n) {
    char tmp[16384];
    ssize_t got = ::recv(fd_, tmp, sizeof(tmp), 0);
    if (got <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(got));
  }
  return true;
}

std::string RawClient::readThrough(std::string_view delim) {
  size_t pos;
  while ((pos = buf_.find(delim)) == std::string::npos) {
    if (!need(buf_.size() + 1)) return "";
  }
  std::string out = buf_.substr(0, pos + delim.size());
  buf_.erase(0, pos + delim.size());
  return out;
}

RawResponse RawClient::Read() {
  RawResponse r;
  std::string head = readThrough("\r\n\r\n");
  if (head.size() < 12) return r;
  r.status = std::atoi(head.substr(9, 3).c_str());
  size_t line = head.find("\r\n") + 2;
  while (line + 2 < head.size()) {
    size_t end = head.find("\r\n", line);
    std::string field = head.substr(line, end - line);
    size_t colon = field.find(':');
    if (colon != std::string::npos) {
      size_t v = field.find_first_not_of(' ', colon + 1);
      r.header.Add(field.substr(0, colon), v == std::string::npos ? "" : field.substr(v));
    }
    line = end + 2;
  }
  if (r.header.Get("Transfer-Encoding") == "chunked") {
    for (;;) {
      std::string size_line = readThrough("\r\n");
      if (size_line.empty()) break;
      size_t n = std::strtoul(size_line.c_str(), nullptr, 16);
      if (n == 0) {
        readThrough("\r\n");
        break;
      }
      if (!need(n + 2)) break;
      r.body += buf_.substr(0, n);
      buf_.erase(0, n + 2);
    }
  } else if (r.header.Has("Content-Length")) {
    size_t n = std::strtoul(r.header.Get("Content-Length").c_str(), nullptr, 10);
    if (need(n)) {
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
    }
  } else if (r.status / 100 != 1 && r.status != 204 && r.status != 304) {
    // The body ends with the connection.
    while (need(buf_.size() + 1)) {
    }
    r.body.swap(buf_);
  }
  return r;
}

bool RawClient::AtEOF() {
  if (!buf_.empty()) return false;
  char c;
  return ::recv(fd_, &c, 1, 0) == 0;
}

bool RawClient::ClosedByPeer() {
  if (!buf_.empty()) return true;
  char c;
  ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace zuvo::testing
