/*
 * Moves body bytes between the loop thread and the client's other threads through buffers guarded
 * by the Transfer's mutex. For a response, the loop appends to buf, readRaw copies out, and
 * readGunzip inflates on top of that when gunzip is set. For a streamed request, PumpUpload fills
 * up_buf and wakes the loop when curl had run dry. Neither side calls curl itself; pauses are
 * lifted through flags and Engine commands.
 */
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/http_client_internal.h"

namespace zuvo::http::internal {
namespace {

// Bytes of a streamed request body read ahead of what curl has sent.
constexpr size_t kMaxBufferedUpload = 1 << 20;
constexpr size_t kUploadChunk = 64 << 10;
// Compressed bytes taken from the transfer per inflate round.
constexpr size_t kInflateChunk = 64 << 10;

class Body final : public ResponseBody {
 public:
  Body(TransferPtr t, bool gunzip) : t_(std::move(t)), gunzip_(gunzip) {
    if (gunzip_) {
      std::memset(&zs_, 0, sizeof(zs_));
      inflateInit2(&zs_, 16 + MAX_WBITS);
    }
  }
  ~Body() override {
    Close();
    if (gunzip_) inflateEnd(&zs_);
  }

  Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return 0;
    return gunzip_ ? readGunzip(buf, n) : readRaw(buf, n);
  }

  // Only the first call acts, so the destructor can call it again. The abort is just posted: until
  // the loop handles it, onWrite sees closed and refuses further bytes.
  void Close() override {
    bool running;
    {
      std::lock_guard lock(t_->mu);
      if (t_->closed) return;
      t_->closed = true;
      running = !t_->finished;
    }
    t_->cv.notify_all();
    if (running) t_->engine->Abort(t_, Error(Code::kCanceled, "http: response body closed"));
  }

 private:
  Result<size_t> readRaw(char* out, size_t n) {
    bool resume = false;
    size_t k = 0;
    {
      std::unique_lock lock(t_->mu);
      t_->cv.wait(lock, [&] { return t_->closed || t_->finished || t_->bufferedLocked() > 0; });
      if (t_->closed) return Fail(Code::kIO, "http: read on closed response body");
      size_t avail = t_->bufferedLocked();
      // After an abort the error comes at once; after a transport failure the buffered bytes are
      // handed out first. With 100 bytes left and discard false, a large enough Read returns them
      // and the next one fails.
      if (t_->error && (t_->discard || avail == 0)) return Fail(*t_->error);
      if (avail == 0) return 0;
      k = std::min(n, avail);
      std::memcpy(out, t_->buf.data() + t_->buf_pos, k);
      t_->buf_pos += k;
      // Resuming at 512 KiB rather than just under 1 MiB keeps a slow reader from pausing and
      // resuming around every small Read. Clearing the flag here means one Resume per pause.
      if (t_->recv_paused && t_->bufferedLocked() <= kResumeBufferedBody) {
        t_->recv_paused = false;
        resume = true;
      }
    }
    if (resume) t_->engine->Resume(t_);
    return k;
  }

