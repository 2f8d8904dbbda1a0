#include "app/library/sharing.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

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

namespace {

bool signedInNow(const LibraryDeps& deps, const std::string& key) {
  bool same = false;
  deps.store.Read([&](const core::Library& lib) { same = signedInAs(lib, key); });
  return same;
}

// One account's read of one record: what it says about every local study of that record.
struct recordRead {
  std::int64_t id = 0;
  std::optional<core::Record> record;  // none: the service refused the record to the account
  core::Time at;                       // when it was read
};

// A read of the same record by the same account made after `read` and before `now` (through a
// card or a download while a sync held its reads) stands over it. An entry dated after now
// (the clock was set back) protects nothing.
bool readSince(const core::Study& s, const std::string& ownerKey, const recordRead& read, core::TimePoint now) {
  auto it = s.access.find(ownerKey);
  if (it == s.access.end()) return false;
  const core::TimePoint at = it->second.verifiedAt.Instant();
  return at > read.at.Instant() && at <= now;
}

// Applies `read` to one study of its record; true when that changed the study.
bool applyRead(core::Study& s, const std::string& ownerKey, const recordRead& read, core::TimePoint now) {
  if (!read.record) {
    if (readSince(s, ownerKey, read, now)) return false;
    return s.access.erase(ownerKey) > 0;
  }
  const core::Record& record = *read.record;
  if (s.imported) return false;
  if (s.owner == ownerKey) {
    bool changed = false;
    if (!record.contentTypes.empty() && s.record.contentTypes != record.contentTypes) {
      s.record.contentTypes = record.contentTypes;
      changed = true;
    }
    if (!record.files.empty()) {
      const bool deleted = !recordListsFile(record, s.fileId);
      changed = changed || deleted != s.serverDeleted;
      s.serverDeleted = deleted;
    }
    return changed;
  }
  if (readSince(s, ownerKey, read, now)) return false;
  if (recordListsFile(record, s.fileId)) {
    // Every read that still lists the file renews the entry.
    s.access[ownerKey] = core::StudyAccess{record, read.at};
    return true;
  }
  return s.access.erase(ownerKey) > 0;
}

// Applies `reads` (at most one per record) to the current library in one store update, which
// saves only when a study changed. The library may have moved on since the records were read:
// each read meets the studies of its record as they are now.
Status applyReads(const LibraryDeps& deps, const std::string& ownerKey, const std::vector<recordRead>& reads,
                  const char* accountChanged) {
  std::map<std::int64_t, const recordRead*> byId;
  for (const auto& r : reads) byId[r.id] = &r;
  const core::TimePoint now = deps.Now();
  return deps.store.UpdateIfChanged([&](core::Library& lib) -> Result<bool> {
    if (!signedInAs(lib, ownerKey)) {
      if (accountChanged) return Fail(Error(accountChanged));
      return false;
    }
    bool changed = false;
    for (auto& s : lib.studies)
      if (auto it = byId.find(s.record.id); it != byId.end()) changed = applyRead(s, ownerKey, *it->second, now) || changed;
    return changed;
  });
}

// Reads the record for `ownerKey` under `deadline`: the record, or the failure.
Result<core::Record> readRecord(const LibraryDeps& deps, const Context& deadline, const std::string& ownerKey,
                                std::int64_t recordId) {
  if (!signedInNow(deps, ownerKey)) return Fail(Error(kAccountChangedText));
  auto data = deps.Api().Request(deadline, "GET", "/records/" + std::to_string(recordId));
  if (!data) return Fail(std::move(data).error());
  core::Record record;
  if (data->is_object()) core::FromJson(*data, record);
  if (record.id != recordId) return Fail(Error::Invalid("Сервер вернул другую запись"));
  return record;
}

// A refusal of the record to the account withdraws its entries.
bool refusesRecord(int status) { return status == 401 || status == 403 || status == 404; }

}  // namespace

Status rememberRecordAccess(const LibraryDeps& deps, const std::string& ownerKey, const core::Record& record) {
  if (record.id <= 0) return Fail(Error::Invalid("Не подтверждена запись пациента"));
  const recordRead read{record.id, record, core::Time::At(deps.Now())};
  return applyReads(deps, ownerKey, {read}, "Аккаунт изменился. Повторите действие");
}

void revokeRecordAccess(const LibraryDeps& deps, const std::string& ownerKey, std::int64_t recordId) {
  // Only a cache of access marks; the next sync corrects a stale one.
  (void)applyReads(deps, ownerKey, {recordRead{recordId, std::nullopt, core::Time::At(deps.Now())}}, nullptr);
}

Status verifySharedRecord(const LibraryDeps& deps, const Context& deadline, const std::string& ownerKey, std::int64_t recordId) {
  auto record = readRecord(deps, deadline, ownerKey, recordId);
  if (!record) {
    if (refusesRecord(serviceStatus(record.error()))) revokeRecordAccess(deps, ownerKey, recordId);
    return Fail(std::move(record).error());
  }
  return rememberRecordAccess(deps, ownerKey, *record);
}

namespace {

// The records of the local studies that a sync reads, in library order, each once.
std::vector<std::int64_t> recordsToCheck(const core::Library& lib) {
  std::vector<std::int64_t> ids;
  std::set<std::int64_t> seen;
  for (const auto& s : lib.studies)
    if (!s.imported && s.record.id > 0 && seen.insert(s.record.id).second) ids.push_back(s.record.id);
  return ids;
}

void syncWithin(const LibraryDeps& deps, const Context& parent, const SharedLibraryOptions& options) {
  std::unique_lock run(deps.sync.mu, std::try_to_lock);
  if (!run.owns_lock()) return;
  std::string owner;
  std::vector<std::int64_t> ids;
  deps.store.Read([&](const core::Library& lib) {
    if (!lib.account) return;
    owner = lib.account->Key();
    ids = recordsToCheck(lib);
  });
  if (owner.empty() || !deps.api || networkState(deps) != "online") return;
  auto [runCtx, cancelRun] = parent.WithTimeout(options.runLimit);
  // The reads go to the library a batch at a time: one save for many records, and only when
  // one of them changed a study.
  std::vector<recordRead> reads;
  const auto applyBatch = [&] {
    // A failed save loses only marks the next sync makes again.
    if (!reads.empty()) (void)applyReads(deps, owner, reads, nullptr);
    reads.clear();
  };
  for (std::int64_t id : ids) {
    const std::string mark = checkKey(owner, id);
    {
      std::lock_guard lock(deps.mu);
      auto it = deps.sync.checks.find(mark);
      if (it != deps.sync.checks.end() && deps.Now() - it->second < options.recheckAfter) continue;
    }
    if (runCtx.Done() || deps.stop.Closed() || !signedInNow(deps, owner)) break;
    auto [c, cancel] = runCtx.WithTimeout(options.checkLimit);
    auto record = readRecord(deps, c, owner, id);
    cancel();
    const int status = record ? 0 : serviceStatus(record.error());
    if (record)
      reads.push_back({id, std::move(*record), core::Time::At(deps.Now())});
    else if (refusesRecord(status))
      reads.push_back({id, std::nullopt, core::Time::At(deps.Now())});
    if (record || status == 403 || status == 404) {
      std::lock_guard lock(deps.mu);
      deps.sync.checks[mark] = deps.Now();
    }
    if (reads.size() >= options.batch) applyBatch();
  }
  applyBatch();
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
