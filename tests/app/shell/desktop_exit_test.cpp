// Closing the desktop program as a whole process: the window's close request, the exit prompt
// answered as the page's dialog would, exit code 0, and background tasks that let the process
// go (a download in flight included).
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <regex>

#include "core/json.h"
#include "platform/child_lines.h"
#include "platform/process.h"
#include "platform/windows_list.h"
#include "app/shell/desktop_process.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using test::DesktopProcess;

class DesktopExit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
  }

  // Sends the window manager's close request, as the window's close button does.
  static void closeWindow(platform::WindowHandle window) {
    auto s = platform::RequestClose(window);
    ASSERT_TRUE(s) << s.error().Detail();
  }

  static bool validPrompt(const Json& p) {
    return p.is_object() && std::regex_match(p.value("id", ""), std::regex("[0-9a-f]{32}"));
  }

  test::TempDir home;
  test::FakeService service;
};

TEST_F(DesktopExit, CloseWithNothingRunningAsksOnceAndExitEnds) {
  DesktopProcess desktop(home, service);
  ASSERT_TRUE(desktop.Started());
  const auto window = desktop.MainWindow();
  ASSERT_NE(window, 0u) << "no main window; exit code " << desktop.ExitCode(0ms);

  closeWindow(window);
  auto prompt = desktop.Event("app-exit-request");
  ASSERT_TRUE(prompt) << "no exit prompt";
  ASSERT_TRUE(validPrompt(*prompt)) << prompt->dump();
  EXPECT_EQ((*prompt)["active"], false);
  EXPECT_EQ(desktop.ExitCode(0ms), -1) << "the window closed without asking";
  EXPECT_EQ(desktop.Call("PendingAppExit", Json::array())["data"], *prompt);

  const Json answer = desktop.Call("RespondAppExit", {(*prompt)["id"], "exit"});
  EXPECT_EQ(answer, Json({{"ok", true}})) << answer.dump();
  EXPECT_EQ(desktop.ExitCode(10s), 0);
}

TEST_F(DesktopExit, CloseDuringADownloadAsksOncePausesItAndEnds) {
  core::Account doctor{.kind = "doctor", .id = 17, .name = "Соколова Анна Викторовна"};
  service.AddAccount({.account = doctor, .login = "doctor", .password = "doctor-pass"});
  core::Record record;
  record.id = 8001;
  record.name = "Петров Сергей Николаевич";
  record.files = {core::File{.id = 8101, .recordId = 8001, .name = "Снимок", .type = "bin", .size = 1 << 20}};
  service.AddRecord(record, {doctor.Key()});
  service.SetFilePackage(8101, {.content = std::string(1 << 20, 'k'), .adapter = "file-bin", .version = "1",
                                .path = "/downloads/exit-test.bin"});
  // The download hangs after its first part until the client leaves.
  service.SetDownloadFault("/downloads/exit-test.bin", {.stallAfter = 64 * 1024});

  DesktopProcess desktop(home, service);
  ASSERT_TRUE(desktop.Started());
  const auto window = desktop.MainWindow();
  ASSERT_NE(window, 0u) << "no main window; exit code " << desktop.ExitCode(0ms);
  const Json login = desktop.Call("Login", {"doctor", "doctor", "doctor-pass"});
  ASSERT_EQ(login.value("ok", false), true) << login.dump();
  const Json queued = desktop.Call("DownloadCT", {8101, core::ToJson(record), ""});
  ASSERT_EQ(queued.value("ok", false), true) << queued.dump();
  const std::string job = queued.value("data", "");
  ASSERT_TRUE(desktop.Event("state", [&](const Json& s) {
    for (const auto& j : s.value("jobs", Json::array()))
      if (j.value("id", "") == job && j.value("status", "") == "downloading") return true;
    return false;
  })) << "the download never started";

  // Two close requests before the answer: one prompt, sent again unchanged.
  closeWindow(window);
  auto prompt = desktop.Event("app-exit-request");
  ASSERT_TRUE(prompt) << "no exit prompt";
  ASSERT_TRUE(validPrompt(*prompt)) << prompt->dump();
  EXPECT_EQ((*prompt)["active"], true);
  closeWindow(window);
  auto again = desktop.Event("app-exit-request");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *prompt);
  EXPECT_EQ(desktop.ExitCode(0ms), -1) << "the window closed without asking";

  const Json answer = desktop.Call("RespondAppExit", {(*prompt)["id"], "exit"});
  EXPECT_EQ(answer, Json({{"ok", true}})) << answer.dump();
  // The stop signal ends the worker with its download cut short, the monitor and the visit loop.
  EXPECT_EQ(desktop.ExitCode(10s), 0);
  EXPECT_TRUE(desktop.Seen("app-exit-request").empty()) << "a second prompt";

  const Json library = Json::parse(std::ifstream(home / "cfg" / "library.json"));
  ASSERT_EQ(library["jobs"].size(), 1u) << library["jobs"].dump();
  EXPECT_EQ(library["jobs"][0]["id"], job);
  EXPECT_EQ(library["jobs"][0]["status"], "paused");
}

TEST_F(DesktopExit, EditorFlagAndCloseRequestsTogetherLeaveEveryCallAnswered) {
  DesktopProcess desktop(home, service);
  ASSERT_TRUE(desktop.Started());
  const auto window = desktop.MainWindow();
  ASSERT_NE(window, 0u) << "no main window; exit code " << desktop.ExitCode(0ms);

  // Opening the editor captures the window's placement on the window's thread while the close
  // decision, on that thread, reads the editor's flags: neither may wait for the other.
  const auto end = std::chrono::steady_clock::now() + 3s;
  for (bool open = true; std::chrono::steady_clock::now() < end; open = !open) {
    closeWindow(window);
    const Json answer = desktop.Call("SetImageEditorOpen", {open});
    ASSERT_EQ(answer, Json({{"ok", true}})) << answer.dump();
  }
  const Json last = desktop.Call("SetImageEditorOpen", {false});
  ASSERT_EQ(last, Json({{"ok", true}})) << last.dump();
  EXPECT_EQ(desktop.ExitCode(0ms), -1) << "the window closed without asking";
}

}  // namespace
}  // namespace kestrova
