// The visit event's own rules, apart from the service calls, so that the delivery journal
// can be read without the client.
#include "client/client.h"

#include <regex>

#include "core/crypto.h"

namespace kestrova::client {

bool Visit::Valid() const {
  static const std::regex kVersion("^[A-Za-z0-9][A-Za-z0-9.+_-]{0,99}$");
  return core::IsHexID(visitId) && (mode == "password" || mode == "remember") && std::regex_match(appVersion, kVersion);
}

Json ToJson(const Visit& v) {
  Json j = Json::object();
  j["visitId"] = v.visitId;
  j["mode"] = v.mode;
  j["appVersion"] = v.appVersion;
  return j;
}

}  // namespace kestrova::client
