// The desktop framework on the Win32 window host. Bound calls run on worker threads so that a
// slow operation never freezes the window; their answers and every window command go back to
// the window's thread through the host's dispatch queue. Sizes cross this interface in 96-DPI
// units and are scaled here by the window's own DPI.
#include "webview/desktop.h"

// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shobjidl.h>
#include <commctrl.h>
// clang-format on

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/windows/wide.h"
#include "platform/online_focus.h"
#include "platform/single_instance.h"
#include "platform/windows/window_handle.h"
#include "platform/windows_list.h"
#include "webview/desktop_common.h"

#include <WebView2.h>

namespace kestrova::webview {

using detail::kQueryLimit;
namespace fs = std::filesystem;

// The window cannot be made without the browser, which is the one part a user may lack.
constexpr std::string_view kNoWindowText =
    "Не удалось открыть окно Kestrova. Установите Microsoft Edge WebView2 Runtime и запустите программу снова";

namespace {

// What the user is told when the window cannot be made: how to get the runtime when that is
// missing; otherwise the browser's own failure, which names the damaged files or the code.
Error windowFailure(Error cause) {
  if (cause.Reason() == kNoRuntimeReason) return Error(std::string(kNoWindowText)).WithCause(std::move(cause));
  return cause;
}

// --- DPI, through functions that Windows 7 lacks, so looked up where they exist ---

template <typename F>
F systemFunction(const wchar_t* module, const char* name) {
  HMODULE m = ::GetModuleHandleW(module);
  if (!m) m = ::LoadLibraryExW(module, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return m ? reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(m, name))) : nullptr;
}

UINT systemDpi() {
  HDC screen = ::GetDC(nullptr);
  const int dpi = screen ? ::GetDeviceCaps(screen, LOGPIXELSX) : 0;
  if (screen) ::ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

UINT monitorDpi(HMONITOR monitor) {
  using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
  static const auto get = systemFunction<GetDpiForMonitorFn>(L"shcore.dll", "GetDpiForMonitor");
  UINT x = 0, y = 0;
  if (get && SUCCEEDED(get(monitor, 0 /* effective DPI */, &x, &y)) && x > 0) return x;
  return systemDpi();
}

UINT windowDpi(HWND w) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static const auto get = systemFunction<GetDpiForWindowFn>(L"user32.dll", "GetDpiForWindow");
  if (get)
    if (const UINT dpi = get(w); dpi > 0) return dpi;
  return monitorDpi(::MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST));
}

int toPixels(int units, UINT dpi) { return ::MulDiv(units, static_cast<int>(dpi), 96); }
int toUnits(int pixels, UINT dpi) { return ::MulDiv(pixels, 96, static_cast<int>(dpi)); }

Rect unitsOf(const RECT& r, UINT dpi) {
  return {toUnits(r.left, dpi), toUnits(r.top, dpi), toUnits(r.right - r.left, dpi), toUnits(r.bottom - r.top, dpi)};
}

std::optional<Screen> screenOf(HMONITOR monitor, UINT dpi) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (!monitor || !::GetMonitorInfoW(monitor, &info)) return std::nullopt;
  if (dpi == 0) dpi = monitorDpi(monitor);
  Screen s;
  s.bounds = unitsOf(info.rcMonitor, dpi);
  s.workArea = unitsOf(info.rcWork, dpi);
  s.dpi = static_cast<int>(dpi);
  s.pixelWidth = info.rcMonitor.right - info.rcMonitor.left;
  s.pixelHeight = info.rcMonitor.bottom - info.rcMonitor.top;
  s.primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
  return s;
}

