// Deleting a local copy and the folder and image actions, on a real data folder.
#include "core/paths.h"
#include "app/library/deletion.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/import/disc_state.h"
#include "app/library/markers.h"
#include "app/documents/image_copies.h"
#include "app/library/layout.h"
#include "platform/process.h"
#include "support/fault_fs.h"
#include "support/eventually.h"
#include "support/image_files.h"
#include "app/app_fixture.h"
#include "app/library/job_fixture.h"
#include "app/shell/library_install.h"
#include "support/temp_dir.h"
#include "webview/bindings.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A CT's folder proves itself by this file, so tests delete it to make a copy unproven, or fail
// its removal to stop a deletion at its marker.
constexpr const char* kCTMarker = ".ks-artifact.json";

// One deletion progress event as the fixture's callback decoded it. A field absent from the
// payload becomes an empty key or zero, so the assertions catch it.
struct progressEvent {
  std::string key;
  std::int64_t done = 0;
  std::int64_t total = 0;
};

// Runs a real App on a temporary folder, offline, signed in as the doctor whose library is `data`.
// Tests reach the operations in two ways: directly through `del()` and `reply(...)` with the
// fixture's `options`, or by name through a bindings table, which also covers argument passing and
// the JSON answer.
class StudyDeletion : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::StartApp(app, test::OfflineAppOptions(dir / "config")));
    ASSERT_TRUE(test::UseDoctorLibrary(*app, data));
    // The callback shares `eventsMu` with `events()`, because progress can arrive while a test is
    // reading. Names other than the deletion progress event and "state" are dropped.
    app->startup(Context::Background(), [this](const std::string& name, const Json& payload) {
      std::lock_guard lock(eventsMu);
      if (name == kStudyDeleteProgressEvent)
        progress.push_back({payload.value("key", ""), payload.value("done", std::int64_t{0}),
                            payload.value("total", std::int64_t{0})});
      if (name == "state") ++states;
    });
    // The monitor's first pass sets the network; the tests set it themselves afterwards.
    EXPECT_TRUE(test::Eventually([this] { return network() != "checking"; }));
    // Nothing is launched on the desktop: the path is recorded and `openResult` is returned. The
    // lambda reads `openResult` at the moment of the call, so a test can switch to a failure
    // without building the options again.
    options.openPath = [this](const fs::path& p) -> Status {
      opened.push_back(p);
      return openResult;
    };
  }

  // The app's own monitor writes this field too, so both helpers take the app's mutex for it.
  std::string network() {
    std::lock_guard lock(app->mu);
    return app->network;
  }
  void setNetwork(const std::string& n) {
    std::lock_guard lock(app->mu);
    app->network = n;
  }
  // A failed ASSERT in a helper returns from the helper only; the calling test goes on, marked as
  // failed.
  void signIn(const std::string& kind, std::int64_t id) { ASSERT_TRUE(test::SetAccount(*app, core::Account{kind, id, "Аккаунт", {}})); }

  // Adds the entry to the stored library without looking for a duplicate key, then hands it back
  // so that the builders below can end with this call.
  core::Study addStudy(core::Study s) {
    EXPECT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
      l.studies.push_back(s);
      return Ok();
    }));
    return s;
  }
  static core::Study studyOf(const core::Job& job, std::string attachment = {}) {
    return test::StudyOf(job, std::move(attachment));
  }
  // A CT stored by its download with its marker, listed in the library.
  core::Study ct(std::int64_t fileId = 5) {
    // The key and the folder both follow from the file id: ct(5) and ct(6) become КТ_5 and КТ_6
    // inside one record folder. Calling it twice with one id gives the same key and the same
    // folder.
    const core::Job job = test::SampleJob(data, "ct", fileId);
    const fs::path at = artifactPath(job);
    test::WriteText(at / "study" / "ct.dcm", "dcm");
    test::WriteText(at / "study" / "ct.txt", "txt");
    // The marker is made from the same job as the library entry, so the two agree on owner, file
    // and package. A copy without it is refused by the deletion.
    EXPECT_TRUE(writeArtifact(at, test::MarkerFor(job)));
    core::Study s = studyOf(job);
    s.dcm = core::Utf8Of(at / "study" / "ct.dcm");
    s.txt = core::Utf8Of(at / "study" / "ct.txt");
    return addStudy(s);
  }
  // A single PDF stored in its record folder beside its `.ks-file-` marker.
  core::Study document(std::int64_t fileId) {
    // With the "file-pdf" adapter the artifact path is the record folder itself, shared by all
    // documents of the record. That is why both the file name and the marker name carry the file
    // id.
    const core::Job job = test::SampleJob(data, "attachment", fileId, "file-pdf");
    const std::string name = "Файл_" + std::to_string(fileId) + ".pdf";
    test::WriteText(artifactPath(job) / name, "%PDF");
    Artifact m = test::MarkerFor(job, name);
    test::WriteText(artifactMarker(job), ToJson(m).dump());
    return addStudy(studyOf(job, name));
  }
  bool listed(const std::string& key) {
    for (const auto& s : app->Store().Snapshot().studies)
      if (s.key == key) return true;
    return false;
  }
  // Returns a copy made under the lock, so a test can walk it while the callback is free to
  // append.
  std::vector<progressEvent> events() {
    std::lock_guard lock(eventsMu);
    return progress;
  }
  // Deletes with whatever `options` hold at that moment and no bindings table in between.
  // Confirmation is given unless a test passes false to reach the refusals.
  Reply del(const std::string& key, bool confirmed = true) { return reply(DeleteStudy(*app->library, key, confirmed, options)); }

  test::TempDir dir;
  fs::path data = dir / "data";
  std::mutex eventsMu;
  std::vector<progressEvent> progress;
  int states = 0;
  std::vector<fs::path> opened;
  Status openResult = Ok();
  // Starts with only `openPath` set. Tests add `removeImported` or `studyImagePath` when they need
  // them, and the answers while these are empty are tested as well.
  StudyDeletionOptions options;
  std::unique_ptr<App> app;  // last: its tasks write into the members above
};

