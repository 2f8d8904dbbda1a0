// The online launch against the fake service: its rules in order, what it asks the service,
// the request file and the record of started windows; the start-address rule and the identity
// of a viewing.
#include "app/online/launch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/library/markers.h"
#include "app/library/downloads.h"
#include "app/online/saves.h"
#include "app/online/window.h"
#include "core/crypto.h"
#include "core/files.h"
#include "platform/process.h"
#include "app/app_fixture.h"
#include "support/eventually.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the user reads, spelled out here so that a changed text fails these tests.
constexpr const char* kNoNetwork = "Нет сети. Вы можете открыть КТ, сохранённые на этом компьютере.";
// RefusalsInOrder expects this text for the network state "service_unavailable"; the other three
// states it tries get kNoNetwork.
constexpr const char* kServiceDown = "Сервис временно недоступен. Локальные КТ можно открывать.";

constexpr std::int64_t kLaunchedFile = 5001;  // the sample CT of record 1001
constexpr std::int64_t kRecord = 1001;
// A valid request id: 32 hex digits, upper and lower case mixed. RefusalsInOrder tries 31 digits,
// 33 digits and 32 characters with a "g" to pin both the length and the alphabet.
const std::string kLaunchRequest = "0123456789abcdef0123456789ABCDEF";
// A valid viewer id: 64 lower-case hex digits, the length of a SHA-256 digest in hex. The same
// string in upper case is refused, unlike a request id.
const std::string kViewer(64, 'a');

// Collects the entries of `dir` whose names begin with "online-". The error_code form of the
// iterator gives an empty range when the folder can't be opened, so a folder that was never made
// counts as "no request files" instead of throwing.
std::vector<fs::path> requestFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with("online-")) out.push_back(e.path());
  return out;
}

// A signed-in app whose online program does not exist. A launch therefore runs through all its
// checks and the service request and fails only when the process is started, which lets most tests
// look at the request without opening a window. Tests that need a started process set another
// program.
class OnlineLaunch : public test::ServiceAppTest {
 protected:
  void SetUp() override {
    service.AddSampleData();
    ASSERT_TRUE(startApp(idleOptions()));
    fs::create_directories(data);
    // A launch reserves the folder for saves under dataDir, so it has to point into the test's own
    // folder before the first launch.
    ASSERT_TRUE(app->Store().Update([&](core::Library& l) {
      l.settings.dataDir = data.string();
      return Ok();
    }));
    // This path is never created, so starting it fails each time; tests that read "ok" as false
    // rely on that.
    app->onlineLaunchOptions = {.program = dir / "missing-program", .programArgs = {}};
    signIn("doctor-17");
  }
  void TearDown() override {
    ServiceAppTest::TearDown();
  }

  // Signs in as `key` and then forces the network state. It may be called again within a test to
  // switch the account or the state.
  void signIn(const std::string& key, const std::string& network = "online") {
    ASSERT_TRUE(test::SignIn(*app, service, key));
    // The state is written after the sign-in so that the value asked for is the one that stays,
    // and under app->mu because the app's other code shares it.
    std::lock_guard lock(app->mu);
    app->network = network;
  }
  // A record of a process that runs: this test itself.
  core::Running liveEntry(const std::string& owner, std::int64_t file, std::int64_t record) {
    auto self = platform::CurrentProcess();
    EXPECT_TRUE(self);
    core::Running r;
    // The pid alone does not identify a process, since the system reuses ids. The creation time
    // goes with it; DeadRecordsNeitherCountNorFocus changes just that field to make a record dead.
    r.pid = self->pid;
    r.created = self->created;
    r.onlineOwner = owner;
    r.onlineFile = file;
    r.onlineRecord = record;
    return r;
  }
  // Puts a window record straight into the store, as if a launch had left it, so a test can have a
  // window without starting one.
  void addOnline(const core::Running& r) {
    ASSERT_TRUE(app->Store().Update([&](core::Library& l) {
      l.online.push_back(r);
      return Ok();
    }));
  }
  // The body of the newest launch request, or JSON null when none has arrived. Callers check
  // is_object() or a field's type so that null fails the test clearly.
  Json lastLaunchBody() {
    auto reqs = service.Requests("/launch", "POST");
    if (reqs.empty()) return nullptr;
    return Json::parse(reqs.back().body);
  }
  std::string startURL(std::int64_t file) const {
    return "https://" + service.HostPort() + "/start?ticket=" + core::RandomID() + ".x&file_id=" +
           std::to_string(file);
  }

