#pragma once
// Waiting for a child process of a test to end.
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace kestrova::test {

// The exit code of the child `pid` once it has ended (128 when a signal ended it), or -1 when it
// has not ended within `bound` (it is left running).
inline int WaitExit(pid_t pid, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

}  // namespace kestrova::test
