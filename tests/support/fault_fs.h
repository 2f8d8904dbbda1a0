#pragma once
// A file system that passes every call to a real one, except the calls a test chose to fail:
// by operation, optionally by a part of the path and by the n-th matching call, with a chosen
// errno, or by ending the process at once as a power cut would. Every call is logged.
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_system.h"

namespace kestrova::test {

enum class FsOp {
  CreateUnique,
  CreateNew,
  OpenForWrite,
  SetPermission,  // file operations carry the file's path; also the permission of a path
  Write,
  Sync,
  Close,
  SyncFolder,
  Replace,
  MoveNoReplace,
  Link,
  EntryStatus,
  CreateFolders,
  CreateFolder,
  Remove,
  List,
  ReadFile,
  OpenForRead,
  ReadAt,  // a read of an open file, with the file's path
};
std::string_view FsOpName(FsOp op);

struct FsFault {
  FsOp op;
  std::string path;    // a part of the call's path (either path of a move); empty: any path
  int nth = 0;         // 0: every matching call; n: only the n-th matching call, counted from 1
  int err = EIO;
  bool crash = false;  // end the process with kCrashExitCode instead of failing
};

struct FsCall {
  FsOp op;
  std::filesystem::path path;
  std::filesystem::path to;  // a move's target
};

class FaultFileSystem final : public core::FileSystem {
 public:
  static constexpr int kCrashExitCode = 86;

  FaultFileSystem();  // over platform::LocalFileSystem()
  explicit FaultFileSystem(core::FileSystem& inner);

  void FailOn(FsFault fault);
  void Clear();
  int Calls(FsOp op) const;
  std::vector<FsCall> Log() const;

  Result<std::unique_ptr<core::WritableFile>> CreateUnique(const std::filesystem::path& folder,
                                                           std::string_view prefix) override;
  Result<std::unique_ptr<core::WritableFile>> CreateNew(const std::filesystem::path& path, unsigned mode) override;
  Result<std::unique_ptr<core::WritableFile>> OpenForWrite(const std::filesystem::path& path, std::uint64_t offset,
                                                           unsigned mode) override;
  Status SyncFolder(const std::filesystem::path& folder) override;
  Status Replace(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Status MoveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Status Link(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Result<core::FileStatus> EntryStatus(const std::filesystem::path& path) override;
  Status CreateFolders(const std::filesystem::path& path, unsigned mode) override;
  Status CreateFolder(const std::filesystem::path& path, unsigned mode) override;
  Status SetPermission(const std::filesystem::path& path, unsigned mode) override;
  Status Remove(const std::filesystem::path& path) override;
  Result<std::vector<std::filesystem::path>> List(const std::filesystem::path& folder) override;
  Result<std::string> ReadFile(const std::filesystem::path& path) override;
  Result<std::unique_ptr<core::ReadableFile>> OpenForRead(const std::filesystem::path& path) override;

  // The failure chosen for this call, if any (an empty Status otherwise); logs the call.
  Status Check(FsOp op, const std::filesystem::path& path, const std::filesystem::path& to = {});

 private:
  struct armed {
    FsFault fault;
    int seen = 0;
  };
  Result<std::unique_ptr<core::WritableFile>> wrap(Result<std::unique_ptr<core::WritableFile>> file);

  core::FileSystem& inner_;
  mutable std::mutex mu_;
  std::vector<armed> faults_;
  std::vector<FsCall> log_;
};

}  // namespace kestrova::test
