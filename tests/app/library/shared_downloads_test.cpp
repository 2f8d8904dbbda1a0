// The library shared between accounts and the queuing of downloads, against the fake service
// with a doctor and a clinic signing in on one computer.
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "app/library/markers.h"
#include "app/library/downloads.h"
#include "app/library/sharing.h"
#include "core/crypto.h"
#include "app/app_fixture.h"
#include "app/library/job_fixture.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs sharing and queuing calls on a started app and checks the outcome in the stored library, in
// the state shown to the signed-in account and in the service's request counts. Shared starts the
// app, points the library at a data folder and supplies the sign-in helpers. SharedPass adds
// twelve studies for measuring whole sync passes, and Queueing adds a viewer and a CT package and
// signs the doctor in. A typical test gives the service its records, signs an account in, acts,
// then signs in the other account to see its view. Service faults added beforehand decide which
// request is delayed, held or refused.
constexpr const char* kDoctor = "doctor-17";
constexpr const char* kClinic = "clinic-5";
// The tests write this number out in request paths such as "/records/7001", so a new value here
// has to be carried into those strings too.
constexpr std::int64_t kRecord = 7001;
constexpr std::int64_t kFile = 91;

// Each file points back to the record through recordId and is marked as a CT. An empty list gives
// a record that exists but lists no file, and the name lets a test tell whose version of the
// record it is looking at.
core::Record record(std::int64_t id, std::vector<std::int64_t> files, std::string name = "Петров Пётр") {
  core::Record r;
  r.id = id;
  r.name = std::move(name);
  r.birth = "1970-03-04";
  for (auto f : files) {
    core::File file;
    file.id = f;
    file.recordId = id;
    file.ct = true;
    r.files.push_back(file);
  }
  return r;
}

class Shared : public test::ServiceAppTest {
 protected:
  void SetUp() override {
    service.AddSampleData();
    ASSERT_TRUE(startApp(appOptions()));
    fs::create_directories(data);
    // The app must have started before this, because the data folder is a setting kept in its
    // store.
    ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
      l.settings.dataDir = data.string();
      return Ok();
    }));
  }

  // The network state is written after the sign-in, so the value passed here is the one in force
  // when the helper returns.
  void signIn(const std::string& key, const std::string& network = "online") {
    ASSERT_TRUE(test::SignIn(*app, service, key));
    setNetwork(network);
  }
  void signOut() {
    app->Api().Forget();
    ASSERT_TRUE(test::SetAccount(*app, std::nullopt));
  }
  // app->network is shared with the app's own code and is written under app->mu.
  void setNetwork(const std::string& n) {
    std::lock_guard lock(app->mu);
    app->network = n;
  }

  // The doctor's downloaded CT of kRecord, present on the disk.
  core::Study doctorStudy(std::map<std::string, core::StudyAccess> access = {}) {
    core::Study s;
    s.owner = kDoctor;
    s.fileId = kFile;
    // The name differs from the one in the clinic's records, so a test can see which account's
    // reading of the record is shown.
    s.record = record(kRecord, {kFile}, "Вид врача");
    s.revision = core::Sha256Hex("ct");
    // The key is built from owner, file and revision, so all three must be set first.
    s.key = core::StudyKey(s.owner, s.fileId, s.revision);
    s.path = core::Utf8Of(data / "Patients" / kDoctor / "ct");
    s.dcm = s.path + "/ct.dcm";
    // The image and its marker are written before the study is stored. The state is later expected
    // to report the copy as not missing.
    test::WriteText(s.dcm, "DICM");
    test::WriteText(fs::path(s.path) / kArtifactMarkerName, "{}");  // a copy is there with its marker
    s.access = std::move(access);
    // EXPECT is needed here because the helper returns a value, and gtest's fatal assertions
    // compile only in functions returning void.
    EXPECT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
      l.studies.push_back(s);
      return Ok();
    }));
    return s;
  }

  Json stateStudies() { return app->State()["studies"]; }
  core::Study stored(const std::string& key) {
    for (const auto& s : app->Store().Snapshot().studies)
      if (s.key == key) return s;
    // An unknown key fails the test without stopping it, and the caller goes on with an empty
    // study. The returned study is a copy, so changing it leaves the library as it was.
    ADD_FAILURE() << "no study " << key;
    return {};
  }

  // dir comes from the base fixture, which is constructed before this member, so the path can be
  // built in the initializer.
  fs::path data = dir / "data";
};

