// Pieces of the HTTP server shared by its .cc files and their tests. Not for other modules.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/http.h"
#include "base/http/http_server.h"
#include "base/mutex.h"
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

// Watches the sockets of connections to notice a peer that went away (reset, or closed with
// nothing left to read) while a handler runs and is blocked elsewhere. Bytes of a pipelined
// next request are not a hang-up. A connection registers once for its whole life; a request
// only arms and disarms the connection's own watch, so serving takes no lock shared between
// connections and no system call. One thread for the whole server; thread-safe.
class HangupWatcher {
 public:
  class Watch;

  static Result<std::unique_ptr<HangupWatcher>> New();
  ~HangupWatcher();
  HangupWatcher(const HangupWatcher&) = delete;
  HangupWatcher& operator=(const HangupWatcher&) = delete;

  // Starts watching `fd` (a connected socket); nullptr when the kernel refuses it, in which
  // case hang-ups go unnoticed until the connection next reads. Unregister before closing fd.
  std::shared_ptr<Watch> Register(int fd);
  void Unregister(const std::shared_ptr<Watch>& watch);

  // One connection's watch; Arm and Disarm are for its own thread.
  class Watch : public std::enable_shared_from_this<Watch> {
   public:
    // Until Disarm, a hang-up calls `on_hangup` once: on the watcher's thread, or here at once
    // when the peer is already gone.
    void Arm(std::function<void()> on_hangup);
    // After it returns no new call of the callback starts; one already running may finish.
    void Disarm();

   private:
    friend class HangupWatcher;
    Watch(HangupWatcher& owner, uint64_t id, int fd) : owner_(owner), id_(id), fd_(fd) {}

    HangupWatcher& owner_;
    const uint64_t id_;
    Mutex mu_;                                         // this connection's only
    int fd_ GUARDED_BY(mu_);                           // -1 once unregistered
    std::function<void()> on_hangup_ GUARDED_BY(mu_);  // set while armed
    bool peer_closed_ GUARDED_BY(mu_) = false;  // the peer's FIN, a reset or an error was seen
    bool polled_ GUARDED_BY(mu_) = false;       // in the watcher's drain list
  };

 private:
  HangupWatcher(int epoll_fd, int wake_fd);
  void run();
  // The peer closed while armed: fire when nothing is left to read, else poll until then.
  // The callback to run (outside the lock) lands in `fire`.
  void onClosedLocked(Watch& w, bool reset, std::vector<std::function<void()>>* fire)
      REQUIRES(w.mu_);
  std::shared_ptr<Watch> find(uint64_t id);
  // True when the peer closed and nothing is left to read.
  static bool drained(int fd);

  // Registrations, sharded by id so connections opening and closing do not queue on one lock.
  static constexpr size_t kShards = 16;
  struct Shard {
    Mutex mu;
    std::unordered_map<uint64_t, std::shared_ptr<Watch>> watches GUARDED_BY(mu);
  };

  const int epoll_fd_;
  const int wake_fd_;
  std::atomic<uint64_t> next_id_{1};
  Shard shards_[kShards];
  // Watches whose peer closed with bytes still unread: polled until drained. Rarely touched.
  Mutex poll_mu_;  // taken under a watch's mu_
  std::vector<std::shared_ptr<Watch>> polled_ GUARDED_BY(poll_mu_);
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Bytes read from the socket and not yet parsed. Reads go straight into spare room at the end:
// nothing is zero-filled per read, and parsed bytes are dropped by moving the unread rest to
// the front only when room is needed.
class InputBuffer {
 public:
  std::string_view unread() const { return {data_.get() + begin_, end_ - begin_}; }
  bool empty() const { return begin_ == end_; }
  void consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  void clear() { begin_ = end_ = 0; }
  // At least `n` writable bytes at the end; commit what was written.
  char* prepare(size_t n);
  size_t room() const { return cap_ - end_; }
  size_t capacity() const { return cap_; }
  void commit(size_t n) { end_ += n; }
  // Keeps only the unread bytes, in a buffer of their size (none when there are none), for a
  // connection that waits without a thread.
  void shrink();

