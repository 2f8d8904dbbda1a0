#include "platform/windows_list.h"

#include <thread>

#include "platform/process.h"

namespace kestrova::platform {

void ForWindows(std::uint32_t pid, bool visibleOnly, const std::function<void(const WindowInfo&)>& action) {
  auto all = ProcessWindows(pid);
  if (!all) return;
  std::vector<WindowInfo> chosen;
  for (auto& w : *all) {
    if (w.owner == 0 && (!visibleOnly || w.visible)) chosen.push_back(std::move(w));
  }
  // After the listing, so that an action may look at windows again; a window that went away or
  // changed hands meanwhile is passed over.
  for (const auto& w : chosen) {
    auto now = WindowState(w.handle);
    if (now && now->pid == pid) action(*now);
  }
}

Status Close(std::uint32_t pid, std::uint64_t created, const CloseOptions& options) {
  if (!Alive(pid, created)) return Ok();
  ForWindows(pid, false, [](const WindowInfo& w) {
    // A window that refuses the request stays; the caller waits for the process and ends it if needed.
    if (w.closable) (void)RequestClose(w.handle);
  });
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  for (;;) {
    if (!Alive(pid, created)) return Ok();
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(options.poll);
  }
  return Fail(Error(std::string(kWindowNotClosedText)));
}

bool IsMainWindowClass(const WindowInfo& window) { return window.className == kMainWindowClass; }

bool FocusMainWindow(std::uint32_t pid, std::uint64_t created) {
  if (pid == 0 || !Alive(pid, created)) return false;
  // By class, never by title or order: another window of the process (or one of a program that
  // took over the recorded id) may carry the same title.
  bool focused = false;
  ForWindows(pid, true, [&](const WindowInfo& w) {
    if (IsMainWindowClass(w) && FocusWindow(w.handle)) focused = true;
  });
  return focused;
}

}  // namespace kestrova::platform