TEST_F(Shared, DoctorsCopyReachesTheClinicOnlyWhileItsRecordListsTheFile) {
  const core::Study s = doctorStudy();
  service.AddRecord(record(kRecord, {}, "Вид клиники"), {kDoctor, kClinic});
  signIn(kClinic);
  EXPECT_TRUE(stateStudies().empty());

  // The clinic's record does not list the file yet: still not the clinic's.
  SharedLibraryOptions now;
  // With zero, a record counts as due again at once, so each pass made with these options reads it
  // from the service.
  now.recheckAfter = 0ms;
  syncSharedStudies(*app->library, now);
  EXPECT_TRUE(stateStudies().empty());
  // The record was requested even though nothing was granted: the empty list comes from the
  // service's answer and not from a skipped check.
  EXPECT_EQ(service.Count("/records/7001", "GET"), 1u);

  service.AddRecord(record(kRecord, {kFile}, "Вид клиники"), {kDoctor, kClinic});
  syncSharedStudies(*app->library, now);
  Json studies = stateStudies();
  ASSERT_EQ(studies.size(), 1u);
  // The clinic sees the same copy under the doctor's key, but with the record as the clinic itself
  // read it. The access entries are left out of the state.
  EXPECT_EQ(studies[0]["key"], s.key);
  EXPECT_EQ(studies[0]["shared"], true);
  EXPECT_EQ(studies[0]["missing"], false);
  EXPECT_EQ(studies[0]["record"]["name"], "Вид клиники");
  EXPECT_FALSE(studies[0].contains("access"));
  // A record checked just now is not read again by the next pass.
  syncSharedStudies(*app->library);
  // Two reads in total: one from each pass with recheckAfter at zero, and none from the pass with
  // default options.
  EXPECT_EQ(service.Count("/records/7001", "GET"), 2u);

  // 404 for the clinic: its entry goes, the doctor's copy stays as it was.
  service.AddFault(test::Fault::Status("/records/7001", 404, "Запись не найдена", "not_found"));
  EXPECT_FALSE(verifySharedRecord(*app->library, Context::Background(), kClinic, kRecord));
  EXPECT_TRUE(stateStudies().empty());
  const core::Study after = stored(s.key);
  // Withdrawing access removes the clinic's entry alone. Owner and record name show that neither
  // the grant nor the refusal rewrote the doctor's data.
  EXPECT_TRUE(after.access.empty());
  EXPECT_EQ(after.owner, kDoctor);
  EXPECT_EQ(after.record.name, "Вид врача");
  signIn(kDoctor);
  ASSERT_EQ(stateStudies().size(), 1u);
  EXPECT_FALSE(stateStudies()[0].value("shared", false));
}

TEST_F(Shared, OwnersReadWithoutTheFileMarksTheCopyDeletedOnTheServer) {
  const core::Study s = doctorStudy();
  // The record lists file 92 while the stored copy is of file 91. The read itself succeeds, so the
  // check returns true and the copy is flagged, not removed.
  core::Record r = record(kRecord, {kFile + 1});
  r.contentTypes = {"ct", "pdf"};
  service.AddRecord(r, {kDoctor});
  signIn(kDoctor);
  ASSERT_TRUE(verifySharedRecord(*app->library, Context::Background(), kDoctor, kRecord));
  EXPECT_TRUE(stored(s.key).serverDeleted);
  // The owner's read also refreshes the stored record, here its content types.
  EXPECT_EQ(stored(s.key).record.contentTypes, r.contentTypes);
  EXPECT_EQ(stateStudies()[0]["serverDeleted"], true);
  // Another account never grants for the signed-in one.
  EXPECT_FALSE(rememberRecordAccess(*app->library, kClinic, record(kRecord, {kFile})));
  // Record id 0 is refused even for the signed-in owner.
  EXPECT_FALSE(rememberRecordAccess(*app->library, kDoctor, record(0, {kFile})));
}

