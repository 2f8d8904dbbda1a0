#pragma once
// Text in legacy character sets (DICOM names, ZIP entry names, patient files) turned into
// UTF-8, and the few Unicode classes the readers need. The one place that talks to ICU, so
// that a Windows build may put its own conversion behind the same functions.
#include <cstddef>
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

}  // namespace kestrova::core
