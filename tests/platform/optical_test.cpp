/*
 * Checks the system's drive source from the drive mask down to volume data, and the two helpers
 * that tell "not ready" from other failures. A root that is no drive must give an error whose
 * reason differs from the not-ready one. The Windows part reads a test disc and is skipped where
 * there is none.
 */
#include "platform/optical.h"

#include <gtest/gtest.h>


namespace kestrova::platform {
namespace {

namespace fs = std::filesystem;

TEST(SystemDrives, RootsThatAreNotDrives) {
  DriveSource& d = SystemDrives();
  // Bit 0 stands for A, so C is bit 2 (mask 4) and K below is bit 10 (mask 1024).
  EXPECT_NE(d.LogicalDrives() & (1u << ('C' - 'A')), 0u);
  EXPECT_EQ(d.Type("C:\\"), DriveType::Fixed);
  // The first root is well formed but has no drive behind it; the others break the form of capital
  // letter, colon and backslash.
  for (std::string_view root : {"Q:\\", "C:", "c:\\", "CC:\\", ""}) {
    EXPECT_EQ(d.Type(root), DriveType::NoRoot) << root;
    auto v = d.Volume(root);
    ASSERT_FALSE(v) << root;
    EXPECT_EQ(v.error().Message(), "Устройство не найдено") << root;
    EXPECT_NE(v.error().Reason(), kDriveNotReadyReason) << root;
  }
}

TEST(SystemDrives, InjectedNotReadyCodes) {
  for (std::uint32_t code : {21u, 1112u}) EXPECT_TRUE(driveNotReadyCode(code)) << code;
  for (std::uint32_t code : {0u, 2u, 3u, 5u, 15u}) EXPECT_FALSE(driveNotReadyCode(code)) << code;
  const Error e = driveNotReadyError();
  EXPECT_EQ(e.Message(), "Устройство не готово");
  EXPECT_EQ(e.Reason(), kDriveNotReadyReason);
}

#if defined(_WIN32)
// scripts/wine-run gives its Wine prefix a CD-ROM drive K: over a folder, with a disc labelled
// "КТ 2024" and the serial 5EED1234.
TEST(SystemDrives, ACDROMDriveWithItsLabelAndSerial) {
  DriveSource& d = SystemDrives();
  if ((d.LogicalDrives() & (1u << ('K' - 'A'))) == 0 || d.Type("K:\\") != DriveType::CDROM)
    GTEST_SKIP() << "no test CD-ROM drive K: (the Wine prefix of scripts/wine-run has one)";
  auto v = d.Volume("K:\\");
  ASSERT_TRUE(v) << v.error().Detail();
  EXPECT_EQ(v->serial, 0x5EED1234u);
  EXPECT_EQ(v->label, "КТ 2024");
  auto folder = d.Folder("K:\\");
  ASSERT_TRUE(folder) << folder.error().Detail();
  EXPECT_EQ(folder->native(), L"K:\\");
  EXPECT_TRUE(fs::exists(*folder / ".windows-label"));
  // Compares addresses: both functions must hand out the same object.
  EXPECT_EQ(&Drives(), &d);
}
#endif

}  // namespace
}  // namespace kestrova::platform
