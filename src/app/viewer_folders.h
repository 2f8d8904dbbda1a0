#pragma once
// Names of the folders of installed Romexis versions and the proof that a folder holds one.
#include <filesystem>
#include <string>

#include "core/error.h"
#include "core/model.h"

namespace kestrova {

// "Planmeca Romexis Viewer " + version, or empty when the version text is not fit for a name.
std::string viewerFolderName(const core::Package& package);
// The package id (a 64-hex hash) or the version folder name.
bool validViewerFolder(const std::string& name, const core::Package& package);
// The folder's marker names this viewer package and the folder holds a viewer home.
Status confirmedViewerFolder(const std::filesystem::path& folder, const core::Package& package);

}  // namespace kestrova
