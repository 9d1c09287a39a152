// The process logger: one line per call on stderr, "2006/01/02 15:04:05 message", in the local
// time of the clock in use.
//
// Every function is thread-safe; each line reaches the output in one piece (one write(2) on
// stderr), so lines from different threads never interleave.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"

namespace zuvo::log {

// Receives each complete line, time stamp and final "\n" included. Called with the logger's
// lock held: it must not log.
using Sink = std::function<void(std::string_view line)>;

// Logs `msg`; a message not ending in "\n" gets one.
void Print(std::string_view msg);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// Logs `msg`, then ends the process with status 1 (no destructors run; stdio is flushed).
[[noreturn]] void Fatal(std::string_view msg);

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

// The line Print writes for `msg` at `t` (in t's own zone).
std::string FormatLine(const Time& t, std::string_view msg);

// Redirects output to `sink` (an empty sink restores stderr); returns the previous sink.
Sink SetOutput(Sink sink);
// Takes time stamps from `clock` (nullptr: the system clock), which must outlive its use;
// returns the previous one.
const Clock* SetClock(const Clock* clock);

// For tests: collects the lines logged during its lifetime (optionally stamped by `clock`) and
// restores the previous output and clock when destroyed. Not nestable across threads.
class Capture {
 public:
  explicit Capture(const Clock* clock = nullptr);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Everything logged so far.
  std::string Text() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  Sink previous_sink_;
  const Clock* previous_clock_;
};

}  // namespace zuvo::log