  // Built from the base class's `dir`, which is ready by then because base classes are constructed
  // first.
  fs::path data = dir / "data";
};

// With the account removed, a bad viewer or save id still gets its own text and not the sign-in
// one, which proves the argument checks come first. The last call has good arguments and so
// reaches the account check.
TEST_F(OnlineLaunch, ArgumentsAreCheckedBeforeAnythingElse) {
  ASSERT_TRUE(app->Store().Update([](core::Library& l) {
    l.account.reset();
    return Ok();
  }));
  // Empty, one digit short, one too long, upper case, and the right length with a character
  // outside hex.
  for (const std::string& bad : {std::string(), std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                                std::string(63, 'a') + "g"})
    EXPECT_EQ(replyJson(StartOnlineVersion(*app, kLaunchedFile, kLaunchRequest, bad))["error"],
              "Недопустимая версия Romexis") << bad;
  // Save ids have 32 hex digits. Upper case is not in this list because it passes this check and
  // is refused later, as RestoredSaveGoesToTheServiceFirst shows.
  for (const std::string& bad : {std::string(), std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "z"})
    EXPECT_EQ(replyJson(StartOnlineSaved(*app, kLaunchedFile, kLaunchRequest, bad))["error"], "Недопустимое сохранение") << bad;
  EXPECT_EQ(replyJson(StartOnline(*app, kLaunchedFile, kLaunchRequest))["error"], "Войдите в личный кабинет");
  EXPECT_EQ(service.Count("/launch"), 0u);
}

// Provokes three refusals one at a time, with the other conditions good: the viewer lock is held,
// the network is not online, the request id is malformed. None of them may reach the service.
TEST_F(OnlineLaunch, RefusalsInOrder) {
  {
    // The lock is held by this same thread, so a launch that waited for it would hang the test: it
    // has to try the lock and refuse at once. The block's end releases it for the cases below.
    auto held = app->viewerMu.Try();
    ASSERT_TRUE(held);
    const Json r = replyJson(StartOnline(*app, kLaunchedFile, kLaunchRequest));
    EXPECT_EQ(r["error"], "Дождитесь завершения текущего открытия");
    EXPECT_EQ(r["reason"], "local_open_busy");
    // Bringing the window to the front is refused for the same reason as a launch while the lock
    // is held.
    EXPECT_EQ(replyJson(FocusOnline(*app))["reason"], "local_open_busy");
  }
  struct Case {
    const char* network;
    const char* text;
  };
  // Just "service_unavailable" has a text of its own. "offline", "checking" and "auth_required"
  // all read as no network, so a launch is refused while the state is still being found out.
  for (const Case c : {Case{"service_unavailable", kServiceDown}, Case{"offline", kNoNetwork},
                       Case{"checking", kNoNetwork}, Case{"auth_required", kNoNetwork}}) {
    signIn("doctor-17", c.network);
    EXPECT_EQ(replyJson(StartOnline(*app, kLaunchedFile, kLaunchRequest))["error"], c.text) << c.network;
  }
  // Back online, so that the request id is the one thing left to refuse.
  signIn("doctor-17");
  // In order: empty, 31 digits, 32 characters ending in "g", 33 digits.
  for (const char* bad : {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdeg",
                                "0123456789abcdef0123456789abcdef0"})
    EXPECT_EQ(replyJson(StartOnline(*app, kLaunchedFile, bad))["error"], "Некорректный запрос запуска") << bad;
  EXPECT_EQ(service.Count("/launch"), 0u);
}

