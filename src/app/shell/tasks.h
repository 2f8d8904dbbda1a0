#pragma once
// The background threads of the application: wake and stop signals, a group of bodies that end
// on their own, a thread that ends when its stop signal closes, and one body at a time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/context.h"

namespace kestrova {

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

// Background bodies that end on their own (a disc scan or copy); going away cancels the ones
// still running and waits for every thread.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();
  void Start(CancelFunc cancel, std::function<void()> body);

 private:
  struct task;
  std::mutex mu_;
  std::vector<std::shared_ptr<task>> tasks_;
};

// A background thread of App: when App goes away it closes `stop` and waits for the thread.
class AppTask {
 public:
  AppTask() = default;
  AppTask(const AppTask&) = delete;
  AppTask& operator=(const AppTask&) = delete;
  ~AppTask();
  void Start(StopSignal& stop, std::function<void()> body);

 private:
  StopSignal* stop_ = nullptr;
  std::thread thread_;
};

// One body at a time on a thread of its own; a start while one runs does nothing. Going away
// cancels the running body's context and waits for it.
class SingleTask {
 public:
  SingleTask() = default;
  SingleTask(const SingleTask&) = delete;
  SingleTask& operator=(const SingleTask&) = delete;
  ~SingleTask();
  bool TryStart(const Context& parent, std::function<void(const Context&)> body);

 private:
  std::mutex mu_;
  std::thread thread_;
  bool running_ = false;
  CancelFunc cancel_;
};

}  // namespace kestrova
