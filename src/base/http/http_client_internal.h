// Internals of the HTTP client, shared by its .cc files and its tests; not for other modules.
//
// Every exchange is a Transfer driven by the threads that use it: Do runs curl until the
// response header arrives, and each Read of the body runs it until bytes arrive. Nothing crosses
// to another thread on the way. A Transfer borrows a Handle (a curl multi handle with one easy
// handle, and the connection that multi keeps) from the client's Pool and gives it back when
// the exchange ends, so the next call to the same origin reuses the connection on whichever
// thread it runs. Other threads (Close, the context's cancellation, the client's destruction)
// only post an abort and wake the multi; the driver acts on it. Streamed request bodies are
// pulled from the caller's Reader by a helper thread (the pump), since that Reader may block and
// the driver must keep watching its deadlines and aborts. The pump runs only inside Do: Do stops
// and joins it before it returns, so nothing reads the caller's stream once the caller has its
// answer (often the stream is the body of a request the caller is answering).
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/http/http_client.h"
#include "base/mutex.h"
#include "base/result.h"

namespace zuvo::http::internal {

using SteadyClock = std::chrono::steady_clock;

class ExtraRoots;

// Above this many unread response bytes the transfer is paused, and resumed once the reader
// has brought it down to half.
constexpr size_t kMaxBufferedBody = 1 << 20;
constexpr size_t kResumeBufferedBody = kMaxBufferedBody / 2;
// In-memory request bodies below this size go out in the same write as the header (curl's
// limit for doing so).
constexpr size_t kInlineBodyMax = 64 << 10;

// A curl multi handle with its one easy handle. The multi holds the connection cache, so a
// Handle is one reusable connection (or none yet). Owned by the Pool while idle, by one Transfer
// while in use.
// The options that never change for its origin are set once, when it serves its first call;
// each call sets only its own (URL, method, body, header list, callbacks' data).
struct Transfer;

struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string origin;  // what its cached connection, if any, leads to
  SteadyClock::time_point idle_since{};
  bool configured = false;              // the fixed options are set
  curl_slist* proxy_headers = nullptr;  // for a proxy's CONNECT; the easy handle points at it
  // The sockets curl opened for it and has not closed (told by its socket callbacks): its one
  // connection, once connected, since a multi of its own keeps that connection.
  std::vector<int> sockets;
  // The transfer whose reader named a socket to a loop (Shared::watched_fd), told when curl
  // closes it; null otherwise.
  Transfer* watcher = nullptr;

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(proxy_headers);
  }
};

// Points the easy handle's socket callbacks at `h.sockets`.
void TrackSockets(Handle& h);

// Clears what the last call pointed the easy handle at (its header list, body and callbacks'
// data, all owned by that call), keeping the fixed options for the next one.
void ClearCall(CURL* easy);

struct Transfer;

// Idle handles by origin, most recently used last, and the transfers running. Thread-safe.
// Shared by the Client and the transfers still running, so bodies may outlive the client. A
// reaper thread, started with the first idle handle, closes handles once they have been idle
// for the idle limit, so a quiet client holds no connection (nor curl's wake-up sockets) after
// a burst; it sleeps until the oldest idle handle expires and is joined by Shutdown.
class Pool {
 public:
  explicit Pool(std::chrono::milliseconds idle_timeout);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The most recent idle handle for `origin`, or a fresh one; fails once the client is closed.
  Result<std::unique_ptr<Handle>> Take(const std::string& origin);
  // Takes `h` back for reuse (its easy handle reset), or drops it when the client is closed or
  // enough are kept.
  void Put(std::unique_ptr<Handle> h);

  // Running transfers are told when the client closes.
  bool Register(Transfer* t);
  void Unregister(Transfer* t);
  // Aborts every running transfer ("http: client closed") and refuses new ones.
  void Shutdown();

  CURLSH* share() const { return share_; }

 private:
  // Curl takes a share lock in one call and lets go of it in another, which the analysis
  // cannot follow.
  static void lockShare(CURL*, curl_lock_data data, curl_lock_access,
                        void* user) NO_THREAD_SAFETY_ANALYSIS;
  static void unlockShare(CURL*, curl_lock_data data, void* user) NO_THREAD_SAFETY_ANALYSIS;