 private:
  std::unique_ptr<char[]> data_;
  size_t cap_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Threads for connections that have bytes to serve. A task goes to an idle worker when there is
// one, else to a new thread: there is no cap, as a request holds its thread while it runs. A few
// workers stay idle for reuse, each for a while; one idle longer hands its allocator cache back
// first. Thread-safe; the destructor waits for every worker, so every task must end first.
class WorkerPool {
 public:
  WorkerPool() = default;
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a worker; false when no thread could be had (the task is dropped).
  bool Run(std::function<void()> task);
  // Workers alive now, busy or idle.
  size_t Size();

 private:
  struct Worker {
    CondVar cv;
    std::function<void()> task;  // set by Run under mu_; run outside it
    std::list<Worker>::iterator self;
    std::thread thread;     // set under mu_ once made
    bool starting = false;  // under mu_: made off the lock, `thread` not set yet
  };
  // Runs `first`, then the tasks Run hands this worker while it is idle.
  void work(Worker* w, std::function<void()> first);
  // Waits for a task as an idle worker; false when the worker is to end.
  bool waitForTask(Worker* w) REQUIRES(mu_);

  Mutex mu_;
  CondVar exited_cv_;
  std::list<Worker> workers_ GUARDED_BY(mu_);
  std::vector<Worker*> idle_ GUARDED_BY(mu_);        // the last one idle is the first reused
  std::vector<std::thread> exited_ GUARDED_BY(mu_);  // ended workers, to join
  bool stopping_ GUARDED_BY(mu_) = false;
};

// What a failed write to the client reads as: "write tcp L->R: i/o timeout" when the client took
// nothing for the write time-out (err 0), else "write tcp L->R: write: <errno text>".
zuvo::Error WriteFailure(std::string_view local, std::string_view remote, int err);

// One detached answer to relay: the client's socket, the source, and the bytes still owed to the
// client before the body (the committed header).
struct RelayJob {
  int client_fd = -1;
  DetachedAnswer* answer = nullptr;
  std::string head;
  std::chrono::milliseconds write_idle_timeout{0};  // zero: none
  std::string local_addr, remote_addr;              // for error texts
  // Called once at the end, on a worker of the pool (on the loop's thread when none can be had),
  // after the loop let go of both sockets.
  std::function<void(RelayEnd)> finish;
};

// Event loops that relay detached answers: one thread per core at most, each started when first
// needed, each with one epoll set (Boost.Asio) and one read buffer for all its relays. A relay
// reads the source whenever it is readable and writes each piece to the client, chunked, in one
// send; a client slow to take them stops the reads until it catches up (or the write time-out
// passes). A relay holds no thread and no buffer of its own while it waits. Thread-safe.
class RelayLoops {
 public:
  explicit RelayLoops(WorkerPool& pool);
  ~RelayLoops();  // every relay must have ended
  RelayLoops(const RelayLoops&) = delete;
  RelayLoops& operator=(const RelayLoops&) = delete;

  // Starts relaying `job`; false when it cannot be (no loop thread, or the kernel refused a
  // socket): the answer and the head are the caller's still.
  bool Start(RelayJob& job);
  // Relays running now.
  size_t Running() const { return running_.load(std::memory_order_relaxed); }

 private:
  struct Loop;
  class Relay;
  Loop* pick();

  WorkerPool& pool_;
  Mutex mu_;
  std::vector<std::unique_ptr<Loop>> loops_ GUARDED_BY(mu_);  // sized at start, filled lazily
  std::atomic<size_t> next_{0};
  std::atomic<size_t> running_{0};
};

class Conn;
class ConnResponse;

// Holds connections that wait for their peer (idle between requests, or a header not yet whole)
// without a thread: one epoll set, with each connection's deadline. Bytes hand a connection to
// the worker pool (Conn::Resume); a deadline passing, or the peer closing an idle connection,
// ends it on this loop's thread (Conn::End). One thread; Park is thread-safe.
class ConnLoop {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  static Result<std::unique_ptr<ConnLoop>> New(WorkerPool& pool);
  ~ConnLoop();  // every connection parked must have ended
  ConnLoop(const ConnLoop&) = delete;
  ConnLoop& operator=(const ConnLoop&) = delete;

