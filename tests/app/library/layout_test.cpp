// Record folders, stored names, the shared-attachment commit and the proven deletions.
#include "core/paths.h"
#include "app/library/layout.h"

#include <gtest/gtest.h>

#include "app/library/markers.h"
#include "app/library/job_fixture.h"
#include "core/paths.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using test::MarkerFor;
using test::SampleJob;
using test::WriteText;

TEST(RecordFolderName, Table) {
  struct Case {
    std::string name, birth;
    std::int64_t id;
    std::string want;
  };
  // Both spellings of the birth date give one folder. A name with nothing usable left becomes
  // "Пациент", a reserved device name such as "con" gets that word in front, and an impossible
  // date counts as none. An id of zero or below gives no name at all.
  const Case cases[] = {
      {"Иванов Иван", "1980-01-02", 12, "Иванов Иван_02.01.1980_Запись_12"},
      {"Иванов Иван", "02.01.1980", 12, "Иванов Иван_02.01.1980_Запись_12"},
      {"...", "", 7, "Пациент_без даты рождения_Запись_7"},
      {"con.x", "0000-01-01", 3, "Пациент con.x_без даты рождения_Запись_3"},
      {"a/b", "1980-01-02", 0, ""},
      {"a/b", "1980-01-02", -4, ""},
  };
  for (const auto& c : cases) {
    core::Record r;
    r.name = c.name;
    r.birth = c.birth;
    r.id = c.id;
    EXPECT_EQ(recordFolderName(r), c.want) << c.name;
    // Every name produced has to pass the validator with its own id, otherwise the program would
    // reject its own folders.
    if (!c.want.empty()) { EXPECT_TRUE(validRecordFolder(c.want, c.id)) << c.want; }
  }
}

TEST(ValidRecordFolder, Table) {
  struct Case {
    std::string name;
    std::int64_t id;
    bool valid;
  };
  // The id must match as a whole: folder 12 is neither 1 nor 123, and 112 does not pass for 12.
  // The long name is exactly 500 characters but 506 bytes, because each of the six Cyrillic
  // letters takes two, so it shows that bytes are counted.
  const Case cases[] = {
      {"Пациент_Запись_12", 12, true},
      {"Пациент_Запись_12", 1, false},
      {"Пациент_Запись_12", 123, false},
      {"Пациент_Запись_112", 12, false},  // the suffix alone ties it, whole
      {"a/Пациент_Запись_12", 12, false},
      {"a\\Пациент_Запись_12", 12, false},
      {"..", 12, false},
      {"", 12, false},
      {std::string(490, 'a') + "_Запись_12", 12, false},  // over 500 bytes
      {"x\x01_Запись_12", 12, false},
  };
  for (const auto& c : cases) EXPECT_EQ(validRecordFolder(c.name, c.id), c.valid) << c.name << " " << c.id;
}

TEST(ChooseRecordFolder, StudyThenJobThenNewName) {
  core::Library lib;
  core::Job job = SampleJob("/data");
  // The name differs from the one in the job's own `recordFolder`. The first expectation follows
  // the new name, so that field of the job being placed is not consulted.
  job.record.name = "Новое Имя";
  EXPECT_EQ(chooseRecordFolder(lib, job), "Новое Имя_02.01.1980_Запись_12");

  // A stored job for the same record already has a folder, and it wins over a fresh name, so a
  // renamed patient's files stay together.
  core::Job other = job;
  other.recordFolder = "Старое_Запись_12";
  lib.jobs.push_back(other);
  EXPECT_EQ(chooseRecordFolder(lib, job), "Старое_Запись_12");

  core::Study s;
  s.owner = job.owner;
  s.record.id = 12;
  s.dataRoot = "/data";
  s.recordFolder = "Исследование_Запись_12";
  // A stored study outranks a stored job when the two name different folders.
  lib.studies.push_back(s);
  EXPECT_EQ(chooseRecordFolder(lib, job), "Исследование_Запись_12");

  // Another data root or another owner does not count.
  core::Job elsewhere = job;
  elsewhere.root = "/other";
  EXPECT_EQ(chooseRecordFolder(lib, elsewhere), "Новое Имя_02.01.1980_Запись_12");
  elsewhere = job;
  elsewhere.owner = "clinic-5";
  EXPECT_EQ(chooseRecordFolder(lib, elsewhere), "Новое Имя_02.01.1980_Запись_12");
}

