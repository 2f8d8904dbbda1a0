/*
 * Checks what decides whether a downloaded file is accepted as a build of the program. The header
 * checks and the search for build record and marker work on bytes in memory; hashing and copying
 * work on files in a temporary directory. ValidateExe joins such checks for a path, an expected
 * version and a SHA-256, and the last two tests give it a real build and made-up images. Messages
 * are compared as exact text, so rewording one in the updater means changing it here too.
 */
#include "updater/program_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/crypto.h"
#include "core/files.h"
#include "kestrova/build_info.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "updater/build_fixture.h"
#include "updater/versions.h"

namespace kestrova::updater {
namespace {

namespace fs = std::filesystem;

// Each refused row differs from the accepted first one in a single field, so a failure points at
// one check. The DLL row, for example, only adds the bit 0x2000 to 0x0022.
TEST(CheckImage, PEHeaders) {
  struct Case {
    const char* name;
    std::uint16_t machine, magic, subsystem, characteristics;
    bool ok;
  };
  const Case cases[] = {
      {"x64 GUI exe", 0x8664, 0x20b, 2, 0x0022, true},
      {"32-bit machine", 0x014c, 0x20b, 2, 0x0022, false},
      {"PE32 header", 0x8664, 0x10b, 2, 0x0022, false},
      {"console", 0x8664, 0x20b, 3, 0x0022, false},
      {"DLL", 0x8664, 0x20b, 2, 0x2022, false},
  };
  for (const auto& c : cases) {
    auto st = CheckPEImage(test::PEHeader(c.machine, c.magic, c.subsystem, c.characteristics));
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().Message(), "Нужна программа Kestrova для Windows x64") << c.name;
    }
  }
  EXPECT_FALSE(CheckPEImage("MZ"));
  std::string cut = test::PEHeader(0x8664, 0x20b, 2, 0x22);
  // 96 bytes hold the 64-byte DOS header and 32 more, too few for a PE header placed after it to
  // reach its subsystem field.
  cut.resize(0x60);
  EXPECT_FALSE(CheckPEImage(cut));
}

TEST(CheckImage, ELFHeaders) {
  EXPECT_TRUE(CheckELFImage(test::ELFHeader(2, 62)));
  EXPECT_FALSE(CheckELFImage(test::ELFHeader(2, 3)));  // i386
  EXPECT_FALSE(CheckELFImage(test::ELFHeader(1, 62)));  // relocatable object
  // A position-independent file counts only with a program interpreter.
  EXPECT_FALSE(CheckELFImage(test::ELFHeader(3, 62)));
  EXPECT_TRUE(CheckELFImage(test::ELFHeader(3, 62, true)));
  // The literal is split because a hex escape takes in every hex digit that follows: in one piece,
  // the E would become part of \x7f.
  EXPECT_FALSE(CheckELFImage("\x7f" "ELF"));
}

TEST(BuildFacts, OwnRecordAndMarker) {
  const std::string own = OwnBuildRecord();
  const BuildFacts facts = ReadBuildFacts("junk" + own + "junk" + std::string(UpdateProtocolMarker()));
  EXPECT_EQ(facts.module, std::string(kModulePath));
  EXPECT_TRUE(facts.marker);
  EXPECT_FALSE(ReadBuildFacts("no record here").module);
  EXPECT_FALSE(ReadBuildFacts(own).marker);
}

// The record and the marker must survive linking: a build in which the linker or optimizer dropped
// either as unreferenced data fails here.
TEST(BuildFacts, ThisExecutableCarriesBoth) {
  auto path = platform::ProgramPath();
  ASSERT_TRUE(path) << path.error().Detail();
  auto self = core::ReadFile(*path);
  ASSERT_TRUE(self) << self.error().Message();
  const BuildFacts facts = ReadBuildFacts(*self);
  EXPECT_EQ(facts.module, std::string(kModulePath));
  EXPECT_TRUE(facts.marker);
}

class ProgramFileTest : public ::testing::Test {
 protected:
  test::TempDir dir;
};

TEST_F(ProgramFileTest, HashOfRegularFilesOnly) {
  test::WriteBytes(dir / "a.exe", "hello");
  EXPECT_EQ(*Hash(dir / "a.exe"), core::Sha256Hex("hello"));
  fs::create_directory(dir / "folder");
  EXPECT_EQ(Hash(dir / "folder").error().Message(), "Некорректный файл программы");
  // Wine reports a link made and makes none.
  if (kestrova::test::CanMakeSymlinks(dir.Path())) {
    // The target is a regular file that was hashed without error above, so a refusal comes from
    // the link itself.
    fs::create_symlink(dir / "a.exe", dir / "link.exe");
    EXPECT_FALSE(Hash(dir / "link.exe"));
  }
  EXPECT_FALSE(Hash(dir / "missing.exe"));
  // Over 256 MiB: a sparse file costs nothing on disk.
  { std::ofstream(dir / "big.exe", std::ios::binary); }
  // 268435457 is 256 * 1048576 + 1, one byte over the limit.
  fs::resize_file(dir / "big.exe", 268435457);
  EXPECT_EQ(Hash(dir / "big.exe").error().Message(), "Некорректный файл программы");
}