// The frame's dark mode (Windows 10 20H1 and later); older systems keep their frame.
void applyFrameTheme(HWND w, bool dark) {
  using DwmSetWindowAttributeFn = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
  static const auto set = systemFunction<DwmSetWindowAttributeFn>(L"dwmapi.dll", "DwmSetWindowAttribute");
  if (!set) return;
  constexpr DWORD kUseImmersiveDarkMode = 20;
  const BOOL on = dark ? TRUE : FALSE;
  // Best effort: systems without dark frames keep the light one.
  (void)set(w, kUseImmersiveDarkMode, &on, sizeof on);
}

// --- the single-instance signal: a message-only window named by the id, knocked on by a
// second start of the same session ---

constexpr wchar_t kInstanceClass[] = L"Kestrova.Instance";
constexpr UINT kInstanceSignal = WM_APP + 1;

LRESULT CALLBACK instanceProc(HWND w, UINT message, WPARAM wp, LPARAM lp) {
  if (message == kInstanceSignal) {
    auto* signal = reinterpret_cast<std::function<void()>*>(::GetWindowLongPtrW(w, GWLP_USERDATA));
    if (signal && *signal) (*signal)();
    return 0;
  }
  return ::DefWindowProcW(w, message, wp, lp);
}

// --- dialogs ---

template <class T>
struct released {
  T* p = nullptr;
  released() = default;
  released(const released&) = delete;
  released& operator=(const released&) = delete;
  ~released() {
    if (p) p->Release();
  }
};

enum class Chooser { Open, OpenMany, Save, Folder };

std::optional<fs::path> itemPath(IShellItem* item) {
  wchar_t* path = nullptr;
  if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) || !path) return std::nullopt;
  fs::path p{std::wstring(path)};
  ::CoTaskMemFree(path);
  return p;
}

std::vector<fs::path> runChooser(HWND owner, const FileDialog& d, Chooser kind) {
  released<IFileDialog> dialog;
  const CLSID& cls = kind == Chooser::Save ? CLSID_FileSaveDialog : CLSID_FileOpenDialog;
  if (FAILED(::CoCreateInstance(cls, nullptr, CLSCTX_INPROC_SERVER, IID_IFileDialog,
                                reinterpret_cast<void**>(&dialog.p))))
    return {};
  FILEOPENDIALOGOPTIONS options = 0;
  // On failure the options stay 0 and only ours are set below.
  (void)dialog.p->GetOptions(&options);
  options |= FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST;
  if (kind == Chooser::Save) options |= FOS_OVERWRITEPROMPT;
  if (kind == Chooser::Open || kind == Chooser::OpenMany) options |= FOS_FILEMUSTEXIST;
  if (kind == Chooser::OpenMany) options |= FOS_ALLOWMULTISELECT;
  if (kind == Chooser::Folder) options |= FOS_PICKFOLDERS;
  // The dialog's settings below are only conveniences: a refused one leaves the dialog's default.
  (void)dialog.p->SetOptions(options);
  if (!d.title.empty()) (void)dialog.p->SetTitle(core::WideFromUtf8(d.title).c_str());
  if (!d.folder.empty()) {
    released<IShellItem> folder;
    if (SUCCEEDED(::SHCreateItemFromParsingName(d.folder.c_str(), nullptr, IID_IShellItem,
                                                reinterpret_cast<void**>(&folder.p))))
      // Best effort: a refused start folder leaves the dialog's last one.
      (void)dialog.p->SetFolder(folder.p);
  }
  // Best effort: the user then types the name.
  if (kind == Chooser::Save && !d.fileName.empty()) (void)dialog.p->SetFileName(core::WideFromUtf8(d.fileName).c_str());
  // The filter texts live until the dialog has been shown.
  std::vector<std::pair<std::wstring, std::wstring>> texts;
  for (const auto& f : d.filters) {
    std::wstring patterns;
    for (const auto& p : f.patterns) {
      if (!patterns.empty()) patterns += L';';
      patterns += core::WideFromUtf8(p);
    }
    texts.emplace_back(core::WideFromUtf8(f.name), patterns);
  }
  std::vector<COMDLG_FILTERSPEC> specs;
  for (const auto& [name, patterns] : texts) specs.push_back({name.c_str(), patterns.c_str()});
  if (kind != Chooser::Folder && !specs.empty()) {
    // Best effort: without filters the dialog shows every file.
    (void)dialog.p->SetFileTypes(static_cast<UINT>(specs.size()), specs.data());
    // A name typed without its extension gets the first filter's ("*.pdf" -> "pdf").
    if (kind == Chooser::Save && !d.filters.front().patterns.empty()) {
      const std::string& first = d.filters.front().patterns.front();
      if (first.rfind("*.", 0) == 0 && first.find_first_of("*?", 2) == std::string::npos)
        // Best effort: a name typed without an extension then stays as typed.
        (void)dialog.p->SetDefaultExtension(core::WideFromUtf8(first.substr(2)).c_str());
    }
  }
  if (FAILED(dialog.p->Show(owner))) return {};  // cancelled, or the dialog failed
  std::vector<fs::path> chosen;
  if (kind == Chooser::OpenMany) {
    released<IFileOpenDialog> open;
    released<IShellItemArray> items;
    if (FAILED(dialog.p->QueryInterface(IID_IFileOpenDialog, reinterpret_cast<void**>(&open.p))) ||
        FAILED(open.p->GetResults(&items.p)))
      return {};
    DWORD count = 0;
    // On failure the count stays 0 and no file is chosen.
    (void)items.p->GetCount(&count);
    for (DWORD i = 0; i < count; ++i) {
      released<IShellItem> item;
      if (FAILED(items.p->GetItemAt(i, &item.p))) continue;
      if (auto p = itemPath(item.p)) chosen.push_back(std::move(*p));
    }
    return chosen;
  }
  released<IShellItem> item;
  if (FAILED(dialog.p->GetResult(&item.p))) return {};
  if (auto p = itemPath(item.p)) chosen.push_back(std::move(*p));
  return chosen;
}

