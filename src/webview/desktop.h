#pragma once
// The desktop framework of the main window, on the window host: the page from the embedded
// files, the one bound object called by name through a dispatch table, events to the page, the
// life-cycle hooks, window commands, dialogs, clipboard writing and quit.
//
// The page reaches the bound object by posting JSON text {id, name, args} to
// the host's carrier, window.__kestrovaPost("kestrova", text); the answer comes back as
// window.__kestrovaBridge.reply({id, result}) or, on failure, reply({id, error}); events
// arrive as window.__kestrovaBridge.event(name, payload), and the state map as
// window.__kestrovaBridge.state(push), the whole map or what changed since the last push.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "webview/assets.h"
#include "webview/bindings.h"
#include "webview/event_payload.h"
#include "webview/webview.h"

namespace kestrova::webview {

inline constexpr std::string_view kPageScheme = "kestrova";
inline constexpr std::string_view kPageOrigin = "kestrova://app/";
// The page shown when the program's page failed again after its reload, with a way to restart it.
inline constexpr std::string_view kFailedPage = "kestrova://failed/";

// The page has not loaded within DesktopOptions::pageLoadLimit.
inline constexpr std::string_view kPageLateText =
    "Окно Kestrova не загрузилось. Нажмите «Повторить» или закройте программу и запустите её снова";
inline constexpr std::string_view kRetryLabel = "Повторить";
inline constexpr std::string_view kCloseLabel = "Закрыть";

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// One monitor. Its rectangles are in 96-DPI units (those of SetSize and SetMinSize), each
// position scaled by the monitor's own DPI; its full size in the device's pixels is given beside
// them, since 125 % and 150 % do not convert back exactly.
struct Screen {
  Rect bounds;
  Rect workArea;  // without task bars and docks
  int dpi = 96;   // 96 is 100 %, 120 is 125 %, 144 is 150 %
  int pixelWidth = 0, pixelHeight = 0;
  bool primary = false;
};

struct FileFilter {
  std::string name;                   // "Изображения"
  std::vector<std::string> patterns;  // "*.png"
};

struct FileDialog {
  std::string title;
  std::filesystem::path folder;  // start folder, empty for the default
  std::string fileName;          // proposed name (save)
  std::vector<FileFilter> filters;
};

enum class MessageKind { Info, Warning, Error, Question };

struct MessageDialog {
  MessageKind kind = MessageKind::Info;
  std::string title;
  std::string message;
  // Button labels, first is the default; empty gives one "OK".
  std::vector<std::string> buttons;
};

class Desktop;

struct DesktopOptions {
  std::string title;
  int width = 1100, height = 760;
  int minWidth = 0, minHeight = 0;
  bool startHidden = false;
  Colour background;
  bool darkFrame = false;
  std::filesystem::path dataPath;  // the web-view's profile folder

  FallbackHandler fallback;       // every path that is not a page file
  const Bindings* bound = nullptr;  // the one bound object

  // The framework's own single-instance lock, per user: a second start of the same user with the
  // same id (letters, digits, "." and "-") signals the first (onSecondInstance runs there) and
  // its Run returns at once.
  std::string singleInstanceId;
  std::function<void()> onSecondInstance;

  // How long the page may take to load from each navigation to it; then the window is shown
  // with an error and a retry. 0 waits for ever.
  std::chrono::milliseconds pageLoadLimit{30000};

  std::function<void(Context)> onStartup;  // before the page loads; the context ends at shutdown
  // The page has loaded: once a run, as its start work is done once; a reload after its process
  // failed does not call it again.
  std::function<void()> onPageLoaded;
  std::function<bool()> onBeforeClose;  // true keeps the window open
  std::function<void()> onShutdown;     // the window is about to go
};

class Desktop {
 public:
  explicit Desktop(DesktopOptions options);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Opens the window and runs until it has closed, on the calling thread, which then owns the
  // window (on Linux the thread that owns GTK).
  Status Run();

  // Everything below may be called from any thread; before Run or after the window has gone
  // commands do nothing and queries answer false/empty.
  void Emit(const std::string& name, const EventPayload& payload);
  void Show();
  void Hide();
  // Sizes of the page in 96-DPI units.
  void SetSize(int width, int height);
  void SetMinSize(int width, int height);
  void Centre();
  void Maximise();
  void Unmaximise();
  bool IsMaximised();
  void Minimise();
  void Unminimise();
  bool IsMinimised();
  void EnterFullScreen();
  void LeaveFullScreen();
  bool IsFullScreen();
  std::vector<Screen> Screens();
  // The screen that holds the window (the nearest one), with the window's own DPI.
  std::optional<Screen> WindowScreen();
  // The window's position on the desktop (in the desktop's coordinates, those of SetPosition) and
  // the size of its page in 96-DPI units.
  std::optional<Rect> Bounds();
  void SetPosition(int x, int y);
  void SetFrameTheme(bool dark);
  void SetBackground(Colour colour);
  // The label of the chosen button, empty when the box was closed.
  std::string ShowMessage(const MessageDialog& dialog);
  // Empty result when the user cancelled.
  std::optional<std::filesystem::path> OpenFile(const FileDialog& dialog);
  std::vector<std::filesystem::path> OpenFiles(const FileDialog& dialog);
  std::optional<std::filesystem::path> SaveFile(const FileDialog& dialog);
  std::optional<std::filesystem::path> OpenFolder(const FileDialog& dialog);
  void WriteClipboard(const std::string& text);
  // Ends the application without asking the before-close hook.
  void Quit();
  // The page can answer a question (the exit prompt): true while it loads and runs, false from
  // a failure of its process until the program's page speaks again.
  bool PageAnswers();
  // Runs `fn` on the window's thread after everything queued before it (events to the page,
  // window commands); dropped once the window has gone.
  void Post(std::function<void()> fn);

  // The desktop's id of the main window (an X11 id on Linux), 0 before Run.
  platform::WindowHandle NativeId();
  WebView* Host();

  struct Impl;

 private:
  Json runtimeCall(const std::string& name);
  // The page has not loaded in time, on the window's thread: true when the user retries.
  bool pageLate();
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::webview
