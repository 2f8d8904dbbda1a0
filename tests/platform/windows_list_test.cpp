#include "platform/windows_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>

#include "platform/child_lines.h"
#include "platform/process.h"
#include "support/desktop_turn.h"
#include "support/temp_dir.h"

namespace kestrova::platform {
namespace {

using test::Eventually;
using test::ReadLine;

// The test window program of this system: a plain X11 window on Linux, a Win32 one on Windows.
#if defined(_WIN32)
constexpr const char* kTestWindowProgram = "kestrova-win-test-window";
#else
constexpr const char* kTestWindowProgram = "kestrova-x11-test-window";
#endif

// One window program of ours per test, under the desktop of scripts/with-desktop (Wine's
// windows, too, need its X display), which the tests of this suite take in turn.
// Whether `focus` (a request that answers true when made) brings `window` to the front. Under
// Wine the window manager gets the activation as an application's request, which its focus
// stealing prevention refuses now and then by the request's time, so there the request is made
// again while the test waits, as a user clicks again. On Linux the request is a pager's, which
// window managers obey: it is made once.
template <typename Focus>
bool focusTakes(const Focus& focus, WindowHandle window) {
#if defined(_WIN32)
  const auto active = [&] { return ActiveWindow().value_or(0) == window; };
  return Eventually([&] { return focus() && Eventually(active, std::chrono::seconds(1)); });
#else
  return focus() && Eventually([&] { return ActiveWindow().value_or(0) == window; });
#endif
}

class WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
    turn_.emplace();
  }
  void TearDown() override {
    for (auto& p : started_) {
      p.Kill();
      p.Wait();
    }
  }

  struct Started {
    Process* process;
    WindowHandle window = 0;
    WindowHandle transient = 0;
    WindowHandle sibling = 0;
  };

  Started start(std::vector<std::string> args) {
    StartOptions o;
    o.program = test::BinPath(kTestWindowProgram);
    o.args = std::move(args);
    o.output = StreamMode::Pipe;
    auto p = Start(o);
    EXPECT_TRUE(p) << p.error().Detail();
    if (!p) return {nullptr};
    started_.push_back(std::move(*p));
    buffers_.emplace_back();
    Started s{&started_.back()};
    while (auto line = ReadLine(s.process->Output(), buffers_.back())) {
      if (line->starts_with("transient ")) s.transient = std::stoull(line->substr(10));
      if (line->starts_with("sibling ")) s.sibling = std::stoull(line->substr(8));
      if (line->starts_with("ready ")) {
        s.window = std::stoull(line->substr(6));
        break;
      }
    }
    EXPECT_NE(s.window, 0u) << "the test window did not come up";
    return s;
  }

  std::optional<std::string> nextLine(std::size_t i) { return ReadLine(started_[i].Output(), buffers_[i]); }

  // The window as the window manager shows it, once managed.
  std::optional<WindowInfo> managed(std::uint32_t pid, WindowHandle w) {
    std::optional<WindowInfo> found;
    Eventually([&] {
      auto all = ProcessWindows(pid);
      if (!all) return false;
      for (const auto& i : *all) {
        if (i.handle == w && i.visible) found = i;
      }
      return found.has_value();
    });
    return found;
  }

  std::optional<test::DesktopTurn> turn_;  // released last, after the windows are gone
  std::deque<Process> started_;
  std::deque<std::string> buffers_;
};

TEST_F(WindowsTest, ListsTheProcessWindowsWithClassTitleAndOwner) {
  auto s = start({"--class", "SunAwtFrame", "--instance", "viewer", "--title", "Romexis Просмотр", "--transient"});
  ASSERT_TRUE(s.process);
  auto main = managed(s.process->Pid(), s.window);
  ASSERT_TRUE(main);
  EXPECT_EQ(main->pid, s.process->Pid());
  EXPECT_EQ(main->className, "SunAwtFrame");
#if !defined(_WIN32)
  // WM_CLASS has an instance part; a Win32 window has only its class.
  EXPECT_EQ(main->instanceName, "viewer");
#endif
  EXPECT_EQ(main->title, "Romexis Просмотр");
  EXPECT_EQ(main->owner, 0u);
  EXPECT_TRUE(main->closable);
  EXPECT_FALSE(main->minimized);
  auto dialog = managed(s.process->Pid(), s.transient);
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->owner, s.window);

  std::vector<WindowHandle> visited;
  ForWindows(s.process->Pid(), true, [&](const WindowInfo& w) { visited.push_back(w.handle); });
  EXPECT_EQ(visited, std::vector<WindowHandle>{s.window}) << "owned windows are not visited";

  auto mine = ProcessWindows(CurrentProcessId());
  ASSERT_TRUE(mine);
  for (const auto& w : *mine) EXPECT_NE(w.handle, s.window);
}

TEST_F(WindowsTest, HiddenWindowsAreFoundButNotVisible) {
  auto s = start({"--hidden", "--title", "hidden"});
  ASSERT_TRUE(s.process);
  std::vector<WindowInfo> all, visible;
  // Windows gives each thread with windows a hidden input-method window of its own making.
  auto ours = [](const WindowInfo& w) { return w.className != "IME"; };
  ForWindows(s.process->Pid(), false, [&](const WindowInfo& w) {
    if (ours(w)) all.push_back(w);
  });
  ForWindows(s.process->Pid(), true, [&](const WindowInfo& w) { visible.push_back(w); });
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].handle, s.window);
  EXPECT_FALSE(all[0].visible);
  EXPECT_TRUE(visible.empty());
}

