/*
 * Decodes a gzip body piece by piece into the caller's buffer, pulling compressed input through a
 * callback once the earlier input is used up. State carries the zlib stream, unread input and
 * flags between calls, so decoding can pause anywhere. Read refills, checks for the end, resets
 * for a new member and inflates, looping until it has output, the end or an error.
 */
#include "base/http/http_client_gunzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace zuvo::http::internal {
namespace {

// Compressed bytes taken from the body per inflate round.
constexpr size_t kInflateChunk = 64 << 10;

Error inflateError(const z_stream& zs) {
  std::string_view msg = zs.msg != nullptr ? zs.msg : "";
  if (msg == "incorrect header check" || msg == "unknown compression method") {
    return Error(Code::kIO, "gzip: invalid header");
  }
  if (msg == "incorrect data check" || msg == "incorrect length check") {
    return Error(Code::kIO, "gzip: invalid checksum");
  }
  return Error(Code::kIO, "flate: corrupt input");
}

}  // namespace

struct BodyGunzip::State {
  z_stream zs;
  std::string in;
  size_t in_pos = 0;
  bool raw_eof = false;
  bool in_member = false;    // bytes of the current member were consumed
  bool member_done = false;  // a member ended; the next bytes start another
  bool pending_out = false;  // inflate filled the output; it may hold more

  bool drained() const { return in_pos == in.size() && !pending_out; }
};

BodyGunzip::BodyGunzip() : s_(std::make_unique<State>()) {
  std::memset(&s_->zs, 0, sizeof(s_->zs));
  inflateInit2(&s_->zs, 16 + MAX_WBITS);
}

BodyGunzip::~BodyGunzip() { inflateEnd(&s_->zs); }

bool BodyGunzip::Ended() const { return s_->drained() && !s_->in_member; }

Result<std::optional<size_t>> BodyGunzip::Read(char* out, size_t n, const Raw& raw) {
  State& s = *s_;
  for (;;) {
    if (s.drained() && !s.raw_eof) {
      s.in.resize(kInflateChunk);
      auto r = raw(s.in.data(), s.in.size());
      if (!r || !*r) {
        // The resize left filler bytes here; dropping them keeps the state drained, so the next
        // call asks `raw` again.
        s.in.clear();
        s.in_pos = 0;
        return r;
      }
      s.in.resize(**r);
      s.in_pos = 0;
      if (**r == 0) s.raw_eof = true;
    }
    if (s.drained() && s.raw_eof) {
      if (s.in_member) return Fail(Code::kUnavailable, "unexpected EOF");
      return std::optional<size_t>(0);
    }
    if (s.member_done) {
      inflateReset(&s.zs);
      s.member_done = false;
    }
    s.zs.next_in = reinterpret_cast<Bytef*>(s.in.data() + s.in_pos);
    s.zs.avail_in = static_cast<uInt>(s.in.size() - s.in_pos);
    s.zs.next_out = reinterpret_cast<Bytef*>(out);
    // avail_out is a 32-bit count, so a huge n is served in part: 5 GiB yields at most 1 GiB per
    // call.
    s.zs.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    uInt out_room = s.zs.avail_out;
    int rc = inflate(&s.zs, Z_NO_FLUSH);
    size_t used = (s.in.size() - s.in_pos) - s.zs.avail_in;
    size_t made = out_room - s.zs.avail_out;
    s.in_pos += used;
    if (used > 0) s.in_member = true;
    // With a full output, zlib may hold decoded bytes though all input is used, so inflate must
    // run again before any refill or end check. If nothing was left, it returns Z_BUF_ERROR, which
    // is no failure, and this flag clears.
    s.pending_out = s.zs.avail_out == 0;
    if (rc == Z_STREAM_END) {
      s.in_member = false;
      s.member_done = true;
      s.pending_out = false;
    } else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
      return Fail(inflateError(s.zs));
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return Fail(Code::kIO, "gzip: decode failed");
    }
    if (made > 0) return std::optional<size_t>(made);
  }
}

}  // namespace zuvo::http::internal
