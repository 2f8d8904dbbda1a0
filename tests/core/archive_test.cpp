#include "core/archive.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace kestrova::core {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::ZipFixtureEntry;

TEST(SafeArchiveName, Table) {
  struct Case {
    std::string in;
    std::string want;  // the clean name, or the error's sentence
  };
  const std::string unsafeName = "Небезопасное имя в ZIP";
  const std::string control = "Управляющий символ в ZIP";
  const Case cases[] = {
      {"a.txt", "a.txt"},
      {"dir/sub/file.dcm", "dir/sub/file.dcm"},
      {"dir\\file.dcm", "dir/file.dcm"},
      {"folder/", "folder"},
      {"Снимок/КТ.dcm", "Снимок/КТ.dcm"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"COM10", "COM10"},
      {"lpt0", "lpt0"},
      {"a.b.c", "a.b.c"},
      {"..\\x", "Небезопасный путь в ZIP: ../x"},
      {"a\\..\\x", "Небезопасный путь в ZIP: a/../x"},
      {"./x", "Небезопасный путь в ZIP: ./x"},
      {"a//b", "Небезопасный путь в ZIP: a//b"},
      {"a//", "Небезопасный путь в ZIP: a//"},
      {"folder/CON", "Небезопасный путь в ZIP: folder/CON"},
      {"folder/con.txt", "Небезопасный путь в ZIP: folder/con.txt"},
      {"folder/LPT\u00b9", "Небезопасный путь в ZIP: folder/LPT\u00b9"},
      {"Com3.log/x", "Небезопасный путь в ZIP: Com3.log/x"},
      {"nul", "Небезопасный путь в ZIP: nul"},
      {"name.", "Небезопасный путь в ZIP: name."},
      {"name ", "Небезопасный путь в ZIP: name "},
      {"a<b", "Небезопасный путь в ZIP: a<b"},
      {"a>b", "Небезопасный путь в ZIP: a>b"},
      {"a\"b", "Небезопасный путь в ZIP: a\"b"},
      {"a|b", "Небезопасный путь в ZIP: a|b"},
      {"a?b", "Небезопасный путь в ZIP: a?b"},
      {"dir/a*b", "Небезопасный путь в ZIP: dir/a*b"},
      {"C:\\x", unsafeName},
      {"\\x", unsafeName},
      {"/x", unsafeName},
      {"", unsafeName},
      {"a\xff", unsafeName},
      {std::string("a\0b", 3), unsafeName},
      {std::string(2000, 'a'), std::string(2000, 'a')},
      {std::string(2001, 'a'), unsafeName},
      {"tab\there", control},
      {"a\x01/..", control},  // the first segment decides
      {"../a\x01", "Небезопасный путь в ZIP: ../a\x01"},
  };
  for (const auto& c : cases) {
    auto got = SafeArchiveName(c.in);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.in;
  }
}

ZipEntry entryNamed(std::string raw, std::string extra = {}) {
  ZipEntry e;
  e.rawName = std::move(raw);
  e.extra = std::move(extra);
  return e;
}

