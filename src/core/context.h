#pragma once
// Cancellation and deadlines for long operations, with parent links: cancelling a context
// ends all of its children, and a child never outlives its parent's deadline.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace kestrova::core {

using CancelFunc = std::function<void()>;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled, no deadline.
  static Context Background();

  std::pair<Context, CancelFunc> WithCancel() const;
  std::pair<Context, CancelFunc> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, CancelFunc> WithTimeout(Clock::duration timeout) const;

  bool Done() const;
  // Ok while the context lives; Error::Cancelled() or Error::Deadline() after.
  Status Err() const;
  bool Cancelled() const;
  // The earliest deadline of this context and its parents.
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (none when there is no deadline).
  std::optional<Clock::duration> Remaining() const;
  // Sleeps until the context ends or `d` has passed; returns Done().
  bool WaitFor(Clock::duration d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::pair<Context, CancelFunc> child(std::optional<Clock::time_point> deadline) const;
  std::shared_ptr<State> state_;
};

}  // namespace kestrova::core

namespace kestrova {
using core::CancelFunc;
using core::Context;
}  // namespace kestrova
