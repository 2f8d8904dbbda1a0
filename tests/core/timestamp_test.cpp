/*
 * Splits a parsed instant into calendar fields shifted by an offset in minutes and compares each
 * field by itself. Every row passes through Time::Parse first, and a row that does not parse ends
 * the whole test.
 */
#include "core/timestamp.h"

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

TEST(TimeFieldsIn, Table) {
  struct Case {
    const char* utc;
    int offsetMinutes;
    Time::Fields fields;
  };
  // The last row mixes both shifts: 12:00 at +03:00 is 09:00 UTC, and 345 minutes (5:45) later is
  // 14:45.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, {1970, 1, 1, 0, 0, 0}},
      {"2026-12-16T21:05:09Z", 180, {2026, 12, 17, 0, 5, 9}},     // into the next day
      {"2027-01-01T02:30:00Z", -300, {2026, 12, 31, 21, 30, 0}},  // back over the year
      {"2024-02-28T23:59:59Z", 1, {2024, 2, 29, 0, 0, 59}},       // leap day
      {"1969-12-31T23:59:59.5Z", 0, {1969, 12, 31, 23, 59, 59}},  // before the epoch, fraction dropped
      {"2026-06-01T12:00:00+03:00", 345, {2026, 6, 1, 14, 45, 0}},
  };
  for (const auto& c : cases) {
    const auto t = Time::Parse(c.utc);
    ASSERT_TRUE(t) << c.utc;
    const auto f = t->FieldsIn(c.offsetMinutes);
    EXPECT_EQ(f.year, c.fields.year) << c.utc;
    EXPECT_EQ(f.month, c.fields.month) << c.utc;
    EXPECT_EQ(f.day, c.fields.day) << c.utc;
    EXPECT_EQ(f.hour, c.fields.hour) << c.utc;
    EXPECT_EQ(f.minute, c.fields.minute) << c.utc;
    EXPECT_EQ(f.second, c.fields.second) << c.utc;
  }
}

}  // namespace
}  // namespace kestrova::core
