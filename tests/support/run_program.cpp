#include "support/run_program.h"

#include <gtest/gtest.h>

#include "core/context.h"
#include "platform/windows_list.h"
#include "support/eventually.h"

#if defined(_WIN32)
#include <windows.h>

#include "core/windows/wide.h"
#endif

namespace kestrova::test {

namespace {

// The texts of the window's static controls, one a line: a message box's message.
std::string staticTexts(platform::WindowHandle window) {
  std::string texts;
#if defined(_WIN32)
  ::EnumChildWindows(
      reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window)),
      [](HWND child, LPARAM out) -> BOOL {
        wchar_t cls[64] = {};
        ::GetClassNameW(child, cls, 64);
        if (::lstrcmpiW(cls, L"Static") != 0) return TRUE;
        wchar_t text[2048] = {};
        const int n = ::GetWindowTextW(child, text, 2048);
        if (n > 0) *reinterpret_cast<std::string*>(out) += core::Utf8FromWide({text, static_cast<std::size_t>(n)}) + "\n";
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&texts));
#else
  (void)window;
#endif
  return texts;
}

// A message box (the dialog class on Windows): the window awaited, also when a window the
// program was making is still there behind it.
#if defined(_WIN32)
constexpr bool kBoxesKnown = true;
#else
constexpr bool kBoxesKnown = false;
#endif
bool isBox(const platform::WindowInfo& w) {
#if defined(_WIN32)
  return w.className == "#32770";
#else
  (void)w;
  return false;
#endif
}

struct ShownWindow {
  std::string title, text;
};

// The title and text of the visible window the process shows, closed; empty when none came.
ShownWindow closeShownWindow(const platform::Process& child, std::chrono::seconds limit) {
  platform::WindowInfo shown;
  const bool came = Eventually(
      [&] {
        auto windows = platform::ProcessWindows(child.Pid());
        if (!windows) return false;
        for (const auto& w : *windows)
          if (w.visible && (shown.handle == 0 || !isBox(shown))) shown = w;
        return (shown.handle != 0 && (isBox(shown) || !kBoxesKnown)) || !child.Running();
      },
      limit);
  if (!came || shown.handle == 0) {
    ADD_FAILURE() << "the program showed no window";
    return {};
  }
  ShownWindow answer{shown.title, staticTexts(shown.handle)};
  EXPECT_TRUE(platform::RequestClose(shown.handle));
  return answer;
}

}  // namespace

ProgramAnswer RunProgram(platform::StartOptions options, bool closeWindow, std::chrono::seconds limit) {
  options.errors = platform::StreamMode::Pipe;
  auto child = platform::Start(options);
  if (!child) {
    ADD_FAILURE() << child.error().Message();
    return {};
  }
  ProgramAnswer a;
  if (closeWindow) {
    ShownWindow shown = closeShownWindow(*child, limit);
    a.windowTitle = std::move(shown.title);
    a.windowText = std::move(shown.text);
  }
  auto [ctx, cancel] = Context::Background().WithTimeout(limit);
  auto code = child->Wait(ctx);
  if (!code) {
    ADD_FAILURE() << "the program did not end";
    child->Kill();
    (void)child->Wait();
    return a;
  }
  a.code = *code;
  if (auto errors = platform::ReadAll(child->Errors())) a.errors = *errors;
  return a;
}

}  // namespace kestrova::test
