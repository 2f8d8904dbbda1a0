/*
 * Converts between RFC 3339 text, calendar fields and an instant counted from the Unix epoch.
 * Parse checks the text by position, subtracts the offset to reach UTC and hands the result to At;
 * Format adds the stored offset back before splitting the instant into date and time. FieldsIn
 * makes the same split with an offset its caller chooses. The year 1 lies outside a 64-bit
 * nanosecond count, so the zero time is an empty point_, handled apart in both directions.
 */
#include "core/timestamp.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace kestrova::core {

namespace {

using namespace std::chrono;

// Parses exactly `n` decimal digits at `pos`.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // A field that runs past the end is refused, so callers may probe short text; `out` is written
  // only on success.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

constexpr std::int64_t kZeroSeconds =
    duration_cast<seconds>(sys_days{year{1} / January / 1}.time_since_epoch()).count();

}  // namespace

Time Time::At(Point point, int offsetMinutes) {
  Time t;
  t.point_ = point;
  t.offset_ = offsetMinutes;
  return t;
}

std::string Time::Format() const {
  if (!point_) return std::string(kZeroTime);
  const auto ns = duration_cast<nanoseconds>(point_->time_since_epoch());
  auto local = sys_time<nanoseconds>(ns) + minutes(offset_);
  // floor rounds towards the past, so the time of day is never negative: one second before the
  // epoch is 1969-12-31, 23:59:59.
  const auto day = floor<days>(local);
  const year_month_day ymd(day);
  const hh_mm_ss<nanoseconds> tod(local - day);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(ymd.year()), unsigned(ymd.month()),
                                unsigned(ymd.day()), tod.hours().count(), tod.minutes().count(),
                                tod.seconds().count());
  if (auto frac = tod.subseconds().count(); frac != 0) {
    // Padding to nine digits keeps the leading zeros: 5,000,000 ns becomes "005000000", then
    // "005".
    std::string digits = fmt::format("{:09d}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    const int a = offset_ < 0 ? -offset_ : offset_;
    out += fmt::format("{}{:02d}:{:02d}", offset_ < 0 ? '-' : '+', a / 60, a % 60);
  }
  return out;
}

Time::Fields Time::FieldsIn(int offsetMinutes) const {
  const auto local = floor<seconds>(Instant()) + minutes(offsetMinutes);
  const auto day = floor<days>(local);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> tod(local - day);
  return Fields{int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), int(tod.hours().count()),
                int(tod.minutes().count()), int(tod.seconds().count())};
}

std::optional<Time> Time::Parse(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, not rounded; the loop below scales short
      // fractions, so ".5" becomes 500,000,000.
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset = oh * 60 + om;
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  const year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  // Local time minus offset is UTC: 1970-01-01T03:00:00+03:00 gives 10800 - 10800 = 0.
  const std::int64_t secs = duration_cast<seconds>(sys_days(ymd).time_since_epoch()).count() + h * 3600 +
                            mi * 60 + sec - std::int64_t(offset) * 60;
  // This must come before the range test, which would refuse the year 1.
  if (secs == kZeroSeconds && nanos == 0) return Time();
  // The clock counts nanoseconds in 64 bits: about the years 1678 to 2261.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // The limit stays a full second below the maximum, so adding `nanos` cannot overflow.
  if (secs > limit || secs < -limit) return std::nullopt;
  const auto point = sys_time<nanoseconds>(seconds(secs) + nanoseconds(nanos));
  return At(time_point_cast<Point::duration>(point), offset);
}

}  // namespace kestrova::core
