/*
 * Converts the window request between its structs and JSON text. Decoding checks only that keys
 * are present with the right types, and each kind of failure has its own text; encoding writes
 * what decoding accepts, so a request survives the round trip.
 */
#include "app/online/window_request.h"

namespace kestrova {

Json ToJson(const onlineSaveConfig& c) {
  return Json{{"token", c.token}, {"owner", c.owner}, {"fileId", c.fileId}, {"root", c.root}, {"directory", c.directory}};
}

Result<onlineSaveConfig> onlineSaveConfigFromJson(const Json& j) {
  const Error bad(kBadSaveFolderText, ErrorKind::Invalid);
  if (!j.is_object()) return Fail(bad);
  for (const char* k : {"token", "owner", "root", "directory"})
    if (!j.contains(k) || !j[k].is_string()) return Fail(bad);
  // A fractional number such as 5.0 is refused too, since it is not stored as an integer.
  if (!j.contains("fileId") || !j["fileId"].is_number_integer()) return Fail(bad);
  return onlineSaveConfig{j["token"].get<std::string>(), j["owner"].get<std::string>(),
                          j["fileId"].get<std::int64_t>(), j["root"].get<std::string>(),
                          j["directory"].get<std::string>()};
}

Result<onlineWindowRequest> decodeOnlineRequest(std::string_view bytes) {
  // With exceptions turned off, broken text yields a discarded value, which is tested next.
  const Json request = Json::parse(bytes, nullptr, false);
  if (request.is_discarded()) return Fail(Error(kBrokenWindowRequestText, ErrorKind::Invalid));
  if (!request.is_object() || !request.contains("url") || !request["url"].is_string() ||
      !request.contains("profile") || !request["profile"].is_string())
    return Fail(Error(kBadDesktopAddressText, ErrorKind::Invalid));
  onlineWindowRequest r{request["url"].get<std::string>(), request["profile"].get<std::string>(), std::nullopt};
  // A missing or null save means the viewing cannot be saved, but a malformed one fails the whole
  // request instead of being dropped.
  if (request.contains("save") && !request["save"].is_null()) {
    auto config = onlineSaveConfigFromJson(request["save"]);
    if (!config) return Fail(config.error());
    r.save = std::move(*config);
  }
  return r;
}

std::string encodeOnlineRequest(const onlineWindowRequest& request) {
  Json j{{"url", request.url}, {"profile", request.profile}};
  if (request.save) j["save"] = ToJson(*request.save);
  return j.dump();
}

}  // namespace kestrova
