#pragma once
// A failed Win32 call as an Error. The shared code reads errno values (ENOENT, EEXIST, ...), so
// the Windows codes that mean the same are kept as those.
#include <windows.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kestrova::platform {

inline int ErrnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER: return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION: return ENOTSUP;
    default: return EIO;
  }
}

// `code` is GetLastError() (or a returned LSTATUS) taken right after `call`.
// The Windows code itself is kept as the cause, for the log.
inline Error Win32Error(std::string_view call, DWORD code, std::string message) {
  return Error::System(call, ErrnoOf(code), std::move(message))
      .WithCause(Error("Win32 error " + std::to_string(code)));
}

}  // namespace kestrova::platform
