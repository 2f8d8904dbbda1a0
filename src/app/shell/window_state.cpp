/*
 * Chooses the main window's first size and remembers, for small screens, whether it was maximized.
 * prepareMainWindow sizes, centres and perhaps maximizes the window, then calls setReady; until
 * that moment capture saves nothing, so the setup itself cannot overwrite the preference.
 */
#include "app/shell/window_state.h"

#include <algorithm>

#include "app/shell/window_mode.h"
#include "core/file_system.h"
#include "core/files.h"
#include "core/paths.h"

namespace kestrova {

namespace {

// Both sides must fit: 1366x768 is small, 1920x1080 is not, and a side of zero never counts as
// small.
bool smallScreen(const ScreenSize& s) {
  return s.width > 0 && s.height > 0 && s.width <= kSmallScreenWidth && s.height <= kSmallScreenHeight;
}

std::optional<bool> readWindowMode(const std::filesystem::path& path) {
  if (auto st = core::Fs().EntryStatus(path); !st || !st->exists) return std::nullopt;
  auto bytes = core::ReadFile(path);
  if (!bytes) return std::nullopt;
  return decodeWindowMode(*bytes);
}

}  // namespace

// A work area of 1366x728 gives 1100x704, since 728 - 24 is below 760. A 600-wide area gives width
// 576, and the minimum drops from 640 to 576 so that it never exceeds the size.
MainWindowSize mainWindowSize(int workWidth, int workHeight) {
  MainWindowSize s;
  s.width = workWidth <= 0 ? 1100 : std::min(1100, std::max(workWidth - 24, 1));
  s.height = workHeight <= 0 ? 760 : std::min(760, std::max(workHeight - 24, 1));
  s.minWidth = std::min(s.width, 640);
  s.minHeight = std::min(s.height, 480);
  return s;
}

windowPreferences::windowPreferences(const std::filesystem::path& configDir)
    : path(configDir / core::PathFromUtf8(kWindowModeFile)) {
  if (auto m = readWindowMode(path)) {
    mode = *m;
    saved = true;
  }
}

bool windowPreferences::restoresMaximized() {
  std::lock_guard lock(mu);
  if (!readScreen) return false;
  auto screen = readScreen();
  return screen && smallScreen(*screen) && saved && mode;
}

void windowPreferences::setReady() {
  std::lock_guard lock(mu);
  ready = true;
}

Status windowPreferences::capture() {
  std::function<Result<bool>()> windowMode;
  std::function<Result<ScreenSize>()> windowScreen;
  {
    std::lock_guard lock(mu);
    if (!ready || !readScreen || !readMode) return Ok();
    windowMode = readMode;
    windowScreen = readScreen;
  }
  // The window is read without the lock: its thread takes the lock too, when a close is allowed.
  auto screen = windowScreen();
  if (!screen) return Fail(screen.error());
  // On a larger screen the file keeps the value last saved on a small one.
  if (!smallScreen(*screen)) return Ok();
  auto maximized = windowMode();
  if (!maximized) return Fail(maximized.error());
  std::lock_guard lock(mu);
  // Without `saved`, a first `false` would equal the default `mode` and never reach the file.
  if (saved && *maximized == mode) return Ok();
  if (auto s = core::AtomicWrite(path, encodeWindowMode(*maximized), 0600); !s) return s;
  // The fields change only after the write succeeded, so a failed save is tried again by the next
  // capture.
  mode = *maximized;
  saved = true;
  return Ok();
}

void prepareMainWindow(windowPreferences& prefs, const MainWindowCommands& window) {
  std::call_once(prefs.once, [&] {
    ScreenSize area;
    auto read = window.workArea ? window.workArea() : Result<ScreenSize>(Fail(Error("no work area")));
    if (read) {
      area = *read;
    } else if (window.fallback) {
      area = window.fallback();
    }
    const MainWindowSize size = mainWindowSize(area.width, area.height);
    if (window.setMinSize) window.setMinSize(size.minWidth, size.minHeight);
    if (window.setSize) window.setSize(size.width, size.height);
    if (window.centre) window.centre();
    if (prefs.restoresMaximized() && window.maximise) window.maximise();
    prefs.setReady();
  });
}

}  // namespace kestrova
