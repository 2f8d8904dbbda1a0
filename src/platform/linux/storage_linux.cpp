#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "platform/storage.h"

namespace kestrova::platform {

Result<std::uint64_t> FreeSpace(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path start = path.empty() ? path : std::filesystem::absolute(path, ec);
  if (ec) start = path;
  return FreeSpaceWith(
      start.lexically_normal(),
      [](const std::filesystem::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0;
      },
      [](const std::filesystem::path& p) -> Result<std::uint64_t> {
        struct statvfs vfs {};
        if (::statvfs(p.c_str(), &vfs) != 0) {
          const int err = errno;
          return Fail(Error::System("statvfs", err, std::string(kFreeSpaceFailedText)));
        }
        return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
      });
}

}  // namespace kestrova::platform
