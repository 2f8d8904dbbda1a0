/*
 * Converts between seconds since 1970 and HTTP date text with integer arithmetic alone, so neither
 * the machine's time zone nor the C time functions play a part. Reading eats a string_view from
 * the front: each small reader removes its piece only on a match, the && chains stop at the first
 * mismatch, and the collected fields go to unixOf, which checks their ranges before computing.
 * Writing goes the other way, from a day count through civilFromDays to the text.
 */
#include "core/http_date.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <span>

#include <fmt/format.h>

namespace kestrova::core {
namespace {

// Starts at Thu because 1970-01-01, day 0, was a Thursday; HTTPDate indexes it by the day count
// modulo 7.
constexpr std::array<std::string_view, 7> kDays = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count with the year before, so the leap day comes last in the computed
  // year.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted to round down: -1 gives era -1,
  // not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 moves day 0 to 1970-01-01: that date gives 4 *
  // 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing; the era's last day, 146096, thus gives year 399 and
  // not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month from 1 to 12, matched with its exact letter case; 0 means no month.
int monthIndex(std::string_view m) {
  for (size_t i = 0; i < kMonths.size(); ++i)
    if (kMonths[i] == m) return static_cast<int>(i) + 1;
  return 0;
}

// Checks only that the name exists; whether it fits the date is not compared.
bool weekday(std::string_view w, bool full) {
  static constexpr std::array<std::string_view, 7> kShort = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 7> kLong = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                            "Friday", "Saturday", "Sunday"};
  for (auto n : full ? std::span<const std::string_view>(kLong) : std::span<const std::string_view>(kShort))
    if (n == w) return true;
  return false;
}

// Reads exactly `n` digits.
bool digits(std::string_view& s, size_t n, int& out) {
  if (s.size() < n) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    // The cast matters: a negative char passed to isdigit is undefined behaviour.
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  return true;
}

bool literal(std::string_view& s, std::string_view lit) {
  if (!s.starts_with(lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}

bool clock(std::string_view& s, int& h, int& m, int& sec) {
  return digits(s, 2, h) && literal(s, ":") && digits(s, 2, m) && literal(s, ":") && digits(s, 2, sec);
}

std::optional<std::int64_t> unixOf(int y, int mon, int d, int h, int m, int s) {
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes the table; second 60 is refused too.
  if (mon < 1 || mon > 12 || d < 1 || h > 23 || m > 59 || s > 59) return std::nullopt;
  if (d > kMonthDays[mon - 1] + (mon == 2 && leap(y) ? 1 : 0)) return std::nullopt;
  return daysFromCivil(y, static_cast<unsigned>(mon), static_cast<unsigned>(d)) * 86400 + h * 3600 + m * 60 + s;
}

}  // namespace

std::optional<std::int64_t> ParseHTTPDate(std::string_view s) {
  int y = 0, d = 0, h = 0, m = 0, sec = 0;
  if (auto comma = s.find(','); comma != std::string_view::npos) {
    auto wd = s.substr(0, comma);
    std::string_view r = s.substr(comma + 1);
    if (wd.size() == 3) {
      if (!weekday(wd, false) || !literal(r, " ") || !digits(r, 2, d) || !literal(r, " ")) return std::nullopt;
      int mon = monthIndex(r.substr(0, 3));
      // The min guards a short rest, since remove_prefix past the end is undefined.
      r.remove_prefix(std::min<size_t>(3, r.size()));
      if (!mon || !literal(r, " ") || !digits(r, 4, y) || !literal(r, " ") || !clock(r, h, m, sec) ||
          r != " GMT")
        return std::nullopt;
      return unixOf(y, mon, d, h, m, sec);
    }
    if (!weekday(wd, true) || !literal(r, " ") || !digits(r, 2, d) || !literal(r, "-")) return std::nullopt;
    int mon = monthIndex(r.substr(0, 3));
    r.remove_prefix(std::min<size_t>(3, r.size()));
    if (!mon || !literal(r, "-") || !digits(r, 2, y) || !literal(r, " ") || !clock(r, h, m, sec) || r != " GMT")
      return std::nullopt;
    // Two-digit years as HTTP date parsers commonly read them: 69..99 are 19xx.
    y += y >= 69 ? 1900 : 2000;
    return unixOf(y, mon, d, h, m, sec);
  }
  std::string_view r = s;
  if (r.size() < 4 || !weekday(r.substr(0, 3), false)) return std::nullopt;
  r.remove_prefix(3);
  if (!literal(r, " ")) return std::nullopt;
  int mon = monthIndex(r.substr(0, 3));
  r.remove_prefix(std::min<size_t>(3, r.size()));
  if (!mon || !literal(r, " ")) return std::nullopt;
  // In this form a one-digit day is padded with a second space, as in "Nov  6".
  if (literal(r, " ")) {
    if (!digits(r, 1, d)) return std::nullopt;
  } else if (!digits(r, 2, d)) {
    return std::nullopt;
  }
  if (!literal(r, " ") || !clock(r, h, m, sec) || !literal(r, " ") || !digits(r, 4, y) || !r.empty())
    return std::nullopt;
  return unixOf(y, mon, d, h, m, sec);
}

std::string HTTPDate(std::int64_t t) {
  // Rounds down before 1970 too: -1 gives day -1 and second 86399, so 23:59:59 on Wednesday, 31
  // Dec 1969.
  std::int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  std::int64_t secs = t - days * 86400;
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civilFromDays(days, y, m, d);
  const auto wd = static_cast<std::size_t>(((days % 7) + 7) % 7);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wd], d, kMonths[m - 1], y, secs / 3600,
                     secs / 60 % 60, secs % 60);
}

}  // namespace kestrova::core
