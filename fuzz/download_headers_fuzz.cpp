// fuzz-sources: src/client/retry_after.cpp src/core/download_reply.cpp src/core/http_date.cpp src/core/paths.cpp src/core/text_encoding.cpp src/core/linux/text_encoding_linux.cpp src/core/error.cpp
// fuzz-libs: fmt icu-uc
// Any text as the headers the program acts on: Retry-After of the service's replies gives a
// wait that is never negative and, for a date, reaches that date; a download reply's
// Content-Range is taken only when it is a well-formed range that continues the file where the
// partial file ends and stays inside it; the ETag only when it names the package; the
// Content-Length only when it is a plain count.
#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/client.h"
#include "core/download_reply.h"
#include "core/http_date.h"

namespace {

using namespace kestrova;

std::string_view trimmed(std::string_view s, std::string_view space) {
  const auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// Digits only, no sign, fits in 64 bits.
std::optional<std::int64_t> count(std::string_view s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

struct range {
  std::int64_t first, last, total;
};
// "bytes first-last/total" as HTTP writes it.
std::optional<range> contentRange(std::string_view s) {
  if (!s.starts_with("bytes ")) return std::nullopt;
  s.remove_prefix(6);
  const auto dash = s.find('-');
  const auto slash = s.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto first = count(s.substr(0, dash));
  auto last = count(s.substr(dash + 1, slash - dash - 1));
  auto total = count(s.substr(slash + 1));
  if (!first || !last || !total) return std::nullopt;
  return range{*first, *last, *total};
}

void retryAfter(std::string_view header, std::int64_t nowSeconds) {
  const core::TimePoint now{std::chrono::seconds(nowSeconds)};
  const std::int64_t wait = client::RetryAfterSeconds(header, now);
  if (wait < 0) __builtin_trap();
  if (auto date = core::ParseHTTPDate(trimmed(header, " \t\r\n\f\v")); date && *date > nowSeconds && wait < *date - nowSeconds)
    __builtin_trap();
}

void download(std::string_view header, std::int64_t have, std::int64_t total) {
  if (core::RangeContinues(header, have, total)) {
    auto r = contentRange(header);
    if (!r || r->first != have || r->last < r->first || r->last >= total || r->total != total) __builtin_trap();
  }
  const std::string sha(64, 'a');
  if (core::SamePackageTag(header, sha) && (header.starts_with("W/") || header.find(sha) == std::string_view::npos))
    __builtin_trap();
  std::int64_t n = -1;
  if (core::ParseByteCount(header, n)) {
    auto plain = count(trimmed(header, " \t"));
    if (!plain || *plain != n) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // A time between 1970 and 2100; a partial file and its package from a few sizes, so that the
  // fuzzer meets the numbers a range must name.
  constexpr std::int64_t kHave[] = {1, 2000, 65536, std::int64_t{1} << 32};
  constexpr std::int64_t kRest[] = {1, 3000, std::int64_t{1} << 36};
  const std::int64_t now = in.ConsumeIntegralInRange<std::int64_t>(0, std::int64_t{4102444800});
  const std::int64_t have = kHave[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kHave) - 1)];
  const std::int64_t total = have + kRest[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kRest) - 1)];
  const std::string header = in.ConsumeRemainingBytesAsString();
  retryAfter(header, now);
  download(header, have, total);
  return 0;
}
