// Sign-in, sign-out, the page's requests, settings and session.bin against the fake service.
// The stored sign-in needs the user's keyring (scripts/with-desktop).

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "app/shell/app.h"
#include "core/files.h"
#include "platform/dialogs.h"
#include "platform/process.h"
#include "platform/protect.h"
#include "app/app_fixture.h"
#include "support/eventually.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Asks the platform to transform a throwaway text and keeps just whether that worked. Tests that
// depend on a written session.bin skip themselves when it fails, so a machine without a keyring
// reports a skip and not a failure.
bool keyringReachable() { return static_cast<bool>(platform::Transform("probe", true)); }

// Fixture with a fake service full of sample data and an app in front of it. makeApp can run again
// inside one test: the new app works over the same folder, which is how the tests stage a restart.
class SignInTest : public test::ServiceAppTest {
 protected:
  void SetUp() override {
    service.AddSampleData();
    dataDir = dir / "data";
    makeApp();
  }

  // Drops the old app before building the next, so two apps do not share one folder. A non-empty
  // origin replaces the service address from idleOptions, which lets a test point the app at a
  // dead port.
  void makeApp(std::string origin = {}) {
    app.reset();
    AppOptions o = idleOptions();
    if (!origin.empty()) o.serviceOrigin = origin;
    o.monitor.healthLimit = 3s;
    // Logout gives up after a short while when a job refuses to stop. 150 ms at a 10 ms poll
    // leaves room for about 15 looks and keeps the "download still stopping" case quick.
    o.signIn.logoutWait = 150ms;
    o.signIn.logoutPoll = 10ms;
    // Catches the folder in the fixture's fields, where SaveSettingsStoresAndCreatesTheDataFolder
    // reads it back.
    o.signIn.rememberDataDir = [this](const fs::path& p, bool chosen) {
      registryDir = p;
      registryChosen = chosen;
    };
    ASSERT_TRUE(startApp(o));
  }

  // One word serves as account kind, login name and the stem of the password: "doctor" signs in
  // with "doctor-pass". The reply comes back as it is, refused or not, so the caller has to check
  // "ok".
  Json login(const std::string& kind = "doctor") {
    return replyJson(app->Login(kind, kind, kind + "-pass"));
  }

  fs::path session() const { return dir / "config" / "session.bin"; }
  // Needs both halves of a sign-in, the account in the library and the refresh token in the API
  // client. A false result does not tell which half is gone, so tests that care about each check
  // them separately.
  bool signedIn() { return app->Store().Snapshot().account.has_value() && !app->Api().Snapshot().refresh.empty(); }
  // Reads under app->mu because the monitor may write the value from another thread. Call it with
  // that mutex free; tests that set app->network by hand close their block first.
  std::string network() {
    std::lock_guard lock(app->mu);
    return app->network;
  }

  // Builds a full settings object from the stored one, so a test names just the fields it changes.
  // The test's data folder goes in before the changes, so a change to "dataDir" wins over it. With
  // {"fontSize", 20} the rest stays acceptable and a refusal can be laid to the font.
  Json settings(Json change = Json::object()) {
    Json s = core::ToJson(app->Store().Snapshot().settings);
    s["dataDir"] = dataDir.string();
    for (auto& [k, v] : change.items()) s[k] = v;
    return s;
  }

  fs::path dataDir;
  fs::path registryDir;
  bool registryChosen = false;
};

TEST_F(SignInTest, DoctorAndClinicSignInAndOut) {
  struct Case {
    std::string kind;
    std::int64_t id;
  };
  // The ids belong to the sample data. Both passes share one app, so the clinic's login also
  // proves that the doctor's sign-out left nothing in its way.
  for (const Case& c : {Case{"doctor", 17}, Case{"clinic", 5}}) {
    SCOPED_TRACE(c.kind);
    Json r = login(c.kind);
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(r["data"]["account"]["kind"], c.kind);
    EXPECT_EQ(r["data"]["account"]["id"], c.id);
    EXPECT_EQ(r["data"]["network"], "online");
    EXPECT_TRUE(signedIn());
    // Kind and id joined by a dash, "doctor-17" for the first case. The library uses the same key
    // to tell whose entries are whose.
    EXPECT_EQ(app->Api().Snapshot().account.Key(), c.kind + "-" + std::to_string(c.id));

    // A second sign-in is refused, even for the same account.
    Json again = login(c.kind);
    EXPECT_FALSE(again["ok"].get<bool>());
    EXPECT_EQ(again["error"], "Сначала выйдите из текущего аккаунта");

    // Empties the log so that the count below covers this sign-out alone.
    service.ClearLog();
    Json out = replyJson(app->Logout());
    ASSERT_TRUE(out["ok"].get<bool>()) << out.dump();
    // A successful sign-out answers with "ok" and carries no payload.
    EXPECT_FALSE(out.contains("data"));
    EXPECT_FALSE(app->Store().Snapshot().account);
    EXPECT_TRUE(app->Api().Snapshot().refresh.empty());
    EXPECT_EQ(service.Count("/auth/logout", "POST"), 1u);
    EXPECT_FALSE(fs::exists(session()));
  }
}

