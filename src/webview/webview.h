#pragma once
// The small web-view window host: one top-level window with one web page, a queue that runs
// functions on the window's thread, page-callable functions, and the hooks the window processes
// need (native events, before-close, accelerator keys). GTK 3 + WebKitGTK 4.1 on Linux, Win32 and
// WebView2 on Windows; nothing of either leaks into this header.
//
// Every document gets one carrier function, window.__kestrovaPost(channel, text), which posts
// text to the handler of that channel (AddMessageHandler); window.external.invoke(text) posts on
// the channel "external" that bound functions use.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/byte_source.h"
#include "core/error.h"
#include "core/json.h"
#include "platform/windows_list.h"
#include "webview/bindings.h"
#include "webview/js_literal.h"

namespace kestrova::webview {

enum class SizeHint { None = 0, Fixed = 1, Min = 2, Max = 3 };

struct WindowOptions {
  bool hidden = false;
  std::string title;
  unsigned width = 0;   // 0 -> 640
  unsigned height = 0;  // 0 -> 480
  bool center = false;  // centre on the primary screen
  // Windows: the icon group of that resource id in the program file; 0 -> the system's standard
  // application icon. Linux windows take the program's icon.
  unsigned iconId = 0;
};

// One native message of the window. Windows: the window procedure's arguments. Linux: the
// toolkit's event (a GdkEvent*) in `event`, its type in `message`.
struct NativeMessage {
  void* window = nullptr;  // the HWND, or the GtkWidget*
  unsigned message = 0;
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;
  void* event = nullptr;
};

// Opaque RGB(A) colour, each channel 0..255.
struct Colour {
  std::uint8_t r = 255, g = 255, b = 255, a = 255;
};

// A request the page made to a custom scheme, and the answer to it.
struct SchemeRequest {
  std::string method;  // "GET" for navigations and most fetches
  std::string uri;
  std::string path;    // the path part, always beginning with "/"
  std::string query;   // without the "?"
  std::vector<std::pair<std::string, std::string>> headers;  // the request's, as sent
  // True once nobody waits for the answer any more; unset where the host cannot tell.
  std::function<bool()> abandoned;
};
struct SchemeResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";  // empty: no Content-Type
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Instead of `body`: `length` bytes of `source` from `offset`, read in pieces while they are
  // sent, off the window's thread.
  std::shared_ptr<const core::ByteSource> source;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // The request was abandoned: nothing is sent.
  bool unanswered = false;
};

// How the page's process failed.
enum class PageFailure {
  Gone,          // the page's process ended (a crash, out of memory): its document is gone
  Unresponsive,  // the page's process stopped answering
};

struct HostOptions {
  // Every native message of the window; true ends its handling.
  std::function<bool(const NativeMessage& message)> nativeMessage;
  // Asked before the window closes; false keeps it open.
  std::function<bool()> beforeClose;
  // Developer tools and the default context menus.
  bool debug = false;
  // The web-view's data folder (storage, cache); empty keeps everything in memory.
  std::filesystem::path dataPath;
  // Keyboard focus moves into the page whenever the window is activated.
  bool autofocus = false;
  // Key presses that are not auto-repeats, as virtual-key codes (F11 is 122, Shift 16, "A" 65);
  // true marks them handled. Keys without a code are not reported.
  std::function<bool(unsigned key)> accelerator;
  WindowOptions window;
  // Tests and the demo: a CA (PEM file) trusted for the one address authority `testCAHost`
  // ("host" or "host:port", exactly as the address writes it) besides the system's CAs. A
  // certificate there that fails the system's check is accepted only when it verifies against
  // this CA for that host. Empty: the system's trust only.
  std::filesystem::path testCA;
  std::string testCAHost;
  // The window's class (the class part of WM_CLASS; the registered window class on Windows)
  // instead of the program's ("webview" on Windows); empty keeps the default. The desktop
  // framework marks its main window with it.
  std::string windowClass;

  // Used by the desktop framework on the same host.
  Colour background;
  std::string scheme;  // served by schemeHandler, registered secure and CORS-enabled
  // Runs on a worker thread, one per request; the answer is sent from the window's thread.
  std::function<SchemeResponse(const SchemeRequest&)> schemeHandler;
  std::function<void()> loadFinished;  // a main-frame load has finished

  // The page's process failed; on the window's thread. A page that is gone stays gone until the
  // next navigation.
  std::function<void(PageFailure)> pageFailed;
  // Asked with the address of every top-level navigation before it starts (the page's own, a
  // link, a redirect, a dropped file's); false cancels it. Unset: every navigation goes.
  std::function<bool(std::string_view uri)> allowNavigation;
  // Every window refuses files dropped onto it, and the browser's own keys (reload, print, find,
  // zoom) and zoom by Ctrl+wheel are off: nothing but the program replaces or rescales its page.
};

class WebView {
 public:
  // The window and its browser, on the calling thread, which must run the window's loop.
  // Fails when there is no display or the window cannot be made.
  static Result<std::unique_ptr<WebView>> NewWithOptions(HostOptions options);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // Makes `binding` callable from every later document as the global function `name`, which
  // returns a promise of the result (or of the error's text, as a rejection).
  Status Bind(std::string name, Binding binding);
  template <typename F>
  Status Bind(std::string name, F f) {
    return Bind(std::move(name), MakeBinding(std::move(f)));
  }

  // Asks to close the window as its close button does: the before-close hook may keep it.
  void Destroy();
  // Queues `fn` for the window's thread; callable from any thread. Functions run in the order
  // of their Dispatch calls; those queued after the window is gone are dropped.
  void Dispatch(std::function<void()> fn);
  void Eval(std::string_view script);
  void Focus();
  // A script that runs at the start of every document, before the page's own scripts.
  void Init(std::string_view script);
  void Navigate(std::string_view url);
  // Runs the window's loop until Terminate or until the window has been destroyed.
  void Run();
  void SetHtml(std::string_view html);
  void SetSize(int width, int height, SizeHint hint);
  void SetTitle(std::string_view title);
  // Ends Run without destroying the window.
  void Terminate();

  // The toolkit's window and browser objects (GtkWindow* and WebKitWebView* on Linux; the HWND
  // and the ICoreWebView2* on Windows, null while there is none), for the framework and tests.
  void* Window() const;
  void* Browser() const;
  // The desktop's id of the window (realising it when needed; an X11 id on Linux, the HWND on
  // Windows), 0 when there is none.
  platform::WindowHandle NativeId() const;
  // A page message handler: the page posts text with window.__kestrovaPost(name, text).
  void AddMessageHandler(const std::string& name, std::function<void(std::string)> handler);
  bool Closed() const;

  struct Impl;

 private:
  explicit WebView(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs `work` while the browser's engine gets ready for a host over `dataPath` serving `scheme`,
// which is long at a start; the next host made on this thread, the window's, with those takes
// what was made. Linux: the engine's context and profile are made here while `work` runs on
// another thread. Windows: the browser's environment is started here, and comes while `work`
// runs here. A failure is left for the host to tell.
void PrepareHostWhile(const std::filesystem::path& dataPath, std::string_view scheme,
                      const std::function<void()>& work);

// The reason of NewWithOptions' failure where the browser's runtime is not installed (the
// WebView2 Runtime on Windows), for callers that tell the user how to get it.
inline constexpr std::string_view kNoRuntimeReason = "webview-runtime-missing";

}  // namespace kestrova::webview
