#pragma once
// Which features the application has is decided at its top (app/features.cpp). The shell reaches
// them only through these, so that no file of the shell includes a feature.
#include "app/library/queue.h"
#include "app/library/recovery.h"
#include "core/error.h"
#include "webview/bindings.h"

namespace kestrova {

class App;

namespace features {

// Each feature's state, made once App's store, clock and context are there and before anything
// reaches it. App's destructor lives beside it (app/features.cpp), where every state is known.
void MakeStates(App& app);
// Whether an update is being prepared (the job runner starts nothing meanwhile).
bool UpdateBusy(App& app);
// The job runner's hooks into the features that reinstall viewers and reserve online CTs.
ViewerReplacementHooks JobViewerHooks();
RunnerHooks JobRunnerHooks(App& app);
// Each feature's hooks into App (its sign-out observers among them), once App is made and
// before the start-up recoveries.
void Attach(App& app);
// What the features add once the desktop's main window is there (the exit's seams).
void AttachMainWindow(App& app);
// The start-up recoveries, in their order; a failure ends the start.
Status Recover(App& app);
// Every feature's bound operations, after App's own.
Status Register(App& app, webview::Bindings& table);

}  // namespace features
}  // namespace kestrova
