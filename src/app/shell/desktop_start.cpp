#include "app/shell/desktop_start.h"

#include <mutex>
#include <system_error>
#include <thread>

#include "app/shell/app.h"
#include "app/shell/exit.h"
#include "app/shell/window_state.h"
#include "app/shell/main_instance.h"
#include "app/shell/version.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/model.h"
#include "core/paths.h"
#include "platform/dialogs.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "platform/windows_list.h"
#include "updater/helper.h"
#include "webview/desktop.h"

namespace kestrova {

namespace {

webview::Colour backgroundFor(const std::string& theme) {
  if (theme == "dark") return {0x0e, 0x1f, 0x30, 0xff};
  if (theme == "kestrova") return {0xf4, 0xfb, 0xff, 0xff};
  return {0xf3, 0xf6, 0xf9, 0xff};
}

// The update helper waits for this build's word; a refusal is not shown (the helper gives up).
void acknowledgeUpdate(const std::filesystem::path& configDir, const std::string& plan, const std::string& version) {
  (void)updater::Acknowledge(configDir, core::PathFromUtf8(plan), version);
}

// The screen that holds the window, else the primary one.
std::optional<webview::Screen> windowScreen(webview::Desktop& d) {
  if (auto s = d.WindowScreen()) return s;
  const auto screens = d.Screens();
  for (const auto& s : screens)
    if (s.primary) return s;
  if (screens.empty()) return std::nullopt;
  return screens.front();
}

// The main window's services for its preferences and the exit protocol.
void wireMainWindow(App& app, webview::Desktop& d) {
  app.windowPrefs->readMode = [&d]() -> Result<bool> { return d.IsMaximised(); };
  app.windowPrefs->readScreen = [&d]() -> Result<ScreenSize> {
    auto s = windowScreen(d);
    if (!s) return Fail(Error("Не удалось определить параметры экрана"));
    const ScreenSize size{s->pixelWidth, s->pixelHeight};
    if (size.width <= 0 || size.height <= 0) return Fail(Error("Некорректное разрешение экрана"));
    return size;
  };
  AttachExitWindow(app, ExitWindow{
                            .warn =
                                [&d](const std::string& text) {
                                  d.ShowMessage({.kind = webview::MessageKind::Warning,
                                                 .title = "Romexis",
                                                 .message = text,
                                                 .buttons = {}});
                                },
                            .quit = [&d] { d.Quit(); },
                            .remember = [&app] { rememberMainWindow(app); },
                            .pageAnswers = [&d] { return d.PageAnswers(); },
                        });
}

void prepareMainWindow(App& app, webview::Desktop& d) {
  MainWindowCommands c;
  c.workArea = [&d]() -> Result<ScreenSize> {
    auto s = windowScreen(d);
    if (!s || s->dpi <= 0) return Fail(Error("Не удалось определить масштаб окна"));
    if (s->workArea.width <= 0 || s->workArea.height <= 0) return Fail(Error("Некорректная рабочая область экрана"));
    return ScreenSize{s->workArea.width, s->workArea.height};
  };
  c.fallback = [&d]() -> ScreenSize {
    auto s = windowScreen(d);
    if (!s) return {};
    return {s->bounds.width, s->bounds.height - 64};
  };
  c.setMinSize = [&d](int w, int h) { d.SetMinSize(w, h); };
  c.setSize = [&d](int w, int h) { d.SetSize(w, h); };
  c.centre = [&d] { d.Centre(); };
  c.maximise = [&d] { d.Maximise(); };
  kestrova::prepareMainWindow(*app.windowPrefs, c);
}

}  // namespace

std::string frameworkInstanceId(const std::filesystem::path& configDir) {
  return "d3e7a0aa-392f-4470-a9a9-" + core::Sha256Hex(core::Utf8Of(configDir)).substr(0, 12);
}

Status writeMainInstance(const std::filesystem::path& configDir) {
  auto me = platform::CurrentProcess();
  if (!me) return Fail(me.error());
  return core::AtomicWrite(configDir / core::PathFromUtf8(kMainInstanceFile),
                           encodeMainInstance({me->pid, me->created}), 0600);
}

bool secondStart(const std::filesystem::path& configDir, const SecondStartOptions& options) {
  for (int i = 0; i < options.tries; ++i) {
    if (i > 0) std::this_thread::sleep_for(options.interval);
    auto bytes = core::ReadFile(configDir / core::PathFromUtf8(kMainInstanceFile));
    if (!bytes) continue;
    auto r = decodeMainInstance(*bytes);
    if (!r) continue;
    if (r->pid == 0 || !platform::Alive(r->pid, r->created)) continue;
    platform::FocusMainWindow(r->pid, r->created);
    return true;
  }
  return false;
}

int runDesktop(const std::optional<std::string>& updatedPlan) { return runDesktop(updatedPlan, AppOptions{}); }

int runDesktop(const std::optional<std::string>& updatedPlan, const AppOptions& appOptions) {
  return runDesktop(updatedPlan, appOptions, {});
}

namespace {

// The configuration folder, made when missing; a failure is shown.
std::optional<std::filesystem::path> configFolder(const AppOptions& appOptions) {
  auto dir = appOptions.configDir.empty() ? platform::ConfigDir() : Result<std::filesystem::path>(appOptions.configDir);
  if (!dir) {
    platform::ShowStartupError(dir.error());
    return std::nullopt;
  }
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  return *dir;
}

// The instance lock of the configuration folder, held until the program ends; none when another
// instance holds it (its window is brought forward) or it cannot be had (the failure is shown).
std::optional<platform::InstanceLock> firstInstance(const std::filesystem::path& dir) {
  auto lock = platform::SingleInstance(platform::InstanceMutexName(dir));
  if (!lock) {
    platform::ShowStartupError(lock.error());
    return std::nullopt;
  }
  if (!lock->Acquired()) {
    secondStart(dir);
    return std::nullopt;
  }
  return std::move(*lock);
}

// main-instance.json, App with its bound operations, and what an update helper that was ended
// left beside the program.
Result<std::unique_ptr<App>> startApp(const std::filesystem::path& dir, const AppOptions& appOptions,
                                      webview::Bindings& table) {
  if (auto s = writeMainInstance(dir); !s) return Fail(std::move(s.error()));
  AppOptions ao = appOptions;
  ao.configDir = dir;
  auto made = NewApp(ao);
  if (!made) return Fail(std::move(made.error()));
  if (auto program = platform::ProgramPath()) updater::RemoveLeftovers(dir, *program);
  if (auto s = (*made)->Register(table); !s) return Fail(std::move(s.error()));
  (*made)->holdPushesUntilState();
  return std::move(*made);
}

// The main window's web profile.
std::filesystem::path mainWindowData(const std::filesystem::path& dir) { return dir / core::PathFromUtf8("Main"); }

// The main window's look before its hooks: hidden until the page has loaded, in the theme's
// colours.
webview::DesktopOptions mainWindowLook(App& app, const std::filesystem::path& dir, webview::Bindings& table) {
  std::string theme;
  app.Store().Read([&](const core::Library& l) { theme = l.settings.theme; });
  webview::DesktopOptions o;
  o.title = "Kestrova";
  o.width = 1100;
  o.height = 760;
  o.minWidth = 640;
  o.minHeight = 480;
  o.startHidden = true;
  o.background = backgroundFor(theme);
  o.darkFrame = theme == "dark";
  o.dataPath = mainWindowData(dir);
  o.bound = &table;
  o.fallback = [&app](const webview::SchemeRequest& r) { return app.serveLocalMedia(r); };
  o.singleInstanceId = frameworkInstanceId(dir);
  return o;
}

// Background tasks may still push events while the window goes away; they then reach nothing.
struct eventTarget {
  std::mutex mu;
  webview::Desktop* window = nullptr;  // mu
};

// The main window's run: what its hooks share.
struct mainWindowRun {
  App& app;
  const webview::Bindings& table;
  const std::filesystem::path dir;
  const std::optional<std::string>& updatedPlan;
  const AppOptions& appOptions;
  const std::function<void(webview::Desktop& window)>& shown;
  webview::Desktop* window = nullptr;
  std::atomic<bool> started = false;
  std::shared_ptr<eventTarget> target = std::make_shared<eventTarget>();

