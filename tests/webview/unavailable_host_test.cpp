// The program of a build without a web-view host (the Windows build): the roles that need a
// window answer at once, on standard error, that they are not available, and end with code 2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace kestrova {
namespace {

struct Answer {
  int code = -1;
  std::string errors;
};

Answer runProgram(const std::vector<std::string>& args) {
  platform::StartOptions o;
  o.program = test::BinPath("kestrova");
  o.args = args;
  o.errors = platform::StreamMode::Pipe;
  auto child = platform::Start(o);
  if (!child) {
    ADD_FAILURE() << child.error().Message();
    return {};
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
  const struct {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{}, "Окно Kestrova недоступно в этой сборке"},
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