  // Closes expired idle handles until the client closes. Runs on reaper_.
  void reapLoop();
  // Moves the handles idle for the idle limit at `now` into `out`; returns when the next of
  // those left expires, if any is left.
  std::optional<SteadyClock::time_point> takeExpiredLocked(
      SteadyClock::time_point now, std::vector<std::unique_ptr<Handle>>* out) REQUIRES(mu_);
  // Starts the reaper if the idle limit asks for one and none runs yet.
  void startReaperLocked() REQUIRES(mu_);
  // Stops the reaper and joins it; Shutdown and the destructor.
  void stopReaper();

  const std::chrono::milliseconds idle_timeout_;
  // DNS answers and TLS sessions, shared by every handle (connections cannot be: curl does not
  // support sharing them between threads).
  CURLSH* share_ = nullptr;
  std::array<Mutex, CURL_LOCK_DATA_LAST> share_mu_;

  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  size_t idle_count_ GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, std::deque<std::unique_ptr<Handle>>> idle_ GUARDED_BY(mu_);
  std::unordered_set<Transfer*> running_ GUARDED_BY(mu_);
  std::thread reaper_ GUARDED_BY(mu_);
  CondVar reap_cv_;  // an idle handle for a reaper sleeping without a deadline, or the close
  bool reaper_idle_ GUARDED_BY(mu_) = false;  // the reaper sleeps until woken
};

// One request/response exchange, in three parts by who may touch them: the request, fixed
// before the exchange starts; the driver's state, behind drive_mu; and what other threads see,
// behind mu. Lock order: drive_mu before mu.
struct Transfer {
  // The request. Do fills it in before any other thread sees the transfer (or curl calls back);
  // from then on it is only read, by every thread, without a lock.
  struct Request {
    std::string error_prefix;  // `Post "http://..."`
    std::string host;          // without IPv6 brackets, for error texts
    std::string port;
    bool via_proxy = false;
    bool want_gzip = false;  // we asked for gzip, so we decode it
    bool head = false;
    bool stream_upload = false;
    bool inline_body = false;       // the body goes out with the header (POSTFIELDS)
    int64_t upload_size = -1;       // -1: unknown (chunked)
    SharedText body;                // a request body held in memory
    curl_slist* headers = nullptr;  // the header lines; the easy handle points at them
    std::chrono::milliseconds header_timeout{0};
    std::chrono::milliseconds upload_idle_timeout{0};  // 0: the upload is not timed
    std::optional<SteadyClock::time_point> overall_deadline;
    std::optional<SteadyClock::time_point> ctx_deadline;
    ContextPtr ctx;
    std::shared_ptr<Pool> pool;
    std::shared_ptr<const ExtraRoots> roots;  // what the TLS handshakes trust beside the system's
  };

  // The driver's state: whoever holds drive_mu (Do, then one Read at a time, or Close) drives
  // curl, and curl's callbacks run inside the driver's calls.
  struct Driver {
    std::unique_ptr<Handle> handle;  // null once finished
    char errbuf[CURL_ERROR_SIZE] = {0};
    // The caller's streamed body. The pump thread reads it (through the pointer it was started
    // with) until StopPump has joined that thread; then the driver releases it.
    std::unique_ptr<Reader> body_stream;
    std::thread pump;     // started by Do, joined by StopPump
    size_t body_pos = 0;  // of the request body in memory
    bool upload_done = false;
    int64_t up_sent = 0;  // streamed bytes handed to curl
    // The upload's no-progress clock. It runs while Do waits on a body that has begun to go out
    // and is unfinished, restarts whenever curl sent more of it (upload_seen: its count then),
    // and stands still while a streamed body waits for its own source.
    bool upload_watched = false;  // Do waits on the body
    bool upload_begun = false;    // the request is going out on a connection
    curl_off_t upload_seen = -1;
    std::optional<SteadyClock::time_point> upload_deadline;
    std::optional<SteadyClock::time_point> header_deadline;
    bool got_header = false;
    std::optional<Error> callback_error;  // a curl callback failed (out of memory)
    // The response being received; reset on every status line.
    int status = 0;
    std::string status_text;
    std::string proto;
    std::vector<std::pair<std::string, std::string>> raw_header;
    bool header_ready = false;
    ClientResponse response;  // moved out by Do
    bool gunzip = false;
    bool finished = false;
    std::optional<Error> error;  // why it ended early; bare, without the request prefix
    bool discard = false;        // the error wins over bytes still buffered
    std::string buf;
    size_t buf_pos = 0;
    bool recv_paused = false;
    uint64_t ctx_callback = 0;

