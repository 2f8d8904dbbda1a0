// The faults' makers, shared by the fake service and the Windows build's FakeService, which
// forwards them to the native one.
#include <utility>

#include "support/fake_service.h"

namespace kestrova::test {

// A delay of zero does not mean no delay: the service's wait takes zero as waiting until it shuts
// down. After the wait the request is routed and answered as usual.
Fault Fault::Delay(std::string path, std::chrono::milliseconds d, int times) {
  Fault f;
  f.kind = Kind::Delay;
  f.path = std::move(path);
  f.delay = d;
  // A positive count goes down with each request the fault meets, and the fault is removed at
  // zero; a count of zero or less keeps it until ClearFaults.
  f.times = times;
  return f;
}
Fault Fault::Hold(std::string path, int times) {
  Fault f;
  f.kind = Kind::Hold;
  f.path = std::move(path);
  f.times = times;
  return f;
}
// `retryAfter` goes into the JSON body and is left out at zero, while `retryAfterHeader` sets the
// HTTP header, so a test can send either one alone or two that disagree.
Fault Fault::Status(std::string path, int status, std::string error, std::string reason, std::int64_t retryAfter,
                    std::string retryAfterHeader, int times) {
  Fault f;
  f.kind = Kind::Error;
  f.path = std::move(path);
  f.status = status;
  f.error = std::move(error);
  f.reason = std::move(reason);
  f.retryAfter = retryAfter;
  f.retryAfterHeader = std::move(retryAfterHeader);
  f.times = times;
  return f;
}
Fault Fault::Html502(std::string path, int times) {
  Fault f;
  f.kind = Kind::Html502;
  f.path = std::move(path);
  f.times = times;
  return f;
}
Fault Fault::Redirect(std::string path, std::string location, int times) {
  Fault f;
  f.kind = Kind::Redirect;
  f.path = std::move(path);
  f.location = std::move(location);
  f.times = times;
  return f;
}
// `size` counts the filler characters alone; the JSON around them adds 21 bytes, so 1000 gives a
// body of 1021.
Fault Fault::Oversized(std::string path, std::size_t size, int times) {
  Fault f;
  f.kind = Kind::Oversized;
  f.path = std::move(path);
  f.size = size;
  f.times = times;
  return f;
}
Fault Fault::Cut(std::string path, int times) {
  Fault f;
  f.kind = Kind::Cut;
  f.path = std::move(path);
  f.times = times;
  return f;
}
Fault Fault::Stall(std::string path, std::chrono::milliseconds d, int times) {
  Fault f;
  f.kind = Kind::Stall;
  f.path = std::move(path);
  f.delay = d;
  f.times = times;
  return f;
}
Fault Fault::Raw(std::string path, int status, std::string body, std::string contentType, int times) {
  Fault f;
  f.kind = Kind::Raw;
  f.path = std::move(path);
  f.status = status;
  f.body = std::move(body);
  f.contentType = std::move(contentType);
  f.times = times;
  return f;
}

}  // namespace kestrova::test
