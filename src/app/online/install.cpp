/*
 * Connects the online viewer to the rest of the program. MakeOnlineState builds the checker that
 * App owns; InstallOnline adds a state part and a sign-out observer, and returns closures that
 * close the windows and bind the page's operations. The CT functions between them only forward to
 * the reservation code. The closures hold App by reference, so App must outlive whatever keeps
 * them.
 */
#include "app/online/install.h"

#include <memory>

#include "app/online/check.h"
#include "app/online/ct_reservation.h"
#include "app/online/invites.h"
#include "app/online/launch.h"
#include "app/online/saves.h"
#include "app/shell/app.h"

namespace kestrova {

void MakeOnlineState(App& app) {
  App* a = &app;
  app.onlineCheck = std::make_unique<onlineChecks>(OnlineCheckDeps{
      .store = a->Store(),
      .ctx = a->ctx,
      .clock = a->Clock(),
      .pageReady = a->uiReady,
      .options = a->onlineCheckOptions,
      .event = [a](const std::string& name, const Json& payload) { a->emitEvent(name, payload); }});
}

bool ReservedOnlineCT(const core::Job& job) { return reservedOnlineCT(job); }

std::string ReservedOnlineRecordFolder(const core::Job& job) { return reservedOnlineRecordFolder(job); }

Status CommitCTWithOnlineSaves(const std::filesystem::path& stage, const core::Job& job) {
  return commitCTWithOnlineSaves(stage, job);
}

OnlineFeature InstallOnline(App& app) {
  app.stateParts.push_back([](const core::Library& lib, Json& state) {
    // One status call feeds the three keys, so they describe the same library at the same moment.
    const onlineWindowStatus online = onlineStatus(lib);
    state["onlineWindowOpen"] = online.open;
    state["onlineWindowFile"] = online.fileId;
    state["onlineWindowRecord"] = online.recordId;
  });
  // Sign-out closes the online windows; one that stays refuses it.
  app.signOutObservers.Add(SignOutStage::Closing, [&app] { return closeOnline(app); });
  return {
      .closeOnline = [&app] { return closeOnline(app); },
      .bind =
          [&app](webview::Bindings& table) {
            // The first failure ends the binding and is returned; nothing here undoes the bindings
            // made before it.
            if (auto s = RegisterOnlineCheck(app, table); !s) return s;
            if (auto s = RegisterOnline(app, table); !s) return s;
            if (auto s = RegisterOnlineSaves(app, table); !s) return s;
            return RegisterOnlineInvites(app, table);
          },
  };
}

}  // namespace kestrova
