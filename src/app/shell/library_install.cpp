/*
 * Connects the library's operations to App. MakeLibraryState builds the LibraryDeps that the bound
 * operations receive in place of App, and the Register functions bind page operation names to
 * handlers that pass it on. InstallLibrary runs none of this itself: it returns the recoveries and
 * binders as closures for the caller to run later. The state must exist before a Register function
 * runs, because each one dereferences app.library straight away.
 */
#include "app/shell/library_install.h"

#include <memory>

#include "app/library/deps.h"
#include "app/library/downloads.h"
#include "app/library/history.h"
#include "app/library/recovery.h"
#include "app/library/sharing.h"
#include "app/shell/app.h"
#include "app/shell/features.h"

namespace kestrova {

void MakeLibraryState(App& app) {
  // The closures below copy this pointer, so they outlive this call but need App to stay at the
  // same address.
  App* a = &app;
  // Made first because LibraryDeps is built from *a->shareSync, which would dereference a null
  // pointer in the reverse order.
  app.shareSync = std::make_unique<sharedLibrarySync>();
  // shareFiles and ownFiles are closures, so downloadMu is tried anew at each call, shared or
  // exclusive, and nothing is locked here.
  app.library = std::make_unique<LibraryDeps>(LibraryDeps{
      .store = a->Store(),
      .clock = a->Clock(),
      .ctx = a->ctx,
      .api = a->api,
      .runner = a->runner,
      .mu = a->mu,
      .network = a->network,
      .preparing = a->preparingDownloads,
      .sync = *a->shareSync,
      .shareFiles = [a] { return a->downloadMu.TryShared(locktext::kDownloadShared); },
      .ownFiles = [a] { return a->downloadMu.TryExclusive(locktext::kDeleteExclusive); },
      .opening = a->viewerMu,
      .wake = a->wake,
      .stop = a->stop,
      .emit = [a] { a->emit(); },
      .event = [a](const std::string& name, const Json& payload) { a->emitEvent(name, payload); },
      // The seams come once every feature is installed, after this.
      .reservedRecordFolder = [a](const core::Job& job) { return a->seams->reservedRecordFolder(job); },
  });
}

Status RegisterDownloads(App& app, webview::Bindings& table) {
  // The handlers refer to this very object after the function returns, so app.library must not be
  // replaced once they are bound.
  const LibraryDeps& deps = *app.library;
  if (auto s = table.Bind("DownloadCT",
                          Replying([&deps](std::int64_t fileId, const Json& record, const std::string& viewerId) {
                            return DownloadCT(deps, fileId, record, viewerId);
                          }));
      !s)
    return s;
  if (auto s = table.Bind("InstallViewer", Replying([&deps](const std::string& id) { return InstallViewer(deps, id); }));
      !s)
    return s;
  return table.Bind("JobAction", Replying([&deps](const std::string& id, const std::string& action) {
                      return JobAction(deps, id, action);
                    }));
}

Status RegisterSharedLibrary(App& app, webview::Bindings& table) {
  const LibraryDeps& deps = *app.library;
  return table.Bind("SyncLocalLibrary", Replying([&deps] { return SyncLocalLibrary(deps); }));
}

Status RegisterStudyDeletion(App& app, webview::Bindings& table, StudyDeletionOptions options) {
  const LibraryDeps& deps = *app.library;
  // The parameter dies on return, so the three handlers share ownership of one read-only copy.
  auto shared = std::make_shared<const StudyDeletionOptions>(std::move(options));
  if (auto s = table.Bind("DeleteStudy", Replying([&deps, shared](const std::string& key, bool confirmed) {
        return DeleteStudy(deps, key, confirmed, *shared);
      }));
      !s)
    return s;
  if (auto s = table.Bind("OpenStudyFolder", Replying([&deps, shared](const std::string& key) {
                            return OpenStudyFolder(deps, key, *shared);
                          }));
      !s)
    return s;
  return table.Bind("OpenStudyImage",
                    Replying([&deps, shared](const std::string& key) { return OpenStudyImage(deps, key, *shared); }));
}

LibraryFeature InstallLibrary(App& app, StudyDeletionOptions deletion) {
  return {
      .recoverJobs =
          [&app] {
            // Neither call's outcome reaches the caller: this step answers Ok, unlike the next
            // one, which passes failures on.
            recoverJobs(app.runner->storage());
            finishInterruptedDeletions(app.Store());
            return Ok();
          },
      .recoverHistoryAndViewer =
          [&app] {
            // A failed pruning returns here, before the default viewer is recovered.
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
