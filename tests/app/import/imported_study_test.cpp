// Importing a CT export into the library, the duplicate search, and the proof and removal of an
// imported study.
#include "core/paths.h"
#include "app/import/imported_study.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/library/markers.h"
#include "app/library/deletion.h"
#include "app/library/uninstaller.h"
#include "core/crypto.h"
#include "core/files.h"
#include "app/import/import_fixture.h"
#include "support/eventually.h"
#include "support/fault_fs.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixture for the import tests. Each test writes an export under sources, runs the import against
// a clock that stands still and a free space it can set, and then looks at the returned study, the
// library entries, the patient folders and the work area together. A finished import must show in
// all of them, and a refused one in none.
class ImportStudyTest : public test::ImportApp {
 protected:
  // The lambda reads freeBytes through this when the import asks, whatever path it asks about, so
  // a test changes the free space by assigning the field before the next import.
  ImportEnv env() {
    return ImportEnv{app->Store(), clock, [this](const fs::path&) -> Result<std::uint64_t> { return freeBytes; }};
  }
  // Progress reports are appended to phases and stay there after the import, so a test that looks
  // at the phases of a second import clears the list first.
  Result<core::Study> import(const fs::path& source) {
    return importCT(Context::Background(), env(), source, [this](const std::string& phase, std::int64_t done, std::int64_t total) {
      phases.push_back({phase, done, total});
    });
  }
  // Folds neighbouring reports of one phase into a single name, so the number of progress steps
  // does not matter. A phase that came back later would be listed twice.
  std::vector<std::string> phaseNames() {
    std::vector<std::string> out;
    for (const auto& p : phases)
      if (out.empty() || out.back() != p.phase) out.push_back(p.phase);
    return out;
  }
  // A missing owner folder gives an empty list, the same as an empty one, so a refused import
  // passes whether or not the parent folder was made.
  std::vector<fs::path> patientFolders(const std::string& owner = "doctor-17") {
    std::vector<fs::path> out;
    const fs::path at = data / "Patients" / owner;
    if (fs::exists(at))
      for (const auto& e : fs::directory_iterator(at)) out.push_back(e.path());
    return out;
  }
  // A work area that was never made counts as empty, as does one whose staging folders are all
  // gone.
  bool workAreaEmpty() { return !fs::exists(data / ".tmp") || fs::is_empty(data / ".tmp"); }

  struct phase {
    std::string phase;
    std::int64_t done, total;
  };
  // The ids expected below are this time in milliseconds, negated. The 123 at the end would be
  // lost if the time were cut to whole seconds.
  core::FakeClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123))};
  // 100 GiB, so that an import is refused for space only in a test that lowers it.
  std::uint64_t freeBytes = std::uint64_t{100} << 30;
  std::vector<phase> phases;
};

