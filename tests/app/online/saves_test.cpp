// Online saves: where a viewing may save, how a save is verified and written beside the CT,
// the index that lists, restores and deletes them, and the save protocol against the fake
// service.
#include "core/paths.h"
#include "app/online/saves.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/crypto.h"
#include "core/files.h"
#include "app/app_fixture.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the user reads, spelled out here so that a changed text fails these tests.
constexpr const char* kOtherCT = "Сохранение относится к другому КТ";

// The key of the account that SetUp stores, role "doctor" with number 17; the two must agree or
// the app would look for another owner's saves.
const std::string kSavesOwner = "doctor-17";
constexpr std::int64_t kSavedFile = 5001;

// A reply that passes every check of saveXML, with the digest worked out from the given XML. Tests
// of refusals start from it and spoil one field.
onlineSaveResponse savedReply(const std::string& xml) { return {"saved", "", xml, core::Sha256Hex(xml), "proof"}; }

// An unreadable file gives an empty string, so a comparison with the expected text fails instead
// of the test touching a missing value.
std::string readAll(const fs::path& p) {
  auto t = core::ReadFile(p);
  return t ? *t : std::string();
}

// Writes saves directly through saveXML, as a viewing would, and reads them back through the app's
// own calls. Both sides work on the same config folder, where the index of saves lives.
class SavesTest : public test::ServiceAppTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(startApp(idleOptions()));
    fs::create_directories(data);
    ASSERT_TRUE(app->Store().Update([&](core::Library& l) {
      l.settings.dataDir = data.string();
      // The account is put into the store without a session on the service. That is enough for
      // saving, listing and deleting; the download test restores a session for itself.
      l.account = core::Account{"doctor", 17, "Тест", {}};
      return Ok();
    }));
  }
  // A valid place to save: `ct` lies under the root `data`. SetUp does not create `ct`, so the
  // first save has to make the folder.
  onlineSaveConfig target() const { return {"token", kSavesOwner, kSavedFile, data.string(), ct.string()}; }
  // Saves `xml` and returns its index record. EXPECT does not end the calling test, so a failed
  // save returns an empty record rather than reading a result that isn't there.
  onlineSave save(const std::string& xml, core::Time at = core::Time::At(std::chrono::system_clock::now())) {
    auto s = saveXML(config, at, target(), savedReply(xml));
    EXPECT_TRUE(s) << s.error().Detail();
    return s ? *s : onlineSave{};
  }
  Json listed() { return replyJson(OnlineSaves(*app, kSavedFile)); }

  fs::path config = dir / "config";
  fs::path data = dir / "data";
  // The folder onlineSaveTarget chooses for record 1001 and file 5001, as
  // TargetIsTheLocalCTOrItsReservedFutureFolder shows. The names go through PathFromUtf8 because a
  // plain narrow string is not read as UTF-8 on every platform.
  fs::path ct = data / "Patients" / kSavesOwner / core::PathFromUtf8("Петров_12.03.1980_Запись_1001") / core::PathFromUtf8("КТ_5001");
};

