// Removing a viewer version: the checks, the plan, deletion with progress, verification, the
// unregistering, failures that can be repeated, and the repair of an interrupted removal.
#include "core/paths.h"
#include "app/viewer/removal.h"

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "app/shell/app.h"
#include "support/fault_fs.h"
#include "app/viewer/viewer_versions_fixture.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// What the user reads, spelled out here so that a changed text fails these tests.
constexpr const char* kInterrupted =
    "Удаление было прервано. Нажмите «Повторить удаление»; КТ и изображения сохранены.";

using test::FsOp;

class Removal : public testing::Test {
 protected:
  // The store learns the data folder before the viewer job is built from the same folder, so the
  // installed copy lies where removal looks for it. Each test therefore starts with one version,
  // 6.4.7, on disk, in the library and chosen as the default viewer.
  void SetUp() override {
    AppOptions o;
    o.configDir = dir_ / "config";
    ASSERT_TRUE(test::StartApp(app_, o));
    fs::create_directories(data_);
    ASSERT_TRUE(app_->Store().Update([&](core::Library& l) -> Status {
      l.settings.dataDir = data_.string();
      return Ok();
    }));
    job_ = test::ViewerJob(data_, "6.4.7");
    version_ = test::InstallViewerCopy(app_->Store(), job_);
    setDefault(job_.package.id);
  }
  void setDefault(const std::string& id) {
    ASSERT_TRUE(app_->Store().Update([&](core::Library& l) -> Status {
      l.settings.defaultViewer = id;
      return Ok();
    }));
  }
  // Edits the stored library directly, to arrange states that would otherwise need an install or a
  // crash. A failed update ends only this helper, since an ASSERT returns from the function it
  // stands in; the test itself runs on.
  void change(const std::function<void(core::Library&)>& f) {
    ASSERT_TRUE(app_->Store().Update([&](core::Library& l) -> Status {
      f(l);
      return Ok();
    }));
  }
  // Calls the bound operation with the confirmation given, so the reply holds either ok and data
  // or error and sometimes reason.
  Json remove(const std::string& id) { return replyJson(DeleteViewer(*app_, id, true)); }
  core::Library lib() const { return app_->Store().Snapshot(); }

  // The order of these members matters: data_ is built from dir_, and app_ comes last so that it
  // is destroyed before the temporary folder.
  test::TempDir dir_;
  fs::path data_ = dir_ / "data";
  core::Job job_;
  core::InstalledViewer version_;
  std::unique_ptr<App> app_;
};

TEST_F(Removal, OnlyVersionIsRemovedVerifiedAndUnregistered) {
  // A finished download's leftover work folder goes with it; studies stay.
  core::Job history = job_;
  // The new id gives this job a work folder of its own, while the package stays that of the
  // installed version. That shared package is what ties the job to the removal, and its status
  // "done" keeps it from blocking it.
  history.id = core::RandomID();
  change([&](core::Library& l) { l.jobs.push_back(history); });
  test::WriteText(jobWorkFolder(history) / "download.part", "zip");
  test::WriteText(data_ / "Patients" / "doctor-17" / "ct" / "a.dcm", "dcm");

  EXPECT_EQ(replyJson(DeleteViewer(*app_, job_.package.id, false))["error"], "Подтвердите удаление версии");
  // A refusal for want of confirmation must come before the removal is recorded, or the next start
  // would find a removal that never began.
  EXPECT_FALSE(lib().viewerRemoval);
  Json r = remove(job_.package.id);
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(r["data"], (Json{{"deleted", true}, {"verified", true}}));
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(version_.path)));
  EXPECT_FALSE(fs::exists(jobWorkFolder(history)));
  EXPECT_TRUE(fs::exists(data_ / "Viewers"));
  EXPECT_TRUE(fs::exists(data_ / "Patients" / "doctor-17" / "ct" / "a.dcm"));
  const auto snap = lib();
  EXPECT_TRUE(snap.viewers.empty());
  EXPECT_TRUE(snap.jobs.empty());
  EXPECT_EQ(snap.settings.defaultViewer, "");
  ASSERT_TRUE(snap.viewerRemoval);
  EXPECT_EQ(snap.viewerRemoval->status, "done");
  // The folder (3 files, 4 folders, the marker, itself) and the work folder (part, itself).
  EXPECT_EQ(snap.viewerRemoval->done, 11);
  EXPECT_EQ(snap.viewerRemoval->total, 11);
  EXPECT_EQ(snap.viewerRemoval->error, "");
}

