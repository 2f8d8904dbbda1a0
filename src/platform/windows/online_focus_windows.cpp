// The online window's side on Win32: named messages reach the window through a subclass of its
// window procedure, and full screen is the window's own style and placement over the whole
// monitor.
#include <windows.h>
#include <commctrl.h>

#include "platform/online_focus.h"
#include "platform/windows/window_handle.h"

namespace kestrova::platform {

namespace {

// Windows tells subclasses apart by procedure and id together, so installing a second watch on the
// same window would replace the first one's data pointer instead of stacking on it.
constexpr UINT_PTR kWatchId = 0x4b53;  // one watch per window
// Registered (named) messages take the numbers from 0xC000 on.
constexpr UINT kFirstNamedMessage = 0xC000;

// These bits come off in full screen; the others, WS_VISIBLE among them, stay. A visible, ordinary
// framed window with style 0x10CF0000 becomes 0x10000000. WS_MAXIMIZE is in the set so that the
// covering window no longer counts as maximized.
constexpr LONG_PTR kFramedStyle = WS_MAXIMIZE | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
constexpr UINT kCoverFlags = SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED;  // 0x34
// Windows caches the frame, so a changed style shows only after a SetWindowPos with
// SWP_FRAMECHANGED; the other flags keep place, size, order and activation as they are.
constexpr UINT kFrameOnlyFlags = SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED;  // 0x37

// The window holds a raw pointer to this object from Install until the destructor takes the
// subclass off, so the object must not move in between. Both ends belong on the window's own
// thread, since subclassing does not work across threads.
class subclassWatch : public WindowMessageWatch {
 public:
  subclassWatch(HWND window, WindowMessageHandler handler) : window_(window), handler_(std::move(handler)) {}
  ~subclassWatch() override { ::RemoveWindowSubclass(window_, procedure, kWatchId); }
  bool Install() { return ::SetWindowSubclass(window_, procedure, kWatchId, reinterpret_cast<DWORD_PTR>(this)) != FALSE; }

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM first, LPARAM second, UINT_PTR, DWORD_PTR data) {
    auto* self = reinterpret_cast<subclassWatch*>(data);
    // Only 0xC000 to 0xFFFF reaches the handler: 0xC123 does, WM_CLOSE (0x0010) does not. A
    // handler that returns true ends the message with result 0; false passes it down the chain.
    // Both parameters are cut to 32 bits, the width of long on Windows.
    if (message >= kFirstNamedMessage && message <= 0xFFFF &&
        self->handler_(message, static_cast<long>(first), static_cast<long>(second)))
      return 0;
    return ::DefSubclassProc(window, message, first, second);
  }

  HWND window_;
  WindowMessageHandler handler_;
};

Error text(std::string_view t) { return Error(std::string(t)); }

}  // namespace

// Best effort: without the right the window only flashes in the taskbar.
void allowForegroundFor(std::uint32_t pid) { (void)::AllowSetForegroundWindow(pid); }

Result<std::unique_ptr<WindowMessageWatch>> WatchWindowMessages(WindowHandle window, WindowMessageHandler handler) {
  if (!OwnWindow(window)) return Fail(text(kNotOwnWindowText));
  // On the heap before Install, because the address registered there must stay valid when
  // ownership passes to the caller.
  auto watch = std::make_unique<subclassWatch>(hwndOf(window), std::move(handler));
  if (!watch->Install()) return Fail(text(kNotOwnWindowText));
  return std::unique_ptr<WindowMessageWatch>(std::move(watch));
}

Result<ScreenSize> PrimaryScreenSize() {
  // The point 0,0 lies on the primary monitor by definition of the desktop's coordinates.
  HMONITOR monitor = ::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (monitor == nullptr || !::GetMonitorInfoW(monitor, &info)) return Fail(text(kScreenUnknownText));
  // The whole monitor, taskbar included; rcWork would leave the taskbar out.
  return ScreenSize{info.rcMonitor.right - info.rcMonitor.left, info.rcMonitor.bottom - info.rcMonitor.top};
}

bool ModifierKeysHeld() {
  // The high bit means down at this moment; the low bit, a press since an earlier call, is masked
  // out. Shift, Ctrl and Alt have codes for either side, the Windows keys only one for each.
  for (int key : {VK_SHIFT, VK_CONTROL, VK_MENU, VK_LWIN, VK_RWIN})
    if ((::GetAsyncKeyState(key) & 0x8000) != 0) return true;
  return false;
}

