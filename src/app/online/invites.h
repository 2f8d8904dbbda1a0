#pragma once
// Handing the online 3D viewer to somebody else: a guest link to a CT of the service, valid for
// a day, or an invitation into the viewing the user has open right now (to watch or to help).
// The service makes both links; they are checked here before the page copies them.
#include <cstdint>
#include <string>

#include "app/shell/app.h"

namespace kestrova {

inline constexpr const char* kBadGuestLinkRequestText = "Некорректный запрос гостевой ссылки";
inline constexpr const char* kGuestLinkAccountChangedText = "Аккаунт изменился. Создайте ссылку заново";
inline constexpr const char* kBadGuestLinkText = "Сервер вернул недопустимую гостевую ссылку";
inline constexpr const char* kUnknownInviteModeText = "Неизвестный вид приглашения";
inline constexpr const char* kOpenOnlineFirstText = "Сначала откройте этот КТ онлайн";
inline constexpr const char* kViewingClosedText = "Просмотр уже закрыт";
inline constexpr const char* kBadInviteText = "Сервер вернул недопустимое приглашение";

// Bound operations.
Result<Json> CreateGuestLink(App& app, std::int64_t fileId, const std::string& requestId);
Result<Json> CreateOnlineInvite(App& app, std::int64_t fileId, const std::string& mode);
Status RegisterOnlineInvites(App& app, webview::Bindings& table);

}  // namespace kestrova
