// fuzz-sources: src/app/online/probe_message.cpp src/netcheck/netcheck.cpp src/core/context.cpp src/core/error.cpp src/core/paths.cpp src/core/text_encoding.cpp src/core/linux/text_encoding_linux.cpp
// fuzz-libs: fmt icu-uc
// Any bytes as one line of the connection probe's report: reading it either gives a message or
// nothing, never a crash; a message the probe would pass on (a valid one), written as the probe
// writes it and read again by the check, is the same valid message; and its evaluation names
// one of the phases with a finite average.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/online/probe_message.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto m = parseProbeMessage(line);
  if (!m) return 0;
  if (!validProbeMessage(*m)) return 0;
  const std::string written = ToJson(*m).dump();
  auto again = parseProbeMessage(written);
  if (!again || !validProbeMessage(*again) || !(*again == *m)) __builtin_trap();

  const netcheck::Result r = netcheck::Evaluate(m->measurement.WarmupMS, m->measurement.Samples);
  if (r.Phase != "ready" && r.Phase != "warning" && r.Phase != "unknown") __builtin_trap();
  if (r.AverageMS && (!std::isfinite(*r.AverageMS) || *r.AverageMS <= 0 || *r.AverageMS > netcheck::kMaxSampleMS))
    __builtin_trap();
  if ((r.Phase == "unknown") == r.AverageMS.has_value()) __builtin_trap();
  return 0;
}
