/*
 * Formats a message into one stamped line and hands it, under the logger's lock, to the installed
 * sink or to stderr. The sink is guarded by that lock, while the clock is an atomic pointer read
 * before the lock is taken. Capture swaps in its own sink and clock and puts the earlier ones back
 * when it is destroyed.
 */
#include "base/log.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/mutex.h"

namespace zuvo::log {
namespace {

struct Logger {
  Mutex mu;
  Sink sink GUARDED_BY(mu);  // empty: stderr
  std::atomic<const Clock*> clock{nullptr};
};

Logger& logger() {
  // Never destroyed: threads may log while the process exits.
  static Logger* l = new Logger();
  return *l;
}

void writeStderr(std::string_view line) {
  while (!line.empty()) {
    // write may take only part of the line; the loop sends the rest, and the caller's lock keeps
    // other threads' lines out meanwhile.
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

void output(std::string_view msg) {
  Logger& l = logger();
  const Clock* clock = l.clock.load(std::memory_order_acquire);
  if (clock == nullptr) clock = &SystemClock();
  std::string line = FormatLine(clock->Now(), msg);
  MutexLock lock(l.mu);
  if (l.sink) {
    l.sink(line);
  } else {
    writeStderr(line);
  }
}

}  // namespace

std::string FormatLine(const Time& t, std::string_view msg) {
  std::string line = FormatLogTime(t);
  // The 2 is for the space after the stamp and the newline that may be added.
  line.reserve(line.size() + msg.size() + 2);
  line.push_back(' ');
  line.append(msg);
  if (msg.empty() || msg.back() != '\n') line.push_back('\n');
  return line;
}

void Print(std::string_view msg) { output(msg); }

void Fatal(std::string_view msg) {
  output(msg);
  std::fflush(nullptr);
  std::_Exit(1);
}

Sink SetOutput(Sink sink) {
  Logger& l = logger();
  MutexLock lock(l.mu);
  // After the swap the parameter holds the old sink, which goes back to the caller.
  std::swap(l.sink, sink);
  return sink;
}

const Clock* SetClock(const Clock* clock) {
  return logger().clock.exchange(clock, std::memory_order_acq_rel);
}

struct Capture::State {
  mutable Mutex mu;
  std::string text GUARDED_BY(mu);
};

Capture::Capture(const Clock* clock) : state_(std::make_shared<State>()) {
  previous_clock_ = SetClock(clock);
  // The sink shares ownership of the state instead of pointing at the Capture, so a copy of it
  // never refers to a destroyed one.
  previous_sink_ = SetOutput([state = state_](std::string_view line) {
    MutexLock lock(state->mu);
    state->text.append(line);
  });
}

Capture::~Capture() {
  SetOutput(std::move(previous_sink_));
  SetClock(previous_clock_);
}

std::string Capture::Text() const {
  MutexLock lock(state_->mu);
  return state_->text;
}

}  // namespace zuvo::log