TEST_F(Shared, GateAsksTheServiceOnlineAndTrustsTheEntryOffline) {
  // The entry starts with the clock's epoch as its check time, so any later successful check is
  // bound to change it.
  core::StudyAccess entry{record(kRecord, {kFile}, "Вид клиники"), core::Time::At(std::chrono::system_clock::time_point())};
  const core::Study s = doctorStudy({{kClinic, entry}});
  service.AddRecord(record(kRecord, {kFile}), {kDoctor, kClinic});
  SharedLibraryOptions quick;
  // The limit is far below the 1000 ms delay put on the record, so the check runs out of time.
  // Online that means refusal, although the clinic already has an entry in the library.
  quick.checkLimit = 200ms;

  signIn(kClinic, "online");
  service.AddFault(test::Fault::Delay("/records/7001", 1000ms));
  auto refused = ownStudy(*app->library, s.key, quick);
  ASSERT_FALSE(refused);

  setNetwork("offline");
  // Counting before and after shows that the offline answer comes from the stored entry without a
  // request.
  const auto before = service.Count("/records/7001");
  auto trusted = ownStudy(*app->library, s.key, quick);
  ASSERT_TRUE(trusted) << trusted.error().Message();
  // The study handed out carries the record from the clinic's entry, and its access map is
  // emptied, so the caller does not learn of other accounts.
  EXPECT_EQ(trusted->record.name, "Вид клиники");
  EXPECT_TRUE(trusted->access.empty());
  EXPECT_EQ(service.Count("/records/7001"), before);

  // Online with a working service the gate passes and refreshes the entry.
  setNetwork("online");
  ASSERT_TRUE(ownStudy(*app->library, s.key, quick));
  // Passing online also writes a new check time to the stored entry.
  EXPECT_NE(stored(s.key).access.at(kClinic).verifiedAt, entry.verifiedAt);

  // The owner passes without a call; no account and unknown keys are refused.
  signIn(kDoctor, "online");
  const auto calls = service.Count("/records/7001");
  EXPECT_TRUE(ownStudy(*app->library, s.key, quick));
  EXPECT_EQ(service.Count("/records/7001"), calls);
  auto unknown = ownStudy(*app->library, "doctor-17-1-ff", quick);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "Исследование недоступно этому аккаунту");
  signOut();
  EXPECT_FALSE(ownStudy(*app->library, s.key, quick));
}

TEST_F(Shared, SecondSyncReturnsWhileOneRuns) {
  doctorStudy();
  service.AddRecord(record(kRecord, {kFile}), {kDoctor});
  signIn(kDoctor);
  // Holding this mutex stands in for a running pass. The call gets its own thread because a thread
  // must not try a non-recursive mutex it already holds. If the second sync waited instead of
  // returning, the join would hang.
  std::unique_lock held(app->shareSync->mu);
  std::thread second([&] { syncSharedStudies(*app->library); });
  second.join();
  EXPECT_EQ(service.Count("/records/7001"), 0u);
}

// A pass over many records writes the library only for what changed, a batch at a time.
class SharedPass : public Shared {
 protected:
  // Records run from 8000 to 8011 and their files from 9000 to 9011. Tests name single records in
  // paths, so "/records/8003" is the fourth one.
  static constexpr int kRecords = 12;
  static constexpr std::int64_t kFirst = 8000;

  void SetUp() override {
    Shared::SetUp();
    ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
      // These studies get no path and no files on the disk, since the passes are judged by records
      // and saves alone.
      for (int i = 0; i < kRecords; ++i) {
        core::Study s;
        s.owner = kDoctor;
        s.fileId = fileOf(i);
        s.record = record(kFirst + i, {fileOf(i)});
        s.revision = core::Sha256Hex("ct");
        s.key = core::StudyKey(s.owner, s.fileId, s.revision);
        l.studies.push_back(s);
      }
      return Ok();
    }));
    // The service lists the records for both accounts, while the library starts with no entry for
    // the clinic. The first pass as the clinic therefore has something to grant for each study.
    for (int i = 0; i < kRecords; ++i) service.AddRecord(record(kFirst + i, {fileOf(i)}), {kDoctor, kClinic});
  }
  static std::int64_t fileOf(int i) { return 9000 + i; }
  static std::string keyOf(int i) { return core::StudyKey(kDoctor, fileOf(i), core::Sha256Hex("ct")); }

  // The saves of one whole pass; every record is read again.
  std::uint64_t savesOfPass(std::size_t batch) {
    SharedLibraryOptions options;
    options.recheckAfter = 0ms;
    options.batch = batch;
    // The counter covers the whole store, so the difference is right only while nothing else
    // writes during the pass.
    const std::uint64_t before = app->Store().Saves();
    syncSharedStudies(*app->library, options);
    return app->Store().Saves() - before;
  }
};

