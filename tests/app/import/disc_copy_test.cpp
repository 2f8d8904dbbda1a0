// Copying a disc CT into the library: a fresh copy, the same CT found again, another CT of the
// same size, and the refusals before and during the copy.
#include "app/import/disc_copy.h"

#include <gtest/gtest.h>

#include "app/import/disc.h"
#include "app/import/disc_fixture.h"
#include "support/fault_fs.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using test::DiscCT;
using test::PutFile;

class DiscCopyTest : public test::DiscAppFixture {
 protected:
  // Scans the disc and answers the first study's id.
  std::string scanned() {
    EXPECT_TRUE(replyJson(ScanDisc(*app, ""))["ok"]);
    const Json s = ended();
    EXPECT_EQ(s["status"], "ready") << s.dump();
    return s["selected"];
  }
  std::vector<std::string> stages() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / "data" / ".tmp", ec))
      if (e.path().filename().string().starts_with("disc-")) out.push_back(core::Utf8Of(e.path().filename()));
    return out;
  }
  // The copy's steps as the page saw them, each once, in order.
  std::vector<std::string> steps(std::size_t from) {
    std::vector<std::string> out;
    const auto seen = events();
    for (std::size_t i = from; i < seen.size(); ++i) {
      const std::string step = seen[i]["step"];
      if (!step.empty() && (out.empty() || out.back() != step)) out.push_back(step);
    }
    return out;
  }
};

TEST_F(DiscCopyTest, CopiesOnceAndFindsTheSameCTAgain) {
  PutFile(disc() / "CT" / "CT.dcm", DiscCT("IVANOV^IVAN", 4096));
  PutFile(disc() / "CT" / "CT.txt", "[PATIENT]\r\nFAMILYNAME=Иванов\r\n");
  const std::string id = scanned();

  std::size_t from = events().size();
  const Json r = replyJson(CopyDisc(*app, id, "   ", ""));
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(r["data"]["status"], "copying");
  EXPECT_EQ(r["data"]["step"], "checking");
  EXPECT_EQ(r["data"]["selected"], id);
  Json s = ended();
  ASSERT_EQ(s["status"], "done") << s.dump();
  EXPECT_FALSE(s["existing"]);
  const std::string added = s["added"];
  EXPECT_TRUE(added.starts_with("import-")) << added;
  EXPECT_EQ(s["done"], s["studies"][0]["bytes"]);
  EXPECT_EQ(steps(from), (std::vector<std::string>{"checking", "copying", "finishing"}));
  auto lib = app->Store().Snapshot();
  ASSERT_EQ(lib.studies.size(), 1u);
  EXPECT_EQ(lib.studies[0].key, added);
  EXPECT_EQ(lib.studies[0].record.name, "Не указано");
  EXPECT_TRUE(stages().empty());
  EXPECT_FALSE(app->downloadMu.WriterActive());

  // The same CT again: found by its digest, nothing copied.
  from = events().size();
  const Json again = replyJson(CopyDisc(*app, id, "Иванов Иван", "1980-01-15"));
  ASSERT_TRUE(again["ok"]) << again.dump();
  s = ended();
  ASSERT_EQ(s["status"], "done") << s.dump();
  EXPECT_TRUE(s["existing"]);
  EXPECT_EQ(s["added"], added);
  EXPECT_EQ(steps(from), std::vector<std::string>{"checking"});
  EXPECT_EQ(app->Store().Snapshot().studies.size(), 1u);
  EXPECT_TRUE(stages().empty());
}

TEST_F(DiscCopyTest, AnotherCTOfTheSameSizeIsHashedAndCopied) {
  PutFile(disc() / "CT.dcm", DiscCT("IVANOV^IVAN"));
  ASSERT_TRUE(replyJson(CopyDisc(*app, scanned(), "Иванов", ""))["ok"]);
  ASSERT_EQ(ended()["status"], "done");

  PutFile(disc() / "CT.dcm", DiscCT("PETROV^PETR"));  // same length, other bytes
  SetDrives({{"D:\\", cdrom(0x77, "SECOND")}});
  const std::string id = scanned();
  const std::size_t from = events().size();
  ASSERT_TRUE(replyJson(CopyDisc(*app, id, "Петров", ""))["ok"]);
  const Json s = ended();
  ASSERT_EQ(s["status"], "done") << s.dump();
  EXPECT_FALSE(s["existing"]);
  EXPECT_EQ(app->Store().Snapshot().studies.size(), 2u);
  bool hashed = false;
  for (const auto& e : events())
    if (e["phase"] == "Проверка содержимого КТ") hashed = true;
  EXPECT_TRUE(hashed);
  EXPECT_EQ(steps(from), (std::vector<std::string>{"checking", "copying", "finishing"}));
}