// The saved placement and style mean something only after cover() has filled them, so restore()
// must follow a cover().
struct FullscreenWindow::Impl {
  HWND window = nullptr;
  WINDOWPLACEMENT placement{};  // before full screen
  LONG_PTR style = 0;

  Status changeStyle(LONG_PTR to) {
    ::SetWindowLongPtrW(window, GWL_STYLE, to);
    // The setter returns the previous style, where 0 can be a valid answer, so success is judged
    // by reading the style back. A single differing bit counts as failure.
    if (::GetWindowLongPtrW(window, GWL_STYLE) != to) return Fail(text(kFullscreenStyleText));
    return Ok();
  }
  // The style goes back first, so that the placement is applied to a framed window; the last call
  // then redraws the frame without moving anything.
  Status restore() {
    if (auto st = changeStyle(style); !st) return st;
    WINDOWPLACEMENT back = placement;
    // Applying the saved show command could bring up a window that was hidden before full screen.
    if ((style & WS_VISIBLE) == 0) back.showCmd = SW_HIDE;
    if (!::SetWindowPlacement(window, &back)) return Fail(text(kFullscreenRestoreText));
    if (!::SetWindowPos(window, nullptr, 0, 0, 0, 0, kFrameOnlyFlags)) return Fail(text(kFullscreenFrameText));
    return Ok();
  }
  // Placement, style and monitor are all read before the first change, so a failure up to there
  // leaves the window untouched.
  Status cover() {
    placement = WINDOWPLACEMENT{};
    placement.length = sizeof placement;
    if (!::GetWindowPlacement(window, &placement)) return Fail(text(kFullscreenSaveText));
    style = ::GetWindowLongPtrW(window, GWL_STYLE);
    HMONITOR monitor = ::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (monitor == nullptr || !::GetMonitorInfoW(monitor, &info)) return Fail(text(kFullscreenScreenText));
    if (auto st = changeStyle(style & ~kFramedStyle); !st) return st;
    // Monitor coordinates are those of the whole desktop: a second screen from 1920 to 4480 gives
    // x 1920 and width 2560.
    const RECT& r = info.rcMonitor;
    if (!::SetWindowPos(window, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, kCoverFlags)) {
      // The failed move is what is reported; a restore that fails too leaves the window framed.
      (void)restore();
      return Fail(text(kFullscreenEnterText));
    }
    return Ok();
  }
};

FullscreenWindow::FullscreenWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is complete. Destruction does not leave full screen; a caller who wants
// the frame back calls Set(false) first.
FullscreenWindow::~FullscreenWindow() = default;

Result<std::unique_ptr<FullscreenWindow>> NewFullscreenWindow(WindowHandle window) {
  if (window == 0 || !OwnWindow(window)) return Fail(text(kFullscreenOwnText));
  auto impl = std::make_unique<FullscreenWindow::Impl>();
  impl->window = hwndOf(window);
  return std::make_unique<FullscreenWindow>(std::move(impl));
}

// The flag changes only after the window did, so a failed call can be repeated. Asking for the
// current state does nothing, which keeps a second Set(true) from saving the bare full screen
// style as the one to restore.
Status FullscreenWindow::Set(bool on) {
  if (on == active_) return Ok();
  if (on) {
    if (auto st = impl_->cover(); !st) return st;
    active_ = true;
    return Ok();
  }
  if (auto st = impl_->restore(); !st) return st;
  active_ = false;
  return Ok();
}

// Full screen is left first so that the frame is back before maximizing. ShowWindow only tells
// whether the window was visible before, so the outcome is read from the placement.
Status FullscreenWindow::Maximize() {
  if (auto st = Set(false); !st) return st;
  ::ShowWindow(impl_->window, SW_MAXIMIZE);
  WINDOWPLACEMENT now{};
  now.length = sizeof now;
  if (!::GetWindowPlacement(impl_->window, &now) || now.showCmd != SW_SHOWMAXIMIZED)
    return Fail(text(kMaximizeOnlineText));
  return Ok();
}

}  // namespace kestrova::platform
