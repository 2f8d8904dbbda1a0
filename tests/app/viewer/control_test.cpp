// Control of the running viewer: the status the page sees, the three commands with their
// refusals over a scripted operations table, and focus, close and forced end of the fake viewer
// on a real X server (scripts/with-desktop).
#include "core/paths.h"
#include "app/viewer/control.h"

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "app/shell/exit.h"
#include "app/viewer/open.h"
#include "app/viewer/setup.h"
#include "app/shell/process_watch.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/fake_viewer.h"
#include "support/temp_dir.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the user reads, spelled out here so that a changed text fails these tests.
constexpr const char* kMenuOutdated = "Открытое КТ изменилось. Откройте меню заново";
// Text for a close request that finds no window. The close test scripts a failure with
// platform::kNoViewerWindowText and expects this longer text in the reply, so the command replaces
// the platform's wording instead of passing it on.
constexpr const char* kNoWindowYet =
    "Окно Romexis ещё не появилось или недоступно. Можно отменить ожидание либо завершить процесс принудительно";
constexpr const char* kConfirmForce = "Подтвердите принудительное завершение: несохранённые изменения будут потеряны";

constexpr const char* kOwner = "doctor-7";
constexpr const char* kViewerId = "aa11";
// A disc id is 64 lower-case hex characters. The disc table below steps one character to either
// side of that length and also tries upper case and a non-hex letter.
const std::string kDiscId(64, 'a');

// Kind and id together match the owner text of a study: doctor(7) goes with kOwner, "doctor-7",
// and doctor(8) is a stranger to such studies.
core::Account doctor(std::int64_t id) {
  core::Account a;
  a.kind = "doctor";
  a.id = id;
  return a;
}

// File 11 and record 5 are fixed here, and the access entry built in AccessibleRunning repeats
// both numbers. Change them in both places, or the shared study may stop matching its entry.
core::Study libraryStudy(const std::string& key, const std::string& owner) {
  core::Study s;
  s.key = key;
  s.owner = owner;
  s.fileId = 11;
  s.record.id = 5;
  return s;
}

// Neither number is padded, so a zero creation time gives "1-0". The last case takes the largest
// 32-bit process id and the largest 64-bit time to show that neither is cut short or turns
// negative.
TEST(ViewerSession, ProcessIdInDecimalAndCreationTimeInLowerHex) {
  EXPECT_EQ(viewerSession(4321, 0x1DB2C3), "4321-1db2c3");
  EXPECT_EQ(viewerSession(1, 0), "1-0");
  EXPECT_EQ(viewerSession(4294967295u, 0xFFFFFFFFFFFFFFFFull), "4294967295-ffffffffffffffff");
}