  // Go's transport decodes gzip lazily on the reader's side, members back to back.
  Result<size_t> readGunzip(char* out, size_t n) {
    for (;;) {
      // Input is fetched only when inflate has used it all and holds no output back; otherwise a
      // Read could block on the network with decoded bytes ready.
      if (in_pos_ == in_.size() && !pending_out_ && !raw_eof_) {
        in_.resize(kInflateChunk);
        auto r = readRaw(in_.data(), in_.size());
        if (!r) {
          in_.clear();
          return r;
        }
        in_.resize(*r);
        in_pos_ = 0;
        if (*r == 0) raw_eof_ = true;
      }
      if (in_pos_ == in_.size() && !pending_out_ && raw_eof_) {
        if (in_member_) return Fail(Code::kUnavailable, "unexpected EOF");
        return 0;
      }
      if (member_done_) {
        inflateReset(&zs_);
        member_done_ = false;
      }
      zs_.next_in = reinterpret_cast<Bytef*>(in_.data() + in_pos_);
      zs_.avail_in = static_cast<uInt>(in_.size() - in_pos_);
      zs_.next_out = reinterpret_cast<Bytef*>(out);
      // avail_out is 32 bits wide, so a larger n is cut to 1 GiB per round instead of wrapping.
      zs_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
      uInt out_room = zs_.avail_out;
      int rc = inflate(&zs_, Z_NO_FLUSH);
      size_t used = (in_.size() - in_pos_) - zs_.avail_in;
      size_t made = out_room - zs_.avail_out;
      in_pos_ += used;
      if (used > 0) in_member_ = true;
      pending_out_ = zs_.avail_out == 0;
      if (rc == Z_STREAM_END) {
        in_member_ = false;
        member_done_ = true;
        pending_out_ = false;
      } else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
        std::string_view msg = zs_.msg != nullptr ? zs_.msg : "";
        if (msg == "incorrect header check" || msg == "unknown compression method") {
          return Fail(Code::kIO, "gzip: invalid header");
        }
        if (msg == "incorrect data check" || msg == "incorrect length check") {
          return Fail(Code::kIO, "gzip: invalid checksum");
        }
        return Fail(Code::kIO, "flate: corrupt input");
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Fail(Code::kIO, "gzip: decode failed");
      }
      // Z_BUF_ERROR or input that holds only a gzip header makes no output. Going round again
      // fetches more, since returning 0 would signal the end of the body.
      if (made > 0) return made;
    }
  }

  TransferPtr t_;
  const bool gunzip_;
  z_stream zs_;
  std::string in_;
  size_t in_pos_ = 0;
  bool raw_eof_ = false;
  bool in_member_ = false;    // bytes of the current member were consumed
  bool member_done_ = false;  // a member ended; the next bytes start another
  bool pending_out_ = false;  // inflate filled the output; it may hold more
};

}  // namespace

void PumpUpload(TransferPtr t) {
  std::vector<char> chunk(kUploadChunk);
  int64_t total = 0;
  for (;;) {
    {
      std::unique_lock lock(t->mu);
      t->up_cv.wait(
          lock, [&] { return t->finished || t->up_buf.size() - t->up_pos < kMaxBufferedUpload; });
      if (t->finished) return;
    }
    auto r = t->body_stream->Read(chunk.data(), chunk.size());
    bool resume = false;
    bool done = false;
    {
      std::lock_guard lock(t->mu);
      if (!r) {
        t->up_error = r.error();
        done = true;
      } else if (*r == 0) {
        if (t->upload_size >= 0 && total != t->upload_size) {
          t->up_error = Error(
              Code::kInvalid,
              fmt::format("http: ContentLength={} with Body length {}", t->upload_size, total));
        } else {
          t->up_eof = true;
        }
        done = true;
      } else {
        total += static_cast<int64_t>(*r);
        // With upload_size 10, a total of 12 fails here and the extra chunk is not queued; a
        // stream ending at 8 fails above.
        if (t->upload_size >= 0 && total > t->upload_size) {
          t->up_error = Error(
              Code::kInvalid,
              fmt::format("http: ContentLength={} with Body length {}", t->upload_size, total));
          done = true;
        } else {
          t->up_buf.append(chunk.data(), *r);
        }
      }
      // The data, end or error and the pause flag change under one lock, so onRead cannot pause
      // unseen. The resume is sent for an end or error too, or curl would stay paused and not
      // learn of it.
      resume = t->send_paused;
      t->send_paused = false;
    }
    if (resume) t->engine->Resume(t);
    if (done) return;
  }
}

std::unique_ptr<ResponseBody> NewResponseBody(TransferPtr t, bool gunzip) {
  return std::make_unique<Body>(std::move(t), gunzip);
}

}  // namespace zuvo::http::internal
