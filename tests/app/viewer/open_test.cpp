// Opening a local CT against the fake viewer, on a real X server with a window manager
// (scripts/with-desktop).
#include "core/paths.h"
#include "app/viewer/open.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "support/eventually.h"
#include "app/viewer/launch.h"
#include "app/shell/process_watch.h"
#include "platform/dialogs.h"
#include "platform/process.h"
#include "support/fake_viewer.h"
#include "support/temp_dir.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Matches the account of kind "doctor" and id 7 that makeApp signs in, so the studies belong to
// that account.
constexpr const char* kOpenOwner = "doctor-7";
constexpr const char* kOpenViewerId = "aa11";

// Each test calls makeApp first, which builds an app over a temporary folder with one fake viewer
// and two studies on disk. Tests then open studies through the same call the app uses and compare
// the reply, the stored running viewer and the fake viewer's own log.
class OpenStudyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body, but TearDown still runs, which is why it checks app
    // for null.
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a desktop (scripts/with-desktop)";
  }
  void TearDown() override {
    // Confirm is shared by the whole process, and a test may have left in it a lambda that refers
    // to its own dead locals.
    platform::Confirm = savedConfirm;
    if (app) {
      auto lib = app->Store().Snapshot();
      // An opened viewer outlives the reply, even a failed or cancelled one, so it must be ended
      // here. The creation time goes with the pid because a pid alone can be reused.
      if (lib.running) (void)platform::EndProcessTree(lib.running->pid, lib.running->created);
      for (auto& [pid, created] : extra) (void)platform::EndProcessTree(pid, created);
      StopProcessWatchers(*app);
    }
  }

  void makeApp(const test::FakeViewerScenario& sc) {
    AppOptions o;
    o.configDir = dir / "config";
    ASSERT_TRUE(test::StartApp(app, o));
    app->startup(Context::Background(), [this](const std::string& name, const Json& payload) {
      if (name != "state" || !payload.contains("opening") || payload["opening"].is_null()) return;
      // Events can arrive from another thread while a test reads the list.
      std::lock_guard lock(phasesMu);
      const std::string phase = payload["opening"].value("phase", "");
      // Repeated states of one phase collapse into one entry, but a phase that comes back after
      // another is added again; seenPhases deals with that.
      if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    });
    viewerPath = dir / "viewers" / "6.4.7";
    home = test::InstallFakeViewer(viewerPath / test::kFakeViewerFolder);
    test::WriteScenario(home, sc);
    ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
      core::Account acc;
      acc.kind = "doctor";
      acc.id = 7;
      l.account = acc;
      core::InstalledViewer v;
      v.package.id = kOpenViewerId;
      v.package.sha256 = kOpenViewerId;
      v.package.version = "6.4.7";
      // The library stores the version's outer folder, while the viewer runs in home, the folder
      // returned by the installer.
      v.path = viewerPath.string();
      l.viewers.push_back(v);
      // study() also writes the files, so the record and the disk agree.
      l.studies.push_back(study("doctor-7-1-aa", "ct.dcm"));
      l.studies.push_back(study("doctor-7-2-bb", "ct.dcm"));
      return Ok();
    }));
    // A fixed 3 GiB makes the heap argument -Xmx1536m on any machine.
    options.memoryMB = [] { return platform::HeapBudgetMB(3ull << 30); };
    options.deadline = 30s;  // ends as soon as the window is ready; generous for loaded machines
    options.period = 20ms;
    options.stable = 150ms;
    options.close.timeout = 2s;
  }

  // Creates the study's folder and files and returns its record, without adding it to the library.
  // The file name is used as given, even with a line break in it, so a refusal of such a name is
  // not caused by a missing file.
  core::Study study(const std::string& key, const std::string& dcmName) {
    core::Study s;
    s.key = key;
    s.owner = kOpenOwner;
    s.path = core::Utf8Of(dir / "studies" / key);
    fs::create_directories(core::PathFromUtf8(s.path));
    s.dcm = s.path + "/" + dcmName;
    s.txt = s.path + "/patient.txt";
    std::ofstream(s.dcm) << "DICM";
    std::ofstream(s.txt) << "[PATIENT]\r\nFAMILYNAME=Иванов\r\n";
    s.record.name = "Иванов";
    return s;
  }

  // Blocks until the opening has ended. The options are read at the call, so a test may change
  // them after makeApp.
  Reply open(const std::string& key) { return reply(OpenStudy(*app, key, kOpenViewerId, options)); }

  // Each phase once, in the order first seen. A state built by the monitor just before a phase
  // change may be pushed just after it, so an earlier phase can show up again for a moment.
  std::vector<std::string> seenPhases() {
    std::lock_guard lock(phasesMu);
    std::vector<std::string> firsts;
    for (const auto& p : phases)
      if (std::ranges::find(firsts, p) == firsts.end()) firsts.push_back(p);
    return firsts;
  }

  // Reads the app's own state rather than the pushed events, so it doesn't lag behind them. Empty
  // means that nothing is being opened.
  std::string currentPhase() {
    std::lock_guard lock(app->mu);
    return app->opening->state ? app->opening->state->value("phase", "") : "";
  }

  // Declared first and so destroyed last, after everything that uses files in it.
  test::TempDir dir;
  fs::path viewerPath, home;
  ViewerOpenOptions options;
  // Taken when the fixture is built, before a test body can replace the function.
  platform::ConfirmFunc savedConfirm = platform::Confirm;
  std::mutex phasesMu;
  std::vector<std::string> phases;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> extra;
  // Last: its background tasks write into the members above until it is gone.
  std::unique_ptr<App> app;
};

