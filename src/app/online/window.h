#pragma once
// The online window process: this program started with --online-window and a request file
// shows the service's online 3D viewer in one web-view window of its own, with full screen on
// F11, the question to save the viewing when it is closed, and the foreground handed back to
// the desktop application when it goes. It holds no sign-in; its only credential is the save
// token of its request.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/online/saves.h"
#include "app/online/start_address.h"
#include "core/error.h"

namespace kestrova {

inline constexpr const char* kOnlineWindowTitle = "Kestrova — КТ онлайн";
inline constexpr const char* kOnlineSavingTitle = "Kestrova — ответьте в окне Romexis; сохраняем КТ…";
inline constexpr const char* kSaveOwnerMismatchText = "Неверный владелец сохранения";
// The online window's icon group in the program file.
inline constexpr unsigned kOnlineWindowIconId = 3;
inline constexpr const char* kNoWebViewText = "Не удалось открыть WebView2. Установите Microsoft Edge WebView2 Runtime";
inline constexpr const char* kSaveQuestionTitle = "Сохранить изменения КТ?";
inline constexpr const char* kSaveQuestionText =
    "Сохранить изменения?\n\nДа — сохранить и закрыть.\nНет — закрыть без сохранения.\nОтмена — продолжить работу.";
inline constexpr unsigned kSaveQuestionStyle = 0x223;


// The window's size for a primary screen of cx × cy pixels.
struct windowSize {
  int width = 0;
  int height = 0;
  bool operator==(const windowSize&) const = default;
};
windowSize onlineWindowSize(int cx, int cy);

// F11 without Shift, Ctrl, Alt or a Windows key toggles full screen.
bool togglesFullscreen(unsigned key, bool modifiersHeld);

// What the window process needs besides its request; tests replace entries.
struct OnlineWindowOptions {
  std::filesystem::path configDir;  // empty: the user's configuration folder
  std::string serviceOrigin;        // empty: the build's service
  // PEM file trusted instead of the system's by the save requests, and by the web view besides
  // the system's CAs on the service's host only.
  std::string serviceCA;
  std::chrono::milliseconds stateLimit{4000};
  std::chrono::milliseconds saveLimit{360000};
};

// The checks of the request file, then the window; returns when the window has gone.
Status runOnlineWindow(const std::filesystem::path& requestFile, const OnlineWindowOptions& options = {});
// The role: runs the window and shows any failure in the start-up error box.
int onlineWindowRole(const std::string& requestFile, const OnlineWindowOptions& options = {});

}  // namespace kestrova
