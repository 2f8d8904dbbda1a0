// fuzz-sources: src/optical/protocol.cpp src/core/error.cpp src/core/text_encoding.cpp src/core/linux/text_encoding_linux.cpp src/core/paths.cpp
// fuzz-libs: icu-uc fmt
// Any line as the disc worker's request or one of its event lines: decoding gives a value or an
// error with a message, never a crash, and what decodes is encoded to a line that decodes to the
// same value.
#include <cstdint>
#include <string>
#include <string_view>

#include "optical/protocol.h"

namespace {

using namespace kestrova;
using namespace kestrova::optical;

bool sameEvent(const Event& a, const Event& b) {
  return a.kind == b.kind && a.drives == b.drives && a.drive == b.drive && a.media == b.media &&
         a.studies == b.studies && a.done == b.done && a.total == b.total && a.digest == b.digest && a.error == b.error;
}
bool sameRequest(const Request& a, const Request& b) {
  return a.action == b.action && a.drive == b.drive && a.media == b.media && a.study == b.study && a.stage == b.stage;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto json = DecodeFirst(line);
  if (!json) {
    if (json.error().Message().empty()) __builtin_trap();
    return 0;
  }
  if (auto request = RequestFromJson(*json)) {
    const std::string again = Encode(ToJson(*request));
    auto back = DecodeFirst(again);
    if (!back) __builtin_trap();
    auto decoded = RequestFromJson(*back);
    if (!decoded || !sameRequest(*decoded, *request)) __builtin_trap();
  } else if (request.error().Message().empty()) {
    __builtin_trap();
  }
  if (auto event = EventFromJson(*json)) {
    const std::string again = Encode(ToJson(*event));
    if (again.find('\n') != std::string::npos) __builtin_trap();  // one event, one line
    auto back = DecodeFirst(again);
    if (!back) __builtin_trap();
    auto decoded = EventFromJson(*back);
    if (!decoded || !sameEvent(*decoded, *event)) __builtin_trap();
  } else if (event.error().Message().empty()) {
    __builtin_trap();
  }
  return 0;
}
