#include "support/run_program.h"

#include <gtest/gtest.h>

#include "core/context.h"
#include "platform/windows_list.h"
#include "support/eventually.h"

namespace kestrova::test {

namespace {

// The title of the visible window the process shows, closed; empty when none came.
std::string closeShownWindow(const platform::Process& child, std::chrono::seconds limit) {
  platform::WindowInfo shown;
  const bool came = Eventually(
      [&] {
        auto windows = platform::ProcessWindows(child.Pid());
        if (!windows) return false;
        for (const auto& w : *windows)
          if (w.visible) shown = w;
        return shown.handle != 0 || !child.Running();
      },
      limit);
  if (!came || shown.handle == 0) {
    ADD_FAILURE() << "the program showed no window";
    return {};
  }
  EXPECT_TRUE(platform::RequestClose(shown.handle));
  return shown.title;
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
  if (closeWindow) a.windowTitle = closeShownWindow(*child, limit);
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
