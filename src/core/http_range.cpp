#include "core/http_range.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

namespace kestrova::core {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

struct byteRange {
  std::uint64_t start = 0, length = 0;
};

enum class rangeParse { ok, invalid, unsatisfiable };

// "bytes=a-b, c-, -n" against `size`; ranges that start beyond the end are dropped.
rangeParse parseRanges(std::string_view header, std::uint64_t size, std::vector<byteRange>& out) {
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size() || !equalFold(header.substr(0, kUnit.size()), kUnit)) return rangeParse::invalid;
  header.remove_prefix(kUnit.size());
  bool noOverlap = false;
  while (true) {
    const auto comma = header.find(',');
    const std::string_view part = trim(header.substr(0, comma));
    if (!part.empty()) {
      const auto dash = part.find('-');
      if (dash == std::string_view::npos) return rangeParse::invalid;
      const std::string_view first = trim(part.substr(0, dash)), last = trim(part.substr(dash + 1));
      byteRange r;
      if (first.empty()) {
        auto n = number(last);
        if (!n) return rangeParse::invalid;
        if (*n == 0) {
          noOverlap = true;
        } else {
          if (*n > size) *n = size;
          r.start = size - *n;
          r.length = *n;
          if (r.length == 0) noOverlap = true; else out.push_back(r);
        }
      } else {
        auto a = number(first);
        if (!a) return rangeParse::invalid;
        if (*a >= size) {
          noOverlap = true;
        } else {
          std::uint64_t end = size - 1;
          if (!last.empty()) {
            auto b = number(last);
            if (!b || *b < *a) return rangeParse::invalid;
            if (*b < end) end = *b;
          }
          out.push_back({*a, end - *a + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (out.empty() && noOverlap) return rangeParse::unsatisfiable;
  if (out.empty()) return rangeParse::invalid;
  return rangeParse::ok;
}

bool isEntityTag(std::string_view v) { return v.starts_with('"') || v.starts_with("W/"); }

}  // namespace

std::optional<std::string_view> FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::string HTTPDate(std::int64_t t) {
  std::int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  std::int64_t secs = t - days * 86400;
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civilFromDays(days, y, m, d);
  const auto wd = static_cast<std::size_t>(((days % 7) + 7) % 7);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wd], d, kMonths[m - 1], y, secs / 3600,
                     secs / 60 % 60, secs % 60);
}

std::optional<std::int64_t> ParseHTTPDate(std::string_view s) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s[19] != ':' || s[22] != ':' || s.substr(25) != " GMT")
    return std::nullopt;
  auto d = number(s.substr(5, 2)), y = number(s.substr(12, 4)), hh = number(s.substr(17, 2)),
       mm = number(s.substr(20, 2)), ss = number(s.substr(23, 2));
  if (!d || !y || !hh || !mm || !ss || *d < 1 || *d > 31 || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;
  unsigned month = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i)
    if (s.substr(8, 3) == kMonths[i]) month = i + 1;
  if (month == 0) return std::nullopt;
  const std::int64_t days = daysFromCivil(static_cast<std::int64_t>(*y), month, static_cast<unsigned>(*d));
  return days * 86400 + static_cast<std::int64_t>(*hh * 3600 + *mm * 60 + *ss);
}

SeekableAnswer AnswerSeekable(std::string_view method, const HeaderList& headers, std::uint64_t size,
                              std::int64_t modified) {
  SeekableAnswer a;
  const bool readOnly = method == "GET" || method == "HEAD";
  const bool hasTime = modified > 0;
  if (hasTime) a.headers.emplace_back("Last-Modified", HTTPDate(modified));

  // Preconditions: without entity tags only "*" matches.
  if (auto im = FindHeader(headers, "If-Match")) {
    if (trim(*im) != "*") {
      a.status = 412;
      return a;
    }
  } else if (auto ius = FindHeader(headers, "If-Unmodified-Since"); ius && hasTime) {
    if (auto t = ParseHTTPDate(trim(*ius)); t && modified > *t) {
      a.status = 412;
      return a;
    }
  }
  if (auto inm = FindHeader(headers, "If-None-Match")) {
    if (trim(*inm) == "*") {
      a.status = readOnly ? 304 : 412;
      return a;
    }
  } else if (auto ims = FindHeader(headers, "If-Modified-Since"); ims && readOnly && hasTime) {
    if (auto t = ParseHTTPDate(trim(*ims)); t && modified <= *t) {
      a.status = 304;
      return a;
    }
  }

  a.headers.emplace_back("Accept-Ranges", "bytes");
  a.offset = 0;
  a.length = size;
  auto range = FindHeader(headers, "Range");
  if (range) {
    if (auto ir = FindHeader(headers, "If-Range")) {
      const std::string_view v = trim(*ir);
      const auto t = isEntityTag(v) ? std::nullopt : ParseHTTPDate(v);
      if (!t || !hasTime || *t != modified) range.reset();
    }
  }
  if (range) {
    std::vector<byteRange> ranges;
    switch (parseRanges(*range, size, ranges)) {
      case rangeParse::invalid:
      case rangeParse::unsatisfiable:
        a.status = 416;
        a.length = 0;
        a.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
        return a;
      case rangeParse::ok:
        break;
    }
    if (ranges.size() == 1) {
      a.status = 206;
      a.offset = ranges.front().start;
      a.length = ranges.front().length;
      a.headers.emplace_back("Content-Range",
                             fmt::format("bytes {}-{}/{}", a.offset, a.offset + a.length - 1, size));
    }
  }
  a.headers.emplace_back("Content-Length", std::to_string(a.length));
  a.sendBody = method != "HEAD";
  return a;
}

}  // namespace kestrova::core
