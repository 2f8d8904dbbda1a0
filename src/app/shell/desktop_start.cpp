#include "app/shell/desktop_start.h"

#include <mutex>
#include <system_error>
#include <thread>

#include "app/shell/app.h"
#include "app/shell/features.h"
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
  ExitSeams& seams = app.exitSeams;
  seams.quit = [&d] { d.Quit(); };
  seams.warn = [&d](const std::string& text) {
    d.ShowMessage({.kind = webview::MessageKind::Warning, .title = "Romexis", .message = text, .buttons = {}});
  };
  seams.remember = [&app] { rememberMainWindow(app); };
  features::AttachMainWindow(app);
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
  return core::AtomicWrite(configDir / kMainInstanceFile, encodeMainInstance({me->pid, me->created}), 0600);
}

bool secondStart(const std::filesystem::path& configDir, const SecondStartOptions& options) {
  for (int i = 0; i < options.tries; ++i) {
    if (i > 0) std::this_thread::sleep_for(options.interval);
    auto bytes = core::ReadFile(configDir / kMainInstanceFile);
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

int runDesktop(const std::optional<std::string>& updatedPlan, const AppOptions& appOptions,
               const std::function<void(webview::Desktop& window)>& shown) {
  // The configuration folder.
  auto dir = appOptions.configDir.empty() ? platform::ConfigDir() : Result<std::filesystem::path>(appOptions.configDir);
  if (!dir) {
    platform::ShowStartupError(dir.error());
    return 0;
  }
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  // 2, 3. The instance lock.
  auto lock = platform::SingleInstance(platform::InstanceMutexName(*dir));
  if (!lock) {
    platform::ShowStartupError(lock.error());
    return 0;
  }
  if (!lock->Acquired()) {
    secondStart(*dir);
    return 0;
  }
  if (auto s = writeMainInstance(*dir); !s) {
    platform::ShowStartupError(s.error());
    return 0;
  }
  AppOptions ao = appOptions;
  ao.configDir = *dir;
  auto made = NewApp(ao);
  if (!made) {
    platform::ShowStartupError(made.error());
    return 0;
  }
  App& app = **made;
  // What an update helper that was ended left beside the program.
  if (auto program = platform::ProgramPath()) updater::RemoveLeftovers(*dir, *program);
  webview::Bindings table;
  if (auto s = app.Register(table); !s) {
    platform::ShowStartupError(s.error());
    return 0;
  }
  app.holdPushesUntilState();

  // The main window.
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
  o.dataPath = *dir / "Main";
  o.bound = &table;
  o.fallback = [&app](const webview::SchemeRequest& r) { return app.serveLocalMedia(r); };
  o.singleInstanceId = frameworkInstanceId(*dir);
  webview::Desktop* window = nullptr;
  std::atomic<bool> started = false;
  // Background tasks may still push events while the window goes away; they then reach nothing.
  struct EventTarget {
    std::mutex mu;
    webview::Desktop* window = nullptr;
  };
  auto target = std::make_shared<EventTarget>();
  o.onSecondInstance = [&] {
    if (!started) return;
    if (window->IsMinimised()) window->Unminimise();
    window->Show();
  };
  const PageStandIn& standIn = appOptions.pageStandIn;
  o.onStartup = [&](Context ctx) {
    {
      std::lock_guard l(target->mu);
      target->window = window;
    }
    app.startup(std::move(ctx), [target, events = standIn.events](const std::string& name,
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
  };
  o.onPageLoaded = [&] {
    prepareMainWindow(app, *window);
    window->Show();
    if (updatedPlan) {
      const std::filesystem::path configDir = *dir;
      const std::string plan = *updatedPlan;
      const std::string version = currentVersion().version;
      std::thread([configDir, plan, version] { acknowledgeUpdate(configDir, plan, version); }).detach();
    }
    if (shown) shown(*window);
    if (appOptions.pageLoaded) appOptions.pageLoaded(app);
  };
  o.onBeforeClose = [&] { return beforeCloseHook(app); };
  o.onShutdown = [&] {
    rememberMainWindow(app);
    app.stopTasks();
  };
  webview::Desktop desktop(std::move(o));
  window = &desktop;
  wireMainWindow(app, desktop);
  app.chooseFolder = [&](const std::string& title, const std::filesystem::path& start) {
    return window->OpenFolder(webview::FileDialog{.title = title, .folder = start});
  };
  app.setDarkFrame = [&](bool dark) { window->SetFrameTheme(dark); };
  app.saveFile = [&](const std::string& title, const std::filesystem::path& folder, const std::string& name,
                     const std::string& label, const std::string& pattern) {
    return window->SaveFile(webview::FileDialog{
        .title = title, .folder = folder, .fileName = name, .filters = {webview::FileFilter{label, {pattern}}}});
  };
  app.openFile = [&](const std::string& title, const std::filesystem::path& folder) {
    return window->OpenFile(webview::FileDialog{.title = title, .folder = folder});
  };
  app.openFiles = [&](const std::string& title, const std::string& label, const std::string& pattern) {
    return window->OpenFiles(webview::FileDialog{.title = title, .filters = {webview::FileFilter{label, {pattern}}}});
  };
  auto ran = desktop.Run();
  {
    std::lock_guard l(target->mu);
    target->window = nullptr;
  }
  if (standIn.detached) standIn.detached();
  if (!ran) platform::ShowStartupError(ran.error());
  // The instance lock goes with `lock`.
  return 0;
}

}  // namespace kestrova