PCWSTR taskIcon(MessageKind kind) {
  switch (kind) {
    case MessageKind::Warning: return TD_WARNING_ICON;
    case MessageKind::Error: return TD_ERROR_ICON;
    case MessageKind::Info:
    case MessageKind::Question: break;
  }
  return TD_INFORMATION_ICON;
}

UINT boxIcon(MessageKind kind) {
  switch (kind) {
    case MessageKind::Warning: return MB_ICONWARNING;
    case MessageKind::Error: return MB_ICONERROR;
    case MessageKind::Question: return MB_ICONQUESTION;
    case MessageKind::Info: break;
  }
  return MB_ICONINFORMATION;
}

constexpr int kFirstButtonId = 100;

// The task dialog with the given labels as its buttons (common controls 6); closing it answers
// none. Without the task dialog: a message box whose buttons stand for the labels in order.
std::string showMessage(HWND owner, const MessageDialog& d) {
  const std::vector<std::string> labels = d.buttons.empty() ? std::vector<std::string>{"OK"} : d.buttons;
  const std::wstring title = core::WideFromUtf8(d.title), text = core::WideFromUtf8(d.message);
  using TaskDialogIndirectFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
  static const auto taskDialog = systemFunction<TaskDialogIndirectFn>(L"comctl32.dll", "TaskDialogIndirect");
  if (taskDialog) {
    std::vector<std::wstring> wide;
    for (const auto& l : labels) wide.push_back(core::WideFromUtf8(l));
    std::vector<TASKDIALOG_BUTTON> buttons;
    for (std::size_t i = 0; i < wide.size(); ++i) buttons.push_back({kFirstButtonId + static_cast<int>(i), wide[i].c_str()});
    TASKDIALOGCONFIG c{};
    c.cbSize = sizeof c;
    c.hwndParent = owner;
    c.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
    c.pszWindowTitle = title.c_str();
    c.pszMainIcon = taskIcon(d.kind);
    c.pszContent = text.c_str();
    c.cButtons = static_cast<UINT>(buttons.size());
    c.pButtons = buttons.data();
    c.nDefaultButton = kFirstButtonId;
    int pressed = 0;
    if (SUCCEEDED(taskDialog(&c, &pressed, nullptr, nullptr))) {
      const int i = pressed - kFirstButtonId;
      return i >= 0 && static_cast<std::size_t>(i) < labels.size() ? labels[static_cast<std::size_t>(i)] : std::string();
    }
  }
  const UINT buttons = labels.size() == 1 ? MB_OK : labels.size() == 2 ? MB_YESNO : MB_YESNOCANCEL;
  const int answer = ::MessageBoxW(owner, text.c_str(), title.c_str(), buttons | boxIcon(d.kind));
  const int i = answer == IDOK || answer == IDYES ? 0 : answer == IDNO ? 1 : answer == IDCANCEL && labels.size() > 2 ? 2 : -1;
  return i >= 0 && static_cast<std::size_t>(i) < labels.size() ? labels[static_cast<std::size_t>(i)] : std::string();
}