TEST_F(WindowsTest, CloseOfAWindowThatObeys) {
  auto s = start({});
  ASSERT_TRUE(s.process);
  ASSERT_TRUE(managed(s.process->Pid(), s.window));
  auto st = Close(s.process->Pid(), s.process->Created());
  ASSERT_TRUE(st) << st.error().Detail();
  EXPECT_FALSE(Alive(s.process->Id()));
  EXPECT_EQ(s.process->Wait(), 0);
}

TEST_F(WindowsTest, CloseOfAWindowThatStaysFailsAndLeavesTheProcess) {
  auto s = start({"--ignore-close"});
  ASSERT_TRUE(s.process);
  ASSERT_TRUE(managed(s.process->Pid(), s.window));
  auto st = Close(s.process->Pid(), s.process->Created(), {.timeout = std::chrono::milliseconds(300),
                                                            .poll = std::chrono::milliseconds(20)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "Окно не закрыто. Сохраните изменения или завершите диалог в Romexis и повторите действие");
  EXPECT_EQ(nextLine(0), "close-ignored");
  EXPECT_TRUE(Alive(s.process->Id()));
}

TEST_F(WindowsTest, CloseOfAnotherProcessUnderTheSamePidDoesNothing) {
  auto s = start({});
  ASSERT_TRUE(s.process);
  ASSERT_TRUE(managed(s.process->Pid(), s.window));
  EXPECT_TRUE(Close(s.process->Pid(), s.process->Created() + 1));
  EXPECT_TRUE(Alive(s.process->Id()));
}

TEST_F(WindowsTest, FocusAndMaximize) {
  auto a = start({"--title", "a"});
  auto b = start({"--title", "b"});
  ASSERT_TRUE(a.process && b.process);
  ASSERT_TRUE(managed(a.process->Pid(), a.window));
  ASSERT_TRUE(managed(b.process->Pid(), b.window));
  for (auto w : {a.window, b.window, a.window}) {
    EXPECT_TRUE(focusTakes([&] { return static_cast<bool>(FocusWindow(w)); }, w)) << w;
  }
  ASSERT_TRUE(MaximizeWindow(a.window));
  EXPECT_TRUE(Eventually([&] { return WindowState(a.window).value().maximized; }));
  ASSERT_TRUE(MaximizeWindow(a.window, false));
  EXPECT_TRUE(Eventually([&] { return !WindowState(a.window).value().maximized; }));
  EXPECT_FALSE(WindowState(0x7FFFFFF));
}

// The main window is told by its class alone: a window of another class with the same title,
// listed first in the same process or alone in another, is never brought forward.
TEST_F(WindowsTest, FocusMainWindowTakesOnlyTheMainWindowClass) {
  auto ours = start({"--class", std::string(kMainWindowClass), "--title", "Kestrova", "--sibling-class", "Other"});
  auto foreign = start({"--class", "Other", "--title", "Kestrova"});
  ASSERT_TRUE(ours.process && foreign.process);
  ASSERT_TRUE(managed(ours.process->Pid(), ours.sibling));
  ASSERT_TRUE(managed(ours.process->Pid(), ours.window));
  ASSERT_TRUE(managed(foreign.process->Pid(), foreign.window));
  ASSERT_TRUE(focusTakes([&] { return static_cast<bool>(FocusWindow(foreign.window)); }, foreign.window));

  EXPECT_FALSE(FocusMainWindow(foreign.process->Pid(), foreign.process->Created()));
  EXPECT_FALSE(FocusMainWindow(ours.process->Pid(), ours.process->Created() + 1)) << "another process's identity";
  EXPECT_FALSE(FocusMainWindow(0, 0));
  EXPECT_EQ(ActiveWindow().value_or(0), foreign.window);

  EXPECT_TRUE(focusTakes([&] { return FocusMainWindow(ours.process->Pid(), ours.process->Created()); }, ours.window));
  EXPECT_NE(ActiveWindow().value_or(0), ours.sibling);
}

TEST_F(WindowsTest, MarksAndMessages) {
  auto s = start({});
  ASSERT_TRUE(s.process);
  EXPECT_EQ(WindowMark(s.window, kOnlineWindowReadyMark).value(), std::nullopt);
  ASSERT_TRUE(SetWindowMark(s.window, kOnlineWindowReadyMark, 1));
  EXPECT_EQ(WindowMark(s.window, kOnlineWindowReadyMark).value(), 1u);
  ASSERT_TRUE(PostWindowMessage(s.window, kOnlineFocusMessage, 7, -9));
  EXPECT_EQ(nextLine(0), "message Kestrova.OnlineFocus.Activate 7 -9");
  EXPECT_EQ(MessageNumber(kOnlineFocusMessage).value(), MessageNumber(kOnlineFocusMessage).value());
  EXPECT_FALSE(SetWindowMark(0x7FFFFFF, kOnlineWindowReadyMark, 1));
}

}  // namespace
}  // namespace kestrova::platform
