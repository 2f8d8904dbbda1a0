/*
 * Carries out the core file system interface with Linux system calls. The opening methods return a
 * localFile or localReader that owns its descriptor through uniqueFd; the other methods work on
 * paths and keep nothing between calls. Paths with a NUL inside are turned away before any system
 * call, and errno is saved before a message is built, since building it may change errno. For a
 * lasting replacement a caller writes a new file, calls Sync and Close, then Replace, and then
 * SyncFolder: Sync covers the contents, SyncFolder the name.
 */
#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "core/files.h"
#include "core/paths.h"

namespace kestrova::platform {
namespace {

namespace fs = std::filesystem;
using core::FileStatus;
using core::WritableFile;

// Owns one descriptor, with -1 for none. It can be moved but not copied, as the declared move
// operations remove copying, so a descriptor has one owner that closes it.
class uniqueFd {
 public:
  uniqueFd() = default;
  explicit uniqueFd(int fd) : fd_(fd) {}
  ~uniqueFd() { reset(); }
  uniqueFd(uniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  uniqueFd& operator=(uniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct dirClose {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using uniqueDir = std::unique_ptr<DIR, dirClose>;

Error nulError(std::string_view call, std::string message) { return Error::System(call, EINVAL, std::move(message)); }

// A file with another name may lie anywhere on the volume, outside every folder of the program:
// writing through it would change that file. Checked by the open handle, so no rename between the
// check and the write can swap the file.
Status singleName(int fd, const fs::path& path) {
  struct stat sb{};
  if (::fstat(fd, &sb) != 0) {
    const int err = errno;
    return Fail(Error::System("fstat", err, FailureText(FileFailure::ReadStatus, path)));
  }
  // Only the link count is filled in; a count above 1 means the same contents can be reached under
  // another name.
  return CheckWritable({.links = static_cast<std::uint64_t>(sb.st_nlink)}, path);
}

class localFile final : public WritableFile {
 public:
  localFile(uniqueFd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  const fs::path& Path() const override { return path_; }

  // Works on the descriptor, so a rename of the file does not matter; unlike the mode given to
  // open, this one is not reduced by the umask.
  Status SetPermission(unsigned mode) override {
    if (::fchmod(fd_.get(), static_cast<mode_t>(mode)) != 0) {
      const int err = errno;
      return Fail(Error::System("fchmod", err, FailureText(FileFailure::SetPermission, path_)));
    }
    return Ok();
  }

  // write may take only part of the bytes, so the rest is offered again: 10 bytes with 4 taken
  // leave 6 for the next turn. After an error the part already written stays in the file.
  Status Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        return Fail(Error::System("write", err, FailureText(FileFailure::Write, path_)));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok();
  }

  Status Sync() override {
    if (::fsync(fd_.get()) != 0) {
      const int err = errno;
      return Fail(Error::System("fsync", err, FailureText(FileFailure::Sync, path_)));
    }
    return Ok();
  }

  // Offset 0 and length 0 cover the file from start to end. The call starts writing out changed
  // pages without waiting for the disk and does not save metadata, so it cannot take the place of
  // Sync.
  void StartSync() override {
    // Only a head start: a failure shows at the fsync.
    (void)::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  }

  Status Close() override {
    // The descriptor is gone after close(2) whatever it returns; it is never closed twice.
    const int fd = fd_.release();
    // A second Close finds -1 and returns Ok; the destructor then has nothing left to close
    // either.
    if (fd < 0) return Ok();
    if (::close(fd) != 0) {
      const int err = errno;
      return Fail(Error::System("close", err, FailureText(FileFailure::Close, path_)));
    }
    return Ok();
  }

 private:
  uniqueFd fd_;
  fs::path path_;
};

class localReader final : public core::ReadableFile {
 public:
  localReader(uniqueFd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  const fs::path& Path() const override { return path_; }

  Result<std::uint64_t> Size() override {
    struct stat sb{};
    if (::fstat(fd_.get(), &sb) != 0) {
      const int err = errno;
      return Fail(Error::System("fstat", err, FailureText(FileFailure::ReadStatus, path_)));
    }
    return static_cast<std::uint64_t>(sb.st_size);
  }

  // Returns fewer bytes than out holds only at the end of the file: at offset 6 of a 10-byte file
  // an 8-byte span gets 4, and the next pread gives 0. pread leaves the file position alone, so
  // calls do not depend on each other's order.
  Result<std::size_t> ReadAt(std::uint64_t offset, std::span<std::byte> out) override {
    std::size_t used = 0;
    while (used < out.size()) {
      const ssize_t n = ::pread(fd_.get(), out.data() + used, out.size() - used, static_cast<off_t>(offset + used));
      if (n < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        return Fail(Error::System("pread", err, FailureText(FileFailure::Read, path_)));
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
    return used;
  }

 private:
  uniqueFd fd_;
  fs::path path_;
};

class localFileSystem final : public core::FileSystem {
 public:
  Result<std::unique_ptr<WritableFile>> CreateUnique(const fs::path& folder, std::string_view prefix) override {
    const std::string failure = FailureText(FileFailure::CreateTemp, folder);
    if (core::CutByNul(folder) || prefix.find('\0') != std::string_view::npos) return Fail(nulError("open", failure));
    // A new number is tried after a name clash or an interrupted open, at most 100 times, so a
    // folder full of clashing names ends in EEXIST instead of an endless loop. Other errors end
    // the search at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::uint32_t n = TempNameNumber();
      fs::path path = folder / (std::string(prefix) + std::to_string(n));
      // O_EXCL makes the check and the creation one step: an existing entry, even a dangling link,
      // is refused. 0600 leaves access to the owner alone.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        uniqueFd file(fd);
        if (auto st = singleName(file.get(), path); !st) return Fail(std::move(st.error()));
        return std::make_unique<localFile>(std::move(file), std::move(path));
      }
      const int err = errno;
      if (err == EINTR || err == EEXIST) continue;
      return Fail(Error::System("open", err, failure));
    }
    return Fail(Error::System("open", EEXIST, failure));
  }

  Result<std::unique_ptr<WritableFile>> CreateNew(const fs::path& path, unsigned mode) override {
    const std::string failure = FailureText(FileFailure::Create, path);
    if (core::CutByNul(path)) return Fail(nulError("open", failure));
    // Only an interrupted open is repeated. An existing entry is a failure here, because the name
    // is the caller's and no other can be tried.
    for (;;) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
      if (fd >= 0) {
        uniqueFd file(fd);
        if (auto st = singleName(file.get(), path); !st) return Fail(std::move(st.error()));
        return std::make_unique<localFile>(std::move(file), path);
      }
      const int err = errno;
      if (err == EINTR) continue;
      return Fail(Error::System("open", err, failure));
    }
  }

  // Opens or creates the file and makes it exactly offset bytes long, with writing to go on from
  // there. With offset 100 a 500-byte file loses its last 400 bytes, and a 40-byte file grows by
  // 60 zero bytes. mode counts only when the file is created.
  Result<std::unique_ptr<WritableFile>> OpenForWrite(const fs::path& path, std::uint64_t offset, unsigned mode) override {
    const std::string failure = FailureText(FileFailure::OpenForWrite, path);
    if (core::CutByNul(path)) return Fail(nulError("open", failure));
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      const int err = errno;
      return Fail(Error::System("open", err, failure));
    }
    uniqueFd file(fd);
    // Before the cut: a refused file keeps every byte.
    if (auto st = singleName(file.get(), path); !st) return Fail(std::move(st.error()));
    if (::ftruncate(file.get(), static_cast<off_t>(offset)) != 0) {
      const int err = errno;
      return Fail(Error::System("ftruncate", err, failure));
    }
    if (::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
      const int err = errno;
      return Fail(Error::System("lseek", err, failure));
    }
    return std::make_unique<localFile>(std::move(file), path);
  }

  // A folder's entries are saved by fsync on the folder itself; without it a new or renamed name
  // may be missing after a power cut although the file's contents were synced.
  Status SyncFolder(const fs::path& folder) override {
    const std::string failure = FailureText(FileFailure::Sync, folder);
    if (core::CutByNul(folder)) return Fail(nulError("open", failure));
    uniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
      const int err = errno;
      return Fail(Error::System("open", err, failure));
    }
    if (::fsync(fd.get()) != 0) {
      const int err = errno;
      return Fail(Error::System("fsync", err, failure));
    }
    return Ok();
  }

  Status Replace(const fs::path& from, const fs::path& to) override {
    const std::string failure = FailureText(FileFailure::Replace, to);
    if (core::CutByNul(from) || core::CutByNul(to)) return Fail(nulError("rename", failure));
    // rename swaps the name in one step, so others see either the old file or the new one. Both
    // paths must be on one file system, or it fails with EXDEV.
    if (::rename(from.c_str(), to.c_str()) != 0) {
      const int err = errno;
      return Fail(Error::System("rename", err, failure));
    }
    return Ok();
  }

  Status Link(const fs::path& from, const fs::path& to) override {
    const std::string failure = FailureText(FileFailure::Link, from);
    if (core::CutByNul(from) || core::CutByNul(to)) return Fail(nulError("link", failure));
    // linkat without AT_SYMLINK_FOLLOW links a symbolic link itself, never its target.
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) {
      const int err = errno;
      return Fail(Error::System("linkat", err, failure));
    }
    return Ok();
  }

  Status MoveNoReplace(const fs::path& from, const fs::path& to) override {
    if (core::CutByNul(from) || core::CutByNul(to)) return Fail(nulError("renameat2", FailureText(FileFailure::Move, from, to)));
    // Plain rename(2) silently replaces an empty folder; RENAME_NOREPLACE refuses any target.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      const int err = errno;
      // A taken target and a target on another file system get messages of their own; nothing is
      // copied across file systems here.
      if (err == EEXIST || err == ENOTEMPTY)
        return Fail(Error::System("renameat2", err, FailureText(FileFailure::MoveExists, to)));
      if (err == EXDEV)
        return Fail(Error::System("renameat2", err, FailureText(FileFailure::MoveVolumes, from, to)));
      return Fail(Error::System("renameat2", err, FailureText(FileFailure::Move, from, to)));
    }
    return Ok();
  }