bool writeClipboard(HWND owner, const std::string& text) {
  const std::wstring wide = core::WideFromUtf8(text);
  const std::size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
  HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (!memory) return false;
  if (void* p = ::GlobalLock(memory)) {
    std::memcpy(p, wide.c_str(), bytes);
    ::GlobalUnlock(memory);
  }
  if (!::OpenClipboard(owner)) {
    ::GlobalFree(memory);
    return false;
  }
  ::EmptyClipboard();
  const bool given = ::SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
  if (!given) ::GlobalFree(memory);  // the clipboard owns it only once taken
  ::CloseClipboard();
  return given;
}

}  // namespace

struct Desktop::Impl : detail::DesktopState {
  std::atomic<DWORD> windowThread{0};
  // Window thread only.
  bool maximiseOnShow = false;  // a hidden window is maximised when it is shown
  std::unique_ptr<platform::FullscreenWindow> fullscreen;

  platform::InstanceLock instanceLock;
  HWND instanceWindow = nullptr;
  std::function<void()> instanceSignal;

  bool onWindowThread() const { return ::GetCurrentThreadId() == windowThread; }
  HWND window() const { return host ? static_cast<HWND>(host->Window()) : nullptr; }

  // Runs `fn` on the window's thread with the window and waits for its answer (see
  // AskWindowThread).
  template <typename T>
  T ask(std::function<T(HWND)> fn, T fallback, std::optional<std::chrono::milliseconds> limit = {}) {
    if (onWindowThread()) {
      HWND w = window();
      return w ? fn(w) : fallback;
    }
    return detail::AskWindowThread<T>([this](std::function<void()> f) { return dispatch(std::move(f)); },
                                      [this, fn = std::move(fn)]() -> std::optional<T> {
                                        HWND w = window();
                                        if (!w) return std::nullopt;
                                        return fn(w);
                                      },
                                      fallback, limit);
  }

  void post(std::function<void(HWND)> fn) {
    if (onWindowThread()) {
      if (HWND w = window()) fn(w);
      return;
    }
    dispatch([this, fn = std::move(fn)] {
      if (HWND w = window()) fn(w);
    });
  }

  // The current document's address: the bound object answers only the embedded page.
  std::string pageAddress() const {
    if (!host || !host->Browser()) return {};
    LPWSTR source = nullptr;
    if (FAILED(static_cast<ICoreWebView2*>(host->Browser())->get_Source(&source)) || !source) return {};
    const std::string uri = core::Utf8FromWide(source);
    ::CoTaskMemFree(source);
    return uri;
  }

  bool claimInstance();
  void releaseInstance();
};