TEST_F(StudyDeletion, RemovesTheCopyWithProgressAndForgetsIt) {
  const core::Study s = ct();
  // Startup has already raised "state" events, so only the growth of the counter shows that the
  // deletion announced itself.
  const int before = states;
  webview::Bindings table;
  ASSERT_TRUE(RegisterStudyDeletion(*app, table, options));
  auto answer = table.Call("DeleteStudy", Json::array({s.key, true}));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], true) << answer->dump();
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(s.path)));
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(s.path).parent_path()));  // the emptied record folder
  // Pruning of emptied parents stops at the account's folder, which stays even with nothing left
  // in it.
  EXPECT_TRUE(fs::exists(data / "Patients" / "doctor-17"));
  EXPECT_FALSE(listed(s.key));
  const auto ev = events();
  // The opening event with zero done and the closing one with done equal to total are required;
  // how many come between them is left open.
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev.front().key, s.key);
  EXPECT_EQ(ev.front().done, 0);
  EXPECT_EQ(ev.back().done, ev.back().total);
  EXPECT_GT(states, before);
}

TEST_F(StudyDeletion, AppBindsTheThreeOperations) {
  webview::Bindings table;
  ASSERT_TRUE(app->Register(table));
  for (const char* name : {"DeleteStudy", "OpenStudyFolder", "OpenStudyImage"}) EXPECT_TRUE(table.Has(name)) << name;
  // The key is unknown and the confirmation is missing as well. The answer names the account,
  // which shows that availability is checked before confirmation.
  auto answer = table.Call("DeleteStudy", Json::array({"doctor-17-1-x", false}));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["error"], "Исследование недоступно этому аккаунту");
}

