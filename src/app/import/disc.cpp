#include "app/import/disc.h"

#include "app/library/markers.h"

#include "core/crypto.h"
#include "core/file_system.h"
#include "core/files.h"
#include "core/model.h"
#include "platform/process.h"

namespace kestrova {

namespace {

std::string accountKey(const core::Library& lib) { return lib.account ? lib.account->Key() : std::string(); }

Json studiesJson(const std::vector<optical::Study>& studies) {
  Json out = Json::array();
  for (const auto& s : studies) out.push_back(optical::ToJson(s));
  return out;
}

}  // namespace

Json discSnapshot(App& app) {
  const std::string key = accountKey(app.Store().Snapshot());
  std::lock_guard lock(app.discMu);
  if (key.empty() || app.disc.value("owner", "") != key) return EmptyDiscState();
  return app.disc;
}

Json DiscStatus(App& app) { return replyJson(discSnapshot(app)); }

bool discActive(App& app) {
  std::lock_guard lock(app.discMu);
  return static_cast<bool>(app.discCancel);
}

Result<discBegun> beginDisc(App& app, const std::string& status) {
  const std::string key = accountKey(app.Store().Snapshot());
  if (key.empty()) return Fail(Error(kDiscSignInText));
  std::lock_guard lock(app.discMu);
  if (app.discCancel) return Fail(Error::Busy(kDiscBusyText));
  auto [ctx, cancel] = app.ctx.WithCancel();
  Json& d = app.disc;
  if (d.value("owner", "") != key) {
    const auto revision = d.value("revision", std::uint64_t{0});
    d = EmptyDiscState();
    d["revision"] = revision;
  }
  const std::string id = RandomID();
  d["id"] = id;
  d["owner"] = key;
  d["status"] = status;
  d["phase"] = "Проверка диска";
  d["step"] = "";
  d["done"] = 0;
  d["total"] = 0;
  d["error"] = "";
  d["added"] = "";
  d["existing"] = false;
  app.discCancel = std::move(cancel);
  return discBegun{std::move(ctx), id};
}

void endDisc(App& app, const std::string& id, const std::string& status, const Status& error) {
  CancelFunc cancel;
  {
    std::lock_guard lock(app.discMu);
    Json& d = app.disc;
    if (d.value("id", "") == id) {
      cancel = std::exchange(app.discCancel, nullptr);
      d["status"] = status;
      if (!error) {
        const bool cancelled = error.error().Is(ErrorKind::Cancelled);
        d["status"] = cancelled ? "cancelled" : "error";
        d["error"] = cancelled ? std::string(kDiscCancelledText) : error.error().Message();
      }
    }
  }
  if (cancel) cancel();  // releases the operation's context
  emitDisc(app);
}

void discProgress(App& app, const std::string& id, const std::string& step, const std::string& phase,
                  std::int64_t done, std::int64_t total) {
  {
    std::lock_guard lock(app.discMu);
    Json& d = app.disc;
    if (d.value("id", "") != id) return;
    d["step"] = step;
    d["phase"] = phase;
    d["done"] = done;
    d["total"] = total;
  }
  emitDisc(app);
}

void emitDisc(App& app) {
  {
    std::lock_guard lock(app.discMu);
    app.disc["revision"] = app.disc.value("revision", std::uint64_t{0}) + 1;
  }
  if (!app.uiReady) return;
  app.emitEvent("disc-state", discSnapshot(app));
}

optical::DiscRun runDiscWorker(App& app, const Context& ctx, const std::function<void(const optical::Event&)>& progress,
                               const optical::Request& request) {
  (void)app;
  std::filesystem::path program = app.discOptions.workerProgram;
  if (program.empty()) {
    auto self = platform::ProgramPath();
    if (!self) return {{}, Fail(self.error())};
    program = *self;
  }
  return optical::runDiscProcess(ctx, program, app.discOptions.inactivity, progress, request);
}

Json ScanDisc(App& app, const std::string& drive) {
  auto begun = beginDisc(app, "scanning");
  if (!begun) return replyJson(Fail(begun.error()));
  CancelFunc cancel;
  {
    std::lock_guard lock(app.discMu);
    Json& d = app.disc;
    d["media"] = "";
    d["studies"] = Json::array();
    d["selected"] = "";
    d["drive"] = drive;
    cancel = app.discCancel;
  }
  emitDisc(app);
  Json started = discSnapshot(app);
  app.discTasks.Start(cancel, [&app, ctx = begun->ctx, id = begun->id, drive] {
    optical::DiscRun run = runDiscWorker(app, ctx, {}, optical::Request{.action = "scan", .drive = drive});
    const bool cancelled = ctx.Done();
    {
      std::lock_guard lock(app.discMu);
      Json& d = app.disc;
      if (d.value("id", "") == id && !cancelled) {
        d["drives"] = run.event.drives;
        d["drive"] = run.event.drive;
        d["media"] = run.event.media;
        d["studies"] = studiesJson(run.event.studies);
        if (!run.event.studies.empty()) d["selected"] = run.event.studies.front().id;
      }
    }
    endDisc(app, id, "ready", cancelled ? Status(Fail(Error::Cancelled())) : run.status);
  });
  return replyJson(started);
}

Json CancelDisc(App& app) {
  {
    std::lock_guard lock(app.discMu);
    // The function stays until the operation's own task ends it.
    if (app.discCancel) app.discCancel();
  }
  return ToJson(Reply{.ok = true});
}

Result<optical::Request> discRequest(App& app, const std::string& studyID) {
  const std::string key = accountKey(app.Store().Snapshot());
  std::lock_guard lock(app.discMu);
  const Json& d = app.disc;
  if (key.empty() || d.value("owner", "") != key) return Fail(Error(kDiscAccountChangedText));
  for (const auto& s : d["studies"]) {
    if (s.value("id", "") != studyID) continue;
    auto study = optical::StudyFromJson(s);
    if (!study) return Fail(Error(kDiscChooseStudyText));
    if (!study->error.empty()) return Fail(Error(study->error));
    return optical::Request{.drive = d.value("drive", ""), .media = d.value("media", ""), .study = std::move(*study)};
  }
  return Fail(Error(kDiscChooseStudyText));
}

void recoverDisc(App& app) {
  const core::Library lib = app.Store().Snapshot();
  if (lib.settings.dataDir.empty()) return;
  const std::filesystem::path tmp = std::filesystem::path(lib.settings.dataDir) / kTempFolderName;
  if (!core::NoLinks(tmp)) return;
  auto names = core::Fs().List(tmp);
  if (!names) return;
  const std::string signedIn = accountKey(lib);
  bool mine = false;
  for (const auto& name : *names) {
    if (!name.filename().string().starts_with("disc-")) continue;
    const std::filesystem::path stage = tmp / name.filename();
    if (!core::NoLinks(stage)) continue;
    auto st = core::Fs().EntryStatus(stage);
    if (!st || !st->isDir) continue;
    auto marker = core::Fs().ReadFile(stage / kDiscMarkerName);
    if (!marker) continue;
    const Json owner = Json::parse(*marker, nullptr, false);
    if (!owner.is_string() || !core::ValidAccountKey(owner.get<std::string>())) continue;
    (void)core::RemoveManaged(tmp, stage);
    if (!signedIn.empty() && owner.get<std::string>() == signedIn) mine = true;
  }
  if (!mine) return;
  std::lock_guard lock(app.discMu);
  app.disc = EmptyDiscState();
  app.disc["id"] = RandomID();
  app.disc["owner"] = signedIn;
  app.disc["status"] = "cancelled";
  app.disc["error"] = kDiscInterruptedText;
}

Status RegisterDisc(App& app, webview::Bindings& table) {
  if (!app.exitSeams.discActive) app.exitSeams.discActive = [&app] { return discActive(app); };
  if (!app.exitSeams.cancelDisc) app.exitSeams.cancelDisc = [&app] { (void)CancelDisc(app); };
  if (auto s = table.Bind("DiscStatus", [&app] { return DiscStatus(app); }); !s) return s;
  if (auto s = table.Bind("ScanDisc", [&app](const std::string& drive) { return ScanDisc(app, drive); }); !s) return s;
  return table.Bind("CancelDisc", [&app] { return CancelDisc(app); });
}

}  // namespace kestrova
