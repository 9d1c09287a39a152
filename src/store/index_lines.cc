#include "store/index_lines.h"

#include <algorithm>

namespace zuvo::store::internal {
namespace {

constexpr std::string_view kIDPrefix = R"({"id":")";

}  // namespace

IndexPieceReader::IndexPieceReader(http::Reader& src, size_t max_line)
    : src_(src),
      max_content_(std::max<size_t>(max_line, 2) - 1),
      max_kept_(std::max(max_content_, kLongLineHead)) {}

Result<bool> IndexPieceReader::Next(IndexPiece* piece) {
  line_.clear();
  size_t len = 0;  // the line's bytes so far, kept or not
  bool ended = false;
  while (!ended) {
    if (pos_ == end_) {
      if (eof_) break;
      if (chunk_.empty()) chunk_.resize(kReadChunk);
      auto n = src_.Read(chunk_.data(), chunk_.size());
      pos_ = end_ = 0;
      if (!n) {
        eof_ = true;
        return Fail(n.error());
      }
      end_ = *n;
      eof_ = end_ == 0;
      continue;
    }
    const std::string_view in(chunk_.data() + pos_, end_ - pos_);
    const size_t lf = in.find('\n');
    ended = lf != std::string_view::npos;
    const std::string_view part = in.substr(0, ended ? lf : in.size());
    pos_ += part.size() + (ended ? 1 : 0);
    if (ended && len == 0 && part.size() <= max_content_) {
      // The whole line lies in this read: handed over without a copy.
      return finish(piece, part, part.size(), true);
    }
    len += part.size();
    line_.append(part.substr(0, std::min(part.size(), max_kept_ - line_.size())));
  }
  // At the end of the stream a line without its line feed still counts; no bytes are no line.
  if (!ended && len == 0) return false;
  return finish(piece, line_, len, ended);
}

bool IndexPieceReader::finish(IndexPiece* piece, std::string_view kept, size_t len,
                              bool whole) const {
  piece->whole = whole;
  piece->too_long = len > max_content_;
  if (piece->too_long) {
    piece->text = kept.substr(0, kLongLineHead);
  } else {
    piece->text = kept;
    if (piece->text.ends_with('\r')) piece->text.remove_suffix(1);
  }
  return true;
}

std::string_view LeadingID(std::string_view line) {
  if (!line.starts_with(kIDPrefix)) return {};
  std::string_view rest = line.substr(kIDPrefix.size());
  const size_t end = rest.find_first_of("\"\\");
  if (end == std::string_view::npos || rest[end] != '"') return {};
  return rest.substr(0, end);
}

}  // namespace zuvo::store::internal