// Several obstacles hold at once and are lifted one by one. Most calls pass confirmed = false, so
// each would be refused for that alone; receiving another message proves that the other check runs
// earlier. When nothing else is in the way, the request for confirmation is what remains.
TEST_F(StudyDeletion, RefusalsComeInTheirOrderAndConfirmationLast) {
  const core::Study s = ct();
  core::Job foreign = test::SampleJob(data, "ct", s.fileId);
  foreign.owner = "clinic-5";  // a download of the same file by any account counts
  foreign.status = "paused";
  ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
    l.jobs.push_back(foreign);
    return Ok();
  }));
  EXPECT_EQ(del(s.key, false).error, "Сначала завершите или отмените загрузку этого файла");

  ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
    // `jobs.back()` is the foreign job pushed above. A cancelled job no longer blocks, so the next
    // refusal can come only from the running viewer.
    l.jobs.back().status = "cancelled";
    return Ok();
  }));
  // The test's own process plays the viewer: it is certain to be alive, and its id and creation
  // time are the real ones.
  auto self = platform::CurrentProcess();
  ASSERT_TRUE(self);
  ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
    l.running = core::Running{self->pid, self->created, s.key, "v1"};
    return Ok();
  }));
  EXPECT_EQ(del(s.key, false).error, "Сначала закройте снимок в Romexis");

  {
    // The running viewer is still recorded here, yet the answer is about the file check: the held
    // lock is reported ahead of the viewer. The same holds for `viewerMu` in the next block.
    auto files = app->downloadMu.TryShared("x");
    ASSERT_TRUE(files);
    EXPECT_EQ(del(s.key).error, "Дождитесь проверки файла перед удалением");
  }
  {
    auto openingHeld = app->viewerMu.Try();
    ASSERT_TRUE(openingHeld);
    const Reply r = del(s.key, false);
    EXPECT_EQ(r.error, "Дождитесь завершения текущего открытия");
    EXPECT_EQ(r.reason, "local_open_busy");
  }
  // Romexis exited (another process took its id).
  ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
    // A process is recognised by its id together with its creation time. Moving the time by one
    // leaves a live id that belongs to somebody else, and that counts as the viewer having exited.
    l.running->created += 1;
    return Ok();
  }));
  EXPECT_EQ(del(s.key, false).error, "Подтвердите удаление локальной копии");
  EXPECT_TRUE(fs::exists(core::PathFromUtf8(s.dcm)));
  // None of the refusals above sent a progress event, so the dialog never sees a deletion begin
  // that was not allowed.
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(del(s.key).ok);
  EXPECT_FALSE(listed(s.key));
}

