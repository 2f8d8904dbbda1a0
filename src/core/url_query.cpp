/*
 * Looks up keys in a form-encoded query by cutting it into elements and decoding each piece with
 * PercentDecode. Both lookups split first and decode afterwards, so an escaped "&" or "=" stays
 * part of its name or value.
 */
#include "core/url_query.h"

namespace kestrova::core {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (plusIsSpace && s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both hex digits must lie inside the text: "%4" is refused, while "%4A" gives 4 * 16 + 10 =
      // 74, the letter J.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::string> FirstQueryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    const auto amp = rawQuery.find('&');
    const std::string_view part = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (part.empty()) continue;
    // Only the first "=" separates, so "a=b=c" has the value "b=c".
    const auto eq = part.find('=');
    auto name = PercentDecode(part.substr(0, eq), true);
    if (!name || *name != key) continue;
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    // A broken value does not end the search: for "a=%zz&a=1" the result is "1", though
    // QueryKeyCount counts two.
    if (value) return value;
  }
  return std::nullopt;
}

std::size_t QueryKeyCount(std::string_view rawQuery, std::string_view key) {
  std::size_t n = 0;
  while (!rawQuery.empty()) {
    const auto amp = rawQuery.find('&');
    const std::string_view part = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (part.empty()) continue;
    const auto name = PercentDecode(part.substr(0, part.find('=')), true);
    if (name && *name == key) ++n;
  }
  return n;
}

}  // namespace kestrova::core
