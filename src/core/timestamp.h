#pragma once
// A point in time as the library stores it: an instant plus the zone offset it was taken in,
// written as RFC 3339 text. The unset time stands for the zero time 0001-01-01T00:00:00Z.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::core {

class Time {
 public:
  using Point = std::chrono::system_clock::time_point;

  // The unset time.
  Time() = default;
  // `offsetMinutes` east of UTC (+180 for Moscow); it only changes how the time is written.
  static Time At(Point point, int offsetMinutes = 0);

  bool IsSet() const { return point_.has_value(); }
  // The instant; the epoch when unset.
  Point Instant() const { return point_.value_or(Point{}); }
  int OffsetMinutes() const { return offset_; }

  // RFC 3339 with fractional seconds only when they are not zero and "Z" for a zero offset;
  // the unset time gives "0001-01-01T00:00:00Z".
  std::string Format() const;
  // nullopt when `text` is not an RFC 3339 time this type can hold; the zero time (in any
  // offset) gives the unset time.
  static std::optional<Time> Parse(std::string_view text);

  // The calendar date and time of day of the instant as read `offsetMinutes` east of UTC
  // (the unset time reads as the epoch). Pure arithmetic: no time zone of the system is asked.
  struct Fields {
    int year = 1970;
    unsigned month = 1;  // 1 to 12
    unsigned day = 1;    // 1 to 31
    int hour = 0;
    int minute = 0;
    int second = 0;
  };
  Fields FieldsIn(int offsetMinutes) const;

  // Same instant and same offset.
  bool operator==(const Time&) const = default;

 private:
  std::optional<Point> point_;
  int offset_ = 0;
};

inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

}  // namespace kestrova::core