// A copy whose files are proven gone (its folder removed outside the program, or emptied to its
// last marker by a deletion killed there) is listed as missing and its entry goes without
// anything else being touched; a folder of other files without its marker stays refused.
TEST_F(StudyDeletion, MissingCopyLeavesTheListAndNothingElse) {
  // `leave` brings the copy on disk into the state under test; `removed` tells whether the
  // deletion should then drop the entry or refuse.
  struct Case {
    const char* name;
    std::function<void(const core::Study&)> leave;
    bool removed;
  };
  const Case cases[] = {
      {"folder deleted outside", [](const core::Study& s) { fs::remove_all(core::PathFromUtf8(s.path)); }, true},
      {"killed after its last marker",
       [](const core::Study& s) {
         // Empties the folder but keeps the folder itself, which is what remains when a deletion
         // dies between removing the marker and removing the directory.
         for (const auto& e : fs::directory_iterator(core::PathFromUtf8(s.path))) fs::remove_all(e.path());
       },
       true},
      {"other files, no marker", [](const core::Study& s) { fs::remove(core::PathFromUtf8(s.path) / kCTMarker); }, false},
  };
  // The cases use ids 61, 62 and 63, so each has its own key and folder while all of them share
  // one record folder.
  std::int64_t fileId = 60;
  for (const auto& c : cases) {
    const core::Study s = ct(++fileId);
    // This file lies beside the copy in the record folder. It would disappear if the deletion
    // reached above the copy's own folder or pruned a parent that is not empty.
    const fs::path neighbour = core::PathFromUtf8(s.path).parent_path() / core::PathFromUtf8("чужой.txt");
    test::WriteText(neighbour, "keep");
    c.leave(s);
    // Starting from false also fails the case when the study is absent from the state altogether.
    bool missing = false;
    const Json state = app->State();
    for (const auto& st : state["studies"])
      if (st["key"] == s.key) missing = st["missing"].get<bool>();
    // Expected in all three cases, including the one whose files are still there. Being shown as
    // missing therefore does not mean the entry may be dropped: without the marker the deletion
    // below refuses.
    EXPECT_TRUE(missing) << c.name;
    const Reply r = del(s.key);
    EXPECT_EQ(r.ok, c.removed) << c.name << ": " << r.error;
    EXPECT_EQ(listed(s.key), !c.removed) << c.name;
    EXPECT_TRUE(fs::exists(neighbour)) << c.name;
    if (c.removed) {
      EXPECT_FALSE(fs::exists(core::PathFromUtf8(s.path))) << c.name;
    } else {
      EXPECT_EQ(r.error, "Служебные сведения о копии не подтверждены. Файлы не удалены") << c.name;
      EXPECT_TRUE(fs::exists(core::PathFromUtf8(s.dcm))) << c.name;
    }
  }
  // An import whose folder went: its own removal is never asked.
  core::Study imported;
  // The folder named below is never created, so this import is missing from the start.
  imported.imported = true;
  imported.key = "import-" + std::string(32, 'b');
  imported.owner = "doctor-17";
  imported.path = core::Utf8Of(data / "Patients" / "doctor-17" / core::PathFromUtf8("Ушедший импорт"));
  imported.dataRoot = data.string();
  addStudy(imported);
  // The callback can only fail, so the success expected below is possible only if it is not called
  // for a folder that is gone.
  options.removeImported = [](const RemoveProgress&, const core::Study&) -> Status {
    return Fail(Error("Файл не найден"));
  };
  const Reply r = del(imported.key);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(listed(imported.key));
}

// The files go, then the library cannot be written: the entry stays, listed as missing, and the
// next attempt finishes.
TEST_F(StudyDeletion, DeletionThatCannotRecordItsResultIsFinishedByTheNextAttempt) {
  const core::Study s = ct();
  {
    test::FaultFileSystem faults;
    // The failure is limited to new files under the config folder, where the library is kept.
    // Removals in the data folder go through, so the copy disappears and only the record of it
    // cannot be written.
    faults.FailOn({.op = test::FsOp::CreateUnique, .path = (dir / "config").string(), .err = EROFS});
    core::ScopedFileSystem scoped(faults);
    EXPECT_FALSE(del(s.key).ok);
  }
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(s.path)));
  // The old entry is kept rather than lost. The second attempt runs with the real file system back
  // and meets an entry without a folder, which it may drop.
  EXPECT_TRUE(listed(s.key));
  const Reply r = del(s.key);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(listed(s.key));
}

// A deletion killed after its last marker leaves an empty folder: the next start finishes it, so
// a new download of the file finds no folder in its way.
TEST_F(StudyDeletion, NextStartFinishesADeletionKilledAfterItsLastMarker) {
  // Two leftovers that look alike in the list get different treatment: an empty folder is the
  // trace of an unfinished deletion, while an absent folder may only mean a disk that is not
  // connected.
  const core::Study s = ct();
  const core::Study kept = ct(6);
  fs::remove_all(core::PathFromUtf8(kept.path));  // deleted outside: stays listed as missing
  for (const auto& e : fs::directory_iterator(core::PathFromUtf8(s.path))) fs::remove_all(e.path());
  // The first App is destroyed before another starts on the same config folder, so two of them
  // never run over one library.
  app.reset();
  ASSERT_TRUE(test::StartApp(app, test::OfflineAppOptions(dir / "config")));
  app->startup(Context::Background(), [](const std::string&, const Json&) {});
  // Checked straight after `startup` with no waiting, so the clean-up has to be finished by the
  // time that call returns.
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(s.path)));
  EXPECT_FALSE(listed(s.key));
  EXPECT_TRUE(listed(kept.key));
}

