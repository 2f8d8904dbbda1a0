#include "core/paths.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.h"
#include "support/temp_dir.h"

namespace kestrova::core {
namespace {

namespace fs = std::filesystem;

struct Name {
  const char* utf8;
  const char16_t* utf16;
};
// The same names written as UTF-16, so that a conversion that only round-trips its own mistakes
// (the ANSI code page on Windows) is caught.
const Name kNames[] = {
    {"Иванов Иван Иванович", u"Иванов Иван Иванович"},
    {"Ёлкина-Щукина (2).dcm", u"Ёлкина-Щукина (2).dcm"},
    {"plain.txt", u"plain.txt"},
    {"Zürich 𝄞", u"Zürich 𝄞"},
    {"", u""},
};

// The one extension rule: every reader of a file's type goes through it, so "CT.DCM" is a DCM
// wherever it is looked at.
TEST(LowerExtension, IsTheLastElementsTextFromItsLastDotInLowerCase) {
  const struct {
    const char* name;
    const char* extension;
  } kCases[] = {
      {"ct.dcm", ".dcm"},
      {"CT.DCM", ".dcm"},
      {"Report.Pdf", ".pdf"},
      {"archive.tar.GZ", ".gz"},
      {"Снимок.JPG", ".jpg"},
      {"Снимок.ЖПГ", ".ЖПГ"},  // only ASCII letters are lowered
      {"README", ""},
      {"", ""},
      {"name.", "."},
      {"study.v2/CT", ""},  // a dot in a folder name is no extension
      {"study.v2\\CT", ""},
      {"/data/study.v2/ct.DCM", ".dcm"},
      {"C:\\Data.old\\ct.DCM", ".dcm"},
      {".dcm", ".dcm"},  // the whole of a name that starts with its only dot
      {"folder/.hidden", ".hidden"},
      {".hidden.TXT", ".txt"},
      {".", ""},
      {"..", ""},
      {"a/..", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(LowerExtension(c.name), c.extension) << c.name;
}

TEST(PathFromUtf8, NamesTheSamePathAsItsUnicodeText) {
  for (const auto& n : kNames) {
    const fs::path p = PathFromUtf8(n.utf8);
    EXPECT_EQ(p, fs::path(n.utf16)) << n.utf8;
    EXPECT_EQ(Utf8Of(p), n.utf8);
    EXPECT_EQ(GenericUtf8Of(p), n.utf8);
  }
}

TEST(PathFromUtf8, KeepsSeparatorsAndJoins) {
  const fs::path p = PathFromUtf8("Пациенты") / PathFromUtf8("Петров П.П.") / "study.json";
  EXPECT_EQ(Utf8Of(p.filename()), "study.json");
  EXPECT_EQ(Utf8Of(p.parent_path().filename()), "Петров П.П.");
  EXPECT_EQ(GenericUtf8Of(p), "Пациенты/Петров П.П./study.json");
  EXPECT_EQ(Utf8Of(PathFromUtf8("Пациенты/Петров").filename()), "Петров");
}

#ifndef _WIN32
TEST(PathFromUtf8, LeavesBytesThatAreNotUtf8AloneOnLinux) {
  const std::string bytes = "a\xff\xfe\xd0";
  EXPECT_EQ(PathFromUtf8(bytes).native(), bytes);
  EXPECT_EQ(Utf8Of(fs::path(bytes)), bytes);
}
#else
TEST(PathFromUtf8, ReplacesWhatIsNotUnicodeOnWindows) {
  EXPECT_EQ(PathFromUtf8("a\xff" "b").native(), std::wstring(L"a\uFFFDb"));
  EXPECT_EQ(Utf8Of(fs::path(std::wstring{L'a', wchar_t(0xD800), L'b'})), "a\xEF\xBF\xBD" "b");
}
#endif

TEST(PathFromUtf8, CyrillicFileIsCreatedListedAndReadBack) {
  test::TempDir dir;
  const std::string folder = "Снимки пациента";
  const std::string name = "Снимок №1 — Ёж.txt";
  const std::string content = "содержимое";
  const fs::path file = dir / PathFromUtf8(folder) / PathFromUtf8(name);
  fs::create_directories(file.parent_path());
  {
    std::ofstream out(file, std::ios::binary);
    out << content;
  }
  std::vector<std::string> listed;
  for (const auto& e : fs::directory_iterator(dir / PathFromUtf8(folder))) listed.push_back(Utf8Of(e.path().filename()));
  EXPECT_EQ(listed, std::vector<std::string>{name});
  EXPECT_TRUE(fs::exists(dir.Path() / fs::path(u"Снимки пациента") / fs::path(u"Снимок №1 — Ёж.txt")));
  auto read = ReadFile(PathFromUtf8(Utf8Of(dir.Path()) + "/" + folder + "/" + name));
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, content);
}

}  // namespace
}  // namespace kestrova::core
