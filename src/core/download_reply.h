#pragma once
// The headers of a package download's reply that say which bytes of which file it carries.
#include <cstdint>
#include <string_view>

namespace kestrova::core {

// A 206 reply's Content-Range continues the file of `total` bytes at byte `have`.
bool RangeContinues(std::string_view contentRange, std::int64_t have, std::int64_t total);

// The reply's ETag names the package `sha256`.
bool SamePackageTag(std::string_view etag, std::string_view sha256);

// A Content-Length: a count of bytes, spaces and tabs around it allowed.
bool ParseByteCount(std::string_view text, std::int64_t& out);

}  // namespace kestrova::core