TEST_F(StudyDeletion, InterruptedDeletionKeepsTheRecordAndIsConfirmedAgain) {
  // One copy serves both cases and the final deletion, so each round continues from what the
  // previous failure left on disk instead of from a full copy.
  const core::Study s = ct();
  struct Case {
    const char* name;
    test::FsFault fault;
  };
  const Case cases[] = {
      {"a study file", {.op = test::FsOp::Remove, .path = "ct.dcm"}},
      {"the marker", {.op = test::FsOp::Remove, .path = kCTMarker}},
  };
  for (const auto& c : cases) {
    test::FaultFileSystem faults;
    // Each case has its own fault file system, so a fault from the round before cannot stop this
    // one. It is in force only inside the inner block.
    faults.FailOn(c.fault);
    {
      core::ScopedFileSystem scoped(faults);
      const Reply r = del(s.key);
      EXPECT_FALSE(r.ok) << c.name;
      EXPECT_FALSE(r.error.empty()) << c.name;
    }
    EXPECT_TRUE(listed(s.key)) << c.name;
    EXPECT_TRUE(fs::exists(core::PathFromUtf8(s.path) / kCTMarker)) << c.name;  // markers go last
  }
  // No faults are installed any more. The remaining marker still proves the folder, and that is
  // enough to finish.
  EXPECT_TRUE(del(s.key).ok);
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(s.path)));
  EXPECT_FALSE(listed(s.key));
}

// On Windows a CT that another program (the viewer) holds open refuses the removal of its files
// and folders with ERROR_SHARING_VIOLATION or ERROR_ACCESS_DENIED, both EACCES after the mapping;
// Wine allows it, so the refusal is injected at each kind of entry. The user reads the system's
// text, the copy stays listed and proves itself by its marker, and confirming again finishes it.
TEST_F(StudyDeletion, InjectedFilesHeldOpenStopTheDeletionAndItIsConfirmedAgain) {
  struct Case {
    const char* name;
    std::string path;
    // Which matching removal fails. "study" also occurs in the paths of study/ct.dcm and
    // study/ct.txt, so these are matches one and two and the folder itself is number 3. The other
    // two names belong to a single entry, so their cases need no counting.
    int nth;
  };
  // The files go first, then the folders, then the marker: the folder is the third "study".
  const Case cases[] = {{"a study file", "ct.dcm", 0}, {"the study's folder", "study", 3}, {"the marker", kCTMarker, 0}};
  for (const auto& c : cases) {
    // A full copy is stored again in every round. The same id can be reused because each round
    // ends with the folder gone and the entry dropped.
    const core::Study s = ct(70);
    test::FaultFileSystem faults;
    faults.FailOn({.op = test::FsOp::Remove, .path = c.path, .nth = c.nth, .err = EACCES});
    {
      core::ScopedFileSystem scoped(faults);
      const Reply r = del(s.key);
      EXPECT_FALSE(r.ok) << c.name;
      // The message must begin with the text of the injected error: the cause reaches the user
      // instead of being replaced by a general phrase.
      EXPECT_TRUE(r.error.starts_with("Сбой, заданный тестом: Remove")) << c.name << ": " << r.error;
    }
    EXPECT_TRUE(listed(s.key)) << c.name;
    EXPECT_TRUE(fs::exists(core::PathFromUtf8(s.path) / kCTMarker)) << c.name;
    // Confirming again works at every stopping point, whether both files, only the folder or only
    // the marker are still to be removed.
    EXPECT_TRUE(del(s.key).ok) << c.name;
    EXPECT_FALSE(fs::exists(core::PathFromUtf8(s.path))) << c.name;
    EXPECT_FALSE(listed(s.key)) << c.name;
  }
}

