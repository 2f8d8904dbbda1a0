/*
 * Runs the disc code over a folder that a JSON drive map presents as drive D:, so no real drive is
 * needed. Scan lists the studies and Media identifies the disc; a Request joins the two and goes
 * to Verify, Fingerprint and Copy, which must notice when the disc no longer matches it. The tests
 * change the folder or the map between these calls. The last test stands apart: it reads label and
 * serial from ISO images made by an external program.
 */
#include "optical/disc.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>

#include "core/crypto.h"
#include "core/paths.h"
#include "optical/disc_fixture.h"
#include "platform/optical.h"
#include "support/native_service.h"
#include "support/text_files.h"

namespace kestrova::optical {
namespace {

namespace fs = std::filesystem;
using test::DiscCT;
using test::PutFile;

std::string readAll(const fs::path& p) { return test::ReadText(p); }

// A name on the disc relative to its root, as the protocol carries it (the system's separators).
std::string onDisc(const std::string& generic) { return core::Utf8Of(core::PathFromUtf8(generic).make_preferred()); }

// Puts the drive map in place of the process-wide drive source for the length of one test. Tests
// may call SetDrives again at any time: the source built here has to see the rewritten file.
class DiscTest : public test::DiscFixture {
 protected:
  void SetUp() override {
    // The base comes first, since it creates the disc folder and writes the map file that DriveMap
    // is given.
    DiscFixture::SetUp();
    map = platform::DriveMap(mapFile());
    previous = platform::SetDriveSource(map.get());
  }
  // Runs before the members are destroyed, so the global source never points at a map that is
  // gone.
  void TearDown() override { platform::SetDriveSource(previous); }

  // A failed scan marks the test but still returns its studies; callers check the size or use
  // at(0), which throws on an empty list.
  std::vector<Study> scanOK() {
    auto [studies, st] = Scan("D:\\", [] {});
    EXPECT_TRUE(st) << st.error().Detail();
    return studies;
  }
  // Ties the study to the disc that is in the drive now, so a later swap can be noticed. The stage
  // stays empty because only Copy needs it.
  Request requestFor(const Study& s) {
    auto media = Media("D:\\");
    EXPECT_TRUE(media);
    return Request{"copy", "D:\\", media.value_or(""), s, ""};
  }
  // Has the shape that Copy demands: an absolute path ending in a "disc-" folder and then "study".
  // It is created here, before the copy.
  fs::path stage() {
    const fs::path p = dir / "tmp" / "disc-1" / "study";
    fs::create_directories(p);
    return p;
  }

