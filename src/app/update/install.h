#pragma once
// The update feature's one place of wiring: its state, its state part, and what the shell and the
// features' list need of it (every member required).
#include "app/shell/exit_seams.h"
#include "core/seam.h"
#include "core/error.h"
#include "webview/bindings.h"

namespace kestrova {

class App;

struct UpdateFeature {
  Seam<UpdateHold()> hold;  // the close decision's
  Seam<Status(webview::Bindings&)> bind;
};

// The update's state with the running version, before anything reaches it.
void MakeUpdateState(App& app);
// Whether an update is being prepared (the job runner starts nothing meanwhile).
bool UpdatePreparing(App& app);
UpdateFeature InstallUpdate(App& app);

}  // namespace kestrova
