// The online window's side on X11 under GDK: client messages of our own names reach a window
// through a GDK filter (GDK 3 drops client messages of types it does not know), and full screen
// and maximize are the window manager's EWMH states, requested through GDK and confirmed on the
// server.
#include "platform/online_focus.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status
#undef None
#undef Bool

#include <thread>

namespace kestrova::platform {

namespace {

GdkWindow* gdkWindowOf(WindowHandle window) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return gdk_x11_window_lookup_for_display(display, static_cast<::Window>(window));
}

class gdkMessageWatch : public WindowMessageWatch {
 public:
  gdkMessageWatch(GdkWindow* window, WindowMessageHandler handler)
      : window_(GDK_WINDOW(g_object_ref(window))), handler_(std::move(handler)) {
    gdk_window_add_filter(window_, filter, this);
  }
  ~gdkMessageWatch() override {
    gdk_window_remove_filter(window_, filter, this);
    g_object_unref(window_);
  }

 private:
  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<gdkMessageWatch*>(data);
    const auto* ev = static_cast<const XEvent*>(xevent);
    if (ev->type != ClientMessage || ev->xclient.format != 32) return GDK_FILTER_CONTINUE;
    const bool handled = self->handler_(static_cast<std::uint64_t>(ev->xclient.message_type), ev->xclient.data.l[0],
                                        ev->xclient.data.l[1]);
    return handled ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
  }

  GdkWindow* window_;
  WindowMessageHandler handler_;
};

// The window manager answers a state request asynchronously; wait for its word on the server
// while GTK goes on handling its own events.
bool waitState(WindowHandle window, const std::function<bool(const WindowInfo&)>& reached,
               std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    auto info = WindowState(window);
    if (info && reached(*info)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool managed(const WindowInfo& w) { return w.visible; }

}  // namespace

// X11 keeps no foreground lock for one process to lift for another: the focus message alone
// asks the window to come.
void allowForegroundFor(std::uint32_t) {}

Result<std::unique_ptr<WindowMessageWatch>> WatchWindowMessages(WindowHandle window, WindowMessageHandler handler) {
  GdkWindow* gdk = gdkWindowOf(window);
  if (!gdk) return Fail(Error(std::string(kNotOwnWindowText)));
  return std::unique_ptr<WindowMessageWatch>(new gdkMessageWatch(gdk, std::move(handler)));
}

Result<ScreenSize> PrimaryScreenSize() {
  const Error none{std::string(kScreenUnknownText)};
  if (!gtk_init_check(nullptr, nullptr)) return Fail(none);
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return Fail(none);
  GdkRectangle r{};
  gdk_monitor_get_geometry(monitor, &r);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  return ScreenSize{r.width * scale, r.height * scale};
}

bool ModifierKeysHeld() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* d = gdk_x11_display_get_xdisplay(display);
  char keys[32] = {};
  XQueryKeymap(d, keys);
  for (KeySym sym : {XK_Shift_L, XK_Shift_R, XK_Control_L, XK_Control_R, XK_Alt_L, XK_Alt_R, XK_Super_L, XK_Super_R}) {
    const KeyCode code = XKeysymToKeycode(d, sym);
    if (code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0) return true;
  }
  return false;
}

struct FullscreenWindow::Impl {
  WindowHandle window = 0;
  GdkWindow* gdk = nullptr;  // referenced
  bool wasMaximized = false;  // on entering full screen
};

FullscreenWindow::FullscreenWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FullscreenWindow::~FullscreenWindow() {
  if (impl_ && impl_->gdk) g_object_unref(impl_->gdk);
}

Result<std::unique_ptr<FullscreenWindow>> NewFullscreenWindow(WindowHandle window) {
  if (window == 0 || !OwnWindow(window)) return Fail(Error(std::string(kFullscreenOwnText)));
  GdkWindow* gdk = gdkWindowOf(window);
  if (!gdk) return Fail(Error(std::string(kFullscreenOwnText)));
  auto impl = std::make_unique<FullscreenWindow::Impl>();
  impl->window = window;
  impl->gdk = GDK_WINDOW(g_object_ref(gdk));
  return std::make_unique<FullscreenWindow>(std::move(impl));
}

Status FullscreenWindow::Set(bool on) {
  if (on == active_) return Ok();
  Impl& w = *impl_;
  if (on) {
    auto before = WindowState(w.window);
    if (!before) return Fail(Error(std::string(kFullscreenRestoreText)));
    w.wasMaximized = before->maximized;
    if (!gdk_window_get_screen(w.gdk)) return Fail(Error(std::string(kFullscreenScreenText)));
    gdk_window_fullscreen(w.gdk);
    gdk_display_flush(gdk_window_get_display(w.gdk));
    if (!waitState(w.window, [](const WindowInfo& i) { return i.fullScreen; })) {
      gdk_window_unfullscreen(w.gdk);
      gdk_display_flush(gdk_window_get_display(w.gdk));
      return Fail(Error(std::string(kFullscreenEnterText)));
    }
    active_ = true;
    return Ok();
  }
  gdk_window_unfullscreen(w.gdk);
  gdk_display_flush(gdk_window_get_display(w.gdk));
  if (!waitState(w.window, [](const WindowInfo& i) { return !i.fullScreen; }))
    return Fail(Error(std::string(kFullscreenRestoreText)));
  if (w.wasMaximized) {
    // Window managers differ in whether leaving full screen keeps the maximized state.
    if (auto now = WindowState(w.window); now && !now->maximized) {
      gdk_window_maximize(w.gdk);
      gdk_display_flush(gdk_window_get_display(w.gdk));
      // Best effort: a window manager that does not maximize leaves the window usable, only smaller.
      (void)waitState(w.window, [](const WindowInfo& i) { return i.maximized; });
    }
  }
  active_ = false;
  return Ok();
}

Status FullscreenWindow::Maximize() {
  if (auto st = Set(false); !st) return st;
  Impl& w = *impl_;
  // A window just shown is not managed yet; a state request before that would be lost.
  (void)waitState(w.window, managed);
  gdk_window_maximize(w.gdk);
  gdk_display_flush(gdk_window_get_display(w.gdk));
  if (!waitState(w.window, [](const WindowInfo& i) { return i.maximized; }))
    return Fail(Error(std::string(kMaximizeOnlineText)));
  return Ok();
}

}  // namespace kestrova::platform
