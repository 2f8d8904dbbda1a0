// The built kestrova.exe carries what Windows reads from a program file: the program's icon
// group, the online window's icon group 3 (each with a 256 px PNG image), and the manifest that
// asks for per-monitor DPI awareness, long paths and common controls 6 on Windows 7 to 11; and it
// ships without debug sections or symbols.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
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

// Explorer's large icons and high-DPI task bars take the 256 px image, which Windows reads as PNG.
TEST_F(ProgramFile, EachIconGroupHasA256PixelPngImage) {
  for (WORD id : {1, 3}) {
    const std::string group = resource(14, id);
    ASSERT_GE(group.size(), 6u) << "icon group " << id;
    const unsigned count = static_cast<unsigned char>(group[4]) | static_cast<unsigned char>(group[5]) << 8;
    ASSERT_GE(group.size(), 6u + 14u * count) << "icon group " << id;
    bool found = false;
    for (unsigned i = 0; i < count; ++i) {
      const char* entry = group.data() + 6 + 14 * i;
      if (entry[0] != 0 || entry[1] != 0) continue;  // a side of 0 stands for 256
      WORD image = 0;
      std::memcpy(&image, entry + 12, sizeof image);
      const std::string png = resource(3, image);  // 3 is an icon image
      EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << "icon group " << id;
      found = true;
    }
    EXPECT_TRUE(found) << "icon group " << id;
  }
}

// The section table and the COFF header of the file as built: debug sections are named
// ".debug_..." or, in an image, "/N" (an offset into the COFF string table, which only a
// symbol table brings).
TEST_F(ProgramFile, HasNoDebugSectionsOrSymbols) {
  std::ifstream in(test::BinPath("kestrova"), std::ios::binary);
  ASSERT_TRUE(in);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(file.size(), 0x40u);
  std::uint32_t pe = 0;
  std::memcpy(&pe, file.data() + 0x3C, sizeof pe);
  ASSERT_LE(pe + 24u, file.size());
  ASSERT_EQ(file.compare(pe, 4, std::string("PE\0\0", 4)), 0);
  const char* coff = file.data() + pe + 4;
  std::uint16_t sections = 0, optional = 0;
  std::uint32_t symbols = 0, symbolCount = 0;
  std::memcpy(&sections, coff + 2, sizeof sections);
  std::memcpy(&symbols, coff + 8, sizeof symbols);
  std::memcpy(&symbolCount, coff + 12, sizeof symbolCount);
  std::memcpy(&optional, coff + 16, sizeof optional);
  EXPECT_EQ(symbols, 0u);
  EXPECT_EQ(symbolCount, 0u);
  const std::size_t table = pe + 24u + optional;
  ASSERT_LE(table + 40u * sections, file.size());
  for (unsigned i = 0; i < sections; ++i) {
    const std::string name(file.data() + table + 40 * i, ::strnlen(file.data() + table + 40 * i, 8));
    EXPECT_FALSE(name.starts_with(".debug") || name.starts_with("/")) << name;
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
