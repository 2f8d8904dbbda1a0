/*
 * Removes patients' files in two phases: a patientCleanupPlan collects the targets, then
 * clearUninstallPatients checks and deletes them and empties the library index. Targets come from
 * the index's studies through study() and from markers found on disk through scan(), which hands
 * them to artifact() or study(). Both routes end in add(), whose planned_ set drops duplicates and
 * tells scan() which folders to pass over. The index is therefore planned before the scan, and it
 * is rewritten last. Errors while planning or deleting stop the run; uninstallPatients wraps the
 * whole of it in the instance lock.
 */
#include "app/library/uninstaller.h"

#include <algorithm>
#include <cctype>
#include <functional>

#include "app/library/markers.h"
#include "app/library/layout.h"
#include "core/crypto.h"
#include "core/file_system.h"
#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/same_path.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/single_instance.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLibraryFileName = "library.json";
constexpr const char* kImportMarkerName = ".ks-import.json";

// An empty attachment or the word "folder" means that the study owns its whole folder; any other
// value names one file inside it.
bool singleFile(const core::Study& s) { return !s.attachment.empty() && s.attachment != "folder"; }

// A failed lookup counts as absent here, so code that must tell an error from absence calls
// core::EntryExists itself.
bool existsQuietly(const fs::path& p) {
  auto e = core::EntryExists(p);
  return e && *e;
}

// Every path of a tree, the top included, must be free of links before anything is deleted.
Status checkTree(const fs::path& folder) {
  // The link test comes before the listing, so the recursion never descends through a link.
  if (auto st = core::NoLinks(folder); !st) return st;
  auto top = core::Fs().EntryStatus(folder);
  if (!top) return Fail(std::move(top.error()));
  // A missing path or a plain file has nothing below it and passes on its own link check.
  if (!top->exists || !top->isDir) return Ok();
  auto names = core::Fs().List(folder);
  if (!names) return Fail(std::move(names.error()));
  for (const auto& name : *names)
    if (auto st = checkTree(folder / name); !st) return st;
  return Ok();
}

// A failed removal still succeeds when the file is then found to be gone; if that lookup fails
// too, the original error is returned.
Status removeFileTarget(const fs::path& p) {
  if (auto st = core::NoLinks(p); !st) return st;
  auto removed = core::Fs().Remove(p);
  if (removed) return Ok();
  if (auto e = core::EntryExists(p); e && !*e) return Ok();
  return removed;
}

// The parents of a removed target, up to and including root/Patients, while they are empty.
void pruneParents(const fs::path& patients, const fs::path& target) {
  // For a target Patients/A/B this tries Patients/A and then Patients. Any failure or a non-empty
  // folder just ends the climb: leftover empty folders do not fail the removal.
  for (fs::path p = target.lexically_normal().parent_path();; p = p.parent_path()) {
    if (!core::SamePath(p, patients) && !core::Within(patients, p)) return;
    if (!core::NoLinks(p)) return;
    auto names = core::Fs().List(p);
    if (!names || !names->empty()) return;
    if (!core::Fs().Remove(p)) return;
    if (core::SamePath(p, patients)) return;
  }
}

Result<Json> readIndex(const fs::path& libraryPath, bool& missing) {
  auto bytes = core::ReadFile(libraryPath);
  if (!bytes) {
    // A file that does not exist is reported through `missing`, apart from a failed read, because
    // the caller treats the first as nothing to do and the second as an error.
    if (bytes.error().Kind() == ErrorKind::NotFound) {
      missing = true;
      return Json();
    }
    return Fail(std::move(bytes.error()));
  }
  Json j;
  try {
    j = Json::parse(*bytes);
  } catch (const std::exception&) {
    // Text that does not parse becomes a null value, so it meets the same refusal below as valid
    // JSON of the wrong shape, such as an array.
    j = Json();
  }
  if (!j.is_object()) return Fail(Error("Индекс библиотеки повреждён. Удаление файлов остановлено"));
  return j;
}

