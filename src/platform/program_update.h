#pragma once
// What replacing the program's own file needs of the OS: the image path of another process and
// a replacing move of one file over another.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace kestrova::platform {

// The reason of a move refused because the target is in use (Windows: sharing violation or
// access denied while the old program is still closing); the caller may retry.
inline constexpr std::string_view kReplaceBusyReason = "replace_busy";

inline constexpr const char* kProgramPathUnknownText = "Не удалось определить путь программы";
inline constexpr const char* kProgramReplaceFailedText = "Не удалось заменить файл программы";

// Whether the update may replace a program file of this name: on Windows a name that begins
// with "kestrova" and ends in ".exe", ignoring case; on Linux the build's own file name.
bool ReplaceableProgramName(std::string_view fileName);
// The program file's name in an installation folder (Windows: "Kestrova.exe"; Linux: the
// build's own file name).
std::string_view InstalledProgramName();

// The full path of the program file process `pid` runs.
Result<std::filesystem::path> ProcessImagePath(std::uint32_t pid);

// Moves `source` over `target`, replacing it, written through to the disk (Windows:
// MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH). A refusal that a retry
// may cure carries kReplaceBusyReason.
Status ReplaceFileWriteThrough(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace kestrova::platform
