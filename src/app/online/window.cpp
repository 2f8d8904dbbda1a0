/*
 * Runs one web-view window for the start address in a request file and settles, on closing,
 * whether the viewing is saved. Control goes from onlineWindowRole through the checks of
 * runOnlineWindow to runOnlineView, which fills an onlineView and blocks in the view's loop. With
 * a save configured, closing is held back while a worker thread asks the service for the state;
 * the window's thread then quits or asks the user, and may start a second worker that saves.
 * Workers reach the window only through Dispatch, and teardown joins them before the view is
 * destroyed.
 */
#include "app/online/window.h"

#include <atomic>
#include <memory>
#include <regex>
#include <system_error>
#include <thread>

#include "app/shell/main_instance.h"
#include "app/shell/patterns.h"
#include "client/endpoint.h"
#include "core/file_system.h"
#include "core/files.h"
#include "core/model.h"
#include "core/paths.h"
#include "core/url_query.h"
#include "kestrova/build_info.h"
#include "platform/dialogs.h"
#include "platform/folders.h"
#include "platform/online_focus.h"
#include "webview/navigation.h"
#include "webview/webview.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

// Uses the same fallback as service.origin in runOnlineView, so the address check and the save
// requests mean the same service.
std::string buildServiceHost(const OnlineWindowOptions& o) {
  return client::Endpoint(o.serviceOrigin.empty() ? std::string_view(build::kServiceOrigin)
                                                  : std::string_view(o.serviceOrigin))
      .Host();
}

const std::regex& requestNamePattern() {
  static const std::regex re("^online-[a-f0-9]{32}\\.json$");
  return re;
}

// The desktop application's main window comes forward when this window still has the focus.
void focusMainAfterOnlineSave(const fs::path& configDir, platform::WindowHandle window) {
  // Every step that fails just ends the attempt: the window is about to go, and bringing the other
  // one forward is only a convenience.
  const fs::path file = configDir / core::PathFromUtf8(kMainInstanceFile);
  if (!core::NoLinks(file)) return;
  auto text = core::ReadFile(file);
  if (!text) return;
  auto main = decodeMainInstance(*text);
  if (!main) return;
  platform::ReturnToMainWindow(window, main->pid, main->created);
}

// The state the hooks share; touched on the window's thread only, except `cancel`.
struct onlineView {
  fs::path configDir;
  onlineSaveService service;
  std::optional<onlineSaveConfig> save;
  OnlineWindowOptions options;
  std::unique_ptr<webview::WebView> view;
  std::unique_ptr<platform::FullscreenWindow> fullscreen;
  platform::WindowHandle window = 0;
  // Set by the first close attempt and cleared when the user cancels or the save fails, so
  // repeated clicks on the close button cannot start a second check or a second question.
  bool closePending = false;
  std::thread task;  // the close check or the save
  Context ctx = Context::Background();
  CancelFunc cancel;

  void startTask(std::function<void()> body) {
    // Assigning to a std::thread that is still joinable ends the program, so the previous worker
    // is joined first. The wait is short: a new task starts only after the earlier one has
    // dispatched its final step.
    if (task.joinable()) task.join();
    task = std::thread(std::move(body));
  }

  // Tells runOnlineView that the end was requested before its loop was entered.
  bool quitting = false;

  // May come before the loop runs: the waits for the window manager in Maximize handle events.
  void quit() {
    focusMainAfterOnlineSave(configDir, window);
    quitting = true;
    view->Terminate();
  }

  // Yes saves and quits only if the save succeeds; No quits at once. Cancel, or a dialog that
  // failed, clears closePending and leaves the viewer open, so nothing is lost without an explicit
  // No.
  void ask() {
    auto answer = platform::Confirm(kSaveQuestionTitle, kSaveQuestionText, kSaveQuestionStyle);
    if (answer && *answer == platform::kAnswerYes) {
      view->SetTitle(kOnlineSavingTitle);
      startTask([this] {
        // The limit is derived from ctx, so the cancel at teardown also ends a save that still has
        // minutes left.
        auto [limited, stop] = ctx.WithTimeout(options.saveLimit);
        Status saved = downloadOnlineSave(limited, service, configDir, *save);
        stop();
        view->Dispatch([this, saved] {
          closePending = false;
          // On failure the window stays with its usual title, and the next close attempt goes
          // through the state check and the question again.
          if (saved) return quit();
          view->SetTitle(kOnlineWindowTitle);
          platform::ShowStartupError(saved.error());
        });
      });
      return;
    }
    closePending = false;
    if (answer && *answer == platform::kAnswerNo) quit();
  }

