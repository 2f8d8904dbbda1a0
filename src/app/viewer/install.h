#pragma once
// The viewer feature's one place of wiring: its state, its state parts and sign-out observer, and
// what the shell and the features' list need of it (every member required).
#include <filesystem>
#include <memory>

#include "core/seam.h"
#include "app/viewer/open.h"
#include "core/context.h"
#include "core/error.h"
#include "core/model.h"
#include "core/signals.h"
#include "webview/bindings.h"

namespace kestrova {

class App;

struct ViewerFeature {
  // The close decision's.
  Seam<Status()> closeViewer;  // without asking again: the user chose it in the exit dialog
  Seam<bool()> openingWaiting;
  Seam<std::shared_ptr<StopSignal>()> cancelWaitingOpening;
  // Start-up recoveries.
  Seam<Status()> recoverRemoval;
  Seam<Status()> migrateFolders;
  // Bound operations: the opening and the viewer versions; the control and the setup.
  Seam<Status(webview::Bindings&)> bindOpening;
  Seam<Status(webview::Bindings&)> bindControl;
};

// The opening in progress, before anything reaches it.
void MakeViewerState(App& app);
// The job runner's commit of a reinstalled viewer, under the local-open lock.
Status CommitViewerReplacement(App& app, const Context& ctx, const std::filesystem::path& stage, const core::Job& job);
// `opening`: how a study is checked before it opens (the imported ones by the import's rules).
ViewerFeature InstallViewer(App& app, ViewerOpenOptions opening);

}  // namespace kestrova