  void secondInstance() {
    if (!started) return;
    if (window->IsMinimised()) window->Unminimise();
    window->Show();
  }

  // The framework's start-up hook: App starts with the window as its event sink.
  void startup(Context ctx) {
    {
      std::lock_guard l(target->mu);
      target->window = window;
    }
    const PageStandIn& standIn = appOptions.pageStandIn;
    app.startup(std::move(ctx), [target = target, events = standIn.events](const std::string& name,
                                                                           const webview::EventPayload& payload) {
      std::lock_guard l(target->mu);
      if (!target->window) return;
      target->window->Emit(name, payload);
      // Like the page's copy, on the window's thread: the stand-in sees an event only once the
      // hook that sent it (the close decision) has returned, as the page does.
      if (events) target->window->Post([events, name, payload] { events(name, payload); });
    });
    started = true;
    if (standIn.attached) standIn.attached(table);
  }

  void pageLoaded() {
    prepareMainWindow(app, *window);
    window->Show();
    if (updatedPlan) {
      const std::filesystem::path configDir = dir;
      const std::string plan = *updatedPlan;
      const std::string version = currentVersion().version;
      std::thread([configDir, plan, version] { acknowledgeUpdate(configDir, plan, version); }).detach();
    }
    if (shown) shown(*window);
    if (appOptions.pageLoaded) appOptions.pageLoaded(app);
  }

