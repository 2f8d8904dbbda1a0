// fuzz-sources: src/core/model.cpp src/core/model_reading.cpp src/core/model_writing.cpp src/core/error.cpp src/core/timestamp.cpp src/core/paths.cpp src/core/text_encoding.cpp src/core/linux/text_encoding_linux.cpp
// fuzz-libs: fmt icu-uc
// Any bytes as library.json (or its backup): decoding either gives a library or fails with a
// message, never a crash, and a decoded library written out and read again is the same library.
#include <cstdint>
#include <string_view>

#include "core/model.h"

using namespace kestrova::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Library start;
  start.settings.dataDir = "/data/Kestrova";
  auto library = DecodeLibrary(bytes, start);
  if (!library) {
    if (library.error().Message().empty()) __builtin_trap();
    return 0;
  }
  const std::string written = EncodeLibrary(*library);
  auto again = DecodeLibrary(written, start);
  if (!again || !(*again == *library)) __builtin_trap();
  if (EncodeLibrary(*again) != written) __builtin_trap();
  return 0;
}
