#pragma once
// Where the program keeps its files: the configuration folder, the user's desktop, the default
// data folder, cloud folders, and the shell's open. The data folder an installer remembered is
// read from the registry (registry.h).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kestrova::platform {

inline constexpr std::string_view kNoHomeText = "Не удалось определить папку пользователя";
inline constexpr std::string_view kNoOpenerText = "Не удалось открыть: в системе нет программы для открытия файлов";
inline constexpr std::string_view kOpenFailedText = "Не удалось открыть файл или папку";

// The per-user local application-data folder + "Kestrova" (on Linux $XDG_DATA_HOME, by default
// ~/.local/share). Not created here; its users create it.
Result<std::filesystem::path> ConfigDir();
// The user's desktop folder (on Linux the XDG desktop folder of user-dirs.dirs, by default
// ~/Desktop).
Result<std::filesystem::path> Desktop();
// The user's Downloads folder (on Linux XDG_DOWNLOAD_DIR of user-dirs.dirs, by default
// ~/Downloads).
Result<std::filesystem::path> Downloads();
// The user's home (USERPROFILE's role).
Result<std::filesystem::path> HomeDir();

// More than 5,368,709,119 bytes free makes a volume good for the data folder.
inline constexpr std::uint64_t kDataVolumeMinFree = 5ull << 30;

// What the default data folder is chosen from. `volumes` are the candidate volumes in order of
// preference (on Windows drive D:, on Linux none); the first one with enough room and a
// successful probe write wins; otherwise the desktop, or "Desktop" in the profile when the
// desktop cannot be read.
struct DataVolume {
  std::filesystem::path root;
  std::optional<std::uint64_t> freeBytes;  // none: not measurable
  bool writable = false;                   // a probe file could be made there
};
struct DataDirFacts {
  std::vector<DataVolume> volumes;
  std::optional<std::filesystem::path> desktop;
  std::filesystem::path profile;
};
std::filesystem::path ChooseDefaultDataDir(const DataDirFacts& facts);
// Gathers the facts of this machine and chooses; never fails.
std::filesystem::path DefaultDataDir();
// A probe file ".ks-access-*" can be created in `folder` (it is removed at once).
bool ProbeWritable(const std::filesystem::path& folder);

// `path` lies in one of `roots` (lower-cased comparison: equal, or below it after a
// separator). Empty roots are ignored.
bool CloudPathIn(std::string_view path, const std::vector<std::string>& roots);
// `path` lies in the user's OneDrive folder (the variables OneDrive, OneDriveCommercial and
// OneDriveConsumer, where set).
bool CloudPath(const std::filesystem::path& path);

// Options of OpenPath; tests name their own opener.
struct OpenPathOptions {
  std::filesystem::path opener;  // empty: xdg-open from PATH
};
// Opens a file or folder in its default application (the shell's "open"), working folder the
// path's parent. The opener is started directly, never through a shell.
Status OpenPath(const std::filesystem::path& path, const OpenPathOptions& options = {});

namespace detail {
// OpenPath through the program `opener`, given `target` (absolute), for both systems.
Status startOpener(const std::filesystem::path& opener, const std::filesystem::path& target);
}  // namespace detail

}  // namespace kestrova::platform