TEST_F(OnlineLaunch, AWindowOfAnyAccountRefusesTheNextLaunch) {
  // The signed-in account is doctor-17 and this window belongs to clinic-5. The record carries the
  // test's own process, so it counts as running.
  addOnline(liveEntry("clinic-5", 5004, 1002));
  const Json r = replyJson(StartOnline(*app, kLaunchedFile, kLaunchRequest));
  EXPECT_EQ(r["error"], "Окно онлайн-просмотра уже открыто. Закройте его, чтобы открыть КТ онлайн снова.");
  // The reason is compared as well as the text, because it is the part a caller can branch on
  // without reading a translated message.
  EXPECT_EQ(r["reason"], kOnlineWindowOpenReason);
  EXPECT_EQ(service.Count("/launch"), 0u);
  // Another account's window counts as open, but shows no file of this account.
  const Json state = app->State();
  EXPECT_EQ(state["onlineWindowOpen"], true);
  EXPECT_EQ(state["onlineWindowFile"], 0);
  EXPECT_EQ(state["onlineWindowRecord"], 0);
  // The status reply and the app's state must agree: the window is open, with zero for a file and
  // record that belong to another account.
  EXPECT_EQ(replyJson(OnlineStatus(*app))["data"], (Json{{"open", true}, {"fileId", 0}, {"recordId", 0}}));
}

TEST_F(OnlineLaunch, DeadRecordsNeitherCountNorFocus) {
  // The owner and the file match the signed-in account, so nothing but the changed creation time
  // can make this record count as closed.
  core::Running dead = liveEntry("doctor-17", kLaunchedFile, kRecord);
  dead.created += 1;  // the same id, another process
  addOnline(dead);
  EXPECT_FALSE(hasOnlineWindow(app->Store().Snapshot().online));
  EXPECT_EQ(replyJson(FocusOnline(*app))["error"], "Окно онлайн-просмотра уже закрыто");
  EXPECT_EQ(replyJson(OnlineStatus(*app))["data"]["open"], false);
  // Closing finds nothing to close and empties the list.
  ASSERT_TRUE(closeOnline(*app));
  // The dead record is dropped even though no process was closed for it; otherwise such entries
  // would pile up in the library.
  EXPECT_TRUE(app->Store().Snapshot().online.empty());
}

// Which viewer id a launch carries: the one asked for, else the default from the settings, else
// the installed one if there is exactly one, else none.
TEST_F(OnlineLaunch, ViewerVersionSentWithTheLaunch) {
  auto viewer = [](const std::string& id) {
    core::InstalledViewer v;
    v.package.id = id;
    v.package.sha256 = id;
    return v;
  };
  struct Case {
    const char* name;
    // Empty means the launch goes through StartOnline, without a chosen version.
    std::string explicitViewer;
    std::string defaultViewer;
    std::vector<std::string> installed;
    Json expected;  // viewerId, or null when none is sent
  };
  const std::string b(64, 'b'), c(64, 'c');
  // In the second case the default is b while just c is installed, and b is still sent: the
  // default is not checked against the installed list. With b and c installed and no default there
  // is no single choice, so no id goes out.
  const Case cases[] = {
      {"explicit", kViewer, b, {c}, kViewer},
      {"default, even when not installed", "", b, {c}, b},
      {"the only installed", "", "", {c}, c},
      {"none of two", "", "", {b, c}, nullptr},
      {"none installed", "", "", {}, nullptr},
  };
  for (const auto& tc : cases) {
    // Replaces both the default and the whole installed list, so nothing from one case carries
    // into the next.
    ASSERT_TRUE(app->Store().Update([&](core::Library& l) {
      l.settings.defaultViewer = tc.defaultViewer;
      l.viewers.clear();
      for (const auto& id : tc.installed) l.viewers.push_back(viewer(id));
      return Ok();
    }));
    // An empty id can't be passed to StartOnlineVersion, which refuses it as malformed; such cases
    // have to use the plain launch.
    const Json r = tc.explicitViewer.empty() ? replyJson(StartOnline(*app, kLaunchedFile, kLaunchRequest))
                                             : replyJson(StartOnlineVersion(*app, kLaunchedFile, kLaunchRequest, tc.explicitViewer));
    // The failed start leaves no window record. That is what lets the next case launch again
    // instead of being refused because a window is open.
    EXPECT_FALSE(r["ok"]) << tc.name;  // the program is missing; the launch itself went out
    const Json body = lastLaunchBody();
    ASSERT_TRUE(body.is_object()) << tc.name;
    EXPECT_EQ(body["fileId"], kLaunchedFile) << tc.name;
    EXPECT_EQ(body["requestId"], kLaunchRequest) << tc.name;
    // An absent viewerId reads as null here, so the cases that expect none compare equal without a
    // branch.
    EXPECT_EQ(body.value("viewerId", Json(nullptr)), tc.expected) << tc.name;
    // The mark is sent just for a version the user picked, not for the default or the sole
    // installed one, so the service can tell the two apart.
    EXPECT_EQ(body.contains("viewerExplicit"), !tc.explicitViewer.empty()) << tc.name;
    EXPECT_FALSE(body.contains("restoreId")) << tc.name;
  }
}

