/*
 * Builds the folder names for records and viewer versions, and checks stored names against the
 * same rules before they become part of a path. The builders return an empty string when no fit
 * name can be made, so callers must test for that.
 */
#include "app/library/folder_names.h"

#include <filesystem>
#include <regex>

#include "core/archive.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/record_names.h"

namespace kestrova {
namespace fs = std::filesystem;

std::string recordFolderName(const core::Record& record) {
  if (record.id <= 0) return {};
  return core::PatientNamePart(record.name) + "_" + core::BirthDatePart(record.birth) + std::string(kRecordSuffix) +
         std::to_string(record.id);
}

// Only the suffix ties the name to the record, so a folder stays valid after the patient's name
// changes. For id 7, a name ending in "_Запись_17" fails, because the underscore must stand
// directly before the 7.
bool validRecordFolder(const std::string& name, std::int64_t recordId) {
  if (name.empty() || name.size() > 500) return false;
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return false;
  if (core::Utf8Of(core::PathFromUtf8(name).filename()) != name) return false;
  auto safe = core::SafeArchiveName(name);
  if (!safe || *safe != name) return false;
  return name.ends_with(std::string(kRecordSuffix) + std::to_string(recordId));
}

std::string viewerFolderName(const core::Package& package) {
  static const std::regex kVersion("^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$");
  // The pattern admits an inner dot, as in "6.4", but Windows drops a trailing one, so "6.4."
  // would give a folder whose real name differs.
  if (!std::regex_match(package.version, kVersion) || package.version.ends_with('.')) return {};
  return "Planmeca Romexis Viewer " + package.version;
}

bool validViewerFolder(const std::string& name, const core::Package& package) {
  if (name == package.id && core::ValidPackageHash(package.id)) return true;
  const std::string versioned = viewerFolderName(package);
  return !versioned.empty() && name == versioned;
}

}  // namespace kestrova
