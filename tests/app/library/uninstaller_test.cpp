// The uninstaller's removal of patients' files over a real data folder and library index.
#include "core/paths.h"
#include "app/library/uninstaller.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "app/library/markers.h"
#include "app/documents/image_copies.h"
#include "app/library/layout.h"
#include "core/json.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "support/fault_fs.h"
#include "app/library/job_fixture.h"
#include "support/temp_dir.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// Plants patients' copies, jobs and work folders in a temporary data folder, runs the uninstall
// clean-up over them, and checks what is left on disk and in the index. The fixture's helpers
// write files and markers directly and enter studies, jobs and viewers through the library store,
// so a test chooses whether a copy is known to the index, to its marker or to both. The clean-up
// gets only the index path and the options, so results are read back from the files. Everything
// must be planted before the run, and a snapshot of the index is useful only after the last change
// to it.
constexpr const char* kStoppedPrefix = "Удаление остановлено; часть файлов могла быть удалена. Закройте программы и повторите: ";

// GoogleTest builds a new fixture object for each test, so a test may change the options or damage
// the index without affecting the next one.
class Uninstall : public testing::Test {
 protected:
  // The file name and the absolute path both matter: the clean-up refuses a relative path and a
  // file called index.json.
  fs::path index() const { return lib.dir / "config" / "library.json"; }
  // Calls the clean-up directly. The refusal while the application is running is tested through
  // uninstallPatients instead.
  Status run() { return clearUninstallPatients(index(), options); }
  // Parses the file itself and not the store's snapshot, because the clean-up is given a path and
  // no store.
  Json readIndex() const { return Json::parse(test::ReadText(index())); }

  static core::Study studyOf(const core::Job& job, std::string attachment = {}) {
    return test::StudyOf(job, std::move(attachment));
  }
  // Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this helper, and the
  // calling test goes on.
  void list(const core::Study& s) {
    ASSERT_TRUE(lib.store->Update([&](core::Library& l) -> Status {
      l.studies.push_back(s);
      return Ok();
    }));
  }
  // A CT copy with its marker under `root`; listed in the index when `listed`.
  core::Study ct(std::int64_t fileId, bool listed = true, fs::path root = {}) {
    // An empty root stands for lib.data, since a default argument cannot name a non-static member.
    const core::Job job = test::SampleJob(root.empty() ? lib.data : root, "ct", fileId);
    const fs::path at = artifactPath(job);
    test::WriteText(at / "study" / "ct.dcm", "dcm");
    test::WriteText(at / "study" / "ct.txt", "txt");
    // EXPECT and not ASSERT, because a function that returns a value cannot use the ASSERT macros.
    EXPECT_TRUE(writeArtifact(at, test::MarkerFor(job)));
    const core::Study s = studyOf(job);
    // Left out of the index, the copy can be found only by scanning the disk for its marker.
    if (listed) list(s);
    return s;
  }
  core::Study document(std::int64_t fileId) {
    const core::Job job = test::SampleJob(lib.data, "attachment", fileId, "file-pdf");
    // One name goes to the file, the marker and the listed study, so that all three agree: file id
    // 31 gives Файл_31.pdf.
    const std::string name = "Файл_" + std::to_string(fileId) + ".pdf";
    test::WriteText(artifactPath(job) / name, "%PDF");
    test::WriteText(artifactMarker(job), ToJson(test::MarkerFor(job, name)).dump());
    const core::Study s = studyOf(job, name);
    list(s);
    return s;
  }
  // An installed viewer, its finished job and that job's leftover work folder.
  fs::path viewer() {
    core::Job job = test::SampleJob(lib.data, "viewer", 0, "");
    job.status = "done";
    const fs::path home = artifactPath(job);
    test::WriteText(home / "romexis.jar", "jar");
    test::WriteText(jobWorkFolder(job) / "download.part", "part");
    // The marker ties the work folder to its job. The first test also plants a folder under .tmp
    // without one, and that folder must survive.
    EXPECT_TRUE(writeJobMarker(jobWorkFolder(job), job));
    lib.AddJob(job);
    EXPECT_TRUE(lib.store->Update([&](core::Library& l) -> Status {
      l.viewers.push_back(core::InstalledViewer{job.package, home.string(), {}});
      return Ok();
    }));
    return home;
  }
  // A CT download in progress with its work folder.
  core::Job pausedDownload(std::int64_t fileId) {
    core::Job job = test::SampleJob(lib.data, "ct", fileId);
    // An unfinished job has a work folder but no finished copy, so nothing is planted at
    // artifactPath.
    job.status = "paused";
    test::WriteText(jobWorkFolder(job) / "download.part", "part");
    EXPECT_TRUE(writeJobMarker(jobWorkFolder(job), job));
    lib.AddJob(job);
    return job;
  }
  // Checks for success first, so error() is read only from a failed status. An unexpected success
  // then shows up as readable text in a failed comparison.
  std::string errorOf(const Status& st) { return st ? std::string("(success)") : st.error().Message(); }