TEST_F(OnlineLaunch, ServiceRefusalKeepsItsReasonAndLeavesNothing) {
  // The service answers 429 with its own text, reason and a wait of 30; all three must come
  // through to the reply unchanged.
  service.AddFault(test::Fault::Status("/launch", 429, "Слишком много запусков", "rate_limited", 30));
  const Json r = replyJson(StartOnline(*app, kLaunchedFile, kLaunchRequest));
  EXPECT_EQ(r["error"], "Слишком много запусков");
  EXPECT_EQ(r["reason"], "rate_limited");
  EXPECT_EQ(r["retryAfter"], 30);
  // The refusal comes before a request file or a window record is written, so there is nothing to
  // clean up.
  EXPECT_TRUE(requestFiles(dir / "config").empty());
  EXPECT_TRUE(app->Store().Snapshot().online.empty());
}

TEST_F(OnlineLaunch, ForeignStartAddressIsRefusedBeforeAnythingIsWritten) {
  // One fault per address: another host, plain http on the right host, and the right address with
  // an empty ticket.
  for (const std::string& url : {std::string("https://evil.example/start?ticket=abc"),
                                "http://" + service.HostPort() + "/start?ticket=abc",
                                "https://" + service.HostPort() + "/start?ticket="}) {
    // The rest of the reply carries no save token and a record without files, yet the error must
    // be about the address, which shows it is checked before those are used.
    service.SetReply("POST", "/launch", {{"url", url}, {"saveToken", ""}, {"record", {{"id", kRecord}}}});
    EXPECT_EQ(replyJson(StartOnline(*app, kLaunchedFile, kLaunchRequest))["error"], "Сервер вернул недопустимый адрес") << url;
  }
  // Checked once after the loop: a file or record left by any of the three replies would still be
  // there.
  EXPECT_TRUE(requestFiles(dir / "config").empty());
  EXPECT_TRUE(app->Store().Snapshot().online.empty());
}

// A reply whose record does not hold the file would file the viewing's saves, and later the CT,
// under another patient: nothing is reserved and no window starts.
TEST_F(OnlineLaunch, ARecordThatDoesNotHoldTheFileReservesNothing) {
  // A program that does start, so that an empty window list below comes from the refusal and not
  // from a failed start.
  app->onlineLaunchOptions = {.program = "/bin/true", .programArgs = {}};
  // The address is valid and names file 5001, so the launch gets past the address check. The
  // record is 1002 and lists just file 5004, which is the mismatch under test.
  service.SetReply("POST", "/launch",
                   {{"url", "https://" + service.HostPort() + "/start?ticket=" + core::RandomID() + ".s&file_id=5001"},
                    {"saveToken", "save-" + core::RandomID()},
                    {"record", {{"id", 1002}, {"name", "Другой Пациент"}, {"files", Json::array({Json{{"id", 5004}}})}}}});
  const Json r = replyJson(StartOnline(*app, kLaunchedFile, kLaunchRequest));
  EXPECT_EQ(r["error"], "Файл не принадлежит этой записи");
  // Not even the parent folder exists, so ownership of the file is checked before the reservation
  // creates anything.
  EXPECT_FALSE(fs::exists(data / "Patients"));
  EXPECT_TRUE(requestFiles(dir / "config").empty());
  EXPECT_TRUE(app->Store().Snapshot().online.empty());
}

TEST_F(OnlineLaunch, FailedStartRemovesTheRequestFileAndRecordsNothing) {
  const Json r = replyJson(StartOnline(*app, kLaunchedFile, kLaunchRequest));
  EXPECT_FALSE(r["ok"]);
  // The service was asked once: the failure comes after its answer, when the program can't be
  // started, so both the request file and the record have to be undone.
  EXPECT_EQ(service.Count("/launch"), 1u);
  EXPECT_TRUE(requestFiles(dir / "config").empty());
  EXPECT_TRUE(app->Store().Snapshot().online.empty());
  // The CT is not local: its future folder was reserved for the saves and stays reserved.
  const auto reserved = data / "Patients" / "doctor-17";
  bool found = false;
  // The marker lies directly in the reserved CT folder, so its parent is the folder to check.
  // reservedOnlineCT must then confirm the same owner, record and file, not merely that a marker
  // exists.
  for (const auto& e : fs::recursive_directory_iterator(reserved))
    if (e.path().filename() == kReservationMarker) found = reservedOnlineCT(e.path().parent_path(), "doctor-17", kRecord, kLaunchedFile);
  EXPECT_TRUE(found);
}

