#include "app/shell/exit.h"

#include <thread>

#include "app/shell/app.h"
#include "app/documents/image_session.h"
#include "app/update/update_state.h"
#include "app/viewer/opening_state.h"
#include "app/shell/reply.h"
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
  if (s.discActive && s.discActive()) return true;
  {
    std::lock_guard lock(app.mu);
    if (!app.activeJob.empty() || !app.activeAttachments.empty()) return true;
  }
  for (const auto& r : online)
    if (platform::Alive(r.pid, r.created)) return true;
  return false;
}

// Closing is allowed: called with closeMu held.
void allowClose(App& app, const ExitSeams& s) {
  if (s.remember) s.remember();
  app.closing = true;
  app.stopTasks();
}

}  // namespace

ExitSeams& exitSeams(App& app) { return app.exitSeams; }

bool beforeCloseWithConfirmation(App& app, const ExitQuestion& question) {
  // One decision at a time.
  std::unique_lock close(app.closeMu, std::try_to_lock);
  if (!close.owns_lock()) return true;
  const ExitSeams s = exitSeams(app);

  // The image editor closes itself first.
  {
    std::lock_guard lock(app.image->mu);
    if (app.image->InUse()) {
      app.emitEvent("image-exit-request", Json());
      return true;
    }
  }

  // An update in preparation keeps the window; once its helper took over, the window goes.
  bool busy = false, restart = false;
  {
    std::lock_guard lock(app.mu);
    busy = app.update->busy;
    restart = app.update->restart;
  }
  if (restart) {
    if (!app.closing) allowClose(app, s);
    return false;
  }
  if (busy) return true;

  if (app.closing) return false;

  // A viewer opening holds the local-open lock.
  auto open = app.viewerMu.Try();
  if (!open) {
    bool waiting = false;
    {
      std::lock_guard lock(app.mu);
      waiting = app.opening->state && app.opening->state->value("phase", "") == "waiting";
    }
    // The answer does not matter here: the window stays either way, and the question only shows the wait.
    if (waiting) (void)question(true);
    return true;
  }

  const bool active = workRunning(app, s);
  auto answer = question(active);
  if (!answer || (*answer != 1 && *answer != 2)) return true;
  if (*answer == 2 && active) {
    if (s.closeViewer) {
      if (auto st = s.closeViewer(); !st) {
        if (s.warn) s.warn(st.error().Message());
        return true;
      }
    }
    if (s.closeOnline) {
      if (auto st = s.closeOnline(); !st) return true;
    }
  }
  app.pauseAll();
  if (s.cancelDisc) s.cancelDisc();
  allowClose(app, s);
  return false;
}

Result<int> requestAppExit(App& app, bool active) {
  Json prompt;
  {
    std::lock_guard lock(app.exitState.mu);
    if (!app.exitState.prompt) app.exitState.prompt = Json{{"id", core::RandomID()}, {"active", active}};
    prompt = *app.exitState.prompt;
  }
  app.emitEvent("app-exit-request", prompt);  // only once the page is ready
  return 0;
}

bool beforeCloseHook(App& app) {
  return beforeCloseWithConfirmation(app, [&app](bool active) { return requestAppExit(app, active); });
}

Result<Json> PendingAppExit(App& app) {
  std::lock_guard lock(app.exitState.mu);
  if (!app.exitState.prompt) return Json();
  return *app.exitState.prompt;
}

Result<Json> RespondAppExit(App& app, const std::string& id, const std::string& action) {
  // 1-3. The answer must belong to the pending prompt; a refused answer leaves it pending.
  int chosen = 0;
  {
    std::lock_guard lock(app.exitState.mu);
    if (!app.exitState.prompt || app.exitState.prompt->value("id", "") != id)
      return Fail(Error(kExitPromptStale, ErrorKind::Invalid));
    if (action == "cancel") {
      chosen = 0;
    } else if (action == "exit") {
      chosen = 1;
    } else if (action == "close-all") {
      if (!app.exitState.prompt->value("active", false))
        return Fail(Error(kExitCloseAllNotOffered, ErrorKind::Invalid));
      chosen = 2;
    } else {
      return Fail(Error(kExitBadAction, ErrorKind::Invalid));
    }
    app.exitState.prompt.reset();
  }
  if (chosen == 0) return Json();

  // 4, 5. An opening waiting for the viewer's window is cancelled first.
  std::shared_ptr<StopSignal> done;
  {
    std::lock_guard lock(app.mu);
    if (app.opening->state && app.opening->state->value("phase", "") == "waiting" && app.opening->cancel) {
      app.opening->cancel();
      done = app.opening->done;
    }
  }
  const ExitSeams s = exitSeams(app);
  if (done && !done->WaitFor(s.openingWait))
    return Fail(Error(kExitOpeningStillCancelling, ErrorKind::Invalid));

  if (beforeCloseWithConfirmation(app, [chosen](bool) -> Result<int> { return chosen; }))
    return Fail(Error(kExitKept, ErrorKind::Invalid));
  if (s.quit) std::thread(s.quit).detach();
  return Json();
}

Status RegisterAppExit(App& app, webview::Bindings& table) {
  if (auto s = table.Bind("PendingAppExit", Replying([&app] { return PendingAppExit(app); })); !s) return s;
  return table.Bind("RespondAppExit", Replying([&app](const std::string& id, const std::string& action) {
    return RespondAppExit(app, id, action);
  }));
}

}  // namespace kestrova
