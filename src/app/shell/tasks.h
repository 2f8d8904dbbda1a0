#pragma once
// The background threads of the application: a group of bodies that end on their own, a thread
// that ends when its stop signal closes (core/signals.h), and one body at a time
// (core/single_task.h).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/signals.h"
#include "core/single_task.h"

namespace kestrova {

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

}  // namespace kestrova