  // The caller's last touch of `conn`: it waits here until its socket is readable or hung up,
  // or until `deadline` (none: Deadline::max()). False when the kernel refused the socket; the
  // connection is the caller's still, to end.
  bool Park(Conn& conn, Deadline deadline);
  // Connections parked now.
  size_t Parked() const { return parked_count_.load(std::memory_order_relaxed); }

 private:
  ConnLoop(WorkerPool& pool, int epoll_fd, int wake_fd);
  void run();
  // Takes `conn` out of the set of parked connections; false when it was not in it.
  bool unparkLocked(Conn& conn) REQUIRES(mu_);
  // Milliseconds to the next deadline, for epoll_wait (-1: none).
  int nextTimeoutLocked() REQUIRES(mu_);

  WorkerPool& pool_;
  const int epoll_fd_;
  const int wake_fd_;
  Mutex mu_;
  // Parked connections with a deadline, soonest first. A connection's park fields are guarded
  // by mu_ too (the analysis cannot name it from Conn).
  std::set<std::pair<Deadline, Conn*>> timers_ GUARDED_BY(mu_);
  Deadline wait_until_ GUARDED_BY(mu_){};  // the end of the loop's current sleep
  std::atomic<size_t> parked_count_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One accepted connection. It runs on a worker while it has bytes to serve (Resume) and waits
// parked on the loop in between, holding no thread; while a relay loop sends an answer its
// handler detached, the connection is the relay's until FinishRelay.
class Conn {
 public:
  Conn(int fd, std::string remote_addr, std::string local_addr, const Handler& handler,
       const ServerOptions& options, HangupWatcher& watcher, ConnLoop& loop, RelayLoops& relays,
       std::function<void()> on_end);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // On a worker: reads and answers the requests whose bytes are at hand, then parks on the loop
  // or ends. The first call starts the connection. Owns the socket and closes it.
  void Resume();
  // On a worker: the relay of a detached answer ended; the answer is finished (its record
  // first, then its end), and the connection goes on to the next request, parks or ends.
  void FinishRelay(const RelayEnd& end);
  // Ends the connection: the socket closed, then `on_end` called, as the last touch of this
  // object (the server may free it then).
  void End();
  // The loop's thread, parked: the connection is idle between requests and the socket has
  // nothing to read, so a hang-up ends it here.
  bool IdleWithNothingToRead() const;
  // Any thread: ends the connection soon (blocked reads and writes fail) and cancels the
  // running request's context with `cause`.
  void Shutdown(CancelCause cause = CancelCause::kCaller);
  // Any thread: the server stops. A connection between requests (idle, or reading a header)
  // ends now; a running request goes on, and the connection ends after its answer.
  void Drain();
  // Any thread: since when the connection has been waiting for its peer (idle between
  // requests, a header not yet whole since its wait began, the last gap in a body), in
  // steady-clock nanoseconds; 0 while it is busy (running a handler that does not read,
  // writing, or not started).
  int64_t WaitingSince() const { return waiting_since_.load(std::memory_order_relaxed); }
  // Any thread: Shutdown was called; the slot is on its way to being free.
  bool Ending() const { return ending_.load(std::memory_order_relaxed); }
  // The peer's address without its port ("127.0.0.1", "[::1]").
  std::string_view RemoteHost() const {
    return std::string_view(remote_addr_).substr(0, remote_addr_.rfind(':'));
  }

 private:
  friend class ConnResponse;
  friend class ConnBody;
  friend class ConnLoop;
  enum class ReadStatus { kData, kEOF, kTimeout, kError, kWoken, kAgain };
  // How a request ended: the connection serves the next one, ends, or relays a detached answer.
  enum class Served { kNext, kEnd, kRelaying };
  // What the connection does once it has served what it could: wait parked, end, or relay.
  enum class After { kPark, kEnd, kRelaying };
  // One request from its header to the end of its answer, on the heap so that a detached answer
  // keeps it while the connection holds no thread.
  struct Running {
    Request req;
    std::unique_ptr<ConnResponse> w;
    CancelFunc cancel;
    std::unique_ptr<DetachedAnswer> answer;  // set by Detach
  };
  // How far reading the next header got with the bytes at hand.
  enum class HeaderStatus { kDone, kWait, kEnd };
  using Deadline = std::chrono::steady_clock::time_point;

