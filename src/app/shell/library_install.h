#pragma once
// The library feature's one place of wiring (downloads, history, recovery, sharing, deletion):
// the shell makes its state and what it reaches of App (library/deps.h), binds its operations and
// gives the features' list what it needs of it (every member required).
#include "app/library/deletion.h"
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

// The shared library's check and the library's way into App (app.library), before anything
// reaches them.
void MakeLibraryState(App& app);
// Registers DownloadCT, InstallViewer and JobAction.
Status RegisterDownloads(App& app, webview::Bindings& table);
// Registers SyncLocalLibrary.
Status RegisterSharedLibrary(App& app, webview::Bindings& table);
// Registers DeleteStudy, OpenStudyFolder and OpenStudyImage.
Status RegisterStudyDeletion(App& app, webview::Bindings& table, StudyDeletionOptions options = {});
// `deletion`: what the deletion removes beside the study (imports, marked-up copies).
LibraryFeature InstallLibrary(App& app, StudyDeletionOptions deletion);

}  // namespace kestrova