TEST_F(SavesTest, SavesOfOneMinuteAreNumbered) {
  // The time is 09:05:07 UTC with an offset of 180 minutes, so the names must show 12-05, the
  // local time. Seconds are not part of a name, which is why three saves at one time collide.
  const auto at = core::Time::At(std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 9h + 5min + 7s, 180);
  std::vector<std::string> names;
  // The first save gets the plain name, the second "(2)" and the third "(3)".
  for (int i = 0; i < 3; ++i) names.push_back(core::Utf8Of(core::PathFromUtf8(save("<s>" + std::to_string(i) + "</s>", at).path).filename()));
  EXPECT_EQ(names, (std::vector<std::string>{"Сохранение 16.12.2026 12-05.xml", "Сохранение 16.12.2026 12-05 (2).xml",
                                             "Сохранение 16.12.2026 12-05 (3).xml"}));
  // The second file holds the second text, so a later save did not overwrite an earlier one.
  EXPECT_EQ(readAll(ct / core::PathFromUtf8(names[1])), "<s>1</s>");
  // Readable and writable by the owner alone, checked where the file system has such modes.
  if (test::HasPosixModes()) { EXPECT_EQ((fs::status(ct / core::PathFromUtf8(names[0])).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write); }
  const Json list = listed();
  ASSERT_TRUE(list["ok"]) << list.dump();
  ASSERT_EQ(list["data"].size(), 3u);
  // What the list hands out has its path, root and proof blanked; these stay in the index and are
  // read again by id when a save is restored or deleted.
  for (const auto& s : list["data"]) {
    EXPECT_EQ(s["path"], "");
    EXPECT_EQ(s["root"], "");
    EXPECT_EQ(s["proof"], "");
    EXPECT_TRUE(s["label"].get<std::string>().starts_with("Сохранение: ")) << s.dump();
  }
}

TEST_F(SavesTest, RepliesThatDoNotProveTheirBytesAreRefused) {
  const std::string limit(kSaveXMLLimit, 'x');
  // Exactly the limit is still accepted; the first case below adds one byte and is refused.
  EXPECT_TRUE(saveXML(config, core::Time::At(std::chrono::system_clock::now()), target(), savedReply(limit)));
  struct Case {
    const char* name;
    onlineSaveResponse reply;
  };
  // A well-formed digest, but of other bytes, so a check of its shape alone would let it pass.
  onlineSaveResponse wrongDigest = savedReply("<a/>");
  wrongDigest.sha256 = core::Sha256Hex("<b/>");
  // The right digest in the wrong case: it is compared as text and must be lower case.
  onlineSaveResponse upperDigest = savedReply("<a/>");
  for (char& c : upperDigest.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  onlineSaveResponse noProof = savedReply("<a/>");
  noProof.proof.clear();
  const Case cases[] = {{"one byte over", savedReply(limit + "x")},
                        {"empty", savedReply("")},
                        {"digest of other bytes", wrongDigest},
                        {"upper-case digest", upperDigest},
                        {"no proof", noProof}};
  for (const auto& c : cases) {
    // All five replies end in one message, so the user isn't told which of the checks failed.
    auto r = saveXML(config, core::Time::At(std::chrono::system_clock::now()), target(), c.reply);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), "Сервер не подтвердил целостность сохранения") << c.name;
  }
  // A good reply with a folder outside the root: here the refusal is about the place and has its
  // own text.
  onlineSaveConfig outside = target();
  outside.directory = (dir / "elsewhere").string();
  EXPECT_EQ(saveXML(config, core::Time(), outside, savedReply("<a/>")).error().Message(),
            "Недопустимая папка сохранения");
}

TEST_F(SavesTest, AlteredOrMissingXMLIsLeftOutAndOnlyAMissingOneCanBeDeleted) {
  // Three saves for three states: one whose file is changed, one whose file is removed while its
  // index record stays, and one left as it was.
  const onlineSave altered = save("<a/>");
  const onlineSave removed = save("<b/>");
  const onlineSave good = save("<c/>");
  { std::ofstream(altered.path, std::ios::trunc) << "<changed/>"; }
  fs::remove(core::PathFromUtf8(removed.path));
  // One damaged save must not spoil the list: the call succeeds and leaves out both the changed
  // and the removed one.
  const Json list = listed();
  ASSERT_EQ(list["data"].size(), 1u) << list.dump();
  EXPECT_EQ(list["data"][0]["id"], good.id);
  EXPECT_EQ(readOnlineSave(config, kSavesOwner, kSavedFile, altered.id).error().Message(),
            "Сохранённый XML изменён или повреждён");

  // The file exists but no longer matches its digest, so even a confirmed deletion refuses and the
  // file stays.
  EXPECT_EQ(replyJson(DeleteOnlineSave(*app, kSavedFile, altered.id, true))["error"], "Сохранённый XML изменён или повреждён");
  EXPECT_TRUE(fs::exists(core::PathFromUtf8(altered.path)));
  // The last argument is the user's confirmation. Without it an intact save is kept, and the
  // confirmed call further down can still delete it.
  EXPECT_EQ(replyJson(DeleteOnlineSave(*app, kSavedFile, good.id, false))["error"], "Подтвердите удаление сохранения");
  // With the XML already gone there is nothing to protect, so the deletion succeeds by removing
  // the index record.
  EXPECT_TRUE(replyJson(DeleteOnlineSave(*app, kSavedFile, removed.id, true))["ok"]);
  EXPECT_FALSE(fs::exists(onlineSaveIndex(config, kSavesOwner, kSavedFile) / (removed.id + ".json")));
  EXPECT_TRUE(replyJson(DeleteOnlineSave(*app, kSavedFile, good.id, true))["ok"]);
  EXPECT_FALSE(fs::exists(core::PathFromUtf8(good.path)));
  EXPECT_EQ(listed()["data"].size(), 0u);
}

