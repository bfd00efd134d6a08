// Cancellation and deadlines. Every long operation takes a Context, checks it between pieces of
// work, and every wait it makes wakes up when the context ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace tarvinel {

using Clock = std::chrono::steady_clock;

namespace detail {
struct ContextState;
}

class Context {
 public:
  // A root context: it ends only when cancelled.
  Context();

  // A child ends when it is cancelled, when its parent ends, or at its deadline.
  Context child() const;
  Context withTimeout(Clock::duration timeout) const;
  Context withDeadline(Clock::time_point deadline) const;

  // Cancels this context and all its children; later calls do nothing.
  void cancel() const;

  bool done() const;
  // Success while the context is live; afterwards the cancellation or deadline error.
  Result<void> check() const;
  std::optional<Clock::time_point> deadline() const;
  // Time left before the deadline (nullopt without one; zero once it has passed).
  std::optional<Clock::duration> remaining() const;

  // Sleeps for the duration; fails early with the context's error when it ends first.
  Result<void> sleep(Clock::duration d) const;

  // Runs fn once when the context is cancelled (at once if it already is), until the returned
  // registration is destroyed. A deadline does not run it: waiters that poll bound their waits
  // by deadline() themselves. fn runs under the context's lock and must not use the context.
  class Registration {
   public:
    Registration() = default;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();

   private:
    friend class Context;
    std::weak_ptr<detail::ContextState> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

}  // namespace tarvinel
