#pragma once
// The library feature's one place of wiring (downloads, history, recovery, sharing, deletion):
// its state and what the features' list needs of it (every member required).
#include "app/shell/deletion.h"
#include "core/seam.h"
#include "core/error.h"
#include "webview/bindings.h"

namespace kestrova {

class App;

struct LibraryFeature {
  // Start-up recoveries: the interrupted jobs; then, both fatal, the history's pruning and the
  // default viewer.
  Seam<Status()> recoverJobs;
  Seam<Status()> recoverHistoryAndViewer;
  // Bound operations: the downloads and the shared library's check; the study deletion.
  Seam<Status(webview::Bindings&)> bindDownloads;
  Seam<Status(webview::Bindings&)> bindDeletion;
};

// The shared library's check, before anything reaches it.
void MakeLibraryState(App& app);
// `deletion`: what the deletion removes beside the study (imports, marked-up copies).
LibraryFeature InstallLibrary(App& app, StudyDeletionOptions deletion);

}  // namespace kestrova
