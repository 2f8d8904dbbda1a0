#pragma once
// JSON with keys kept in the order they were written.
#include <cstdint>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

namespace kestrova::core {
using Json = nlohmann::ordered_json;

// A whole number that fits in 64 bits. A number with a fraction or an exponent is not one:
// nlohmann's own conversion of such a value to an integer is undefined once it is out of range.
inline std::optional<std::int64_t> IntegerOf(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}
}  // namespace kestrova::core

namespace kestrova {
using core::Json;
}