TEST(IsAccountDisc, Table) {
  struct Case {
    std::string key;
    bool disc;
  };
  // The key must be "disc-", the owner, "-" and the id, matched over its whole length. The
  // doctor-77 row catches a check that merely looks for the owner as a prefix.
  const Case cases[] = {
      {"disc-doctor-7-" + kDiscId, true},
      {"disc-doctor-8-" + kDiscId, false},
      {"disc-doctor-77-" + kDiscId, false},
      {"disc-doctor-7-" + std::string(63, 'a'), false},
      {"disc-doctor-7-" + std::string(65, 'a'), false},
      {"disc-doctor-7-" + std::string(64, 'A'), false},
      {"disc-doctor-7-" + std::string(63, 'a') + "g", false},
      {"doctor-7-11-" + kDiscId, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAccountDisc(c.key, kOwner), c.disc) << c.key;
  // With no owner this key would fit the pattern, since nothing stands between the two dashes. It
  // must still be refused, or a missing account would own a disc.
  EXPECT_FALSE(isAccountDisc("disc--" + kDiscId, ""));
}

TEST(AccessibleRunning, Table) {
  // Owned by doctor-8, so account 7 can reach it through the access entry alone. The entry is
  // filed under the reader's owner text, "doctor-7", and lists record 5 with file 11, as the study
  // does.
  core::Study shared = libraryStudy("doctor-8-11-bb", "doctor-8");
  core::StudyAccess entry;
  entry.record.id = 5;
  entry.record.files.push_back(core::File{});
  entry.record.files.back().id = 11;
  shared.access["doctor-7"] = entry;
  // Owned by the signed-in account, so the attachment name is what makes this row fail, not the
  // ownership.
  core::Study attachment = libraryStudy("doctor-7-12-cc", kOwner);
  attachment.attachment = "report.pdf";
  struct Case {
    const char* name;
    std::string running;  // empty: none
    bool signedIn;
    bool accessible;
  };
  // The disc rows have no study in the library: the key by itself decides them. The other keys
  // need a library study, which is why "doctor-7-99-ee" is refused although it begins with the
  // account's own owner text.
  const Case cases[] = {
      {"nothing running", "", true, false},
      {"nobody signed in", "doctor-7-11-aa", false, false},
      {"own study", "doctor-7-11-aa", true, true},
      {"own disc", "disc-doctor-7-" + kDiscId, true, true},
      {"another account's disc", "disc-doctor-8-" + kDiscId, true, false},
      {"shared with a verified entry", "doctor-8-11-bb", true, true},
      {"another owner without an entry", "doctor-9-11-dd", true, false},
      {"attachment", "doctor-7-12-cc", true, false},
      {"not in the library", "doctor-7-99-ee", true, false},
  };
  for (const auto& c : cases) {
    // A fresh library for each row, so that an account or running record from an earlier row
    // cannot leak into the next.
    core::Library lib;
    if (c.signedIn) lib.account = doctor(7);
    lib.studies = {libraryStudy("doctor-7-11-aa", kOwner), shared, libraryStudy("doctor-9-11-dd", "doctor-9"),
                   attachment};
    if (!c.running.empty()) {
      core::Running r;
      r.pid = 1;
      r.created = 2;
      r.study = c.running;
      lib.running = r;
    }
    EXPECT_EQ(accessibleRunning(lib), c.accessible) << c.name;
  }
}

// An App with one study open in a scripted viewer; the operations are counted and scripted.
class ViewerControlTest : public ::testing::Test {
 protected:
  // The running record holds process 4321 with creation time 0x1db2c3, which is the session
  // "4321-1db2c3" that run() sends by default. Change one and the commands are refused as outdated
  // before they reach the operations.
  void SetUp() override {
    AppOptions o;
    o.configDir = dir / "config";
    ASSERT_TRUE(test::StartApp(app, o));
    ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
      l.account = doctor(7);
      l.studies.push_back(libraryStudy("doctor-7-11-aa", kOwner));
      core::InstalledViewer v;
      v.package.id = kViewerId;
      v.path = "/viewers/one";
      l.viewers.push_back(v);
      v.package.id = "bb22";
      v.path = "/viewers/two";
      l.viewers.push_back(v);
      core::Running r;
      r.pid = 4321;
      r.created = 0x1db2c3;
      r.study = "doctor-7-11-aa";
      r.viewer = kViewerId;
      l.running = r;
      return Ok();
    }));
    // The operations read the fixture's fields when they are called, not when they are set up, so
    // a test can change an outcome between two commands. Each one also logs itself in `calls`,
    // which lets tests check the order as well as the result.
    ops.alive = [this](std::uint32_t pid, std::uint64_t created) {
      calls.push_back(describe("alive", pid, created));
      return alive;
    };
    ops.maximize = [this](const Context&, std::uint32_t pid, std::uint64_t created) -> Status {
      calls.push_back(describe("maximize", pid, created));
      return maximizeResult;
    };
    ops.requestClose = [this](std::uint32_t pid, std::uint64_t created) -> Status {
      calls.push_back(describe("close", pid, created));
      return closeResult;
    };
    // The folders go into the log entry, so a test sees which installed versions the search
    // covered and in what order.
    ops.romexisProcesses = [this](const std::vector<std::string>& folders) -> Result<std::vector<platform::ViewerProcess>> {
      std::string all;
      for (const auto& f : folders) all += " " + f;
      calls.push_back("list" + all);
      return found;
    };
    ops.terminateTrees = [this](const Context& ctx, const std::vector<platform::ViewerProcess>& p) -> Status {
      calls.push_back("terminate " + std::to_string(p.size()));
      EXPECT_TRUE(ctx.Err().has_value()) << "the forced end's own deadline must not have passed yet";
      // Ending the viewer and the returned status are scripted apart, because a termination may
      // report failure although the tracked process is gone. The command's later alive check sees
      // the change made here.
      if (terminateEnds) alive = false;
      return terminateResult;
    };
  }
  // SetUp can stop before the app exists, hence the test for null. The watchers are stopped while
  // the app they belong to is still there.
  void TearDown() override {
    if (app) StopProcessWatchers(*app);
  }

  static std::string describe(const char* what, std::uint32_t pid, std::uint64_t created) {
    return std::string(what) + " " + viewerSession(pid, created);
  }
  // The defaults name the recorded viewer and confirm the action, so a test spells out just the
  // argument it wants to be wrong. Note that key and session come in the opposite order in
  // controlLocalViewer.
  Reply run(ViewerAction action, bool confirmed = true, const std::string& session = "4321-1db2c3",
            const std::string& key = "doctor-7-11-aa") {
    return reply(controlLocalViewer(*app, key, session, action, confirmed, ops));
  }
  bool runningSet() { return app->Store().Snapshot().running.has_value(); }

  // Declared first and so destroyed last: the folder outlives the app that keeps its configuration
  // in it.
  test::TempDir dir;
  ViewerControlOps ops;
  std::vector<std::string> calls;
  bool alive = true;
  bool terminateEnds = true;
  Status maximizeResult = Ok(), closeResult = Ok(), terminateResult = Ok();
  // Process 99 stands for a second recognised viewer beside the tracked one. A forced end
  // therefore has two trees to end, logged as "terminate 2".
  Result<std::vector<platform::ViewerProcess>> found = std::vector<platform::ViewerProcess>{{99, 1}, {4321, 0x1db2c3}};
  std::unique_ptr<App> app;
};

