#pragma once
// Reading the query part of an address as forms encode it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::core {

// The first value of `key` in `rawQuery` (without the "?"): elements split at "&", "+" is a space
// and "%XX" a byte in both name and value; an element with a broken escape is passed over, and a
// name without "=" has the empty value. Nullopt when the key is absent.
std::optional<std::string> FirstQueryValue(std::string_view rawQuery, std::string_view key);

// How many elements of `rawQuery` are named `key` (names read as FirstQueryValue reads them),
// whatever their values: a reader that takes another one than the first may see another value.
std::size_t QueryKeyCount(std::string_view rawQuery, std::string_view key);

// `text` with every "%XX" turned into its byte (and "+" into a space when `plusIsSpace`, as in a
// form's query); nullopt when a "%" is not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view text, bool plusIsSpace);

}  // namespace kestrova::core
