// The form of a path handed to the Win32 file calls. Wine has no MAX_PATH limit, so the prefixing
// itself is what is tested here; tests/platform runs every file primitive on a path past it.
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "core/windows/long_path.h"

namespace kestrova::core {
namespace {

// One element long enough to take any path past the limit.
const std::wstring kLong(kLongPathFrom, L'ж');

struct Case {
  const char* name;
  std::wstring path;
  std::wstring system;
};

TEST(Win32Path, PrefixesOnlyAnAbsolutePathPastTheLimitNormalisedFirst) {
  const Case cases[] = {
      {"short drive path", L"C:\\Data\\Patients", L"C:\\Data\\Patients"},
      {"short path with '/' (the system normalises it)", L"C:/Data/x", L"C:/Data/x"},
      {"drive path", L"C:\\Data\\" + kLong, L"\\\\?\\C:\\Data\\" + kLong},
      {"forward slashes", L"C:/Data/Patients/" + kLong, L"\\\\?\\C:\\Data\\Patients\\" + kLong},
      {"'.' and '..' resolved", L"C:\\Data\\.\\old\\..\\" + kLong, L"\\\\?\\C:\\Data\\" + kLong},
      {"'..' above the root", L"C:\\..\\Data\\" + kLong, L"\\\\?\\C:\\Data\\" + kLong},
      {"repeated separators", L"C:\\Data\\\\" + kLong, L"\\\\?\\C:\\Data\\" + kLong},
      {"UNC path", L"\\\\server\\share\\" + kLong, L"\\\\?\\UNC\\server\\share\\" + kLong},
      {"UNC path with '/'", L"//server/share/" + kLong, L"\\\\?\\UNC\\server\\share\\" + kLong},
      {"already prefixed", L"\\\\?\\C:\\Data\\" + kLong, L"\\\\?\\C:\\Data\\" + kLong},
      {"already prefixed UNC", L"\\\\?\\UNC\\server\\share\\" + kLong, L"\\\\?\\UNC\\server\\share\\" + kLong},
      {"device path", L"\\\\.\\C:\\" + kLong, L"\\\\.\\C:\\" + kLong},
      {"relative path", L"Data\\..\\" + kLong, L"Data\\..\\" + kLong},
      {"drive-relative path", L"C:" + kLong, L"C:" + kLong},
      {"rooted path without drive", L"\\Data\\" + kLong, L"\\Data\\" + kLong},
      {"empty", L"", L""},
  };
  for (const Case& c : cases) EXPECT_EQ(Win32Path(std::filesystem::path(c.path)), c.system) << c.name;
}

TEST(Win32Path, TheLimitIsTheShortestOfTheCalls) {
  const std::wstring base = L"C:\\";
  const std::wstring below = base + std::wstring(kLongPathFrom - 1 - base.size(), L'a');
  EXPECT_EQ(Win32Path(std::filesystem::path(below)), below);
  EXPECT_EQ(Win32Path(std::filesystem::path(below + L"b")), L"\\\\?\\" + below + L"b");
  EXPECT_EQ(kLongPathFrom, std::size_t{MAX_PATH - 12});
}

}  // namespace
}  // namespace kestrova::core
