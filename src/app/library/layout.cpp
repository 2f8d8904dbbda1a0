/*
 * Chooses where downloads live on disk, and proves, commits and removes the study copies kept
 * there. A JSON marker stored with a copy says which job it belongs to. Deletion runs in a fixed
 * order: removeStudyFilesProgress first checks whether the copy is already gone,
 * resolveStudyLayout takes the root and record folder from the marker, validateResolvedStudy
 * compares the path with what those facts give, and removeResolvedStudy deletes. Markers are
 * placed before a shared file and removed after the content, so that an interrupted run can be
 * repeated.
 */
#include "app/library/layout.h"

#include <algorithm>
#include <vector>

#include "core/archive.h"
#include "core/file_system.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/record_names.h"
#include "core/same_path.h"

namespace kestrova {
namespace fs = std::filesystem;

namespace {

// The attachment value has three forms: empty for a CT, "folder" for an attachment kept as a whole
// folder, and otherwise the name of one file inside the study's path.
bool singleFileAttachment(const std::string& attachment) { return !attachment.empty() && attachment != "folder"; }

bool singleFileStudy(const core::Study& s) { return singleFileAttachment(s.attachment); }

std::string fileMarkerName(std::int64_t fileId) { return ".ks-file-" + std::to_string(fileId) + ".json"; }

bool notFound(const Error& e) { return e.Kind() == ErrorKind::NotFound; }

// Removes one entry after its link test; one already absent counts as removed.
Status removeEntry(const fs::path& p) {
  if (auto st = core::NoLinks(p); !st) return st;
  // When Remove fails, its own error is returned unless a second look shows the entry absent. If
  // that look fails too, the removal error still stands.
  auto removed = core::Fs().Remove(p);
  if (removed) return Ok();
  auto st = core::Fs().EntryStatus(p);
  if (st && !st->exists) return Ok();
  return removed;
}

bool isTopMarker(const fs::path& name) {
  const std::string text = core::Utf8Of(name);
  return text == ".ks-artifact.json" || text == ".ks-import.json" || text == ".ks-image.json";
}

struct treePlan {
  std::vector<fs::path> folders;  // walk order, the top first
  std::vector<fs::path> markers;
  std::vector<fs::path> files;
};

// Plans the deletion without removing anything, so a link or an unreadable entry stops it while
// the copy is still whole. A folder is recorded before its contents are walked; removeStudyTree
// relies on this when it goes through the list backwards to reach children before parents. A
// marker name counts as a marker only directly under the top; deeper down it is an ordinary file.
Status walkTree(const fs::path& top, const fs::path& folder, treePlan& plan) {
  auto names = core::Fs().List(folder);
  if (!names) return Fail(std::move(names.error()));
  for (const auto& name : *names) {
    const fs::path p = folder / name;
    if (auto st = core::NoLinks(p); !st) return st;
    auto st = core::Fs().EntryStatus(p);
    if (!st) return Fail(std::move(st.error()));
    if (st->isDir) {
      plan.folders.push_back(p);
      if (auto w = walkTree(top, p, plan); !w) return w;
    } else if (folder == top && isTopMarker(name)) {
      plan.markers.push_back(p);
    } else {
      plan.files.push_back(p);
    }
  }
  return Ok();
}

// The owner's folder R/Patients/<owner> of a study, for pruning; empty when unknown.
fs::path ownerFolder(const core::Study& s) {
  if (!s.recordFolder.empty())
    return core::PathFromUtf8(s.dataRoot) / core::PathFromUtf8(kPatientsFolderName) / core::PathFromUtf8(s.owner);
  // Older layout: <owner>/<record id>/<file id>/<hash>.
  const fs::path owner = core::PathFromUtf8(s.path).lexically_normal().parent_path().parent_path().parent_path();
  // Three steps up from <owner>/12/34/<hash> give <owner>. Both that name and its parent's must
  // match, otherwise the path has another shape and the caller prunes nothing.
  if (core::Utf8Of(owner.filename()) != s.owner || core::Utf8Of(owner.parent_path().filename()) != kPatientsFolderName)
    return {};
  return owner;
}

}  // namespace

// Keeps the files of one record under one root in one folder, even if the patient's name or birth
// date has since changed. A study already in the library decides first, then a queued job, then
// the caller's reservation, and only then is a new name built. In each list only the first match
// is looked at; if its folder name is invalid, the next source is tried. The result can be empty
// when the record id is not positive.
std::string chooseRecordFolder(const core::Library& library, const core::Job& job,
                               const ReservedRecordFolderFunc& reserved) {
  for (const auto& s : library.studies)
    if (s.owner == job.owner && s.record.id == job.record.id && s.dataRoot == job.root) {
      if (validRecordFolder(s.recordFolder, job.record.id)) return s.recordFolder;
      break;
    }
  for (const auto& j : library.jobs)
    if (j.owner == job.owner && j.record.id == job.record.id && j.root == job.root) {
      if (validRecordFolder(j.recordFolder, job.record.id)) return j.recordFolder;
      break;
    }
  if (reserved) {
    if (auto name = reserved(job); !name.empty()) return name;
  }
  return recordFolderName(job.record);
}

// Reuses the folder of an installed copy of the same package only if it lies directly in this
// root's versions folder and its name fits the package. A copy under another root is passed over
// and a versioned name is built. A version such as "6.4 beta" yields no name because of the space,
// and the job fails here.
Result<std::string> chooseViewerFolder(const core::Library& library, const core::Job& job) {
  const fs::path versions = core::PathFromUtf8(job.root) / core::PathFromUtf8(kViewersFolderName);
  for (const auto& v : library.viewers) {
    if (v.package.id != job.package.id) continue;
    const fs::path folder = core::PathFromUtf8(v.path);
    const std::string name = core::Utf8Of(folder.lexically_normal().filename());
    if (core::SamePath(folder.lexically_normal().parent_path(), versions) && validViewerFolder(name, job.package))
      return name;
  }
  std::string name = viewerFolderName(job.package);
  if (name.empty()) return Fail(Error::Invalid("Не удалось определить версию Romexis для имени папки"));
  return name;
}

// Such a job puts one file into the record's folder next to other documents. It therefore cannot
// own the folder as a whole, and its marker, commit and clean-up go by file id.
bool sharedAttachmentJob(const core::Job& job) {
  return !job.recordFolder.empty() && job.kind == "attachment" && job.package.adapter.starts_with("file-");
}

// In a shared folder each document has its own marker, for example .ks-file-12.json for file 12,
// so that one does not overwrite another's. Otherwise the folder holds a single copy and the
// marker has a fixed name.
fs::path artifactMarker(const core::Job& job) {
  if (sharedAttachmentJob(job)) return artifactPath(job) / core::PathFromUtf8(fileMarkerName(job.fileId));
  return artifactPath(job) / core::PathFromUtf8(kArtifactMarkerName);
}

Result<Artifact> readArtifactMarker(const fs::path& path) {
  if (auto st = core::NoLinks(path); !st) return Fail(std::move(st.error()));
  auto bytes = core::ReadFile(path);
  if (!bytes) return Fail(std::move(bytes.error()));
  return DecodeArtifact(*bytes);
}

Result<std::string> attachmentFilename(const core::Job& job) {
  std::string ext = job.package.adapter;
  if (ext.starts_with("file-")) ext.erase(0, 5);
  auto name = core::AttachmentFilename(job.fileId, ext, job.record);
  if (!name) return name;
  // A name starting with "file." would be the same for different documents: for file 12,
  // "file.pdf" becomes "Файл_12.pdf".
  if (!job.recordFolder.empty() && name->starts_with("file.")) {
    // Several documents share one record folder: the file id tells them apart.
    return "Файл_" + std::to_string(job.fileId) + name->substr(name->rfind('.'));
  }
  return name;
}

// Turns a stored attachment name into a path directly inside the folder. The name must be one
// plain component, and "folder" is refused because as an attachment value it means a whole folder.
// Callers use the returned path for moves and deletions, so the containment and link tests come
// before it is handed out.
Result<fs::path> safeAttachmentPath(const fs::path& folder, const std::string& name) {
  if (name.empty() || name == "folder" || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || core::Utf8Of(core::PathFromUtf8(name).filename()) != name)
    return Fail(Error::Invalid("Некорректное имя сохранённого файла"));
  if (auto safe = core::SafeArchiveName(name); !safe) return Fail(std::move(safe.error()));
  const fs::path path = folder / core::PathFromUtf8(name);
  if (!core::Within(folder, path)) return Fail(Error::Invalid("Некорректный путь файла"));
  if (auto st = core::NoLinks(path); !st) return Fail(std::move(st.error()));
  return path;
}

Status commitSharedAttachment(const fs::path& stage, const core::Job& job) {
  const fs::path stageMarker = stage / core::PathFromUtf8(kArtifactMarkerName);
  auto staged = readArtifactMarker(stageMarker);
  if (!staged || !ProvesJob(*staged, job)) return Fail(Error("Не подтверждена подготовленная копия"));
  const fs::path folder = artifactPath(job);
  auto target = safeAttachmentPath(folder, staged->attachment);
  if (!target) return Fail(std::move(target.error()));
  auto there = core::Fs().EntryStatus(*target);
  // A failed status query stops the commit as well: the file is moved only when the target is
  // known to be absent.
  if (!there || there->exists) return Fail(Error("Файл уже существует. Существующая копия не перезаписана"));
  if (auto st = core::Fs().CreateFolders(folder, 0700); !st) return st;
  const fs::path marker = artifactMarker(job);
  auto existing = readArtifactMarker(marker);
  // A marker that is already there may come from an earlier attempt. It is accepted only if it
  // proves the same job, with the same job id and file name; then the staged marker stays where it
  // is and only the file is moved. An unreadable marker also ends the commit.
  if (!existing && notFound(existing.error())) {
    if (auto st = core::MoveNew(stageMarker, marker); !st) return st;
  } else if (!existing || !ProvesJob(*existing, job) || existing->job.id != job.id ||
             existing->attachment != staged->attachment) {
    return Fail(Error("Сохранённая копия отличается. Удалите её через библиотеку перед новой загрузкой"));
  }
  // The marker goes first: a crash leaves nothing, a marker alone (finished by a retry or
  // removed by the clean-up) or both.
  return core::MoveNew(stage / core::PathFromUtf8(staged->attachment), *target);
}

bool studyPresent(const core::Study& study) { return studyFilesPresent(study.path, study.attachment); }

namespace {

constexpr std::string_view kImportMarkerName = ".ks-import.json";

bool entryExists(const fs::path& p) {
  auto st = core::Fs().EntryStatus(p);
  return st && st->exists;
}

}  // namespace

// A folder is a copy only with its ownership marker: a deletion killed after the marker went
// leaves the folder empty, and a new download must not take that for the file being there.
bool studyFilesPresent(const std::string& path, const std::string& attachment) {
  const fs::path p = core::PathFromUtf8(path);
  if (p.empty()) return false;
  if (singleFileAttachment(attachment)) {
    auto file = safeAttachmentPath(p, attachment);
    return file && entryExists(*file);
  }
  return entryExists(p / core::PathFromUtf8(kArtifactMarkerName)) ||
         entryExists(p / core::PathFromUtf8(kImportMarkerName));
}

// Unlike studyFilesPresent, this asks for no marker: a folder that merely exists, even empty,
// still counts as left behind.
bool studyFilesLeft(const core::Study& study) {
  fs::path p = core::PathFromUtf8(study.path);
  if (singleFileStudy(study)) {
    auto file = safeAttachmentPath(p, study.attachment);
    if (!file) return false;
    p = *file;
  }
  return !p.empty() && entryExists(p);
}

// True means there is nothing left to prove or delete, so the caller may skip the marker checks.
// False also covers doubtful cases, such as an empty or relative path, or something other than a
// folder at that place; those go on to the full removal. For a single file, the file and both
// possible markers must be absent, since a leftover marker still has to be removed.
Result<bool> studyFilesGone(const core::Study& study) {
  const fs::path folder = core::PathFromUtf8(study.path);
  if (folder.empty() || !folder.is_absolute()) return false;
  if (auto st = core::NoLinks(folder); !st) return Fail(std::move(st.error()));
  std::vector<fs::path> left;
  if (singleFileStudy(study)) {
    auto file = safeAttachmentPath(folder, study.attachment);
    if (!file) return false;
    left = {*file, folder / core::PathFromUtf8(fileMarkerName(study.fileId)),
            folder / core::PathFromUtf8(kArtifactMarkerName)};
  } else {
    auto there = core::Fs().EntryStatus(folder);
    if (!there) return Fail(std::move(there.error()));
    if (!there->exists) return true;
    if (!there->isDir) return false;
    auto names = core::Fs().List(folder);
    if (!names) return Fail(std::move(names.error()));
    if (!names->empty()) return false;
    // What a deletion killed after its last marker leaves; only an empty folder goes.
    if (auto st = core::Fs().Remove(folder); !st) return Fail(std::move(st.error()));
    return true;
  }
  for (const auto& p : left) {
    auto st = core::Fs().EntryStatus(p);
    if (!st) return Fail(std::move(st.error()));
    if (st->exists) return false;
  }
  return true;
}

// Undoes the first half of commitSharedAttachment, where the marker was moved but the file was
// not. The marker goes only if it carries this very job id and its file is absent. If the file
// exists the commit was completed, and both stay.
Status cleanupUncommittedAttachment(const core::Job& job) {
  if (!sharedAttachmentJob(job)) return Ok();
  const fs::path marker = artifactMarker(job);
  auto m = readArtifactMarker(marker);
  if (!m) return notFound(m.error()) ? Ok() : Fail(std::move(m.error()));
  if (!ProvesJob(*m, job) || m->job.id != job.id) return Ok();
  auto file = safeAttachmentPath(artifactPath(job), m->attachment);
  if (!file) return Fail(std::move(file.error()));
  auto st = core::Fs().EntryStatus(*file);
  if (!st) return Fail(std::move(st.error()));
  if (st->exists) return Ok();
  return removeEntry(marker);
}

// Fills in the root and record folder from the marker, since a library entry may lack them. The
// marker counts only if owner, file, record, revision and attachment all agree and its job leads
// to the same path. Without such a marker, an entry that already names a record folder is returned
// unchanged for validateResolvedStudy to judge, while one without it is refused.
Result<core::Study> resolveStudyLayout(const core::Study& study) {
  fs::path marker = core::PathFromUtf8(study.path) / core::PathFromUtf8(kArtifactMarkerName);
  if (singleFileStudy(study)) {
    // The per-file marker is preferred when present; a single file in a folder of its own uses the
    // general marker name.
    const fs::path fileMarker = core::PathFromUtf8(study.path) / core::PathFromUtf8(fileMarkerName(study.fileId));
    if (auto st = core::Fs().EntryStatus(fileMarker); st && st->exists) marker = fileMarker;
  }
  if (auto m = readArtifactMarker(marker); m && validJob(m->job)) {
    const core::Job& j = m->job;
    if (j.owner == study.owner && j.fileId == study.fileId && j.record.id == study.record.id &&
        j.package.sha256 == study.revision && m->attachment == study.attachment &&
        core::SamePath(artifactPath(j), core::PathFromUtf8(study.path))) {
      core::Study resolved = study;
      resolved.dataRoot = j.root;
      resolved.recordFolder = j.recordFolder;
      return resolved;
    }
  }
  if (!study.recordFolder.empty()) return study;
  return Fail(Error("Служебные сведения о копии не подтверждены. Файлы не удалены"));
}

Result<std::optional<core::Job>> validateResolvedStudy(const core::Study& study) {
  const Error misplaced("Расположение копии не подтверждено");
  if (study.recordFolder.empty()) {
    const fs::path p = core::PathFromUtf8(study.path).lexically_normal();
    if (!core::ValidPackageHash(study.revision) || core::Utf8Of(p.filename()) != study.revision ||
        core::Utf8Of(p.parent_path().filename()) != std::to_string(study.fileId))
      return Fail(misplaced);
    return std::optional<core::Job>();
  }
  if (study.dataRoot.empty() || !core::PathFromUtf8(study.dataRoot).is_absolute() || !core::ValidAccountKey(study.owner) ||
      !validRecordFolder(study.recordFolder, study.record.id))
    return Fail(misplaced);
  core::Job job;
  job.root = study.dataRoot;
  job.owner = study.owner;
  job.fileId = study.fileId;
  job.record = study.record;
  job.recordFolder = study.recordFolder;
  job.package.sha256 = study.revision;
  job.kind = study.attachment.empty() ? "ct" : "attachment";
  if (singleFileStudy(study)) {
    const auto dot = study.attachment.rfind('.');
    // The extension brings back the adapter: "scan.pdf" gives "file-pdf". The prefix makes
    // sharedAttachmentJob true, so artifactMarker below looks for the per-file marker.
    job.package.adapter = "file-" + (dot == std::string::npos ? std::string() : study.attachment.substr(dot + 1));
  }
  // The stored path must equal the one computed from the job, so an entry whose path points
  // elsewhere is refused before its marker is read.
  if (core::PathFromUtf8(study.path).lexically_normal() != artifactPath(job).lexically_normal()) return Fail(misplaced);
  auto m = readArtifactMarker(artifactMarker(job));
  if (!m || !ProvesJob(*m, job) || m->attachment != study.attachment)
    return Fail(Error("Служебные сведения о копии не подтверждены. Файлы не удалены"));
  return std::optional<core::Job>(job);
}

// A file in a shared record folder is removed alone, leaving its neighbours. Other copies go as
// whole trees, bounded by the record folder or, in the older layout, by the parent of the hash
// folder.
Status removeResolvedStudy(const RemoveProgress& progress, const core::Study& study,
                           const RemoveImageCopiesFunc& removeImageCopies) {
  auto job = validateResolvedStudy(study);
  if (!job) return Fail(std::move(job.error()));
  if (*job && singleFileStudy(study)) {
    auto file = safeAttachmentPath(core::PathFromUtf8(study.path), study.attachment);
    if (!file) return Fail(std::move(file.error()));
    if (removeImageCopies)
      if (auto st = removeImageCopies(study); !st) return st;
    // The marker outlives the file: if the run stops between the two removals, the marker still
    // proves the copy, and a repeat counts the absent file as removed.
    if (auto st = removeEntry(*file); !st) return st;
    if (auto st = removeEntry(artifactMarker(**job)); !st) return st;
    if (progress) progress(1, 1);
    return Ok();
  }
  if (*job) {
    const core::Job& j = **job;
    return removeStudyTree(core::PathFromUtf8(j.root) / core::PathFromUtf8(kPatientsFolderName) /
                               core::PathFromUtf8(j.owner) / core::PathFromUtf8(j.recordFolder),
                           core::PathFromUtf8(study.path), progress);
  }
  const fs::path path = core::PathFromUtf8(study.path);
  return removeStudyTree(path.lexically_normal().parent_path(), path, progress);
}

// Removes the files of a study and then tidies the folders above them. Imported studies go through
// the caller's function, and without one the removal fails. Tidying also runs when the copy was
// already gone, which finishes a run that stopped after deleting the files.
Status removeStudyFilesProgress(const RemoveProgress& progress, const core::Study& study,
                                const RemoveImportedFunc& removeImported,
                                const RemoveImageCopiesFunc& removeImageCopies) {
  core::Study resolved = study;
  auto gone = studyFilesGone(study);
  if (!gone) return Fail(std::move(gone.error()));
  if (*gone) {
    // Nothing of the copy is left to prove or remove.
  } else if (study.imported) {
    if (!removeImported) return Fail(Error("Удаление импортированного исследования недоступно"));
    if (auto st = removeImported(progress, study); !st) return st;
  } else {
    auto r = resolveStudyLayout(study);
    if (!r) return Fail(std::move(r.error()));
    resolved = *r;
    if (auto st = removeResolvedStudy(progress, resolved, removeImageCopies); !st) return st;
  }
  const fs::path owner = ownerFolder(resolved);
  if (owner.empty()) return Ok();
  for (fs::path p = core::PathFromUtf8(resolved.path).lexically_normal().parent_path(); core::Within(owner, p);
       p = p.parent_path()) {
    // Climbs towards the owner's folder and stops at the first folder that cannot be removed. This
    // does not fail the deletion, as the copy itself is already gone.
    if (!core::NoLinks(p) || !core::Fs().Remove(p)) break;
  }
  const fs::path path = core::PathFromUtf8(resolved.path);
  // Deleting a single file leaves the folder that held it, so that folder is handled here, and
  // only when its listing is empty.
  if (singleFileStudy(resolved) && core::Within(owner, path) && core::NoLinks(path)) {
    // Only tidying: an empty folder left behind holds nothing.
    if (auto names = core::Fs().List(path); names && names->empty()) (void)core::Fs().Remove(path);
  }
  return Ok();
}

// Deletes in the order files, subfolders from the deepest up, markers, then the folder itself. A
// folder that is already absent counts as success.
Status removeStudyTree(const fs::path& boundary, const fs::path& folder, const RemoveProgress& progress) {
  if (!core::Within(boundary, folder)) return Fail(Error("Удаление за пределами папки исследования запрещено"));
  if (auto st = core::NoLinks(folder); !st) return st;
  auto top = core::Fs().EntryStatus(folder);
  if (!top) return Fail(std::move(top.error()));
  if (!top->exists) return Ok();
  treePlan plan;
  plan.folders.push_back(folder);
  if (top->isDir)
    if (auto st = walkTree(folder, folder, plan); !st) return st;
  // The top folder is counted too: two files, one subfolder and one marker give 2 + 2 + 1 = 5, and
  // progress runs from 0 to 5.
  const auto total = static_cast<std::int64_t>(plan.files.size() + plan.folders.size() + plan.markers.size());
  std::int64_t done = 0;
  auto report = [&] {
    if (progress) progress(done, total);
  };
  report();
  auto step = [&](const fs::path& p) -> Status {
    if (auto st = removeEntry(p); !st) return st;
    ++done;
    report();
    return Ok();
  };
  for (const auto& f : plan.files)
    if (auto st = step(f); !st) return st;
  for (auto it = plan.folders.rbegin(); it != plan.folders.rend(); ++it)
    if (*it != folder)
      if (auto st = step(*it); !st) return st;
  // The markers go last, so that an interrupted deletion still proves the folder and can be repeated.
  for (const auto& m : plan.markers)
    if (auto st = step(m); !st) return st;
  if (auto st = step(folder); !st) return st;
  // Success is reported only after a fresh look finds the folder absent; a failed look counts as
  // unconfirmed.
  auto after = core::Fs().EntryStatus(folder);
  if (!after || after->exists) return Fail(Error("Не удалось подтвердить удаление папки"));
  return Ok();
}

}  // namespace kestrova
