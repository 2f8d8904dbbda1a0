// Whether a folder or ZIP archive may be imported, judged without copying anything.
#include "app/import/sources.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include "app/import/import_fixture.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using test::ZipFixtureEntry;

// The DCM that passes the inspection. Where a case adds it beside a flaw, the refusal is due to
// the flaw.
const std::string kDICOM = test::ImportDICOM();

struct FileSpec {
  std::string path;  // relative; a trailing slash makes an empty folder
  // Ignored when the path ends in a slash.
  std::string content;
};

// Writes a folder or an archive, hands it to inspectImportSource and compares the refusal
// sentence, or the listed files and their total. The sources lie beside the data folder and not in
// it, because a folder inside it or around it is refused for its place before its content matters.
class ImportSourceTest : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(data); }
  fs::path folder(const std::string& name, const std::vector<FileSpec>& files) {
    const fs::path at = dir / "sources" / name;
    fs::create_directories(at);
    for (const auto& f : files) {
      if (f.path.ends_with('/'))
        fs::create_directories(at / f.path);
      else
        test::WriteText(at / f.path, f.content);
    }
    return at;
  }
  fs::path zip(const std::string& name, const std::vector<ZipFixtureEntry>& entries) {
    const fs::path at = dir / "sources" / name;
    fs::create_directories(at.parent_path());
    test::WriteZip(at, entries);
    return at;
  }
  // Covers the usual call. Tests that need a cancelled context or another data folder call
  // inspectImportSource themselves.
  Result<importInspection> inspect(const fs::path& source) {
    return inspectImportSource(Context::Background(), source, data);
  }
  // "(passed)" is no sentence of the importer, so a source that passes against expectation shows
  // up as a readable mismatch, and a test can also ask for it by name.
  std::string errorOf(const fs::path& source) {
    auto r = inspect(source);
    return r ? std::string("(passed)") : r.error().Message();
  }

  test::TempDir dir;
  // Built from dir. Members are initialised in the order of their declaration, so this one must
  // stay below dir.
  fs::path data = dir / "data";
};

// The volume check runs at the inspection already, so that a dialog's source is refused when it is
// added, before gigabytes are copied: stored or deflated in a ZIP alike.
TEST_F(ImportSourceTest, ADCMThatIsNoVolumetricCTIsRefusedWithTheDiscsSentence) {
  for (const auto& c : test::NotVolumetricDICOMs()) {
    EXPECT_EQ(errorOf(folder(c.name, {{"study/ct.dcm", c.bytes}})), c.message) << c.name;
    // The two forms get different file names, so that both archives of a case exist side by side.
    for (const bool deflate : {false, true}) {
      const fs::path z = zip(c.name + (deflate ? ".deflated.zip" : ".zip"), {ZipFixtureEntry::File("study/ct.dcm", c.bytes, deflate)});
      EXPECT_EQ(errorOf(z), c.message) << c.name << " deflate " << deflate;
    }
  }
  // A volume whose header lies beyond the first read, as in a large export.
  const std::string padded = test::DICOMBuilder()
                                 .StandardMeta()
                                 .Text(0x0008, 0x0016, "UI", test::kCTImageUID)
                                 .Text(0x0008, 0x0060, "CS", "CT")
                                 .Bytes(0x0009, 0x1000, "OB", std::string(3 << 20, '\0'))
                                 .Text(0x0010, 0x0010, "PN", "IVANOV^IVAN")
                                 .Text(0x0020, 0x000D, "UI", "1.2.3.4.5")
                                 .Text(0x0028, 0x0008, "IS", "120")
                                 .US(0x0028, 0x0010, 4)
                                 .US(0x0028, 0x0011, 4)
                                 .Bytes(0x7FE0, 0x0010, "OW", std::string(16, '\x7F'))
                                 .Build();
  // The filler element takes 3 << 20, that is 3145728 bytes, and stands before the frame count and
  // the image size. The check must therefore go on past 3 MiB instead of judging by the start of
  // the file. Here it has to unpack that much first, and below it reads the same bytes from a
  // plain file.
  EXPECT_EQ(errorOf(zip("padded.zip", {ZipFixtureEntry::File("ct.dcm", padded, true)})), "(passed)");
  EXPECT_EQ(errorOf(folder("padded", {{"ct.dcm", padded}})), "(passed)");
}

