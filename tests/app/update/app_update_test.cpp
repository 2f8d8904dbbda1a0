// The in-app update: the check against the service, the refusals of the installation, the
// preparation up to the helper's hand-over, and the notice of the last outcome.
#include "app/update/app_update.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "app/import/disc_state.h"
#include "app/shell/app.h"
#include "app/shell/exit.h"
#include "app/update/update_state.h"
#include "app/shell/version.h"
#include "core/crypto.h"
#include "core/files.h"
#include "kestrova/build_info.h"
#include "platform/process.h"
#include "app/app_fixture.h"
#include "support/eventually.h"
#include "updater/build_fixture.h"
#include "updater/helper.h"
#include "updater/program_file.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A build of the program that the service offers: a valid one of `version`, padded to `bytes`.
std::string buildOf(const std::string& version, std::size_t bytes = 1 << 20) {
  // Padding only ever lengthens: with a small `bytes` the larger of the two sizes wins, so the
  // header and the build record are never cut off.
  std::string b = updater::test::ELFHeader(2, 62) + updater::MakeBuildRecord(updater::kModulePath, version);
  b.resize(std::max(b.size(), bytes), 'p');
  return b;
}

// Runs the whole application against the fake service with an account signed in. The tests pass
// the same `options` to check and start, and read progress from the shared update state, because
// the preparation goes on in the background after the start has replied.
class AppUpdateTest : public test::ServiceAppTest {
 public:
  void SetUp() override {
    service.AddSampleData();
    ASSERT_TRUE(startApp(idleOptions()));
    // Quitting is only counted here, so a test can tell a hand-over, which asks for it once, from
    // a failure, which must not ask at all.
    AttachExitWindow(*app, ExitWindow{.warn = [](const std::string&) {},
                                      .quit = [this] { quits++; },
                                      .remember = [] {},
                                      .pageAnswers = [] { return true; }});
    app->startup(Context::Background(), [](const std::string&, const Json&) {});
    // The program file the preparation copies: a copy of the fake build in a folder of its own.
    fs::create_directories(programDir);
    // Named as the Linux build names it.
    fs::copy_file(test::BinPath("kestrova-fake-build"), programDir / build::kProgramFileName);
    // The update works on this copy, and the files that steer the fake helper are put beside it.
    options.program = programDir / build::kProgramFileName;
    // Short times keep the tests quick: a helper that gives no answer is given up after 3 s.
    options.helperPoll = 20ms;
    options.helperLimit = 3s;
    signIn("doctor-17");
  }

  void signIn(const std::string& key) { ASSERT_TRUE(test::SignIn(*app, service, key)); }
  // Returns a copy taken under app->mu, since the preparation changes the state from another
  // thread. Do not call it while holding that lock.
  Json state() {
    std::lock_guard l(app->mu);
    return app->update->state;
  }
  bool waitPhase(const std::string& phase, std::chrono::milliseconds limit = 10s) {
    return test::Eventually([&] { return state().value("phase", "") == phase; }, limit);
  }
  // The default version is newer than the running one, so a check that follows ends in
  // `available`. The package returned carries the id, hash and address the service really serves.
  core::Package offer(const std::string& version = "9.0.0", Json changes = Json::array()) {
    return service.SetUpdate({.content = buildOf(version), .version = version}, std::move(changes));
  }
  core::Job job(const std::string& owner, const std::string& status) {
    core::Job j;
    j.id = core::RandomID();
    j.kind = "attachment";
    j.owner = owner;
    j.fileId = 5;
    j.status = status;
    return j;
  }

  fs::path programDir = dir / "program";
  AppUpdateOptions options;
  // Atomic because the quit request may come from a thread other than the test's.
  std::atomic<int> quits{0};
};

