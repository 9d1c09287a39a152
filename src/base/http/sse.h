// Server-sent events (text/event-stream): incremental line splitting and event parsing, and
// writing events.
//
// The readers are fed the stream in chunks exactly as they arrive, split anywhere (also inside
// "\r\n"), and call back synchronously from Feed/Finish. Views handed to callbacks are valid only
// during the call. They copy only the part of a line that a chunk leaves unfinished and reuse
// their buffers, so steady streaming does not allocate. Not thread-safe: one owner feeds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace zuvo::sse {

enum class LineEnds {
  // "\n", "\r\n" and a lone "\r" each end a line (the WHATWG event-stream rules).
  kAny,
  // Only "\n" ends a line and every "\r" at the end of the line is dropped: what the usage
  // meters read, so a bare "\r" stays inside its line.
  kLF,
};

// Splits a stream into lines, without their terminators.
class LineSplitter {
 public:
  // A line longer than `max_line` bytes (0: no limit) is dropped through its end, unread, so a
  // stream that never ends a line cannot grow the splitter without bound.
  explicit LineSplitter(LineEnds ends = LineEnds::kAny, size_t max_line = 0)
      : ends_(ends), max_line_(max_line) {}

  // Calls on_line(std::string_view) for every line that `chunk` completes.
  template <typename OnLine>
  void Feed(std::string_view chunk, OnLine&& on_line);
  // Like Feed (kLF only), but lets a reader pass over the bulk of a stream at memory speed. For
  // the run of complete lines the chunk holds after the line it finishes, bounds(run) gives a
  // part [a, b) of it that starts and ends at line starts: the lines before the part are read
  // first, then skip(part) says whether the part's lines are passed over unread, then the rest
  // is read.
  template <typename OnLine, typename Bounds, typename Skip>
  void FeedSkipping(std::string_view chunk, OnLine&& on_line, Bounds&& bounds, Skip&& skip);
  // At the end of the stream: calls on_line for an unfinished last line, if any (its final
  // "\r"s dropped in kLF mode). Returns whether there was one; the splitter is then empty.
  template <typename OnLine>
  bool Finish(OnLine&& on_line);

  // The start of a line whose end has not arrived yet.
  std::string_view pending() const { return pending_; }
  void Reset();

 private:
  static std::string_view trimCRs(std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }
  std::string_view ended(std::string_view line) const {
    return ends_ == LineEnds::kLF ? trimCRs(line) : line;
  }
  bool tooLong(size_t n) const { return max_line_ != 0 && n > max_line_; }
  // Keeps the start of an unfinished line, or drops the line when it grows too long.
  void keep(std::string_view part) {
    if (tooLong(pending_.size() + part.size())) {
      pending_.clear();
      dropping_ = true;
      return;
    }
    pending_.append(part);
  }
  // While dropping an overlong line: removes the chunk's bytes up to its end; false when the
  // chunk ends before it.
  bool dropRest(std::string_view* chunk);
  // Every line of a run of complete kLF lines.
  template <typename OnLine>
  static void eachLine(std::string_view run, OnLine& on_line) {
    while (!run.empty()) {
      size_t lf = run.find('\n');
      on_line(trimCRs(run.substr(0, lf)));
      run.remove_prefix(lf + 1);
    }
  }

  LineEnds ends_;
  size_t max_line_;
  std::string pending_;
  bool skip_lf_ =
      false;  // the last line ended in "\r": a "\n" first in the next chunk belongs to it
  bool dropping_ = false;  // inside an overlong line: its bytes up to its end are dropped
};

// An event as the stream spelled it.
struct Event {
  std::string type;       // the "event" field, raw; "" when none (readers take that as "message")
  std::string data;       // the "data" lines joined by "\n"
  std::string id;         // the last event id seen on the stream so far (it carries over)
  bool has_data = false;  // at least one "data" field: WHATWG readers dispatch only those
};

