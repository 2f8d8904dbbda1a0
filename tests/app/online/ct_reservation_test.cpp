// A CT folder reserved for online saves: the record folder it fixes, and the merge of the later
// download into it beside the saves, with its refusals and its resume after a power cut.
#include "core/paths.h"
#include "app/online/ct_reservation.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/library/recovery.h"
#include "app/library/layout.h"
#include "app/library/job_fixture.h"
#include "app/library/queue.h"
#include "support/fault_fs.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// What the user reads, spelled out here so that a changed text fails these tests.
constexpr const char* kDiffers = "Файл в папке КТ отличается; существующие данные не перезаписаны";
constexpr const char* kReservedName = "Архив содержит служебное имя сохранений";
constexpr const char* kOtherFiles = "В папке КТ есть другие файлы; они не перезаписаны";
constexpr const char* kOtherMerge = "В папке уже подготавливается другая копия КТ";

using test::FsOp;

const std::string kSave1 = "Сохранение 16.12.2026 12-05.xml";
const std::string kSave2 = "Сохранение 16.12.2026 12-05 (2).xml";

class Merge : public testing::Test {
 protected:
  Merge() {
    lib_.SignIn();
    job_ = test::SampleJob(lib_.data, "ct", 5001);
    job_.status = "extracting";
    lib_.AddJob(job_);
    ct_ = artifactPath(job_);
    reset();
  }
  JobStorage env() { return {*lib_.store, {}}; }
  fs::path stage() const { return jobWorkFolder(job_) / "stage"; }
  // The reserved folder with two saves, and the CT unpacked and marked in the stage as the
  // runner leaves it before its final move.
  void reset() {
    fs::remove_all(lib_.data / "Patients");
    fs::remove_all(jobWorkFolder(job_));
    ASSERT_TRUE(reserveOnlineCT(ct_, job_.owner, job_.record.id, job_.fileId));
    test::WriteText(ct_ / kSave1, "<s>1</s>");
    test::WriteText(ct_ / kSave2, "<s>2</s>");
    restage();
  }
  void restage() {
    fs::remove_all(stage());
    test::WriteText(stage() / "readme.txt", "about");
    test::WriteText(stage() / "study" / "ct.dcm", "DICM volume");
    test::WriteText(stage() / "study" / "ct.txt", "patient");
    ASSERT_TRUE(writeArtifact(stage(), test::MarkerFor(job_)));
  }
  core::Job otherPackage() const {
    core::Job j = job_;
    j.package.sha256 = core::Sha256Hex("another package");
    return j;
  }
  void expectSavesKept() const {
    EXPECT_EQ(test::ReadText(ct_ / kSave1), "<s>1</s>");
    EXPECT_EQ(test::ReadText(ct_ / kSave2), "<s>2</s>");
  }
  void expectMerged() const {
    expectSavesKept();
    EXPECT_TRUE(reservedOnlineCT(ct_, job_.owner, job_.record.id, job_.fileId));
    EXPECT_EQ(test::ReadText(ct_ / "study" / "ct.dcm"), "DICM volume");
    EXPECT_EQ(test::ReadText(ct_ / "study" / "ct.txt"), "patient");
    EXPECT_EQ(test::ReadText(ct_ / "readme.txt"), "about");
    EXPECT_TRUE(fs::exists(ct_ / kArtifactMarkerName));
  }

  static int writeLeftovers(const fs::path& folder) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().starts_with(".ks-write-")) ++n;
    return n;
  }
  static void crash(const test::FsFault& fault, const std::function<void()>& work) {
    EXPECT_EXIT(
        {
          test::FaultFileSystem faults;
          core::ScopedFileSystem scoped(faults);
          faults.FailOn(fault);
          work();
          std::_Exit(0);
        },
        testing::ExitedWithCode(test::FaultFileSystem::kCrashExitCode), "");
  }

  test::LibraryFixture lib_;
  core::Job job_;
  fs::path ct_;
};

