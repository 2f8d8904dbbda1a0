#pragma once
// What the disc operations, the online window's start and the connection check use, kept per
// App in its options; tests replace entries.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "netcheck/netcheck.h"
#include "optical/worker.h"

namespace kestrova {

// What the disc operations use.
struct DiscOptions {
  std::filesystem::path workerProgram;  // empty: this program
  std::chrono::milliseconds inactivity{optical::kDiscInactivity};
  // The free bytes of the data folder's volume; null: the platform's.
  std::function<Result<std::uint64_t>(const std::filesystem::path&)> freeSpace;
};

// How the online window's process is started.
struct OnlineLaunchOptions {
  std::filesystem::path program;         // empty: this program
  std::vector<std::string> programArgs;  // before --online-window and the request file
};

// What the connection check uses.
struct OnlineCheckOptions {
  std::chrono::milliseconds deadline{4700};     // from the probe's first line, which says it is ready
  std::chrono::milliseconds startLimit{10000};  // for the probe to become ready
  std::chrono::milliseconds outputGrace{150};  // after killing the probe, for its output to close
  std::filesystem::path probeProgram;          // empty: this program
  std::vector<std::string> probeArgs;          // before --online-probe and the owner
  std::function<netcheck::Diagnostics(const Context&)> diagnose;  // empty: the system's
};

}  // namespace kestrova