// Signs in first, so that no refusal can be put down to a missing account, then clears the log so
// that an empty one at the end shows the app refused by itself.
TEST_F(SignInTest, RefusalsWithTheirTexts) {
  ASSERT_TRUE(login()["ok"].get<bool>());
  service.ClearLog();
  struct Case {
    std::string name;
    std::function<Json()> call;
    std::string error;
  };
  // Several paths spell one route in different ways: %2F is a slash, %2E a dot and %63 the letter
  // c, so "/records/1001/%63ontent" decodes to "/records/1001/content". Comparing the raw text
  // with a list of routes would not recognise them. The font sizes 11 and 19 lie one step outside
  // the range 12 to 18, and both forms of a root are tried on whatever platform runs the test.
  const std::vector<Case> cases = {
      {"PUT", [&] { return replyJson(app->Request("PUT", "/records", Json::object())); }, "Недопустимый запрос"},
      {"POST elsewhere", [&] { return replyJson(app->Request("POST", "/records", Json::object())); }, "Недопустимое действие"},
      {"POST near /actions", [&] { return replyJson(app->Request("POST", "/actions/", Json::object())); }, "Недопустимое действие"},
      {"record content", [&] { return replyJson(app->Request("GET", "/records/1001/content", Json::object())); },
       "Недопустимый запрос"},
      {"token refresh", [&] { return replyJson(app->Request("GET", "/auth/refresh", Json::object())); }, "Недопустимый запрос"},
      {"encoded content", [&] { return replyJson(app->Request("GET", "/files/5000%2Fcontent", Json::object())); },
       "Недопустимый запрос"},
      {"encoded auth", [&] { return replyJson(app->Request("GET", "/auth%2Frefresh", Json::object())); }, "Недопустимый запрос"},
      {"dot segment before auth", [&] { return replyJson(app->Request("GET", "/./auth/refresh", Json::object())); },
       "Недопустимый запрос"},
      {"double slash before auth", [&] { return replyJson(app->Request("GET", "//auth/refresh", Json::object())); },
       "Недопустимый запрос"},
      {"encoded dot segment", [&] { return replyJson(app->Request("GET", "/%2E/auth/refresh", Json::object())); },
       "Недопустимый запрос"},
      {"climb back to auth", [&] { return replyJson(app->Request("GET", "/records/../auth/refresh", Json::object())); },
       "Недопустимый запрос"},
      {"climb out of the API", [&] { return replyJson(app->Request("GET", "/../../v1/auth/refresh", Json::object())); },
       "Недопустимый запрос"},
      {"encoded letters", [&] { return replyJson(app->Request("GET", "/records/1001/%63ontent", Json::object())); },
       "Недопустимый запрос"},
      {"font too small", [&] { return replyJson(app->SetFontSize(11)); }, "Размер текста должен быть от 12 до 18 px"},
      {"font too large", [&] { return replyJson(app->SetFontSize(19)); }, "Размер текста должен быть от 12 до 18 px"},
      {"settings font", [&] { return replyJson(app->SaveSettings(settings({{"fontSize", 20}}))); },
       "Размер текста должен быть от 12 до 18 px"},
      {"theme", [&] { return replyJson(app->SaveSettings(settings({{"theme", "blue"}}))); }, "Неизвестная тема"},
      {"drive root", [&] { return replyJson(app->SaveSettings(settings({{"dataDir", "D:\\"}}))); },
       "Выберите отдельную папку, не корень диска"},
      {"file system root", [&] { return replyJson(app->SaveSettings(settings({{"dataDir", "/"}}))); },
       "Выберите отдельную папку, не корень диска"},
      {"viewer not installed", [&] { return replyJson(app->SaveSettings(settings({{"defaultViewer", "nope"}}))); },
       "Выберите установленную версию"},
  };
  const core::Settings before = app->Store().Snapshot().settings;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = c.call();
    EXPECT_FALSE(r["ok"].get<bool>());
    EXPECT_EQ(r.value("error", ""), c.error);
  }
  // Nothing of it reached the service or changed the settings.
  EXPECT_TRUE(service.Requests().empty());
  // Compares the whole settings object, so a refused save that still stored one of its other
  // fields would show.
  EXPECT_EQ(app->Store().Snapshot().settings, before);

  // A wrong password: the service's text and reason; the held lock: its own text.
  ASSERT_TRUE(replyJson(app->Logout())["ok"].get<bool>());
  // The sign-out above has to come first: a signed-in app refuses even the right password, with
  // another text.
  Json wrong = replyJson(app->Login("doctor", "doctor", "nope"));
  EXPECT_EQ(wrong["error"], "Неверный логин или пароль");
  EXPECT_EQ(wrong["reason"], "invalid_credentials");
  EXPECT_FALSE(signedIn());
  // Held by this very thread until the test ends. Login must therefore try the lock and answer at
  // once; if it waited, the next line would hang.
  auto held = app->authMu.Lock();
  EXPECT_EQ(login()["error"], "Дождитесь завершения входа или выхода");
}

