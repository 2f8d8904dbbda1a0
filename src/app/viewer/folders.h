#pragma once
// Names of the folders of installed Romexis versions, the proof that a folder holds one, and
// the one-time renaming of hash-named folders at start.
#include <filesystem>
#include <functional>
#include <string>

#include "app/library/folder_names.h"
#include "core/error.h"
#include "core/model.h"
#include "core/store.h"

namespace kestrova {

class App;

inline constexpr std::string_view kMigrationBackupSuffix = ".before-viewer-folders";
inline constexpr std::string_view kMigrationLogName = "viewer-folder-migration.log";

// The folder's marker names this viewer package and the folder holds a viewer home.
Status confirmedViewerFolder(const std::filesystem::path& folder, const core::Package& package);

// The folder equals, contains or lies inside the folder of a library study.
bool overlapsStudy(const core::Library& library, const std::filesystem::path& folder);
// The tracked viewer runs this package with its recorded identity.
bool viewerRunning(const core::Library& library, const std::string& packageId);

// Renames hash-named version folders to their version names; `busy` tells a version whose
// files are in use. Each failed version adds one line to the error.
using ViewerBusyFunc = std::function<bool(const core::InstalledViewer&)>;
Status migrateViewerFoldersWhen(core::Store& store, const ViewerBusyFunc& busy);
// The start-up migration: busy means a Romexis process of that version (or no answer);
// a failure is written to viewer-folder-migration.log.
void migrateViewerFolders(App& app);

}  // namespace kestrova
