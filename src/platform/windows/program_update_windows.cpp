/*
 * Supports swapping the program's executable for a new one: it judges whether a file name may be
 * replaced, finds the image path of a running process and moves a new file over the old. The
 * functions share no state, and the order of their use is left to the caller. The two that call
 * the system return its error code with a text, and the move adds a reason when the target seems
 * to be in use.
 */
#include <windows.h>

#include <string>

#include "core/windows/long_path.h"
#include "core/windows/system_error.h"
#include "core/windows/wide.h"
#include "platform/program_update.h"

namespace kestrova::platform {

namespace fs = std::filesystem;

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the text is lowered, so the part must be given in lower case. ASCII letters alone are
// folded, independent of the locale.
bool startsOrEndsWith(std::string_view text, std::string_view part, bool atEnd) {
  if (text.size() < part.size()) return false;
  const std::string_view piece = atEnd ? text.substr(text.size() - part.size()) : text.substr(0, part.size());
  for (std::size_t i = 0; i < part.size(); ++i)
    if (lowerAscii(piece[i]) != part[i]) return false;
  return true;
}

}  // namespace

// Both ends must match and the middle is free: "Kestrova-2.EXE" passes, "kestrova.zip" does not.
bool ReplaceableProgramName(std::string_view fileName) {
  return startsOrEndsWith(fileName, "kestrova", false) && startsOrEndsWith(fileName, ".exe", true);
}

std::string_view InstalledProgramName() { return "Kestrova.exe"; }

Result<fs::path> ProcessImagePath(std::uint32_t pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) {
    const DWORD err = ::GetLastError();
    return Fail(core::Win32Error("OpenProcess", err, kProgramPathUnknownText));
  }
  // Room for the longest path Windows allows, so no retry is needed. The size goes in as capacity
  // and comes back as the length without the closing NUL.
  std::wstring buffer(32768, L'\0');
  DWORD size = static_cast<DWORD>(buffer.size());
  const BOOL ok = ::QueryFullProcessImageNameW(process, 0, buffer.data(), &size);
  // Saved before CloseHandle, which may change the last error.
  const DWORD err = ::GetLastError();
  ::CloseHandle(process);
  if (!ok) return Fail(core::Win32Error("QueryFullProcessImageNameW", err, kProgramPathUnknownText));
  buffer.resize(size);
  return fs::path(buffer);
}

// Write-through makes the call return only once the move is on disk. Copying is not allowed by the
// flags, so source and target must be on the same volume.
Status ReplaceFileWriteThrough(const fs::path& source, const fs::path& target) {
  if (::MoveFileExW(core::Win32Path(source).c_str(), core::Win32Path(target).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return {};
  const DWORD err = ::GetLastError();
  Error e = core::Win32Error("MoveFileExW", err, kProgramReplaceFailedText);
  // The old program still closing holds its file open or mapped.
  if (err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED) e.WithReason(std::string(kReplaceBusyReason));
  return Fail(std::move(e));
}

}  // namespace kestrova::platform