TEST_F(OpenStudyTest, StartsTheViewerAndAnswersOnceItsFrameIsStableAndMaximized) {
  test::FakeViewerScenario sc;
  sc.splashMs = 100;
  makeApp(sc);
  const Reply r = open("doctor-7-1-aa");
  ASSERT_TRUE(r.ok) << r.error;
  // The whole reply is compared, so a success carries no error or reason key.
  EXPECT_EQ(ToJson(r), Json({{"ok", true}}));

  const auto lib = app->Store().Snapshot();
  ASSERT_TRUE(lib.running);
  EXPECT_EQ(lib.running->study, "doctor-7-1-aa");
  EXPECT_EQ(lib.running->viewer, kOpenViewerId);
  // At the reply the main frame is already maximized.
  auto w = platform::viewerWindow(lib.running->pid, lib.running->created);
  ASSERT_TRUE(w);
  // The lookup can succeed and still give 0 for no window, so both are checked.
  ASSERT_NE(*w, 0u);
  EXPECT_TRUE(platform::WindowState(*w)->maximized);

  const auto runs = test::ReadFakeViewerLog(home);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].pid, static_cast<int>(lib.running->pid));
  EXPECT_EQ(runs[0].cwd, home.string());
  const std::string studyDir = (dir / "studies" / "doctor-7-1-aa").string();
  // The log includes the program itself as the first argument.
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{
                              (home / "jre_x64/bin/javaw.exe").string(), "-Xmx1536m",
                              "-Djogamp.gluegen.UseTempJarCache=false", "-Dsun.java2d.d3d=true",
                              "-Djava.library.path=" + (home / "lib64").string() + ";.", "-jar",
                              (home / "RomexisViewer.jar").string(), "language:ru",
                              "altimagepath*" + studyDir + "/ks-image-list.txt"}));
  EXPECT_EQ(test::FakeViewerImageList(home), "\xEF\xBB\xBF[Image]\r\nIMAGE_NAME=" + studyDir +
                                                 "/ct.dcm\r\nIMAGE_TEXT=" + studyDir +
                                                 "/patient.txt\r\nIMAGE_OPEN_TYPE=3D\r\n[ImageEnd]\r\n");
  EXPECT_EQ(seenPhases(), (std::vector<std::string>{"checking", "starting", "waiting"}));
  // The phase is already cleared when the reply arrives.
  EXPECT_EQ(currentPhase(), "");

  // The same study again starts nothing: checking, then straight to waiting.
  {
    // Held just for the clearing: the event handler takes the same mutex, so keeping it during the
    // next open would block the events.
    std::lock_guard lock(phasesMu);
    phases.clear();
  }
  ASSERT_TRUE(open("doctor-7-1-aa").ok);
  EXPECT_EQ(test::ReadFakeViewerLog(home).size(), 1u);
  EXPECT_EQ(seenPhases(), (std::vector<std::string>{"checking", "waiting"}));
}

