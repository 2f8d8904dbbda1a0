// The viewer's processes and windows against the fake viewer, on a real X server with a window
// manager (scripts/with-desktop).
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>

#include "core/archive.h"
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/romexis.h"
#include "support/eventually.h"
#include "support/fake_viewer.h"
#include "support/temp_dir.h"

namespace kestrova::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs fake viewers from a temporary folder and asks the platform functions about their real
// processes and windows. A test describes the behaviour in a scenario, install() writes it beside
// the program, start() runs it and waitViewer() waits as the application would.
class ViewerWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a desktop (scripts/with-desktop)";
  }
  // Also reached when a test leaves through an ASSERT, so no viewer outlives its test. Some may
  // have ended or been killed by then.
  void TearDown() override {
    for (auto& p : started_) p.Kill();
  }

  // Under keeps several installations apart within one test; below it comes a version folder and
  // then the home.
  fs::path install(const test::FakeViewerScenario& sc, const fs::path& under = "Romexis") {
    const fs::path home = test::InstallFakeViewer(dir / under / "6.4.7" / test::kFakeViewerFolder);
    test::WriteScenario(home, sc);
    return home;
  }
  Process& start(const fs::path& home) {
    // Image, jar and working folder all belong to the same home, which is the shape
    // RomexisProcesses looks for.
    auto p = Start(home / "jre_x64" / "bin" / "javaw.exe", home,
                   {"-Xmx512m", "-jar", (home / "RomexisViewer.jar").string(), "language:ru"});
    EXPECT_TRUE(p) << (p ? "" : p.error().Detail());
    started_.push_back(std::move(*p));
    return started_.back();
  }
  // Waits until the process shows a window of any kind, so that "not ready" means refused.
  void waitAnyWindow(const Process& p) {
    // At least two seconds in all, 200 tries with 10 ms between them. A failed listing counts as
    // "no window yet" and is tried again.
    for (int i = 0; i < 200; ++i) {
      auto w = ProcessWindows(p.Pid());
      if (w && std::any_of(w->begin(), w->end(), [](const WindowInfo& x) { return x.visible; })) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the fake viewer showed no window";
  }
  Status waitViewer(const Process& p, std::chrono::milliseconds limit, std::chrono::milliseconds stable = 100ms) {
    // The limit covers the whole wait, including the time the window must hold still. The process
    // is named by id and creation time together, because ids are reused.
    auto [ctx, cancel] = Context::Background().WithTimeout(limit);
    auto st = waitReady(ctx, 20ms, stable, WaitViewerWindow(p.Pid(), p.Created()));
    cancel();
    return st;
  }

  // Declared first and so destroyed last, after the Process objects whose programs run from it.
  test::TempDir dir;
  std::deque<Process> started_;  // references stay valid as it grows
};

TEST_F(ViewerWindows, MainFrameBecomesReadyAndMaximizes) {
  test::FakeViewerScenario sc;
  // For the first 150 ms there is only a splash, which the wait must pass over before it accepts
  // the main frame.
  sc.splashMs = 150;
  const fs::path home = install(sc);
  Process& p = start(home);
  ASSERT_TRUE(waitViewer(p, 20s));
  auto w = viewerWindow(p.Pid(), p.Created());
  ASSERT_TRUE(w);
  // A successful search can still have found nothing, so zero is checked separately.
  ASSERT_NE(*w, 0u);
  auto state = WindowState(*w);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->className, "SunAwtFrame");

  ASSERT_TRUE(MaximizeViewerWindow(Context::Background(), p.Pid(), p.Created()));
  // Read again through the handle found before maximizing: the state above is a snapshot, and it
  // has to be this very window that changed.
  state = WindowState(*w);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->maximized);

  const auto runs = test::ReadFakeViewerLog(home);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].pid, static_cast<int>(p.Pid()));
  EXPECT_EQ(runs[0].cwd, home.string());
  // The log counts the program as argument 0, so -Xmx512m is 1, -jar is 2 and the jar is 3.
  EXPECT_EQ(runs[0].args.at(3), (home / "RomexisViewer.jar").string());
}

