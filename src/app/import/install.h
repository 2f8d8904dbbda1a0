#pragma once
// The import feature's one place of wiring (discs and CT imports): its state, its state part and
// sign-out observer, and what the shell and the features' list need of it (every member
// required).
#include "app/library/deletion.h"
#include "core/seam.h"
#include "app/viewer/open.h"
#include "core/error.h"
#include "webview/bindings.h"

namespace kestrova {

class App;

struct ImportFeature {
  // The close decision's.
  Seam<bool()> discActive;
  Seam<void()> cancelDisc;
  // Ok, or the refusal while a disc operation runs.
  Seam<Status()> discIdle;
  // Start-up recovery: an interrupted disc operation and the viewers started from a disc.
  Seam<Status()> recoverDisc;
  // Bound operations: the opening of a disc's study; the imported records, the CT imports and
  // the disc dialog.
  Seam<Status(webview::Bindings&)> bindDiscOpen;
  Seam<Status(webview::Bindings&)> bindImports;
};

// The disc dialog's state, before anything reaches it.
void MakeImportState(App& app);
// The viewer opening's checks, with the import's rules for an imported study.
ViewerOpenOptions ImportedStudyOpening();
// The removal of an imported study's files, for the study deletion.
RemoveImportedFunc ImportedStudyRemoval();
// The disc dialog's news of a removed study, for the study deletion.
std::function<void(const std::string& key)> DiscStudyRemoved(App& app);
ImportFeature InstallImport(App& app);

}  // namespace kestrova
