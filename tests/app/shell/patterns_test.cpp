/*
 * Runs sample texts through the shell's regular expressions by way of WholeMatch, and checks how a
 * version text becomes a build record. The two parts share no state. The record checks give
 * MakeBuildRecord chosen versions first, then compare the program's own version in both its forms,
 * the JSON text and the struct.
 */
#include "app/shell/patterns.h"

#include <gtest/gtest.h>

#include "app/shell/version.h"

namespace kestrova {
namespace {

// A row holds the function, not the regex, so the regex is fetched only when the loop reaches that
// row.
struct Case {
  const std::regex& (*pattern)();
  const char* text;
  bool match;
};

TEST(Patterns, WholeTextOnly) {
  // Account numbers have no leading zero, so doctor-0 and doctor-01 both fail. The rows ending in
  // a newline, "/content" or ".bak" begin with an acceptable text, so a prefix match would let
  // them through.
  const Case cases[] = {
      {accountKeyPattern, "doctor-1", true},
      {accountKeyPattern, "clinic-120", true},
      {accountKeyPattern, "doctor-0", false},
      {accountKeyPattern, "doctor-01", false},
      {accountKeyPattern, "patient-1", false},
      {accountKeyPattern, "doctor-1\n", false},
      {probeOwnerPattern, "clinic-9", true},
      {sha256Pattern, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {sha256Pattern, "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", false},
      {sha256Pattern, "0123456789abcdef", false},
      {recordPathPattern, "/records/15", true},
      {recordPathPattern, "/records/0", false},
      {recordPathPattern, "/records/15/content", false},
      {viewerFolderPattern, "Romexis_6.4.7", true},
      {viewerFolderPattern, ".hidden", false},
      {viewerFolderPattern, "a/b", false},
      {viewerFolderPattern, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},  // 65
      {onlineSaveNamePattern, "Сохранение 01.02.2025 13-45.xml", true},
      {onlineSaveNamePattern, "Сохранение 01.02.2025 13-45 (2).xml", true},
      {onlineSaveNamePattern, "Сохранение 1.02.2025 13-45.xml", false},
      {onlineSaveNamePattern, "Сохранение 01.02.2025 13-45.xml.bak", false},
  };
  for (const auto& c : cases) EXPECT_EQ(WholeMatch(c.pattern(), c.text), c.match) << c.text;
}

TEST(BuildRecord, FromTheVersionText) {
  EXPECT_EQ(MakeBuildRecord("0.2.0-beta.165"),
            Json::parse(R"({"version":"0.2.0-beta.165","windowsVersion":"0.2.0.165","channel":"beta","display":"Kestrova 0.2.0-beta.165"})"));
  // Without a pre-release part the fourth number is 0 and the channel is stable; "-beta.165" gives
  // 165 and beta.
  EXPECT_EQ(MakeBuildRecord("1.4.2")["windowsVersion"], "1.4.2.0");
  EXPECT_EQ(MakeBuildRecord("1.4.2")["channel"], "stable");
  // The literals below repeat the program's own version and have to change together with it.
  const VersionRecord v = currentVersion();
  EXPECT_EQ(Json::parse(BuildVersion()),
            Json::parse(R"({"version":"0.2.0-beta.165","windowsVersion":"0.2.0.165","channel":"beta","display":"Kestrova 0.2.0-beta.165"})"));
  EXPECT_EQ(v.version, "0.2.0-beta.165");
  EXPECT_EQ(v.windowsVersion, "0.2.0.165");
  EXPECT_EQ(v.channel, "beta");
  EXPECT_EQ(v.display, "Kestrova 0.2.0-beta.165");
}

}  // namespace
}  // namespace kestrova
