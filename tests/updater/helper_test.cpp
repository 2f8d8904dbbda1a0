/*
 * Runs the update helper on real files and processes in a temporary folder: replacement,
 * hand-over, rollback, resuming after an interruption, and cleanup. The fixture lays out a
 * program, an attempt folder and a plan. A typical test picks a scenario for the fake build,
 * starts the program as the parent, which also writes the plan, and then applies the update in
 * this process or in a real helper process. It then checks the marker files, the program's bytes,
 * the recorded result and the message.
 */
#include "updater/helper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/context.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/paths.h"
#include "kestrova/build_info.h"
#include "platform/process.h"
#include "platform/program_update.h"
#include "platform/registry.h"
#include "support/eventually.h"
#include "support/private_registry.h"
#include "support/running_child.h"
#include "support/temp_dir.h"
#include "updater/build_fixture.h"

namespace kestrova::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An unreadable file gives a marker text, so a comparison with the expected content fails with a
// readable message instead of dereferencing an error.
std::string readText(const fs::path& p) {
  auto r = core::ReadFile(p);
  return r ? *r : std::string("<missing>");
}

using kestrova::test::Eventually;

// An attempt as the program prepares it: the program file (a copy of the fake build), the
// helper copy, the downloaded newer build and the plan.
class HelperTest : public ::testing::Test {
 public:
  // Table tests call this again for each case, so whatever a case may change in the plan or the
  // options has to be set anew here. The temporary folder and the registry outlive such a call: a
  // result or a marker in the program folder stays from one case to the next.
  void SetUp() override {
    ASSERT_TRUE(hive.Ready());
    auto fake = core::ReadFile(kestrova::test::BinPath("kestrova-fake-build"));
    ASSERT_TRUE(fake) << fake.error().Message();
    // Both builds are the same executable with different bytes appended. Loaders ignore the tail,
    // so both still run, while their hashes differ.
    oldBytes = *fake + "\nthe running build";
    newBytes = *fake + std::string(1 << 20, 'n');  // a package is at least 1 MiB
    fs::create_directories(programDir);
    writeExe(target, oldBytes);
    attempt = RandomID();
    folder = config / "Updates" / attempt;
    fs::create_directories(folder);
    writeExe(folder / "updater.exe", oldBytes);
    test::WriteBytes(folder / "download.exe", newBytes);
    plan.target = target;
    plan.oldHash = core::Sha256Hex(oldBytes);
    // This counts as newer because apply() gives 0.0.9 as the running version.
    plan.package.version = build::kVersion;
    plan.package.sha256 = plan.package.id = core::Sha256Hex(newBytes);
    plan.package.bytes = static_cast<std::int64_t>(newBytes.size());
    plan.package.url = "/api/desktop/v1/updates/" + plan.package.id + "/content";
    plan.package.adapter = "kestrova-exe-v1";
    // The short polls keep the tests quick. A test that expects a wait to run out shortens that
    // wait itself, after this set-up.
    options.poll = options.launchPoll = 20ms;
    options.parentWait = 3s;
    options.launchWait = 5s;
    // The test binary is not the attempt's helper, so the path is supplied. Apply refuses to work
    // from another place, as the "started by hand elsewhere" case shows.
    options.ownPath = folder / "updater.exe";
    options.registry = &registry;
  }
  // Ends a parent that would otherwise stay open after the test. The handle is not reset; the next
  // startParent replaces it.
  void TearDown() override {
    if (parent) parent->Kill();
  }

