/*
 * Implements the parts of the event-stream reader and writer that need no templates. Parser::line
 * takes one line at a time and collects fields in event_ until a blank line makes dispatch report
 * an event. That event stays in event_ for the callback and is cleared only when the next line
 * arrives. AppendEvent and AppendComment write the same format into a caller's string.
 */
#include "base/http/sse.h"

namespace zuvo::sse {
namespace {

// Retry values beyond this are clamped rather than overflowing (about 292 million years).
constexpr int64_t kMaxRetryMs = INT64_MAX / 10 - 10;

std::string_view dropOneSpace(std::string_view v) {
  if (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  return v;
}

// Calls f for every line of s split at "\n", "\r\n" or "\r"; an empty s is one empty line.
template <typename F>
void forEachLine(std::string_view s, F&& f) {
  size_t pos = 0;
  while (true) {
    size_t at = s.find_first_of("\r\n", pos);
    if (at == std::string_view::npos) {
      f(s.substr(pos));
      return;
    }
    f(s.substr(pos, at - pos));
    pos = at + 1;
    if (s[at] == '\r' && pos < s.size() && s[pos] == '\n') ++pos;
  }
}

}  // namespace

void LineSplitter::Reset() {
  pending_.clear();
  skip_lf_ = false;
  dropping_ = false;
}

bool LineSplitter::dropRest(std::string_view* chunk) {
  size_t at = ends_ == LineEnds::kLF ? chunk->find('\n') : chunk->find_first_of("\r\n");
  if (at == std::string_view::npos) return false;
  dropping_ = false;
  if ((*chunk)[at] == '\r') {
    // The "\n" of this "\r\n" may open the next chunk; the flag makes Feed drop it instead of
    // reporting an empty line.
    if (at + 1 == chunk->size()) {
      skip_lf_ = true;
    } else if ((*chunk)[at + 1] == '\n') {
      ++at;
    }
  }
  chunk->remove_prefix(at + 1);
  return true;
}

Field ParseField(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return Field{line, {}};
  return Field{line.substr(0, colon), dropOneSpace(line.substr(colon + 1))};
}

bool FieldValue(std::string_view line, std::string_view name, std::string_view* value) {
  // The size test must come first, as it keeps line[name.size()] in range.
  if (line.size() <= name.size() || line[name.size()] != ':' ||
      line.compare(0, name.size(), name) != 0) {
    return false;
  }
  *value = dropOneSpace(line.substr(name.size() + 1));
  return true;
}

void Parser::Reset() {
  lines_.Reset();
  clearBlock();
  event_.id.clear();
  in_block_ = false;
  first_line_ = true;
  retry_ms_ = -1;
}

// Leaves event_.id alone, because the id carries over to later events.
void Parser::clearBlock() {
  event_.type.clear();
  event_.data.clear();
  event_.has_data = false;
  delivered_ = false;
}

bool Parser::dispatch() {
  if (delivered_) clearBlock();
  if (!in_block_) {
    clearBlock();
    return false;
  }
  in_block_ = false;
  delivered_ = true;
  return true;
}

bool Parser::line(std::string_view l) {
  if (l.empty()) return dispatch();
  if (delivered_) clearBlock();
  if (l.front() == ':') return false;
  Field f = ParseField(l);
  if (f.name == "data") {
    // The separator goes before each value but the first, so no trailing "\n" has to be removed.
    if (event_.has_data) event_.data.push_back('\n');
    event_.data.append(f.value);
    event_.has_data = true;
    in_block_ = true;
  } else if (f.name == "event") {
    event_.type.assign(f.value);
    in_block_ = true;
  } else if (f.name == "id") {
    if (f.value.find('\0') == std::string_view::npos) event_.id.assign(f.value);
  } else if (f.name == "retry") {
    if (f.value.empty()) return false;
    int64_t v = 0;
    for (char c : f.value) {
      // A non-digit returns before retry_ms_ is set, so the earlier value stays.
      if (c < '0' || c > '9') return false;
      // Past the limit further digits are still checked but no longer added, so v cannot overflow.
      if (v < kMaxRetryMs) v = v * 10 + (c - '0');
    }
    retry_ms_ = v;
  }
  return false;
}

void AppendEvent(std::string* out, std::string_view type, std::string_view data) {
  if (!type.empty()) {
    out->append("event: ");
    out->append(type);
    out->push_back('\n');
  }
  // Data "a\n" gives "data: a" and an empty "data: " line, which Parser joins back to "a\n".
  forEachLine(data, [&](std::string_view l) {
    out->append("data: ");
    out->append(l);
    out->push_back('\n');
  });
  out->push_back('\n');
}

void AppendComment(std::string* out, std::string_view text) {
  out->append(": ");
  out->append(text);
  out->append("\n\n");
}

}  // namespace zuvo::sse