TEST_F(ViewerControlTest, RefusalsLookAtNothingBeyondTheirStep) {
  struct Case {
    const char* name;
    ViewerAction action;
    bool confirmed;
    std::string session, key;
    std::string error;
    std::vector<std::string> calls;
  };
  // The session is compared as text: one less in the last digit fails, and so does the same number
  // in upper case. The unconfirmed row has a valid key and session, so the missing confirmation
  // alone refuses it.
  const Case cases[] = {
      {"force unconfirmed", ViewerAction::Force, false, "4321-1db2c3", "doctor-7-11-aa", kConfirmForce, {}},
      {"earlier session", ViewerAction::Close, true, "4321-1db2c2", "doctor-7-11-aa", kMenuOutdated, {}},
      {"upper-case session", ViewerAction::Focus, true, "4321-1DB2C3", "doctor-7-11-aa", kMenuOutdated, {}},
      {"another study", ViewerAction::Force, true, "4321-1db2c3", "doctor-7-12-bb", kMenuOutdated, {}},
  };
  for (const auto& c : cases) {
    // The log grows over the whole test, so it is emptied before each row. The expected lists are
    // all empty: a refused command does not even ask whether the process is alive.
    calls.clear();
    const Reply r = run(c.action, c.confirmed, c.session, c.key);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
  }
  EXPECT_TRUE(runningSet());
}

TEST_F(ViewerControlTest, ViewerOfAnotherAccountCannotBeControlled) {
  // The running record stays and only the account changes. The study belongs to doctor-7 and has
  // no access entry for doctor-8, so the command gets the same answer as for an outdated menu and
  // the status carries no data.
  ASSERT_TRUE(app->Store().Update([](core::Library& l) -> Status {
    l.account = doctor(8);
    return Ok();
  }));
  const Reply r = run(ViewerAction::Focus);
  EXPECT_EQ(r.error, kMenuOutdated);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(reply(LocalViewerStatus(*app)).data.is_null());
}

TEST_F(ViewerControlTest, CommandDuringAnOpeningsStartPhaseIsRefused) {
  // The lock is kept in a local for the rest of the test. A command must refuse at once when it is
  // taken; one that waited for it here would hang, since the holder is this same thread.
  auto held = app->opening->processMu.Try();
  ASSERT_TRUE(held);
  for (auto action : {ViewerAction::Focus, ViewerAction::Close, ViewerAction::Force}) {
    const Reply r = run(action);
    EXPECT_EQ(r.error, "Запуск или завершение Romexis уже выполняется");
  }
  EXPECT_TRUE(calls.empty());
}

TEST_F(ViewerControlTest, ViewerThatIsGoneIsAlreadyClosed) {
  // The single logged call shows that the command stops after the alive check and sends no close
  // request to a process that has ended.
  alive = false;
  const Reply r = run(ViewerAction::Close);
  EXPECT_EQ(r.error, "Romexis уже закрыт");
  EXPECT_EQ(calls, (std::vector<std::string>{"alive 4321-1db2c3"}));
}