// On Windows a file of the copied study held open by another program (a viewer opened on the
// stage, an antivirus) refuses the study folder's move into the library with
// ERROR_SHARING_VIOLATION or ERROR_ACCESS_DENIED, both EACCES after the mapping; Wine allows it,
// so the refusal is injected. The copy ends with the system's text, adds nothing, leaves no half
// folder in the library and no stage, and the same copy succeeds once the files are free.
TEST_F(DiscCopyTest, InjectedStudyHeldOpenStopsTheCommitAndAddsNothing) {
  PutFile(disc() / "CT" / "CT.dcm", DiscCT("IVANOV^IVAN", 4096));
  const std::string id = scanned();
  {
    test::FaultFileSystem faults;
    core::ScopedFileSystem scoped(faults);
    faults.FailOn({.op = test::FsOp::MoveNoReplace, .path = "disc-", .err = EACCES});
    ASSERT_TRUE(replyJson(CopyDisc(*app, id, "Иванов", ""))["ok"]);
    const Json s = ended();
    EXPECT_EQ(s["status"], "error") << s.dump();
    EXPECT_TRUE(std::string(s["error"]).starts_with("Сбой, заданный тестом: MoveNoReplace")) << s.dump();
  }
  EXPECT_TRUE(app->Store().Snapshot().studies.empty());
  EXPECT_TRUE(stages().empty());
  const fs::path patients = dir / "data" / "Patients" / "doctor-7";
  EXPECT_TRUE(!fs::exists(patients) || fs::is_empty(patients));
  EXPECT_FALSE(app->downloadMu.WriterActive());

  ASSERT_TRUE(replyJson(CopyDisc(*app, id, "Иванов", ""))["ok"]);
  EXPECT_EQ(ended()["status"], "done");
  EXPECT_EQ(app->Store().Snapshot().studies.size(), 1u);
}

TEST_F(DiscCopyTest, Refusals) {
  PutFile(disc() / "CT.dcm", DiscCT());
  const std::string id = scanned();
  const Json before = replyJson(DiscStatus(*app))["data"];

  EXPECT_FALSE(replyJson(CopyDisc(*app, id, "Иванов?", ""))["ok"]);
  EXPECT_EQ(replyJson(CopyDisc(*app, std::string(64, 'f'), "Иванов", ""))["error"], "Выберите исследование после проверки диска");
  {
    auto held = app->downloadMu.TryExclusive("busy");
    ASSERT_TRUE(held);
    EXPECT_EQ(replyJson(CopyDisc(*app, id, "Иванов", ""))["error"], "Дождитесь завершения операции с файлами");
  }
  EXPECT_EQ(replyJson(DiscStatus(*app))["data"], before);

  // 1 GiB free is less than the study and the 2 GiB reserve.
  app->discOptions.freeSpace = [](const fs::path&) -> Result<std::uint64_t> { return std::uint64_t{1} << 30; };
  ASSERT_TRUE(replyJson(CopyDisc(*app, id, "Иванов", ""))["ok"]);
  const Json s = ended();
  EXPECT_EQ(s["status"], "error");
  EXPECT_EQ(s["error"], "Недостаточно места для копирования КТ");
  EXPECT_TRUE(app->Store().Snapshot().studies.empty());
  EXPECT_TRUE(stages().empty());
  EXPECT_FALSE(app->downloadMu.WriterActive());

  // A disc swapped after the scan.
  app->discOptions.freeSpace = nullptr;
  SetDrives({{"D:\\", cdrom(0x77, "OTHER")}});
  ASSERT_TRUE(replyJson(CopyDisc(*app, id, "Иванов", ""))["ok"]);
  EXPECT_EQ(ended()["error"], "Диск заменён. Повторите проверку");

  // A work folder that is a link: nothing is staged where it points.
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(dir / "data");
  fs::remove_all(dir / "data" / ".tmp");
  fs::create_directory_symlink(elsewhere, dir / "data" / ".tmp");
  ASSERT_TRUE(replyJson(CopyDisc(*app, id, "Иванов", ""))["ok"]);
  EXPECT_EQ(ended()["status"], "error");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(app->Store().Snapshot().studies.empty());
  fs::remove(dir / "data" / ".tmp");

  // A worker that reports success without copying anything: nothing is added, the stage goes.
  const fs::path lazy = dir / "lazy-worker";
  fs::copy_file(test::BinPath("kestrova-fake-probe"), lazy);
  std::ofstream(lazy.string() + ".script") << "{\"kind\":\"result\"}\n";
  app->discOptions.workerProgram = lazy;
  ASSERT_TRUE(replyJson(CopyDisc(*app, id, "Иванов", ""))["ok"]);
  const Json lazyCopy = ended();
  EXPECT_EQ(lazyCopy["status"], "error");
  EXPECT_NE(lazyCopy["error"], "");
  EXPECT_TRUE(app->Store().Snapshot().studies.empty());
  EXPECT_TRUE(stages().empty());
  EXPECT_FALSE(app->downloadMu.WriterActive());
}

}  // namespace
}  // namespace kestrova
