#pragma once
// What the study documents need of the OS: a file opened for reading and asked about itself
// (so that the checks and the bytes served are of the same file), the move that puts a saved
// copy in place, and the Open-with choice of a program.
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.h"

namespace kestrova::platform {

struct FileInfo {
  bool regular = false;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // seconds since 1970
  std::uint64_t device = 0, inode = 0;

  bool SameFile(const FileInfo& o) const { return device == o.device && inode == o.inode; }
};

// A file open for reading; closed when destroyed.
class ReadOnlyFile {
 public:
  ReadOnlyFile() = default;
  ReadOnlyFile(ReadOnlyFile&& o) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& o) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  // Never waits for a writer (a pipe) and never follows a link as the last part of the path.
  static Result<ReadOnlyFile> Open(const std::filesystem::path& path);
  Result<FileInfo> Info() const;
  // Up to `n` bytes from the current position; fewer only at the end.
  Result<std::string> Read(std::size_t n);
  // Exactly `n` bytes at `offset` (fewer when the file has shrunk).
  Result<std::string> ReadAt(std::uint64_t offset, std::size_t n) const;
  Status Rewind();
  bool IsOpen() const { return handle_ != kNoHandle; }

 private:
  // The system's handle of the open file (a descriptor on Linux); -1 is "none" on both systems.
  static constexpr std::intptr_t kNoHandle = -1;
  explicit ReadOnlyFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = kNoHandle;
};

// An entry's own information without following a link; `exists` false when missing.
struct EntryInfo {
  bool exists = false;
  FileInfo info;
};
Result<EntryInfo> LookAt(const std::filesystem::path& path);

// Moves the finished temporary copy onto the target, replacing an existing target only when
// `replace`; written through to the disk before it answers.
Status CommitDocumentCopy(const std::filesystem::path& temporary, const std::filesystem::path& target, bool replace);

// The system's choice of a program for one file, which then opens it without becoming the
// type's default. A cancelled choice is success.
Status OpenFileWith(const std::filesystem::path& path);

inline constexpr const char* kOpenWithFailedText = "Не удалось открыть список приложений Windows";
inline constexpr const char* kFileOpenFailedText = "Не удалось открыть файл";
inline constexpr const char* kFileInfoFailedText = "Не удалось прочитать сведения о файле";
inline constexpr const char* kFileReadFailedText = "Не удалось прочитать файл";
inline constexpr const char* kFileCheckFailedText = "Не удалось проверить файл";
inline constexpr const char* kDocumentSaveFailedText = "Не удалось сохранить документ";
inline constexpr const char* kDocumentTargetAppearedText = "Файл назначения уже появился. Выберите имя заново";
inline constexpr const char* kDocumentFlushFailedText = "Не удалось записать документ на диск";

}  // namespace kestrova::platform
