/*
 * Pins down how version texts are parsed, ordered and turned into the four-number Windows form,
 * and which update packages may be offered to a given current version. Parsing is the base: a text
 * that Version refuses is never newer than another, has no Windows form and makes a package
 * invalid.
 */
#include "updater/versions.h"

#include <gtest/gtest.h>

namespace kestrova::updater {
namespace {

TEST(Version, ValidAndInvalidTexts) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: valid
  };
  // Two errors split the bad texts. A wrong shape, such as a leading zero, beta 0, trailing
  // whitespace or six digits (100000), is an incorrect version; a well-formed number above 65535,
  // such as 70000, is too large.
  const Case cases[] = {
      {"1.2.3", ""},
      {"0.0.0", ""},
      {"1.2.3-beta.7", ""},
      {"1.2.3-beta 7", ""},
      {"65535.65535.65535-beta.65535", ""},
      {"01.2.3", "Некорректная версия программы"},
      {"1.2", "Некорректная версия программы"},
      {"1.2.3-beta 0", "Некорректная версия программы"},
      {"1.2.3-beta", "Некорректная версия программы"},
      {"1.2.3-rc1", "Некорректная версия программы"},
      {"1.2.3 ", "Некорректная версия программы"},
      {"1.2.3\n", "Некорректная версия программы"},
      {"", "Некорректная версия программы"},
      {"100000.0.0", "Некорректная версия программы"},
      {"70000.0.0", "Версия слишком велика"},
      {"1.2.3-beta.65536", "Версия слишком велика"},
  };
  for (const auto& c : cases) {
    auto v = Version(c.text);
    if (c.error.empty())
      EXPECT_TRUE(v.has_value()) << c.text;
    else
      ASSERT_FALSE(v.has_value()) << c.text;
    if (!c.error.empty() && !v) {
      EXPECT_EQ(v.error().Message(), c.error) << c.text;
    }
  }
  // A release gets 65536, one more than the highest beta number, so comparing the four numbers in
  // turn puts 1.2.3 after each of its betas.
  EXPECT_EQ(Version("1.2.3")->fourth, 65536u);
  EXPECT_EQ(Version("1.2.3-beta 7")->fourth, 7u);
}

TEST(Version, Order) {
  struct Case {
    std::string_view a, b;
    bool newer;
  };
  // Numbers compare as numbers, not text: beta 10 beats beta 9, and 1.10.0 beats 1.9.65535. An
  // invalid text on either side gives false.
  const Case cases[] = {
      {"1.2.3", "1.2.3-beta 9", true},     {"1.2.3-beta 10", "1.2.3-beta.9", true},
      {"1.10.0", "1.9.65535", true},       {"1.2.4-beta 1", "1.2.3", true},
      {"1.2.3-beta 7", "1.2.3", false},    {"1.2.3", "1.2.3", false},
      {"1.2.3", "01.2.3", false},          {"bad", "1.0.0", false},
      {"2.0.0", "70000.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " > " << c.b;
}

TEST(WindowsVersion, FourNumbers) {
  EXPECT_EQ(*WindowsVersion("2.0.0-beta.12"), "2.0.0.12");
  EXPECT_EQ(*WindowsVersion("1.2.3"), "1.2.3.0");
  EXPECT_EQ(WindowsVersion("1.2").error().Message(), "Некорректная версия программы");
}

core::Package goodPackage() {
  core::Package p;
  p.version = "1.3.0";
  p.sha256 = std::string(64, 'a');
  p.id = p.sha256;
  p.bytes = 1048576;
  p.url = "/api/desktop/v1/updates/" + p.id + "/content";
  p.adapter = "kestrova-exe-v1";
  return p;
}

TEST(ValidatePackage, Rules) {
  struct Case {
    const char* name;
    void (*change)(core::Package&);
    bool ok;
  };
  // The hash rows also rebuild id and url, and the id row rebuilds url; otherwise the mismatch
  // between those fields could cause the refusal and hide the rule under test.
  const Case cases[] = {
      {"good", [](core::Package&) {}, true},
      {"exactly 256 MiB", [](core::Package& p) { p.bytes = 268435456; }, true},
      {"256 MiB + 1", [](core::Package& p) { p.bytes = 268435457; }, false},
      {"under 1 MiB", [](core::Package& p) { p.bytes = 1048575; }, false},
      {"same version", [](core::Package& p) { p.version = "1.2.0"; }, false},
      {"older", [](core::Package& p) { p.version = "1.2.0-beta.3"; }, false},
      {"invalid version", [](core::Package& p) { p.version = "1.3"; }, false},
      {"adapter", [](core::Package& p) { p.adapter = "kestrova-exe-v2"; }, false},
      {"upper-case hash", [](core::Package& p) { p.sha256 = p.id = std::string(64, 'A'); p.url = "/api/desktop/v1/updates/" + p.id + "/content"; }, false},
      {"short hash", [](core::Package& p) { p.sha256 = p.id = std::string(63, 'a'); p.url = "/api/desktop/v1/updates/" + p.id + "/content"; }, false},
      {"id not the hash", [](core::Package& p) { p.id = std::string(64, 'b'); p.url = "/api/desktop/v1/updates/" + p.id + "/content"; }, false},
      {"other url", [](core::Package& p) { p.url = "https://elsewhere.example/" + p.id; }, false},
      {"url with another id", [](core::Package& p) { p.url = "/api/desktop/v1/updates/" + std::string(64, 'b') + "/content"; }, false},
  };
  for (const auto& c : cases) {
    core::Package p = goodPackage();
    c.change(p);
    auto st = ValidatePackage("1.2.0", p);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().Message(), "Некорректный или устаревший пакет обновления") << c.name;
    }
  }
}

}  // namespace
}  // namespace kestrova::updater