TEST_F(ViewerWindows, WrongWindowsNeverCount) {
  struct Case {
    const char* what;
    void (*set)(test::FakeViewerScenario&);
  };
  // Each case breaks one rule for the main frame and leaves the others kept. The splash of 60
  // seconds far outlasts the wait.
  const Case cases[] = {
      {"title without the name", [](test::FakeViewerScenario& s) { s.title = "Java Application"; }},
      {"the X11 toolkit's class", [](test::FakeViewerScenario& s) { s.windowClass = "sun-awt-X11-XFramePeer"; }},
      {"owned window only", [](test::FakeViewerScenario& s) { s.ownedOnly = true; }},
      {"no sizing frame", [](test::FakeViewerScenario& s) { s.frame = false; }},
      {"hung", [](test::FakeViewerScenario& s) { s.hung = true; }},
      {"disabled", [](test::FakeViewerScenario& s) { s.disabled = true; }},
      {"splash that stays", [](test::FakeViewerScenario& s) { s.splashMs = 60000; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::FakeViewerScenario sc;
    c.set(sc);
    // The case's name serves as the folder, so each viewer has a home and a scenario of its own.
    const fs::path home = install(sc, c.what);
    Process& p = start(home);
    // Without this a viewer that was merely slow to start would also run into the time limit, and
    // the case would prove nothing.
    waitAnyWindow(p);
    // With a stable time of zero a single accepted probe would end the wait in success, so
    // reaching the deadline shows that the window was refused each time.
    auto got = waitViewer(p, 400ms, 0ms);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrorKind::Deadline)) << got.error().Detail();
    p.Kill();
  }
}

TEST_F(ViewerWindows, EarlyExitEndsTheWait) {
  test::FakeViewerScenario sc;
  sc.noWindow = true;
  sc.exitAfterMs = 100;
  Process& p = start(install(sc));
  // The viewer leaves after about 100 ms while the limit is 20 seconds; the message below shows
  // that the exit ended the wait and not the deadline.
  auto got = waitViewer(p, 20s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "Romexis завершился до открытия окна. Повторите запуск");
}

TEST_F(ViewerWindows, CloseRequests) {
  {
    Process& p = start(install({}, "polite"));
    ASSERT_TRUE(waitViewer(p, 20s, 0ms));
    // Success means that the request was delivered. Whether the viewer then closes is its own
    // affair, as the next block shows.
    ASSERT_TRUE(RequestViewerClose(p.Pid(), p.Created()));
    auto [ctx, cancel] = Context::Background().WithTimeout(5s);
    EXPECT_TRUE(p.Wait(ctx));
    cancel();
  }
  {
    test::FakeViewerScenario sc;
    sc.refuseClose = true;
    const fs::path home = install(sc, "stubborn");
    Process& p = start(home);
    ASSERT_TRUE(waitViewer(p, 20s, 0ms));
    ASSERT_TRUE(RequestViewerClose(p.Pid(), p.Created()));
    // The request arrives some time after the call returns, so the log is polled. Only once it is
    // recorded does the check below mean that the viewer got the request and stayed.
    EXPECT_TRUE(test::Eventually([&] { return test::ReadFakeViewerLog(home).at(0).closeRequested; }));
    EXPECT_TRUE(Alive(p.Pid(), p.Created()));
  }
  {
    test::FakeViewerScenario sc;
    sc.noWindow = true;
    Process& p = start(install(sc, "windowless"));
    auto got = RequestViewerClose(p.Pid(), p.Created());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              "Окно Romexis ещё не появилось или недоступно. "
              "Можно отменить ожидание либо завершить процесс принудительно");
    // The right id with a wrong creation time is another process, and it is refused before its
    // windows matter: the message differs from the one for a missing window.
    got = RequestViewerClose(p.Pid(), p.Created() + 1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "Процесс Romexis уже изменился или завершён");
    // The caller's own process is refused outright. The creation time is wrong too, but the
    // message is not the one for a changed process, so this check comes first.
    got = RequestViewerClose(CurrentProcessId(), 1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "Недопустимый процесс");
  }
}