TEST_F(ImportSourceTest, FolderPassesWithItsFilesInWalkOrderAndTheirTotal) {
  // The files are written in another order than the walk returns them, with a.xml near the end
  // here and first below. The empty folder neither gets an entry nor counts as a fault.
  const fs::path src = folder("export", {{"b/CT.DCM", kDICOM}, {"b/ct.txt", "txt"}, {"a.xml", "<x/>"}, {"empty/", ""}});
  auto r = inspect(src);
  ASSERT_TRUE(r) << r.error().Detail();
  EXPECT_TRUE(r->folder);
  ASSERT_EQ(r->entries.size(), 3u);
  EXPECT_EQ(r->entries[0].name, "a.xml");
  // The name is relative to the source and keeps its case; an upper-case extension still makes it
  // the DCM.
  EXPECT_EQ(r->entries[1].name, fs::path("b") / "CT.DCM");
  EXPECT_EQ(r->entries[1].source, src / "b" / "CT.DCM");
  EXPECT_EQ(r->entries[1].size, static_cast<std::int64_t>(kDICOM.size()));
  // The DCM, 3 bytes of "txt" and 4 of "<x/>".
  EXPECT_EQ(r->total, static_cast<std::int64_t>(kDICOM.size() + 3 + 4));
}

TEST_F(ImportSourceTest, FolderRefusals) {
  struct Case {
    const char* name;
    std::vector<FileSpec> files;
    std::string error;
  };
  // A DICOM file has a 128-byte preamble and then the four letters DICM, 132 bytes together, so
  // 131 bytes are one too few. The 200 letters are long enough but lack the mark. The service
  // folder shows that its prefix is matched without regard to case and below the top level. In the
  // case of empty files the DCM has no header either, yet the sentence about an empty source comes
  // first.
  const Case cases[] = {
      {"two DCM at different depths", {{"ct.dcm", kDICOM}, {"deep/er/two.dcm", kDICOM}},
       "Нужен один КТ с одним DCM; наборы DICOM-срезов пока не поддерживаются"},
      {"no DCM", {{"ct.txt", "txt"}}, "Не подходит для импорта: не найден файл DCM снимка"},
      {"a service file", {{"ct.dcm", kDICOM}, {".ks-import.json", "{}"}},
       "Выберите исходный экспорт, а не служебную копию Kestrova"},
      {"a service folder", {{"ct.dcm", kDICOM}, {"x/.KS-old/a", "a"}},
       "Выберите исходный экспорт, а не служебную копию Kestrova"},
      {"names equal ignoring case", {{"ct.dcm", kDICOM}, {"Notes.txt", "a"}, {"notes.TXT", "b"}},
       "Повторяющиеся имена файлов"},
      {"only empty files", {{"ct.dcm", ""}, {"a.txt", ""}, {"sub/", ""}}, "Папка или архив пусты"},
      {"a short DCM", {{"ct.dcm", kDICOM.substr(0, 131)}}, "Файл DCM не содержит корректный заголовок DICOM"},
      {"a DCM that is not DICOM", {{"ct.dcm", std::string(200, 'x')}},
       "Файл DCM не содержит корректный заголовок DICOM"},
  };
  int n = 0;
  // The counter gives each case a folder of its own; files left from one case would change the
  // outcome of the next.
  for (const auto& c : cases) EXPECT_EQ(errorOf(folder("f" + std::to_string(n++), c.files)), c.error) << c.name;
}

