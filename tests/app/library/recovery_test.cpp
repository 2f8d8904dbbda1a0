// Job validity, the proof and registration of results, and the repair of jobs at start.
#include "core/paths.h"
#include "app/library/recovery.h"

#include <functional>

#include <gtest/gtest.h>

#include "app/shell/app.h"
#include "app/library/markers.h"
#include "app/library/layout.h"
#include "app/library/job_fixture.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using test::MarkerFor;
using test::SampleJob;
using test::WriteText;

// Each row changes a job that is valid as made, so the verdict comes down to that one change. A
// new rule in validJob wants a row here.
TEST(ValidJob, Table) {
  struct Case {
    const char* what;
    std::function<void(core::Job&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"as made", [](core::Job&) {}, true},
      {"reinstall on a CT", [](core::Job& j) { j.reinstall = true; }, false},
      {"owner doctor-0", [](core::Job& j) { j.owner = "doctor-0"; }, false},
      {"owner of another kind", [](core::Job& j) { j.owner = "admin-1"; }, false},
      {"relative root", [](core::Job& j) { j.root = "data"; }, false},
      {"short id", [](core::Job& j) { j.id = "abc"; }, false},
      {"upper-case hash", [](core::Job& j) { j.package.sha256 = std::string(64, 'A'); }, false},
      {"record folder of another record", [](core::Job& j) { j.recordFolder = "Пациент_Запись_13"; }, false},
      {"no record folder", [](core::Job& j) { j.recordFolder.clear(); }, true},
      {"viewer folder on a CT", [](core::Job& j) { j.viewerFolder = j.package.sha256; }, false},
      {"file id 0", [](core::Job& j) { j.fileId = 0; }, false},
      {"unknown kind", [](core::Job& j) { j.kind = "pdf"; }, false},
  };
  for (const auto& c : cases) {
    // Built from the root of the current directory to get an absolute path on any platform, such
    // as /data or C:\data. A new job is made for each row, so changes do not add up.
    core::Job j = SampleJob(fs::current_path().root_path() / "data");
    c.change(j);
    EXPECT_EQ(validJob(j), c.valid) << c.what;
  }
  core::Job viewer = SampleJob(fs::current_path().root_path() / "data", "viewer");
  EXPECT_TRUE(validJob(viewer));
  // Reinstall is accepted for a viewer, though the table above refuses it for a CT.
  viewer.reinstall = true;
  EXPECT_TRUE(validJob(viewer));
  viewer.package.version = "6.4.1";
  // The folder name has to carry the package's version: 6.4.1 matches here, while 6.4.2 below is
  // refused.
  viewer.viewerFolder = "Planmeca Romexis Viewer 6.4.1";
  EXPECT_TRUE(validJob(viewer));
  viewer.viewerFolder = "Planmeca Romexis Viewer 6.4.2";
  EXPECT_FALSE(validJob(viewer));
  // Cleared so that the wrong folder name is no longer a cause, and the refusal below rests on the
  // package id.
  viewer.viewerFolder.clear();
  viewer.package.id = "other";
  EXPECT_FALSE(validJob(viewer));
}

TEST(WriteArtifact, ReservedNameInPackageIsRefused) {
  test::TempDir dir;
  // Plays a package that brings a file under the marker's own name. Writing the marker must fail
  // and leave that file as it was, or content from an archive could pass for proof of a result.
  WriteText(dir / ".ks-artifact.json", "from the archive");
  EXPECT_EQ(writeArtifact(dir.Path(), MarkerFor(SampleJob(dir.Path()))).error().Message(),
            "В архиве используется служебное имя Kestrova");
  EXPECT_EQ(test::ReadText(dir / ".ks-artifact.json"), "from the archive");
}

// Builds on disk what a crash leaves behind. The helpers stack up, as moved() calls extracted()
// and that calls downloading(), so each state includes the traces of the earlier ones. A test sets
// the stored status separately, then calls restart().
class Recovery : public testing::Test {
 protected:
  // Made anew for each call, because restart() replaces the store and an environment kept from
  // before would refer to the old one.
  JobStorage env() { return {*lib_.store, {}}; }
  // The library as a fresh start opens it.
  void restart() {
    // The old store is closed before the same file is opened again, so the state comes from disk
    // and not from memory.
    lib_.store.reset();
    auto s = core::OpenStore(lib_.dir / "config" / "library.json", lib_.data.string());
    // In a helper, ASSERT leaves only the helper; the test body goes on after it.
    ASSERT_TRUE(s);
    lib_.store = std::move(*s);
    recoverJobs(env());
  }
  fs::path work(const core::Job& j) const { return jobWorkFolder(j); }
  // A work folder as the runner leaves it while downloading.
  void downloading(const core::Job& j) {
    // This marker ties the work folder to its job and is what lets recovery recognise the folder
    // later.
    ASSERT_TRUE(writeJobMarker(work(j), j));
    WriteText(work(j) / "download.part", "partial");
  }
  // The stage unpacked and marked, not yet moved.
  void extracted(const core::Job& j) {
    downloading(j);
    WriteText(work(j) / "stage" / "study" / "ct.dcm", "dcm");
    WriteText(work(j) / "stage" / "study" / "ct.txt", "txt");
    // The marker is written inside the stage, so the later rename brings the files and their proof
    // into place in one step.
    ASSERT_TRUE(writeArtifact(work(j) / "stage", MarkerFor(j)));
  }
  // The stage moved into place.
  void moved(const core::Job& j) {
    extracted(j);
    // A rename does not create parent folders. Afterwards the work folder still holds the job
    // marker and download.part, which recovery has to clear away.
    fs::create_directories(artifactPath(j).parent_path());
    fs::rename(work(j) / "stage", artifactPath(j));
  }

