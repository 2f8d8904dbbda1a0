// Choosing import sources and running check and import batches with their progress events.
#include "app/import/batches.h"

#include <gtest/gtest.h>

#include "app/import/import_fixture.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// 32 hexadecimal digits, the form of batch id that the shape check accepts.
const std::string kBatch(32, 'a');

// Replaces the system dialogs and the free space query with functions that answer from the
// fixture's fields. A test sets the fields, or swaps a function in options, before it calls the
// operation, and then reads the reply and the recorded events.
class ImportBatchTest : public test::ImportApp {
 protected:
  void SetUp() override {
    test::ImportApp::SetUp();
    // 100 GiB, so space does not stop an import. The value is made 64-bit before the shift because
    // 100 << 30 does not fit a 32-bit int.
    options.freeSpace = [](const fs::path&) -> Result<std::uint64_t> { return std::uint64_t{100} << 30; };
    options.pickFolders = [this]() -> Result<std::vector<fs::path>> {
      // Counted so that a test can tell a refusal given before the dialog opened from one given
      // after.
      ++picks;
      return picked;
    };
    options.chooseFiles = [this](const std::string& title, const std::string& label, const std::string& pattern) {
      zipDialog = {title, label, pattern};
      return chosenZips;
    };
  }
  // With check true the sources are only inspected; with false they are imported.
  Reply batch(const Json& paths, bool check, const std::string& id = kBatch) {
    return reply(runImportCTBatch(*app, id, paths, check, options));
  }
  std::vector<Json> progress() { return eventsNamed(kStudyImportProgressEvent); }

  ImportBatchOptions options;
  // Holds a Result, not a plain list, so that a test can make the dialog itself fail.
  Result<std::vector<fs::path>> picked = std::vector<fs::path>{};
  int picks = 0;
  std::vector<fs::path> chosenZips;
  std::vector<std::string> zipDialog;
};

TEST_F(ImportBatchTest, SelectionGivesSourcesInTheDialogsOrder) {
  picked = std::vector<fs::path>{core::PathFromUtf8("/x/Пациент 1"), core::PathFromUtf8("/y/b")};
  Reply r = reply(SelectImportCT(*app, "folder", options));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.data, Json::parse(R"([{"path":"/x/Пациент 1","name":"Пациент 1","kind":"folder"},
                                    {"path":"/y/b","name":"b","kind":"folder"}])"));
  chosenZips = {"/z/a.zip"};
  r = reply(SelectImportCT(*app, "zip", options));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.data, Json::parse(R"([{"path":"/z/a.zip","name":"a.zip","kind":"zip"}])"));
  EXPECT_EQ(zipDialog, (std::vector<std::string>{"Выберите ZIP-архивы КТ (Ctrl или Shift)", "КТ — ZIP-архивы", "*.zip"}));
  // An empty choice is a success with an empty list, not an error.
  chosenZips.clear();  // cancelled
  r = reply(SelectImportCT(*app, "zip", options));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.data, Json::array());
}

TEST_F(ImportBatchTest, SelectionRefusals) {
  // One over the limit of 200. For archives the count is checked on what the dialog returned; for
  // folders the dialog's own error is passed on unchanged.
  chosenZips.assign(201, "/z/a.zip");
  EXPECT_EQ(reply(SelectImportCT(*app, "zip", options)).error, "Выберите не более 200 снимков за один раз");
  picked = Fail(Error("Выберите не более 200 папок за один раз"));
  EXPECT_EQ(reply(SelectImportCT(*app, "folder", options)).error, "Выберите не более 200 папок за один раз");
  EXPECT_EQ(reply(SelectImportCT(*app, "disc", options)).error, "Выберите ZIP или папки КТ");
  {
    // The inner block releases the lock before the next case, so each refusal has one cause. A
    // shared hold is already enough to refuse.
    auto held = app->downloadMu.TryShared("x");
    ASSERT_TRUE(held);
    EXPECT_EQ(reply(SelectImportCT(*app, "folder", options)).error, "Дождитесь завершения операции с файлами");
  }
  {
    auto held = app->viewerMu.Try();
    ASSERT_TRUE(held);
    const Reply r = reply(SelectImportCT(*app, "folder", options));
    EXPECT_EQ(r.error, "Дождитесь завершения текущего открытия");
    EXPECT_EQ(r.reason, "local_open_busy");
  }
  signOut();
  EXPECT_EQ(reply(SelectImportCT(*app, "folder", options)).error, "Войдите в кабинет");
  // Only the failing folder dialog above was opened. The unknown kind, the two held locks and the
  // signed-out account were all refused before it.
  EXPECT_EQ(picks, 1);
}