TEST_F(StudyDeletion, ImportedStudyGoesThroughItsOwnRemovalAndMustBeGoneAfter) {
  core::Study imported;
  imported.imported = true;
  imported.key = "import-" + std::string(32, 'a');
  imported.owner = "doctor-17";
  imported.path = core::Utf8Of(data / "Patients" / "doctor-17" / core::PathFromUtf8("Импорт"));
  imported.dataRoot = data.string();
  // No marker is written. An import is not proven by one; its removal is handed to
  // `removeImported`, and while that is empty the deletion refuses.
  test::WriteText(core::PathFromUtf8(imported.path) / "ct.dcm", "dcm");
  addStudy(imported);
  EXPECT_EQ(del(imported.key).error, "Удаление импортированного исследования недоступно");
  // A removal that answers success while the folder is still there keeps the record.
  options.removeImported = [](const RemoveProgress&, const core::Study&) { return Ok(); };
  // A success from the callback is not taken at its word: the folder is looked for afterwards, and
  // the entry goes only when it is gone.
  EXPECT_EQ(del(imported.key).error, "Не удалось подтвердить удаление файлов. Локальная запись сохранена");
  EXPECT_TRUE(listed(imported.key));
  options.removeImported = [](const RemoveProgress& progress, const core::Study& st) -> Status {
    fs::remove_all(core::PathFromUtf8(st.path));
    // Progress travels through the reporter passed in, so an import's removal can feed the same
    // events as an ordinary one.
    progress(1, 1);
    return Ok();
  };
  ASSERT_TRUE(del(imported.key).ok);
  EXPECT_FALSE(listed(imported.key));
}

TEST_F(StudyDeletion, SingleFileGoesWithItsMarkerAndLeavesItsNeighbours) {
  // Both documents belong to the same record and therefore lie in one folder, told apart only by
  // the ids 31 and 32 in their names.
  const core::Study a = document(31);
  const core::Study b = document(32);
  ASSERT_TRUE(del(a.key).ok);
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(a.path) / core::PathFromUtf8(a.attachment)));
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(a.path) / ".ks-file-31.json"));
  EXPECT_TRUE(fs::exists(core::PathFromUtf8(b.path) / core::PathFromUtf8(b.attachment)));
  EXPECT_TRUE(fs::exists(core::PathFromUtf8(b.path) / ".ks-file-32.json"));
  const auto ev = events();
  // A single file reports once, as 1 of 1, without the zero event that opens the deletion of a
  // folder.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].done, 1);
  EXPECT_EQ(ev[0].total, 1);
  ASSERT_TRUE(del(b.key).ok);
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(b.path)));  // the record folder, now empty
}

