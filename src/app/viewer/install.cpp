/*
 * Connects the viewer code to the rest of the program. InstallViewer adds two parts to the state
 * the page sees, a sign-out observer, and the hooks for closing, start-up recovery and binding.
 * The closures keep a reference to app and read app.opening when called, so MakeViewerState must
 * have run by then. app.mu guards the opening's state.
 */
#include "app/viewer/install.h"

#include <mutex>

#include "app/shell/app.h"
#include "app/viewer/control.h"
#include "app/viewer/folders.h"
#include "app/viewer/opening_state.h"
#include "app/viewer/reinstall.h"
#include "app/viewer/removal.h"
#include "app/viewer/setup.h"

namespace kestrova {

void MakeViewerState(App& app) { app.opening = std::make_unique<viewerOpening>(); }

Status CommitViewerReplacement(App& app, const Context& ctx, const std::filesystem::path& stage, const core::Job& job) {
  return commitViewerReplacement(app.runner->storage(), app.viewerMu, ctx, stage, job);
}

namespace {

// Without a state, or with one that has no phase, nothing is waiting. The callers hold app.mu.
bool waitingForWindow(const viewerOpening& o) { return o.state && o.state->value("phase", "") == "waiting"; }

}  // namespace

ViewerFeature InstallViewer(App& app, ViewerOpenOptions opening) {
  app.stateParts.push_back([&app](const core::Library&, Json& state) {
    std::lock_guard lock(app.mu);
    state["opening"] = app.opening->state ? *app.opening->state : Json(nullptr);
  });
  // Works from the library passed in alone, so unlike the part above it takes no app.mu.
  app.stateParts.push_back([](const core::Library& lib, Json& state) {
    const auto live = localViewerStatus(lib);
    state["localViewer"] = live ? ToJson(*live) : Json(nullptr);
  });
  // Sign-out asks before it closes the viewer, and a viewer that stays refuses it.
  app.signOutObservers.Add(SignOutStage::Closing, [&app] { return closeViewer(app, true); });
  return {
      .closeViewer = [&app] { return closeViewer(app, false); },
      .openingWaiting =
          [&app] {
            std::lock_guard lock(app.mu);
            return waitingForWindow(*app.opening);
          },
      .cancelWaitingOpening = [&app]() -> std::shared_ptr<StopSignal> {
        std::lock_guard lock(app.mu);
        // The phase test and the cancel share one lock, so the opening cannot leave the waiting
        // phase between them. Null means there was nothing to cancel.
        if (!waitingForWindow(*app.opening) || !app.opening->cancel) return nullptr;
        app.opening->cancel();
        // The caller gets the signal to wait on after app.mu is released.
        return app.opening->done;
      },
      .recoverRemoval =
          [&app] {
            recoverViewerRemoval(app.Store());
            return Ok();
          },
      .migrateFolders =
          [&app] {
            // Reports success even after a failed migration, which leaves its note in the log
            // instead.
            migrateViewerFolders(app);
            return Ok();
          },
      .bindOpening =
          [&app, opening = std::move(opening)](webview::Bindings& table) {
            if (auto s = RegisterViewerOpen(app, table, opening); !s) return s;
            return RegisterViewerVersions(app, table);
          },
      .bindControl =
          [&app](webview::Bindings& table) {
            if (auto s = RegisterViewerControl(app, table); !s) return s;
            return RegisterViewerSetup(app, table);
          },
  };
}

}  // namespace kestrova