  // Owns the source; SetDriveSource is given only the raw pointer.
  std::unique_ptr<platform::DriveSource> map;
  platform::DriveSource* previous = nullptr;
};

TEST_F(DiscTest, DrivesAndMedia) {
  SetDrives({{"C:\\", Json{{"type", "fixed"}, {"folder", "/"}}},
             {"F:\\", cdrom(1, "")},
             {"D:\\", cdrom()},
             {"E:\\", cdrom(0, "", false)}});
  auto drives = Drives();
  ASSERT_TRUE(drives);
  // Sorted although the map lists F: first. The fixed drive is left out, and E: is listed although
  // it holds no disc.
  EXPECT_EQ(*drives, (std::vector<std::string>{"D:\\", "E:\\", "F:\\"}));

  struct Case {
    std::string drive, media, error;
  };
  // The identity is the serial as eight upper-case hex digits, a colon and the label: 0x12AB with
  // "CT DISC" gives "000012AB:CT DISC". The colon stays when the label is empty. A drive must be
  // written exactly as "D:\"; a well-formed name that is no CD-ROM drive gets a different message
  // from a malformed one.
  const Case cases[] = {
      {"D:\\", "000012AB:CT DISC", ""},
      {"F:\\", "00000001:", ""},
      {"d:\\", "", "Выберите дисковод"},
      {"D:", "", "Выберите дисковод"},
      {"C:\\", "", "Дисковод не найден"},
      {"G:\\", "", "Дисковод не найден"},
      {"E:\\", "", "Вставьте диск"},
  };
  for (const auto& c : cases) {
    auto m = Media(c.drive);
    if (c.error.empty()) {
      ASSERT_TRUE(m) << c.drive << ": " << m.error().Message();
      EXPECT_EQ(*m, c.media) << c.drive;
    } else {
      ASSERT_FALSE(m) << c.drive;
      EXPECT_EQ(m.error().Message(), c.error) << c.drive;
    }
  }
}

TEST_F(DiscTest, ScanFindsStudiesWithCompanionsAndSkipsViewerFolders) {
  PutFile(disc() / "Patient" / "CT1.dcm", DiscCT("SIDOROV^PETR"));
  // A companion has the CT's name with another extension, whatever the letter case, so ct1.TXT
  // belongs to CT1.dcm and CT2.txt does not.
  PutFile(disc() / "Patient" / "ct1.TXT", "[PATIENT]\r\nFAMILYNAME=Петров\r\nFIRST_NAME=Пётр\r\nBIRTH_DATE=19900315\r\n");
  PutFile(disc() / "Patient" / "CT1.xml", "<xml/>");
  PutFile(disc() / "Patient" / "CT2.txt", "not a companion of CT1");
  // Without an extension a file that is not DICOM is passed over silently; IMG.IMA below, with an
  // image extension, is listed with an error.
  PutFile(disc() / "README", "plain text, no DICOM");
  PutFile(disc() / "IMG.IMA", "not DICOM either");
  PutFile(disc() / "notes.pdf", "skipped by extension");
  // This folder and the .APP one hold valid CTs, so a scan that entered them would find more than
  // two studies.
  PutFile(disc() / "jre" / "inside.dcm", DiscCT());
  PutFile(disc() / "Viewer.APP" / "inside.dcm", DiscCT());
  // Wine reports a link made and makes none: the link is then simply absent.
  if (test::CanMakeSymlinks(disc())) fs::create_symlink(disc() / "Patient", disc() / "link");

  int beats = 0;
  auto [studies, st] = Scan("D:\\", [&] { ++beats; });
  ASSERT_TRUE(st) << st.error().Detail();
  ASSERT_EQ(studies.size(), 2u);

  const Study& bad = studies[0];  // IMG.IMA comes first in name order
  EXPECT_EQ(bad.dcm, "IMG.IMA");
  EXPECT_EQ(bad.error, "Файл не является DICOM Part 10");

  const Study& ct = studies[1];
  EXPECT_EQ(ct.dcm, onDisc("Patient/CT1.dcm"));
  EXPECT_EQ(ct.txt, onDisc("Patient/ct1.TXT"));
  // Name and birth date come from the TXT and win over the DICOM's own SIDOROV^PETR and
  // 1980-01-15. The study date is not in the TXT and comes from the DICOM.
  EXPECT_EQ(ct.name, "Петров Пётр");
  EXPECT_EQ(ct.birth, "1990-03-15");
  EXPECT_EQ(ct.date, "2024-02-29");
  EXPECT_EQ(ct.error, "");
  ASSERT_EQ(ct.files.size(), 3u);
  EXPECT_EQ(ct.files[0].name, onDisc("Patient/CT1.dcm"));
  EXPECT_EQ(ct.files[1].name, onDisc("Patient/CT1.xml"));
  EXPECT_EQ(ct.files[2].name, onDisc("Patient/ct1.TXT"));
  EXPECT_EQ(ct.bytes, ct.files[0].size + ct.files[1].size + ct.files[2].size);
  // For a file this small the header digest equals the digest of the whole file.
  EXPECT_EQ(ct.files[0].header, core::Sha256Hex(readAll(disc() / "Patient" / "CT1.dcm")));
  EXPECT_EQ(ct.id.size(), 64u);
  // Root, Patient, its four files, README, IMG.IMA, notes.pdf, jre, Viewer.APP: the link is
  // counted but gets no beat, the skipped folders are never entered.
  EXPECT_EQ(beats, 11);

  // The same unchanged disc gives the same ids.
  EXPECT_EQ(scanOK(), studies);
}

// The disc's DICOMDIR is its index, and a name that is not Unicode (bytes that are not UTF-8 on
// Linux, a lone surrogate on Windows) could never be checked or copied again: both are passed
// over, the CT beside them is listed.
TEST_F(DiscTest, ScanPassesOverTheIndexAndNamesThatAreNotUTF8) {
  test::DICOMBuilder index;
  index.StandardMeta("1.2.840.10008.1.3.10");
  index.Text(0x0004, 0x1130, "CS", "DISC").Text(0x0004, 0x1212, "US", "");
  PutFile(disc() / "DICOMDIR", index.Build());
  PutFile(disc() / "CT.dcm", DiscCT());
#if defined(_WIN32)
  const fs::path badFile = L"bad\xD800.dcm", badFolder = L"dir\xDC00";
#else
  // The bytes ff and fe never occur in UTF-8, and e9 opens a three-byte sequence that is not
  // completed here.
  const fs::path badFile = "bad\xff\xfe.dcm", badFolder = "dir\xe9";
#endif
  EXPECT_FALSE(NameTravels(badFile));
  EXPECT_FALSE(NameTravels(badFolder));
  EXPECT_TRUE(NameTravels(core::PathFromUtf8("Пациент 1.dcm")));
  // NTFS keeps such names; Wine refuses to make them, and then only the index is on the disc.
  std::error_code ec;
  // With an error code the call returns false instead of throwing when the system refuses the
  // name.
  if (fs::create_directory(disc() / badFolder, ec)) {
    std::ofstream(disc() / badFile, std::ios::binary) << DiscCT();
    // The file's own name is fine, but its path runs through the bad folder, so it must be passed
    // over too.
    std::ofstream(disc() / badFolder / "inside.dcm", std::ios::binary) << DiscCT();
  }
  auto studies = scanOK();
  ASSERT_EQ(studies.size(), 1u);
  EXPECT_EQ(studies[0].dcm, "CT.dcm");
  EXPECT_EQ(studies[0].error, "");
}

TEST_F(DiscTest, ScanLimits) {
  PutFile(disc() / "big" / "CT.dcm", DiscCT());
  // One byte over the limit. The study is still listed, with an error, and the oversized file is
  // left out of its files.
  PutFile(disc() / "big" / "CT.xml", std::string(kMaxCompanionSize + 1, 'x'));
  auto studies = scanOK();
  ASSERT_EQ(studies.size(), 1u);
  EXPECT_EQ(studies[0].error, "Слишком большой служебный TXT/XML");
  EXPECT_EQ(studies[0].files.size(), 1u);

  fs::remove_all(disc() / "big");
  // These files are not DICOM, but the .dcm extension makes each one a study with an error, and
  // such studies count towards the limit too.
  for (int i = 0; i < 300; ++i) PutFile(disc() / fmt::format("s{:03}.dcm", i), "slice");
  auto [many, st] = Scan("D:\\", [] {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Слишком много DICOM. Наборы отдельных срезов пока не поддерживаются");
  // The scan gives up at the 201st study, well before the 300th file, and hands back what it had
  // along with the error.
  EXPECT_EQ(many.size(), 201u);
}

TEST_F(DiscTest, VerifyNoticesChangedFilesAndSwappedDiscs) {
  PutFile(disc() / "CT.dcm", DiscCT());
  PutFile(disc() / "CT.txt", "[PATIENT]\r\nFAMILYNAME=A\r\n");
  const Study s = scanOK().at(0);
  const Request r = requestFor(s);
  // The untouched request must pass first, or the refusals below would prove nothing.
  EXPECT_TRUE(Verify(r));

  Request unsupported = r;
  unsupported.study.error = "Файл не является DICOM Part 10";
  Request empty = r;
  empty.study.files.clear();
  Request outside = r;
  // drives.json really exists beside the disc folder, so this is refused for leaving the disc and
  // not because the file is absent.
  outside.study.files[1].name = "../drives.json";
  for (const auto& [req, text] : std::vector<std::pair<Request, std::string>>{
           {unsupported, "Исследование не поддерживается"},
           {empty, "Исследование не поддерживается"},
           {outside, "Ошибка чтения: Недопустимый путь на диске"}}) {
    auto st = Verify(req);
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().Message(), text);
  }

  // Only the modification time moves, by one second; size and content stay the same, and that is
  // enough to refuse.
  fs::last_write_time(disc() / "CT.txt", fs::last_write_time(disc() / "CT.txt") + std::chrono::seconds(1));
  auto touched = Verify(r);
  ASSERT_FALSE(touched);
  EXPECT_EQ(touched.error().Message(), "Диск или файлы изменились. Повторите проверку");

  // CT.txt still has its changed time here, so the message about the swapped disc shows that the
  // disc is checked before the files.
  SetDrives({{"D:\\", cdrom(0x12AC)}});
  auto swapped = Verify(r);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().Message(), "Диск заменён. Повторите проверку");
}

TEST_F(DiscTest, FingerprintAndCopyAgree) {
  const std::string volume = DiscCT("IVANOV^IVAN", 600 * 1024);  // several buffer reads
  PutFile(disc() / "Study" / "IMG0001.IMA", volume);
  PutFile(disc() / "Study" / "IMG0001.txt", "[PATIENT]\r\nFAMILYNAME=A\r\n");
  Request r = requestFor(scanOK().at(0));
  // The copy is named .dcm whatever extension the disc used.
  EXPECT_EQ(DICOMFilename(r.study), "IMG0001.dcm");

  std::vector<std::pair<std::int64_t, std::int64_t>> hashed;
  auto digest = Fingerprint([&](std::int64_t d, std::int64_t t) { hashed.emplace_back(d, t); }, r);
  ASSERT_TRUE(digest) << digest.error().Detail();
  EXPECT_EQ(*digest, core::Sha256Hex(volume));
  // One call for each buffer read, three for this volume. Progress here counts the volume alone,
  // while Copy below counts all the study's bytes, companions included.
  ASSERT_EQ(hashed.size(), 3u);
  EXPECT_EQ(hashed.back(), std::make_pair(static_cast<std::int64_t>(volume.size()), static_cast<std::int64_t>(volume.size())));

  r.stage = core::Utf8Of(stage());
  std::int64_t lastDone = 0, lastTotal = 0;
  auto copied = Copy([&](std::int64_t d, std::int64_t t) { lastDone = d, lastTotal = t; }, r);
  ASSERT_TRUE(copied) << copied.error().Detail();
  // Copy returns the digest of the volume only, so it can be compared with an earlier Fingerprint.
  EXPECT_EQ(*copied, *digest);
  EXPECT_EQ(lastDone, r.study.bytes);
  EXPECT_EQ(lastTotal, r.study.bytes);
  EXPECT_EQ(readAll(core::PathFromUtf8(r.stage) / "IMG0001.dcm"), volume);
  EXPECT_TRUE(fs::exists(core::PathFromUtf8(r.stage) / "IMG0001.txt"));
  if (test::HasPosixModes()) {
    // The copy is readable and writable by its owner and by nobody else.
    EXPECT_EQ(fs::status(core::PathFromUtf8(r.stage) / "IMG0001.dcm").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }

  // A second copy into the same stage never overwrites what is there.
  PutFile(core::PathFromUtf8(r.stage) / "IMG0001.dcm", "mine");
  // An empty progress callback is accepted, so the refusal comes from the file already in the
  // stage.
  EXPECT_FALSE(Copy({}, r));
  EXPECT_EQ(readAll(core::PathFromUtf8(r.stage) / "IMG0001.dcm"), "mine");
}

TEST_F(DiscTest, FingerprintAndCopyRefuseChangedSizesAndBadStages) {
  PutFile(disc() / "CT.dcm", DiscCT());
  Request r = requestFor(scanOK().at(0));

  Request noVolume = r;
  // The study now names a volume that is not among its own files.
  noVolume.study.dcm = "other.dcm";
  auto f = Fingerprint({}, noVolume);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "Не найден объёмный DICOM");

  // Each path breaks one part of the required shape: it is relative, does not end in "study", or
  // has a parent that does not start with "disc-".
  for (const fs::path& bad : {fs::path("relative/disc-1/study"), dir / "tmp" / "disc-1" / "other",
                              dir / "tmp" / "job-1" / "study"}) {
    Request c = r;
    c.stage = bad.string();
    auto st = Copy({}, c);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Message(), "Некорректная временная папка") << bad;
  }