  // The permissions matter on Linux, where a freshly written file is not executable and could not
  // be started.
  static void writeExe(const fs::path& p, const std::string& bytes) {
    test::WriteBytes(p, bytes);
    fs::permissions(p, fs::perms::owner_all);
  }
  // The program: the target started in `mode`; the plan names it as the parent.
  void startParent(const std::string& mode) {
    std::vector<std::string> args{mode};
    // The modes that take part in the hand-over get the attempt folder, since its files are how
    // they talk to the helper: --await-helper waits there for helper-ready and leaves commit
    // before it quits.
    if (mode != "--stay") args.push_back(core::Utf8Of(folder));
    auto p = kestrova::test::StartRunning({.program = target, .args = args, .workingFolder = programDir});
    ASSERT_TRUE(p) << p.error().Detail();
    parent = std::move(*p);
    plan.parent.pid = parent->Pid();
    plan.parent.created = parent->Created();
    // The plan can be written only now, because the pid and creation time exist only once the
    // process runs. A test that changes the plan afterwards has to write it again.
    ASSERT_TRUE(WritePlan(planPath(), plan));
  }
  void scenario(const std::string& s) { test::WriteBytes(programDir / "fake-build.scenario", s); }
  // The helper as its own process (the attempt's updater.exe), run to its end.
  void runHelperProcess(const std::string& helperScenario) {
    test::WriteBytes(programDir / "fake-helper.scenario", helperScenario);
    auto helper = platform::Start(folder / "updater.exe", folder, {"--apply-app-update", core::Utf8Of(planPath())});
    ASSERT_TRUE(helper) << helper.error().Message();
    auto [ctx, cancel] = Context::Background().WithTimeout(20s);
    auto code = helper->Wait(ctx);
    cancel();
    // The kill comes before the assertion, because a failed ASSERT returns at once and would leave
    // the helper running.
    if (!code) helper->Kill();
    ASSERT_TRUE(code) << "the helper did not end";
  }
  // Empty both when no step is recorded and when the step cannot be read.
  std::optional<HelperStep> step() {
    auto s = ReadStep(folder);
    return s && *s ? **s : std::optional<HelperStep>();
  }
  fs::path planPath() const { return folder / "plan.json"; }
  Status apply() { return Apply(config, planPath(), "0.0.9", options); }
  // Empty when the result file is missing, unreadable or does not decode.
  std::optional<UpdateResult> result() {
    auto bytes = core::ReadFile(ResultPath(config));
    if (!bytes) return std::nullopt;
    auto r = DecodeResult(*bytes);
    return r ? std::optional(*r) : std::nullopt;
  }

  // Has to stay the first member: the paths and the registry below are initialised from it in
  // declaration order, and it is destroyed after them.
  kestrova::test::TempDir dir;
  // A user's folders as Windows names them for a Cyrillic account: every path crosses command
  // lines, plan files and the registry.
  fs::path config = dir / core::PathFromUtf8("Врач") / "config";
  fs::path programDir = dir / core::PathFromUtf8("Врач") / "Programs" / "Kestrova";
  fs::path target = programDir / core::PathFromUtf8(platform::InstalledProgramName());
  fs::path folder;
  std::string attempt, oldBytes, newBytes;
  Plan plan;
  kestrova::test::PrivateUserHive hive;
  platform::Registry registry{dir / "hkcu.json", dir / "hklm.json"};
  HelperOptions options;
  std::optional<platform::Process> parent;
};

