/*
 * Swaps an installed viewer folder for a freshly unpacked copy by moving folders, so the old copy
 * can be put back until the new one is registered. Queuing and swapping are separate:
 * ReinstallViewer checks the request and adds a job, and commitViewerReplacement later takes that
 * job's stage folder, moves the installed folder to `previous`, moves the stage into its place and
 * registers it. A crash between the moves leaves no separate record; recoverViewerReplacement
 * tells how far the swap got from which folders exist and from the marker in the target.
 */
#include "app/viewer/reinstall.h"

#include <algorithm>

#include "app/library/signed_in.h"
#include "app/shell/app.h"
#include "app/library/markers.h"
#include "app/library/downloads.h"
#include "app/library/layout.h"
#include "app/viewer/folders.h"
#include "core/archive.h"
#include "core/crypto.h"
#include "core/file_system.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/same_path.h"

namespace kestrova {
namespace fs = std::filesystem;

namespace {

constexpr const char* kUnprovenCopyText = "Неподтверждённая копия Viewer";

fs::path previousFolder(const core::Job& job) { return jobWorkFolder(job) / core::PathFromUtf8(kPreviousFolderName); }

// Any status other than done and cancelled counts as unfinished, so a queued, downloading or
// extracting job for the package holds back a second one.
bool unfinishedViewerJob(const core::Library& lib, const std::string& packageId) {
  return std::ranges::any_of(lib.jobs, [&](const core::Job& j) {
    return j.kind == "viewer" && j.package.id == packageId && j.status != "done" && j.status != "cancelled";
  });
}

// The result keeps the first error's kind, so callers still classify the failure by what went
// wrong first; the second adds only its text.
Error joinedText(const Error& a, const Error& b) { return Error(a.Message() + "\n" + b.Message(), a.Kind()); }

}  // namespace

// Changes nothing in the library or on disk, so it can be run again to repeat the checks. The
// job's location comes from the installed version's own record, not from the caller.
Result<core::Job> replacementJob(const core::Library& library, const core::Package& package, core::TimePoint now) {
  if (viewerUnderRemoval(library, package.id)) return Fail(Error::Busy("Сначала завершите удаление этой версии"));
  if (auto signedIn = requireSignedIn(library); !signedIn) return Fail(signedIn.error());
  if (!core::ValidPackageHash(package.id) || package.id != package.sha256)
    return Fail(Error::Invalid("Недопустимый пакет Viewer"));
  if (viewerRunning(library, package.id))
    return Fail(Error::Busy("Эта версия сейчас используется. Сначала закройте её окно Romexis"));
  if (unfinishedViewerJob(library, package.id))
    return Fail(Error::Busy("Для этой версии уже есть загрузка. Продолжите или отмените её в очереди"));
  auto it = std::ranges::find_if(library.viewers, [&](const auto& v) { return v.package.id == package.id; });
  if (it == library.viewers.end()) return Fail(Error::NotFound("Версия не установлена"));
  const fs::path folder = core::PathFromUtf8(it->path).lexically_normal();
  core::Job job;
  job.reinstall = true;
  job.kind = "viewer";
  job.status = "queued";
  job.id = core::RandomID();
  job.owner = library.account->Key();
  job.package = package;
  // The root is two levels above the version's folder: with D:/Data/X/abc installed, it is D:/Data
  // and the folder name is abc.
  job.root = core::Utf8Of(folder.parent_path().parent_path());
  const std::string name = core::Utf8Of(folder.filename());
  // The folder name is stored only when it differs from the package id; otherwise the field stays
  // empty.
  if (name != package.id) job.viewerFolder = name;
  job.createdAt = core::Time::At(now);
  const Error unconfirmed = Error::Invalid("Расположение версии не подтверждено");
  // Round trip: the path rebuilt from the new job must lead back to the installed folder. Without
  // this, a folder laid out differently would give a job that swaps some other place.
  if (!validJob(job) || !core::SamePath(artifactPath(job), folder)) return Fail(unconfirmed);
  if (auto st = core::NoLinks(folder); !st) return Fail(std::move(st.error()));
  return job;
}

// The job id is what tells the new copy from the old one, since both can hold the same package
// with the same hash. A marker that can't be read counts as no proof.
bool isViewerReplacement(const fs::path& folder, const core::Job& job) {
  auto marker = readArtifactMarker(folder / core::PathFromUtf8(kArtifactMarkerName));
  if (!marker) return false;
  const core::Job& j = marker->job;
  return j.id == job.id && j.reinstall && j.kind == "viewer" && j.package.sha256 == job.package.sha256 &&
         j.owner == job.owner;
}

// Three outcomes: no `previous`, nothing to do; `previous` without a target, the old copy moves
// back; both, accepted only with proof that the target is this job's copy. Running it again after
// success is harmless, but Ok does not mean that `previous` is gone.
Status recoverViewerReplacement(const core::Job& job) {
  if (!job.reinstall || !validJob(job)) return Fail(Error::Invalid("Недопустимая переустановка"));
  const fs::path target = artifactPath(job);
  const fs::path previous = previousFolder(job);
  if (auto st = core::NoLinks(target); !st) return st;
  if (auto st = core::NoLinks(previous); !st) return st;
  auto havePrevious = core::EntryExists(previous);
  // A failed lookup is returned, not taken as absence; otherwise a disk error would look like a
  // swap that needs no repair.
  if (!havePrevious) return Fail(std::move(havePrevious.error()));
  if (!*havePrevious) return Ok();
  auto haveTarget = core::EntryExists(target);
  if (!haveTarget) return Fail(std::move(haveTarget.error()));
  // The new copy never arrived: the old one returns.
  if (!*haveTarget) return core::Fs().MoveNoReplace(previous, target);
  // Both: the swap completed only when the target proves to be this job's copy. The backup
  // then goes with the work folder, which is removed only after the registration.
  if (!isViewerReplacement(target, job) || !core::ViewerHome(target))
    return Fail(Error(
        "Не удалось подтвердить замену Viewer. Резервная копия сохранена; нужна проверка папки переустановки"));
  return Ok();
}

// The checks come before the first move, so a refusal there leaves the installed copy where it
// was, apart from an earlier swap being repaired. A failure after the moves keeps the backup.
Status commitViewerReplacement(const JobStorage& env, core::NamedMutex& viewerMu, const Context& ctx,
                               const fs::path& stage, const core::Job& job) {
  // Kept until return, so the running check below and the moves happen under one hold of the lock.
  auto held = viewerMu.Lock();
  const Error unproven = Error::Invalid(kUnprovenCopyText);
  if (!job.reinstall || !validJob(job)) return Fail(unproven);
  // The stage is moved as a whole, so only this job's own stage folder is accepted, whatever path
  // the caller passes.
  if (stage.lexically_normal() != (jobWorkFolder(job) / core::PathFromUtf8(kStageFolderName)).lexically_normal())
    return Fail(unproven);
  if (!isViewerReplacement(stage, job)) return Fail(unproven);
  if (auto home = core::ViewerHome(stage); !home) return Fail(std::move(home.error()));
  const fs::path target = artifactPath(job);
  {
    const core::Library snap = env.store.Snapshot();
    if (viewerRunning(snap, job.package.id))
      return Fail(Error::Busy("Версия используется. Закройте Romexis и повторите переустановку"));
    // The version may have been removed or relocated since the job was queued; the library must
    // still list it at exactly this target.
    if (!std::ranges::any_of(snap.viewers, [&](const core::InstalledViewer& v) {
          return v.package.id == job.package.id && core::SamePath(core::PathFromUtf8(v.path), target);
        }))
      return Fail(Error::Invalid("Установленная версия изменилась. Обновите список версий"));
  }
  if (auto st = recoverViewerReplacement(job); !st) return st;
  // The last point where cancelling counts. The context is not looked at once the moves begin, so
  // a cancel can't stop the swap halfway.
  if (auto st = ctx.Err(); !st) return st;
  const fs::path previous = previousFolder(job);
  auto havePrevious = core::EntryExists(previous);
  // Recovery returns Ok with both folders present when the target is already this job's copy.
  // Going on would need a second backup in the same place, so the swap stops here, as it does when
  // the lookup fails.
  if (!havePrevious || *havePrevious)
    return Fail(Error("Резервная копия уже существует; повторная замена остановлена"));
  // The installed copy steps aside.
  auto haveTarget = core::EntryExists(target);
  if (!haveTarget) return Fail(std::move(haveTarget.error()));
  // A missing target is accepted: there is then nothing to set aside, and nothing to put back if
  // the next move fails.
  if (*haveTarget)
    if (auto st = core::Fs().MoveNoReplace(target, previous); !st) return st;
  // If the stage can't move in, the old copy returns at once. Should that fail too, both texts are
  // reported and the old copy stays in `previous`, where the next recovery finds it without a
  // target and moves it back.
  if (auto st = core::Fs().MoveNoReplace(stage, target); !st) {
    Error err = st.error();
    if (*haveTarget)
      if (auto back = core::Fs().MoveNoReplace(previous, target); !back) err = joinedText(err, back.error());
    return Fail(err);
  }
  // Until registered, the old copy stays in `previous`.
  auto registered = registerArtifact(env, job);
  // No rollback here: the new copy stays in place beside the backup, a state that recovery accepts
  // by the target's marker.
  if (!registered) return Fail(std::move(registered.error()));
  if (!*registered) return Fail(Error("Не удалось подтвердить сохранённую копию"));
  // Registered: a work folder that cannot be removed now goes at the next start.
  (void)cleanJobTemp(env, job);
  return Ok();
}

// `isReplacement` looks at the job's final folder, not its stage, so it answers whether the new
// copy has already moved in.
ViewerReplacementHooks ViewerReplacement() {
  return {.recover = [](const core::Job& job) { return recoverViewerReplacement(job); },
          .isReplacement = [](const core::Job& job) { return isViewerReplacement(artifactPath(job), job); }};
}

namespace {

Result<Json> reinstallViewer(App& app, const std::string& id, bool confirmed) {
  if (!confirmed) return Fail(Error::Invalid("Подтвердите переустановку версии"));
  auto package = packageByID(*app.library, id);
  if (!package) return Fail(package.error());
  // This first pass runs without the lock, so a request that can't succeed is refused without
  // waiting. Its job is thrown away; the one queued comes from the second pass, made under the
  // lock from a fresh snapshot.
  if (auto job = replacementJob(app.Store().Snapshot(), *package, app.Now()); !job) return Fail(job.error());
  // Waits for an opening to end; the state may have changed meanwhile.
  auto held = app.viewerMu.Lock();
  auto job = replacementJob(app.Store().Snapshot(), *package, app.Now());
  if (!job) return Fail(job.error());
  // Copied first, because the job is moved away in the next call.
  const std::string jobId = job->id;
  if (auto st = addJobs(*app.library, {std::move(*job)}); !st) return Fail(st.error());
  return Json(jobId);
}

}  // namespace

Result<Json> ReinstallViewer(App& app, const std::string& id, bool confirmed) {
  return reinstallViewer(app, id, confirmed);
}

}  // namespace kestrova