TEST_F(SavesTest, IndexRecordsThatPointElsewhereAreRefused) {
  const onlineSave s = save("<a/>");
  // The index has one JSON file per save, named by the save's id.
  const fs::path index = onlineSaveIndex(config, kSavesOwner, kSavedFile) / (s.id + ".json");
  // Each rewrite starts from the genuine record and applies one change, so the cases do not add
  // up.
  auto rewrite = [&](const std::function<void(Json&)>& change) {
    Json j = ToJson(s);
    change(j);
    ASSERT_TRUE(core::AtomicWrite(index, j.dump()));
  };
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* text;
  };
  // A file that really exists in the CT folder with the same bytes as the save. Neither its
  // existence nor its digest can give it away, just the time in its name.
  const fs::path other = ct / core::PathFromUtf8("Сохранение 01.01.2020 10-00.xml");
  { std::ofstream(other) << "<a/>"; }
  // The record is believed only if its path, owner, file and id all fit what was asked for. The
  // oversized one is valid JSON, but is refused as a damaged index because of its length.
  const Case cases[] = {
      {"another extension", [&](Json& j) { j["path"] = (ct / "x.txt").string(); }, kOtherCT},
      {"outside its root", [&](Json& j) { j["path"] = (dir / "x.xml").string(); }, kOtherCT},
      {"another owner", [](Json& j) { j["owner"] = "clinic-5"; }, kOtherCT},
      {"another file", [](Json& j) { j["fileId"] = 7; }, kOtherCT},
      {"another id", [](Json& j) { j["id"] = core::RandomID(); }, kOtherCT},
      {"oversized", [](Json& j) { j["label"] = std::string(17000, 'x'); }, "Индекс сохранения повреждён"},
  };
  for (const auto& c : cases) {
    rewrite(c.change);
    auto r = readOnlineSave(config, kSavesOwner, kSavedFile, s.id);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.text) << c.name;
  }
  // Another XML of the folder, whose name does not carry this save's time, is never deleted.
  rewrite([&](Json& j) {
    j["path"] = other.string();
    // The digest matches the other file, so the integrity check passes and the refusal must come
    // from the name.
    j["sha256"] = core::Sha256Hex("<a/>");
  });
  EXPECT_EQ(replyJson(DeleteOnlineSave(*app, kSavedFile, s.id, true))["error"], "Это не отдельная сохранённая копия");
  EXPECT_TRUE(fs::exists(other));
  // The save's own file stays too: a refused deletion removes nothing.
  EXPECT_TRUE(fs::exists(core::PathFromUtf8(s.path)));
}

