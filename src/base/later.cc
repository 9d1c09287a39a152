/*
 * Makes a text at most once, on the thread that takes it or on a runner's helper thread. claim()
 * moves the state out of kWaiting under the lock, so one caller alone goes on to make(), and a
 * taker that loses the claim waits for kMade. The runner queues weak references, so a text dropped
 * before its turn is skipped.
 */
#include "base/later.h"

#include <exception>
#include <utility>

namespace zuvo {

bool LaterText::claim() {
  MutexLock lock(mu_);
  if (state_ != State::kWaiting) return false;
  state_ = State::kMaking;
  return true;
}

void LaterText::make() {
  std::string text;
  std::exception_ptr error;
  try {
    text = make_();
  } catch (...) {
    // Thrown on a helper, it is the taker's to see.
    error = std::current_exception();
  }
  // What the function holds goes with it, before any taker is woken.
  make_ = nullptr;
  // The function has already run without the lock, so a slow one does not hold it; only storing
  // the result needs it.
  MutexLock lock(mu_);
  text_ = std::move(text);
  error_ = std::move(error);
  state_ = State::kMade;
  made_.NotifyAll();
}

std::string LaterText::Take() {
  if (claim()) make();
  MutexLock lock(mu_);
  made_.Wait(mu_,
             [&]() REQUIRES(mu_) { return state_ == State::kMade || state_ == State::kTaken; });
  if (state_ == State::kTaken) return std::string();
  state_ = State::kTaken;
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  return std::move(text_);
}

void LaterText::Run() {
  if (claim()) make();
}

LaterRunner::~LaterRunner() {
  std::thread t;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    queue_.clear();
    // Taken out under the lock but joined after it is released: loop() needs mu_ to see stopping_,
    // so joining here would deadlock.
    t = std::move(thread_);
    wake_.NotifyAll();
  }
  if (t.joinable()) t.join();
}

bool LaterRunner::Post(const std::shared_ptr<LaterText>& text) {
  MutexLock lock(mu_);
  if (stopping_ || queue_.size() >= kQueueRoom) return false;
  if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  queue_.push_back(text);
  wake_.NotifyOne();
  return true;
}

void LaterRunner::loop() {
  for (;;) {
    std::shared_ptr<LaterText> next;
    {
      MutexLock lock(mu_);
      wake_.Wait(mu_, [&]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      next = queue_.front().lock();
      queue_.pop_front();
    }
    if (next) next->Run();
  }
}

}  // namespace zuvo
