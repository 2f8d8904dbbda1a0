/*
 * Looks up a reply header by name with a linear, case-insensitive scan.
 */
#include "core/fetch.h"

#include <algorithm>
#include <cctype>

namespace kestrova::core {

std::string HeaderValue(const Headers& headers, std::string_view name) {
  auto same = [&](const std::string& k) {
    return std::ranges::equal(k, name, [](char a, char b) {
      // The casts matter: std::tolower is undefined for negative char values.
      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
  };
  for (const auto& [k, v] : headers)
    if (same(k)) return v;
  return {};
}

}  // namespace kestrova::core