TEST_F(SavesTest, TargetIsTheLocalCTOrItsReservedFutureFolder) {
  core::Record record;
  record.id = 1001;
  record.name = "Петров";
  record.birth = "12.03.1980";
  core::File other;
  other.id = 5004;
  // The record is real but lists another file, 5004, for the ownership check below.
  record.files = {other};
  // An empty token is not an error: the call succeeds with an empty target, which is why the
  // result is dereferenced before it is tested.
  EXPECT_FALSE(*onlineSaveTarget(*app, "", kSavesOwner, kSavedFile, record));  // no token: no saving
  EXPECT_EQ(onlineSaveTarget(*app, "t", kSavesOwner, kSavedFile, core::Record{}).error().Message(),
            "Запись КТ не подтверждена");
  // A record that does not hold the file reserves nothing under its patient.
  EXPECT_EQ(onlineSaveTarget(*app, "t", kSavesOwner, kSavedFile, record).error().Message(),
            "Файл не принадлежит этой записи");
  // The refused calls above left nothing on disk, not even the parent folder.
  EXPECT_FALSE(fs::exists(data / "Patients"));
  core::File file;
  file.id = kSavedFile;
  // Now the record holds the file as well, so the reservation may go ahead.
  record.files.push_back(file);

  auto reserved = onlineSaveTarget(*app, "t", kSavesOwner, kSavedFile, record);
  ASSERT_TRUE(reserved) << reserved.error().Detail();
  // Two layers: the call can fail, and a successful call can still say there is nowhere to save.
  ASSERT_TRUE(*reserved);
  const fs::path folder = (*reserved)->directory;
  // The folder is built from the owner, then the record's name, birth date and id, then the file's
  // id.
  EXPECT_EQ(folder, data / "Patients" / kSavesOwner / core::PathFromUtf8("Петров_12.03.1980_Запись_1001") / core::PathFromUtf8("КТ_5001"));
  EXPECT_EQ((*reserved)->root, data.string());
  // The record renamed on the service: the reserved folder is still the one.
  core::Record renamed = record;
  renamed.name = "Петров Иван";
  // The new name alone would give a different folder. The existing reservation is found first, so
  // saves of one CT do not end up in two places.
  auto again = onlineSaveTarget(*app, "t", kSavesOwner, kSavedFile, renamed);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->directory, folder.string());
  EXPECT_TRUE(reservedOnlineCT(folder, kSavesOwner, 1001, kSavedFile));
  // The marker is tied to one file: the same folder is not a reservation for file 5004.
  EXPECT_FALSE(reservedOnlineCT(folder, kSavesOwner, 1001, 5004));
  EXPECT_TRUE(onlineSaveTarget(*app, "t", kSavesOwner, kSavedFile, record)) << "a reservation is kept";
  // The folder is already held for record 1001, so record 1002 can't take it, though the owner and
  // the file are the same.
  EXPECT_EQ(reserveOnlineCT(folder, kSavesOwner, 1002, kSavedFile).error().Message(),
            "Папка КТ уже занята. Обновите карточку и повторите открытие");
  EXPECT_EQ(reserveOnlineCT("relative", kSavesOwner, 1, 1).error().Message(), "Недопустимая папка КТ");

  // A local CT of the file: its DICOM file's folder.
  core::Study s;
  s.owner = kSavesOwner;
  s.fileId = kSavedFile;
  s.key = "k";
  s.path = core::Utf8Of(data / "local");
  // The DICOM file lies one level below the study's path, so the test can tell which of the two
  // folders is chosen.
  s.dcm = core::Utf8Of(data / "local" / "CT" / "a.dcm");
  fs::create_directories(data / "local" / "CT");
  { std::ofstream(s.dcm) << "DICM"; }
  ASSERT_TRUE(app->Store().Update([&](core::Library& l) {
    l.studies.push_back(s);
    return Ok();
  }));
  auto local = onlineSaveTarget(*app, "t", kSavesOwner, kSavedFile, record);
  ASSERT_TRUE(local && *local);
  // The local copy wins over the reservation that is still on disk, and the saves go beside the
  // DICOM file, not into the study's top folder.
  EXPECT_EQ((*local)->directory, (data / "local" / "CT").string());
  EXPECT_EQ((*local)->root, data.string());
}