  // Runs `step` (serving, or finishing a relay), then parks, ends or relays as it says; a relay
  // that cannot go to a loop runs here.
  void drive(const std::function<After()>& step);
  // Serves the requests whose bytes are at hand (`after_request`: one was just answered).
  After serveReady(bool after_request);
  // One request, its header read: checked, handled and answered. The steps below end the
  // connection (kEnd) after any answer they owe.
  Served serveRequest();
  // Reads the header from what the socket has, without waiting: kWait when more must come
  // (its bytes are kept), kEnd after 431, 505 or 400 for one that cannot be parsed, and with
  // nothing for a time-out or a close before it completes.
  HeaderStatus readHeader();
  // A fresh parser for the next header, timed from now (from the accept for the first).
  void startHeader();
  // The parsed header as a Request; 400 or 501 for what cannot be served: a bad target, a
  // transfer coding other than plain chunked, a missing, repeated or malformed Host, a control
  // byte in a value. *version gets the protocol version as 10 or 11.
  bool buildRequest(Request& req, int* version);
  // An Expect header other than "100-continue" is answered 417; *expect_continue is set when a
  // "100 Continue" is due before the body is read (HTTP/1.1 with a body).
  bool meetExpectation(const Request& req, int version, bool* expect_continue);
  // Runs the handler with a context that a hang-up or Shutdown cancels, then ends the answer
  // (unless the handler detached it).
  Served runRequest(std::unique_ptr<Running> run, int version, bool expect_continue);
  // The request's end: the watch and the context let go, the answer finished (cut short when
  // `cut`; nothing more sent after a panic or a shutdown). True when the connection is reused.
  bool endRequest(Running& run, bool panicked, bool cut);
  // The relay's end for the request it served (FinishRelay's first part).
  bool endRelay(const RelayEnd& end);
  // Hands the detached answer to a relay loop; false when none took it.
  bool startRelay();
  // The relay on this thread, blocking, for when no loop took it.
  RelayEnd relayHere();
  // False when the handler threw (logged as a panic; the answer is cut short).
  bool callHandler(class ConnResponse& w, Request& req);
  // Whether bytes (or a hang-up) come within a moment after an answer.
  bool nextComesSoon();
  // Reads what the socket has now into `in_`; kAgain when it has nothing.
  ReadStatus readNow();
  // Reads what the socket has into `in_`, waiting until `deadline` (none: null). With `wake_fd`,
  // also returns kWoken once that eventfd is signalled (and clears it).
  ReadStatus fill(const Deadline* deadline, int wake_fd = -1);
  // Waits for request body bytes, up to the body idle time-out; kTimeout too when a stretch of
  // waiting (the rate window) brought fewer bytes than the minimum body rate asks.
  ReadStatus fillBody(int wake_fd);
  // Frees what a connection waiting without a thread does not need, and gives its deadline.
  Deadline prepareToPark();
  // Queues bytes for the client; sends once enough are queued. Fails after a write error.
  Result<void> write(std::string_view data);
  Result<void> flush();
  Result<void> sendAll(std::string_view first, std::string_view second);
  // Waits until the socket takes bytes again: 0 then, or with `*stalled` set once the write
  // time-out passed first; else the poll's errno.
  int waitWritable(bool* stalled);
  // Request body bytes, decoded; 0 at the end. Also from another thread while the handler waits
  // on it (a client pumping the body upstream); such reads fail with kCanceled once interrupted.
  Result<size_t> readBody(char* buf, size_t n);
  // Any thread: cuts short the body reads of other threads than the connection's, the one in
  // progress and every later one, until the next request. The connection's own reads go on, so
  // it can still drain the body or close.
  void interruptForeignReads();
  // The eventfd that wakes a foreign read, made at the first one; -1 when it cannot be made.
  int foreignWakeFd();
  void replyError(std::string_view status, std::string_view body);
  void closeWriteAndWait();
  void closeSocket();
  bool shutDown();

