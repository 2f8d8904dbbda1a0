#pragma once
// Dates as HTTP writes them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::core {

// "Sun, 06 Nov 1994 08:49:37 GMT" for seconds since 1970.
std::string HTTPDate(std::int64_t unixSeconds);
// Any of the three forms HTTP allows: "Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994"; anything else is no date.
std::optional<std::int64_t> ParseHTTPDate(std::string_view text);

}  // namespace kestrova::core