TEST_F(SignInTest, PageRequestsReachTheService) {
  ASSERT_TRUE(login()["ok"].get<bool>());
  {
    // Sets a state that the request has to change. The block frees the mutex before Request runs.
    std::lock_guard lock(app->mu);
    app->network = "offline";
  }
  Json r = replyJson(app->Request("GET", "/records/1001", Json::object()));
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["data"]["id"], 1001);
  EXPECT_EQ(network(), "online");
  EXPECT_EQ(service.Count("/records/1001", "GET"), 1u);

  // A failure leaves the network state as it was.
  {
    std::lock_guard lock(app->mu);
    app->network = "offline";
  }
  // The service does answer here, with not_found, yet only a successful reply moves the state to
  // "online".
  Json missing = replyJson(app->Request("GET", "/records/99999", Json::object()));
  EXPECT_FALSE(missing["ok"].get<bool>());
  EXPECT_EQ(missing["reason"], "not_found");
  EXPECT_EQ(network(), "offline");
}

TEST_F(SignInTest, FailedSaveLeavesNothingSignedIn) {
  // With a working keyring, the blocked file is the one thing in the way of the sign-in.
  if (!keyringReachable()) GTEST_SKIP() << "needs the user's keyring (scripts/with-desktop)";
  // session.bin cannot be written: a non-empty folder stands in its place.
  fs::create_directories(session() / "blocked");
  Json r = login();
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_FALSE(r.value("error", "").empty());
  // The password was right, so the failure comes after the service has accepted it. Both tokens,
  // the account and the network state must then be back where they were before the login;
  // "checking" is the value a fresh app starts with.
  EXPECT_TRUE(app->Api().Snapshot().refresh.empty());
  EXPECT_TRUE(app->Api().Snapshot().access.empty());
  EXPECT_FALSE(app->Store().Snapshot().account);
  EXPECT_EQ(network(), "checking");

  // With the obstacle gone the same app signs in, so the failed attempt left neither a lock held
  // nor half an account behind.
  fs::remove_all(session());
  EXPECT_TRUE(login()["ok"].get<bool>());
}

