#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "base/http/http_client_gunzip.h"
#include "base/http/http_client_internal.h"

namespace zuvo::http::internal {
namespace {

// Bytes of a streamed request body read ahead of what curl has sent.
constexpr size_t kMaxBufferedUpload = 1 << 20;
constexpr size_t kUploadChunk = 64 << 10;
// Further rounds a read that may not wait gives curl while it asks to run again at once.
constexpr int kRunNowRounds = 16;

// Whether curl asks to be run again at once: it holds bytes the socket no longer shows
// (decrypted and buffered, or a read cut at its per-call bound).
bool RunsNow(Transfer* t) REQUIRES(t->drive_mu) {
  long ms = -1;
  return t->drv.handle && curl_multi_timeout(t->drv.handle->multi, &ms) == CURLM_OK && ms == 0;
}

// Read, ReadUntil and PollFd drive the exchange on the reading thread, one at a time; Close may
// come from any thread.
class Body final : public ResponseBody, public TimedReader, public PollableReader {
 public:
  Body(TransferPtr t, bool gunzip) : t_(std::move(t)) {
    if (gunzip) gunzip_.emplace();
  }
  ~Body() override { Close(); }

  Result<size_t> Read(char* buf, size_t n) override {
    auto r = read(buf, n, std::nullopt);
    if (!r) return tl::unexpected(std::move(r.error()));
    return r->value_or(0);  // without a limit never nullopt
  }

  Result<std::optional<size_t>> ReadUntil(char* buf, size_t n,
                                          SteadyClock::time_point deadline) override {
    return read(buf, n, deadline);
  }

  bool Ended() const override {
    // The end is the driver's to know; while another thread drives (a Close), it is not known.
    Transfer* t = t_.get();
    MutexTryLock drive(t->drive_mu);
    if (!drive.TryLock()) return false;
    {
      MutexLock lock(t->mu);
      if (t->shared.closed || t->shared.abort) return false;
    }
    if (!t->drv.finished || t->drv.error || t->drv.buffered() > 0) return false;
    // Decoded bytes may still wait in the inflater, or a member may be cut short.
    return !gunzip_ || gunzip_->Ended();
  }

  // The connection's socket, once a read came back with nothing for want of it. From then on an
  // abort (Close, the context, the client's shutdown) shuts it down, so a loop waiting on it
  // wakes and its next read fails.
  int PollFd() const override {
    Transfer* t = t_.get();
    MutexLock drive(t->drive_mu);
    if (!waited_ || t->drv.finished || !t->drv.handle || t->drv.handle->sockets.size() != 1) {
      return -1;
    }
    const int fd = t->drv.handle->sockets.front();
    t->drv.handle->watcher = t;
    MutexLock lock(t->mu);
    t->shared.watched_fd = fd;
    // Asked for after the last read: the loop would wait on a socket that stays quiet.
    if (t->shared.abort) ::shutdown(fd, SHUT_RDWR);
    return fd;
  }

  void Close() override {
    {
      MutexLock lock(t_->mu);
      if (t_->shared.closed) return;
      t_->shared.closed = true;
    }
    t_->RequestAbort(Error(Code::kCanceled, "http: response body closed"));
    // A Read in progress on another thread sees the abort and ends; then the exchange is ours.
    try {
      MutexLock drive(t_->drive_mu);
      if (!t_->drv.finished) Abort(t_.get(), Error(Code::kCanceled, "http: response body closed"));
    } catch (...) {
      // The next Read or the destruction of the transfer ends it instead.
    }
  }

 private:
  Result<std::optional<size_t>> read(char* buf, size_t n,
                                     std::optional<SteadyClock::time_point> deadline) {
    if (n == 0) return size_t{0};
    try {
      return gunzip_ ? readGunzip(buf, n, deadline) : readRaw(buf, n, deadline);
    } catch (const std::exception& e) {
      return Fail(Code::kUnavailable, fmt::format("http client: {}", e.what()));
    }
  }

  Result<std::optional<size_t>> readRaw(char* out, size_t n,
                                        std::optional<SteadyClock::time_point> deadline) {
    Transfer* t = t_.get();
    MutexLock drive(t->drive_mu);
    auto ready = [&]() REQUIRES(t->drive_mu) {
      MutexLock lock(t->mu);
      // A posted abort (Close, the context) wins over bytes still buffered.
      return t->shared.closed || t->shared.abort.has_value() || t->drv.buffered() > 0;
    };
    DriveResult drove = Drive(t, ready, deadline);
    // A read that may not wait still takes what curl holds: once it returns nothing, the
    // caller waits on the socket alone.
    for (int i = 0; drove == DriveResult::kTimedOut && i < kRunNowRounds && RunsNow(t); ++i) {
      if (!Step(t) || ready()) drove = DriveResult::kReady;
    }
    if (drove == DriveResult::kTimedOut) {
      waited_ = true;
      return std::nullopt;
    }
    {
      MutexLock lock(t->mu);
      if (t->shared.closed) return Fail(Code::kIO, "http: read on closed response body");
    }
    std::optional<Error> asked;
    {
      MutexLock lock(t->mu);
      asked = t->shared.abort;
    }
    if (asked && !t->drv.finished) Abort(t, std::move(*asked));
    size_t avail = t->drv.buffered();
    if (t->drv.error && (t->drv.discard || avail == 0)) return Fail(*t->drv.error);
    if (avail == 0) return size_t{0};
    size_t k = std::min(n, avail);
    std::memcpy(out, t->drv.buf.data() + t->drv.buf_pos, k);
    t->drv.buf_pos += k;
    if (t->drv.recv_paused && t->drv.buffered() <= kResumeBufferedBody && t->drv.handle) {
      t->drv.recv_paused = false;
      bool send_paused;
      {
        MutexLock lock(t->mu);
        send_paused = t->shared.send_paused;
      }
      curl_easy_pause(t->drv.handle->easy, send_paused ? CURLPAUSE_SEND : CURLPAUSE_CONT);
    }
    return k;
  }

