#include "platform/windows_list.h"

#include "platform/process.h"

namespace kestrova::platform {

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
