#pragma once
// The names of the folders that downloads make in a data folder: record folders, their CT and
// file folders, an image's folder of copies, and the folders of installed viewer versions. Markers, the layout and the
// viewer folders all check names by these rules.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/model.h"

namespace kestrova {

inline constexpr std::string_view kRecordSuffix = "_Запись_";
inline constexpr std::string_view kCTFolderPrefix = "КТ_";
inline constexpr std::string_view kFilesFolderPrefix = "Файлы_";
// An image's folder of saved copies: the image's own name and this.
inline constexpr const char* kImageEditsSuffix = ".edits";

// <patient>_<DD.MM.YYYY>_Запись_<id>; empty for a record id that is not positive.
std::string recordFolderName(const core::Record& record);
bool validRecordFolder(const std::string& name, std::int64_t recordId);

// "Planmeca Romexis Viewer " + version, or empty when the version text is not fit for a name.
std::string viewerFolderName(const core::Package& package);
// The package id (a 64-hex hash) or the version folder name.
bool validViewerFolder(const std::string& name, const core::Package& package);

}  // namespace kestrova
