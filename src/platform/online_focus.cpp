/*
 * Hands the foreground from the desktop application's main window to the online viewer in another
 * process, and back. The viewer marks its window as ready; the desktop side looks for that mark,
 * posts a named message and waits until the viewer's window is active. The viewer answers in
 * HandleOnlineFocus by activating itself. Both sides first look at which window is active, so that
 * a user who has moved to another program is not pulled back.
 */
#include "platform/online_focus.h"

#include <set>

#include "platform/process.h"
#include "platform/romexis.h"

namespace kestrova::platform {

Result<WindowHandle> MainWindowHandle() {
  WindowHandle found = 0;
  ForWindows(CurrentProcessId(), false, [&](const WindowInfo& w) {
    if (IsMainWindowClass(w)) found = w.handle;
  });
  if (found == 0) return Fail(Error(std::string(kMainWindowMissingText), ErrorKind::NotFound));
  return found;
}

Status OwnWindow(WindowHandle window) {
  if (window != 0) {
    auto info = WindowState(window);
    if (info && info->pid == CurrentProcessId()) return Ok();
  }
  return Fail(Error(std::string(kNotOwnWindowText)));
}

Result<WindowHandle> OnlineWindow(std::uint32_t pid, std::uint64_t created) {
  const Error closed(std::string(kOnlineWindowClosedText), ErrorKind::NotFound);
  // The creation value goes with the id because ids are reused: a new process under the same id
  // must not pass for the viewer.
  if (pid == 0 || !Alive(pid, created)) return Fail(closed);
  WindowHandle found = 0;
  ForWindows(pid, true, [&](const WindowInfo& w) {
    auto mark = WindowMark(w.handle, kOnlineWindowReadyMark);
    if (mark && *mark) found = w.handle;
  });
  // The id may have been taken by another process during the search.
  if (!Alive(pid, created)) return Fail(closed);
  return found;
}

Status waitOnlineForeground(const Context& ctx, WindowHandle from, std::chrono::milliseconds period,
                            std::chrono::milliseconds stable, const OnlineForegroundOps& ops) {
  std::set<WindowHandle> posted;
  // Each check gives the handle once the online window is active, 0 while there is reason to wait,
  // and an error to give up. With from 5 and online 9, active 5 posts to 9 and gives 0, active 9
  // gives 9, and active 7 fails.
  return waitReady(ctx, period, stable, [&]() -> Result<WindowHandle> {
    auto online = ops.find();
    if (!online) return Fail(online.error());
    if (*online == 0) return WindowHandle{0};
    auto fg = ops.foreground();
    // An unreadable foreground counts as none, which keeps the wait going instead of ending it.
    const WindowHandle active = fg ? *fg : 0;
    if (active != 0 && active != from && active != *online)
      return Fail(Error(std::string(kOnlineFocusElsewhereText)));
    if (active == *online) return *online;
    // insert reports true only for a new handle, so repeated checks do not flood the window, while
    // a viewer window that was created anew gets its own message.
    if (posted.insert(*online).second) {
      if (auto st = ops.post(*online); !st) return Fail(st.error());
    }
    return WindowHandle{0};
  });
}

Status FocusOnlineWindow(const Context& ctx, std::uint32_t pid, std::uint64_t created) {
  auto main = MainWindowHandle();
  if (!main) return Fail(main.error());
  return FocusOnlineWindowFrom(ctx, *main, pid, created);
}

Status FocusOnlineWindowFrom(const Context& ctx, WindowHandle from, std::uint32_t pid, std::uint64_t created,
                             const OnlineFocusOptions& options) {
  if (auto st = OwnWindow(from); !st) return st;
  auto [limited, cancel] = ctx.WithTimeout(options.limit);
  OnlineForegroundOps ops{
      .find = [pid, created] { return OnlineWindow(pid, created); },
      .post =
          [from, pid](WindowHandle online) -> Status {
        auto number = MessageNumber(kOnlineFocusMessage);
        if (!number || *number == 0) return Fail(Error(std::string(kOnlineFocusUnpreparedText)));
        // The grant has to come before the message, since the viewer may ask for the foreground as
        // soon as it receives it.
        allowForegroundFor(pid);
        // The requesting window travels as the first number; HandleOnlineFocus compares it with
        // the active window.
        return PostWindowMessage(online, kOnlineFocusMessage, static_cast<long>(from), 0);
      },
      .foreground = [] { return ActiveWindow(); },
  };
  Status st = waitOnlineForeground(limited, from, options.period, options.stable, ops);
  // Tells this function's own limit from the caller's: only when ctx itself is still running is
  // the deadline reported as a focus timeout. Otherwise the original error is passed on.
  const bool ownDeadline = !st && st.error().Is(ErrorKind::Deadline) && !ctx.Done();
  cancel();
  if (ownDeadline) return Fail(Error(std::string(kOnlineFocusTimeoutText), ErrorKind::Deadline));
  return st;
}

bool MarkOnlineWindowReady(WindowHandle window) {
  if (!OwnWindow(window)) return false;
  // OnlineWindow accepts any nonzero mark, so 1 is enough.
  return SetWindowMark(window, kOnlineWindowReadyMark, 1).has_value();
}

bool HandleOnlineFocus(WindowHandle window, std::uint64_t message, long first, long,
                       const std::function<void()>& focus) {
  auto number = MessageNumber(kOnlineFocusMessage);
  if (!number || *number == 0 || message != *number) return false;
  // A message without a requesting window is still consumed but changes nothing.
  if (first != 0 && OwnWindow(window)) {
    auto fg = ActiveWindow();
    const WindowHandle active = fg ? *fg : 0;
    if (active == 0 || active == static_cast<WindowHandle>(first) || active == window) {
      // Activation through the window manager also restores a minimized window.
      if (focus) focus();
      // Best effort: a refused activation leaves the window where it was.
      (void)FocusWindow(window);
    }
  }
  return true;
}

void ReturnToMainWindow(WindowHandle window, std::uint32_t pid, std::uint64_t created) {
  // If the viewer's window is not the active one, the user has already gone elsewhere, so the main
  // window stays where it is. An unreadable foreground is treated the same way.
  if (!OwnWindow(window) || !Alive(pid, created)) return;
  auto fg = ActiveWindow();
  if (!fg || *fg != window) return;
  // Best effort: a refused activation leaves the main window where it was.
  (void)FocusMainWindow(pid, created);
}

}  // namespace kestrova::platform
