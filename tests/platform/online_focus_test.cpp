// The online side's handling of the focus message and the full-screen switcher on a real GTK
// window of this process.
#include "platform/online_focus.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
// Xlib's macros collide with our names.
#undef Status
#undef None
#undef Bool

#include <cstdlib>
#include <thread>

#include "platform/process.h"

namespace kestrova::platform {
namespace {

using namespace std::chrono_literals;

// A plain GTK window of this process, shown and managed.
class OwnWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr || !gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 400, 300);
    gtk_widget_show(window_);
    handle = gdk_x11_window_get_xid(gtk_widget_get_window(window_));
    ASSERT_TRUE(spin([&] {
      auto w = WindowState(handle);
      return w && w->visible;
    }));
  }
  void TearDown() override {
    if (window_) gtk_widget_destroy(window_);
    while (gtk_events_pending()) gtk_main_iteration();
  }
  bool spin(const std::function<bool()>& done, std::chrono::milliseconds bound = 5s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (!gtk_main_iteration_do(FALSE)) std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  GtkWidget* window_ = nullptr;
  WindowHandle handle = 0;
};

TEST_F(OwnWindowTest, FullScreenCoversTheScreenAndReturnsMaximized) {
  EXPECT_EQ(NewFullscreenWindow(0).error().Message(),
            "Полноэкранный режим доступен только собственному окну приложения");
  auto fs = NewFullscreenWindow(handle);
  ASSERT_TRUE(fs) << fs.error().Detail();
  auto& f = **fs;
  ASSERT_TRUE(f.Maximize());
  EXPECT_TRUE(WindowState(handle)->maximized);
  EXPECT_FALSE(f.Active());
  ASSERT_TRUE(f.Set(true));
  EXPECT_TRUE(f.Active());
  EXPECT_TRUE(WindowState(handle)->fullScreen);
  EXPECT_TRUE(f.Set(true)) << "no change";
  ASSERT_TRUE(f.Set(false));
  EXPECT_FALSE(f.Active());
  auto after = WindowState(handle);
  EXPECT_FALSE(after->fullScreen);
  EXPECT_TRUE(after->maximized);
}

TEST_F(OwnWindowTest, FocusMessageIsConsumedAndActsOnlyWithARequester) {
  ASSERT_TRUE(MarkOnlineWindowReady(handle));
  EXPECT_EQ(WindowMark(handle, kOnlineWindowReadyMark).value_or(std::nullopt), std::optional<std::uint32_t>(1));
  auto self = CurrentProcess();
  ASSERT_TRUE(self);
  EXPECT_EQ(OnlineWindow(self->pid, self->created).value_or(0), handle);
  EXPECT_EQ(OnlineWindow(self->pid, self->created + 1).error().Message(), "Окно онлайн-просмотра уже закрыто");

  const std::uint64_t focusMessage = *MessageNumber(kOnlineFocusMessage);
  int focused = 0;
  auto focus = [&] { ++focused; };
  EXPECT_FALSE(HandleOnlineFocus(handle, focusMessage + 1, 1, 0, focus));
  EXPECT_TRUE(HandleOnlineFocus(handle, focusMessage, 0, 0, focus));
  EXPECT_EQ(focused, 0) << "no requester: nothing done";

  // Minimized, then asked by the window that holds the foreground: restored and active. Other
  // tests' windows share the display, and the window manager may hand the foreground to one of
  // them after the holder is read: the request is made again by the new holder.
  gtk_window_iconify(GTK_WINDOW(window_));
  ASSERT_TRUE(spin([&] { return WindowState(handle)->minimized; }));
  EXPECT_TRUE(spin([&] {
    const WindowHandle active = ActiveWindow().value_or(0);
    EXPECT_TRUE(HandleOnlineFocus(handle, focusMessage, static_cast<long>(active == 0 ? handle : active), 0, focus));
    return focused > 0;
  }));
  EXPECT_EQ(focused, 1);
  EXPECT_TRUE(spin([&] {
    auto w = WindowState(handle);
    return w && !w->minimized && ActiveWindow().value_or(0) == handle;
  }));

  // The message reaches the watcher through the window system.
  std::vector<long> seen;
  auto watch = WatchWindowMessages(handle, [&](std::uint64_t message, long first, long) {
    if (message != focusMessage) return false;
    seen.push_back(first);
    return true;
  });
  ASSERT_TRUE(watch);
  ASSERT_TRUE(PostWindowMessage(handle, kOnlineFocusMessage, 77, 0));
  EXPECT_TRUE(spin([&] { return !seen.empty(); }));
  EXPECT_EQ(seen, std::vector<long>{77});
}

}  // namespace
}  // namespace kestrova::platform
