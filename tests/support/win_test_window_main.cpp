// kestrova-win-test-window [--class C] [--instance I] [--title T] [--ignore-close] [--hidden] [--transient]
//                          [--sibling-class C]
// A plain Win32 top-level window for the window tests, the counterpart of the X11 test window:
// it registers the class C, takes WM_CLOSE and either obeys it (exit 0) or ignores it. It writes
// "ready <window handle>" (and "transient <handle>" for an owned second window) to standard
// output once shown, "close-ignored" for each ignored request and "message <name> <a> <b>" for
// any registered message. --sibling-class first shows a second unowned window with the same
// title and that class ("sibling <handle>" is written before "ready").
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/windows/wide.h"
#include "platform/init.h"
#include "platform/arguments.h"
#include "platform/process.h"

namespace {

bool ignoreClose = false;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string handleText(HWND w) { return std::to_string(reinterpret_cast<std::uintptr_t>(w)); }

LRESULT CALLBACK windowProc(HWND w, UINT message, WPARAM first, LPARAM second) {
  if (message == WM_CLOSE) {
    if (ignoreClose) {
      say("close-ignored");
      return 0;
    }
    ::DestroyWindow(w);
    return 0;
  }
  if (message == WM_DESTROY && ::GetWindow(w, GW_OWNER) == nullptr) {
    ::PostQuitMessage(0);
    return 0;
  }
  if (message >= 0xC000 && message <= 0xFFFF) {
    // Registered messages share their names with the registered clipboard formats.
    wchar_t name[256];
    const int n = ::GetClipboardFormatNameW(message, name, 256);
    say("message " + (n > 0 ? kestrova::core::Utf8FromWide({name, static_cast<std::size_t>(n)}) : std::string("?")) +
        " " + std::to_string(static_cast<long>(first)) + " " + std::to_string(static_cast<long>(second)));
    return 0;
  }
  return ::DefWindowProcW(w, message, first, second);
}

bool registerClass(const std::wstring& name) {
  WNDCLASSEXW c{};
  c.cbSize = sizeof c;
  c.lpfnWndProc = windowProc;
  c.hInstance = ::GetModuleHandleW(nullptr);
  c.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  c.lpszClassName = name.c_str();
  return ::RegisterClassExW(&c) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

HWND create(const std::wstring& cls, const std::wstring& title, HWND owner, int x) {
  return ::CreateWindowExW(0, cls.c_str(), title.c_str(), WS_OVERLAPPEDWINDOW, x, x, 320, 200, owner, nullptr,
                           ::GetModuleHandleW(nullptr), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  kestrova::platform::InitProcess();
  const auto args = kestrova::platform::ProgramArguments(argc, argv);
  std::string cls = "KestrovaTest", title = "Kestrova test window", siblingClass;
  bool hidden = false, transient = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto next = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (a == "--class") cls = next();
    else if (a == "--title") title = next();
    else if (a == "--instance") next();  // WM_CLASS's instance part has no Win32 counterpart
    else if (a == "--ignore-close") ignoreClose = true;
    else if (a == "--hidden") hidden = true;
    else if (a == "--transient") transient = true;
    else if (a == "--sibling-class") siblingClass = next();
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  using kestrova::core::WideFromUtf8;
  const std::wstring wideTitle = WideFromUtf8(title);
  if (!registerClass(WideFromUtf8(cls))) return 1;
  if (!siblingClass.empty()) {
    if (!registerClass(WideFromUtf8(siblingClass))) return 1;
    HWND sibling = create(WideFromUtf8(siblingClass), wideTitle, nullptr, 20);
    if (!hidden) ::ShowWindow(sibling, SW_SHOWNORMAL);
    say("sibling " + handleText(sibling));
  }
  HWND w = create(WideFromUtf8(cls), wideTitle, nullptr, 10);
  if (w == nullptr) return 1;
  if (transient) {
    HWND owned = create(WideFromUtf8(cls), WideFromUtf8(title + " (dialog)"), w, 40);
    if (!hidden) ::ShowWindow(owned, SW_SHOWNORMAL);
    say("transient " + handleText(owned));
  }
  if (!hidden) {
    ::ShowWindow(w, SW_SHOWNORMAL);
    ::UpdateWindow(w);
  }
  say("ready " + handleText(w));
  MSG m;
  while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&m);
    ::DispatchMessageW(&m);
  }
  return static_cast<int>(m.wParam);
}
