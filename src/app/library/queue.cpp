#include "app/library/queue.h"

#include <algorithm>

#include "app/shell/tasks.h"
#include "app/library/markers.h"
#include "app/library/layout.h"
#include "core/archive.h"
#include "core/file_system.h"
#include "core/files.h"
#include "core/paths.h"
#include "platform/storage.h"

namespace kestrova {
namespace fs = std::filesystem;

namespace {

// A folder that holds nothing but the temporary files of a marker's write killed before its
// rename (a CT folder whose reservation never got its marker) is nobody's: it goes. An empty
// folder stays refused, as ever.
void removeKilledWriteFolder(const fs::path& folder) {
  auto st = core::Fs().EntryStatus(folder);
  if (!st || !st->exists || !st->isDir || st->isSymlink || st->isReparse) return;
  auto names = core::Fs().List(folder);
  if (!names || names->empty()) return;
  for (const auto& name : *names) {
    auto entry = core::Fs().EntryStatus(folder / name);
    if (!core::AtomicWriteLeftoverName(core::Utf8Of(name)) || !entry || !entry->isRegular || entry->isSymlink ||
        entry->isReparse)
      return;
  }
  for (const auto& name : *names) {
    auto removed = core::RemoveAtomicWriteLeftover(folder / name);
    if (!removed || !*removed) return;
  }
  (void)core::Fs().Remove(folder);  // an empty folder only
}

}  // namespace

Status commitDirectory(const fs::path& stage, const fs::path& target) {
  if (auto st = core::NoLinks(target); !st) return st;
  if (auto st = core::Fs().CreateFolders(target.parent_path(), 0700); !st) return st;
  removeKilledWriteFolder(target);
  auto there = core::Fs().EntryStatus(target);
  if (!there || there->exists)
    return Fail(Error("Эта копия уже находится на диске. Существующие данные не перезаписаны"));
  return core::Fs().MoveNoReplace(stage, target);
}

namespace {

// Reports at most every `every`, and always the last step; the first call always reports.
class throttle {
 public:
  explicit throttle(std::chrono::milliseconds every) : every_(every) { Reset(); }
  void Reset() { last_ = std::chrono::steady_clock::now() - std::chrono::seconds(1); }
  bool Due(std::int64_t n, std::int64_t total) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ <= every_ && n != total) return false;
    last_ = now;
    return true;
  }

 private:
  std::chrono::milliseconds every_;
  std::chrono::steady_clock::time_point last_;
};

bool finalOrStopped(const std::string& status) { return status == "paused" || status == "cancelled"; }

}  // namespace

JobRunner::JobRunner(RunnerDeps deps, RunnerOptions options) : deps_(std::move(deps)), options_(std::move(options)) {
  if (!options_.freeSpace) options_.freeSpace = [](const fs::path& p) { return platform::FreeSpace(p); };
}

JobRunner::~JobRunner() {
  {
    std::lock_guard lock(deps_.mu);
    if (deps_.jobCancel) deps_.jobCancel();
    for (auto& [id, cancel] : deps_.activeAttachments) cancel();
  }
  deps_.stop.Close();
  Join();
}

void JobRunner::Start(Context ctx) {
  ctx_ = std::move(ctx);
  started_ = true;
  worker_ = std::thread([this] { worker(); });
}

void JobRunner::Join() {
  if (worker_.joinable()) worker_.join();
  std::unique_lock lock(tasksMu_);
  tasksCv_.wait(lock, [&] { return runningTasks_ == 0; });
  for (auto& t : tasks_)
    if (t.joinable()) t.join();
  tasks_.clear();
  finished_.clear();
}

void JobRunner::worker() {
  while (deps_.wake.Wait(deps_.stop)) dispatchDownloads();
  pauseAll();
}

bool JobRunner::runningLocked(const std::string& id, CancelFunc* cancel) const {
  if (!id.empty() && id == deps_.activeJob) {
    if (cancel) *cancel = deps_.jobCancel;
    return true;
  }
  if (auto it = deps_.activeAttachments.find(id); it != deps_.activeAttachments.end()) {
    if (cancel) *cancel = it->second;
    return true;
  }
  return false;
}

void JobRunner::pauseAll() {
  std::lock_guard lock(deps_.mu);
  if (deps_.jobCancel) deps_.jobCancel();
  for (auto& [id, cancel] : deps_.activeAttachments) cancel();
  (void)deps_.store.Update([](core::Library& lib) -> Status {
    for (auto& j : lib.jobs)
      if (j.status == "queued" || j.status == "downloading" || j.status == "extracting") j.status = "paused";
    return Ok();
  });
}

