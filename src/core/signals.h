#pragma once
// Wake and stop signals between threads: the download worker sleeps on one of each, and the
// background tasks end when their stop signal closes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace kestrova::core {

// A one-slot wake signal: sends never block and coalesce.
class WakeSignal {
 public:
  void Send();
  // Waits for a send or for `stop`; true when woken by a send.
  bool Wait(const class StopSignal& stop);

 private:
  friend class StopSignal;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// Closed once; every waiter then wakes.
class StopSignal {
 public:
  void Close();
  bool Closed() const;
  // Sleeps until closed or `d` has passed; true when closed.
  bool WaitFor(std::chrono::milliseconds d) const;

 private:
  friend class WakeSignal;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<bool> closed_{false};
  std::vector<WakeSignal*> waiters_;  // woken when the signal closes
};

}  // namespace kestrova::core

namespace kestrova {
using core::StopSignal;
using core::WakeSignal;
}  // namespace kestrova
