// Reinstalling a viewer version: the checks, the folder swap with its backup, its repair after
// a crash at each step, and the whole road through the queue against the fake service.
#include "core/paths.h"
#include "app/viewer/reinstall.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app/shell/app.h"
#include "app/library/downloads.h"
#include "app/app_fixture.h"
#include "support/eventually.h"
#include "support/ct_package.h"
#include "support/fake_service.h"
#include "support/fault_fs.h"
#include "app/viewer/viewer_versions_fixture.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FsOp;

class Reinstall : public testing::Test {
 protected:
  Reinstall() {
    lib_.SignIn();
    installed_ = test::ViewerJob(lib_.data, "6.4.7");
    version_ = test::InstallViewerCopy(*lib_.store, installed_);
  }
  JobStorage env() { return {*lib_.store, ViewerReplacement()}; }
  core::Job job() {
    auto j = replacementJob(lib_.store->Snapshot(), version_.package, std::chrono::system_clock::now());
    EXPECT_TRUE(j) << j.error().Message();
    return j.value_or(core::Job{});
  }
  fs::path work(const core::Job& j) const { return jobWorkFolder(j); }
  fs::path stage(const core::Job& j) const { return work(j) / "stage"; }
  fs::path previous(const core::Job& j) const { return work(j) / "previous"; }
  fs::path target() const { return version_.path; }
  // The job queued and its new copy unpacked and marked in its stage, as the runner leaves it.
  core::Job staged() {
    core::Job j = job();
    j.status = "extracting";
    lib_.AddJob(j);
    EXPECT_TRUE(writeJobMarker(work(j), j));
    test::WriteViewerCopy(stage(j), j, "new");
    return j;
  }
  std::string jar(const fs::path& folder) const { return test::ReadText(folder / "Romexis" / "RomexisViewer.jar"); }
  Status commit(const core::Job& j, const fs::path& from) {
    return commitViewerReplacement(env(), viewerMu_, Context::Background(), from, j);
  }

  test::LibraryFixture lib_;
  core::NamedMutex viewerMu_{"busy"};
  core::Job installed_;
  core::InstalledViewer version_;
};

TEST_F(Reinstall, TheJobNamesTheInstalledFolder) {
  core::Job j = job();
  EXPECT_TRUE(j.reinstall);
  EXPECT_EQ(j.kind, "viewer");
  EXPECT_EQ(j.status, "queued");
  EXPECT_EQ(j.owner, "doctor-17");
  EXPECT_EQ(j.root, lib_.data.string());
  EXPECT_EQ(j.viewerFolder, "Planmeca Romexis Viewer 6.4.7");
  EXPECT_EQ(artifactPath(j), target());

  // A hash-named copy is reinstalled into that same folder: the job names no folder.
  core::Job hashed = test::ViewerJob(lib_.data, "6.5", true);
  const auto v = test::InstallViewerCopy(*lib_.store, hashed);
  auto h = replacementJob(lib_.store->Snapshot(), v.package, std::chrono::system_clock::now());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->viewerFolder, "");
  EXPECT_EQ(artifactPath(*h), v.path);
}

TEST_F(Reinstall, Refusals) {
  struct Case {
    std::string name;
    std::function<void(core::Library&, core::Package&)> arrange;
    std::string text;
  };
  const auto self = platform::CurrentProcess().value();
  const Case cases[] = {
      {"removal in error",
       [](core::Library& l, core::Package& p) { l.viewerRemoval = core::ViewerRemoval{p, "x", "error", 0, 0, "e"}; },
       "Сначала завершите удаление этой версии"},
      {"signed out", [](core::Library& l, core::Package&) { l.account.reset(); }, "Войдите в кабинет"},
      {"package id is not its hash", [](core::Library&, core::Package& p) { p.id = "pkg"; }, "Недопустимый пакет Viewer"},
      {"running",
       [&](core::Library& l, core::Package& p) { l.running = core::Running{self.pid, self.created, "s", p.id, {}, 0, 0, {}}; },
       "Эта версия сейчас используется. Сначала закройте её окно Romexis"},
      {"paused download",
       [](core::Library& l, core::Package& p) {
         core::Job j;
         j.kind = "viewer";
         j.package = p;
         j.status = "paused";
         l.jobs.push_back(j);
       },
       "Для этой версии уже есть загрузка. Продолжите или отмените её в очереди"},
      {"not installed", [](core::Library& l, core::Package&) { l.viewers.clear(); }, "Версия не установлена"},
      {"outside Viewers",
       [](core::Library& l, core::Package&) { l.viewers[0].path = core::Utf8Of(fs::path(l.viewers[0].path).parent_path() / ".." / "x" / "Planmeca Romexis Viewer 6.4.7"); },
       "Расположение версии не подтверждено"},
  };
  for (const auto& c : cases) {
    core::Library lib = lib_.store->Snapshot();
    core::Package p = version_.package;
    c.arrange(lib, p);
    auto j = replacementJob(lib, p, std::chrono::system_clock::now());
    ASSERT_FALSE(j) << c.name;
    EXPECT_EQ(j.error().Message(), c.text) << c.name;
  }
  // A removal that finished does not block; a cancelled download neither.
  core::Library lib = lib_.store->Snapshot();
  lib.viewerRemoval = core::ViewerRemoval{version_.package, "x", "done", 0, 0, ""};
  core::Job cancelled = installed_;
  cancelled.status = "cancelled";
  lib.jobs.push_back(cancelled);
  EXPECT_TRUE(replacementJob(lib, version_.package, std::chrono::system_clock::now()));
}

