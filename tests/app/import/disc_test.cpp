// The disc operation state: the scan through a real worker process over a drive map, the
// one-operation rule, cancellation, accounts, the lookup of a scanned study and the start-up
// clean-up of interrupted copies.
#include "app/import/disc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "app/import/disc_fixture.h"
#include "app/import/disc_copy.h"
#include "core/crypto.h"
#include "core/files.h"
#include "support/fault_fs.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the user reads, spelled out here so that a changed text fails these tests.
constexpr const char* kChooseStudy = "Выберите исследование после проверки диска";

using test::DiscCT;
using test::PutFile;
using DiscStateTest = test::DiscAppFixture;

TEST_F(DiscStateTest, ScanFindsTheDiscAndSelectsTheFirstStudy) {
  PutFile(disc() / "A" / "CT.dcm", DiscCT("IVANOV^IVAN"));
  PutFile(disc() / "B" / "CT.dcm", DiscCT("PETROV^PETR"));
  const Json r = replyJson(ScanDisc(*app, ""));
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(r["data"]["status"], "scanning");
  EXPECT_EQ(r["data"]["phase"], "Проверка диска");
  EXPECT_EQ(r["data"]["owner"], "doctor-7");
  EXPECT_EQ(r["data"]["id"].get<std::string>().size(), 32u);

  const Json s = ended();
  EXPECT_EQ(s["status"], "ready");
  EXPECT_EQ(s["error"], "");
  EXPECT_EQ(s["drives"], Json::array({"D:\\"}));
  EXPECT_EQ(s["drive"], "D:\\");
  EXPECT_EQ(s["media"], "000012AB:CT DISC");
  ASSERT_EQ(s["studies"].size(), 2u);
  EXPECT_EQ(s["studies"][0]["name"], "IVANOV IVAN");
  EXPECT_EQ(s["selected"], s["studies"][0]["id"]);
  EXPECT_EQ(app->State()["disc"], s);

  // Every push carries a higher revision, the last one the final state.
  const auto seen = events();
  ASSERT_GE(seen.size(), 2u);
  for (std::size_t i = 1; i < seen.size(); ++i)
    EXPECT_GT(seen[i]["revision"].get<std::uint64_t>(), seen[i - 1]["revision"].get<std::uint64_t>());
  EXPECT_EQ(seen.back(), s);

  auto request = discRequest(*app, s["selected"]);
  ASSERT_TRUE(request) << request.error().Message();
  EXPECT_EQ(request->drive, "D:\\");
  EXPECT_EQ(request->media, "000012AB:CT DISC");
  EXPECT_EQ(request->study.dcm, "A/CT.dcm");
}

TEST_F(DiscStateTest, OneOperationAtATimeAndCancellation) {
  EXPECT_EQ(replyJson(CancelDisc(*app)), (Json{{"ok", true}}));  // nothing runs: still fine
  PutFile(disc() / "CT.dcm", DiscCT());
  ASSERT_TRUE(replyJson(ScanDisc(*app, "D:\\"))["ok"]);
  const auto firstRevision = ended()["revision"].get<std::uint64_t>();

  hangingWorker();
  ASSERT_TRUE(replyJson(ScanDisc(*app, "D:\\"))["ok"]);
  const Json running = replyJson(DiscStatus(*app))["data"];
  EXPECT_TRUE(discActive(*app));
  EXPECT_TRUE(running["studies"].empty());  // cleared at the scan's start
  const Json second = replyJson(ScanDisc(*app, ""));
  EXPECT_EQ(second["error"], "Дождитесь завершения операции с диском или отмените её");
  EXPECT_EQ(replyJson(DiscStatus(*app))["data"], running);

  EXPECT_TRUE(replyJson(CancelDisc(*app))["ok"]);
  const Json s = ended();
  EXPECT_EQ(s["status"], "cancelled");
  EXPECT_EQ(s["error"], "Операция отменена. Незавершённая копия не добавлена. Можно начать заново");
  EXPECT_EQ(s["drives"], Json::array({"D:\\"}));
  EXPECT_TRUE(s["studies"].empty());
  EXPECT_GT(s["revision"].get<std::uint64_t>(), firstRevision);
}

TEST_F(DiscStateTest, FailedScansKeepWhatTheWorkerSaw) {
  ASSERT_TRUE(replyJson(ScanDisc(*app, ""))["ok"]);  // an empty disc
  Json s = ended();
  EXPECT_EQ(s["status"], "error");
  EXPECT_EQ(s["error"], "КТ не найден");
  EXPECT_EQ(s["drives"], Json::array({"D:\\"}));
  EXPECT_EQ(s["media"], "000012AB:CT DISC");

  SetDrives({{"D:\\", cdrom()}, {"E:\\", cdrom(1, "", false)}});
  ASSERT_TRUE(replyJson(ScanDisc(*app, ""))["ok"]);
  s = ended();
  EXPECT_EQ(s["status"], "ready");  // the user chooses the drive
  EXPECT_EQ(s["drives"], Json::array({"D:\\", "E:\\"}));
  EXPECT_EQ(s["error"], "");

  ASSERT_TRUE(replyJson(ScanDisc(*app, "E:\\"))["ok"]);
  EXPECT_EQ(ended()["error"], "Вставьте диск");
}

