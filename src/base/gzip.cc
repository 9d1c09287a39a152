#include "base/gzip.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace zuvo::gzip {
namespace {

constexpr int kGzipOnly = 15 + 16;      // window 2^15, gzip wrapper only
constexpr size_t kMaxSlice = 1u << 30;  // zlib counts in 32-bit uInt
constexpr size_t kMinGrow = 64 * 1024;  // first output growth step of Feed

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "gzip: %s failed\n", what);
  std::abort();
}

bool isHeaderMsg(const char* msg) {
  static const char* const kHeaderMsgs[] = {"incorrect header check", "unknown compression method",
                                            "unknown header flags set", "header crc mismatch"};
  for (const char* m : kHeaderMsgs) {
    if (std::strcmp(msg, m) == 0) return true;
  }
  return false;
}

bool isChecksumMsg(const char* msg) {
  return std::strcmp(msg, "incorrect data check") == 0 ||
         std::strcmp(msg, "incorrect length check") == 0;
}

struct FreeCompressor {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressors = std::unique_ptr<libdeflate_compressor, FreeCompressor>[kMaxLevel + 1];

// One compressor per thread and level, kept: allocating and zeroing its tables per call cost more
// than compressing a small record.
Compressors& threadCompressors() {
  thread_local Compressors compressors;
  return compressors;
}

}  // namespace

void ReleaseThreadCompressors() {
  for (auto& c : threadCompressors()) c.reset();
}

void CompressInto(std::string_view data, std::string* out, int level) {
  // libdeflate compresses a whole buffer about twice as fast as zlib at the same level, and its
  // gzip framing is Go's at the default level (no name, comment or time; XFL 0; OS 255).
  level = std::clamp(level, kMinLevel, kMaxLevel);
  auto& compressor = threadCompressors()[level];
  if (!compressor) compressor.reset(libdeflate_alloc_compressor(level));
  if (!compressor) die("libdeflate_alloc_compressor");
  out->resize(libdeflate_gzip_compress_bound(compressor.get(), data.size()));
  size_t n = libdeflate_gzip_compress(compressor.get(), data.data(), data.size(), out->data(),
                                      out->size());
  if (n == 0) die("libdeflate_gzip_compress");  // the bound always fits
  out->resize(n);
}

std::string Compress(std::string_view data, int level) {
  std::string out;
  CompressInto(data, &out, level);
  return out;
}

struct Decompressor::State {
  enum class Phase { kInMember, kBetween };
  z_stream strm{};
  gz_header head{};
  Phase phase = Phase::kInMember;
  uint64_t member_in = 0;  // compressed bytes taken by the current member
  uint64_t members = 0;
  std::optional<Error> err;

  State() {
    if (inflateInit2(&strm, kGzipOnly) != Z_OK) die("inflateInit2");
    inflateGetHeader(&strm, &head);
  }
  ~State() { inflateEnd(&strm); }

  tl::unexpected<Error> fail(int rc) {
    const char* msg = strm.msg != nullptr ? strm.msg : "";
    if (rc == Z_MEM_ERROR) {
      err = Error(Code::kIO, "gzip: out of memory");
    } else if (rc == Z_DATA_ERROR && isHeaderMsg(msg)) {
      err = Error(Code::kInvalid, "gzip: invalid header");
    } else if (rc == Z_DATA_ERROR && isChecksumMsg(msg)) {
      err = Error(Code::kInvalid, "gzip: invalid checksum");
    } else {
      err = Error(Code::kInvalid,
                  fmt::format("flate: corrupt input before offset {}", strm.total_in));
    }
    return Fail(*err);
  }

  // One inflate call over *in into out; returns the zlib code, with consumed/produced counts.
  int step(std::string_view* in, char* out, size_t cap, int flush, size_t* produced) {
    static char dummy;
    size_t slice = std::min(in->size(), kMaxSlice);
    size_t room = std::min(cap, kMaxSlice);
    strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in->data()));
    strm.avail_in = static_cast<uInt>(slice);
    strm.next_out = reinterpret_cast<Bytef*>(room > 0 ? out : &dummy);
    strm.avail_out = static_cast<uInt>(room);
    int rc = inflate(&strm, flush);
    size_t consumed = slice - strm.avail_in;
    in->remove_prefix(consumed);
    member_in += consumed;
    *produced = room - strm.avail_out;
    if (consumed == 0 && *produced == 0 && rc == Z_OK) rc = Z_BUF_ERROR;
    return rc;
  }
};

Decompressor::Decompressor() : s_(std::make_unique<State>()) {}
Decompressor::~Decompressor() = default;
Decompressor::Decompressor(Decompressor&&) noexcept = default;
Decompressor& Decompressor::operator=(Decompressor&&) noexcept = default;

bool Decompressor::header_done() const { return s_->members > 0 || s_->head.done == 1; }
uint64_t Decompressor::members() const { return s_->members; }

