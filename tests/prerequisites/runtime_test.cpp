/*
 * Checks how a runtime version is recognised, looked up and installed. The lookup tests fill a
 * fixture registry and ask installedVersion for the result; the installer test starts a real child
 * process, the fake installer, which is told beforehand what version to register and what code to
 * exit with. Registry and installer meet in the last step of the success path, where the lookup
 * finds what the child wrote.
 */
#include "prerequisites/runtime.h"

#include <gtest/gtest.h>

#include "prerequisites_fixture.h"
#include "support/temp_dir.h"

namespace kestrova::prerequisites {
namespace {

using platform::Hive;

TEST(RuntimeVersion, FourNumbersTheFirstNotZero) {
  for (const char* good : {"120.0.2210.91", "1.0.0.0", "10.2.3.4"}) EXPECT_TRUE(validRuntimeVersion(good)) << good;
  // Each entry breaks one rule: a zero first number, too few or too many parts, a leading zero, a
  // letter, an empty part, a space at either end, or a sign.
  for (const char* bad : {"0.0.0.0", "", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.x", "1..3.4", " 1.2.3.4", "1.2.3.4 ",
                          "1.2.3.", "-1.2.3.4"})
    EXPECT_FALSE(validRuntimeVersion(bad)) << bad;
}

TEST(RuntimeVersion, TheUserHiveThenTheMachineInThe32BitView) {
  struct Case {
    const char* name;
    std::optional<std::string> user, machine;
    bool userUnreadable = false, machineUnreadable = false;
    std::string want;
    bool fails = false;
  };
  const Case cases[] = {
      {"machine only", std::nullopt, "120.0.1.2", false, false, "120.0.1.2"},
      {"0.0.0.0 for the user does not hide the machine's", "0.0.0.0", "120.0.1.2", false, false, "120.0.1.2"},
      {"the user's first", "121.0.0.1", "120.0.1.2", false, false, "121.0.0.1"},
      {"absent", std::nullopt, std::nullopt, false, false, ""},
      {"only invalid versions", "0.0.0.0", "garbage", false, false, ""},
      {"an unreadable hive beside a version", std::nullopt, "120.0.1.2", true, false, "120.0.1.2"},
      {"an unreadable hive and no version", std::nullopt, std::nullopt, false, true, "", true},
  };
  for (const auto& c : cases) {
    // A new registry for each case, so no version or unreadable mark carries over from the one
    // before.
    fixture::RuntimeRegistry reg;
    reg.Set(Hive::CurrentUser, c.user);
    reg.Set(Hive::LocalMachine, c.machine);
    if (c.userUnreadable) reg.SetUnreadable(Hive::CurrentUser);
    if (c.machineUnreadable) reg.SetUnreadable(Hive::LocalMachine);
    auto got = installedVersion(reg.Registry(), reg.Key());
    if (c.fails) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), "не удалось проверить Microsoft Edge WebView2 Runtime в реестре Windows");
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(RuntimeInstaller, RunsSilentlyAndTakes0And3010AsSuccess) {
  fixture::RuntimeRegistry reg;
  const auto installer = kestrova::test::BinPath("kestrova-fake-installer");
#ifdef _WIN32
  const int successes[] = {0, 3010};
#else
  const int successes[] = {0};  // an exit status here has 8 bits: 3010 is Windows' own
#endif
  // On Windows both codes must pass. Elsewhere 3010 would arrive as its low 8 bits, 3010 - 11 *
  // 256 = 194, and could not be told from a real failure.
  for (const int code : successes) {
    reg.InstructInstaller("120.0.1.2", code);
    EXPECT_TRUE(installRuntime(installer)) << code;
  }
  // The installer got "/silent /install": it registered the runtime.
  EXPECT_EQ(installedVersion(reg.Registry(), reg.Key()).value(), "120.0.1.2");

  reg.InstructInstaller("", 5);
  auto failed = installRuntime(installer);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "установка WebView2 не завершена: программа установки завершилась с кодом 5");

  kestrova::test::TempDir dir;
  // The folder exists but the program does not, so starting it fails. Only the beginning of the
  // message is compared, as the rest depends on the system.
  auto missing = installRuntime(dir / "webview2-x64.exe");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("установка WebView2 не завершена: ")) << missing.error().Message();
}

}  // namespace
}  // namespace kestrova::prerequisites
