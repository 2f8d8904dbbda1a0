#pragma once
// The online window's request file (online-<id>.json in the configuration folder): the start
// address, the web-view profile and, when the viewing may be saved, where. The desktop writes
// it and the window process reads it once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace kestrova {

inline constexpr const char* kBadSaveFolderText = "Недопустимая папка сохранения";
inline constexpr const char* kBadWindowRequestText = "Недопустимый запрос окна";
inline constexpr const char* kBrokenWindowRequestText = "Некорректный запрос окна";
inline constexpr const char* kBadDesktopAddressText = "Недопустимый адрес рабочего стола";

struct onlineSaveConfig {
  std::string token;
  std::string owner;
  std::int64_t fileId = 0;
  std::string root;
  std::string directory;
  bool operator==(const onlineSaveConfig&) const = default;
};
Json ToJson(const onlineSaveConfig& c);
// Every key present with its type, else "Недопустимая папка сохранения".
Result<onlineSaveConfig> onlineSaveConfigFromJson(const Json& j);

struct onlineWindowRequest {
  std::string url;
  std::string profile;
  std::optional<onlineSaveConfig> save;
  bool operator==(const onlineWindowRequest&) const = default;
};
// Fails with "Некорректный запрос окна" when the bytes are not JSON, "Недопустимый адрес рабочего
// стола" without a text "url" and "profile", and the save's text for a "save" of the wrong shape
// (null is none). The address and the folders are checked by the window.
Result<onlineWindowRequest> decodeOnlineRequest(std::string_view bytes);
std::string encodeOnlineRequest(const onlineWindowRequest& request);

}  // namespace kestrova
