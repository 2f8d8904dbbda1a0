#pragma once
// The top-level windows of processes: listing with class, title, owner and state, the polite
// close request, focus and raise, maximize. On Linux through the X server (the program runs
// under GDK's X11 back end) and the window manager's EWMH hints; on Windows through user32.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/window_handle.h"

namespace kestrova::platform {

inline constexpr std::string_view kWindowNotClosedText =
    "Окно не закрыто. Сохраните изменения или завершите диалог в Romexis и повторите действие";
inline constexpr std::string_view kNoDisplayText = "Нет доступа к рабочему столу";
inline constexpr std::string_view kWindowGoneText = "Окно недоступно";
inline constexpr std::string_view kWindowRefusesCloseText = "Окно не принимает запрос на закрытие";

struct WindowInfo {
  WindowHandle handle = 0;
  std::uint32_t pid = 0;
  std::string className;     // the class part of WM_CLASS; the registered window class on Windows
  std::string instanceName;  // the instance part of WM_CLASS; empty on Windows
  std::string title;
  WindowHandle owner = 0;    // the window this one is transient for
  bool visible = false;      // shown (also when minimized)
  bool minimized = false;
  bool maximized = false;
  bool fullScreen = false;
  bool closable = false;     // takes the polite close request
};

// The top-level windows of `pid`, in the window manager's order, hidden ones included.
Result<std::vector<WindowInfo>> ProcessWindows(std::uint32_t pid);
// The windows of `pid` without an owner (and visible, when asked), then `action` for each
// that still belongs to the process; every window is visited.
void ForWindows(std::uint32_t pid, bool visibleOnly, const std::function<void(const WindowInfo&)>& action);
// The state of one window; it must still exist.
Result<WindowInfo> WindowState(WindowHandle window);

// Asks one window to close (WM_DELETE_WINDOW on X11, WM_CLOSE on Windows), as a click on its
// close button does. Fails when the window does not take the request.
Status RequestClose(WindowHandle window);

struct CloseOptions {
  std::chrono::milliseconds timeout{8000};
  std::chrono::milliseconds poll{100};
};
// Asks each unowned window of the process to close and waits for the process to end; success
// at once when the process no longer runs with `created`. Never ends the process forcibly.
Status Close(std::uint32_t pid, std::uint64_t created, const CloseOptions& options = {});

// Restores a minimized window, raises it and gives it the focus (through the window manager).
Status FocusWindow(WindowHandle window);

// The class the desktop framework gives the main window (the class part of WM_CLASS here, the
// registered window class on Windows); the program's other windows never carry it.
inline constexpr std::string_view kMainWindowClass = "Kestrova";
bool IsMainWindowClass(const WindowInfo& window);
// Brings the main window of the process (pid, created) forward: each of its visible unowned
// windows with the main-window class is restored when minimized and focused. Nothing happens
// when that process no longer runs; true when a window was brought forward.
bool FocusMainWindow(std::uint32_t pid, std::uint64_t created);
// Asks the window manager to maximize (or restore) the window.
Status MaximizeWindow(WindowHandle window, bool maximize = true);
// The window that has the focus now (0 when none).
Result<WindowHandle> ActiveWindow();

// Named marks on windows and named messages between the program's processes (window
// properties and registered messages on Windows, atoms and client messages on X11).
inline constexpr std::string_view kOnlineWindowReadyMark = "Kestrova.OnlineWindowReady";
inline constexpr std::string_view kOnlineFocusMessage = "Kestrova.OnlineFocus.Activate";
Status SetWindowMark(WindowHandle window, std::string_view name, std::uint32_t value);
// The mark's value; none when the window has no such mark.
Result<std::optional<std::uint32_t>> WindowMark(WindowHandle window, std::string_view name);
// Sends the named message with two numbers to the window; the receiver matches the message
// number that MessageNumber gives for the same name.
Status PostWindowMessage(WindowHandle window, std::string_view name, long first, long second);
Result<std::uint64_t> MessageNumber(std::string_view name);

}  // namespace kestrova::platform