// The id is held by a mutex of the session; the holder answers on a message-only window named
// by the id, which a second start finds and knocks on.
bool Desktop::Impl::claimInstance() {
  if (options.singleInstanceId.empty()) return true;
  const std::string name = "kestrova-instance-" + options.singleInstanceId;
  // Without a usable lock the window still opens; only a second start's signal is lost.
  auto lock = platform::SingleInstance("Local\\" + name);
  if (!lock) return true;
  const std::wstring title = core::WideFromUtf8(name);
  if (!lock->Acquired()) {
    if (HWND first = ::FindWindowExW(HWND_MESSAGE, nullptr, kInstanceClass, title.c_str()))
      ::PostMessageW(first, kInstanceSignal, 0, 0);
    return false;
  }
  instanceLock = std::move(*lock);
  WNDCLASSEXW c{};
  c.cbSize = sizeof c;
  c.lpfnWndProc = instanceProc;
  c.hInstance = ::GetModuleHandleW(nullptr);
  c.lpszClassName = kInstanceClass;
  (void)::RegisterClassExW(&c);  // registered already by an earlier run of this process
  instanceWindow = ::CreateWindowExW(0, kInstanceClass, title.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                     ::GetModuleHandleW(nullptr), nullptr);
  if (instanceWindow) {
    instanceSignal = [this] {
      if (options.onSecondInstance) options.onSecondInstance();
    };
    ::SetWindowLongPtrW(instanceWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&instanceSignal));
  }
  return true;
}

void Desktop::Impl::releaseInstance() {
  // The window goes before the lock, so that the next holder's is the only one to be found.
  if (instanceWindow) ::DestroyWindow(instanceWindow);
  instanceWindow = nullptr;
  instanceLock.Release();
}

Desktop::Desktop(DesktopOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }

Desktop::~Desktop() { impl_->calls.JoinAll(); }

Status Desktop::Run() {
  auto& o = impl_->options;
  impl_->windowThread = ::GetCurrentThreadId();
  // The browser and the shell's dialogs want a single-threaded apartment on the window's thread.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  struct ComScope {
    bool mine;
    ~ComScope() {
      if (mine) ::CoUninitialize();
    }
  } comScope{SUCCEEDED(com)};
  if (!impl_->claimInstance()) return Ok();

  HostOptions host = detail::PageHostOptions(o);
  Impl* impl = impl_.get();
  host.beforeClose = impl->beforeClose();
  host.pageFailed = impl->pageFailed();

  auto made = WebView::NewWithOptions(std::move(host));
  if (!made) {
    impl_->releaseInstance();
    return Fail(windowFailure(std::move(made.error())));
  }
  impl_->keepHost(std::move(*made));
  WebView& view = *impl_->host;
  if (o.width > 0 && o.height > 0) SetSize(o.width, o.height);
  if (o.minWidth > 0 && o.minHeight > 0) SetMinSize(o.minWidth, o.minHeight);
  SetFrameTheme(o.darkFrame);
  impl->runPage(
      view, [impl] { return impl->pageAddress(); }, [this](const std::string& name) { return runtimeCall(name); },
      [this] { return pageLate(); });

  impl_->fullscreen.reset();
  impl_->dropHost();
  impl_->releaseInstance();
  return Ok();
}

void Desktop::Emit(const std::string& name, const EventPayload& payload) { impl_->emitLater(name, payload); }

void Desktop::Show() {
  impl_->post([this](HWND w) {
    if (::IsIconic(w)) {
      ::ShowWindow(w, SW_RESTORE);
    } else if (!::IsWindowVisible(w)) {
      ::ShowWindow(w, impl_->maximiseOnShow ? SW_SHOWMAXIMIZED : SW_SHOW);
    }
    impl_->maximiseOnShow = false;
    ::SetForegroundWindow(w);
  });
}

void Desktop::Hide() {
  impl_->post([](HWND w) { ::ShowWindow(w, SW_HIDE); });
}

