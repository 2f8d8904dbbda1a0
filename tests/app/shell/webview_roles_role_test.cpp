// The program's window roles on a Windows without the WebView2 Runtime, as Wine is: the real
// loader lies beside the program and finds no runtime. Each role says so as a user sees it and
// ends with its own code. They borrow the user's configuration folder, only where Kestrova keeps
// no library (the Wine prefix of the tests).
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/paths.h"
#include "support/borrowed_config.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

class NoWebViewRuntimeRoles : public testing::Test {
 protected:
  void SetUp() override {
#if !defined(_WIN32)
    GTEST_SKIP() << "Linux windows need no WebView2 Runtime";
#else
    borrowed.Borrow();
    config = borrowed.Path();
#endif
  }

  static test::ProgramAnswer run(std::vector<std::string> args, bool box) {
    platform::StartOptions o;
    o.program = test::BinPath("kestrova");
    o.args = std::move(args);
    return test::RunProgram(std::move(o), box);
  }

  test::BorrowedConfigDir borrowed;
  fs::path config;
};

// One process each, since every role's answer is how its process ends.
TEST_F(NoWebViewRuntimeRoles, EachSaysSoAndEndsWithItsCode) {
  const test::ProgramAnswer probe = run({"--online-probe", "doctor-17"}, false);
  EXPECT_EQ(probe.code, 1);
  EXPECT_NE(probe.errors.find("WebView2 unavailable"), std::string::npos) << probe.errors;

  // A request as the desktop application writes it, so that only the window is missing.
  const fs::path request = config / "online-0123456789abcdef0123456789abcdef.json";
  fs::create_directories(config);
  test::WriteText(request, Json{{"url", "https://service.kestrova.ru/start?ticket=t1"},
                                {"profile", core::Utf8Of(config / "Online" / "doctor-17")},
                                {"save", nullptr}}
                               .dump());
  const test::ProgramAnswer online = run({"--online-window", core::Utf8Of(request)}, true);
  EXPECT_EQ(online.code, 0) << online.errors;
  EXPECT_EQ(online.windowTitle, "Kestrova");
  EXPECT_NE(online.windowText.find("Не удалось открыть WebView2. Установите Microsoft Edge WebView2 Runtime"),
            std::string::npos)
      << online.windowText;

  const test::ProgramAnswer desktop = run({}, true);
  EXPECT_EQ(desktop.code, 0) << desktop.errors;
  EXPECT_EQ(desktop.windowTitle, "Kestrova");
  EXPECT_NE(desktop.windowText.find("Установите Microsoft Edge WebView2 Runtime"), std::string::npos)
      << desktop.windowText;
}

}  // namespace
}  // namespace kestrova
