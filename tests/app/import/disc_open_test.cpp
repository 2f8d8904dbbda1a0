// Opening a scanned disc CT in the fake viewer straight from the disc (a folder served as drive
// D: to the worker and to this process), on a real X server (scripts/with-desktop); and the
// start-up clean-up of working folders left behind.
#include "app/import/disc_open.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/import/disc_fixture.h"
#include "app/shell/process_watch.h"
#include "app/viewer/open.h"
#include "platform/optical.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/fake_viewer.h"
#include "support/text_files.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the user reads, spelled out here so that a changed text fails these tests.
constexpr const char* kNoViewer = "Установите Romexis и выберите версию по умолчанию в разделе «Версии Romexis»";

using test::DiscCT;
using test::PutFile;

constexpr const char* kViewerId = "aa11";

std::string readAll(const fs::path& p) { return test::ReadText(p); }

class DiscOpenTest : public test::DiscAppFixture {
 protected:
  void SetUp() override {
    DiscAppFixture::SetUp();
    map = platform::DriveMap(mapFile());
    previous = platform::SetDriveSource(map.get());
    viewerPath = dir / "viewers" / "6.4.7";
    home = test::InstallFakeViewer(viewerPath / test::kFakeViewerFolder);
    ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
      core::InstalledViewer v;
      v.package.id = kViewerId;
      v.package.sha256 = kViewerId;
      v.package.version = "6.4.7";
      v.path = viewerPath.string();
      l.viewers.push_back(v);
      l.settings.defaultViewer = kViewerId;
      return Ok();
    }));
    options.deadline = 30s;  // ends as soon as the window is ready; generous for loaded machines
    options.period = 20ms;
    options.stable = 150ms;
    options.close.timeout = 2s;
  }
  void TearDown() override {
    if (app) {
      auto lib = app->Store().Snapshot();
      if (lib.running) (void)platform::EndProcessTree(lib.running->pid, lib.running->created);
      StopProcessWatchers(*app);
    }
    DiscAppFixture::TearDown();
    platform::SetDriveSource(previous);
  }

  // A finished scan of the disc; the selected study's id.
  std::string scanned() {
    EXPECT_TRUE(ScanDisc(*app, "D:\\")["ok"]);
    return ended()["selected"].get<std::string>();
  }
  fs::path viewers() const { return dir / "config" / kDiscViewersFolder; }
  std::size_t workingFolders() const {
    std::error_code ec;
    if (!fs::exists(viewers(), ec)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(viewers()), fs::directory_iterator()));
  }

  std::unique_ptr<platform::DriveSource> map;
  platform::DriveSource* previous = nullptr;
  fs::path viewerPath, home;
  ViewerOpenOptions options;
};

TEST_F(DiscOpenTest, StartsFromTheWorkingFolderAndRemovesItWhenTheViewerEnds) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a desktop (scripts/with-desktop)";
  test::WriteScenario(home, {});
  PutFile(disc() / "Patient" / "CT.dcm", DiscCT("SIDOROV^PETR"));
  const std::string id = scanned();

  // What the disc operation says while the viewer's window is awaited.
  std::mutex seenMu;
  std::vector<std::string> whileWaiting;
  watchState([&](const Json& s) {
    if (!s.contains("opening") || !s["opening"].is_object() || s["opening"].value("phase", "") != "waiting") return;
    std::lock_guard lock(seenMu);
    whileWaiting.push_back(s["disc"].value("status", ""));
  });
  const Json r = OpenDisc(*app, id, "", options);
  watchState(nullptr);
  ASSERT_TRUE(r["ok"]) << r.dump();
  {
    std::lock_guard lock(seenMu);
    ASSERT_FALSE(whileWaiting.empty());
    for (const auto& status : whileWaiting) EXPECT_EQ(status, "opening");
  }
  const Json after = DiscStatus(*app)["data"];
  EXPECT_EQ(after["status"], "ready");
  EXPECT_EQ(after["error"], "");

  const auto lib = app->Store().Snapshot();
  ASSERT_TRUE(lib.running);
  EXPECT_EQ(lib.running->study, "disc-doctor-7-" + id);
  const auto runs = test::ReadFakeViewerLog(home);
  ASSERT_EQ(runs.size(), 1u);
  const fs::path folder = runs[0].cwd;
  EXPECT_EQ(folder.parent_path(), viewers());
  EXPECT_TRUE(folder.filename().string().starts_with("view-"));
  EXPECT_EQ(runs[0].args.back(), "altresourcepath=" + home.string());
  EXPECT_EQ(readAll(folder / "config.ini"), kDiscViewerConfig);
  EXPECT_EQ(readAll(folder / kDiscWriteTestName), kDiscWriteTestText);
  EXPECT_EQ(fs::status(folder / kDiscWriteTestName).permissions(), fs::perms::owner_read);
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  // No TXT on the disc: the patient file is made from the scan, in the working folder.
  EXPECT_EQ(readAll(folder / "patient.txt"), core::DiscPatientFile("SIDOROV PETR", "1980-01-15"));
  EXPECT_EQ(test::FakeViewerImageList(home),
            "\xEF\xBB\xBF[Image]\r\nIMAGE_NAME=" + (disc() / "Patient" / "CT.dcm").string() +
                "\r\nIMAGE_TEXT=" + (folder / "patient.txt").string() + "\r\nIMAGE_OPEN_TYPE=3D\r\n[ImageEnd]\r\n");
  EXPECT_EQ(readAll(folder / "ks-image-list.txt"), test::FakeViewerImageList(home));

  ASSERT_TRUE(closeViewer(*app, false, options.close));
  EXPECT_TRUE(test::Eventually([&] { return !fs::exists(folder); })) << folder;
  EXPECT_EQ(workingFolders(), 0u);
}

