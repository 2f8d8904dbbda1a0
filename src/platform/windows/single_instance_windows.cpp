#include "platform/single_instance.h"

// clang-format off
#include <windows.h>
#include <shlobj.h>
// clang-format on

#include <utility>

#include "core/windows/system_error.h"
#include "core/windows/wide.h"

namespace kestrova::platform {

namespace fs = std::filesystem;

void InstanceLock::Release() {
  // The mutex lives while a handle to it is open; the system closes ours when the process ends.
  if (handle_ != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, kNone)));
}

// A named mutex, not owned: it is held by keeping its handle open. The name exists as long as
// any handle is open, so a second creation in this or another process of the session learns
// that it already exists. The handle is not inheritable: started children never keep it.
Result<InstanceLock> SingleInstance(std::string_view name) {
  if (name.empty()) return Fail(Error::Invalid(std::string(kInstanceCheckFailedText)));
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, core::WideFromUtf8(name).c_str());
  const DWORD err = ::GetLastError();
  if (mutex == nullptr) return Fail(core::Win32Error("CreateMutexW", err, std::string(kInstanceCheckFailedText)));
  if (err == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    return InstanceLock();
  }
  InstanceLock lock;
  lock.handle_ = reinterpret_cast<std::intptr_t>(mutex);
  return lock;
}

// The user's local application data (closed to other users by the system) joined with the
// program's name.
Result<fs::path> InstanceFolder() {
  PWSTR raw = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &raw);
  if (FAILED(hr)) {
    ::CoTaskMemFree(raw);
    return Fail(core::Win32Error("SHGetKnownFolderPath", static_cast<DWORD>(hr), std::string(kInstanceCheckFailedText)));
  }
  fs::path dir = fs::path(std::wstring(raw)) / L"Kestrova";
  ::CoTaskMemFree(raw);
  if (!::CreateDirectoryW(dir.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return Fail(core::Win32Error("CreateDirectoryW", ::GetLastError(), std::string(kInstanceCheckFailedText)));
  }
  return dir;
}

}  // namespace kestrova::platform
