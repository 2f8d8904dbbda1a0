// The application's features: this one file decides which exist, what each adds to App when it
// is made, the order of their start-up recoveries and their bound operations.
#include "app/shell/features.h"

#include <chrono>

#include "app/documents/attachments.h"
#include "app/documents/document_actions.h"
#include "app/documents/image_copies.h"
#include "app/documents/images.h"
#include "app/documents/pdf.h"
#include "app/import/batches.h"
#include "app/import/disc.h"
#include "app/import/disc_copy.h"
#include "app/import/disc_open.h"
#include "app/import/imported_records.h"
#include "app/import/imported_study.h"
#include "app/library/deletion.h"
#include "app/library/downloads.h"
#include "app/library/history.h"
#include "app/library/recovery.h"
#include "app/library/sharing.h"
#include "app/online/check.h"
#include "app/online/ct_reservation.h"
#include "app/online/invites.h"
#include "app/online/launch.h"
#include "app/shell/app.h"
#include "app/shell/leftovers.h"
#include "app/shell/state_cache.h"
#include "app/update/app_update.h"
#include "app/viewer/control.h"
#include "app/viewer/folders.h"
#include "app/viewer/open.h"
#include "app/viewer/reinstall.h"
#include "app/viewer/removal.h"
#include "app/viewer/setup.h"
#include "app/documents/image_session.h"
#include "app/documents/pdf_lease.h"
#include "app/import/disc_state.h"
#include "app/update/update_state.h"
#include "app/viewer/opening_state.h"
#include "app/shell/version.h"
#include "core/study_image.h"