// The frame is measured on the window as it is (its style, its DPI, the system's theme), so the
// page gets exactly the size asked; the host fits the browser on the WM_SIZE that follows.
void Desktop::SetSize(int width, int height) {
  impl_->post([width, height](HWND w) {
    RECT outer{}, client{};
    if (!::GetWindowRect(w, &outer) || !::GetClientRect(w, &client)) return;
    const UINT dpi = windowDpi(w);
    const int frameX = (outer.right - outer.left) - client.right, frameY = (outer.bottom - outer.top) - client.bottom;
    ::SetWindowPos(w, nullptr, 0, 0, toPixels(width, dpi) + frameX, toPixels(height, dpi) + frameY,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  });
}

void Desktop::SetMinSize(int width, int height) {
  impl_->post([this, width, height](HWND w) {
    const UINT dpi = windowDpi(w);
    if (impl_->host) impl_->host->SetSize(toPixels(width, dpi), toPixels(height, dpi), SizeHint::Min);
  });
}

// On the work area of the monitor that holds the window.
void Desktop::Centre() {
  impl_->post([](HWND w) {
    MONITORINFO m{};
    m.cbSize = sizeof m;
    RECT r{};
    if (!::GetMonitorInfoW(::MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST), &m) || !::GetWindowRect(w, &r)) return;
    const RECT& a = m.rcWork;
    const int width = r.right - r.left, height = r.bottom - r.top;
    ::SetWindowPos(w, nullptr, a.left + (a.right - a.left - width) / 2, a.top + (a.bottom - a.top - height) / 2, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  });
}

void Desktop::Maximise() {
  impl_->post([this](HWND w) {
    // Shown maximised later, as a hidden window must stay hidden until Show.
    if (!::IsWindowVisible(w))
      impl_->maximiseOnShow = true;
    else
      ::ShowWindow(w, SW_MAXIMIZE);
  });
}

void Desktop::Unmaximise() {
  impl_->post([this](HWND w) {
    impl_->maximiseOnShow = false;
    if (::IsWindowVisible(w) && ::IsZoomed(w)) ::ShowWindow(w, SW_RESTORE);
  });
}

// Also a minimised window that returns maximised.
bool Desktop::IsMaximised() {
  return impl_->ask<bool>(
      [this](HWND w) {
        if (!::IsWindowVisible(w)) return impl_->maximiseOnShow;
        WINDOWPLACEMENT p{};
        p.length = sizeof p;
        if (!::GetWindowPlacement(w, &p)) return false;
        return p.showCmd == SW_SHOWMAXIMIZED || (p.showCmd == SW_SHOWMINIMIZED && (p.flags & WPF_RESTORETOMAXIMIZED) != 0);
      },
      false, kQueryLimit);
}

void Desktop::Minimise() {
  impl_->post([](HWND w) { ::ShowWindow(w, SW_MINIMIZE); });
}

void Desktop::Unminimise() {
  impl_->post([](HWND w) {
    if (::IsIconic(w)) ::ShowWindow(w, SW_RESTORE);
  });
}

bool Desktop::IsMinimised() {
  return impl_->ask<bool>([](HWND w) { return ::IsIconic(w) != FALSE; }, false, kQueryLimit);
}

void Desktop::EnterFullScreen() {
  impl_->post([this](HWND w) {
    if (!impl_->fullscreen) {
      auto made = platform::NewFullscreenWindow(platform::handleOf(w));
      if (!made) return;
      impl_->fullscreen = std::move(*made);
    }
    // Best effort: a window that cannot cover the screen stays as it was.
    (void)impl_->fullscreen->Set(true);
  });
}

void Desktop::LeaveFullScreen() {
  impl_->post([this](HWND) {
    // Best effort: a window that cannot leave full screen stays as it was.
    if (impl_->fullscreen) (void)impl_->fullscreen->Set(false);
  });
}

bool Desktop::IsFullScreen() {
  return impl_->ask<bool>([this](HWND) { return impl_->fullscreen && impl_->fullscreen->Active(); }, false, kQueryLimit);
}

std::vector<Screen> Desktop::Screens() {
  return impl_->ask<std::vector<Screen>>(
      [](HWND) {
        std::vector<Screen> screens;
        ::EnumDisplayMonitors(
            nullptr, nullptr,
            [](HMONITOR m, HDC, LPRECT, LPARAM list) -> BOOL {
              if (auto s = screenOf(m, 0)) reinterpret_cast<std::vector<Screen>*>(list)->push_back(*s);
              return TRUE;
            },
            reinterpret_cast<LPARAM>(&screens));
        return screens;
      },
      {}, kQueryLimit);
}

std::optional<Screen> Desktop::WindowScreen() {
  return impl_->ask<std::optional<Screen>>(
      [](HWND w) { return screenOf(::MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST), windowDpi(w)); }, std::nullopt,
      kQueryLimit);
}