// Children come before their folder, because a folder can be deleted only when empty. The expected
// list equals the paths in descending byte order: lib64, jre_x64, RomexisViewer.jar, and then the
// marker, whose leading dot sorts below the letters. The marker thus outlives all the contents it
// describes.
TEST_F(Removal, PlanDeletesContentsFirstAndTheMarkerLast) {
  auto plan = deletionPlan({version_.path});
  ASSERT_TRUE(plan);
  const fs::path v = version_.path;
  const std::vector<fs::path> want = {v / "Romexis" / "lib64" / "native.dll",
                                      v / "Romexis" / "lib64",
                                      v / "Romexis" / "jre_x64" / "bin" / "javaw.exe",
                                      v / "Romexis" / "jre_x64" / "bin",
                                      v / "Romexis" / "jre_x64",
                                      v / "Romexis" / "RomexisViewer.jar",
                                      v / "Romexis",
                                      v / ".ks-artifact.json",
                                      v};
  EXPECT_EQ(*plan, want);
  // A missing target contributes nothing; a link inside stops the plan.
  EXPECT_TRUE(deletionPlan({data_ / "Viewers" / "gone"})->empty());
  // The link leads to the whole data folder, patients included, so following it would delete far
  // more than the version. The plan fails as a whole instead of leaving the link out.
  fs::create_symlink(data_, v / "Romexis" / "link");
  EXPECT_FALSE(deletionPlan({version_.path}));
}

// Each case spoils one thing in a copy of the library and expects the exact text of the refusal.
// removalTargets gets that copy as an argument, so the stored library stays as SetUp left it. An
// empty id in the table stands for the installed version.
TEST_F(Removal, Refusals) {
  // The "running" case needs a process that is really alive, matched by pid and creation time, so
  // the test names itself.
  const auto self = platform::CurrentProcess().value();
  core::Job second = test::ViewerJob(data_, "6.5");
  struct Case {
    std::string name;
    std::function<void(core::Library&)> arrange;
    std::string id;
    std::string text;
  };
  const Case cases[] = {
      {"bad id", [](core::Library&) {}, "pkg", "Некорректный идентификатор версии"},
      {"not installed", [](core::Library&) {}, core::Sha256Hex("x"), "Версия не найдена"},
      {"folder not under Viewers",
       [&](core::Library& l) { l.viewers[0].path = core::Utf8Of(data_ / "Planmeca Romexis Viewer 6.4.7"); }, "",
       "Расположение версии не подтверждено"},
      {"folder named otherwise", [&](core::Library& l) { l.viewers[0].path = core::Utf8Of(data_ / "Viewers" / "x"); }, "",
       "Расположение версии не подтверждено"},
      {"running", [&](core::Library& l) { l.running = core::Running{self.pid, self.created, "s", job_.package.id, {}, 0, 0, {}}; },
       "", "Эта версия используется. Сначала закройте её окно Romexis"},
      {"default with another installed",
       [&](core::Library& l) { l.viewers.push_back({second.package, artifactPath(second).string(), {}}); }, "",
       "Сначала выберите другую версию по умолчанию"},
      {"another removal unfinished",
       [&](core::Library& l) { l.viewerRemoval = core::ViewerRemoval{second.package, "p", "error", 1, 2, "e"}; }, "",
       "Сначала завершите удаление предыдущей версии"},
      {"paused download",
       [&](core::Library& l) {
         // Only the status differs from the finished job of the first test, which did not stand in
         // the way of removal.
         core::Job j = job_;
         j.status = "paused";
         l.jobs.push_back(j);
       },
       "", "Сначала завершите или отмените загрузку этой версии"},
      {"inside a patient folder",
       [&](core::Library& l) { l.viewers[0].path = core::Utf8Of(data_ / "patients" / "Viewers" / "Planmeca Romexis Viewer 6.4.7"); },
       "", "Папки пациентов нельзя удалять вместе с Viewer"},
      {"overlapping a study",
       [&](core::Library& l) {
         core::Study s;
         s.key = "k";
         // The study lies inside the version folder, so deleting the version would take the study
         // with it.
         s.path = core::Utf8Of(core::PathFromUtf8(version_.path) / "Romexis");
         l.studies.push_back(s);
       },
       "", "Путь версии пересекается с исследованием. Удаление остановлено"},
      {"versions folder missing",
       [&](core::Library& l) { l.viewers[0].path = core::Utf8Of(data_ / "gone" / "Viewers" / "Planmeca Romexis Viewer 6.4.7"); },
       "", "Папка версий недоступна. Проверьте диск"},
  };
  for (const auto& c : cases) {
    // A fresh snapshot for each case keeps one case's damage from deciding the refusal of the
    // next.
    core::Library l = lib();
    c.arrange(l);
    auto t = removalTargets(c.id.empty() ? job_.package.id : c.id, l);
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error().Message(), c.text) << c.name;
  }
  // Through the bound operation nothing is recorded or deleted.
  change([&](core::Library& l) { l.viewers.push_back({second.package, artifactPath(second).string(), {}}); });
  EXPECT_EQ(remove(job_.package.id)["error"], "Сначала выберите другую версию по умолчанию");
  EXPECT_FALSE(lib().viewerRemoval);
  EXPECT_TRUE(fs::exists(core::PathFromUtf8(version_.path)));
  // While an opening runs.
  auto held = app_->viewerMu.Lock();
  // The second version is not the default, so the refusal comes from the held lock alone. The
  // operation must answer at once: if it waited for viewerMu, which this thread holds until the
  // test ends, the test would hang.
  Json busy = remove(second.package.id);
  EXPECT_EQ(busy["error"], "Дождитесь завершения текущего открытия");
  EXPECT_EQ(busy["reason"], "local_open_busy");
}