  test::LibraryFixture lib;
  // With the program's proof of an image's copies (shell/main.cpp).
  UninstallOptions options{.imageCopiesProven = [](const core::Study& s) { return imageEditsDir(false, s).has_value(); }};
};

TEST_F(Uninstall, RemovesEveryProvenCopyAndKeepsViewersAndEverythingElse) {
  const core::Study a = ct(5);
  const core::Study unlisted = ct(6, false);  // known only by its marker
  const core::Study doc = document(31);
  const fs::path home = viewer();
  const core::Job paused = pausedDownload(7);
  const fs::path strayTmp = lib.data / ".tmp" / std::string(32, 'b');  // no job marker
  test::WriteText(strayTmp / "x", "x");
  test::WriteText(lib.data / "notes.txt", "mine");
  auto self = platform::CurrentProcess();
  ASSERT_TRUE(lib.store->Update([&](core::Library& l) -> Status {
    l.account = core::Account{"doctor", 17, "Врач", {}};
    // The pid is that of this live test process, but the creation time is one off, so the entry
    // describes an earlier process whose pid was reused. With the exact creation time the run
    // would be refused, as the refusal table shows.
    l.running = core::Running{self->pid, self->created + 1, a.key, "v"};  // exited
    return Ok();
  }));
  // Taken after the last store update, so the later comparisons measure the clean-up alone.
  const Json before = readIndex();

  // The streamed text is evaluated only when the assertion fails. On success the clean-up runs
  // once; on failure the message printed comes from a second run.
  ASSERT_TRUE(run()) << errorOf(run());
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(a.path)));
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(unlisted.path)));
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(doc.path) / core::PathFromUtf8(doc.attachment)));
  EXPECT_FALSE(fs::exists(jobWorkFolder(paused)));
  EXPECT_FALSE(fs::exists(lib.data / "Patients"));  // pruned up to and including Patients
  EXPECT_TRUE(fs::exists(home / "romexis.jar"));
  EXPECT_TRUE(fs::exists(strayTmp / "x"));
  EXPECT_TRUE(fs::exists(lib.data / "notes.txt"));

  const Json after = readIndex();
  EXPECT_TRUE(after["studies"].empty());
  // Two jobs were added, the viewer's and the paused CT download. Removing the patient's one
  // leaves 1.
  ASSERT_EQ(after["jobs"].size(), 1u);
  EXPECT_EQ(after["jobs"][0]["kind"], "viewer");
  // The stale entry does not block the run, but it holds a study's key, so it must go with the
  // studies.
  EXPECT_FALSE(after.contains("running"));
  EXPECT_EQ(after["account"], before["account"]);
  EXPECT_EQ(after["settings"], before["settings"]);
  EXPECT_EQ(after["viewers"], before["viewers"]);
  EXPECT_EQ(after["device"], before["device"]);
  // An equal backup means the earlier list of patients' studies does not live on in the .bak file.
  EXPECT_EQ(test::ReadText(index()), test::ReadText(index().string() + ".bak"));
  // Windows keeps the user's files private by the folder's ACL, not by mode bits.
  if (test::HasPosixModes()) { EXPECT_EQ(fs::status(index()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write); }
  // The viewer's work folder belongs to the viewer job, which stays.
  for (const auto& j : lib.store->Snapshot().jobs)
    if (j.kind == "viewer") { EXPECT_TRUE(fs::exists(jobWorkFolder(j))); }

  // A second run finds nothing listed and removes only what the scan still proves.
  const core::Study late = ct(8, false);
  ASSERT_TRUE(run()) << errorOf(run());
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(late.path)));
  EXPECT_TRUE(fs::exists(home / "romexis.jar"));
}