TEST_F(DiscStateTest, StateBelongsToTheAccountThatStartedIt) {
  PutFile(disc() / "CT.dcm", DiscCT());
  PutFile(disc() / "bad.IMA", "not DICOM");
  ASSERT_TRUE(replyJson(ScanDisc(*app, ""))["ok"]);
  const Json mine = ended();
  ASSERT_EQ(mine["studies"].size(), 2u);

  // Name order: "CT.dcm" before "bad.IMA".
  ASSERT_EQ(mine["studies"][1]["dcm"], "bad.IMA");
  const std::string good = mine["studies"][0]["id"], bad = mine["studies"][1]["id"];
  struct Case {
    std::string id, error;
  };
  for (const auto& c : {Case{"", kChooseStudy}, Case{std::string(64, 'a'), kChooseStudy},
                        Case{bad, "Файл не является DICOM Part 10"}}) {
    auto r = discRequest(*app, c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().Message(), c.error) << c.id;
  }
  EXPECT_TRUE(discRequest(*app, good));

  signIn("clinic", 3);
  EXPECT_EQ(replyJson(DiscStatus(*app))["data"], EmptyDiscState());
  EXPECT_EQ(app->State()["disc"], EmptyDiscState());
  auto other = discRequest(*app, good);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "Кабинет изменился. Проверьте диск заново");

  // The other account's first operation starts from a clean state; the revision keeps growing.
  hangingWorker();
  const Json started = replyJson(ScanDisc(*app, ""))["data"];
  EXPECT_EQ(started["owner"], "clinic-3");
  EXPECT_TRUE(started["drives"].empty());
  EXPECT_GT(started["revision"].get<std::uint64_t>(), mine["revision"].get<std::uint64_t>());
  replyJson(CancelDisc(*app));
  ended();

  ASSERT_TRUE(app->Store().Update([](core::Library& l) {
    l.account.reset();
    return Ok();
  }));
  EXPECT_EQ(replyJson(ScanDisc(*app, ""))["error"], "Войдите в кабинет");
}

TEST_F(DiscStateTest, StartUpRemovesInterruptedCopies) {
  const fs::path tmp = dir / "data" / ".tmp";
  const auto stage = [&](const std::string& name, const std::string& marker) {
    fs::create_directories(tmp / name / "study");
    PutFile(tmp / name / "study" / "CT.dcm", "partial");
    if (!marker.empty()) PutFile(tmp / name / kDiscMarkerName, marker);
    return tmp / name;
  };
  const fs::path mine = stage("disc-1", "\"doctor-7\""), other = stage("disc-2", "\"clinic-3\""),
                 unmarked = stage("disc-3", ""), invalid = stage("disc-4", "\"admin-1\""),
                 job = stage("job-1", "\"doctor-7\"");
  fs::create_directories(tmp / "target");
  fs::create_symlink(tmp / "target", tmp / "disc-5");
  PutFile(tmp / "target" / kDiscMarkerName, "\"doctor-7\"");

  recoverDisc(*app);
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_TRUE(fs::exists(unmarked));
  EXPECT_TRUE(fs::exists(invalid));
  EXPECT_TRUE(fs::exists(job));
  EXPECT_TRUE(fs::exists(tmp / "target" / kDiscMarkerName));

  const Json s = replyJson(DiscStatus(*app))["data"];
  EXPECT_EQ(s["status"], "cancelled");
  EXPECT_EQ(s["error"], "Предыдущее копирование с диска было прервано. Проверьте диск и начните заново");
  EXPECT_EQ(s["owner"], "doctor-7");
  EXPECT_EQ(s["revision"], 0);

  // Another account's interrupted copy is removed without telling this one.
  signIn("doctor", 8);
  stage("disc-6", "\"doctor-7\"");
  app->disc->Edit([](Json& d) { d = EmptyDiscState(); });
  recoverDisc(*app);
  EXPECT_FALSE(fs::exists(tmp / "disc-6"));
  EXPECT_EQ(replyJson(DiscStatus(*app))["data"], EmptyDiscState());
}

// A copy killed at each step of writing its stage's marker: a stage left without its marker
// holds nothing of the copy and goes at the next start, as one with its marker does.
TEST_F(DiscStateTest, StartUpRemovesAStageKilledWhileItsMarkerWasWritten) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folders
  // The child is a fork of this process: a lock that another thread holds at that moment stays
  // held in the child for good, and the monitor's first check of the service is a TLS exchange
  // whose locks the child's random name needs. The forks wait for that check to end.
  ASSERT_TRUE(test::Eventually([&] { return app->State()["network"] != "checking"; }, 10s));
  const fs::path tmp = dir / "data" / ".tmp";
  fs::create_directories(tmp);
  struct Case {
    const char* name;
    test::FsOp op;
  };
  const Case cases[] = {{"before the temporary file", test::FsOp::CreateUnique},
                        {"while it is written", test::FsOp::Write},
                        {"before its rename", test::FsOp::Replace},
                        {"after its rename", test::FsOp::SyncFolder}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          test::FaultFileSystem faults;
          core::ScopedFileSystem scoped(faults);
          faults.FailOn({.op = c.op, .path = "disc-", .nth = 1, .crash = true});
          (void)createDiscStage(tmp, "doctor-7");
          std::_Exit(0);
        },
        testing::ExitedWithCode(test::FaultFileSystem::kCrashExitCode), "");
    ASSERT_EQ(std::distance(fs::directory_iterator(tmp), fs::directory_iterator()), 1) << "the killed stage";
    recoverDisc(*app);
    EXPECT_TRUE(fs::is_empty(tmp));
  }
  // A stage without a marker that holds anything else, or a write check, stays.
  for (const char* entry : {"study", ".ks-write-check-1", ".ks-write-1x"}) {
    SCOPED_TRACE(entry);
    const fs::path kept = tmp / ("disc-" + core::RandomID());
    PutFile(kept / ".ks-write-123", "");
    PutFile(kept / entry, "");
    recoverDisc(*app);
    EXPECT_TRUE(fs::exists(kept / entry));
    EXPECT_TRUE(fs::exists(kept / ".ks-write-123"));
  }
}

}  // namespace
}  // namespace kestrova