TEST_F(HelperTest, ReadPlanPathsAndFields) {
  // ReadPlan wants a nonzero pid and creation time but no live process, so 1 and 1 will do.
  plan.parent = {.pid = 1, .created = 1};
  ASSERT_TRUE(WritePlan(planPath(), plan));
  auto read = ReadPlan(config, planPath());
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->package, plan.package);
  EXPECT_EQ(read->target, target);
  // Letter case elsewhere in the path does not matter; the attempt must lie in Updates.
  fs::path upper = config.parent_path() / "CONFIG";
  EXPECT_TRUE(ReadPlan(upper, planPath()));
  // The folder x is never created, so on Linux this path opens only if x/.. is first folded away
  // as text.
  EXPECT_TRUE(ReadPlan(config, config / "Updates" / "x" / ".." / attempt / "plan.json"));
  // Each path breaks one rule: a folder other than Updates, an attempt named abc, another file
  // name, a relative path. No test creates these files, yet the error is about the path, so the
  // path is judged before anything is read.
  for (const fs::path& p : {config / "Other" / attempt / "plan.json", config / "Updates" / "abc" / "plan.json",
                            config / "Updates" / attempt / "plan2.json", fs::path("plan.json")}) {
    auto r = ReadPlan(config, p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().Message(), "Недопустимый путь обновления") << p;
  }
  // One byte more than 16 KiB: 16 * 1024 + 1 = 16385.
  test::WriteBytes(planPath(), std::string(16385, ' '));
  EXPECT_EQ(ReadPlan(config, planPath()).error().Message(), "Некорректный запрос обновления");

  struct Case {
    const char* name;
    void (*change)(Plan&);
  };
  // The upper-case hash has the full 64 characters, all of them hex digits, so letter case is the
  // only thing wrong with it.
  const Case bad[] = {
      {"relative target", [](Plan& p) { p.target = p.target.filename(); }},
      {"other program", [](Plan& p) { p.target = p.target.parent_path() / "other"; }},
#if defined(_WIN32)
      {"no .exe", [](Plan& p) { p.target = p.target.parent_path() / "kestrova"; }},
#else
      {"the Windows name on Linux", [](Plan& p) { p.target = p.target.parent_path() / "Kestrova.exe"; }},
#endif
      {"another name of the program", [](Plan& p) { p.target = p.target.parent_path() / "kestrova-old"; }},
      {"upper-case hash", [](Plan& p) { p.oldHash = std::string(64, 'A'); }},
      {"no parent pid", [](Plan& p) { p.parent.pid = 0; }},
      {"no parent time", [](Plan& p) { p.parent.created = 0; }},
  };
  for (const auto& c : bad) {
    // Each change is made to a copy, so exactly one thing is wrong at a time. WritePlan accepts
    // all of these plans; the refusal comes on reading.
    Plan p = plan;
    c.change(p);
    ASSERT_TRUE(WritePlan(planPath(), p));
    auto r = ReadPlan(config, planPath());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), "Недопустимое приложение для замены") << c.name;
  }
}

TEST_F(HelperTest, ChecksBeforeHelperReadyChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(HelperTest&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"started by hand elsewhere", [](HelperTest& t) { t.options.ownPath = t.programDir / "updater.exe"; },
       "Недопустимый запуск обновления"},
      {"not newer", [](HelperTest& t) { t.plan.package.version = "0.0.9"; }, "Некорректный или устаревший пакет обновления"},
      {"program gone", [](HelperTest& t) { t.plan.parent.created += 1; }, "Исходное приложение уже изменилось"},
      // A running program's file cannot be rewritten here (ETXTBSY); the plan's hash tells the same.
      {"program changed", [](HelperTest& t) { t.plan.oldHash = core::Sha256Hex("another build"); },
       "Исходная программа изменилась"},
      {"helper changed", [](HelperTest& t) { t.writeExe(t.folder / "updater.exe", t.oldBytes + "x"); },
       "Помощник обновления повреждён"},
      {"download changed", [](HelperTest& t) { test::WriteBytes(t.folder / "download.exe", t.newBytes + "x"); },
       "Контрольная сумма обновления не совпала"},
  };
  for (const auto& c : cases) {
    // The teardown goes first because SetUp rewrites the program file, which Linux does not allow
    // while the previous parent still runs from it.
    HelperTest::TearDown();
    SetUp();
    startParent("--stay");
    // This parent never quits by itself. A case that slipped past its check would therefore end
    // here after 300 ms with the wrong message. The line has to follow SetUp, which puts the wait
    // back to 3 s.
    options.parentWait = 300ms;
    c.change(*this);
    // startParent wrote the plan before the change, so it is written again for Apply to see the
    // changed fields.
    ASSERT_TRUE(WritePlan(planPath(), plan));
    auto st = apply();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.error) << c.name;
    EXPECT_FALSE(fs::exists(folder / "helper-ready")) << c.name;
    // The program still runs from the plan's identity only when its identity was not changed.
    if (platform::Alive(plan.parent.pid, plan.parent.created)) {
      EXPECT_TRUE(ReportFailure(config, planPath(), st.error(), options)) << c.name;
      EXPECT_EQ(readText(folder / "helper-error"), c.error) << c.name;
    }
    // A refusal this early is told to the running program through helper-error, and no result is
    // recorded.
    EXPECT_FALSE(fs::exists(ResultPath(config))) << c.name;
  }
}