TEST_F(Reinstall, SwapKeepsTheOldCopyUntilTheNewOneIsRegistered) {
  const core::Job j = staged();
  ASSERT_TRUE(commit(j, stage(j)));
  EXPECT_EQ(jar(target()), "jar new");
  EXPECT_TRUE(isViewerReplacement(target(), j));
  EXPECT_FALSE(fs::exists(work(j)));
  const auto snap = lib_.store->Snapshot();
  ASSERT_EQ(snap.viewers.size(), 1u);
  EXPECT_EQ(snap.viewers[0].path, target().string());
  EXPECT_EQ(snap.viewers[0].package, j.package);
}

TEST_F(Reinstall, SwapRefusals) {
  const core::Job j = staged();
  // A stage whose marker belongs to another job.
  core::Job other = j;
  other.id = core::RandomID();
  fs::remove(stage(j) / ".ks-artifact.json");
  ASSERT_TRUE(writeArtifact(stage(j), test::MarkerFor(other)));
  EXPECT_EQ(commit(j, stage(j)).error().Message(), "Неподтверждённая копия Viewer");
  fs::remove(stage(j) / ".ks-artifact.json");
  ASSERT_TRUE(writeArtifact(stage(j), test::MarkerFor(j)));
  // A stage elsewhere.
  EXPECT_EQ(commit(j, work(j) / "other").error().Message(), "Неподтверждённая копия Viewer");
  // A backup beside an installed copy that is not this job's: nothing is moved or deleted.
  test::WriteText(previous(j) / "x", "x");
  EXPECT_EQ(commit(j, stage(j)).error().Message(), "Не удалось подтвердить замену Viewer. Резервная копия сохранена; нужна проверка папки переустановки");
  EXPECT_EQ(test::ReadText(previous(j) / "x"), "x");
  fs::remove_all(previous(j));
  // The version in use.
  test::MarkRunning(*lib_.store, j.package.id);
  EXPECT_EQ(commit(j, stage(j)).error().Message(), "Версия используется. Закройте Romexis и повторите переустановку");
  ASSERT_TRUE(lib_.store->Update([](core::Library& l) -> Status {
    l.running.reset();
    l.viewers[0].path += "-moved";
    return Ok();
  }));
  EXPECT_EQ(commit(j, stage(j)).error().Message(), "Установленная версия изменилась. Обновите список версий");
  // Nothing was moved by any of these.
  EXPECT_EQ(jar(target()), "jar old");
  EXPECT_EQ(jar(stage(j)), "jar new");
}

TEST_F(Reinstall, FailedMoveIntoPlacePutsTheOldCopyBack) {
  const core::Job j = staged();
  test::FaultFileSystem faults;
  core::ScopedFileSystem scoped(faults);
  faults.FailOn({.op = FsOp::MoveNoReplace, .path = "stage", .err = EACCES});
  Status st = commit(j, stage(j));
  ASSERT_FALSE(st);
  EXPECT_EQ(jar(target()), "jar old");
  EXPECT_FALSE(fs::exists(previous(j)));
  EXPECT_EQ(lib_.store->Snapshot().viewers[0].package, version_.package);
}