TEST_F(ViewerWindows, ListsAndEndsViewerTrees) {
  test::FakeViewerScenario sc;
  sc.noWindow = true;
  sc.children = 2;
  Process& a = start(install(sc, "Romexis"));
  Process& b = start(install(sc, "Romexis2"));
  Process& outside = start(install(sc, "Elsewhere"));
  // Romexis is a prefix of Romexis2, yet each is a folder of its own. "Elsewhere" is given as a
  // relative path, so it must not match the viewer installed under that name.
  const std::vector<std::string> folders = {(dir / "Romexis").string(), (dir / "Romexis2").string(), "Elsewhere"};
  // The children are started at once; give them a moment to exist and to become the program they
  // run, since between fork and exec a child is still a copy of the viewer (long on a loaded
  // machine).
  std::vector<ProcessEntry> children;
  // True while a child still shows up as a viewer, which would spoil the exact comparison below. A
  // failed listing also counts as true, so the loop looks again.
  const auto aChildIsStillTheViewer = [&] {
    auto listed = RomexisProcesses(folders);
    if (!listed) return true;
    for (const auto& v : *listed)
      for (const auto& c : children)
        if (v.PID == c.pid) return true;
    return false;
  };
  // Two viewers with two children each make four. The wait allows 2000 rounds of 10 ms, at least
  // 20 seconds, and rebuilds the list each round so that no child is counted twice.
  for (int i = 0; i < 2000 && (children.size() < 4 || aChildIsStillTheViewer()); ++i) {
    std::this_thread::sleep_for(10ms);
    children.clear();
    const auto all = ListProcesses();
    ASSERT_TRUE(all);
    for (const auto& e : *all)
      // An older process may name a parent that had one of these ids before (ids are reused).
      if ((e.parent == a.Pid() && e.created >= a.Created()) || (e.parent == b.Pid() && e.created >= b.Created()))
        children.push_back(e);
  }
  ASSERT_EQ(children.size(), 4u);

  auto found = RomexisProcesses(folders);
  ASSERT_TRUE(found) << found.error().Detail();
  std::vector<ViewerProcess> want = {{a.Pid(), a.Created()}, {b.Pid(), b.Created()}};
  // Both lists are sorted by id, so the comparison does not depend on the order in which processes
  // are listed.
  std::sort(found->begin(), found->end(), [](auto& x, auto& y) { return x.PID < y.PID; });
  std::sort(want.begin(), want.end(), [](auto& x, auto& y) { return x.PID < y.PID; });
  EXPECT_EQ(*found, want);  // not the one outside, not the children (sleep)

  ViewerProcess gone{outside.Pid(), outside.Created() + 1};  // another identity: skipped as done
  std::vector<ViewerProcess> all = *found;
  all.push_back(gone);
  // The last entry carries the id of a viewer that is still running. Ending processes by id alone
  // would kill it, which the check on outside below would show.
  ASSERT_TRUE(TerminateViewerTrees(Context::Background(), all));
  EXPECT_FALSE(Alive(a.Pid(), a.Created()));
  EXPECT_FALSE(Alive(b.Pid(), b.Created()));
  // The children must go with their viewers; they are not in the list passed in, so they have to
  // be found through their parents.
  for (const auto& c : children) EXPECT_FALSE(Alive(c.pid, c.created)) << c.pid;
  EXPECT_TRUE(Alive(outside.Pid(), outside.Created()));

  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  // With a cancelled context the call fails and ends nothing, although this time the identity is
  // right.
  auto got = TerminateViewerTrees(ctx, {{outside.Pid(), outside.Created()}});
  ASSERT_FALSE(got);
  EXPECT_TRUE(Alive(outside.Pid(), outside.Created()));
}

}  // namespace
}  // namespace kestrova::platform

namespace kestrova::platform {
namespace {

TEST(FakeViewerPackage, UnpacksLikeARealVersion) {
  test::TempDir dir;
  {
    // The inner block closes the stream, so the whole archive is on disk before Extract opens it.
    std::ofstream out(dir / "viewer.zip", std::ios::binary);
    out << test::FakeViewerPackageZip();
  }
  // The declared sizes add up to the files of a home laid out directly.
  const auto laid = test::InstallFakeViewer(dir / "laid");
  // The sum of the two files in a directly laid out home, handed to Extract as the expanded size
  // of the package.
  const std::uint64_t expanded = std::filesystem::file_size(laid / "RomexisViewer.jar") +
                                 std::filesystem::file_size(laid / "jre_x64" / "bin" / "javaw.exe");
  auto written = core::Extract(Context::Background(), dir / "viewer.zip", dir / "unpacked", expanded, true);
  ASSERT_TRUE(written) << written.error().Detail();
  auto home = core::ViewerHome(dir / "unpacked");
  ASSERT_TRUE(home) << home.error().Detail();
  EXPECT_EQ(home->filename(), test::kFakeViewerFolder);
  std::ifstream a(*home / "jre_x64" / "bin" / "javaw.exe", std::ios::binary), b(test::BinPath("kestrova-fake-viewer"), std::ios::binary);
  std::stringstream x, y;
  x << a.rdbuf();
  y << b.rdbuf();
  // Compared inside EXPECT_TRUE so that a mismatch does not print two whole programs.
  EXPECT_TRUE(x.str() == y.str());
  // Reading through a stream follows links, so equal bytes alone would not show whether the
  // program was unpacked as a file of its own.
  EXPECT_FALSE(std::filesystem::is_symlink(*home / "jre_x64" / "bin" / "javaw.exe"));
}

}  // namespace
}  // namespace kestrova::platform
