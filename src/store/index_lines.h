// Index lines as they are written and as the start-up repair reads them. The index reader
// (fs::LineReader with kMaxIndexLine) hands over the lines it can take and skips longer ones
// unseen, so every line written is fitted to it first (FitIndexLine); the repair also needs the
// start of a long line (which record it names) and whether a line ended with its line feed (a
// line torn by a crash has none). Internal to the store component.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/result.h"

namespace zuvo::store::internal {

// Of a line longer than the reader's limit, this many first bytes are kept: far more than the
// `{"id":"<id>"` every line begins with (an id is a file name).
inline constexpr size_t kLongLineHead = 4096;

struct IndexPiece {
  // The line without its line feed and without one "\r" before it, exactly as fs::LineReader
  // with the same limit gives it; of a long line only its first kLongLineHead bytes (a "\r"
  // kept). Valid until the next read.
  std::string_view text;
  bool whole = false;  // ended by a line feed (only the last line of a file can lack one)
  // Its bytes and its line feed are more than the limit: fs::LineReader skips it.
  bool too_long = false;
};

// Reads a stream line by line. Holds at most `max_line` bytes of one line besides its read
// buffer. Not thread-safe.
class IndexPieceReader {
 public:
  // `src` must outlive the reader. `max_line` counts a line with its line feed, as
  // fs::LineReader's does (at least 2).
  IndexPieceReader(http::Reader& src, size_t max_line);

  // The next line: true with *piece set, false at the end, or the source's read error (the
  // reader is then done).
  Result<bool> Next(IndexPiece* piece);

 private:
  static constexpr size_t kReadChunk = 64 * 1024;

  // Sets *piece from the line's kept bytes and its full length; answers true.
  bool finish(IndexPiece* piece, std::string_view kept, size_t len, bool whole) const;

  http::Reader& src_;
  const size_t max_content_;  // a line's bytes without its line feed
  const size_t max_kept_;     // of one line: all of one within the limit, or the head of a long one
  std::string chunk_;         // the last read; [pos_, end_) not yet taken
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  std::string line_;  // the kept bytes of a line that spans reads
};

// The one rule of every index line written: the reader takes it, line feed included, within
// `max_line` bytes. A longer `line` (a Record's compact JSON, without its line feed) has its
// longest string values cut to one common length, the longest that makes it fit, each at a
// character boundary that is no escape's inside, so the line stays valid JSON and valid UTF-8.
// Member names and the top-level id and time are never cut; cuts are unmarked, as a record's
// bounded texts are. The same line always gives the same result. Fails with "index line too long
// (<n> bytes)", *line unchanged, when no cut of its strings is enough.
Result<void> FitLine(std::string* line, size_t max_line);
// FitLine at the index reader's limit, kMaxIndexLine.
Result<void> FitIndexLine(std::string* line);

// The id an index line's start names, `{"id":"<id>"` as every line is written, read without
// decoding the rest; "" for a line that begins otherwise or whose id is written with an escape.
std::string_view LeadingID(std::string_view line);

}  // namespace zuvo::store::internal
