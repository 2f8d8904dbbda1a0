// Version folder names and the renaming of hash-named version folders at start.
#include "core/paths.h"
#include "app/viewer/folders.h"

#include <gtest/gtest.h>

#include "app/library/layout.h"
#include "app/shell/app.h"
#include "support/fault_fs.h"
#include "app/viewer/viewer_versions_fixture.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using test::ViewerJob;

// An empty name means the version cannot be used for a folder. Letters, digits, dots, dashes and
// underscores pass, up to 64 characters; a space, a slash, or a dot at either end does not.
TEST(ViewerFolderName, Table) {
  struct Case {
    std::string version;
    std::string name;
  };
  const Case cases[] = {
      {"6.4.7", "Planmeca Romexis Viewer 6.4.7"},
      {"6.4.7-b_2", "Planmeca Romexis Viewer 6.4.7-b_2"},
      {std::string(64, '7'), "Planmeca Romexis Viewer " + std::string(64, '7')},
      {"", ""},
      {std::string(65, '7'), ""},
      {"6.4 beta", ""},
      {"6/4", ""},
      {"6.4.", ""},
      {".6.4", ""},
      {"..", ""},
  };
  for (const auto& c : cases) {
    core::Package p;
    p.version = c.version;
    EXPECT_EQ(viewerFolderName(p), c.name) << c.version;
  }
}

TEST(ChooseViewerFolder, InstalledCopyKeepsItsFolderElseTheVersionName) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  core::Library lib;
  // The last argument asks for a job whose folder is named after the package id, as the first
  // check below shows.
  core::Job hashed = ViewerJob(data, "6.4.7", true);
  lib.viewers.push_back({hashed.package, artifactPath(hashed).string(), {}});

  core::Job again = hashed;
  // With the job's own folder name cleared, the answer has to come from the installed copy in the
  // library.
  again.viewerFolder.clear();
  EXPECT_EQ(chooseViewerFolder(lib, again).value(), hashed.package.id);
  // Another data folder's copy is not reused.
  again.root = (dir / "other").string();
  EXPECT_EQ(chooseViewerFolder(lib, again).value(), "Planmeca Romexis Viewer 6.4.7");

  // The space in "6.4 beta" rules out a version name, and no copy is installed yet, so there is
  // nothing to fall back on and the choice fails.
  core::Job unnamed = ViewerJob(data, "6.4 beta", true);
  EXPECT_EQ(chooseViewerFolder(lib, unnamed).error().Message(), "Не удалось определить версию Romexis для имени папки");
  // An installed copy of such a version is still reinstalled in its folder.
  lib.viewers.push_back({unnamed.package, artifactPath(unnamed).string(), {}});
  EXPECT_EQ(chooseViewerFolder(lib, unnamed).value(), unnamed.package.id);
}

class Migration : public testing::Test {
 protected:
  // A hash-named installed copy of `version`, as older installations made it.
  core::InstalledViewer hashNamed(const std::string& version) {
    // Installs the copy on disk and enters it in the library, so a test starts from a consistent
    // pair and then disturbs one side.
    return test::InstallViewerCopy(*lib_.store, ViewerJob(lib_.data, version, true));
  }
  fs::path versionFolder(const std::string& version) const {
    return lib_.data / "Viewers" / ("Planmeca Romexis Viewer " + version);
  }
  fs::path backup() const { return lib_.store->Path().string() + ".before-viewer-folders"; }
  // An empty busy function is accepted and holds no version back, so most tests leave it out.
  Status migrate(const ViewerBusyFunc& busy = {}) { return migrateViewerFoldersWhen(*lib_.store, busy); }
  // Looks up by package id, because the id stays the same while the path changes. An unknown id
  // gives an empty path.
  std::string pathOf(const std::string& id) const {
    for (const auto& v : lib_.store->Snapshot().viewers)
      if (v.package.id == id) return v.path;
    return {};
  }

  test::LibraryFixture lib_;
};

