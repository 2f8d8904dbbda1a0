// The Retry-After header of the service's replies, apart from the client so that it can be
// read on its own.
#include "client/client.h"

#include <cctype>
#include <charconv>
#include <cmath>

#include "core/http_date.h"

namespace kestrova::client {
namespace {

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

// Gives the seconds to wait from either form of the header, a number or an HTTP date. Zero covers
// an empty or unreadable value, a negative number and a date already past.
std::int64_t RetryAfterSeconds(std::string_view header, core::TimePoint now) {
  std::string_view v = trimSpace(header);
  if (v.empty()) return 0;
  {
    std::string_view num = v;
    // from_chars accepts a minus but no plus, so "+5" needs its sign removed to read as 5.
    if (num.starts_with('+')) num.remove_prefix(1);
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
    // The whole text must be digits; "5x" or an overflowing number goes on to the date parser.
    if (ec == std::errc() && p == num.data() + num.size() && !num.empty() && num.front() != '-') return n;
    if (ec == std::errc() && p == num.data() + num.size() && num.front() == '-') return 0;
  }
  auto when = core::ParseHTTPDate(v);
  if (!when) return 0;
  const double nowSec = std::chrono::duration<double>(now.time_since_epoch()).count();
  const double diff = static_cast<double>(*when) - nowSec;
  if (diff <= 0) return 0;
  // Rounds up so that the wait never ends before the date: 2.3 seconds left gives 3.
  return static_cast<std::int64_t>(std::ceil(diff));
}

}  // namespace kestrova::client