TEST_F(HelperTest, WholeHandShake) {
  scenario("ack");
  // InstallPath marks this folder as the installed copy. Without it the uninstall entry would get
  // no DisplayVersion, and the last check of this test would fail.
  ASSERT_TRUE(registry.WriteString(platform::Hive::CurrentUser, platform::kAppRegistryKey, "InstallPath",
                                   core::Utf8Of(programDir)));
  startParent("--await-helper");
  auto st = apply();
  ASSERT_TRUE(st) << st.error().Detail();
  // The three markers follow the order of the hand-over: the helper reports ready, the program
  // commits and quits, and the new build confirms that it runs.
  EXPECT_EQ(readText(folder / "helper-ready"), "ready");
  EXPECT_EQ(readText(folder / "commit"), "ready");
  EXPECT_EQ(readText(folder / "app-ready"), "ready");
  EXPECT_EQ(readText(target), newBytes);
  // The backup is kept after a success, while the new copy and the download are removed.
  EXPECT_EQ(readText(BackupPath(target, attempt)), oldBytes);
  EXPECT_FALSE(fs::exists(NewCopyPath(target, attempt)));
  EXPECT_FALSE(fs::exists(folder / "download.exe"));
  auto r = result();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->message, std::string("Программа обновлена до ") + build::kVersion);
  EXPECT_EQ(*registry.ReadString(platform::Hive::CurrentUser, platform::kUninstallRegistryKey, "DisplayVersion"),
            std::optional<std::string>(build::kVersion));
}

// The hand-over as it runs for real: the program, the helper started from the attempt's
// updater.exe and the new build are three processes that know each other only by identity
// and by the attempt's files.
TEST_F(HelperTest, HandOverBetweenThreeProcesses) {
  scenario("ack");
  // The parent has to start before the helper, because starting it also writes the plan that the
  // helper is given.
  startParent("--await-helper");
  runHelperProcess("apply");
  EXPECT_EQ(readText(folder / "commit"), "ready");
  EXPECT_EQ(readText(folder / "app-ready"), "ready");
  EXPECT_FALSE(fs::exists(folder / "helper-error"));
  EXPECT_EQ(readText(target), newBytes);
  EXPECT_EQ(readText(BackupPath(target, attempt)), oldBytes);
  EXPECT_FALSE(fs::exists(folder / "download.exe"));
  auto r = result();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success) << r->message;
  EXPECT_EQ(r->message, std::string("Программа обновлена до ") + build::kVersion);
  // The creation time is checked with the pid because the system may give the pid of an ended
  // process to another one.
  EXPECT_FALSE(platform::Alive(plan.parent.pid, plan.parent.created));
}

TEST_F(HelperTest, NewBuildThatDiesIsRolledBackAndTheOldProgramRestarted) {
  scenario("exit");
  startParent("--await-helper");
  auto st = apply();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Новая программа не запустилась; восстановлена предыдущая версия");
  EXPECT_EQ(readText(target), oldBytes);
  EXPECT_FALSE(fs::exists(NewCopyPath(target, attempt)));
  // Unlike after a success, the download is still there after a rollback.
  EXPECT_TRUE(fs::exists(folder / "download.exe"));
  ASSERT_TRUE(result());
  EXPECT_FALSE(result()->success);
  EXPECT_EQ(result()->message, st.error().Message());
  EXPECT_TRUE(ReportFailure(config, planPath(), st.error(), options));
  // The old program is a separate process and leaves its marker in its own time, so the test polls
  // for it.
  EXPECT_TRUE(Eventually([&] { return fs::exists(programDir / "restarted"); }));
  // A portable copy: the uninstall entry is left alone.
  EXPECT_FALSE(*registry.ReadString(platform::Hive::CurrentUser, platform::kUninstallRegistryKey, "DisplayVersion"));
}

