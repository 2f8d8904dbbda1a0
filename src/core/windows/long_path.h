#pragma once
// The form of a path handed to a Win32 file call. Past MAX_PATH the calls refuse a plain path
// unless the system allows long paths (Windows 10 1607 with LongPathsEnabled, and the manifest's
// longPathAware); a "\\?\" path passes on every system, but the system then takes it as it is:
// no '/' becomes '\', no "." or ".." is resolved. So such a path is made here, normalised first.
#include <filesystem>
#include <string>

namespace kestrova::core {

// From this length on a path is prefixed: CreateDirectoryW's limit is MAX_PATH less the 12
// characters of an 8.3 file name, the lowest of the calls'.
inline constexpr std::size_t kLongPathFrom = 248;

// An absolute path (drive or UNC) of kLongPathFrom characters or more as "\\?\C:\..." or
// "\\?\UNC\server\share\...", its separators made '\' and its "." and ".." elements resolved;
// any other path (shorter, relative, already prefixed, a device) as it is.
std::wstring Win32Path(const std::filesystem::path& path);

}  // namespace kestrova::core