TEST_F(SharedPass, SavesOnlyWhatChangedABatchAtATime) {
  signIn(kDoctor);
  // The doctor's own records as the service shows them: nothing to write.
  EXPECT_EQ(savesOfPass(5), 0u);
  // The record was read although nothing was saved, so zero saves does not mean that the pass did
  // nothing.
  EXPECT_EQ(service.Count("/records/8000", "GET"), 1u);
  EXPECT_EQ(savesOfPass(100), 0u);

  // Every record grants the clinic: one save per batch of reads.
  signIn(kClinic);
  // The batches hold 5, 5 and 2 reads, and the last one is saved although it is not full.
  EXPECT_EQ(savesOfPass(5), 3u);  // 12 reads in batches of 5
  EXPECT_EQ(stateStudies().size(), std::size_t(kRecords));
  EXPECT_EQ(savesOfPass(100), 1u);  // each read renews the clinic's entries

  // One record no longer lists its file for the doctor: one save, one study changed.
  signIn(kDoctor);
  // Record 8003 now lists file 9103 in place of 9003, so the doctor's copy of 9003 is no longer on
  // the server.
  service.AddRecord(record(kFirst + 3, {fileOf(3) + 100}), {kDoctor, kClinic});
  EXPECT_EQ(savesOfPass(100), 1u);
  for (int i = 0; i < kRecords; ++i) EXPECT_EQ(stored(keyOf(i)).serverDeleted, i == 3) << i;
  // The flag is already set, so reading the same answer again changes nothing and saves nothing.
  EXPECT_EQ(savesOfPass(100), 0u);
}

TEST_F(SharedPass, GrantsRenewsAndWithdrawsPerRecordAcrossBatches) {
  // Record 2 refused to the clinic (404), record 5 no longer listing the file, record 7 refused
  // once (403) while its entry was there: only the others stay the clinic's.
  signIn(kClinic);
  ASSERT_EQ(savesOfPass(5), 3u);
  ASSERT_EQ(stateStudies().size(), std::size_t(kRecords));
  // Taken before the second pass, so that a renewed entry can be told from one merely left in
  // place.
  const core::Time first = stored(keyOf(0)).access.at(kClinic).verifiedAt;
  // The record is removed and added again for the doctor alone, which takes the clinic off it.
  ASSERT_TRUE(service.RemoveRecord(kFirst + 2));
  service.AddRecord(record(kFirst + 2, {fileOf(2)}), {kDoctor});
  service.AddRecord(record(kFirst + 5, {}), {kDoctor, kClinic});
  service.AddFault(test::Fault::Status("/records/8007", 403, "Нет доступа", "forbidden"));
  // Each of the twelve reads either renews or withdraws an entry, so every batch has a change to
  // save and the count stays at three.
  EXPECT_EQ(savesOfPass(5), 3u);
  for (int i = 0; i < kRecords; ++i) {
    const core::Study s = stored(keyOf(i));
    EXPECT_EQ(s.access.contains(kClinic), i != 2 && i != 5 && i != 7) << i;
    if (s.access.contains(kClinic)) EXPECT_NE(s.access.at(kClinic).verifiedAt, first) << i;
  }
  EXPECT_EQ(stateStudies().size(), std::size_t(kRecords - 3));
  // The owner's view of the records is untouched by the clinic's reads.
  signIn(kDoctor);
  // The clinic read record 8005 without its file, but only the owner's own read may mark the copy
  // as deleted.
  EXPECT_FALSE(stored(keyOf(5)).serverDeleted);
  EXPECT_EQ(stateStudies().size(), std::size_t(kRecords));
}

TEST_F(SharedPass, SigningOutDuringThePassGrantsNothing) {
  signIn(kClinic);
  // The fourth read waits until the clinic has signed out.
  service.AddFault(test::Fault::Hold("/records/8003"));
  SharedLibraryOptions options;
  options.recheckAfter = 0ms;
  std::thread pass([&] { syncSharedStudies(*app->library, options); });
  // Waiting here makes sure the pass is inside the fourth read before the account goes away.
  // Signing out earlier could end the pass before it had read anything.
  ASSERT_TRUE(service.WaitHeld());
  signOut();
  // The held read must be let go before the join, since the pass cannot finish while it waits for
  // the answer.
  service.ReleaseHeld();
  pass.join();
  // The pass stops at the next record, and the reads it held never reach the library.
  EXPECT_EQ(service.Count("/records/8004", "GET"), 0u);
  // Records 8000 to 8002 were answered while the clinic was still signed in, yet their studies
  // have no entry either: a grant that had not been saved by the sign-out is dropped.
  for (int i = 0; i < kRecords; ++i) EXPECT_TRUE(stored(keyOf(i)).access.empty()) << i;
}

// --- queuing ------------------------------------------------------------------------------------

