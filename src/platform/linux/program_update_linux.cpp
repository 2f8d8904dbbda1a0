#include "platform/program_update.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "kestrova/build_info.h"

namespace kestrova::platform {

namespace fs = std::filesystem;

// Linux builds have no file name extension: only the build's own name is the program.
bool ReplaceableProgramName(std::string_view fileName) { return fileName == build::kProgramFileName; }

std::string_view InstalledProgramName() { return build::kProgramFileName; }

Result<fs::path> ProcessImagePath(std::uint32_t pid) {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return Fail(Error::System("readlink", ec.value(), kProgramPathUnknownText));
  return p;
}

Status ReplaceFileWriteThrough(const fs::path& source, const fs::path& target) {
  if (::rename(source.c_str(), target.c_str()) != 0) {
    const int err = errno;
    Error e = Error::System("rename", err, kProgramReplaceFailedText);
    // Linux replaces a running program's file without complaint; a busy target (a text file
    // opened for writing, a mount point) is the nearest thing to Windows' sharing violation.
    if (err == EBUSY || err == ETXTBSY || err == EACCES) e.WithReason(std::string(kReplaceBusyReason));
    return Fail(std::move(e));
  }
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return Fail(Error::System("open", err, kProgramReplaceFailedText));
  }
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(Error::System("fsync", err, kProgramReplaceFailedText));
  return {};
}

}  // namespace kestrova::platform
