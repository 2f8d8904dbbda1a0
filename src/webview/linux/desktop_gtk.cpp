// The desktop framework on GTK 3 + WebKitGTK. Bound calls run on worker threads so that a slow
// operation never freezes the window; their answers and every window command go back to the
// GTK thread through the host's dispatch queue.
#include "webview/desktop.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/single_instance.h"
#include "platform/windows_list.h"
#include "webview/desktop_common.h"
#include "webview/linux/gobject.h"

#include <gio/gunixsocketaddress.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#undef Status
#undef None
#undef Bool

namespace kestrova::webview {

using detail::kQueryLimit;

// The shared state plus what GTK needs. Work for the window goes through onGtk when an answer is
// wanted and through post when not; both compare the caller with gtkThread, which Run sets before
// anything can be posted from it.
struct Desktop::Impl : detail::DesktopState {
  std::thread::id gtkThread;
  // Both flags are written by the nativeMessage hook that Run installs. They are atomic so that
  // other threads can read them without queueing a question.
  std::atomic<bool> fullscreen{false};
  std::atomic<bool> minimised{false};

  platform::InstanceLock instanceLock;
  // Left non-empty only when this process took the lock, so a non-empty path tells releaseInstance
  // that the socket file is its own to remove.
  std::filesystem::path instancePath;  // our socket, while we hold the id
  GRef<GSocketService> instanceService;

  bool onGtkThread() const { return std::this_thread::get_id() == gtkThread; }

  // Null until Run has kept the host and again once it has dropped it, so a caller has to test it
  // each time.
  GtkWindow* window() const { return host ? static_cast<GtkWindow*>(host->Window()) : nullptr; }

  // Runs `fn` on the GTK thread with the window and waits for its answer; `fallback` when the
  // window is gone (the queued function is dropped and its guard answers) or, with a `limit`,
  // when the answer has not come by then. Only functions that touch nothing of the caller's may
  // have a limit: they may still run after it.
  template <typename T>
  T onGtk(std::function<T(GtkWindow*)> fn, T fallback, std::optional<std::chrono::milliseconds> limit = {}) {
    // Queueing and then waiting here would block the very thread that has to run the function, so
    // it is called directly and `limit` plays no part.
    if (onGtkThread()) {
      GtkWindow* w = window();
      return w ? fn(w) : fallback;
    }
    return detail::AskWindowThread<T>(
        [this](std::function<void()> f) { return dispatch(std::move(f)); },
        [this, fn = std::move(fn)]() -> std::optional<T> {
          GtkWindow* w = window();
          // No answer here means that the guard inside AskWindowThread gives `fallback` when the
          // queued function is released.
          if (!w) return std::nullopt;
          return fn(w);
        },
        fallback, limit);
  }

  // On the GTK thread the work is done before this returns; from another thread it is only queued,
  // so `fn` must own whatever it needs from the caller. Without a window the work is dropped
  // silently.
  void post(std::function<void(GtkWindow*)> fn) {
    if (onGtkThread()) {
      if (GtkWindow* w = window()) fn(w);
      return;
    }
    dispatch([this, fn = std::move(fn)] {
      if (GtkWindow* w = window()) fn(w);
    });
  }

  // The current document's address: the bound object answers only the embedded page.
  std::string pageAddress() const {
    // An absent host, browser or address gives an empty string. WebKit owns the text of the
    // address, so it is copied before the view can replace it.
    if (!host || !host->Browser()) return {};
    const char* uri = webkit_web_view_get_uri(static_cast<WebKitWebView*>(host->Browser()));
    return uri ? uri : "";
  }