TEST_F(ViewerControlTest, FocusAnswersWithTheMaximizeResult) {
  EXPECT_TRUE(run(ViewerAction::Focus).ok);
  // The operation's own error text reaches the page unchanged, unlike the missing-window text of a
  // close request. The alive check is made again for the second command, so four calls are logged.
  maximizeResult = Fail(Error("Не удалось развернуть окно Romexis. Повторите открытие"));
  EXPECT_EQ(run(ViewerAction::Focus).error, "Не удалось развернуть окно Romexis. Повторите открытие");
  EXPECT_EQ(calls, (std::vector<std::string>{"alive 4321-1db2c3", "maximize 4321-1db2c3", "alive 4321-1db2c3",
                                             "maximize 4321-1db2c3"}));
  EXPECT_TRUE(runningSet());
}

TEST_F(ViewerControlTest, CloseRequestEndsTheOpeningsWaitOnlyWhenSent) {
  bool waitCancelled = false;
  // Puts the app into the state of an opening that still waits for its viewer. Both fields are
  // written under app->mu, and the cancel function records whether the command called it.
  auto wait = [&] {
    std::lock_guard lock(app->mu);
    app->opening->state = Json{{"study", "doctor-7-11-aa"}, {"viewer", kViewerId}, {"phase", "waiting"}};
    app->opening->cancel = [&] { waitCancelled = true; };
  };
  wait();
  // With no window the request was not sent, so the opening must go on waiting. Cancelling it here
  // would drop the wait while the viewer is still starting.
  closeResult = Fail(Error(std::string(platform::kNoViewerWindowText)));
  Reply r = run(ViewerAction::Close);
  EXPECT_EQ(r.error, kNoWindowYet);
  EXPECT_FALSE(waitCancelled);
  EXPECT_TRUE(runningSet());

  closeResult = Ok();
  r = run(ViewerAction::Close);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(waitCancelled);
  // The process is still closing: `running` stays for the exit watcher.
  EXPECT_TRUE(runningSet());
  // The cancel function refers to a local of this test, so it must be cleared before the test
  // returns. The app lives on into TearDown and could otherwise call it with a dead reference.
  std::lock_guard lock(app->mu);
  app->opening->state.reset();
  app->opening->cancel = nullptr;
}

TEST_F(ViewerControlTest, ForceEndsEveryRecognisedViewerAndClearsRunning) {
  const Reply r = run(ViewerAction::Force);
  EXPECT_TRUE(r.ok) << r.error;
  // The order matters: the tracked process is checked, viewers from both installed folders are
  // listed, the trees are ended, and a second alive check decides whether the running record may
  // be cleared.
  EXPECT_EQ(calls, (std::vector<std::string>{"alive 4321-1db2c3", "list /viewers/one /viewers/two", "terminate 2",
                                             "alive 4321-1db2c3"}));
  EXPECT_FALSE(runningSet());
}

TEST_F(ViewerControlTest, ForceActsOnlyWhenTheTrackedProcessIsRecognised) {
  // Same process id, but the creation time is one higher than the recorded 0x1db2c3: the number
  // has been reused by another process. The list then lacks the tracked viewer, and process 99
  // must be left alone too.
  found = std::vector<platform::ViewerProcess>{{99, 1}, {4321, 0x1db2c4}};
  Reply r = run(ViewerAction::Force);
  EXPECT_EQ(r.error, "Не удалось безопасно подтвердить процесс Romexis. Другие процессы не затронуты");
  found = Fail(Error("Не удалось получить список процессов"));
  r = run(ViewerAction::Force);
  EXPECT_EQ(r.error, "Не удалось получить список процессов");
  // Covers both attempts, the unmatched list and the failed one, as the log is not cleared between
  // them.
  for (const auto& c : calls) EXPECT_FALSE(c.starts_with("terminate")) << c;
  EXPECT_TRUE(runningSet());
}