TEST_F(StudyDeletion, SharedCopyNeedsTheServiceWordWhileOnlineAndGoesForEveryone) {
  core::Study s = ct();
  core::Record seen = s.record;  // the clinic's view of the record lists the same file
  seen.files.push_back(core::File{});
  seen.files.back().id = s.fileId;
  seen.files.back().recordId = s.record.id;
  seen.files.back().ct = true;
  // Access is granted anew before each attempt, so that none depends on what an earlier refusal
  // did to the stored entry. It is stamped with the app's own clock, the one the app measures its
  // age by.
  auto grant = [&] {
    ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
      // Index 0 is the copy that `ct()` has just added. Its owner stays doctor-17; the clinic is
      // let in by this access entry only.
      l.studies[0].access["clinic-5"] = core::StudyAccess{seen, core::Time::At(app->Now())};
      return Ok();
    }));
  };
  grant();
  signIn("clinic", 5);
  setNetwork("online");  // the service does not confirm the clinic's access: refused
  EXPECT_FALSE(del(s.key).ok);
  grant();
  // Opening the folder needs the same confirmation of access as deleting, and the refusal comes
  // before `openPath` is called.
  EXPECT_FALSE(reply(OpenStudyFolder(*app->library, s.key, options)).ok);
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(fs::exists(core::PathFromUtf8(s.dcm)));
  grant();
  setNetwork("offline");  // the stored entry is trusted
  const Reply r = del(s.key);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(s.path)));
  // The clinic deleted a copy owned by the doctor, and the entry itself is gone, not merely the
  // clinic's access to it.
  EXPECT_FALSE(listed(s.key));
}

TEST_F(StudyDeletion, AnotherAccountsCopyWithoutAccessIsUnavailable) {
  const core::Study s = ct();
  signIn("clinic", 5);
  // With no access entry the answer is the same as for a key the library does not have, so it does
  // not tell whether such a copy exists.
  EXPECT_EQ(del(s.key).error, "Исследование недоступно этому аккаунту");
  EXPECT_TRUE(fs::exists(core::PathFromUtf8(s.dcm)));
}

TEST_F(StudyDeletion, DeletingTheStudyADiscCopyAddedClearsTheDiscResult) {
  const core::Study s = ct();
  // Puts the disc dialog into the state of a finished copy. "added" ties that result to the study,
  // so deleting this key has to reset it.
  app->disc->Edit([&](Json& d) {
    d["owner"] = "doctor-17";
    d["status"] = "done";
    d["added"] = s.key;
    d["existing"] = true;
    d["revision"] = 4;
  });
  // Through the program's own wiring: the disc dialog hears of the deletion from it.
  webview::Bindings table;
  ASSERT_TRUE(app->Register(table));
  auto answer = table.Call("DeleteStudy", Json::array({s.key, true}));
  ASSERT_TRUE(answer);
  ASSERT_EQ((*answer)["ok"], true) << answer->dump();
  // `Edit` is used here to read the state. The result is back to "ready" with no study attached,
  // and the revision has moved by exactly one, from 4 to 5.
  app->disc->Edit([](Json& d) {
    EXPECT_EQ(d["status"], "ready");
    EXPECT_EQ(d["added"], "");
    EXPECT_EQ(d["existing"], false);
    EXPECT_EQ(d["revision"], 5);
  });
}

TEST_F(StudyDeletion, OpenStudyFolder) {
  const core::Study s = ct();
  ASSERT_TRUE(reply(OpenStudyFolder(*app->library, s.key, options)).ok);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], core::PathFromUtf8(s.path));

  // The opener's own text is meant for developers, so the user gets a fixed message in its place.
  openResult = Fail(Error("xdg-open failed"));
  EXPECT_EQ(reply(OpenStudyFolder(*app->library, s.key, options)).error, "Не удалось открыть папку в Проводнике Windows");
  {
    auto held = app->viewerMu.Try();
    EXPECT_EQ(reply(OpenStudyFolder(*app->library, s.key, options)).reason, "local_open_busy");
  }
  fs::remove_all(core::PathFromUtf8(s.path));  // a disconnected disk
  EXPECT_EQ(reply(OpenStudyFolder(*app->library, s.key, options)).error, "Папка недоступна. Проверьте диск");
  // Two calls in all: the successful one and the one that failed. The busy viewer and the absent
  // folder were both answered without reaching the opener.
  EXPECT_EQ(opened.size(), 2u);
}

