#pragma once
// The registry values of the program: hive, key, value name, text or 32-bit number, and the
// 32-bit view. On Linux a small per-user store with the same shape, kept as a JSON file
// ("registry.json" in the configuration folder for the current user, /etc/kestrova/registry.json
// for the machine, read only) that an installer may preset:
//   {"Software\\Kestrova": {"DataDir": "/home/u/Kestrova", "ExplicitDataDir": 1}}
// Key and value names are compared without regard to ASCII letter case, as Windows does. On
// Windows the system's registry itself (the 32-bit view through KEY_WOW64_32KEY).
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"

namespace kestrova::platform {

enum class Hive { CurrentUser, LocalMachine };
enum class RegistryView { Default, Bits32 };

inline constexpr std::string_view kRegistryReadFailedText = "Не удалось прочитать параметры программы";
inline constexpr std::string_view kRegistryWriteFailedText = "Не удалось сохранить параметры программы";

inline constexpr std::string_view kAppRegistryKey = "Software\\Kestrova";
inline constexpr std::string_view kUninstallRegistryKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrova";

class Registry {
 public:
  // The store over explicit files (tests, tools); the program uses SystemRegistry(). On Windows
  // the files are not used: every Registry is the system's.
  Registry(std::filesystem::path currentUser, std::filesystem::path localMachine);

  // A missing key or value answers nothing; a value of the other type, or a store that cannot
  // be read, is an error.
  Result<std::optional<std::string>> ReadString(Hive hive, std::string_view key, std::string_view name,
                                                RegistryView view = RegistryView::Default);
  Result<std::optional<std::uint32_t>> ReadDword(Hive hive, std::string_view key, std::string_view name,
                                                 RegistryView view = RegistryView::Default);
  // Creates the key when missing. The machine hive is not writable here.
  Status WriteString(Hive hive, std::string_view key, std::string_view name, std::string_view value,
                     RegistryView view = RegistryView::Default);
  Status WriteDword(Hive hive, std::string_view key, std::string_view name, std::uint32_t value,
                    RegistryView view = RegistryView::Default);
  Status DeleteValue(Hive hive, std::string_view key, std::string_view name, RegistryView view = RegistryView::Default);

 private:
  // A value as both systems' stores keep it.
  struct value {
    std::variant<std::string, std::uint32_t> v;
  };
  Result<std::optional<value>> read(Hive hive, std::string_view key, std::string_view name, RegistryView view);
  Status write(Hive hive, std::string_view key, std::string_view name, const std::optional<value>& v,
               RegistryView view);

  std::filesystem::path currentUser_;
  std::filesystem::path localMachine_;
  std::mutex mu_;
};

// The current user's and the machine's registry.
Registry& SystemRegistry();

// The data folder an installer remembered for the current user.
struct InstallerFolder {
  std::filesystem::path path;  // empty: none
  bool chosen = false;         // ExplicitDataDir is 1
};
// `DataDir` of Software\Kestrova when present and absolute, with `ExplicitDataDir`; registry
// failures answer no folder.
InstallerFolder InstallerDataDir(Registry& registry);
InstallerFolder InstallerDataDir();
// Best effort: writes `DataDir` and `ExplicitDataDir` (1 or 0); failures are ignored.
void RememberDataDir(Registry& registry, const std::filesystem::path& path, bool chosen);
void RememberDataDir(const std::filesystem::path& path, bool chosen);

}  // namespace kestrova::platform
