/*
 * Checks how a patient text file is decoded and parsed into a name and a birth date, how the two
 * forms of that file are written, and which file a study's viewer is given. The reading tests
 * write exact bytes to a temporary p.txt and pass its path to RomexisPatient, so encoding
 * detection, the read limit and section parsing are exercised together. The writing tests compare
 * whole files byte for byte and then feed one back to the reader. The ViewerStudyTXT fixture
 * builds a study folder and counts calls of the import check, which shows when a generated file is
 * needed.
 */
#include "core/romexis_patient.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/files.h"
#include "support/temp_dir.h"

namespace kestrova::core {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps "\r\n" and the encoding marks as given on every platform. The length comes
// from the view, so the zero bytes of UTF-16 text are written too. An existing file is replaced,
// which lets the loops below reuse one path.
void writeBytes(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// UTF-16 units of an ASCII/Cyrillic text given as code units.
std::string utf16(std::u16string_view text, bool little) {
  std::string out;
  for (char16_t u : text) {
    // Splits each unit into two bytes and orders them by the flag. For "И", U+0418, little-endian
    // gives 18 04 and big-endian gives 04 18. Units are not checked for pairing, so a lone
    // surrogate reaches the file as it is.
    const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
    out.push_back(little ? lo : hi);
    out.push_back(little ? hi : lo);
  }
  return out;
}

TEST(RomexisPatient, EncodingsFromFiles) {
  struct Case {
    const char* what;
    std::string bytes;
    Patient want;
  };
  // The header is in mixed case while the keys are in capitals: section names are matched without
  // regard to case, keys are not.
  const std::u16string body = u"[Patient]\r\nFAMILYNAME=Иванов\r\nFIRST_NAME=Пётр\r\nBIRTH_DATE=19800229\r\n";
  // A lone surrogate is read as U+FFFD, the bytes EF BF BD in UTF-8. The Windows-1251 case carries
  // no mark, so its encoding has to be recognised from bytes that do not form valid UTF-8.
  const Case cases[] = {
      {"utf-16le, crlf, mixed-case header", "\xFF\xFE" + utf16(body, true), {"Иванов Пётр", "1980-02-29"}},
      {"utf-16be", "\xFE\xFF" + utf16(body, false), {"Иванов Пётр", "1980-02-29"}},
      {"utf-16le, trailing odd byte ignored", "\xFF\xFE" + utf16(body, true) + "A", {"Иванов Пётр", "1980-02-29"}},
      {"utf-16le, unpaired surrogate",
       "\xFF\xFE" + utf16(u"[PATIENT]\nFAMILYNAME=A\xD800Z\n", true),
       {"A\xEF\xBF\xBDZ", ""}},
      {"windows-1251 cyrillic",
       "[PATIENT]\r\nFAMILYNAME=\xCF\xE5\xF2\xF0\xEE\xE2\r\nFIRST_NAME=\xA8\xE6\r\nBIRTH_DATE=01.02.2003\r\n",
       {"Петров Ёж", "2003-02-01"}},
      {"utf-8 with mark, header on first line",
       "\xEF\xBB\xBF[PATIENT]\nFAMILYNAME=Сидоров\nBIRTH_DATE=2001-12-31\n",
       {"Сидоров", "2001-12-31"}},
      {"utf-8 without mark", "[PATIENT]\nFAMILYNAME=Сидоров\nBIRTH_DATE=2001-12-31", {"Сидоров", "2001-12-31"}},
      {"mark bytes alone are not utf-16", "\xFF\xFE", {"", ""}},
      {"empty file", "", {"", ""}},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeBytes(dir / "p.txt", c.bytes);
    const Patient got = RomexisPatient(dir / "p.txt");
    EXPECT_EQ(got.name, c.want.name);
    EXPECT_EQ(got.birth, c.want.birth);
  }
  // A file that does not exist gives an empty patient, the same result as an empty file; the
  // caller gets no error to handle.
  const Patient missing = RomexisPatient(dir / "none.txt");
  EXPECT_EQ(missing.name, "");
  EXPECT_EQ(missing.birth, "");
}

TEST(RomexisPatient, NamesAndSections) {
  struct Case {
    const char* what;
    std::string text;
    std::string name;
  };
  // In the repeated-section case A and B are read first, C is skipped because it stands under [X],
  // and D replaces A once [patient] resumes the section. FIRST_NAME is still B, so the name is "D
  // B". Keys before the first header belong to no section and are ignored.
  const Case cases[] = {
      {"blanks and runs", "[PATIENT]\nFAMILYNAME=   Иванов  \nFIRST_NAME=Пётр    Сергеевич\n", "Иванов Пётр Сергеевич"},
      {"tab inside a value runs the words together", "[PATIENT]\nFAMILYNAME=Ива\tнов\n", "Иванов"},
      {"other control character removed", "[PATIENT]\nFAMILYNAME=A\x01" "B\n", "AB"},
      {"lower-case keys ignored", "[PATIENT]\nfamilyname=X\nFAMILYNAME=Y\n", "Y"},
      {"keys with blanks around the equals sign", "[PATIENT]\n  FAMILYNAME  =  Y  \n", "Y"},
      {"other section ignored", "[OTHER]\nFAMILYNAME=X\n[PATIENT]\nFIRST_NAME=Y\n", "Y"},
      {"header with text behind the bracket is another section", "[PATIENT] x\nFAMILYNAME=X\n", ""},
      {"repeated section continues, last value wins",
       "[PATIENT]\nFAMILYNAME=A\nFIRST_NAME=B\n[X]\nFAMILYNAME=C\n[patient]\nFAMILYNAME=D\n", "D B"},
      {"value keeps text after a second equals sign", "[PATIENT]\nFAMILYNAME=A=B\n", "A=B"},
      {"line without equals ignored", "[PATIENT]\nFAMILYNAME\nFIRST_NAME=Z\n", "Z"},
      {"no section", "FAMILYNAME=X\n", ""},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeBytes(dir / "p.txt", c.text);
    EXPECT_EQ(RomexisPatient(dir / "p.txt").name, c.name);
  }
}

TEST(RomexisPatient, BirthDateForms) {
  struct Case {
    std::string_view value, want;
  };
  // Three layouts are accepted: eight digits, ISO with dashes, and day.month.year with dots. The
  // day is checked against the calendar: 2000 was a leap year, so 20000229 passes, while 1900 was
  // not, so 19000229 gives an empty string. The "+9900305" case has the right length but a sign
  // where a digit must be.
  constexpr Case kCases[] = {
      {"19900305", "1990-03-05"}, {"1990-03-05", "1990-03-05"}, {"05.03.1990", "1990-03-05"},
      {"20000229", "2000-02-29"}, {"19000229", ""},            {"1990-3-05", ""},
      {"1990/03/05", ""},         {"19900231", ""},            {"31.02.1990", ""},
      {"19901305", ""},           {"19900500", ""},            {"5.03.1990", ""},
      {"199003051", ""},          {"", ""},                    {"1990-03-0x", ""},
      {"+9900305", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(NormalizeBirthDate(c.value), c.want) << c.value;
}

TEST(RomexisPatient, ReadsOnlyTheFirst64KiB) {
  test::TempDir dir;
  std::string head = "[PATIENT]\nFAMILYNAME=A\n";
  // The 11 bytes left free before the limit are the newline and the ten letters of "FIRST_NAME".
  // The equals sign is thus the first byte outside, and the cut line is ignored like any line
  // without one. The birth date lies wholly beyond the limit.
  std::string bytes = head + std::string(kPatientFileReadLimit - head.size() - 11, ' ') + "\nFIRST_NAME=B\nBIRTH_DATE=19900305\n";
  // "FIRST_NAME=B" crosses the boundary: only "FIRST_NAME" (no '=') lies inside it.
  writeBytes(dir / "p.txt", bytes);
  const Patient got = RomexisPatient(dir / "p.txt");
  EXPECT_EQ(got.name, "A");
  EXPECT_EQ(got.birth, "");
}

TEST(RomexisPatient, CharacterCutByTheLimitKeepsTheEncoding) {
  test::TempDir dir;
  struct Case {
    std::string_view character;
    std::size_t inside;  // bytes of it before the limit
    std::string_view name;
  };
  // The inside value covers each way to cut the character: "Ж" has two UTF-8 bytes, "€" three and
  // "😀" four. An incomplete last character must not make the reader take the whole text for
  // Windows-1251, which would garble the name.
  constexpr Case kCases[] = {
      {"Ж", 1, "Иванов Пётр"},     {"€", 1, "Иванов Пётр"}, {"€", 2, "Иванов Пётр"},
      {"😀", 1, "Иванов Пётр"},    {"😀", 2, "Иванов Пётр"}, {"😀", 3, "Иванов Пётр"},
      {"\xC6", 1, "Иванов Пётр"},  // Windows-1251 stays Windows-1251
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.character) + " " + std::to_string(c.inside));
    std::string head = "[PATIENT]\nFAMILYNAME=Иванов\nFIRST_NAME=Пётр\nNOTE=";
    // This head is itself Windows-1251. Its byte C8 is followed by E2, which is no UTF-8
    // continuation byte, so the text is not UTF-8 even without the character at the limit.
    if (c.character == "\xC6") head = "[PATIENT]\nFAMILYNAME=\xC8\xE2\xE0\xED\xEE\xE2\nFIRST_NAME=\xCF\xB8\xF2\xF0\nNOTE=";
    // The filler ends exactly c.inside bytes before the limit, so that many bytes of the character
    // are read and the rest are cut off.
    std::string bytes = head + std::string(kPatientFileReadLimit - head.size() - c.inside, 'a');
    bytes += std::string(c.character) + "\nBIRTH_DATE=19900305\n";
    writeBytes(dir / "p.txt", bytes);
    EXPECT_EQ(RomexisPatient(dir / "p.txt").name, c.name);
  }
}

TEST(PatientFileForms, ByteForByte) {
  struct Case {
    const char* name;
    const char* birth;
    std::string study, disc;
  };
  // The study form splits the name at the first blank: the first word becomes FAMILYNAME and the
  // rest FIRST_NAME. The disc form keeps the whole name in FAMILYNAME and has no FIRST_NAME line.
  // Both collapse runs of blanks, and both write an empty value rather than leave out a key when
  // the data is missing.
  const Case cases[] = {
      {"Иванов Пётр  Сергеевич", "1980-02-29",
       "\xEF\xBB\xBF[PATIENT]\r\nFAMILYNAME=Иванов\r\nFIRST_NAME=Пётр Сергеевич\r\nBIRTH_DATE=19800229\r\n",
       "\xEF\xBB\xBF[PATIENT]\r\nFAMILYNAME=Иванов Пётр Сергеевич\r\nBIRTH_DATE=19800229\r\n"},
      {" Иванов ", "",
       "\xEF\xBB\xBF[PATIENT]\r\nFAMILYNAME=Иванов\r\nFIRST_NAME=\r\nBIRTH_DATE=\r\n",
       "\xEF\xBB\xBF[PATIENT]\r\nFAMILYNAME=Иванов\r\nBIRTH_DATE=\r\n"},
      {"", "", "\xEF\xBB\xBF[PATIENT]\r\nFAMILYNAME=\r\nFIRST_NAME=\r\nBIRTH_DATE=\r\n",
       "\xEF\xBB\xBF[PATIENT]\r\nFAMILYNAME=\r\nBIRTH_DATE=\r\n"},
      // A line break in a stored name must not start a line of its own in the file.
      {"A\r\nBIRTH_DATE=1", "", "\xEF\xBB\xBF[PATIENT]\r\nFAMILYNAME=A\r\nFIRST_NAME=BIRTH_DATE=1\r\nBIRTH_DATE=\r\n",
       "\xEF\xBB\xBF[PATIENT]\r\nFAMILYNAME=A BIRTH_DATE=1\r\nBIRTH_DATE=\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StudyPatientFile(c.name, c.birth), c.study);
    EXPECT_EQ(DiscPatientFile(c.name, c.birth), c.disc);
  }
}

TEST(PatientFileForms, ReadBackGivesTheRecord) {
  test::TempDir dir;
  // The split into two keys must be undone by the reader, which joins them with one blank, and the
  // date must return from 19800229 to its dashed form.
  writeBytes(dir / "p.txt", StudyPatientFile("Иванов Пётр", "1980-02-29"));
  const Patient got = RomexisPatient(dir / "p.txt");
  EXPECT_EQ(got.name, "Иванов Пётр");
  EXPECT_EQ(got.birth, "1980-02-29");
}

class ViewerStudyTXT : public ::testing::Test {
 protected:
  // Creates the study folder but not ct.dcm, and leaves txt empty, so each test decides whether
  // the study has a patient file of its own.
  Study study(bool imported) {
    Study s;
    s.key = "k";
    s.path = (dir / "study").string();
    s.dcm = (dir / "study" / "ct.dcm").string();
    s.imported = imported;
    s.record.name = "Петров Иван";
    s.record.birth = "1975-01-02";
    fs::create_directories(s.path);
    return s;
  }
  test::TempDir dir;
  int validated = 0;
  // Accepts the study and counts the call. It captures the fixture, so it must not be used after
  // the test object is gone.
  ImportedStudyCheck check = [this](const Study&) -> Status {
    ++validated;
    return Ok();
  };
};

TEST_F(ViewerStudyTXT, OwnUsableFileIsKept) {
  Study s = study(true);
  s.txt = s.path + "/own.txt";
  writeBytes(s.txt, "[PATIENT]\nFAMILYNAME=X\n");
  auto got = viewerStudyTXT(s, check);
  ASSERT_TRUE(got) << got.error().Detail();
  EXPECT_EQ(*got, fs::path(s.txt));
  // A usable file of the study's own is returned as it is: the import is not checked and no
  // generated file appears beside it.
  EXPECT_EQ(validated, 0);
  EXPECT_FALSE(fs::exists(fs::path(s.path) / kStudyPatientFileName));
}

TEST_F(ViewerStudyTXT, ImportedWithEmptyFileGetsGeneratedFile) {
  Study s = study(true);
  s.txt = s.path + "/own.txt";
  writeBytes(s.txt, "");
  // An earlier generated file is already there with other content. It must be rewritten from the
  // record, not returned because it exists.
  writeBytes(fs::path(s.path) / kStudyPatientFileName, "old");
  auto got = viewerStudyTXT(s, check);
  ASSERT_TRUE(got) << got.error().Detail();
  EXPECT_EQ(*got, fs::path(s.path) / kStudyPatientFileName);
  EXPECT_EQ(validated, 1);
  EXPECT_EQ(*ReadFile(*got), StudyPatientFile("Петров Иван", "1975-01-02"));
  // The generated file holds patient data, so only its owner may read or write it. The mode is
  // compared only where the file system keeps POSIX modes.
  if (test::HasPosixModes()) {
    EXPECT_EQ(fs::status(*got).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(ViewerStudyTXT, Refusals) {
  {
    Study s = study(false);
    s.txt = s.path + "/gone.txt";
    auto got = viewerStudyTXT(s, check);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "Файлы исследования недоступны. Проверьте диск");
  }
  {
    Study s = study(false);
    // The file exists and has content, so its place outside the study folder is the only ground
    // for refusal.
    s.txt = (dir / "outside.txt").string();
    writeBytes(s.txt, "x");
    auto got = viewerStudyTXT(s, check);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "Недопустимый путь сведений исследования");
  }
  {
    Study s = study(false);
    writeBytes(dir / "real.txt", "x");
    // Where no link can be made (Windows without the privilege, Wine), this case has nothing to show.
    if (test::CanMakeSymlinks(dir.Path())) {
      fs::create_symlink(dir / "real.txt", fs::path(s.path) / "link.txt");
      s.txt = s.path + "/link.txt";
      EXPECT_FALSE(viewerStudyTXT(s, check));
    }
  }
  {
    // This study has no txt, so a file would have to be generated. The check runs before that
    // write: its error comes back unchanged and the folder stays without a patient file.
    Study s = study(true);
    ImportedStudyCheck refuse = [](const Study&) -> Status { return Fail(Error("импорт повреждён")); };
    auto got = viewerStudyTXT(s, refuse);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "импорт повреждён");
    EXPECT_FALSE(fs::exists(fs::path(s.path) / kStudyPatientFileName));
  }
}

}  // namespace
}  // namespace kestrova::core
