/*
 * Carries out the program's file work through Win32 calls: creating, writing, reading, renaming,
 * linking, listing and deleting. One shared, stateless object offers the operations, while an open
 * file lives in its own object that owns the handle and closes it on destruction. Files opened for
 * writing are checked through the handle before the caller receives them, so a refused one is
 * closed unwritten. Errors come from the thread's last error code, which has to be picked up
 * before another system call replaces it. A missing name is an error for some operations and an
 * ordinary answer for others.
 */
#include <windows.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "core/files.h"
#include "core/paths.h"
#include "core/windows/long_path.h"
#include "core/windows/system_error.h"
#include "platform/file_system.h"

namespace kestrova::platform {
namespace {

namespace fs = std::filesystem;
using core::FileStatus;
using core::WritableFile;

// Sole owner of a Win32 handle. Declaring the move operations removes copying, so two objects
// can't close the same handle. Both INVALID_HANDLE_VALUE and null count as empty.
class uniqueHandle {
 public:
  uniqueHandle() = default;
  explicit uniqueHandle(HANDLE h) : h_(h) {}
  ~uniqueHandle() { reset(); }
  // The source is left empty, so its destructor closes nothing.
  uniqueHandle(uniqueHandle&& o) noexcept : h_(std::exchange(o.h_, INVALID_HANDLE_VALUE)) {}
  uniqueHandle& operator=(uniqueHandle&& o) noexcept {
    // Without this test a self-move would close the handle and then keep nothing.
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  // Hands the handle over without closing it; from here on the caller has to close it.
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }
  void reset() {
    if (valid()) ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// Others may read, rename and delete a file we hold open, as on Linux.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Used where a path is refused before a system call is made: GetLastError would hold nothing about
// it, so the error carries EINVAL instead.
Error nulError(std::string_view call, std::string message) { return Error::System(call, EINVAL, std::move(message)); }

// Takes the code from GetLastError, so call it straight after the failed call. Where another
// system call comes between, the callers save the code first and build the error with
// core::Win32Error themselves.
Error failure(std::string_view call, FileFailure what, const fs::path& path, const fs::path& to = {}) {
  const DWORD code = ::GetLastError();
  return core::Win32Error(call, code, FailureText(what, path, to));
}

std::chrono::system_clock::time_point timeOf(const FILETIME& ft) {
  // 100 ns steps since 1601-01-01; the Unix epoch is 11,644,473,600 s later.
  const std::uint64_t ticks = (std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
  // The subtraction is signed because times before 1970 come out negative. Ticks of
  // 116,444,736,010,000,000 leave 10,000,000 steps, which is one second after the Unix epoch.
  const auto sinceUnix = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>(
      static_cast<std::int64_t>(ticks) - 116'444'736'000'000'000LL);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceUnix));
}

// The tag counts only when the reparse attribute is set. Tags other than the two named here still
// give Other, so such an entry isn't taken for a plain file or folder.
ReparseKind reparseKind(DWORD attributes, DWORD tag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return ReparseKind::None;
  if (tag == IO_REPARSE_TAG_SYMLINK) return ReparseKind::SymbolicLink;
  if (tag == IO_REPARSE_TAG_MOUNT_POINT) return ReparseKind::Junction;
  return ReparseKind::Other;
}

// Checked by the open handle, so no rename between the check and the write can swap the file.
Status checkOpened(HANDLE h, const fs::path& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return Fail(failure("GetFileInformationByHandle", FileFailure::ReadStatus, path));
  // openWrite opens a link itself, not its target, so the attribute seen here is that of the name.
  // The link count lets CheckWritable see that the file has further hard-linked names.
  return CheckWritable({(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0, info.nNumberOfLinks}, path);
}

// Opens for writing without following a link or junction at the name itself.
HANDLE openWrite(const fs::path& path, DWORD disposition) {
  // The reparse flag acts on the last element of the path; links among the folders above it are
  // still followed.
  return ::CreateFileW(core::Win32Path(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// A file open for writing. Bytes go to the handle's own position, which starts at zero for a new
// file and at the requested offset after OpenForWrite. The destructor closes the handle silently,
// so a caller who needs to know about a failed close must call Close.
class localFile final : public WritableFile {
 public:
  localFile(uniqueHandle h, fs::path path) : h_(std::move(h)), path_(std::move(path)) {}

  const fs::path& Path() const override { return path_; }

  // A new file takes the access rules of its folder; in the user's profile only the user (and
  // the administrators) reach it, which is what the modes ask of the program's files.
  Status SetPermission(unsigned) override { return Ok(); }

  Status Write(std::string_view bytes) override {
    // Empty input makes no system call and succeeds.
    while (!bytes.empty()) {
      // WriteFile counts in a DWORD, so one call is capped at 1 GiB: 2.5 GiB goes out as 1, 1 and
      // 0.5 GiB when each call writes in full.
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
      DWORD written = 0;
      if (!::WriteFile(h_.get(), bytes.data(), chunk, &written, nullptr)) {
        return Fail(failure("WriteFile", FileFailure::Write, path_));
      }
      // Moves on by what was really written, so a short write is continued from the right byte.
      bytes.remove_prefix(written);
    }
    return Ok();
  }

  // Write may leave data in the system's cache; this asks for it to be put on the device. It has
  // to come before Close, which gives the handle up.
  Status Sync() override {
    if (!::FlushFileBuffers(h_.get())) return Fail(failure("FlushFileBuffers", FileFailure::Sync, path_));
    return Ok();
  }

  Status Close() override {
    // The handle is gone after CloseHandle whatever it returns; it is never closed twice.
    const HANDLE h = h_.release();
    // A second Close finds the empty value and succeeds, and the destructor then has nothing left
    // to close.
    if (h == INVALID_HANDLE_VALUE) return Ok();
    if (!::CloseHandle(h)) return Fail(failure("CloseHandle", FileFailure::Close, path_));
    return Ok();
  }

 private:
  uniqueHandle h_;
  fs::path path_;
};

// Turns a fresh handle into a WritableFile once the check has passed. The handle is held by value,
// so a refusal closes it on return.
Result<std::unique_ptr<WritableFile>> adopt(uniqueHandle h, fs::path path) {
  if (auto st = checkOpened(h.get(), path); !st) return Fail(std::move(st.error()));
  return std::make_unique<localFile>(std::move(h), std::move(path));
}

// The attributes and reparse tag of the name itself.
struct entryFacts {
  DWORD attributes = 0;
  // Stays 0 unless the attributes mark a reparse point.
  DWORD tag = 0;
  std::uint64_t size = 0;
  FILETIME modified{};
};

// Has three outcomes: an error, an empty optional when the name doesn't exist, or the facts.
// Callers must test the Result first and the optional inside it second.
Result<std::optional<entryFacts>> factsOf(const fs::path& path) {
  // Backup semantics are needed to open a folder at all, and the reparse flag makes a link
  // describe itself. Asking for attributes alone needs no right to read the contents.
  uniqueHandle h(::CreateFileW(core::Win32Path(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) {
    const DWORD code = ::GetLastError();
    // The second code means that a folder on the way is missing. It can also hide a file standing
    // where a folder should be, which EntryStatus sorts out with belowAFile.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::optional<entryFacts>();
    return Fail(core::Win32Error("CreateFileW", code, FailureText(FileFailure::ReadStatus, path)));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) {
    return Fail(failure("GetFileInformationByHandle", FileFailure::ReadStatus, path));
  }
  entryFacts f;
  f.attributes = info.dwFileAttributes;
  // The size comes in two halves: high 1 and low 5 make 4,294,967,301 bytes.
  f.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  f.modified = info.ftLastWriteTime;
  if (f.attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    // The first query gives the attributes but no tag, so a reparse point needs this second one.
    if (!::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
      return Fail(failure("GetFileInformationByHandleEx", FileFailure::ReadStatus, path));
    }
    f.tag = tag.ReparseTag;
  }
  return std::optional<entryFacts>(f);
}

DWORD attributesOf(const fs::path& path) { return ::GetFileAttributesW(core::Win32Path(path).c_str()); }

// INVALID_FILE_ATTRIBUTES has all its bits set, the directory bit among them, so it must be ruled
// out before a bit is tested.
bool isFolder(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A missing name below a file is not "missing": the caller learns something is wrong.
bool belowAFile(const fs::path& path) {
  // Climbs to the nearest ancestor whose attributes can be read and asks whether it is a file. For
  // C:\a.txt\b\c the step to C:\a.txt\b finds nothing, then C:\a.txt is found to be a file, and
  // the answer is true.
  for (fs::path p = path.parent_path(); !p.empty(); p = p.parent_path()) {
    const DWORD a = attributesOf(p);
    if (a != INVALID_FILE_ATTRIBUTES) return (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
    // The parent of a root is the root itself, so without this the climb would never end.
    if (p == p.parent_path()) break;
  }
  return false;
}

// An existing file opened for reading; a missing one fails as not found.
Result<uniqueHandle> openToRead(const fs::path& path) {
  if (core::CutByNul(path)) return Fail(nulError("CreateFileW", FailureText(FileFailure::Read, path)));
  // No reparse flag here: reading follows a link to its target, unlike openWrite.
  uniqueHandle h(::CreateFileW(core::Win32Path(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                               nullptr));
  if (!h.valid()) {
    const DWORD code = ::GetLastError();
    // The NotFound kind lets a caller tell a missing file from one that exists but can't be
    // opened.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
      return Fail(core::Win32Error("CreateFileW", code, FailureText(FileFailure::NotFound, path)).WithKind(ErrorKind::NotFound));
    return Fail(core::Win32Error("CreateFileW", code, FailureText(FileFailure::Read, path)));
  }
  return h;
}

// A file open for reading at chosen offsets. Each read names its own position, so nothing depends
// on where the previous read ended.
class localReader final : public core::ReadableFile {
 public:
  localReader(uniqueHandle h, fs::path path) : h_(std::move(h)), path_(std::move(path)) {}

  const fs::path& Path() const override { return path_; }

  Result<std::uint64_t> Size() override {
    // Asked of the system on each call, so a file that has grown since it was opened shows its new
    // size.
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(h_.get(), &size)) return Fail(failure("GetFileSizeEx", FileFailure::ReadStatus, path_));
    return static_cast<std::uint64_t>(size.QuadPart);
  }

  // Keeps reading until the span is full or the file ends, so a count below the span's size means
  // the end was reached. With 100 bytes asked at offset 950 of a 1,000-byte file, the first pass
  // gets 50, the next meets the end, and 50 is returned.
  Result<std::size_t> ReadAt(std::uint64_t offset, std::span<std::byte> out) override {
    std::size_t used = 0;
    while (used < out.size()) {
      // A positioned read: the offset rides in the OVERLAPPED of a handle opened for plain reads.
      OVERLAPPED at{};
      const std::uint64_t pos = offset + used;
      // The 64-bit position is split in two: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
      at.Offset = static_cast<DWORD>(pos & 0xffffffffu);
      at.OffsetHigh = static_cast<DWORD>(pos >> 32);
      const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(out.size() - used, 1u << 30));
      DWORD n = 0;
      if (!::ReadFile(h_.get(), out.data() + used, ask, &n, &at)) {
        // With an OVERLAPPED offset, a read that starts at or past the end fails with this code
        // instead of returning zero bytes, so it is a normal finish.
        if (::GetLastError() == ERROR_HANDLE_EOF) break;
        return Fail(failure("ReadFile", FileFailure::Read, path_));
      }
      // A read that brings nothing wouldn't move the position, and the loop would repeat it
      // forever.
      if (n == 0) break;
      used += n;
    }
    return used;
  }

 private:
  uniqueHandle h_;
  fs::path path_;
};

class localFileSystem final : public core::FileSystem {
 public:
  // CREATE_NEW makes the test for a free name and the creation one step, so two callers that draw
  // the same number can't both get the file.
  Result<std::unique_ptr<WritableFile>> CreateUnique(const fs::path& folder, std::string_view prefix) override {
    // A NUL in the prefix would cut the file name short just as one in the folder would.
    if (core::CutByNul(folder) || prefix.find('\0') != std::string_view::npos) {
      return Fail(nulError("CreateFileW", FailureText(FileFailure::CreateTemp, folder)));
    }
    // Going through u8string makes the path library read the prefix as UTF-8 and not in the
    // system's code page.
    const std::wstring widePrefix = fs::path(std::u8string(prefix.begin(), prefix.end())).native();
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::uint32_t n = TempNameNumber();
      fs::path path = folder / (widePrefix + std::to_wstring(n));
      uniqueHandle h(openWrite(path, CREATE_NEW));
      if (h.valid()) return adopt(std::move(h), std::move(path));
      const DWORD code = ::GetLastError();
      // A taken name costs one attempt and another number is drawn. Other errors end the search,
      // since a new number wouldn't cure them.
      if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
      return Fail(core::Win32Error("CreateFileW", code, FailureText(FileFailure::CreateTemp, folder)));
    }
    // Reached when 100 names in a row were taken.
    return Fail(Error::System("CreateFileW", EEXIST, FailureText(FileFailure::CreateTemp, folder)));
  }

  Result<std::unique_ptr<WritableFile>> CreateNew(const fs::path& path, unsigned) override {
    if (core::CutByNul(path)) return Fail(nulError("CreateFileW", FailureText(FileFailure::Create, path)));
    // CREATE_NEW refuses a name that already exists, so existing contents are never touched here.
    uniqueHandle h(openWrite(path, CREATE_NEW));
    if (!h.valid()) return Fail(failure("CreateFileW", FileFailure::Create, path));
    return adopt(std::move(h), path);
  }

  // Opens or creates the file and makes it exactly offset bytes long, with the next write landing
  // at its end. For a 1,000-byte file, offset 600 keeps the first 600 bytes and offset 0 empties
  // it; an offset past the end lengthens the file.
  Result<std::unique_ptr<WritableFile>> OpenForWrite(const fs::path& path, std::uint64_t offset, unsigned) override {
    if (core::CutByNul(path)) return Fail(nulError("CreateFileW", FailureText(FileFailure::OpenForWrite, path)));
    uniqueHandle h(openWrite(path, OPEN_ALWAYS));
    if (!h.valid()) return Fail(failure("CreateFileW", FileFailure::OpenForWrite, path));
    // Before the cut: a refused file keeps every byte.
    if (auto st = checkOpened(h.get(), path); !st) return Fail(std::move(st.error()));
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(h.get(), at, nullptr, FILE_BEGIN)) {
      return Fail(failure("SetFilePointerEx", FileFailure::OpenForWrite, path));
    }
    // Cuts or extends at the current position, so the pointer must have been moved first.
    if (!::SetEndOfFile(h.get())) return Fail(failure("SetEndOfFile", FileFailure::OpenForWrite, path));
    return std::make_unique<localFile>(std::move(h), path);
  }

  // A rename is written through by Replace itself; the folder only has to be there.
  Status SyncFolder(const fs::path& folder) override {
    if (core::CutByNul(folder)) return Fail(nulError("CreateFileW", FailureText(FileFailure::Sync, folder)));
    // Backup semantics let a folder be opened; a missing one fails here.
    uniqueHandle h(::CreateFileW(core::Win32Path(folder).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return Fail(failure("CreateFileW", FileFailure::Sync, folder));
    return Ok();
  }

  Status Replace(const fs::path& from, const fs::path& to) override {
    if (core::CutByNul(from) || core::CutByNul(to)) return Fail(nulError("MoveFileExW", FailureText(FileFailure::Replace, to)));
    // Write-through holds the call back until the move has reached the disk, which SyncFolder
    // counts on. Copying isn't allowed, so a move to another volume fails.
    if (::MoveFileExW(core::Win32Path(from).c_str(), core::Win32Path(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return Ok();
    // Saved now because the fallback's calls below overwrite the last error.
    const DWORD code = ::GetLastError();
    // Where the existing target refuses the rename (access denied), ReplaceFileW, which keeps the
    // target's own entry, may still succeed. When it fails too, the rename's failure tells more.
    if (::GetFileAttributesW(core::Win32Path(to).c_str()) != INVALID_FILE_ATTRIBUTES &&
        ::ReplaceFileW(core::Win32Path(to).c_str(), core::Win32Path(from).c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
      return Ok();
    }
    return Fail(core::Win32Error("MoveFileExW", code, FailureText(FileFailure::Replace, to)));
  }

  Status Link(const fs::path& from, const fs::path& to) override {
    if (core::CutByNul(from) || core::CutByNul(to)) return Fail(nulError("CreateHardLinkW", FailureText(FileFailure::Link, from)));
    // CreateHardLinkW links a symbolic link's target, which may lie anywhere: such a name is refused.
    auto facts = factsOf(from);
    if (!facts) return Fail(std::move(facts.error()));
    // An empty optional means that the source is missing; it passes this test and CreateHardLinkW
    // then reports the failure.
    if (*facts && ((*facts)->attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return Fail(core::LinkError(from));
    // The new name comes first and the existing file second, the reverse of this method's own
    // order.
    if (!::CreateHardLinkW(core::Win32Path(to).c_str(), core::Win32Path(from).c_str(), nullptr)) return Fail(failure("CreateHardLinkW", FileFailure::Link, from));
    return Ok();
  }

  Status MoveNoReplace(const fs::path& from, const fs::path& to) override {
    if (core::CutByNul(from) || core::CutByNul(to)) return Fail(nulError("MoveFileExW", FailureText(FileFailure::Move, from, to)));
    // Without MOVEFILE_REPLACE_EXISTING any target is refused, an empty folder too; without
    // MOVEFILE_COPY_ALLOWED a move to another volume fails instead of copying.
    if (!::MoveFileExW(core::Win32Path(from).c_str(), core::Win32Path(to).c_str(), 0)) {
      const DWORD code = ::GetLastError();
      // An occupied target and a different volume get their own messages, since the user can act
      // on each; other codes share the general one.
      if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)
        return Fail(core::Win32Error("MoveFileExW", code, FailureText(FileFailure::MoveExists, to)));
      if (code == ERROR_NOT_SAME_DEVICE)
        return Fail(core::Win32Error("MoveFileExW", code, FailureText(FileFailure::MoveVolumes, from, to)));
      return Fail(core::Win32Error("MoveFileExW", code, FailureText(FileFailure::Move, from, to)));
    }
    return Ok();
  }

  // Describes the name itself, so a link is reported as a link. A missing name is a success with a
  // default FileStatus, while a name below a file is an ENOTDIR error.
  Result<FileStatus> EntryStatus(const fs::path& path) override {
    if (core::CutByNul(path)) {
      // Such a path cannot be handed to the OS; it counts as a link so that NoLinks refuses it.
      FileStatus st;
      st.isReparse = true;
      return st;
    }
    auto facts = factsOf(path);
    if (!facts) return Fail(std::move(facts.error()));
    if (!*facts) {
      if (belowAFile(path)) return Fail(Error::System("CreateFileW", ENOTDIR, FailureText(FileFailure::ReadStatus, path)));
      return FileStatus{};
    }
    const entryFacts& f = **facts;
    FileStatus st = EntryFromFacts((f.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0, reparseKind(f.attributes, f.tag),
                                   f.size, timeOf(f.modified));
    // The mode is made up from the read-only attribute: 0444 when it is set, 0666 otherwise.
    // Access lists aren't consulted, so 0666 doesn't promise that a write will succeed.
    st.mode = (f.attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
    return st;
  }

  // Recurses up to the nearest existing folder and creates the rest on the way back. With C:\a
  // present, a call for C:\a\b\c climbs to C:\a, then makes b, then c. A failure midway leaves the
  // folders made so far.
  Status CreateFolders(const fs::path& path, unsigned mode) override {
    if (core::CutByNul(path)) return Fail(nulError("CreateDirectoryW", FailureText(FileFailure::CreateFolder, path)));
    if (path.empty()) return Ok();
    const DWORD a = attributesOf(path);
    if (a != INVALID_FILE_ATTRIBUTES) {
      if (a & FILE_ATTRIBUTE_DIRECTORY) return Ok();
      return Fail(Error::System("CreateDirectoryW", ENOTDIR, FailureText(FileFailure::CreateFolder, path)));
    }
    const fs::path parent = path.parent_path();
    // Stops the recursion at a root, which is its own parent, and at the end of a relative path,
    // whose parent is empty.
    if (parent != path && !parent.empty()) {
      if (auto st = CreateFolders(parent, mode); !st) return st;
    }
    if (!::CreateDirectoryW(core::Win32Path(path).c_str(), nullptr)) {
      const DWORD code = ::GetLastError();
      // Created meanwhile by someone else, or a trailing "." / ".." element.
      if (code == ERROR_ALREADY_EXISTS && isFolder(attributesOf(path))) return Ok();
      return Fail(core::Win32Error("CreateDirectoryW", code, FailureText(FileFailure::CreateFolder, path)));
    }
    return Ok();
  }

  // Makes one level: a missing parent is an error, and so is a folder that already exists, unlike
  // in CreateFolders.
  Status CreateFolder(const fs::path& path, unsigned) override {
    if (core::CutByNul(path)) return Fail(nulError("CreateDirectoryW", FailureText(FileFailure::CreateFolder, path)));
    if (!::CreateDirectoryW(core::Win32Path(path).c_str(), nullptr)) return Fail(failure("CreateDirectoryW", FileFailure::CreateFolder, path));
    return Ok();
  }

  Status SetPermission(const fs::path& path, unsigned mode) override {
    const std::string text = FailureText(FileFailure::SetPermission, path);
    if (core::CutByNul(path)) return Fail(nulError("SetFileAttributesW", text));
    const DWORD was = ::GetFileAttributesW(core::Win32Path(path).c_str());
    if (was == INVALID_FILE_ATTRIBUTES) return Fail(failure("GetFileAttributesW", FileFailure::SetPermission, path));
    // Of the mode only the owner's write bit counts: 0644 clears the read-only attribute and 0444
    // sets it. The other attributes are carried over unchanged.
    const DWORD now = (mode & 0200) != 0 ? was & ~DWORD{FILE_ATTRIBUTE_READONLY} : was | FILE_ATTRIBUTE_READONLY;
    if (now != was && !::SetFileAttributesW(core::Win32Path(path).c_str(), now))
      return Fail(failure("SetFileAttributesW", FileFailure::SetPermission, path));
    return Ok();
  }

  Status Remove(const fs::path& path) override {
    if (core::CutByNul(path)) return Fail(nulError("DeleteFileW", FailureText(FileFailure::Remove, path)));
    // Tried as a file first. DeleteFileW removes a link to a file, not its target.
    if (::DeleteFileW(core::Win32Path(path).c_str())) return Ok();
    const DWORD code = ::GetLastError();
    // A folder, or a link or junction to one, goes with RemoveDirectoryW (never its contents).
    const DWORD a = attributesOf(path);
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) {
      // Succeeds only on an empty folder or on a link, so a folder with contents is reported as a
      // failure.
      if (::RemoveDirectoryW(core::Win32Path(path).c_str())) return Ok();
      return Fail(failure("RemoveDirectoryW", FileFailure::Remove, path));
    }
    return Fail(core::Win32Error("DeleteFileW", code, FailureText(FileFailure::Remove, path)));
  }

  // Returns bare names, not full paths, sorted and without the "." and ".." entries.
  Result<std::vector<fs::path>> List(const fs::path& folder) override {
    if (core::CutByNul(folder)) return Fail(nulError("CreateFileW", FailureText(FileFailure::List, folder)));
    // Listed through the handle of the folder itself, which is never a link or junction.
    uniqueHandle h(::CreateFileW(core::Win32Path(folder).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return Fail(failure("CreateFileW", FileFailure::List, folder));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info)) return Fail(failure("GetFileInformationByHandle", FileFailure::List, folder));
    // Tested before the directory bit because a junction carries that bit too and would pass as a
    // folder.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Fail(core::LinkError(folder));
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return Fail(Error::System("CreateFileW", ENOTDIR, FailureText(FileFailure::List, folder)));
    }
    std::vector<fs::path> names;
    // 8-byte aligned, as the records in it are.
    std::vector<std::uint64_t> buffer(8192);
    // The restart class begins the listing at the first entry. After the first batch it is changed
    // to the plain class, which continues; otherwise the same batch would come back forever.
    FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
    for (;;) {
      // Each call fills up to 8,192 × 8 = 65,536 bytes with as many records as fit.
      if (!::GetFileInformationByHandleEx(h.get(), cls, buffer.data(), static_cast<DWORD>(buffer.size() * 8))) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_NO_MORE_FILES) break;
        return Fail(core::Win32Error("GetFileInformationByHandleEx", code, FailureText(FileFailure::List, folder)));
      }
      cls = FileIdBothDirectoryInfo;
      const auto* at = reinterpret_cast<const std::uint8_t*>(buffer.data());
      for (;;) {
        const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
        // The name has no terminating NUL and its length is in bytes: 10 bytes are 5 characters.
        const std::wstring_view name(e->FileName, e->FileNameLength / sizeof(wchar_t));
        if (name != L"." && name != L"..") names.emplace_back(std::wstring(name));
        // Records vary in length and are chained by offsets from one to the next; 0 marks the last
        // in this batch, not the end of the folder.
        if (e->NextEntryOffset == 0) break;
        at += e->NextEntryOffset;
      }
    }
    // The order of entries depends on the file system, so sorting gives callers a stable one.
    std::sort(names.begin(), names.end());
    return names;
  }

  Result<std::string> ReadFile(const fs::path& path) override {
    auto h = openToRead(path);
    if (!h) return Fail(std::move(h.error()));
    LARGE_INTEGER size{};
    // Failing to get a size isn't an error here: 0 is passed on, and the reads themselves show
    // whether the file can be read.
    const std::uint64_t known =
        ::GetFileSizeEx(h->get(), &size) && size.QuadPart > 0 ? static_cast<std::uint64_t>(size.QuadPart) : 0;
    return ReadWholeFile(known, [&](char* to, std::size_t n) -> Result<std::size_t> {
      // One call reads at most what a DWORD counts.
      DWORD got = 0;
      // Reads from the handle's own position, so successive calls continue through the file. The
      // leading :: is needed because this method has the same name.
      if (!::ReadFile(h->get(), to, static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30)), &got, nullptr))
        return Fail(failure("ReadFile", FileFailure::Read, path));
      return static_cast<std::size_t>(got);
    });
  }

  Result<std::unique_ptr<core::ReadableFile>> OpenForRead(const fs::path& path) override {
    auto h = openToRead(path);
    if (!h) return Fail(std::move(h.error()));
    // A file on a disk only: a pipe or a device is no file to read as one.
    if (::GetFileType(h->get()) != FILE_TYPE_DISK)
      return Fail(Error::System("GetFileType", EINVAL, FailureText(FileFailure::Read, path)));
    return std::unique_ptr<core::ReadableFile>(std::make_unique<localReader>(std::move(*h), path));
  }
};

}  // namespace

// Built on the first call, which the language makes thread-safe, and the same object is returned
// from then on.
core::FileSystem& LocalFileSystem() {
  static localFileSystem instance;
  return instance;
}

}  // namespace kestrova::platform
