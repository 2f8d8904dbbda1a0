#pragma once
// The uninstaller's removal of the patients' files: every copy the library can prove is its own,
// in every data folder it has used, and nothing else (installed Romexis versions stay). The whole
// plan is built and checked before the first deletion; a run that stops part-way can be repeated.
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/model.h"

namespace kestrova {

// What other features own, and the machine facts tests replace.
struct UninstallOptions {
  std::filesystem::path configDir;  // empty: the user's configuration folder
  // An imported study's own check of its folder; null: imported studies are refused (imports
  // are not part of this build).
  std::function<Status(const core::Study&)> validateImportedStudy;
  // Whether the folder of an image's marked-up copies proves itself by its own marker; null:
  // no folder of copies does (the folder stays).
  std::function<bool(const core::Study&)> imageCopiesProven;
  // The top folder of the volume holding a data root; null: the path's root.
  std::function<std::filesystem::path(const std::filesystem::path&)> volumeTop;
};

struct patientCleanupTarget {
  std::filesystem::path path;
  bool tree = false;  // the whole folder tree, else one file
};

// The targets in the order they were added, the data roots to scan, and what is planned already.
class patientCleanupPlan {
 public:
  explicit patientCleanupPlan(const UninstallOptions& options) : options_(options) {}

  Status add(const std::filesystem::path& path, bool tree);
  Status study(const core::Study& study);
  Status artifact(const std::filesystem::path& marker, const std::filesystem::path& root);
  Status scan(const std::filesystem::path& root);
  void addRoot(const std::string& root);

  const std::vector<patientCleanupTarget>& Targets() const { return targets_; }
  const std::vector<std::filesystem::path>& Roots() const { return roots_; }

 private:
  const UninstallOptions& options_;
  std::vector<patientCleanupTarget> targets_;
  std::vector<std::filesystem::path> roots_;
  std::set<std::string> rootKeys_;
  std::set<std::string> planned_;  // core::PathKey of each
};

// The whole removal for the library index at `libraryPath`.
Status clearUninstallPatients(const std::filesystem::path& libraryPath, const UninstallOptions& options = {});

// The role's entry: excludes the desktop application by its instance lock, then the removal.
Status uninstallPatients(const UninstallOptions& options = {});

}  // namespace kestrova
