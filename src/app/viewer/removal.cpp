/*
 * Deletes an installed viewer version together with the work folders of its jobs, then proves that
 * they are gone before the library forgets the version. Under `viewerMu`, removalTargets chooses
 * and checks the folders, deletionPlan lists their entries, and removeViewerFiles deletes,
 * verifies and updates the library. The shared record `viewerRemoval` carries the state through
 * checking, deleting and verifying to done, or to error. Since the version stays listed until the
 * end, a removal that failed can be started again.
 */
#include "app/viewer/removal.h"

#include <algorithm>
#include <cerrno>
#include <regex>
#include <set>
#include <system_error>

#include "app/shell/app.h"
#include "app/library/markers.h"
#include "app/shell/reply.h"
#include "app/viewer/folders.h"
#include "core/file_system.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/same_path.h"

namespace kestrova {
namespace fs = std::filesystem;

namespace {

bool finished(const core::Job& j) { return j.status == "done" || j.status == "cancelled"; }

// Elements are compared whole: D:/Data/patients/7 matches, D:/Data/patients2/7 does not.
bool hasPatientsElement(const fs::path& p) {
  return std::ranges::any_of(p,
                             [](const fs::path& part) { return core::SamePath(part, core::PathFromUtf8("patients")); });
}

}  // namespace

// Only reads, so it can run inside a store update. The version's folder is the first target;
// removeViewerFiles relies on that when it looks up the parent folder.
Result<RemovalTargets> removalTargets(const std::string& id, const core::Library& library) {
  static const std::regex kHash("^[a-f0-9]{64}$");
  // Exactly 64 lowercase hex digits; the same hash in capitals is refused.
  if (!std::regex_match(id, kHash)) return Fail(Error::Invalid("Некорректный идентификатор версии"));
  auto it = std::ranges::find_if(library.viewers, [&](const auto& v) { return v.package.id == id; });
  if (it == library.viewers.end()) return Fail(Error::NotFound("Версия не найдена"));
  RemovalTargets out{{}, *it};
  const fs::path folder = core::PathFromUtf8(it->path).lexically_normal();
  const Error unconfirmed = Error::Invalid("Расположение версии не подтверждено");
  // The path comes from a stored record and everything below it will be deleted, so it must be
  // absolute, carry a valid version name and sit directly in a versions folder. A drive root, for
  // one, fails here.
  if (!folder.is_absolute() || !validViewerFolder(core::Utf8Of(folder.filename()), it->package) ||
      core::Utf8Of(folder.parent_path().filename()) != kViewersFolderName)
    return Fail(unconfirmed);
  if (viewerRunning(library, id))
    return Fail(Error::Busy("Эта версия используется. Сначала закройте её окно Romexis"));
  // The only version may go while it is the default.
  if (library.settings.defaultViewer == id && library.viewers.size() > 1)
    return Fail(Error::Invalid("Сначала выберите другую версию по умолчанию"));
  // An unfinished removal of this very version may be started again.
  if (const auto& r = library.viewerRemoval;
      r && r->status != "done" && !(r->package.id == id && core::SamePath(core::PathFromUtf8(r->path), folder)))
    return Fail(Error::Busy("Сначала завершите удаление предыдущей версии"));
  out.targets.push_back(folder);
  // Work folders of finished jobs go too, as they can still hold files, such as the backup of a
  // reinstall whose clean-up failed. An unfinished job stops the removal, because it may still be
  // writing there.
  for (const auto& j : library.jobs) {
    if (j.kind != "viewer" || j.package.id != id) continue;
    if (!finished(j)) return Fail(Error::Busy("Сначала завершите или отмените загрузку этой версии"));
    // The work folder's path is built from the job's fields, so the job is validated before that
    // path becomes a target.
    if (!validJob(j)) return Fail(Error::Invalid("Нельзя подтвердить временную папку версии"));
    out.targets.push_back(jobWorkFolder(j).lexically_normal());
  }
  // Every target passes these checks before anything is deleted; one bad target refuses the whole
  // removal.
  for (const auto& t : out.targets) {
    if (auto st = core::NoLinks(t); !st) return Fail(std::move(st.error()));
    if (hasPatientsElement(t)) return Fail(Error::Invalid("Папки пациентов нельзя удалять вместе с Viewer"));
    if (overlapsStudy(library, t))
      return Fail(Error::Invalid("Путь версии пересекается с исследованием. Удаление остановлено"));
  }
  // On a disconnected disk the version's folder would look already gone, and the removal would
  // seem to succeed. A visible parent folder rules that out.
  auto parent = core::Fs().EntryStatus(folder.parent_path());
  if (!parent || !parent->exists || !parent->isDir) return Fail(Error("Папка версий недоступна. Проверьте диск"));
  return out;
}

namespace {

// Adds a folder before its contents, the order that deletionPlan reverses. The link check comes
// before the listing, so the walk does not go through a link to files elsewhere; the first error
// ends it.
Status walk(const fs::path& target, const fs::path& p, std::vector<fs::path>& out, std::set<std::string>& seen) {
  if (p != target && !core::Within(target, p))
    return Fail(Error::Invalid("Удаление за пределами папки версии запрещено"));
  if (auto st = core::NoLinks(p); !st) return st;
  // An entry reached from two targets is planned once, so the total counts it once.
  if (seen.insert(core::PathKey(p)).second) out.push_back(p);
  auto st = core::Fs().EntryStatus(p);
  if (!st) return Fail(std::move(st.error()));
  if (!st->isDir) return Ok();
  auto names = core::Fs().List(p);
  if (!names) return Fail(std::move(names.error()));
  for (const auto& name : *names)
    if (auto s = walk(target, p / name, out, seen); !s) return s;
  return Ok();
}

}  // namespace

// Nothing is deleted here, and an error anywhere yields no plan at all, so an unreadable subfolder
// is found before the first file goes.
Result<std::vector<fs::path>> deletionPlan(const std::vector<fs::path>& targets) {
  std::vector<fs::path> out;
  std::set<std::string> seen;
  for (const auto& t : targets) {
    auto st = core::Fs().EntryStatus(t);
    if (!st) return Fail(std::move(st.error()));
    // An absent target is skipped, which lets a repeated removal pass over what is already gone. A
    // symlink goes on to the walk even when it is reported as not existing, so that the link check
    // there sees it.
    if (!st->exists && !st->isSymlink) continue;
    if (auto s = walk(t, t, out, seen); !s) return Fail(std::move(s.error()));
  }
  // A folder can be removed only when empty. The walk gives A, A/b, A/b/c, A/d; reversed, it is
  // A/d, A/b/c, A/b, A.
  std::ranges::reverse(out);
  return out;
}

// Needs an existing removal record and replaces its status, counts and error in one update. The
// page is notified even when the save fails; the returned status tells the caller.
Status ViewerRemover::removalProgress(const std::string& status, std::int64_t done, std::int64_t total,
                                      const std::string& error) const {
  Status st = store.Update([&](core::Library& lib) -> Status {
    if (!lib.viewerRemoval) return Fail(Error::NotFound("Не найдено состояние удаления"));
    lib.viewerRemoval->status = status;
    lib.viewerRemoval->done = done;
    lib.viewerRemoval->total = total;
    lib.viewerRemoval->error = error;
    return Ok();
  });
  if (emit) emit();
  return st;
}

namespace {

// One planned entry; a file refused for lack of permission is made writable once.
Status removeEntry(const fs::path& p) {
  // Checked again at the moment of deletion, since the entry may have been replaced by a link
  // after the plan was made.
  if (auto st = core::NoLinks(p); !st) return st;
  Status st = core::Fs().Remove(p);
  if (st) return Ok();
  const int err = st.error().Errno();
  // Already gone is the wanted result, so it counts as removed.
  if (err == ENOENT) return Ok();
  if (err == EACCES || err == EPERM) {
    auto entry = core::Fs().EntryStatus(p);
    if (entry && !entry->exists) return Ok();
    if (entry && entry->exists && !entry->isDir && !entry->isSymlink) {
      // Its owner may write it (the rest of its mode stays); a refusal shows in the removal after it.
      (void)core::Fs().SetPermission(p, entry->mode | 0200);
      // The second and last attempt; folders and links don't get one.
      st = core::Fs().Remove(p);
      if (st || st.error().Errno() == ENOENT) return Ok();
    }
  }
  // A removal can report an error although the entry has vanished meanwhile. Only a lookup that
  // succeeds and finds nothing turns the failure into success; otherwise the latest error is
  // returned.
  auto gone = core::Fs().EntryStatus(p);
  if (gone && !gone->exists) return Ok();
  return st;
}

}  // namespace

// Stops at the first entry that can't be removed. What was deleted stays deleted, but the library
// still lists the version, so a new attempt plans only the rest. With an empty plan the loop is
// skipped, and verification and the library update still follow.
Status ViewerRemover::removeViewerFiles(const std::string& id, const RemovalTargets& t) const {
  auto plan = deletionPlan(t.targets);
  if (!plan) return Fail(std::move(plan.error()));
  const auto total = static_cast<std::int64_t>(plan->size());
  if (auto st = removalProgress("deleting", 0, total); !st) return st;
  auto last = std::chrono::steady_clock::now();
  std::int64_t done = 0;
  for (const auto& p : *plan) {
    if (auto st = removeEntry(p); !st) return Fail(Error::Wrap(core::Utf8Of(p.filename()) + ": ", st.error()));
    ++done;
    const auto now = std::chrono::steady_clock::now();
    // Each report saves the library, so reports are spaced by time. With an interval of 200 ms,
    // 5000 entries deleted in one second give about five saves instead of 5000; the last entry is
    // reported regardless.
    if (now - last >= progressEvery || done == total) {
      last = now;
      if (auto st = removalProgress("deleting", done, total); !st) return st;
    }
  }
  if (auto st = removalProgress("verifying", total, total); !st) return st;
  // A lost disk would make each target look absent. Listing the versions folder first shows that
  // the lookups below mean something.
  if (auto listed = core::Fs().List(t.targets.front().parent_path()); !listed)
    return Fail(Error("Диск с версиями недоступен. Проверка удаления не завершена"));
  for (const auto& target : t.targets) {
    auto st = core::Fs().EntryStatus(target);
    // Absence has to be proven: a failed link check or lookup counts as not removed.
    if (!core::NoLinks(target) || !st || st->exists || st->isSymlink)
      return Fail(Error("Проверка не подтвердила удаление папки версии"));
  }
  // The version, the default setting, its jobs and the final state change in one update, so a
  // reader doesn't find a default or a job that names a version already dropped.
  Status st = store.Update([&](core::Library& lib) -> Status {
    std::erase_if(lib.viewers, [&](const core::InstalledViewer& v) { return v.package.id == id; });
    // Happens when the only installed version was also the default; the default is then left
    // empty.
    if (lib.settings.defaultViewer == id) lib.settings.defaultViewer.clear();
    std::erase_if(lib.jobs, [&](const core::Job& j) { return j.kind == "viewer" && j.package.id == id; });
    // Recreated if it has disappeared, so that the result is still recorded.
    if (!lib.viewerRemoval) lib.viewerRemoval = core::ViewerRemoval{t.version.package, t.version.path, "", 0, 0, ""};
    lib.viewerRemoval->status = "done";
    lib.viewerRemoval->done = total;
    lib.viewerRemoval->total = total;
    lib.viewerRemoval->error.clear();
    return Ok();
  });
  if (emit) emit();
  return st;
}

// For the start of the program, when no removal can be running: a state of checking, deleting or
// verifying was then left by a run that ended midway. It becomes an error, while done and error
// stay as they are. No files are touched.
void recoverViewerRemoval(core::Store& store) {
  const auto interrupted = [](const std::optional<core::ViewerRemoval>& r) {
    return r && (r->status == "checking" || r->status == "deleting" || r->status == "verifying");
  };
  // Most starts find nothing to mark; a large library's save is not made for nothing.
  bool needed = false;
  store.Read([&](const core::Library& lib) { needed = interrupted(lib.viewerRemoval); });
  if (!needed) return;
  // A removal that stays marked as running is marked interrupted again at the next start.
  (void)store.Update([&](core::Library& lib) -> Status {
    auto& r = lib.viewerRemoval;
    // Tested again inside the update, since the record was read in a separate step.
    if (interrupted(r)) {
      r->status = "error";
      r->error = std::string(kRemovalInterruptedText);
    }
    return Ok();
  });
}

namespace {

// Unlike a reinstall, which waits for the lock, a removal is refused at once when the lock is
// taken.
Result<Json> deleteViewer(App& app, const std::string& id, bool confirmed) {
  if (!confirmed) return Fail(Error::Invalid("Подтвердите удаление версии"));
  // Held to the end: no opening, reinstall swap or other removal meanwhile.
  auto held = app.viewerMu.Try();
  if (!held) return Fail(held.error());
  RemovalTargets targets;
  // The checks and the checking mark share one update, so they act on the same library state. The
  // targets are handed out through the captured variable for the deletion that follows.
  Status checked = app.Store().Update([&](core::Library& lib) -> Status {
    auto t = removalTargets(id, lib);
    if (!t) return Fail(std::move(t.error()));
    targets = std::move(*t);
    lib.viewerRemoval = core::ViewerRemoval{targets.version.package, targets.version.path, "checking", 0, 0, ""};
    return Ok();
  });
  if (!checked) return Fail(checked.error());
  app.emit();
  const ViewerRemover remover{app.Store(), [&app] { app.emit(); }};
  Status removed = remover.removeViewerFiles(id, targets);
  if (!removed) {
    // Closing windows does not help on a read-only disk; the failure's text already says why.
    const std::string advice =
        removed.error().ReadOnly() ? "." : " Закройте использующие версию окна и повторите удаление.";
    const std::string text =
        "Удаление не завершено. " + removed.error().Message() + advice + " КТ и изображения не затронуты.";
    // The error record keeps the last saved counts. They can lag behind the disk: if entry 41 of
    // 100 fails and the last save was at 30, the page shows 30 of 100.
    const core::Library snap = app.Store().Snapshot();
    std::int64_t done = 0, total = 0;
    if (snap.viewerRemoval) {
      done = snap.viewerRemoval->done;
      total = snap.viewerRemoval->total;
    }
    // The removal's own error is the one to report; the page is told it in the reply.
    (void)remover.removalProgress("error", done, total, text);
    // The original error stays attached as the cause, beneath the text shown to the user.
    return Fail(Error(text).WithCause(removed.error()));
  }
  return Json{{"deleted", true}, {"verified", true}};
}

}  // namespace

Result<Json> DeleteViewer(App& app, const std::string& id, bool confirmed) { return deleteViewer(app, id, confirmed); }

}  // namespace kestrova

#include "app/viewer/reinstall.h"
#include "webview/bindings.h"

namespace kestrova {

// The handlers keep a reference to `app`, so it must outlive the table. If the first binding
// fails, the second is not tried.
Status RegisterViewerVersions(App& app, webview::Bindings& table) {
  if (auto s = table.Bind("ReinstallViewer", Replying([&app](const std::string& id, bool confirmed) {
        return ReinstallViewer(app, id, confirmed);
      }));
      !s)
    return s;
  return table.Bind("DeleteViewer", Replying([&app](const std::string& id, bool confirmed) {
                      return DeleteViewer(app, id, confirmed);
                    }));
}

}  // namespace kestrova
