// The desktop start's page-loaded hook, where start-up measurements stop: it runs once the
// page has loaded, with the app built on the given configuration folder, and quitting from it
// ends the start cleanly.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/shell/app.h"
#include "app/shell/exit.h"
#include "app/shell/desktop_start.h"
#include "core/store.h"
#include "support/temp_dir.h"

namespace kestrova {
namespace {

TEST(DesktopStartHook, PageLoadedRunsOnceAndMayQuit) {
  test::TempDir dir;
  // An existing library keeps the data folder inside the test's folder.
  ASSERT_TRUE(core::OpenStore(dir / "config" / "library.json", (dir / "data").string()));
  AppOptions o;
  o.configDir = dir / "config";
  o.serviceOrigin = "https://127.0.0.1:1";  // nothing listens: the start runs offline
  o.signIn.rememberDataDir = [](const std::filesystem::path&, bool) {};
  int calls = 0;
  std::filesystem::path seen;
  o.pageLoaded = [&](App& app) {
    ++calls;
    seen = app.Dir();
    EXPECT_TRUE(QuitWindow(app));
  };
  EXPECT_EQ(runDesktop(std::nullopt, o), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, dir / "config");
  EXPECT_TRUE(std::filesystem::exists(dir / "config" / "main-instance.json"));
}

}  // namespace
}  // namespace kestrova
