#include <windows.h>

#include "platform/storage.h"
#include "platform/windows/system_error_windows.h"

namespace kestrova::platform {

Result<std::uint64_t> FreeSpace(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path start = path.empty() ? path : std::filesystem::absolute(path, ec);
  if (ec) start = path;
  return FreeSpaceWith(
      start.lexically_normal(),
      [](const std::filesystem::path& p) { return ::GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES; },
      [](const std::filesystem::path& p) -> Result<std::uint64_t> {
        // The first figure is what this user may use, quotas taken into account.
        ULARGE_INTEGER available{};
        if (!::GetDiskFreeSpaceExW(p.c_str(), &available, nullptr, nullptr)) {
          return Fail(Win32Error("GetDiskFreeSpaceExW", ::GetLastError(), std::string(kFreeSpaceFailedText)));
        }
        return static_cast<std::uint64_t>(available.QuadPart);
      });
}

}  // namespace kestrova::platform
