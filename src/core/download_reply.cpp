#include "core/download_reply.h"

#include <charconv>

namespace kestrova::core {
namespace {

std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Only digits: from_chars alone would also take a sign ("-0").
bool digits(std::string_view s, std::int64_t& out) {
  if (s.empty() || s.front() < '0' || s.front() > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

bool RangeContinues(std::string_view range, std::int64_t have, std::int64_t total) {
  // "bytes first-last/total": the reply may end early (the next attempt resumes), but it must
  // start where the partial file ends and stay inside the file the package names.
  constexpr std::string_view kUnit = "bytes ";
  if (!range.starts_with(kUnit)) return false;
  range.remove_prefix(kUnit.size());
  const auto dash = range.find('-');
  const auto slash = range.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  std::int64_t first = 0, last = 0, size = 0;
  if (!digits(range.substr(0, dash), first) || !digits(range.substr(dash + 1, slash - dash - 1), last) ||
      !digits(range.substr(slash + 1), size))
    return false;
  return first == have && size == total && first <= last && last < size;
}

bool SamePackageTag(std::string_view etag, std::string_view sha256) { return trimQuotes(etag) == sha256; }

bool ParseByteCount(std::string_view s, std::int64_t& out) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return digits(s, out);
}

}  // namespace kestrova::core