// Puts one obstacle at a time in the way of Logout. Each must stop it before the service is told
// and before the tokens go, so the user is still signed in and can simply try again.
TEST_F(SignInTest, LogoutStopsAtEachEarlyRefusal) {
  struct Case {
    std::string name;
    // Sets up the obstacle and hands back the function that removes it.
    std::function<std::function<void()>(App&)> hold;  // returns the release
    std::string error;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"sign-in lock",
       [](App& a) {
         // std::function needs a callable that can be copied and a unique_lock cannot be, so the
         // lock lives in a shared_ptr that the release captures.
         auto l = std::make_shared<std::unique_lock<std::mutex>>(a.authMu.Lock());
         return [l] { l->unlock(); };
       },
       "Дождитесь завершения входа или выхода", ""},
      {"file check",
       [](App& a) {
         // A shared hold on the download gate, enough to make the sign-out refuse.
         auto h = std::make_shared<core::FileOpsGate::Hold>(a.downloadMu.Shared());
         return [h] { h->Release(); };
       },
       "Дождитесь проверки файла перед выходом", ""},
      {"local opening",
       [](App& a) {
         auto l = std::make_shared<std::unique_lock<std::mutex>>(a.viewerMu.Lock());
         return [l] { l->unlock(); };
       },
       "Дождитесь завершения текущего открытия", "local_open_busy"},
      {"viewer kept open",
       [](App& a) {
         // The library's running viewer is given this test's own pid and creation time, a process
         // sure to be alive, so Logout has a viewer to ask about.
         auto self = platform::CurrentProcess();
         EXPECT_TRUE(self);
         EXPECT_TRUE(a.Store().Update([&](core::Library& l) {
           l.running = core::Running{.pid = self->pid, .created = self->created, .study = "s", .viewer = "v"};
           return Ok();
         }));
         // Confirm is a global function that can be swapped. The stub answers No without showing a
         // window; the release puts the saved one back, or later tests would get the stub too.
         auto saved = platform::Confirm;
         platform::Confirm = [](const std::string&, const std::string&, unsigned) -> Result<int> {
           return platform::kAnswerNo;
         };
         return [&a, saved] {
           platform::Confirm = saved;
           (void)a.Store().Update([](core::Library& l) {
             // Without this the final Logout would meet the same viewer again.
             l.running.reset();
             return Ok();
           });
         };
       },
       "Действие отменено", ""},
      {"download still stopping",
       [](App& a) {
         {
           // The block ends before Logout runs, as Logout has to look at activeJob itself.
           std::lock_guard lock(a.mu);
           // No worker owns this id, so it stays set until the release clears it and Logout runs
           // out its 150 ms wait.
           a.activeJob = "job-1";
         }
         return [&a] {
           std::lock_guard lock(a.mu);
           a.activeJob.clear();
         };
       },
       "Загрузка ещё останавливается. Повторите выход через несколько секунд", ""},
  };
  // One sign-in serves all the cases, so a refusal that dropped it would fail the cases after it
  // as well.
  ASSERT_TRUE(login()["ok"].get<bool>());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.ClearLog();
    // The obstacle is set by the thread that then calls Logout. A Logout that blocked on one of
    // these locks would never return, so it has to try them and refuse.
    auto release = c.hold(*app);
    Json r = replyJson(app->Logout());
    release();
    EXPECT_FALSE(r["ok"].get<bool>());
    EXPECT_EQ(r.value("error", ""), c.error);
    // Cases without a reason expect an empty text, which value() also gives when the reply has no
    // such field.
    EXPECT_EQ(r.value("reason", ""), c.reason);
    EXPECT_TRUE(signedIn());
    EXPECT_EQ(service.Count("/auth/logout"), 0u);
  }
  // Repeated once nothing is in the way, the sign-out goes through.
  EXPECT_TRUE(replyJson(app->Logout())["ok"].get<bool>());
  EXPECT_FALSE(signedIn());
}

