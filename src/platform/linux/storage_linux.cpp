/*
 * Asks the kernel whether a path resolves and how much room its file system has left.
 */
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "platform/storage.h"

namespace kestrova::platform {

bool detail::pathExists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::uint64_t> detail::freeBytes(const std::filesystem::path& existing) {
  struct statvfs vfs {};
  if (::statvfs(existing.c_str(), &vfs) != 0) {
    // Building the error text may change errno, so it is saved first.
    const int err = errno;
    return Fail(Error::System("statvfs", err, std::string(kFreeSpaceFailedText)));
  }
  // f_bavail leaves out blocks reserved for root and counts in f_frsize units: 1000 blocks of 4096
  // bytes give 4096000.
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

}  // namespace kestrova::platform