TEST(AttachmentFilenameOfJob, DocumentsInRecordFoldersCarryTheFileId) {
  core::Job a = SampleJob("/data", "attachment", 31, "file-pdf");
  core::Job b = SampleJob("/data", "attachment", 32, "file-pdf");
  // Documents of one record share a folder, so the id keeps 31 and 32 apart. Without a record
  // folder each has a directory of its own and the plain name is enough. Images carry the id in
  // both layouts.
  EXPECT_EQ(*attachmentFilename(a), "Файл_31.pdf");
  EXPECT_EQ(*attachmentFilename(b), "Файл_32.pdf");
  a.recordFolder.clear();
  EXPECT_EQ(*attachmentFilename(a), "file.pdf");
  core::Job img = SampleJob("/data", "attachment", 33, "file-png");
  EXPECT_EQ(*attachmentFilename(img), "Иванов Иван_02.01.1980_33.png");
  img.recordFolder.clear();
  EXPECT_EQ(*attachmentFilename(img), "Иванов Иван_02.01.1980_33.png");
}

// Compared as UTF-8 text: a path made from the expected text would share a wrong conversion.
TEST(ArtifactPath, Table) {
  const core::Job ct = SampleJob("/d");
  const core::Job file = SampleJob("/d", "attachment", 5, "file-pdf");
  const core::Job zip = SampleJob("/d", "attachment", 5, "zip");
  // Without a record folder the older layout applies, built from the record id, the file id and
  // the package hash: 12/5/ and the hash.
  core::Job old = ct;
  old.recordFolder.clear();
  core::Job viewer = SampleJob("/d", "viewer");
  core::Job named = viewer;
  named.viewerFolder = "Planmeca Romexis Viewer 6.4";
  const std::string rf = "/d/Patients/doctor-17/Иванов Иван_02.01.1980_Запись_12";
  EXPECT_EQ(core::GenericUtf8Of(artifactPath(ct)), rf + "/КТ_5");
  EXPECT_EQ(core::GenericUtf8Of(artifactPath(file)), rf);
  // A single file's marker carries the file id because the folder is shared. An archive has a
  // folder of its own, so the common marker name is enough there.
  EXPECT_EQ(core::GenericUtf8Of(artifactMarker(file)), rf + "/.ks-file-5.json");
  EXPECT_EQ(core::GenericUtf8Of(artifactPath(zip)), rf + "/Файлы_5");
  EXPECT_EQ(core::GenericUtf8Of(artifactMarker(zip)), rf + "/Файлы_5/.ks-artifact.json");
  EXPECT_EQ(core::GenericUtf8Of(artifactPath(old)), "/d/Patients/doctor-17/12/5/" + ct.package.sha256);
  EXPECT_EQ(core::GenericUtf8Of(artifactPath(viewer)), "/d/Viewers/" + viewer.package.id);
  EXPECT_EQ(core::GenericUtf8Of(artifactPath(named)), "/d/Viewers/Planmeca Romexis Viewer 6.4");
}

TEST(SafeAttachmentPath, Refusals) {
  EXPECT_EQ(safeAttachmentPath("/d", "").error().Message(), "Некорректное имя сохранённого файла");
  // A name without an extension is refused just like one with a separator. The backslash counts as
  // a separator on every platform, since the data folder may be used on Windows.
  EXPECT_EQ(safeAttachmentPath("/d", "folder").error().Message(), "Некорректное имя сохранённого файла");
  EXPECT_EQ(safeAttachmentPath("/d", "a/b").error().Message(), "Некорректное имя сохранённого файла");
  EXPECT_EQ(safeAttachmentPath("/d", "..\\b").error().Message(), "Некорректное имя сохранённого файла");
  EXPECT_FALSE(safeAttachmentPath("/d", ".."));
  EXPECT_EQ(*safeAttachmentPath("/d", "file.pdf"), fs::path("/d/file.pdf"));
}

// Each test starts with a prepared stage holding the file and its marker, and with nothing at the
// target. `commitSharedAttachment` has to move both into a folder that other documents may share.
class CommitShared : public testing::Test {
 protected:
  void SetUp() override {
    job_ = SampleJob(dir_.Path(), "attachment", 31, "file-pdf");
    stage_ = dir_ / "stage";
    WriteText(stage_ / core::PathFromUtf8("Файл_31.pdf"), "pdf bytes");
    ASSERT_TRUE(writeArtifact(stage_, MarkerFor(job_, "Файл_31.pdf")));
  }
  fs::path target() const { return artifactPath(job_) / core::PathFromUtf8("Файл_31.pdf"); }

  test::TempDir dir_;
  core::Job job_;
  fs::path stage_;
};

