#include "app/shell/app.h"

#include <algorithm>
#include <system_error>

#include "app/update/app_update.h"
#include "app/documents/attachments.h"
#include "app/import/disc.h"
#include "app/import/disc_open.h"
#include "app/documents/document_actions.h"
#include "app/library/history.h"
#include "app/documents/image_copies.h"
#include "app/documents/images.h"
#include "app/library/downloads.h"
#include "app/import/batches.h"
#include "app/import/imported_study.h"
#include "app/import/imported_records.h"
#include "app/online/check.h"
#include "app/online/ct_reservation.h"
#include "app/online/invites.h"
#include "app/online/launch.h"
#include "app/shell/process_watch.h"
#include "app/documents/pdf.h"
#include "app/shell/leftovers.h"
#include "app/library/recovery.h"
#include "app/library/sharing.h"
#include "app/library/deletion.h"
#include "app/shell/version.h"
#include "app/viewer/open.h"
#include "app/viewer/folders.h"
#include "app/viewer/reinstall.h"
#include "app/viewer/removal.h"
#include "app/viewer/control.h"
#include "app/viewer/setup.h"
#include "app/shell/visits.h"
#include "core/study_image.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace kestrova {

void WakeSignal::Send() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

bool WakeSignal::Wait(const StopSignal& stop) {
  {
    std::lock_guard lock(stop.mu_);
    const_cast<StopSignal&>(stop).waiters_.push_back(this);
  }
  bool woken = false;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_ || stop.Closed(); });
    woken = pending_ && !stop.Closed();
    pending_ = false;
  }
  std::lock_guard lock(stop.mu_);
  auto& w = const_cast<StopSignal&>(stop).waiters_;
  w.erase(std::find(w.begin(), w.end(), this));
  return woken;
}

void StopSignal::Close() {
  std::vector<WakeSignal*> waiters;
  {
    std::lock_guard lock(mu_);
    if (closed_.exchange(true)) return;
    waiters = waiters_;
  }
  cv_.notify_all();
  for (WakeSignal* w : waiters) {
    std::lock_guard lock(w->mu_);  // so the waiter's check and its sleep are not split
    w->cv_.notify_all();
  }
}

bool StopSignal::Closed() const { return closed_; }

bool StopSignal::WaitFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return closed_.load(); });
}

Json EmptyDiscState() {
  return Json{{"revision", 0},  {"id", ""},       {"owner", ""},    {"status", ""},    {"phase", ""},
              {"step", ""},     {"drives", Json::array()},           {"drive", ""},     {"media", ""},
              {"studies", Json::array()},         {"selected", ""}, {"done", 0},       {"total", 0},
              {"error", ""},    {"added", ""},    {"existing", false}};
}

namespace {

// Start-up recoveries of later subsystems; each is wired in by its own feature.
Status recoverJobs(App& app) {
  kestrova::recoverJobs(app.runner->storage());
  return Ok();
}
Status pruneDownloadHistory(App& app, core::TimePoint now) { return kestrova::pruneDownloadHistory(*app.store, now); }
Status recoverDefaultViewer(App& app) { return kestrova::recoverDefaultViewer(*app.store); }

Status makeConfigDir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(Error::System("mkdir", ec.value(), "Не удалось создать папку настроек " + dir.string()));
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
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
  const std::filesystem::path libraryPath = dir / "library.json";
  std::error_code ec;
  const bool existed = std::filesystem::exists(libraryPath, ec);
  auto store = core::OpenStore(libraryPath, (installer.path.empty() ? defaultData : installer.path).string());
  if (!store) return Fail(store.error());

  // A new library keeps the installer's choice flag.
  if (!existed && !installer.path.empty()) {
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
  app->appUpdate = Json{{"currentVersion", currentVersion().version}, {"phase", ""}, {"done", 0}, {"total", 0}};
  app->disc = EmptyDiscState();
  app->windowPrefs = std::make_shared<windowPreferences>(dir);
  client::ClientOptions co;
  co.origin = options.serviceOrigin;
  co.caFile = options.serviceCA;
  co.clock = app->clock;
  co.save = [a = app.get()](const client::Tokens& t) { return a->saveSignIn(t); };
  app->api = std::make_unique<client::Client>(std::move(co));
  App* a = app.get();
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
                                                       .updateBusy = [a] { return a->updateBusy; },
                                                       .viewer = ViewerReplacement(),
                                                       .hooks = {.commitViewerReplacement =
                                                                     [a](const Context& c, const std::filesystem::path& stage,
                                                                         const core::Job& job) {
                                                                       return commitViewerReplacement(
                                                                           a->runner->storage(), a->viewerMu, c, stage, job);
                                                                     },
                                                                 .reservedOnlineCT =
                                                                     [](const core::Job& job) { return reservedOnlineCT(job); },
                                                                 .commitCTWithOnlineSaves = commitCTWithOnlineSaves}});

  // The stored sign-in, or no account.
  core::Library snap = app->store->Snapshot();
  if (snap.settings.remember) {
    app->restoreSignIn();
  } else {
    if (snap.account) {
      (void)app->store->Update([](core::Library& l) {
        l.account.reset();
        return Ok();
      });
    }
    (void)app->removeSession();
  }

  // 7, 8. Records of viewer and online-window processes that no longer run.
  if (snap.running && !platform::Alive(snap.running->pid, snap.running->created)) {
    (void)app->store->Update([](core::Library& l) {
      l.running.reset();
      return Ok();
    });
  }
  const bool staleOnline = std::any_of(snap.online.begin(), snap.online.end(),
                                       [](const core::Running& r) { return !platform::Alive(r.pid, r.created); });
  if (staleOnline) {
    (void)app->store->Update([](core::Library& l) {
      std::erase_if(l.online, [](const core::Running& r) { return !platform::Alive(r.pid, r.created); });
      return Ok();
    });
  }

  // Recoveries, in this order; the history pruning and the default viewer are fatal.
  kestrova::recoverViewerRemoval(*app->store);
  (void)recoverJobs(*app);
  (void)recoverDisc(*app);
  recoverDiscViewers(*app);
  kestrova::sweepLeftovers(app->dir, app->store->Snapshot(), app->Now());
  kestrova::migrateViewerFolders(*app);
  if (auto s = pruneDownloadHistory(*app, app->Now()); !s) return Fail(s.error());
  if (auto s = recoverDefaultViewer(*app); !s) return Fail(s.error());
  (void)kestrova::initVisitTracking(*app);
  return app;
}

