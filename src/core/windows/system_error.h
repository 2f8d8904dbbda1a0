#pragma once
// A failed Win32 call as an Error. The shared code reads errno values (ENOENT, EEXIST, ENOSPC,
// EROFS, ...) and names a full or read-only disk by them, so every Windows side turns its codes
// into those here, never by a cast: a raw code read as errno names another failure (the read
// fault's code is EROFS's number 30, and would tell a damaged disc's user that the folder is
// read-only).
#include <windows.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kestrova::core {

// `code` is a Win32 error code, or an HRESULT that carries one (FACILITY_WIN32).
inline int ErrnoOf(DWORD code) {
  if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFFu;
  switch (code) {
    case ERROR_SUCCESS: return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_MOD_NOT_FOUND: return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD: return EACCES;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW: return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_INSUFFICIENT_BUFFER: return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION: return ENOTSUP;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return EPIPE;
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT: return ETIMEDOUT;
    // A drive without its disc, as the Linux side reads ENXIO from a drive without one.
    case ERROR_NOT_READY:
    case ERROR_NO_MEDIA_IN_DRIVE:
    case ERROR_DEV_NOT_EXIST: return ENXIO;
    // A damaged disc or disk (ERROR_CRC, ERROR_READ_FAULT, ERROR_SECTOR_NOT_FOUND, ...) and
    // everything else: an input/output failure, with no text of its own.
    default: return EIO;
  }
}

// `code` is GetLastError() (or a returned LSTATUS or HRESULT) taken right after `call`.
// The Windows code itself is kept as the cause, for the log.
inline Error Win32Error(std::string_view call, DWORD code, std::string message) {
  return Error::System(call, ErrnoOf(code), std::move(message))
      .WithCause(Error("Win32 error " + std::to_string(code)));
}

}  // namespace kestrova::core
