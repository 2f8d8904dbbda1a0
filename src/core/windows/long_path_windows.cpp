#include "core/windows/long_path.h"

#include <string_view>

namespace kestrova::core {

namespace {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool isDriveAbsolute(std::wstring_view p) {
  return p.size() >= 3 && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z')) && p[1] == L':' &&
         isSeparator(p[2]);
}

// "\\server\share..." (or with '/'), but not "\\?\..." nor "\\.\...", which are taken as they are.
bool isUnc(std::wstring_view p) {
  return p.size() >= 3 && isSeparator(p[0]) && isSeparator(p[1]) && !isSeparator(p[2]) && p[2] != L'?' && p[2] != L'.';
}

}  // namespace

std::wstring Win32Path(const std::filesystem::path& path) {
  const std::wstring& native = path.native();
  if (native.size() < kLongPathFrom) return native;
  const bool drive = isDriveAbsolute(native);
  if (!drive && !isUnc(native)) return native;
  // '/' becomes '\', "." and ".." go, repeated separators become one.
  if (drive) return L"\\\\?\\" + path.lexically_normal().native();
  // The library takes no "\\server" for a root name and would make it "\server": the rest is
  // normalised as a rooted path of its own.
  return L"\\\\?\\UNC" + std::filesystem::path(native.substr(1)).lexically_normal().native();
}

}  // namespace kestrova::core
