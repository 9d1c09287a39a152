// Internals of the HTTP client, shared by its .cc files and its tests; not for other modules.
//
// Every exchange is a Transfer run by the Engine: one curl multi handle driven by one thread per
// Client (the loop). Callers never touch a curl handle after handing it over: they post commands
// (add, abort, resume) and wait on the transfer's condition variable. Response bytes land in the
// transfer's buffer, which the ResponseBody drains; a full buffer pauses the transfer, so a slow
// reader holds at most ~1 MiB. Streamed request bodies are pulled from the caller's Reader by a
// helper thread, since that Reader may block and the loop must not.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/result.h"

namespace zuvo::http::internal {

using SteadyClock = std::chrono::steady_clock;

// Above this many unread response bytes the transfer is paused, and resumed once the reader
// has brought it down to half.
constexpr size_t kMaxBufferedBody = 1 << 20;
constexpr size_t kResumeBufferedBody = kMaxBufferedBody / 2;

class Engine;

// One request/response exchange. Fields are grouped by who may touch them.
struct Transfer {
  // Fixed before the transfer is handed to the loop.
  std::string error_prefix;  // `Post "http://..."`
  std::string host;          // without IPv6 brackets, for error texts
  std::string port;
  bool via_proxy = false;
  bool want_gzip = false;  // we asked for gzip, so we decode it
  bool head = false;
  bool stream_upload = false;
  int64_t upload_size = -1;  // -1: unknown (chunked)
  std::chrono::milliseconds header_timeout{0};
  std::optional<SteadyClock::time_point> overall_deadline;
  ContextPtr ctx;
  std::shared_ptr<Engine> engine;
  std::unique_ptr<Reader> body_stream;  // the pump thread's only

  // Loop thread only (curl callbacks run there).
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* proxy_headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string body;  // a request body held in memory
  size_t body_pos = 0;
  bool upload_done = false;
  int64_t up_sent = 0;  // streamed bytes handed to curl
  std::optional<SteadyClock::time_point> header_deadline;
  bool got_header = false;
  // The response being received; reset on every status line.
  int status = 0;
  std::string status_text;
  std::string proto;
  std::vector<std::pair<std::string, std::string>> raw_header;

  std::mutex mu;
  std::condition_variable cv;     // header, body bytes, end: for Do and Read
  std::condition_variable up_cv;  // room in the upload buffer: for the pump
  // Guarded by mu.
  bool header_ready = false;
  ClientResponse response;  // moved out by Do
  bool gunzip = false;
  bool finished = false;
  std::optional<Error> error;  // why it ended early; bare, without the request prefix
  bool discard = false;        // the error wins over bytes still buffered
  std::string buf;
  size_t buf_pos = 0;
  bool recv_paused = false;
  bool closed = false;
  uint64_t ctx_callback = 0;
  // The upload pipe between the pump thread and curl's read callback.
  std::string up_buf;
  size_t up_pos = 0;
  bool up_eof = false;
  std::optional<Error> up_error;
  bool send_paused = false;

  ~Transfer() {
    curl_slist_free_all(headers);
    curl_slist_free_all(proxy_headers);
  }
  size_t bufferedLocked() const { return buf.size() - buf_pos; }
};

using TransferPtr = std::shared_ptr<Transfer>;

// The loop: owns the multi handle and every easy handle added to it. Add, Abort,
// AbortFromContext, Resume and Stop may be called from any thread.
class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the exchange; `t->easy` belongs to the loop from now on.
  void Add(TransferPtr t) { post({Command::kAdd, std::move(t), {}}); }
  // Ends the exchange with `err`, or with its context's error.
  void Abort(TransferPtr t, Error err) { post({Command::kAbort, std::move(t), std::move(err)}); }
  void AbortFromContext(TransferPtr t) { post({Command::kAbortCtx, std::move(t), {}}); }
  // Lifts the pauses that its buffers no longer need.
  void Resume(TransferPtr t) { post({Command::kResume, std::move(t), {}}); }
  // Fails every exchange still running and ends the loop. Later commands are dropped.
  void Stop();

  // A transfer's deadline appeared or moved. Loop thread only.
  void DeadlinesChanged() { recheck_ = true; }

 private:
  struct Command {
    enum Kind { kAdd, kAbort, kAbortCtx, kResume } kind;
    TransferPtr t;
    Error err;
  };

  void post(Command c);
  void run();
  void apply(Command& c);
  void drainDone();
  int checkDeadlines();
  void abort(const TransferPtr& t, Error err);
  void finish(const TransferPtr& t, std::optional<Error> err, bool discard);

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Command> commands_;  // guarded by mu_
  bool stopping_ = false;          // guarded by mu_
  // Loop thread only.
  std::unordered_map<CURL*, TransferPtr> active_;
  bool recheck_ = true;  // scan deadlines before next_check_
  SteadyClock::time_point next_check_{};
};

// Points the easy handle's callbacks at `t`; `upload` adds the request body's (loop.cc).
void InstallCallbacks(Transfer* t, bool upload);

// The reader of a transfer whose header arrived (body.cc).
std::unique_ptr<ResponseBody> NewResponseBody(TransferPtr t, bool gunzip);

// Feeds `t->body_stream` into the upload buffer until it ends, fails, or the exchange is over.
// Runs on its own thread (body.cc).
void PumpUpload(TransferPtr t);

// Go's strconv.Quote for the ASCII range: `"`, `\` and control bytes escaped; other bytes kept.
std::string GoQuote(std::string_view s);

// The URL as Go's errors show it: a password in the user info becomes "***", then quoted.
std::string QuoteUrl(std::string_view url);

// The reason a finished transfer failed, worded like Go's transport errors ("dial tcp
// 127.0.0.1:1: connect: connection refused"), without the `Method "url": ` prefix. kTimeout for
// time-outs, kUnavailable for everything else.
Error TransferError(CURL* easy, CURLcode rc, const char* errbuf, std::string_view host,
                    std::string_view port, bool via_proxy);

}  // namespace zuvo::http::internal
