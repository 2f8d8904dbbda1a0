// The online window's side on a real Win32 window of this process: named messages through the
// watch, full screen over the monitor and back, maximize. Needs a desktop (scripts/with-desktop
// under Wine).
#if defined(_WIN32)
#include <windows.h>

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "platform/online_focus.h"

namespace kestrova::platform {
namespace {

// Gives each test a real top-level window made on the test's own thread, so the messages posted to
// it wait in that thread's queue until `pump` runs. `window` and `handle` are the same value, once
// for direct Win32 calls and once in the type the platform functions take.
class Win32WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp runs for each test, so from the second test on the class already exists and
    // RegisterClassW fails. Its result is not looked at, because the first registration still
    // serves CreateWindowExW.
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KestrovaOnlineFocusTest";
    ::RegisterClassW(&wc);
    window = ::CreateWindowExW(0, wc.lpszClassName, L"КТ", WS_OVERLAPPEDWINDOW, 50, 60, 400, 300, nullptr, nullptr,
                               wc.hInstance, nullptr);
    // As the Linux window tests, without a desktop there is nothing to test.
    if (window == nullptr) GTEST_SKIP() << "no desktop (scripts/with-desktop gives Wine one)";
    ::ShowWindow(window, SW_SHOWNORMAL);
    pump();
    handle = static_cast<WindowHandle>(reinterpret_cast<std::uintptr_t>(window));
  }
  // Runs after a skipped SetUp too, when there is no window to destroy.
  void TearDown() override {
    if (window) ::DestroyWindow(window);
  }
  // PeekMessageW returns at once when the queue is empty, where GetMessageW would block the test.
  static void pump() {
    MSG m;
    while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&m);
      ::DispatchMessageW(&m);
    }
  }
  static RECT rectOf(HWND w) {
    RECT r{};
    ::GetWindowRect(w, &r);
    return r;
  }
  static bool same(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
  }

  HWND window = nullptr;
  WindowHandle handle = 0;
};

TEST_F(Win32WindowTest, NamedMessagesReachTheWatchWhileItLives) {
  const UINT named = ::RegisterWindowMessageW(L"Kestrova.Test.Named");
  std::vector<std::tuple<std::uint64_t, long, long>> seen;
  // `seen` is declared before `watch` and so outlives it, as the callback writes to it by
  // reference.
  auto watch = WatchWindowMessages(handle, [&](std::uint64_t message, long first, long second) {
    seen.emplace_back(message, first, second);
    return message == named;
  });
  ASSERT_TRUE(watch) << watch.error().Detail();
  ::PostMessageW(window, named, 7, 9);
  ::PostMessageW(window, WM_USER + 1, 1, 2);  // not a named message: never handed on
  // Both posts are only queued until here; the callback must then have run for the first of them
  // alone.
  pump();
  EXPECT_EQ(seen, (std::vector<std::tuple<std::uint64_t, long, long>>{{named, 7, 9}}));
  // Ends the watch while the window lives on, so the next post is dispatched without adding to
  // `seen`.
  watch->reset();
  ::PostMessageW(window, named, 1, 1);
  pump();
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(Win32WindowTest, FullScreenCoversTheMonitorAndComesBack) {
  const RECT before = rectOf(window);
  auto full = NewFullscreenWindow(handle);
  ASSERT_TRUE(full) << full.error().Detail();
  ASSERT_TRUE((*full)->Set(true));
  EXPECT_TRUE((*full)->Active());
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  ASSERT_TRUE(::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor));
  // rcMonitor is the whole monitor with the taskbar, unlike the smaller work area in rcWork.
  EXPECT_TRUE(same(rectOf(window), monitor.rcMonitor));
  EXPECT_EQ(::GetWindowLongPtrW(window, GWL_STYLE) & WS_CAPTION, 0);
  auto screen = PrimaryScreenSize();
  ASSERT_TRUE(screen) << screen.error().Detail();
  EXPECT_GT(screen->width, 0);
  EXPECT_GT(screen->height, 0);

  ASSERT_TRUE((*full)->Set(false));
  EXPECT_FALSE((*full)->Active());
  EXPECT_TRUE(same(rectOf(window), before));
  // WS_CAPTION is made of two style bits, so the comparison is with the full mask: a nonzero
  // result could mean that only one came back.
  EXPECT_EQ(::GetWindowLongPtrW(window, GWL_STYLE) & WS_CAPTION, WS_CAPTION);

  // Maximizing straight from full screen must also leave full screen.
  ASSERT_TRUE((*full)->Set(true));
  ASSERT_TRUE((*full)->Maximize());
  EXPECT_FALSE((*full)->Active());
  EXPECT_TRUE(::IsZoomed(window));
}

TEST_F(Win32WindowTest, OnlyOwnWindows) {
  auto none = NewFullscreenWindow(0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "Полноэкранный режим доступен только собственному окну приложения");
  // The desktop window belongs to no process of ours.
  const auto desktop = static_cast<WindowHandle>(reinterpret_cast<std::uintptr_t>(::GetDesktopWindow()));
  EXPECT_FALSE(NewFullscreenWindow(desktop));
  EXPECT_FALSE(WatchWindowMessages(desktop, [](std::uint64_t, long, long) { return false; }));
}

}  // namespace
}  // namespace kestrova::platform
#endif
