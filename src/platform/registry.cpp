#include "platform/registry.h"

#include "core/paths.h"

namespace kestrova::platform {
namespace fs = std::filesystem;

InstallerFolder InstallerDataDir(Registry& registry) {
  auto dir = registry.ReadString(Hive::CurrentUser, kAppRegistryKey, "DataDir");
  if (!dir || !*dir || !core::PathFromUtf8(**dir).is_absolute()) return {};
  auto chosen = registry.ReadDword(Hive::CurrentUser, kAppRegistryKey, "ExplicitDataDir");
  return {core::PathFromUtf8(**dir), chosen && *chosen && **chosen == 1};
}

InstallerFolder InstallerDataDir() { return InstallerDataDir(SystemRegistry()); }

void RememberDataDir(Registry& registry, const fs::path& path, bool chosen) {
  (void)registry.WriteString(Hive::CurrentUser, kAppRegistryKey, "DataDir", core::Utf8Of(path));
  (void)registry.WriteDword(Hive::CurrentUser, kAppRegistryKey, "ExplicitDataDir", chosen ? 1 : 0);
}

void RememberDataDir(const fs::path& path, bool chosen) { RememberDataDir(SystemRegistry(), path, chosen); }

}  // namespace kestrova::platform
