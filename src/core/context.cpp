/*
 * Implements a tree of cancellable contexts whose handles share one locked state per node. A
 * parent holds its children weakly and passes cancellation down to those still alive, while
 * deadlines are copied into a child when it is made. Cancellation wakes sleepers and runs
 * callbacks; a deadline is only noticed when someone compares it with the clock.
 */
#include "core/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace tarvinel {

namespace detail {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  bool canceled = false;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<ContextState>> children;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextID = 1;

  void cancel() {
    std::vector<std::weak_ptr<ContextState>> kids;
    {
      std::lock_guard lock(mu);
      if (canceled) return;
      canceled = true;
      for (auto& [id, fn] : callbacks) fn();
      callbacks.clear();
      // Taking the list out lets the children be cancelled after mu is released, so no parent's
      // lock is held while a child's is taken.
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->cancel();
    }
  }
};

}  // namespace detail

using detail::ContextState;

Context::Context() : state_(std::make_shared<ContextState>()) {}

Context Context::withDeadline(Clock::time_point deadline) const {
  auto kid = std::make_shared<ContextState>();
  std::lock_guard lock(state_->mu);
  // A child can shorten the inherited deadline but never extend it.
  kid->deadline = state_->deadline ? std::min(*state_->deadline, deadline) : deadline;
  if (state_->canceled) {
    kid->canceled = true;
  } else {
    // Pruning here keeps a long-lived parent from collecting entries for contexts that are gone.
    std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
    state_->children.push_back(kid);
  }
  return Context(kid);
}

// The maximum time point loses to any inherited deadline; without one it is stored, and deadline()
// reports it as none.
Context Context::child() const { return withDeadline(Clock::time_point::max()); }

Context Context::withTimeout(Clock::duration timeout) const { return withDeadline(Clock::now() + timeout); }

void Context::cancel() const { state_->cancel(); }

bool Context::done() const { return !check(); }

Result<void> Context::check() const {
  std::lock_guard lock(state_->mu);
  // Cancellation is tested first, so it wins when the deadline has passed too.
  if (state_->canceled) return fail(Error::canceled());
  if (state_->deadline && Clock::now() >= *state_->deadline) return fail(Error::deadlineExceeded());
  return {};
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  if (state_->deadline == Clock::time_point::max()) return std::nullopt;
  return state_->deadline;
}

std::optional<Clock::duration> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  return std::max(Clock::duration::zero(), *d - Clock::now());
}

Result<void> Context::sleep(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock lock(state_->mu);
  auto limit = state_->deadline ? std::min(until, *state_->deadline) : until;
  state_->cv.wait_until(lock, limit, [&] { return state_->canceled; });
  if (state_->canceled) return fail(Error::canceled());
  // True only when the deadline cut the sleep short: a 5 s sleep with 2 s left fails after 2 s.
  if (limit < until) return fail(Error::deadlineExceeded());
  return {};
}

Context::Registration Context::onCancel(std::function<void()> fn) const {
  Registration reg;
  std::lock_guard lock(state_->mu);
  if (state_->canceled) {
    fn();
    return reg;
  }
  reg.state_ = state_;
  reg.id_ = state_->nextID++;
  state_->callbacks.emplace(reg.id_, std::move(fn));
  return reg;
}

Context::Registration::Registration(Registration&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // Moves the old registration into a temporary, whose destructor removes its callback.
    Registration dropped(std::move(*this));
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

// Waits for the lock, so once this returns the callback is neither running nor able to start.
Context::Registration::~Registration() {
  if (auto state = state_.lock(); state && id_ != 0) {
    std::lock_guard lock(state->mu);
    state->callbacks.erase(id_);
  }
}

}  // namespace tarvinel