TEST_F(Removal, ReadOnlyFileIsMadeWritable) {
  test::FaultFileSystem faults;
  core::ScopedFileSystem scoped(faults);
  // On POSIX a file's own permissions don't stop its deletion, so the first attempt is made to
  // fail with EACCES. Success then requires a second attempt on the same file.
  faults.FailOn({.op = FsOp::Remove, .path = "RomexisViewer.jar", .nth = 1, .err = EACCES});
  const fs::path jar = core::PathFromUtf8(version_.path) / "Romexis" / "RomexisViewer.jar";
  fs::permissions(jar, fs::perms::owner_read);
  ASSERT_TRUE(remove(job_.package.id)["ok"]);
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(version_.path)));
}

TEST_F(Removal, FileInUseFailsAndARepeatFinishes) {
  {
    // The faults end with this block, so the repeat below works on the real file system, as if the
    // window had been closed.
    test::FaultFileSystem faults;
    core::ScopedFileSystem scoped(faults);
    faults.FailOn({.op = FsOp::Remove, .path = "javaw.exe", .err = EBUSY});
    Json r = remove(job_.package.id);
    ASSERT_FALSE(r["ok"]);
    const std::string text = r["error"];
    EXPECT_TRUE(text.starts_with("Удаление не завершено. javaw.exe: ")) << text;
    EXPECT_TRUE(text.ends_with(" Закройте использующие версию окна и повторите удаление. КТ и изображения не затронуты."));
    const auto snap = lib();
    EXPECT_EQ(snap.viewerRemoval->status, "error");
    EXPECT_EQ(snap.viewerRemoval->error, text);
    EXPECT_EQ(snap.viewerRemoval->total, 9);
    // The version stays registered after a failure; without its entry the repeat would answer that
    // the version is not found.
    ASSERT_EQ(snap.viewers.size(), 1u);
    // lib64's file and folder went first.
    EXPECT_FALSE(fs::exists(core::PathFromUtf8(version_.path) / "Romexis" / "lib64"));
  }
  Json again = remove(job_.package.id);
  ASSERT_TRUE(again["ok"]) << again.dump();
  // The plan is made anew from what is still on disk: of the 9 entries, native.dll and lib64 are
  // already gone, which leaves 7.
  EXPECT_EQ(lib().viewerRemoval->total, 7);
  EXPECT_TRUE(lib().viewers.empty());
}

