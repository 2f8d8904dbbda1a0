/*
 * Turns the identity of the running desktop instance into JSON text and back, refusing malformed
 * input with an empty result instead of an exception.
 */
#include "app/shell/main_instance.h"

#include <limits>

#include "core/json.h"
#include "core/model.h"

namespace kestrova {

std::optional<mainInstance> decodeMainInstance(std::string_view bytes) {
  // With exceptions switched off, broken text yields a discarded value, which the next test
  // catches.
  const Json j = Json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto pid = j.find("pid");
  auto created = j.find("created");
  if (pid == j.end() || !pid->is_number_unsigned() || created == j.end() || !created->is_number_unsigned())
    return std::nullopt;
  // A pid beyond 32 bits is no process's; cut down it would name another one.
  const auto p = pid->get<std::uint64_t>();
  // For example, 4294967301 would shrink to 5.
  if (p > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return mainInstance{static_cast<std::uint32_t>(p), created->get<std::uint64_t>()};
}

std::string encodeMainInstance(const mainInstance& instance) {
  core::Running r;
  r.pid = instance.pid;
  r.created = instance.created;
  return core::ToJson(r).dump();
}

}  // namespace kestrova
