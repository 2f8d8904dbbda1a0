/*
 * Keeps the state of the one disc operation that may run at a time, runs the disc scan in a worker
 * process and clears up copies that were interrupted. Begin stores a cancel function and a new id,
 * the background task edits the state through that id, and End clears the cancel function and
 * publishes the outcome. The state is a Json object guarded by mu_, owned by one account and shown
 * empty to others. Each Emit raises its revision before pushing a snapshot to the page.
 */
#include "app/import/disc.h"

#include "app/library/markers.h"

#include "core/crypto.h"
#include "core/file_system.h"
#include "core/files.h"
#include "core/model.h"
#include "core/paths.h"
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

discSession::discSession(DiscDeps deps) : deps_(std::move(deps)), state_(EmptyDiscState()) {}

std::string discSession::accountKey() const { return kestrova::accountKey(deps_.store.Snapshot()); }

Json discSession::Snapshot() const { return ForAccount(accountKey()); }

Json discSession::ForAccount(const std::string& key) const {
  std::lock_guard lock(mu_);
  // Without a signed-in account the key is empty and could equal an empty owner, hence the
  // separate test.
  if (key.empty() || state_.value("owner", "") != key) return EmptyDiscState();
  return state_;
}

bool discSession::Active() const {
  std::lock_guard lock(mu_);
  // A stored cancel function doubles as the busy mark: Begin sets it and End clears it.
  return static_cast<bool>(cancel_);
}

Result<discBegun> discSession::Begin(const std::string& status) {
  // The account is read from the store before mu_ is taken, here as in Snapshot and RequestFor, so
  // the two locks are not nested.
  const std::string key = accountKey();
  if (key.empty()) return Fail(Error::Invalid(kSignInText));
  std::lock_guard lock(mu_);
  if (cancel_) return Fail(Error::Busy(kDiscBusyText));
  auto [ctx, cancel] = deps_.ctx.WithCancel();
  Json& d = state_;
  // Another account's drives and studies are wiped, but the revision is carried over, so that the
  // page does not see the number fall back. For the same owner the earlier scan's results stay,
  // and only the outcome fields below are cleared.
  if (d.value("owner", "") != key) {
    const auto revision = d.value("revision", std::uint64_t{0});
    d = EmptyDiscState();
    d["revision"] = revision;
  }
  // Edits are matched by this id, so a late report from an earlier operation no longer finds its
  // target.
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
  cancel_ = cancel;
  return discBegun{std::move(ctx), id, std::move(cancel)};
}

void discSession::End(const std::string& id, const std::string& status, const Status& error) {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    Json& d = state_;
    // If the id is no longer the current one, the state and the running operation are left alone;
    // only the Emit at the end still happens.
    if (d.value("id", "") == id) {
      // Taking the function out frees the session for the next Begin. It is called below, after
      // mu_ is released, so that whatever the cancellation triggers does not run under the lock.
      cancel = std::exchange(cancel_, nullptr);
      d["status"] = status;
      // A failed Status overrides the `status` argument: a cancellation becomes "cancelled" with a
      // fixed text, and other failures become "error" with their own message.
      if (!error) {
        const bool cancelled = error.error().Is(ErrorKind::Cancelled);
        d["status"] = cancelled ? "cancelled" : "error";
        d["error"] = cancelled ? std::string(kDiscCancelledText) : error.error().Message();
      }
    }
  }
  if (cancel) cancel();  // releases the operation's context
  Emit();
}

// Returns false without calling `edit` when the operation is not the current one. `edit` runs with
// mu_ held, so it should touch only the Json it is given and not call back into the session.
bool discSession::EditOperation(const std::string& id, const std::function<void(Json& state)>& edit) {
  std::lock_guard lock(mu_);
  if (state_.value("id", "") != id) return false;
  edit(state_);
  return true;
}

void discSession::Edit(const std::function<void(Json& state)>& edit) {
  std::lock_guard lock(mu_);
  edit(state_);
}

void discSession::Emit() {
  {
    std::lock_guard lock(mu_);
    // The revision grows even when the page is not ready, so a later snapshot still shows that
    // something has changed.
    state_["revision"] = state_.value("revision", std::uint64_t{0}) + 1;
  }
  if (!deps_.pageReady) return;
  // Snapshot takes mu_ itself, which is why the block above ends first.
  if (deps_.event) deps_.event("disc-state", Snapshot());
}

void discSession::Cancel() {
  std::lock_guard lock(mu_);
  // The function stays until the operation's own task ends it.
  if (cancel_) cancel_();
}