  // False keeps the window open. With a save configured this hook never allows the close itself:
  // the window ends later through quit, once the worker's answer has arrived.
  bool beforeClose() {
    if (!save) return true;
    if (closePending) return false;
    closePending = true;
    startTask([this] {
      auto [limited, stop] = ctx.WithTimeout(options.stateLimit);
      auto state = onlineSaveRequest(limited, service, save->token, "state");
      stop();
      // A failed or timed-out request leaves this false, so the user is asked rather than the
      // window closing with changes unsaved.
      const bool nothingToAsk =
          state && (state->stage == "closed" || state->stage == "preparing" || state->stage == "unsupported");
      view->Dispatch([this, nothingToAsk] {
        if (nothingToAsk) return quit();
        ask();
      });
    });
    return false;
  }

  bool accelerator(unsigned key) {
    // The hook is installed before view and fullscreen are set, so a key that arrives during
    // set-up must find both checks here.
    if (!view || !fullscreen || !togglesFullscreen(key, platform::ModifierKeysHeld())) return false;
    view->Dispatch([this] {
      if (auto st = fullscreen->Set(!fullscreen->Active()); !st) platform::ShowStartupError(st.error());
    });
    return true;
  }
};

Status runOnlineView(const std::string& url, const fs::path& profile, const std::optional<onlineSaveConfig>& save,
                     const fs::path& configDir, const OnlineWindowOptions& options) {
  // The web view takes the profile folder as its data path, so nothing else needs it.
  auto state = std::make_unique<onlineView>();
  onlineView& s = *state;
  s.configDir = configDir;
  s.save = save;
  s.options = options;
  s.service.origin = options.serviceOrigin.empty() ? std::string(build::kServiceOrigin) : options.serviceOrigin;
  s.service.caFile = options.serviceCA;
  std::tie(s.ctx, s.cancel) = Context::Background().WithCancel();

  auto screen = platform::PrimaryScreenSize();
  // An unknown screen size is passed as 0, which gives the default 1280 × 900.
  const windowSize size = onlineWindowSize(screen ? screen->width : 0, screen ? screen->height : 0);

  webview::HostOptions o;
  // The hooks hold a reference to s, so s has to outlive the view; that is why the view is reset
  // explicitly before this function returns.
  o.beforeClose = [&s] { return s.beforeClose(); };
  o.accelerator = [&s](unsigned key) { return s.accelerator(key); };
  o.debug = false;
  o.dataPath = profile;
  o.autofocus = true;
  o.window.title = kOnlineWindowTitle;
  o.window.width = static_cast<unsigned>(size.width);
  o.window.height = static_cast<unsigned>(size.height);
  o.window.center = true;
  o.window.iconId = kOnlineWindowIconId;
  // The service's own pages only, its redirects within them included: nothing dropped or linked
  // replaces the viewer.
  o.allowNavigation = [origin = webview::OriginOf(url)](std::string_view uri) {
    return webview::OriginNavigationAllowed(uri, origin);
  };
  if (!options.serviceCA.empty()) {
    o.testCA = core::PathFromUtf8(options.serviceCA);
    o.testCAHost = buildServiceHost(options);
  }
  auto view = webview::WebView::NewWithOptions(std::move(o));
  if (!view) return Fail(Error(kNoWebViewText).WithCause(view.error()));
  s.view = std::move(*view);
  s.window = s.view->NativeId();

  auto fullscreen = platform::NewFullscreenWindow(s.window);
  if (!fullscreen) return Fail(fullscreen.error());
  s.fullscreen = std::move(*fullscreen);
  if (auto st = s.fullscreen->Maximize(); !st) return st;

  // The desktop application's focus request arrives as a named message.
  auto watch = platform::WatchWindowMessages(s.window, [&s](std::uint64_t message, long first, long second) {
    return platform::HandleOnlineFocus(s.window, message, first, second, [&s] { s.view->Focus(); });
  });
  if (!watch) return Fail(watch.error());

  s.view->Navigate(url);
  // Best effort: an unmarked window works; the desktop side only cannot hand it the foreground.
  s.view->Dispatch([&s] { (void)platform::MarkOnlineWindowReady(s.window); });

  // If quit already ran during set-up, its Terminate came before there was a loop to end, so the
  // loop is not entered.
  if (!s.quitting) s.view->Run();
  // The order matters: cancelling first keeps the join from waiting out a request's full limit,
  // and the join must precede the resets because a worker still calls view->Dispatch.
  s.cancel();
  if (s.task.joinable()) s.task.join();
  watch->reset();
  s.fullscreen.reset();
  s.view.reset();
  return Ok();
}

}  // namespace