  Result<FileStatus> EntryStatus(const fs::path& path) override {
    FileStatus st;
    if (core::CutByNul(path)) {
      // Such a path cannot be handed to the OS; it counts as a link so that NoLinks refuses it.
      st.isReparse = true;
      return st;
    }
    struct stat sb{};
    // lstat describes a link itself, so isDir and isRegular are false for it. A missing entry is
    // no failure: the status comes back as it was created.
    if (::lstat(path.c_str(), &sb) != 0) {
      const int err = errno;
      if (err == ENOENT) return st;
      return Fail(Error::System("lstat", err, FailureText(FileFailure::ReadStatus, path)));
    }
    st.exists = true;
    st.isSymlink = S_ISLNK(sb.st_mode);
    st.isDir = S_ISDIR(sb.st_mode);
    st.isRegular = S_ISREG(sb.st_mode);
    st.size = static_cast<std::uint64_t>(sb.st_size);
    st.mode = static_cast<unsigned>(sb.st_mode & 07777);
    st.modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(sb.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(sb.st_mtim.tv_nsec)));
    return st;
  }

  // Makes parents first by calling itself: for a/b/c with only a present, it goes up to a, then
  // makes a/b and a/b/c. stat follows links, so a link to a folder counts as a folder.
  Status CreateFolders(const fs::path& path, unsigned mode) override {
    const std::string failure = FailureText(FileFailure::CreateFolder, path);
    if (core::CutByNul(path)) return Fail(nulError("mkdir", failure));
    if (path.empty()) return Ok();
    struct stat sb{};
    if (::stat(path.c_str(), &sb) == 0) {
      if (S_ISDIR(sb.st_mode)) return Ok();
      return Fail(Error::System("mkdir", ENOTDIR, failure));
    }
    const fs::path parent = path.parent_path();
    // A root is its own parent, and a bare name has an empty one; both stop the climb.
    if (parent != path && !parent.empty()) {
      if (auto st = CreateFolders(parent, mode); !st) return st;
    }
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
      const int err = errno;
      // Created meanwhile by someone else, or a trailing "." / ".." element.
      if (err == EEXIST && ::stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) return Ok();
      return Fail(Error::System("mkdir", err, failure));
    }
    return Ok();
  }