Result<optical::Request> discSession::RequestFor(const std::string& studyID) const {
  const std::string key = accountKey();
  std::lock_guard lock(mu_);
  const Json& d = state_;
  // The stored studies are usable only by the account that scanned them; a sign-out or a switch
  // since then is refused here.
  if (key.empty() || d.value("owner", "") != key) return Fail(Error(kDiscAccountChangedText));
  for (const auto& s : d["studies"]) {
    if (s.value("id", "") != studyID) continue;
    auto study = optical::StudyFromJson(s);
    if (!study) return Fail(Error(kDiscChooseStudyText));
    // A study that the scan listed with an error cannot be requested, and its own error text
    // becomes the answer.
    if (!study->error.empty()) return Fail(Error(study->error));
    return optical::Request{.drive = d.value("drive", ""), .media = d.value("media", ""), .study = std::move(*study)};
  }
  return Fail(Error(kDiscChooseStudyText));
}

void discSession::StudyDeleted(const std::string& key) {
  std::lock_guard lock(mu_);
  Json& d = state_;
  // Only a finished copy whose added study is the deleted one is reset to "ready"; otherwise the
  // page would go on reporting a study that is gone. The scan results stay, so it can be copied
  // again.
  if (d.value("status", "") != "done" || d.value("added", "") != key) return;
  d["status"] = "ready";
  d["phase"] = "";
  d["step"] = "";
  d["added"] = "";
  d["existing"] = false;
  d["done"] = 0;
  d["total"] = 0;
  // The revision is raised here because this method does not go through Emit, and it pushes no
  // event itself.
  d["revision"] = d.value("revision", std::uint64_t{0}) + 1;
}

Json discSnapshot(App& app) { return app.disc->Snapshot(); }

Result<Json> DiscStatus(App& app) { return discSnapshot(app); }

bool discActive(App& app) { return app.disc->Active(); }

Result<discBegun> beginDisc(App& app, const std::string& status) { return app.disc->Begin(status); }

void endDisc(App& app, const std::string& id, const std::string& status, const Status& error) {
  app.disc->End(id, status, error);
}

void discProgress(App& app, const std::string& id, const std::string& step, const std::string& phase,
                  std::int64_t done, std::int64_t total) {
  const bool current = app.disc->EditOperation(id, [&](Json& d) {
    d["step"] = step;
    d["phase"] = phase;
    d["done"] = done;
    d["total"] = total;
  });
  // A report from a replaced operation changes nothing, so no event is sent for it.
  if (current) emitDisc(app);
}

void emitDisc(App& app) { app.disc->Emit(); }

optical::DiscRun runDiscWorker(App& app, const Context& ctx, const std::function<void(const optical::Event&)>& progress,
                               const optical::Request& request) {
  // Not an error: the worker needs no App, the seam's signature has it for its stand-ins.
  (void)app;
  std::filesystem::path program = app.discOptions.workerProgram;
  // With no worker program configured, the application starts its own executable as the worker.
  if (program.empty()) {
    auto self = platform::ProgramPath();
    if (!self) return {{}, Fail(self.error())};
    program = *self;
  }
  return optical::runDiscProcess(ctx, program, app.discOptions.inactivity, progress, request);
}

Result<Json> ScanDisc(App& app, const std::string& drive) {
  auto begun = beginDisc(app, "scanning");
  if (!begun) return Fail(begun.error());
  // The previous disc's results go before the worker starts, so that they cannot be chosen during
  // the new scan.
  app.disc->EditOperation(begun->id, [&](Json& d) {
    d["media"] = "";
    d["studies"] = Json::array();
    d["selected"] = "";
    d["drive"] = drive;
  });
  emitDisc(app);
  // Taken before the task starts, so the reply shows the scan as begun and not an outcome that a
  // fast worker has already written.
  Json started = discSnapshot(app);
  // The context, id and drive are copied into the task because `begun` ends with this function,
  // while App is held by reference and has to outlive the task.
  app.discTasks.Start(begun->cancel, [&app, ctx = begun->ctx, id = begun->id, drive] {
    optical::DiscRun run = runDiscWorker(app, ctx, {}, optical::Request{.action = "scan", .drive = drive});
    // Read once, so that the choice to store results and the final status agree even if a
    // cancellation arrives in between.
    const bool cancelled = ctx.Done();
    if (!cancelled) {
      app.disc->EditOperation(id, [&](Json& d) {
        d["drives"] = run.event.drives;
        d["drive"] = run.event.drive;
        d["media"] = run.event.media;
        d["studies"] = studiesJson(run.event.studies);
        // The first study is preselected; with an empty list `selected` keeps the blank set at the
        // start.
        if (!run.event.studies.empty()) d["selected"] = run.event.studies.front().id;
      });
    }
    // A cancellation takes precedence over whatever status the stopped worker returned, so the
    // user sees "cancelled" and not a process error.
    endDisc(app, id, "ready", cancelled ? Status(Fail(Error::Cancelled())) : run.status);
  });
  return started;
}

