#pragma once
// The real file system of this machine.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/error.h"
#include "core/file_system.h"

namespace kestrova::platform {

// The process-wide local file system; lives for the whole process.
core::FileSystem& LocalFileSystem();

// The failures of the local file system, each with its sentence for the user.
enum class FileFailure {
  ReadStatus,
  SetPermission,
  Write,
  Sync,
  Close,
  CreateTemp,  // `path` is the folder
  Create,
  OpenForWrite,
  Replace,     // `path` is the target
  Link,        // `path` is the file linked
  Move,        // from `path` to `to`
  MoveExists,  // `path` is the target that exists
  MoveVolumes, // from `path` to `to`
  CreateFolder,
  Remove,
  List,
  Read,
  NotFound,
};
std::string FailureText(FileFailure failure, const std::filesystem::path& path, const std::filesystem::path& to = {});

// A whole file read straight into the text by `read` (up to n bytes at `to`, answering how many,
// 0 at its end), so that a large file is not copied a second time on its way. `size` is the
// file's size where known (0 otherwise). The text is grown without filling, and `grown` is told
// of each new stretch before a read first writes there.
Result<std::string> ReadWholeFile(std::uint64_t size,
                                  const std::function<Result<std::size_t>(char* to, std::size_t n)>& read,
                                  void (*grown)(char* from, std::size_t n) = nullptr);

// A random number for the name of a new temporary file, drawn afresh each call.
std::uint32_t TempNameNumber();

// What a handle opened without following links tells of its file.
struct OpenedFile {
  bool reparse = false;     // the name is a symbolic link, junction or other reparse point
  std::uint64_t links = 1;  // names the file has on its volume
};
// Bytes are written only through the file's one own name: a reparse point leads anywhere, and a
// second name may lie outside every folder of the program, so writing would change that file.
// Refused with core::LinkError.
Status CheckWritable(const OpenedFile& file, const std::filesystem::path& path);

// What a reparse point's tag says it is.
enum class ReparseKind { None, SymbolicLink, Junction, Other };
// An entry's own status from what the system tells of the name itself (never of a link's target):
// a symbolic link is a link, and any reparse point (a junction, a mount point, a cloud placeholder)
// is neither a real folder nor a plain file.
core::FileStatus EntryFromFacts(bool directory, ReparseKind reparse, std::uint64_t size,
                                std::chrono::system_clock::time_point modified);

}  // namespace kestrova::platform