TEST_F(AppUpdateTest, CheckOutcomes) {
  struct Case {
    const char* name;
    std::function<void(AppUpdateTest&)> serve;
    std::string phase;
    std::string error;
  };
  const std::string running = currentVersion().version;
  const Case cases[] = {
      {"nothing published", [](AppUpdateTest& t) { t.service.ClearUpdate(); }, "unavailable", ""},
      {"no package key", [](AppUpdateTest& t) { t.service.SetReply("GET", "/updates", Json{{"changes", Json::array()}}); },
       "check-error", "Не удалось проверить обновление: некорректный ответ сервера"},
      {"package not an object", [](AppUpdateTest& t) { t.service.SetReply("GET", "/updates", Json{{"package", 5}}); },
       "check-error", "Не удалось проверить обновление: некорректный пакет сервера"},
      {"same version", [running](AppUpdateTest& t) { t.offer(running); }, "current", ""},
      {"older version", [](AppUpdateTest& t) { t.offer("0.0.1"); }, "current", ""},
      {"invalid version", [](AppUpdateTest& t) { t.offer("1.2"); }, "check-error", "Некорректная версия программы"},
      {"newer but too small",
       [](AppUpdateTest& t) { t.service.SetUpdate({.content = "tiny", .version = "9.0.0"}); }, "check-error",
       "Некорректный или устаревший пакет обновления"},
      {"newer", [](AppUpdateTest& t) { t.offer(); }, "available", ""},
  };
  // A package whose field has another JSON type does not decode, whatever that field's default
  // would have made of it.
  const std::pair<const char*, Json> mistyped[] = {
      {"version", 5}, {"bytes", "2000000"}, {"id", 7}, {"sha256", Json::array()}, {"url", false}, {"bytes", 2e6},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // `bytes` appears twice: as a string, and as 2e6, which JSON holds as a floating-point number
  // and which is refused although its value is whole.
  for (const auto& [key, value] : mistyped)
    all.push_back({key,
                   [k = key, v = value](AppUpdateTest& t) {
                     // Starts from a package that would be accepted and changes one field, so that
                     // nothing else can cause the refusal.
                     Json p = core::ToJson(t.offer());
                     p[k] = v;
                     t.service.SetReply("GET", "/updates", Json{{"package", p}});
                   },
                   "check-error", "Не удалось проверить обновление: некорректный пакет сервера"});
  for (const auto& c : all) {
    // A fixed reply set by the case before would otherwise hide what this one publishes.
    service.ClearReply("GET", "/updates");
    c.serve(*this);
    // A failed check reports its text twice, in the reply and in the state, where the page can
    // still read it later. A successful one replies with the state itself.
    const Reply r = reply(CheckAppUpdate(*app, options));
    EXPECT_EQ(r.ok, c.error.empty()) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    const Json s = state();
    EXPECT_EQ(s["phase"], c.phase) << c.name;
    EXPECT_EQ(s["currentVersion"], running) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(s["error"], c.error) << c.name;
    }
    if (c.phase == "current") {
      EXPECT_TRUE(s.contains("latestVersion")) << c.name;
    }
    // The mistyped cases run after the one that ends in `available`, so this also shows that a
    // failed check drops the package offered before it.
    if (c.phase != "available") {
      EXPECT_FALSE(s.contains("package")) << c.name;
    }
    if (r.ok) {
      EXPECT_EQ(r.data, s) << c.name;
    }
  }
}

TEST_F(AppUpdateTest, OfferKeepsPackageAndDecodableNotes) {
  // Notes are read leniently, unlike the package. The 5 among the items is left out, the entry
  // whose version is a number is dropped whole, and the one with a version alone is kept without a
  // date. Two of the three remain.
  const Json changes = Json::array({Json{{"version", "9.0.0"}, {"date", "2026-12-01"}, {"items", {"Быстрее", 5}}},
                                    Json{{"version", 7}}, Json{{"version", "8.0.0"}}});
  const core::Package p = offer("9.0.0", changes);
  ASSERT_TRUE(reply(CheckAppUpdate(*app, options)).ok);
  const Json s = state();
  EXPECT_EQ(s["latestVersion"], "9.0.0");
  EXPECT_EQ(s["total"], p.bytes);
  EXPECT_EQ(s["package"]["id"], p.id);
  ASSERT_EQ(s["changes"].size(), 2u);
  EXPECT_EQ(s["changes"][0]["items"], Json::array({"Быстрее"}));
  EXPECT_FALSE(s["changes"][1].contains("date"));
}

