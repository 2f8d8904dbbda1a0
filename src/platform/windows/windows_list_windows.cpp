#include "platform/windows_list.h"

#include <windows.h>

#include <optional>

#include "core/windows/system_error.h"
#include "core/windows/wide.h"
#include "platform/windows/window_handle.h"

namespace kestrova::platform {

namespace {

Error windowGone() { return Error(std::string(kWindowGoneText), ErrorKind::NotFound); }

// The top-level windows in the system's order (topmost first). The list is the callback's own,
// so listings from several threads never share state.
std::vector<HWND> topLevelWindows() {
  std::vector<HWND> out;
  ::EnumWindows(
      [](HWND w, LPARAM list) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(list)->push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

std::uint32_t windowPid(HWND w) {
  DWORD pid = 0;
  if (::GetWindowThreadProcessId(w, &pid) == 0) return 0;
  return pid;
}

std::string classOf(HWND w) {
  wchar_t buf[512];
  const int n = ::GetClassNameW(w, buf, 512);
  return n > 0 ? core::Utf8FromWide({buf, static_cast<std::size_t>(n)}) : std::string();
}

// The title as the system keeps it; the window's own thread is not asked, so a hung window of
// another process does not hold the listing up.
std::string titleOf(HWND w) {
  const int length = ::GetWindowTextLengthW(w);
  if (length <= 0) return {};
  std::wstring buf(static_cast<std::size_t>(length) + 1, L'\0');
  const int n = ::GetWindowTextW(w, buf.data(), static_cast<int>(buf.size()));
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return core::Utf8FromWide(buf);
}

// Full screen: no caption, and the window covers its whole monitor.
bool coversMonitor(HWND w) {
  if ((::GetWindowLongW(w, GWL_STYLE) & WS_CAPTION) == WS_CAPTION) return false;
  RECT r{};
  if (!::GetWindowRect(w, &r)) return false;
  MONITORINFO m{};
  m.cbSize = sizeof m;
  if (!::GetMonitorInfoW(::MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST), &m)) return false;
  return r.left <= m.rcMonitor.left && r.top <= m.rcMonitor.top && r.right >= m.rcMonitor.right &&
         r.bottom >= m.rcMonitor.bottom;
}

std::optional<WindowInfo> describe(HWND w) {
  if (!::IsWindow(w)) return std::nullopt;
  WindowInfo info;
  info.handle = handleOf(w);
  info.pid = windowPid(w);
  if (info.pid == 0) return std::nullopt;
  info.className = classOf(w);
  info.title = titleOf(w);
  info.owner = handleOf(::GetWindow(w, GW_OWNER));
  info.visible = ::IsWindowVisible(w) != FALSE;
  info.minimized = ::IsIconic(w) != FALSE;
  info.maximized = ::IsZoomed(w) != FALSE;
  info.fullScreen = info.visible && !info.minimized && coversMonitor(w);
  // Every window takes WM_CLOSE, unless its class turned the close command off.
  info.closable = (::GetClassLongPtrW(w, GCL_STYLE) & CS_NOCLOSE) == 0;
  // The window may have gone while it was described.
  if (!::IsWindow(w)) return std::nullopt;
  return info;
}

}  // namespace

Result<std::vector<WindowInfo>> ProcessWindows(std::uint32_t pid) {
  std::vector<WindowInfo> out;
  for (HWND w : topLevelWindows()) {
    if (windowPid(w) != pid) continue;
    if (auto info = describe(w)) out.push_back(std::move(*info));
  }
  return out;
}

Result<WindowInfo> WindowState(WindowHandle window) {
  auto info = describe(hwndOf(window));
  if (!info) return Fail(windowGone());
  return *info;
}

Status RequestClose(WindowHandle window) {
  auto info = describe(hwndOf(window));
  if (!info) return Fail(windowGone());
  if (!info->closable) return Fail(Error(std::string(kWindowRefusesCloseText)));
  // Posted, never sent: a window whose program is busy must not hold the caller.
  if (!::PostMessageW(hwndOf(window), WM_CLOSE, 0, 0)) return Fail(windowGone());
  return Ok();
}

Status FocusWindow(WindowHandle window) {
  const HWND w = hwndOf(window);
  if (!describe(w)) return Fail(windowGone());
  // Asynchronous for a window of another process, which may be busy.
  if (::IsIconic(w)) ::ShowWindowAsync(w, SW_RESTORE);
  ::SetForegroundWindow(w);
  if (!::IsWindow(w)) return Fail(windowGone());
  return Ok();
}

Status MaximizeWindow(WindowHandle window, bool maximize) {
  const HWND w = hwndOf(window);
  if (!describe(w)) return Fail(windowGone());
  ::ShowWindowAsync(w, maximize ? SW_MAXIMIZE : SW_RESTORE);
  return Ok();
}

Result<WindowHandle> ActiveWindow() { return handleOf(::GetForegroundWindow()); }

// A window property holds a pointer-sized value, and none reads as 0: the mark is kept with a
// bit above its 32 bits, so that a mark of 0 is still a mark.
constexpr std::uint64_t kMarkSet = std::uint64_t{1} << 32;

Status SetWindowMark(WindowHandle window, std::string_view name, std::uint32_t value) {
  const HWND w = hwndOf(window);
  if (!::IsWindow(w)) return Fail(windowGone());
  const auto stored = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(kMarkSet | value));
  if (!::SetPropW(w, core::WideFromUtf8(name).c_str(), stored)) return Fail(windowGone());
  return Ok();
}

Result<std::optional<std::uint32_t>> WindowMark(WindowHandle window, std::string_view name) {
  const HWND w = hwndOf(window);
  if (!::IsWindow(w)) return Fail(windowGone());
  const auto stored = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(::GetPropW(w, core::WideFromUtf8(name).c_str())));
  if ((stored & kMarkSet) == 0) return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(stored & 0xFFFFFFFF));
}

Result<std::uint64_t> MessageNumber(std::string_view name) {
  const UINT number = ::RegisterWindowMessageW(core::WideFromUtf8(name).c_str());
  if (number == 0) return Fail(core::Win32Error("RegisterWindowMessageW", ::GetLastError(), std::string(kWindowGoneText)));
  return static_cast<std::uint64_t>(number);
}

Status PostWindowMessage(WindowHandle window, std::string_view name, long first, long second) {
  auto number = MessageNumber(name);
  if (!number) return Fail(number.error());
  if (!::PostMessageW(hwndOf(window), static_cast<UINT>(*number), static_cast<WPARAM>(first), static_cast<LPARAM>(second))) {
    return Fail(windowGone());
  }
  return Ok();
}

}  // namespace kestrova::platform