TEST_F(StudyDeletion, OpenStudyImage) {
  const core::Study s = document(41);
  // `studyImagePath` is still empty, and without it the operation is reported as unavailable.
  EXPECT_EQ(reply(OpenStudyImage(*app->library, s.key, options)).error, "Открытие изображений стандартной программой недоступно");
  // This resolver decides whether a format may be opened, and its error text is passed to the user
  // unchanged.
  options.studyImagePath = [](const core::Study& st) -> Result<fs::path> {
    if (st.attachment.ends_with(".pdf")) return Fail(Error("Этот формат нельзя открыть как изображение"));
    return core::PathFromUtf8(st.path) / core::PathFromUtf8(st.attachment);
  };
  EXPECT_EQ(reply(OpenStudyImage(*app->library, s.key, options)).error, "Этот формат нельзя открыть как изображение");
  // The same PDF is now let through. The operation does not judge the format itself; it opens the
  // path the resolver returns.
  options.studyImagePath = [](const core::Study& st) -> Result<fs::path> { return core::PathFromUtf8(st.path) / core::PathFromUtf8(st.attachment); };
  ASSERT_TRUE(reply(OpenStudyImage(*app->library, s.key, options)).ok);
  EXPECT_EQ(opened.back(), core::PathFromUtf8(s.path) / core::PathFromUtf8(s.attachment));
  openResult = Fail(Error("no handler"));
  EXPECT_EQ(reply(OpenStudyImage(*app->library, s.key, options)).error,
            "Не удалось открыть изображение. Выберите приложение для этого формата в настройках Windows");
}

// An image stored in its record folder, with its folder of marked-up copies.
TEST_F(StudyDeletion, ImageGoesWithItsVerifiedCopiesOnly) {
  // Stores a small real PNG directly in the record folder with its per-file marker, as
  // `document()` does for a PDF.
  auto image = [&](std::int64_t fileId) {
    const core::Job job = test::SampleJob(data, "attachment", fileId, "file-png");
    const std::string name = "Снимок_" + std::to_string(fileId) + ".png";
    test::WriteText(artifactPath(job) / name, test::MakePNG(2, 2));
    test::WriteText(artifactMarker(job), ToJson(test::MarkerFor(job, name)).dump());
    return addStudy(studyOf(job, name));
  };
  const core::Study s = image(51);
  const core::Study unproven = image(52);
  // The two images differ in how their folder of copies came about: this one is obtained from
  // `imageEditsDir`, while the one for `unproven` is created by hand under the attachment's name
  // plus ".edits" and has no service file.
  auto edits = imageEditsDir(true, s);
  ASSERT_TRUE(edits) << edits.error().Detail();
  test::WriteText(*edits / core::PathFromUtf8("копия.png"), "png");
  const fs::path handMade = core::PathFromUtf8(unproven.path) / (unproven.attachment + ".edits");
  fs::create_directories(handMade);

  // Through the application's own table, whose deletion knows the copies.
  webview::Bindings table;
  ASSERT_TRUE(app->Register(table));
  auto refused = table.Call("DeleteStudy", Json::array({unproven.key, true}));
  ASSERT_TRUE(refused);
  // The copies are checked before anything is removed, so an unproven folder keeps the image and
  // its entry too.
  EXPECT_EQ((*refused)["error"], "Папка сохранённых изображений не подтверждена: нет служебного файла");
  EXPECT_TRUE(listed(unproven.key));
  EXPECT_TRUE(fs::exists(core::PathFromUtf8(unproven.path) / core::PathFromUtf8(unproven.attachment)));

  auto done = table.Call("DeleteStudy", Json::array({s.key, true}));
  ASSERT_TRUE(done);
  EXPECT_TRUE((*done)["ok"].get<bool>()) << done->dump();
  EXPECT_FALSE(fs::exists(*edits));
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(s.path) / core::PathFromUtf8(s.attachment)));
  EXPECT_FALSE(listed(s.key));
  // Both images share a record folder, yet deleting one leaves the other's folder of copies alone.
  EXPECT_TRUE(fs::exists(handMade));
}

}  // namespace
}  // namespace kestrova