  test::LibraryFixture lib_;
};

TEST_F(Recovery, CrashWhileDownloadingKeepsThePartialFile) {
  core::Job j = SampleJob(lib_.data);
  j.status = "downloading";
  lib_.AddJob(j);
  downloading(j);
  restart();
  // An interrupted download becomes paused instead of starting again by itself, and the bytes
  // already fetched are kept for it.
  EXPECT_EQ(lib_.Job(j.id).status, "paused");
  EXPECT_EQ(test::ReadText(work(j) / "download.part"), "partial");
  EXPECT_TRUE(lib_.store->Snapshot().studies.empty());
}

TEST_F(Recovery, CrashWhileUnpackingDropsTheStage) {
  core::Job j = SampleJob(lib_.data);
  j.status = "extracting";
  lib_.AddJob(j);
  // The stage is complete and marked, yet it was never moved, so recovery drops it and keeps the
  // partial download.
  extracted(j);
  restart();
  EXPECT_EQ(lib_.Job(j.id).status, "paused");
  EXPECT_FALSE(fs::exists(work(j) / "stage"));
  EXPECT_EQ(test::ReadText(work(j) / "download.part"), "partial");
}

TEST_F(Recovery, CrashAfterTheMoveRegistersAndCompletes) {
  core::Job j = SampleJob(lib_.data);
  j.status = "extracting";
  // Recovery sets the completed job's `done` to its total, so 200 here has to come back as 200
  // below.
  j.total = 200;
  lib_.AddJob(j);
  // The result is in place but the library does not know it. The marker alone lets recovery
  // register the study and finish the job.
  moved(j);
  restart();
  const core::Job after = lib_.Job(j.id);
  EXPECT_EQ(after.status, "done");
  EXPECT_EQ(after.done, 200);
  EXPECT_EQ(after.completedAt, MarkerFor(j).createdAt);  // the study's download time
  const auto studies = lib_.store->Snapshot().studies;
  ASSERT_EQ(studies.size(), 1u);
  EXPECT_EQ(studies[0].key, core::StudyKey(j.owner, j.fileId, j.package.sha256));
  EXPECT_EQ(studies[0].path, artifactPath(j).string());
  EXPECT_EQ(studies[0].dcm, (artifactPath(j) / "study/ct.dcm").string());
  EXPECT_EQ(studies[0].recordFolder, j.recordFolder);
  EXPECT_FALSE(fs::exists(work(j)));
}

TEST_F(Recovery, CrashAfterRegistrationCompletesTheJobOnce) {
  core::Job j = SampleJob(lib_.data);
  j.status = "extracting";
  lib_.AddJob(j);
  moved(j);
  // The study is stored while the job still says extracting, as if the crash came between the two.
  // Recovery must finish the job without adding a second study.
  ASSERT_TRUE(registerArtifact(env(), j).value());
  restart();
  EXPECT_EQ(lib_.Job(j.id).status, "done");
  EXPECT_EQ(lib_.store->Snapshot().studies.size(), 1u);
  EXPECT_FALSE(fs::exists(work(j)));
}

TEST_F(Recovery, FinishedJobsLoseTheirLeftoverFolders) {
  // File ids 6 and 7 keep the two jobs apart. Neither status leaves anything to resume, so both
  // work folders go, partial file included.
  core::Job done = SampleJob(lib_.data, "ct", 6);
  done.status = "done";
  core::Job cancelled = SampleJob(lib_.data, "ct", 7);
  cancelled.status = "cancelled";
  lib_.AddJob(done);
  lib_.AddJob(cancelled);
  downloading(done);
  downloading(cancelled);
  restart();
  EXPECT_FALSE(fs::exists(work(done)));
  EXPECT_FALSE(fs::exists(work(cancelled)));
}

