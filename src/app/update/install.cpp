/*
 * Creates the update's state and gives the shell two hooks on it: one for the close decision, one
 * that registers the page's operations. MakeUpdateState must run before any of them is called,
 * since they dereference app.update.
 */
#include "app/update/install.h"

#include <memory>
#include <mutex>

#include "app/shell/app.h"
#include "app/shell/version.h"
#include "app/update/app_update.h"
#include "app/update/update_state.h"

namespace kestrova {

void MakeUpdateState(App& app) {
  app.update = std::make_unique<updateState>();
  app.update->state = Json{{"currentVersion", currentVersion().version}, {"phase", ""}, {"done", 0}, {"total", 0}};
}

bool UpdatePreparing(App& app) { return app.update->busy; }

UpdateFeature InstallUpdate(App& app) {
  app.stateParts.push_back([&app](const core::Library&, Json& state) {
    std::lock_guard lock(app.mu);  // as the update changes it
    state["appUpdate"] = app.update->state;
  });
  return {
      .hold =
          [&app] {
            std::lock_guard lock(app.mu);
            // Tested before busy, so an update already handed over reports HandedOver even if busy
            // is still set.
            if (app.update->restart) return UpdateHold::HandedOver;
            return app.update->busy ? UpdateHold::Preparing : UpdateHold::None;
          },
      .bind = [&app](webview::Bindings& table) { return RegisterAppUpdate(app, table); },
  };
}

}  // namespace kestrova