void JobRunner::reapTasks() {
  std::lock_guard lock(tasksMu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (std::ranges::find(finished_, it->get_id()) != finished_.end()) {
      std::erase(finished_, it->get_id());
      it->join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void JobRunner::startTask(std::function<void()> body) {
  std::lock_guard lock(tasksMu_);
  ++runningTasks_;
  tasks_.emplace_back([this, body = std::move(body)] {
    body();
    std::lock_guard done(tasksMu_);
    finished_.push_back(std::this_thread::get_id());
    --runningTasks_;
    tasksCv_.notify_all();
  });
}

void JobRunner::dispatchDownloads() {
  reapTasks();
  std::lock_guard lock(deps_.mu);
  if (deps_.stop.Closed() || (deps_.updateBusy && deps_.updateBusy()) || ctx_.Done()) return;
  const core::Library snap = deps_.store.Snapshot();
  if (!snap.account) return;
  const std::string owner = snap.account->Key();
  for (const auto& job : snap.jobs) {
    if (job.status != "queued" || job.owner != owner) continue;
    const bool attachment = job.kind == "attachment";
    if (attachment ? deps_.activeAttachments.contains(job.id) : !deps_.activeJob.empty()) continue;
    auto [ctx, cancel] = ctx_.WithCancel();
    if (attachment) {
      deps_.activeAttachments[job.id] = cancel;
    } else {
      deps_.activeJob = job.id;
      deps_.jobCancel = cancel;
    }
    startTask([this, ctx, cancel, job] { runQueuedDownload(ctx, cancel, job); });
  }
}

void JobRunner::runQueuedDownload(Context ctx, CancelFunc cancel, core::Job job) {
  const Status err = runJob(ctx, job);
  cancel();
  {
    std::lock_guard lock(deps_.mu);
    (void)deps_.store.Update([&](core::Library& lib) -> Status {
      for (auto& j : lib.jobs) {
        if (j.id != job.id) continue;
        if (finalOrStopped(j.status)) break;
        if (!err && err.error().Is(ErrorKind::Cancelled)) {
          j.status = "paused";
        } else if (!err) {
          j.status = "error";
          j.error = err.error().Message();
        } else {
          j.status = "done";
          j.completedAt = core::Time::At(deps_.clock.Now());
          j.done = j.total;
          j.error.clear();
        }
        break;
      }
      return Ok();
    });
  }
  if (!err) {
    // A retry unpacks afresh; download.part stays for the resume.
    const fs::path work = jobWorkFolder(job);
    (void)core::RemoveManaged(work, work / kStageFolderName);
    const core::Library snap = deps_.store.Snapshot();
    for (const auto& j : snap.jobs)
      if (j.id == job.id && j.status == "cancelled") (void)cleanJobTemp(storage(), job);
  }
  {
    std::lock_guard lock(deps_.mu);
    if (deps_.activeJob == job.id) {
      deps_.activeJob.clear();
      deps_.jobCancel = nullptr;
    }
    deps_.activeAttachments.erase(job.id);
  }
  emit();
  deps_.wake.Send();
}

void JobRunner::progress(const std::string& id, const std::string& status, std::int64_t done, std::int64_t total) {
  const Status st = deps_.store.Update([&](core::Library& lib) -> Status {
    for (auto& j : lib.jobs)
      if (j.id == id && !finalOrStopped(j.status)) {
        j.status = status;
        j.done = done;
        j.total = total;
        j.error.clear();
      }
    return Ok();
  });
  if (st) emit();
}

Status JobRunner::runJob(const Context& ctx, const core::Job& job) {
  const JobStorage env = storage();
  // A result already in place (an earlier run, or a crash before the status was written).
  auto registered = registerArtifact(env, job);
  if (!registered) return Fail(std::move(registered.error()));
  if (*registered) {
    // The result is the library's now; a work folder that cannot be removed is left for the
    // recovery at the next start rather than failing a finished job.
    (void)cleanJobTemp(env, job);
    return Ok();
  }
  // The version is installed already.
  if (job.kind == "viewer" && !job.reinstall) {
    const core::Library snap = deps_.store.Snapshot();
    for (const auto& v : snap.viewers)
      if (v.package.id == job.package.id && core::ViewerHome(core::PathFromUtf8(v.path))) return Ok();
  }
  // The work folder with its job marker.
  const fs::path work = jobWorkFolder(job);
  if (auto st = core::NoLinks(work); !st) return st;
  if (auto st = core::Fs().CreateFolders(work, 0700); !st) return st;
  if (auto st = writeJobMarker(work, job); !st) return st;
  // 4, 5. What is there already, and room for the rest.
  const fs::path part = work / kPartialFileName;
  std::int64_t have = 0;
  if (auto st = core::Fs().EntryStatus(part); st && st->exists) have = static_cast<std::int64_t>(st->size);
  auto free = options_.freeSpace(core::PathFromUtf8(job.root));
  if (!free) return Fail(std::move(free.error()));
  if (auto st = core::CheckSpace(*free, job.package.bytes, job.package.expanded, have); !st) return st;
  // 6, 7. The download.
  progress(job.id, "downloading", have, job.package.bytes);
  throttle gate(options_.progressEvery);
  std::int64_t seen = have, shown = have;
  auto downloaded = [&](std::int64_t n) {
    seen = n;
    if (!gate.Due(n, job.package.bytes)) return;
    shown = n;
    progress(job.id, "downloading", n, job.package.bytes);
  };
  if (auto st = core::Download(ctx, part, deps_.fetch, downloaded, job.package, options_.download); !st) {
    // A cut between two reports leaves the job showing what download.part held before the last one.
    if (seen != shown) progress(job.id, "downloading", seen, job.package.bytes);
    return st;
  }
  // 8, 9. A stage left by an earlier attempt goes; unpacking starts.
  const fs::path stage = work / kStageFolderName;
  if (auto st = core::RemoveManaged(work, stage); !st) return st;
  progress(job.id, "extracting", 0, job.package.expanded);
  gate.Reset();
  // The content into the stage.
  std::string stored;
  if (job.package.adapter.starts_with("file-")) {
    auto name = attachmentFilename(job);
    if (!name) return Fail(std::move(name.error()));
    stored = *name;
    if (auto st = core::Fs().CreateFolder(stage, 0700); !st) return st;
    if (auto st = core::MoveNew(part, stage / core::PathFromUtf8(stored)); !st) return st;
  } else {
    auto extracted = core::Extract(ctx, part, stage, static_cast<std::uint64_t>(job.package.expanded),
                                   job.kind == "viewer", [&](std::uint64_t n) {
                                     const auto done = static_cast<std::int64_t>(n);
                                     if (gate.Due(done, job.package.expanded))
                                       progress(job.id, "extracting", done, job.package.expanded);
                                   });
    if (!extracted) return Fail(std::move(extracted.error()));
  }
  if (auto st = ctx.Err(); !st) return st;
  // 12, 13. The ownership marker.
  Artifact marker{job, core::Time::At(deps_.clock.Now()), {}, {}, {}};
  if (job.kind == "viewer") {
    if (auto home = core::ViewerHome(stage); !home) return Fail(std::move(home.error()));
  } else if (job.kind == "ct") {
    auto ct = core::findCT(stage, true);
    if (!ct) return Fail(std::move(ct.error()));
    marker.dcm = core::GenericUtf8Of(ct->dicom.lexically_relative(stage));
    marker.txt = core::GenericUtf8Of(ct->text.lexically_relative(stage));
  } else {
    marker.attachment = stored.empty() ? "folder" : stored;
  }
  if (auto st = writeArtifact(stage, marker); !st) return st;
  // A reinstall swaps the folders itself.
  if (job.reinstall) {
    if (!deps_.hooks.commitViewerReplacement) return Fail(Error("Переустановка версии Romexis недоступна"));
    return deps_.hooks.commitViewerReplacement(ctx, stage, job);
  }
  // Into place; nothing there is ever replaced.
  Status moved = Ok();
  if (sharedAttachmentJob(job)) {
    moved = commitSharedAttachment(stage, job);
  } else if (job.kind == "ct" && deps_.hooks.reservedOnlineCT && deps_.hooks.commitCTWithOnlineSaves &&
             deps_.hooks.reservedOnlineCT(job)) {
    moved = deps_.hooks.commitCTWithOnlineSaves(stage, job);
  } else {
    moved = commitDirectory(stage, artifactPath(job));
  }
  if (!moved) return moved;
  // Into the library.
  auto done = registerArtifact(env, job);
  if (!done) return Fail(std::move(done.error()));
  if (!*done) return Fail(Error("Не удалось подтвердить сохранённую копию"));
  // The job is finished even when its work folder stays behind, as when its result was already in place.
  (void)cleanJobTemp(env, job);
  return Ok();
}

}  // namespace kestrova