TEST_F(ImportBatchTest, BatchShapeIsCheckedBeforeAnyLock) {
  auto held = app->viewerMu.Try();  // would refuse a batch that got as far as the locks
  ASSERT_TRUE(held);
  Json many = Json::array();
  for (int i = 0; i < 201; ++i) many.push_back("/x/" + std::to_string(i));
  struct Case {
    const char* name;
    std::string id;
    Json paths;
  };
  // Each case breaks one rule and keeps the rest valid: "not hex" has the right length of 32 but
  // ends in g, and "not text" has one entry, a number. All give the same message, not the text of
  // the held lock.
  const Case cases[] = {
      {"31 digits", std::string(31, 'a'), Json::array({"/x"})},
      {"not hex", std::string(31, 'a') + "g", Json::array({"/x"})},
      {"no paths", kBatch, Json::array()},
      {"201 paths", kBatch, many},
      {"not text", kBatch, Json::array({5})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(batch(c.paths, true, c.id).error, "Выберите от 1 до 200 снимков для импорта") << c.name;
}

TEST_F(ImportBatchTest, CheckReportsEachSourceWithItsSizeOrItsRefusal) {
  const fs::path good = test::WriteExportFolder(sources / "good");
  fs::create_directories(sources / "empty");
  const Reply r = batch(Json::array({good.string(), (sources / "empty").string(), "relative"}), true);
  ASSERT_TRUE(r.ok) << r.error;
  // The batch succeeds as a whole although two sources fail; every source has a result at its own
  // index.
  ASSERT_EQ(r.data.size(), 3u);
  EXPECT_EQ(r.data[0]["status"], "ready");
  EXPECT_GT(r.data[0]["bytes"].get<std::int64_t>(), 0);
  EXPECT_FALSE(r.data[0].contains("error"));
  EXPECT_EQ(r.data[1], Json::parse(R"({"index":1,"status":"invalid","error":"Папка или архив пусты"})"));
  EXPECT_EQ(r.data[2]["error"], "Некорректный путь к источнику");
  const auto ev = progress();
  ASSERT_EQ(ev.size(), 5u);  // a start and a final event per inspected source; the bad path only ends
  EXPECT_EQ(ev[0]["status"], "checking");
  EXPECT_EQ(ev[0]["phase"], "Проверка совместимости");
  EXPECT_EQ(ev[0]["batch"], kBatch);
  // The final event carries the same object as the reply. Events 0 and 1 belong to the good
  // folder, 2 and 3 to the empty one, and 4 to the relative path.
  EXPECT_EQ(ev[1]["result"], r.data[0]);
  EXPECT_EQ(ev[4]["result"], r.data[2]);
  // A check leaves the library as it was.
  EXPECT_TRUE(studies().empty());
}

TEST_F(ImportBatchTest, ImportAddsNewStudiesAndReportsTheSecondCopyAsExisting) {
  const fs::path a = test::WriteExportFolder(sources / "a");
  const fs::path b = test::WriteExportZip(sources / "b.zip");
  webview::Bindings table;
  ASSERT_TRUE(RegisterImportBatch(*app, table, options));
  // Goes through the bound name, as the page does. The call has no check flag: this operation
  // always imports.
  auto answer = table.Call("ImportCTBatch", Json::array({kBatch, Json::array({a.string(), b.string()})}));
  ASSERT_TRUE(answer);
  const Json& data = (*answer)["data"];
  ASSERT_EQ((*answer)["ok"], true) << answer->dump();
  EXPECT_EQ(data[0]["status"], "done");
  EXPECT_EQ(data[1]["status"], "existing");
  // The result for the second copy names the study that the first one added.
  EXPECT_EQ(data[1]["study"]["key"], data[0]["study"]["key"]);
  ASSERT_EQ(studies().size(), 1u);
  const auto ev = progress();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.front()["status"], "active");
  EXPECT_EQ(ev.front()["phase"], "Проверка файлов");
  std::vector<std::string> finals;
  for (const auto& e : ev) {
    EXPECT_EQ(e["batch"], kBatch);
    // The number of progress steps in between is left open; only events with a result are
    // compared, one for each source, in order.
    if (e.contains("result")) finals.push_back(e["status"]);
  }
  EXPECT_EQ(finals, (std::vector<std::string>{"done", "existing"}));
  EXPECT_GE(eventsNamed("state").size(), 2u);
}

TEST_F(ImportBatchTest, LocksRefuseABatch) {
  // The path need not exist: the refusal comes before the source is looked at.
  const Json paths = Json::array({"/x"});
  {
    auto held = app->downloadMu.TryShared("x");
    ASSERT_TRUE(held);
    EXPECT_EQ(batch(paths, false).error, "Дождитесь завершения операции с файлами");
  }
  {
    auto held = app->viewerMu.Try();
    ASSERT_TRUE(held);
    EXPECT_EQ(batch(paths, false).reason, "local_open_busy");
  }
  signOut();
  EXPECT_EQ(batch(paths, true).error, "Войдите в кабинет");
}

TEST_F(ImportBatchTest, SigningOutMidBatchStopsEveryLaterSource) {
  const fs::path a = test::WriteExportFolder(sources / "a", "1");
  const fs::path b = test::WriteExportFolder(sources / "b", "2");
  const fs::path c = test::WriteExportFolder(sources / "c", "3");
  // The account goes while the first source is being copied.
  bool gone = false;
  // The free space query serves as a hook into the middle of the first import. It signs out once
  // and still reports 100 GiB, so the error that follows comes from the account and not from lack
  // of space.
  options.freeSpace = [&](const fs::path&) -> Result<std::uint64_t> {
    if (!gone) {
      gone = true;
      signOut();
    }
    return std::uint64_t{100} << 30;
  };
  // Called directly to get the typed results for each source instead of a reply.
  const auto results = processImportCTBatch(*app, Context::Background(), kBatch, {a.string(), b.string(), c.string()},
                                            false, options);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].status, "error");
  // The source under way and those not yet started get different texts; none of the three reaches
  // the library.
  EXPECT_EQ(results[0].error, "Аккаунт изменился");
  EXPECT_EQ(results[1].error, "Аккаунт изменился; импорт остановлен");
  EXPECT_EQ(results[2].error, "Аккаунт изменился; импорт остановлен");
  EXPECT_TRUE(studies().empty());
}

TEST_F(ImportBatchTest, AnEndedApplicationStopsTheRest) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Cancelled before the batch starts. Each source still gets a result, and its text is about the
  // stop, not about the path.
  cancel();
  const auto results = processImportCTBatch(*app, ctx, kBatch, {"/a", "/b"}, true, options);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    // A stopped check gives "invalid", while the interrupted import in the test above gives
    // "error".
    EXPECT_EQ(r.status, "invalid");
    EXPECT_EQ(r.error, "Импорт остановлен");
  }
}

}  // namespace
}  // namespace kestrova
