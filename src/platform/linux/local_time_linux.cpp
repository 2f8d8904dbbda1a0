/*
 * Gives the local zone's offset from UTC in minutes at a given instant, daylight saving included;
 * UTC+3 gives 180.
 */
#include <time.h>

#include "platform/local_time.h"

namespace kestrova::platform {

int LocalOffsetMinutes(std::chrono::system_clock::time_point at) {
  const time_t t = std::chrono::system_clock::to_time_t(at);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff / 60);
}

}  // namespace kestrova::platform
