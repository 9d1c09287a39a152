/*
 * Implements the context tree. A child owns its parent through a shared pointer, while the parent
 * knows the child only through a callback holding a weak one, so no cycle keeps either alive.
 * Cancellation is pushed down through those callbacks; deadlines are copied into each child when
 * it is made and compared with the clock on demand. Values and causes are found by walking up the
 * parents.
 */
#include "base/context.h"

namespace zuvo {

Context::Context(Token, ContextPtr parent, std::optional<Clock::time_point> deadline)
    : parent_(std::move(parent)), deadline_(deadline) {}

Context::~Context() {
  if (parent_ && parent_callback_ != 0) parent_->RemoveCallback(parent_callback_);
}

ContextPtr Context::Background() {
  return std::make_shared<Context>(Token{}, nullptr, std::nullopt);
}

// Must run after make_shared has returned: weak_from_this gives an empty pointer inside the
// constructor, and the callback would then never reach the child.
void Context::attachToParent() {
  if (!parent_) return;
  std::weak_ptr<Context> weak = weak_from_this();
  parent_callback_ = parent_->OnCancel([weak] {
    if (auto self = weak.lock()) self->cancel(Code::kCanceled, self->parent_->Cause());
  });
}

std::pair<ContextPtr, CancelFunc> Context::WithCancel(const ContextPtr& parent) {
  auto ctx = std::make_shared<Context>(Token{}, parent, parent ? parent->deadline_ : std::nullopt);
  ctx->attachToParent();
  // The cancel function holds a weak reference, so keeping it does not keep the context alive, and
  // calling it after the context is gone does nothing.
  std::weak_ptr<Context> weak = ctx;
  return {ctx, [weak] {
            if (auto c = weak.lock()) c->cancel(Code::kCanceled);
          }};
}

std::pair<ContextPtr, CancelCauseFunc> Context::WithCancelCause(const ContextPtr& parent) {
  auto ctx = std::make_shared<Context>(Token{}, parent, parent ? parent->deadline_ : std::nullopt);
  ctx->attachToParent();
  std::weak_ptr<Context> weak = ctx;
  return {ctx, [weak](CancelCause cause) {
            if (auto c = weak.lock()) c->cancel(Code::kCanceled, cause);
          }};
}

std::pair<ContextPtr, CancelFunc> Context::WithDeadline(const ContextPtr& parent,
                                                        Clock::time_point deadline) {
  if (parent && parent->deadline_ && *parent->deadline_ < deadline) deadline = *parent->deadline_;
  auto ctx = std::make_shared<Context>(Token{}, parent, deadline);
  ctx->attachToParent();
  std::weak_ptr<Context> weak = ctx;
  return {ctx, [weak] {
            if (auto c = weak.lock()) c->cancel(Code::kCanceled);
          }};
}

ContextPtr Context::withValue(const ContextPtr& parent, const void* key,
                              std::shared_ptr<const void> value) {
  auto ctx = std::make_shared<Context>(Token{}, parent, parent ? parent->deadline_ : std::nullopt);
  ctx->key_ = key;
  ctx->value_ = std::move(value);
  ctx->attachToParent();
  return ctx;
}

std::shared_ptr<const void> Context::value(const void* key) const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    // The nearest match wins, so a child can hide its parent's value for the same key.
    if (c->key_ == key) return c->value_;
  }
  return nullptr;
}

bool Context::Done() const {
  {
    MutexLock lock(mu_);
    if (cancelled_) return true;
  }
  if (deadline_ && Clock::now() >= *deadline_) return true;
  return parent_ && parent_->Done();
}

Error Context::Err() const {
  {
    MutexLock lock(mu_);
    if (cancelled_) {
      return why_ == Code::kTimeout ? Error(Code::kTimeout, "context deadline exceeded")
                                    : Error(Code::kCanceled, "context canceled");
    }
  }
  if (deadline_ && Clock::now() >= *deadline_) {
    return Error(Code::kTimeout, "context deadline exceeded");
  }
  if (parent_) return parent_->Err();
  return Error(Code::kCanceled, "context canceled");
}

CancelCause Context::Cause() const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    MutexLock lock(c->mu_);
    if (c->cancelled_) return c->cause_;
  }
  return CancelCause::kCaller;
}

bool Context::WaitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  // A passing deadline notifies nobody, so the wait itself must end there: with 30 ms left, a wait
  // of 10 s wakes after 30 ms.
  if (deadline_ && *deadline_ < until) until = *deadline_;
  {
    MutexLock lock(mu_);
    cv_.WaitUntil(mu_, until, [this]() REQUIRES(mu_) { return cancelled_; });
  }
  return Done();
}

uint64_t Context::OnCancel(std::function<void()> fn) {
  {
    MutexLock lock(mu_);
    if (!cancelled_) {
      uint64_t id = next_id_++;
      callbacks_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  // Real ids start at 1, so 0 means nothing was registered, and the destructor skips the removal.
  return 0;
}

void Context::RemoveCallback(uint64_t id) {
  MutexLock lock(mu_);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->first == id) {
      callbacks_.erase(it);
      return;
    }
  }
}

void Context::cancel(Code why, CancelCause cause) {
  std::vector<std::pair<uint64_t, std::function<void()>>> fns;
  {
    MutexLock lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    why_ = why;
    cause_ = cause;
    // Callbacks are moved out and run after the lock is released. A child's callback calls Cause()
    // on this context, which takes the same lock again. The early return above keeps the first
    // cancel's cause.
    fns.swap(callbacks_);
  }
  cv_.NotifyAll();
  for (auto& [id, fn] : fns) fn();
}

}  // namespace zuvo
