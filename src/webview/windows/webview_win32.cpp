// The window host on Win32 and WebView2. The window, its loop and every hook run on the thread
// that made the window; other threads reach it through Dispatch only.
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "core/windows/wide.h"
#include "platform/windows/window_handle.h"
#include "webview/rpc.h"
#include "webview/webview.h"
#include "webview/windows/embedder.h"

namespace kestrova::webview {

namespace win {

// The queue shared with Dispatch callers on other threads. It lives as long as any of them holds
// it, and drops work once the window is gone.
struct DispatchQueue {
  // Guards the three fields below, which several threads use.
  std::mutex mu;
  std::deque<std::function<void()>> queue;
  HWND window = nullptr;
  // Goes false on WM_DESTROY, in ~WebView or after a failed post, and does not come back; from
  // then on dispatchTo drops what it is given.
  bool alive = true;
};

}  // namespace win

namespace {

using win::DispatchQueue;
constexpr UINT kDispatchMessage = WM_APP;
constexpr const wchar_t* kDefaultClass = L"webview";

// Queues fn and posts a message to wake the window's loop. The handler takes the whole queue at
// once, so after three quick calls the first message may run all three functions and the other two
// find nothing to do.
void dispatchTo(const std::shared_ptr<DispatchQueue>& q, std::function<void()> fn) {
  std::lock_guard lock(q->mu);
  if (!q->alive) return;
  q->queue.push_back(std::move(fn));
  // A post fails once the window is gone: its work goes with it.
  if (!::PostMessageW(q->window, kDispatchMessage, 0, 0)) {
    q->alive = false;
    q->queue.clear();
  }
}

// A title with a NUL inside becomes empty, because Win32 would read it only up to the NUL.
std::wstring titleOf(std::string_view title) {
  return title.find('\0') == std::string_view::npos ? core::WideFromUtf8(title) : std::wstring();
}

LRESULT CALLBACK wndproc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// GetDpiForWindow is Windows 10's: older systems scale by the system's DPI.
UINT hostDpi(HWND w) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  // Looked up once and kept. Linking to the function directly would stop the program from loading
  // on systems whose user32 lacks it.
  static const auto get = reinterpret_cast<GetDpiForWindowFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  const UINT dpi = get ? get(w) : 0;
  if (dpi > 0) return dpi;
  HDC screen = ::GetDC(nullptr);
  const int system = screen ? ::GetDeviceCaps(screen, LOGPIXELSX) : 0;
  if (screen) ::ReleaseDC(nullptr, screen);
  // 96 is the DPI of the 100% scale, used when the screen gives no answer.
  return system > 0 ? static_cast<UINT>(system) : 96;
}

}  // namespace

// The state behind a WebView. The window map, the browser's message hook and the window procedure
// hold plain pointers to it, so ~WebView has to take the window and the browser down before it is
// freed.
struct WebView::Impl {
  HostOptions options;
  HWND hwnd = nullptr;
  std::unique_ptr<win::Embedder> browser;
  // Limits of the whole window, frame included. A limit applies only when both its sides are
  // positive, so 0,0 means none.
  POINT maxsz{0, 0};
  POINT minsz{0, 0};
  UINT dpi = 96;  // the window's, as the last WM_DPICHANGED told it
  std::shared_ptr<DispatchQueue> dispatch = std::make_shared<DispatchQueue>();
  Bindings bindings;
  std::map<std::string, std::function<void(std::string)>> messageHandlers;
  WebView* self = nullptr;
  // Set by WM_DESTROY. Methods that use the window or the browser test it first, since hwnd keeps
  // its old value.
  bool destroyed = false;
  bool quietDestroy = false;  // destroyed by ~WebView: no WM_QUIT for the thread's next loop

  LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
  void focusBrowser();
  void dpiChanged(UINT newDpi, const RECT& suggested);
  void onMessage(const std::string& channel, std::string text);
  Status create();
};