std::optional<Rect> Desktop::Bounds() {
  return impl_->ask<std::optional<Rect>>(
      [](HWND w) -> std::optional<Rect> {
        RECT r{}, client{};
        if (!::GetWindowRect(w, &r) || !::GetClientRect(w, &client)) return std::nullopt;
        const UINT dpi = windowDpi(w);
        return Rect{r.left, r.top, toUnits(client.right, dpi), toUnits(client.bottom, dpi)};
      },
      std::nullopt, kQueryLimit);
}

void Desktop::SetPosition(int x, int y) {
  impl_->post([x, y](HWND w) { ::SetWindowPos(w, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE); });
}

void Desktop::SetFrameTheme(bool dark) {
  impl_->post([dark](HWND w) { applyFrameTheme(w, dark); });
}

// The browser's own background is given when the window is made (HostOptions::background).
void Desktop::SetBackground(Colour) {}

std::string Desktop::ShowMessage(const MessageDialog& d) {
  return impl_->ask<std::string>([&d](HWND w) { return showMessage(w, d); }, std::string());
}

std::optional<fs::path> Desktop::OpenFile(const FileDialog& d) {
  auto files = impl_->ask<std::vector<fs::path>>([&d](HWND w) { return runChooser(w, d, Chooser::Open); }, {});
  if (files.empty()) return std::nullopt;
  return files.front();
}

std::vector<fs::path> Desktop::OpenFiles(const FileDialog& d) {
  return impl_->ask<std::vector<fs::path>>([&d](HWND w) { return runChooser(w, d, Chooser::OpenMany); }, {});
}

std::optional<fs::path> Desktop::SaveFile(const FileDialog& d) {
  auto files = impl_->ask<std::vector<fs::path>>([&d](HWND w) { return runChooser(w, d, Chooser::Save); }, {});
  if (files.empty()) return std::nullopt;
  return files.front();
}

std::optional<fs::path> Desktop::OpenFolder(const FileDialog& d) {
  auto files = impl_->ask<std::vector<fs::path>>([&d](HWND w) { return runChooser(w, d, Chooser::Folder); }, {});
  if (files.empty()) return std::nullopt;
  return files.front();
}

void Desktop::WriteClipboard(const std::string& text) {
  // Best effort: a clipboard held by another program leaves it as it was.
  impl_->post([text](HWND w) { (void)writeClipboard(w, text); });
}

void Desktop::Quit() {
  impl_->quitting = true;
  impl_->post([this](HWND) {
    if (impl_->host) impl_->host->Destroy();
  });
}

bool Desktop::PageAnswers() { return impl_->pageAnswers; }

// False only once the loop has ended; a task posted then has no window left to act on.
void Desktop::Post(std::function<void()> fn) { (void)impl_->dispatch(std::move(fn)); }

platform::WindowHandle Desktop::NativeId() {
  return impl_->ask<platform::WindowHandle>([](HWND w) { return platform::handleOf(w); }, 0, kQueryLimit);
}

WebView* Desktop::Host() { return impl_->host.get(); }

}  // namespace kestrova::webview