// A launch killed at each step of writing the reservation marker: the next launch reserves the
// folder, or a download without a launch fills it, as if nothing had been there.
TEST_F(Merge, ReservationKilledThenLaunchedOrDownloadedAgain) {
  struct Case {
    std::string name;
    FsOp op;
    bool reserved;  // the marker was in place when the launch was killed
    bool empty;     // nothing was in the folder yet: a download meets an existing folder
  };
  const Case cases[] = {
      {"before the temporary file", FsOp::CreateUnique, false, true},
      {"while it is written", FsOp::Write, false, false},
      {"before its rename", FsOp::Replace, false, false},
      {"after its rename", FsOp::SyncFolder, true, false},
  };
  for (const auto& c : cases) {
    for (const bool launchAgain : {true, false}) {
      if (c.empty && !launchAgain) continue;
      SCOPED_TRACE(c.name + (launchAgain ? ", launched again" : ", downloaded"));
      fs::remove_all(lib_.data / "Patients");
      restage();
      crash({.op = c.op, .path = "КТ_5001", .nth = 1, .crash = true},
            [&] { (void)reserveOnlineCT(ct_, job_.owner, job_.record.id, job_.fileId); });
      ASSERT_TRUE(fs::exists(ct_));
      EXPECT_EQ(reservedOnlineCT(ct_, job_.owner, job_.record.id, job_.fileId), c.reserved);
      if (launchAgain) {
        const Status st = reserveOnlineCT(ct_, job_.owner, job_.record.id, job_.fileId);
        ASSERT_TRUE(st) << st.error().Message();
        EXPECT_TRUE(reservedOnlineCT(ct_, job_.owner, job_.record.id, job_.fileId));
        EXPECT_EQ(writeLeftovers(ct_), 0);
        const Status merged = commitCTWithOnlineSaves(stage(), job_);
        ASSERT_TRUE(merged) << merged.error().Message();
      } else if (c.reserved) {
        const Status merged = commitCTWithOnlineSaves(stage(), job_);
        ASSERT_TRUE(merged) << merged.error().Message();
      } else {
        const Status moved = commitDirectory(stage(), ct_);
        ASSERT_TRUE(moved) << moved.error().Message();
        EXPECT_FALSE(fs::exists(ct_ / kReservationMarker));
      }
      EXPECT_EQ(writeLeftovers(ct_), 0);
      EXPECT_EQ(test::ReadText(ct_ / "study" / "ct.dcm"), "DICM volume");
      auto registered = registerArtifact(env(), job_);
      ASSERT_TRUE(registered) << registered.error().Message();
      EXPECT_TRUE(*registered);
      ASSERT_TRUE(lib_.store->Update([&](core::Library& l) -> Status {
        l.studies.clear();
        return Ok();
      }));
    }
  }
}

// Only the program's own provable temporary files pass: a write check, a file whose name merely
// begins like one, or a folder of that name still make the folder someone else's.
TEST_F(Merge, OnlyKilledWritesAreTakenForNothing) {
  const std::function<void(const fs::path&)> entries[] = {
      [](const fs::path& f) { test::WriteText(f / ".ks-write-check-12", ""); },
      [](const fs::path& f) { test::WriteText(f / ".ks-write-12.bak", ""); },
      [](const fs::path& f) { test::WriteText(f / ".ks-write-", ""); },
      [](const fs::path& f) { fs::create_directories(f / ".ks-write-12"); },
  };
  for (const auto& put : entries) {
    fs::remove_all(lib_.data / "Patients");
    fs::create_directories(ct_);
    test::WriteText(ct_ / ".ks-write-34", "");
    put(ct_);
    const auto before = writeLeftovers(ct_);
    const Status st = reserveOnlineCT(ct_, job_.owner, job_.record.id, job_.fileId);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "Папка КТ уже занята. Обновите карточку и повторите открытие");
    const Status moved = commitDirectory(stage(), ct_);
    ASSERT_FALSE(moved);
    EXPECT_EQ(writeLeftovers(ct_), before) << "nothing of a folder that is not ours is removed";
  }
}

