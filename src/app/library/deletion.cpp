/*
 * Removes a stored copy or opens its folder or image, each after the account gate has found the
 * study. All three operations take the local-open lock before that gate; a deletion takes the
 * file-operations lock even earlier and keeps both to its end. The files go first and the library
 * entry last, so a removal that fails half-way leaves the entry from which it can be repeated.
 * Functions in the options replace the gate and the shell call when they are set.
 */
#include "app/library/deletion.h"

#include <algorithm>

#include "app/library/sharing.h"
#include "core/file_system.h"
#include "core/files.h"
#include "core/paths.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

Result<core::Study> gate(const LibraryDeps& deps, const std::string& key, const StudyDeletionOptions& options) {
  return options.ownStudy ? options.ownStudy(deps, key) : ownStudy(deps, key);
}

Status openWithShell(const fs::path& path, const StudyDeletionOptions& options) {
  return options.openPath ? options.openPath(path) : platform::OpenPath(path);
}

// A paused or failed download counts as unfinished and blocks the deletion, whichever account
// queued it, because it can still be resumed. Viewer jobs are left out, as they are not downloads
// of a study's file.
bool downloadUnfinished(const core::Library& lib, std::int64_t fileId) {
  return std::ranges::any_of(lib.jobs, [&](const core::Job& j) {
    return j.kind != "viewer" && j.fileId == fileId && j.status != "done" && j.status != "cancelled";
  });
}

bool shownInViewer(const core::Library& lib, const std::string& key) {
  // The creation time goes with the process id because Windows gives ids out again: a recorded id
  // alone could belong to another program by now.
  return lib.running && lib.running->study == key && platform::Alive(lib.running->pid, lib.running->created);
}

Status removeCopy(const LibraryDeps& deps, const std::string& key, const core::Study& study, const StudyDeletionOptions& options) {
  auto progress = [&](std::int64_t done, std::int64_t total) {
    deps.event(kStudyDeleteProgressEvent, Json{{"key", key}, {"done", done}, {"total", total}});
  };
  if (auto st = removeStudyFilesProgress(progress, study, options.removeImported, options.removeImageCopies); !st)
    return st;
  // Looks at the disk again instead of relying on the removal's Ok. Dropping the entry while files
  // remain would leave them on the computer with nothing in the library pointing to them.
  if (studyFilesLeft(study)) return Fail(Error("Не удалось подтвердить удаление файлов. Локальная запись сохранена"));
  // A copy shared with other accounts is one entry: it goes for all of them.
  if (auto st = deps.store.Update([&](core::Library& l) -> Status {
        std::erase_if(l.studies, [&](const core::Study& s) { return s.key == key; });
        return Ok();
      });
      !st)
    return st;
  // Told after the library has been updated, so a listener does not hear of a removal that was not
  // recorded.
  if (options.studyRemoved) options.studyRemoved(key);
  return Ok();
}

}  // namespace

Result<Json> DeleteStudy(const LibraryDeps& deps, const std::string& key, bool confirmed, const StudyDeletionOptions& options) {
  // 1, 2. Both held until the answer, so no download, sign-out, opening or import overlaps.
  auto files = deps.ownFiles();
  if (!files) return Fail(files.error());
  auto opening = deps.opening.Try();
  if (!opening) return Fail(opening.error());
  // Read under both locks, so the study checked here is the one whose files are removed below.
  auto study = gate(deps, key, options);
  if (!study) return Fail(study.error());
  const core::Library lib = deps.store.Snapshot();
  if (downloadUnfinished(lib, study->fileId))
    return Fail(Error("Сначала завершите или отмените загрузку этого файла"));
  if (shownInViewer(lib, key)) return Fail(Error("Сначала закройте снимок в Romexis"));
  // Last, so that a busy opening or a running download is what the user hears first.
  if (!confirmed) return Fail(Error::Invalid("Подтвердите удаление локальной копии"));
  const Status st = removeCopy(deps, key, *study, options);
  // Sent for a failure too, before the error is returned, since some of the files may already be
  // gone.
  deps.emit();
  if (!st) return Fail(st.error());
  return Json(nullptr);
}

Result<Json> OpenStudyFolder(const LibraryDeps& deps, const std::string& key, const StudyDeletionOptions& options) {
  auto opening = deps.opening.Try();
  if (!opening) return Fail(opening.error());
  auto study = gate(deps, key, options);
  if (!study) return Fail(study.error());
  const fs::path folder = core::PathFromUtf8(study->path);
  // A stored path that is empty or relative is refused here, because the shell would resolve it
  // against the program's current folder.
  if (folder.empty() || !folder.is_absolute()) return Fail(Error("Папка недоступна. Проверьте диск"));
  if (auto st = core::NoLinks(folder); !st) return Fail(st.error());
  auto there = core::Fs().EntryStatus(folder);
  if (!there || !there->exists || !there->isDir) return Fail(Error("Папка недоступна. Проверьте диск"));
  if (auto st = openWithShell(folder, options); !st)
    return Fail(Error("Не удалось открыть папку в Проводнике Windows").WithCause(st.error()));
  return Json(nullptr);
}

Result<Json> OpenStudyImage(const LibraryDeps& deps, const std::string& key, const StudyDeletionOptions& options) {
  auto opening = deps.opening.Try();
  if (!opening) return Fail(opening.error());
  auto study = gate(deps, key, options);
  if (!study) return Fail(study.error());
  if (!options.studyImagePath) return Fail(Error("Открытие изображений стандартной программой недоступно"));
  auto image = options.studyImagePath(*study);
  if (!image) return Fail(image.error());
  if (auto st = openWithShell(*image, options); !st)
    return Fail(Error("Не удалось открыть изображение. Выберите приложение для этого формата в настройках Windows")
                      .WithCause(st.error()));
  return Json(nullptr);
}

}  // namespace kestrova
