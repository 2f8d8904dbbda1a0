/*
 * Hands out one shared, stateless clock that reads the system time afresh on each call.
 */
#include "core/clock.h"

namespace kestrova::core {

namespace {
class systemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& SystemClock() {
  static const systemClock clock;
  return clock;
}

}  // namespace kestrova::core
