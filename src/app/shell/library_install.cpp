#include "app/shell/library_install.h"

#include <memory>

#include "app/shell/downloads.h"
#include "app/library/history.h"
#include "app/library/recovery.h"
#include "app/shell/shared_library.h"
#include "app/shell/app.h"

namespace kestrova {

void MakeLibraryState(App& app) { app.shareSync = std::make_unique<sharedLibrarySync>(); }

LibraryFeature InstallLibrary(App& app, StudyDeletionOptions deletion) {
  return {
      .recoverJobs =
          [&app] {
            recoverJobs(app.runner->storage());
            return Ok();
          },
      .recoverHistoryAndViewer =
          [&app] {
            if (auto s = pruneDownloadHistory(app.Store(), app.Now()); !s) return s;
            return recoverDefaultViewer(app.Store());
          },
      .bindDownloads =
          [&app](webview::Bindings& table) {
            if (auto s = RegisterDownloads(app, table); !s) return s;
            return RegisterSharedLibrary(app, table);
          },
      .bindDeletion = [&app, deletion = std::move(deletion)](
                          webview::Bindings& table) { return RegisterStudyDeletion(app, table, deletion); },
  };
}

}  // namespace kestrova