TEST_F(HelperTest, LateConfirmationKeepsTheNewBuild) {
  scenario("late");
  // The new build has not confirmed when these 500 ms run out, but it is still running. That is
  // reported as a failure, yet the new build stays in place; only one that has ended is rolled
  // back in these tests.
  options.launchWait = 500ms;
  startParent("--await-helper");
  auto st = apply();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "Новая программа запущена, но подтверждение готовности задержалось. Резервная копия сохранена");
  EXPECT_EQ(readText(target), newBytes);
  EXPECT_EQ(result()->message, st.error().Message());
  EXPECT_TRUE(ReportFailure(config, planPath(), st.error(), options));
  // An absent restart gives no event to wait for, so a fixed pause lets a wrong one show itself.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(programDir / "restarted"));
  test::WriteBytes(programDir / "late-done", "");
}

TEST_F(HelperTest, ProgramThatStaysOpenCancelsTheUpdate) {
  options.parentWait = 300ms;
  startParent("--stay");
  auto st = apply();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Программа не закрылась. Обновление отменено");
  // True because the program still runs and can read helper-error. In the next test it has quit,
  // and the same call returns false.
  EXPECT_TRUE(ReportFailure(config, planPath(), st.error(), options));
  EXPECT_EQ(readText(folder / "helper-error"), "Программа не закрылась. Обновление отменено");
  EXPECT_EQ(readText(target), oldBytes);
}

TEST_F(HelperTest, ProgramThatQuitsWithoutCommitChangesNothing) {
  startParent("--quit-without-commit");
  auto st = apply();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Обновление не подтверждено");
  // Nobody is left to tell: the entry shows its own error box.
  EXPECT_FALSE(ReportFailure(config, planPath(), st.error(), options));
  EXPECT_EQ(readText(target), oldBytes);
  // Without the commit the helper stops before its first copy, so there is not even a backup.
  EXPECT_FALSE(fs::exists(BackupPath(target, attempt)));
}

// A helper ended after the program committed and quit, before it recorded its first step, then
// started again: it says that the update was cut short, not that another program runs.
TEST_F(HelperTest, StartedAgainAfterTheCommitWithoutAStepSaysWhatHappened) {
  struct Case {
    const char* name;
    bool changeProgram;
    std::string error;
    bool restarted;
  };
  const Case cases[] = {
      {"program untouched", false, std::string(kInterruptedBeforeReplaceText), true},
      {"program changed meanwhile", true, "Программа изменилась перед заменой", false},
  };
  for (const auto& c : cases) {
    HelperTest::TearDown();
    SetUp();
    startParent("--await-helper");
    // The test plays the first helper: it writes helper-ready, and the program answers with commit
    // and quits. No step gets recorded, which is exactly the state to start again from.
    ASSERT_TRUE(core::AtomicWrite(folder / "helper-ready", "ready", 0600)) << c.name;
    auto [ctx, cancel] = Context::Background().WithTimeout(10s);
    // The program has to be gone before the next lines: its commit is then written, and its file
    // can be rewritten.
    ASSERT_TRUE(parent->Wait(ctx)) << c.name;
    cancel();
    ASSERT_EQ(readText(folder / "commit"), "ready") << c.name;
    if (c.changeProgram) writeExe(target, oldBytes + "changed");
    ASSERT_FALSE(step()) << c.name;

    auto st = apply();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.error) << c.name;
    EXPECT_FALSE(fs::exists(BackupPath(target, attempt))) << c.name;
    EXPECT_TRUE(ReportFailure(config, planPath(), st.error(), options)) << c.name;
    ASSERT_TRUE(result()) << c.name;
    EXPECT_FALSE(result()->success) << c.name;
    EXPECT_EQ(result()->message, c.error) << c.name;
    // The second case cannot check that no restart happened, because the marker left by the first
    // case is still in the program folder.
    if (c.restarted) {
      EXPECT_EQ(readText(target), oldBytes) << c.name;
      EXPECT_TRUE(Eventually([&] { return fs::exists(programDir / "restarted"); })) << c.name;
    }
  }
}