// The index without studies, without the jobs of patients' files and without the viewer record;
// every other key is kept as it stands.
std::string rewrittenIndex(Json index) {
  index["studies"] = Json::array();
  // The type of "kind" is tested before its text, since value() with a string default throws on
  // another type. Of {"kind":"viewer"}, {"kind":5} and {}, the first alone is kept.
  Json jobs = Json::array();
  if (auto it = index.find("jobs"); it != index.end() && it->is_array())
    for (const auto& j : *it)
      if (j.is_object() && j.value("kind", Json("")).is_string() && j.value("kind", "") == "viewer") jobs.push_back(j);
  index["jobs"] = std::move(jobs);
  index.erase("running");
  // Invalid UTF-8 is replaced instead of throwing: the files are already deleted by now, and an
  // exception would leave their studies in the index.
  return index.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

void patientCleanupPlan::addRoot(const std::string& root) {
  if (root.empty()) return;
  const fs::path path = core::PathFromUtf8(root);
  // Spellings with the same PathKey count as one root, and the first spelling is kept.
  if (rootKeys_.insert(core::PathKey(path)).second) roots_.push_back(path);
}

Status patientCleanupPlan::add(const fs::path& path, bool tree) {
  if (!path.is_absolute()) return Fail(Error("Неподтверждённый путь файла пациента"));
  if (auto st = core::NoLinks(path); !st) return st;
  auto there = core::EntryExists(path);
  if (!there) return Fail(std::move(there.error()));
  // A path already gone is success and stays out of planned_, so a repeated run passes over what
  // the last one deleted.
  if (!*there) return Ok();
  // The first call for a path decides its `tree` flag; later ones change nothing.
  if (!planned_.insert(core::PathKey(path)).second) return Ok();
  targets_.push_back({path.lexically_normal(), tree});
  return Ok();
}

Status patientCleanupPlan::study(const core::Study& study) {
  if (study.path.empty()) return Ok();
  const fs::path path = core::PathFromUtf8(study.path);
  if (auto st = core::NoLinks(path); !st) return st;
  auto there = core::EntryExists(path);
  if (!there) return Fail(std::move(there.error()));
  if (!*there) return Ok();
  if (study.imported) {
    if (!options_.validateImportedStudy)
      return Fail(Error("Удаление импортированных исследований недоступно в этой сборке Kestrova"));
    // The import's own check must pass before its folder is planned, because the whole tree goes,
    // without the layout checks made below for other studies.
    if (auto st = options_.validateImportedStudy(study); !st) return st;
    addRoot(study.dataRoot);
    return add(path, true);
  }
  // Nothing of a single file left: nothing to plan (its record folder may hold others' files).
  if (singleFile(study)) {
    // A bad attachment name is not an error yet: it matters only if something of the study is
    // still on disk.
    auto file = safeAttachmentPath(path, study.attachment);
    // For attachment "a.jpg" and fileId 7 this looks for a.jpg, a.jpg.edits, .ks-file-7.json and
    // the artifact marker.
    const bool anything =
        (file && (existsQuietly(*file) || existsQuietly(core::PathFromUtf8(core::Utf8Of(*file) + ".edits")))) ||
        existsQuietly(path / core::PathFromUtf8(".ks-file-" + std::to_string(study.fileId) + ".json")) ||
        existsQuietly(path / core::PathFromUtf8(kArtifactMarkerName));
    if (!anything) return Ok();
    if (!file) return Fail(std::move(file.error()));
  }
  auto resolved = resolveStudyLayout(study);
  if (!resolved) return Fail(std::move(resolved.error()));
  const fs::path root = core::PathFromUtf8(resolved->dataRoot);
  // The folder must lie under the patients folder of its own root and a valid account key, so a
  // damaged record cannot point the deletion at some other place.
  if (root.empty() || !root.is_absolute() || !core::ValidAccountKey(resolved->owner) ||
      !core::Within(root / core::PathFromUtf8(kPatientsFolderName) / core::PathFromUtf8(resolved->owner),
                    core::PathFromUtf8(resolved->path)))
    return Fail(Error("Папка пациента не подтверждена"));
  auto job = validateResolvedStudy(*resolved);
  if (!job) return Fail(std::move(job.error()));
  addRoot(resolved->dataRoot);
  // With a job and a single file, just that file, its proven copies and its marker are planned,
  // and neighbours in the folder stay. Otherwise the whole folder is planned.
  if (*job && singleFile(*resolved)) {
    auto file = safeAttachmentPath(core::PathFromUtf8(resolved->path), resolved->attachment);
    if (!file) return Fail(std::move(file.error()));
    const fs::path edits = core::PathFromUtf8(core::Utf8Of(*file) + ".edits");
    const bool proven = options_.imageCopiesProven && options_.imageCopiesProven(*resolved);
    if (existsQuietly(edits) && proven)
      if (auto st = add(edits, true); !st) return st;
    if (auto st = add(*file, false); !st) return st;
    // The marker is added last and targets are deleted in order, so a run stopped before it still
    // leaves the marker for the next scan to find.
    return add(artifactMarker(**job), false);
  }
  return add(core::PathFromUtf8(resolved->path), true);
}

Status patientCleanupPlan::artifact(const fs::path& marker, const fs::path& root) {
  auto m = readArtifactMarker(marker);
  // The marker must name this root, and the marker path worked out from its job must lead back to
  // this very file. A marker copied to another folder fails that test.
  const bool proven = m && validJob(m->job) && m->job.kind != "viewer" && core::SamePath(core::PathFromUtf8(m->job.root), root) &&
                      core::SamePath(artifactMarker(m->job), marker);
  if (!proven) return Fail(Error("Служебный файл пациента не подтверждён: " + core::Utf8Of(marker)));
  // The job is turned into a study record, so a file known from its marker alone passes the same
  // checks as one from the index.
  return study(StudyFromArtifact(m->job, *m, artifactPath(m->job)));
}

Status patientCleanupPlan::scan(const fs::path& given) {
  const fs::path root = given.lexically_normal();
  if (!root.is_absolute() || root == root.root_path() || root.relative_path().empty())
    return Fail(Error("Небезопасная папка данных"));
  if (auto st = core::NoLinks(root); !st) return st;
  // Listing the volume first tells an unplugged disk from an empty data folder. Without it the
  // patients folder would merely seem absent, and the index would be emptied with the files still
  // on the disk.
  const fs::path top = options_.volumeTop ? options_.volumeTop(root) : root.root_path();
  if (auto listed = core::Fs().List(top); !listed)
    return Fail(Error::Wrap("Диск с файлами пациентов недоступен: ", std::move(listed.error())));
  // Markers are read only where markers live: a folder that a marker or the index has proved
  // is planned whole and not searched, so names inside a package or an import are never taken
  // for the program's own. A folder's files come before its subfolders, the proving markers first.
  auto markerRank = [](const std::string& n) {
    if (n == kArtifactMarkerName || n == kImportMarkerName) return 0;
    if (n.starts_with(".ks-file-") && n.ends_with(".json")) return 1;
    return 2;
  };
  auto plannedTree = [&](const fs::path& p) { return planned_.contains(core::PathKey(p)); };
  std::function<Status(const fs::path&)> walk = [&](const fs::path& folder) -> Status {
    auto names = core::Fs().List(folder);
    if (!names) return Fail(std::move(names.error()));
    std::vector<fs::path> markers, folders;
    for (const auto& name : *names) {
      const fs::path p = folder / name;
      // A link stops the whole scan, even when it is not a marker.
      if (auto st = core::NoLinks(p); !st) return st;
      auto entry = core::Fs().EntryStatus(p);
      if (!entry) return Fail(std::move(entry.error()));
      if (entry->isDir) {
        folders.push_back(p);
      } else if (markerRank(core::Utf8Of(name)) < 2) {
        markers.push_back(p);
      }
    }
    std::ranges::stable_sort(markers, {}, [&](const fs::path& p) { return markerRank(core::Utf8Of(p.filename())); });
    for (const auto& p : markers) {
      // Asked again before each marker, because the previous one may have planned this whole
      // folder.
      if (plannedTree(folder)) return Ok();
      const std::string n = core::Utf8Of(p.filename());
      if (n == kImportMarkerName) {
        auto bytes = core::ReadFile(p);
        core::Study s;
        bool read = false;
        if (bytes) {
          try {
            const Json j = Json::parse(*bytes);
            if (j.is_object()) {
              core::FromJson(j, s);
              read = true;
            }
          } catch (const std::exception&) {
          }
        }
        // The record must name this root and this folder; an unreadable one stops the run instead
        // of being skipped.
        if (!read || !core::SamePath(core::PathFromUtf8(s.dataRoot), root) ||
            !core::SamePath(core::PathFromUtf8(s.path), folder))
          return Fail(Error("Повреждены сведения об импортированном пациенте"));
        if (auto st = study(s); !st) return st;
      } else {
        if (auto st = artifact(p, root); !st) return st;
      }
    }
    if (plannedTree(folder)) return Ok();
    for (const auto& p : folders) {
      if (plannedTree(p)) continue;
      if (auto st = walk(p); !st) return st;
    }
    return Ok();
  };
  const fs::path patients = root / core::PathFromUtf8(kPatientsFolderName);
  if (auto st = core::NoLinks(patients); !st) return st;
  auto hasPatients = core::EntryExists(patients);
  if (!hasPatients) return Fail(std::move(hasPatients.error()));
  if (*hasPatients)
    if (auto st = walk(patients); !st) return st;
  const fs::path tmp = root / core::PathFromUtf8(kTempFolderName);
  if (auto st = core::NoLinks(tmp); !st) return st;
  auto hasTmp = core::EntryExists(tmp);
  if (!hasTmp) return Fail(std::move(hasTmp.error()));
  if (!*hasTmp) return Ok();
  auto names = core::Fs().List(tmp);
  if (!names) return Fail(std::move(names.error()));
  for (const auto& name : *names) {
    // Temporary folders without a hex id name or a job marker are left alone. Once the marker
    // exists, it must be valid and match the folder's name and this root, or the run stops.
    if (!core::IsHexID(core::Utf8Of(name))) continue;
    const fs::path folder = tmp / name;
    if (!existsQuietly(folder / core::PathFromUtf8(kJobMarkerName))) continue;
    auto job = readJobMarker(folder);
    if (!job || !validJob(*job) || job->id != core::Utf8Of(name) || !core::SamePath(core::PathFromUtf8(job->root), root))
      return Fail(Error("Временная папка загрузки не подтверждена"));
    if (job->kind != "viewer")
      if (auto st = add(folder, true); !st) return st;
  }
  return Ok();
}

Status clearUninstallPatients(const fs::path& libraryPath, const UninstallOptions& options) {
  if (!libraryPath.is_absolute() || core::Utf8Of(libraryPath.filename()) != kLibraryFileName)
    return Fail(Error("Некорректный индекс библиотеки"));
  const fs::path backup = core::PathFromUtf8(core::Utf8Of(libraryPath) + ".bak");
  if (auto st = core::NoLinks(libraryPath); !st) return st;
  if (auto st = core::NoLinks(backup); !st) return st;
  bool missing = false;
  auto index = readIndex(libraryPath, missing);
  if (!index) return Fail(std::move(index.error()));
  // Without an index no data roots are known, so there is nothing to plan.
  if (missing) return Ok();
  core::Library lib;
  core::FromJson(*index, lib);
  if (lib.schema != 1) return Fail(Error("Индекс библиотеки повреждён. Удаление файлов остановлено"));
  // The creation time is compared along with the pid, so a reused pid is not taken for the viewer.
  if (lib.running && platform::Alive(lib.running->pid, lib.running->created))
    return Fail(Error("Закройте снимок в Romexis перед удалением"));
  for (const auto& r : lib.online)
    if (platform::Alive(r.pid, r.created)) return Fail(Error("Закройте окна онлайн-просмотра"));
  patientCleanupPlan plan(options);
  // Roots also come from studies and jobs, so a data folder used before the setting changed is
  // scanned too.
  plan.addRoot(lib.settings.dataDir);
  for (const auto& s : lib.studies) plan.addRoot(s.dataRoot);
  for (const auto& j : lib.jobs)
    if (j.kind != "viewer") plan.addRoot(j.root);
  for (const auto& s : lib.studies)
    if (auto st = plan.study(s); !st) return st;
  for (const auto& j : lib.jobs)
    if (j.kind != "viewer" && !validJob(j)) return Fail(Error("Повреждены сведения о загрузке пациента"));
  // Planning a study may add its root; the list only grows.
  for (std::size_t i = 0; i < plan.Roots().size(); ++i)
    if (auto st = plan.scan(plan.Roots()[i]); !st) return st;
  // Nothing is deleted unless the whole plan is free of links.
  for (const auto& t : plan.Targets()) {
    // The scan does not enter planned folders, so links deep inside them are first looked for
    // here.
    if (auto st = t.tree ? checkTree(t.path) : core::NoLinks(t.path); !st) return st;
  }
  for (const auto& t : plan.Targets()) {
    Status st = t.tree ? removeStudyTree(t.path.parent_path(), t.path, {}) : removeFileTarget(t.path);
    if (!st)
      return Fail(Error::Wrap("Удаление остановлено; часть файлов могла быть удалена. Закройте программы и повторите: ",
                              std::move(st.error())));
  }
  // Pruning waits until the targets are gone: with Patients/A/1 and Patients/A/2 planned, A is not
  // empty before both are removed. Temporary folders lie outside Patients and are not pruned.
  for (const auto& t : plan.Targets())
    for (const auto& root : plan.Roots()) {
      const fs::path patients = root.lexically_normal() / core::PathFromUtf8(kPatientsFolderName);
      if (core::Within(patients, t.path)) {
        pruneParents(patients, t.path);
        break;
      }
    }
  // Only now, so that a stopped run still finds its studies in the index next time.
  const std::string bytes = rewrittenIndex(std::move(*index));
  if (auto st = core::AtomicWrite(libraryPath, bytes, 0600); !st) return st;
  // The backup gets the same bytes, so it does not keep the removed studies.
  return core::AtomicWrite(backup, bytes, 0600);
}

Status uninstallPatients(const UninstallOptions& options) {
  fs::path dir = options.configDir;
  if (dir.empty()) {
    auto d = platform::ConfigDir();
    if (!d) return Fail(std::move(d.error()));
    dir = *d;
  }
  // Held until the end, so the desktop application cannot start meanwhile.
  auto lock = platform::SingleInstance(platform::InstanceMutexName(dir));
  if (!lock) return Fail(std::move(lock.error()));
  // Not acquired means that another instance holds the lock for this configuration folder.
  if (!lock->Acquired()) return Fail(Error("Закройте Kestrova перед удалением файлов пациентов"));
  return clearUninstallPatients(dir / core::PathFromUtf8(kLibraryFileName), options);
}

}  // namespace kestrova