TEST_F(OpenStudyTest, SecondOpeningDuringTheWaitIsRefusedAtOnceAndTheWaitCanBeCancelled) {
  test::FakeViewerScenario sc;
  sc.noWindow = true;  // the wait goes on until cancelled
  makeApp(sc);
  Reply first;
  std::thread t([&] { first = open("doctor-7-1-aa"); });
  // The second opening must come while the first is in its wait, so the test polls for that phase
  // before going on.
  EXPECT_TRUE(test::Eventually([&] { return currentPhase() == "waiting"; }));
  ASSERT_EQ(currentPhase(), "waiting");

  // Runs on this thread with the same 30 s deadline. It asks for a different study, and the
  // refusal carries a reason code besides the text.
  const Reply second = reply(OpenStudy(*app, "doctor-7-2-bb", kOpenViewerId, options));
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.error, "Дождитесь завершения текущего открытия");
  EXPECT_EQ(second.reason, "local_open_busy");

  EXPECT_TRUE(reply(CancelLocalOpen(*app)).ok);
  // The thread writes first, so it may be read only after the join.
  t.join();
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(first.error, "Ожидание открытия отменено. Управление Romexis доступно в меню КТ");
  // The cancelled wait leaves the viewer running and tracked.
  const auto lib = app->Store().Snapshot();
  ASSERT_TRUE(lib.running);
  EXPECT_TRUE(platform::Alive(lib.running->pid, lib.running->created));
}

TEST_F(OpenStudyTest, WrongWindowRunsIntoTheDeadlineAndStaysTracked) {
  test::FakeViewerScenario sc;
  sc.title = "Java";  // the class is right, the title is not
  makeApp(sc);
  // Short, since this window can never qualify. The message still says 2 minutes, because its text
  // does not follow this option.
  options.deadline = 700ms;
  const Reply r = open("doctor-7-1-aa");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error,
            "Romexis не подтвердил готовность окна за 2 минуты. В меню КТ можно закрыть окно или завершить зависший "
            "процесс принудительно");
  const auto lib = app->Store().Snapshot();
  ASSERT_TRUE(lib.running);
  EXPECT_TRUE(platform::Alive(lib.running->pid, lib.running->created));
}

TEST_F(OpenStudyTest, EarlyExitGivesItsTextAndTheWatcherClearsRunning) {
  test::FakeViewerScenario sc;
  sc.noWindow = true;
  sc.exitAfterMs = 100;
  sc.exitCode = 1;
  makeApp(sc);
  // The process ends after about 100 ms, far below the 30 s deadline, so this reply comes from
  // noticing the exit and not from running out of time.
  const Reply r = open("doctor-7-1-aa");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Romexis завершился до открытия окна. Повторите запуск");
  // The record is cleared in the background and may outlast the reply for a moment, hence the
  // polling.
  EXPECT_TRUE(test::Eventually([&] { return !app->Store().Snapshot().running.has_value(); }));
}

