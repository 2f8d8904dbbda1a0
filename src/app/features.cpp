// The application's features: this one file decides which exist and lists, in their order, what
// each feature's install unit gives: its state, its hooks into App, its start-up recoveries and
// its bound operations.
#include "app/shell/features.h"

#include "app/documents/install.h"
#include "app/import/install.h"
#include "app/shell/library_install.h"
#include "app/online/install.h"
#include "app/shell/app.h"
#include "app/shell/exit.h"
#include "app/shell/leftovers.h"
#include "app/shell/state_cache.h"
#include "app/update/install.h"
#include "app/viewer/install.h"
#include "app/viewer/reinstall.h"
#include "core/study_image.h"
// Every state, so that App's destructor sees them whole.
#include "app/documents/image_session.h"
#include "app/documents/pdf_lease.h"
#include "app/import/disc_state.h"
#include "app/library/deps.h"
#include "app/library/sharing.h"
#include "app/online/check.h"
#include "app/update/update_state.h"
#include "app/viewer/opening_state.h"
#include "app/shell/window_state.h"
#include "app/shell/visits.h"

namespace kestrova {

App::App() : exitState(std::make_unique<exitProtocol>()), states(std::make_unique<stateCache>()) {}
App::~App() = default;

namespace features {

void MakeStates(App& app) {
  MakeUpdateState(app);
  MakeViewerState(app);
  MakeDocumentsState(app);
  MakeLibraryState(app);
  MakeImportState(app);
  MakeOnlineState(app);
}

bool UpdateBusy(App& app) { return UpdatePreparing(app); }

ViewerReplacementHooks JobViewerHooks() { return ViewerReplacement(); }

RunnerHooks JobRunnerHooks(App& app) {
  App* a = &app;
  return {.commitViewerReplacement =
              [a](const Context& c, const std::filesystem::path& stage, const core::Job& job) {
                return CommitViewerReplacement(*a, c, stage, job);
              },
          .reservedOnlineCT = ReservedOnlineCT,
          .commitCTWithOnlineSaves = CommitCTWithOnlineSaves};
}

FeatureSeams Install(App& app) {
  // In this order: the state parts and sign-out observers each unit adds keep it (on sign-out
  // the local viewer closes before the online windows).
  const LibraryFeature library =
      InstallLibrary(app, StudyDeletionOptions{.removeImported = ImportedStudyRemoval(),
                                               .removeImageCopies = ImageCopiesRemoval(),
                                               .studyImagePath = core::StudyImagePath,
                                               .studyRemoved = DiscStudyRemoved(app)});
  const ImportFeature import = InstallImport(app);
  const ViewerFeature viewer = InstallViewer(app, ImportedStudyOpening());
  const DocumentsFeature documents = InstallDocuments(app);
  const OnlineFeature online = InstallOnline(app);
  const UpdateFeature update = InstallUpdate(app);
  App* a = &app;
  return {
      .exit = {.imageEditorInUse = documents.imageEditorInUse,
               .askImageEditorToClose = documents.askImageEditorToClose,
               .updateHold = update.hold,
               .openingWaiting = viewer.openingWaiting,
               .cancelWaitingOpening = viewer.cancelWaitingOpening,
               .closeViewer = viewer.closeViewer,
               .discActive = import.discActive,
               .cancelDisc = import.cancelDisc,
               .closeOnline = online.closeOnline},
      .discIdle = import.discIdle,
      .reservedRecordFolder = ReservedOnlineRecordFolder,
      // The history pruning and the default viewer are fatal.
      .recoveries = {viewer.recoverRemoval, library.recoverJobs, import.recoverDisc,
                     [a] {
                       // Nothing else reaches the store yet: the sweep reads the live library
                       // rather than a copy.
                       a->Store().Read([&](const core::Library& l) { sweepLeftovers(a->Dir(), l, a->Now()); });
                       return Ok();
                     },
                     viewer.migrateFolders, library.recoverHistoryAndViewer},
      .operations = {library.bindDownloads, [a](webview::Bindings& table) { return RegisterAppExit(*a, table); },
                     import.bindDiscOpen, viewer.bindOpening, library.bindDeletion, viewer.bindControl,
                     documents.bind, online.bind, update.bind, import.bindImports},
  };
}

}  // namespace features
}  // namespace kestrova
