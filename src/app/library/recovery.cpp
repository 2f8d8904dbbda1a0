#include "app/library/recovery.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "app/library/markers.h"
#include "app/library/history.h"
#include "app/library/layout.h"
#include "core/archive.h"
#include "core/crypto.h"
#include "core/file_system.h"
#include "core/files.h"
#include "core/paths.h"

namespace kestrova {
namespace fs = std::filesystem;

namespace {

// The library without its studies, which the recoveries of jobs and viewers never read: a large
// library's studies are most of its copy.
core::Library withoutStudies(const core::Store& store) {
  core::Library part;
  store.Read([&](const core::Library& l) {
    core::CopyAllButLists(l, part);
    part.jobs = l.jobs;
  });
  return part;
}
// The last step of a merge whose ownership marker has arrived: this job's merge marker goes.
// Any other merge marker stays, and a failure leaves it for the next attempt.
void finishCTMerge(const fs::path& ct, const core::Job& job) {
  const fs::path mergeMarker = ct / core::PathFromUtf8(kMergeMarker);
  if (!core::NoLinks(mergeMarker)) return;
  auto marker = readArtifactMarker(mergeMarker);
  if (!marker || !ProvesJob(*marker, job)) return;
  // A marker that stays proves the same job again at the next start.
  (void)core::Fs().Remove(mergeMarker);
}

}  // namespace

bool viewerUnderRemoval(const core::Library& library, const std::string& packageId) {
  return library.viewerRemoval && library.viewerRemoval->package.id == packageId && library.viewerRemoval->status != "done";
}

namespace {

Status registerInLibrary(const JobStorage& env, const core::Job& job, const Artifact& marker, const fs::path& location) {
  return env.store.Update([&](core::Library& lib) -> Status {
    if (job.kind == "viewer") {
      const core::InstalledViewer entry{job.package, core::Utf8Of(location), marker.createdAt};
      auto it = std::ranges::find_if(lib.viewers, [&](const auto& v) { return v.package.id == job.package.id; });
      if (it == lib.viewers.end()) {
        lib.viewers.push_back(entry);
      } else if (job.reinstall) {
        *it = entry;
      }
      if (lib.viewers.size() == 1 && lib.settings.defaultViewer.empty())
        lib.settings.defaultViewer = lib.viewers.front().package.id;
      return Ok();
    }
    const std::string key = core::StudyKey(job.owner, job.fileId, job.package.sha256);
    auto it = std::ranges::find_if(lib.studies, [&](const auto& s) { return s.key == key; });
    if (it != lib.studies.end() && studyPresent(*it)) return Ok();
    core::Study s = StudyFromArtifact(job, marker, location);
    if (it != lib.studies.end()) {
      *it = std::move(s);
    } else {
      lib.studies.push_back(std::move(s));
    }
    return Ok();
  });
}

}  // namespace

Result<bool> registerArtifact(const JobStorage& env, const core::Job& job) {
  if (!validJob(job)) return Fail(Error::Invalid(std::string(kBadQueueRecordText)));
  if (job.reinstall) {
    if (env.viewer.recover)
      if (auto st = env.viewer.recover(job); !st) return Fail(std::move(st.error()));
    if (!env.viewer.isReplacement || !env.viewer.isReplacement(job)) return false;
  }
  const fs::path location = artifactPath(job);
  const fs::path markerPath = artifactMarker(job);
  if (auto st = core::NoLinks(location); !st) return Fail(std::move(st.error()));
  if (auto st = core::NoLinks(markerPath); !st) return Fail(std::move(st.error()));
  auto bytes = core::ReadFile(markerPath);
  if (!bytes) {
    if (bytes.error().Kind() == ErrorKind::NotFound) return false;
    return Fail(std::move(bytes.error()));
  }
  auto marker = DecodeArtifact(*bytes);
  if (!marker || !ProvesJob(*marker, job))
    return Fail(Error(
        "На компьютере уже есть другая копия этого файла. Она не изменена. Для замены сначала удалите её в «Загруженные КТ»"));
  if (sharedAttachmentJob(job)) {
    auto file = safeAttachmentPath(location, marker->attachment);
    if (!file) return Fail(std::move(file.error()));
    auto st = core::Fs().EntryStatus(*file);
    if (!st) return Fail(std::move(st.error()));
    if (!st->exists) return false;
    if (st->isDir || st->isSymlink || st->isReparse) return Fail(Error("Сохранённое вложение не является файлом"));
  }
  if (job.kind == "viewer") {
    if (auto home = core::ViewerHome(location); !home) return Fail(std::move(home.error()));
  } else if (job.kind == "ct") {
    const Error badIndex("Повреждён индекс исследования");
    if (marker->dcm.empty() || marker->txt.empty()) return Fail(badIndex);
    for (const auto& rel : {marker->dcm, marker->txt}) {
      const fs::path p = location / core::PathFromUtf8(rel);
      if (!core::Within(location, p)) return Fail(badIndex);
      // A planted marker may name links: the study would open whatever they point at.
      if (auto st = core::NoLinks(p); !st) return Fail(std::move(st.error()));
      auto st = core::Fs().EntryStatus(p);
      if (!st) return Fail(std::move(st.error()));
      if (!st->exists || !st->isRegular) return Fail(badIndex);
    }
  }
  if (auto st = registerInLibrary(env, job, *marker, location); !st) return Fail(std::move(st.error()));
  // A merge killed after its ownership marker arrived is finished: merged means no merge marker.
  if (job.kind == "ct") finishCTMerge(location, job);
  return true;
}

Status cleanJobTemp(const JobStorage& env, const core::Job& job) {
  if (!validJob(job)) return Fail(Error::Invalid("Недопустимая временная папка"));
  if (auto st = cleanupUncommittedAttachment(job); !st) return st;
  if (job.reinstall && env.viewer.recover)
    if (auto st = env.viewer.recover(job); !st) return st;
  return core::RemoveManaged(core::PathFromUtf8(job.root) / core::PathFromUtf8(kTempFolderName), jobWorkFolder(job));
}

namespace {

void removeStage(const core::Job& job) {
  const fs::path work = jobWorkFolder(job);
  // A stage that cannot go now is tried again at the next start.
  (void)core::RemoveManaged(work, work / core::PathFromUtf8(kStageFolderName));
}

void recoverJob(const JobStorage& env, const core::Job& job) {
  if (job.status == "done" || job.status == "cancelled") {
    // A finished job's work folder that cannot go now is tried again at the next start.
    (void)cleanJobTemp(env, job);
    return;
  }
  auto registered = registerArtifact(env, job);
  if (!registered || !*registered) {
    // The job keeps its status and download.part; a resume unpacks afresh.
    removeStage(job);
    return;
  }
  auto st = env.store.Update([&](core::Library& lib) -> Status {
    for (auto& j : lib.jobs)
      if (j.id == job.id) {
        j.status = "done";
        j.completedAt = completedDownloadTime(lib, j);
        j.done = j.total;
        j.error.clear();
      }
    return Ok();
  });
  // The job is settled; a work folder that stays is tried again at the next start.
  if (st) (void)cleanJobTemp(env, job);
}

void scanWorkFolders(const JobStorage& env, const fs::path& dataFolder, const std::set<std::string>& known) {
  const fs::path tmp = dataFolder / core::PathFromUtf8(kTempFolderName);
  if (!core::NoLinks(tmp)) return;
  auto names = core::Fs().List(tmp);
  if (!names) return;
  for (const auto& name : *names) {
    const fs::path folder = tmp / name;
    if (!core::IsHexID(core::Utf8Of(name)) || known.contains(core::Utf8Of(name))) continue;
    auto st = core::Fs().EntryStatus(folder);
    if (!st || !st->isDir || !core::NoLinks(folder)) continue;
    auto job = readJobMarker(folder);
    if (!job || !validJob(*job) || job->id != core::Utf8Of(name)) continue;
    if (core::PathFromUtf8(job->root).lexically_normal() != dataFolder.lexically_normal()) continue;
    if (job->kind == "viewer" && viewerUnderRemoval(withoutStudies(env.store), job->package.id)) continue;
    // A work folder that cannot go now is tried again at the next start.
    (void)cleanJobTemp(env, *job);
  }
}

}  // namespace

void recoverJobs(const JobStorage& env) {
  const core::Library snap = withoutStudies(env.store);
  std::vector<fs::path> folders;
  auto addFolder = [&](const std::string& f) {
    if (f.empty()) return;
    const fs::path p = core::PathFromUtf8(f).lexically_normal();
    if (std::ranges::find(folders, p) == folders.end()) folders.push_back(p);
  };
  addFolder(snap.settings.dataDir);
  std::set<std::string> known;
  for (const auto& job : snap.jobs) {
    if (!validJob(job)) continue;  // left alone
    addFolder(job.root);
    known.insert(job.id);
    if (job.kind == "viewer" && viewerUnderRemoval(snap, job.package.id)) continue;
    recoverJob(env, job);
  }
  for (const auto& f : folders) scanWorkFolders(env, f, known);
}

void finishInterruptedDeletions(core::Store& store) {
  std::vector<std::string> finished;
  for (const auto& s : store.Snapshot().studies) {
    if (!s.attachment.empty() && s.attachment != "folder") continue;
    const fs::path folder = core::PathFromUtf8(s.path);
    if (folder.empty() || !folder.is_absolute() || !core::NoLinks(folder)) continue;
    // Only a folder that is there: one gone outside the program stays listed as missing.
    auto there = core::Fs().EntryStatus(folder);
    if (!there || !there->exists || !there->isDir) continue;
    if (auto gone = studyFilesGone(s); gone && *gone) finished.push_back(s.key);
  }
  if (finished.empty()) return;
  // An entry that stays is finished by the next start or by its deletion.
  (void)store.Update([&](core::Library& lib) -> Status {
    std::erase_if(lib.studies, [&](const core::Study& s) { return std::ranges::find(finished, s.key) != finished.end(); });
    return Ok();
  });
}

Status recoverDefaultViewer(core::Store& store) {
  const core::Library snap = withoutStudies(store);
  if (snap.viewers.size() != 1 || !snap.settings.defaultViewer.empty()) return Ok();
  const core::InstalledViewer v = snap.viewers.front();
  if (viewerUnderRemoval(snap, v.package.id)) return Ok();
  if (!core::NoLinks(core::PathFromUtf8(v.path)) || !core::ViewerHome(core::PathFromUtf8(v.path))) return Ok();
  return store.Update([&](core::Library& lib) -> Status {
    if (lib.viewers.size() == 1 && lib.viewers.front().package.id == v.package.id &&
        !viewerUnderRemoval(lib, v.package.id) && lib.settings.defaultViewer.empty())
      lib.settings.defaultViewer = v.package.id;
    return Ok();
  });
}

}  // namespace kestrova
