// A text that a helper thread may make before anyone asks for it: work whose result is needed
// only later (a report kept in the call's record) runs beside the caller's next steps instead
// of in front of them.
//
// LaterText holds the one function that makes the text. Take gives the text: made here when no
// thread has started on it, else once the thread that has is done, so a text no helper reached
// in time costs its taker exactly what making it in place would have. The function, and all it
// holds, is let go as soon as it has run.
//
// LaterRunner is one helper thread with a short queue of texts to make. Post never blocks: past
// the queue's room it refuses, and the text is made by its taker. The queue holds texts weakly:
// one whose owners are gone is skipped.
//
// Threads: any thread may Take (once) or Run a LaterText, and Post to a LaterRunner; its
// destructor waits for the text it is making and drops the rest.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/mutex.h"

namespace zuvo {

class LaterText {
 public:
  explicit LaterText(std::function<std::string()> make) : make_(std::move(make)) {
    born_ = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
  }
  long born_;
  LaterText(const LaterText&) = delete;
  LaterText& operator=(const LaterText&) = delete;

  // The text; made here unless another thread has started on it. Once: a second Take gives "".
  // What the function threw, on whichever thread, is thrown here.
  std::string Take() EXCLUDES(mu_);
  // Makes the text if no thread has started on it; does nothing otherwise.
  void Run() EXCLUDES(mu_);

 private:
  enum class State { kWaiting, kMaking, kMade, kTaken };
  // Claims the making for this thread; false when another thread has claimed it.
  bool claim() EXCLUDES(mu_);
  void make() EXCLUDES(mu_);

  Mutex mu_;
  CondVar made_;
  State state_ GUARDED_BY(mu_) = State::kWaiting;
  std::string text_ GUARDED_BY(mu_);
  std::exception_ptr error_ GUARDED_BY(mu_);  // what the function threw, for the taker
  std::function<std::string()> make_;         // only the thread that claimed the making touches it
};

class LaterRunner {
 public:
  // The most texts that wait for the helper at once.
  static constexpr size_t kQueueRoom = 64;

  LaterRunner() = default;
  ~LaterRunner();
  LaterRunner(const LaterRunner&) = delete;
  LaterRunner& operator=(const LaterRunner&) = delete;

  // Queues `text` for the helper thread (started at the first post); false when the queue is
  // full, and then nothing is queued.
  bool Post(const std::shared_ptr<LaterText>& text) EXCLUDES(mu_);

 private:
  void loop() EXCLUDES(mu_);

  Mutex mu_;
  CondVar wake_;
  std::deque<std::weak_ptr<LaterText>> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace zuvo