Result<Json> CancelDisc(App& app) {
  app.disc->Cancel();
  return Json(nullptr);
}

Result<optical::Request> discRequest(App& app, const std::string& studyID) {
  return app.disc->RequestFor(studyID);
}

namespace {

// A copy killed while its stage's marker was written leaves the stage with nothing but the
// marker's temporary file (or nothing at all): no copied byte, no marker, and never swept else.
void removeUnmarkedStage(const std::filesystem::path& tmp, const std::filesystem::path& stage) {
  // The caller has checked the "disc-" prefix; without it substr could throw on a shorter name.
  // What follows the prefix must be a hexadecimal id, or the folder is left alone.
  const std::string name = core::Utf8Of(stage.filename());
  if (!core::IsHexID(name.substr(std::string_view("disc-").size()))) return;
  auto names = core::Fs().List(stage);
  if (!names) return;
  // The first pass only looks: a single entry that is not a regular leftover file, or is a link,
  // keeps the whole stage untouched. Deleting in the same loop could empty half of a folder before
  // such an entry is found.
  for (const auto& entry : *names) {
    auto st = core::Fs().EntryStatus(stage / entry);
    if (!core::AtomicWriteLeftoverName(core::Utf8Of(entry)) || !st || !st->isRegular || st->isSymlink || st->isReparse)
      return;
  }
  for (const auto& entry : *names) {
    auto removed = core::RemoveAtomicWriteLeftover(stage / entry);
    if (!removed || !*removed) return;
  }
  // A stage that stays is a leftover the next start removes; nothing waits on it.
  (void)core::RemoveManaged(tmp, stage);
}

}  // namespace

void recoverDisc(App& app) {
  core::Library lib;  // the data folder and the account only: the studies are not copied
  app.Store().Read([&](const core::Library& l) {
    lib.settings = l.settings;
    lib.account = l.account;
  });
  if (lib.settings.dataDir.empty()) return;
  const std::filesystem::path tmp = core::PathFromUtf8(lib.settings.dataDir) / core::PathFromUtf8(kTempFolderName);
  // A temporary folder reached through links is not swept, since the removals below could then act
  // outside the data folder.
  if (!core::NoLinks(tmp)) return;
  auto names = core::Fs().List(tmp);
  if (!names) return;
  const std::string signedIn = accountKey(lib);
  bool mine = false;
  for (const auto& name : *names) {
    if (!core::Utf8Of(name.filename()).starts_with("disc-")) continue;
    const std::filesystem::path stage = tmp / name.filename();
    if (!core::NoLinks(stage)) continue;
    auto st = core::Fs().EntryStatus(stage);
    if (!st || !st->isDir) continue;
    auto marker = core::Fs().ReadFile(stage / core::PathFromUtf8(kDiscMarkerName));
    if (!marker) {
      removeUnmarkedStage(tmp, stage);
      continue;
    }
    // Parsing is told not to throw: a malformed marker gives a discarded value, which is not a
    // string, so the stage is skipped and stays in place.
    const Json owner = Json::parse(*marker, nullptr, false);
    if (!owner.is_string() || !core::ValidAccountKey(owner.get<std::string>())) continue;
    // A stage that cannot go now is tried again at the next start.
    (void)core::RemoveManaged(tmp, stage);
    // Stages of other accounts are removed too, but only one owned by the signed-in account leads
    // to the notice below. If nobody is signed in, the sweep is silent.
    if (!signedIn.empty() && owner.get<std::string>() == signedIn) mine = true;
  }
  if (!mine) return;
  // The interrupted copy is shown as a cancelled operation with a fresh id. No cancel function is
  // set, so the session is not busy and a new scan can begin.
  app.disc->Edit([&](Json& d) {
    d = EmptyDiscState();
    d["id"] = RandomID();
    d["owner"] = signedIn;
    d["status"] = "cancelled";
    d["error"] = kDiscInterruptedText;
  });
}

Status RegisterDisc(App& app, webview::Bindings& table) {
  if (auto s = table.Bind("DiscStatus", Replying([&app] { return DiscStatus(app); })); !s) return s;
  if (auto s = table.Bind("ScanDisc", Replying([&app](const std::string& drive) { return ScanDisc(app, drive); })); !s)
    return s;
  return table.Bind("CancelDisc", Replying([&app] { return CancelDisc(app); }));
}

}  // namespace kestrova