TEST_F(SavesTest, DownloadFromTheServiceWritesTheSave) {
  service.AddSampleData();
  test::RestoreSession(app->Api(), service, kSavesOwner);
  // A real launch on the fake service, since the save token comes from its reply.
  auto launched = app->Api().Request(Context::Background(), "POST", "/launch", Json{{"fileId", kSavedFile}});
  ASSERT_TRUE(launched) << launched.error().Detail();
  onlineSaveConfig c = target();
  c.token = (*launched)["saveToken"];
  service.SetOnlineSaveXML("<state>viewer</state>");
  const onlineSaveService svc{service.Origin(), service.CAPath().string(), 30s, 10ms};

  // Asks for the stage without beginning a save. It is the first of the three requests counted
  // below.
  auto state = onlineSaveRequest(Context::Background(), svc, c.token, "state");
  ASSERT_TRUE(state) << state.error().Detail();
  EXPECT_EQ(state->stage, "ready");
  // Runs the whole exchange: "start" asks the service to prepare the save, "poll" fetches it, and
  // the verified XML is written with its index record.
  ASSERT_TRUE(downloadOnlineSave(Context::Background(), svc, config, c));
  const Json list = listed();
  ASSERT_EQ(list["data"].size(), 1u) << list.dump();
  // Read back through the index by the listed id, which checks the digest again on the way.
  auto saved = readOnlineSave(config, kSavesOwner, kSavedFile, list["data"][0]["id"]);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->xml, "<state>viewer</state>");
  EXPECT_TRUE(saved->record.proof.starts_with("proof-"));
  auto actions = service.Requests("/online-save", "POST");
  // One for the state and two for the download: the save was ready at the first poll.
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(Json::parse(actions[1].body)["action"], "start");
  EXPECT_EQ(Json::parse(actions[2].body)["action"], "poll");
  EXPECT_TRUE(actions[2].Header("Authorization").empty()) << "the save token is the only credential";

  // The service's refusals and broken replies.
  EXPECT_EQ(onlineSaveRequest(Context::Background(), svc, "unknown", "state").error().Message(),
            "Сохранение недоступно");
  // A 502 with an HTML page is not a reply of the protocol, so it is reported as malformed.
  service.AddFault(test::Fault::Html502("/online-save"));
  EXPECT_EQ(onlineSaveRequest(Context::Background(), svc, c.token, "state").error().Message(),
            "Некорректный ответ сохранения");
  // A 500 status is told apart from the unreadable page above and from a lost connection below.
  service.AddFault(test::Fault::Status("/online-save", 500));
  EXPECT_EQ(onlineSaveRequest(Context::Background(), svc, c.token, "state").error().Message(),
            "Сохранение не подтверждено");
  // The connection breaks during the request. The message tells the user to try again, as the
  // window stays open.
  service.AddFault(test::Fault::Cut("/online-save"));
  EXPECT_EQ(onlineSaveRequest(Context::Background(), svc, c.token, "state").error().Message(),
            "Нет связи с сервером. Окно оставлено открытым; повторите сохранение");
  // A save the service never finishes ends with the window's limit.
  service.SetReply("POST", "/online-save", {{"stage", "preparing"}, {"error", ""}});
  // The reply stays at "preparing", so the polling would not end by itself; the 300 ms deadline
  // ends it and must give the text about an unfinished save.
  auto [limited, cancel] = Context::Background().WithTimeout(300ms);
  EXPECT_EQ(downloadOnlineSave(limited, svc, config, c).error().Message(),
            "Сохранение не завершено. Ответьте в окне Romexis и повторите попытку");
  cancel();
  // An "error" stage ends the download at once, and the service's own text becomes the error.
  service.SetReply("POST", "/online-save", {{"stage", "error"}, {"error", "Просмотр уже закрыт"}});
  EXPECT_EQ(downloadOnlineSave(Context::Background(), svc, config, c).error().Message(), "Просмотр уже закрыт");
}

}  // namespace
}  // namespace kestrova