  // A recorded size that no longer matches the bytes on the disc.
  Request grown = r;
  // The file size and the study total drop together, so the request agrees with itself and only
  // the disc, one byte longer, contradicts it.
  grown.study.files[0].size -= 1;
  grown.study.bytes -= 1;
  grown.stage = stage().string();
  auto c = Copy({}, grown);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "Диск извлечён или файл изменился. Неполная копия не добавлена");
}

// xorriso is a program of the machine's own system: under Wine it runs natively, beside the test.
TEST(ISOVolume, LabelAndSerialComeFromTheDescriptor) {
  const auto xorriso = test::FindNativeProgram("xorriso");
  if (xorriso.empty()) GTEST_SKIP() << "xorriso is not installed";
  test::TempDir dir;
  PutFile(dir / "a" / "CT.dcm", DiscCT());
  // Both images get the same label below, so only the serial can tell the two discs apart.
  PutFile(dir / "b" / "CT.dcm", DiscCT("OTHER^NAME", 100000));  // another disc: another volume size
  auto make = [&](const std::string& folder, const std::string& label) {
    const fs::path iso = dir / (folder + ".iso");
    EXPECT_TRUE(test::RunNative(xorriso, {"-as", "mkisofs", "-quiet", "-V", label, "-o", test::NativePathOf(iso),
                                          test::NativePathOf(dir / folder)}));
    return iso;
  };
  const fs::path a = make("a", "PATIENT_CT"), b = make("b", "PATIENT_CT");
  auto va = platform::ReadISOVolume(a), again = platform::ReadISOVolume(a), vb = platform::ReadISOVolume(b);
  ASSERT_TRUE(va && again && vb);
  EXPECT_EQ(va->label, "PATIENT_CT");
  // Reading the same image twice must give the same serial, or an unchanged disc would look
  // swapped.
  EXPECT_EQ(va->serial, again->serial);
  EXPECT_NE(va->serial, vb->serial);

  // An ISO 9660 descriptor starts at byte 32768 and takes 2048 bytes, so it would end at 34816.
  // With 40000 bytes the file is long enough to hold one and is refused for its content, not its
  // length.
  PutFile(dir / "plain.bin", std::string(40000, 'x'));
  EXPECT_FALSE(platform::ReadISOVolume(dir / "plain.bin"));
}

}  // namespace
}  // namespace kestrova::optical