// A CT not downloaded yet: the viewing saves into the folder its download will use, and the
// download later merges into that folder beside the saves.
TEST_F(OnlineLaunch, ViewingOfACTNotDownloadedSavesWhereItsDownloadMergesLater) {
  // This program starts and ends at once without reading its request file, so the launch succeeds
  // and the file stays for the test to read.
  app->onlineLaunchOptions = {.program = "/bin/true", .programArgs = {}};
  const Json started = replyJson(StartOnline(*app, kLaunchedFile, kLaunchRequest));
  ASSERT_TRUE(started["ok"]) << started.dump();
  const auto files = requestFiles(dir / "config");
  // Exactly one, so the file read next is certainly this launch's.
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0]);
  const Json request = Json::parse(in);
  ASSERT_TRUE(request.contains("save")) << request.dump();
  auto config = onlineSaveConfigFromJson(request["save"]);
  ASSERT_TRUE(config);
  // The folder chosen at launch. The rest of the test holds the saves and the finished download to
  // this same path.
  const fs::path folder = config->directory;
  EXPECT_EQ(folder.filename(), "КТ_5001");
  EXPECT_TRUE(reservedOnlineCT(folder, "doctor-17", kRecord, kLaunchedFile));

  // Two saves, as the window process writes them.
  const auto at = core::Time::At(std::chrono::system_clock::now());
  // Both saves get the same time, so they would have the same file name; the records kept here
  // tell where each one really went.
  std::vector<onlineSave> saves;
  for (const std::string xml : {"<state>1</state>", "<state>2</state>"}) {
    // The reply has to carry the digest of its own XML and a proof, otherwise saveXML refuses it.
    auto saved = saveXML(dir / "config", at, *config, {"saved", "", xml, core::Sha256Hex(xml), "proof"});
    ASSERT_TRUE(saved) << saved.error().Detail();
    saves.push_back(*saved);
  }

  // The download, with its viewer already installed.
  core::InstalledViewer viewer;
  viewer.package.id = kViewer;
  ASSERT_TRUE(app->Store().Update([&](core::Library& l) {
    l.viewers.push_back(viewer);
    return Ok();
  }));
  // The record is passed with its id alone, and the job is queued while the runner is not yet
  // started here.
  const Json queued = replyJson(DownloadCT(*app->library, kLaunchedFile, Json{{"id", kRecord}}, kViewer));
  ASSERT_TRUE(queued["ok"]) << queued.dump();
  app->runner->Start(Context::Background());
  app->wake.Send();
  core::Job job;
  // The job runs apart from this thread, so the test polls the store. Stopping on "error" as well
  // as "done" lets a failed job show its own message below instead of using up the wait.
  EXPECT_TRUE(test::Eventually([&] {
    job = app->Store().Snapshot().jobs.at(0);
    return job.status == "done" || job.status == "error";
  }));
  ASSERT_EQ(job.status, "done") << job.error;
  // The job ended in the reserved folder itself, not in a second one beside it.
  EXPECT_EQ(artifactPath(job), folder);
  const auto studies = app->Store().Snapshot().studies;
  ASSERT_EQ(studies.size(), 1u);
  EXPECT_EQ(studies[0].path, folder.string());
  EXPECT_TRUE(fs::exists(studies[0].dcm));
  // Compares the bytes on disk with the digest noted at saving, so a merge that replaced or
  // rewrote a save would be caught.
  for (const auto& s : saves) EXPECT_EQ(core::Sha256Hex(*core::ReadFile(s.path)), s.sha256);
  EXPECT_EQ(replyJson(OnlineSaves(*app, kLaunchedFile))["data"].size(), 2u);
  // The reservation outlives the download, while the merge marker and the job's work folder are
  // gone, which is how a completed merge differs from an interrupted one.
  EXPECT_TRUE(reservedOnlineCT(folder, "doctor-17", kRecord, kLaunchedFile));
  EXPECT_FALSE(fs::exists(folder / kMergeMarker));
  EXPECT_FALSE(fs::exists(jobWorkFolder(job)));
}