TEST_F(Merge, CommitTable) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string error;  // empty: merged
  };
  const Case cases[] = {
      {"fresh merge beside the saves", [] {}, ""},
      {"resumed: identical copies of the earlier moves are kept",
       [&] {
         test::WriteText(ct_ / kMergeMarker, ToJson(test::MarkerFor(job_)).dump());
         test::WriteText(ct_ / "readme.txt", "about");
         test::WriteText(ct_ / "study" / "ct.dcm", "DICM volume");
         fs::remove(stage() / "readme.txt");  // moved before the interruption
       },
       ""},
      {"resumed: a copy that differs", [&] {
         test::WriteText(ct_ / kMergeMarker, ToJson(test::MarkerFor(job_)).dump());
         test::WriteText(ct_ / "study" / "ct.dcm", "changed");
       },
       kDiffers},
      {"resumed: a file where the download has a folder", [&] {
         test::WriteText(ct_ / kMergeMarker, ToJson(test::MarkerFor(job_)).dump());
         test::WriteText(ct_ / "study", "file");
       },
       kDiffers},
      {"the archive holds a file named as a save", [&] { test::WriteText(stage() / kSave1, "<other/>"); },
       kDiffers},
      {"the archive holds the reservation marker", [&] { test::WriteText(stage() / kReservationMarker, "{}"); },
       kReservedName},
      {"the archive holds the merge marker", [&] { test::WriteText(stage() / kMergeMarker, "{}"); },
       kReservedName},
      {"a leftover write check in the folder", [&] { test::WriteText(ct_ / ".ks-write-check-1", ""); },
       kOtherFiles},
      {"a folder in the reserved folder", [&] { fs::create_directories(ct_ / "study"); }, kOtherFiles},
      {"reserved for another record", [&] {
         test::WriteText(ct_ / kReservationMarker, R"({"owner":"doctor-17","recordId":13,"fileId":5001})");
       },
       "Папка сохранений не подтверждена"},
      {"the stage of another package", [&] {
         fs::remove(stage() / kArtifactMarkerName);
         ASSERT_TRUE(writeArtifact(stage(), test::MarkerFor(otherPackage())));
       },
       "Подготовленная копия КТ не подтверждена"},
      {"the merge of another package", [&] {
         test::WriteText(ct_ / kMergeMarker, ToJson(test::MarkerFor(otherPackage())).dump());
       },
       kOtherMerge},
      {"a damaged merge marker", [&] { test::WriteText(ct_ / kMergeMarker, "{"); }, kOtherMerge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.prepare();
    const auto before = test::ReadText(ct_ / "study" / "ct.dcm");
    const Status st = commitCTWithOnlineSaves(stage(), job_);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      expectMerged();
      EXPECT_FALSE(fs::exists(ct_ / kMergeMarker));
      auto registered = registerArtifact(env(), job_);
      ASSERT_TRUE(registered) << registered.error().Message();
      EXPECT_TRUE(*registered);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
      expectSavesKept();
      EXPECT_EQ(test::ReadText(ct_ / "study" / "ct.dcm"), before) << "nothing is overwritten";
      EXPECT_FALSE(fs::exists(ct_ / kArtifactMarkerName));
      if (c.error != kOtherMerge && c.error != kDiffers) {
        EXPECT_FALSE(fs::exists(ct_ / kMergeMarker));
      }
    }
  }
}

