/*
 * Checks the conversion of bytes in a named character set to UTF-8, and the helpers that validate,
 * walk, clean and case-fold UTF-8 text. The tests share no state, and most run a table of inputs
 * against exact results. A common thread is what happens to broken bytes: ToUtf8 refuses or
 * replaces them, NextCodePoint reports them as kBadUtf8, and FoldCase carries them through
 * unchanged.
 */
#include "core/text_encoding.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

TEST(ToUtf8, CharacterSets) {
  struct Case {
    const char* charset;
    std::string bytes;
    std::string text;
  };
  // UTF-16 rows pass an explicit length because their text can hold zero bytes, where a plain
  // literal would stop. In the surrogate row, 3D D8 00 DE reads as D83D DE00, which joins into
  // U+1F600.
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
      {"cp866", "\x8F", "П"},                                   // an alias, any case
      {"iso_8859-5", "\xB8", "И"},
      {"US-ASCII", "abc", "abc"},
      {"UTF-16", std::string("\x04\x01", 2), "Ё"},              // no mark: big endian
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
  // The number of marks follows how far a sequence could still be valid. C0 can never lead, so C0
  // 80 gives two marks; E2 82 is a proper start cut short, so it gives one. The literal is split
  // after \xFF because the hex escape would otherwise take in the b.
  const Case cases[] = {
      {"UTF-8", "a\xFF" "b", "a\uFFFDb"},
      {"UTF-8", "\xC0\x80", "\uFFFD\uFFFD"},                      // overlong NUL
      {"UTF-16LE", std::string("\x00\xD8\x41\x00", 4), "\uFFFDA"},  // unpaired surrogate
      {"US-ASCII", "a\x80", "a\uFFFD"},
      {"UTF-16LE", std::string("\x41\x00\x42", 3), "A\uFFFD"},  // half a unit at the end
      {"UTF-8", "\xE2\x82", "\uFFFD"},                             // a cut sequence counts once
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Without the third argument the same bytes must fail, so replacement happens only when asked
    // for.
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
  // A zero byte is valid text. ED A0 80 would decode to U+D800 and F4 90 80 80 to U+110000, the
  // first value past the end of Unicode.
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

// The result is how many final bytes could still become a character if more arrived: F0 9F 98
// gives 3, as one more continuation byte completes it. Zero does not mean the text is valid, since
// a hopeless ending such as C0 gives zero too.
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
  // Controls vanish without leaving a space, and the tab is one of them. JoinWords turns a tab
  // into a space instead, so removing controls first would fuse words that only a tab separates.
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

TEST(NextCodePoint, StepsOverEachPieceOnce) {
  const std::string text = "aЖ😀\xE2\x82" "b\xFF";
  std::vector<char32_t> points;
  // The loop has no step of its own: NextCodePoint moves i forward, and must do so even on bad
  // bytes or the loop would never end. E2 82 is passed as one bad piece, and the b after it is
  // still read.
  for (std::size_t i = 0; i < text.size();) points.push_back(NextCodePoint(text, i));
  EXPECT_EQ(points, (std::vector<char32_t>{U'a', U'Ж', U'😀', kBadUtf8, U'b', kBadUtf8}));
  std::string again;
  // The last two values, a surrogate and one past U+10FFFF, add nothing to the string.
  for (char32_t c : {U'a', U'Ж', U'😀', char32_t{0xD800}, char32_t{0x110000}}) AppendUtf8(again, c);
  EXPECT_EQ(again, "aЖ😀");
}

TEST(UnicodeClasses, Table) {
  struct Case {
    char32_t c;
    // The classes overlap: a tab is both space and control, while 0x9F is control only.
    bool space, control, format, letter;
    char32_t upper;
  };
  const Case cases[] = {
      {U'a', false, false, false, true, U'A'},
      {U'ж', false, false, false, true, U'Ж'},
      {U'ё', false, false, false, true, U'Ё'},
      {U'ß', false, false, false, true, U'ß'},  // no single code point for its upper case
      {U'7', false, false, false, false, U'7'},
      {U'\t', true, true, false, false, U'\t'},
      {0x85, true, true, false, false, 0x85},
      {0x9F, false, true, false, false, 0x9F},
      {0xA0, true, false, false, false, 0xA0},
      {0x3000, true, false, false, false, 0x3000},
      {0x200B, false, false, true, false, 0x200B},  // zero width space is a format mark
      {0x200E, false, false, true, false, 0x200E},
      {0xFEFF, false, false, true, false, 0xFEFF},
      {0xAD, false, false, true, false, 0xAD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(IsWhiteSpace(c.c), c.space);
    EXPECT_EQ(IsControlCharacter(c.c), c.control);
    EXPECT_EQ(IsFormatCharacter(c.c), c.format);
    EXPECT_EQ(IsLetter(c.c), c.letter);
    EXPECT_EQ(SimpleUpperCase(c.c), c.upper);
  }
}

TEST(FoldCase, FullFoldingOnEverySystem) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"Пациенты", "пациенты", true},
      {"ПАЦИЕНТЫ Ёлкин", "пациенты ёлкин", true},
      {"Straße", "STRASSE", true},
      {"ΣΟΦΟΣ", "σοφος", true},  // final sigma
      {"ﬁle", "FILE", true},     // a ligature
      {"Jre_X64", "jre_x64", true},
      {"Иванов", "Иванова", false},
      {"a\xFF", "A\xFE", false},  // broken names never fold alike
  };
  // Bad bytes stay as they are while the letters around them fold, giving a\xFF and a\xFE.
  // Replacing them with a common mark would make two different names equal.
  for (const auto& c : cases) EXPECT_EQ(FoldCase(c.a) == FoldCase(c.b), c.same) << c.a << " / " << c.b;
  EXPECT_EQ(FoldCase("Straße"), "strasse");
  EXPECT_EQ(FoldCase("A\xFF"), "a\xFF");
}

}  // namespace
}  // namespace kestrova::core
