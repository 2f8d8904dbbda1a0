#include "app/library/sharing.h"

#include <algorithm>
#include <set>

namespace kestrova {

bool recordListsFile(const core::Record& record, std::int64_t fileId) {
  return std::ranges::any_of(record.files, [&](const core::File& f) { return f.id == fileId; });
}

bool studyAccessible(const std::optional<core::Account>& account, const core::Study& study) {
  if (!account) return false;
  const std::string key = account->Key();
  if (study.owner == key) return true;
  auto it = study.access.find(key);
  if (it == study.access.end()) return false;
  const core::Record& seen = it->second.record;
  return seen.id > 0 && seen.id == study.record.id && study.fileId > 0 && recordListsFile(seen, study.fileId);
}

core::Study studyForAccount(const std::optional<core::Account>& account, core::Study study) {
  if (account && study.owner != account->Key()) {
    if (auto it = study.access.find(account->Key()); it != study.access.end()) study.record = it->second.record;
    study.serverDeleted = false;
  }
  study.shared = !study.access.empty();
  study.access.clear();
  return study;
}


namespace {

constexpr const char* kAccountChangedText = "Аккаунт изменился";

std::string checkKey(const std::string& ownerKey, std::int64_t recordId) {
  return ownerKey + "/" + std::to_string(recordId);
}

bool signedInAs(const core::Library& lib, const std::string& key) { return lib.account && lib.account->Key() == key; }

int serviceStatus(const Error& e) {
  const APIError* api = e.FindAPIError();
  return api ? api->status : 0;
}

std::string networkState(const LibraryDeps& deps) {
  std::lock_guard lock(deps.mu);
  return deps.network;
}

}  // namespace

Status rememberRecordAccess(const LibraryDeps& deps, const std::string& ownerKey, const core::Record& record) {
  if (record.id <= 0) return Fail(Error::Invalid("Не подтверждена запись пациента"));
  const core::Time now = core::Time::At(deps.Now());
  return deps.store.Update([&](core::Library& lib) -> Status {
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

void revokeRecordAccess(const LibraryDeps& deps, const std::string& ownerKey, std::int64_t recordId) {
  // Only a cache of access marks; the next sync corrects a stale one.
  (void)deps.store.Update([&](core::Library& lib) -> Status {
    if (!signedInAs(lib, ownerKey)) return Ok();
    for (auto& s : lib.studies)
      if (s.record.id == recordId) s.access.erase(ownerKey);
    return Ok();
  });
}

Status verifySharedRecord(const LibraryDeps& deps, const Context& deadline, const std::string& ownerKey, std::int64_t recordId) {
  if (!signedInAs(deps.store.Snapshot(), ownerKey)) return Fail(Error(kAccountChangedText));
  auto data = deps.Api().Request(deadline, "GET", "/records/" + std::to_string(recordId));
  if (!data) {
    const int status = serviceStatus(data.error());
    if (status == 401 || status == 403 || status == 404) revokeRecordAccess(deps, ownerKey, recordId);
    return Fail(data.error());
  }
  core::Record record;
  if (data->is_object()) core::FromJson(*data, record);
  if (record.id != recordId) return Fail(Error::Invalid("Сервер вернул другую запись"));
  return rememberRecordAccess(deps, ownerKey, record);
}

namespace {

void syncWithin(const LibraryDeps& deps, const Context& parent, const SharedLibraryOptions& options) {
  std::unique_lock run(deps.sync.mu, std::try_to_lock);
  if (!run.owns_lock()) return;
  core::Library snap = deps.store.Snapshot();
  if (!snap.account || !deps.api || networkState(deps) != "online") return;
  const std::string owner = snap.account->Key();
  auto [runCtx, cancelRun] = parent.WithTimeout(options.runLimit);
  std::set<std::int64_t> handled;
  for (const auto& s : snap.studies) {
    if (s.imported || s.record.id <= 0 || !handled.insert(s.record.id).second) continue;
    const std::string mark = checkKey(owner, s.record.id);
    {
      std::lock_guard lock(deps.mu);
      auto it = deps.sync.checks.find(mark);
      if (it != deps.sync.checks.end() && deps.Now() - it->second < options.recheckAfter) continue;
    }
    if (runCtx.Done() || deps.stop.Closed() || !signedInAs(deps.store.Snapshot(), owner)) break;
    auto [c, cancel] = runCtx.WithTimeout(options.checkLimit);
    Status checked = verifySharedRecord(deps, c, owner, s.record.id);
    cancel();
    const int status = checked ? 0 : serviceStatus(checked.error());
    if (checked || status == 403 || status == 404) {
      std::lock_guard lock(deps.mu);
      deps.sync.checks[mark] = deps.Now();
    }
  }
  cancelRun();
  run.unlock();
  deps.emit();
}

}  // namespace

void syncSharedStudies(const LibraryDeps& deps, const SharedLibraryOptions& options) { syncWithin(deps, deps.ctx, options); }

void StartSharedLibrarySync(const LibraryDeps& deps) {
  // A context that ends with App (its task cancels it), so a check never outlives the store.
  (void)deps.sync.task.TryStart(deps.ctx, [&deps](const Context& c) { syncWithin(deps, c, {}); });
}

Result<Json> SyncLocalLibrary(const LibraryDeps& deps) {
  StartSharedLibrarySync(deps);
  return Json(nullptr);
}

Result<core::Study> ownStudy(const LibraryDeps& deps, const std::string& key, const SharedLibraryOptions& options) {
  auto find = [&](const core::Library& lib) -> const core::Study* {
    for (const auto& s : lib.studies)
      if (s.key == key) return &s;
    return nullptr;
  };
  core::Library lib = deps.store.Snapshot();
  const core::Study* study = lib.account ? find(lib) : nullptr;
  if (!study) return Fail(Error::NotFound(kStudyUnavailableText));
  const std::string account = lib.account->Key();
  if (study->owner != account && deps.api && networkState(deps) == "online") {
    auto [c, cancel] = deps.ctx.WithTimeout(options.checkLimit);
    Status checked = verifySharedRecord(deps, c, account, study->record.id);
    cancel();
    if (!checked) return Fail(checked.error());
    lib = deps.store.Snapshot();
    if (!signedInAs(lib, account)) return Fail(Error::NotFound(kStudyUnavailableText));
    study = find(lib);
    if (!study) return Fail(Error::NotFound(kStudyUnavailableText));
  }
  if (!studyAccessible(lib.account, *study)) return Fail(Error::NotFound(kStudyUnavailableText));
  return studyForAccount(lib.account, *study);
}

}  // namespace kestrova
