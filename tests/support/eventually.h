#pragma once
// Waiting in tests for what another thread or process does.
#include <chrono>
#include <functional>
#include <thread>

namespace kestrova::test {

// Polls `done` until it holds (true) or `limit` passes (false). The limit is generous on purpose:
// sanitizer builds on a loaded machine are slow.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace kestrova::test
