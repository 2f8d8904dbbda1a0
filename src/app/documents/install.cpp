/*
 * Wires the document and image leases into the application. MakeDocumentsState has to run before
 * any callback made by InstallDocuments, because they dereference app.pdf and app.image without a
 * check. Two observers of the account-cleared sign-out stage empty the sessions, each under that
 * session's own mutex. The returned closures hold App by reference, so App must outlive them.
 */
#include "app/documents/install.h"

#include <memory>
#include <mutex>

#include "app/documents/attachments.h"
#include "app/documents/document_actions.h"
#include "app/documents/image_copies.h"
#include "app/documents/image_session.h"
#include "app/documents/images.h"
#include "app/documents/pdf.h"
#include "app/documents/pdf_lease.h"
#include "app/shell/app.h"
#include "core/study_image.h"

namespace kestrova {

void MakeDocumentsState(App& app) {
  app.pdf = std::make_unique<pdfSession>();
  app.image = std::make_unique<imageSession>();
}

RemoveImageCopiesFunc ImageCopiesRemoval() { return removeImageEdits; }

DocumentsFeature InstallDocuments(App& app) {
  // The document and image leases go with the account.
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
  return {
      .imageEditorInUse =
          [&app] {
            std::lock_guard lock(app.image->mu);
            return app.image->InUse();
          },
      .askImageEditorToClose = [&app] { app.emitEvent("image-exit-request", Json()); },
      .bind =
          [&app](webview::Bindings& table) {
            // Registration stops at the first failure and returns that status; nothing here
            // unbinds the operations already registered, so a failed status means a partly filled
            // table.
            if (auto s = RegisterPDF(app, table); !s) return s;
            if (auto s = RegisterDocumentActions(app, table); !s) return s;
            AttachmentOpenOptions attachments;
            attachments.studyImagePath = core::StudyImagePath;
            if (auto s = RegisterAttachmentOpen(app, table, std::move(attachments)); !s) return s;
            if (auto s = RegisterImages(app, table); !s) return s;
            return RegisterImageEdits(app, table);
          },
  };
}

}  // namespace kestrova
