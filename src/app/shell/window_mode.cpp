/*
 * Converts the maximized flag to and from a small JSON object such as {"maximized":true}, with
 * unusable input read as no value.
 */
#include "app/shell/window_mode.h"

#include "core/json.h"

namespace kestrova {

std::optional<bool> decodeWindowMode(std::string_view bytes) {
  // The size is checked first, so oversized input is never parsed.
  if (bytes.size() > kWindowModeMaxBytes) return std::nullopt;
  try {
    const Json j = Json::parse(bytes);
    if (!j.is_object()) return std::nullopt;
    auto m = j.find("maximized");
    if (m == j.end() || !m->is_boolean()) return std::nullopt;
    return m->get<bool>();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::string encodeWindowMode(bool maximized) {
  Json j = Json::object();
  j["maximized"] = maximized;
  return j.dump();
}

}  // namespace kestrova