TEST_F(ViewerControlTest, FailedForceKeepsRunningWhileTheViewerLives) {
  // The termination fails and the process stays alive, so the record must remain; without it the
  // user could not repeat the command.
  terminateEnds = false;
  terminateResult = Fail(Error("Не удалось полностью завершить дерево Romexis (PID 4321). Повторите действие"));
  Reply r = run(ViewerAction::Force);
  EXPECT_EQ(r.error, "Не удалось полностью завершить дерево Romexis (PID 4321). Повторите действие");
  EXPECT_TRUE(runningSet());
  // A tree that ended although one part failed is no longer running.
  terminateEnds = true;
  // The scripted failure still stands, but this time the alive check finds the process gone. The
  // reply reports the error while the record is cleared: the two follow from different facts.
  r = run(ViewerAction::Force);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(runningSet());
}

TEST_F(ViewerControlTest, StatusNamesOnlyALiveViewerTheAccountMaySee) {
  // The recorded identity is no running process: no status, in the reply or the state map.
  EXPECT_TRUE(reply(LocalViewerStatus(*app)).ok);
  EXPECT_TRUE(reply(LocalViewerStatus(*app)).data.is_null());
  EXPECT_TRUE(app->State()["localViewer"].is_null());

  // The status asks the real platform rather than the scripted operations, so a live process is
  // needed. The test's own process is one whose id and creation time are certain to match.
  auto self = platform::CurrentProcess();
  ASSERT_TRUE(self);
  ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
    l.running->pid = self->pid;
    l.running->created = self->created;
    return Ok();
  }));
  const Json want{{"study", "doctor-7-11-aa"}, {"viewer", kViewerId}, {"session", viewerSession(self->pid, self->created)}};
  EXPECT_EQ(reply(LocalViewerStatus(*app)).data, want);
  EXPECT_EQ(app->State()["localViewer"], want);

  ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
    // The process id is still alive, but the creation time is off by one. The id alone must not be
    // enough, or a reused number would be shown as the viewer.
    l.running->created += 1;
    return Ok();
  }));
  EXPECT_TRUE(app->State()["localViewer"].is_null());
}

TEST_F(ViewerControlTest, CloseAndWaitLeavesAStaleRecordForTheNextStart) {
  const auto before = app->Store().Snapshot().running;
  // The rest of the test rests on the made-up identity not being a live process, so this is
  // asserted first.
  ASSERT_FALSE(platform::Alive(before->pid, before->created));
  // A stale record counts as success, yet is not removed: the comparison below expects it exactly
  // as it was before the call.
  EXPECT_TRUE(closeViewer(*app, true));  // nothing to ask about either
  EXPECT_EQ(app->Store().Snapshot().running, before);
}

TEST_F(ViewerControlTest, BoundThroughTheTable) {
  webview::Bindings table;
  ASSERT_TRUE(RegisterViewerControl(*app, table));
  auto got = table.Call("LocalViewerStatus", Json::array());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Json({{"ok", true}}));
  // The arguments go by position: study key, session, confirmation. These calls use the real
  // operations, so they are chosen to be refused beforehand: false leaves the force unconfirmed,
  // and "1-1" below is no recorded session.
  got = table.Call("ForceCloseRomexis", Json::array({"doctor-7-11-aa", "4321-1db2c3", false}));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Json({{"ok", false}, {"error", kConfirmForce}}));
  got = table.Call("FocusLocalCT", Json::array({"doctor-7-11-aa", "1-1"}));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["error"], kMenuOutdated);
  got = table.Call("CloseLocalCT", Json::array({"doctor-7-11-aa", "1-1"}));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["error"], kMenuOutdated);
}

// ---- the setup check ----

class ViewerSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppOptions o;
    o.configDir = dir / "config";
    ASSERT_TRUE(test::StartApp(app, o));
    // Turns pushed state events into two flags, one for each value of the reminder setting. A
    // payload without the setting counts as shown.
    app->startup(Context::Background(), [this](const std::string& name, const Json& payload) {
      if (name != "state") return;
      if (payload["settings"].value("hideViewerReminder", false)) sawHidden = true;
      else sawShown = true;
    });
  }
  // Puts a fake viewer on disk and returns its record without entering it in the library. The path
  // is the version folder, one level above the folder that holds the jar.
  core::InstalledViewer install(const std::string& id, const fs::path& folder) {
    test::InstallFakeViewer(folder / test::kFakeViewerFolder);
    core::InstalledViewer v;
    v.package.id = id;
    v.path = folder.string();
    return v;
  }
  // The default of -1 keeps a reply without a count from passing for zero installed versions.
  int count() { return reply(CheckViewerSetup(*app)).data.value("installed", -1); }

  test::TempDir dir;
  // Atomic, so the callback may set them from another thread. They are declared before the app and
  // so outlive it, callback included.
  std::atomic<bool> sawHidden{false}, sawShown{false};
  std::unique_ptr<App> app;
};

