/*
 * Finds the user's folders through the shell, picks a default data folder, recognises cloud-synced
 * paths and opens a path in its associated program. The choices themselves are made by shared
 * functions; the code here gathers the Windows facts they work on. The folder lookups return an
 * error when the shell can't name a folder, whereas the default data folder is chosen from
 * whatever facts could be had.
 */
#include <windows.h>
// After windows.h, which the shell headers need.
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdlib>

#include "core/windows/wide.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/storage.h"
#include "core/windows/system_error.h"

namespace kestrova::platform {

namespace fs = std::filesystem;

namespace {

Result<fs::path> knownFolder(REFKNOWNFOLDERID id, std::string_view failure) {
  PWSTR raw = nullptr;
  // KF_FLAG_DONT_VERIFY: a folder the user moved or removed is still named, as the shell names it.
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &raw);
  // The buffer belongs to the caller even after a failure, so it is freed on both paths.
  if (FAILED(hr) || raw == nullptr) {
    if (raw != nullptr) ::CoTaskMemFree(raw);
    return Fail(core::Win32Error("SHGetKnownFolderPath", static_cast<DWORD>(hr), std::string(failure)));
  }
  fs::path out{std::wstring(raw)};
  ::CoTaskMemFree(raw);
  return out;
}

// An unset variable becomes an empty string.
std::string utf8Env(const wchar_t* name) {
  const wchar_t* v = ::_wgetenv(name);
  return v != nullptr ? core::Utf8FromWide(v) : std::string();
}

std::string utf8Of(const fs::path& p) { return core::Utf8FromWide(p.native()); }

}  // namespace

Result<fs::path> HomeDir() { return knownFolder(FOLDERID_Profile, kNoHomeText); }

Result<fs::path> ConfigDir() {
  auto local = knownFolder(FOLDERID_LocalAppData, kNoHomeText);
  if (!local) return Fail(local.error());
  return *local / L"Kestrova";
}

Result<fs::path> Desktop() { return knownFolder(FOLDERID_Desktop, kNoHomeText); }

Result<fs::path> Downloads() { return knownFolder(FOLDERID_Downloads, kNoHomeText); }

fs::path DefaultDataDir() {
  DataDirFacts facts;
  DataVolume d;
  d.root = L"D:\\";
  // Without a D: volume the entry is still added, with no free space and not writable.
  if (::GetFileAttributesW(d.root.c_str()) != INVALID_FILE_ATTRIBUTES) {
    if (auto free = FreeSpace(d.root)) d.freeBytes = *free;
    // Only a volume with room is probed: a probe file is a write.
    d.writable = d.freeBytes && *d.freeBytes >= kDataVolumeMinFree && ProbeWritable(d.root);
  }
  facts.volumes.push_back(std::move(d));
  // A failed lookup leaves the field empty and doesn't stop the choice.
  if (auto desk = Desktop()) facts.desktop = *desk;
  if (auto h = HomeDir()) facts.profile = *h;
  return ChooseDefaultDataDir(facts);
}

bool CloudPath(const fs::path& path) {
  std::vector<std::string> roots;
  for (const wchar_t* name : {L"OneDrive", L"OneDriveCommercial", L"OneDriveConsumer"}) roots.push_back(utf8Env(name));
  return CloudPathIn(utf8Of(path), roots);
}

Status OpenPath(const fs::path& path, const OpenPathOptions& options) {
  std::error_code ec;
  const fs::path target = fs::absolute(path, ec);
  if (ec) {
    // The library reports GetFullPathNameW's own code; only a refused empty path comes as errno.
    const int err = ec.category() == std::generic_category() ? ec.value() : core::ErrnoOf(static_cast<DWORD>(ec.value()));
    return Fail(Error::System("absolute", err, std::string(kOpenFailedText)));
  }
  // A configured opener replaces the shell's association entirely.
  if (!options.opener.empty()) return detail::startOpener(options.opener, target);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // The first flag makes the call finish its work before returning, for threads that may end soon
  // after; the second suppresses the shell's own error box, so failures come back as codes.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = target.c_str();
  // Kept in a variable because lpDirectory points into it until the call is done.
  const std::wstring folder = target.parent_path().native();
  info.lpDirectory = folder.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_NO_ASSOCIATION) return Fail(core::Win32Error("ShellExecuteExW", code, std::string(kNoOpenerText)));
    return Fail(core::Win32Error("ShellExecuteExW", code, std::string(kOpenFailedText)));
  }
  return Ok();
}

}  // namespace kestrova::platform
