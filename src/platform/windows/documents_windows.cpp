/*
 * Reads files, describes entries, moves a finished copy into place and shows the "open with"
 * dialog, keeping to the behaviour of the Linux side. A ReadOnlyFile owns one handle from Open
 * until it is destroyed or moved from; Read and Rewind work on that handle's position, and ReadAt
 * restores it. Open and LookAt share openEntry, so neither follows a link. Each path is checked
 * for an embedded NUL first, since the system would stop reading the name there and act on another
 * entry.
 */
#include <windows.h>
#include <shlobj.h>

#include <thread>
#include <utility>

#include "core/windows/long_path.h"
#include "core/windows/system_error.h"
#include "core/windows/wide.h"
#include "core/paths.h"
#include "platform/documents.h"

namespace kestrova::platform {

namespace fs = std::filesystem;

namespace {

// A FILETIME counts ticks of 100 nanoseconds.
constexpr std::uint64_t kFileTimeTicksPerSecond = 10'000'000;
// The distance from the start of 1601, where FILETIME begins, to the Unix epoch.
constexpr std::uint64_t kFileTimeToUnixSeconds = 11'644'473'600;

HANDLE handleOf(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::int64_t unixSeconds(const FILETIME& t) {
  const std::uint64_t ticks = (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
  // Both sides are made signed before the subtraction, so a time before the Unix epoch comes out
  // negative and does not wrap: zero ticks give -11644473600.
  return static_cast<std::int64_t>(ticks / kFileTimeTicksPerSecond) - static_cast<std::int64_t>(kFileTimeToUnixSeconds);
}

// A link or junction is never a regular file, as lstat sees it on Linux.
FileInfo infoOf(const BY_HANDLE_FILE_INFORMATION& i) {
  FileInfo f;
  f.regular = (i.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
  f.size = (std::uint64_t{i.nFileSizeHigh} << 32) | i.nFileSizeLow;
  f.modified = unixSeconds(i.ftLastWriteTime);
  f.device = i.dwVolumeSerialNumber;
  // The index identifies a file only within its volume, so it has to be compared together with the
  // device.
  f.inode = (std::uint64_t{i.nFileIndexHigh} << 32) | i.nFileIndexLow;
  return f;
}

// Reads the thread's last error, so it must be called right after the failed call, before another
// system call can overwrite the code.
Error systemError(std::string_view call, const char* text) {
  return core::Win32Error(call, ::GetLastError(), text);
}

// The entry itself, never what a link names; folders open too, as they do on Linux.
HANDLE openEntry(const fs::path& path, DWORD access) {
  // Full sharing lets other programs write, rename or delete the file while it is open here.
  // FILE_FLAG_BACKUP_SEMANTICS is what allows a folder to be opened.
  return ::CreateFileW(core::Win32Path(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Reads up to n bytes; the end of the file gives a shorter result, not an error. With a null
// offset the read starts at the handle's position, otherwise at *offset.
Result<std::string> readFrom(HANDLE h, std::size_t n, const std::uint64_t* offset) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    // ReadFile takes a 32-bit count, so a request is cut to 1 GiB: 3 GiB need at least three
    // rounds.
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(n - got, 1u << 30));
    DWORD r = 0;
    OVERLAPPED at{};
    if (offset) {
      // Each round starts behind the bytes already received. Position 0x100000010 is passed as
      // OffsetHigh 1 and Offset 0x10.
      const std::uint64_t where = *offset + got;
      at.Offset = static_cast<DWORD>(where & 0xffffffffu);
      at.OffsetHigh = static_cast<DWORD>(where >> 32);
    }
    if (!::ReadFile(h, out.data() + got, ask, &r, offset ? &at : nullptr)) {
      // A read with an explicit offset at or past the end fails with this code, while a plain read
      // there succeeds with zero bytes; both end the loop.
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return Fail(systemError("ReadFile", kFileReadFailedText));
    }
    if (r == 0) break;
    got += r;
  }
  out.resize(got);
  return out;
}

}  // namespace

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& o) noexcept : handle_(std::exchange(o.handle_, kNoHandle)) {}
ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& o) noexcept {
  if (this != &o) {
    if (handle_ != kNoHandle) ::CloseHandle(handleOf(handle_));
    handle_ = std::exchange(o.handle_, kNoHandle);
  }
  return *this;
}
ReadOnlyFile::~ReadOnlyFile() {
  if (handle_ != kNoHandle) ::CloseHandle(handleOf(handle_));
}

Result<ReadOnlyFile> ReadOnlyFile::Open(const fs::path& path) {
  if (core::CutByNul(path)) return Fail(core::Win32Error("CreateFileW", ERROR_INVALID_NAME, kFileOpenFailedText));
  HANDLE h = openEntry(path, GENERIC_READ);
  if (h == INVALID_HANDLE_VALUE) return Fail(systemError("CreateFileW", kFileOpenFailedText));
  return ReadOnlyFile(reinterpret_cast<std::intptr_t>(h));
}

Result<FileInfo> ReadOnlyFile::Info() const {
  BY_HANDLE_FILE_INFORMATION i{};
  if (!::GetFileInformationByHandle(handleOf(handle_), &i))
    return Fail(systemError("GetFileInformationByHandle", kFileInfoFailedText));
  return infoOf(i);
}

Result<std::string> ReadOnlyFile::Read(std::size_t n) { return readFrom(handleOf(handle_), n, nullptr); }

// A read at an offset moves the handle's position on Windows; it is put back so that ReadAt
// leaves Read where it was, as pread does.
Result<std::string> ReadOnlyFile::ReadAt(std::uint64_t offset, std::size_t n) const {
  HANDLE h = handleOf(handle_);
  LARGE_INTEGER zero{}, position{};
  if (!::SetFilePointerEx(h, zero, &position, FILE_CURRENT)) return Fail(systemError("SetFilePointerEx", kFileReadFailedText));
  auto bytes = readFrom(h, n, &offset);
  // The position is put back even after a failed read. The read's own error is then returned, and
  // a failed restore is reported only if the read had succeeded.
  if (!::SetFilePointerEx(h, position, nullptr, FILE_BEGIN) && bytes)
    return Fail(systemError("SetFilePointerEx", kFileReadFailedText));
  return bytes;
}

Status ReadOnlyFile::Rewind() {
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(handleOf(handle_), zero, nullptr, FILE_BEGIN))
    return Fail(systemError("SetFilePointerEx", kFileReadFailedText));
  return Ok();
}

Result<EntryInfo> LookAt(const fs::path& path) {
  if (core::CutByNul(path)) return Fail(core::Win32Error("CreateFileW", ERROR_INVALID_NAME, kFileCheckFailedText));
  HANDLE h = openEntry(path, FILE_READ_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    // A missing entry or parent folder is an answer, not a failure: the empty EntryInfo.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return EntryInfo{};
    return Fail(core::Win32Error("CreateFileW", err, kFileCheckFailedText));
  }
  BY_HANDLE_FILE_INFORMATION i{};
  const BOOL ok = ::GetFileInformationByHandle(h, &i);
  // Saved before CloseHandle, which may change the last error.
  const DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return Fail(core::Win32Error("GetFileInformationByHandle", err, kFileCheckFailedText));
  return EntryInfo{true, infoOf(i)};
}

Status CommitDocumentCopy(const fs::path& temporary, const fs::path& target, bool replace) {
  if (core::CutByNul(temporary) || core::CutByNul(target))
    return Fail(core::Win32Error("MoveFileExW", ERROR_INVALID_NAME, kDocumentSaveFailedText));
  // Without the replace flag the move fails if the target exists. Write-through makes the call
  // return only once the move is on disk. Copying is not allowed, so both paths must be on one
  // volume.
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (::MoveFileExW(core::Win32Path(temporary).c_str(), core::Win32Path(target).c_str(), flags)) return Ok();
  const DWORD err = ::GetLastError();
  // The target was created by someone else before the move, so the user gets a text of its own.
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS)
    return Fail(core::Win32Error("MoveFileExW", err, kDocumentTargetAppearedText));
  return Fail(core::Win32Error("MoveFileExW", err, kDocumentSaveFailedText));
}

// The shell's dialog wants a single-threaded apartment; a thread of its own has one whatever
// the caller's thread was set up for.
Status OpenFileWith(const fs::path& path) {
  if (core::CutByNul(path)) return Fail(core::Win32Error("SHOpenWithDialog", ERROR_INVALID_NAME, kOpenWithFailedText));
  // Stays a failure if the thread cannot set up its apartment and returns early.
  HRESULT result = E_FAIL;
  std::thread dialog([&] {
    if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return;
    OPENASINFO info{};
    info.pcszFile = path.c_str();
    info.pcszClass = nullptr;
    info.oaifInFlags = OAIF_EXEC;
    result = ::SHOpenWithDialog(nullptr, &info);
    ::CoUninitialize();
  });
  // Blocks the caller until the dialog is done; the thread uses path and result by reference, so
  // they must outlive it.
  dialog.join();
  // Dismissing the dialog without choosing a program is not an error.
  if (SUCCEEDED(result) || result == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return Ok();
  return Fail(Error(kOpenWithFailedText));
}

}  // namespace kestrova::platform
