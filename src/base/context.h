// A request's context: cancellation, an optional deadline and typed values, as a tree.
//
// Cancelling a context cancels every context derived from it. Values are looked up through
// the chain of parents. All operations are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"

namespace zuvo {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

// Who cancelled a context, for the few that must tell it apart: the side it serves (a client
// that went away, a caller that gave up; a plain CancelFunc and a deadline read so), or the
// process's stop.
enum class CancelCause { kCaller, kShutdown };
using CancelCauseFunc = std::function<void(CancelCause)>;

// Identifies one kind of context value. Declare as a namespace-scope constant:
//   inline const ContextKey<Identity> kIdentityKey;
template <typename T>
struct ContextKey {};

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // A root that is never done.
  static ContextPtr Background();
  static std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  // As WithCancel, with the cause given to the cancel function; the first cancel's holds.
  static std::pair<ContextPtr, CancelCauseFunc> WithCancelCause(const ContextPtr& parent);
  // Done at `deadline`, or earlier when the parent is. The earlier of two deadlines holds.
  static std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent,
                                                        Clock::time_point deadline);
  static std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent,
                                                       Clock::duration timeout) {
    return WithDeadline(parent, Clock::now() + timeout);
  }
  template <typename T>
  static ContextPtr WithValue(const ContextPtr& parent, const ContextKey<T>& key,
                              std::shared_ptr<const T> value) {
    return withValue(parent, &key, std::static_pointer_cast<const void>(std::move(value)));
  }

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // True once cancelled or past the deadline.
  bool Done() const;
  // Why it is done: kCanceled "context canceled" or kTimeout "context deadline exceeded".
  // Only meaningful when Done().
  Error Err() const;
  // Who cancelled it (the nearest cancelled one up the chain); kCaller when it is not cancelled
  // or only its deadline passed.
  CancelCause Cause() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Sleeps until done or until `d` has passed; true when done.
  bool WaitFor(Clock::duration d) const;

  // Runs `fn` once when the context is cancelled (at once, on this thread, if it already is).
  // Deadlines do not fire callbacks; code that must react to one polls Done() or uses WaitFor.
  // The returned id removes the callback with RemoveCallback.
  uint64_t OnCancel(std::function<void()> fn);
  void RemoveCallback(uint64_t id);

  template <typename T>
  std::shared_ptr<const T> Value(const ContextKey<T>& key) const {
    return std::static_pointer_cast<const T>(value(&key));
  }

 private:
  struct Token {};

 public:
  Context(Token, ContextPtr parent, std::optional<Clock::time_point> deadline);

 private:
  static ContextPtr withValue(const ContextPtr& parent, const void* key,
                              std::shared_ptr<const void> value);
  std::shared_ptr<const void> value(const void* key) const;
  void cancel(Code why, CancelCause cause = CancelCause::kCaller);
  void attachToParent();

  const ContextPtr parent_;
  const std::optional<Clock::time_point> deadline_;
  const void* key_ = nullptr;
  std::shared_ptr<const void> value_;

  mutable Mutex mu_;
  mutable CondVar cv_;
  bool cancelled_ GUARDED_BY(mu_) = false;
  Code why_ GUARDED_BY(mu_) = Code::kCanceled;
  CancelCause cause_ GUARDED_BY(mu_) = CancelCause::kCaller;
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  uint64_t parent_callback_ = 0;  // set once, as the context is made
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_ GUARDED_BY(mu_);
};

}  // namespace zuvo