TEST_F(ProgramFileTest, CopyNewIsExclusive) {
  test::WriteBytes(dir / "src.exe", "new bytes");
  test::WriteBytes(dir / "dst.exe", "old bytes");
  EXPECT_FALSE(CopyNew(dir / "src.exe", dir / "dst.exe"));
  EXPECT_EQ(*core::ReadFile(dir / "dst.exe"), "old bytes");
  ASSERT_TRUE(CopyNew(dir / "src.exe", dir / "copy.exe"));
  EXPECT_EQ(*core::ReadFile(dir / "copy.exe"), "new bytes");
#if !defined(_WIN32)
  EXPECT_EQ(fs::status(dir / "copy.exe").permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  EXPECT_FALSE(CopyNew(dir / "missing.exe", dir / "other.exe"));
}

// The stand-in build carries what a build of the program carries: on Windows the program's
// version resource (on Linux the build record stands in for it). It passes as a build of its
// own version and of no other.
TEST_F(ProgramFileTest, TheStandInBuildPassesForItsOwnVersionOnly) {
  auto bytes = core::ReadFile(kestrova::test::BinPath("kestrova-fake-build"));
  ASSERT_TRUE(bytes) << bytes.error().Message();
  const fs::path p = dir / "download.exe";
  test::WriteBytes(p, *bytes);
  const std::string hash = core::Sha256Hex(*bytes);
  auto strings = detail::readVersionStrings(p, *bytes);
  ASSERT_TRUE(strings) << strings.error().Detail();
  EXPECT_EQ(strings->productName, kProductName);
  EXPECT_EQ(strings->fileVersion, WindowsVersion(build::kVersion).value());
  auto own = ValidateExe(p, build::kVersion, hash);
  EXPECT_TRUE(own) << own.error().Detail();
  // None of these may equal build::kVersion. When the program reaches a listed version, that row
  // validates and the assertion below fails, so the list has to change with it.
  for (const char* other : {"0.0.9", "9.0.0", "0.2.0"}) {
    auto st = ValidateExe(p, other, hash);
    ASSERT_FALSE(st) << other;
    EXPECT_EQ(st.error().Message(), "Имя файла обновления не соответствует встроенной версии программы") << other;
  }
}

TEST_F(ProgramFileTest, ValidateExeInOrder) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string version = "1.3.0";
    std::string error;  // empty: accepted
    bool wrongHash = false;
  };
  // The image rule of this system. Windows reads the version from the file's version resource,
  // which a made-up image has none of: there the cases past the marker end with that error.
#if defined(_WIN32)
  const std::string native = test::PEHeader(0x8664, 0x20b, 2, 0);
  const std::string foreign = test::PEHeader(0x14c, 0x10b, 2, 0);
  const std::string accepted = "Не удалось прочитать версию обновления";
#else
  const std::string native = test::ELFHeader(2, 62);
  const std::string foreign = test::ELFHeader(2, 3);
  const std::string accepted;
#endif
  // The text ends with the update marker, and the "no marker" row relies on that: it cuts the
  // marker's length off the end and keeps the module readable. OwnBuildRecord, by contrast,
  // carries no marker.
  const std::string record = MakeBuildRecord(kModulePath, "1.3.0");
  // Rows with two defects fix the order of the checks. "installer" lacks record and marker and
  // expects the version "bad", yet gets the module error; "no marker" also expects "bad" and gets
  // the marker error. So module comes before marker, and marker before version. The beta row shows
  // that "beta.4" and "beta 4" name the same version.
  const Case cases[] = {
      {"the build", native + record, "1.3.0", accepted},
      {"beta build", native + MakeBuildRecord(kModulePath, "1.3.0-beta.4"), "1.3.0-beta 4", accepted},
      {"another hash", native + record, "1.3.0", "Контрольная сумма обновления не совпала", true},
      {"not x64", foreign + record, "1.3.0", "Нужна программа Kestrova для Windows x64"},
      // An installer of the program: no build record, no marker; refused before the version.
      {"installer", native + "Kestrova setup", "bad", "Это не файл приложения Kestrova; установщик для автообновления не подходит"},
      {"other module", native + MakeBuildRecord("other/module", "1.3.0"), "1.3.0",
       "Это не файл приложения Kestrova; установщик для автообновления не подходит"},
      {"no marker", native + record.substr(0, record.size() - UpdateProtocolMarker().size()), "bad",
       "Эта сборка не поддерживает безопасное обновление"},
      {"another version", native + record, "1.3.1",
       accepted.empty() ? "Имя файла обновления не соответствует встроенной версии программы" : accepted},
      {"invalid expected version", native + record, "1.3", accepted.empty() ? "Некорректная версия программы" : accepted},
  };
  for (const auto& c : cases) {
    const fs::path p = dir / "download.exe";
    fs::remove(p);
    test::WriteBytes(p, c.bytes);
    // Rows without wrongHash use the hash of the very bytes written, so their errors come from a
    // later or separate check.
    const std::string hash = c.wrongHash ? std::string(64, '0') : core::Sha256Hex(c.bytes);
    auto st = ValidateExe(p, c.version, hash);
    EXPECT_EQ(st.has_value(), c.error.empty()) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestrova::updater