  Status CreateFolder(const fs::path& path, unsigned mode) override {
    const std::string failure = FailureText(FileFailure::CreateFolder, path);
    if (core::CutByNul(path)) return Fail(nulError("mkdir", failure));
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
      const int err = errno;
      return Fail(Error::System("mkdir", err, failure));
    }
    return Ok();
  }

  Status SetPermission(const fs::path& path, unsigned mode) override {
    const std::string failure = FailureText(FileFailure::SetPermission, path);
    if (core::CutByNul(path)) return Fail(nulError("chmod", failure));
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
      const int err = errno;
      return Fail(Error::System("chmod", err, failure));
    }
    return Ok();
  }

  Status Remove(const fs::path& path) override {
    const std::string failure = FailureText(FileFailure::Remove, path);
    if (core::CutByNul(path)) return Fail(nulError("unlink", failure));
    // unlink comes first and takes away files and links, not a link's target. Only when its error
    // hints at a folder does rmdir follow, which removes empty folders only.
    if (::unlink(path.c_str()) == 0) return Ok();
    int err = errno;
    // Linux answers EISDIR for a folder (POSIX allows EPERM).
    if (err == EISDIR || err == EPERM) {
      if (::rmdir(path.c_str()) == 0) return Ok();
      const int rerr = errno;
      // ENOTDIR means the entry is no folder after all, so the error from unlink is the true cause
      // and is reported below.
      if (rerr != ENOTDIR) return Fail(Error::System("rmdir", rerr, failure));
    }
    return Fail(Error::System("unlink", err, failure));
  }

  Result<std::vector<fs::path>> List(const fs::path& folder) override {
    const std::string failure = FailureText(FileFailure::List, folder);
    if (core::CutByNul(folder)) return Fail(nulError("open", failure));
    uniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      const int err = errno;
      return Fail(Error::System("open", err, failure));
    }
    uniqueDir dir(::fdopendir(fd.get()));
    if (!dir) {
      const int err = errno;
      return Fail(Error::System("fdopendir", err, failure));
    }
    fd.release();  // owned by dir now
    std::vector<fs::path> names;
    for (;;) {
      // readdir returns null both at the end and on error; only errno, cleared before the call,
      // tells them apart.
      errno = 0;
      const dirent* e = ::readdir(dir.get());
      if (e == nullptr) {
        const int err = errno;
        if (err != 0) return Fail(Error::System("readdir", err, failure));
        break;
      }
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      names.emplace_back(e->d_name);
    }
    // readdir gives no fixed order; sorting makes the result repeatable. The entries are bare
    // names without the folder.
    std::sort(names.begin(), names.end());
    return names;
  }

  // A large text is first touched a page at a time as it is read, and each first touch of a
  // 4 KiB page costs about as much as reading it (far more on some virtual machines): where the
  // kernel can, it backs such memory with 2 MiB pages instead. Only a hint; failure is harmless.
  static void preferLargePages(char* from, std::size_t size) {
    constexpr std::uintptr_t kLarge = 2u << 20;
    if (size < 4 * kLarge) return;
    // madvise needs a page-aligned start, and only whole 2 MiB blocks can become large pages, so
    // the start is rounded up and the end down: 10 MiB starting at address 5 MiB runs to 15 MiB,
    // and 6 to 14 is advised.
    const auto begin = (reinterpret_cast<std::uintptr_t>(from) + kLarge - 1) & ~(kLarge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(from) + size) & ~(kLarge - 1);
    // Only a hint: without huge pages the read is just slower.
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }

  Result<std::string> ReadFile(const fs::path& path) override {
    const std::string failure = FailureText(FileFailure::Read, path);
    if (core::CutByNul(path)) return Fail(nulError("open", failure));
    uniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      const int err = errno;
      if (err == ENOENT)
        return Fail(Error::System("open", err, FailureText(FileFailure::NotFound, path)).WithKind(ErrorKind::NotFound));
      return Fail(Error::System("open", err, failure));
    }
    struct stat sb{};
    // The size is 0 when fstat fails or the file reports none, as files in /proc do although they
    // have contents.
    const std::uint64_t size = ::fstat(fd.get(), &sb) == 0 && sb.st_size > 0 ? std::uint64_t(sb.st_size) : 0;
    return ReadWholeFile(
        size,
        [&](char* to, std::size_t n) -> Result<std::size_t> {
          // Hands on whatever one read gives, with 0 at the end of the file; only an interrupted
          // read is repeated.
          for (;;) {
            const ssize_t got = ::read(fd.get(), to, n);
            if (got >= 0) return static_cast<std::size_t>(got);
            const int err = errno;
            if (err != EINTR) return Fail(Error::System("read", err, failure));
          }
        },
        preferLargePages);
  }

  Result<std::unique_ptr<core::ReadableFile>> OpenForRead(const fs::path& path) override {
    if (core::CutByNul(path)) return Fail(nulError("open", FailureText(FileFailure::Read, path)));
    // Non-blocking, so that a pipe put in a file's place cannot hold the open until a writer comes.
    uniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
      const int err = errno;
      if (err == ENOENT)
        return Fail(Error::System("open", err, FailureText(FileFailure::NotFound, path)).WithKind(ErrorKind::NotFound));
      return Fail(Error::System("open", err, FailureText(FileFailure::Read, path)));
    }
    struct stat sb{};
    if (::fstat(fd.get(), &sb) != 0) {
      const int err = errno;
      return Fail(Error::System("fstat", err, FailureText(FileFailure::ReadStatus, path)));
    }
    // Checked on the open descriptor, so the file tested is the one that will be read. Folders,
    // pipes and devices are refused.
    if (!S_ISREG(sb.st_mode))
      return Fail(Error::System("open", S_ISDIR(sb.st_mode) ? EISDIR : EINVAL, FailureText(FileFailure::Read, path)));
    return std::unique_ptr<core::ReadableFile>(std::make_unique<localReader>(std::move(fd), path));
  }
};

}  // namespace

// One instance is made at the first call, once even if several threads call together, and serves
// all callers; it has no fields, so they share no state through it.
core::FileSystem& LocalFileSystem() {
  static localFileSystem instance;
  return instance;
}

}  // namespace kestrova::platform