// A file of the installed copy or of the stage held open by another program refuses the folder's
// move on Windows (ERROR_SHARING_VIOLATION or ERROR_ACCESS_DENIED, both EACCES after the mapping);
// Wine allows it, so the refusal is injected at each move of the swap. The job fails with the
// system's text; the old copy stays installed and registered, the new one stays in its stage.
TEST_F(Reinstall, InjectedFolderHeldOpenStopsTheSwapWithTheOldCopyInPlace) {
  struct Case {
    const char* name;
    std::vector<test::FsFault> faults;
    bool backRefused;
  };
  const Case cases[] = {
      {"the installed copy", {{.op = FsOp::MoveNoReplace, .path = "previous", .nth = 1, .err = EACCES}}, false},
      {"the stage", {{.op = FsOp::MoveNoReplace, .path = "stage", .err = EACCES}}, false},
      {"the stage, and the old copy's way back",
       {{.op = FsOp::MoveNoReplace, .path = "stage", .err = EACCES},
        {.op = FsOp::MoveNoReplace, .path = "previous", .nth = 2, .err = EACCES}},
       true},
  };
  for (const Case& c : cases) {
    const core::Job j = staged();
    {
      test::FaultFileSystem faults;
      core::ScopedFileSystem scoped(faults);
      for (const auto& f : c.faults) faults.FailOn(f);
      Status st = commit(j, stage(j));
      ASSERT_FALSE(st) << c.name;
      EXPECT_NE(st.error().Message().find("Сбой, заданный тестом: MoveNoReplace"), std::string::npos) << c.name;
      // Both failures are told, one a line.
      EXPECT_EQ(st.error().Message().find('\n') != std::string::npos, c.backRefused) << c.name;
    }
    EXPECT_EQ(jar(stage(j)), "jar new") << c.name;
    EXPECT_EQ(lib_.store->Snapshot().viewers[0].package, version_.package) << c.name;
    if (c.backRefused) {
      // The old copy waits in `previous`, which the repair puts back before anything else.
      EXPECT_EQ(jar(previous(j)), "jar old") << c.name;
      ASSERT_TRUE(recoverViewerReplacement(j)) << c.name;
    }
    EXPECT_EQ(jar(target()), "jar old") << c.name;
    EXPECT_FALSE(fs::exists(previous(j))) << c.name;
    // Once the files are free the same job swaps.
    ASSERT_TRUE(commit(j, stage(j))) << c.name;
    EXPECT_EQ(jar(target()), "jar new") << c.name;
    // The next case starts from an old copy again.
    fs::remove_all(target());
    test::WriteViewerCopy(target(), installed_, "old");
    ASSERT_TRUE(lib_.store->Update([&](core::Library& l) -> Status {
      l.jobs.clear();
      l.viewers[0] = version_;
      return Ok();
    }));
    fs::remove_all(work(j));
  }
}

