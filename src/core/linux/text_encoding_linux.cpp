// The Unicode services of text_encoding.h over ICU.
#include "core/text_encoding.h"

#include <memory>

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/unistr.h>

namespace kestrova::core {
namespace {

struct ConverterClose {
  void operator()(UConverter* c) const noexcept { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterClose>;

}  // namespace

// Decodes each of the 256 byte values on its own; a name ICU cannot open gives nullopt.
std::optional<detail::ByteTable> detail::SingleByteTable(std::string_view name, unsigned) {
  const std::string n(name);
  UErrorCode status = U_ZERO_ERROR;
  Converter conv(ucnv_open(n.c_str(), &status));
  if (U_FAILURE(status) || !conv) return std::nullopt;
  status = U_ZERO_ERROR;
  // Stopping, not ICU's substitute U+001A, tells a byte the set does not define.
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  ByteTable table{};
  for (unsigned b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    UChar units[2] = {};
    // ICU calls return at once on a status that already holds a failure, so without this one
    // undefined byte would spoil the later ones.
    status = U_ZERO_ERROR;
    ucnv_resetToUnicode(conv.get());
    const std::int32_t n16 = ucnv_toUChars(conv.get(), units, 2, &byte, 1, &status);
    // A byte that alone gives no character, such as a lead byte of a multi-byte set, or that gives
    // two UTF-16 units is marked kBadUtf8.
    table[b] = U_FAILURE(status) || n16 != 1 ? kBadUtf8 : char32_t{units[0]};
  }
  return table;
}

std::string detail::FoldValidUtf8(std::string_view text) {
  std::string out;
  // Full folding can change the length: "ß" becomes "ss".
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .foldCase()
      .toUTF8String(out);
  return out;
}

bool IsLetter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)) != 0; }

// Maps one code point to one, so "ß" stays as it is rather than becoming "SS".
char32_t SimpleUpperCase(char32_t c) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))); }

}  // namespace kestrova::core
