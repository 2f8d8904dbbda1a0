// The Unicode services of text_encoding.h over the Win32 national language functions.
#include "core/text_encoding.h"

#include <windows.h>

#include "core/windows/wide.h"

namespace kestrova::core {
namespace {

// Two calls: the first, with no buffer, returns the length needed, and the second fills `out`, as
// a mapping may change the number of units. The function refuses a zero length, so empty text
// returns early. Text it can't map comes back unchanged.
std::wstring mapCase(std::wstring_view text, DWORD flags) {
  if (text.empty()) return {};
  const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, flags, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr, 0);
  if (n <= 0) return std::wstring(text);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, flags, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                nullptr, 0);
  return out;
}

std::wstring unitsOf(char32_t c) {
  std::string utf8;
  AppendUtf8(utf8, c);
  return WideFromUtf8(utf8);
}

}  // namespace

std::optional<detail::ByteTable> detail::SingleByteTable(std::string_view, unsigned codePage) {
  if (!IsValidCodePage(codePage)) return std::nullopt;
  ByteTable table{};
  for (unsigned b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    // Each byte is converted alone, so one that means something only with the next fails and gets
    // kBadUtf8. So does a byte that gives two units: the table holds one unit per byte.
    wchar_t unit[2] = {};
    const int n = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, &byte, 1, unit, 2);
    table[b] = n == 1 ? char32_t{unit[0]} : kBadUtf8;
  }
  return table;
}

// The system's lower case, with what full folding does beyond it written by the shared table.
std::string detail::FoldValidUtf8(std::string_view text) {
  // `run` gathers characters that need plain lower case, so the system maps a whole stretch in one
  // call. It must be flushed before a folded text is appended, and once after the loop, or the
  // output would lose its order or its end.
  std::string out, run;
  const auto flush = [&] {
    out += Utf8FromWide(mapCase(WideFromUtf8(run), LCMAP_LOWERCASE));
    run.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = NextCodePoint(text, i);
    if (const std::string folded = FoldingBeyondLowerCase(c); !folded.empty()) {
      flush();
      out += folded;
    } else {
      run.append(text.substr(start, i - start));
    }
  }
  flush();
  return out;
}

bool IsLetter(char32_t c) {
  const std::wstring units = unitsOf(c);
  // A character beyond U+FFFF takes two units and is answered false.
  if (units.size() != 1) return false;
  WORD type = 0;
  return GetStringTypeW(CT_CTYPE1, units.data(), 1, &type) && (type & C1_ALPHA) != 0;
}

char32_t SimpleUpperCase(char32_t c) {
  const std::wstring units = unitsOf(c);
  if (units.empty()) return c;
  const std::wstring upper = mapCase(units, LCMAP_UPPERCASE);
  std::size_t at = 0;
  const std::string utf8 = Utf8FromWide(upper);
  if (utf8.empty()) return c;
  const char32_t u = NextCodePoint(utf8, at);
  // Only a result of exactly one code point is taken; a longer one leaves `c` as it was.
  return u != kBadUtf8 && at == utf8.size() ? u : c;
}

}  // namespace kestrova::core