TEST_F(DiscOpenTest, ADiscWithItsTXTIsOpenedWithIt) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a desktop (scripts/with-desktop)";
  test::WriteScenario(home, {});
  PutFile(disc() / "CT.dcm", DiscCT());
  PutFile(disc() / "CT.txt", "[PATIENT]\r\nFAMILYNAME=Петров\r\n");
  const Json r = OpenDisc(*app, scanned(), kViewerId, options);
  ASSERT_TRUE(r["ok"]) << r.dump();
  const auto runs = test::ReadFakeViewerLog(home);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(fs::exists(fs::path(runs[0].cwd) / "patient.txt"));
  EXPECT_NE(test::FakeViewerImageList(home).find("IMAGE_TEXT=" + (disc() / "CT.txt").string() + "\r\n"),
            std::string::npos);
}

// Refusals before anything is written, and a viewer that ends before its window: each leaves
// no working folder and the disc operation says why.
TEST_F(DiscOpenTest, FailuresLeaveNoWorkingFolder) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a desktop (scripts/with-desktop)";
  PutFile(disc() / "CT.dcm", DiscCT());

  // No version given and none chosen as the default: the disc state stays as it was.
  std::string id = scanned();
  ASSERT_TRUE(app->Store().Update([](core::Library& l) {
    l.settings.defaultViewer.clear();
    return Ok();
  }));
  const Json before = DiscStatus(*app)["data"];
  EXPECT_EQ(OpenDisc(*app, id, "", options)["error"], kNoViewer);
  EXPECT_EQ(OpenDisc(*app, id, "bb22", options)["error"], kNoViewer);
  EXPECT_EQ(DiscStatus(*app)["data"], before);

  // Another disc in the drive since the scan.
  SetDrives({{"D:\\", cdrom(0x9999, "OTHER")}});
  Json r = OpenDisc(*app, id, kViewerId, options);
  EXPECT_EQ(r["error"], "Диск заменён. Повторите проверку");
  Json s = DiscStatus(*app)["data"];
  EXPECT_EQ(s["status"], "error");
  EXPECT_EQ(s["error"], "Диск заменён. Повторите проверку");
  EXPECT_EQ(workingFolders(), 0u);

  // The viewer ends before showing a window: the exit watcher removes the folder.
  test::FakeViewerScenario sc;
  sc.noWindow = true;
  sc.exitAfterMs = 100;
  test::WriteScenario(home, sc);
  id = scanned();
  r = OpenDisc(*app, id, kViewerId, options);
  EXPECT_EQ(r["error"], "Romexis завершился до открытия окна. Повторите запуск");
  EXPECT_EQ(DiscStatus(*app)["data"]["error"], r["error"]);
  EXPECT_EQ(test::ReadFakeViewerLog(home).size(), 1u);
  EXPECT_TRUE(test::Eventually([&] { return workingFolders() == 0; }));
}

TEST_F(DiscOpenTest, StartUpRemovesWorkingFoldersLeftBehind) {
  const fs::path left = viewers() / "view-left";
  PutFile(left / "config.ini", std::string(kDiscViewerConfig));
  PutFile(left / kDiscWriteTestName, std::string(kDiscWriteTestText));
  fs::permissions(left / kDiscWriteTestName, fs::perms::owner_read, fs::perm_options::replace);
  PutFile(viewers() / "notes" / "keep.txt", "not ours");
  app.reset();
  AppOptions o;
  o.configDir = dir / "config";
  auto again = NewApp(o);
  ASSERT_TRUE(again) << again.error().Detail();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(viewers() / "notes" / "keep.txt"));
}

}  // namespace
}  // namespace kestrova
