// The program of a build without a web-view host (the Windows build): the roles that need a
// window answer at once that they are not available, and end with code 2: the desktop role, which
// a user starts by hand, in a message box, the others on standard error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace kestrova {
namespace {

test::ProgramAnswer runProgram(std::vector<std::string> args, bool box = false) {
  platform::StartOptions o;
  o.program = test::BinPath("kestrova");
  o.args = std::move(args);
  return test::RunProgram(std::move(o), box);
}

TEST(UnavailableHost, TheWindowRolesSayTheyAreNotInThisBuild) {
#if !defined(_WIN32)
  GTEST_SKIP() << "the Linux build has its windows";
#endif
  const test::ProgramAnswer desktop = runProgram({}, true);
  EXPECT_EQ(desktop.code, 2);
  EXPECT_EQ(desktop.windowTitle, "Kestrova") << desktop.errors;
  const struct {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"--online-window", "C:\\Запросы\\окно.json"}, "Окно онлайн-сервиса недоступно в этой сборке Kestrova"},
      {{"--online-probe", "doctor-17"}, "Проверка соединения недоступна в этой сборке Kestrova"},
  };
  for (const auto& c : cases) {
    const test::ProgramAnswer a = runProgram(c.args);
    EXPECT_EQ(a.code, 2) << c.text;
    EXPECT_NE(a.errors.find(c.text), std::string::npos) << a.errors;
  }
}

}  // namespace
}  // namespace kestrova