// Signs in, arranges what a restart will find on disk, then builds a second app over the same
// folder and checks whether the tokens came back.
TEST_F(SignInTest, RestartRestoresOrForgetsTheSignIn) {
  if (!keyringReachable()) GTEST_SKIP() << "needs the user's keyring (scripts/with-desktop)";
  struct Case {
    std::string name;
    bool remember;
    bool otherAccount;  // the library was signed in as somebody else meanwhile
    bool restored;
  };
  for (const Case& c : {Case{"remembered", true, false, true}, Case{"not remembered", false, false, false},
                        Case{"another account's file", true, true, false}}) {
    SCOPED_TRACE(c.name);
    makeApp();
    ASSERT_TRUE(login()["ok"].get<bool>());
    ASSERT_TRUE(fs::exists(session()));
    // Windows keeps it private by the folder's ACL, not by mode bits.
    if (test::HasPosixModes()) { EXPECT_EQ(fs::status(session()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write); }
    // Protected, not in the clear.
    auto bytes = core::ReadFile(session());
    ASSERT_TRUE(bytes);
    // Looks for the plain refresh token among the stored bytes.
    EXPECT_EQ(bytes->find(app->Api().Snapshot().refresh), std::string::npos);
    if (!c.remember) {
      // Leaves a file behind as a failed removal would.
      const std::string kept = *bytes;
      ASSERT_TRUE(replyJson(app->SetRemember(false))["ok"].get<bool>());
      EXPECT_FALSE(fs::exists(session()));
      // The remember setting stays off while a good file is back in place. The restart must go by
      // the setting, ignore the file and delete it.
      ASSERT_TRUE(core::AtomicWrite(session(), kept, 0600));
    }
    if (c.otherAccount) {
      ASSERT_TRUE(app->Store().Update([](core::Library& l) {
        // The file still holds doctor-17's sign-in while the library now names clinic-5. Taking
        // the tokens would pair one account's access with another's library.
        l.account = core::Account{.kind = "clinic", .id = 5, .name = "x", .capabilities = {}};
        return Ok();
      }));
    }
    // The restart: makeApp destroys the first app and starts a new one from what is on disk.
    makeApp();
    EXPECT_EQ(!app->Api().Snapshot().refresh.empty(), c.restored);
    if (c.restored) {
      // A real request shows that the restored tokens work and are not merely present. The
      // sign-out after it clears the way for the next case.
      Json r = replyJson(app->Request("GET", "/records/1001", Json::object()));
      EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
      EXPECT_TRUE(fs::exists(session()));
      ASSERT_TRUE(replyJson(app->Logout())["ok"].get<bool>());
    } else {
      // A sign-in that is not taken up must not stay on disk for the next start either.
      EXPECT_FALSE(fs::exists(session()));
    }
    if (!c.remember) { EXPECT_FALSE(app->Store().Snapshot().account); }
    (void)app->Store().Update([](core::Library& l) {
      l.account.reset();
      // The second case turned this off. Left so, the third case's login would write no
      // session.bin and its check for the file would fail.
      l.settings.remember = true;
      return Ok();
    });
  }
}

TEST_F(SignInTest, RememberSwitchWritesAndRemovesAtOnce) {
  if (!keyringReachable()) GTEST_SKIP() << "needs the user's keyring (scripts/with-desktop)";
  // Turned off before the login, so the tokens live in memory alone and no file may appear.
  ASSERT_TRUE(replyJson(app->SetRemember(false))["ok"].get<bool>());
  ASSERT_TRUE(login()["ok"].get<bool>());
  EXPECT_FALSE(fs::exists(session()));
  // Switching on writes the file from the sign-in already held, with no new login.
  ASSERT_TRUE(replyJson(app->SetRemember(true))["ok"].get<bool>());
  EXPECT_TRUE(fs::exists(session()));
  ASSERT_TRUE(replyJson(app->SetRemember(false))["ok"].get<bool>());
  EXPECT_FALSE(fs::exists(session()));
  // A token refresh after remember went off writes no file.
  service.ExpireAccessTokens();
  ASSERT_TRUE(replyJson(app->Request("GET", "/records/1001", Json::object()))["ok"].get<bool>());
  EXPECT_FALSE(fs::exists(session()));
  // Saving the settings with remember on writes it again.
  Json saved = replyJson(app->SaveSettings(settings({{"remember", true}})));
  ASSERT_TRUE(saved["ok"].get<bool>()) << saved.dump();
  EXPECT_TRUE(fs::exists(session()));
  // The settings form must remove the file just as SetRemember does.
  Json off = replyJson(app->SaveSettings(settings({{"remember", false}})));
  ASSERT_TRUE(off["ok"].get<bool>()) << off.dump();
  EXPECT_FALSE(fs::exists(session()));
}

TEST_F(SignInTest, SaveSettingsStoresAndCreatesTheDataFolder) {
  // Three levels, none of which exists yet, so saving has to create the parents too.
  const fs::path folder = dir / "deep" / "er" / "data";
  Json r = replyJson(app->SaveSettings(settings({{"dataDir", folder.string() + "/"},
                                       {"theme", "dark"},
                                       {"fontSize", 0},
                                       {"explicitDataDir", true},
                                       {"hideViewerReminder", true},
                                       {"remember", false}})));
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  const core::Settings s = app->Store().Snapshot().settings;
  // The trailing slash sent above is gone from the stored path.
  EXPECT_EQ(core::PathFromUtf8(s.dataDir), folder);
  EXPECT_EQ(s.theme, "dark");
  // A size of 0 means no choice and becomes 14, whereas 11 is refused as out of range.
  EXPECT_EQ(s.fontSize, 14);
  EXPECT_FALSE(s.hideViewerReminder);  // not the page's to change
  // The hook from makeApp got the cleaned path, together with the flag sent as explicitDataDir.
  EXPECT_EQ(registryDir, folder);
  EXPECT_TRUE(registryChosen);
  // The folder is open to its owner alone, 0700.
  if (test::HasPosixModes()) { EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all); }
  EXPECT_TRUE(fs::is_empty(folder));  // the probe is gone

  // A folder that cannot be created: the lower layer's text, nothing stored.
  std::ofstream(dir / "plain") << "x";
  Json bad = replyJson(app->SaveSettings(settings({{"dataDir", (dir / "plain" / "sub").string()}, {"theme", "light"}})));
  EXPECT_FALSE(bad["ok"].get<bool>());
  EXPECT_FALSE(bad.value("error", "").empty());
  // The light theme sent in the same call is not stored either: a save goes through whole or not
  // at all.
  EXPECT_EQ(app->Store().Snapshot().settings, s);

  ASSERT_TRUE(replyJson(app->SetFontSize(17))["ok"].get<bool>());
  EXPECT_EQ(app->Store().Snapshot().settings.fontSize, 17);
}

