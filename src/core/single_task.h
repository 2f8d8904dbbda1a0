#pragma once
// One body at a time on a thread of its own: a background check that must never run twice at
// once, and that ends with what owns it.
#include <functional>
#include <mutex>
#include <thread>

#include "core/context.h"

namespace kestrova::core {

// A start while one runs does nothing. Going away cancels the running body's context and waits
// for it.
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

}  // namespace kestrova::core

namespace kestrova {
using core::SingleTask;
}  // namespace kestrova
