/*
 * Puts a layer between the code under test and another file system, where chosen calls can be made
 * to fail. An overridden file system operation first goes through Check, which logs it and looks
 * for an armed fault, and reaches the inner file system only when none fires. Files it opens are
 * wrapped with a reference back to the same object, so their writes, syncs, closes and reads share
 * its log, faults and counters. That object must therefore outlive the files it hands out.
 */
#include "support/fault_fs.h"

#include <cstdlib>

#include "platform/file_system.h"
#include "core/paths.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

// A fault's path is written with "/" and in UTF-8, so it is looked for in that form of the path on
// every system.
bool contains(const fs::path& path, const std::string& part) {
  // The part is not tied to folder borders: "a/b" is also found in "data/b.txt".
  return core::GenericUtf8Of(path).find(part) != std::string::npos;
}

// Calls with one path leave `to` empty, and a non-empty part is never found in an empty path, so
// the second search changes nothing for them.
bool matches(const FsFault& f, FsOp op, const fs::path& path, const fs::path& to) {
  if (f.op != op) return false;
  if (f.path.empty()) return true;
  return contains(path, f.path) || contains(to, f.path);
}

class faultFile final : public core::WritableFile {
 public:
  faultFile(FaultFileSystem& owner, std::unique_ptr<core::WritableFile> inner)
      : owner_(owner), inner_(std::move(inner)) {}
  const fs::path& Path() const override { return inner_->Path(); }
  Status SetPermission(unsigned mode) override {
    if (auto r = owner_.Check(FsOp::SetPermission, Path()); !r) return r;
    return inner_->SetPermission(mode);
  }
  Status Write(std::string_view bytes) override {
    if (auto r = owner_.Check(FsOp::Write, Path()); !r) {
      // A failing write usually gets part of the bytes out first (a full disk).
      (void)inner_->Write(bytes.substr(0, bytes.size() / 2));
      return r;
    }
    return inner_->Write(bytes);
  }
  Status Sync() override {
    if (auto r = owner_.Check(FsOp::Sync, Path()); !r) return r;
    return inner_->Sync();
  }
  // It returns nothing, so a fault would have no way to reach the caller; it is neither logged nor
  // counted.
  void StartSync() override { inner_->StartSync(); }
  Status Close() override {
    // The descriptor goes whatever close reports, as with close(2).
    Status r = owner_.Check(FsOp::Close, Path());
    Status closed = inner_->Close();
    if (!r) return r;
    return closed;
  }

 private:
  FaultFileSystem& owner_;
  std::unique_ptr<core::WritableFile> inner_;
};

class faultReader final : public core::ReadableFile {
 public:
  faultReader(FaultFileSystem& owner, std::unique_ptr<core::ReadableFile> inner)
      : owner_(owner), inner_(std::move(inner)) {}
  const fs::path& Path() const override { return inner_->Path(); }
  Result<std::uint64_t> Size() override { return inner_->Size(); }
  Result<std::size_t> ReadAt(std::uint64_t offset, std::span<std::byte> out) override {
    if (auto r = owner_.Check(FsOp::ReadAt, Path()); !r) return Fail(std::move(r.error()));
    return inner_->ReadAt(offset, out);
  }

 private:
  FaultFileSystem& owner_;
  std::unique_ptr<core::ReadableFile> inner_;
};

}  // namespace

// With no default label, a compiler that warns about unhandled enumerators will point here when
// FsOp grows. The last return serves values outside the enumeration.
std::string_view FsOpName(FsOp op) {
  switch (op) {
    case FsOp::CreateUnique: return "CreateUnique";
    case FsOp::CreateNew: return "CreateNew";
    case FsOp::OpenForWrite: return "OpenForWrite";
    case FsOp::SetPermission: return "SetPermission";
    case FsOp::Write: return "Write";
    case FsOp::Sync: return "Sync";
    case FsOp::Close: return "Close";
    case FsOp::SyncFolder: return "SyncFolder";
    case FsOp::Replace: return "Replace";
    case FsOp::MoveNoReplace: return "MoveNoReplace";
    case FsOp::Link: return "Link";
    case FsOp::EntryStatus: return "EntryStatus";
    case FsOp::CreateFolders: return "CreateFolders";
    case FsOp::CreateFolder: return "CreateFolder";
    case FsOp::Remove: return "Remove";
    case FsOp::List: return "List";
    case FsOp::ReadFile: return "ReadFile";
    case FsOp::OpenForRead: return "OpenForRead";
    case FsOp::ReadAt: return "ReadAt";
  }
  return "?";
}

FaultFileSystem::FaultFileSystem() : FaultFileSystem(platform::LocalFileSystem()) {}
// Kept by reference, so the inner file system must outlive this one.
FaultFileSystem::FaultFileSystem(core::FileSystem& inner) : inner_(inner) {}

void FaultFileSystem::FailOn(FsFault fault) {
  std::lock_guard lock(mu_);
  // The count starts at 0 here, so nth counts matching calls made from now on, not those already
  // in the log.
  faults_.push_back({std::move(fault), 0});
}

void FaultFileSystem::Clear() {
  std::lock_guard lock(mu_);
  // Counts go with their faults, but the log stays, so Calls still includes what came before.
  faults_.clear();
}

int FaultFileSystem::Calls(FsOp op) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& c : log_)
    if (c.op == op) ++n;
  return n;
}