TEST_F(Migration, HashNamedFolderIsRenamedWithItsJobsAndRemoval) {
  const auto v = hashNamed("6.4.7");
  core::Job history = ViewerJob(lib_.data, "6.4.7", true);
  lib_.AddJob(history);
  ASSERT_TRUE(lib_.store->Update([&](core::Library& lib) -> Status {
    // The removal is "done", so it does not hold the version back, but its path still names the
    // old folder and must be rewritten along with the viewer and the job.
    lib.viewerRemoval = core::ViewerRemoval{v.package, v.path, "done", 3, 3, ""};
    return Ok();
  }));
  // Taken before the migration and compared in encoded form, since the backup is indented and its
  // text would not match directly.
  const std::string before = core::EncodeLibrary(lib_.store->Snapshot());

  ASSERT_TRUE(migrate()) ;
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(v.path)));
  EXPECT_TRUE(fs::exists(versionFolder("6.4.7") / "Romexis" / "RomexisViewer.jar"));
  const auto snap = lib_.store->Snapshot();
  EXPECT_EQ(snap.viewers[0].path, versionFolder("6.4.7").string());
  EXPECT_EQ(snap.jobs[0].viewerFolder, "Planmeca Romexis Viewer 6.4.7");
  EXPECT_EQ(snap.viewerRemoval->path, versionFolder("6.4.7").string());
  // The backup holds the library from before the rename, indented.
  auto saved = core::DecodeLibrary(test::ReadText(backup()), {});
  ASSERT_TRUE(saved);
  EXPECT_EQ(core::EncodeLibrary(*saved), before);
  EXPECT_NE(test::ReadText(backup()).find("\n  \""), std::string::npos);