class Queueing : public Shared {
 protected:
  // Queueing tests begin with the doctor signed in and with both packages known to the service.
  // File 92 belongs to record 7002, which is listed for the doctor alone.
  void SetUp() override {
    Shared::SetUp();
    viewer = service.AddViewer({.content = "viewer-package", .adapter = "romexis-zip", .version = "6.4.7"});
    ct = service.SetFilePackage(92, {.content = "ct-package", .adapter = kCTAdapter});
    service.AddRecord(rec, {kDoctor});
    signIn(kDoctor);
  }
  Json download(std::int64_t file, const core::Record& r, const std::string& viewerId) {
    // The caller passes its own JSON copy of the record, which a test can make disagree with the
    // service. The reply holds "ok" with "data", or an "error" text.
    return replyJson(DownloadCT(*app->library, file, core::ToJson(r), viewerId));
  }

  core::Package viewer, ct;
  core::Record rec = record(7002, {92});
};

TEST_F(Queueing, MissingViewerIsQueuedFirstAndRepeatsAreSilentDuplicates) {
  Json r = download(92, rec, viewer.id);
  ASSERT_TRUE(r["ok"]) << r.dump();
  auto jobs = app->Store().Snapshot().jobs;
  ASSERT_EQ(jobs.size(), 2u);
  // The viewer's job comes before the CT job that names it in viewerId. Later tests count on this
  // order when they take jobs[0] as the viewer and jobs[1] as the CT.
  EXPECT_EQ(jobs[0].kind, "viewer");
  EXPECT_EQ(jobs[0].package.id, viewer.id);
  EXPECT_EQ(jobs[0].viewerFolder, "Planmeca Romexis Viewer 6.4.7");
  EXPECT_EQ(jobs[1].kind, "ct");
  // The answer is the id of the CT job, not of the viewer job queued along with it.
  EXPECT_EQ(jobs[1].id, r["data"]);
  EXPECT_EQ(jobs[1].viewerId, viewer.id);
  EXPECT_EQ(app->State()["jobs"].size(), 2u);

  // A repeat is answered with success and adds neither job again.
  ASSERT_TRUE(download(92, rec, viewer.id)["ok"]);
  EXPECT_EQ(app->Store().Snapshot().jobs.size(), 2u);
  // The clinic sees none of the doctor's jobs.
  signIn(kClinic);
  EXPECT_TRUE(app->State()["jobs"].empty());
}

TEST_F(Queueing, SameFileTwiceAtOnceIsRefusedWhileTheFirstIsChecked) {
  service.AddFault(test::Fault::Hold("/files/92/metadata"));
  Json first;
  std::thread t([&] { first = download(92, rec, viewer.id); });
  // A fatal assertion here would return with t still joinable, and destroying such a thread ends
  // the process.
  EXPECT_TRUE(service.WaitHeld());
  // Runs while the first request waits for its metadata. No job is stored yet at that point, so
  // the refusal comes from the mark for files being prepared.
  Json second = download(92, rec, viewer.id);
  service.ReleaseHeld();
  t.join();
  EXPECT_EQ(second["error"], "Этот файл уже проверяется. Дождитесь завершения");
  EXPECT_TRUE(first["ok"]) << first.dump();
  EXPECT_EQ(app->Store().Snapshot().jobs.size(), 2u);
  std::lock_guard lock(app->mu);
  // The mark must be gone once the request ends, or the file would stay refused.
  EXPECT_TRUE(app->preparingDownloads.empty());
}

TEST_F(Queueing, RefusalsComeInTheirOrder) {
  service.SetFilePackage(99, {.content = "other", .adapter = kCTAdapter});
  service.AddRecord(record(7003, {99}), {kDoctor});
  // File 99 exists and is listed for the doctor, but under record 7003, while the request names
  // 7002.
  EXPECT_EQ(download(99, rec, viewer.id)["error"], "Файл не принадлежит этой записи");
  EXPECT_EQ(download(92, rec, "no-such-version")["error"], "Версия больше не доступна. Обновите каталог");
  {
    // The inner block ends the exclusive hold before the sign-out, so the request after it is
    // refused for the missing account and not for the lock.
    auto hold = app->downloadMu.TryExclusive(locktext::kLogoutExclusive);
    ASSERT_TRUE(hold);
    EXPECT_EQ(download(92, rec, viewer.id)["error"], "Дождитесь завершения выхода или обновления программы");
  }
  signOut();
  EXPECT_EQ(download(92, rec, viewer.id)["error"], "Войдите в кабинет");
  EXPECT_TRUE(app->Store().Snapshot().jobs.empty());
}

