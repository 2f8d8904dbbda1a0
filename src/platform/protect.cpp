/*
 * Turns away empty or oversized input before the system's own transform sees it, whichever
 * direction is asked for.
 */
#include "platform/protect.h"

namespace kestrova::platform {

Result<std::string> Transform(std::string_view data, bool protect) {
  if (data.empty()) return Fail(Error::Invalid(std::string(kEmptyProtectedText)));
  // A value of exactly 1 GiB still passes.
  if (data.size() > kMaxProtectedSize) return Fail(Error::Invalid(std::string(kTooLargeProtectedText)));
  return detail::systemTransform(data, protect);
}

}  // namespace kestrova::platform
