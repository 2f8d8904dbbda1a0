#pragma once
// Removing a local copy from the computer, and two small actions on a stored copy: showing its
// folder and opening an image with the default program. The removal is the proven, repeatable
// one of library/layout.h; this adds the locks, the refusals, the library update and progress.
#include <filesystem>
#include <functional>
#include <string>

#include "app/library/deps.h"
#include "app/library/layout.h"
#include "core/error.h"
#include "core/model.h"

namespace kestrova {

inline constexpr const char* kStudyDeleteProgressEvent = "study-delete-progress";

// What other features own, replaceable by tests.
struct StudyDeletionOptions {
  // The account gate by study key; null: ownStudy (library/sharing.h).
  std::function<Result<core::Study>(const LibraryDeps&, const std::string&)> ownStudy;
  // The shell's open verb; null: platform::OpenPath.
  std::function<Status(const std::filesystem::path&)> openPath;
  // The removal of an imported study; null: refused until imports exist.
  RemoveImportedFunc removeImported;
  // The marked-up copies of an image; null: an image has none yet.
  RemoveImageCopiesFunc removeImageCopies;
  // The image file of a study, checked; null: refused until the image service exists.
  std::function<Result<std::filesystem::path>(const core::Study&)> studyImagePath;
  // Told the key of a removed study (the disc dialog's finished copy that added it); null: nobody.
  std::function<void(const std::string& key)> studyRemoved;
};

// Bound: removes the copy with `key` (for every account that may use it) once `confirmed`.
Result<Json> DeleteStudy(const LibraryDeps& deps, const std::string& key, bool confirmed, const StudyDeletionOptions& options = {});
// Bound: shows the copy's folder in the file manager.
Result<Json> OpenStudyFolder(const LibraryDeps& deps, const std::string& key, const StudyDeletionOptions& options = {});
// Bound: opens an image attachment with its default program.
Result<Json> OpenStudyImage(const LibraryDeps& deps, const std::string& key, const StudyDeletionOptions& options = {});


}  // namespace kestrova
