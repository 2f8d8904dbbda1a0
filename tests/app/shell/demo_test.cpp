// The demo executable opens the application's window against its own sample service.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/process.h"
#include "platform/windows_list.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

bool mainWindowShown(std::uint32_t pid) {
  auto windows = platform::ProcessWindows(pid);
  if (!windows) return false;
  for (const auto& w : *windows)
    if (w.owner == 0 && w.visible) return true;
  return false;
}

TEST(Demo, ShowsTheMainWindow) {
  test::TempDir dir;
  auto demo = platform::Start(test::BinPath("kestrova-demo"), {}, {"--dir", dir.Path().string()});
  ASSERT_TRUE(demo) << demo.error().Detail();
  bool shown = false;
  test::Eventually([&] { return (shown = mainWindowShown(demo->Pid())) || !demo->Running(); }, 20s, 50ms);
  EXPECT_TRUE(shown) << "no window; exit code " << demo->ExitCode().value_or(-1);
  EXPECT_TRUE(std::filesystem::exists(dir / "config" / "library.json"));
  // Ended outright: the exit protocol is the window's own concern and tested there.
  demo->Kill();
  demo->Wait();
}

}  // namespace
}  // namespace kestrova