TEST_F(ViewerSetupTest, CountsOnlyVersionsThatCanBeStarted) {
  EXPECT_EQ(reply(CheckViewerSetup(*app)).data, Json({{"installed", 0}}));
  const auto good = install("v1", dir / "viewers" / "good");
  const auto gone = install("v2", dir / "viewers" / "gone");
  fs::remove_all(core::PathFromUtf8(gone.path));
  const auto removing = install("v3", dir / "viewers" / "removing");
  const auto removed = install("v4", dir / "viewers" / "removed");
  const auto real = install("v5", dir / "viewers" / "real");
  // The target is a complete viewer, and its own record v5 is not put in the library. The link is
  // thus the only thing that can rule v6 out.
  fs::create_symlink(core::PathFromUtf8(real.path), dir / "viewers" / "linked");
  core::InstalledViewer linked = real;
  linked.package.id = "v6";
  linked.path = core::Utf8Of(dir / "viewers" / "linked");
  const auto jarLinked = install("v7", dir / "viewers" / "jar");
  const fs::path jar = core::PathFromUtf8(jarLinked.path) / test::kFakeViewerFolder / "RomexisViewer.jar";
  // The jar is moved away and linked back, so it can still be read under its usual name. A check
  // that follows links would count this version.
  fs::rename(jar, dir / "elsewhere.jar");
  fs::create_symlink(dir / "elsewhere.jar", jar);
  core::InstalledViewer relative = good;
  relative.package.id = "v8";
  relative.path = fs::relative(core::PathFromUtf8(good.path), fs::current_path()).string();

  ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
    // Of the six, just `good` counts: v2 has no folder, v3 has an unfinished removal, v6 is a
    // linked folder, v7 has a linked jar and v8 has a relative path.
    l.viewers = {good, gone, removing, linked, jarLinked, relative};
    l.viewerRemoval = core::ViewerRemoval{};
    l.viewerRemoval->package.id = "v3";
    l.viewerRemoval->status = "error";
    return Ok();
  }));
  EXPECT_EQ(count(), 1);

  // A finished removal no longer holds a version back.
  ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
    l.viewerRemoval->status = "done";
    l.viewers.push_back(removed);
    l.viewerRemoval->package.id = "v4";
    return Ok();
  }));
  // The removal now names v4 and is done, so it blocks neither v4 nor v3. That makes three: v1, v3
  // and v4.
  EXPECT_EQ(count(), 3);
}

TEST_F(ViewerSetupTest, ReminderChoiceIsStoredAndPushed) {
  webview::Bindings table;
  ASSERT_TRUE(RegisterViewerSetup(*app, table));
  auto got = table.Call("SetViewerReminderHidden", Json::array({true}));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Json({{"ok", true}}));
  EXPECT_TRUE(app->Store().Snapshot().settings.hideViewerReminder);
  EXPECT_TRUE(sawHidden);
  // An earlier state event may already have set this flag, so it is cleared just before the call
  // whose push is being checked.
  sawShown = false;
  got = table.Call("SetViewerReminderHidden", Json::array({false}));
  ASSERT_TRUE(got);
  EXPECT_FALSE(app->Store().Snapshot().settings.hideViewerReminder);
  EXPECT_TRUE(sawShown);
  got = table.Call("CheckViewerSetup", Json::array());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Json({{"ok", true}, {"data", {{"installed", 0}}}}));
}

// ---- the fake viewer on a real display ----

class ViewerControlDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a desktop (scripts/with-desktop)";
  }
  // Also runs after a skipped SetUp, when there is no app. The processes end before the watchers
  // stop, so that a failed test leaves no viewer on the desktop.
  void TearDown() override {
    for (auto& p : started) p.Kill();
    if (!app) return;
    auto lib = app->Store().Snapshot();
    if (lib.running) (void)platform::EndProcessTree(lib.running->pid, lib.running->created);
    StopProcessWatchers(*app);
  }

  // Called by each test instead of SetUp, because the scenario must be written before the viewer
  // starts. homes[0] is version "one" under kViewerId and homes[1] is version "two" under "bb22".
  void makeApp(const test::FakeViewerScenario& sc) {
    AppOptions o;
    o.configDir = dir / "config";
    ASSERT_TRUE(test::StartApp(app, o));
    app->startup(Context::Background(), [](const std::string&, const Json&) {});
    for (const char* version : {"one", "two"}) {
      const fs::path folder = dir / "viewers" / version;
      homes.push_back(test::InstallFakeViewer(folder / test::kFakeViewerFolder));
      test::WriteScenario(homes.back(), sc);
    }
    ASSERT_TRUE(app->Store().Update([&](core::Library& l) -> Status {
      l.account = doctor(7);
      for (const char* version : {"one", "two"}) {
        core::InstalledViewer v;
        v.package.id = version == std::string("one") ? kViewerId : "bb22";
        v.path = core::Utf8Of(dir / "viewers" / version);
        l.viewers.push_back(v);
      }
      core::Study s = libraryStudy("doctor-7-11-aa", kOwner);
      s.path = core::Utf8Of(dir / "study");
      fs::create_directories(core::PathFromUtf8(s.path));
      s.dcm = s.path + "/ct.dcm";
      s.txt = s.path + "/patient.txt";
      std::ofstream(s.dcm) << "DICM";
      std::ofstream(s.txt) << "[PATIENT]\r\nFAMILYNAME=Иванов\r\n";
      l.studies.push_back(s);
      return Ok();
    }));
    options.memoryMB = [] { return 512; };
    options.deadline = 30s;
    options.period = 20ms;
    options.stable = 150ms;
  }

  // A viewer the user started by hand from `home`, or any Java program.
  platform::ProcessIdentity startByHand(const fs::path& home, bool asViewer = true) {
    // Both kinds run the same javaw.exe from the same folder; the jar name is the sole difference.
    // This tests that a viewer is recognised by more than its program path.
    std::vector<std::string> args{"-jar", asViewer ? (home / "RomexisViewer.jar").string() : "other.jar"};
    auto p = platform::Start(home / "jre_x64" / "bin" / "javaw.exe", home, args);
    EXPECT_TRUE(p) << p.error().Detail();
    if (!p) return {};
    // The identity is read before the process is moved into `started`, which keeps it for TearDown
    // to kill.
    const auto id = p->Id();
    started.push_back(std::move(*p));
    return id;
  }

  viewerStatus status() {
    auto s = localViewerStatus(app->Store().Snapshot());
    EXPECT_TRUE(s);
    return s.value_or(viewerStatus{});
  }

  // Generous: sanitizer builds on a loaded machine start the fake viewer slowly.
  static bool eventually(const std::function<bool()>& done) { return test::Eventually(done, 30s); }

  std::string openingPhase() {
    // An opening on another thread changes this state, so it is read under app->mu.
    std::lock_guard lock(app->mu);
    return app->opening->state ? app->opening->state->value("phase", "") : "";
  }

  test::TempDir dir;
  std::vector<fs::path> homes;
  std::vector<platform::Process> started;
  ViewerOpenOptions options;
  std::unique_ptr<App> app;
};

TEST_F(ViewerControlDesktopTest, FocusThenCloseRequestLetsTheViewerExit) {
  makeApp({});
  ASSERT_TRUE(reply(OpenStudy(*app, "doctor-7-11-aa", kViewerId, options)).ok);
  const viewerStatus s = status();
  EXPECT_EQ(s.study, "doctor-7-11-aa");
  EXPECT_EQ(s.viewer, kViewerId);

  const Reply focused = reply(FocusLocalCT(*app, s.study, s.session));
  EXPECT_TRUE(focused.ok) << focused.error;

  // Copied before the close request, because the exit watcher clears the record once the process
  // ends and the checks below still need the identity.
  const auto r = *app->Store().Snapshot().running;
  const Reply closed = reply(CloseLocalCT(*app, s.study, s.session));
  EXPECT_TRUE(closed.ok) << closed.error;
  EXPECT_TRUE(eventually([&] { return !platform::Alive(r.pid, r.created); }));
  EXPECT_TRUE(eventually([&] { return !app->Store().Snapshot().running; }));
  EXPECT_EQ(reply(FocusLocalCT(*app, s.study, s.session)).error, kMenuOutdated);
}

