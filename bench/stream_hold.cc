#include "stream_hold.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zuvo::bench {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr char kHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
constexpr char kStart[] =
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_drip\","
    "\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-mock-1\",\"content\":[],"
    "\"stop_reason\":null,\"usage\":{\"input_tokens\":12,\"output_tokens\":1}}}\n\n"
    "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
    "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
constexpr char kDelta[] =
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
    "\"delta\":{\"type\":\"text_delta\",\"text\":\"tick \"}}\n\n";
constexpr char kEnd[] =
    "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
    "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
    "\"end_turn\",\"stop_sequence\":null},\"usage\":{\"output_tokens\":7}}\n\n"
    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

std::string chunk(std::string_view data) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out = size;
  out.append(data);
  out.append("\r\n");
  return out;
}

// Writes all of `s` to a non-blocking socket whose buffer has room for these small writes.
bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Whether `buf` holds a whole request: its head and Content-Length bytes of body.
bool requestComplete(const std::string& buf) {
  const size_t head_end = buf.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  std::string head = buf.substr(0, head_end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t length = 0;
  if (auto at = head.find("content-length:"); at != std::string::npos) {
    length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
  }
  return buf.size() >= head_end + 4 + length;
}

}  // namespace

DripUpstream::DripUpstream(int deltas, std::chrono::milliseconds interval)
    : deltas_(deltas), interval_(interval) {}

DripUpstream::~DripUpstream() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  for (int fd : {listen_fd_, epoll_fd_, wake_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool DripUpstream::Start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) return false;
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 4096) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return false;
  }
  port_ = ntohs(a.sin_port);
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_fd_ < 0 || wake_fd_ < 0) return false;
  for (int fd : {listen_fd_, wake_fd_}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  }
  thread_ = std::thread([this] { loop(); });
  return true;
}

void DripUpstream::loop() {
  struct Stream {
    std::string request;
    bool answering = false;
    int sent = 0;  // deltas
  };
  std::unordered_map<int, Stream> streams;
  const std::string delta = chunk(kDelta);
  const std::string end = chunk(kEnd) + "0\r\n\r\n";
  auto drop = [&](int fd) {
    ::close(fd);
    streams.erase(fd);
  };
  auto next_tick = SteadyClock::now() + interval_;
  std::vector<epoll_event> events(1024);
  for (;;) {
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - SteadyClock::now());
    const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()),
                               static_cast<int>(std::max<long>(0, wait.count())));
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_fd_) {
        for (auto& [sfd, s] : streams) ::close(sfd);
        return;
      }
      if (fd == listen_fd_) {
        for (;;) {
          const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (c < 0) break;
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP;
          ev.data.fd = c;
          ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c, &ev);
          streams[c];
        }
        continue;
      }
      auto it = streams.find(fd);
      if (it == streams.end()) continue;
      char buf[4096];
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) {
        if (got < 0 && errno == EAGAIN) continue;
        drop(fd);
        continue;
      }
      Stream& s = it->second;
      if (s.answering) continue;  // nothing more is expected of a client mid-stream
      s.request.append(buf, static_cast<size_t>(got));
      if (!requestComplete(s.request)) continue;
      s.answering = true;
      s.request.clear();
      s.request.shrink_to_fit();
      if (!writeAll(fd, std::string(kHead) + chunk(kStart))) drop(fd);
    }
    if (SteadyClock::now() < next_tick) continue;
    next_tick += interval_;
    std::vector<int> ended;
    for (auto& [fd, s] : streams) {
      if (!s.answering) continue;
      if (s.sent < deltas_) {
        ++s.sent;
        if (!writeAll(fd, delta)) ended.push_back(fd);
      } else {
        (void)writeAll(fd, end);
        ended.push_back(fd);
      }
    }
    for (int fd : ended) drop(fd);
  }
}

HoldResult HoldStreams(uint16_t port, const std::string& path, const std::string& body, int streams,
                       double deadline, const std::function<void()>& all_open) {
  struct Stream {
    std::string tail;  // the last bytes read, so an event name split across reads still counts
    bool head_seen = false;
    bool opened = false;
    bool stopped = false;  // message_stop seen
  };
  HoldResult r;
  const auto start = SteadyClock::now();
  const auto end = start + std::chrono::duration_cast<SteadyClock::duration>(
                               std::chrono::duration<double>(deadline));
  const std::string request = "POST " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: application/json\r\nX-Api-Key: sk-ant-load\r\n"
                              "Anthropic-Version: 2023-06-01\r\nConnection: close\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::unordered_map<int, Stream> open;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < streams; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      ++r.failed;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      ++r.failed;
      continue;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    open[fd];
  }
  bool told = false;
  int settled = r.failed;  // streams that had their first event or ended without it
  auto maybeTell = [&] {
    if (!told && settled >= streams) {
      told = true;
      if (all_open) all_open();
    }
  };
  const std::string_view delta_name = "event: content_block_delta";
  std::vector<epoll_event> events(1024);
  while (!open.empty() && SteadyClock::now() < end) {
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      auto it = open.find(fd);
      if (it == open.end()) continue;
      Stream& s = it->second;
      if (events[i].events & EPOLLOUT) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
        if (!writeAll(fd, request)) {
          ++r.failed;
          ::close(fd);
          open.erase(it);
          continue;
        }
      }
      if ((events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) continue;
      bool closed = false;
      for (;;) {
        char buf[16384];
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got < 0 && errno == EAGAIN) break;
        if (got <= 0) {
          closed = true;
          break;
        }
        std::string text = s.tail;
        text.append(buf, static_cast<size_t>(got));
        if (!s.head_seen) {
          s.head_seen = true;
          if (text.compare(0, 12, "HTTP/1.1 200") != 0) {
            closed = true;
            s.stopped = false;
            break;
          }
        }
        if (!s.opened && text.find("message_start") != std::string::npos) {
          s.opened = true;
          ++r.opened;
          ++settled;
        }
        // The tail is shorter than the name: each event is found once, in the read it ends in.
        for (size_t at = text.find(delta_name); at != std::string::npos;
             at = text.find(delta_name, at + delta_name.size())) {
          ++r.deltas;
        }
        if (text.find("message_stop") != std::string::npos) s.stopped = true;
        const size_t keep = std::min(text.size(), delta_name.size() - 1);
        s.tail = text.substr(text.size() - keep);
      }
      if (closed) {
        if (s.stopped) {
          ++r.completed;
        } else {
          ++r.failed;
        }
        if (!s.opened) ++settled;
        ::close(fd);
        open.erase(it);
      }
    }
    maybeTell();
  }
  for (auto& [fd, s] : open) {
    ::close(fd);
    ++r.failed;  // still open at the deadline
  }
  ::close(ep);
  r.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  return r;
}

}  // namespace zuvo::bench
