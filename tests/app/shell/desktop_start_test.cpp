// Two desktop starts on one configuration folder: the second hands over and exits.
#include "app/shell/desktop_start.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/json.h"
#include "platform/child_lines.h"
#include "platform/process.h"
#include "platform/windows_list.h"
#include "support/child_exit.h"
#include "support/eventually.h"
#include "support/fault_fs.h"
#include "support/temp_dir.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

// The program started as the desktop application with its configuration under `home`.
pid_t startDesktop(const std::filesystem::path& home) {
  // Both strings are built before the fork, so the child does nothing but hand finished buffers to
  // setenv and execl.
  const std::string program = test::BinPath("kestrova").string();
  const std::string data = (home / "data").string();
  const pid_t pid = ::fork();
  // The variables are set before execl because the new program inherits them. execl returns on
  // failure alone, and _exit(127) then ends the child without running the test's own cleanup in a
  // second process.
  if (pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Waits for the child to end; its exit code, or -1 when it did not end within `bound`.
int waitExit(pid_t pid, std::chrono::milliseconds bound) { return test::WaitExit(pid, bound); }

// Asks for an orderly end and waits up to five seconds for it, so a test that calls this last has
// the process gone before its temporary folder is removed.
void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  waitExit(pid, 5s);
}

TEST(DesktopStart, SecondInstanceOnOneFolderExitsAtOnce) {
  test::TempDir home;
  // The child's XDG_DATA_HOME is home/data, so its configuration lies in the Kestrova folder
  // beneath it.
  const auto cfg = home / "data" / "Kestrova";
  const pid_t first = startDesktop(home.Path());
  // Without this wait the two starts would race, and either could become the first instance.
  ASSERT_TRUE(test::Eventually([&] { return std::filesystem::exists(cfg / "main-instance.json"); }));
  const Json record = Json::parse(std::ifstream(cfg / "main-instance.json"));
  // execl keeps the process id, so the value fork returned is the one the program records about
  // itself.
  EXPECT_EQ(record["pid"], first);

  const pid_t second = startDesktop(home.Path());
  EXPECT_EQ(waitExit(second, 5s), 0);
  // With a bound of zero, -1 says that the child has not ended by now.
  EXPECT_EQ(waitExit(first, 0ms), -1) << "the first instance must still run";
  stop(first);
}

// The second start brings the first instance's main window forward, found by its class: a
// window of another program with the same title, focused meanwhile, is left behind.
TEST(DesktopStart, SecondStartFocusesTheFirstInstancesMainWindow) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
  test::TempDir home;
  const pid_t first = startDesktop(home.Path());
  platform::WindowHandle main = 0;
  // The result is not looked at here: `main` stays 0 on a timeout, and the assertion below reports
  // it.
  test::Eventually(
      [&] {
        platform::ForWindows(static_cast<std::uint32_t>(first), true, [&](const platform::WindowInfo& w) {
          if (platform::IsMainWindowClass(w)) main = w.handle;
        });
        return main != 0;
      },
      30s);
  ASSERT_NE(main, 0u) << "no window of the main-window class";
  // Checks that the title really is the one given to the foreign window below; otherwise the two
  // could be told apart by title and the test would prove less.
  auto title = platform::WindowState(main);
  ASSERT_TRUE(title);
  EXPECT_EQ(title->title, "Kestrova");

  platform::StartOptions o;
  o.program = test::BinPath("kestrova-x11-test-window");
  o.args = {"--class", "Other", "--title", "Kestrova"};
  o.output = platform::StreamMode::Pipe;
  auto foreign = platform::Start(o);
  ASSERT_TRUE(foreign) << foreign.error().Detail();
  std::string buffer;
  platform::WindowHandle other = 0;
  // Reads until the helper names its window: "ready " is six characters, so "ready 4194311" gives
  // 4194311. If the output ends first, `other` stays 0.
  while (auto line = test::ReadLine(foreign->Output(), buffer))
    if (line->starts_with("ready ")) {
      other = std::stoull(line->substr(6));
      break;
    }
  ASSERT_NE(other, 0u);
  // The foreign window must really hold the focus before the second start; otherwise the final
  // check could pass with the main window never having lost it.
  ASSERT_TRUE(test::Eventually([&] { return platform::FocusWindow(other) && platform::ActiveWindow().value_or(0) == other; }));

  const pid_t second = startDesktop(home.Path());
  EXPECT_EQ(waitExit(second, 5s), 0);
  EXPECT_TRUE(test::Eventually([&] { return platform::ActiveWindow().value_or(0) == main; }))
      << "active " << platform::ActiveWindow().value_or(0) << ", main " << main << ", foreign " << other;
  foreign->Kill();
  foreign->Wait();
  stop(first);
}

// Writes records that match no live process and expects a refusal for each, then records this
// process itself as the counterpart that must be accepted.
TEST(DesktopStart, StaleInstanceFileNeverCountsAsTheFirstInstance) {
  test::TempDir cfg;
  auto me = platform::CurrentProcess();
  ASSERT_TRUE(me);
  struct Case {
    const char* name;
    Json record;
  };
  // The first case has a live pid but a creation time one higher, so the pid alone must not count.
  // The last holds a bare brace, which does not parse.
  const Case cases[] = {
      {"reused pid", Json{{"pid", me->pid}, {"created", me->created + 1}, {"study", ""}, {"viewer", ""}}},
      {"ended process", Json{{"pid", 0x7ffffff0}, {"created", 1}, {"study", ""}, {"viewer", ""}}},
      {"not json", Json("{")},
  };
  for (const auto& c : cases) {
    // A string record is written raw, since dump() would add quotes and make valid JSON of it. The
    // temporary stream closes at the end of the statement, so the file is complete before it is
    // read.
    std::ofstream(cfg / "main-instance.json") << (c.record.is_string() ? c.record.get<std::string>() : c.record.dump());
    EXPECT_FALSE(secondStart(cfg.Path(), {.tries = 3, .interval = 1ms})) << c.name;
  }
  ASSERT_TRUE(writeMainInstance(cfg.Path()));
  EXPECT_TRUE(secondStart(cfg.Path(), {.tries = 1, .interval = 1ms}));
}

// The start's first write into the configuration folder: its refusal is the start-up error box's text.
TEST(DesktopStart, ReadOnlyConfigurationFolderIsNamedInWords) {
  test::TempDir cfg;
  test::FaultFileSystem faults;
  // Declared after `faults`, so it is destroyed first and stops using that object while it still
  // exists.
  core::ScopedFileSystem scoped(faults);
  // The error is injected at the call, so the folder itself needs no change of permissions.
  faults.FailOn({.op = test::FsOp::CreateUnique, .err = EROFS});
  auto written = writeMainInstance(cfg.Path());
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().Message().ends_with(": папка доступна только для чтения")) << written.error().Message();
}

TEST(DesktopStart, FrameworkInstanceIdFollowsTheFolder) {
  const std::string a = frameworkInstanceId("/home/a/.local/share/Kestrova");
  EXPECT_TRUE(a.starts_with("d3e7a0aa-392f-4470-a9a9-"));
  // The fixed part has 24 characters and the folder's part 12, together the 36 of a UUID in text
  // form.
  EXPECT_EQ(a.size(), std::string("d3e7a0aa-392f-4470-a9a9-").size() + 12);
  EXPECT_NE(a, frameworkInstanceId("/home/b/.local/share/Kestrova"));
}

}  // namespace
}  // namespace kestrova