  // Go's transport decodes gzip lazily on the reader's side, members back to back.
  Result<std::optional<size_t>> readGunzip(char* out, size_t n,
                                           std::optional<SteadyClock::time_point> deadline) {
    return gunzip_->Read(out, n, [&](char* raw, size_t k) { return readRaw(raw, k, deadline); });
  }

  TransferPtr t_;
  std::optional<BodyGunzip> gunzip_;  // set when the body is decoded
  bool waited_ = false;               // a read came back with nothing: the reader's alone
};

}  // namespace

namespace {

// Reads the caller's stream into the upload pipe; returns once it ended, failed, or the exchange
// is over or stopped wanting it.
void pump(Transfer* t, Reader* stream) {
  std::vector<char> chunk(kUploadChunk);
  int64_t total = 0;
  for (;;) {
    {
      MutexLock lock(t->mu);
      t->up_cv.Wait(t->mu, [&]() REQUIRES(t->mu) {
        return t->shared.done || t->shared.pump_stop ||
               t->shared.up_buf.size() - t->shared.up_pos < kMaxBufferedUpload;
      });
      if (t->shared.done || t->shared.pump_stop) return;
    }
    auto r = stream->Read(chunk.data(), chunk.size());
    bool ended = false;
    MutexLock lock(t->mu);
    // A read cut short by the stop is no failure of the body.
    if (t->shared.done || t->shared.pump_stop) return;
    if (!r) {
      t->shared.up_error = r.error();
      ended = true;
    } else if (*r == 0) {
      if (t->req.upload_size >= 0 && total != t->req.upload_size) {
        t->shared.up_error = Error(
            Code::kInvalid,
            fmt::format("http: ContentLength={} with Body length {}", t->req.upload_size, total));
      } else {
        t->shared.up_eof = true;
      }
      ended = true;
    } else {
      total += static_cast<int64_t>(*r);
      if (t->req.upload_size >= 0 && total > t->req.upload_size) {
        t->shared.up_error = Error(
            Code::kInvalid,
            fmt::format("http: ContentLength={} with Body length {}", t->req.upload_size, total));
        ended = true;
      } else {
        t->shared.up_buf.append(chunk.data(), *r);
      }
    }
    // curl paused the upload for want of bytes: the driver resumes it once woken.
    if (t->shared.send_paused && t->shared.wake != nullptr) curl_multi_wakeup(t->shared.wake);
    if (ended) return;
  }
}

}  // namespace

void PumpUpload(Transfer* t, Reader* stream) noexcept {
  try {
    pump(t, stream);
  } catch (const std::exception& e) {
    // The caller's stream (or an allocation) failed: the exchange fails, the process goes on.
    try {
      MutexLock lock(t->mu);
      if (!t->shared.up_error && !t->shared.up_eof) {
        t->shared.up_error = Error(Code::kIO, fmt::format("http: request body: {}", e.what()));
      }
      if (t->shared.wake != nullptr) curl_multi_wakeup(t->shared.wake);
    } catch (...) {
    }
  } catch (...) {
    t->RequestAbort(Error(Code::kIO, "http: request body: unknown failure"));
  }
}

void StopPump(Transfer* t) noexcept {
  if (!t->drv.pump.joinable()) return;
  {
    MutexLock lock(t->mu);
    t->shared.pump_stop = true;
    t->shared.up_buf.clear();
    t->shared.up_pos = 0;
    if (!t->shared.up_eof && !t->shared.up_error) {
      t->shared.up_error = Error(Code::kUnavailable, "http: request body no longer sent");
    }
  }
  t->up_cv.NotifyAll();
  if (auto* r = dynamic_cast<InterruptibleReader*>(t->drv.body_stream.get())) r->Interrupt();
  t->drv.pump.join();
  t->drv.body_stream.reset();
}

std::unique_ptr<ResponseBody> NewResponseBody(TransferPtr t, bool gunzip) {
  return std::make_unique<Body>(std::move(t), gunzip);
}

}  // namespace zuvo::http::internal