TEST_F(AppUpdateTest, CheckNeedsAnAccount) {
  ASSERT_TRUE(app->Store().Update([](core::Library& l) -> Status {
    l.account.reset();
    return Ok();
  }));
  // The refusal is also recorded as the outcome of a check, so the phase changes although there is
  // no account to check for.
  const Reply r = reply(CheckAppUpdate(*app, options));
  EXPECT_EQ(r.error, "Сначала войдите в кабинет");
  EXPECT_EQ(state()["phase"], "check-error");
}

// Each step sets up one obstacle, expects its message and clears it before the next. An obstacle
// left in place could answer for a later one. The offer checked at the beginning serves
// throughout, as a refused start does not use it up.
TEST_F(AppUpdateTest, StartRefusals) {
  EXPECT_EQ(reply(StartAppUpdate(*app, options)).error, "Сначала проверьте наличие обновления");
  offer();
  ASSERT_TRUE(reply(CheckAppUpdate(*app, options)).ok);

  {
    // A disc operation runs (its scan's task is not needed to hold it).
    auto disc = app->disc->Begin("scanning");
    ASSERT_TRUE(disc) << disc.error().Detail();
    EXPECT_EQ(reply(StartAppUpdate(*app, options)).error, "Сначала завершите или отмените операцию с диском");
    app->disc->End(disc->id, "cancelled", Fail(Error::Cancelled()));
  }

  {
    // Held to the end of the block, as if a file were being opened. This refusal also carries a
    // reason code besides its text.
    auto open = app->viewerMu.Try();
    const Reply r = reply(StartAppUpdate(*app, options));
    EXPECT_EQ(r.error, "Дождитесь завершения текущего открытия");
    EXPECT_EQ(r.reason, "local_open_busy");
  }
  {
    // A shared hold on a single key is enough to refuse the update.
    auto shared = app->downloadMu.TryShared("x");
    EXPECT_EQ(reply(StartAppUpdate(*app, options)).error, "Дождитесь проверки загрузки");
  }
  // A queued download blocks, also another account's; a paused one does not.
  ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
    l.jobs.push_back(job("clinic-5", "queued"));
    return Ok();
  }));
  EXPECT_EQ(reply(StartAppUpdate(*app, options)).error, "Дождитесь завершения загрузок или поставьте их на паузу");
  ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
    // The paused job stays in the library from here on. That the next refusal is about the
    // viewer's removal shows that the job no longer blocks.
    l.jobs[0].status = "paused";
    l.viewerRemoval = core::ViewerRemoval{};
    l.viewerRemoval->status = "deleting";
    return Ok();
  }));
  EXPECT_EQ(reply(StartAppUpdate(*app, options)).error, "Дождитесь завершения удаления Romexis");
  ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
    l.viewerRemoval.reset();
    // This test's own process id and identity stand for an open viewer, since they belong to a
    // process that is certainly alive.
    l.running = core::Running{.pid = platform::CurrentProcessId(), .created = *platform::Identity(platform::CurrentProcessId())};
    return Ok();
  }));
  EXPECT_EQ(reply(StartAppUpdate(*app, options)).error,
            "Перед обновлением сохраните изменения и закройте локальный снимок Romexis");
  ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
    // The same live process moves from the local viewer to the online windows, and the message
    // changes with it.
    l.online.push_back(*l.running);
    l.running.reset();
    return Ok();
  }));
  EXPECT_EQ(reply(StartAppUpdate(*app, options)).error, "Закройте окна онлайн-просмотра перед обновлением");
  ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
    l.online.clear();
    return Ok();
  }));
  {
    std::lock_guard l(app->mu);
    app->activeJob = "some-job";
  }
  EXPECT_EQ(reply(StartAppUpdate(*app, options)).error, "Дождитесь завершения текущей операции");
  {
    std::lock_guard l(app->mu);
    app->activeJob.clear();
  }
  // Every refusal let its locks go.
  EXPECT_TRUE(app->update->mu.Try());
  EXPECT_TRUE(app->viewerMu.Try());
  EXPECT_TRUE(app->downloadMu.TryExclusive("x"));
}