// One condition fails at a time: the wrong version, then the right bytes under another path, then
// the right path with altered bytes. The app-ready marker may appear only when all three hold,
// because the waiting helper takes it as proof that the new build runs.
TEST_F(HelperTest, AcknowledgeChecksTheBuild) {
  plan.parent = {.pid = 1, .created = 1};
  ASSERT_TRUE(WritePlan(planPath(), plan));
  writeExe(target, newBytes);
  HelperOptions o = options;
  o.ownPath = target;
  EXPECT_EQ(Acknowledge(config, planPath(), "0.0.8", o).error().Message(), "Другая версия программы");
  o.ownPath = programDir / "Kestrova-copy.exe";
  writeExe(o.ownPath, newBytes);
  EXPECT_EQ(Acknowledge(config, planPath(), build::kVersion, o).error().Message(), "Другая версия программы");
  o.ownPath = target;
  writeExe(target, newBytes + "x");
  EXPECT_EQ(Acknowledge(config, planPath(), build::kVersion, o).error().Message(),
            "Программа не прошла проверку после замены");
  EXPECT_FALSE(fs::exists(folder / "app-ready"));
  writeExe(target, newBytes);
  ASSERT_TRUE(Acknowledge(config, planPath(), build::kVersion, o));
  EXPECT_EQ(readText(folder / "app-ready"), "ready");
}

TEST_F(HelperTest, BackupChangedDuringTheLaunchIsNotPutBack) {
  scenario("tamper-backup");
  startParent("--await-helper");
  auto st = apply();
  ASSERT_FALSE(st);
  const fs::path backup = BackupPath(target, attempt);
  // The message carries the backup's path, so the user can find the previous program.
  EXPECT_EQ(st.error().Message(), "Ошибка запуска; предыдущая программа сохранена: " + core::Utf8Of(backup));
  // The altered backup no longer has the hash recorded in the plan, so it is neither put back nor
  // deleted, and the new build stays in place.
  EXPECT_EQ(readText(backup), oldBytes + "altered");
  EXPECT_EQ(readText(target), newBytes);
  EXPECT_FALSE(fs::exists(NewCopyPath(target, attempt)));
  ASSERT_TRUE(result());
  EXPECT_FALSE(result()->success);
  EXPECT_EQ(result()->message, st.error().Message());
  // The old program is not in place, so it is not started again.
  EXPECT_TRUE(ReportFailure(config, planPath(), st.error(), options));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(programDir / "restarted"));
}

// A helper ended at a step, then started again on the same plan: it goes on from that step.
TEST_F(HelperTest, HelperStartedAgainResumesWhereItWasEnded) {
  struct Case {
    const char* name;
    std::string step;
    std::string build;                                       // what the new build does
    std::function<void(HelperTest&)> afterEnd;               // what the ended helper left
    bool success;
  };
  const Case cases[] = {
      {"during the replacement", "replace", "ack",
       [](HelperTest& t) {
         // Copies cut short by the end.
         test::WriteBytes(BackupPath(t.target, t.attempt), t.oldBytes.substr(0, 4096));
         test::WriteBytes(NewCopyPath(t.target, t.attempt), t.newBytes.substr(0, 4096));
         EXPECT_EQ(readText(t.target), t.oldBytes);
       },
       true},
      {"right after the replacement", "launch", "ack",
       [](HelperTest& t) {
         // The new build runs and confirms with nobody waiting.
         EXPECT_TRUE(Eventually([&] { return fs::exists(t.folder / "app-ready"); }));
         EXPECT_EQ(readText(t.target), t.newBytes);
       },
       true},
      {"during the rollback", "rollback", "exit",
       [](HelperTest& t) {
         EXPECT_EQ(readText(t.target), t.newBytes);
         // In a rollback the new-copy path holds the old build on its way back to the target,
         // hence the cut old bytes here.
         test::WriteBytes(NewCopyPath(t.target, t.attempt), t.oldBytes.substr(0, 4096));
       },
       false},
  };
  for (const auto& c : cases) {
    HelperTest::TearDown();
    SetUp();
    scenario(c.build);
    startParent("--await-helper");
    // The helper process ends once it has recorded the named step, so the step is on disk while no
    // result exists yet.
    runHelperProcess("apply-until-" + c.step);
    ASSERT_TRUE(step()) << c.name;
    EXPECT_EQ(step()->step, c.step) << c.name;
    EXPECT_FALSE(result()) << c.name;
    c.afterEnd(*this);

    auto st = apply();
    EXPECT_EQ(st.has_value(), c.success) << c.name << ": " << (st ? "" : st.error().Message());
    ASSERT_TRUE(result()) << c.name;
    EXPECT_EQ(result()->success, c.success) << c.name;
    EXPECT_FALSE(fs::exists(NewCopyPath(target, attempt))) << c.name;
    EXPECT_EQ(readText(BackupPath(target, attempt)), oldBytes) << c.name;
    EXPECT_EQ(step()->step, "done") << c.name;
    if (c.success) {
      EXPECT_EQ(result()->message, std::string("Программа обновлена до ") + build::kVersion) << c.name;
      EXPECT_EQ(readText(target), newBytes) << c.name;
      EXPECT_FALSE(fs::exists(folder / "download.exe")) << c.name;
    } else {
      EXPECT_EQ(result()->message, "Новая программа не запустилась; восстановлена предыдущая версия") << c.name;
      EXPECT_EQ(readText(target), oldBytes) << c.name;
      EXPECT_TRUE(ReportFailure(config, planPath(), st.error(), options)) << c.name;
      EXPECT_TRUE(Eventually([&] { return fs::exists(programDir / "restarted"); })) << c.name;
    }
    // Once the outcome is recorded, a further start changes and records nothing.
    fs::remove(ResultPath(config));
    EXPECT_TRUE(apply()) << c.name;
    EXPECT_FALSE(result()) << c.name;
  }
}