TEST_F(OnlineLaunch, RestoredSaveGoesToTheServiceFirst) {
  // A save of this file, written as the window process writes one.
  const fs::path ct = data / "Patients" / "doctor-17" / "ct";
  // The fields are token, owner, file, root and directory. The directory has to lie inside the
  // root, or saveXML refuses to write.
  const onlineSaveConfig config{"token", "doctor-17", kLaunchedFile, data.string(), ct.string()};
  const std::string xml = "<state>1</state>";
  auto saved = saveXML(dir / "config", core::Time::At(std::chrono::system_clock::now()), config,
                       {"saved", "", xml, core::Sha256Hex(xml), "proof-1"});
  ASSERT_TRUE(saved) << saved.error().Detail();

  EXPECT_FALSE(replyJson(StartOnlineSaved(*app, kLaunchedFile, kLaunchRequest, saved->id))["ok"]);  // the program is missing
  auto restores = service.Requests("/online-restore", "POST");
  ASSERT_EQ(restores.size(), 1u);
  const Json restore = Json::parse(restores[0].body);
  EXPECT_EQ(restore["fileId"], kLaunchedFile);
  // The XML travels as Base64 together with the proof stored at saving time, so the service can
  // check that the save is one it issued.
  EXPECT_EQ(restore["xml"], core::Base64Encode(xml));
  EXPECT_EQ(restore["proof"], "proof-1");
  // This field marks a launch that restores a save; ViewerVersionSentWithTheLaunch checks that
  // ordinary launches do not have it.
  EXPECT_TRUE(lastLaunchBody()["restoreId"].is_string());

  // Upper-case hex passes the first check, but the save's record carries its id in lower case.
  std::string upper = saved->id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // An id made of digits alone has no upper-case form, and the call would then be a valid restore,
  // so the check is skipped for it.
  if (upper != saved->id) {
    // Forgets the successful restore above, so the count below covers just this call.
    service.ClearLog();
    EXPECT_EQ(replyJson(StartOnlineSaved(*app, kLaunchedFile, kLaunchRequest, upper))["error"],
              "Сохранение относится к другому КТ");
    EXPECT_EQ(service.Count("/online-restore"), 0u);
  }
  // A refused restore ends the launch.
  service.AddFault(test::Fault::Status("/online-restore", 422, "Некорректное сохранение", "invalid_save"));
  // Clears the logged requests but not the fault just added; without it the launches made earlier
  // in this test would be counted below.
  service.ClearLog();
  EXPECT_EQ(replyJson(StartOnlineSaved(*app, kLaunchedFile, kLaunchRequest, saved->id))["reason"], "invalid_save");
  EXPECT_EQ(service.Count("/launch"), 0u);
}

TEST_F(OnlineLaunch, StatusTakesTheRecordOfALocalCopyWhenTheLaunchHadNone) {
  // A local copy of file 5001 for doctor-17 that knows its record, 1001.
  core::Study s;
  s.owner = "doctor-17";
  s.fileId = kLaunchedFile;
  s.record.id = kRecord;
  s.key = "doctor-17-5001-x";
  ASSERT_TRUE(app->Store().Update([&](core::Library& l) {
    l.studies.push_back(s);
    return Ok();
  }));
  addOnline(liveEntry("clinic-5", 5004, 1002));
  // Record 0 stands for a launch that had no record. The status has to fill it in from the study
  // with the same owner and file: 0 becomes 1001.
  addOnline(liveEntry("doctor-17", kLaunchedFile, 0));
  // The clinic's window comes first in the list, so this also shows that the entry is picked by
  // the signed-in account and not by position.
  EXPECT_EQ(ToJson(onlineStatus(*app)), (Json{{"open", true}, {"fileId", kLaunchedFile}, {"recordId", kRecord}}));
  EXPECT_EQ(app->State()["onlineWindowRecord"], kRecord);
  // The same two windows seen from the other account: it gets its own file and record, and needs
  // no local copy because its entry has both.
  signIn("clinic-5");
  EXPECT_EQ(ToJson(onlineStatus(*app)), (Json{{"open", true}, {"fileId", 5004}, {"recordId", 1002}}));
}