// On a read-only disk closing windows would not help, so EROFS gets a text of its own, while the
// failure is recorded and the version kept as for a file in use.
TEST_F(Removal, ReadOnlyDiskIsNamedWithoutAskingToCloseWindows) {
  test::FaultFileSystem faults;
  core::ScopedFileSystem scoped(faults);
  faults.FailOn({.op = FsOp::Remove, .path = "javaw.exe", .err = EROFS});
  Json r = remove(job_.package.id);
  ASSERT_FALSE(r["ok"]);
  const std::string text = r["error"];
  EXPECT_TRUE(text.starts_with("Удаление не завершено. javaw.exe: ")) << text;
  EXPECT_TRUE(text.ends_with(": папка доступна только для чтения. КТ и изображения не затронуты.")) << text;
  EXPECT_EQ(text.find("Закройте"), std::string::npos) << text;
  EXPECT_EQ(lib().viewerRemoval->error, text);
  EXPECT_EQ(lib().viewers.size(), 1u);
}

TEST_F(Removal, VanishedFolderIsUnregisteredWithoutError) {
  // Only the version's folder goes; data/Viewers stays. With the parent missing too, the removal
  // would be refused as an unavailable disk.
  fs::remove_all(core::PathFromUtf8(version_.path));
  ASSERT_TRUE(remove(job_.package.id)["ok"]);
  EXPECT_TRUE(lib().viewers.empty());
  EXPECT_EQ(lib().viewerRemoval->total, 0);
}

TEST_F(Removal, InterruptedRemovalIsFailedAtTheNextStartAndCanBeRepeated) {
  for (const std::string status : {"checking", "deleting", "verifying", "error", "done"}) {
    SCOPED_TRACE(status);
    // The counts 3 of 9 stand for work partly done; recovery must leave them alone and touch only
    // status and error.
    change([&](core::Library& l) { l.viewerRemoval = core::ViewerRemoval{job_.package, version_.path, status, 3, 9, ""}; });
    recoverViewerRemoval(app_->Store());
    const auto r = lib().viewerRemoval;
    // The three working states can't be true after a restart, so they become "error" with the
    // repeat text. Finished states keep their status and their error, even an empty one.
    const bool interrupted = status != "error" && status != "done";
    EXPECT_EQ(r->status, interrupted ? "error" : status);
    EXPECT_EQ(r->error, interrupted ? kInterrupted : "");
    EXPECT_EQ(r->done, 3);
    EXPECT_EQ(r->total, 9);
  }
  // The loop ends with "done", so the record is set back to a failed one to show that a repeat
  // from there completes.
  change([&](core::Library& l) { l.viewerRemoval->status = "error"; });
  ASSERT_TRUE(remove(job_.package.id)["ok"]);
  EXPECT_EQ(lib().viewerRemoval->status, "done");
}

TEST_F(Removal, CrashDuringDeletionIsRepairedAtStart) {
  // The statement runs in a child process, so the crash leaves the half-deleted folder and the
  // stored record on disk while the test goes on.
  EXPECT_EXIT(
      {
        test::FaultFileSystem faults;
        core::ScopedFileSystem scoped(faults);
        faults.FailOn({.op = FsOp::Remove, .path = "Romexis", .nth = 4, .crash = true});
        (void)remove(job_.package.id);
        std::_Exit(0);
      },
      testing::ExitedWithCode(test::FaultFileSystem::kCrashExitCode), "");
  // This App still holds the library as it was before the child ran. It is closed first, and a new
  // one on the same configDir reads what the child left behind.
  app_.reset();
  AppOptions o;
  o.configDir = dir_ / "config";
  // Recovery is not called here by hand: starting the App must do it.
  auto a = NewApp(o);
  ASSERT_TRUE(a);
  app_ = std::move(*a);
  const auto r = lib().viewerRemoval;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "error");
  EXPECT_EQ(r->error, kInterrupted);
  ASSERT_EQ(lib().viewers.size(), 1u);
  ASSERT_TRUE(remove(job_.package.id)["ok"]);
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(version_.path)));
}

}  // namespace
}  // namespace kestrova
