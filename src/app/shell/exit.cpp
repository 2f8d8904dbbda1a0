#include "app/shell/exit.h"

#include <thread>

#include "app/shell/app.h"
#include "app/shell/features.h"
#include "app/shell/reply.h"
#include "app/shell/tasks.h"
#include "app/shell/window_state.h"
#include "core/crypto.h"
#include "platform/process.h"

namespace kestrova {

namespace {

// Work that the user should know about before the program goes: a live viewer, a disc
// operation, a download or a live online window.
bool workRunning(App& app, const ExitSeams& s) {
  std::optional<core::Running> running;
  std::vector<core::Running> online;
  app.Store().Read([&](const core::Library& l) {
    running = l.running;
    online = l.online;
  });
  if (running && platform::Alive(running->pid, running->created)) return true;
  if (s.discActive()) return true;
  {
    std::lock_guard lock(app.mu);
    if (!app.activeJob.empty() || !app.activeAttachments.empty()) return true;
  }
  for (const auto& r : online)
    if (platform::Alive(r.pid, r.created)) return true;
  return false;
}

// Closing is allowed: called with closeMu held.
void allowClose(App& app) {
  if (app.exitState->window) app.exitState->window->remember();
  app.exitState->closing = true;
  app.stopTasks();
}

}  // namespace

ExitSeams& exitSeams(App& app) { return app.seams->exit; }

void AttachExitWindow(App& app, ExitWindow window) { app.exitState->window.emplace(std::move(window)); }

bool QuitWindow(App& app) {
  if (!app.exitState->window) return false;
  app.exitState->window->quit();
  return true;
}

void rememberMainWindow(App& app) {
  // Asked before the capture, which waits for the window's thread; the close decision asks it
  // on that thread.
  if (exitSeams(app).imageEditorInUse()) return;
  // The window's last good preferences stay; the next capture tries again.
  if (app.windowPrefs) (void)app.windowPrefs->capture();
}

bool beforeCloseWithConfirmation(App& app, const ExitQuestion& question, bool pageAnswers) {
  // One decision at a time.
  std::unique_lock close(app.exitState->closeMu, std::try_to_lock);
  if (!close.owns_lock()) return true;
  const ExitSeams s = exitSeams(app);

  // The image editor closes itself first; one in a page that is gone cannot, and its marks went
  // with the page.
  if (pageAnswers && s.imageEditorInUse()) {
    s.askImageEditorToClose();
    return true;
  }

  // An update in preparation keeps the window; once its helper took over, the window goes.
  switch (s.updateHold()) {
    case UpdateHold::HandedOver:
      if (!app.exitState->closing) allowClose(app);
      return false;
    case UpdateHold::Preparing:
      return true;
    case UpdateHold::None:
      break;
  }

  if (app.exitState->closing) return false;

  // A viewer opening holds the local-open lock.
  auto open = app.viewerMu.Try();
  if (!open) {
    // The answer does not matter here: the window stays either way, and the question only shows the wait.
    if (s.openingWaiting()) (void)question(true);
    return true;
  }

  const bool active = workRunning(app, s);
  auto answer = question(active);
  if (!answer || (*answer != 1 && *answer != 2)) return true;
  if (*answer == 2 && active) {
    if (auto st = s.closeViewer(); !st) {
      if (app.exitState->window) app.exitState->window->warn(st.error().Message());
      return true;
    }
    if (auto st = s.closeOnline(); !st) return true;
  }
  app.pauseAll();
  s.cancelDisc();
  allowClose(app);
  return false;
}

Result<int> requestAppExit(App& app, bool active) {
  Json prompt;
  {
    std::lock_guard lock(app.exitState->mu);
    if (!app.exitState->prompt) app.exitState->prompt = Json{{"id", core::RandomID()}, {"active", active}};
    prompt = *app.exitState->prompt;
  }
  app.emitEvent("app-exit-request", prompt);  // only once the page is ready
  return 0;
}

bool beforeCloseHook(App& app) {
  // A page whose process failed cannot answer: the prompt's default, exit, is taken for it, and
  // the window closes as at any exit unless the decision's own checks keep it.
  if (app.exitState->window && !app.exitState->window->pageAnswers())
    return beforeCloseWithConfirmation(app, [](bool) -> Result<int> { return kExitAnswerExit; }, false);
  return beforeCloseWithConfirmation(app, [&app](bool active) { return requestAppExit(app, active); });
}

Result<Json> PendingAppExit(App& app) {
  std::lock_guard lock(app.exitState->mu);
  if (!app.exitState->prompt) return Json();
  return *app.exitState->prompt;
}

Result<Json> RespondAppExit(App& app, const std::string& id, const std::string& action) {
  // 1-3. The answer must belong to the pending prompt; a refused answer leaves it pending.
  int chosen = 0;
  {
    std::lock_guard lock(app.exitState->mu);
    if (!app.exitState->prompt || app.exitState->prompt->value("id", "") != id)
      return Fail(Error(kExitPromptStale, ErrorKind::Invalid));
    if (action == "cancel") {
      chosen = 0;
    } else if (action == "exit") {
      chosen = 1;
    } else if (action == "close-all") {
      if (!app.exitState->prompt->value("active", false))
        return Fail(Error(kExitCloseAllNotOffered, ErrorKind::Invalid));
      chosen = 2;
    } else {
      return Fail(Error(kExitBadAction, ErrorKind::Invalid));
    }
    app.exitState->prompt.reset();
  }
  if (chosen == 0) return Json();

  // 4, 5. An opening waiting for the viewer's window is cancelled first.
  const std::shared_ptr<StopSignal> done = exitSeams(app).cancelWaitingOpening();
  if (done && !done->WaitFor(app.exitState->openingWait))
    return Fail(Error(kExitOpeningStillCancelling, ErrorKind::Invalid));

  if (beforeCloseWithConfirmation(app, [chosen](bool) -> Result<int> { return chosen; }))
    return Fail(Error(kExitKept, ErrorKind::Invalid));
  if (app.exitState->window) std::thread(app.exitState->window->quit).detach();
  return Json();
}

Status RegisterAppExit(App& app, webview::Bindings& table) {
  if (auto s = table.Bind("PendingAppExit", Replying([&app] { return PendingAppExit(app); })); !s) return s;
  return table.Bind("RespondAppExit", Replying([&app](const std::string& id, const std::string& action) {
    return RespondAppExit(app, id, action);
  }));
}

}  // namespace kestrova