TEST_F(Uninstall, OlderLayoutCopyInAnEarlierDataFolderIsProvenByItsMarker) {
  // Made before record folders existed, in a data folder chosen earlier: the index knows neither
  // its data root nor a record folder; the marker tells both.
  const fs::path earlier = lib.dir / "earlier";
  core::Job job = test::SampleJob(earlier, "ct", 5);
  // Must be cleared before artifactPath is called, since the path and the marker are both built
  // from the job.
  job.recordFolder.clear();
  const fs::path at = artifactPath(job);
  test::WriteText(at / "study" / "ct.dcm", "dcm");
  ASSERT_TRUE(writeArtifact(at, test::MarkerFor(job)));
  core::Study s = studyOf(job);
  // Only the root is blanked. The study keeps its path, which leads the clean-up to the copy and
  // its marker.
  s.dataRoot.clear();
  list(s);
  // Another copy there that the index forgot: found because that folder is now a root.
  core::Job forgotten = test::SampleJob(earlier, "ct", 6);
  forgotten.recordFolder.clear();
  test::WriteText(artifactPath(forgotten) / "ct.dcm", "dcm");
  ASSERT_TRUE(writeArtifact(artifactPath(forgotten), test::MarkerFor(forgotten)));

  ASSERT_TRUE(run()) << errorOf(run());
  EXPECT_FALSE(fs::exists(at));
  EXPECT_FALSE(fs::exists(artifactPath(forgotten)));
  EXPECT_FALSE(fs::exists(earlier / "Patients"));
  // Pruning stops below the data root: Patients goes, but the folder the user chose stays.
  EXPECT_TRUE(fs::exists(earlier));
}

// A package may hold files with the names of the program's markers anywhere below its top: they
// are the package's content, never read as markers, and never stop the removal.
TEST_F(Uninstall, MarkerNamesInsideAPackageAreContent) {
  const core::Study listed = ct(5);
  const core::Study unlisted = ct(6, false);  // proved by its own marker alone
  // Both ways of finding a copy are covered, through the index and through the scan.
  for (const auto& s : {listed, unlisted}) {
    // "-sub" comes before the folder's own marker in name order.
    for (const char* sub : {"sub", "-sub"}) {
      // In byte order '-' is 0x2D and '.' is 0x2E, so "-sub" sorts ahead of ".ks-artifact.json"
      // while "sub" sorts after it. A scan in name order therefore meets nested marker names both
      // before and after the real one.
      const fs::path inside = core::PathFromUtf8(s.path) / sub;
      test::WriteText(inside / ".ks-artifact.json", "not a marker");
      test::WriteText(inside / ".ks-import.json", "{}");
      test::WriteText(inside / ".ks-file-9.json", "{}");
    }
  }
  ASSERT_TRUE(run()) << errorOf(run());
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(listed.path)));
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(unlisted.path)));
  EXPECT_FALSE(fs::exists(lib.data / "Patients"));
}

// A missing library.json counts as success, and the run must not create one.
TEST_F(Uninstall, NothingToDoWithoutAnIndex) {
  test::TempDir empty;
  EXPECT_TRUE(clearUninstallPatients(empty / "library.json", options));
  EXPECT_FALSE(fs::exists(empty / "library.json"));
}

