// Names of patient parts, birth dates and stored attachments.
#include "core/record_names.h"

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

// Appends the whole byte sequence n times, so n counts characters even where one takes several
// bytes in UTF-8. A count of 0 gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PatientNamePart, Table) {
  struct Case {
    std::string name, want;
  };
  // The length limit is 80 UTF-16 units, not bytes or characters. One "Я" is one unit, so 100 of
  // them are cut to 80, while "😀" takes two, so 50 are cut to 40. After 79 letters "😀" would end
  // at unit 81, so it is dropped whole.
  const Case cases[] = {
      {"Иванов Иван", "Иванов Иван"},
      {" . \x01\x7f..  ", "Пациент"},
      {"", "Пациент"},
      {"a<b>c:d\"e/f\\g|h?i*j", "a b c d e f g h i j"},
      {"Иванов\t\n  Иван", "Иванов Иван"},
      {"Ива\u200bнов", "Ива нов"},  // a format character
      {"Ива\u0085нов", "Ива нов"},  // a C1 control
      {"..Петров..", "Петров"},
      {"con.x", "Пациент con.x"},
      {"CON", "Пациент CON"},
      {"nul .txt", "Пациент nul .txt"},
      {"COM1", "Пациент COM1"},
      {"lpt9.doc", "Пациент lpt9.doc"},
      {"COM²", "Пациент COM²"},
      {"COM10", "COM10"},
      {"COM0", "COM0"},
      {"CONSOLE", "CONSOLE"},
      {repeat("Я", 100), repeat("Я", 80)},
      {repeat("😀", 50), repeat("😀", 40)},
      {repeat("a", 79) + "😀", repeat("a", 79)},  // never split a pair
      {repeat("a", 79) + " b", repeat("a", 79)},  // trimmed again after the cut
  };
  for (const auto& c : cases) EXPECT_EQ(PatientNamePart(c.name), c.want) << c.name;
}

TEST(BirthDatePart, Table) {
  struct Case {
    std::string birth, want;
  };
  // Accepted dates must exist in the calendar, which is why 30 February gets the fallback text. A
  // time behind an ISO date is dropped, but "2.1.1980" fails because day and month need two
  // digits.
  const Case cases[] = {
      {"1980-01-02", "02.01.1980"},
      {"02.01.1980", "02.01.1980"},
      {"  02.01.1980 \n", "02.01.1980"},
      {"1980-01-02 10:20:30", "02.01.1980"},
      {"1980-01-02T10:20:30", "02.01.1980"},
      {"1980-01-02T10:20:30+03:00", "02.01.1980"},
      {"0000-01-02", "без даты рождения"},
      {"1980-02-30", "без даты рождения"},
      {"2.1.1980", "без даты рождения"},
      {"вчера", "без даты рождения"},
      {"", "без даты рождения"},
  };
  for (const auto& c : cases) EXPECT_EQ(BirthDatePart(c.birth), c.want) << c.birth;
}

TEST(AttachmentFilename, Table) {
  Record r;
  r.name = "Иванов Иван";
  r.birth = "1980-01-02";
  struct Case {
    std::int64_t fileId;
    std::string ext, want, error;
  };
  // The patient and file id appear only in the picture names; pdf and docx get a fixed name. The
  // extension is matched by case, so "JPG" is refused although "jpg" is accepted.
  const Case cases[] = {
      {5, "jpg", "Иванов Иван_02.01.1980_5.jpg", ""},
      {5, "tiff", "Иванов Иван_02.01.1980_5.tiff", ""},
      {5, "pdf", "file.pdf", ""},
      {5, "docx", "file.docx", ""},
      {5, "JPG", "", "Неподдерживаемый тип файла"},
      {5, "exe", "", "Неподдерживаемый тип файла"},
      {0, "pdf", "", "Некорректный ID файла"},
      {-3, "jpg", "", "Некорректный ID файла"},
  };
  for (const auto& c : cases) {
    auto got = AttachmentFilename(c.fileId, c.ext, r);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.ext << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      // Stops here on an unexpected success, because the next line reads the error.
      ASSERT_FALSE(got) << c.ext;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace kestrova::core
