#pragma once
// One line of the connection probe's report (the `--online-probe` process writes them, the
// check reads them): the measurement so far and whether it is the last.
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/json.h"
#include "netcheck/netcheck.h"

namespace kestrova {

inline constexpr std::size_t kProbeLineLimit = 8 * 1024;

struct probeMessage {
  netcheck::Measurement measurement;
  bool done = false;
  bool operator==(const probeMessage&) const = default;
};

// The line as a message: a JSON object with "samples" (objects of boolean "ok" and numeric
// "ms"), an optional numeric "warmupMs" and an optional boolean "done"; none otherwise.
std::optional<probeMessage> parseProbeMessage(std::string_view line);
Json ToJson(const probeMessage& m);
// At most 5 samples; a warm-up and every good sample within 0 < ms <= 5000.
bool validProbeMessage(const probeMessage& m);

}  // namespace kestrova
