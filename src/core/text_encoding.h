#pragma once
// Text in legacy character sets (DICOM names, ZIP entry names, patient files) turned into
// UTF-8, and the few Unicode classes the readers need. The one wrapper over the system's
// Unicode services (ICU on Linux, the Win32 national language functions on Windows).
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kestrova::core {

enum class InvalidBytes {
  Fail,     // a byte sequence the character set does not define is an error
  Replace,  // it becomes U+FFFD
};

// Decodes `bytes` written in `charsetName` into UTF-8. Names are ICU converter names or
// their aliases: "ISO-8859-1", "ISO-8859-5", "windows-1251", "IBM866", "UTF-8",
// "UTF-16LE", "UTF-16BE" ("UTF-16" reads a byte-order mark, big endian without one).
// An unknown name is an error.
Result<std::string> ToUtf8(std::string_view bytes, std::string_view charsetName,
                           InvalidBytes invalid = InvalidBytes::Fail);

// The code point that begins at `text[at]`, moving `at` past it; kBadUtf8 for an ill-formed
// sequence, moving `at` past its longest well-formed start (at least one byte), so that each
// such piece counts once.
inline constexpr char32_t kBadUtf8 = 0xFFFFFFFF;
char32_t NextCodePoint(std::string_view text, std::size_t& at);

// The length of the well-formed UTF-8 sequence of two to four bytes at `p` (of `n` bytes left),
// or 0; the same rule as NextCodePoint, for readers that step over the text themselves.
inline std::size_t Utf8SequenceLength(const unsigned char* p, std::size_t n) {
  const auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  const unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no surrogates
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// `c` written as UTF-8 at the end of `out`; a surrogate or a value above U+10FFFF writes nothing.
void AppendUtf8(std::string& out, char32_t c);

// Unicode classes of one code point.
bool IsWhiteSpace(char32_t c);         // the White_Space property: tab, line breaks, spaces
bool IsControlCharacter(char32_t c);   // C0, DEL and C1
bool IsFormatCharacter(char32_t c);    // invisible format marks: soft hyphen, bidi marks, BOM...
bool IsLetter(char32_t c);             // a letter of any script
char32_t SimpleUpperCase(char32_t c);  // one code point's own upper case (the "ß" stays)

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);

// The length (0 to 3) of the incomplete UTF-8 sequence that ends `text`: bytes that begin a
// valid character whose remaining bytes are missing, as where a read stopped inside it.
std::size_t CutUtf8Tail(std::string_view text);

// `text` (valid UTF-8) without control characters (C0, DEL and C1).
std::string RemoveControlCharacters(std::string_view text);

// The words of `text` (valid UTF-8; runs between Unicode white space) joined by single spaces.
std::string JoinWords(std::string_view text);

// `text` with letter case folded (full Unicode folding: "Пациенты" and "пациенты", "Straße" and
// "STRASSE" fold alike), for comparisons that ignore case. Text that is not valid UTF-8 has only
// its ASCII letters folded, so that two different broken names never fold alike.
std::string FoldCase(std::string_view text);

// The system's side of this wrapper, one file per system; the rest is shared.
namespace detail {

// The code points of the bytes 0 to 255 of a single-byte character set (kBadUtf8 where the set
// defines none); nothing when the system does not know the set. `name` is the set's usual name,
// `codePage` its Windows code page number.
using ByteTable = std::array<char32_t, 256>;
std::optional<ByteTable> SingleByteTable(std::string_view name, unsigned codePage);

// Full case folding of valid, not all-ASCII UTF-8.
std::string FoldValidUtf8(std::string_view text);

// What full case folding writes for `c` where it is more than the code point's lower case
// ("ß" is "ss", final "ς" is "σ", "ﬁ" is "fi"); empty where the lower case is the folding.
std::string FoldingBeyondLowerCase(char32_t c);

}  // namespace detail

}  // namespace kestrova::core