TEST_F(Queueing, ReplyForAnotherRecordIsRefused) {
  // The other patient's record even lists the file: only its id tells it apart.
  Json other = core::ToJson(record(7999, {92}, "Другой пациент"));
  // The reply is well formed and answers the request for 7002 with record 7999, so neither the
  // status nor the file list gives it away.
  service.AddFault(test::Fault::Raw("/records/7002", 200, Json{{"ok", true}, {"data", other}}.dump(),
                                    "application/json"));
  EXPECT_EQ(download(92, rec, viewer.id)["error"], "Сервер вернул другую запись");
  EXPECT_TRUE(app->Store().Snapshot().jobs.empty());
}

TEST_F(Queueing, AnotherAccountsUnfinishedJobForTheFileRefuses) {
  core::Job other = test::SampleJob(data, "ct", 92);
  other.owner = kClinic;
  other.status = "paused";
  ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
    l.jobs.push_back(other);
    return Ok();
  }));
  Json r = download(92, rec, viewer.id);
  EXPECT_EQ(r["error"],
            "Этот файл уже загружается или приостановлен в другом аккаунте на компьютере. Завершите или отмените ту "
            "загрузку; повторная копия не создаётся");
  // The viewer is missing too, but the refusal comes before anything is queued, so the clinic's
  // job stays alone.
  EXPECT_EQ(app->Store().Snapshot().jobs.size(), 1u);
}

TEST_F(Queueing, InstallViewerQueuesOnceAndNothingWhenInstalled) {
  Json r = replyJson(InstallViewer(*app->library, viewer.id));
  ASSERT_TRUE(r["ok"]) << r.dump();
  ASSERT_TRUE(replyJson(InstallViewer(*app->library, viewer.id))["ok"]);
  EXPECT_EQ(app->Store().Snapshot().jobs.size(), 1u);
  ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
    // The viewer's job from the calls above is still in the library, yet the removal under way
    // decides the answer.
    l.viewerRemoval = core::ViewerRemoval{viewer, (data / "Viewers" / "x").string(), "deleting", 0, 0, ""};
    return Ok();
  }));
  EXPECT_EQ(replyJson(InstallViewer(*app->library, viewer.id))["error"], "Сначала завершите удаление этой версии");
}

TEST_F(Queueing, JobActionRefusalsAndChanges) {
  struct Case {
    const char* name;
    std::string status;
    std::string action;
    // Runs after the job is stored and before the action. An empty function means the case needs
    // no further setup.
    std::function<void(App&, const core::Job&)> prepare;
    std::string error;  // empty: success
    std::string after;
  };
  const std::vector<Case> cases = {
      {"unknown action", "queued", "jump", {}, "Неизвестное действие", "queued"},
      {"not signed in", "queued", "pause", [](App& a, const core::Job&) {
         (void)a.Store().Update([](core::Library& l) -> Status {
           l.account.reset();
           return Ok();
         });
       }, "Войдите в кабинет", "queued"},
      {"another account's job", "queued", "pause", [](App& a, const core::Job& j) {
         (void)a.Store().Update([&](core::Library& l) -> Status {
           // Only the stored job changes hands. The answer is "not found", so the caller does not
           // learn that the job exists under another account.
           for (auto& x : l.jobs)
             if (x.id == j.id) x.owner = kClinic;
           return Ok();
         });
       }, "Загрузка не найдена", "queued"},
      {"resume while stopping", "paused", "resume", [](App& a, const core::Job& j) { a.activeJob = j.id; },
       "Загрузка ещё останавливается. Повторите через секунду", "paused"},
      {"done", "done", "cancel", {}, "Эта загрузка уже завершена", "done"},
      {"cancelled", "cancelled", "resume", {}, "Эта загрузка уже завершена", "cancelled"},
      {"pause", "queued", "pause", {}, "", "paused"},
      {"resume", "paused", "resume", {}, "", "queued"},
      {"cancel", "paused", "cancel", {}, "", "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Repeated for each case, because one of them clears the account.
    signIn(kDoctor);
    core::Job job = test::SampleJob(data, "ct", 92);
    job.owner = kDoctor;
    job.status = c.status;
    // The old error shows whether the job was touched: an accepted action clears it and a refused
    // one leaves it.
    job.error = "старая ошибка";
    ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
      l.jobs = {job};
      return Ok();
    }));
    const fs::path work = jobWorkFolder(job);
    fs::create_directories(work);
    if (c.prepare) c.prepare(*app, job);
    Json r = replyJson(JobAction(*app->library, job.id, c.action));
    {
      std::lock_guard lock(app->mu);
      // Cleared so that the next case does not find its job still marked as running.
      app->activeJob.clear();
    }
    if (c.error.empty()) {
      EXPECT_TRUE(r["ok"]) << r.dump();
    } else {
      EXPECT_EQ(r["error"], c.error);
    }
    const core::Job now = app->Store().Snapshot().jobs.at(0);
    EXPECT_EQ(now.status, c.after);
    EXPECT_EQ(now.error.empty(), c.error.empty());
    // The work folder goes only with a cancel that succeeds. The "cancelled" case also ends as
    // cancelled, but its action was refused, so the folder stays. Pausing and resuming keep it for
    // the partial download.
    EXPECT_EQ(fs::exists(work), c.after != "cancelled" || !c.error.empty());
  }
  // An exclusive holder of the file-operations lock keeps every action out.
  auto hold = app->downloadMu.TryExclusive(locktext::kLogoutExclusive);
  ASSERT_TRUE(hold);
  // No job has the id "x", so the lock is checked before the job is looked up.
  EXPECT_EQ(replyJson(JobAction(*app->library, "x", "pause"))["error"], "Дождитесь завершения выхода или обновления программы");
}

