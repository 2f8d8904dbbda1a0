// kestrova-fake-installer /silent /install
// The web-view runtime's installer as the prerequisite roles run it. It registers the version
// KESTROVA_FAKE_INSTALLER_PV (when set) as "pv" of the key KESTROVA_FAKE_INSTALLER_KEY in the
// user's hive, 32-bit view (on Linux in the registry file KESTROVA_FAKE_INSTALLER_REGISTRY; on
// Windows in the system's registry), then exits with KESTROVA_FAKE_INSTALLER_EXIT (0 when unset).
// Other arguments than "/silent /install" end it with 64 and nothing registered.
#include <cstdlib>
#include <string>
#include <vector>

#include "core/paths.h"
#include "platform/arguments.h"
#include "platform/init.h"
#include "platform/registry.h"

namespace {

std::string variable(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  kestrova::platform::InitProcess();
  const std::vector<std::string> args = kestrova::platform::ProgramArguments(argc, argv);
  if (args != std::vector<std::string>{"/silent", "/install"}) return 64;
  const std::string pv = variable("KESTROVA_FAKE_INSTALLER_PV");
  const std::string key = variable("KESTROVA_FAKE_INSTALLER_KEY");
  if (!pv.empty() && !key.empty()) {
    namespace platform = kestrova::platform;
    platform::Registry registry(kestrova::core::PathFromUtf8(variable("KESTROVA_FAKE_INSTALLER_REGISTRY")), {});
    if (!registry.WriteString(platform::Hive::CurrentUser, key, "pv", pv, platform::RegistryView::Bits32)) return 65;
  }
  const std::string code = variable("KESTROVA_FAKE_INSTALLER_EXIT");
  return code.empty() ? 0 : std::atoi(code.c_str());
}
