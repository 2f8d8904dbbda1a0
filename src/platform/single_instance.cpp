#include "platform/single_instance.h"

#include <fmt/format.h>

#include "core/crypto.h"

namespace kestrova::platform {

std::string InstanceMutexName(const std::filesystem::path& configDir) {
  // The path's UTF-8 bytes on every system (a narrow string on Windows is the ANSI code page).
  const auto utf8 = configDir.u8string();
  return "Local\\Kestrova-" + core::Sha256Hex(std::string(reinterpret_cast<const char*>(utf8.data()), utf8.size()));
}

std::string InstanceLockFileName(std::string_view name) {
  std::string out;
  for (const unsigned char c : name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("_{:02X}", c);
    }
  }
  return out + ".lock";
}

}  // namespace kestrova::platform