// The monitor's outcomes, one cycle at a time.
TEST_F(SignInTest, MonitorOutcomes) {
  using test::Fault;
  // One monitor cycle: the sign-in state before it, the faults the service plays, and the network
  // state and profile request expected after it.
  struct Case {
    std::string name;
    bool signedIn;
    std::vector<Fault> faults;
    std::string network;
    bool profileAsked;
  };
  // Any failure of the health check gives "service_unavailable". Once it passes, a signed-in app
  // also asks for the profile, and there just 401 and 403 lead to "auth_required"; a 500 or a late
  // answer says nothing about the sign-in and leaves "online".
  const std::vector<Case> cases = {
      {"signed out", false, {}, "online", false},
      {"HTML error page", false, {Fault::Html502("/health")}, "service_unavailable", false},
      {"error envelope", false, {Fault::Status("/health", 503, "Обслуживание")}, "service_unavailable", false},
      {"signed in", true, {}, "online", true},
      {"profile refused 401", true, {Fault::Status("/profile", 401, "Нет", "", 0, "", -1)}, "auth_required", true},
      {"profile refused 403", true, {Fault::Status("/profile", 403, "Нет", "", 0, "", -1)}, "auth_required", true},
      {"profile fails otherwise", true, {Fault::Status("/profile", 500, "Сбой")}, "online", true},
      {"profile too slow", true, {Fault::Delay("/profile", 600ms)}, "online", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeApp();
    // Half the 600 ms delay of the slow profile case. Under the 3 s from makeApp that answer would
    // still be in time.
    app->monitorOptions.healthLimit = 300ms;
    // Signs in before the faults are added, so they hit the monitor's cycle and not the login.
    if (c.signedIn) { ASSERT_TRUE(login()["ok"].get<bool>()); }
    service.ClearLog();
    service.ClearFaults();
    for (const Fault& f : c.faults) service.AddFault(f);
    app->monitorCycle();
    EXPECT_EQ(network(), c.network);
    EXPECT_EQ(service.Count("/profile") > 0, c.profileAsked);
    EXPECT_EQ(app->Store().Snapshot().account.has_value(), c.signedIn);  // never signed out
    // Faults go before the sign-out so that they cannot disturb it. The sign-out itself is needed
    // because the next makeApp could restore the account, and a second login would be refused.
    service.ClearFaults();
    if (c.signedIn) { ASSERT_TRUE(replyJson(app->Logout())["ok"].get<bool>()); }
  }
}

TEST_F(SignInTest, MonitorWithoutTokensOrService) {
  // The library remembers an account whose tokens did not come back.
  ASSERT_TRUE(app->Store().Update([](core::Library& l) {
    // Writes the account straight into the library, so the API client has no tokens for it. The
    // service is healthy, yet the cycle has to ask for a new sign-in.
    l.account = core::Account{.kind = "doctor", .id = 17, .name = "Соколова Анна Викторовна", .capabilities = {}};
    return Ok();
  }));
  app->monitorCycle();
  EXPECT_EQ(network(), "auth_required");

  // Unreachable: nothing listens at the port any more.
  int port = 0;
  {
    // Lives just long enough to be given a free port; the end of the block closes it, and a
    // connection there then fails.
    test::FakeService gone;
    port = gone.Port();
  }
  makeApp("https://127.0.0.1:" + std::to_string(port));
  app->monitorCycle();
  EXPECT_EQ(network(), "offline");
}

// The profile reply may update the stored account when kind and id match, and must leave it alone
// otherwise.
TEST_F(SignInTest, ProfileRefreshFollowsOnlyTheSameAccount) {
  ASSERT_TRUE(login()["ok"].get<bool>());
  const core::Account mine = *app->Store().Snapshot().account;

  core::Account renamed = mine;
  // Same kind and id with a new name and capability, so the whole change is taken over.
  renamed.name = "Соколова Анна";
  renamed.capabilities["import"] = true;
  service.SetReply("GET", "/profile", Json{{"account", core::ToJson(renamed)}});
  app->monitorCycle();
  EXPECT_EQ(*app->Store().Snapshot().account, renamed);

  // A well-formed profile of somebody else: the stored account stays, and the network still counts
  // as online because the service answered.
  core::Account other{.kind = "clinic", .id = 5, .name = "Клиника", .capabilities = {}};
  service.SetReply("GET", "/profile", Json{{"account", core::ToJson(other)}});
  app->monitorCycle();
  EXPECT_EQ(*app->Store().Snapshot().account, renamed);
  EXPECT_EQ(network(), "online");

  // A field of another type is no profile: it would have blanked the stored name.
  Json mistyped = core::ToJson(renamed);
  mistyped["name"] = 5;
  service.SetReply("GET", "/profile", Json{{"account", mistyped}});
  // Called directly because the returned Status carries the error text, which a monitor cycle does
  // not hand back.
  const Status refreshed = app->refreshAccountProfile(Context::Background());
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().Message(), "Неверный ответ сервиса");
  EXPECT_EQ(*app->Store().Snapshot().account, renamed);
}