TEST_F(AppUpdateTest, PreparationHandsOverToTheHelper) {
  const core::Package p = offer();
  ASSERT_TRUE(reply(CheckAppUpdate(*app, options)).ok);
  // The scenario file tells the fake build how to behave when it is started as the helper; "ready"
  // makes it accept the hand-over.
  updater::test::WriteBytes(programDir / "fake-helper.scenario", "ready");
  const Reply r = reply(StartAppUpdate(*app, options));
  ASSERT_TRUE(r.ok) << r.error;
  // The start replies as soon as the download begins. Everything after that has to be waited for.
  EXPECT_EQ(r.data["phase"], "downloading");
  ASSERT_TRUE(waitPhase("restarting")) << state().dump();
  // The phase can be seen before the quit request arrives, so the request is polled for and only
  // then compared with exactly one.
  EXPECT_TRUE(test::Eventually([&] { return quits > 0; }));
  EXPECT_EQ(quits, 1);
  {
    std::lock_guard l(app->mu);
    EXPECT_TRUE(app->update->restart);
  }
  // One attempt folder with the build, the helper copy, the plan and the commit.
  std::vector<fs::path> attempts;
  for (const auto& e : fs::directory_iterator(dir / "config" / "Updates")) attempts.push_back(e.path());
  ASSERT_EQ(attempts.size(), 1u);
  const fs::path f = attempts[0];
  EXPECT_EQ(*core::ReadFile(f / "commit"), "ready");
  EXPECT_EQ(*updater::Hash(f / "download.exe"), p.sha256);
  // The helper is a copy of the program now installed, not of the downloaded build, whose hash is
  // checked against the package above.
  EXPECT_EQ(*updater::Hash(f / "updater.exe"), *updater::Hash(options.program));
  auto plan = updater::ReadPlan(dir / "config", f / "plan.json");
  ASSERT_TRUE(plan) << plan.error().Message();
  // The plan names this process as the one to be replaced, and below it the very package that was
  // offered.
  EXPECT_EQ(plan->parent.pid, platform::CurrentProcessId());
  EXPECT_EQ(plan->package, p);
  // No probe file is left in the program folder.
  for (const auto& e : fs::directory_iterator(programDir))
    EXPECT_FALSE(e.path().filename().string().starts_with(".ks-update-write-")) << e.path();
}

TEST_F(AppUpdateTest, FailedPreparationKeepsTheOfferAndFreesTheLocks) {
  struct Case {
    const char* scenario;
    std::string error;
  };
  // With "error" the helper answers, and its own text reaches the user. With "die" it ends without
  // an answer, and a general message says that the current version is unchanged.
  const Case cases[] = {
      {"error", "Помощник отказал"},
      {"die", "Не удалось подготовить замену программы. Текущая версия не изменена"},
  };
  offer();
  for (const auto& c : cases) {
    // The second round also shows that a check is accepted again after a failed preparation.
    ASSERT_TRUE(reply(CheckAppUpdate(*app, options)).ok);
    updater::test::WriteBytes(programDir / "fake-helper.scenario", c.scenario);
    ASSERT_TRUE(reply(StartAppUpdate(*app, options)).ok) << c.scenario;
    ASSERT_TRUE(waitPhase("error")) << state().dump();
    EXPECT_EQ(state()["error"], c.error) << c.scenario;
    EXPECT_TRUE(state().contains("package")) << c.scenario;
    // The phase may turn to `error` shortly before the preparation lets its lock go, hence the
    // wait. `busy` is read only after that.
    EXPECT_TRUE(test::Eventually([&] { return static_cast<bool>(app->update->mu.Try()); })) << c.scenario;
    std::lock_guard l(app->mu);
    EXPECT_FALSE(app->update->busy);
    EXPECT_FALSE(app->update->restart);
  }
  EXPECT_EQ(quits, 0);
}

