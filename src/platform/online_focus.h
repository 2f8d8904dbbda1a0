#pragma once
// Bringing the online viewer window (a window of our second process) forward from the desktop
// application, the ready mark that tells the desktop side the window can answer, the online
// window's own side of the hand-over, and its full-screen switcher. The desktop side asks by a
// named message; the online window brings itself forward.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "platform/windows_list.h"

namespace kestrova::platform {

inline constexpr std::string_view kMainWindowMissingText = "Главное окно ещё не создано";
inline constexpr std::string_view kNotOwnWindowText = "Окно не принадлежит приложению";
inline constexpr std::string_view kOnlineWindowClosedText = "Окно онлайн-просмотра уже закрыто";
inline constexpr std::string_view kOnlineFocusElsewhereText =
    "Окно КТ открыто. Выберите его на панели задач: фокус уже переключён в другое приложение";
inline constexpr std::string_view kOnlineFocusUnpreparedText = "Не удалось подготовить переключение окна онлайн-просмотра";
inline constexpr std::string_view kOnlineFocusTimeoutText =
    "Не удалось переключиться в окно онлайн-просмотра. Окно не закрыто; выберите его на панели задач";
inline constexpr std::string_view kFullscreenOwnText = "Полноэкранный режим доступен только собственному окну приложения";
inline constexpr std::string_view kFullscreenEnterText = "Не удалось открыть КТ на весь экран";
inline constexpr std::string_view kFullscreenRestoreText = "Не удалось восстановить положение окна КТ";
inline constexpr std::string_view kFullscreenScreenText = "Не удалось определить экран для КТ";
inline constexpr std::string_view kMaximizeOnlineText = "Не удалось развернуть окно КТ";
inline constexpr std::string_view kFullscreenSaveText = "Не удалось сохранить положение окна КТ";
inline constexpr std::string_view kFullscreenFrameText = "Не удалось восстановить рамку окна КТ";
inline constexpr std::string_view kFullscreenStyleText = "Не удалось изменить оформление окна КТ";
inline constexpr std::string_view kScreenUnknownText = "Не удалось определить параметры экрана";

// --- the desktop application's side ---

// The last unowned window of this process with the main-window class.
Result<WindowHandle> MainWindowHandle();
// The window exists and belongs to this process.
Status OwnWindow(WindowHandle window);

struct OnlineFocusOptions {
  std::chrono::milliseconds limit{12000};
  std::chrono::milliseconds period{50};
  std::chrono::milliseconds stable{250};
};

// The ready online window of the process (pid, created): 0 while none carries the ready mark;
// "Окно онлайн-просмотра уже закрыто" when that process no longer runs.
Result<WindowHandle> OnlineWindow(std::uint32_t pid, std::uint64_t created);

// What the hand-over looks at and does; tests replace them.
struct OnlineForegroundOps {
  std::function<Result<WindowHandle>()> find;         // OnlineWindow
  std::function<Status(WindowHandle online)> post;    // the grant and the focus message
  std::function<Result<WindowHandle>()> foreground;  // the active window
};
// Waits until the online window has held the foreground for `stable`, posting to each online
// window handle once; ends early when the user went to another program.
Status waitOnlineForeground(const Context& ctx, WindowHandle from, std::chrono::milliseconds period,
                            std::chrono::milliseconds stable, const OnlineForegroundOps& ops);

// Lets process `pid` take the foreground when it asks next (Windows keeps a foreground lock that
// one process lifts for another; nothing to do where there is none).
void allowForegroundFor(std::uint32_t pid);

// From this process's main window.
Status FocusOnlineWindow(const Context& ctx, std::uint32_t pid, std::uint64_t created);
Status FocusOnlineWindowFrom(const Context& ctx, WindowHandle from, std::uint32_t pid, std::uint64_t created,
                             const OnlineFocusOptions& options = {});

// --- the online window's side ---

// Sets the ready mark on a window of this process; true when set.
bool MarkOnlineWindowReady(WindowHandle window);
// The named focus message: restores and raises `window` (calling `focus` to move keyboard focus
// into the page) when the foreground is none, the requesting window (`first`) or the window
// itself. True for the focus message, whether or not it acted.
bool HandleOnlineFocus(WindowHandle window, std::uint64_t message, long first, long second,
                       const std::function<void()>& focus);
// After the online window goes: the desktop application's main window comes forward when the
// process (pid, created) still runs and `window` (ours) holds the foreground.
void ReturnToMainWindow(WindowHandle window, std::uint32_t pid, std::uint64_t created);

// Named messages that reach one window of this process's GUI, for as long as the watch lives.
// Created and dropped on the GUI thread; the handler runs there.
class WindowMessageWatch {
 public:
  virtual ~WindowMessageWatch() = default;
};
using WindowMessageHandler = std::function<bool(std::uint64_t message, long first, long second)>;
Result<std::unique_ptr<WindowMessageWatch>> WatchWindowMessages(WindowHandle window, WindowMessageHandler handler);

// The primary screen's size in pixels (GUI thread).
struct ScreenSize {
  int width = 0;
  int height = 0;
};
Result<ScreenSize> PrimaryScreenSize();

// Whether Shift, Ctrl, Alt or a Windows (Super) key is held now (GUI thread).
bool ModifierKeysHeld();

// Full screen of one window of this process, used on its GUI thread only.
class FullscreenWindow {
 public:
  FullscreenWindow(const FullscreenWindow&) = delete;
  FullscreenWindow& operator=(const FullscreenWindow&) = delete;
  ~FullscreenWindow();
  bool Active() const { return active_; }
  // Covers the whole monitor, or returns to the placement it had before.
  Status Set(bool on);
  // Leaves full screen and maximizes.
  Status Maximize();

  struct Impl;
  explicit FullscreenWindow(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
  bool active_ = false;
};
Result<std::unique_ptr<FullscreenWindow>> NewFullscreenWindow(WindowHandle window);

}  // namespace kestrova::platform
