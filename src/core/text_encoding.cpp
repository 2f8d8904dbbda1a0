#include "core/text_encoding.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace kestrova::core {
namespace {

struct ConverterClose {
  void operator()(UConverter* c) const noexcept { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterClose>;

Error invalidText(std::string_view charsetName) {
  return Error::Invalid(fmt::format("Текст не соответствует кодировке {}", charsetName));
}

// ICU's own substitution writes U+001A for a byte that a single-byte table lacks; U+FFFD says
// plainly that something was lost, whatever the character set.
void U_CALLCONV replaceInvalid(const void*, UConverterToUnicodeArgs* args, const char*, std::int32_t,
                               UConverterCallbackReason reason, UErrorCode* err) {
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
  static const UChar replacement = 0xFFFD;
  *err = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, err);
}

// Calls `visit(codePoint, bytes)` for each code point of valid UTF-8 `text`.
template <typename Visit>
void forEachCodePoint(std::string_view text, Visit visit) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    visit(c, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
}

}  // namespace

Result<std::string> ToUtf8(std::string_view bytes, std::string_view charsetName, InvalidBytes invalid) {
  const std::string name(charsetName);
  UErrorCode status = U_ZERO_ERROR;
  Converter conv(ucnv_open(name.c_str(), &status));
  if (U_FAILURE(status) || !conv) return Fail(Error::Invalid(fmt::format("Неизвестная кодировка текста: {}", charsetName)));
  if (bytes.empty()) return std::string();
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX / 2)) return Fail(invalidText(charsetName));

  if (invalid == InvalidBytes::Fail) {
    status = U_ZERO_ERROR;
    ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  } else {
    status = U_ZERO_ERROR;
    ucnv_setToUCallBack(conv.get(), replaceInvalid, nullptr, nullptr, nullptr, &status);
  }
  if (U_FAILURE(status)) return Fail(invalidText(charsetName));

  // Two UTF-16 units per byte are enough for the character sets we meet; a converter that
  // says otherwise gets the size it asked for.
  std::vector<UChar> units(bytes.size() * 2 + 1);
  std::int32_t n = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    ucnv_resetToUnicode(conv.get());
    n = ucnv_toUChars(conv.get(), units.data(), static_cast<std::int32_t>(units.size()), bytes.data(),
                      static_cast<std::int32_t>(bytes.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR) break;
    units.resize(static_cast<std::size_t>(n) + 1);
  }
  if (U_FAILURE(status)) return Fail(invalidText(charsetName));

  std::string out(static_cast<std::size_t>(n) * 3, '\0');
  std::int32_t written = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<std::int32_t>(out.size()), &written, units.data(), n, 0xFFFD, nullptr,
                     &status);
  if (U_FAILURE(status)) return Fail(invalidText(charsetName));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

bool IsValidUtf8(std::string_view text) {
  bool valid = true;
  forEachCodePoint(text, [&](UChar32 c, std::string_view) {
    if (c < 0) valid = false;
  });
  return valid;
}

std::size_t CutUtf8Tail(std::string_view text) {
  const auto* end = reinterpret_cast<const unsigned char*>(text.data() + text.size());
  for (std::size_t k = 1; k <= 3 && k <= text.size(); ++k) {
    const unsigned char* p = end - k;
    const unsigned char lead = *p;
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: the lead is further back
    std::size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the byte after the lead
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 3;
      if (lead == 0xE0) low = 0xA0;   // no overlong forms
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    }
    if (need <= k) return 0;
    if (k >= 2 && (p[1] < low || p[1] > high)) return 0;
    return k;
  }
  return 0;
}

std::string RemoveControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachCodePoint(text, [&](UChar32 c, std::string_view bytes) {
    if (c < 0 || u_charType(c) != U_CONTROL_CHAR) out.append(bytes);
  });
  return out;
}

std::string JoinWords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pendingSpace = false;
  forEachCodePoint(text, [&](UChar32 c, std::string_view bytes) {
    if (c >= 0 && u_isUWhiteSpace(c)) {
      pendingSpace = !out.empty();
      return;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    out.append(bytes);
  });
  return out;
}

std::string FoldCase(std::string_view text) {
  const bool ascii = std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii || !IsValidUtf8(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .foldCase()
      .toUTF8String(out);
  return out;
}

}  // namespace kestrova::core
