#include "core/paths.h"

#include <system_error>
#include <type_traits>

#include "core/text_encoding.h"

namespace kestrova::core {

namespace fs = std::filesystem;

namespace {

std::string FromU8(const std::u8string& text) { return std::string(text.begin(), text.end()); }

// UTF-16 units as UTF-8 with lone surrogates replaced; only reached where paths are wide.
template <typename Units>
std::string EncodeWide(const Units& units) {
  std::string out;
  const auto put = [&out](char32_t c) { AppendUtf8(out, c); };
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = static_cast<char16_t>(units[i]);
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size()) {
      const char32_t low = static_cast<char16_t>(units[i + 1]);
      if (low >= 0xDC00 && low < 0xE000) {
        put(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    put(u >= 0xD800 && u < 0xE000 ? char32_t{0xFFFD} : u);
  }
  return out;
}

// The path's own units as UTF-8: a copy where paths are bytes, an encoding where they are wide.
template <typename Native>
std::string NativeUtf8(const Native& units) {
  if constexpr (std::is_same_v<typename Native::value_type, char>) return units;
  else return EncodeWide(units);
}

}  // namespace

fs::path PathFromUtf8(std::string_view text) {
  try {
    return fs::path(std::u8string(text.begin(), text.end()));
  } catch (const std::system_error&) {
    // Only a wide-path system refuses bytes; a replaced name beats an escaped exception.
    auto clean = ToUtf8(text, "UTF-8", InvalidBytes::Replace);
    if (!clean) return {};
    return fs::path(std::u8string(clean->begin(), clean->end()));
  }
}

std::string Utf8Of(const fs::path& path) {
  try {
    return FromU8(path.u8string());
  } catch (const std::system_error&) {
    return NativeUtf8(path.native());
  }
}

std::string GenericUtf8Of(const fs::path& path) {
  try {
    return FromU8(path.generic_u8string());
  } catch (const std::system_error&) {
    return NativeUtf8(path.generic_string<fs::path::value_type>());
  }
}

std::string LowerExtension(std::string_view name) {
  const std::size_t sep = name.find_last_of("/\\");
  const std::string_view last = sep == std::string_view::npos ? name : name.substr(sep + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || last == "." || last == "..") return {};
  std::string ext(last.substr(dot));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

}  // namespace kestrova::core