  void hook(webview::DesktopOptions& o) {
    o.onSecondInstance = [this] { secondInstance(); };
    o.onStartup = [this](Context ctx) { startup(std::move(ctx)); };
    o.onPageLoaded = [this] { pageLoaded(); };
    o.onBeforeClose = [this] { return beforeCloseHook(app); };
    o.onShutdown = [this] {
      rememberMainWindow(app);
      app.stopTasks();
    };
  }

  // Once the window has gone, events reach nothing.
  void ended() {
    {
      std::lock_guard l(target->mu);
      target->window = nullptr;
    }
    if (appOptions.pageStandIn.detached) appOptions.pageStandIn.detached();
  }
};

// The framework's dialogs and frame for App's operations.
void giveDialogs(App& app, webview::Desktop& window) {
  app.chooseFolder = [&window](const std::string& title, const std::filesystem::path& start) {
    return window.OpenFolder(webview::FileDialog{.title = title, .folder = start});
  };
  app.setDarkFrame = [&window](bool dark) { window.SetFrameTheme(dark); };
  app.saveFile = [&window](const std::string& title, const std::filesystem::path& folder, const std::string& name,
                           const std::string& label, const std::string& pattern) {
    return window.SaveFile(webview::FileDialog{
        .title = title, .folder = folder, .fileName = name, .filters = {webview::FileFilter{label, {pattern}}}});
  };
  app.openFile = [&window](const std::string& title, const std::filesystem::path& folder) {
    return window.OpenFile(webview::FileDialog{.title = title, .folder = folder});
  };
  app.openFiles = [&window](const std::string& title, const std::string& label, const std::string& pattern) {
    return window.OpenFiles(webview::FileDialog{.title = title, .filters = {webview::FileFilter{label, {pattern}}}});
  };
}

}  // namespace

int runDesktop(const std::optional<std::string>& updatedPlan, const AppOptions& appOptions,
               const std::function<void(webview::Desktop& window)>& shown) {
  const auto dir = configFolder(appOptions);
  if (!dir) return 0;
  const auto lock = firstInstance(*dir);  // held until the program ends
  if (!lock) return 0;
  webview::Bindings table;
  // With a large library its opening takes about as long as the browser engine's start: the
  // two go side by side. A failure is shown here, on the window's thread.
  Result<std::unique_ptr<App>> made = Fail(Error("not started"));
  webview::PrepareHostWhile(mainWindowData(*dir), webview::kPageScheme,
                            [&] { made = startApp(*dir, appOptions, table); });
  if (!made) {
    platform::ShowStartupError(made.error());
    return 0;
  }
  const std::unique_ptr<App> app = std::move(*made);
  mainWindowRun run{.app = *app, .table = table, .dir = *dir, .updatedPlan = updatedPlan,
                    .appOptions = appOptions, .shown = shown};
  webview::DesktopOptions o = mainWindowLook(*app, *dir, table);
  run.hook(o);
  webview::Desktop desktop(std::move(o));
  run.window = &desktop;
  wireMainWindow(*app, desktop);
  giveDialogs(*app, desktop);
  auto ran = desktop.Run();
  run.ended();
  if (!ran) platform::ShowStartupError(ran.error());
  return 0;
}

}  // namespace kestrova