TEST(ArchiveName, Table) {
  const std::string cp866 = "\x91\xAD\xA8\xAC\xAE\xAA.dcm";  // "Снимок.dcm" in code page 866
  const std::string other = "\x8A\x92";                      // "КТ"
  std::string zip64First;  // an unrelated record before the Unicode path
  zip64First.assign("\x01\x00\x08\x00", 4);
  zip64First += std::string(8, '\0');
  struct Case {
    const char* what;
    ZipEntry entry;
    std::string want;
  };
  const Case cases[] = {
      {"stored UTF-8", entryNamed("Папка/Снимок.dcm"), "Папка/Снимок.dcm"},
      {"UTF-8 wins over a record", entryNamed("a.txt", test::UnicodePathExtra("a.txt", "b.txt")), "a.txt"},
      {"code page 866", entryNamed(cp866), "Снимок.dcm"},
      {"unicode path record", entryNamed(other, test::UnicodePathExtra(other, "Компьютерная томография")),
       "Компьютерная томография"},
      {"record after another", entryNamed(other, zip64First + test::UnicodePathExtra(other, "КТ-1")), "КТ-1"},
      {"record with a wrong CRC", entryNamed(other, test::UnicodePathExtra(other, "Чужое", 12345)), "КТ"},
      {"record of version 2", entryNamed(other, test::UnicodePathExtra(other, "Чужое", std::nullopt, 2)), "КТ"},
      {"record that is not UTF-8", entryNamed(other, test::UnicodePathExtra(other, "\xff\xfe")), "КТ"},
      {"record cut short", entryNamed(other, test::UnicodePathExtra(other, "Длинное").substr(0, 8)), "КТ"},
  };
  for (const auto& c : cases) {
    auto got = ArchiveName(c.entry);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

TEST(DICOMHeader, Table) {
  auto bytes = [](std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += static_cast<char>(b);
    return s;
  };
  std::string part10(132, '\0');
  part10.replace(128, 4, "DICM");
  struct Case {
    const char* what;
    std::string data;
    bool want;
  };
  const Case cases[] = {
      {"preamble and prefix", part10, true},
      {"prefix misplaced", part10.substr(1), false},
      {"too short", bytes({8, 0, 5, 0, 10, 0, 0}), false},
      {"implicit VR, even length", bytes({8, 0, 5, 0, 10, 0, 0, 0}), true},
      {"implicit VR, odd length", bytes({8, 0, 5, 0, 9, 0, 0, 0}), false},
      {"implicit VR, zero length", bytes({8, 0, 5, 0, 0, 0, 0, 0}), false},
      {"implicit VR, length 65536", bytes({8, 0, 5, 0, 0, 0, 1, 0}), true},
      {"implicit VR, length 65538", bytes({8, 0, 5, 0, 2, 0, 1, 0}), false},
      {"implicit VR, element too high", bytes({8, 0, 1, 2, 10, 0, 0, 0}), false},
      {"implicit VR, other group", bytes({0x10, 0, 0x10, 0, 10, 0, 0, 0}), false},
      {"explicit VR little-endian", bytes({2, 0, 0x10, 0, 'U', 'I', 20, 0}), true},
      {"explicit VR big-endian", bytes({0, 8, 0, 0x16, 'U', 'I', 0, 26}), true},
      {"explicit VR, other group", bytes({0x10, 0, 0x10, 0, 'P', 'N', 8, 0}), false},
      {"unknown VR read as a length", bytes({8, 0, 5, 0, 'Z', 'Y', 1, 0}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(DICOMHeader(std::as_bytes(std::span(c.data))), c.want) << c.what;
}

void writeFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string dicomBytes() {
  std::string s(132, '\0');
  s.replace(128, 4, "DICM");
  return s + "data";
}

TEST(FindCT, Table) {
  struct Case {
    const char* what;
    bool pairRequired;
    std::vector<std::pair<std::string, std::string>> files;
    std::string dicom, text;  // relative; or `dicom` is the error sentence when text is "!"
  };
  const std::string dcm = dicomBytes();
  const std::string noPair = "Это не КТ снимок для Planmeca Romexis Viewer: не найдена корректная пара DCM/TXT";
  const Case cases[] = {
      {"same stem wins over readme", true, {{"CT.dcm", dcm}, {"CT.txt", "p"}, {"Readme.txt", "r"}}, "CT.dcm", "CT.txt"},
      {"any text in the folder", true, {{"Scan.dcm", dcm}, {"Patient.txt", "p"}}, "Scan.dcm", "Patient.txt"},
      {"stem ignores letter case", true, {{"a.txt", "p"}, {"SCAN.DCM", dcm}, {"scan.TXT", "p"}}, "SCAN.DCM", "scan.TXT"},
      {"text in another folder", true, {{"x/Scan.dcm", dcm}, {"y/Patient.txt", "p"}}, noPair, "!"},
      {"empty text file", true, {{"Scan.dcm", dcm}, {"Scan.txt", ""}}, noPair, "!"},
      {"readme only", true, {{"Scan.dcm", dcm}, {"README.TXT", "r"}}, noPair, "!"},
      {"not DICOM skipped", true,
       {{"a/A.dcm", "not dicom"}, {"a/A.txt", "p"}, {"b/B.dcm", dcm}, {"b/B.txt", "p"}}, "b/B.dcm", "b/B.txt"},
      {"first in name order", true,
       {{"b/B.dcm", dcm}, {"b/B.txt", "p"}, {"a/A.dcm", dcm}, {"a/A.txt", "p"}}, "a/A.dcm", "a/A.txt"},
      {"empty folder", true, {}, noPair, "!"},
      {"import: two other texts", false, {{"Scan.dcm", dcm}, {"x.txt", "p"}, {"y.txt", "p"}}, "Scan.dcm", ""},
      {"import: one other text", false, {{"Scan.dcm", dcm}, {"x.txt", "p"}}, "Scan.dcm", "x.txt"},
      {"import: same stem", false, {{"Scan.dcm", dcm}, {"x.txt", "p"}, {"Scan.txt", "p"}}, "Scan.dcm", "Scan.txt"},
      {"import: no text", false, {{"Scan.dcm", dcm}}, "Scan.dcm", ""},
      {"import: two DICOM files", false, {{"a.dcm", dcm}, {"b.dcm", dcm}},
       "Нужен один файл DCM для одного импортируемого КТ", "!"},
      {"import: not DICOM", false, {{"a.dcm", "text"}}, "Не найден корректный файл DCM снимка", "!"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path root = dir / "root";
    fs::create_directory(root);
    for (const auto& [name, data] : c.files) writeFile(root / name, data);
    auto got = findCT(root, c.pairRequired);
    if (c.text == "!") {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().Message(), c.dicom) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error().Detail();
    EXPECT_EQ(got->dicom, root / c.dicom) << c.what;
    EXPECT_EQ(got->text, c.text.empty() ? fs::path() : root / c.text) << c.what;
  }
}

TEST(ViewerHome, Table) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::string want;  // relative home or the error sentence
  };
  const std::string none = "Пакет не содержит единственный поддерживаемый Windows Viewer со встроенной Java";
  const Case cases[] = {
      {"one home", {"v/RomexisViewer.jar", "v/jre_x64/bin/javaw.exe", "v/lib/x.jar"}, "v"},
      {"jar name in any case", {"romexisviewer.JAR", "jre_x64/bin/javaw.exe"}, ""},
      {"no Java beside the jar", {"v/RomexisViewer.jar", "jre_x64/bin/javaw.exe"}, none},
      {"two homes", {"a/RomexisViewer.jar", "a/jre_x64/bin/javaw.exe", "b/RomexisViewer.jar", "b/jre_x64/bin/javaw.exe"},
       none},
      {"nothing", {"readme.txt"}, none},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path root = dir / "root";
    fs::create_directory(root);
    for (const auto& f : c.files) writeFile(root / f, "x");
    auto got = ViewerHome(root);
    if (c.want == none) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().Message(), none) << c.what;
    } else {
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(*got, c.want.empty() ? root : root / c.want) << c.what;
    }
  }
}

}  // namespace
}  // namespace kestrova::core