TEST_F(ImportStudyTest, FolderBecomesAnImportedStudyWithItsMarkerInTheOwnersFolders) {
  const fs::path src = test::WriteExportFolder(sources / "export");
  auto s = import(src);
  ASSERT_TRUE(s) << s.error().Detail();
  // "import-" has seven characters. The 32 that follow come back at the end of the folder name,
  // which ties the folder to the key.
  const std::string hex = s->key.substr(7);
  EXPECT_TRUE(s->key.starts_with("import-"));
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_TRUE(s->imported);
  EXPECT_EQ(s->importDigest, core::Sha256Hex(test::ImportDICOM()));
  EXPECT_EQ(s->owner, "doctor-17");
  EXPECT_EQ(s->fileId, -1700000000123);
  EXPECT_EQ(s->record.id, -1700000000123);
  EXPECT_EQ(s->record.name, "Петров Пётр");
  EXPECT_EQ(s->record.birth, "1990-03-15");
  EXPECT_EQ(s->record.note, "Импортировано с этого компьютера");
  ASSERT_EQ(s->record.files.size(), 1u);
  const core::File& f = s->record.files[0];
  EXPECT_EQ(f.name, "КТ снимок");
  EXPECT_EQ(f.type, "zip");
  EXPECT_TRUE(f.ct);
  EXPECT_EQ(f.id, s->fileId);
  // The 6 is the length of "<xml/>", the content of viewer/readme.xml, so the total counts the
  // files beside the CT as well.
  const std::int64_t total = static_cast<std::int64_t>(test::ImportDICOM().size() + test::ImportPatientText().size() + 6);
  EXPECT_EQ(s->bytes, total);
  EXPECT_EQ(f.size, total);
  // The birth date is turned round for the folder name: 1990-03-15 in the record becomes
  // 15.03.1990.
  EXPECT_EQ(s->recordFolder, "Петров Пётр_15.03.1990_import_" + hex);
  EXPECT_EQ(s->dataRoot, data.string());
  const fs::path path = data / "Patients" / "doctor-17" / s->recordFolder;
  EXPECT_EQ(s->path, path.string());
  EXPECT_EQ(s->dcm, (path / "study" / "ct.dcm").string());
  EXPECT_EQ(s->txt, (path / "study" / "ct.txt").string());
  EXPECT_EQ(test::ReadText(path / "viewer" / "readme.xml"), "<xml/>");
  EXPECT_EQ(s->downloadedAt, core::Time::At(clock.Now()));
  // The marker holds the study itself, private to the user.
  const Json marker = Json::parse(test::ReadText(path / ".ks-import.json"));
  // The whole study is compared after a round trip through the marker, so a field that the JSON
  // form loses or changes shows here.
  core::Study fromMarker;
  core::FromJson(marker, fromMarker);
  EXPECT_EQ(fromMarker, *s);
  // The mask keeps the nine permission bits, and of these just reading and writing by the owner
  // may be set. Systems without such modes skip the check.
  if (test::HasPosixModes()) {
    EXPECT_EQ(fs::status(path / ".ks-import.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  ASSERT_EQ(studies().size(), 1u);
  EXPECT_EQ(studies()[0], *s);
  EXPECT_TRUE(workAreaEmpty());
  EXPECT_TRUE(fs::exists(src / "study" / "ct.dcm"));  // the source stays
  EXPECT_EQ(phaseNames(), (std::vector<std::string>{"Проверка совместимости", "Копирование", "Проверка КТ", "Импорт завершён"}));
  EXPECT_EQ(phases.back().done, total);
  // The study must pass, as returned, the same proof that its removal asks for later.
  EXPECT_TRUE(validateImportedStudy(*s));
}

// The container differs from import to import but the DCM inside does not. A repeat is known by
// its CT, and the import then succeeds with the study already in the library instead of failing.
TEST_F(ImportStudyTest, ZipIsUnpackedAndTheSameCTIsFoundAgainInAnyForm) {
  auto first = import(test::WriteExportZip(sources / "export.zip"));
  ASSERT_TRUE(first) << first.error().Detail();
  // An archive reports "Распаковка" where a folder reports "Копирование"; the other phases are the
  // same.
  EXPECT_EQ(phaseNames(), (std::vector<std::string>{"Проверка совместимости", "Распаковка", "Проверка КТ", "Импорт завершён"}));
  EXPECT_EQ(first->record.name, "Петров Пётр");
  // Cleared so that the last phase seen in the loop belongs to the repeated import and not to the
  // first.
  phases.clear();
  for (const fs::path& again : {test::WriteExportZip(sources / "again.zip"), test::WriteExportFolder(sources / "folder")}) {
    auto second = import(again);
    ASSERT_TRUE(second) << second.error().Detail();
    EXPECT_EQ(second->key, first->key) << again;
    EXPECT_EQ(phaseNames().back(), "Проверка КТ");  // a duplicate ends there
    phases.clear();
  }
  // Three imports leave one folder and one entry, so the copies staged for the two repeats are
  // gone.
  EXPECT_EQ(patientFolders().size(), 1u);
  EXPECT_EQ(studies().size(), 1u);
  EXPECT_TRUE(workAreaEmpty());
}

TEST_F(ImportStudyTest, AnotherAccountsCopyIsADuplicateOnlyWhenThisAccountMayUseIt) {
  auto first = import(test::WriteExportFolder(sources / "a"));
  ASSERT_TRUE(first);
  // The entry of doctor-17 stays in the library, yet doctor-18 gets a study of its own and is not
  // handed a key that belongs to another account.
  signIn("doctor", 18);
  auto own = import(test::WriteExportFolder(sources / "b"));
  ASSERT_TRUE(own) << own.error().Detail();
  EXPECT_NE(own->key, first->key);
  EXPECT_EQ(own->owner, "doctor-18");
  signIn("doctor", 17);
  // Both accounts now have this CT in the library. The search must return the copy of doctor-17
  // and not that of doctor-18.
  auto found = import(test::WriteExportFolder(sources / "c"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->key, first->key);
}

// Both exports hold the same DCM, so the library file has the size that makes it a possible
// duplicate. When its status cannot be read, the answer is unknown; taking that for "no duplicate"
// would put a second copy into the library.
TEST_F(ImportStudyTest, AnUnreadableSameSizeLibraryCTFailsTheImport) {
  ASSERT_TRUE(import(test::WriteExportFolder(sources / "a")));
  const std::string dcm = studies()[0].dcm;
  test::FaultFileSystem faults;
  faults.FailOn({.op = test::FsOp::EntryStatus, .path = dcm, .err = EACCES});
  // Installed after the first import, which therefore runs without the fault. It is declared after
  // faults and so destroyed before it.
  core::ScopedFileSystem scoped(faults);
  auto r = import(test::WriteExportFolder(sources / "b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Errno(), EACCES);
  EXPECT_EQ(studies().size(), 1u);
}

// The clock stands still, so both imports get the same ids, and the key alone has to keep their
// entries and folders apart. The last arguments make the exports differ; the same CT twice would
// come back as a duplicate with the first key.
TEST_F(ImportStudyTest, ImportsInOneMillisecondGetTheirOwnKeysAndFolders) {
  auto a = import(test::WriteExportFolder(sources / "a", "1"));
  auto b = import(test::WriteExportFolder(sources / "b", "2"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->key, b->key);
  EXPECT_NE(a->path, b->path);
  EXPECT_EQ(a->fileId, b->fileId);
  EXPECT_EQ(a->record.id, b->record.id);
}

TEST_F(ImportStudyTest, RefusalsLeaveNoEntryAndNoFolder) {
  const fs::path src = test::WriteExportFolder(sources / "export");
  // Runs one refused import and looks for traces of it. An ASSERT that fails here leaves the
  // lambda and not the test, so the later refusals are still tried.
  auto check = [&](const std::string& want, const char* name) {
    auto r = import(src);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Message(), want) << name;
    EXPECT_TRUE(studies().empty()) << name;
    EXPECT_TRUE(patientFolders().empty()) << name;
    EXPECT_TRUE(workAreaEmpty()) << name;
    EXPECT_TRUE(fs::exists(src / "study" / "ct.dcm")) << name;
  };
  // With a reserve of 2 GiB, 2147483648 bytes, this leaves 10 bytes for the export itself.
  freeBytes = (std::uint64_t{2} << 30) + 10;  // the export is larger than 10 bytes
  check("Недостаточно места для импорта КТ", "no room");
  // Put back so that the refusals below cannot come from the lack of space.
  freeBytes = std::uint64_t{100} << 30;
  // A file that grows after the inspection.
  bool grown = false;
  // The first report of the copy phase comes after the inspection has measured the files.
  // readme.xml then grows from 6 bytes to 10 and no longer has its measured size. The flag keeps
  // later reports of the phase from adding more. The checks below inspect the source anew, so the
  // grown file does not trouble them.
  auto r = importCT(Context::Background(), env(), src, [&](const std::string& phase, std::int64_t, std::int64_t) {
    if (phase == "Копирование" && !grown) {
      grown = true;
      std::ofstream(src / "viewer" / "readme.xml", std::ios::app) << "more";
    }
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Исходные файлы изменились во время импорта");
  EXPECT_TRUE(workAreaEmpty());
  EXPECT_TRUE(studies().empty());
  ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
    l.settings.dataDir = "relative";
    return Ok();
  }));
  check("Некорректная папка хранения", "relative data folder");
  signOut();
  // Nothing here sets the data folder back from "relative", so this sentence also shows that the
  // account is asked for before the folder is judged.
  check("Войдите в кабинет", "signed out");
}

// The export's DCM passes the same volume check as a disc's, with its sentences, whether it comes
// in a folder or in a ZIP: a DICOM header alone makes no CT.
TEST_F(ImportStudyTest, WhatIsNotAVolumetricCTIsRefusedAsOnADisc) {
  for (const auto& c : test::NotVolumetricDICOMs()) {
    const fs::path folder = sources / c.name;
    test::WriteText(folder / "study" / "ct.dcm", c.bytes);
    test::WriteText(folder / "study" / "ct.txt", test::ImportPatientText());
    const fs::path zip = sources / (c.name + ".zip");
    // Deflated, so the header has to be unpacked before it can be judged. The folder form carries
    // a ct.txt and this one does not; the sentence must be the same.
    test::WriteZip(zip, {test::ZipFixtureEntry::File("study/ct.dcm", c.bytes, true)});
    for (const fs::path& src : {folder, zip}) {
      auto r = import(src);
      ASSERT_FALSE(r) << c.name << " " << src;
      EXPECT_EQ(r.error().Message(), c.message) << c.name << " " << src;
      EXPECT_TRUE(studies().empty()) << c.name;
      EXPECT_TRUE(patientFolders().empty()) << c.name;
      EXPECT_TRUE(workAreaEmpty()) << c.name;
    }
  }
}

// A source file swapped for a pipe after the inspection: the copy never waits for a writer,
// which would hold the batch and its locks for good; it is a changed source.
#if !defined(_WIN32)
// A named pipe is a POSIX file kind; a Windows folder holds none.
TEST_F(ImportStudyTest, ASourceSwappedForAPipeIsAChangedSourceAndNothingWaits) {
  const fs::path src = test::WriteExportFolder(sources / "export");
  const fs::path swapped = src / "viewer" / "readme.xml";
  bool once = false;
  // Atomic because the test thread polls it while the import runs. The plain r is read after the
  // join, which orders the two threads.
  std::atomic<bool> returned = false;
  Result<core::Study> r = Fail(Error("not run"));
  std::thread importing([&] {
    r = importCT(Context::Background(), env(), src, [&](const std::string& phase, std::int64_t, std::int64_t) {
      // The phase is reported more than once as the copy goes on; the swap must happen a single
      // time, at its start.
      if (phase != "Копирование" || once) return;
      once = true;
      // The name has to be free first, since mkfifo fails on one that exists.
      fs::remove(swapped);
      EXPECT_EQ(::mkfifo(swapped.c_str(), 0600), 0);
    });
    returned = true;
  });
  // The outcome is kept and asserted after the join. A failed ASSERT before it would leave the
  // test with a joinable thread, and its destructor ends the whole program.
  const bool ended = test::Eventually([&] { return returned.load(); });
  if (!ended) {
    // Only the fault: the copy waits in its open for a writer; one that comes and goes ends it.
    const int fd = ::open(swapped.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // A non-blocking open for writing fails when no reader has the pipe open, so fd may be
    // negative. Closing it gives the waiting reader an end of file, and the join below can return.
    if (fd >= 0) ::close(fd);
  }
  importing.join();
  EXPECT_TRUE(ended) << "the copy waited for a writer of the pipe";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Исходные файлы изменились во время импорта");
  EXPECT_TRUE(workAreaEmpty());
  EXPECT_TRUE(studies().empty());
  EXPECT_TRUE(patientFolders().empty());
}
#endif

// Plays the race without threads: the snapshot is taken while the account is signed in, and the
// sign-out comes before commitImport. The library update must notice that the account is another
// than in the snapshot, and the folder must not stay in the owner's place without an entry.
TEST_F(ImportStudyTest, SigningOutBeforeTheLibraryUpdateRemovesTheMovedFolder) {
  const fs::path staged = dir / "staged";
  test::WriteText(staged / "ct.dcm", test::ImportDICOM());
  const core::Library snap = app->Store().Snapshot();
  signOut();
  auto r = commitImport(Context::Background(), env(), staged, 10, "", std::nullopt, snap);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Аккаунт изменился");
  EXPECT_TRUE(patientFolders().empty());
  EXPECT_TRUE(studies().empty());
}

TEST_F(ImportStudyTest, DiscCopyGivesItsRecordAndDigestAndAnEmptyNameBecomesUnknown) {
  const fs::path staged = dir / "staged";
  // The DCM lies one folder down and has no text file beside it, which is why the study's txt path
  // is empty below.
  test::WriteText(staged / "DISC" / "ct.dcm", test::ImportDICOM());
  // Neither 4096 nor the digest of 64 letters belongs to the staged file. They must come back
  // unchanged, which shows that commitImport takes both from its caller.
  auto r = commitImport(Context::Background(), env(), staged, 4096, std::string(64, 'e'),
                        discRecord{"", "2001-02-03", "2024-05-06"}, app->Store().Snapshot());
  ASSERT_TRUE(r) << r.error().Detail();
  EXPECT_EQ(r->record.name, "Не указано");
  EXPECT_EQ(r->record.birth, "2001-02-03");
  EXPECT_EQ(r->record.date, "2024-05-06");
  // A study with a disc record gets this note, while one that came through importCT says
  // "Импортировано с этого компьютера".
  EXPECT_EQ(r->record.note, "Скопировано с CD/DVD");
  EXPECT_EQ(r->importDigest, std::string(64, 'e'));
  EXPECT_EQ(r->bytes, 4096);
  EXPECT_TRUE(r->txt.empty());
  // The replacement name goes into the folder name too, and the birth date 2001-02-03 is turned
  // into 03.02.2001.
  EXPECT_TRUE(r->recordFolder.starts_with("Не указано_03.02.2001_import_"));
}

TEST_F(ImportStudyTest, StagedFolderMustHoldOneDCMAndNoServiceFiles) {
  const fs::path a = dir / "a";
  test::WriteText(a / "ct.dcm", test::ImportDICOM());
  // The DCM beside it is good, so the refusal can come from this service file alone.
  test::WriteText(a / ".ks-artifact.json", "{}");
  auto r = commitImport(Context::Background(), env(), a, 10, "", std::nullopt, app->Store().Snapshot());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Выберите исходный экспорт, а не служебную копию Kestrova");
}

// Starts each test from one real import whose folder, marker and entry agree. The tests then
// change the study, the marker or the library, and see whether the proof and the removals that
// rest on it still accept them.
class ImportedStudyProof : public ImportStudyTest {
 protected:
  // The base SetUp goes first because the import needs its app and signed-in account. A fatal
  // failure here keeps the test body from running.
  void SetUp() override {
    ImportStudyTest::SetUp();
    auto s = import(test::WriteExportFolder(sources / "export"));
    ASSERT_TRUE(s);
    study = *s;
  }
  core::Study study;
};

TEST_F(ImportedStudyProof, StudiesThatDoNotFitAreRefused) {
  struct Case {
    const char* name;
    std::function<void(core::Study&)> change;
    std::string error;
  };
  const std::string place = "Расположение импорта не подтверждено";
  // Each case changes one field. The two-element folder uses a backslash, an ordinary character in
  // a POSIX name, and is refused there as well. The folder of another key has its last digit
  // swapped, "a" to "b" and others to "a", so it differs whatever the key was. The path under
  // doctor-18 is well formed but does not follow from the study's own fields, so it has its own
  // sentence. The wrong digest passes the checks of place and fails against the marker on disk.
  const Case cases[] = {
      {"not imported", [](core::Study& s) { s.imported = false; }, place},
      {"a downloaded key", [](core::Study& s) { s.key = "doctor-17-5-" + std::string(64, 'a'); }, place},
      {"a key of 31 digits", [](core::Study& s) { s.key.pop_back(); }, place},
      {"an owner that is no account", [](core::Study& s) { s.owner = "guest-1"; }, place},
      {"a relative root", [](core::Study& s) { s.dataRoot = "data"; }, place},
      {"a folder of two elements", [](core::Study& s) { s.recordFolder = "a\\" + s.recordFolder; }, place},
      {"a folder of another key", [](core::Study& s) { s.recordFolder.back() = s.recordFolder.back() == 'a' ? 'b' : 'a'; },
       place},
      {"a path outside its folder",
       [](core::Study& s) { s.path = core::Utf8Of(core::PathFromUtf8(s.dataRoot) / "Patients" / "doctor-18" / s.recordFolder); },
       "Некорректный путь импорта"},
      {"a marker of another digest", [](core::Study& s) { s.importDigest = std::string(64, '0'); },
       "Сведения об импорте не подтверждены"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that changes do not add up and the sentence belongs to one of
    // them.
    core::Study s = study;
    c.change(s);
    auto r = validateImportedStudy(s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
  }
  // A marker that names another path.
  Json marker = Json::parse(test::ReadText(core::PathFromUtf8(study.path) / ".ks-import.json"));
  // Now the study stays true and the marker differs. The mismatch is refused with the same
  // sentence whichever side was changed.
  marker["path"] = (data / "elsewhere").string();
  test::WriteText(core::PathFromUtf8(study.path) / ".ks-import.json", marker.dump());
  auto r = validateImportedStudy(study);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Сведения об импорте не подтверждены");
}

TEST_F(ImportedStudyProof, DeletionThroughTheAppRemovesAProvenImportOnly) {
  webview::Bindings table;
  ASSERT_TRUE(app->Register(table));
  // A forged entry whose folder has no marker stays with its files.
  core::Study forged = study;
  // Key, folder name and path agree with one another and lie in the owner's place, so the missing
  // marker is what must stop the deletion.
  forged.key = "import-" + std::string(32, 'f');
  forged.recordFolder = "X_import_" + std::string(32, 'f');
  forged.path = core::Utf8Of(data / "Patients" / "doctor-17" / forged.recordFolder);
  test::WriteText(core::PathFromUtf8(forged.path) / "keep.txt", "keep");
  ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
    l.studies.push_back(forged);
    return Ok();
  }));
  // A refusal is a normal answer with "ok" false, not a failed call, hence the two separate
  // checks.
  auto refused = table.Call("DeleteStudy", Json::array({forged.key, true}));
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["ok"], false);
  EXPECT_TRUE(fs::exists(core::PathFromUtf8(forged.path) / "keep.txt"));

  auto answer = table.Call("DeleteStudy", Json::array({study.key, true}));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], true) << answer->dump();
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(study.path)));
  // The real import has gone; the one entry left is the forged one.
  EXPECT_EQ(studies().size(), 1u);
}

TEST_F(ImportedStudyProof, TheUninstallerRemovesAProvenImport) {
  UninstallOptions o;
  // The uninstaller wants a bare Status, while the proof returns a Result with a value. The
  // adapter drops the value and passes the error on.
  o.validateImportedStudy = [](const core::Study& s) -> Status {
    if (auto p = validateImportedStudy(s); !p) return Fail(p.error());
    return Ok();
  };
  // Gives the test's temporary folder as the volume top for whatever path is asked.
  o.volumeTop = [this](const fs::path&) { return dir.Path(); };
  ASSERT_TRUE(clearUninstallPatients(app->Store().Path(), o));
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(study.path)));
}

}  // namespace
}  // namespace kestrova