  bool claimInstance();
  void releaseInstance();
};

namespace {

// Called from the main loop when a later start connects. Nothing is read from the connection: its
// arrival is the whole message. TRUE stops other handlers of the signal.
gboolean onInstanceIncoming(GSocketService*, GSocketConnection*, GObject*, gpointer p) {
  auto* impl = static_cast<Desktop::Impl*>(p);
  if (impl->options.onSecondInstance) impl->options.onSecondInstance();
  return TRUE;
}

// One name serves both the lock and the socket file: the id "demo" gives "kestrova-instance-demo"
// for the lock and "kestrova-instance-demo.sock" for the file.
std::string instanceAddress(const std::string& id) { return "kestrova-instance-" + id; }

}  // namespace

// The id is held by a lock and answered on a socket, both in the user's private folder: no other
// user can take the id first (and so keep this user's window from opening) or knock on it.
bool Desktop::Impl::claimInstance() {
  // True lets Run go on to open the window; false comes only from the branch where another process
  // holds the lock. An empty id means that any number of instances may run.
  if (options.singleInstanceId.empty()) return true;
  const std::string name = instanceAddress(options.singleInstanceId);
  // Without a usable lock the window still opens; only a second start's signal is lost.
  auto folder = platform::InstanceFolder();
  if (!folder) return true;
  auto lock = platform::SingleInstance(name);
  if (!lock) return true;
  instancePath = *folder / (name + ".sock");
  GRef<GSocketAddress> address = GRef<GSocketAddress>::Take(g_unix_socket_address_new(instancePath.c_str()));
  GError* error = nullptr;
  // The path is cleared first on this branch, because the file belongs to the holder and must not
  // be unlinked by this process.
  if (!lock->Acquired()) {
    // Another instance of this user holds the id: knocking on its socket is the whole message.
    instancePath.clear();
    GRef<GSocketClient> client = GRef<GSocketClient>::Take(g_socket_client_new());
    GSocketConnection* connection =
        g_socket_client_connect(client.get(), G_SOCKET_CONNECTABLE(address.get()), nullptr, &error);
    // A failed knock is ignored, since the holder may not be listening yet or may be closing. This
    // start ends either way.
    g_clear_error(&error);
    if (connection) {
      g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
      g_object_unref(connection);
    }
    return false;
  }
  instanceLock = std::move(*lock);
  // A socket left by a holder that died; under the lock nobody else can be binding it.
  (void)g_unlink(instancePath.c_str());
  instanceService = GRef<GSocketService>::Take(g_socket_service_new());
  // If the socket cannot be bound, the lock is still kept: the window opens and a second start
  // still gives way, but its knock goes unheard.
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(instanceService.get()), address.get(), G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error)) {
    g_clear_error(&error);
    instanceService.reset();
    return true;
  }
  // Connected before the service starts, so that no knock is accepted without a handler. The
  // handler gets a bare pointer to this object, so the service has to be gone before the object
  // is.
  g_signal_connect(instanceService.get(), "incoming", G_CALLBACK(onInstanceIncoming), this);
  g_socket_service_start(instanceService.get());
  return true;
}

void Desktop::Impl::releaseInstance() {
  if (instanceService) {
    g_socket_service_stop(instanceService.get());
    // Stopping the service only ends the accepting of connections; closing the listener is what
    // gives up the bound socket.
    g_socket_listener_close(G_SOCKET_LISTENER(instanceService.get()));
    instanceService.reset();
  }
  // The socket goes before the lock, so that the next holder never finds ours.
  if (!instancePath.empty()) (void)g_unlink(instancePath.c_str());
  instancePath.clear();
  instanceLock.Release();
}

Desktop::Desktop(DesktopOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }

// Joined while the whole of Impl still exists, since its members would otherwise start to go while
// a page's call may be using them.
Desktop::~Desktop() { impl_->calls.JoinAll(); }

// Makes the calling thread the GTK thread and keeps it until the window closes. Finding another
// holder of the id counts as success, so the caller gets Ok though no window was opened; a missing
// display or a host that cannot be made is an error.
Status Desktop::Run() {
  auto& o = impl_->options;
  impl_->gtkThread = std::this_thread::get_id();
  if (!gtk_init_check(nullptr, nullptr)) return Fail(Error("Не удалось открыть окно: нет доступа к экрану"));
  if (!impl_->claimInstance()) return Ok();

  HostOptions host = detail::PageHostOptions(o);
  Impl* impl = impl_.get();
  host.beforeClose = impl->beforeClose();
  host.pageFailed = impl->pageFailed();
  host.nativeMessage = [impl](const NativeMessage& m) {
    auto* event = static_cast<GdkEvent*>(m.event);
    if (event->type == GDK_WINDOW_STATE) {
      // This is the full set of flags after the change, so one event settles both fields: a
      // fullscreen window that is then iconified can have both bits set, and both become true.
      const auto state = event->window_state.new_window_state;
      impl->fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
      impl->minimised = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    }
    return false;
  };

  auto made = WebView::NewWithOptions(std::move(host));
  if (!made) {
    // The id is already claimed by now, so this exit has to give it back too, or the socket file
    // would stay behind.
    impl_->releaseInstance();
    return Fail(made.error());
  }
  // The host must be kept before SetFrameTheme below, because post drops its work while there is
  // no window.
  impl_->keepHost(std::move(*made));
  WebView& view = *impl_->host;
  // Both sides must be positive: 800 by 0 sets no minimum at all.
  if (o.minWidth > 0 && o.minHeight > 0) view.SetSize(o.minWidth, o.minHeight, SizeHint::Min);
  SetFrameTheme(o.darkFrame);
  // Blocks until the window closes. The callbacks hold bare pointers to this object, so it must
  // outlive the run.
  impl->runPage(
      view, [impl] { return impl->pageAddress(); }, [this](const std::string& name) { return runtimeCall(name); },
      [this] { return pageLate(); });

  // This also waits for the page's calls, so the id is released only after their work has ended
  // and a new instance cannot overlap with it.
  impl_->dropHost();
  impl_->releaseInstance();
  // Let WebKit's last callbacks for the destroyed view run before the caller goes on.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return Ok();
}