TEST_F(Uninstall, IndexThatCannotBeTrustedStopsBeforeAnyDeletion) {
  const core::Study a = ct(5);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"not JSON", "{\"studies\": ["},
      {"an array", "[]"},
      {"schema 2", "{\"schema\": 2, \"studies\": []}"},
      {"schema of the wrong type", "{\"schema\": \"1\"}"},
  };
  for (const auto& c : cases) {
    // Written straight to the file, because the store would not produce such contents.
    test::WriteText(index(), c.bytes);
    EXPECT_EQ(errorOf(run()), "Индекс библиотеки повреждён. Удаление файлов остановлено") << c.name;
    // The damaged bytes must stay as they were: a refused run neither repairs nor replaces the
    // index.
    EXPECT_EQ(test::ReadText(index()), c.bytes) << c.name;
  }
  EXPECT_TRUE(fs::exists(a.dcm.empty() ? core::PathFromUtf8(a.path) / "study" / "ct.dcm" : core::PathFromUtf8(a.dcm)));
  // Neither call reaches the contents of an index: the first path is relative, and the second has
  // the wrong file name. A missing library.json would have succeeded, so the second refusal comes
  // from the name.
  EXPECT_EQ(errorOf(clearUninstallPatients("config/library.json", options)), "Некорректный индекс библиотеки");
  EXPECT_EQ(errorOf(clearUninstallPatients(lib.dir / "config" / "index.json", options)),
            "Некорректный индекс библиотеки");
}

