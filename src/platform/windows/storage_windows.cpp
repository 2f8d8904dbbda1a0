#include <windows.h>

#include "platform/storage.h"
#include "core/windows/long_path.h"
#include "core/windows/system_error.h"

namespace kestrova::platform {

bool detail::pathExists(const std::filesystem::path& path) {
  return ::GetFileAttributesW(core::Win32Path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<std::uint64_t> detail::freeBytes(const std::filesystem::path& existing) {
  // The first figure is what this user may use, quotas taken into account.
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(core::Win32Path(existing).c_str(), &available, nullptr, nullptr)) {
    return Fail(core::Win32Error("GetDiskFreeSpaceExW", ::GetLastError(), std::string(kFreeSpaceFailedText)));
  }
  return static_cast<std::uint64_t>(available.QuadPart);
}

}  // namespace kestrova::platform