// A job that failed on a wrong size, or stopped by a kill, is the one a new request names: it
// starts again with the service's metadata of now, and its id is the answer.
TEST_F(Queueing, RequestForAnUnfinishedJobAnswersItAndRestartsItWithFreshMetadata) {
  Json first = download(92, rec, viewer.id);
  ASSERT_TRUE(first["ok"]) << first.dump();
  for (const char* status : {"error", "paused"}) {
    SCOPED_TRACE(status);
    ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
      for (auto& j : l.jobs) {
        j.status = status;
        j.error = j.kind == "ct" ? "Размер файла не совпадает" : "";
        // Both jobs now hold a size 1000 bytes too large. The check below finds the service's
        // sizes again only if the restart replaced the stored metadata.
        j.package.bytes += 1000;  // what a lying reply said
      }
      return Ok();
    }));
    Json again = download(92, rec, viewer.id);
    ASSERT_TRUE(again["ok"]) << again.dump();
    // The same id comes back in both rounds, so the old job was restarted and not replaced by a
    // new one.
    EXPECT_EQ(again["data"], first["data"]);
    Json viewerAgain = replyJson(InstallViewer(*app->library, viewer.id));
    ASSERT_TRUE(viewerAgain["ok"]) << viewerAgain.dump();
    const auto jobs = app->Store().Snapshot().jobs;
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(viewerAgain["data"], jobs[0].id);
    for (const auto& j : jobs) {
      EXPECT_EQ(j.status, "queued") << j.kind;
      EXPECT_TRUE(j.error.empty()) << j.kind;
      EXPECT_EQ(j.package.bytes, j.kind == "viewer" ? viewer.bytes : ct.bytes) << j.kind;
    }
  }
}

TEST_F(Queueing, ResumedFailedJobAsksForItsMetadataAgain) {
  Json first = download(92, rec, viewer.id);
  ASSERT_TRUE(first["ok"]) << first.dump();
  ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
    for (auto& j : l.jobs) {
      j.status = "error";
      j.package.bytes += 1000;
    }
    return Ok();
  }));
  const std::size_t asked = service.Count("/files/92/metadata");
  ASSERT_TRUE(replyJson(JobAction(*app->library, first["data"], "resume"))["ok"]);
  // Resuming the failed CT job costs exactly one metadata request for its file.
  EXPECT_EQ(service.Count("/files/92/metadata"), asked + 1);
  ASSERT_TRUE(replyJson(JobAction(*app->library, app->Store().Snapshot().jobs[0].id, "resume"))["ok"]);
  for (const auto& j : app->Store().Snapshot().jobs) {
    EXPECT_EQ(j.status, "queued") << j.kind;
    EXPECT_EQ(j.package.bytes, j.kind == "viewer" ? viewer.bytes : ct.bytes) << j.kind;
  }
  // A package that changed meanwhile is not taken for the one the job began.
  ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
    // Both jobs were queued again just above, so they are set back to failed before the next
    // resume.
    for (auto& j : l.jobs) j.status = "error";
    return Ok();
  }));
  service.SetFilePackage(92, {.content = "newer-ct-package", .adapter = kCTAdapter});
  Json r = replyJson(JobAction(*app->library, first["data"], "resume"));
  EXPECT_EQ(r["error"], "Файл на сервере обновлён. Отмените эту загрузку и загрузите файл заново");
  // A refused resume leaves the job failed, so bytes already fetched are not continued with a
  // different package.
  EXPECT_EQ(app->Store().Snapshot().jobs[1].status, "error");
}