// The field name and value of one line ("data: x" -> "data", "x"): the value follows the first
// ":" with one leading space removed; a line without ":" is a field with an empty value; a
// comment (leading ":") gives an empty name and the comment text as the value.
struct Field {
  std::string_view name;
  std::string_view value;
};
Field ParseField(std::string_view line);

// The value of `line` when it is a `name` field ("data: x" with "data" -> "x"), else false.
// The quick test for line-by-line readers: FieldValue(line, "data", &payload).
bool FieldValue(std::string_view line, std::string_view name, std::string_view* value);

// Parses an event stream by the WHATWG rules: a blank line ends an event; "event", "data"
// (several joined by "\n"), "id" (ignored when it holds a NUL) and "retry" (digits only) fields;
// ":" comments and unknown fields are ignored; a BOM at the very start is skipped.
// An event is delivered when its block held an "event" or "data" field, with has_data telling
// the two apart; blocks of only comments, ids or retries deliver nothing.
class Parser {
 public:
  explicit Parser(LineEnds ends = LineEnds::kAny) : lines_(ends) {}

  // Calls on_event(const Event&) for every event `chunk` completes.
  template <typename OnEvent>
  void Feed(std::string_view chunk, OnEvent&& on_event) {
    Feed(chunk, on_event, [](std::string_view) {});
  }
  // The same, also calling on_line(std::string_view) for every complete line first (blank lines
  // and comments included), for readers that work line by line.
  template <typename OnEvent, typename OnLine>
  void Feed(std::string_view chunk, OnEvent&& on_event, OnLine&& on_line);

  // At the end of the stream: takes an unfinished last line as a line and delivers the event
  // still being built, as if a blank line had come (streams often end without one). The WHATWG
  // rules would drop that event: call Finish only where it should count. Returns whether an
  // event was delivered.
  template <typename OnEvent>
  bool Finish(OnEvent&& on_event) {
    return Finish(on_event, [](std::string_view) {});
  }
  template <typename OnEvent, typename OnLine>
  bool Finish(OnEvent&& on_event, OnLine&& on_line);

  // The last "retry" value in milliseconds, -1 when none came.
  int64_t retry_ms() const { return retry_ms_; }
  // The last event id (it outlives events, as the reconnection id does).
  const std::string& last_id() const { return event_.id; }
  // Forgets everything, the last id and the line in progress included.
  void Reset();

 private:
  // The first line of the stream without a leading byte order mark.
  std::string_view skipBOM(std::string_view l) {
    if (!first_line_) return l;
    first_line_ = false;
    if (l.size() >= 3 && l.compare(0, 3, "\xEF\xBB\xBF") == 0) l.remove_prefix(3);
    return l;
  }
  // Processes one line; returns true when it dispatched an event (which is then in event_).
  bool line(std::string_view l);
  // Prepares event_ for delivery; false when the block held nothing to deliver.
  bool dispatch();
  void clearBlock();

  LineSplitter lines_;
  Event event_;
  bool in_block_ = false;  // an "event" or "data" field since the last dispatch
  bool first_line_ = true;
  bool delivered_ = false;  // event_ holds a delivered event whose fields must be cleared
  int64_t retry_ms_ = -1;
};

// Appends one event: "event: <type>\n" when type is not empty, one "data: " line per line of
// data (split at "\n", "\r\n" or "\r"), then the blank line.
void AppendEvent(std::string* out, std::string_view type, std::string_view data);
// Appends a comment line and the blank line: ": <text>\n\n" (": ping\n\n").
void AppendComment(std::string* out, std::string_view text);

// --- template definitions ---

