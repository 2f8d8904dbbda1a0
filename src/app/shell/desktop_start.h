#pragma once
// The normal start: one desktop instance per configuration folder, main-instance.json, App and
// the main window.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"

namespace kestrova {

struct AppOptions;
namespace webview {
class Desktop;
}

struct SecondStartOptions {
  int tries = 20;
  std::chrono::milliseconds interval{100};
};

// Brings the first instance's window to the front: reads main-instance.json until it names a
// process that still runs with the recorded creation time. True when a window was focused.
bool secondStart(const std::filesystem::path& configDir, const SecondStartOptions& options = {});

// Writes main-instance.json for this process.
Status writeMainInstance(const std::filesystem::path& configDir);

// The framework's own single-instance id: "d3e7a0aa-392f-4470-a9a9-" and the first 6 bytes of
// the configuration folder's SHA-256 in hex.
std::string frameworkInstanceId(const std::filesystem::path& configDir);

// The desktop application; `updatedPlan` when started by the update helper. Every failure is
// shown in the start-up error box; the exit code is 0.
int runDesktop(const std::optional<std::string>& updatedPlan);
// The same with App's options: the demo's configuration folder, service origin and CA. An empty
// configuration folder is the user's.
int runDesktop(const std::optional<std::string>& updatedPlan, const AppOptions& appOptions);
// Tests only: the same, and `shown` gets the main window on the window's thread once its page
// has loaded and it is shown, where a test measures the real page in the real engine.
int runDesktop(const std::optional<std::string>& updatedPlan, const AppOptions& appOptions,
               const std::function<void(webview::Desktop& window)>& shown);

}  // namespace kestrova
