#include "core/text_encoding.h"

#include <string>

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

TEST(ToUtf8, CharacterSets) {
  struct Case {
    const char* charset;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"ISO-8859-1", "M\xDCLLER", "MÜLLER"},
      {"ISO-8859-5", "\xB8\xB2\xB0\xBD\xBE\xB2", "ИВАНОВ"},
      {"windows-1251", "\xCF\xE5\xF2\xF0\xEE\xE2 \xB8", "Петров ё"},
      {"IBM866", "\x8F\xA5\xE2\xE0\xAE\xA2 \xF1", "Петров ё"},
      {"UTF-8", "Ёж", "Ёж"},
      {"UTF-16LE", std::string("\x01\x04\x41\x00", 4), "ЁA"},
      {"UTF-16BE", std::string("\x04\x01\x00\x41", 4), "ЁA"},
      {"UTF-16LE", std::string("\x3D\xD8\x00\xDE", 4), "😀"},  // a surrogate pair
      {"UTF-16", std::string("\xFF\xFE\x01\x04", 4), "Ё"},       // the mark chooses the order
      {"ISO-8859-5", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.charset);
    auto text = ToUtf8(c.bytes, c.charset);
    ASSERT_TRUE(text) << text.error().Detail();
    EXPECT_EQ(*text, c.text);
  }
}

TEST(ToUtf8, InvalidBytes) {
  struct Case {
    const char* charset;
    std::string bytes;
    std::string replaced;
  };
  const Case cases[] = {
      {"UTF-8", "a\xFF" "b", "a\uFFFDb"},
      {"UTF-8", "\xC0\x80", "\uFFFD\uFFFD"},                      // overlong NUL
      {"UTF-16LE", std::string("\x00\xD8\x41\x00", 4), "\uFFFDA"},  // unpaired surrogate
      {"US-ASCII", "a\x80", "a\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_FALSE(ToUtf8(c.bytes, c.charset));
    auto replaced = ToUtf8(c.bytes, c.charset, InvalidBytes::Replace);
    ASSERT_TRUE(replaced) << replaced.error().Detail();
    EXPECT_EQ(*replaced, c.replaced);
  }
}

TEST(ToUtf8, UnknownCharacterSet) {
  auto text = ToUtf8("abc", "no-such-charset");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Kind(), ErrorKind::Invalid);
}

TEST(IsValidUtf8, Table) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"Ёж 😀", true},
      {std::string("a\0b", 3), true},
      {"\xB8\xB2\xB0", false},        // ISO 8859-5 bytes
      {"\xC0\x80", false},            // overlong
      {"\xED\xA0\x80", false},        // a surrogate
      {"\xF4\x90\x80\x80", false},    // above U+10FFFF
      {"\xD0", false},                // cut sequence
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.text;
}

TEST(CutUtf8Tail, OnlyTheStartOfAValidCharacterCounts) {
  struct Case {
    std::string text;
    std::size_t tail;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 0},
      {"Ж", 0},                       // complete
      {"a\xD0", 1},
      {"a\xE2\x82", 2},
      {"a\xF0\x9F\x98", 3},
      {"a\x82", 0},                  // a continuation byte without its lead
      {"a\xC0", 0},                  // never a lead
      {"a\xE0\x80", 0},             // overlong
      {"a\xED\xA0", 0},             // a surrogate
      {"a\xF4\x90", 0},             // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(CutUtf8Tail(c.text), c.tail) << c.text;
}

TEST(Words, ControlsAndWhiteSpace) {
  EXPECT_EQ(RemoveControlCharacters("a\x01\tb\x7F" "c\u0085d\u00A0e"), "abcd\u00A0e");
  struct Case {
    std::string text;
    std::string words;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" a  b ", "a b"},
      {"a\u00A0\u3000b", "a b"},
      {"Иванов\t\nИван", "Иванов Иван"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinWords(c.text), c.words) << c.text;
}

}  // namespace
}  // namespace kestrova::core