void Desktop::Emit(const std::string& name, const EventPayload& payload) {
  impl_->emitLater(name, payload);
}

void Desktop::Show() {
  impl_->post([](GtkWindow* w) {
    gtk_widget_show(GTK_WIDGET(w));
    // Showing a window that is already visible changes nothing; presenting it is what asks for it
    // to be brought to the front.
    gtk_window_present(w);
  });
}

void Desktop::Hide() {
  impl_->post([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}

void Desktop::SetSize(int width, int height) {
  impl_->post([this, width, height](GtkWindow*) {
    if (impl_->host) impl_->host->SetSize(width, height, SizeHint::None);
  });
}

void Desktop::SetMinSize(int width, int height) {
  impl_->post([this, width, height](GtkWindow*) {
    if (impl_->host) impl_->host->SetSize(width, height, SizeHint::Min);
  });
}

void Desktop::Centre() {
  impl_->post([](GtkWindow* w) {
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    // A window that is not realised has no GdkWindow, so the primary monitor is tried instead.
    // Either lookup may give null, in which case the first monitor serves.
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    // The work area's origin matters on a second monitor: with x 1920, width 1920 and a window
    // 1000 wide, the left edge is 1920 + 920 / 2 = 2380. A window wider than the area hangs over
    // equally on both sides.
    gtk_window_move(w, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  });
}

void Desktop::Maximise() {
  impl_->post([](GtkWindow* w) { gtk_window_maximize(w); });
}
void Desktop::Unmaximise() {
  impl_->post([](GtkWindow* w) { gtk_window_unmaximize(w); });
}
bool Desktop::IsMaximised() {
  // False also stands for a window that is gone or an answer that took longer than kQueryLimit.
  return impl_->onGtk<bool>([](GtkWindow* w) { return gtk_window_is_maximized(w) != FALSE; }, false, kQueryLimit);
}
void Desktop::Minimise() {
  impl_->post([](GtkWindow* w) { gtk_window_iconify(w); });
}
void Desktop::Unminimise() {
  impl_->post([](GtkWindow* w) { gtk_window_deiconify(w); });
}
// Reads the flag kept from window state events, so it never waits, and a Minimise just posted
// shows only after its event has arrived.
bool Desktop::IsMinimised() { return impl_->minimised; }
void Desktop::EnterFullScreen() {
  impl_->post([](GtkWindow* w) { gtk_window_fullscreen(w); });
}
void Desktop::LeaveFullScreen() {
  impl_->post([](GtkWindow* w) { gtk_window_unfullscreen(w); });
}
bool Desktop::IsFullScreen() { return impl_->fullscreen; }

namespace {

// GDK's rectangles are in logical pixels, which are the 96-DPI units at any scale.
Screen screenOf(GdkMonitor* m) {
  GdkRectangle g, a;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &a);
  const int scale = gdk_monitor_get_scale_factor(m);
  // The rectangles stay logical while the DPI and the pixel size are multiplied: a 1920 by 1080
  // monitor at scale 2 gives 192, 3840 and 2160.
  return {{g.x, g.y, g.width, g.height}, {a.x, a.y, a.width, a.height}, 96 * scale, g.width * scale,
          g.height * scale, gdk_monitor_is_primary(m) != FALSE};
}

}  // namespace

std::vector<Screen> Desktop::Screens() {
  return impl_->onGtk<std::vector<Screen>>(
      [](GtkWindow*) {
        std::vector<Screen> screens;
        GdkDisplay* display = gdk_display_get_default();
        const int n = display ? gdk_display_get_n_monitors(display) : 0;
        for (int i = 0; i < n; ++i) screens.push_back(screenOf(gdk_display_get_monitor(display, i)));
        return screens;
      },
      {}, kQueryLimit);
}

std::optional<Screen> Desktop::WindowScreen() {
  return impl_->onGtk<std::optional<Screen>>(
      [](GtkWindow* w) -> std::optional<Screen> {
        GdkDisplay* display = gdk_display_get_default();
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
        // Needs a realised window; before that the answer is nullopt, the same as for a missing
        // window or a late answer.
        GdkMonitor* monitor = display && gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
        if (!monitor) return std::nullopt;
        return screenOf(monitor);
      },
      std::nullopt, kQueryLimit);
}

std::optional<Rect> Desktop::Bounds() {
  // Position and size are read in one task, so no other queued move or resize can fall between
  // them.
  return impl_->onGtk<std::optional<Rect>>(
      [](GtkWindow* w) -> std::optional<Rect> {
        Rect r;
        gtk_window_get_position(w, &r.x, &r.y);
        gtk_window_get_size(w, &r.width, &r.height);
        return r;
      },
      std::nullopt, kQueryLimit);
}

void Desktop::SetPosition(int x, int y) {
  impl_->post([x, y](GtkWindow* w) { gtk_window_move(w, x, y); });
}

void Desktop::SetFrameTheme(bool dark) {
  // The setting belongs to the application, not to one window, so GTK dialogs follow it too. The
  // window argument goes unused, yet post still requires a window to exist.
  auto apply = [dark](GtkWindow*) {
    if (GtkSettings* s = gtk_settings_get_default())
      g_object_set(s, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  };
  impl_->post(apply);
}

void Desktop::SetBackground(Colour c) {
  impl_->post([this, c](GtkWindow*) {
    if (!impl_->host || !impl_->host->Browser()) return;
    // GDK wants each channel from 0 to 1: 255 becomes 1.0 and 51 becomes 0.2. Dividing by a double
    // keeps the fraction.
    GdkRGBA bg{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(static_cast<WebKitWebView*>(impl_->host->Browser()), &bg);
  });
}

std::string Desktop::ShowMessage(const MessageDialog& d) {
  // No limit is given: the user may take any time to answer, and the function reads the caller's
  // `d` by reference, which must stay alive until it has finished.
  return impl_->onGtk<std::string>(
      [&d](GtkWindow* w) -> std::string {
        GtkMessageType type = GTK_MESSAGE_INFO;
        switch (d.kind) {
          case MessageKind::Info: type = GTK_MESSAGE_INFO; break;
          case MessageKind::Warning: type = GTK_MESSAGE_WARNING; break;
          case MessageKind::Error: type = GTK_MESSAGE_ERROR; break;
          case MessageKind::Question: type = GTK_MESSAGE_QUESTION; break;
        }
        // The "%s" keeps percent signs in the message from being taken as format directives.
        GtkWidget* box = gtk_message_dialog_new(w, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", d.message.c_str());
        gtk_window_set_title(GTK_WINDOW(box), d.title.c_str());
        // Each button's index is its response id, so the answer leads straight back to its text:
        // with "Yes" and "No", answer 1 returns "No".
        std::vector<std::string> buttons = d.buttons.empty() ? std::vector<std::string>{"OK"} : d.buttons;
        for (std::size_t i = 0; i < buttons.size(); ++i)
          gtk_dialog_add_button(GTK_DIALOG(box), buttons[i].c_str(), static_cast<gint>(i));
        gtk_dialog_set_default_response(GTK_DIALOG(box), 0);
        const gint answer = gtk_dialog_run(GTK_DIALOG(box));
        gtk_widget_destroy(box);
        // GTK's own responses are negative, such as -4 when the box is closed by its frame, so
        // leaving without a button gives an empty string.
        if (answer < 0 || static_cast<std::size_t>(answer) >= buttons.size()) return {};
        return buttons[static_cast<std::size_t>(answer)];
      },
      std::string());
}

namespace {

// Runs on the GTK thread and returns only when the user has answered; cancelling gives an empty
// list. The public methods differ only in the action, in `multiple` and in how they hand back the
// result.
std::vector<std::filesystem::path> runChooser(GtkWindow* parent, const FileDialog& d, GtkFileChooserAction action,
                                              bool multiple) {
  const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "Сохранить" : "Выбрать";
  GRef<GtkFileChooserNative> chooser = GRef<GtkFileChooserNative>::Take(
      gtk_file_chooser_native_new(d.title.c_str(), parent, action, accept, "Отмена"));
  auto* fc = GTK_FILE_CHOOSER(chooser.get());
  gtk_file_chooser_set_select_multiple(fc, multiple ? TRUE : FALSE);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (!d.fileName.empty()) gtk_file_chooser_set_current_name(fc, d.fileName.c_str());
  }
  if (!d.folder.empty()) gtk_file_chooser_set_current_folder(fc, d.folder.c_str());
  for (const auto& f : d.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
    gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
  }
  std::vector<std::filesystem::path> chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser.get())) == GTK_RESPONSE_ACCEPT) {
    // The list and its names belong to the caller: each name is freed once the path has copied it,
    // then the nodes go.
    GSList* names = gtk_file_chooser_get_filenames(fc);
    for (GSList* n = names; n; n = n->next) {
      chosen.emplace_back(static_cast<const char*>(n->data));
      g_free(n->data);
    }
    g_slist_free(names);
  }
  return chosen;
}

}  // namespace

std::optional<std::filesystem::path> Desktop::OpenFile(const FileDialog& d) {
  // Waits without a limit because the chooser reads the caller's `d`. An empty result means either
  // a cancelled dialog or no window, and both become nullopt.
  auto files = impl_->onGtk<std::vector<std::filesystem::path>>(
      [&d](GtkWindow* w) { return runChooser(w, d, GTK_FILE_CHOOSER_ACTION_OPEN, false); }, {});
  if (files.empty()) return std::nullopt;
  return files.front();
}

std::vector<std::filesystem::path> Desktop::OpenFiles(const FileDialog& d) {
  return impl_->onGtk<std::vector<std::filesystem::path>>(
      [&d](GtkWindow* w) { return runChooser(w, d, GTK_FILE_CHOOSER_ACTION_OPEN, true); }, {});
}

std::optional<std::filesystem::path> Desktop::SaveFile(const FileDialog& d) {
  auto files = impl_->onGtk<std::vector<std::filesystem::path>>(
      [&d](GtkWindow* w) { return runChooser(w, d, GTK_FILE_CHOOSER_ACTION_SAVE, false); }, {});
  if (files.empty()) return std::nullopt;
  return files.front();
}

std::optional<std::filesystem::path> Desktop::OpenFolder(const FileDialog& d) {
  auto files = impl_->onGtk<std::vector<std::filesystem::path>>(
      [&d](GtkWindow* w) { return runChooser(w, d, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false); }, {});
  if (files.empty()) return std::nullopt;
  return files.front();
}

void Desktop::WriteClipboard(const std::string& text) {
  impl_->post([text](GtkWindow*) {
    // The task has its own copy of the text, as the caller's may be gone by then. GTK takes the
    // length in bytes, which is what size() gives for UTF-8.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
  });
}

void Desktop::Quit() {
  // Set before the window is destroyed, so that the before-close hook finds it and does not let
  // the program keep the window open.
  impl_->quitting = true;
  impl_->post([this](GtkWindow*) {
    if (impl_->host) impl_->host->Destroy();
  });
}

bool Desktop::PageAnswers() { return impl_->pageAnswers; }

// False only once the loop has ended; a task posted then has no window left to act on.
void Desktop::Post(std::function<void()> fn) { (void)impl_->dispatch(std::move(fn)); }

platform::WindowHandle Desktop::NativeId() {
  // Zero stands for no window and for an answer that did not come in time.
  return impl_->onGtk<platform::WindowHandle>([this](GtkWindow*) { return impl_->host ? impl_->host->NativeId() : 0; }, 0,
                                     kQueryLimit);
}

// The pointer is only lent: Run destroys the host at its end, so it must not be kept past that.
// Null while there is no host.
WebView* Desktop::Host() { return impl_->host.get(); }

}  // namespace kestrova::webview