namespace {

// Window -> host, for the window procedure. A window is entered when it is made and leaves when
// it is gone (its host may be freed after that).
std::shared_mutex contextsMu;
std::map<HWND, WebView::Impl*>& contexts() {
  static std::map<HWND, WebView::Impl*> map;
  return map;
}

// The lock is released before the message is handled. A handler may make or destroy a window,
// which needs the same mutex exclusively on this thread.
WebView::Impl* getWindowContext(HWND hwnd) {
  std::shared_lock lock(contextsMu);
  auto it = contexts().find(hwnd);
  return it == contexts().end() ? nullptr : it->second;
}

void setWindowContext(HWND hwnd, WebView::Impl* impl) {
  std::unique_lock lock(contextsMu);
  if (impl)
    contexts()[hwnd] = impl;
  else
    contexts().erase(hwnd);
}

LRESULT CALLBACK wndproc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // The host comes in as the last argument of CreateWindowExW and is entered here. Messages sent
  // before this one, such as the first WM_GETMINMAXINFO, find no host and get the default
  // handling.
  if (message == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
    if (auto* impl = static_cast<WebView::Impl*>(cs->lpCreateParams)) {
      impl->hwnd = hwnd;
      setWindowContext(hwnd, impl);
    }
  }
  WebView::Impl* impl = getWindowContext(hwnd);
  if (!impl) return ::DefWindowProcW(hwnd, message, wParam, lParam);
  // The last message a window gets. The entry is removed here, and neither handle nor the
  // nativeMessage hook sees it.
  if (message == WM_NCDESTROY) {
    setWindowContext(hwnd, nullptr);
    return ::DefWindowProcW(hwnd, message, wParam, lParam);
  }
  return impl->handle(message, wParam, lParam);
}

}  // namespace