TEST_F(Recovery, OrphanedWorkFoldersNeedTheirJobMarker) {
  core::Job gone = SampleJob(lib_.data);  // cleared from the history
  // The job is never added to the store, so its marker is the one link left between the folder and
  // this library.
  downloading(gone);
  // Its marker is readable but names another root, so the folder does not count as this library's
  // own and stays.
  core::Job foreign = SampleJob("/elsewhere");
  ASSERT_TRUE(writeJobMarker(lib_.data / ".tmp" / foreign.id, foreign));
  // Has an id for a name but no marker, which is not enough for a removal; the name alone proves
  // nothing.
  const fs::path unmarked = lib_.data / ".tmp" / core::RandomID();
  WriteText(unmarked / "download.part", "x");
  const fs::path notHex = lib_.data / ".tmp" / "keep-me";
  fs::create_directories(notHex);
  restart();
  EXPECT_FALSE(fs::exists(work(gone)));
  EXPECT_TRUE(fs::exists(lib_.data / ".tmp" / foreign.id));
  EXPECT_TRUE(fs::exists(unmarked));
  EXPECT_TRUE(fs::exists(notHex));
}

TEST_F(Recovery, InvalidJobsAreLeftAlone) {
  core::Job bad = SampleJob(lib_.data);
  // An owner that validJob refuses. With status done, a valid job would lose its work folder at
  // start; this one keeps it, as nothing is deleted on the word of an invalid record.
  bad.owner = "doctor-0";
  bad.status = "done";
  lib_.AddJob(bad);
  ASSERT_TRUE(core::AtomicWrite(work(bad) / "download.part", "x"));
  restart();
  EXPECT_TRUE(fs::exists(work(bad) / "download.part"));
}

TEST_F(Recovery, ResultOfAnotherPackageAtThePlaceIsNotRegistered) {
  core::Job j = SampleJob(lib_.data);
  core::Job older = j;
  // Same file and same place, but another hash. Registration reports the conflict and leaves both
  // the older marker and the list of studies alone.
  older.package.sha256 = std::string(64, 'b');
  fs::create_directories(artifactPath(j));
  ASSERT_TRUE(writeArtifact(artifactPath(j), MarkerFor(older)));
  auto r = registerArtifact(env(), j);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "На компьютере уже есть другая копия этого файла. Она не изменена. Для замены сначала удалите её в «Загруженные КТ»");
  EXPECT_TRUE(fs::exists(artifactPath(j) / ".ks-artifact.json"));
  EXPECT_TRUE(lib_.store->Snapshot().studies.empty());
}

TEST_F(Recovery, CTMarkerNamingFilesOutsideIsRefused) {
  core::Job j = SampleJob(lib_.data);
  Artifact m = MarkerFor(j);
  // Climbs two levels out of the result's folder. writeArtifact accepts the marker, so it is
  // registration that has to refuse the path.
  m.dcm = "../../escape.dcm";
  fs::create_directories(artifactPath(j));
  ASSERT_TRUE(writeArtifact(artifactPath(j), m));
  EXPECT_EQ(registerArtifact(env(), j).error().Message(), "Повреждён индекс исследования");
}

// A marker planted at the place of a CT must not stand for a study unless the files it names are
// the folder's own plain files; otherwise the download would be skipped for it.
TEST_F(Recovery, CTMarkerNamingLinksOrFoldersIsNotRegistered) {
  struct plantCase {
    const char* name;
    std::function<void(const fs::path& dcm)> plant;
    // Selects the expected message: links are reported as such, with their path, while a folder
    // counts as a damaged index.
    bool link;
  };
  const fs::path elsewhere = lib_.dir / "elsewhere.dcm";
  WriteText(elsewhere, "not ours");
  const std::vector<plantCase> cases = {
      {"link to a file elsewhere", [&](const fs::path& dcm) { fs::create_symlink(elsewhere, dcm); }, true},
      {"dangling link", [&](const fs::path& dcm) { fs::create_symlink(lib_.dir / "gone.dcm", dcm); }, true},
      {"folder", [&](const fs::path& dcm) { fs::create_directories(dcm); }, false},
  };
  for (const auto& c : cases) {
    core::Job j = SampleJob(lib_.data);
    // The cases share one place, so what the previous one planted is removed first. remove_all
    // deletes a link itself and not the file it points to.
    fs::remove_all(artifactPath(j));
    fs::create_directories(artifactPath(j) / "study");
    // A proper text file, so that ct.dcm is the one thing wrong in each case.
    WriteText(artifactPath(j) / "study" / "ct.txt", "txt");
    const fs::path dcm = artifactPath(j) / "study" / "ct.dcm";
    c.plant(dcm);
    ASSERT_TRUE(writeArtifact(artifactPath(j), MarkerFor(j))) << c.name;
    auto r = registerArtifact(env(), j);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.link ? "Путь содержит ссылку или точку перенаправления: " + dcm.string()
                                          : std::string("Повреждён индекс исследования"))
        << c.name;
    EXPECT_TRUE(lib_.store->Snapshot().studies.empty()) << c.name;
  }
}

