#pragma once
// The main window's preferences: its size from the screen's work area, and its maximized state
// kept in window-mode.json for small screens.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "core/error.h"

namespace kestrova {

inline constexpr const char* kWindowModeFile = "window-mode.json";
// Screens up to this size (physical pixels) keep a maximized preference.
inline constexpr int kSmallScreenWidth = 1466;
inline constexpr int kSmallScreenHeight = 868;

struct MainWindowSize {
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;
  bool operator==(const MainWindowSize&) const = default;
};

// The window for a work area in 96-DPI units (a side that is not positive counts as unknown).
MainWindowSize mainWindowSize(int workWidth, int workHeight);

struct ScreenSize {
  int width = 0, height = 0;
};

class windowPreferences {
 public:
  // Reads window-mode.json in `configDir` when it exists; a file over 1024 bytes, a read or a
  // decode failure leaves the mode off.
  explicit windowPreferences(const std::filesystem::path& configDir);

  // Whether the main window is maximized; its screen's size.
  std::function<Result<bool>()> readMode;
  std::function<Result<ScreenSize>()> readScreen;

  // The saved value when the screen is small; false otherwise.
  bool restoresMaximized();
  // Saves the current maximized state when needed; nothing before `ready`.
  Status capture();
  void setReady();
  // The initial sizing runs once.
  std::once_flag once;

 private:
  std::mutex mu;
  std::filesystem::path path;
  bool mode = false;   // maximized
  bool saved = false;  // `mode` is what the file holds
  bool ready = false;
};

// The initial sizing of the main window, once per process. `workArea` reads the work area in
// 96-DPI units; when it fails, `fallback` (the framework's current or primary screen, height
// less 64) is used. Then the window's commands.
struct MainWindowCommands {
  std::function<Result<ScreenSize>()> workArea;
  std::function<ScreenSize()> fallback;
  std::function<void(int, int)> setMinSize;
  std::function<void(int, int)> setSize;
  std::function<void()> centre;
  std::function<void()> maximise;
};
void prepareMainWindow(windowPreferences& prefs, const MainWindowCommands& window);

}  // namespace kestrova
