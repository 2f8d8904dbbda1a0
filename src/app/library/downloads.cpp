/*
 * Turns requests for files and viewers into jobs of the library, and pauses, resumes or cancels
 * the jobs already there. A request is first checked against the service and a snapshot, with no
 * main lock held; queueJobs then checks again inside the store update, because the library may
 * have changed while the service was answering. Status changes and queueing both take deps.mu
 * before the store, which keeps a job's own task from ending in between. The wake signal and the
 * new state go out after that lock is released.
 */
#include "app/library/downloads.h"

#include <algorithm>

#include "app/library/layout.h"
#include "app/library/markers.h"
#include "app/library/queue.h"
#include "app/library/recovery.h"
#include "app/library/sharing.h"
#include "app/library/signed_in.h"
#include "core/crypto.h"
#include "core/download.h"
#include "core/file_system.h"
#include "core/files.h"
#include "core/paths.h"
#include "platform/storage.h"

namespace kestrova {

namespace {

constexpr auto kPrepareLimit = std::chrono::seconds(110);
constexpr const char* kRemovalText = "Сначала завершите удаление этой версии";

// "error" and "paused" are not finished: such a job can be resumed and still stands in the way of
// a second one for the same file.
bool finished(const core::Job& j) { return j.status == "done" || j.status == "cancelled"; }

bool installed(const core::Library& lib, const std::string& packageId) {
  return std::ranges::any_of(lib.viewers, [&](const core::InstalledViewer& v) { return v.package.id == packageId; });
}

// Leaves viewerFolder empty on purpose; queueJobs picks it inside the store update, where it sees
// the folders that other jobs have taken.
core::Job viewerJob(const LibraryDeps& deps, const std::string& owner, const core::Package& package, const std::string& root) {
  core::Job j;
  j.id = core::RandomID();
  j.kind = "viewer";
  j.status = "queued";
  j.owner = owner;
  j.package = package;
  j.root = root;
  j.createdAt = core::Time::At(deps.Now());
  return j;
}

// The record folder for a job being queued, one an online opening reserved first.
std::string recordFolderFor(const LibraryDeps& deps, const core::Library& lib, const core::Job& job) {
  return chooseRecordFolder(lib, job, [&deps](const core::Job& j) { return deps.reservedRecordFolder(j); });
}

// The adapters the program stores: a CT, one file with its extension, or else an archive of
// files; a program build is never a record's file.
bool knownFileAdapter(const Json& meta) {
  if (!meta.is_object() || !meta.contains("adapter") || !meta["adapter"].is_string()) return false;
  const std::string adapter = meta["adapter"].get<std::string>();
  if (adapter.empty() || adapter.starts_with("kestrova-exe")) return false;
  if (!adapter.starts_with("file-")) return true;
  // What follows "file-" is the extension. "file-jpg" passes, while "file-", "file-JPG" and
  // "file-a/b" are refused, so no separator or dot can get into it. An adapter without that prefix
  // was accepted above as an archive.
  const std::string ext = adapter.substr(5);
  return !ext.empty() && std::ranges::all_of(ext, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// A job stopped by a failure or a kill, which a new request starts again.
bool stoppedJob(const core::Job& job) { return job.status == "error" || job.status == "paused"; }

// The package hash is part of the match, so a new version of a file is not a duplicate of the old
// one. A viewer job matches across accounts, as installed viewers are not kept by owner; a file's
// job matches within its own account.
bool duplicateOf(const core::Job& have, const core::Job& job) {
  if (have.kind != job.kind || have.fileId != job.fileId || have.package.sha256 != job.package.sha256) return false;
  if (finished(have)) return false;
  return job.kind == "viewer" || have.owner == job.owner;
}

// Marks one DownloadCT of an account and file for as long as it runs.
class Preparing {
 public:
  Preparing(const LibraryDeps& deps, std::string key) : deps_(deps), key_(std::move(key)) {}
  // False when the same account is already preparing the same file. The mark is set under the main
  // lock, so of two simultaneous calls one gets it.
  bool Take() {
    std::lock_guard lock(deps_.mu);
    if (deps_.preparing.contains(key_)) return false;
    deps_.preparing[key_] = true;
    taken_ = true;
    return true;
  }
  ~Preparing() {
    // A refused call must leave the mark alone: it belongs to the call still running, and erasing
    // it would let a third one in.
    if (!taken_) return;
    std::lock_guard lock(deps_.mu);
    deps_.preparing.erase(key_);
  }

 private:
  const LibraryDeps& deps_;
  std::string key_;
  bool taken_ = false;
};

Result<Json> downloadCT(const LibraryDeps& deps, std::int64_t fileId, const Json& given, const std::string& viewerId) {
  // Held until the answer, so no deletion can take the whole lock while the local copy is being
  // looked for and the job queued.
  auto files = deps.shareFiles();
  if (!files) return Fail(files.error());
  core::Library snap = deps.store.Snapshot();
  if (auto signedIn = requireSignedIn(snap); !signedIn) return Fail(signedIn.error());
  const std::string key = snap.account->Key();
  Preparing preparing(deps, key + "/" + std::to_string(fileId));
  if (!preparing.Take()) return Fail(Error::Busy("Этот файл уже проверяется. Дождитесь завершения"));
  // One limit of 110 seconds covers the metadata and the record request together, not each of
  // them.
  auto [deadline, cancel] = deps.ctx.WithTimeout(kPrepareLimit);
  // Releases the timeout on every way out, including the many early returns below.
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancelAtEnd{cancel};
  auto meta = deps.Api().Request(deadline, "GET", "/files/" + std::to_string(fileId) + "/metadata");
  if (!meta) return Fail(meta.error());
  core::Package package;
  // A reply that is no object leaves the package at its defaults; knownFileAdapter refuses it
  // further down.
  if (meta->is_object()) core::FromJson(*meta, package);
  core::Record asked;
  // Just the id is used of the record the interface passed in. What gets stored is the record the
  // service returns.
  if (given.is_object()) core::FromJson(given, asked);
  auto read = deps.Api().Request(deadline, "GET", "/records/" + std::to_string(asked.id));
  if (!read) return Fail(read.error());
  // A reply for another record would file the CT under another patient.
  core::Record record;
  if (read->is_object()) core::FromJson(*read, record);
  if (record.id != asked.id) return Fail(Error::Invalid("Сервер вернул другую запись"));
  const auto listed = std::ranges::find_if(record.files, [&](const core::File& f) { return f.id == fileId; });
  if (listed == record.files.end()) return Fail(Error::Invalid("Файл не принадлежит этой записи"));
  if (!knownFileAdapter(*meta)) return Fail(Error::Invalid("Сервер прислал неизвестный формат файла. Загрузка не начата"));
  // Stored as anything else, the CT could never be downloaded again.
  if (listed->ct && package.adapter != kCTAdapter)
    return Fail(Error::Invalid("Сервер прислал КТ в другом формате. Загрузка не начата"));
  if (auto s = rememberRecordAccess(deps, key, record); !s) return Fail(s.error());
  // Taken again, because the requests took time and remembering the access has changed the
  // library.
  snap = deps.store.Snapshot();
  bool found = false;
  for (const auto& s : snap.studies) {
    // An entry that fails studyPresent does not count as a copy, so its file can be downloaded
    // again.
    if (s.record.id != record.id || s.fileId != fileId || !studyPresent(s)) continue;
    // A copy of another revision is neither replaced nor joined by a second one; the user has to
    // delete it first. The same revision sets `found`, and no download is queued.
    if (s.revision != package.sha256)
      return Fail(Error::Invalid(
          "Файл на сервере обновлён. Локальная копия сохранена. Для замены сначала удалите её с подтверждением в «Загруженные КТ»"));
    found = true;
    break;
  }
  std::vector<core::Job> jobs;
  // The viewer goes into the list ahead of the CT. That puts it first in the queue and leaves the
  // file's own job last, which the answer at the end depends on.
  if (package.adapter == kCTAdapter && !installed(snap, viewerId)) {
    auto viewer = packageByID(deps, viewerId);
    if (!viewer) return Fail(viewer.error());
    jobs.push_back(viewerJob(deps, key, *viewer, snap.settings.dataDir));
  }
  // The copy is here, so at most the missing viewer is queued, and the null answer means there is
  // no download to follow.
  if (found) {
    if (auto s = addJobs(deps, std::move(jobs)); !s) return Fail(s.error());
    return Json(nullptr);
  }
  // Unfinished jobs of other accounts alone are refused here. An equal job of this account passes
  // and is answered by queueJobs with its existing id.
  for (const auto& j : snap.jobs) {
    if (j.kind != "viewer" && j.owner != key && j.fileId == fileId && !finished(j))
      return Fail(Error::Busy(
          "Этот файл уже загружается или приостановлен в другом аккаунте на компьютере. Завершите или отмените ту "
          "загрузку; повторная копия не создаётся"));
  }
  core::Job job;
  job.id = core::RandomID();
  job.kind = package.adapter == kCTAdapter ? "ct" : "attachment";
  job.status = "queued";
  job.owner = key;
  job.fileId = fileId;
  job.record = record;
  job.package = package;
  job.viewerId = viewerId;
  job.root = snap.settings.dataDir;
  job.createdAt = core::Time::At(deps.Now());
  // A first choice, made on the snapshot; queueJobs chooses again against the library it is
  // updating.
  job.recordFolder = recordFolderFor(deps, snap, job);
  jobs.push_back(std::move(job));
  auto ids = queueJobs(deps, std::move(jobs));
  if (!ids) return Fail(ids.error());
  // The last id is the file's, since a viewer job, if there is one, went in before it.
  return Json(ids->back());
}

Result<Json> installViewer(const LibraryDeps& deps, const std::string& id) {
  auto package = packageByID(deps, id);
  if (!package) return Fail(package.error());
  core::Library snap = deps.store.Snapshot();
  // An early refusal, to spare the queueing; queueJobs tests for a removal again under the lock,
  // because one may begin in the meantime.
  if (viewerUnderRemoval(snap, id)) return Fail(Error::Busy(kRemovalText));
  if (auto signedIn = requireSignedIn(snap); !signedIn) return Fail(signedIn.error());
  // Null stands for nothing to do, as opposed to the id of a job.
  if (installed(snap, id)) return Json(nullptr);
  auto ids = queueJobs(deps, {viewerJob(deps, snap.account->Key(), *package, snap.settings.dataDir)});
  if (!ids) return Fail(ids.error());
  return Json(ids->front());
}

// The bytes of the job's package already on disk: download.part's size, 0 without one.
std::int64_t partialBytes(const core::Job& job) {
  const std::filesystem::path part = jobWorkFolder(job) / core::PathFromUtf8(kPartialFileName);
  if (!core::NoLinks(part)) return 0;
  auto st = core::Fs().EntryStatus(part);
  if (!st || !st->exists || !st->isRegular) return 0;
  // Capped at the package's size, so that progress never exceeds its total: a leftover of 120
  // bytes for a package of 100 counts as 100.
  return std::min(static_cast<std::int64_t>(st->size), job.package.bytes);
}

// What the service says of a job's package now.
Result<core::Package> freshPackage(const LibraryDeps& deps, const core::Job& job) {
  // A viewer is described by the catalogue, any other job by its file's metadata.
  if (job.kind == "viewer") return packageByID(deps, job.package.id);
  auto [deadline, cancel] = deps.ctx.WithTimeout(kPrepareLimit);
  auto meta = deps.Api().Request(deadline, "GET", "/files/" + std::to_string(job.fileId) + "/metadata");
  cancel();
  if (!meta) return Fail(std::move(meta.error()));
  core::Package package;
  if (meta->is_object()) core::FromJson(*meta, package);
  return package;
}

// A failed job may have failed on what the service said of its package: its resume asks again.
// The package must still be the one the job began.
Result<std::optional<core::Package>> resumedPackage(const LibraryDeps& deps, const std::string& id) {
  // An empty optional means that no new description is needed and is not a failure. It covers a
  // job that is merely paused, and also a signed-out user or an unknown job, which jobAction
  // refuses itself with the fitting text.
  const core::Library snap = deps.store.Snapshot();
  if (!snap.account) return std::optional<core::Package>();
  auto it = std::ranges::find_if(snap.jobs, [&](const core::Job& j) { return j.id == id && j.owner == snap.account->Key(); });
  if (it == snap.jobs.end() || it->status != "error") return std::optional<core::Package>();
  auto fresh = freshPackage(deps, *it);
  if (!fresh) return Fail(std::move(fresh.error()));
  // The bytes in download.part belong to the old hash, so going on with a different package would
  // join two files into one. Other details, such as the size, may have changed and are taken over.
  if (fresh->sha256 != it->package.sha256)
    return Fail(Error::Invalid("Файл на сервере обновлён. Отмените эту загрузку и загрузите файл заново"));
  return std::optional<core::Package>(*fresh);
}

Result<Json> jobAction(const LibraryDeps& deps, const std::string& id, const std::string& action) {
  if (action != "pause" && action != "resume" && action != "cancel") return Fail(Error::Invalid("Неизвестное действие"));
  auto files = deps.shareFiles();
  if (!files) return Fail(files.error());
  std::optional<core::Package> fresh;
  // Asked before the main lock is taken, so that lock is not held while the service answers.
  if (action == "resume") {
    auto asked = resumedPackage(deps, id);
    if (!asked) return Fail(asked.error());
    fresh = std::move(*asked);
  }
  core::Job job;
  bool running = false;
  Status changed = Ok();
  {
    // Held to the end of the status change, so the job's task cannot record its final
    // status in between.
    std::unique_lock lock(deps.mu);
    core::Library snap = deps.store.Snapshot();
    if (auto signedIn = requireSignedIn(snap); !signedIn) return Fail(signedIn.error());
    // The owner is part of the search: another account's job is reported as not found.
    auto it = std::ranges::find_if(snap.jobs, [&](const core::Job& j) {
      return j.id == id && j.owner == snap.account->Key();
    });
    if (it == snap.jobs.end()) return Fail(Error::NotFound("Загрузка не найдена"));
    job = *it;
    CancelFunc cancel;
    running = deps.runner && deps.runner->runningLocked(id, &cancel);
    // The task of a paused job may still be winding down. Queueing it now could put two tasks on
    // the same partial file.
    if (running && action == "resume") return Fail(Error::Busy("Загрузка ещё останавливается. Повторите через секунду"));
    if (finished(job)) return Fail(Error::Invalid("Эта загрузка уже завершена"));
    // Called with the main lock held, so the new status is stored before the ending task can write
    // its own.
    if (running && cancel) cancel();
    const std::string status = action == "pause" ? "paused" : action == "cancel" ? "cancelled" : "queued";
    // A resumed job goes on from download.part, so its progress starts at that file's size.
    if (fresh && job.status == "error") job.package = *fresh;
    std::optional<std::int64_t> have;
    if (action == "resume" && !running) have = partialBytes(job);
    changed = deps.store.Update([&](core::Library& lib) -> Status {
      for (auto& j : lib.jobs) {
        if (j.id != id) continue;
        // Pause and cancel leave the stored package alone. A resume writes back either the same
        // package or the fresh description put into `job` above.
        if (action == "resume") j.package = job.package;
        j.status = status;
        j.error.clear();
        // Set for a resume alone, so a paused or cancelled job keeps the progress it had reached.
        if (have) {
          j.done = *have;
          j.total = j.package.bytes;
        }
      }
      return Ok();
    });
  }
  // The cancel has happened; a work folder that stays goes with the next start's recovery.
  if (changed && action == "cancel" && !running && deps.runner) (void)cleanJobTemp(deps.runner->storage(), job);
  // Only a resume creates work to pick up.
  if (changed && action == "resume") deps.wake.Send();
  deps.emit();
  if (!changed) return Fail(changed.error());
  return Json(nullptr);
}

}  // namespace

Result<core::Package> packageByID(const LibraryDeps& deps, const std::string& id) {
  auto data = deps.Api().Request(deps.ctx, "GET", "/viewers");
  if (!data) return Fail(data.error());
  if (data->is_object() && data->contains("items") && (*data)["items"].is_array()) {
    for (const auto& item : (*data)["items"]) {
      core::Package p;
      if (item.is_object()) core::FromJson(item, p);
      // The test for an empty id keeps it from matching an item that came without one.
      if (p.id == id && !id.empty()) return p;
    }
  }
  return Fail(Error::NotFound("Версия больше не доступна. Обновите каталог"));
}

// For callers that need to know whether queueing worked, but not the ids. An empty list is fine:
// nothing is added, yet the signal and the state still go out.
Status addJobs(const LibraryDeps& deps, std::vector<core::Job> jobs) {
  auto ids = queueJobs(deps, std::move(jobs));
  if (!ids) return Fail(std::move(ids.error()));
  return Ok();
}

Result<std::vector<std::string>> queueJobs(const LibraryDeps& deps, std::vector<core::Job> jobs) {
  // Each job alone against the whole free space.
  for (const auto& j : jobs) {
    // Done before any lock, since it asks the disk and does not depend on the library.
    auto free = platform::FreeSpace(core::PathFromUtf8(j.root));
    if (!free) return Fail(free.error());
    if (auto s = core::CheckSpace(*free, j.package.bytes, j.package.expanded, 0); !s) return Fail(std::move(s.error()));
  }
  std::vector<std::string> ids;
  // Held so that a stopped job taken up again is not one whose task is still ending.
  std::unique_lock lock(deps.mu);
  Status s = deps.store.Update([&](core::Library& lib) -> Status {
    ids.clear();
    for (auto& job : jobs) {
      const bool viewer = job.kind == "viewer";
      // a.
      if (viewer && !job.reinstall && job.viewerFolder.empty()) {
        // Chosen against the library being updated, so it takes in jobs added earlier in this same
        // loop. A reinstall, or a job that already has its folder, keeps what it came with.
        auto folder = chooseViewerFolder(lib, job);
        if (!folder) return Fail(folder.error());
        job.viewerFolder = *folder;
      }
      // b, c.
      if (viewer && lib.viewerRemoval && lib.viewerRemoval->package.id == job.package.id) {
        // A removal still under way refuses the request. A finished one is just a leftover note
        // about this package and is cleared, so that it does not outlast the new installation.
        if (lib.viewerRemoval->status != "done") return Fail(Error::Busy(kRemovalText));
        lib.viewerRemoval.reset();
      }
      // d.
      if (!viewer && !job.recordFolder.empty()) job.recordFolder = recordFolderFor(deps, lib, job);
      // e.
      if (!validJob(job)) return Fail(Error::Invalid("Некорректные сведения о загрузке"));
      // f, g.
      auto have = std::ranges::find_if(lib.jobs, [&](const core::Job& h) { return duplicateOf(h, job); });
      // The search also covers jobs pushed by earlier rounds, so two equal jobs in one list end up
      // as one.
      if (have == lib.jobs.end()) {
        lib.jobs.push_back(job);
        ids.push_back(job.id);
        continue;
      }
      // The request is answered with the job that exists; one stopped by a failure (a wrong
      // size, say) or a kill starts again on the package the service describes now.
      if (stoppedJob(*have) && have->reinstall == job.reinstall && !(deps.runner && deps.runner->runningLocked(have->id))) {
        have->package = job.package;
        have->status = "queued";
        have->error.clear();
        // Counted after the new package is in place, because the package's size caps the result.
        have->done = partialBytes(*have);
        have->total = have->package.bytes;
      }
      // A job that already existed contributes its own id, so the ids match the given jobs one for
      // one and in order. The callers that take the first or the last id rely on this.
      ids.push_back(have->id);
    }
    return Ok();
  });
  // Released first, because emit must not be called with the main lock held.
  lock.unlock();
  if (!s) return Fail(std::move(s.error()));
  deps.wake.Send();
  deps.emit();
  return ids;
}

Result<Json> DownloadCT(const LibraryDeps& deps, std::int64_t fileId, const Json& record, const std::string& viewerId) {
  return downloadCT(deps, fileId, record, viewerId);
}

Result<Json> InstallViewer(const LibraryDeps& deps, const std::string& id) { return installViewer(deps, id); }

Result<Json> JobAction(const LibraryDeps& deps, const std::string& id, const std::string& action) {
  return jobAction(deps, id, action);
}

}  // namespace kestrova
