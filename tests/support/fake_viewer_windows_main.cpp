// The Windows build's stand-in for the viewer (kestrova-fake-viewer.exe), the Win32 counterpart
// of fake_viewer_main.cpp: copied into a viewer home as jre_x64/bin/javaw.exe, it reads the same
// scenario file and appends the same log. Its windows are Win32 windows of the scenario's class
// and title; a hung viewer stops taking its messages, so that the system reads it as hung.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/windows/wide.h"
#include "platform/arguments.h"
#include "platform/init.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Shared with windowProc, which Windows calls with no pointer to main's data. main sets the home
// before the first logLine and refuseClose before it creates a window.
fs::path home;
bool refuseClose = false;

std::map<std::string, std::string> readScenario(const fs::path& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // A carriage return left at the end of the line would become part of the value, and a class
    // name with it would no longer match.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto eq = line.find('=');
    if (eq == std::string::npos || line.starts_with('#')) continue;
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

struct scenario {
  std::map<std::string, std::string> v;
  std::string text(const std::string& k, const std::string& def) const {
    auto it = v.find(k);
    return it == v.end() ? def : it->second;
  }
  // The default is for a missing key only; text that doesn't start with a number gives 0.
  long num(const std::string& k, long def) const {
    auto it = v.find(k);
    return it == v.end() ? def : std::strtol(it->second.c_str(), nullptr, 10);
  }
};

// Binary mode keeps the line end a single \n. The stream closes with the statement, so the line is
// handed to the system at once and not held until the program ends.
void logLine(const std::string& line) {
  std::ofstream(home / "kestrova-fake-viewer.log", std::ios::app | std::ios::binary) << line << "\n";
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Handles WM_CLOSE itself, because DefWindowProcW would destroy the window. The request is logged
// either way; when it is accepted, PostQuitMessage makes the loop in main return 0, and when it is
// refused the window simply stays.
LRESULT CALLBACK windowProc(HWND w, UINT message, WPARAM first, LPARAM second) {
  if (message == WM_CLOSE) {
    logLine("close-request");
    if (!refuseClose) ::PostQuitMessage(0);
    return 0;
  }
  return ::DefWindowProcW(w, message, first, second);
}

bool registerClass(const std::wstring& name) {
  WNDCLASSEXW c{};
  c.cbSize = sizeof c;
  c.lpfnWndProc = windowProc;
  c.hInstance = ::GetModuleHandleW(nullptr);
  // Win32 takes a system colour's index plus one in place of a brush handle.
  c.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  c.lpszClassName = name.c_str();
  // A class name that is already registered counts as success.
  return ::RegisterClassExW(&c) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// A top-level window as the viewer's toolkit would make it: framed, or fixed and undecorated
// (a splash, or frame=0).
HWND makeWindow(const std::wstring& cls, const std::wstring& title, bool frame, bool splash, bool enabled, HWND owner) {
  const DWORD style = frame && !splash ? WS_OVERLAPPEDWINDOW : WS_POPUP;
  // The style lacks WS_VISIBLE, so a new window stays hidden until ShowWindow. The leader in the
  // owned_only case depends on this.
  HWND w = ::CreateWindowExW(0, cls.c_str(), title.c_str(), style, 10, 10, splash ? 300 : 640, splash ? 200 : 480, owner,
                             nullptr, ::GetModuleHandleW(nullptr), nullptr);
  // A disabled window gets no mouse or keyboard input, but it can still be shown and sent
  // WM_CLOSE.
  if (w != nullptr && !enabled) ::EnableWindow(w, FALSE);
  return w;
}

// Writes the handle as a decimal number, as the X11 program does with its window id.
std::string handleText(HWND w) { return std::to_string(reinterpret_cast<std::uintptr_t>(w)); }

// Children the viewer's runtime might start: this program again, with no window, until killed.
void startChild(const fs::path& self) {
  // CreateProcessW may write into the command line, so it needs a buffer of its own. The quotes
  // keep a path with spaces in one argument, and --child makes main take its early way out.
  std::wstring commandLine = L"\"" + self.native() + L"\" --child";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (::CreateProcessW(self.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
}

}  // namespace

int main(int argc, char** argv) {
  kestrova::platform::InitProcess();
  const auto args = kestrova::platform::ProgramArguments(argc, argv);
  // Comes before any logging, so that a child adds no start line and doesn't show up as another
  // run of the viewer.
  if (args.size() == 1 && args[0] == "--child") {
    ::Sleep(600 * 1000);
    return 0;
  }
  // Room for the longest path Windows supports, well beyond MAX_PATH.
  wchar_t selfBuf[32768];
  const DWORD selfLength = ::GetModuleFileNameW(nullptr, selfBuf, 32768);
  const fs::path self(std::wstring(selfBuf, selfLength));
  // From <home>\jre_x64\bin\javaw.exe three steps up lead to the home. This must be set before
  // logLine is used, which builds its path from it.
  home = self.parent_path().parent_path().parent_path();
  const scenario sc{readScenario(home / "kestrova-fake-viewer.scenario")};

  {
    std::error_code ec;
    std::ostringstream log;
    log << "start=" << ::GetCurrentProcessId() << "\n";
    // args leaves out the program itself, as the --child test above shows, so its path is logged
    // first to take the place of argv[0].
    log << "arg=" << kestrova::core::Utf8Of(self) << "\n";
    for (const auto& a : args) log << "arg=" << a << "\n";
    log << "cwd=" << kestrova::core::Utf8Of(fs::current_path(ec)) << "\n";
    // The whole start block is collected first and written through one stream.
    std::ofstream(home / "kestrova-fake-viewer.log", std::ios::app | std::ios::binary) << log.str();
    for (const auto& arg : args) {
      if (arg.starts_with("altimagepath*")) {
        // Skips the 13 characters of "altimagepath*" to get the path. A list that can't be read
        // leaves an empty copy.
        const std::string bytes = readAll(kestrova::core::PathFromUtf8(arg.substr(13)));
        std::ofstream(home / "kestrova-fake-viewer.image-list", std::ios::binary | std::ios::trunc) << bytes;
      }
    }
  }
  for (long i = 0; i < sc.num("children", 0); ++i) startChild(self);

  // Zero point for the exit, the delay and the splash; the children are started before it.
  const auto start = Clock::now();
  const long exitAfter = sc.num("exit_after_ms", -1);
  // A missing or negative exit_after_ms means no timed exit; 0 ends the program in the first round
  // of the loop.
  const std::optional<Clock::time_point> exitAt =
      exitAfter < 0 ? std::nullopt : std::optional(start + std::chrono::milliseconds(exitAfter));
  const int exitCode = static_cast<int>(sc.num("exit_code", 0));
  const bool noWindow = sc.num("no_window", 0) != 0;
  // Without a window or an exit time, the process just stays until it is killed. If there is an
  // exit time, the loop below waits for it.
  if (noWindow && !exitAt) {
    ::Sleep(INFINITE);
  }

  using kestrova::core::WideFromUtf8;
  const std::wstring title = WideFromUtf8(sc.text("title", "Planmeca Romexis Viewer 6.4.7"));
  const std::wstring cls = WideFromUtf8(sc.text("class", "SunAwtFrame"));
  const bool hung = sc.num("hung", 0) != 0;
  refuseClose = sc.num("refuse_close", 0) != 0;
  const bool frame = sc.num("frame", 1) != 0;
  const bool enabled = sc.num("disabled", 0) == 0;
  const bool ownedOnly = sc.num("owned_only", 0) != 0;
  const auto delay = start + std::chrono::milliseconds(sc.num("delay_ms", 0));
  const long splashMs = sc.num("splash_ms", -1);
  // Has to come before the first makeWindow, which creates its windows by this class name.
  if (!registerClass(cls)) return 1;

  HWND splash = nullptr;
  bool mainShown = false;
  std::optional<Clock::time_point> splashEnd;
  if (!noWindow && splashMs >= 0) {
    // The splash has the main window's class and title. Its size tells the two apart, and so does
    // its style unless frame=0.
    splash = makeWindow(cls, title, true, true, true, nullptr);
    ::ShowWindow(splash, SW_SHOWNOACTIVATE);
    splashEnd = start + std::chrono::milliseconds(splashMs);
  }

  for (;;) {
    const auto now = Clock::now();
    // The only way out with exit_code, apart from the hung case below; a close ends with 0.
    if (exitAt && now >= *exitAt) return exitCode;
    if (splash != nullptr && splashEnd && now >= *splashEnd) {
      ::DestroyWindow(splash);
      splash = nullptr;
    }
    // Needs both times to have passed: delay_ms=500 with splash_ms=2000 shows the main window at
    // about 2000 ms. splashEnd is kept after the splash is destroyed so that this comparison still
    // holds.
    if (!noWindow && !mainShown && now >= delay && (!splashEnd || now >= *splashEnd)) {
      HWND main = nullptr;
      if (ownedOnly) {
        // The hidden leader exists only to own the main window. The scenario's frame and disabled
        // values don't apply in this case.
        HWND leader = makeWindow(cls, title, true, false, true, nullptr);  // never shown
        main = makeWindow(cls, title, true, false, true, leader);
      } else {
        main = makeWindow(cls, title, frame, false, enabled, nullptr);
      }
      ::ShowWindow(main, SW_SHOWNORMAL);
      mainShown = true;
      logLine("window=" + handleText(main));
      // A hung viewer takes no message from now on: the system then reads its windows as hung.
      if (hung) {
        if (exitAt) ::Sleep(static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(*exitAt - Clock::now()).count()));
        else ::Sleep(INFINITE);
        return exitCode;
      }
    }
    // Takes every waiting message before the wait below, which wakes for new input only and not
    // for messages already looked at. That wait ends after 20 ms at the latest, so the timed steps
    // above run without input too.
    MSG m;
    while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      // Posted by windowProc for an accepted close.
      if (m.message == WM_QUIT) return 0;
      ::TranslateMessage(&m);
      ::DispatchMessageW(&m);
    }
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
}
