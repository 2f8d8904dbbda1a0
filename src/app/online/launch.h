#pragma once
// Opening a CT of the service in the online 3D viewer: the launch asks the service for a
// viewing ticket and starts the online window process (this program with --online-window and
// a request file); the library's `online` list records every started window until a watcher
// sees it end. One online window per user's library at a time.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/library/signed_in.h"
#include "app/shell/app.h"
#include "app/online/saves.h"
#include "app/online/start_address.h"
#include "core/model.h"

namespace kestrova {

inline constexpr const char* kOnlineWindowOpenText =
    "Окно онлайн-просмотра уже открыто. Закройте его, чтобы открыть КТ онлайн снова.";
inline constexpr const char* kServiceUnavailableText = "Сервис временно недоступен. Локальные КТ можно открывать.";
inline constexpr const char* kOfflineText = "Нет сети. Вы можете открыть КТ, сохранённые на этом компьютере.";
inline constexpr const char* kBadLaunchRequestText = "Некорректный запрос запуска";
inline constexpr const char* kBadViewerText = "Недопустимая версия Romexis";
inline constexpr const char* kBadStartAddressText = "Сервер вернул недопустимый адрес";
inline constexpr const char* kOnlineWindowClosedText = "Окно онлайн-просмотра уже закрыто";

struct onlineWindowStatus {
  bool open = false;
  std::int64_t fileId = 0;
  std::int64_t recordId = 0;
};
Json ToJson(const onlineWindowStatus& s);

// Some recorded window process still runs as recorded.
bool hasOnlineWindow(const std::vector<core::Running>& online);
onlineWindowStatus onlineStatus(const core::Library& lib);
onlineWindowStatus onlineStatus(App& app);

// The launch pipeline; empty saveId / viewerId when none.
Result<Json> startOnline(App& app, std::int64_t fileId, const std::string& requestId, const std::string& saveId,
                         const std::string& viewerId);
// Writes the request file, starts the window process, records and watches it.
Status openOnline(App& app, const std::string& url, const std::string& owner,
                  const std::optional<onlineSaveConfig>& save, std::int64_t recordId);
// Closes every recorded online window; the first that stays open ends it with its error.
Status closeOnline(App& app);

// Bound operations.
Result<Json> StartOnline(App& app, std::int64_t fileId, const std::string& requestId);
Result<Json> StartOnlineVersion(App& app, std::int64_t fileId, const std::string& requestId, const std::string& viewerId);
Result<Json> StartOnlineSaved(App& app, std::int64_t fileId, const std::string& requestId, const std::string& saveId);
Result<Json> OnlineStatus(App& app);
Result<Json> FocusOnline(App& app);


Status RegisterOnline(App& app, webview::Bindings& table);

}  // namespace kestrova