TEST_F(CommitShared, MovesMarkerThenFile) {
  ASSERT_TRUE(commitSharedAttachment(stage_, job_));
  EXPECT_EQ(test::ReadText(target()), "pdf bytes");
  // The stage's common marker is now under its per-file name, where it cannot collide with a
  // neighbour's.
  auto m = readArtifactMarker(artifactMarker(job_));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->attachment, "Файл_31.pdf");
  core::Study s;
  s.path = artifactPath(job_).string();
  s.attachment = "Файл_31.pdf";
  EXPECT_TRUE(studyPresent(s));
}

TEST_F(CommitShared, StageOfAnotherPackageIsRefused) {
  core::Job other = job_;
  // Only the package hash differs; the job id is unchanged. The stage's marker has to match the
  // package too.
  other.package.sha256 = std::string(64, 'a');
  EXPECT_EQ(commitSharedAttachment(stage_, other).error().Message(), "Не подтверждена подготовленная копия");
}

TEST_F(CommitShared, ExistingFileIsNeverOverwritten) {
  WriteText(target(), "older");
  EXPECT_EQ(commitSharedAttachment(stage_, job_).error().Message(),
            "Файл уже существует. Существующая копия не перезаписана");
  EXPECT_EQ(test::ReadText(target()), "older");
  // The refusal leaves no marker either; one here would claim the older file for this job.
  EXPECT_FALSE(fs::exists(artifactMarker(job_)));
}

TEST_F(CommitShared, InterruptedCommitIsFinishedBySameJobOnly) {
  // The marker moved, the file did not.
  ASSERT_TRUE(writeArtifact(dir_ / "first", MarkerFor(job_, "Файл_31.pdf")));
  fs::create_directories(artifactPath(job_));
  // Recreates the moment between the two moves by putting this job's marker in place while the
  // target file is still absent.
  fs::rename(dir_ / "first" / ".ks-artifact.json", artifactMarker(job_));

  core::Job another = job_;
  // Same file and same package but another job, so the marker found at the target is not its own
  // and the commit must not take it over.
  another.id = core::RandomID();
  ASSERT_TRUE(writeArtifact(dir_ / "second", MarkerFor(another, "Файл_31.pdf")));
  WriteText(dir_ / "second" / core::PathFromUtf8("Файл_31.pdf"), "x");
  EXPECT_EQ(commitSharedAttachment(dir_ / "second", another).error().Message(),
            "Сохранённая копия отличается. Удалите её через библиотеку перед новой загрузкой");

  // The marker carries this job's id, so it is accepted as a half-finished commit and the file
  // follows.
  ASSERT_TRUE(commitSharedAttachment(stage_, job_));
  EXPECT_EQ(test::ReadText(target()), "pdf bytes");
}

TEST_F(CommitShared, UncommittedMarkerIsCleanedOnlyForItsJob) {
  fs::create_directories(artifactPath(job_));
  ASSERT_TRUE(core::AtomicWrite(artifactMarker(job_), ToJson(MarkerFor(job_, "Файл_31.pdf")).dump()));
  core::Job another = job_;
  another.id = core::RandomID();
  // Success here means there was nothing of this job to clean; the other job's marker is left
  // where it is.
  ASSERT_TRUE(cleanupUncommittedAttachment(another));
  EXPECT_TRUE(fs::exists(artifactMarker(job_)));
  WriteText(target(), "arrived");
  ASSERT_TRUE(cleanupUncommittedAttachment(job_));
  EXPECT_TRUE(fs::exists(artifactMarker(job_)));  // its file exists
  fs::remove(target());
  // Now the marker belongs to the job and its file is absent. Only these two conditions together
  // let it be removed.
  ASSERT_TRUE(cleanupUncommittedAttachment(job_));
  EXPECT_FALSE(fs::exists(artifactMarker(job_)));
}

class StudyRemoval : public testing::Test {
 protected:
  // A CT stored by `job_` in its record folder, and its study record.
  void SetUp() override {
    job_ = SampleJob(dir_.Path());
    const fs::path at = artifactPath(job_);
    WriteText(at / "study" / "ct.dcm", "dcm");
    WriteText(at / "study" / "ct.txt", "txt");
    ASSERT_TRUE(writeArtifact(at, MarkerFor(job_)));
    study_.key = core::StudyKey(job_.owner, job_.fileId, job_.package.sha256);
    study_.owner = job_.owner;
    study_.fileId = job_.fileId;
    study_.record = job_.record;
    study_.revision = job_.package.sha256;
    study_.path = at.string();
    study_.dataRoot = job_.root;
    study_.recordFolder = job_.recordFolder;
  }
  test::TempDir dir_;
  core::Job job_;
  core::Study study_;
};