std::vector<FsCall> FaultFileSystem::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

Status FaultFileSystem::Check(FsOp op, const fs::path& path, const fs::path& to) {
  std::lock_guard lock(mu_);
  log_.push_back({op, path, to});
  for (auto& a : faults_) {
    if (!matches(a.fault, op, path, to)) continue;
    // Counted before the nth test: with nth = 2 the first match gives 1 and passes, the second
    // gives 2 and fails, the third gives 3 and passes again. Faults are tried in the order they
    // were armed, and one that fires returns at once, so later ones do not count that call.
    ++a.seen;
    if (a.fault.nth != 0 && a.seen != a.fault.nth) continue;
    // _Exit runs no destructors and no atexit handlers, so no cleanup in this process tidies up
    // the files first.
    if (a.fault.crash) std::_Exit(kCrashExitCode);
    return Fail(Error::System(FsOpName(op), a.fault.err,
                              "Сбой, заданный тестом: " + std::string(FsOpName(op)) + " " + core::Utf8Of(path)));
  }
  return Ok();
}

Result<std::unique_ptr<core::WritableFile>> FaultFileSystem::wrap(Result<std::unique_ptr<core::WritableFile>> file) {
  if (!file) return file;
  return std::make_unique<faultFile>(*this, std::move(*file));
}

Result<std::unique_ptr<core::WritableFile>> FaultFileSystem::CreateUnique(const fs::path& folder,
                                                                          std::string_view prefix) {
  // Checked against the folder, since the file's name is not known until the inner call makes one.
  // Later calls on the file use its own path.
  if (auto r = Check(FsOp::CreateUnique, folder); !r) return Fail(std::move(r.error()));
  return wrap(inner_.CreateUnique(folder, prefix));
}

Result<std::unique_ptr<core::WritableFile>> FaultFileSystem::CreateNew(const fs::path& path, unsigned mode) {
  if (auto r = Check(FsOp::CreateNew, path); !r) return Fail(std::move(r.error()));
  return wrap(inner_.CreateNew(path, mode));
}

Result<std::unique_ptr<core::WritableFile>> FaultFileSystem::OpenForWrite(const fs::path& path, std::uint64_t offset,
                                                                          unsigned mode) {
  if (auto r = Check(FsOp::OpenForWrite, path); !r) return Fail(std::move(r.error()));
  return wrap(inner_.OpenForWrite(path, offset, mode));
}

Status FaultFileSystem::SyncFolder(const fs::path& folder) {
  if (auto r = Check(FsOp::SyncFolder, folder); !r) return r;
  return inner_.SyncFolder(folder);
}

Status FaultFileSystem::Replace(const fs::path& from, const fs::path& to) {
  // Both paths go in, so a fault can pick the move by its source or its target.
  if (auto r = Check(FsOp::Replace, from, to); !r) return r;
  return inner_.Replace(from, to);
}

Status FaultFileSystem::Link(const fs::path& from, const fs::path& to) {
  if (auto r = Check(FsOp::Link, from, to); !r) return r;
  return inner_.Link(from, to);
}

Status FaultFileSystem::MoveNoReplace(const fs::path& from, const fs::path& to) {
  if (auto r = Check(FsOp::MoveNoReplace, from, to); !r) return r;
  return inner_.MoveNoReplace(from, to);
}

Result<core::FileStatus> FaultFileSystem::EntryStatus(const fs::path& path) {
  if (auto r = Check(FsOp::EntryStatus, path); !r) return Fail(std::move(r.error()));
  return inner_.EntryStatus(path);
}

Status FaultFileSystem::CreateFolders(const fs::path& path, unsigned mode) {
  if (auto r = Check(FsOp::CreateFolders, path); !r) return r;
  return inner_.CreateFolders(path, mode);
}

Status FaultFileSystem::CreateFolder(const fs::path& path, unsigned mode) {
  if (auto r = Check(FsOp::CreateFolder, path); !r) return r;
  return inner_.CreateFolder(path, mode);
}

Status FaultFileSystem::SetPermission(const fs::path& path, unsigned mode) {
  // Shares its FsOp with the open file's SetPermission, so nth counts both kinds of call together.
  if (auto r = Check(FsOp::SetPermission, path); !r) return r;
  return inner_.SetPermission(path, mode);
}

Status FaultFileSystem::Remove(const fs::path& path) {
  if (auto r = Check(FsOp::Remove, path); !r) return r;
  return inner_.Remove(path);
}

Result<std::vector<fs::path>> FaultFileSystem::List(const fs::path& folder) {
  if (auto r = Check(FsOp::List, folder); !r) return Fail(std::move(r.error()));
  return inner_.List(folder);
}

Result<std::string> FaultFileSystem::ReadFile(const fs::path& path) {
  if (auto r = Check(FsOp::ReadFile, path); !r) return Fail(std::move(r.error()));
  return inner_.ReadFile(path);
}

Result<std::unique_ptr<core::ReadableFile>> FaultFileSystem::OpenForRead(const fs::path& path) {
  if (auto r = Check(FsOp::OpenForRead, path); !r) return Fail(std::move(r.error()));
  auto file = inner_.OpenForRead(path);
  if (!file) return file;
  return std::unique_ptr<core::ReadableFile>(std::make_unique<faultReader>(*this, std::move(*file)));
}

}  // namespace kestrova::test