TEST_F(Uninstall, RefusalsLeaveEverythingInPlace) {
  const core::Study a = ct(5);
  const core::Study b = ct(6);
  auto self = platform::CurrentProcess();
  ASSERT_TRUE(self);
  const fs::path other = lib.dir / "other-root";
  // The cases share one library and run in order, so each undo must take back everything its
  // arrange did. Anything left over would change the error of the next case or fail the final run.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> undo;
    std::string error;
    // Set where the message is checked only by its beginning, for example when a path follows the
    // fixed text.
    bool prefixOnly = false;
  };
  const std::string markerText = "Служебный файл пациента не подтверждён: ";
  // The cases cover live viewer processes, a link, markers and jobs that disagree with their
  // place, an imported study and an absent drive. Each must be refused before the first deletion,
  // even though both CT copies are valid by themselves.
  Case cases[] = {
      {"Romexis still shows a study",
       [&] {
         (void)lib.store->Update([&](core::Library& l) -> Status {
           // The pid and the creation time both match this process, so the viewer counts as still
           // running.
           l.running = core::Running{self->pid, self->created, a.key, "v"};
           return Ok();
         });
       },
       [&] {
         (void)lib.store->Update([](core::Library& l) -> Status {
           l.running.reset();
           return Ok();
         });
       },
       "Закройте снимок в Romexis перед удалением"},
      {"an online window is open",
       [&] {
         (void)lib.store->Update([&](core::Library& l) -> Status {
           l.online.push_back(core::Running{self->pid, self->created, "", ""});
           return Ok();
         });
       },
       [&] {
         (void)lib.store->Update([](core::Library& l) -> Status {
           l.online.clear();
           return Ok();
         });
       },
       "Закройте окна онлайн-просмотра"},
      {"a link inside a study folder",
       [&] { fs::create_symlink(lib.dir.Path(), core::PathFromUtf8(b.path) / "study" / "link"); },
       [&] { fs::remove(core::PathFromUtf8(b.path) / "study" / "link"); }, "", true},
      {"a marker that names another data root",
       [&] {
         core::Job j = test::SampleJob(other, "ct", 9);
         // Built by hand, because artifactPath(j) would lead into the other root. The marker has
         // to lie in this data folder while naming a different one.
         const fs::path at = lib.data / "Patients" / "doctor-17" / j.recordFolder / core::PathFromUtf8("КТ_9");
         test::WriteText(at / ".ks-artifact.json", ToJson(test::MarkerFor(j)).dump());
       },
       [&] {
         fs::remove_all(lib.data / "Patients" / "doctor-17" / test::SampleJob(other).recordFolder / core::PathFromUtf8("КТ_9"));
       },
       markerText + (lib.data / "Patients" / "doctor-17" / test::SampleJob(other).recordFolder / core::PathFromUtf8("КТ_9") /
                     ".ks-artifact.json")
                        .string()},
      {"a broken download job",
       [&] {
         core::Job bad = test::SampleJob(lib.data, "ct", 10);
         bad.owner = "doctor-0";
         lib.AddJob(bad);
       },
       [&] {
         (void)lib.store->Update([](core::Library& l) -> Status {
           // Clearing the whole list is enough, since no other job was added in this test.
           l.jobs.clear();
           return Ok();
         });
       },
       "Повреждены сведения о загрузке пациента"},
      {"a work folder whose job names another root",
       [&] {
         core::Job j = test::SampleJob(other, "ct", 11);
         // The folder is where a work folder for this job id belongs, but the job inside names the
         // other root, so the two do not agree.
         test::WriteText(lib.data / ".tmp" / j.id / ".ks-job.json", ToJson(j).dump());
       },
       [&] { fs::remove_all(lib.data / ".tmp"); }, "Временная папка загрузки не подтверждена"},
      {"an imported study (no check for it in this build)",
       [&] {
         core::Study imp;
         imp.imported = true;
         imp.key = "import-" + std::string(32, 'c');
         imp.owner = "doctor-17";
         imp.path = core::Utf8Of(lib.data / "Patients" / "doctor-17" / core::PathFromUtf8("Импорт"));
         imp.dataRoot = lib.data.string();
         test::WriteText(core::PathFromUtf8(imp.path) / "ct.dcm", "dcm");
         list(imp);
       },
       [&] {
         (void)lib.store->Update([](core::Library& l) -> Status {
           // Removes only the imported study. The two CT studies must stay listed for the
           // following cases and the final run.
           std::erase_if(l.studies, [](const core::Study& s) { return s.imported; });
           return Ok();
         });
         fs::remove_all(lib.data / "Patients" / "doctor-17" / core::PathFromUtf8("Импорт"));
       },
       "Удаление импортированных исследований недоступно в этой сборке Kestrova"},
      {"the data root's drive is gone",
       [&] { options.volumeTop = [&](const fs::path&) { return lib.dir / "no-such-drive"; }; },
       [&] { options.volumeTop = {}; }, "Диск с файлами пациентов недоступен: ", true},
  };
  for (auto& c : cases) {
    c.arrange();
    // Read after arrange, because several cases change the index themselves. The later comparison
    // then shows that the refused run wrote nothing.
    const std::string before = test::ReadText(index());
    const Status st = run();
    ASSERT_FALSE(st) << c.name;
    if (c.prefixOnly)
      EXPECT_TRUE(st.error().Message().starts_with(c.error)) << c.name << ": " << st.error().Message();
    else
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
    // Both copies are checked, so a run that deleted one before noticing the problem would fail
    // here.
    EXPECT_TRUE(fs::exists(core::PathFromUtf8(a.path) / "study" / "ct.dcm")) << c.name;
    EXPECT_TRUE(fs::exists(core::PathFromUtf8(b.path) / "study" / "ct.dcm")) << c.name;
    EXPECT_EQ(test::ReadText(index()), before) << c.name;
    c.undo();
  }
  // With all the obstacles undone the same library is cleared, which shows that the refusals came
  // from the arranged conditions and not from the copies.
  ASSERT_TRUE(run()) << errorOf(run());
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(a.path)));
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(b.path)));
}