TEST_F(Reinstall, RepairTable) {
  struct Case {
    std::string name;
    bool previous, target, targetIsNew;
    bool ok;
    std::string jarAtTarget;  // afterwards
    bool previousStays;
  };
  const Case cases[] = {
      {"no swap began", false, true, false, true, "jar old", false},
      {"old copy aside, new one not yet in place", true, false, false, true, "jar old", false},
      {"swap completed (the backup goes with the work folder)", true, true, true, true, "jar new", true},
      {"unproven copy at the target", true, true, false, false, "jar other", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Job j = job();
    fs::remove_all(target());
    fs::remove_all(work(j));
    if (c.previous) test::WriteViewerCopy(previous(j), installed_, "old");
    if (c.target) {
      if (c.targetIsNew) test::WriteViewerCopy(target(), j, "new");
      else test::WriteViewerCopy(target(), installed_, c.previous ? "other" : "old");
    }
    Status st = recoverViewerReplacement(j);
    EXPECT_EQ(bool(st), c.ok) << (st ? "" : st.error().Message());
    EXPECT_EQ(jar(target()), c.jarAtTarget);
    EXPECT_EQ(fs::exists(previous(j)), c.previousStays);
  }
  fs::remove_all(target());
  test::WriteViewerCopy(target(), installed_, "old");
}

// A power cut at each step of the swap; the next run of the job's steps repairs it.
TEST_F(Reinstall, CrashDuringTheSwap) {
  struct Case {
    std::string name;
    FsOp op;
    std::string path;
    int nth;
    std::string jarAfter;
    bool registered;  // the job is done afterwards
  };
  const Case cases[] = {
      {"after the old copy moved aside", FsOp::MoveNoReplace, "stage", 1, "jar old", false},
      {"after the new copy reached the target", FsOp::Replace, "library.json", 1, "jar new", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Job j = staged();
    EXPECT_EXIT(
        {
          test::FaultFileSystem faults;
          core::ScopedFileSystem scoped(faults);
          faults.FailOn({.op = c.op, .path = c.path, .nth = c.nth, .crash = true});
          (void)commit(j, stage(j));
          std::_Exit(0);
        },
        testing::ExitedWithCode(test::FaultFileSystem::kCrashExitCode), "");
    // The next start: the store is read again and the job repaired.
    lib_.store.reset();
    auto s = core::OpenStore(lib_.dir / "config" / "library.json", lib_.data.string());
    ASSERT_TRUE(s);
    lib_.store = std::move(*s);
    recoverJobs(env());
    EXPECT_EQ(jar(target()), c.jarAfter);
    EXPECT_FALSE(fs::exists(previous(j)));
    EXPECT_EQ(lib_.Job(j.id).status, c.registered ? "done" : "paused");
    // Back to the old copy for the next case.
    ASSERT_TRUE(lib_.store->Update([&](core::Library& l) -> Status {
      l.viewers[0] = version_;
      l.jobs.clear();
      return Ok();
    }));
    fs::remove_all(target());
    fs::remove_all(work(j));
    test::WriteViewerCopy(target(), installed_, "old");
  }
}

// The bound operation and the queue against the fake service.
class ReinstallThroughTheQueue : public testing::Test {
 protected:
  void SetUp() override {
    service_.AddSampleData();
    package_ = test::ServeViewerPackage(service_, "7.0.1");
    ASSERT_TRUE(test::StartApp(app_, test::ServiceAppOptions(service_, dir_ / "config")));
    fs::create_directories(data_);
    const auto t = test::RestoreSession(app_->Api(), service_, "doctor-17");
    core::Job installed = test::ViewerJob(data_, "7.0.1");
    installed.package = package_;
    installed.viewerFolder = viewerFolderName(package_);
    test::WriteViewerCopy(artifactPath(installed), installed);
    folder_ = artifactPath(installed);
    ASSERT_TRUE(app_->Store().Update([&](core::Library& l) -> Status {
      l.settings.dataDir = data_.string();
      l.account = t.account;
      l.viewers.push_back({package_, folder_.string(), {}});
      return Ok();
    }));
  }
  core::Job onlyJob() {
    const auto jobs = app_->Store().Snapshot().jobs;
    EXPECT_EQ(jobs.size(), 1u);
    return jobs.empty() ? core::Job{} : jobs[0];
  }

  test::FakeService service_;
  test::TempDir dir_;
  fs::path data_ = dir_ / "data";
  core::Package package_;
  fs::path folder_;
  std::unique_ptr<App> app_;
};

TEST_F(ReinstallThroughTheQueue, NewCopyReplacesTheInstalledOne) {
  EXPECT_EQ(replyJson(ReinstallViewer(*app_, package_.id, false))["error"], "Подтвердите переустановку версии");
  EXPECT_TRUE(app_->Store().Snapshot().jobs.empty());
  Json r = replyJson(ReinstallViewer(*app_, package_.id, true));
  ASSERT_TRUE(r["ok"]) << r.dump();
  const core::Job j = onlyJob();
  EXPECT_EQ(r["data"], j.id);
  EXPECT_TRUE(j.reinstall);
  // A second request sees the first job.
  EXPECT_EQ(replyJson(ReinstallViewer(*app_, package_.id, true))["error"],
            "Для этой версии уже есть загрузка. Продолжите или отмените её в очереди");
  EXPECT_EQ(replyJson(ReinstallViewer(*app_, core::Sha256Hex("gone"), true))["error"], "Версия больше не доступна. Обновите каталог");

  app_->runner->Start(Context::Background());
  app_->wake.Send();
  EXPECT_TRUE(test::Eventually([&] { return app_->Store().Snapshot().jobs[0].status == "done"; }));
  const core::Job done = onlyJob();
  ASSERT_EQ(done.status, "done") << done.error;
  EXPECT_EQ(test::ReadText(folder_ / "Romexis" / "RomexisViewer.jar"), "PK-fake-jar");
  EXPECT_TRUE(isViewerReplacement(folder_, done));
  EXPECT_FALSE(fs::exists(jobWorkFolder(done)));
  ASSERT_EQ(app_->Store().Snapshot().viewers.size(), 1u);
  // After it finished, another reinstall is accepted.
  EXPECT_TRUE(replyJson(ReinstallViewer(*app_, package_.id, true))["ok"]);
}

}  // namespace
}  // namespace kestrova
