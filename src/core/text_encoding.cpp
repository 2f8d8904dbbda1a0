/*
 * Turns bytes in a named charset into UTF-8 and offers the code point tools that work on UTF-8
 * text: validation, character classes, clean-up and case folding. ToUtf8 finds the charset's row,
 * decode picks the loop for its form, and each code point goes through a Writer that applies the
 * caller's choice for invalid input. NextCodePoint is the reader under nearly all the rest: it
 * moves its index by at least one byte and reports malformed input as kBadUtf8, so loops over it
 * end on any text. The one piece of shared state is the table cache in tableOf, guarded by its own
 * mutex.
 */
#include "core/text_encoding.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace kestrova::core {
namespace {

// How the bytes of a set become code points. SingleByte alone needs a table from the system; the
// other forms are computed here.
enum class Form { Utf8, Utf16LE, Utf16BE, Utf16Marked, Ascii, Latin1, SingleByte };

// One accepted spelling of a charset. Aliases are separate rows with the same name and code page.
// The key has to be stored already normalised, because findCharset normalises only the name it is
// given.
struct Charset {
  std::string_view key;   // the name in lower case without "-", "_", " " and "."
  std::string_view name;  // the usual name, as the system's converter knows it
  Form form;
  unsigned codePage;
};

// The code page is also the cache key in tableOf, so the rows for windows1251 and cp1251 share one
// table. Two different single-byte sets must therefore never carry the same number.
constexpr Charset kCharsets[] = {
    {"utf8", "UTF-8", Form::Utf8, 65001},
    {"utf16le", "UTF-16LE", Form::Utf16LE, 1200},
    {"utf16be", "UTF-16BE", Form::Utf16BE, 1201},
    {"utf16", "UTF-16", Form::Utf16Marked, 1201},
    {"usascii", "US-ASCII", Form::Ascii, 20127},
    {"ascii", "US-ASCII", Form::Ascii, 20127},
    {"iso88591", "ISO-8859-1", Form::Latin1, 28591},
    {"latin1", "ISO-8859-1", Form::Latin1, 28591},
    {"l1", "ISO-8859-1", Form::Latin1, 28591},
    {"iso88592", "ISO-8859-2", Form::SingleByte, 28592},
    {"iso88593", "ISO-8859-3", Form::SingleByte, 28593},
    {"iso88594", "ISO-8859-4", Form::SingleByte, 28594},
    {"iso88595", "ISO-8859-5", Form::SingleByte, 28595},
    {"cyrillic", "ISO-8859-5", Form::SingleByte, 28595},
    {"iso88596", "ISO-8859-6", Form::SingleByte, 28596},
    {"iso88597", "ISO-8859-7", Form::SingleByte, 28597},
    {"iso88598", "ISO-8859-8", Form::SingleByte, 28598},
    {"iso88599", "ISO-8859-9", Form::SingleByte, 28599},
    {"iso885913", "ISO-8859-13", Form::SingleByte, 28603},
    {"iso885915", "ISO-8859-15", Form::SingleByte, 28605},
    {"windows1250", "windows-1250", Form::SingleByte, 1250},
    {"cp1250", "windows-1250", Form::SingleByte, 1250},
    {"windows1251", "windows-1251", Form::SingleByte, 1251},
    {"cp1251", "windows-1251", Form::SingleByte, 1251},
    {"windows1252", "windows-1252", Form::SingleByte, 1252},
    {"cp1252", "windows-1252", Form::SingleByte, 1252},
    {"windows1253", "windows-1253", Form::SingleByte, 1253},
    {"windows1254", "windows-1254", Form::SingleByte, 1254},
    {"windows1255", "windows-1255", Form::SingleByte, 1255},
    {"windows1256", "windows-1256", Form::SingleByte, 1256},
    {"windows1257", "windows-1257", Form::SingleByte, 1257},
    {"windows1258", "windows-1258", Form::SingleByte, 1258},
    {"ibm866", "IBM866", Form::SingleByte, 866},
    {"cp866", "IBM866", Form::SingleByte, 866},
    {"866", "IBM866", Form::SingleByte, 866},
    {"koi8r", "KOI8-R", Form::SingleByte, 20866},
    {"koi8u", "KOI8-U", Form::SingleByte, 21866},
};

// Finds a row whatever the case and separators of the name: "Windows-1251" and "windows_1251" both
// become "windows1251". A name that is empty or made of separators alone gives an empty key, which
// matches no row. The pointer goes into the static table and stays valid.
const Charset* findCharset(std::string_view name) {
  std::string key;
  for (char c : name) {
    if (c == '-' || c == '_' || c == ' ' || c == '.') continue;
    key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  for (const auto& c : kCharsets)
    if (c.key == key) return &c;
  return nullptr;
}

Error invalidText(std::string_view charsetName) {
  return Error::Invalid(fmt::format("Текст не соответствует кодировке {}", charsetName));
}

// A single-byte set's table, asked of the system once per set.
const detail::ByteTable* tableOf(const Charset& charset) {
  static std::mutex mutex;
  static std::map<unsigned, std::optional<detail::ByteTable>> tables;
  // Held over the system call as well, so two threads that need the same set at once do not both
  // build it. A failed request is stored too, as an empty optional, and is not repeated.
  const std::scoped_lock lock(mutex);
  auto it = tables.find(charset.codePage);
  if (it == tables.end())
    it = tables.emplace(charset.codePage, detail::SingleByteTable(charset.name, charset.codePage)).first;
  // The pointer outlives the lock because map nodes do not move when others are added, and entries
  // are neither changed nor erased.
  return it->second ? &*it->second : nullptr;
}

// The decoded code points go out as UTF-8; an invalid piece fails or becomes U+FFFD.
struct Writer {
  InvalidBytes invalid;
  std::string out;
  // Stays set once raised. The UTF-8 and UTF-16 loops stop on it, the byte-by-byte ones run on,
  // and ToUtf8 then drops the output.
  bool failed = false;

  // kBadUtf8 is the mark by which the decoders hand over an invalid piece, so one call with it
  // yields one U+FFFD.
  void put(char32_t c) {
    if (c == kBadUtf8) {
      if (invalid == InvalidBytes::Fail) failed = true;
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
};

// Joins surrogate pairs and reports a lone surrogate as invalid. The little-endian bytes 3D D8 00
// DE are the units D83D and DE00, which give 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
void decodeUtf16(std::string_view bytes, bool little, Writer& w) {
  // Reads bytes i and i + 1 without a check; each caller has to make sure that both exist.
  const auto unit = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return little ? (char32_t{b} << 8 | a) : (char32_t{a} << 8 | b);
  };
  std::size_t i = 0;
  for (; i + 1 < bytes.size() && !w.failed; i += 2) {
    const char32_t u = unit(i);
    // i + 3 must be in range for the whole second unit to be there. If that unit is not a low
    // surrogate, only the first is used up: D800 0041 gives an invalid piece and then "A".
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      const char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        w.put(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        // Together with the step of the loop this passes all four bytes of the pair.
        i += 2;
        continue;
      }
    }
    w.put(u >= 0xD800 && u <= 0xDFFF ? kBadUtf8 : u);
  }
  // Bytes also remain here when the loop stopped on a failure; the extra call then changes nothing
  // that matters, as failed is already set.
  if (i < bytes.size()) w.put(kBadUtf8);  // half a unit at the end
}

// The table is read for SingleByte only and must not be null there; ToUtf8 checks that before the
// call.
void decode(std::string_view bytes, const Charset& charset, const detail::ByteTable* table, Writer& w) {
  switch (charset.form) {
    case Form::Utf8:
      // The loop has no step of its own, since NextCodePoint moves i.
      for (std::size_t i = 0; i < bytes.size() && !w.failed;) w.put(NextCodePoint(bytes, i));
      return;
    case Form::Utf16LE:
    case Form::Utf16BE:
      decodeUtf16(bytes, charset.form == Form::Utf16LE, w);
      return;
    case Form::Utf16Marked:
      // The byte order mark chooses the order and is removed; without one the text is read as
      // big-endian. The explicit UTF-16LE and UTF-16BE forms, like UTF-8, keep a leading mark as
      // U+FEFF in the output.
      if (bytes.starts_with("\xFF\xFE")) return decodeUtf16(bytes.substr(2), true, w);
      if (bytes.starts_with("\xFE\xFF")) return decodeUtf16(bytes.substr(2), false, w);
      return decodeUtf16(bytes, false, w);
    case Form::Ascii:
      for (unsigned char b : bytes) w.put(b < 0x80 ? b : kBadUtf8);
      return;
    case Form::Latin1:
      // ISO-8859-1 maps each byte to the code point of the same number, so no input is invalid
      // here.
      for (unsigned char b : bytes) w.put(b);
      return;
    case Form::SingleByte:
      for (unsigned char b : bytes) w.put((*table)[b]);
      return;
  }
}

// Full case foldings that are more than the code point's simple lower case (Unicode 15,
// CaseFolding.txt C+F against UnicodeData's lower case), Cherokee left to the code; sorted.
constexpr std::pair<char32_t, std::string_view> kFoldings[] = {
    {0x00B5, "\xCE\xBC"}, {0x00DF, "\x73\x73"}, {0x0130, "\x69\xCC\x87"}, {0x0149, "\xCA\xBC\x6E"},
    {0x017F, "\x73"}, {0x01F0, "\x6A\xCC\x8C"}, {0x0345, "\xCE\xB9"}, {0x0390, "\xCE\xB9\xCC\x88\xCC\x81"},
    {0x03B0, "\xCF\x85\xCC\x88\xCC\x81"}, {0x03C2, "\xCF\x83"}, {0x03D0, "\xCE\xB2"}, {0x03D1, "\xCE\xB8"},
    {0x03D5, "\xCF\x86"}, {0x03D6, "\xCF\x80"}, {0x03F0, "\xCE\xBA"}, {0x03F1, "\xCF\x81"},
    {0x03F5, "\xCE\xB5"}, {0x0587, "\xD5\xA5\xD6\x82"}, {0x1C80, "\xD0\xB2"}, {0x1C81, "\xD0\xB4"},
    {0x1C82, "\xD0\xBE"}, {0x1C83, "\xD1\x81"}, {0x1C84, "\xD1\x82"}, {0x1C85, "\xD1\x82"},
    {0x1C86, "\xD1\x8A"}, {0x1C87, "\xD1\xA3"}, {0x1C88, "\xEA\x99\x8B"}, {0x1E96, "\x68\xCC\xB1"},
    {0x1E97, "\x74\xCC\x88"}, {0x1E98, "\x77\xCC\x8A"}, {0x1E99, "\x79\xCC\x8A"}, {0x1E9A, "\x61\xCA\xBE"},
    {0x1E9B, "\xE1\xB9\xA1"}, {0x1E9E, "\x73\x73"}, {0x1F50, "\xCF\x85\xCC\x93"}, {0x1F52, "\xCF\x85\xCC\x93\xCC\x80"},
    {0x1F54, "\xCF\x85\xCC\x93\xCC\x81"}, {0x1F56, "\xCF\x85\xCC\x93\xCD\x82"}, {0x1F80, "\xE1\xBC\x80\xCE\xB9"}, {0x1F81, "\xE1\xBC\x81\xCE\xB9"},
    {0x1F82, "\xE1\xBC\x82\xCE\xB9"}, {0x1F83, "\xE1\xBC\x83\xCE\xB9"}, {0x1F84, "\xE1\xBC\x84\xCE\xB9"}, {0x1F85, "\xE1\xBC\x85\xCE\xB9"},
    {0x1F86, "\xE1\xBC\x86\xCE\xB9"}, {0x1F87, "\xE1\xBC\x87\xCE\xB9"}, {0x1F88, "\xE1\xBC\x80\xCE\xB9"}, {0x1F89, "\xE1\xBC\x81\xCE\xB9"},
    {0x1F8A, "\xE1\xBC\x82\xCE\xB9"}, {0x1F8B, "\xE1\xBC\x83\xCE\xB9"}, {0x1F8C, "\xE1\xBC\x84\xCE\xB9"}, {0x1F8D, "\xE1\xBC\x85\xCE\xB9"},
    {0x1F8E, "\xE1\xBC\x86\xCE\xB9"}, {0x1F8F, "\xE1\xBC\x87\xCE\xB9"}, {0x1F90, "\xE1\xBC\xA0\xCE\xB9"}, {0x1F91, "\xE1\xBC\xA1\xCE\xB9"},
    {0x1F92, "\xE1\xBC\xA2\xCE\xB9"}, {0x1F93, "\xE1\xBC\xA3\xCE\xB9"}, {0x1F94, "\xE1\xBC\xA4\xCE\xB9"}, {0x1F95, "\xE1\xBC\xA5\xCE\xB9"},
    {0x1F96, "\xE1\xBC\xA6\xCE\xB9"}, {0x1F97, "\xE1\xBC\xA7\xCE\xB9"}, {0x1F98, "\xE1\xBC\xA0\xCE\xB9"}, {0x1F99, "\xE1\xBC\xA1\xCE\xB9"},
    {0x1F9A, "\xE1\xBC\xA2\xCE\xB9"}, {0x1F9B, "\xE1\xBC\xA3\xCE\xB9"}, {0x1F9C, "\xE1\xBC\xA4\xCE\xB9"}, {0x1F9D, "\xE1\xBC\xA5\xCE\xB9"},
    {0x1F9E, "\xE1\xBC\xA6\xCE\xB9"}, {0x1F9F, "\xE1\xBC\xA7\xCE\xB9"}, {0x1FA0, "\xE1\xBD\xA0\xCE\xB9"}, {0x1FA1, "\xE1\xBD\xA1\xCE\xB9"},
    {0x1FA2, "\xE1\xBD\xA2\xCE\xB9"}, {0x1FA3, "\xE1\xBD\xA3\xCE\xB9"}, {0x1FA4, "\xE1\xBD\xA4\xCE\xB9"}, {0x1FA5, "\xE1\xBD\xA5\xCE\xB9"},
    {0x1FA6, "\xE1\xBD\xA6\xCE\xB9"}, {0x1FA7, "\xE1\xBD\xA7\xCE\xB9"}, {0x1FA8, "\xE1\xBD\xA0\xCE\xB9"}, {0x1FA9, "\xE1\xBD\xA1\xCE\xB9"},
    {0x1FAA, "\xE1\xBD\xA2\xCE\xB9"}, {0x1FAB, "\xE1\xBD\xA3\xCE\xB9"}, {0x1FAC, "\xE1\xBD\xA4\xCE\xB9"}, {0x1FAD, "\xE1\xBD\xA5\xCE\xB9"},
    {0x1FAE, "\xE1\xBD\xA6\xCE\xB9"}, {0x1FAF, "\xE1\xBD\xA7\xCE\xB9"}, {0x1FB2, "\xE1\xBD\xB0\xCE\xB9"}, {0x1FB3, "\xCE\xB1\xCE\xB9"},
    {0x1FB4, "\xCE\xAC\xCE\xB9"}, {0x1FB6, "\xCE\xB1\xCD\x82"}, {0x1FB7, "\xCE\xB1\xCD\x82\xCE\xB9"}, {0x1FBC, "\xCE\xB1\xCE\xB9"},
    {0x1FBE, "\xCE\xB9"}, {0x1FC2, "\xE1\xBD\xB4\xCE\xB9"}, {0x1FC3, "\xCE\xB7\xCE\xB9"}, {0x1FC4, "\xCE\xAE\xCE\xB9"},
    {0x1FC6, "\xCE\xB7\xCD\x82"}, {0x1FC7, "\xCE\xB7\xCD\x82\xCE\xB9"}, {0x1FCC, "\xCE\xB7\xCE\xB9"}, {0x1FD2, "\xCE\xB9\xCC\x88\xCC\x80"},
    {0x1FD3, "\xCE\xB9\xCC\x88\xCC\x81"}, {0x1FD6, "\xCE\xB9\xCD\x82"}, {0x1FD7, "\xCE\xB9\xCC\x88\xCD\x82"}, {0x1FE2, "\xCF\x85\xCC\x88\xCC\x80"},
    {0x1FE3, "\xCF\x85\xCC\x88\xCC\x81"}, {0x1FE4, "\xCF\x81\xCC\x93"}, {0x1FE6, "\xCF\x85\xCD\x82"}, {0x1FE7, "\xCF\x85\xCC\x88\xCD\x82"},
    {0x1FF2, "\xE1\xBD\xBC\xCE\xB9"}, {0x1FF3, "\xCF\x89\xCE\xB9"}, {0x1FF4, "\xCF\x8E\xCE\xB9"}, {0x1FF6, "\xCF\x89\xCD\x82"},
    {0x1FF7, "\xCF\x89\xCD\x82\xCE\xB9"}, {0x1FFC, "\xCF\x89\xCE\xB9"}, {0xFB00, "\x66\x66"}, {0xFB01, "\x66\x69"},
    {0xFB02, "\x66\x6C"}, {0xFB03, "\x66\x66\x69"}, {0xFB04, "\x66\x66\x6C"}, {0xFB05, "\x73\x74"},
    {0xFB06, "\x73\x74"}, {0xFB13, "\xD5\xB4\xD5\xB6"}, {0xFB14, "\xD5\xB4\xD5\xA5"}, {0xFB15, "\xD5\xB4\xD5\xAB"},
    {0xFB16, "\xD5\xBE\xD5\xB6"}, {0xFB17, "\xD5\xB4\xD5\xAD"},
};

}  // namespace

// A single-byte set for which the system gives no table is reported just like an unknown name.
// Empty input in a known set gives an empty string.
Result<std::string> ToUtf8(std::string_view bytes, std::string_view charsetName, InvalidBytes invalid) {
  const Charset* charset = findCharset(charsetName);
  const detail::ByteTable* table = charset && charset->form == Form::SingleByte ? tableOf(*charset) : nullptr;
  if (!charset || (charset->form == Form::SingleByte && !table))
    return Fail(Error::Invalid(fmt::format("Неизвестная кодировка текста: {}", charsetName)));
  Writer w{invalid, {}};
  // A starting size, not a limit: a Cyrillic letter that is one byte in windows-1251 takes two in
  // UTF-8, and the string then grows.
  w.out.reserve(bytes.size());
  decode(bytes, *charset, table, w);
  if (w.failed) return Fail(invalidText(charsetName));
  // The move is written out because w.out is a member, which a return statement would otherwise
  // copy.
  return std::move(w.out);
}

// Decodes one code point and moves `at` past it; `at` must be below the size on entry. On an error
// only the lead and the continuation bytes accepted so far are passed, so the offending byte is
// read next as a lead. E2 82 41 gives kBadUtf8 and then "A".
char32_t NextCodePoint(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at++);
  if (lead < 0x80) return lead;
  std::size_t need = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the byte after the lead
  // C0 and C1 could start only overlong forms, 80 to BF are continuation bytes without a lead, and
  // F5 and above lie past U+10FFFF; all of these end in the last branch.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return kBadUtf8;
  }
  // Keeps the payload bits of the lead: the mask is 1F, 0F or 07 for one, two or three further
  // bytes. D0 B2 gives 0x10, then 0x10 << 6 | 0x32 = U+0432.
  char32_t c = lead & (0x3F >> need);
  for (std::size_t k = 0; k < need; ++k) {
    if (at >= text.size()) return kBadUtf8;
    const unsigned char b = byte(at);
    // Only the first byte after the lead has a narrowed range, and that range lies within 80 to
    // BF, so it needs no separate continuation test.
    if (k == 0 ? (b < low || b > high) : (b & 0xC0) != 0x80) return kBadUtf8;
    c = c << 6 | (b & 0x3F);
    ++at;
  }
  return c;
}