// The exit dialog's "close the viewer windows too", with the exit as the desktop wires it.
TEST_F(ViewerControlDesktopTest, ExitThatClosesTheViewerWindowsClosesTheViewerWithoutAsking) {
  makeApp({});
  ASSERT_TRUE(reply(OpenStudy(*app, "doctor-7-11-aa", kViewerId, options)).ok);
  const auto r = *app->Store().Snapshot().running;
  bool askedActive = false;
  // Stands in for the dialog and answers 2, the choice that closes the viewer windows too. The
  // flag it receives must be true here, since a viewer is running.
  const bool kept = beforeCloseWithConfirmation(*app, [&](bool active) -> Result<int> {
    askedActive = active;
    return 2;
  });
  EXPECT_TRUE(askedActive);
  EXPECT_FALSE(kept);
  EXPECT_TRUE(eventually([&] { return !platform::Alive(r.pid, r.created); }));
  EXPECT_TRUE(eventually([&] { return !app->Store().Snapshot().running; }));
}

TEST_F(ViewerControlDesktopTest, ViewerWithoutWindowIsEndedForciblyDuringTheWait) {
  test::FakeViewerScenario sc;
  sc.noWindow = true;
  sc.children = 1;
  makeApp(sc);
  Reply opened;
  // Joined on every way out, a failed assertion included.
  std::jthread t([&] { opened = reply(OpenStudy(*app, "doctor-7-11-aa", kViewerId, options)); });
  ASSERT_TRUE(eventually([&] { return openingPhase() == "waiting"; }));
  const viewerStatus s = status();

  EXPECT_EQ(reply(CloseLocalCT(*app, s.study, s.session)).error, kNoWindowYet);
  EXPECT_EQ(openingPhase(), "waiting");

  const auto r = *app->Store().Snapshot().running;
  std::vector<platform::ProcessIdentity> children;
  // The child may start a little after the viewer, so the list is polled. It is emptied on every
  // try to hold one complete look rather than a pile of repeats.
  ASSERT_TRUE(eventually([&] {
    children.clear();
    auto all = platform::ListProcesses();
    if (all)
      for (const auto& p : *all)
        if (p.parent == r.pid) children.push_back({p.pid, p.created});
    return !children.empty();
  }));
  const Reply forced = reply(ForceCloseRomexis(*app, s.study, s.session, true));
  EXPECT_TRUE(forced.ok) << forced.error;
  t.join();
  EXPECT_EQ(opened.error, "Ожидание открытия отменено. Управление Romexis доступно в меню КТ");
  EXPECT_FALSE(platform::Alive(r.pid, r.created));
  EXPECT_FALSE(app->Store().Snapshot().running);
  // The viewer's child went with its tree.
  for (const auto& c : children) EXPECT_FALSE(platform::Alive(c));
}

TEST_F(ViewerControlDesktopTest, ForceEndsEveryInstalledVersionsViewerButNoOtherJava) {
  makeApp({});
  ASSERT_TRUE(reply(OpenStudy(*app, "doctor-7-11-aa", kViewerId, options)).ok);
  const viewerStatus s = status();
  const auto tracked = *app->Store().Snapshot().running;
  const auto byHand = startByHand(homes[1]);
  const auto otherJava = startByHand(homes[1], false);
  const fs::path outside = test::InstallFakeViewer(dir / "outside" / test::kFakeViewerFolder);
  test::WriteScenario(outside, test::FakeViewerScenario{.noWindow = true});
  const auto outsideViewer = startByHand(outside);
  // Waits until both programs started from homes[1] have logged themselves. Forcing the end sooner
  // could miss the viewer started by hand.
  ASSERT_TRUE(eventually([&] { return test::ReadFakeViewerLog(homes[1]).size() == 2; }));

  const Reply forced = reply(ForceCloseRomexis(*app, s.study, s.session, true));
  EXPECT_TRUE(forced.ok) << forced.error;
  // The tracked viewer and the one from the second installed version must go. The other jar from
  // that same folder and the viewer outside the installed folders must both survive.
  EXPECT_FALSE(platform::Alive(tracked.pid, tracked.created));
  EXPECT_FALSE(platform::Alive(byHand));
  EXPECT_TRUE(platform::Alive(otherJava));
  EXPECT_TRUE(platform::Alive(outsideViewer));
  EXPECT_FALSE(app->Store().Snapshot().running);
  EXPECT_EQ(reply(ForceCloseRomexis(*app, s.study, s.session, true)).error, kMenuOutdated);
}

}  // namespace
}  // namespace kestrova