// The real helper's refusals reach the program at once, also one of the plan itself.
TEST_F(AppUpdateTest, HelperRefusalsReachTheProgram) {
  struct Case {
    std::string program;
    std::string error;
  };
  // The first case is refused over the running process, the second over the file name in the plan,
  // before any process matters.
  const Case cases[] = {
      // The plan is accepted; this test process is not the program file, as a renamed one is not.
      {build::kProgramFileName, "Исходное приложение уже изменилось"},
      {std::string(build::kProgramFileName) + "-old", "Недопустимое приложение для замены"},
  };
  offer();
  updater::test::WriteBytes(programDir / "fake-helper.scenario", "apply");
  for (const auto& c : cases) {
    options.program = programDir / c.program;
    // The renamed program is made on first use, in the same folder, so the one scenario file
    // serves both cases.
    if (!fs::exists(options.program)) fs::copy_file(test::BinPath("kestrova-fake-build"), options.program);
    ASSERT_TRUE(reply(CheckAppUpdate(*app, options)).ok);
    ASSERT_TRUE(reply(StartAppUpdate(*app, options)).ok) << c.program;
    ASSERT_TRUE(waitPhase("error")) << state().dump();
    EXPECT_EQ(state()["error"], c.error) << c.program;
    EXPECT_TRUE(test::Eventually([&] { return static_cast<bool>(app->update->mu.Try()); })) << c.program;
  }
  EXPECT_EQ(quits, 0);
}

TEST_F(AppUpdateTest, SecondStartAndCheckAreRefusedWhilePreparing) {
  const core::Package p = offer();
  // The build is 1 MiB, so a pause of 1.5 s after the first 1000 bytes keeps the download
  // unfinished while the calls below are made.
  service.SetDownloadFault(p.url, {.stallAfter = 1000, .stallFor = 1500ms});
  ASSERT_TRUE(reply(CheckAppUpdate(*app, options)).ok);
  ASSERT_TRUE(reply(StartAppUpdate(*app, options)).ok);
  EXPECT_EQ(reply(StartAppUpdate(*app, options)).error, "Обновление уже выполняется");
  EXPECT_EQ(reply(CheckAppUpdate(*app, options)).error, "Обновление уже проверяется или устанавливается");
  // The refused check left the state alone; otherwise the page would lose sight of the running
  // download.
  EXPECT_EQ(state()["phase"], "downloading");
  // The helper of this test refuses; the preparation ends in `error`.
  ASSERT_TRUE(waitPhase("error", 20s)) << state().dump();
}

TEST_F(AppUpdateTest, NoticeOnce) {
  // Without a recorded outcome the call succeeds and its data is null, so a null means nothing to
  // tell, not a failure.
  EXPECT_TRUE(reply(AppUpdateNotice(*app)).ok);
  EXPECT_TRUE(reply(AppUpdateNotice(*app)).data.is_null());
  ASSERT_TRUE(core::AtomicWrite(updater::ResultPath(dir / "config"),
                                updater::ToJson(updater::UpdateResult{false, "Новая программа не запустилась"}).dump()));
  const Reply first = reply(AppUpdateNotice(*app));
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.data, Json({{"success", false}, {"message", "Новая программа не запустилась"}}));
  // Reading the notice uses it up, so the outcome is shown once and not at every start.
  EXPECT_TRUE(reply(AppUpdateNotice(*app)).data.is_null());
  ASSERT_TRUE(core::AtomicWrite(updater::ResultPath(dir / "config"), "not json"));
  // A result that cannot be parsed is reported as a failure and not passed off as no news.
  EXPECT_FALSE(reply(AppUpdateNotice(*app)).ok);
}

}  // namespace
}  // namespace kestrova