TEST_F(HelperTest, StartedAgainWhileTheFirstHelperRunsChangesNothing) {
  plan.parent = {.pid = 1, .created = 1};
  ASSERT_TRUE(WritePlan(planPath(), plan));
  // With the commit present and the parent ended, the step of the live helper is what stops this
  // apply().
  ASSERT_TRUE(core::AtomicWrite(folder / "commit", "ready"));
  // Another helper (a process that stays stands in for it) is in the launch step.
  auto other = kestrova::test::StartRunning({.program = target, .args = {"--stay"}, .workingFolder = programDir});
  ASSERT_TRUE(other) << other.error().Detail();
  ASSERT_TRUE(WriteStep(folder, {.step = "launch", .helper = other->Id()}));
  auto st = apply();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Обновление уже выполняется");
  // Reported while the other helper still runs: it, not this one, owns the outcome.
  EXPECT_FALSE(ReportFailure(config, planPath(), st.error(), options));
  other->Kill();
  EXPECT_FALSE(result());
  EXPECT_EQ(readText(target), oldBytes);
}

TEST_F(HelperTest, LeftoversGoOnlyWhenProvablyAnAttempts) {
  // Identity is the pid together with the creation time. Pid 1 may well be running, but the tests
  // rely on its creation time not being 1, so the pair counts as ended.
  const platform::ProcessIdentity ended{.pid = 1, .created = 1};
  struct Case {
    const char* name;
    bool backup;                          // else the new copy
    std::string bytes;                    // the leftover's content
    std::function<void(HelperTest&)> attempt;  // what the attempt folder holds
    bool removed;
  };
  // The returned function outlives this call, so it holds its own copies of the step and the
  // identity.
  const auto recorded = [ended](std::string step) {
    return [ended, step](HelperTest& t) { ASSERT_TRUE(WriteStep(t.folder, {.step = step, .helper = ended})); };
  };
  // The table shows the rule. A new copy goes once its helper has ended, even after "done". A
  // backup goes only when it is cut short and the attempt is unfinished, since a whole one may be
  // the last copy of the old program. The attempt must also still exist and its plan must name
  // this very target. Empty bytes mean the whole old build.
  const Case cases[] = {
      {"new copy of an ended helper", false, "partial", recorded("replace"), true},
      {"cut-short backup of an ended helper", true, "partial", recorded("replace"), true},
      {"whole backup of an ended helper", true, "", recorded("launch"), false},
      {"backup of a finished attempt", true, "partial", recorded("done"), false},
      {"new copy of a finished attempt", false, "partial", recorded("done"), true},
      {"no helper went past the commit", false, "partial", [](HelperTest&) {}, false},
      {"the helper still runs", false, "partial",
       [](HelperTest& t) {
         ASSERT_TRUE(WriteStep(t.folder, {.step = "replace", .helper = *platform::CurrentProcess()}));
       },
       false},
      {"the attempt replaces another file", false, "partial",
       [ended](HelperTest& t) {
         t.plan.target = t.programDir / "other" / t.target.filename();
         ASSERT_TRUE(WritePlan(t.planPath(), t.plan));
         ASSERT_TRUE(WriteStep(t.folder, {.step = "replace", .helper = ended}));
       },
       false},
      {"no such attempt", false, "partial",
       [ended](HelperTest& t) {
         ASSERT_TRUE(WriteStep(t.folder, {.step = "replace", .helper = ended}));
         // The leftover's name keeps the old id, which no longer matches a folder in Updates.
         fs::rename(t.folder, t.folder.parent_path() / RandomID());
       },
       false},
  };
  const Plan written = plan;
  for (const auto& c : cases) {
    // A fresh attempt of the same program for each case.
    attempt = RandomID();
    folder = config / "Updates" / attempt;
    fs::create_directories(folder);
    // The plan is restored before the case runs, because one case points it at another target.
    plan = written;
    plan.parent = {.pid = 1, .created = 1};
    ASSERT_TRUE(WritePlan(planPath(), plan));
    c.attempt(*this);
    const fs::path leftover = c.backup ? BackupPath(target, attempt) : NewCopyPath(target, attempt);
    test::WriteBytes(leftover, c.bytes.empty() ? oldBytes : c.bytes);
    // Not a leftover of any attempt, whatever its name suggests, so it has to survive each
    // cleanup.
    const fs::path stranger = programDir / "notes.ks-new-0123";
    test::WriteBytes(stranger, "not ours");
    RemoveLeftovers(config, target);
    EXPECT_EQ(fs::exists(leftover), !c.removed) << c.name;
    EXPECT_TRUE(fs::exists(stranger)) << c.name;
    EXPECT_EQ(readText(target), oldBytes) << c.name;
  }
}