// The service's adapter decides where a package is stored: one the program does not know is
// refused, and a file the record lists as a CT is never stored as anything else.
TEST_F(Queueing, UnknownAdapterIsRefusedAndACTIsStoredOnlyAsACT) {
  struct Case {
    const char* name;
    // Kept as Json so that a case can send null or a number where a string is expected.
    Json adapter;
    bool listedAsCT;
    std::string error;  // empty: queued
  };
  const Case cases[] = {
      {"null", nullptr, false, "Сервер прислал неизвестный формат файла. Загрузка не начата"},
      {"empty", "", false, "Сервер прислал неизвестный формат файла. Загрузка не начата"},
      {"number", 5, false, "Сервер прислал неизвестный формат файла. Загрузка не начата"},
      {"file without extension", "file-", false, "Сервер прислал неизвестный формат файла. Загрузка не начата"},
      {"a program build", "kestrova-exe-v1", false, "Сервер прислал неизвестный формат файла. Загрузка не начата"},
      {"a CT as a PDF", "file-pdf", true, "Сервер прислал КТ в другом формате. Загрузка не начата"},
      {"a CT as an archive", "zip", true, "Сервер прислал КТ в другом формате. Загрузка не начата"},
      {"a PDF", "file-pdf", false, ""},
      {"an archive", "zip", false, ""},
  };
  std::int64_t file = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file number for each case, from 201 on, keeps an unfinished job of an earlier case
    // from answering the request.
    ++file;
    core::Package p = service.SetFilePackage(file, {.content = "package-" + std::to_string(file), .adapter = "zip"});
    Json meta = core::ToJson(p);
    // The package is registered with a known adapter first, and only the metadata reply is
    // altered, so the adapter is the one thing that can cause a refusal.
    meta["adapter"] = c.adapter;
    service.SetReply("GET", "/files/" + std::to_string(file) + "/metadata", meta);
    core::Record r = record(7100 + file, {file});
    // record() marks its files as CTs, so cases that are not listed as one have to clear the flag.
    r.files[0].ct = c.listedAsCT;
    service.AddRecord(r, {kDoctor});
    const std::size_t before = app->Store().Snapshot().jobs.size();
    // Without a viewer id only the file's own job is queued, so an accepted case adds exactly one.
    Json answer = download(file, r, "");
    if (c.error.empty()) {
      EXPECT_TRUE(answer["ok"]) << answer.dump();
      EXPECT_EQ(app->Store().Snapshot().jobs.size(), before + 1);
    } else {
      EXPECT_EQ(answer["error"], c.error);
      EXPECT_EQ(app->Store().Snapshot().jobs.size(), before);
    }
  }
}

// A job cut or paused between two progress reports goes on from download.part: once resumed it
// shows that file's size, not the last count it reported.
TEST_F(Queueing, ResumedJobShowsTheBytesOfItsPartialFile) {
  struct Case {
    const char* name;
    std::int64_t part;  // -1: no partial file
    std::int64_t done;
  };
  const Case cases[] = {{"cut after a report", 60, 60}, {"no partial file", -1, 0}, {"whole file", 100, 100}};
  service.AddRecord(record(7004, {93}), {kDoctor});  // a failed job's resume reads its metadata again
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    signIn(kDoctor);
    core::Job job = test::SampleJob(data, "ct", 93);
    job.package = service.SetFilePackage(93, {.content = std::string(100, 'c'), .adapter = kCTAdapter});
    job.owner = kDoctor;
    job.status = "error";
    // The stale count of 16 matches none of the expected values 60, 0 and 100, so a job that kept
    // it would fail the check.
    job.done = 16;
    job.total = job.package.bytes;
    ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
      l.jobs = {job};
      return Ok();
    }));
    const fs::path work = jobWorkFolder(job);
    // All cases use file 93, and a partial file left by the one before would spoil the case that
    // expects none.
    fs::remove_all(work);
    fs::create_directories(work);
    // The stream is a temporary, so it is closed at the end of the statement and the full size is
    // on the disk before the resume reads it.
    if (c.part >= 0) std::ofstream(work / kPartialFileName, std::ios::binary) << std::string(static_cast<std::size_t>(c.part), 'p');
    const Json resumed = replyJson(JobAction(*app->library, job.id, "resume"));
    ASSERT_TRUE(resumed["ok"]) << resumed.dump();
    const core::Job now = app->Store().Snapshot().jobs.at(0);
    EXPECT_EQ(now.status, "queued");
    // With 60 bytes in the file the job shows 60 of 100. Without a file it falls back to 0, and a
    // whole file gives 100 while the job is still only queued.
    EXPECT_EQ(now.done, c.done);
    EXPECT_EQ(now.total, job.package.bytes);
  }
}

}  // namespace
}  // namespace kestrova