TEST_F(OpenStudyTest, ReplacingAnOpenViewerAsksFirst) {
  makeApp({});
  ASSERT_TRUE(open("doctor-7-1-aa").ok);
  // A copy, to compare with the record after the refusal and to find the old process after the
  // replacement.
  const auto old = *app->Store().Snapshot().running;
  std::vector<std::string> asked;
  platform::Confirm = [&](const std::string& title, const std::string& text, unsigned flags) -> Result<int> {
    asked.push_back(title + "|" + text + "|" + std::to_string(flags));
    return 7;  // No
  };
  Reply r = open("doctor-7-2-bb");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Открытие отменено");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0],
            "Другой снимок уже открыт|Закрыть текущее окно и открыть другой снимок?\nСохраните изменения в Romexis "
            "перед переключением.|292");
  EXPECT_TRUE(platform::Alive(old.pid, old.created));
  // The whole record is compared, so a refusal may not change even its study or viewer.
  EXPECT_EQ(*app->Store().Snapshot().running, old);
  EXPECT_EQ(test::ReadFakeViewerLog(home).size(), 1u);

  // With 6 as the answer the replacement goes ahead.
  platform::Confirm = [](const std::string&, const std::string&, unsigned) -> Result<int> { return 6; };
  r = open("doctor-7-2-bb");
  ASSERT_TRUE(r.ok) << r.error;
  // Checked without polling: the old process must be gone by the time the reply arrives.
  EXPECT_FALSE(platform::Alive(old.pid, old.created));
  const auto now = *app->Store().Snapshot().running;
  EXPECT_NE(now.pid, old.pid);
  EXPECT_EQ(now.study, "doctor-7-2-bb");
}

TEST_F(OpenStudyTest, RefusalsStartNothing) {
  makeApp({});
  ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
    // The line break would put a second IMAGE_NAME line into the image list.
    l.studies.push_back(study("doctor-7-3-cc", "c\nIMAGE_NAME=x.dcm"));
    core::Study outside = study("doctor-7-4-dd", "ct.dcm");
    // The file exists but lies outside the study's own folder, so its place is the reason for the
    // refusal.
    outside.dcm = core::Utf8Of(dir / "elsewhere.dcm");
    std::ofstream(outside.dcm) << "DICM";
    l.studies.push_back(outside);
    core::Study attachment = study("doctor-7-5-ee", "ct.dcm");
    // The study still has a valid ct.dcm; a non-empty attachment is enough for it not to count as
    // a CT.
    attachment.attachment = "report.pdf";
    l.studies.push_back(attachment);
    return Ok();
  }));
  struct Case {
    const char* key;
    const char* viewer;
    std::string error;
  };
  // The last case pairs a good study with an unknown viewer id, so the viewer alone is at fault.
  const Case cases[] = {
      {"doctor-7-3-cc", kOpenViewerId, std::string(kControlPathText)},
      {"doctor-7-4-dd", kOpenViewerId, "Недопустимый путь исследования"},
      {"doctor-7-5-ee", kOpenViewerId, "Этот файл не является КТ. Используйте «Открыть папку»"},
      {"doctor-7-1-aa", "other", "Выбранная версия не установлена. Загрузите её в разделе версий"},
  };
  for (const auto& c : cases) {
    const Reply r = reply(OpenStudy(*app, c.key, c.viewer, options));
    EXPECT_FALSE(r.ok) << c.key;
    EXPECT_EQ(r.error, c.error) << c.key;
  }
  // A link planted as the launcher is never started.
  fs::remove(home / "jre_x64" / "bin" / "javaw.exe");
  // The link leads to the real fake viewer, which would run and leave a log entry if it were
  // started.
  fs::create_symlink(test::BinPath("kestrova-fake-viewer"), home / "jre_x64" / "bin" / "javaw.exe");
  EXPECT_FALSE(open("doctor-7-1-aa").ok);
  // The log is shared by all the attempts above, so an empty one covers the table as well as the
  // link.
  EXPECT_TRUE(test::ReadFakeViewerLog(home).empty());
  EXPECT_FALSE(app->Store().Snapshot().running);
}

TEST_F(OpenStudyTest, BoundThroughTheTable) {
  makeApp({});
  webview::Bindings table;
  ASSERT_TRUE(RegisterViewerOpen(*app, table, options));
  // Cancelling with nothing being opened still answers ok.
  auto got = table.Call("CancelLocalOpen", Json::array());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Json({{"ok", true}}));
  got = table.Call("OpenStudy", Json::array({"doctor-7-1-aa", "nope"}));
  // The call itself succeeds; the refusal travels inside the returned JSON as its error.
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["error"], "Выбранная версия не установлена. Загрузите её в разделе версий");
}

}  // namespace
}  // namespace kestrova