// Writes the shortest form, so U+20AC becomes E2 82 AC. A surrogate or a value above U+10FFFF
// appends nothing, which keeps the output valid; a caller that wants a replacement has to pass
// U+FFFD itself, as Writer does.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    if (c >= 0xD800 && c <= 0xDFFF) return;
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// A fixed list that does not depend on the locale. It takes in the no-break spaces U+00A0 and
// U+202F, but not the zero width space U+200B, which IsFormatCharacter covers.
bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Tab and the line breaks count as control characters too, although IsWhiteSpace also accepts
// them.
bool IsControlCharacter(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool IsFormatCharacter(char32_t c) {
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F},
      {0x0890, 0x0891}, {0x08E2, 0x08E2}, {0x180E, 0x180E}, {0x200B, 0x200F}, {0x202A, 0x202E},
      {0x2060, 0x2064}, {0x2066, 0x206F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  // Both ends of a range belong to it; a single code point is stored as a range of one.
  return std::ranges::any_of(kRanges, [c](const auto& r) { return c >= r.first && c <= r.second; });
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (NextCodePoint(text, i) == kBadUtf8) return false;
  return true;
}

// Counts the bytes at the end that begin a character but do not finish it, for text that arrives
// in pieces. "A" E2 82 gives 2, "A" E2 82 AC gives 0. Three bytes are enough to look at, since the
// longest sequence has four. Nothing before the last character is checked.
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
    // This covers a finished character, and also ASCII and impossible leads, for which need is
    // still 0.
    if (need <= k) return 0;
    // p[1] exists only from k = 2 on. A tail such as ED A0 can never become a character, so it is
    // not counted as unfinished. A third byte needs no test, because the loop has already seen it
    // to be a continuation byte.
    if (k >= 2 && (p[1] < low || p[1] > high)) return 0;
    return k;
  }
  // Reached for empty text, or when every byte looked at is a continuation byte: these either
  // complete a four-byte character or belong to none.
  return 0;
}

