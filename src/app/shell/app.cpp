#include "app/shell/app.h"

#include <algorithm>
#include <system_error>

#include "app/library/history.h"
#include "app/shell/features.h"
#include "app/shell/process_watch.h"
#include "app/shell/version.h"
#include "app/shell/visits.h"
#include "app/shell/window_state.h"
#include "platform/folders.h"
#include "platform/registry.h"
#include "platform/process.h"
#include "core/file_system.h"
#include "core/paths.h"

namespace kestrova {

Json EmptyDiscState() {
  return Json{{"revision", 0},  {"id", ""},       {"owner", ""},    {"status", ""},    {"phase", ""},
              {"step", ""},     {"drives", Json::array()},           {"drive", ""},     {"media", ""},
              {"studies", Json::array()},         {"selected", ""}, {"done", 0},       {"total", 0},
              {"error", ""},    {"added", ""},    {"existing", false}};
}

namespace {

Status makeConfigDir(const std::filesystem::path& dir) {
  if (auto made = core::Fs().CreateFolders(dir, 0700); !made)
    return Fail(Error::System(made.error(), "Не удалось создать папку настроек " + core::Utf8Of(dir)));
  // Best effort for a folder that was there already: a wider one still works, and its files are
  // each made owner-only.
  (void)core::Fs().SetPermission(dir, 0700);
  return Ok();
}

}  // namespace

Result<std::unique_ptr<App>> NewApp(const AppOptions& options) {
  // The configuration folder.
  std::filesystem::path dir = options.configDir;
  if (dir.empty()) {
    auto d = platform::ConfigDir();
    if (!d) return Fail(d.error());
    dir = *d;
  }
  if (auto s = makeConfigDir(dir); !s) return Fail(s.error());

  // The default data folder (worked out at every start) and the installer's.
  const std::filesystem::path defaultData = platform::DefaultDataDir();
  const platform::InstallerFolder installer = platform::InstallerDataDir();

  // The store.
  const std::filesystem::path libraryPath = dir / core::PathFromUtf8("library.json");
  const auto libraryStatus = core::Fs().EntryStatus(libraryPath);
  const bool existed = libraryStatus && libraryStatus->exists;
  auto store = core::OpenStore(libraryPath, core::Utf8Of(installer.path.empty() ? defaultData : installer.path));
  if (!store) return Fail(store.error());

  // A new library keeps the installer's choice flag.
  if (!existed && !installer.path.empty()) {
    // The flag is only the installer's default: without it the library behaves as one whose folder was not chosen.
    (void)(*store)->Update([&](core::Library& l) {
      l.settings.explicitDataDir = installer.chosen;
      return Ok();
    });
  }

  // App itself.
  std::unique_ptr<App> app(new App());
  app->clock = options.clock ? options.clock : &core::SystemClock();
  app->store = std::move(*store);
  app->dir = dir;
  app->network = "checking";
  app->monitorOptions = options.monitor;
  app->signInOptions = options.signIn;
  app->discOptions = options.disc;
  app->onlineLaunchOptions = options.onlineLaunch;
  app->onlineCheckOptions = options.onlineCheck;
  app->windowPrefs = std::make_shared<windowPreferences>(dir);
  App* a = app.get();
  features::MakeStates(*app);
  client::ClientOptions co;
  co.origin = options.serviceOrigin;
  co.caFile = options.serviceCA;
  co.clock = app->clock;
  co.save = [a = app.get()](const client::Tokens& t) { return a->saveSignIn(t); };
  app->api = std::make_unique<client::Client>(std::move(co));
  app->runner = std::make_unique<JobRunner>(RunnerDeps{.store = *a->store,
                                                       .fetch = *a->api,
                                                       .clock = *a->clock,
                                                       .mu = a->mu,
                                                       .activeJob = a->activeJob,
                                                       .jobCancel = a->jobCancel,
                                                       .activeAttachments = a->activeAttachments,
                                                       .wake = a->wake,
                                                       .stop = a->stop,
                                                       .emit = [a] { a->emit(); },
                                                       .updateBusy = [a] { return features::UpdateBusy(*a); },
                                                       .viewer = features::JobViewerHooks(),
                                                       .hooks = features::JobRunnerHooks(*a)});

  // The stored sign-in, or no account.
  core::Library snap;  // what the start reads of the library; its studies are not copied
  app->store->Read([&](const core::Library& l) {
    snap.settings = l.settings;
    snap.account = l.account;
    snap.running = l.running;
    snap.online = l.online;
  });
  if (snap.settings.remember) {
    app->restoreSignIn();
  } else {
    if (snap.account) {
      // Nobody is signed in either way: the tokens are not restored; the account is cleared at the next start.
      (void)app->store->Update([](core::Library& l) {
        l.account.reset();
        return Ok();
      });
    }
    // Without a remembered sign-in the file is never read; it is removed again at the next start.
    (void)app->removeSession();
  }

  // 7, 8. Records of viewer and online-window processes that no longer run.
  if (snap.running && !platform::Alive(snap.running->pid, snap.running->created)) {
    // A stale record that stays is dropped again at the next start.
    (void)app->store->Update([](core::Library& l) {
      l.running.reset();
      return Ok();
    });
  }
  const bool staleOnline = std::any_of(snap.online.begin(), snap.online.end(),
                                       [](const core::Running& r) { return !platform::Alive(r.pid, r.created); });
  if (staleOnline) {
    // A stale record that stays is dropped again at the next start.
    (void)app->store->Update([](core::Library& l) {
      std::erase_if(l.online, [](const core::Running& r) { return !platform::Alive(r.pid, r.created); });
      return Ok();
    });
  }

  // The features' hooks and their recoveries, then the visit reporting.
  app->seams = std::make_unique<FeatureSeams>(features::Install(*app));
  for (const auto& recover : app->seams->recoveries)
    if (auto s = recover(); !s) return Fail(s.error());
  VisitOptions visitOptions;
  visitOptions.now = [a] { return a->Now(); };
  app->visits = newAppVisitTracker(dir, *app->api, *app->store, std::move(visitOptions));
  return app;
}

Result<Json> App::ClearDownloadHistory() {
  const Status st = clearDownloadHistory(*store);
  if (!st) return Fail(st.error());
  emit();
  return Json();
}

Json App::VersionInfo() const { return Json::parse(BuildVersion()); }

Status App::Register(webview::Bindings& table) {
  // The map goes to the page as its text was spliced, not decoded and encoded again.
  if (auto s = table.Bind("State",
                          [this] {
                            {
                              // Every change before this is in the answer; later ones are pushed.
                              std::lock_guard lock(stateMu);
                              pushesHeld = false;
                            }
                            return StatePayload();
                          });
      !s)
    return s;
  if (auto s = table.Bind("VersionInfo", [this] { return VersionInfo(); }); !s) return s;
  if (auto s = table.Bind("ClearDownloadHistory", Replying([this] { return ClearDownloadHistory(); })); !s) return s;
  if (auto s = table.Bind("Login", Replying([this](const std::string& kind, const std::string& login,
                                          const std::string& password) { return Login(kind, login, password); }));
      !s)
    return s;
  if (auto s = table.Bind("Logout", Replying([this] { return Logout(); })); !s) return s;
  if (auto s = table.Bind("Request", Replying([this](const std::string& method, const std::string& path,
                                            const Json& body) { return Request(method, path, body); }));
      !s)
    return s;
  if (auto s = table.Bind("SaveSettings", Replying([this](const Json& settings) { return SaveSettings(settings); }));
      !s)
    return s;
  if (auto s = table.Bind("SetFontSize", Replying([this](int size) { return SetFontSize(size); })); !s) return s;
  if (auto s = table.Bind("SetRemember", Replying([this](bool on) { return SetRemember(on); })); !s) return s;
  if (auto s = table.Bind("ChooseDataDir", Replying([this] { return ChooseDataDir(); })); !s) return s;
  if (auto s = table.Bind("DesktopFallback", Replying([this] { return DesktopFallback(); })); !s) return s;
  for (const auto& bind : seams->operations)
    if (auto s = bind(table); !s) return s;
  return Ok();
}

void App::startup(Context c, EventSink s) {
  ctx = std::move(c);
  {
    std::lock_guard lock(sinkMu);
    sink = std::move(s);
  }
  uiReady = true;
  runner->Start(ctx);
  monitorTask.Start(stop, [this] { monitor(); });
  visitsTask.Start(stop, [this] { visits->run(ctx, stop); });
}

void App::emitEvent(const std::string& name, const webview::EventPayload& payload) {
  if (!uiReady) return;
  EventSink s;
  {
    std::lock_guard lock(sinkMu);
    s = sink;
  }
  if (s) s(name, payload);
}

void App::holdPushesUntilState() {
  std::lock_guard lock(stateMu);
  pushesHeld = true;
}

void App::emit() {
  if (!uiReady) return;
  {
    std::lock_guard lock(stateMu);
    if (pushesHeld) return;
  }
  const std::uint64_t serial = ++stateSerial;
  auto state = StatePayload();
  std::lock_guard lock(stateMu);
  if (serial < stateSent) return;
  stateSent = serial;
  emitEvent("state", state);
}

void App::pauseAll() { runner->pauseAll(); }

void App::stopTasks() {
  stop.Close();
  StopProcessWatchers(*this);
}

}  // namespace kestrova
