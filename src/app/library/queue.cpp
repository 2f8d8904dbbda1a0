#include "app/library/queue.h"

#include <algorithm>
#include <optional>
#include <system_error>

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

// Progress of one phase, reported apart from the transfer: the transfer only records the latest
// figures, and a thread of the reporter's own writes them (an Update and a state push, which grow
// with the library) at most once per `every` counted from the end of the previous report, so
// that neither a large library nor a slow report ever holds the transfer back.
class progressReporter {
 public:
  using Report = std::function<void(std::int64_t done, std::int64_t total)>;

  progressReporter(std::chrono::milliseconds every, Report report) : every_(every), report_(std::move(report)) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Without a thread the figures are reported on the caller's, at the same bounded rate.
    }
  }
  // What is still waiting is dropped: the job's final status follows.
  ~progressReporter() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  progressReporter(const progressReporter&) = delete;
  progressReporter& operator=(const progressReporter&) = delete;

  void Record(std::int64_t done, std::int64_t total) {
    std::unique_lock lock(mu_);
    pending_ = figures{done, total};
    if (thread_.joinable()) {
      lock.unlock();
      changed_.notify_all();
    } else if (std::chrono::steady_clock::now() - lastEnd_ >= every_) {
      reportLocked(lock);
    }
  }
  // Reports the figures still waiting on the caller's thread, once a report under way has ended:
  // the end of a phase is always reported, and before the next phase's first report.
  void Flush() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !busy_; });
    if (pending_) reportLocked(lock);
  }

 private:
  struct figures {
    std::int64_t done;
    std::int64_t total;
  };

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, [&] { return stopped_ || (pending_ && !busy_); });
      if (stopped_) return;
      // A report made meanwhile by Flush moves the next one on: loop to look again.
      if (const auto due = lastEnd_ + every_; std::chrono::steady_clock::now() < due) {
        changed_.wait_until(lock, due, [&] { return stopped_; });
        continue;
      }
      reportLocked(lock);
    }
  }
  void reportLocked(std::unique_lock<std::mutex>& lock) {
    const figures f = *pending_;
    pending_.reset();
    busy_ = true;
    lock.unlock();
    report_(f.done, f.total);
    lock.lock();
    busy_ = false;
    lastEnd_ = std::chrono::steady_clock::now();
    changed_.notify_all();
  }

  const std::chrono::milliseconds every_;
  const Report report_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<figures> pending_;
  bool busy_ = false;
  bool stopped_ = false;
  // The first figures are reported at once.
  std::chrono::steady_clock::time_point lastEnd_ = std::chrono::steady_clock::now() - std::chrono::hours(1);
  std::thread thread_;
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
  const auto pausable = [](const core::Job& j) {
    return j.status == "queued" || j.status == "downloading" || j.status == "extracting";
  };
  // Mostly there is nothing to pause (the close decision pauses, then the worker's end again),
  // and a large library's save is no part of a quit that changes nothing.
  bool any = false;
  deps_.store.Read([&](const core::Library& lib) { any = std::ranges::any_of(lib.jobs, pausable); });
  if (!any) return;
  // A failed save leaves the library as it was; the quit goes on either way.
  (void)deps_.store.Update([&](core::Library& lib) -> Status {
    for (auto& j : lib.jobs)
      if (pausable(j)) j.status = "paused";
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
  // The queued jobs alone: a copy of a large library's studies is no part of a dispatch.
  std::string owner;
  std::vector<core::Job> queued;
  deps_.store.Read([&](const core::Library& l) {
    if (!l.account) return;
    owner = l.account->Key();
    for (const auto& job : l.jobs)
      if (job.status == "queued" && job.owner == owner) queued.push_back(job);
  });
  for (const auto& job : queued) {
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
    // A failed save leaves the library as it was; the next start's recovery finds the job there.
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
    // A stage that cannot go now is removed by the next start's recovery.
    (void)core::RemoveManaged(work, work / core::PathFromUtf8(kStageFolderName));
    const core::Library snap = deps_.store.Snapshot();
    for (const auto& j : snap.jobs)
      // The job is cancelled either way; its work folder then goes at the next start.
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
  const fs::path part = work / core::PathFromUtf8(kPartialFileName);
  std::int64_t have = 0;
  if (auto st = core::Fs().EntryStatus(part); st && st->exists) have = static_cast<std::int64_t>(st->size);
  auto free = options_.freeSpace(core::PathFromUtf8(job.root));
  if (!free) return Fail(std::move(free.error()));
  if (auto st = core::CheckSpace(*free, job.package.bytes, job.package.expanded, have); !st) return st;
  // 6, 7. The download.
  progress(job.id, "downloading", have, job.package.bytes);
  {
    progressReporter downloading(options_.progressEvery, [&](std::int64_t n, std::int64_t total) {
      progress(job.id, "downloading", n, total);
    });
    auto downloaded = [&](std::int64_t n) { downloading.Record(n, job.package.bytes); };
    if (auto st = core::Download(ctx, part, deps_.fetch, downloaded, job.package, options_.download); !st) {
      // A cut between two reports still shows what download.part holds.
      downloading.Flush();
      return st;
    }
    downloading.Flush();
  }
  // 8, 9. A stage left by an earlier attempt goes; unpacking starts.
  const fs::path stage = work / core::PathFromUtf8(kStageFolderName);
  if (auto st = core::RemoveManaged(work, stage); !st) return st;
  progress(job.id, "extracting", 0, job.package.expanded);
  // The content into the stage.
  std::string stored;
  if (job.package.adapter.starts_with("file-")) {
    auto name = attachmentFilename(job);
    if (!name) return Fail(std::move(name.error()));
    stored = *name;
    if (auto st = core::Fs().CreateFolder(stage, 0700); !st) return st;
    if (auto st = core::MoveNew(part, stage / core::PathFromUtf8(stored)); !st) return st;
  } else {
    progressReporter extracting(options_.progressEvery, [&](std::int64_t n, std::int64_t total) {
      progress(job.id, "extracting", n, total);
    });
    auto extracted = core::Extract(ctx, part, stage, static_cast<std::uint64_t>(job.package.expanded),
                                   job.kind == "viewer", [&](std::uint64_t n) {
                                     extracting.Record(static_cast<std::int64_t>(n), job.package.expanded);
                                   });
    if (!extracted) return Fail(std::move(extracted.error()));
    extracting.Flush();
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