// The address must match the service's host text exactly, use https, have the path /start and
// carry a ticket that is not empty and decodes.
TEST(ValidOnlineURL, Table) {
  struct Case {
    const char* url;
    bool valid;
  };
  // The host is compared as text, not by meaning: ":443" is refused although it is the https
  // default, and so is the host in upper case. "%2B" decodes and passes, while "%zz" is a broken
  // escape and fails the whole address.
  const Case cases[] = {
      {"https://svc.test/start?ticket=abc", true},
      {"https://svc.test/start?file_id=1&ticket=abc.def", true},
      {"https://svc.test/start?ticket=a%2Bb", true},
      {"https://svc.test/start?ticket=", false},
      {"https://svc.test/start?ticket=&ticket=abc", false},  // the first value counts
      {"https://svc.test/start", false},
      {"https://svc.test/start/?ticket=abc", false},
      {"https://svc.test/Start?ticket=abc", false},
      {"https://svc.test/start?ticket=abc#top", false},
      {"https://user@svc.test/start?ticket=abc", false},
      {"https://svc.test:443/start?ticket=abc", false},
      {"https://SVC.test/start?ticket=abc", false},
      {"https://svc.test.evil/start?ticket=abc", false},
      {"http://svc.test/start?ticket=abc", false},
      {"/start?ticket=abc", false},
      {"https://svc.test/start?ticket=%zz", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validOnlineURL(c.url, "svc.test"), c.valid) << c.url;
  // A port in the expected host is part of the comparison: with it the address passes, and the
  // next line shows the same address without it refused.
  EXPECT_TRUE(validOnlineURL("https://127.0.0.1:8443/start?ticket=t", "127.0.0.1:8443"));
  EXPECT_FALSE(validOnlineURL("https://127.0.0.1/start?ticket=t", "127.0.0.1:8443"));
}

TEST(OnlineIdentity, Table) {
  // The part of a ticket before the dot: 32 hex digits in either case. It has to come back
  // unchanged, without being turned to lower case.
  const std::string entry = "0123456789abcdefABCDEF0123456789";
  struct Case {
    std::string url;
    std::string owner;
    bool known;
  };
  // The owner must be a known role with a number that has no leading zero, and file_id a positive
  // number with nothing after it. 99999999999999999999 does not fit into 64 bits and must be
  // refused, not wrapped. `entry.substr(1)` gives 31 digits, and with "g" added 32 characters that
  // are not all hex.
  const Case cases[] = {
      {"https://svc.test/start?ticket=" + entry + ".sig&file_id=42", "doctor-17", true},
      {"https://svc.test/start?file_id=42&ticket=" + entry, "clinic-5", true},
      {"https://svc.test/start?ticket=" + entry + ".sig&file_id=42", "doctor-017", false},
      {"https://svc.test/start?ticket=" + entry + ".sig&file_id=42", "admin-1", false},
      {"https://svc.test/start?ticket=" + entry + ".sig&file_id=0", "doctor-17", false},
      {"https://svc.test/start?ticket=" + entry + ".sig&file_id=-4", "doctor-17", false},
      {"https://svc.test/start?ticket=" + entry + ".sig&file_id=4x", "doctor-17", false},
      {"https://svc.test/start?ticket=" + entry + ".sig&file_id=99999999999999999999", "doctor-17", false},
      {"https://svc.test/start?ticket=" + entry + ".sig", "doctor-17", false},
      {"https://svc.test/start?ticket=" + entry.substr(1) + ".sig&file_id=42", "doctor-17", false},
      {"https://svc.test/start?ticket=" + entry.substr(1) + "g.sig&file_id=42", "doctor-17", false},
      {"https://other.test/start?ticket=" + entry + "&file_id=42", "doctor-17", false},
  };
  for (const auto& c : cases) {
    const auto id = onlineIdentity(c.url, c.owner, "svc.test");
    if (c.known) {
      EXPECT_EQ(id.owner, c.owner) << c.url;
      EXPECT_EQ(id.fileId, 42) << c.url;
      EXPECT_EQ(id.entry, entry) << c.url;
    } else {
      // One bad part empties the whole identity, so a caller never gets an owner without a file or
      // the reverse.
      EXPECT_TRUE(id.owner.empty() && id.fileId == 0 && id.entry.empty()) << c.url << " " << c.owner;
    }
  }
}

}  // namespace
}  // namespace kestrova
