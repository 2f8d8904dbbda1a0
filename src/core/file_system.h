#pragma once
// The operating system's file operations that core needs, behind one small interface, so that
// core makes no OS call itself and tests can make any single operation fail. The platform layer
// installs the real one at process start (platform::InitProcess()).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kestrova::core {

// An entry's own status; links are never followed.
struct FileStatus {
  bool exists = false;
  bool isSymlink = false;
  bool isDir = false;     // a real folder, not a link to one
  bool isRegular = false; // a plain file: no folder, link, device, pipe or socket
  bool isReparse = false; // carries a reparse point, or the path cannot be given to the OS at all
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified{};  // the content's last change
  unsigned mode = 0;  // its permission bits (on Windows 0444 when read-only, else 0666)
};

// A file open for writing. Destroying it closes it if Close() was not called.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual const std::filesystem::path& Path() const = 0;
  virtual Status SetPermission(unsigned mode) = 0;
  // All of `bytes`, or an error.
  virtual Status Write(std::string_view bytes) = 0;
  virtual Status Sync() = 0;
  // Starts putting what was written so far on the disk without waiting for it, where the OS
  // offers that, so that the Sync at the end has less left to wait for.
  virtual void StartSync() {}
  virtual Status Close() = 0;
};

// A file open for reading. Destroying it closes it.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  virtual const std::filesystem::path& Path() const = 0;
  // The size of the open file now.
  virtual Result<std::uint64_t> Size() = 0;
  // Up to out.size() bytes from `offset`; fewer only at the end of the file (none past it).
  virtual Result<std::size_t> ReadAt(std::uint64_t offset, std::span<std::byte> out) = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // A new file in `folder` named `prefix` + a random number, created exclusively (never an
  // existing file or link), permission 0600.
  virtual Result<std::unique_ptr<WritableFile>> CreateUnique(const std::filesystem::path& folder,
                                                             std::string_view prefix) = 0;
  // A new file at `path` with `mode`, created exclusively: an existing file or link fails.
  virtual Result<std::unique_ptr<WritableFile>> CreateNew(const std::filesystem::path& path, unsigned mode) = 0;
  // `path` open for writing at `offset`: created with `mode` when missing (a link is never
  // followed), cut to `offset` first, so that a resumed download continues after its bytes.
  virtual Result<std::unique_ptr<WritableFile>> OpenForWrite(const std::filesystem::path& path, std::uint64_t offset,
                                                             unsigned mode) = 0;
  // Flushes a folder's entries (a rename or a new name in it) to the disk.
  virtual Status SyncFolder(const std::filesystem::path& folder) = 0;
  // Renames a file over `to`, replacing an existing file atomically (same volume only). Where
  // the OS offers write-through (Windows), it is used; elsewhere the caller syncs the folder.
  virtual Status Replace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Renames a file or folder to `to`, which must not exist (not even as an empty folder).
  // Never copies: a move to another volume fails.
  virtual Status MoveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // A second name `to` (which must not exist) for the file `from`, on the same volume; fails
  // where the file system has no links (FAT, exFAT).
  virtual Status Link(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // The entry's own status. A missing entry is a success with exists == false.
  virtual Result<FileStatus> EntryStatus(const std::filesystem::path& path) = 0;
  // Creates `path` and its missing ancestors with `mode`; existing folders are fine.
  virtual Status CreateFolders(const std::filesystem::path& path, unsigned mode) = 0;
  // Creates one folder with `mode`; its parent must exist and anything already at `path` fails
  // (EEXIST), so the caller knows the folder is its own.
  virtual Status CreateFolder(const std::filesystem::path& path, unsigned mode) = 0;
  // Sets the permission of an existing file or folder to `mode` (a link is followed). Windows
  // keeps only the owner's write bit: without it the entry is read-only.
  virtual Status SetPermission(const std::filesystem::path& path, unsigned mode) = 0;
  // Removes a file, a link (never its target) or an empty folder.
  virtual Status Remove(const std::filesystem::path& path) = 0;
  // The names in a folder (without "." and ".."), sorted; a link is not listed through.
  virtual Result<std::vector<std::filesystem::path>> List(const std::filesystem::path& folder) = 0;
  // A whole file; a missing one fails with ErrorKind::NotFound.
  virtual Result<std::string> ReadFile(const std::filesystem::path& path) = 0;
  // A plain file open for reading (a link is followed, as a read does); a folder, a pipe or a
  // device fails without waiting, and a missing file fails with ErrorKind::NotFound.
  virtual Result<std::unique_ptr<ReadableFile>> OpenForRead(const std::filesystem::path& path) = 0;
};

// The installed file system. Aborts when none was installed: every process entry must call
// platform::InitProcess() first.
FileSystem& Fs();
// Installs `fs` (nullptr uninstalls) and returns the previous one.
FileSystem* SetFileSystem(FileSystem* fs);

// Installs a file system for one scope (tests), restoring the previous one afterwards.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem& fs) : previous_(SetFileSystem(&fs)) {}
  ~ScopedFileSystem() { SetFileSystem(previous_); }
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  FileSystem* previous_;
};

}  // namespace kestrova::core