  // Closed only by the thread that runs the connection, under fd_mu_, and read by it without:
  // other threads take fd_mu_ to read it, which the analysis cannot tell apart, so no
  // GUARDED_BY.
  int fd_;
  const std::string remote_addr_;
  const std::string local_addr_;
  const Handler& handler_;
  const ServerOptions& options_;
  HangupWatcher& watcher_;
  ConnLoop& loop_;
  RelayLoops& relays_;
  const std::function<void()> on_end_;
  const std::chrono::steady_clock::time_point accepted_;
  // The worker running the connection now: the handler's own body reads come from it.
  std::atomic<std::thread::id> serve_thread_;

  Mutex fd_mu_;
  bool shut_down_ GUARDED_BY(fd_mu_) = false;
  bool draining_ GUARDED_BY(fd_mu_) = false;
  // Set from the start of a request to the end of its answer.
  CancelCauseFunc cancel_current_ GUARDED_BY(fd_mu_);

  // Body reads on other threads: stopped for the rest of the request once interrupted.
  std::atomic<bool> foreign_reads_stopped_{false};
  Mutex foreign_mu_;
  int foreign_wake_fd_ GUARDED_BY(foreign_mu_) = -1;

  std::shared_ptr<HangupWatcher::Watch> watch_;  // null when the watcher refused the socket
  std::atomic<int64_t> waiting_since_{0};
  std::atomic<bool> ending_{false};

  // Between parks, kept by whichever worker runs the connection.
  bool started_ = false;
  bool first_ = true;             // no request served yet
  bool header_started_ = false;   // a header's bytes are being read into parser_
  Deadline header_deadline_{};    // the header's time-out (when timed)
  Deadline idle_deadline_{};      // the keep-alive wait's (when timed)
  size_t header_bytes_ = 0;       // taken by the parser so far
  bool header_got_some_ = false;  // a byte of the header came

  // The loop's, under its mutex: in its set, and the deadline it is filed under.
  bool parked_ = false;
  bool in_epoll_ = false;
  Deadline park_deadline_{};

  InputBuffer in_;
  std::string out_;
  std::optional<zuvo::Error> write_error_;

  // The request being served.
  struct Parser;
  std::unique_ptr<Parser> parser_;
  bool body_done_ = false;
  int64_t body_read_ = 0;  // decoded body bytes handed out so far
  // The current stretch of waiting on the body's bytes, and the bytes that came in it.
  std::chrono::steady_clock::duration body_window_waited_{};
  int64_t body_window_bytes_ = 0;
  std::optional<zuvo::Error> body_error_;
  class ConnResponse* response_ = nullptr;
  CancelFunc ctx_cancel_;  // the running request's; a write failure cancels it
  // The request whose detached answer a relay loop is sending, from the handler's return to
  // FinishRelay; the connection is the relay's meanwhile.
  std::unique_ptr<Running> relaying_;
  std::unique_ptr<DetachedAnswer> detached_;  // handed over by Detach while the handler runs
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
  // Commits the header chunked and hands `answer` to the connection, for an answer that has set
  // its header and written nothing, with a Content-Type, over HTTP/1.1, not to a HEAD, with a
  // body and no declared length or transfer coding.
  bool Detach(std::unique_ptr<DetachedAnswer>* answer) override;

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
  // Queues the status line and header, framed for what is known of the body by now: `p` is
  // its first bytes (all of it once the handler is done).
  void commitHeader(std::string_view p);
  struct HeaderPlan;
  // Its steps, in order. The Content-Length of a body known whole, and whether the connection
  // is kept (HTTP/1.0 keep-alive, close asked for).
  void planLengthAndKeepAlive(HeaderPlan& plan, std::string_view p);
  // Reads what is left of the request body (up to kMaxPostHandlerReadBytes) so a client that
  // sends all before reading is not stuck; past that, or after a failed read, the connection
  // closes.
  void drainBeforeAnswer(HeaderPlan& plan);
  // Content-Type sniffed from `p` when the handler set none; Date; no body headers for a
  // status that has no body.
  void planContentHeaders(HeaderPlan& plan, std::string_view p);
  // Content-Length, chunked, or until the connection closes; "Connection: close" when it will.
  void planTransfer(HeaderPlan& plan);
  void writeHeaderBlock(const HeaderPlan& plan);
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
