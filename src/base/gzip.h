// gzip (RFC 1952) compression over libdeflate and decompression over zlib.
//
// Compress writes one member the way Go's gzip.Writer does at the default level: header
// 1f 8b 08 00 00000000 00 ff (no name, comment or time; XFL 0; OS 255 "unknown"), deflate data,
// CRC-32 and ISIZE. Decompression reads concatenated members as Go's gzip.Reader does.
//
// Error texts follow Go's: "gzip: invalid header", "gzip: invalid checksum",
// "flate: corrupt input before offset N" (all kInvalid), "unexpected EOF" for input that ends
// inside a member and "EOF" for empty input (kEOF).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/result.h"

namespace zuvo::gzip {

inline constexpr size_t kNoLimit = SIZE_MAX;

// The default compression level of both zlib and libdeflate (what Go's gzip.Writer uses).
inline constexpr int kDefaultLevel = 6;
// Levels 2 to 7 keep the header above byte for byte (libdeflate marks 1 and 8 up in XFL); any
// level decodes the same with every reader.
inline constexpr int kMinLevel = 1;
inline constexpr int kMaxLevel = 12;

// One gzip member holding `data`, compressed at `level` (clamped to kMinLevel..kMaxLevel).
std::string Compress(std::string_view data, int level = kDefaultLevel);
// The same into *out, replacing its content; a buffer kept across calls saves the allocation
// (and the page faults of a fresh large one).
void CompressInto(std::string_view data, std::string* out, int level = kDefaultLevel);
// Lets go of the calling thread's compressors (most of a megabyte at the default level), for a
// thread that will not compress for a while; the next compression makes one anew.
void ReleaseThreadCompressors();

// The decompressed content of every member in `data`. Output beyond max_out bytes fails with
// kTooLarge "gzip: decompressed data exceeds N bytes". For the partial output of a failed or cut
// decode use Decompressor::Feed.
Result<std::string> Decompress(std::string_view data, size_t max_out = kNoLimit);

// Incremental decompression: feed compressed bytes as they come, take decoded bytes out.
// Errors are sticky: after one, every call returns it. Not thread-safe; movable.
class Decompressor {
 public:
  Decompressor();
  ~Decompressor();
  Decompressor(Decompressor&&) noexcept;
  Decompressor& operator=(Decompressor&&) noexcept;

  // Decodes from *in into out[0, cap), advancing *in past what was used. Returns the bytes
  // written; stops when out is full or *in is used up. Call again with empty input after a full
  // out: the inflater may hold output back. Bytes decoded before damaged input are returned
  // first; the error comes with the next call.
  Result<size_t> Inflate(std::string_view* in, char* out, size_t cap);
  // Decodes all of `chunk`, appending to *out. On failure *out keeps what was decoded before it;
  // once *out would pass max_out bytes it fails with kTooLarge and *out holds exactly max_out
  // (so a caller that wants "the first N bytes, silently cut" takes *out and drops the error).
  Result<void> Feed(std::string_view chunk, std::string* out, size_t max_out = kNoLimit);
  // The input has ended: fine at a member boundary after at least one member; "unexpected EOF"
  // inside a member (or a header), "EOF" when nothing at all came.
  Result<void> Finish() const;

  // True once the first member's header has been read in full.
  bool header_done() const;
  // Takes header bytes from *in only (no output), so a bad header shows before any data.
  Result<void> ReadHeader(std::string_view* in);

  uint64_t members() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// A stream of the decoded bytes of a gzip stream read from another stream.
// New reads until the first header is complete, so an empty source fails with "EOF" and a bad
// header with "gzip: invalid header" before any data is read (as Go's gzip.NewReader). Read
// errors of the source are passed on unchanged. Not thread-safe.
class Reader : public http::Reader {
 public:
  static constexpr size_t kInputBuffer = 32 * 1024;

  // `src` must outlive the reader.
  static Result<std::unique_ptr<Reader>> New(http::Reader& src);
  static Result<std::unique_ptr<Reader>> New(std::unique_ptr<http::Reader> src);

  Result<size_t> Read(char* buf, size_t n) override;

 private:
  explicit Reader(http::Reader& src) : src_(&src) {}
  Result<void> more();

  std::unique_ptr<http::Reader> owned_;
  http::Reader* src_;
  Decompressor dec_;
  std::string in_;
  std::string_view pending_;
  bool src_eof_ = false;
};

}  // namespace zuvo::gzip