windowSize onlineWindowSize(int cx, int cy) {
  // Leaves a margin on small screens: 1280 × 720 gives 1240 × 640, while 1920 × 1080 gives 1280 ×
  // 900. The upper bounds join up without a jump, as 1320 - 40 is 1280 and 980 - 80 is 900. Each
  // side is chosen independently, and sizes too small to be real get the default.
  return {cx > 80 && cx < 1320 ? cx - 40 : 1280, cy > 120 && cy < 980 ? cy - 80 : 900};
}

bool togglesFullscreen(unsigned key, bool modifiersHeld) {
  constexpr unsigned kF11 = 122;  // the virtual-key code of F11
  return key == kF11 && !modifiersHeld;
}

Status runOnlineWindow(const fs::path& requestFile, const OnlineWindowOptions& options) {
  fs::path configDir = options.configDir;
  if (configDir.empty()) {
    auto d = platform::ConfigDir();
    if (!d) return Fail(d.error());
    configDir = *d;
  }
  std::error_code ec;
  const fs::path file = fs::absolute(requestFile, ec);
  if (ec) return Fail(Error::System("realpath", ec.value(), kBadWindowRequestText));
  // Only a file directly in the configuration folder with the request name is accepted. This comes
  // before the removal guard is set up, so a wrong path on the command line never deletes some
  // other file.
  if (file.parent_path() != configDir || !WholeMatch(requestNamePattern(), core::Utf8Of(file.filename())))
    return Fail(Error(kBadWindowRequestText, ErrorKind::Invalid));
  if (auto st = core::NoLinks(file); !st) return st;
  // Recognised as the program's own request: a refused one is removed too, for nothing else
  // would ever read it again.
  struct removeAtEnd {
    explicit removeAtEnd(fs::path f) : file(std::move(f)) {}
    // The request goes with the config folder's leftovers if it cannot go now; a destructor has nobody to tell.
    ~removeAtEnd() { (void)core::Fs().Remove(file); }
    removeAtEnd(const removeAtEnd&) = delete;
    removeAtEnd& operator=(const removeAtEnd&) = delete;
    fs::path file;
  };
  // Held in an optional so that the file can be removed by hand before the window's long run,
  // while each earlier return still removes it through the destructor.
  std::optional<removeAtEnd> removeRequest(std::in_place, file);
  auto text = core::ReadFile(file);
  if (!text) return Fail(text.error());
  auto request = decodeOnlineRequest(*text);
  if (!request) return Fail(request.error());
  const std::string& url = request->url;
  const fs::path profile = core::PathFromUtf8(request->profile);
  // The profile must be configDir/Online/<owner>, so its last component names the account and is
  // checked against the account key pattern below.
  const std::string owner = core::Utf8Of(profile.filename());
  if (!validOnlineURL(url, buildServiceHost(options)) ||
      profile.parent_path() != configDir / core::PathFromUtf8("Online") || !WholeMatch(accountKeyPattern(), owner))
    return Fail(Error(kBadDesktopAddressText, ErrorKind::Invalid));
  // Checked for links before the folders are created, so a refused profile path leaves nothing new
  // on disk.
  if (auto st = core::NoLinks(profile); !st) return st;
  if (auto st = core::Fs().CreateFolders(profile, 0700); !st) return st;
  const std::optional<onlineSaveConfig>& save = request->save;
  if (save) {
    // Keeps a viewing opened in one account's profile from being saved under another account.
    if (save->owner != owner) return Fail(Error(kSaveOwnerMismatchText, ErrorKind::Invalid));
    if (auto st = validateSaveConfig(*save); !st) return st;
  }
  removeRequest.reset();  // removed before the window runs
  return runOnlineView(url, profile, save, configDir, options);
}

int onlineWindowRole(const std::string& requestFile, const OnlineWindowOptions& options) {
  // The error box is the only sign of a failure, as the exit code is 0 either way.
  if (auto st = runOnlineWindow(core::PathFromUtf8(requestFile), options); !st) platform::ShowStartupError(st.error());
  return 0;
}

}  // namespace kestrova
