#pragma once
// Reading a child's output line by line in tests, with a bound so a broken child fails the
// test instead of hanging it.
#include <chrono>
#include <optional>
#include <thread>
#include <string>

#include "platform/process.h"

namespace kestrova::test {

// The next line (without '\n'), or nothing at end of stream or after `limit`.
inline std::optional<std::string> ReadLine(platform::PipeEnd& fd, std::string& buffer,
                                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = buffer.find('\n'); nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (!platform::WaitReadable(fd, left)) return std::nullopt;
    auto part = platform::ReadSome(fd, 4096);
    if (!part || part->empty()) return std::nullopt;
    buffer += *part;
  }
}

// Polls `done` every 10 ms until it holds or `limit` passes.
template <typename F>
bool Eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kestrova::test
