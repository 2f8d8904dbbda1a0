// fuzz-sources: src/updater/handshake.cpp src/core/model.cpp src/core/model_reading.cpp src/core/model_writing.cpp src/core/timestamp.cpp src/core/error.cpp src/core/paths.cpp src/core/text_encoding.cpp src/core/linux/text_encoding_linux.cpp
// fuzz-libs: fmt icu-uc
// Any bytes as one of an update attempt's files, the first byte choosing which: the plan, the
// helper's step, result.json or a "ready" marker. Each either decodes to a value or fails with
// its text, never a crash, and a decoded value written out and read again is the same value.
#include <cstdint>
#include <string>
#include <string_view>

#include "updater/handshake.h"

namespace {

using namespace kestrova;
using namespace kestrova::updater;

void plan(std::string_view bytes) {
  auto p = DecodePlan(bytes);
  if (!p) {
    if (p.error().Message().empty()) __builtin_trap();
    return;
  }
  const std::string written = EncodePlan(*p);
  auto again = DecodePlan(written);
  if (!again || !(*again == *p)) __builtin_trap();
  if (EncodePlan(*again) != written) __builtin_trap();
}

void step(std::string_view bytes) {
  auto s = DecodeStep(bytes);
  if (!s) {
    if (s.error().Message() != "Некорректный запрос обновления") __builtin_trap();
    return;
  }
  auto again = DecodeStep(EncodeStep(*s));
  if (!again || !(*again == *s)) __builtin_trap();
}

void result(std::string_view bytes) {
  auto r = DecodeResult(bytes);
  if (!r) {
    if (r.error().Message() != "Некорректный результат обновления") __builtin_trap();
    return;
  }
  auto again = DecodeResult(ToJson(*r).dump());
  if (!again || !(*again == *r)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: plan(bytes); break;
    case 1: step(bytes); break;
    case 2: result(bytes); break;
    default:
      if (MarkerReady(bytes) != (bytes == "ready")) __builtin_trap();
      break;
  }
  return 0;
}