// A power cut at each step of the merge; at the next start the job is repaired or resumed, and
// the resumed merge finishes it.
TEST_F(Merge, CrashThenStartAgain) {
  struct Case {
    std::string name;
    FsOp op;
    std::string path;
  };
  const Case cases[] = {
      {"before the merge marker's rename", FsOp::Replace, kMergeMarker},
      {"after the merge marker's rename", FsOp::SyncFolder, "КТ_5001"},
      {"before the first move", FsOp::MoveNoReplace, "readme.txt"},
      {"after half of the files", FsOp::MoveNoReplace, "ct.txt"},
      {"before the ownership marker", FsOp::MoveNoReplace, std::string(kArtifactMarkerName)},
      {"before the merge marker goes", FsOp::Remove, kMergeMarker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    EXPECT_EXIT(
        {
          test::FaultFileSystem faults;
          core::ScopedFileSystem scoped(faults);
          faults.FailOn({.op = c.op, .path = c.path, .nth = 1, .crash = true});
          (void)commitCTWithOnlineSaves(stage(), job_);
          std::_Exit(0);
        },
        testing::ExitedWithCode(test::FaultFileSystem::kCrashExitCode), "");
    expectSavesKept();
    // The next start, then the job resumed as the runner runs it: unpacked afresh and merged.
    lib_.store.reset();
    auto s = core::OpenStore(lib_.dir / "config" / "library.json", lib_.data.string());
    ASSERT_TRUE(s);
    lib_.store = std::move(*s);
    recoverJobs(env());
    auto registered = registerArtifact(env(), job_);
    ASSERT_TRUE(registered) << registered.error().Message();
    if (!*registered) {
      EXPECT_FALSE(fs::exists(stage()));
      restage();
      const Status st = commitCTWithOnlineSaves(stage(), job_);
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_FALSE(fs::exists(ct_ / kMergeMarker));
      registered = registerArtifact(env(), job_);
      ASSERT_TRUE(registered && *registered);
    }
    expectMerged();
    EXPECT_FALSE(fs::exists(ct_ / kMergeMarker)) << "merged means no merge marker";
    EXPECT_EQ(writeLeftovers(ct_), 0);
    // Back to a job that is still to run, for the next case.
    ASSERT_TRUE(lib_.store->Update([&](core::Library& l) -> Status {
      l.studies.clear();
      l.jobs = {job_};
      return Ok();
    }));
  }
}

TEST(ReservedRecordFolder, AReservedCTOfTheRecordFixesItsFolder) {
  test::LibraryFixture lib;
  core::Job job = test::SampleJob(lib.data, "attachment", 77, "file-pdf");
  job.recordFolder.clear();
  const fs::path patients = lib.data / "Patients" / job.owner;
  // Neither a reservation of another record nor a folder named for another file counts.
  ASSERT_TRUE(reserveOnlineCT(patients / core::PathFromUtf8("Другой_Запись_13") / core::PathFromUtf8("КТ_5001"), job.owner, 13, 5001));
  ASSERT_TRUE(reserveOnlineCT(patients / core::PathFromUtf8("Б_Запись_12") / core::PathFromUtf8("КТ_5002"), job.owner, 12, 5009));
  EXPECT_EQ(reservedOnlineRecordFolder(job), "");
  EXPECT_EQ(chooseRecordFolder(lib.store->Snapshot(), job, reservedOnlineRecordFolder),
            "Иванов Иван_02.01.1980_Запись_12");
  // A CT of the record reserved under an older name of the patient: the record's files join it.
  ASSERT_TRUE(reserveOnlineCT(patients / core::PathFromUtf8("Иванов_Запись_12") / core::PathFromUtf8("КТ_5001"), job.owner, 12, 5001));
  EXPECT_EQ(reservedOnlineRecordFolder(job), "Иванов_Запись_12");
  EXPECT_EQ(chooseRecordFolder(lib.store->Snapshot(), job, reservedOnlineRecordFolder), "Иванов_Запись_12");
  // A folder the record's downloads already use comes first.
  core::Study s;
  s.owner = job.owner;
  s.record = job.record;
  s.dataRoot = job.root;
  s.recordFolder = "Старое_Запись_12";
  ASSERT_TRUE(lib.store->Update([&](core::Library& l) -> Status {
    l.studies.push_back(s);
    return Ok();
  }));
  EXPECT_EQ(chooseRecordFolder(lib.store->Snapshot(), job, reservedOnlineRecordFolder), "Старое_Запись_12");
  // Another owner has no reservation here.
  job.owner = "clinic-5";
  EXPECT_EQ(reservedOnlineRecordFolder(job), "");
}

}  // namespace
}  // namespace kestrova

namespace kestrova {
namespace {

// On Windows a file of the download that another program holds open refuses its move
// (ERROR_SHARING_VIOLATION, or ERROR_ACCESS_DENIED, both EACCES after the mapping); Wine allows
// it, so the refusal is injected. The merge stops with the system's text, no save or CT file is
// lost, and the same job finishes the merge once the file is free.
TEST_F(Merge, InjectedFileHeldOpenStopsTheMergeAndTheSameJobResumesIt) {
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {{"a CT file", "ct.dcm"}, {"the ownership marker", std::string(kArtifactMarkerName)}};
  for (const Case& c : cases) {
    reset();
    {
      test::FaultFileSystem faults;
      core::ScopedFileSystem scoped(faults);
      faults.FailOn({.op = FsOp::MoveNoReplace, .path = c.path, .err = EACCES});
      Status st = commitCTWithOnlineSaves(stage(), job_);
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Errno(), EACCES) << c.name;
      EXPECT_NE(st.error().Message().find("Сбой, заданный тестом: MoveNoReplace"), std::string::npos) << c.name;
    }
    expectSavesKept();
    // Not yet a library copy, and every CT file is in one of the two places.
    EXPECT_FALSE(fs::exists(ct_ / kArtifactMarkerName)) << c.name;
    EXPECT_TRUE(fs::exists(ct_ / ".ks-ct-merge.json")) << c.name;
    for (const char* f : {"study/ct.dcm", "study/ct.txt", "readme.txt"})
      EXPECT_TRUE(fs::exists(ct_ / f) || fs::exists(stage() / f)) << c.name << " " << f;
    Status again = commitCTWithOnlineSaves(stage(), job_);
    ASSERT_TRUE(again) << c.name << ": " << again.error().Message();
    expectMerged();
  }
}

}  // namespace
}  // namespace kestrova
