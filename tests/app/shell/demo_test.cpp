// The demo executable opens the application's window against its own sample service.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/files.h"
#include "platform/process.h"
#include "platform/windows_list.h"
#include "support/demo_samples.h"
#include "support/eventually.h"
#include "support/fake_service.h"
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

// The demo restarts into the build it installed: that build must not be offered yet another one,
// or the update reads as failed; a build that was put off is offered again.
TEST(Demo, OffersTheNextBuildUntilItRunsIt) {
  test::TempDir dir;
  const auto program = dir / "kestrova";
  ASSERT_TRUE(core::AtomicWrite(program, "program 9.8.7-beta.41 build"));
  const auto record = dir / "service" / "offered-update.json";
  for (const char* start : {"first", "after Позже"}) {
    test::FakeService service;
    EXPECT_EQ(test::OfferNextBuildOnce(service, program, "9.8.7-beta.41", record), "9.8.7-beta.42") << start;
  }
  test::FakeService restarted;
  EXPECT_EQ(test::OfferNextBuildOnce(restarted, program, "9.8.7-beta.42", record), std::nullopt);
  // A newer build of the demo itself is offered its own next version.
  test::FakeService rebuilt;
  EXPECT_EQ(test::OfferNextBuildOnce(rebuilt, program, "9.8.7-beta.43", record), "9.8.7-beta.44");
}

}  // namespace
}  // namespace kestrova
