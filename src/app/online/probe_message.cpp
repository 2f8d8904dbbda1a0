/*
 * Turns report lines into messages and back. Parsing settles only the shape of a line and
 * validProbeMessage only its numbers, so a reader needs both before it uses a message.
 */
#include "app/online/probe_message.h"

#include <algorithm>

namespace kestrova {

std::optional<probeMessage> parseProbeMessage(std::string_view line) {
  // The last argument turns exceptions off: broken text gives a discarded value, which the next
  // line rejects.
  Json j = Json::parse(line.begin(), line.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  probeMessage m;
  if (auto it = j.find("warmupMs"); it != j.end()) {
    if (!it->is_number()) return std::nullopt;
    m.measurement.WarmupMS = it->get<double>();
  }
  auto samples = j.find("samples");
  if (samples == j.end() || !samples->is_array()) return std::nullopt;
  for (const auto& s : *samples) {
    if (!s.is_object()) return std::nullopt;
    auto ok = s.find("ok");
    auto ms = s.find("ms");
    if (ok == s.end() || !ok->is_boolean() || ms == s.end() || !ms->is_number()) return std::nullopt;
    m.measurement.Samples.push_back({ok->get<bool>(), ms->get<double>()});
  }
  if (auto it = j.find("done"); it != j.end()) {
    if (!it->is_boolean()) return std::nullopt;
    m.done = it->get<bool>();
  }
  return m;
}

Json ToJson(const probeMessage& m) {
  Json j = netcheck::ToJson(m.measurement);
  j["done"] = m.done;
  return j;
}

bool validProbeMessage(const probeMessage& m) {
  if (m.measurement.Samples.size() > netcheck::kSampleCount) return false;
  if (m.measurement.WarmupMS && !netcheck::ValidMS(*m.measurement.WarmupMS)) return false;
  // The time of a failed sample is not looked at: {ok: false, ms: 0} passes, although 0 would be
  // refused for a good one.
  return std::all_of(m.measurement.Samples.begin(), m.measurement.Samples.end(),
                     [](const netcheck::Sample& s) { return !s.OK || netcheck::ValidMS(s.MS); });
}

}  // namespace kestrova
