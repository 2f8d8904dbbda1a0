#pragma once
// Which features the application has is decided at its top (app/features.cpp), the plain list of
// each feature's install unit. The shell reaches them only through these, so that no file of the
// shell includes a feature.
#include <string>
#include <vector>

#include "app/library/queue.h"
#include "app/library/recovery.h"
#include "app/shell/exit_seams.h"
#include "core/seam.h"
#include "core/error.h"
#include "webview/bindings.h"

namespace kestrova {

class App;

// What the shell cannot do without from the features, given whole (each member is required).
struct FeatureSeams {
  // The close decision's (shell/exit.h).
  ExitSeams exit;
  // Ok, or the refusal while a disc operation runs: a change of the data folder and an update
  // wait for it.
  Seam<Status()> discIdle;
  // The record folder an online opening reserved for a job being queued, empty when none (the
  // downloads choose it before a new name).
  Seam<std::string(const core::Job&)> reservedRecordFolder;
  // The start-up recoveries in their order; a failure ends the start.
  std::vector<Seam<Status()>> recoveries;
  // Every feature's bound operations in their order, after App's own.
  std::vector<Seam<Status(webview::Bindings&)>> operations;
};

namespace features {

// Each feature's state, made once App's store, clock and context are there and before anything
// reaches it. App's destructor lives beside it (app/features.cpp), where every state is known.
void MakeStates(App& app);
// Whether an update is being prepared (the job runner starts nothing meanwhile).
bool UpdateBusy(App& app);
// The job runner's hooks into the features that reinstall viewers and reserve online CTs.
ViewerReplacementHooks JobViewerHooks();
RunnerHooks JobRunnerHooks(App& app);
// Installs every feature: each adds its state parts and sign-out observers to App, once App is
// made and before the start-up recoveries; what the shell needs of them comes back whole.
FeatureSeams Install(App& app);

}  // namespace features
}  // namespace kestrova
