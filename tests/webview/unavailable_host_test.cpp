// The program of a build without a web-view host (the Windows build): the roles that need a
// window answer at once that they are not available, and end with code 2: the desktop role, which
// a user starts by hand, in a message box, the others on standard error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/windows_list.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace kestrova {
namespace {

struct Answer {
  int code = -1;
  std::string errors;
};

// Runs the program to its end; a window it shows (the message box) is read and closed as a
// user would.
Answer runProgram(const std::vector<std::string>& args, std::string* windowTitle = nullptr) {
  platform::StartOptions o;
  o.program = test::BinPath("kestrova");
  o.args = args;
  o.errors = platform::StreamMode::Pipe;
  auto child = platform::Start(o);
  if (!child) {
    ADD_FAILURE() << child.error().Message();
    return {};
  }
  if (windowTitle != nullptr) {
    platform::WindowInfo shown;
    EXPECT_TRUE(test::Eventually([&] {
      auto windows = platform::ProcessWindows(child->Pid());
      if (!windows) return false;
      for (const auto& w : *windows)
        if (w.visible) shown = w;
      return shown.handle != 0;
    })) << "no message box";
    *windowTitle = shown.title;
    if (shown.handle != 0) {
      EXPECT_TRUE(platform::RequestClose(shown.handle));
    }
  }
  Answer a;
  auto errors = platform::ReadAll(child->Errors());
  if (errors) a.errors = *errors;
  a.code = child->Wait();
  return a;
}

TEST(UnavailableHost, TheWindowRolesSayTheyAreNotInThisBuild) {
#if !defined(_WIN32)
  GTEST_SKIP() << "the Linux build has its windows";
#endif
  std::string title;
  const Answer desktop = runProgram({}, &title);
  EXPECT_EQ(desktop.code, 2);
  EXPECT_EQ(title, "Kestrova") << desktop.errors;
  const struct {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"--online-window", "C:\\Запросы\\окно.json"}, "Окно онлайн-сервиса недоступно в этой сборке Kestrova"},
      {{"--online-probe", "doctor-17"}, "Проверка соединения недоступна в этой сборке Kestrova"},
  };
  for (const auto& c : cases) {
    const Answer a = runProgram(c.args);
    EXPECT_EQ(a.code, 2) << c.text;
    EXPECT_NE(a.errors.find(c.text), std::string::npos) << a.errors;
  }
}

}  // namespace
}  // namespace kestrova
