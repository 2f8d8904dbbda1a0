/*
 * Keeps the marks that say which downloaded studies the signed-in account may open, by asking the
 * service for each study's record. A check requests the record and then either stores or erases
 * that account's marks in the library. The background sync walks over the records of the local
 * studies, while opening another account's study checks its one record on the spot. Each library
 * change first confirms that the same account is still signed in, as requests run without holding
 * the store. The app's mutex guards the network state and the check times.
 */
#include "app/shell/shared_library.h"

#include <set>

#include "app/library/sharing.h"

namespace kestrova {

namespace {

constexpr const char* kAccountChangedText = "Аккаунт изменился";

// Account and record together, as in "clinic-7/42", so one account's recent check does not spare
// another account its own.
std::string checkKey(const std::string& ownerKey, std::int64_t recordId) {
  return ownerKey + "/" + std::to_string(recordId);
}

bool signedInAs(const core::Library& lib, const std::string& key) { return lib.account && lib.account->Key() == key; }

// Zero means that no service answer is in the error chain, so a lost connection is never taken for
// a refusal.
int serviceStatus(const Error& e) {
  const APIError* api = e.FindAPIError();
  return api ? api->status : 0;
}

std::string networkState(App& app) {
  std::lock_guard lock(app.mu);
  return app.network;
}

}  // namespace

// For the account's own studies this refreshes the content types and the serverDeleted flag; an
// empty file list proves nothing and leaves the flag alone. For studies of other owners it grants
// or erases the access mark, depending on whether the record lists the study's file.
Status rememberRecordAccess(App& app, const std::string& ownerKey, const core::Record& record) {
  if (record.id <= 0) return Fail(Error::Invalid("Не подтверждена запись пациента"));
  const core::Time now = core::Time::At(app.Now());
  return app.Store().Update([&](core::Library& lib) -> Status {
    // Tested inside the update, so a change of account during the request cannot store access for
    // the wrong one.
    if (!signedInAs(lib, ownerKey)) return Fail(Error("Аккаунт изменился. Повторите действие"));
    for (auto& s : lib.studies) {
      if (s.imported || s.record.id != record.id) continue;
      if (s.owner == ownerKey) {
        if (!record.contentTypes.empty()) s.record.contentTypes = record.contentTypes;
        if (!record.files.empty()) s.serverDeleted = !recordListsFile(record, s.fileId);
      } else if (recordListsFile(record, s.fileId)) {
        s.access[ownerKey] = core::StudyAccess{record, now};
      } else {
        s.access.erase(ownerKey);
      }
    }
    return Ok();
  });
}

void revokeRecordAccess(App& app, const std::string& ownerKey, std::int64_t recordId) {
  // Only a cache of access marks; the next sync corrects a stale one.
  (void)app.Store().Update([&](core::Library& lib) -> Status {
    if (!signedInAs(lib, ownerKey)) return Ok();
    for (auto& s : lib.studies)
      if (s.record.id == recordId) s.access.erase(ownerKey);
    return Ok();
  });
}

Status verifySharedRecord(App& app, const Context& deadline, const std::string& ownerKey, std::int64_t recordId) {
  if (!signedInAs(app.Store().Snapshot(), ownerKey)) return Fail(Error(kAccountChangedText));
  auto data = app.Api().Request(deadline, "GET", "/records/" + std::to_string(recordId));
  if (!data) {
    const int status = serviceStatus(data.error());
    // Only these answers withdraw access; a timeout or a server error keeps the existing marks.
    if (status == 401 || status == 403 || status == 404) revokeRecordAccess(app, ownerKey, recordId);
    return Fail(data.error());
  }
  core::Record record;
  if (data->is_object()) core::FromJson(*data, record);
  // Must precede storing, or an answer about another record would change that record's marks.
  if (record.id != recordId) return Fail(Error::Invalid("Сервер вернул другую запись"));
  return rememberRecordAccess(app, ownerKey, record);
}

namespace {

void syncWithin(App& app, const Context& parent, const SharedLibraryOptions& options) {
  // A second run gives up at once instead of queueing behind the first.
  std::unique_lock run(app.shareSync->mu, std::try_to_lock);
  if (!run.owns_lock()) return;
  core::Library snap = app.Store().Snapshot();
  if (!snap.account || !app.api || networkState(app) != "online") return;
  const std::string owner = snap.account->Key();
  auto [runCtx, cancelRun] = parent.WithTimeout(options.runLimit);
  std::set<std::int64_t> handled;
  for (const auto& s : snap.studies) {
    // Several studies can share a record; the set lets each record through once per run.
    if (s.imported || s.record.id <= 0 || !handled.insert(s.record.id).second) continue;
    const std::string mark = checkKey(owner, s.record.id);
    {
      std::lock_guard lock(app.mu);
      auto it = app.shareSync->checks.find(mark);
      if (it != app.shareSync->checks.end() && app.Now() - it->second < options.recheckAfter) continue;
    }
    // Looked at before each request, so a long run ends soon after a stop, its time limit or a
    // change of account.
    if (runCtx.Done() || app.stop.Closed() || !signedInAs(app.Store().Snapshot(), owner)) break;
    auto [c, cancel] = runCtx.WithTimeout(options.checkLimit);
    Status checked = verifySharedRecord(app, c, owner, s.record.id);
    cancel();
    const int status = checked ? 0 : serviceStatus(checked.error());
    // Success, 403 and 404 are settled answers and start the recheck pause. Others, 401 and
    // timeouts among them, are left unmarked and are tried again by the next run.
    if (checked || status == 403 || status == 404) {
      std::lock_guard lock(app.mu);
      app.shareSync->checks[mark] = app.Now();
    }
  }
  cancelRun();
  run.unlock();
  app.emit();
}

}  // namespace

void syncSharedStudies(App& app, const SharedLibraryOptions& options) { syncWithin(app, app.ctx, options); }

void StartSharedLibrarySync(App& app) {
  // A context that ends with App (its task cancels it), so a check never outlives the store.
  (void)app.shareSync->task.TryStart(app.ctx, [&app](const Context& c) { syncWithin(app, c, {}); });
}

// Answers before the check has finished; the page learns of the outcome through the emit at the
// end of the run.
Result<Json> SyncLocalLibrary(App& app) {
  StartSharedLibrarySync(app);
  return Json(nullptr);
}

// Finds a study by key and returns it as the signed-in account may see it. Another owner's study
// is verified with the service first when online, and a failed check refuses it; offline, the
// stored marks decide.
Result<core::Study> ownStudy(App& app, const std::string& key, const SharedLibraryOptions& options) {
  auto find = [&](const core::Library& lib) -> const core::Study* {
    for (const auto& s : lib.studies)
      if (s.key == key) return &s;
    return nullptr;
  };
  core::Library lib = app.Store().Snapshot();
  const core::Study* study = lib.account ? find(lib) : nullptr;
  if (!study) return Fail(Error::NotFound(kStudyUnavailableText));
  const std::string account = lib.account->Key();
  if (study->owner != account && app.api && networkState(app) == "online") {
    auto [c, cancel] = app.ctx.WithTimeout(options.checkLimit);
    Status checked = verifySharedRecord(app, c, account, study->record.id);
    cancel();
    if (!checked) return Fail(checked.error());
    // `study` points into `lib`, so replacing the snapshot invalidates it and it has to be found
    // again.
    lib = app.Store().Snapshot();
    if (!signedInAs(lib, account)) return Fail(Error::NotFound(kStudyUnavailableText));
    study = find(lib);
    if (!study) return Fail(Error::NotFound(kStudyUnavailableText));
  }
  if (!studyAccessible(lib.account, *study)) return Fail(Error::NotFound(kStudyUnavailableText));
  return studyForAccount(lib.account, *study);
}

Status RegisterSharedLibrary(App& app, webview::Bindings& table) {
  // The handler holds App by reference, so App must outlive the bindings table.
  return table.Bind("SyncLocalLibrary", Replying([&app] { return SyncLocalLibrary(app); }));
}

}  // namespace kestrova