    size_t buffered() const { return buf.size() - buf_pos; }
  };

  // What the driver shares with other threads: Close, the context's cancellation and the
  // client's shutdown post an abort; the pump fills the upload pipe.
  struct Shared {
    CURLM* wake = nullptr;  // the multi to wake while the exchange runs
    // The connection's socket once the body's reader named it to an event loop (PollFd), which
    // waits on it rather than on the multi: an abort shuts it down so that the loop sees it.
    // Cleared before curl may close it.
    int watched_fd = -1;
    // Asked for by Close, the context or the client's shutdown.
    std::optional<Error> abort;
    bool closed = false;     // Close was called
    bool done = false;       // finished, as the pump sees it
    bool pump_stop = false;  // the body is no longer wanted: the pump returns
    // The upload pipe between the pump thread and curl's read callback.
    std::string up_buf;
    size_t up_pos = 0;
    bool up_eof = false;
    std::optional<Error> up_error;
    bool send_paused = false;
  };

  Request req;

  // Ended only tries it (MutexTryLock): while another thread drives, the end is not known.
  Mutex drive_mu ACQUIRED_BEFORE(mu);
  Driver drv GUARDED_BY(drive_mu);

  Mutex mu;
  CondVar up_cv;  // room in the upload buffer, or the end: for the pump
  Shared shared GUARDED_BY(mu);

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();  // stops a pump still running (only when Do failed on its way)

  // Asks the driver to end the exchange with `err` (the first request wins) and wakes it. Any
  // thread; never blocks on the driver.
  void RequestAbort(Error err) noexcept;
};

using TransferPtr = std::shared_ptr<Transfer>;

// Points the easy handle's callbacks at `t`; `upload` adds the request body's.
void InstallCallbacks(Transfer* t, bool upload) REQUIRES(t->drive_mu);

// Adds the transfer's easy handle to its multi and registers it; fails when the client is
// closed. Driver only.
Result<void> Start(Transfer* t) REQUIRES(t->drive_mu);

// Ends the exchange early with `err`: its pending bytes are discarded. Driver only.
void Abort(Transfer* t, Error err) REQUIRES(t->drive_mu);

// One round of curl's work after acting on posted aborts, time-outs and a resumed upload;
// false once the exchange has ended. Driver only.
bool Step(Transfer* t) REQUIRES(t->drive_mu);
// Sleeps until the transfer's sockets or a wake-up call for it, or its next deadline; false,
// at once, when `limit` has passed. Driver only.
bool Wait(Transfer* t, std::optional<SteadyClock::time_point> limit) REQUIRES(t->drive_mu);

enum class DriveResult { kReady, kTimedOut };
// Runs the transfer until `ready()` holds or the exchange ended (kReady), or until `limit`
// passes (kTimedOut). Driver only. A `ready` that reads the driver's state says so:
// [&]() REQUIRES(t->drive_mu) { ... }. As with CondVar's predicates, the analysis cannot match
// that to the caller's lock, so this body is left out of it; `ready`'s own REQUIRES checks it.
template <typename Ready>
DriveResult Drive(Transfer* t, Ready&& ready, std::optional<SteadyClock::time_point> limit)
    REQUIRES(t->drive_mu) NO_THREAD_SAFETY_ANALYSIS {
  for (;;) {
    if (t->drv.finished || ready()) return DriveResult::kReady;
    if (Step(t) && !ready() && !Wait(t, limit)) return DriveResult::kTimedOut;
  }
}

// The reader of a transfer whose header arrived (body.cc).
std::unique_ptr<ResponseBody> NewResponseBody(TransferPtr t, bool gunzip);

// Feeds `stream` (the transfer's body_stream) into the upload buffer until it ends, fails, or
// the exchange is over or stops wanting it. Runs on its own thread (body.cc) and touches only
// the shared part of `t`; `t` and `stream` outlive it, since it is joined.
void PumpUpload(Transfer* t, Reader* stream) noexcept;

// Stops the pump, if one runs, and joins it: a read of the caller's stream in progress is cut
// short when the stream is an InterruptibleReader, else waited for. Bytes curl has not taken yet
// are dropped, and curl is refused any more. Then the stream is released. Driver only (or the
// transfer's destruction).
void StopPump(Transfer* t) noexcept REQUIRES(t->drive_mu);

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