#if !defined(_WIN32)  // Windows has no mode bits: the data folder's own rights guard the backup
  EXPECT_EQ(fs::status(backup()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  // Nothing left to do at the next start.
  ASSERT_TRUE(migrate());
}

TEST_F(Migration, VersionsInUseAreLeftForALaterStart) {
  struct Case {
    std::string name;
    std::function<void(const core::InstalledViewer&)> arrange;
    bool busy = false;
  };
  const Case cases[] = {
      {"busy", [](const core::InstalledViewer&) {}, true},
      {"running", [&](const core::InstalledViewer& v) { test::MarkRunning(*lib_.store, v.package.id); }},
      {"removal in error",
       [&](const core::InstalledViewer& v) {
         ASSERT_TRUE(lib_.store->Update([&](core::Library& lib) -> Status {
           lib.viewerRemoval = core::ViewerRemoval{v.package, v.path, "error", 1, 3, "x"};
           return Ok();
         }));
       }},
      {"paused reinstall",
       [&](const core::InstalledViewer& v) {
         core::Job j = ViewerJob(lib_.data, v.package.version, true);
         j.reinstall = true;
         j.status = "paused";
         lib_.AddJob(j);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The library starts empty for each case, but the folders of earlier cases stay on disk. That
    // is why each case also gets a version of its own.
    ASSERT_TRUE(lib_.store->Update([](core::Library& lib) -> Status {
      lib.viewers.clear();
      lib.jobs.clear();
      lib.running.reset();
      lib.viewerRemoval.reset();
      return Ok();
    }));
    // The position in the table becomes the version, from "7.0" for the first case to "7.3" for
    // the last.
    const std::string version = "7." + std::to_string(&c - cases);
    const auto v = hashNamed(version);
    c.arrange(v);
    // A version left alone is no failure: the call succeeds, and the folder and its library path
    // stay as they were. The busy answer is true in the first case alone; the others are held back
    // by the library's contents.
    EXPECT_TRUE(migrate([&](const core::InstalledViewer&) { return c.busy; }));
    EXPECT_TRUE(fs::exists(core::PathFromUtf8(v.path)));
    EXPECT_FALSE(fs::exists(versionFolder(version)));
    EXPECT_EQ(pathOf(v.package.id), v.path);
  }
}

TEST_F(Migration, FailuresAreReportedPerVersionAndNothingIsOverwritten) {
  // A folder whose marker names another package.
  const auto foreign = hashNamed("6.1");
  core::Job other = ViewerJob(lib_.data, "9.9", true);
  fs::remove(core::PathFromUtf8(foreign.path) / ".ks-artifact.json");
  // The marker now comes from the job of version 9.9, so the folder no longer proves that it
  // belongs to package 6.1.
  ASSERT_TRUE(writeArtifact(foreign.path, test::MarkerFor(other)));
  // A version-named folder already beside the hash-named one.
  const auto twin = hashNamed("6.2");
  // The target folder exists and holds a file that did not come from the installer. Renaming onto
  // it or merging into it could lose that file.
  test::WriteText(versionFolder("6.2") / "mine.txt", "the user's");
  // And one that migrates.
  const auto fine = hashNamed("6.3");

  Status st = migrate();
  ASSERT_FALSE(st);
  // One line per failed version, in library order. Version 6.3 comes after both failures and is
  // still migrated, so an error does not stop the loop.
  EXPECT_EQ(st.error().Message(),
            "Romexis 6.1: Не подтверждена принадлежность папки версии Romexis\n"
            "Romexis 6.2: Эта копия уже находится на диске. Существующие данные не перезаписаны");
  EXPECT_EQ(pathOf(foreign.package.id), foreign.path);
  EXPECT_EQ(pathOf(twin.package.id), twin.path);
  EXPECT_TRUE(fs::exists(core::PathFromUtf8(twin.path) / ".ks-artifact.json"));
  EXPECT_EQ(test::ReadText(versionFolder("6.2") / "mine.txt"), "the user's");
  EXPECT_FALSE(fs::exists(versionFolder("6.2") / ".ks-artifact.json"));
  EXPECT_EQ(pathOf(fine.package.id), versionFolder("6.3").string());
}

TEST_F(Migration, FolderOverlappingAStudyIsRefused) {
  const auto v = hashNamed("6.4");
  ASSERT_TRUE(lib_.store->Update([&](core::Library& lib) -> Status {
    core::Study s;
    s.key = "k";
    // The study lies inside the version folder, so renaming the folder would move the study's
    // files away from the path the library holds.
    s.path = core::Utf8Of(core::PathFromUtf8(v.path) / "Romexis");
    lib.studies.push_back(s);
    return Ok();
  }));
  EXPECT_EQ(migrate().error().Message(), "Romexis 6.4: Папка версии пересекается с исследованием");
  EXPECT_TRUE(fs::exists(core::PathFromUtf8(v.path)));
}

TEST_F(Migration, CrashAfterTheRenameOnlyBringsTheLibraryUpToDate) {
  const auto v = hashNamed("6.4.7");
  // Recreates a stop between the two steps: the folder already has its new name while the library
  // still holds the old path. The next run must accept the renamed folder instead of reporting the
  // old one as missing.
  fs::rename(core::PathFromUtf8(v.path), versionFolder("6.4.7"));
  ASSERT_TRUE(migrate());
  EXPECT_EQ(pathOf(v.package.id), versionFolder("6.4.7").string());
}

TEST_F(Migration, UnsavedLibraryMovesTheFolderBack) {
  const auto v = hashNamed("6.4.7");
  test::WriteText(backup(), "{}");  // so the only replace is the library's own save
  test::FaultFileSystem faults;
  core::ScopedFileSystem scoped(faults);
  // Set after the copy is installed, so the saves of the setup go through. The rename then
  // succeeds and the save that follows fails as on a full disk.
  faults.FailOn({.op = test::FsOp::Replace, .path = "library.json", .err = ENOSPC});
  Status st = migrate();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("Romexis 6.4.7: ")) << st.error().Message();
  // The unsaved library still holds the old path, so the folder has to be back there with its
  // contents, or the installed version would be lost.
  EXPECT_TRUE(fs::exists(core::PathFromUtf8(v.path) / "Romexis" / "RomexisViewer.jar"));
  EXPECT_FALSE(fs::exists(versionFolder("6.4.7")));
  EXPECT_EQ(pathOf(v.package.id), v.path);
}

TEST_F(Migration, BackupIsWrittenOnce) {
  hashNamed("6.4.7");
  ASSERT_TRUE(migrate());
  const std::string first = test::ReadText(backup());
  hashNamed("6.5");
  ASSERT_TRUE(migrate());
  // The second run does rename a folder, as the next check shows, yet the backup keeps the library
  // from before the first one. Rewriting it would lose the oldest state.
  EXPECT_EQ(test::ReadText(backup()), first);
  EXPECT_EQ(lib_.store->Snapshot().viewers[1].path, versionFolder("6.5").string());
}

TEST_F(Migration, StartWritesFailuresToTheLog) {
  const auto foreign = hashNamed("6.1");
  fs::remove(core::PathFromUtf8(foreign.path) / ".ks-artifact.json");
  // Lets go of the fixture's store before the app opens the same configuration folder.
  lib_.store.reset();
  AppOptions o;
  o.configDir = lib_.dir / "config";
  auto app = NewApp(o);
  // The migration fails for this version, but the app must still start; the failure goes to the
  // log file and the library path stays unchanged.
  ASSERT_TRUE(app) << app.error().Detail();
  EXPECT_TRUE(test::ReadText(lib_.dir / "config" / "viewer-folder-migration.log").starts_with("Romexis 6.1: "));
  EXPECT_EQ((*app)->Store().Snapshot().viewers[0].path, foreign.path);
}

}  // namespace
}  // namespace kestrova
