// A scripted loopback HTTP/1.1 server and small helpers for the HTTP client's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/http/http_client.h"
#include "base/mutex.h"
#include "gtest/gtest.h"

namespace zuvo::http::testutil {

using std::chrono::milliseconds;

// Upper bound for any wait in the scripted server, so a broken client fails a test instead of
// hanging it.
constexpr milliseconds kServerPatience{3000};

inline std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One request as the test server received it.
struct Received {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;

  std::optional<std::string> Get(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (lower(k) == lower(name)) return v;
    }
    return std::nullopt;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) out.push_back(lower(k));
    std::sort(out.begin(), out.end());
    return out;
  }
};

class TestServer;

// One accepted connection, driven by a handler on its own thread.
class Conn {
 public:
  Conn(int fd, TestServer* server) : fd_(fd), server_(server) {}

  // The next request, or nothing once the client closed the connection.
  std::optional<Received> ReadRequest();
  // The next request's header only, its body left unread (for answers that come early); false
  // once the client closed the connection. ReadBody then reads the body into `r`.
  std::optional<Received> ReadHeader();
  bool ReadBody(Received* r);
  int fd() const { return fd_; }
  // A slow reader: each later receive (16 KiB at most) waits `pause` first.
  void SetReadPause(milliseconds pause) { read_pause_ = pause; }
  bool Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // True once the peer closed the connection, false after `patience`.
  bool WaitClosed(milliseconds patience = kServerPatience) {
    auto until = std::chrono::steady_clock::now() + patience;
    char c[4096];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        ssize_t n = ::recv(fd_, c, sizeof(c), 0);
        if (n <= 0) return true;
      }
    }
    return false;
  }

 private:
  bool fill() {
    char tmp[16384];
    if (read_pause_.count() > 0) std::this_thread::sleep_for(read_pause_);
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kServerPatience.count())) <= 0) return false;
    ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  bool readLine(std::string* line) {
    size_t end;
    while ((end = buf_.find("\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    *line = buf_.substr(0, end);
    buf_.erase(0, end + 2);
    return true;
  }
  bool readBytes(size_t n, std::string* out) {
    while (buf_.size() < n) {
      if (!fill()) return false;
    }
    out->append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }

  int fd_;
  TestServer* server_;
  std::string buf_;
  milliseconds read_pause_{0};
};

// A loopback HTTP/1.1 server that runs `handler` for each connection and records requests.
class TestServer {
 public:
  using Handler = std::function<void(Conn&)>;

  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(listen_fd_, 16), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { acceptLoop(); });
  }

  // Serves every request of every connection with the raw response `respond` gives.
  static Handler Respond(std::function<std::string(const Received&)> respond) {
    return [respond](Conn& c) {
      while (auto r = c.ReadRequest()) {
        if (!c.Write(respond(*r))) return;
      }
    };
  }

  ~TestServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    accept_thread_.join();
    {
      MutexLock lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conn_threads_) t.join();
    for (int fd : fds_) ::close(fd);
  }

  int port() const { return port_; }
  std::string Url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  int connections() const {
    MutexLock lock(mu_);
    return static_cast<int>(fds_.size());
  }
  std::vector<Received> requests() const {
    MutexLock lock(mu_);
    return requests_;
  }
  void Record(Received r) {
    MutexLock lock(mu_);
    requests_.push_back(std::move(r));
  }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      if (stopping_) {
        ::close(fd);
        return;
      }
      MutexLock lock(mu_);
      fds_.push_back(fd);
      conn_threads_.emplace_back([this, fd] {
        Conn c(fd, this);
        handler_(c);
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  mutable Mutex mu_;
  std::vector<int> fds_ GUARDED_BY(mu_);
  std::vector<std::thread> conn_threads_ GUARDED_BY(mu_);
  std::vector<Received> requests_ GUARDED_BY(mu_);
};

inline std::optional<Received> Conn::ReadRequest() {
  std::optional<Received> r = ReadHeader();
  if (!r || !ReadBody(&*r)) return std::nullopt;
  server_->Record(*r);
  return r;
}

inline std::optional<Received> Conn::ReadHeader() {
  Received r;
  std::string line;
  if (!readLine(&line)) return std::nullopt;
  size_t a = line.find(' '), b = line.rfind(' ');
  r.method = line.substr(0, a);
  r.target = line.substr(a + 1, b - a - 1);
  while (readLine(&line) && !line.empty()) {
    size_t colon = line.find(':');
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), v);
  }
  return r;
}

