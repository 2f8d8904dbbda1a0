// The built kestrova.exe carries what Windows reads from a program file: the program's icon
// group, the online window's icon group 3, and the manifest that asks for per-monitor DPI
// awareness, long paths and common controls 6 on Windows 7 to 11.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace kestrova {
namespace {

class ProgramFile : public testing::Test {
 protected:
  void SetUp() override {
    module = ::LoadLibraryExW(test::BinPath("kestrova").wstring().c_str(), nullptr,
                              LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr) << ::GetLastError();
  }
  void TearDown() override {
    if (module) ::FreeLibrary(module);
  }
  // The resource's bytes, empty when there is none.
  // Types and names by number: 14 is an icon group, 24 a manifest.
  std::string resource(WORD type, WORD id) const {
    HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(type));
    if (!found) return {};
    HGLOBAL loaded = ::LoadResource(module, found);
    const void* bytes = loaded ? ::LockResource(loaded) : nullptr;
    return bytes ? std::string(static_cast<const char*>(bytes), ::SizeofResource(module, found)) : std::string();
  }

  HMODULE module = nullptr;
};

TEST_F(ProgramFile, HasTheProgramsIconAndTheOnlineWindowsIconGroup3) {
  for (WORD id : {1, 3}) {
    const std::string group = resource(14, id);
    // A group header (reserved 0, type 1, count) and at least one image entry of 14 bytes.
    ASSERT_GE(group.size(), 6u + 14u) << "icon group " << id;
    EXPECT_EQ(group[2], 1) << "icon group " << id;
    EXPECT_GE(static_cast<unsigned char>(group[4]), 1) << "icon group " << id;
    EXPECT_NE(::LoadImageW(module, MAKEINTRESOURCEW(id), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE), nullptr) << id;
  }
}

TEST_F(ProgramFile, HasAManifestForDpiAwarenessLongPathsCommonControlsAndWindows7To11) {
  const std::string manifest = resource(24, 1);
  ASSERT_FALSE(manifest.empty());
  for (const char* part : {
           "PerMonitorV2",
           "true/pm",
           "<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true</longPathAware>",
           "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
           "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // supported: Windows 7
           "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // supported: Windows 8
           "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // supported: Windows 8.1
           "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // supported: Windows 10 and 11
       })
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace kestrova
