/*
 * Checks case folding and the two path comparisons built for folders that may be spelled
 * differently. The tables feed UTF-8 text through utf8Path, so the same paths are compared on
 * every platform. They fix that letter case, slash direction, trailing slashes and dot elements do
 * not matter, while whole path elements do.
 */
#include "core/same_path.h"

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/text_encoding.h"

namespace kestrova::core {
namespace {

// The tables' texts are UTF-8; a narrow string would be read in the ANSI code page on Windows.
std::filesystem::path utf8Path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

TEST(FoldCase, Table) {
  struct Case {
    const char* text;
    const char* folded;
  };
  // Folding can change the length of a text: "ß" becomes "ss". A final capital sigma folds to the
  // ordinary "σ", not the word-end form, so that a letter folds alike wherever it stands.
  const Case cases[] = {
      {"Patients", "patients"},
      {"ПАЦИЕНТЫ Ёж", "пациенты ёж"},
      {"Straße", "strasse"},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},
      {"", ""},
      {"A\xff" "B", "a\xff" "b"},  // not UTF-8: only ASCII letters change
  };
  for (const auto& c : cases) EXPECT_EQ(FoldCase(c.text), c.folded) << c.text;
  // Two different invalid bytes must stay different, or two distinct names would count as one.
  EXPECT_NE(FoldCase("\xfe"), FoldCase("\xff"));
}

TEST(SamePath, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Dot elements are resolved before comparing, so "/data/x/.." stands for "/data" and differs
  // from "/data/x".
  const Case cases[] = {
      {"/data/Пациенты", "/data/пациенты", true},
      {"/data/ПАЦИЕНТЫ/", "/data/пациенты", true},
      {"/data/x//", "/data/X", true},
      {"/data/./x", "/data/x", true},
      {"/data/y/../x", "/data/x", true},
      {"C:\\Data\\Kestrova\\", "c:/data/kestrova", true},
      {"/data/x", "/data/x2", false},
      {"/data/Пациенты", "/data/Пациент", false},
      {"/data/x/..", "/data/x", false},
      {"/", "/", true},
      {"", "", true},
      {"", "/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SamePath(utf8Path(c.a), utf8Path(c.b)), c.same) << c.a << " | " << c.b;
    // The answer must not depend on the order of the arguments.
    EXPECT_EQ(SamePath(utf8Path(c.b), utf8Path(c.a)), c.same) << c.b << " | " << c.a;
  }
}

TEST(IsInside, Table) {
  struct Case {
    const char* path;
    const char* folder;
    bool inside;
  };
  // Containment is by whole elements, so the shared text prefix of "пациенты2" does not count.
  const Case cases[] = {
      {"/data/Пациенты/x", "/data/пациенты", true},
      {"/data/пациенты/x", "/DATA/ПАЦИЕНТЫ/", true},
      {"C:\\Data\\Kestrova\\a", "c:/data/kestrova", true},
      {"/data/a", "/", true},
      {"/data/пациенты", "/data/Пациенты", false},  // the folder itself
      {"/data/пациенты2/x", "/data/пациенты", false},
      {"/data/пациенты/../x", "/data/пациенты", false},
      {"/data/x", "/data/x/y", false},
      {"/data/x", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsInside(utf8Path(c.path), utf8Path(c.folder)), c.inside) << c.path << " | " << c.folder;
}

}  // namespace
}  // namespace kestrova::core
