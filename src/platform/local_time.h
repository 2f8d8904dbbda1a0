#pragma once
// The user's time zone, as the system keeps it.
#include <chrono>

namespace kestrova::platform {

// Minutes east of UTC of the local zone at `at` (+180 for Moscow); 0 when it cannot be told.
int LocalOffsetMinutes(std::chrono::system_clock::time_point at);

}  // namespace kestrova::platform
