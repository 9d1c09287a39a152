// Pieces of the HTTP server shared by its .cc files and their tests. Not for other modules.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/http.h"
#include "base/http_server.h"
#include "base/result.h"

namespace zuvo::http::internal {

// A request-target split as Go's url.ParseRequestURI does it.
struct RequestTarget {
  std::string path;       // percent-decoded
  std::string raw_path;   // as sent
  std::string raw_query;  // after the first '?', without it
  std::string host;       // authority of an absolute-form target ("http://h:1/x" -> "h:1")
};

// Fails (kInvalid) on what Go refuses: control bytes, a relative target, a bad escape, a
// scheme without a name. `authority_form` is for CONNECT's "host:port".
Result<RequestTarget> ParseRequestTarget(std::string_view target, bool authority_form);

// Go's http.DetectContentType for the signatures a gateway meets; "text/plain; charset=utf-8"
// for text and "application/octet-stream" for other binary data. Looks at 512 bytes at most.
std::string DetectContentType(std::string_view data);

// "Mon, 02 Jan 2006 15:04:05 GMT", as the Date header carries it.
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);

// Go's httpguts.ValidHostHeader: only bytes a host, an IPv6 literal or a port may hold.
bool ValidHostHeader(std::string_view host);

// Go's hasToken: `token` appears in `v` (case-insensitive) between list boundaries.
bool HasToken(std::string_view v, std::string_view token);

// Go's httpguts.HeaderValuesContainsToken: some comma-separated element of `values` equals
// `token`, ignoring case and surrounding blanks.
bool ValuesContainToken(const std::vector<std::string>& values, std::string_view token);

// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

// One line through the process logger.
void LogLine(std::string_view message);

// "ip:port" of a socket address ("[::1]:80"; v4-mapped IPv6 addresses print as IPv4).
std::string FormatSockAddr(const void* sockaddr, size_t len);

// Watches the sockets of connections whose handler is running, to notice a peer that went away
// (reset, or closed with nothing left to read) while the handler is blocked elsewhere. Bytes of
// a pipelined next request are not a hang-up. One thread for the whole server; thread-safe.
class HangupWatcher {
 public:
  static Result<std::unique_ptr<HangupWatcher>> New();
  ~HangupWatcher();
  HangupWatcher(const HangupWatcher&) = delete;
  HangupWatcher& operator=(const HangupWatcher&) = delete;

  // Calls `on_hangup` (once, on the watcher's thread) when the peer of `fd` goes away. The fd
  // must stay open until Unwatch returns.
  uint64_t Watch(int fd, std::function<void()> on_hangup);
  // After it returns no new call of the callback starts; one already running may finish.
  void Unwatch(uint64_t id);

 private:
  HangupWatcher(int epoll_fd, int wake_fd);
  void run();
  // True when the peer closed and nothing is left to read.
  static bool drained(int fd);

  struct Entry {
    int fd;
    std::function<void()> on_hangup;
    bool closed_with_data = false;  // FIN seen while bytes were pending; polled until drained
  };

  const int epoll_fd_;
  const int wake_fd_;
  std::mutex mu_;
  std::unordered_map<uint64_t, Entry> entries_;  // guarded by mu_
  uint64_t next_id_ = 1;                         // guarded by mu_
  size_t polled_ = 0;                            // entries with closed_with_data; mu_
  bool stop_ = false;                            // guarded by mu_
  std::thread thread_;
};

// One accepted connection, served on its own thread by Serve().
class Conn {
 public:
  Conn(int fd, std::string remote_addr, std::string local_addr, const Handler& handler,
       const ServerOptions& options, HangupWatcher& watcher);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads and answers requests until the connection ends. Owns the socket and closes it.
  void Serve();
  // Any thread: ends the connection soon (blocked reads and writes fail) and cancels the
  // running request's context.
  void Shutdown();

 private:
  friend class ConnResponse;
  friend class ConnBody;
  enum class ReadStatus { kData, kEOF, kTimeout, kError };
  using Deadline = std::chrono::steady_clock::time_point;

  bool serveOne(bool first);
  ReadStatus fill(const Deadline* deadline);
  // Queues bytes for the client; sends once enough are queued. Fails after a write error.
  Result<void> write(std::string_view data);
  Result<void> flush();
  Result<void> sendAll(std::string_view first, std::string_view second);
  // Request body bytes, decoded; 0 at the end.
  Result<size_t> readBody(char* buf, size_t n);
  void replyError(std::string_view status, std::string_view body);
  void closeWriteAndWait();
  void closeSocket();

  int fd_;  // closed only by the connection's thread, under fd_mu_
  const std::string remote_addr_;
  const std::string local_addr_;
  const Handler& handler_;
  const ServerOptions& options_;
  HangupWatcher& watcher_;
  const std::chrono::steady_clock::time_point accepted_;

  std::mutex fd_mu_;
  bool shut_down_ = false;     // guarded by fd_mu_
  CancelFunc cancel_current_;  // guarded by fd_mu_

  // Input: bytes read but not yet parsed are in_[in_pos_, in_.size()).
  std::string in_;
  size_t in_pos_ = 0;
  std::string out_;
  std::optional<zuvo::Error> write_error_;

  // The request being served.
  struct Parser;
  std::unique_ptr<Parser> parser_;
  bool body_done_ = false;
  int64_t body_read_ = 0;  // decoded body bytes handed out so far
  std::optional<zuvo::Error> body_error_;
  class ConnResponse* response_ = nullptr;
  CancelFunc ctx_cancel_;  // the running request's; a write failure cancels it
};

// The ResponseWriter of one request on a Conn, with Go's framing rules: the first
// kBufferBeforeChunking bytes are held so a short answer gets a Content-Length; past that, or
// after Flush, the body goes chunked unless the handler set a Content-Length. Used by the
// connection's thread only.
class ConnResponse final : public ResponseWriter {
 public:
  ConnResponse(Conn& conn, const Request& req, int version, bool expect_continue);

  Header& header() override { return handler_header_; }
  void WriteHeader(int status) override;
  Result<void> Write(std::string_view data) override;
  Result<void> Flush() override;
  bool header_written() const override { return wrote_header_; }
  int status() const override { return status_; }
  void Abort() override;

  // After the handler: sends what is buffered and ends the body.
  void Finish();
  bool ShouldReuseConnection() const;
  // Unread request bytes remain: half-close and wait a little before closing.
  bool ShouldLinger() const { return body_limit_hit_ || closed_body_early_; }
  // True once, when the body is first read and a "100 Continue" is still due.
  bool TakeContinue();

 private:
  Result<void> bufferedWrite(std::string_view p);
  Result<void> flushBuffer();
  Result<void> chunkWrite(std::string_view p);
  void commitHeader(std::string_view p);
  // Reads and drops up to `limit` body bytes; true when the body ended within them.
  bool discardBody(size_t limit, bool* failed);

  Conn& conn_;
  const Request& req_;
  const bool is_head_;
  const bool proto11_;
  const bool wants_close_;
  const bool wants10_keep_alive_;
  const bool expect_continue_;
  bool can_write_continue_;

  Header handler_header_;
  Header header_;  // as it was at WriteHeader
  int status_ = 0;
  bool wrote_header_ = false;  // WriteHeader called
  bool committed_ = false;     // status line and header queued on the connection
  bool chunking_ = false;
  bool handler_done_ = false;
  int64_t content_length_ = -1;
  int64_t written_ = 0;
  bool close_after_reply_ = false;
  bool body_limit_hit_ = false;
  bool closed_body_early_ = false;
  bool aborted_ = false;
  std::string buf_;
};

}  // namespace zuvo::http::internal
