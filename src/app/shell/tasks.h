#pragma once
// The background threads of the application: a group of bodies that end on their own, a thread
// that ends when its stop signal closes (core/signals.h), and one body at a time.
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