TEST_F(StudyRemoval, MarkersGoLastAndEmptyParentsArePruned) {
  std::vector<std::pair<std::int64_t, std::int64_t>> steps;
  // The callback receives the number done and the total. The total of 5 covers the copy's own
  // entries and its folder; the record folder pruned afterwards is not counted.
  ASSERT_TRUE(removeStudyFilesProgress([&](std::int64_t d, std::int64_t t) { steps.emplace_back(d, t); }, study_));
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(study_.path)));
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(study_.path).parent_path()));  // the empty record folder
  EXPECT_TRUE(fs::exists(dir_ / "Patients" / "doctor-17"));
  ASSERT_EQ(steps.size(), 6u);  // (0,5), two files, the sub-folder, the marker, the folder
  EXPECT_EQ(steps.front(), std::make_pair(std::int64_t{0}, std::int64_t{5}));
  EXPECT_EQ(steps.back(), std::make_pair(std::int64_t{5}, std::int64_t{5}));
}

TEST_F(StudyRemoval, InterruptedDeletionIsCompletedByRunningItAgain) {
  // The files went, the marker stayed: the folder still proves itself.
  fs::remove_all(core::PathFromUtf8(study_.path) / "study");
  // An empty callback is accepted, so callers that do not show progress pass nothing.
  ASSERT_TRUE(removeStudyFilesProgress({}, study_));
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(study_.path)));
  // Already gone: success.
  EXPECT_TRUE(removeStudyTree(core::PathFromUtf8(study_.path).parent_path(), study_.path, {}));
}

TEST_F(StudyRemoval, UnprovedStudyIsNotTouched) {
  fs::remove(core::PathFromUtf8(study_.path) / ".ks-artifact.json");
  // Checked in both layouts: an entry without a record folder needs the marker as much as one that
  // has it.
  core::Study old = study_;
  old.recordFolder.clear();
  EXPECT_EQ(removeStudyFilesProgress({}, old).error().Message(),
            "Служебные сведения о копии не подтверждены. Файлы не удалены");
  EXPECT_EQ(removeStudyFilesProgress({}, study_).error().Message(),
            "Служебные сведения о копии не подтверждены. Файлы не удалены");
  EXPECT_TRUE(fs::exists(core::PathFromUtf8(study_.path) / "study" / "ct.dcm"));
}

TEST_F(StudyRemoval, PathOutsideItsPlaceOrLinkStopsBeforeAnyRemoval) {
  core::Study moved = study_;
  // Still inside the account's folder, but not where the record folder and file id put the copy.
  // Being under the right root is not enough.
  moved.path = core::Utf8Of(dir_ / "Patients" / "doctor-17" / "elsewhere");
  EXPECT_EQ(validateResolvedStudy(moved).error().Message(), "Расположение копии не подтверждено");

  // The link points to the root of the test's data. The tree is examined in full before the first
  // removal, so the files beside the link and the marker are all still there after the refusal.
  fs::create_symlink(dir_.Path(), core::PathFromUtf8(study_.path) / "study" / "link");
  EXPECT_FALSE(removeStudyFilesProgress({}, study_));
  EXPECT_TRUE(fs::exists(core::PathFromUtf8(study_.path) / "study" / "ct.dcm"));
  EXPECT_TRUE(fs::exists(core::PathFromUtf8(study_.path) / ".ks-artifact.json"));
}

TEST_F(StudyRemoval, OlderLayoutCopy) {
  core::Job old = job_;
  old.recordFolder.clear();
  const fs::path at = artifactPath(old);
  WriteText(at / "study" / "ct.dcm", "dcm");
  ASSERT_TRUE(writeArtifact(at, MarkerFor(old)));
  core::Study s = study_;
  s.recordFolder.clear();
  // Older entries may lack the data root as well, so it has to be worked out from the path.
  s.dataRoot.clear();
  s.path = at.string();
  auto resolved = resolveStudyLayout(s);
  ASSERT_TRUE(resolved) << resolved.error().Message();
  ASSERT_TRUE(removeStudyFilesProgress({}, s));
  EXPECT_FALSE(fs::exists(at));
  // The emptied folders of the file and the record are pruned up to the account's folder, as in
  // the newer layout.
  EXPECT_FALSE(fs::exists(dir_ / "Patients" / "doctor-17" / "12"));
  EXPECT_TRUE(fs::exists(dir_ / "Patients" / "doctor-17"));
}

TEST_F(StudyRemoval, OutsideTheBoundaryIsRefused) {
  // The boundary and the target are the same folder. A target must lie strictly below its
  // boundary, so this is refused although nothing points outside.
  EXPECT_EQ(removeStudyTree(study_.path, study_.path, {}).error().Message(),
            "Удаление за пределами папки исследования запрещено");
}

}  // namespace
}  // namespace kestrova