TEST(UpdateRegistry, OnlyTheInstalledProgram) {
  kestrova::test::PrivateUserHive hive;
  ASSERT_TRUE(hive.Ready());
  kestrova::test::TempDir dir;
  platform::Registry reg(dir / "hkcu.json", dir / "hklm.json");
  HelperOptions o;
  o.registry = &reg;
  const std::string name(platform::InstalledProgramName());
#if defined(_WIN32)
  const std::string installed = "C:\\Program Files\\Kestrova", portable = "C:\\Users\\Врач\\Kestrova";
#else
  const std::string installed = "/opt/Kestrova", portable = "/home/врач/Kestrova";
#endif
  const auto at = [&](const std::string& folder) { return core::PathFromUtf8(folder) / core::PathFromUtf8(name); };
  const auto displayVersion = [&] {
    return *reg.ReadString(platform::Hive::CurrentUser, platform::kUninstallRegistryKey, "DisplayVersion");
  };
  updateRegistry(at(installed), "1.2.3", o);  // no InstallPath: nothing
  EXPECT_FALSE(displayVersion());
  std::string lower = installed;
  // The cast is needed because tolower is undefined for negative char values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_TRUE(reg.WriteString(platform::Hive::CurrentUser, platform::kAppRegistryKey, "InstallPath", lower));
  // InstallPath is set by now but names another folder, so a portable copy must not touch the
  // entry.
  updateRegistry(at(portable), "1.2.3", o);
  EXPECT_FALSE(displayVersion());
  std::string upper = core::Utf8Of(at(installed));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The stored path is lower-case and this one upper-case, so the entry is written only if the
  // comparison ignores letter case.
  updateRegistry(core::PathFromUtf8(upper), "1.2.3", o);
  EXPECT_EQ(displayVersion(), std::optional<std::string>("1.2.3"));
}

}  // namespace
}  // namespace kestrova::updater