TEST_F(Recovery, StoredAttachmentMustBeAFile) {
  core::Job j = SampleJob(lib_.data, "attachment", 31, "file-pdf");
  // A folder under the very name the marker gives for the attachment: the path exists, but
  // existing is not enough.
  fs::create_directories(artifactPath(j) / core::PathFromUtf8("Файл_31.pdf"));
  ASSERT_TRUE(core::AtomicWrite(artifactMarker(j), ToJson(MarkerFor(j, "Файл_31.pdf")).dump()));
  EXPECT_EQ(registerArtifact(env(), j).error().Message(), "Сохранённое вложение не является файлом");
}

// A Romexis version folder with its marker.
void installViewerFolder(const core::Job& j) {
  // The viewer's jar and its bundled Java launcher, put in place before the marker so that the
  // result is whole when it is registered.
  WriteText(artifactPath(j) / "Romexis" / "RomexisViewer.jar", "jar");
  WriteText(artifactPath(j) / "Romexis" / "jre_x64" / "bin" / "javaw.exe", "exe");
  ASSERT_TRUE(writeArtifact(artifactPath(j), MarkerFor(j)));
}

TEST_F(Recovery, OnlyVersionBecomesTheDefault) {
  core::Job first = SampleJob(lib_.data, "viewer", 0, "");
  installViewerFolder(first);
  ASSERT_TRUE(registerArtifact(env(), first).value());
  EXPECT_EQ(lib_.store->Snapshot().settings.defaultViewer, first.package.id);

  // The index 1 in place of 0 gives another package, so the library ends up with two viewers, and
  // the first keeps its place as the default.
  core::Job second = SampleJob(lib_.data, "viewer", 1, "");
  installViewerFolder(second);
  ASSERT_TRUE(registerArtifact(env(), second).value());
  const auto snap = lib_.store->Snapshot();
  EXPECT_EQ(snap.viewers.size(), 2u);
  EXPECT_EQ(snap.settings.defaultViewer, first.package.id);
}

TEST_F(Recovery, DefaultViewerAtStart) {
  core::Job v = SampleJob(lib_.data, "viewer", 0, "");
  installViewerFolder(v);
  ASSERT_TRUE(lib_.store->Update([&](core::Library& lib) -> Status {
    lib.viewers.push_back({v.package, artifactPath(v).string(), {}});
    // A removal in progress for the only viewer: recovery must not choose as default a version
    // that is being deleted.
    lib.viewerRemoval = core::ViewerRemoval{v.package, artifactPath(v).string(), "deleting", 0, 0, {}};
    return Ok();
  }));
  ASSERT_TRUE(recoverDefaultViewer(*lib_.store));
  EXPECT_EQ(lib_.store->Snapshot().settings.defaultViewer, "");  // under removal
  ASSERT_TRUE(lib_.store->Update([&](core::Library& lib) -> Status {
    // With the removal no longer active, the viewer still listed is again the only candidate and
    // becomes the default.
    lib.viewerRemoval->status = "done";
    return Ok();
  }));
  ASSERT_TRUE(recoverDefaultViewer(*lib_.store));
  EXPECT_EQ(lib_.store->Snapshot().settings.defaultViewer, v.package.id);
}

TEST_F(Recovery, StartOfTheApplicationRepairsJobsAndTheDefaultViewer) {
  core::Job ct = SampleJob(lib_.data);
  ct.status = "extracting";
  lib_.AddJob(ct);
  moved(ct);
  core::Job v = SampleJob(lib_.data, "viewer", 0, "");
  installViewerFolder(v);
  ASSERT_TRUE(lib_.store->Update([&](core::Library& lib) -> Status {
    lib.viewers.push_back({v.package, artifactPath(v).string(), {}});
    return Ok();
  }));
  // Closed first, since NewApp opens the library from the same config folder and has to find the
  // state on disk.
  lib_.store.reset();

  AppOptions o;
  o.configDir = lib_.dir / "config";
  auto app = NewApp(o);
  ASSERT_TRUE(app) << app.error().Detail();
  const core::Library snap = (*app)->Store().Snapshot();
  // Completed when its result was staged, long ago: repaired first, then pruned from the history.
  EXPECT_TRUE(snap.jobs.empty());
  // Pruning the job from the history does not take its study along; the result stays registered
  // and its work folder is gone.
  ASSERT_EQ(snap.studies.size(), 1u);
  EXPECT_EQ(snap.studies[0].path, artifactPath(ct).string());
  EXPECT_EQ(snap.settings.defaultViewer, v.package.id);
  EXPECT_FALSE(fs::exists(work(ct)));
}

}  // namespace
}  // namespace kestrova