#if !defined(_WIN32)
// Wine makes no links, and a named pipe is a POSIX file kind.
TEST_F(ImportSourceTest, LinksAndSpecialFilesInAFolderAreRefused) {
  const fs::path withLink = folder("link", {{"ct.dcm", kDICOM}});
  // Points to the good DCM in the same folder, so what is refused is the link and not the content
  // behind it.
  fs::create_symlink(withLink / "ct.dcm", withLink / "alias.dcm");
  EXPECT_FALSE(inspect(withLink));
  const fs::path withFifo = folder("fifo", {{"ct.dcm", kDICOM}});
  // A plain open of a pipe for reading waits for a writer, so the kind of the entry has to be
  // known before such an open.
  ASSERT_EQ(::mkfifo((withFifo / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(errorOf(withFifo), "Импорт ссылок и специальных файлов запрещён");
  const fs::path linked = dir / "sources" / "linked";
  // The target would pass by itself. A link is refused as the source too, and not followed to a
  // good folder.
  fs::create_directory_symlink(folder("target", {{"ct.dcm", kDICOM}}), linked);
  EXPECT_FALSE(inspect(linked));  // the source itself is a link
}
#endif

TEST_F(ImportSourceTest, TheDataFolderAndFoldersAroundItAreRefusedButAZipInsideIsNot) {
  // The data folder holds a good CT, so the refusals below come from the place and not from the
  // content.
  test::WriteText(data / "Patients" / "doctor-17" / "x" / "ct.dcm", kDICOM);
  const std::string text = "Выберите исходную папку КТ вне хранилища Kestrova";
  EXPECT_EQ(errorOf(data), text);
  EXPECT_EQ(errorOf(data / "Patients"), text);
  EXPECT_EQ(errorOf(dir.Path()), text);  // contains the data folder
  // The rule about the place binds folders. An archive is one file and cannot contain the library,
  // so it may lie in the data folder.
  const fs::path inside = data / "export.zip";
  test::WriteZip(inside, {ZipFixtureEntry::File("ct.dcm", kDICOM)});
  EXPECT_TRUE(inspect(inside));
}

TEST_F(ImportSourceTest, PathsAndKinds) {
  EXPECT_EQ(errorOf("relative/export"), "Некорректный путь к источнику или хранилищу");
  // Called directly because inspect always passes the absolute data folder. The source is good
  // here, and the relative storage path alone is refused.
  EXPECT_EQ(inspectImportSource(Context::Background(), folder("ok", {{"ct.dcm", kDICOM}}), "data").error().Message(),
            "Некорректный путь к источнику или хранилищу");
  // The explicit length 4 keeps the zero byte inside the string. Without it the text would end at
  // "/a" and be an ordinary absolute path.
  EXPECT_EQ(errorOf(dir.Path().string() + std::string("/a\0b", 4)), "Некорректный путь к источнику или хранилищу");
  EXPECT_FALSE(inspect(dir / "missing"));
  test::WriteText(dir / "sources" / "ct.rar", "x");
  EXPECT_EQ(errorOf(dir / "sources" / "ct.rar"), "Выберите ZIP-архив или папку с КТ");
  // The extension is matched without regard to case, so this file goes to the ZIP reader and fails
  // there, not at the choice of kinds.
  test::WriteText(dir / "sources" / "fake.ZIP", "not a zip at all");
  const std::string fake = errorOf(dir / "sources" / "fake.ZIP");
  EXPECT_NE(fake, "(passed)");
  EXPECT_NE(fake, "Выберите ZIP-архив или папку с КТ");  // the reader's own words
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Cancelled before the call and with a good source, so the error must come from the context.
  cancel();
  auto r = inspectImportSource(ctx, folder("c", {{"ct.dcm", kDICOM}}), data);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::Cancelled));
}

TEST_F(ImportSourceTest, ZipPassesFromItsDirectoryWithTheUncompressedTotal) {
  // The folder entry stands after a file that lies in it. The two do not conflict, and the folder
  // adds nothing to the total.
  const fs::path src = zip("export.zip", {ZipFixtureEntry::File("study/CT.Dcm", kDICOM, true),
                                          ZipFixtureEntry::Folder("study/"), ZipFixtureEntry::File("study/ct.txt", "t")});
  auto r = inspect(src);
  ASSERT_TRUE(r) << r.error().Detail();
  EXPECT_FALSE(r->folder);
  // Only a folder source lists its files; an archive leaves the list empty and gives its total.
  EXPECT_TRUE(r->entries.empty());
  // The DCM is deflated but counts with its full size, plus 1 byte for "t". The space needed
  // depends on the unpacked files.
  EXPECT_EQ(r->total, static_cast<std::int64_t>(kDICOM.size() + 1));
}

// A Mac's Finder adds an AppleDouble "._" file beside every member, under "__MACOSX/" in an
// archive: none of them is a second DCM.
TEST_F(ImportSourceTest, MacMetadataBesideTheDCMIsNoSecondDCM) {
  // The length 4 is given because the first byte is zero and would end a C string at once. The
  // four bytes are the AppleDouble mark 00 05 16 07, and the filler makes the file longer than a
  // DICOM header.
  const std::string appleDouble = std::string("\0\5\26\7", 4) + std::string(200, 'm');
  const fs::path archive = zip("mac.zip", {ZipFixtureEntry::File("study/ct.dcm", kDICOM),
                                            ZipFixtureEntry::File("__MACOSX/study/._ct.dcm", appleDouble)});
  auto r = inspect(archive);
  EXPECT_TRUE(r) << r.error().Message();
  const fs::path copied = folder("mac", {{"ct.dcm", kDICOM}, {"._ct.dcm", appleDouble}});
  auto f = inspect(copied);
  EXPECT_TRUE(f) << f.error().Message();
  // A real second DCM still counts.
  EXPECT_EQ(errorOf(zip("two.zip", {ZipFixtureEntry::File("a/ct.dcm", kDICOM), ZipFixtureEntry::File("b/ct.dcm", kDICOM)})),
            "Нужен один КТ с одним DCM; наборы DICOM-срезов пока не поддерживаются");
}

TEST_F(ImportSourceTest, ZipRefusals) {
  auto encrypted = ZipFixtureEntry::File("notes.txt", "x");
  // The lowest flag bit marks a ZIP member as encrypted.
  encrypted.flags = 1;
  auto bzip = ZipFixtureEntry::File("notes.txt", "x");
  // Method 12 is bzip2 in the ZIP format. The refusal names it, so that the user knows what to
  // change.
  bzip.method = 12;
  auto huge = ZipFixtureEntry::File("notes.txt", "x");
  // One byte over the limit of 128 GiB: 137438953473. The size is merely declared, so the refusal
  // has to come from the directory, with nothing unpacked.
  huge.declaredSize = (std::uint64_t{128} << 30) + 1;
  // Such a size does not fit the 32-bit field of a plain entry and needs the ZIP64 form.
  huge.zip64 = true;
  struct Case {
    const char* name;
    std::vector<ZipFixtureEntry> entries;
    std::string error;
  };
  // Where a good DCM stands beside the flaw, one bad member is enough to refuse the archive, even
  // if it is not the CT. "CT.dcm" and "ct.DCM" are also two DCM files, but the sentence about
  // repeated names wins. "data" and "data/a" cannot both be unpacked, since one name would have to
  // be a file and a folder. The unsafe path is quoted in its sentence.
  const Case cases[] = {
      {"an encrypted member that is not the DCM", {ZipFixtureEntry::File("ct.dcm", kDICOM), encrypted},
       "Ссылки и зашифрованные элементы ZIP запрещены"},
      {"a link member", {ZipFixtureEntry::File("ct.dcm", kDICOM), ZipFixtureEntry::Symlink("l", "/etc/passwd")},
       "Ссылки и зашифрованные элементы ZIP запрещены"},
      {"another method", {ZipFixtureEntry::File("ct.dcm", kDICOM), bzip},
       "Архив сжат способом bzip2, который не поддерживается. Пересохраните архив в ZIP со сжатием Deflate"},
      {"a member over 128 GiB", {ZipFixtureEntry::File("ct.dcm", kDICOM), huge}, "Слишком большой архив"},
      {"names differing in case", {ZipFixtureEntry::File("CT.dcm", kDICOM), ZipFixtureEntry::File("ct.DCM", kDICOM)},
       "Повторяющиеся имена файлов"},
      {"a file and a folder of one name",
       {ZipFixtureEntry::File("ct.dcm", kDICOM), ZipFixtureEntry::File("data", "x"), ZipFixtureEntry::File("data/a", "y")},
       "Файл и папка имеют конфликтующие пути"},
      {"a service copy", {ZipFixtureEntry::File("x/.ks-import.json", "{}"), ZipFixtureEntry::File("x/ct.dcm", kDICOM)},
       "Выберите исходный экспорт, а не служебную копию Kestrova"},
      {"an empty DCM only", {ZipFixtureEntry::File("ct.dcm", "")}, "Папка или архив пусты"},
      {"an unsafe name", {ZipFixtureEntry::File("../ct.dcm", kDICOM)}, "Небезопасный путь в ZIP: ../ct.dcm"},
  };
  int n = 0;
  // As with the folders, a number in the name keeps the archives of the cases apart.
  for (const auto& c : cases) EXPECT_EQ(errorOf(zip("z" + std::to_string(n++) + ".zip", c.entries)), c.error) << c.name;
}

TEST_F(ImportSourceTest, ZipMemberCountLimit) {
  test::ZipFixtureWriter w;
  w.Add(ZipFixtureEntry::File("ct.dcm", kDICOM));
  // The DCM and 99999 empty files make 100000 members, the largest count that passes.
  for (int i = 1; i < 100000; ++i) w.Add(ZipFixtureEntry::File("f/" + std::to_string(i), ""));
  w.Finish();
  const fs::path exact = dir / "exact.zip", over = dir / "over.zip";
  test::WriteText(exact, w.Bytes());
  EXPECT_TRUE(inspect(exact));
  // The same archive whose end record declares one member more: refused on the count alone.
  std::string bytes = w.Bytes();
  // The mark of the ZIP64 end record, which is needed because the plain one can count no more than
  // 65535 members. The search goes from the end, where the record lies, so equal bytes earlier in
  // the archive are not taken for it.
  const std::size_t record = bytes.rfind(std::string("PK\x06\x06", 4));
  ASSERT_NE(record, std::string::npos);
  // Offsets 24 and 32 hold the member count for this disk and for the whole archive, both
  // little-endian. The low byte of 100000 is A0 hex, so adding one gives 100001 without a carry
  // into the next byte. Both fields change together and stay in agreement.
  for (std::size_t field : {24u, 32u}) bytes[record + field] = static_cast<char>(bytes[record + field] + 1);
  test::WriteText(over, bytes);
  EXPECT_EQ(errorOf(over), "Слишком много файлов в ZIP");
}

}  // namespace
}  // namespace kestrova
