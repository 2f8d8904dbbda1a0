/*
 * Checks the first size of the main window and how its maximised state passes from one start to
 * the next. The arithmetic is tested on plain numbers; the rest uses a real file in a temporary
 * folder and a fake window that records what it is told. Preferences are attached to the window
 * first, then prepareMainWindow sizes it once, and only after that does capture save the mode. A
 * second preferences object on the same folder plays the next start.
 */
#include "app/shell/window_state.h"

#include <string>

#include <gtest/gtest.h>

#include "core/files.h"
#include "support/temp_dir.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

TEST(MainWindowSize, FromTheWorkArea) {
  struct Case {
    const char* name;
    int width, height;
    MainWindowSize want;
  };
  // The window takes the work area less 24 px each way, at most 1100x760: 728 high gives 704. The
  // minimum is 640x480 but never more than the size itself, so 600x400 yields 576x376 for both. An
  // unknown area gets the full defaults, and a tiny one is held at 1 px.
  const Case cases[] = {
      {"1366x768 less a 40 px taskbar", 1366, 728, {1100, 704, 640, 480}},
      {"600x400", 600, 400, {576, 376, 576, 376}},
      {"large", 2560, 1400, {1100, 760, 640, 480}},
      {"unknown", 0, -5, {1100, 760, 640, 480}},
      {"tiny", 10, 24, {1, 1, 1, 1}},
      {"exactly fits", 1124, 784, {1100, 760, 640, 480}},
  };
  for (const auto& c : cases) EXPECT_EQ(mainWindowSize(c.width, c.height), c.want) << c.name;
}

struct FakeWindow {
  ScreenSize screen{1366, 768};
  bool maximized = false;
  std::vector<std::string> calls;
  MainWindowCommands commands(Result<ScreenSize> area) {
    MainWindowCommands c;
    c.workArea = [area] { return area; };
    // Used when the work area cannot be read: 768 less 64 is 704, and the usual 24 px margin
    // leaves the 680 expected below.
    c.fallback = [this] { return ScreenSize{screen.width, screen.height - 64}; };
    c.setMinSize = [this](int w, int h) { calls.push_back("min " + std::to_string(w) + "x" + std::to_string(h)); };
    c.setSize = [this](int w, int h) { calls.push_back("size " + std::to_string(w) + "x" + std::to_string(h)); };
    c.centre = [this] { calls.push_back("centre"); };
    c.maximise = [this] {
      calls.push_back("maximise");
      maximized = true;
    };
    return c;
  }
  // The readers point into this object, so it has to live as long as the preferences use them.
  void attach(windowPreferences& p) {
    p.readScreen = [this]() -> Result<ScreenSize> { return screen; };
    p.readMode = [this]() -> Result<bool> { return maximized; };
  }
};

class WindowPrefsTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir.Path() / kWindowModeFile; }
  std::string content() const { return core::ReadFile(file()).value_or("<none>"); }
  test::TempDir dir;
};

TEST_F(WindowPrefsTest, MaximizedOnASmallScreenIsRestoredNextStart) {
  {
    windowPreferences p(dir.Path());
    FakeWindow w;
    w.attach(p);
    // Before the initial sizing nothing is saved.
    w.maximized = true;
    ASSERT_TRUE(p.capture());
    EXPECT_FALSE(fs::exists(file()));
    prepareMainWindow(p, w.commands(ScreenSize{1366, 728}));
    EXPECT_EQ(w.calls, (std::vector<std::string>{"min 640x480", "size 1100x704", "centre"}));
    prepareMainWindow(p, w.commands(ScreenSize{1366, 728}));  // once only
    EXPECT_EQ(w.calls.size(), 3u);
    ASSERT_TRUE(p.capture());
    EXPECT_EQ(content(), R"({"maximized":true})");
  }
  windowPreferences next(dir.Path());
  FakeWindow w;
  w.attach(next);
  prepareMainWindow(next, w.commands(Fail(Error("Не удалось определить масштаб окна"))));
  // The fallback: the screen less 64 for the taskbar.
  EXPECT_EQ(w.calls, (std::vector<std::string>{"min 640x480", "size 1100x680", "centre", "maximise"}));
}

TEST_F(WindowPrefsTest, LargeScreensKeepNothing) {
  ASSERT_TRUE(core::AtomicWrite(file(), R"({"maximized":true})"));
  windowPreferences p(dir.Path());
  FakeWindow w;
  w.screen = {1920, 1080};
  w.attach(p);
  EXPECT_FALSE(p.restoresMaximized());
  prepareMainWindow(p, w.commands(ScreenSize{1920, 1040}));
  EXPECT_EQ(w.calls.back(), "centre");
  // The window is no longer maximised, yet the file keeps its old value: on a large screen it is
  // neither followed nor overwritten.
  w.maximized = false;
  ASSERT_TRUE(p.capture());
  EXPECT_EQ(content(), R"({"maximized":true})");
}

TEST_F(WindowPrefsTest, UntrustedFilesAreIgnored) {
  // The first text would ask for a maximised window but for its length, as trailing spaces are
  // valid JSON. The screen is the small one that does restore, so the refusal comes from the file.
  const std::string cases[] = {
      R"({"maximized":true})" + std::string(2000, ' '),  // over 1024 bytes
      "{maximized:true}",
      R"({"maximized":"yes"})",
      "[true]",
  };
  for (const auto& bytes : cases) {
    ASSERT_TRUE(core::AtomicWrite(file(), bytes));
    windowPreferences p(dir.Path());
    FakeWindow w;
    w.attach(p);
    EXPECT_FALSE(p.restoresMaximized()) << bytes;
  }
}

TEST_F(WindowPrefsTest, UnchangedModeIsNotRewrittenAndFailuresReturn) {
  // The space after the colon is not how the program writes it, so any rewrite would show in the
  // comparison below.
  ASSERT_TRUE(core::AtomicWrite(file(), R"({"maximized": false})"));
  windowPreferences p(dir.Path());
  FakeWindow w;
  w.attach(p);
  prepareMainWindow(p, w.commands(ScreenSize{1366, 728}));
  ASSERT_TRUE(p.capture());
  EXPECT_EQ(content(), R"({"maximized": false})");  // same value: not written
  p.readScreen = []() -> Result<ScreenSize> { return Fail(Error("Не удалось определить параметры экрана")); };
  auto s = p.capture();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "Не удалось определить параметры экрана");
}

}  // namespace
}  // namespace kestrova
