/*
 * Keeps the cancellation flag and deadline of each context in a State that copies of the context
 * share. A child holds its parent strongly and the parent holds it weakly, so the links form no
 * ownership cycle. Cancelling runs down the tree and wakes waiters, while a deadline is only
 * compared with the clock when a caller asks or a wait times out.
 */
#include "core/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace kestrova::core {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;  // own deadline, already capped by the parent's
  std::shared_ptr<State> parent;
  std::vector<std::weak_ptr<State>> children;

  // Climbs to the root locking one state at a time, so no two of these mutexes are held together.
  bool cancelledChain() {
    for (State* s = this; s != nullptr; s = s->parent.get()) {
      std::lock_guard lock(s->mu);
      if (s->cancelled) return true;
    }
    return false;
  }

  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      // The flag changes under the mutex WaitFor sleeps with, so no wakeup is lost; a repeated
      // call ends here.
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      // Moving the list out lets the children be cancelled after this lock is released.
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids)
      if (auto k = w.lock()) k->cancel();
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

std::pair<Context, CancelFunc> Context::child(std::optional<Clock::time_point> deadline) const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  auto inherited = Deadline();
  if (inherited && (!deadline || *inherited < *deadline)) deadline = inherited;
  s->deadline = deadline;
  bool parentCancelled;
  {
    // Check and registration share one lock: a parent cancelled later finds the child in its list,
    // one cancelled earlier is seen here.
    std::lock_guard lock(state_->mu);
    parentCancelled = state_->cancelled;
    if (!parentCancelled) {
      std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      state_->children.push_back(s);
    }
  }
  if (parentCancelled || state_->cancelledChain()) s->cancel();
  std::weak_ptr<State> weak = s;
  CancelFunc cancel = [weak] {
    if (auto k = weak.lock()) k->cancel();
  };
  return {Context(s), cancel};
}

std::pair<Context, CancelFunc> Context::WithCancel() const { return child(std::nullopt); }

std::pair<Context, CancelFunc> Context::WithDeadline(Clock::time_point deadline) const { return child(deadline); }

std::pair<Context, CancelFunc> Context::WithTimeout(Clock::duration timeout) const {
  return child(Clock::now() + timeout);
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  return std::max(Clock::duration::zero(), *d - Clock::now());
}

bool Context::Cancelled() const { return state_->cancelledChain(); }

bool Context::Done() const {
  if (Cancelled()) return true;
  auto d = Deadline();
  return d && Clock::now() >= *d;
}

Status Context::Err() const {
  if (Cancelled()) return Fail(Error::Cancelled());
  auto d = Deadline();
  if (d && Clock::now() >= *d) return Fail(Error::Deadline());
  return Ok();
}

bool Context::WaitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  // The earlier moment wins: with 3 s left before the deadline and a `d` of 10 s, the wait times
  // out after 3 s.
  if (auto dl = Deadline(); dl && *dl < until) until = *dl;
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_until(lock, until, [&] { return state_->cancelled; });
  }
  return Done();
}

}  // namespace kestrova::core