inline bool Conn::ReadBody(Received* r) {
  std::string line;
  if (auto te = r->Get("Transfer-Encoding"); te && lower(*te) == "chunked") {
    for (;;) {
      if (!readLine(&line)) return false;
      size_t n = std::stoul(line, nullptr, 16);
      if (n == 0) {
        while (readLine(&line) && !line.empty()) {
        }
        return true;
      }
      std::string crlf;
      if (!readBytes(n, &r->body) || !readBytes(2, &crlf)) return false;
    }
  }
  if (auto cl = r->Get("Content-Length")) return readBytes(std::stoul(*cl), &r->body);
  return true;
}

inline std::string okResponse(std::string_view body, std::string_view extra_headers = "") {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n{}\r\n{}", body.size(),
                     extra_headers, body);
}

inline std::string chunk(std::string_view data) {
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

inline std::string gzipBytes(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A one-shot signal between test threads.
class Latch {
 public:
  void Open() {
    MutexLock lock(mu_);
    open_ = true;
    cv_.NotifyAll();
  }
  bool Wait(milliseconds patience = kServerPatience) {
    MutexLock lock(mu_);
    return cv_.WaitFor(mu_, patience, [&]() REQUIRES(mu_) { return open_; });
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
};

inline ClientRequest get(std::string url) {
  ClientRequest r;
  r.url = std::move(url);
  return r;
}

inline Result<std::string> readAll(ClientResponse& resp) { return ReadAll(*resp.body); }

// Clears every variable the client reads when it is made (proxies, extra certificate
// authorities) and sets `vars`, for one scope; the old values come back after.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::string>& vars) {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                             "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(name);
    }
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A stream read as an event loop reads it. The server sends a chunked header, then each of
// `steps` once the test opens its latch (Send), then waits for the client to close.
class SteppedStream {
 public:
  explicit SteppedStream(std::vector<std::string> steps) : steps_(std::move(steps)) {
    for (size_t i = 0; i < steps_.size(); ++i) go_.push_back(std::make_unique<Latch>());
    server_ = std::make_unique<TestServer>([this](Conn& conn) {
      if (!conn.ReadRequest()) return;
      conn.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      for (size_t i = 0; i < steps_.size(); ++i) {
        if (!go_[i]->Wait() || !conn.Write(steps_[i])) return;
      }
      conn.WaitClosed();
    });
  }

  TestServer& server() { return *server_; }
  // Lets step `i` go out.
  void Send(size_t i) { go_[i]->Open(); }

 private:
  const std::vector<std::string> steps_;
  std::vector<std::unique_ptr<Latch>> go_;
  std::unique_ptr<TestServer> server_;  // last: stopped before the latches go
};

// Reads of `timed` with a deadline already past, up to the one that must wait: appends what
// they gave to `got`; true once the body ended, false at the wait or a failure (which fails the
// test).
inline bool DrainNow(TimedReader& timed, std::string* got) {
  char buf[64];
  for (;;) {
    auto n = timed.ReadUntil(buf, sizeof buf, std::chrono::steady_clock::time_point{});
    EXPECT_TRUE(n) << n.error().message;
    if (!n || !*n) return false;
    if (**n == 0) return true;
    got->append(buf, **n);
  }
}

// Waits for the socket `pollable` names to be readable; false when it names none or stays
// quiet for 30 s.
inline bool WaitReadable(const PollableReader& pollable) {
  const int fd = pollable.PollFd();
  pollfd p{fd, POLLIN, 0};
  return fd >= 0 && ::poll(&p, 1, 30'000) == 1;
}

}  // namespace zuvo::http::testutil
