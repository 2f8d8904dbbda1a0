/*
 * Lets a thread sleep until it is woken or told to stop. A wait registers with the stop signal, so
 * that closing it can also wake threads sleeping on another condition variable.
 */
#include "core/signals.h"

#include <algorithm>

namespace kestrova::core {

void WakeSignal::Send() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

bool WakeSignal::Wait(const StopSignal& stop) {
  {
    // Registered before the check, so a close in between is seen as Closed() or wakes this one.
    std::lock_guard lock(stop.mu_);
    const_cast<StopSignal&>(stop).waiters_.push_back(this);
  }
  bool woken = false;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_ || stop.Closed(); });
    woken = pending_ && !stop.Closed();
    // One waiter uses up the slot, however many sends filled it.
    pending_ = false;
  }
  std::lock_guard lock(stop.mu_);
  auto& w = const_cast<StopSignal&>(stop).waiters_;
  w.erase(std::find(w.begin(), w.end(), this));
  return woken;
}

void StopSignal::Close() {
  std::vector<WakeSignal*> waiters;
  {
    std::lock_guard lock(mu_);
    if (closed_.exchange(true)) return;
    waiters = waiters_;
  }
  cv_.notify_all();
  for (WakeSignal* w : waiters) {
    std::lock_guard lock(w->mu_);  // so the waiter's check and its sleep are not split
    w->cv_.notify_all();
  }
}

bool StopSignal::Closed() const { return closed_; }

bool StopSignal::WaitFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return closed_.load(); });
}

}  // namespace kestrova::core
