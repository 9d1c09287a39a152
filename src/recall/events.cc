// recall/events.jsonl: one line per recall attempt, and the window of the newest events.
#include <algorithm>
#include <set>

#include "base/fs.h"
#include "recall/recall.h"

namespace zuvo::recall {
namespace {

constexpr std::string_view kEventsFile = "events.jsonl";

// Orders by count, highest first, and breaks ties by name so that equal counts come out the same
// way on each run. The cut to kTopMax comes after the sort, so it drops the lowest ranked entries.
// T needs a `count` member.
template <typename T>
void sortTop(std::vector<T>& v, std::string T::*name) {
  std::sort(v.begin(), v.end(), [name](const T& a, const T& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.*name < b.*name;
  });
  if (v.size() > kTopMax) v.resize(kTopMax);
}

}  // namespace

// Empty strings handled by `opt` are left out, as is a false `truncated`, while time, req, key,
// tokens, bytes and ok are written even when empty or zero.
void WriteEvent(json::Writer& w, const Event& e) {
  auto opt = [&](std::string_view k, const std::string& v) {
    if (v.empty()) return;
    w.Key(k);
    w.String(v);
  };
  w.BeginObject();
  w.Key("time");
  // Converting to UTC first gives lines one zone: 01:00:00.5 at an offset of one hour is written
  // as 00:00:00.5Z.
  w.String(FormatRFC3339Nano(e.time.UTC()));
  opt("conversation_id", e.conversation_id);
  w.Key("req");
  w.String(e.req);
  w.Key("key");
  w.String(e.key);
  opt("block_key", e.block_key);
  opt("tool_use_id", e.tool_use_id);
  opt("tool", e.tool);
  opt("kind", e.kind);
  w.Key("tokens");
  w.Int(e.tokens);
  w.Key("bytes");
  w.Int(e.bytes);
  if (e.truncated) {
    w.Key("truncated");
    w.Bool(true);
  }
  w.Key("ok");
  w.Bool(e.ok);
  opt("error", e.error);
  opt("message", e.message);
  opt("client", e.client);
  w.EndObject();
}

// The result has no trailing newline, so code that joins lines itself, as Expire does, must add
// it. Writer errors show up only in the status checked at the end.
Result<std::string> MarshalEvent(const Event& e) {
  std::string out;
  json::Writer w(&out);
  WriteEvent(w, e);
  ZUVO_TRY(w.status());
  return out;
}

// Fails on malformed JSON, a value that is not an object, or a time that does not parse. A missing
// or empty time is accepted and leaves the default one.
Result<Event> ParseEvent(std::string_view line) {
  ZUVO_ASSIGN_OR_RETURN(auto doc, json::Parse(line));
  Event e;
  std::string time;
  json::ObjectDecoder d(doc.Root());
  d.Field("time", &time)
      .Field("conversation_id", &e.conversation_id)
      .Field("req", &e.req)
      .Field("key", &e.key)
      .Field("block_key", &e.block_key)
      .Field("tool_use_id", &e.tool_use_id)
      .Field("tool", &e.tool)
      .Field("kind", &e.kind)
      .Field("tokens", &e.tokens)
      .Field("bytes", &e.bytes)
      .Field("truncated", &e.truncated)
      .Field("ok", &e.ok)
      .Field("error", &e.error)
      .Field("message", &e.message)
      .Field("client", &e.client);
  ZUVO_TRY(d.Finish());
  if (!doc.Root().IsObject()) return Fail(Code::kInvalid, "not an event");
  if (!time.empty()) {
    ZUVO_ASSIGN_OR_RETURN(e.time, ParseRFC3339(time));
  }
  return e;
}

// `last` is left out when the stats hold no time, and a key's `tool` when it is empty. The lists
// are written in the order given, so sorting and cutting must happen before.
void WriteStats(json::Writer& w, const Stats& s) {
  w.BeginObject();
  w.Key("total");
  w.Int(s.total);
  w.Key("ok");
  w.Int(s.ok);
  w.Key("errors");
  w.Int(s.errors);
  w.Key("by_error");
  w.BeginObject();
  for (const auto& [k, n] : s.by_error) {
    w.Key(k);
    w.Int(n);
  }
  w.EndObject();
  w.Key("tokens_restored");
  w.Int(s.tokens_restored);
  w.Key("conversations");
  w.Int(s.conversations);
  if (s.last) {
    w.Key("last");
    w.String(FormatRFC3339Nano(*s.last));
  }
  w.Key("top_keys");
  w.BeginArray();
  for (const auto& k : s.top_keys) {
    w.BeginObject();
    w.Key("key");
    w.String(k.key);
    if (!k.tool.empty()) {
      w.Key("tool");
      w.String(k.tool);
    }
    w.Key("count");
    w.Int(k.count);
    w.EndObject();
  }
  w.EndArray();
  w.Key("top_tools");
  w.BeginArray();
  for (const auto& t : s.top_tools) {
    w.BeginObject();
    w.Key("tool");
    w.String(t.tool);
    w.Key("count");
    w.Int(t.count);
    w.Key("tokens");
    w.Int(t.tokens);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

// Fills the window from the file. A failed read does not fail the open: the window then holds
// whatever events could be read, possibly none. Only failing to create the directory is an error.
Result<std::unique_ptr<EventLog>> EventLog::Open(const std::string& dir) {
  ZUVO_TRY(fs::MkdirAll(dir, fs::kDirMode));
  std::unique_ptr<EventLog> log(new EventLog(fs::Join(dir, kEventsFile)));
  MutexLock lock(log->mu_);
  bool complete = false;
  auto lines = log->readAllLocked(&complete);
  if (lines) {
    for (auto& l : *lines) {
      if (!l.event) continue;
      log->window_.push_back(std::move(*l.event));
      // Trimming after each push keeps at most one event above kEventWindow, however long the file
      // is.
      if (log->window_.size() > kEventWindow) log->window_.pop_front();
    }
  }
  return log;
}

// The caller must hold mu_. A missing file gives an empty list with *complete true, and a file
// that cannot be opened gives an error. A failure midway returns the lines so far with *complete
// false, so a caller that rewrites the file must check the flag.
Result<std::vector<EventLog::Line>> EventLog::readAllLocked(bool* complete) const {
  *complete = false;
  std::vector<Line> out;
  // Lines of any length are read so that expiry can carry them through; only those up to
  // kMaxEventLine are decoded.
  auto reader = fs::LineReader::Open(
      path_, {.max_line = size_t{1} << 30, .on_long = fs::LineReader::OnLongLine::kStop});
  if (!reader) {
    if (reader.error().Is(Code::kNotFound)) *complete = true;
    return reader.error().Is(Code::kNotFound) ? Result<std::vector<Line>>(out)
                                              : Result<std::vector<Line>>(Fail(reader.error()));
  }
  std::string_view line;
  for (;;) {
    auto more = reader->Next(&line);
    if (!more) return out;  // what was read before the failure
    if (!*more) break;
    Line l;
    // The added 1 counts the newline, so a line of kMaxEventLine - 1 bytes is still decoded and
    // one byte more is kept as raw text.
    if (line.size() + 1 > kMaxEventLine) {
      l.verbatim = std::string(line);
    } else if (auto e = ParseEvent(line)) {
      l.event = std::move(*e);
    }
    // A line that fails to decode is added too, with neither `event` nor `verbatim` set, so
    // callers must test `event` before using it.
    out.push_back(std::move(l));
  }
  *complete = true;
  return out;
}

// Encoding comes first, so an event that cannot be encoded changes nothing. The lock covers both
// window and file, which keeps their order alike and stops an append from landing between Expire's
// read and its rewrite. If the file write fails, the event is still in the window.
Result<void> EventLog::Append(const Event& e) {
  ZUVO_ASSIGN_OR_RETURN(std::string line, MarshalEvent(e));
  MutexLock lock(mu_);
  window_.push_back(e);
  while (window_.size() > kEventWindow) window_.pop_front();
  return fs::AppendLine(path_, line);
}

// Returns the newest first. An n below 1, or above the window's size, gives the whole window; with
// events 1, 2, 3 and n = 2 the result is 3, 2.
std::vector<Event> EventLog::Recent(int64_t n) const {
  MutexLock lock(mu_);
  size_t take = window_.size();
  if (n >= 1 && static_cast<size_t>(n) < take) take = static_cast<size_t>(n);
  return std::vector<Event>(window_.rbegin(), window_.rbegin() + static_cast<ptrdiff_t>(take));
}

// Oldest first, unlike Recent, and limited to the window.
std::vector<pipeline::RecallEvent> EventLog::Successes() const {
  MutexLock lock(mu_);
  std::vector<pipeline::RecallEvent> out;
  for (const Event& e : window_) {
    if (!e.ok) continue;
    out.push_back(pipeline::RecallEvent{e.time, e.conversation_id, e.req, e.key, e.block_key,
                                        e.tool_use_id, e.tool, e.kind, e.tokens});
  }
  return out;
}

// Counts only the events in the window, so totals can be lower than the number of lines in the
// file.
Stats EventLog::ComputeStats() const {
  MutexLock lock(mu_);
  Stats s;
  std::set<std::string> convs;
  std::map<std::string, KeyCount> keys;
  std::map<std::string, ToolCount> tools;
  for (const Event& e : window_) {
    ++s.total;
    if (!e.conversation_id.empty()) convs.insert(e.conversation_id);
    if (e.ok) {
      ++s.ok;
      s.tokens_restored += e.tokens;
      // Without a tool use id, the request is joined to the block key, so equal block keys in
      // different requests are counted apart.
      std::string k = !e.tool_use_id.empty() ? e.tool_use_id : e.req + "/" + e.block_key;
      auto [it, fresh] = keys.try_emplace(k);
      if (fresh) {
        it->second.key = k;
        it->second.tool = e.tool;
      }
      ++it->second.count;
      // Events without a tool are grouped by kind in parentheses, such as "(tool_result)".
      std::string t = !e.tool.empty() ? e.tool : "(" + e.kind + ")";
      ToolCount& tc = tools[t];
      tc.tool = t;
      ++tc.count;
      tc.tokens += e.tokens;
    } else {
      ++s.errors;
      ++s.by_error[e.error];
    }
  }
  s.conversations = static_cast<int64_t>(convs.size());
  // The time of the event added last, which need not be the latest time in the window.
  if (!window_.empty()) s.last = window_.back().time;
  for (auto& [k, v] : keys) s.top_keys.push_back(std::move(v));
  for (auto& [k, v] : tools) s.top_tools.push_back(std::move(v));
  sortTop(s.top_keys, &KeyCount::key);
  sortTop(s.top_tools, &ToolCount::tool);
  return s;
}

// Reads the file, not the window, so conversations whose events have left the window are still
// found. Each maps to its latest event time, compared explicitly because lines need not be in time
// order.
Result<std::map<std::string, Time>> EventLog::Conversations() const {
  MutexLock lock(mu_);
  bool complete = false;
  ZUVO_ASSIGN_OR_RETURN(auto lines, readAllLocked(&complete));
  std::map<std::string, Time> out;
  for (const auto& l : lines) {
    if (!l.event || l.event->conversation_id.empty()) continue;
    auto [it, fresh] = out.try_emplace(l.event->conversation_id, l.event->time);
    if (!fresh && it->second < l.event->time) it->second = l.event->time;
  }
  return out;
}

Result<int64_t> EventLog::Expire(const std::vector<std::string>& ids, const Time& cutoff) {
  std::set<std::string, std::less<>> match(ids.begin(), ids.end());
  // Matches events without a conversation, so they expire by age on every call, even when `ids` is
  // empty.
  match.insert("");
  auto gone = [&](const Event& e) { return match.count(e.conversation_id) && e.time < cutoff; };
  MutexLock lock(mu_);
  bool complete = false;
  ZUVO_ASSIGN_OR_RETURN(auto lines, readAllLocked(&complete));
  // Rewriting from a partial read would lose every event after the failure.
  if (!complete) {
    return Fail(Code::kIO, "recall events: " + path_ + ": read failed; left as it was");
  }
  int64_t removed = 0;
  std::string kept;
  for (const auto& l : lines) {
    if (!l.verbatim.empty()) {
      kept += l.verbatim;
      kept += '\n';
      continue;
    }
    // Undecodable lines are not carried over or counted. They go only when some event expires too,
    // since otherwise the file is not rewritten.
    if (!l.event) continue;
    if (gone(*l.event)) {
      ++removed;
      continue;
    }
    ZUVO_ASSIGN_OR_RETURN(std::string line, MarshalEvent(*l.event));
    kept += line;
    kept += '\n';
  }
  if (removed == 0) return 0;
  // The file is replaced before the window is trimmed, so a failed write leaves the expired events
  // in both.
  ZUVO_TRY(fs::WriteFileAtomic(path_, kept, fs::kFileMode));
  std::erase_if(window_, gone);
  return removed;
}

}  // namespace zuvo::recall
