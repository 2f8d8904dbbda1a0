#pragma once
// The `--online-probe` process: an invisible web-view window on the service's health address
// times five HTTPS requests from inside the page, in the same engine and profile as the online
// window, and writes each step as one JSON line to standard output.
#include <chrono>
#include <filesystem>
#include <string>

#include "core/error.h"

namespace kestrova {

inline constexpr const char* kProbeWindowTitle = "Kestrova — HTTPS check";

struct OnlineProbeOptions {
  std::string healthAddress;                  // empty: the service's public health address
  std::filesystem::path configDir;            // empty: the program's configuration folder
  std::string serviceCA;                      // PEM file trusted for the health address's host
  std::chrono::milliseconds startLimit{10000};  // for the first line (ready), else exit code 2
  std::chrono::milliseconds watchdog{5000};     // from the first line, then the process ends with code 2
};

// The service's public health address: the desktop API base + "/health".
std::string OnlineHealthAddress();

// Runs the probe for `owner` (an account key) until its last line; an error when it cannot start.
// Its first line, with no samples, comes once its window and web view are up: the check's time
// starts there.
Status runOnlineProbe(const std::string& owner, const OnlineProbeOptions& options = {});

// The script that measures inside the health page (exposed for its tests).
std::string probeScript(const std::string& healthAddress);

}  // namespace kestrova