Json App::VersionInfo() const { return Json::parse(BuildVersion()); }

Status App::Register(webview::Bindings& table) {
  if (auto s = table.Bind("State", [this] { return State(); }); !s) return s;
  if (auto s = table.Bind("VersionInfo", [this] { return VersionInfo(); }); !s) return s;
  if (auto s = table.Bind("ClearDownloadHistory", [this] { return ClearDownloadHistory(); }); !s) return s;
  if (auto s = table.Bind("Login", [this](const std::string& kind, const std::string& login,
                                          const std::string& password) { return Login(kind, login, password); });
      !s)
    return s;
  if (auto s = table.Bind("Logout", [this] { return Logout(); }); !s) return s;
  if (auto s = table.Bind("Request", [this](const std::string& method, const std::string& path,
                                            const Json& body) { return Request(method, path, body); });
      !s)
    return s;
  if (auto s = table.Bind("SaveSettings", [this](const Json& settings) { return SaveSettings(settings); }); !s)
    return s;
  if (auto s = table.Bind("SetFontSize", [this](int size) { return SetFontSize(size); }); !s) return s;
  if (auto s = table.Bind("SetRemember", [this](bool on) { return SetRemember(on); }); !s) return s;
  if (auto s = table.Bind("ChooseDataDir", [this] { return ChooseDataDir(); }); !s) return s;
  if (auto s = table.Bind("DesktopFallback", [this] { return DesktopFallback(); }); !s) return s;
  if (auto s = RegisterDownloads(*this, table); !s) return s;
  if (auto s = RegisterSharedLibrary(*this, table); !s) return s;
  if (auto s = RegisterAppExit(*this, table); !s) return s;
  ViewerOpenOptions viewerOptions;
  viewerOptions.ownStudy = [](App& app, const std::string& key) { return ownStudy(app, key); };
  viewerOptions.validateImportedStudy = [](const core::Study& s) -> Status {
    if (auto p = validateImportedStudy(s); !p) return Fail(std::move(p.error()));
    return Ok();
  };
  if (auto s = RegisterDiscOpen(*this, table, viewerOptions); !s) return s;
  if (auto s = RegisterViewerOpen(*this, table, std::move(viewerOptions)); !s) return s;
  if (auto s = RegisterViewerVersions(*this, table); !s) return s;
  StudyDeletionOptions deletionOptions;
  deletionOptions.removeImported = removeImportedStudy;
  deletionOptions.studyImagePath = core::StudyImagePath;
  deletionOptions.removeImageCopies = removeImageEdits;
  if (auto s = RegisterStudyDeletion(*this, table, std::move(deletionOptions)); !s) return s;
  if (auto s = RegisterViewerControl(*this, table); !s) return s;
  if (auto s = RegisterViewerSetup(*this, table); !s) return s;
  if (auto s = RegisterPDF(*this, table); !s) return s;
  if (auto s = RegisterDocumentActions(*this, table); !s) return s;
  AttachmentOpenOptions attachmentOptions;
  attachmentOptions.studyImagePath = core::StudyImagePath;
  if (auto s = RegisterAttachmentOpen(*this, table, std::move(attachmentOptions)); !s) return s;
  if (auto s = RegisterImages(*this, table); !s) return s;
  if (auto s = RegisterImageEdits(*this, table); !s) return s;
  if (auto s = RegisterOnlineCheck(*this, table); !s) return s;
  if (auto s = RegisterOnline(*this, table); !s) return s;
  if (auto s = RegisterOnlineSaves(*this, table); !s) return s;
  if (auto s = RegisterOnlineInvites(*this, table); !s) return s;
  if (auto s = RegisterAppUpdate(*this, table); !s) return s;
  if (auto s = RegisterImportedRecords(*this, table); !s) return s;
  if (auto s = RegisterImportBatch(*this, table); !s) return s;
  if (auto s = RegisterDisc(*this, table); !s) return s;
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

void App::emitEvent(const std::string& name, const Json& payload) {
  if (!uiReady) return;
  EventSink s;
  {
    std::lock_guard lock(sinkMu);
    s = sink;
  }
  if (s) s(name, payload);
}

void App::emit() {
  if (!uiReady) return;
  emitEvent("state", State());
}

void App::stopTasks() {
  stop.Close();
  StopProcessWatchers(*this);
}

}  // namespace kestrova
