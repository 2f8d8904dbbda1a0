/*
 * Checks how a ZIP package becomes files on disk and what is then looked for among them. The
 * single steps come first as tables: cleaning a name, choosing its decoding, recognising DICOM
 * data, finding a CT's files and the viewer's folder. Extract is then run on archives built in a
 * temporary folder, many of them forged by helpers that alter one field of an entry. The tables
 * compare exact error sentences, so they fix the messages as well as the outcome.
 */
#include "core/archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/paths.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"
#include "support/text_files.h"

namespace kestrova::core {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::ZipFixtureEntry;

// The whole name is refused, and left out of the sentence, when it is empty, not UTF-8, absolute,
// longer than 2000 letters or holds a drive letter or a NUL. Otherwise segments are judged in
// order: a device name, ".", "..", an empty segment, a final dot or space or a forbidden character
// gives the sentence with the path, a control character its own.
TEST(SafeArchiveName, Table) {
  struct Case {
    std::string in;
    std::string want;  // the clean name, or the error's sentence
  };
  const std::string unsafeName = "Небезопасное имя в ZIP";
  const std::string control = "Управляющий символ в ZIP";
  // Backslashes have become slashes by the time a path is reported: "..\x" appears as "../x". One
  // final slash is dropped, so "folder/" gives "folder", while "a//" still has an empty segment.
  // Device names match in either letter case and with an extension, but COM10, lpt0 and
  // CONSOLE.txt are ordinary names.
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

// Fills only the two fields these rows vary, so ArchiveName is tried without an archive on disk.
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
  // The explicit length keeps the zero bytes, at which a plain literal would end. Read
  // little-endian these are id 1 and length 8, so the parser has to step over 4 + 8 = 12 bytes to
  // reach the Unicode path record.
  zip64First.assign("\x01\x00\x08\x00", 4);
  zip64First += std::string(8, '\0');
  struct Case {
    const char* what;
    ZipEntry entry;
    std::string want;
  };
  // A stored name that is valid UTF-8 wins even over a good record. Next comes a Unicode path
  // record whose version, CRC of the stored name and UTF-8 all hold up, and code page 866 is the
  // last resort. A rejected record is no error: the name just falls back, here to "КТ".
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
  // A preamble of 128 zero bytes and then "DICM", 132 bytes in all; substr(1) in the table moves
  // the prefix to offset 127.
  std::string part10(132, '\0');
  part10.replace(128, 4, "DICM");
  struct Case {
    const char* what;
    std::string data;
    bool want;
  };
  // Without the prefix, the first eight bytes must look like a data element. Implicit VR needs
  // group 8 and a little-endian length that is even, not zero and no more than 65536: {0, 0, 1, 0}
  // is 65536 and passes, {2, 0, 1, 0} is 65538 and fails. Explicit VR has two known letters at
  // offset 4, in either byte order. The unknown 'Z', 'Y' are read as part of a length, 0x1595A or
  // 88410, which is too large.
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

// The preamble and prefix alone satisfy DICOMHeader; what follows them is not looked at by these
// tests.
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
  // With a pair required, DICOM files are tried in name order, whatever order they were written
  // in. The text must lie in the same folder, not be empty and not be a readme; an equal stem in
  // any letter case is preferred. An import needs exactly one DICOM file and can do without text:
  // with no equal stem a lone other text is taken, but of two neither is.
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
    for (const auto& [name, data] : c.files) test::WriteText(root / name, data);
    auto got = findCT(root, c.pairRequired);
    if (c.text == "!") {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().Message(), c.dicom) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error().Detail();
    EXPECT_EQ(got->dicom, root / c.dicom) << c.what;
    // An expected empty text means no path at all. It is compared with fs::path() because root /
    // "" would be root with a trailing separator.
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
  // A home is the folder holding the jar, its name in any letter case, with jre_x64/bin/javaw.exe
  // below that same folder. Two complete homes are refused with the same sentence as none. An
  // expected "" stands for root itself.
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
    for (const auto& f : c.files) test::WriteText(root / f, "x");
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

namespace kestrova::core {
namespace {

struct ExtractCase {
  const char* what;
  std::vector<ZipFixtureEntry> entries;
  // The unpacked size promised by the caller; Extract must arrive at exactly this sum or refuse.
  std::uint64_t expected;
  std::string want;  // "ok" or the error's sentence
  bool viewer = false;
  std::vector<std::string> files = {};  // with "ok": the files that must exist afterwards
};

// These helpers take an entry by value, alter one field and return it, so they can be nested:
// zip64(declared(E::File("a", "1"), n)) carries both changes.
ZipFixtureEntry withFlags(ZipFixtureEntry e, std::uint16_t flags) {
  e.flags = flags;
  return e;
}
ZipFixtureEntry declared(ZipFixtureEntry e, std::uint64_t size) {
  e.declaredSize = size;
  return e;
}
ZipFixtureEntry crc(ZipFixtureEntry e, std::uint32_t c) {
  e.crc = c;
  return e;
}
ZipFixtureEntry extra(ZipFixtureEntry e, std::string x) {
  e.extra = std::move(x);
  return e;
}
ZipFixtureEntry zip64(ZipFixtureEntry e) {
  e.zip64 = true;
  return e;
}

// Folders end in "/" so that a folder and a file of the same name differ. The iterator promises no
// order, hence the sort. It goes by bytes, and a row must list its files the same way: "V" before
// "_" before "x".
std::vector<std::string> filesUnder(const fs::path& root) {
  std::vector<std::string> all;
  for (const auto& e : fs::recursive_directory_iterator(root))
    all.push_back(GenericUtf8Of(fs::relative(e.path(), root)) + (e.is_directory() ? "/" : ""));
  std::ranges::sort(all);
  return all;
}

TEST(Extract, ForgedArchives) {
  using E = ZipFixtureEntry;
  const std::string cp866 = "\x91\xAD\xA8\xAC\xAE\xAA.dcm";  // "Снимок.dcm"
  const std::string links = "Ссылки и зашифрованные элементы ZIP запрещены";
  const std::string dup = "Повторяющиеся имена в ZIP";
  const std::string over = "ZIP превышает ожидаемый размер";
  const std::string sizeWrong = "Размер файла не совпадает с ZIP";
  // The contents have 3, 4, 5 and 20 bytes. In a viewer package only the jar counts, so the
  // expected size is 3 and not 32: skipped trees add neither files nor bytes. The last entry shows
  // that the .app name is skipped below another folder too, and even as a plain file.
  const std::vector<E> mac = {E::File("Viewer/RomexisViewer.jar", "jar"), E::Folder("__MACOSX/"),
                              E::File("__MACOSX/Viewer/._RomexisViewer.jar", "fork"),
                              E::File("Romexis_Viewer_OS_X.app/Contents/Info.plist", "plist"),
                              E::File("x/Romexis_Viewer_OS_X.app", "file, not the folder")};
  // Where an entry is longer or shorter than declared, the expected size equals the declared one,
  // so the totals agree and the mismatch shows only in the content. The link's target has 11
  // bytes, again the expected size. Names in the macOS trees are checked even though the trees are
  // skipped, so __MACOSX/a|b is refused in a viewer package. Duplicates are found regardless of
  // letter case, for Cyrillic names and folders as well.
  const ExtractCase cases[] = {
      {"plain package", {E::Folder("CT/"), E::File("CT/CT.dcm", std::string(70000, 'd'), true), E::File("CT/CT.txt", "p")},
       70001, "ok", false, {"CT/", "CT/CT.dcm", "CT/CT.txt"}},
      {"parents made on the way", {E::File("a/b/c.txt", "abc")}, 3, "ok", false, {"a/", "a/b/", "a/b/c.txt"}},
      {"backslashes", {E::File("a\\b.txt", "ab")}, 2, "ok", false, {"a/", "a/b.txt"}},
      {"zip64 entry", {zip64(E::File("big.bin", std::string(5000, 'z'), true))}, 5000, "ok", false, {"big.bin"}},
      {"code page 866 name", {E::File(cp866, "d")}, 1, "ok", false, {"Снимок.dcm"}},
      {"unicode path record", {extra(E::File("\x8A\x92.txt", "d"), test::UnicodePathExtra("\x8A\x92.txt", "Томограмма.txt"))},
       1, "ok", false, {"Томограмма.txt"}},
      {"unicode path record with a wrong CRC",
       {extra(E::File("\x8A\x92.txt", "d"), test::UnicodePathExtra("\x8A\x92.txt", "Чужое.txt", 7))}, 1, "ok", false,
       {"КТ.txt"}},
      {"viewer package skips macOS trees", mac, 3, "ok", true, {"Viewer/", "Viewer/RomexisViewer.jar"}},
      {"other packages keep them", mac, 3 + 4 + 5 + 20, "ok", false,
       {"Romexis_Viewer_OS_X.app/", "Romexis_Viewer_OS_X.app/Contents/", "Romexis_Viewer_OS_X.app/Contents/Info.plist",
        "Viewer/", "Viewer/RomexisViewer.jar", "__MACOSX/", "__MACOSX/Viewer/", "__MACOSX/Viewer/._RomexisViewer.jar", "x/",
        "x/Romexis_Viewer_OS_X.app"}},
      {"parent reference", {E::File("..\\x", "x")}, 1, "Небезопасный путь в ZIP: ../x"},
      {"inner parent reference", {E::File("a\\..\\x", "x")}, 1, "Небезопасный путь в ZIP: a/../x"},
      {"drive letter", {E::File("C:\\x", "x")}, 1, "Небезопасное имя в ZIP"},
      {"absolute", {E::File("\\x", "x")}, 1, "Небезопасное имя в ZIP"},
      {"device name", {E::File("folder/con.txt", "x")}, 1, "Небезопасный путь в ZIP: folder/con.txt"},
      {"unsafe name in a skipped tree", {E::File("__MACOSX/a|b", "x")}, 1, "Небезопасный путь в ZIP: __MACOSX/a|b", true},
      {"link entry", {E::Symlink("CT.dcm", "/etc/passwd")}, 11, links},
      {"encrypted entry", {withFlags(E::File("CT.dcm", "x"), 1)}, 1, links},
      {"names differing in case", {E::File("Scan.DCM", "a"), E::File("scan.dcm", "b")}, 2, dup},
      {"Cyrillic names differing in case", {E::File("Снимок.dcm", "a"), E::File("СНИМОК.dcm", "b")}, 2, dup},
      {"folders differing in case", {E::Folder("A/"), E::Folder("a/")}, 1, dup},
      {"one byte less than expected", {E::File("a", "123456789")}, 10, "Размер распаковки изменился: 9 вместо 10"},
      {"one byte more than expected", {E::File("a", "12345"), E::File("b", "67890")}, 9, over},
      {"declared size above the limit", {zip64(declared(E::File("a", "1"), kMaxUnpackedSize + 1))}, kMaxUnpackedSize, over},
      {"entry longer than declared", {declared(E::File("a", "0123456789", true), 4)}, 4, sizeWrong},
      {"stored entry longer than declared", {declared(E::File("a", "0123456789"), 4)}, 4, sizeWrong},
      {"entry shorter than declared", {declared(E::File("a", "0123", true), 10)}, 10, sizeWrong},
      {"damaged content", {crc(E::File("a", "0123456789", true), 99)}, 10, "Контрольная сумма файла в ZIP не совпала"},
      {"nothing to unpack", {}, 1, "Размер распаковки изменился: 0 вместо 1"},
      {"expected size zero", {E::File("a", "")}, 0, "Недопустимый размер распаковки"},
      {"expected size above the limit", {E::File("a", "1")}, kMaxUnpackedSize + 1, "Недопустимый размер распаковки"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    test::WriteZip(dir / "p.zip", c.entries);
    std::vector<std::uint64_t> progress;
    auto got = Extract(Context::Background(), dir / "p.zip", dir / "out", c.expected, c.viewer,
                       [&](std::uint64_t n) { progress.push_back(n); });
    if (c.want != "ok") {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().Message(), c.want) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error().Detail();
    EXPECT_EQ(*got, c.expected) << c.what;
    // An exact list, so a stray file or folder fails the row just as a missing one does.
    EXPECT_EQ(filesUnder(dir / "out"), c.files) << c.what;
    // The reported totals may not fall and, if there are any, must end at the returned size.
    EXPECT_TRUE(std::ranges::is_sorted(progress)) << c.what;
    if (!progress.empty()) { EXPECT_EQ(progress.back(), *got) << c.what; }
  }
}

TEST(Extract, WritesContentWithPrivatePermissions) {
  TempDir dir;
  const std::string data(300000, 'q');
  test::WriteZip(dir / "p.zip", {ZipFixtureEntry::File("CT/CT.dcm", data, true), ZipFixtureEntry::File("CT/CT.txt", "p")});
  // The one byte beyond data is the "p" of CT.txt, as the expected size is the sum over both
  // files.
  auto got = Extract(Context::Background(), dir / "p.zip", dir / "out", data.size() + 1, false);
  ASSERT_TRUE(got) << got.error().Detail();
  std::ifstream in(dir / "out" / "CT" / "CT.dcm", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), data);
  if (!test::HasPosixModes()) return;
  // The mask leaves only the rwx bits, dropping such as an inherited setgid. Folders must come out
  // as 0700 and the file below as 0600, with nothing for group or others.
  EXPECT_EQ(fs::status(dir / "out").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "out" / "CT").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "out" / "CT" / "CT.dcm").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Only a viewer package's runtime programs may run; the same path in a CT stays plain data.
TEST(Extract, ViewerRuntimeProgramsAreRunnable) {
  if (!test::HasPosixModes()) GTEST_SKIP() << "Windows runs a program by its type: there is no permission to run";
  // The four mark the edges of the rule: the runtime's bin folder, the same in capitals, another
  // folder of the runtime, and a bin folder outside it. Only the first two may become runnable.
  // Each holds 3 bytes, which gives the 12 passed to Extract.
  const std::vector<ZipFixtureEntry> entries = {ZipFixtureEntry::File("V/jre_x64/bin/javaw.exe", "exe"),
                                                ZipFixtureEntry::File("V/JRE_X64/BIN/java.exe", "exe"),
                                                ZipFixtureEntry::File("V/jre_x64/lib/rt.jar", "jar"),
                                                ZipFixtureEntry::File("V/bin/tool.exe", "exe")};
  const auto modeOf = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  const fs::perms data = fs::perms::owner_read | fs::perms::owner_write;
  for (const bool viewer : {true, false}) {
    SCOPED_TRACE(viewer ? "viewer package" : "CT package");
    TempDir dir;
    test::WriteZip(dir / "p.zip", entries);
    auto got = Extract(Context::Background(), dir / "p.zip", dir / "out", 12, viewer);
    ASSERT_TRUE(got) << got.error().Detail();
    EXPECT_EQ(modeOf(dir / "out/V/jre_x64/bin/javaw.exe"), viewer ? fs::perms::owner_all : data);
    EXPECT_EQ(modeOf(dir / "out/V/JRE_X64/BIN/java.exe"), viewer ? fs::perms::owner_all : data);
    EXPECT_EQ(modeOf(dir / "out/V/jre_x64/lib/rt.jar"), data);
    EXPECT_EQ(modeOf(dir / "out/V/bin/tool.exe"), data);
  }
}

TEST(Extract, DestinationMustBeFreshAndLinkFree) {
  TempDir dir;
  test::WriteZip(dir / "p.zip", {ZipFixtureEntry::File("a", "1")});
  // Extract creates the destination itself: a folder already there is refused, and so is a
  // destination whose parent does not exist.
  fs::create_directory(dir / "exists");
  EXPECT_FALSE(Extract(Context::Background(), dir / "p.zip", dir / "exists", 1, false));
  EXPECT_FALSE(Extract(Context::Background(), dir / "p.zip", dir / "missing" / "out", 1, false));
  fs::create_directory(dir / "real");
  if (!test::CanMakeSymlinks(dir.Path()))
    GTEST_SKIP() << "symbolic links cannot be made here (Windows needs a privilege, Wine makes none)";
  fs::create_directory_symlink(dir / "real", dir / "link");
  // The destination itself would be new, but the folder above it is a link, so looking at the last
  // part of the path is not enough.
  auto linked = Extract(Context::Background(), dir / "p.zip", dir / "link" / "out", 1, false);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().Message().starts_with("Путь содержит ссылку")) << linked.error().Message();
  // The refusal must come before anything is created behind the link.
  EXPECT_FALSE(fs::exists(dir / "real" / "out"));
  EXPECT_FALSE(Extract(Context::Background(), dir / "missing.zip", dir / "out2", 1, false));
}

TEST(Extract, TooManyEntries) {
  TempDir dir;
  // The count is refused before any entry is read, so a directory of the right length whose
  // records are blank is enough.
  constexpr std::uint32_t count = 100001, dirSize = count * 46;
  // 100001 blank records of 46 bytes, the fixed part of a directory record, make 4600046 bytes at
  // offset 0.
  std::string zip(dirSize, '\0');
  // Appends the low n bytes of v, lowest first. Values are 32 bits wide, so a 64-bit field takes
  // two calls, the low half and then the high half.
  auto le = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) zip += static_cast<char>(v >> (8 * i));
  };
  // The closing end record is composed first, then cut off and kept in end, because the ZIP64
  // records must stand before it in the file.
  le(0x06054b50, 4);
  le(0, 2);
  le(0, 2);
  le(0xFFFF, 2);  // more than 16 bits: the ZIP64 records hold the count
  le(0xFFFF, 2);
  le(0xFFFFFFFF, 4);
  le(0xFFFFFFFF, 4);
  le(0, 2);
  std::string end = zip.substr(dirSize);
  zip.resize(dirSize);
  // The ZIP64 record starts right after the blank directory, at 4600046; the locator below repeats
  // this offset.
  const std::uint64_t rec = zip.size();
  le(0x06064b50, 4);
  // The length leaves out the signature and the length field itself: 56 - 12 = 44.
  le(44, 4), le(0, 4);
  le(45, 2), le(45, 2), le(0, 4), le(0, 4);
  le(count, 4), le(0, 4), le(count, 4), le(0, 4);
  // The directory's size and then its offset 0, matching the blank records at the start of the
  // file.
  le(dirSize, 4), le(0, 4), le(0, 4), le(0, 4);
  // The locator leads to the ZIP64 record and must stand directly before the end record, where
  // readers look for it.
  le(0x07064b50, 4), le(0, 4);
  le(static_cast<std::uint32_t>(rec), 4), le(0, 4);
  le(1, 4);
  zip += end;
  std::ofstream(dir / "p.zip", std::ios::binary) << zip;
  auto got = Extract(Context::Background(), dir / "p.zip", dir / "out", 1, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "В ZIP слишком много файлов");
}

TEST(Extract, CancellationStopsBetweenReads) {
  TempDir dir;
  // 3 MiB, meant to take several reads, since the cancel has to land between two of them.
  const std::string big(3 << 20, 'b');
  test::WriteZip(dir / "p.zip", {ZipFixtureEntry::File("a", big, true), ZipFixtureEntry::File("b", "x")});
  {
    auto [ctx, cancel] = Context::Background().WithCancel();
    cancel();
    auto got = Extract(ctx, dir / "p.zip", dir / "before", big.size() + 1, false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Kind(), ErrorKind::Cancelled);
    EXPECT_FALSE(fs::exists(dir / "before" / "a"));
  }
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The cancel comes from inside the progress callback at the first total above zero, so it
  // strikes without a second thread or a timer. This works only if progress is reported before the
  // first file is finished.
  auto got = Extract(ctx, dir / "p.zip", dir / "during", big.size() + 1, false, [&](std::uint64_t n) {
    if (n > 0) cancel();
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Kind(), ErrorKind::Cancelled);
  // The part of "a" already written stays on disk: file_size throws for a file that does not
  // exist, so this check relies on Extract not removing it.
  EXPECT_LT(fs::file_size(dir / "during" / "a"), big.size());
  EXPECT_FALSE(fs::exists(dir / "during" / "b"));
}

}  // namespace
}  // namespace kestrova::core