TEST_F(SignInTest, StartupRunsTheFirstCycleAtOnce) {
  EXPECT_EQ(app->State()["network"], "checking");
  std::mutex m;
  std::vector<std::string> seen;
  // The callback may run on the monitor's thread, so the list it fills has its own mutex. Events
  // other than "state" are passed over.
  app->startup(Context::Background(), [&](const std::string& name, const Json& payload) {
    if (name != "state") return;
    std::lock_guard lock(m);
    seen.push_back(payload["network"]);
  });
  EXPECT_TRUE(test::Eventually([&] { return network() != "checking"; }));
  EXPECT_EQ(network(), "online");
  app->stopTasks();
  // The callback holds references to m and seen, which are locals, while the app belongs to the
  // fixture and would outlive them. Destroying it here ends the pushes before the list is read.
  app.reset();  // waits for the monitor
  std::lock_guard lock(m);
  EXPECT_FALSE(seen.empty());
  // The last push must carry the result of the cycle, or the page would go on showing "checking".
  EXPECT_EQ(seen.back(), "online");
}

TEST_F(SignInTest, DesktopFallbackAndFolderDialog) {
  Json r = replyJson(app->DesktopFallback());
  ASSERT_TRUE(r["ok"].get<bool>());
  EXPECT_EQ(fs::path(r["data"].get<std::string>()).filename(), "Kestrova");

  std::string title;
  // Stands in for the system's folder dialog. An empty optional means the user cancelled.
  app->chooseFolder = [&](const std::string& t, const fs::path&) -> std::optional<fs::path> {
    title = t;
    return std::nullopt;
  };
  Json cancelled = replyJson(app->ChooseDataDir());
  // Cancelling is no error: the page gets an empty path and can leave its field as it was.
  EXPECT_EQ(cancelled.value("data", ""), "");
  EXPECT_EQ(title, "Папка для КТ и версий Viewer");
  app->chooseFolder = [&](const std::string&, const fs::path&) -> std::optional<fs::path> { return dataDir; };
  EXPECT_EQ(replyJson(app->ChooseDataDir())["data"], dataDir.string());
}

}  // namespace
}  // namespace kestrova
