#pragma once
// The documents feature's one place of wiring (documents and images): its states, its sign-out
// observers, and what the shell and the features' list need of it (every member required).
#include "app/library/layout.h"
#include "core/seam.h"
#include "core/error.h"
#include "webview/bindings.h"

namespace kestrova {

class App;

struct DocumentsFeature {
  // The close decision's: the image editor is asked to close itself first.
  Seam<bool()> imageEditorInUse;
  Seam<void()> askImageEditorToClose;
  // Bound operations: documents, attachments, images and their marked-up copies.
  Seam<Status(webview::Bindings&)> bind;
};

// The document lease and the image session, before anything reaches them.
void MakeDocumentsState(App& app);
// The removal of an image's marked-up copies, for the study deletion.
RemoveImageCopiesFunc ImageCopiesRemoval();
DocumentsFeature InstallDocuments(App& app);

}  // namespace kestrova
