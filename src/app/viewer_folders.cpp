/*
 * Builds and checks folder names for installed versions, and confirms by the marker and the viewer
 * home that a folder belongs to a package. The name checks are pure text; only the confirmation
 * reads the disk.
 */
#include "app/viewer_folders.h"

#include <regex>

#include "app/storage_layout.h"
#include "core/archive.h"

namespace kestrova {

std::string viewerFolderName(const core::Package& package) {
  static const std::regex kVersion("^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$");
  // The pattern keeps separators and spaces out of the name. A final dot is refused separately
  // because Windows drops it, so "6.2." would land in the folder of "6.2".
  if (!std::regex_match(package.version, kVersion) || package.version.ends_with('.')) return {};
  return "Planmeca Romexis Viewer " + package.version;
}

bool validViewerFolder(const std::string& name, const core::Package& package) {
  if (name == package.id && core::ValidPackageHash(package.id)) return true;
  const std::string versioned = viewerFolderName(package);
  return !versioned.empty() && name == versioned;
}

Status confirmedViewerFolder(const std::filesystem::path& folder, const core::Package& package) {
  auto marker = readArtifactMarker(folder / kArtifactMarkerName);
  if (!marker) return Fail(std::move(marker.error()));
  const core::Job& j = marker->job;
  // The id must equal the package's own hash as well as the marker's, so a matching name alone
  // proves nothing.
  if (j.kind != "viewer" || j.package.id != package.id || j.package.sha256 != package.sha256 ||
      package.id != package.sha256 || !core::ValidPackageHash(package.id))
    return Fail(Error::Invalid("Не подтверждена принадлежность папки версии Romexis"));
  if (auto home = core::ViewerHome(folder); !home) return Fail(std::move(home.error()));
  return Ok();
}

}  // namespace kestrova
