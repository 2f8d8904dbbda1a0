/*
 * Runs one body at a time on a thread that the object owns and joins.
 */
#include "core/single_task.h"

namespace kestrova::core {

SingleTask::~SingleTask() {
  // Joined outside the lock, since the body's thread takes mu_ once more to clear running_ before
  // it ends.
  std::thread t;
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

bool SingleTask::TryStart(const Context& parent, std::function<void(const Context&)> body) {
  std::lock_guard lock(mu_);
  if (running_) return false;
  if (thread_.joinable()) thread_.join();  // the previous body has ended
  auto [c, cancel] = parent.WithCancel();
  cancel_ = cancel;
  running_ = true;
  thread_ = std::thread([this, c = std::move(c), body = std::move(body)] {
    body(c);
    std::lock_guard l(mu_);
    running_ = false;
  });
  return true;
}

}  // namespace kestrova::core