TEST_F(Uninstall, RunStoppedPartWayIsCompletedByTheNextRun) {
  const core::Study a = ct(5);
  const core::Study b = ct(6);
  const core::Study doc = document(31);
  // The fault is bound to the marker of file id 6, so the removals of the copy with id 5 go
  // through.
  test::FaultFileSystem faults;
  // The second copy's marker cannot be removed: its files are gone, the marker still proves it.
  faults.FailOn({.op = test::FsOp::Remove, .path = "КТ_6/.ks-artifact.json"});
  {
    // The faulty file system is in force only inside this block. The second run below works on the
    // real one.
    core::ScopedFileSystem scoped(faults);
    const Status st = run();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(kStoppedPrefix)) << st.error().Message();
  }
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(a.path)));
  // The content goes before the marker. In the opposite order a stop between the two would leave
  // files that nothing on disk proves.
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(b.path) / "study"));
  EXPECT_TRUE(fs::exists(core::PathFromUtf8(b.path) / ".ks-artifact.json"));
  // The run stops at the first failure, so the document listed after the second copy has not been
  // touched.
  EXPECT_TRUE(fs::exists(core::PathFromUtf8(doc.path) / core::PathFromUtf8(doc.attachment)));
  // The three are the CT copies 5 and 6 and document 31. The first is still listed although its
  // files are gone, so the next run has to accept a listed copy that no longer exists.
  EXPECT_EQ(readIndex()["studies"].size(), 3u);  // the index is rewritten only at the end

  ASSERT_TRUE(run()) << errorOf(run());
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(b.path)));
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(doc.path) / core::PathFromUtf8(doc.attachment)));
  EXPECT_TRUE(readIndex()["studies"].empty());
}

TEST_F(Uninstall, RefusedWhileTheDesktopApplicationRuns) {
  const core::Study a = ct(5);
  // Takes the instance mutex under the name derived from the config folder, which stands in for a
  // running application.
  auto held = platform::SingleInstance(platform::InstanceMutexName(lib.dir / "config"));
  ASSERT_TRUE(held && held->Acquired());
  // uninstallPatients receives only the options, so it needs the config folder from them. It must
  // be the same folder the mutex name was made from.
  options.configDir = lib.dir / "config";
  EXPECT_EQ(errorOf(uninstallPatients(options)), "Закройте Kestrova перед удалением файлов пациентов");
  EXPECT_TRUE(fs::exists(core::PathFromUtf8(a.path)));
  held->Release();
  // Releasing the mutex is the only change since the refusal, so the success shows that nothing
  // else stood in the way.
  ASSERT_TRUE(uninstallPatients(options));
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(a.path)));
}

TEST_F(Uninstall, AnImagesCopiesGoOnlyWhenTheirFolderProvesItself) {
  auto image = [&](std::int64_t fileId) {
    const core::Job job = test::SampleJob(lib.data, "attachment", fileId, "file-png");
    const std::string name = "Снимок_" + std::to_string(fileId) + ".png";
    test::WriteText(artifactPath(job) / name, "png");
    // Written at the job's marker path and naming the image, so both images are proven and differ
    // only in how their copies' folders came about.
    test::WriteText(artifactMarker(job), ToJson(test::MarkerFor(job, name)).dump());
    const core::Study s = studyOf(job, name);
    list(s);
    return s;
  };
  const core::Study proven = image(41);
  const core::Study unproven = image(42);
  // The program's own function supplies this folder, so the later check with false can prove it.
  auto edits = imageEditsDir(true, proven);
  ASSERT_TRUE(edits) << edits.error().Detail();
  test::WriteText(*edits / core::PathFromUtf8("копия.png"), "png");
  // The name has the form of a copies folder, Снимок_42.png.edits, but the test makes it by hand.
  // A matching name alone must not be enough to delete it.
  const fs::path handMade = core::PathFromUtf8(unproven.path) / (unproven.attachment + ".edits");
  test::WriteText(handMade / core::PathFromUtf8("чужое.png"), "png");

  // A folder that cannot be proven is passed over and does not make the run fail.
  ASSERT_TRUE(run()) << errorOf(run());
  EXPECT_FALSE(fs::exists(*edits));
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(proven.path) / core::PathFromUtf8(proven.attachment)));
  // The image has its own marker and is removed even though the folder beside it stays.
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(unproven.path) / core::PathFromUtf8(unproven.attachment)));
  EXPECT_TRUE(fs::exists(handMade / core::PathFromUtf8("чужое.png")));
}

}  // namespace
}  // namespace kestrova
