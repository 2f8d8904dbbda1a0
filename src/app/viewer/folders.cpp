/*
 * Proves that a folder holds a given viewer package, and renames hash-named version folders at
 * start. migrateViewerFolders supplies the busy test and logs failures; migrateViewerFoldersWhen
 * copies the version list and runs migrateOne on each candidate. The rename and the library
 * entries that name the folder change inside one store update. If that update fails after the
 * rename, the folder is moved back, so that disk and library agree again. When even that fails, a
 * later start finds the folder under its new name and only corrects the library.
 */
#include "app/viewer/folders.h"

#include <algorithm>
#include <regex>

#include "app/shell/app.h"
#include "app/library/markers.h"
#include "app/library/queue.h"
#include "app/library/recovery.h"
#include "app/library/layout.h"
#include "core/archive.h"
#include "core/file_system.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/same_path.h"
#include "platform/process.h"
#include "platform/romexis.h"

namespace kestrova {
namespace fs = std::filesystem;

// The marker must come from a viewer job for the same package, and the package id must itself be
// its valid SHA-256, so a package with any other kind of id is refused even if the marker matches.
Status confirmedViewerFolder(const fs::path& folder, const core::Package& package) {
  auto marker = readArtifactMarker(folder / core::PathFromUtf8(kArtifactMarkerName));
  if (!marker) return Fail(std::move(marker.error()));
  const core::Job& j = marker->job;
  if (j.kind != "viewer" || j.package.id != package.id || j.package.sha256 != package.sha256 ||
      package.id != package.sha256 || !core::ValidPackageHash(package.id))
    return Fail(Error::Invalid("Не подтверждена принадлежность папки версии Romexis"));
  if (auto home = core::ViewerHome(folder); !home) return Fail(std::move(home.error()));
  return Ok();
}

// Both directions count: with a study in D:\a\b, the folders D:\a and D:\a\b\c both overlap it.
// Studies without a path are skipped.
bool overlapsStudy(const core::Library& library, const fs::path& folder) {
  return std::ranges::any_of(library.studies, [&](const core::Study& s) {
    if (s.path.empty()) return false;
    const fs::path study = core::PathFromUtf8(s.path);
    return core::SamePath(study, folder) || core::Within(folder, study) || core::Within(study, folder);
  });
}

// The creation time is checked with the process id, because Windows reuses ids and a later process
// could carry the same one.
bool viewerRunning(const core::Library& library, const std::string& packageId) {
  return library.running && library.running->viewer == packageId &&
         platform::Alive(library.running->pid, library.running->created);
}

namespace {

// Every status other than done and cancelled counts as unfinished, so a job that stopped in some
// other state still blocks the rename.
bool viewerJobUnfinished(const core::Library& lib, const std::string& packageId) {
  return std::ranges::any_of(lib.jobs, [&](const core::Job& j) {
    return j.kind == "viewer" && j.package.id == packageId && j.status != "done" && j.status != "cancelled";
  });
}

// One version's rename inside one store update; `moved` tells the caller to move it back when
// the update fails afterwards.
Status migrateOne(core::Store& store, const core::InstalledViewer& version, const ViewerBusyFunc& busy,
                  fs::path& from, fs::path& to, bool& moved) {
  return store.Update([&](core::Library& lib) -> Status {
    // The version came from an earlier copy of the list, so it is looked up again here by id and
    // path. One that has gone or moved since then needs no work and is no failure.
    auto it = std::ranges::find_if(lib.viewers, [&](const core::InstalledViewer& v) {
      return v.package.id == version.package.id && v.path == version.path;
    });
    if (it == lib.viewers.end()) return Ok();
    // Skipped until a later start.
    const std::string& id = it->package.id;
    if (viewerUnderRemoval(lib, id) || (busy && busy(*it)) || viewerRunning(lib, id) || viewerJobUnfinished(lib, id))
      return Ok();
    const fs::path old = core::PathFromUtf8(it->path).lexically_normal();
    // Only a folder directly inside the viewers folder may be renamed; this keeps a wrong path in
    // the library from moving some other directory.
    if (!old.is_absolute() || core::Utf8Of(old.parent_path().filename()) != kViewersFolderName)
      return Fail(Error::Invalid("Недопустимое расположение версии"));
    const fs::path renamed = old.parent_path() / core::PathFromUtf8(viewerFolderName(it->package));
    for (const fs::path& p : {old, renamed}) {
      if (auto st = core::NoLinks(p); !st) return st;
      if (overlapsStudy(lib, p)) return Fail(Error::Invalid("Папка версии пересекается с исследованием"));
    }
    // The library as it was before the first rename ever.
    const fs::path backup = core::PathFromUtf8(core::Utf8Of(store.Path()) + std::string(kMigrationBackupSuffix));
    // Written only when absent: a second version or a later start would otherwise replace it with
    // a library that already holds renamed paths. It must also precede the change to it->path
    // below.
    auto there = core::Fs().EntryStatus(backup);
    if (!there) return Fail(std::move(there.error()));
    if (!there->exists)
      if (auto st = core::AtomicWrite(backup, core::ToJson(lib).dump(2), 0600); !st) return st;
    auto oldThere = core::Fs().EntryStatus(old);
    if (!oldThere) return Fail(std::move(oldThere.error()));
    if (!oldThere->exists) {
      // An earlier start moved it and could not save the library.
      if (auto st = confirmedViewerFolder(renamed, it->package); !st) return st;
    } else {
      // The folder is confirmed before it is moved, so a directory of unknown content stays where
      // it is.
      if (auto st = confirmedViewerFolder(old, it->package); !st) return st;
      if (auto st = commitDirectory(old, renamed); !st) return st;
      from = old;
      to = renamed;
      // Set only once the rename has succeeded; every earlier return leaves it false and the
      // caller has nothing to put back.
      moved = true;
    }
    const std::string name = core::Utf8Of(renamed.filename());
    it->path = core::Utf8Of(renamed);
    // Jobs for this package follow the rename only if their root has the same viewers folder; a
    // job for the same package under another root keeps its name.
    for (auto& j : lib.jobs)
      if (j.kind == "viewer" && j.package.id == id &&
          core::SamePath(core::PathFromUtf8(j.root) / core::PathFromUtf8(kViewersFolderName), old.parent_path()))
        j.viewerFolder = name;
    if (lib.viewerRemoval && core::SamePath(core::PathFromUtf8(lib.viewerRemoval->path), old)) lib.viewerRemoval->path = core::Utf8Of(renamed);
    return Ok();
  });
}

Error joined(const std::vector<Error>& errors) {
  std::string text;
  for (const auto& e : errors) {
    if (!text.empty()) text += "\n";
    text += e.Message();
  }
  return Error(text);
}

}  // namespace

Status migrateViewerFoldersWhen(core::Store& store, const ViewerBusyFunc& busy) {
  std::vector<core::InstalledViewer> viewers;  // the studies are not copied
  store.Read([&](const core::Library& l) { viewers = l.viewers; });
  std::vector<Error> failures;
  for (const auto& v : viewers) {
    // Only a folder still named exactly by its package id is a candidate, so versions renamed by
    // an earlier start drop out here and repeated starts do no further work.
    if (core::PathFromUtf8(v.path).lexically_normal().filename() != core::PathFromUtf8(v.package.id) ||
        viewerFolderName(v.package).empty())
      continue;
    fs::path from, to;
    bool moved = false;
    Status st = migrateOne(store, v, busy, from, to, moved);
    if (st) continue;
    Error err = st.error();
    // Reached when a step after the rename failed. If moving back fails too, both messages are
    // reported.
    if (moved) {
      // The library still names the old folder: put the folder back under that name.
      if (auto back = commitDirectory(to, from); !back) err = joined({err, back.error()});
    }
    failures.push_back(Error::Wrap("Romexis " + v.package.version + ": ", err));
  }
  if (failures.empty()) return Ok();
  return Fail(joined(failures));
}

void migrateViewerFolders(App& app) {
  auto busy = [](const core::InstalledViewer& v) {
    // A failed process query counts as busy, so the version is left for a later start rather than
    // renamed under a running viewer.
    auto found = platform::RomexisProcesses({v.path});
    return !found || !found->empty();
  };
  Status st = migrateViewerFoldersWhen(app.Store(), busy);
  // Only a note for support: the start goes on after a failed migration either way.
  if (!st) (void)core::AtomicWrite(app.Dir() / core::PathFromUtf8(kMigrationLogName), st.error().Message(), 0600);
}

}  // namespace kestrova
