// The record file (format 2): one gzip member holding {"format":2,"refs":[..],"ref_sizes":[..],
// "body_bytes":N,"raw_bytes":N[,"xray_from_body":true],"detail":{..}[,"request_body":node]
// [,"sent_body":node]}, with `<` `>` `&` left unescaped and no final line feed. Bodies are split
// along their JSON structure into a skeleton of nodes ({"r":n}, {"r":1,"raw":true}, {"j":..},
// {"a":[..]}, {"o":[{"k":..,"v":..}]}); pieces of kBlobMinBytes or more live in shared,
// content-addressed blobs named by their SHA-256.
//
// Used by the Store and by retention, disk accounting and compaction. Pure functions apart
// from ReadHead, which reads a file; all are thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/json/json.h"
#include "base/result.h"
#include "store/record.h"

namespace zuvo::store::internal {

inline constexpr int64_t kRecordFormat = 2;
// Pieces whose compact form is at least this long go to blobs; shorter ones stay inline.
inline constexpr size_t kBlobMinBytes = 1024;
// ReadHead decompresses in steps of this size and stops after the head.
inline constexpr size_t kHeadReadChunk = 4096;
// A head (mostly the refs list) longer than this is refused.
inline constexpr size_t kMaxHeadBytes = 64 << 20;
// Skeletons the encoder writes are at most five levels deep; deeper ones are refused on reading
// so a hostile file cannot exhaust the stack.
inline constexpr int kMaxSkeletonDepth = 64;

struct Blob {
  std::string hash;  // 64 lower-case hex digits of the SHA-256 of `data`
  std::string data;  // uncompressed
};

struct EncodedRecord {
  std::string file;         // the gzip-compressed record document
  std::vector<Blob> blobs;  // distinct, in first-use order (the document's refs)
  std::string index_line;   // the record's index line: Marshal(d.record, true), fitted
};

// The record document of `d` and its blobs, with its index line fitted to the index reader
// (FitIndexLine). Fails when the detail cannot be serialised (a non-finite float, invalid raw
// JSON in a stage) or its index line cannot be fitted.
Result<EncodedRecord> EncodeRecord(const Detail& d);

// A buffer whose room passed this is let go once its record is done: some room above a 1 MiB
// agent turn's, so those cost no fresh pages, while an idle writer's memory does not depend on
// the largest record it has seen.
inline constexpr size_t kEncoderKeepBytes = 2 << 20;
// What an encoder keeps of a buffer once it has been idle a while (Writer::kEncoderIdleRelease):
// room for usual records, not the last agent turn's.
inline constexpr size_t kEncoderIdleKeepBytes = 64 << 10;

// EncodeRecord with working buffers kept from one record to the next, so a record of usual size
// costs no fresh pages. For one thread at a time.
class RecordEncoder {
 public:
  // The record document of `d` and its blobs into *out (whose buffers are reused).
  Result<void> Encode(const Detail& d, EncodedRecord* out);
  // Once the record in *out is written: lets go of its blobs (copies of its bodies' pieces) and
  // of every buffer, here and in *out, whose room passed kEncoderKeepBytes.
  void Release(EncodedRecord* out) { Release(out, kEncoderKeepBytes); }
  // The same with another bound on the room a buffer keeps.
  void Release(EncodedRecord* out, size_t keep);
  // The room the buffers hold, here and in `out` (its blobs' bytes included).
  size_t BufferBytes(const EncodedRecord& out) const;
  // Whether a buffer, here or in `out`, has more room than `keep`.
  bool Holds(const EncodedRecord& out, size_t keep) const;

 private:
  // Every working buffer, here and in `out`.
  template <typename Self, typename Out>
  static auto buffers(Self& self, Out& out) {
    return std::array{
        &self.request_node_, &self.sent_node_, &self.assembled_, &self.sent_assembled_,
        &self.detail_,       &self.doc_,       &out.file,        &out.index_line};
  }

  std::string request_node_, sent_node_, assembled_, sent_assembled_, detail_, doc_;
};

// A blob's uncompressed bytes by hash.
using BlobSource = std::function<Result<std::string>(const std::string& hash)>;

// The Detail of an uncompressed record document, bodies reassembled from `blobs` and the x-ray
// re-read when it was elided. Errors: the JSON decoder's, "unknown record format %d",
// "record <id>: bad blob reference %d", "empty skeleton node", the blob source's and the x-ray
// reader's.
Result<Detail> DecodeRecordDocument(std::string text, const BlobSource& blobs);

// The body a skeleton node stands for; `get` gives a blob's bytes by reference (from 1). A
// missing node gives "".
using RefSource = std::function<Result<std::string_view>(int64_t ref)>;
Result<std::string> Assemble(json::Value node, const RefSource& get);

// The head of a record file: what retention and disk accounting need without the detail.
struct Head {
  std::vector<std::string> refs;
  std::vector<int64_t> ref_sizes;
  int64_t body_bytes = 0;
  int64_t raw_bytes = 0;

  bool operator==(const Head&) const = default;
};

// Reads the head members of a record file, decompressing only until the first other member.
// Errors: open and gzip errors as they are, "record head: not an object", token and value errors,
// "unknown record format %d".
Result<Head> ReadHead(const std::string& path);
// The same over a compressed document held in memory.
Result<Head> ReadHeadBytes(std::string_view gz);

// Reads the heads of many record files on one thread, keeping its inflater and buffers from
// file to file; each answer is ReadHead's for that file. Not thread-safe: one per thread.
class HeadScanner {
 public:
  HeadScanner();
  ~HeadScanner();
  HeadScanner(const HeadScanner&) = delete;
  HeadScanner& operator=(const HeadScanner&) = delete;

  struct FileFacts {
    int64_t size = 0;
    fs::TimePoint mtime;
  };
  enum class Outcome {
    kHead,       // *head read; *facts from the open file
    kFailed,     // *err holds ReadHead's error; *facts set
    kDirectory,  // the path names a directory; *facts set
    kUnopened,   // no regular file could be opened at the path (see fs::OpenFile): nothing set
  };
  // *head keeps its buffers' room from call to call.
  Outcome Read(const std::string& path, Head* head, FileFacts* facts, std::optional<Error>* err);
  // The same, opening `name` relative to the open directory `dir_fd` (`path` names the same
  // file, for ReadHead and the error texts); a negative dir_fd opens `path`.
  Outcome Read(const std::string& path, int dir_fd, const std::string& name, Head* head,
               FileFacts* facts, std::optional<Error>* err);

 private:
  struct State;
  // The head from the open file in the encoder's own layout; false for anything else.
  bool quick(int fd, Head* head);
  std::unique_ptr<State> s_;
};

// Writes a Detail as the record document's `detail` member: without request_body and sent_body,
// and without xray when `with_xray` is false.
void WriteStoredDetail(json::Writer& w, const Detail& d, bool with_xray);

}  // namespace zuvo::store::internal
