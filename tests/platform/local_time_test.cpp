/*
 * Checks the local offset from UTC in minutes, first for the machine's own zone by its bounds,
 * then for named zones at fixed instants. The named cases start a probe program with TZ set and
 * compare what it prints, so this process keeps its own zone.
 */
#include "platform/local_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace kestrova::platform {
namespace {

TEST(LocalOffsetMinutes, IsAZoneOffset) {
  const int now = LocalOffsetMinutes(std::chrono::system_clock::now());
  // Present-day zones lie on quarter hours between UTC-12 and UTC+14.
  EXPECT_EQ(now % 15, 0) << now;
  EXPECT_GE(now, -12 * 60);
  EXPECT_LE(now, 14 * 60);
}

// Each case runs in a probe whose environment names the zone in TZ.
TEST(LocalOffsetMinutes, FollowsTheZoneAndItsSummerTime) {
#if defined(_WIN32)
  GTEST_SKIP() << "a Windows process has the system's zone; no variable of its own names it";
#endif
  struct Case {
    const char* zone;
    long long at;  // seconds since 1970
    int minutes;
  };
  // Berlin appears twice to show summer time, 60 in January and 120 in July; zones west of UTC are
  // negative.
  const Case cases[] = {
      {"UTC", 1610712000, 0},                 // 2021-01-15 12:00 UTC
      {"Europe/Moscow", 1610712000, 180},
      {"Europe/Berlin", 1610712000, 60},
      {"Europe/Berlin", 1626350400, 120},     // 2021-07-15 12:00 UTC
      {"America/New_York", 1626350400, -240},
  };
  for (const auto& c : cases) {
    StartOptions o;
    o.program = test::BinPath("kestrova-platform-probe");
    o.args = {"offset", std::to_string(c.at)};
    o.environment = {{"TZ", c.zone}};
    o.output = StreamMode::Pipe;
    auto p = Start(o);
    ASSERT_TRUE(p) << p.error().Detail();
    auto out = ReadAll(p->Output());
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, std::to_string(c.minutes) + "\n") << c.zone << " " << c.at;
    p->Wait();
  }
}

}  // namespace
}  // namespace kestrova::platform