// Malformed bytes are kept as they are. Line breaks are removed without a substitute, so "a",
// newline, "b" becomes "ab"; JoinWords has to run first where the words must stay apart.
std::string RemoveControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = NextCodePoint(text, i);
    if (c == kBadUtf8 || !IsControlCharacter(c)) out.append(text.substr(start, i - start));
  }
  return out;
}

// Trims the text and turns each run of white space into one plain space. Malformed bytes count as
// part of a word and are copied unchanged.
std::string JoinWords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pendingSpace = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = NextCodePoint(text, i);
    if (c != kBadUtf8 && IsWhiteSpace(c)) {
      // The space is only noted here and written before the next word, so white space at the end
      // leaves none; at the start out is still empty and nothing is noted.
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    out.append(text.substr(start, i - start));
  }
  return out;
}

std::string FoldCase(std::string_view text) {
  const bool ascii = std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Malformed text has only its ASCII letters folded and keeps its other bytes, so it stays
  // comparable and is not rejected. For pure ASCII the same loop is the complete folding.
  if (ascii || !IsValidUtf8(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return detail::FoldValidUtf8(text);
}

// Gives the folding as UTF-8, possibly several characters: U+00DF gives "ss". An empty result
// means that there is no special folding for c.
std::string detail::FoldingBeyondLowerCase(char32_t c) {
  std::string out;
  // Cherokee folds to its capitals, the older letters.
  if (c >= 0x13A0 && c <= 0x13F5) {
    AppendUtf8(out, c);
  } else if (c >= 0x13F8 && c <= 0x13FD) {
    // U+13F8 to U+13FD lie eight above their capitals, so U+13F8 gives U+13F0.
    AppendUtf8(out, c - 8);
  } else if (c >= 0xAB70 && c <= 0xABBF) {
    // The 80 small letters from U+AB70 run parallel to the capitals from U+13A0: U+AB71 gives
    // U+13A1.
    AppendUtf8(out, c - 0xAB70 + 0x13A0);
  } else {
    // The binary search needs kFoldings in ascending order without gaps in the sorting; a new row
    // in the wrong place could hide others. It returns the first entry not below c, so equality
    // still has to be tested.
    const auto* it = std::ranges::lower_bound(kFoldings, c, {}, &std::pair<char32_t, std::string_view>::first);
    if (it != std::end(kFoldings) && it->first == c) out = it->second;
  }
  return out;
}

}  // namespace kestrova::core
