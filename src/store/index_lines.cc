#include "store/index_lines.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "store/store.h"

namespace zuvo::store::internal {
namespace {

constexpr std::string_view kIDPrefix = R"({"id":")";

// A string value's content in a line: the bytes between its quotes, as written (escaped).
struct Span {
  size_t begin = 0;
  size_t end = 0;
  size_t size() const { return end - begin; }
};

// The index of the quote that closes the string whose content begins at `pos`.
size_t stringEnd(std::string_view s, size_t pos) {
  for (;;) {
    pos = s.find_first_of("\"\\", pos);
    if (pos == std::string_view::npos) return s.size();  // unclosed: the rest
    if (s[pos] == '"') return pos;
    pos += 2;  // an escape: no quote or backslash among the bytes of its \uXXXX form
  }
}

// The string values of the compact JSON text `s` that may be cut: all but member names and the
// values of the top-level members id and time (what names the record, and a text that must
// still read as a time).
std::vector<Span> cuttableStrings(std::string_view s) {
  std::vector<Span> out;
  std::vector<bool> in_object;  // per open container
  bool key_next = false;
  bool kept_value = false;  // the next top-level value is the id's or the time's
  for (size_t i = 0; i < s.size();) {
    switch (s[i]) {
      case '{':
      case '[':
        in_object.push_back(s[i] == '{');
        key_next = s[i] == '{';
        ++i;
        break;
      case '}':
      case ']':
        if (!in_object.empty()) in_object.pop_back();
        key_next = false;
        ++i;
        break;
      case ',':
        key_next = !in_object.empty() && in_object.back();
        ++i;
        break;
      case ':':
        key_next = false;
        ++i;
        break;
      case '"': {
        const Span span{i + 1, stringEnd(s, i + 1)};
        const bool top = in_object.size() == 1;
        if (key_next) {
          const std::string_view key = s.substr(span.begin, span.size());
          if (top) kept_value = key == "id" || key == "time";
        } else if (!(top && kept_value)) {
          out.push_back(span);
        }
        i = span.end + 1;
        break;
      }
      default:
        ++i;
    }
  }
  return out;
}

unsigned hex4(std::string_view s) {
  unsigned v = 0;
  for (char c : s) {
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<unsigned>(c - 'A' + 10);
    }
  }
  return v;
}

// The width of the escape at c[pos]: \X, \uXXXX, or a surrogate pair written as two of those,
// which only make a character together.
size_t escapeWidth(std::string_view c, size_t pos) {
  const size_t rest = c.size() - pos;
  if (rest < 6 || c[pos + 1] != 'u') return std::min<size_t>(2, rest);
  const unsigned high = hex4(c.substr(pos + 2, 4));
  if (high >= 0xD800 && high <= 0xDBFF && rest >= 12 && c.substr(pos + 6, 2) == "\\u") {
    const unsigned low = hex4(c.substr(pos + 8, 4));
    if (low >= 0xDC00 && low <= 0xDFFF) return 12;
  }
  return 6;
}

// The longest prefix of the escaped content `c` of at most `max` bytes that ends between two
// characters.
size_t cutPoint(std::string_view c, size_t max) {
  size_t at = 0;
  for (;;) {
    const size_t esc = std::min(c.find('\\', at), c.size());
    if (esc >= max) return at + text::PrefixBytes(c.substr(at, esc - at), max - at).size();
    const size_t next = esc + escapeWidth(c, esc);
    if (next > max) return esc;
    at = next;
  }
}

}  // namespace

Result<void> FitLine(std::string* line, size_t max_line) {
  if (line->size() < max_line) return {};
  const size_t excess = line->size() + 1 - max_line;
  const std::vector<Span> spans = cuttableStrings(*line);
  // What cutting every string to `cap` bytes saves; the longest cap that saves enough is taken.
  auto saved = [&](size_t cap) {
    size_t n = 0;
    for (const Span& s : spans) n += s.size() > cap ? s.size() - cap : 0;
    return n;
  };
  if (saved(0) < excess) {
    return Failf(Code::kTooLarge, "index line too long ({} bytes)", line->size());
  }
  size_t lo = 0;  // saves enough
  size_t hi = 0;  // saves too little
  for (const Span& s : spans) hi = std::max(hi, s.size());
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    (saved(mid) >= excess ? lo : hi) = mid;
  }
  std::string out;
  out.reserve(line->size() - excess);
  size_t from = 0;
  for (const Span& s : spans) {
    if (s.size() <= lo) continue;
    const std::string_view content = std::string_view(*line).substr(s.begin, s.size());
    out.append(*line, from, s.begin - from);
    out.append(content.substr(0, cutPoint(content, lo)));
    from = s.end;
  }
  out.append(*line, from);
  *line = std::move(out);
  return {};
}

Result<void> FitIndexLine(std::string* line) { return FitLine(line, kMaxIndexLine); }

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
