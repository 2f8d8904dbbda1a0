#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/single_instance.h"

#include "platform/folders.h"

namespace kestrova::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLockFailed = kInstanceCheckFailedText;

// A folder that only this user can reach: ours, no link, closed to group and others.
Status checkPrivate(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    const int err = errno;
    return Fail(Error::System("lstat", err, std::string(kLockFailed)));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return Fail(Error::System("lstat", EPERM, std::string(kLockFailed)));
  }
  return Ok();
}

// `dir`, made private (0700) when missing, when it is then a private folder of ours.
Result<fs::path> ownFolder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    const int err = errno;
    return Fail(Error::System("mkdir", err, std::string(kLockFailed)));
  }
  if (auto st = checkPrivate(dir); !st) return Fail(st.error());
  return dir;
}

}  // namespace

// The runtime folder of the login session when it is private; otherwise (none, or one that others
// may enter) a private folder in the shared temporary folder, which must be ours and no link,
// since anyone may create names there. Another user who made that name first gets a folder in
// the user's home instead, where no one else can make it: that user cannot keep the program
// from starting.
Result<fs::path> InstanceFolderAmong(const InstancePlaces& places) {
  if (!places.runtime.empty() && places.runtime.is_absolute() && checkPrivate(places.runtime)) return places.runtime;
  const std::string name = "kestrova-" + std::to_string(::getuid());
  auto shared = ownFolder(places.temp / name);
  if (shared || places.home.empty() || !places.home.is_absolute()) return shared;
  const fs::path cache = places.home / ".cache";
  if (::mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) return shared;
  if (auto own = ownFolder(cache / name)) return own;
  return shared;
}

Result<fs::path> InstanceFolder() {
  InstancePlaces places;
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && dir[0] == '/') places.runtime = dir;
  places.temp = "/tmp";
  if (auto home = HomeDir()) places.home = *home;
  return InstanceFolderAmong(places);
}

void InstanceLock::Release() {
  // Closing the descriptor drops the flock; the file stays, so that a waiting second start
  // never races against its removal.
  if (handle_ != kNone) ::close(static_cast<int>(std::exchange(handle_, kNone)));
}

Result<InstanceLock> SingleInstance(std::string_view name) {
  const std::string file = InstanceLockFileName(name);
  if (name.empty() || file.size() > 255) return Fail(Error::Invalid(std::string(kLockFailed)));
  auto dir = InstanceFolder();
  if (!dir) return Fail(dir.error());
  const fs::path path = *dir / file;
  // flock belongs to the open file description: a second open in this same process is refused
  // too (lockf would grant it). Close-on-exec keeps started children from inheriting it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int err = errno;
    return Fail(Error::System("open", err, std::string(kLockFailed)));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return InstanceLock();
    return Fail(Error::System("flock", err, std::string(kLockFailed)));
  }
  InstanceLock lock;
  lock.handle_ = fd;
  return lock;
}

}  // namespace kestrova::platform