template <typename OnLine>
void LineSplitter::Feed(std::string_view chunk, OnLine&& on_line) {
  if (skip_lf_ && !chunk.empty()) {
    skip_lf_ = false;
    if (chunk.front() == '\n') chunk.remove_prefix(1);
  }
  if (dropping_ && !dropRest(&chunk)) return;
  const char* p = chunk.data();
  const size_t n = chunk.size();
  constexpr size_t npos = std::string_view::npos;
  size_t pos = 0;
  size_t lf = npos;  // next "\n" at or after pos, when lf_known
  bool lf_known = false;
  while (pos < n) {
    if (!lf_known || (lf != npos && lf < pos)) {
      const void* f = std::memchr(p + pos, '\n', n - pos);
      lf = f == nullptr ? npos : static_cast<size_t>(static_cast<const char*>(f) - p);
      lf_known = true;
    }
    size_t at = lf;
    size_t len = 1;
    if (ends_ == LineEnds::kAny) {
      // A "\r" ends the line too when it comes first; usually it sits right before the "\n".
      size_t limit = lf == npos ? n : lf;
      if (const void* cr = std::memchr(p + pos, '\r', limit - pos)) {
        at = static_cast<size_t>(static_cast<const char*>(cr) - p);
        if (at + 1 == lf) {
          len = 2;
        } else if (at + 1 == n) {
          skip_lf_ = true;  // the "\n" of a "\r\n" may open the next chunk
        }
      }
    }
    if (at == npos) {
      keep(std::string_view(p + pos, n - pos));
      return;
    }
    std::string_view line(p + pos, at - pos);
    if (pending_.empty()) {
      if (!tooLong(line.size())) on_line(ended(line));
    } else {
      if (!tooLong(pending_.size() + line.size())) {
        pending_.append(line);
        on_line(ended(pending_));
      }
      pending_.clear();
    }
    pos = at + len;
  }
}

template <typename OnLine, typename Bounds, typename Skip>
void LineSplitter::FeedSkipping(std::string_view chunk, OnLine&& on_line, Bounds&& bounds,
                                Skip&& skip) {
  if (dropping_ && !dropRest(&chunk)) return;
  if (!pending_.empty()) {
    const void* lf = std::memchr(chunk.data(), '\n', chunk.size());
    if (lf == nullptr) {
      keep(chunk);
      return;
    }
    size_t at = static_cast<size_t>(static_cast<const char*>(lf) - chunk.data());
    if (!tooLong(pending_.size() + at)) {
      pending_.append(chunk.data(), at);
      on_line(trimCRs(pending_));
    }
    pending_.clear();
    chunk.remove_prefix(at + 1);
  }
  const void* last = memrchr(chunk.data(), '\n', chunk.size());
  if (last == nullptr) {
    keep(chunk);
    return;
  }
  size_t end = static_cast<size_t>(static_cast<const char*>(last) - chunk.data()) + 1;
  std::string_view run = chunk.substr(0, end);
  auto [a, b] = bounds(run);
  eachLine(run.substr(0, a), on_line);
  std::string_view part = run.substr(a, b - a);
  if (!skip(part)) eachLine(part, on_line);
  eachLine(run.substr(b), on_line);
  keep(chunk.substr(end));
}

template <typename OnLine>
bool LineSplitter::Finish(OnLine&& on_line) {
  skip_lf_ = false;
  dropping_ = false;
  if (pending_.empty()) return false;
  on_line(ended(pending_));
  pending_.clear();
  return true;
}

template <typename OnEvent, typename OnLine>
void Parser::Feed(std::string_view chunk, OnEvent&& on_event, OnLine&& on_line) {
  lines_.Feed(chunk, [&](std::string_view l) {
    l = skipBOM(l);
    on_line(l);
    if (line(l)) on_event(static_cast<const Event&>(event_));
  });
}

template <typename OnEvent, typename OnLine>
bool Parser::Finish(OnEvent&& on_event, OnLine&& on_line) {
  bool sent = false;
  lines_.Finish([&](std::string_view l) {
    l = skipBOM(l);
    on_line(l);
    if (line(l)) {
      on_event(static_cast<const Event&>(event_));
      sent = true;
    }
  });
  if (dispatch()) {
    on_event(static_cast<const Event&>(event_));
    sent = true;
  }
  return sent;
}

}  // namespace zuvo::sse
