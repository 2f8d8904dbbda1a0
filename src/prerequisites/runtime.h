#pragma once
// The web-view runtime on this computer: its registration in the registry, and its installer.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/registry.h"

namespace kestrova::prerequisites {

// Where the runtime's updater registers the installed version (value "pv"), for the user or
// for the machine, in the 32-bit view.
inline constexpr std::string_view kRuntimeKey =
    "Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

inline constexpr std::string_view kRegistryUnreadableText =
    "не удалось проверить Microsoft Edge WebView2 Runtime в реестре Windows";

// A registered version: four dot-separated numbers, the first not 0 (0.0.0.0 is no runtime).
bool validRuntimeVersion(std::string_view pv);

// The runtime's version from the user's hive, else the machine's; empty when neither has a
// valid one. A registry failure is an error only when no hive gave a version.
Result<std::string> installedVersion(platform::Registry& registry, std::string_view key = kRuntimeKey);

// Runs the runtime's installer hidden with "/silent /install" and waits for it; exit codes 0
// and 3010 (a restart is needed) are success.
Status installRuntime(const std::filesystem::path& installer);

}  // namespace kestrova::prerequisites
