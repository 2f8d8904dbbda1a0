// A Windows build is a PE image whose version resource names the product and its version.
#include <windows.h>

#include <cwchar>
#include <vector>

#include "core/windows/system_error.h"
#include "core/windows/wide.h"
#include "updater/program_file.h"

namespace kestrova::updater::detail {

namespace {

// Caps the buffer allocated below, whose size comes from the file being examined.
constexpr DWORD kMaxVersionResource = 1u << 20;
constexpr UINT kMaxVersionValueUnits = 4096;

// A value that is missing, empty or too long reads as empty text.
std::string versionValue(const std::vector<char>& block, WORD language, WORD codePage, const wchar_t* name) {
  wchar_t query[64];
  // Language 0x0409 with code page 0x04b0 asks for \StringFileInfo\040904b0\ProductName; the zero
  // padding matters, as the block's key has eight hex digits.
  std::swprintf(query, 64, L"\\StringFileInfo\\%04x%04x\\%ls", unsigned{language}, unsigned{codePage}, name);
  void* value = nullptr;
  UINT units = 0;
  if (!::VerQueryValueW(block.data(), query, &value, &units) || value == nullptr || units == 0 ||
      units > kMaxVersionValueUnits)
    return {};
  // The view points into block and must not outlive it; the returned string is a separate copy.
  std::wstring_view text(static_cast<const wchar_t*>(value), units);
  // The count may take in the closing NUL.
  if (const auto nul = text.find(L'\0'); nul != std::wstring_view::npos) text = text.substr(0, nul);
  return core::Utf8FromWide(text);
}

}  // namespace

Status checkNativeImage(std::string_view bytes) { return CheckPEImage(bytes); }

// The Windows version API opens the file by its path, so the bytes parameter stays unnamed.
Result<VersionStrings> readVersionStrings(const std::filesystem::path& path, std::string_view) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0 || size > kMaxVersionResource) return Fail(Error::Invalid(kVersionUnreadableText));
  std::vector<char> block(size);
  if (!::GetFileVersionInfoW(path.c_str(), 0, size, block.data())) {
    // Read at once, before another Windows call can replace the thread's last error.
    const DWORD err = ::GetLastError();
    return Fail(core::Win32Error("GetFileVersionInfoW", err, kVersionUnreadableText));
  }
  void* translation = nullptr;
  UINT bytes = 0;
  // The value is an array of language and code page pairs, two WORDs each, so under 4 bytes there
  // is no first pair to read.
  if (!::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &translation, &bytes) || translation == nullptr ||
      bytes < 4)
    return Fail(Error::Invalid(kProgramFactsMissingText));
  const auto* first = static_cast<const WORD*>(translation);
  VersionStrings s;
  // A missing string does not fail the call: it comes back empty, and the caller has to compare
  // it.
  s.productName = versionValue(block, first[0], first[1], L"ProductName");
  s.fileVersion = versionValue(block, first[0], first[1], L"FileVersion");
  return s;
}

}  // namespace kestrova::updater::detail