Result<void> Decompressor::ReadHeader(std::string_view* in) {
  State& s = *s_;
  if (s.err) return Fail(*s.err);
  while (!header_done() && !in->empty()) {
    size_t produced = 0;
    // Z_BLOCK returns right after the header, before any block is decoded.
    int rc = s.step(in, nullptr, 0, Z_BLOCK, &produced);
    if (rc == Z_BUF_ERROR) break;
    if (rc != Z_OK && rc != Z_STREAM_END) return s.fail(rc);
  }
  return {};
}

Result<size_t> Decompressor::Inflate(std::string_view* in, char* out, size_t cap) {
  State& s = *s_;
  if (s.err) return Fail(*s.err);
  size_t written = 0;
  while (written < cap) {
    if (s.phase == State::Phase::kBetween) {
      // Concatenated members read as one stream: another may follow.
      if (in->empty()) break;
      inflateReset(&s.strm);
      s.phase = State::Phase::kInMember;
      s.member_in = 0;
    }
    size_t produced = 0;
    int rc = s.step(in, out + written, cap - written, Z_NO_FLUSH, &produced);
    written += produced;
    if (rc == Z_STREAM_END) {
      ++s.members;
      s.phase = State::Phase::kBetween;
      continue;
    }
    if (rc == Z_BUF_ERROR) break;
    if (rc != Z_OK) {
      auto err = s.fail(rc);
      // Hand out what came before the damage; the error follows on the next call.
      if (written > 0) return written;
      return err;
    }
  }
  return written;
}

Result<void> Decompressor::Feed(std::string_view chunk, std::string* out, size_t max_out) {
  while (true) {
    size_t old = out->size();
    if (old > max_out) {
      return Failf(Code::kTooLarge, "gzip: decompressed data exceeds {} bytes", max_out);
    }
    size_t room = std::max(kMinGrow, old);
    if (max_out != kNoLimit) room = std::min(room, max_out - old + 1);
    out->resize(old + room);
    auto n = Inflate(&chunk, out->data() + old, room);
    if (!n) {
      out->resize(old);
      return Fail(n.error());
    }
    out->resize(old + *n);
    if (out->size() > max_out) {
      out->resize(max_out);
      s_->err =
          Error(Code::kTooLarge, fmt::format("gzip: decompressed data exceeds {} bytes", max_out));
      return Fail(*s_->err);
    }
    if (s_->err) return Fail(*s_->err);  // damage after the bytes just kept
    // Done when the input is used up and the output had room to spare (nothing held back).
    if (chunk.empty() && *n < room) return {};
  }
}

Result<void> Decompressor::Finish() const {
  const State& s = *s_;
  if (s.err) return Fail(*s.err);
  if (s.phase == State::Phase::kBetween) return {};
  if (s.member_in == 0) {
    if (s.members > 0) return {};
    return Fail(Code::kEOF, "EOF");
  }
  return Fail(Code::kEOF, "unexpected EOF");
}

Result<std::string> Decompress(std::string_view data, size_t max_out) {
  Decompressor d;
  std::string out;
  ZUVO_TRY(d.Feed(data, &out, max_out));
  ZUVO_TRY(d.Finish());
  return out;
}

Result<std::unique_ptr<Reader>> Reader::New(http::Reader& src) {
  std::unique_ptr<Reader> r(new Reader(src));
  while (!r->dec_.header_done()) {
    if (r->pending_.empty()) {
      if (r->src_eof_) {
        ZUVO_TRY(r->dec_.Finish());
        break;
      }
      ZUVO_TRY(r->more());
      continue;
    }
    ZUVO_TRY(r->dec_.ReadHeader(&r->pending_));
  }
  return r;
}

Result<std::unique_ptr<Reader>> Reader::New(std::unique_ptr<http::Reader> src) {
  ZUVO_ASSIGN_OR_RETURN(auto r, New(*src));
  r->owned_ = std::move(src);
  return r;
}

Result<void> Reader::more() {
  in_.resize(kInputBuffer);
  ZUVO_ASSIGN_OR_RETURN(size_t n, src_->Read(in_.data(), in_.size()));
  if (n == 0) src_eof_ = true;
  pending_ = std::string_view(in_.data(), n);
  return {};
}

Result<size_t> Reader::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  while (true) {
    // Decode first: the inflater may hold output back from input it already took.
    ZUVO_ASSIGN_OR_RETURN(size_t got, dec_.Inflate(&pending_, buf, n));
    if (got > 0) return got;
    if (!pending_.empty()) return Fail(Code::kIO, "gzip: decoder made no progress");
    if (src_eof_) {
      ZUVO_TRY(dec_.Finish());
      return size_t{0};
    }
    ZUVO_TRY(more());
  }
}

}  // namespace zuvo::gzip