// The nativeMessage hook sees each message first, and its true ends the handling with 0. It must
// let WM_DESTROY through: the case below marks the window gone, closes the queue and ends the
// loop.
LRESULT WebView::Impl::handle(UINT message, WPARAM wParam, LPARAM lParam) {
  if (options.nativeMessage) {
    NativeMessage m;
    m.window = hwnd;
    m.message = message;
    m.wParam = static_cast<std::uintptr_t>(wParam);
    m.lParam = static_cast<std::intptr_t>(lParam);
    if (options.nativeMessage(m)) return 0;
  }
  switch (message) {
    case WM_DESTROY: {
      destroyed = true;
      {
        std::lock_guard lock(dispatch->mu);
        dispatch->alive = false;
        dispatch->queue.clear();
      }
      // Ends the loop in Run. When ~WebView destroys the window, the message would stay in the
      // thread's queue and stop the next loop at once.
      if (!quietDestroy) ::PostQuitMessage(0);
      return 0;
    }
    case WM_MOVE:
    case WM_MOVING:
      // The browser does not notice by itself that its parent moved, and would place its popups by
      // the old position.
      if (browser) browser->NotifyParentWindowPositionChanged();
      return 0;
    case WM_SIZE:
      if (browser) browser->Resize();
      return 0;
    case WM_ACTIVATE:
      if (LOWORD(wParam) != WA_INACTIVE) focusBrowser();
      return 0;
    // A title-bar click gives the host window the focus, which has nothing to type into.
    case WM_SETFOCUS:
      focusBrowser();
      return 0;
    case WM_DPICHANGED:
      dpiChanged(LOWORD(wParam), *reinterpret_cast<const RECT*>(lParam));
      return 0;
    case WM_CLOSE:
      // A beforeClose that returns false keeps the window open. WebView::Destroy posts WM_CLOSE,
      // so it is asked then as well.
      if (options.beforeClose && !options.beforeClose()) return 0;
      ::DestroyWindow(hwnd);
      return 0;
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
      if (maxsz.x > 0 && maxsz.y > 0) {
        info->ptMaxSize = maxsz;
        info->ptMaxTrackSize = maxsz;
      }
      if (minsz.x > 0 && minsz.y > 0) info->ptMinTrackSize = minsz;
      return 0;
    }
    case WM_NCLBUTTONDOWN:
      ::SetFocus(hwnd);
      return ::DefWindowProcW(hwnd, message, wParam, lParam);
    case kDispatchMessage: {
      std::deque<std::function<void()>> work;
      {
        std::lock_guard lock(dispatch->mu);
        // The work is taken out whole and run without the lock, because a function may call
        // Dispatch, which locks the same mutex. What it adds waits for its own message.
        work.swap(dispatch->queue);
      }
      for (auto& fn : work) fn();
      return 0;
    }
    default:
      return ::DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

void WebView::Impl::focusBrowser() {
  if (options.autofocus && browser && !destroyed) browser->Focus();
}

// Another monitor's scale: the system's rectangle for it, the size limits scaled alike (they
// are pixels of the old scale), and the browser told where it now is.
void WebView::Impl::dpiChanged(UINT newDpi, const RECT& suggested) {
  if (newDpi == 0) return;
  const auto scale = [&](POINT& p) {
    // From 96 to 144 DPI a limit of 800 by 600 becomes 1200 by 900. An unset limit stays unset.
    if (p.x > 0 && p.y > 0) p = POINT{::MulDiv(p.x, newDpi, dpi), ::MulDiv(p.y, newDpi, dpi)};
  };
  // Both limits are scaled while dpi still holds the old value, and before SetWindowPos, which
  // makes the system ask for them through WM_GETMINMAXINFO.
  scale(minsz);
  scale(maxsz);
  dpi = newDpi;
  ::SetWindowPos(hwnd, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
                 suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
  if (!browser) return;
  browser->NotifyParentWindowPositionChanged();
  browser->Resize();
}

// Messages on "external" are calls of the bound functions, answered by a script; other channels go
// to their handler, and one without a handler is ignored.
void WebView::Impl::onMessage(const std::string& channel, std::string text) {
  if (channel == "external") {
    auto script = RpcAnswerScript(bindings, text);
    if (!script) return;
    WebView* view = self;
    // The answer is evaluated later from the window's loop, not inside the browser's message
    // callback.
    view->Dispatch([view, script = std::move(*script)] { view->Eval(script); });
    return;
  }
  auto it = messageHandlers.find(channel);
  if (it != messageHandlers.end() && it->second) it->second(std::move(text));
}

// Makes the window, shows it unless hidden, then embeds the browser. The browser object must exist
// already. An error after the window is made leaves it in hwnd, for ~WebView to destroy.
Status WebView::Impl::create() {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  const auto& w = options.window;
  HICON icon = w.iconId != 0
                   ? static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(w.iconId), IMAGE_ICON, 0, 0,
                                                     LR_DEFAULTSIZE | LR_SHARED))
                   : static_cast<HICON>(::LoadImageW(nullptr, MAKEINTRESOURCEW(32512) /* IDI_APPLICATION */,
                                                     IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
  const std::wstring cls = options.windowClass.empty() ? std::wstring(kDefaultClass) : core::WideFromUtf8(options.windowClass);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.style = 0;
  wc.lpfnWndProc = wndproc;
  wc.hInstance = instance;
  wc.hIcon = icon;
  wc.hIconSm = icon;
  wc.lpszClassName = cls.c_str();
  ::RegisterClassExW(&wc);  // registered already by an earlier window: that is fine

  const int width = w.width ? static_cast<int>(w.width) : 640;
  const int height = w.height ? static_cast<int>(w.height) : 480;
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
  if (w.center) {
    // Centred on the primary monitor: 640 by 480 on a 1920 by 1080 screen goes to 640, 300.
    x = (::GetSystemMetrics(SM_CXSCREEN) - width) / 2;
    y = (::GetSystemMetrics(SM_CYSCREEN) - height) / 2;
  }
  const std::wstring title = titleOf(w.title);
  // Passing this lets wndproc find the host during the call, so handle already runs before the
  // window handle is returned.
  HWND made = ::CreateWindowExW(0, cls.c_str(), title.c_str(), WS_OVERLAPPEDWINDOW, x, y, width, height, nullptr,
                                nullptr, instance, this);
  if (!made) return Fail(Error("Не удалось создать окно", ErrorKind::System));
  hwnd = made;
  // Known only now that the window exists; the first WM_DPICHANGED scales the size limits from
  // this value.
  dpi = hostDpi(made);
  {
    std::lock_guard lock(dispatch->mu);
    dispatch->window = made;
  }
  // The class keeps the icon of its first window; each window shows its own.
  if (icon) {
    ::SendMessageW(made, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    ::SendMessageW(made, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  }
  if (!w.hidden) {
    ::ShowWindow(made, SW_SHOW);
    ::UpdateWindow(made);
    ::SetFocus(made);
  }
  if (auto s = browser->Embed(made); !s) return s;
  browser->Resize();
  return Ok();
}

WebView::WebView(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

void PrepareHostWhile(const std::filesystem::path& dataPath, std::string_view scheme,
                      const std::function<void()>& work) {
  // The browser's objects live in this thread's apartment.
  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // The apartment has to be set up before this call. The work then runs on the same thread and is
  // finished when the function returns.
  win::StartEnvironmentAhead(dataPath, std::string(scheme));
  work();
}

Result<std::unique_ptr<WebView>> WebView::NewWithOptions(HostOptions options) {
  // The browser's objects live in this thread's apartment.
  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // Stays valid after the move below, which hands over ownership but leaves the object where it
  // is.
  Impl* raw = impl.get();
  std::unique_ptr<WebView> view(new WebView(std::move(impl)));
  raw->self = view.get();

  const auto& o = raw->options;
  win::EmbedderOptions e;
  e.dataPath = o.dataPath;
  e.message = [raw](const std::string& channel, std::string text) { raw->onMessage(channel, std::move(text)); };
  e.accelerator = o.accelerator;
  e.permissions = {{win::kPermissionClipboardRead, win::kPermissionDeny}};
  // Holds the queue itself, not the host, so that a late call finds a closed queue and not a freed
  // object.
  e.post = [q = raw->dispatch](std::function<void()> fn) { dispatchTo(q, std::move(fn)); };
  e.background = o.background;
  e.scheme = o.scheme;
  e.schemeHandler = o.schemeHandler;
  e.loadFinished = o.loadFinished;
  e.testCA = o.testCA;
  e.testCAHost = o.testCAHost;
  e.pageFailed = o.pageFailed;
  e.allowNavigation = o.allowNavigation;
  // Must come before create, which embeds this browser into the new window.
  raw->browser = win::MakeWebView2Embedder(std::move(e));

  // The view already owns everything, so returning here runs ~WebView, which destroys a window
  // made so far without posting WM_QUIT.
  if (auto s = raw->create(); !s) return Fail(std::move(s.error()));
  if (auto s = raw->browser->SetDebugSettings(o.debug); !s) {
    // A browser whose settings cannot be read is not one this program can run.
    std::fprintf(stderr, "%s\n", s.error().Message().c_str());
    std::exit(1);
  }
  return view;
}

// The order matters: the queue is closed first, so no new work gets in; the browser shuts down
// while its parent window still exists; DestroyWindow then sends WM_DESTROY straight to handle,
// which still needs this host.
WebView::~WebView() {
  {
    std::lock_guard lock(impl_->dispatch->mu);
    impl_->dispatch->alive = false;
    impl_->dispatch->queue.clear();
  }
  if (impl_->browser) impl_->browser->Shutdown();
  if (impl_->hwnd && !impl_->destroyed) {
    impl_->quietDestroy = true;
    ::DestroyWindow(impl_->hwnd);
  }
  impl_->browser.reset();
  if (impl_->hwnd) setWindowContext(impl_->hwnd, nullptr);
}

Status WebView::Bind(std::string name, Binding binding) {
  return AddBound(impl_->bindings, std::move(name), std::move(binding), [this](std::string_view s) { Init(s); });
}

// Only posts the request: the window is still there on return, and beforeClose may refuse.
void WebView::Destroy() {
  if (impl_->hwnd && !impl_->destroyed) ::PostMessageW(impl_->hwnd, WM_CLOSE, 0, 0);
}

void WebView::Dispatch(std::function<void()> fn) { dispatchTo(impl_->dispatch, std::move(fn)); }

void WebView::Eval(std::string_view script) {
  if (!impl_->destroyed) impl_->browser->Eval(script);
}

void WebView::Focus() {
  if (!impl_->destroyed) impl_->browser->Focus();
}

void WebView::Init(std::string_view script) { impl_->browser->Init(script); }

void WebView::Navigate(std::string_view url) {
  if (!impl_->destroyed) impl_->browser->Navigate(url);
}

void WebView::Run() {
  if (impl_->destroyed) return;
  MSG msg;
  // WM_QUIT gives 0 and an error gives -1; both end the loop.
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.hwnd) {
      HWND root = ::GetAncestor(msg.hwnd, GA_ROOT);
      // Gives the window dialog-style keys such as Tab. A message taken here is already processed
      // and must not be dispatched again.
      if (root && ::IsDialogMessageW(root, &msg)) continue;
    }
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

void WebView::SetHtml(std::string_view html) {
  if (!impl_->destroyed) impl_->browser->NavigateToString(html);
}

// Max and Min only store a limit for the next WM_GETMINMAXINFO, in pixels of the whole window. The
// other hints resize at once, and there the size is that of the page, with the frame added around
// it. A hint other than Fixed also gives back the resizable frame.
void WebView::SetSize(int width, int height, SizeHint hint) {
  HWND hwnd = impl_->hwnd;
  if (!hwnd || impl_->destroyed) return;
  LONG_PTR style = ::GetWindowLongPtrW(hwnd, GWL_STYLE);
  if (hint == SizeHint::Fixed)
    style &= ~static_cast<LONG_PTR>(WS_THICKFRAME | WS_MAXIMIZEBOX);
  else
    style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
  ::SetWindowLongPtrW(hwnd, GWL_STYLE, style);
  if (hint == SizeHint::Max) {
    impl_->maxsz = POINT{width, height};
    return;
  }
  if (hint == SizeHint::Min) {
    impl_->minsz = POINT{width, height};
    return;
  }
  // The frame of the window's present style: a fixed window's thinner frame would otherwise
  // leave its page larger than asked.
  RECT r{0, 0, width, height};
  ::AdjustWindowRect(&r, static_cast<DWORD>(style), FALSE);
  ::SetWindowPos(hwnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE | SWP_FRAMECHANGED);
  impl_->browser->Resize();
}

void WebView::SetTitle(std::string_view title) {
  if (impl_->hwnd && !impl_->destroyed) ::SetWindowTextW(impl_->hwnd, titleOf(title).c_str());
}

// WM_QUIT goes to the calling thread, so this must run on the loop's thread; another thread can
// pass it through Dispatch. The window itself is not destroyed.
void WebView::Terminate() { ::PostQuitMessage(0); }

void* WebView::Window() const { return impl_->destroyed ? nullptr : impl_->hwnd; }
void* WebView::Browser() const { return impl_->destroyed ? nullptr : impl_->browser->Browser(); }
bool WebView::Closed() const { return impl_->destroyed; }

platform::WindowHandle WebView::NativeId() const {
  return impl_->destroyed || !impl_->hwnd ? 0 : platform::handleOf(impl_->hwnd);
}

// A second handler for a name replaces the first. One named "external" is not called, since
// onMessage takes that channel itself.
void WebView::AddMessageHandler(const std::string& name, std::function<void(std::string)> handler) {
  impl_->messageHandlers[name] = std::move(handler);
}

}  // namespace kestrova::webview