namespace kestrova {

App::App() : states(std::make_unique<stateCache>()) {}
App::~App() = default;

namespace features {

void MakeStates(App& app) {
  App* a = &app;
  app.update = std::make_unique<updateState>();
  app.update->state = Json{{"currentVersion", currentVersion().version}, {"phase", ""}, {"done", 0}, {"total", 0}};
  app.opening = std::make_unique<viewerOpening>();
  app.pdf = std::make_unique<pdfSession>();
  app.image = std::make_unique<imageSession>();
  app.shareSync = std::make_unique<sharedLibrarySync>();
  app.disc = std::make_unique<discSession>(DiscDeps{
      .store = a->Store(),
      .ctx = a->ctx,
      .pageReady = a->uiReady,
      .event = [a](const std::string& name, const Json& payload) { a->emitEvent(name, payload); }});
  app.onlineCheck = std::make_unique<onlineChecks>(OnlineCheckDeps{
      .store = a->Store(),
      .ctx = a->ctx,
      .clock = a->Clock(),
      .pageReady = a->uiReady,
      .options = a->onlineCheckOptions,
      .event = [a](const std::string& name, const Json& payload) { a->emitEvent(name, payload); }});
}

bool UpdateBusy(App& app) { return app.update->busy; }

ViewerReplacementHooks JobViewerHooks() { return ViewerReplacement(); }

RunnerHooks JobRunnerHooks(App& app) {
  App* a = &app;
  return {.commitViewerReplacement =
              [a](const Context& c, const std::filesystem::path& stage, const core::Job& job) {
                return commitViewerReplacement(a->runner->storage(), a->viewerMu, c, stage, job);
              },
          .reservedOnlineCT = [](const core::Job& job) { return reservedOnlineCT(job); },
          .commitCTWithOnlineSaves = commitCTWithOnlineSaves};
}

void Attach(App& app) {
  app.dataDirChange = [&app]() -> Status {
    if (discActive(app)) return Fail(Error("Сначала завершите или отмените операцию с диском"));
    return Ok();
  };
  app.stateParts.push_back([&app](const core::Library& lib, Json& state) {
    const std::string key = lib.account ? lib.account->Key() : std::string();
    state["disc"] = app.disc->ForAccount(key);
  });
  app.stateParts.push_back([&app](const core::Library&, Json& state) {
    // Both under the main lock, as the opening and the update change them.
    std::lock_guard lock(app.mu);
    state["opening"] = app.opening->state ? *app.opening->state : Json(nullptr);
    state["appUpdate"] = app.update->state;
  });
  app.stateParts.push_back([](const core::Library& lib, Json& state) {
    const auto live = localViewerStatus(lib);
    state["localViewer"] = live ? ToJson(*live) : Json(nullptr);
  });
  app.stateParts.push_back([](const core::Library& lib, Json& state) {
    const onlineWindowStatus online = onlineStatus(lib);
    state["onlineWindowOpen"] = online.open;
    state["onlineWindowFile"] = online.fileId;
    state["onlineWindowRecord"] = online.recordId;
  });
  // Sign-out: the local viewer and the online window close first (either may refuse), the
  // disc operation is cancelled once the tokens are gone, the document and image leases go
  // with the account.
  app.signOutObservers.Add(SignOutStage::Closing, [&app] { return closeViewer(app, true); });
  app.signOutObservers.Add(SignOutStage::Closing, [&app] { return closeOnline(app); });
  app.signOutObservers.Add(SignOutStage::TokensForgotten, [&app] {
    // Its reply is for the page; with the tokens gone the disc operation only has to stop.
    (void)CancelDisc(app);
    return Ok();
  });
  app.signOutObservers.Add(SignOutStage::AccountCleared, [&app] {
    std::lock_guard lock(app.pdf->mu);
    app.pdf->lease = {};
    return Ok();
  });
  app.signOutObservers.Add(SignOutStage::AccountCleared, [&app] {
    std::lock_guard lock(app.image->mu);
    app.image->Reset();
    return Ok();
  });
}

void AttachMainWindow(App& app) {
  // The user chose to close the viewer windows in the exit dialog: no second question.
  app.exitSeams.closeViewer = [&app] { return closeViewer(app, false); };
  app.exitSeams.closeOnline = [&app] { return closeOnline(app); };
}

Status Recover(App& app) {
  // In this order; the history pruning and the default viewer are fatal.
  recoverViewerRemoval(app.Store());
  recoverJobs(app.runner->storage());
  recoverDisc(app);
  recoverDiscViewers(app);
  // Nothing else reaches the store yet: the sweep reads the live library rather than a copy.
  app.Store().Read([&](const core::Library& l) { sweepLeftovers(app.Dir(), l, app.Now()); });
  migrateViewerFolders(app);
  if (auto s = pruneDownloadHistory(app.Store(), app.Now()); !s) return s;
  return recoverDefaultViewer(app.Store());
}

Status Register(App& app, webview::Bindings& table) {
  if (auto s = RegisterDownloads(app, table); !s) return s;
  if (auto s = RegisterSharedLibrary(app, table); !s) return s;
  if (auto s = RegisterAppExit(app, table); !s) return s;
  ViewerOpenOptions viewerOptions;
  viewerOptions.ownStudy = [](App& a, const std::string& key) { return ownStudy(a, key); };
  viewerOptions.validateImportedStudy = [](const core::Study& s) -> Status {
    if (auto p = validateImportedStudy(s); !p) return Fail(std::move(p.error()));
    return Ok();
  };
  if (auto s = RegisterDiscOpen(app, table, viewerOptions); !s) return s;
  if (auto s = RegisterViewerOpen(app, table, std::move(viewerOptions)); !s) return s;
  if (auto s = RegisterViewerVersions(app, table); !s) return s;
  StudyDeletionOptions deletionOptions;
  deletionOptions.removeImported = removeImportedStudy;
  deletionOptions.studyImagePath = core::StudyImagePath;
  deletionOptions.removeImageCopies = removeImageEdits;
  if (auto s = RegisterStudyDeletion(app, table, std::move(deletionOptions)); !s) return s;
  if (auto s = RegisterViewerControl(app, table); !s) return s;
  if (auto s = RegisterViewerSetup(app, table); !s) return s;
  if (auto s = RegisterPDF(app, table); !s) return s;
  if (auto s = RegisterDocumentActions(app, table); !s) return s;
  AttachmentOpenOptions attachmentOptions;
  attachmentOptions.studyImagePath = core::StudyImagePath;
  if (auto s = RegisterAttachmentOpen(app, table, std::move(attachmentOptions)); !s) return s;
  if (auto s = RegisterImages(app, table); !s) return s;
  if (auto s = RegisterImageEdits(app, table); !s) return s;
  if (auto s = RegisterOnlineCheck(app, table); !s) return s;
  if (auto s = RegisterOnline(app, table); !s) return s;
  if (auto s = RegisterOnlineSaves(app, table); !s) return s;
  if (auto s = RegisterOnlineInvites(app, table); !s) return s;
  if (auto s = RegisterAppUpdate(app, table); !s) return s;
  if (auto s = RegisterImportedRecords(app, table); !s) return s;
  if (auto s = RegisterImportBatch(app, table); !s) return s;
  if (auto s = RegisterDisc(app, table); !s) return s;
  return RegisterDiscCopy(app, table);
}

}  // namespace features
}  // namespace kestrova
